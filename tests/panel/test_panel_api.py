# SPDX-License-Identifier: MIT
"""tolvard's panel against the real simulator: readings and commands carried out by the
service's unit owners, refusals of bad input (with nothing sent to the board), the Host, Origin
and token checks, the bounds on clients, the live feed of the hub's changes, sharing the boards
with tolvarctl through the service, and the [panel] section with its rules."""
import os
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from panel_fixture import (TIMEOUT, TOLVARD, EventStream, Panel, PanelTestCase,  # noqa: E402
                           ServiceTestCase, board_lines, panel_config, wait_until)
from boardsim import system_user  # noqa: E402

TOKEN = "s3cret-token-for-the-panel-tests"
OTHER_USER = "tolvar-page-test"
# The system's interpreter: the one running this test may lie where that user cannot reach.
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


class ApiTestCase(PanelTestCase):
    def unit(self, number):
        return self.panel.ok("GET", "/api/units/%d" % number)


class ReadingsAndCommandsTest(ApiTestCase):
    def test_units_show_what_the_boards_read(self):
        self.simulator.send("inputs", "1", "0x8001")
        self.simulator.send("count", "1", "0", "42")
        both = self.panel.ok("GET", "/api/units")
        self.assertEqual([u["unit"] for u in both["units"]], [1, 2])
        self.assertFalse(both["upgradeAllowed"])
        self.assertEqual(both["periodMs"], 50)  # the service's interval
        one = both["units"][0]
        self.assertEqual((one["state"], one["stateText"]), ("present", "present"))
        self.assertEqual((one["din"], one["dinHex"], one["dinBits"]),
                         (0x8001, "0x8001", "1000000000000001"))
        self.assertEqual((one["dout"], one["doutHex"]), (0, "0x00"))
        self.assertEqual(one["counters"][0]["value"], 42)
        self.assertEqual(one["firmware"], {"version": "1.1.0", "detail": "2026-12-18"})
        # What the board does not report is unknown until set through the service.
        self.assertIsNone(one["default"])
        self.assertEqual(one["counters"][1],
                         {"counter": 1, "value": 0, "running": None, "edge": None,
                          "debounce": None})
        self.assertEqual(self.unit(2)["din"], 0)

    def test_outputs_and_default_reach_the_board(self):
        answer = self.panel.ok("PUT", "/api/units/1/dout", {"value": "0xA5"})
        self.assertEqual((answer["dout"], answer["doutBits"]), (0xA5, "10100101"))
        self.assertIn("outputs 0xA5", self.status(1))
        self.assertEqual(self.panel.ok("PUT", "/api/units/1/dout/1", {"on": True})["dout"], 0xA7)
        self.assertEqual(self.panel.ok("PUT", "/api/units/1/dout/7", {"on": False})["dout"], 0x27)
        self.assertIn("outputs 0x27", self.status(1))
        self.panel.ok("PUT", "/api/units/2/dout", {"value": 200})
        self.assertIn("outputs 0xC8", self.status(2))
        self.assertIn("outputs 0x27", self.status(1))
        answer = self.panel.ok("PUT", "/api/units/1/default", {"value": "0b00001111"})
        self.assertEqual((answer["default"], answer["defaultHex"]), (15, "0x0F"))
        self.assertIn("default 0x0F", self.status(1))
        self.assertEqual(self.unit(1)["default"], 15)

    def test_counter_actions_reach_the_board_and_are_shown_as_set(self):
        base = "/api/units/1/counters/0/"
        count = lambda: self.unit(1)["counters"][0]["value"]
        self.panel.ok("POST", base + "start")
        self.simulator.send("pulse", "1", "0", "3")
        # A request takes the latest reading, at most one interval old.
        self.assertTrue(wait_until(lambda: count() == 3), count())
        self.panel.ok("POST", base + "edge-both")
        self.simulator.send("pulse", "1", "0")
        self.panel.ok("POST", base + "debounce-on")
        self.assertTrue(wait_until(lambda: count() == 5), count())
        counter = self.panel.ok("POST", base + "stop")["counters"][0]
        self.assertEqual(counter, {"counter": 0, "value": 5, "running": False, "edge": "both",
                                   "debounce": True})
        self.assertIn("counter0 5 stopped both debounce-on", self.status(1))
        self.assertEqual(self.panel.ok("POST", base + "reset", {})["counters"][0]["value"], 0)
        for action, shown in [("edge-falling", ("edge", "falling")),
                              ("edge-rising", ("edge", "rising")),
                              ("debounce-off", ("debounce", False)),
                              ("restart", ("running", True))]:
            counter = self.panel.ok("POST", base + action)["counters"][0]
            self.assertEqual(counter[shown[0]], shown[1], action)
        self.assertIn("counter0 0 running rising debounce-off", self.status(1))
        self.assertIn("counter1 0 stopped rising debounce-off", self.status(1))

    def test_page_is_served_from_the_program(self):
        status, page, headers = self.panel.request("GET", "/")
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/html"))
        self.assertIn('<script src="panel.js">', page)
        self.assertIn("frame-ancestors 'none'", headers["Content-Security-Policy"])
        for path, kind in [("/panel.js", "text/javascript"), ("/panel.css", "text/css")]:
            status, body, headers = self.panel.request("GET", path)
            self.assertEqual(status, 200, path)
            self.assertTrue(headers["Content-Type"].startswith(kind), path)
            self.assertGreater(len(body), 100)


class RefusalsTest(ApiTestCase):
    def test_bad_input_is_refused_and_nothing_is_sent(self):
        # Outputs, default and counters in a state that any stray command would change.
        self.panel.ok("PUT", "/api/units/1/dout", {"value": 0x5A})
        self.panel.ok("PUT", "/api/units/1/default", {"value": 0x3C})
        before = self.status(1)
        # A body is a JSON value, or (text, content type) sent as it is.
        json_text = "application/json"
        cases = [
            ("PUT", "/api/units/1/dout", {"value": 256}, 400, "above 255"),
            ("PUT", "/api/units/1/dout", {"value": -1}, 400, "below 0"),
            ("PUT", "/api/units/1/dout", {"value": 1.5}, 400, "whole number"),
            ("PUT", "/api/units/1/dout", {"value": True}, 400, "whole number"),
            ("PUT", "/api/units/1/dout", {"value": "0x1G"}, 400, "not a byte"),
            ("PUT", "/api/units/1/dout", {"value": "256"}, 400, "not a byte"),
            ("PUT", "/api/units/1/dout", {}, 400, 'needs "value"'),
            ("PUT", "/api/units/1/dout", ('{"value": ', json_text), 400, "not valid JSON"),
            ("PUT", "/api/units/1/dout", ("[90]", json_text), 400, "JSON object"),
            ("PUT", "/api/units/1/dout", ('{"value": 1}', "text/plain"), 415, "application/json"),
            ("PUT", "/api/units/1/dout", ('{"value": "%s"}' % ("1" * 5000), json_text), 413,
             "HTTP 413"),
            ("PUT", "/api/units/3/dout", {"value": 1}, 404, "unit '3'"),
            ("PUT", "/api/units/0/dout", {"value": 1}, 404, "units 1 and 2"),
            ("GET", "/api/units/3", None, 404, "unit '3'"),
            ("GET", "/api/units/%FF", None, 404, "unit '\ufffd'"),
            ("PUT", "/api/units/1/dout", ('{"value": 1e400}', json_text), 400, "out of range"),
            ("PUT", "/api/units/1/dout/8", {"on": True}, 404, "bits are 0 to 7"),
            ("PUT", "/api/units/1/dout/3", {"on": "yes"}, 400, "true or false"),
            ("PUT", "/api/units/1/default", {"value": 300}, 400, "above 255"),
            ("POST", "/api/units/1/counters/2/reset", {}, 404, "counter '2'"),
            ("POST", "/api/units/1/counters/0/explode", {}, 404, "no counter action"),
            ("POST", "/api/units/1/counters/0/reset", ("{", json_text), 400, "not valid JSON"),
            ("POST", "/api/units/1/upgrade", {"confirm": True}, 403,
             "allow-upgrade in [service]"),
            ("DELETE", "/api/units/1/dout", None, 405, "takes PUT"),
            ("GET", "/api/units/1/dout", None, 405, "takes PUT"),
            ("GET", "/api/nothing", None, 404, "no /api/nothing"),
        ]
        for method, path, body, expected, fragment in cases:
            with self.subTest(method=method, path=path, body=str(body)[:40]):
                if isinstance(body, tuple):
                    status, answer, _ = self.panel.request(method, path, None,
                                                           {"Content-Type": body[1]}, body[0])
                else:
                    status, answer, _ = self.panel.request(method, path, body)
                self.assertEqual(status, expected, answer)
                self.assertIn(fragment, answer["error"])
        self.assertEqual(self.status(1), before)

    def test_bodiless_post_is_told_what_it_lacks(self):
        status, answer, _ = self.panel.request("POST", "/api/units/1/counters/0/start")
        self.assertEqual(status, 400)
        self.assertIn("Content-Length", answer["error"])
        self.assertIn("counter0 0 stopped", self.status(1))

    def test_foreign_host_and_origin_are_refused(self):
        port = self.panel.port
        self.panel.ok("PUT", "/api/units/1/dout", {"value": 0x11})
        own = "http://127.0.0.1:%d" % port
        cases = [
            ({"Host": "evil.example:%d" % port}, 403, "is not an address of this panel"),
            ({"Host": "127.0.0.1:%d" % (port + 1)}, 403, "is not an address"),
            ({"Host": "127.0.0.1"}, 403, "is not an address"),
            ({"Host": None}, 400, "no Host"),
            ({"Host": "\xff\xfe:%d" % port}, 403, "is not an address"),
            ({"Origin": "http://evil.example"}, 403, "are refused"),
            ({"Origin": "http://127.0.0.1:%d.evil.example" % port}, 403, "are refused"),
            ({"Origin": "https://127.0.0.1:%d" % port}, 403, "are refused"),
            ({"Origin": "null"}, 403, "are refused"),
            ({"Origin": own + "/path"}, 403, "are refused"),
            ({"Host": "localhost:%d" % port, "Origin": "http://localhost:%d" % port}, 200, None),
            ({"Origin": own}, 200, None),
        ]
        for headers, expected, fragment in cases:
            with self.subTest(headers=headers):
                status, answer, _ = self.panel.request("PUT", "/api/units/1/dout",
                                                       {"value": 0xEE}, headers)
                self.assertEqual(status, expected, answer)
                if fragment:
                    self.assertIn(fragment, answer["error"])
                    self.assertIn("outputs 0x11", self.status(1))
                else:
                    self.assertIn("outputs 0xEE", self.status(1))
                    self.panel.ok("PUT", "/api/units/1/dout", {"value": 0x11})
        # The live feed and the page are guarded alike.
        foreign = {"Host": "evil.example:%d" % port}
        self.assertEqual(self.panel.request("GET", "/", headers=foreign)[0], 403)
        stream = EventStream(self.panel, foreign)
        self.assertEqual(stream.status, 403)
        stream.close()


def memory_peak(process):
    """The most memory (VmHWM, kB) the process has held so far."""
    with open("/proc/%d/status" % process.pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM for %d" % process.pid)


def answer_of(sock):
    """What the server sent before closing, or before TIMEOUT passed: b"" when it closed (or
    reset) without a word."""
    sock.settimeout(TIMEOUT)
    received = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            received += chunk
    except (ConnectionResetError, socket.timeout):
        pass
    return received


class SlowClients:
    """Connections that send a request head a header line at a time, every half second, and
    never end it; from `source` (a loopback address of its own)."""

    def __init__(self, panel, count, source="127.0.0.1"):
        self.sockets = []
        for _ in range(count):
            sock = socket.create_connection(("127.0.0.1", panel.port), timeout=TIMEOUT,
                                            source_address=(source, 0))
            sock.sendall(b"GET /api/units HTTP/1.1\r\nHost: %s\r\n" % panel.host.encode())
            self.sockets.append(sock)
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._trickle, daemon=True)
        self.thread.start()

    def _trickle(self):
        while not self.stopping.wait(0.5):
            for sock in self.sockets:
                try:
                    sock.send(b"X-Slow: a\r\n")
                except OSError:
                    pass

    def still_held(self, sock):
        """True while the server keeps the connection open without answering (nothing to
        read: no answer, no end)."""
        return not select.select([sock], [], [], 0)[0]

    def close(self):
        self.stopping.set()
        self.thread.join(timeout=TIMEOUT)
        for sock in self.sockets:
            sock.close()


class SlowAndGreedyClientsTest(PanelTestCase):
    def slow(self, count, source="127.0.0.1"):
        clients = SlowClients(self.panel, count, source)
        self.addCleanup(clients.close)
        return clients

    def test_slow_senders_do_not_hold_up_a_whole_request(self):
        # More slow senders than the panel has workers, all from the user's own address.
        slow = self.slow(24)
        self.assertEqual(self.panel.ok("GET", "/api/units/1")["state"], "present")
        self.panel.ok("PUT", "/api/units/1/dout", {"value": 0xA5})
        self.assertIn("outputs 0xA5", self.status(1))
        self.assertTrue(all(slow.still_held(sock) for sock in slow.sockets))

    def test_a_request_not_whole_in_time_is_answered_and_closed(self):
        slow = self.slow(1)
        answer = answer_of(slow.sockets[0])
        self.assertTrue(answer.startswith(b"HTTP/1.1 408 "), answer)
        self.assertIn(b"did not arrive whole", answer)

    def test_connections_of_one_address_leave_room_for_others(self):
        greedy = self.slow(40, source="127.0.0.2")
        # Those beyond the bound of one address are refused at once; the others are held.
        refused = lambda: [sock for sock in greedy.sockets if not greedy.still_held(sock)]
        self.assertTrue(wait_until(lambda: len(refused()) == 40 - 32), len(refused()))
        time.sleep(0.2)  # a further refusal would show by now; there must be none
        self.assertEqual(len(refused()), 40 - 32)
        answer = answer_of(refused()[0])
        self.assertTrue(answer == b"" or b" 503 " in answer, answer)
        status, content, _ = self.panel.request("GET", "/api/units", source="127.0.0.2")
        self.assertEqual(status, 503)
        self.assertIn("connections from 127.0.0.2", content["error"])
        # Another address is served as ever.
        self.panel.ok("PUT", "/api/units/2/dout", {"value": 0x3C})
        self.assertIn("outputs 0x3C", self.status(2))


class RequestHeadBoundsTest(PanelTestCase):
    def raw(self, head):
        """Sends head (the request line, then header lines) and its end; the answer."""
        sock = socket.create_connection(("127.0.0.1", self.panel.port), timeout=TIMEOUT)
        self.addCleanup(sock.close)
        request = "GET /api/units/1 HTTP/1.1\r\nHost: %s\r\nAuthorization: Bearer %s\r\n" % (
            self.panel.host, self.panel.token)
        sock.sendall((request + head + "\r\n").encode())
        return answer_of(sock)

    def test_heads_over_the_bounds_are_refused(self):
        cases = [
            ("many short header lines", "".join("X-H%d: v\r\n" % i for i in range(100)),
             b"header lines"),
            ("one long header line", "X-Long: " + "a" * 9000 + "\r\n", b"over 8192 bytes"),
            ("header lines over 8 KiB together",
             "".join("X-H%d: %s\r\n" % (i, "b" * 200) for i in range(50)), b"over 8192 bytes"),
            ("a body longer than taken", "Content-Length: 100000\r\n", b"body is over"),
        ]
        for name, head, reason in cases:
            with self.subTest(name):
                answer = self.raw(head)
                self.assertTrue(answer.startswith(b"HTTP/1.1 4"), answer[:200])
                self.assertIn(reason, answer)
        # Within the bounds, the same kind of request is served.
        answer = self.raw("".join("X-H%d: v\r\n" % i for i in range(40)))
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer[:200])

    def test_a_flood_of_header_lines_leaves_memory_bounded(self):
        before = memory_peak(self.panel.process)
        sock = socket.create_connection(("127.0.0.1", self.panel.port), timeout=TIMEOUT)
        self.addCleanup(sock.close)
        head = "GET / HTTP/1.1\r\nHost: %s\r\n" % self.panel.host
        head += "".join("X-Header-%d: %s\r\n" % (i, "v" * 1000) for i in range(50000)) + "\r\n"
        try:
            sock.sendall(head.encode())
        except (BrokenPipeError, ConnectionResetError):
            pass  # refused before it was all sent
        answer = answer_of(sock)
        self.assertEqual(self.panel.ok("GET", "/api/units/1")["state"], "present")
        grown = memory_peak(self.panel.process) - before
        self.assertLess(grown, 32 * 1024, "the panel's peak memory grew by %d kB" % grown)
        self.assertTrue(answer == b"" or answer.startswith(b"HTTP/1.1 431 "), answer[:200])


class FeedPlacesTest(ApiTestCase):
    def stream(self, headers=None, source=None):
        stream = EventStream(self.panel, headers, source)
        self.addCleanup(stream.close)
        return stream

    def test_feeds_without_the_token_take_no_place(self):
        for _ in range(20):
            self.assertEqual(self.stream({"Authorization": None}).status, 401)
        stream = self.stream()
        self.assertEqual(stream.status, 200)
        self.assertEqual(stream.next()["units"][0]["unit"], 1)

    def test_feeds_of_one_address_leave_room_for_others(self):
        held = []
        while len(held) < 20:
            stream = self.stream(source="127.0.0.2")
            if stream.status != 200:
                break
            held.append(stream)
        self.assertEqual(stream.status, 503)
        self.assertIn("too many pages", stream.response.read().decode())
        self.assertLess(len(held), 16)
        for other in held:
            self.assertIsNotNone(other.next())  # each told where the units stand
        stream = self.stream()
        self.assertEqual(stream.status, 200)
        self.assertEqual(stream.next()["units"][1]["unit"], 2)
        # A change reaches every page.
        self.simulator.send("inputs", "2", "0x0400")
        for other in held + [stream]:
            self.assertIsNotNone(other.until(lambda e: e["units"][1]["din"] == 0x0400))


class BoardStatesTest(ApiTestCase):
    def test_unplugged_unit_is_not_found_and_comes_back(self):
        self.assertEqual(self.unit(2)["state"], "present")
        self.simulator.send("unplug", "2")
        gone = wait_until(lambda: self.unit(2)["state"] == "not-found")
        self.assertTrue(gone, self.unit(2))
        shown = self.unit(2)
        self.assertEqual(shown["stateText"], "not found")
        self.assertIsNone(shown["din"])
        status, answer, _ = self.panel.request("PUT", "/api/units/2/dout", {"value": 1})
        self.assertEqual(status, 503)
        self.assertIn("not found", answer["error"])
        self.assertEqual(answer["state"], "not-found")
        self.assertEqual(self.unit(1)["state"], "present")  # the other unit carries on
        self.simulator.send("plug", "2")
        self.assertTrue(wait_until(lambda: self.unit(2)["state"] == "present"))
        self.panel.ok("PUT", "/api/units/2/dout", {"value": 3})
        self.assertIn("outputs 0x03", self.status(2))

    def test_unit_held_by_another_program_is_in_use(self):
        self.unit(1)  # this service holds unit 1 from now on
        elsewhere = os.path.join(self.runtime, "other.sock")
        other = Panel(self.runtime, self.env,
                      panel_config() + "[local]\nsocket = \"%s\"\n" % elsewhere,
                      socket_path=elsewhere)
        try:
            held = other.ok("GET", "/api/units/1")
            self.assertEqual((held["state"], held["stateText"]),
                             ("in-use", "in use by another program"))
            self.assertEqual(other.ok("GET", "/api/units/2")["state"], "present")
            status, answer, _ = other.request("PUT", "/api/units/1/dout", {"value": 9})
            self.assertEqual(status, 503)
            self.assertIn("in use by another program", answer["error"])
        finally:
            other.stop()
        self.assertIn("outputs 0x00", self.status(1))

    def test_board_answering_with_errors(self):
        self.simulator.send("answer", "1", "error")
        shown = wait_until(lambda: self.unit(1).get("readError"))
        self.assertIn("ResultBadReply", shown)
        self.assertEqual(self.unit(1)["state"], "present")
        status, answer, _ = self.panel.request("PUT", "/api/units/1/dout", {"value": 1})
        self.assertEqual(status, 502)
        self.assertIn("answered with an error", answer["error"])


class LiveFeedTest(ApiTestCase):
    # A request keeps a unit read for 300 ms only, so an idle unit is soon seen idle.
    service_lines = "interval = 10\nlinger = 300\n"

    def test_feed_follows_the_inputs(self):
        stream = EventStream(self.panel)
        try:
            self.assertEqual(stream.status, 200)
            first = stream.next()
            self.assertEqual([u["unit"] for u in first["units"]], [1, 2])
            self.assertEqual(first["periodMs"], 10)
            self.simulator.send("inputs", "1", "0x8001")
            event = stream.until(lambda e: e["units"][0]["din"] == 0x8001)
            self.assertEqual(event["units"][0]["din"], 0x8001)
            self.simulator.send("pulse", "2", "1", "1")  # counter stopped: nothing counted
            self.panel.ok("POST", "/api/units/2/counters/1/start")
            self.simulator.send("pulse", "2", "1", "4")
            event = stream.until(lambda e: e["units"][1]["counters"][1]["value"] == 4)
            self.assertEqual(event["units"][1]["counters"][1]["value"], 4)
            self.assertTrue(event["units"][1]["counters"][1]["running"])
        finally:
            stream.close()

    def reading(self):
        return [self.service.status(unit) for unit in (1, 2)]

    def test_boards_are_read_only_while_a_page_listens(self):
        idle = lambda: not any(s["reading"] or s["subscribers"] for s in self.reading())
        self.assertTrue(wait_until(idle), self.reading())
        first = EventStream(self.panel)
        second = EventStream(self.panel)
        first.next()
        second.next()
        # One subscription for all the pages: the owners read both boards for them.
        self.assertTrue(wait_until(lambda: all(s["reading"] and s["subscribers"] == 1
                                               for s in self.reading())), self.reading())
        first.close()
        self.simulator.send("inputs", "1", "0x0002")
        self.assertIsNotNone(second.until(lambda e: e["units"][0]["din"] == 2))
        self.assertTrue(all(s["subscribers"] == 1 for s in self.reading()))
        second.close()
        # Once the server notices the last page is gone, the readings stop.
        self.assertTrue(wait_until(idle), self.reading())

    def test_a_change_of_nothing_sends_nothing(self):
        stream = EventStream(self.panel)
        try:
            self.assertIsNotNone(stream.until(
                lambda e: all(u["state"] == "present" for u in e["units"])))
            # The boards are read every 10 ms meanwhile; none of those readings is a change.
            self.assertIsNone(stream.next(timeout=1.5))
            self.simulator.send("inputs", "2", "0x0003")
            self.assertEqual(stream.next()["units"][1]["din"], 3)
        finally:
            stream.close()


class ReadingsReusedTest(ApiTestCase):
    # A reading a minute: every request within it is answered from the one reading.
    service_lines = "interval = 60000\n"

    def test_requests_take_the_latest_reading_without_reading_again(self):
        first = self.unit(1)["readings"]
        seen = {self.unit(1)["readings"] for _ in range(10)}
        seen |= {u["readings"] for u in self.panel.ok("GET", "/api/units")["units"][:1]}
        # The poller woken by the first request may read once more; nothing reads per request.
        self.assertLessEqual(max(seen), first + 1, seen)
        self.assertEqual(self.panel.ok("GET", "/api/units")["periodMs"], 60000)


class UpgradeTest(ApiTestCase):
    service_lines = "allow-upgrade = true\n"

    def test_upgrade_needs_the_configuration_and_a_confirmation(self):
        self.assertTrue(self.panel.ok("GET", "/api/units")["upgradeAllowed"])
        for body in (None, {}, {"confirm": False}, {"confirm": "yes"}):
            status, answer, _ = self.panel.request("POST", "/api/units/1/upgrade", body,
                                                   raw="" if body is None else None)
            self.assertEqual(status, 400, body)
            self.assertIn('"confirm": true', answer["error"])
        self.assertIn("upgrade no", self.status(1))
        self.panel.ok("POST", "/api/units/1/upgrade", {"confirm": True})
        self.assertIn("upgrade requested", self.status(1))
        self.assertIn("upgrade no", self.status(2))


class SharedWithTheServiceTest(ApiTestCase):
    def test_a_change_through_the_socket_shows_on_the_panel(self):
        stream = EventStream(self.panel)
        self.addCleanup(stream.close)
        stream.next()
        result = self.ctl("--service", "dout", "set", "0x3c")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIsNotNone(stream.until(lambda e: e["units"][0]["dout"] == 0x3C))
        self.assertEqual(self.unit(1)["doutHex"], "0x3C")
        result = self.ctl("--service", "-u", "2", "dout", "default", "0x81")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.unit(2)["defaultHex"], "0x81")  # one watcher behind both ways

    def test_a_change_on_the_panel_shows_in_tolvarctl(self):
        self.panel.ok("PUT", "/api/units/2/dout", {"value": 0x96})
        result = self.ctl("--service", "-u", "2", "--json", "dout", "get")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("150", result.stdout)
        self.panel.ok("PUT", "/api/units/1/dout/6", {"on": True})
        result = self.ctl("--service", "dout", "get")
        self.assertEqual((result.returncode, result.stdout), (0, "0x40 01000000\n"))

    def test_with_a_page_open_tolvarctl_still_drives_the_boards(self):
        stream = EventStream(self.panel)
        self.addCleanup(stream.close)
        stream.next()
        # Not told which way: it finds the service, which holds the boards for both.
        result = self.ctl("-v", "info")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("through tolvard", result.stderr)
        self.assertEqual(self.ctl("dout", "set", "0x01").returncode, 0)
        self.assertIsNotNone(stream.until(lambda e: e["units"][0]["dout"] == 1))
        self.assertEqual(self.ctl("--direct", "info").returncode, 3)  # in use: the service's


class SlowBoardTest(ApiTestCase):
    # One command waiting at most, and a request waits 100 ms for its own. No readings but
    # those asked for, so that only the commands keep the unit's owner busy.
    service_lines = "queue-depth = 1\nlinger = 0\n"
    panel_lines = "command-wait = 100\n"
    trace = True

    def test_a_command_not_done_in_time_is_answered_504_and_carried_out_later(self):
        self.unit(1)
        # A board that takes each command and never answers holds each for the reply time-out.
        self.simulator.send("answer", "1", "silent")
        mark = self.simulator.mark()
        for value in (0x21, 0x22):  # the second waits behind the first
            status, answer, _ = self.panel.request("PUT", "/api/units/1/dout", {"value": value})
            self.assertEqual(status, 504, answer)
            self.assertIn("unit 1: not done within 100 ms", answer["error"])
            self.assertIn("carried out in its turn", answer["error"])
        # Its turn comes: the board is sent both, in order.
        sent = lambda: [line for line in board_lines(self.simulator, 1, mark)
                        if line.startswith("AT+SETDOPORT=")]
        self.assertTrue(wait_until(lambda: len(sent()) == 2), sent())
        self.assertEqual(sent(), ["AT+SETDOPORT=21", "AT+SETDOPORT=22"])
        # Once the board answers again, so does the panel (the board opened again first).
        self.simulator.send("answer", "1", "normal")
        self.assertTrue(wait_until(lambda: self.panel.request(
            "PUT", "/api/units/1/dout", {"value": 0x23})[0] == 200))
        self.assertIn("outputs 0x23", self.status(1))

    def test_a_full_queue_is_answered_503_at_once(self):
        self.unit(1)
        self.simulator.send("answer", "1", "silent")
        answers = []
        lock = threading.Lock()

        def put(value):
            answer = self.panel.request("PUT", "/api/units/1/dout", {"value": value})
            with lock:
                answers.append(answer[:2])

        threads = [threading.Thread(target=put, args=(v,)) for v in range(6)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=TIMEOUT)
        refused = [a for s, a in answers if s == 503]
        self.assertGreaterEqual(len(refused), 1, answers)
        self.assertIn("unit 1: the command queue is full (1 waiting); nothing was queued",
                      refused[0]["error"])
        self.assertTrue(all(s in (503, 504) for s, _ in answers), answers)


class ServedUnitsTest(ApiTestCase):
    service_lines = "units = [2]\n"

    def test_only_the_units_the_service_owns(self):
        self.assertEqual([u["unit"] for u in self.panel.ok("GET", "/api/units")["units"]], [2])
        status, answer, _ = self.panel.request("GET", "/api/units/1")
        self.assertEqual(status, 404)
        self.assertIn("the panel serves units 2", answer["error"])
        stream = EventStream(self.panel)
        self.addCleanup(stream.close)
        self.assertEqual([u["unit"] for u in stream.next()["units"]], [2])


class ConfigurationAndTokenTest(ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.files = tempfile.mkdtemp(prefix="panel-token-")
        self.addCleanup(shutil.rmtree, self.files, True)
        self.panels = []

    def tearDown(self):
        for panel in self.panels:  # before the simulator goes
            panel.stop()
        super().tearDown()

    def token_file(self, text, mode, name="token"):
        path = os.path.join(self.files, name)
        with open(path, "w") as out:
            out.write(text)
        os.chmod(path, mode)
        return path

    def start_panel(self, panel="", listen="127.0.0.1:0", **options):
        started = Panel(self.runtime, self.env, panel_config(panel, listen=listen), **options)
        self.panels.append(started)
        return started

    def run_service(self, config, *args):
        """tolvard run with the configuration text, expected to end by itself."""
        path = os.path.join(self.files, "tolvard.conf")
        with open(path, "w") as out:
            out.write(config)
        result = subprocess.run([TOLVARD, "--config", path, *args], env=self.env,
                                capture_output=True, text=True, timeout=TIMEOUT,
                                stdin=subprocess.DEVNULL)
        return path, result

    def test_unsafe_or_faulty_sections_are_refused_at_their_line(self):
        given = self.token_file(TOKEN + "\n", 0o600)
        cases = [
            ('listen = "0.0.0.0:8470"', "give a token with token-file"),
            ('listen = "[::]:8470"\nno-token = true', "loopback address only"),
            ('token-file = "%s"\nno-token = true' % given, "together: choose one"),
            ('token = "%s"' % TOKEN, "never written in the configuration"),
            ('listen = "127.0.0.1"', "listen takes ADDR:PORT"),
            ('listen = "::1:80"', "listen takes ADDR:PORT"),
            ('listen = "127.0.0.1:99999"', "listen takes ADDR:PORT"),
            ('token-file = "token"', "token-file must be an absolute path"),
            ('allowed-hosts = ["panel.example:80"]', "without a port"),
            ("command-wait = 5", "command-wait must be from 100 to 60000"),
            ("colour = 1", "unknown key colour in [panel]"),
        ]
        for lines, message in cases:
            with self.subTest(lines=lines):
                path, result = self.run_service("[panel]\nenabled = true\n" + lines + "\n")
                self.assertEqual(result.returncode, 2, result.stderr)
                # Each at the line of the key it is about: the last given.
                line = 2 + len(lines.splitlines())
                said = result.stderr.splitlines()
                self.assertEqual(len(said), 1, result.stderr)
                self.assertTrue(said[0].startswith("<3>tolvard: %s:%d: " % (path, line)),
                                result.stderr)
                self.assertIn(message, said[0])

    def test_the_command_line_moves_the_panel_by_the_same_rules(self):
        served = Panel(self.runtime, self.env, "", args=("--panel", "127.0.0.1:0"))
        self.panels.append(served)
        self.assertEqual(served.ok("GET", "/api/units/1")["state"], "present")
        served.stop()
        _, result = self.run_service("", "--panel", "0.0.0.0:0")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("panel: listening on 0.0.0.0 lets other machines reach the panel",
                      result.stderr)
        _, result = self.run_service("", "--panel", "nowhere")
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn("ADDR:PORT", result.stderr)

    def test_a_token_file_must_be_private_and_hold_a_token(self):
        cases = [
            (self.token_file(TOKEN + "\n", 0o644, "open"), "may be read by group and others"),
            (self.token_file("short\n", 0o600, "short"), "shorter than 16"),
            (self.token_file("\n", 0o600, "empty"), "is empty"),
            (self.token_file("with space in the token\n", 0o600, "spaced"), "printable ASCII"),
            (os.path.join(self.files, "missing"), "cannot read"),
        ]
        for path, message in cases:
            with self.subTest(path=path):
                _, result = self.run_service(
                    panel_config('token-file = "%s"' % path, listen="0.0.0.0:0"))
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("<3>tolvard: panel: ", result.stderr)
                self.assertIn(message, result.stderr)

    def check_token(self, panel):
        """Every request needs the token; the page's address can carry it once."""
        cases = [
            ({}, 401, "needs its token"),
            ({"Authorization": "Bearer wrong-token-of-the-same-sort"}, 401, "wrong"),
            ({"Authorization": "Bearer " + TOKEN[:-1]}, 401, "wrong"),
            ({"Cookie": "tolvar_panel_token=" + TOKEN + "x"}, 401, "wrong"),
            ({"Authorization": "Bearer " + TOKEN}, 200, None),
            ({"Cookie": "other=1; tolvar_panel_token=" + TOKEN}, 200, None),
        ]
        for headers, expected, fragment in cases:
            with self.subTest(headers=headers):
                status, answer, _ = panel.request("PUT", "/api/units/1/dout", {"value": 0x42},
                                                  dict({"Authorization": None}, **headers))
                self.assertEqual(status, expected, answer)
                if fragment:
                    self.assertIn(fragment, answer["error"])
                    self.assertIn("outputs 0x00", self.simulator.send("status", "1"))
                else:
                    self.assertIn("outputs 0x42", self.simulator.send("status", "1"))
                    panel.ok("PUT", "/api/units/1/dout", {"value": 0})
        anonymous = {"Authorization": None}
        self.assertEqual(panel.request("GET", "/api/units", headers=anonymous)[0], 401)
        self.assertEqual(panel.request("GET", "/api/units?token=" + TOKEN,
                                       headers=anonymous)[0], 401)
        self.assertEqual(panel.request("GET", "/?token=nope-nope-nope-nope",
                                       headers=anonymous)[0], 401)
        status, _, headers = panel.request("GET", "/?token=" + TOKEN, headers=anonymous)
        self.assertEqual(status, 303)
        self.assertEqual(headers["Location"], "/")
        cookie = headers["Set-Cookie"]
        self.assertTrue(cookie.startswith("tolvar_panel_token=" + TOKEN + ";"), cookie)
        self.assertIn("HttpOnly", cookie)
        self.assertIn("SameSite=Strict", cookie)
        stream = EventStream(panel, anonymous)
        self.assertEqual(stream.status, 401)
        stream.close()

    def test_any_address_with_a_token_file(self):
        path = self.token_file("  " + TOKEN + "  \nignored\n", 0o600)
        panel = self.start_panel('token-file = "%s"' % path, listen="0.0.0.0:0", token=TOKEN)
        self.assertIn("(every address of this machine)", panel.log())
        self.assertIn("requests need the token of %s" % path, panel.log())
        self.assertNotIn(TOKEN, panel.log())
        self.assertFalse(os.path.exists(panel.token_path))
        self.check_token(panel)
        # Any address literal names this machine; a name still has to be allowed.
        bearer = "Bearer " + TOKEN
        # What only looks like one is a name, and refused.
        for host, expected in (("10.1.2.3:%d" % panel.port, 200),
                               ("[fe80::1]:%d" % panel.port, 200),
                               ("[::ffff:10.1.2.3]:%d" % panel.port, 200),
                               ("[FE80::A:1]:%d" % panel.port, 200),
                               ("[1:2:3]:%d" % panel.port, 403),
                               ("[fe80:::1]:%d" % panel.port, 403),
                               ("[::1.2.3]:%d" % panel.port, 403),
                               ("10.1.2:%d" % panel.port, 403),
                               ("010.1.2.3:%d" % panel.port, 403),
                               ("panel.example:%d" % panel.port, 403)):
            status, _, _ = panel.request("GET", "/api/units",
                                         headers={"Host": host, "Authorization": bearer})
            self.assertEqual(status, expected, host)

    def test_token_file_and_allowed_names_on_loopback(self):
        path = self.token_file(TOKEN + "\n", 0o600)
        panel = self.start_panel('token-file = "%s"\nallowed-hosts = ["panel.example"]' % path,
                                 token=TOKEN)
        self.check_token(panel)
        bearer = {"Authorization": "Bearer " + TOKEN}
        for host, expected in (("panel.example:%d" % panel.port, 200),
                               ("PANEL.example:%d" % panel.port, 200),
                               ("10.1.2.3:%d" % panel.port, 403)):
            status, answer, _ = panel.request("GET", "/api/units", headers=dict(bearer, Host=host))
            self.assertEqual(status, expected, host)
        self.assertIn("allowed-hosts of [panel]", answer["error"])

    def test_a_token_is_made_at_start_and_needed(self):
        panel = self.start_panel()
        self.assertIsNotNone(panel.token, panel.log())
        path = panel.token_path
        self.assertEqual(os.path.dirname(path), os.path.join(self.runtime, "tolvar"))
        self.assertIn("the token is kept in %s" % path, panel.log())
        self.assertNotIn(panel.token, panel.log())
        info = os.stat(path)
        self.assertEqual((stat.S_IMODE(info.st_mode), info.st_uid), (0o600, os.geteuid()))
        with open(path) as kept:
            self.assertEqual(kept.read(), panel.token + "\n")
        self.assertEqual(len(panel.token), 64)
        anonymous = {"Authorization": None}
        status, answer, _ = panel.request("PUT", "/api/units/1/dout", {"value": 0xA5}, anonymous)
        self.assertEqual(status, 401, answer)
        self.assertIn("needs its token", answer["error"])
        self.assertEqual(panel.request("GET", "/api/units", headers=anonymous)[0], 401)
        self.assertIn("outputs 0x00", self.simulator.send("status", "1"))
        # The page's address carries it once; the cookie from then on.
        status, _, headers = panel.request("GET", "/?token=" + panel.token, headers=anonymous)
        self.assertEqual(status, 303)
        cookie = {"Authorization": None, "Cookie": headers["Set-Cookie"].split(";")[0]}
        panel.ok("PUT", "/api/units/1/dout", {"value": 0x5A}, cookie)
        self.assertIn("outputs 0x5A", self.simulator.send("status", "1"))
        # Each service its own token.
        elsewhere = os.path.join(self.runtime, "other.sock")
        other = Panel(self.runtime, self.env,
                      panel_config() + "[local]\nsocket = \"%s\"\n" % elsewhere,
                      socket_path=elsewhere)
        try:
            self.assertNotEqual(other.token, panel.token)
            self.assertEqual(other.request("GET", "/api/units",
                                           headers={"Authorization": "Bearer " + panel.token})[0],
                             401)
        finally:
            other.stop()
        self.assertEqual(panel.stop(), 0)
        self.assertFalse(os.path.exists(path))

    def test_a_reload_keeps_the_port_and_the_token_made(self):
        with socket.socket() as probe:  # a port free now, for the panel to take twice
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        panel = self.start_panel(listen="127.0.0.1:%d" % port)
        stream = EventStream(panel)
        stream.next()
        serving = panel.log().count("panel: serving")
        panel.service.signal(signal.SIGHUP)
        # The page's feed ends with the panel it came from; the new one serves the same token.
        self.assertTrue(stream.ends())
        stream.close()
        self.assertTrue(wait_until(lambda: panel.log().count("panel: serving") > serving),
                        panel.log())
        self.assertEqual(panel.ok("GET", "/api/units/1")["state"], "present")
        with open(panel.token_path) as kept:
            self.assertEqual(kept.read(), panel.token + "\n")

    def test_no_token_only_when_asked_for(self):
        panel = self.start_panel("no-token = true")
        self.assertIsNone(panel.token)
        self.assertIn("<4>tolvard: panel: no token (no-token = true): any user of this machine",
                      panel.log())
        panel.ok("PUT", "/api/units/1/dout", {"value": 0x0F})
        self.assertIn("outputs 0x0F", self.simulator.send("status", "1"))
        self.assertEqual([name for name in os.listdir(os.path.join(self.runtime, "tolvar"))
                          if name.endswith(".token")], [])

    def test_another_user_cannot_drive_the_outputs_nor_read_the_token(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run a program as another user")
        user = system_user(OTHER_USER)
        panel = self.start_panel()
        # What that user tries: reading the token, then setting the outputs without it.
        attempt = (
            "import http.client, sys\n"
            "try:\n"
            "    open(sys.argv[2]).read()\n"
            "    print('token read')\n"
            "except PermissionError:\n"
            "    print('token not readable')\n"
            "c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=30)\n"
            "c.request('PUT', '/api/units/1/dout', body='{\"value\": 165}',\n"
            "          headers={'Content-Type': 'application/json'})\n"
            "print(c.getresponse().status)\n")
        result = subprocess.run([PYTHON, "-c", attempt, str(panel.port), panel.token_path],
                                user=user.pw_uid, group=user.pw_gid, extra_groups=[],
                                cwd="/", capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.split(), ["token", "not", "readable", "401"])
        self.assertIn("outputs 0x00", self.simulator.send("status", "1"))

    def test_a_token_directory_others_may_write_in_is_refused(self):
        shared = tempfile.mkdtemp(prefix="panel-shared-")
        self.addCleanup(shutil.rmtree, shared, True)
        os.chmod(shared, 0o777)
        os.mkdir(os.path.join(shared, "tolvar"), 0o777)
        os.chmod(os.path.join(shared, "tolvar"), 0o777)
        env = dict(self.env, XDG_RUNTIME_DIR=shared)
        path = os.path.join(self.files, "tolvard.conf")
        with open(path, "w") as out:
            out.write(panel_config() + "[local]\nenabled = false\n")
        result = subprocess.run([TOLVARD, "--config", path], env=env, capture_output=True,
                                text=True, timeout=TIMEOUT, stdin=subprocess.DEVNULL)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("not a directory of this user's that only it may write in", result.stderr)

    def test_stops_cleanly_on_a_signal(self):
        panel = self.start_panel()
        panel.ok("GET", "/api/units/1")
        stream = EventStream(panel)
        stream.next()
        self.assertEqual(panel.stop(), 0)
        self.assertIn("stopped; the boards are closed", panel.log())
        self.assertTrue(stream.ends())
        stream.close()
        self.assertFalse(os.path.exists(panel.token_path))
        # The boards are free again for another program.
        result = self.ctl("--direct", "info")
        self.assertEqual(result.returncode, 0, result.stderr)


if __name__ == "__main__":
    unittest.main()
