# SPDX-License-Identifier: MIT
"""tolvar-panel's JSON API against tolvar-boardsim: readings, commands, refusals of bad input
(with nothing sent to the board), the Host, Origin and token checks, and the live feed."""
import errno
import os
import select
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from boardsim import TIMEOUT, PrivateSimulator, system_user  # noqa: E402
from panel_fixture import PANEL, EventStream, Panel, wait_until  # noqa: E402

BOARDSIM = os.environ["TOLVAR_BOARDSIM"]
TOKEN = "s3cret-token-for-the-panel-tests"
OTHER_USER = "tolvar-panel-test"
# The system's interpreter: the one running this test may lie where that user cannot reach.
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


class PanelTestCase(unittest.TestCase):
    panel_args = ()

    def setUp(self):
        self.sim = PrivateSimulator(BOARDSIM)
        self.addCleanup(self.sim.stop)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.sim.runtime)
        self.env.pop("TOLVAR_PANEL_TOKEN", None)
        self.panel = Panel(self.env, *self.panel_args)
        self.addCleanup(self.panel.stop)

    def status(self, unit):
        return self.sim.send("status", str(unit))

    def unit(self, number):
        return self.panel.ok("GET", "/api/units/%d" % number)


class ReadingsAndCommandsTest(PanelTestCase):
    def test_units_show_what_the_boards_read(self):
        self.sim.send("inputs", "1", "0x8001")
        self.sim.send("count", "1", "0", "42")
        both = self.panel.ok("GET", "/api/units")
        self.assertEqual([u["unit"] for u in both["units"]], [1, 2])
        self.assertFalse(both["upgradeAllowed"])
        one = both["units"][0]
        self.assertEqual((one["state"], one["stateText"]), ("present", "present"))
        self.assertEqual((one["din"], one["dinHex"], one["dinBits"]),
                         (0x8001, "0x8001", "1000000000000001"))
        self.assertEqual((one["dout"], one["doutHex"]), (0, "0x00"))
        self.assertEqual(one["counters"][0]["value"], 42)
        self.assertEqual(one["firmware"], {"version": "1.1.0", "detail": "2026-12-18"})
        # What the board does not report is unknown until set from this panel.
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
        self.panel.ok("POST", base + "start")
        self.sim.send("pulse", "1", "0", "3")
        self.assertEqual(self.unit(1)["counters"][0]["value"], 3)
        self.panel.ok("POST", base + "edge-both")
        self.sim.send("pulse", "1", "0")
        self.panel.ok("POST", base + "debounce-on")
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


class RefusalsTest(PanelTestCase):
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
            ("POST", "/api/units/1/upgrade", {"confirm": True}, 403, "--allow-upgrade"),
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


class FeedPlacesTest(PanelTestCase):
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
        self.assertLess(len(held), 16)
        for other in held:
            self.assertIsNotNone(other.next())  # all still fed
        stream = self.stream()
        self.assertEqual(stream.status, 200)
        self.assertEqual(stream.next()["units"][1]["unit"], 2)


class BoardStatesTest(PanelTestCase):
    def test_unplugged_unit_is_not_found_and_comes_back(self):
        self.assertEqual(self.unit(2)["state"], "present")
        self.sim.send("unplug", "2")
        gone = wait_until(lambda: self.unit(2)["state"] == "not-found")
        self.assertTrue(gone, self.unit(2))
        shown = self.unit(2)
        self.assertEqual(shown["stateText"], "not found")
        self.assertIsNone(shown["din"])
        status, answer, _ = self.panel.request("PUT", "/api/units/2/dout", {"value": 1})
        self.assertEqual(status, 503)
        self.assertIn("not found", answer["error"])
        self.assertEqual(self.unit(1)["state"], "present")  # the other unit carries on
        self.sim.send("plug", "2")
        self.assertTrue(wait_until(lambda: self.unit(2)["state"] == "present"))
        self.panel.ok("PUT", "/api/units/2/dout", {"value": 3})
        self.assertIn("outputs 0x03", self.status(2))

    def test_unit_held_by_another_program_is_in_use(self):
        self.unit(1)  # this panel holds unit 1 from now on
        other = Panel(self.env)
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
        self.sim.send("answer", "1", "error")
        shown = wait_until(lambda: self.unit(1).get("readError"))
        self.assertIn("ResultBadReply", shown)
        self.assertEqual(self.unit(1)["state"], "present")
        status, answer, _ = self.panel.request("PUT", "/api/units/1/dout", {"value": 1})
        self.assertEqual(status, 502)
        self.assertIn("answered with an error", answer["error"])


class LiveFeedTest(PanelTestCase):
    def readings(self):
        return self.unit(1)["readings"]

    def test_feed_follows_the_inputs(self):
        stream = EventStream(self.panel)
        try:
            self.assertEqual(stream.status, 200)
            first = stream.next()
            self.assertEqual([u["unit"] for u in first["units"]], [1, 2])
            self.sim.send("inputs", "1", "0x8001")
            event = stream.until(lambda e: e["units"][0]["din"] == 0x8001)
            self.assertEqual(event["units"][0]["din"], 0x8001)
            self.sim.send("pulse", "2", "1", "1")  # counter stopped: nothing counted
            self.panel.ok("POST", "/api/units/2/counters/1/start")
            self.sim.send("pulse", "2", "1", "4")
            event = stream.until(lambda e: e["units"][1]["counters"][1]["value"] == 4)
            self.assertEqual(event["units"][1]["counters"][1]["value"], 4)
            self.assertTrue(event["units"][1]["counters"][1]["running"])
        finally:
            stream.close()

    def test_boards_are_read_only_while_a_page_listens(self):
        # With no page open, only requests read the board: one reading each.
        start = self.readings()
        time.sleep(0.5)
        self.assertEqual(self.readings(), start + 1)
        stream = EventStream(self.panel)
        for _ in range(5):
            stream.next()
        self.assertGreater(self.readings(), start + 5)
        stream.close()
        # Once the server notices the page is gone, the readings stop.
        def quiet():
            first = self.readings()
            time.sleep(0.3)
            return self.readings() == first + 1
        self.assertTrue(wait_until(quiet))


class UpgradeTest(PanelTestCase):
    panel_args = ("--allow-upgrade",)

    def test_upgrade_needs_the_flag_and_a_confirmation(self):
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


class OptionsAndTokenTest(unittest.TestCase):
    def setUp(self):
        self.sim = PrivateSimulator(BOARDSIM)
        self.addCleanup(self.sim.stop)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.sim.runtime)
        self.env.pop("TOLVAR_PANEL_TOKEN", None)
        self.files = tempfile.mkdtemp(prefix="panel-token-")
        self.addCleanup(shutil.rmtree, self.files, True)

    def refused_start(self, args, env=None):
        result = subprocess.run([PANEL, *args], env=env or self.env, capture_output=True,
                                text=True, timeout=TIMEOUT)
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        return result.stderr

    def token_file(self, text, mode):
        path = os.path.join(self.files, "token")
        with open(path, "w") as out:
            out.write(text)
        os.chmod(path, mode)
        return path

    def test_unsafe_starts_are_refused(self):
        self.assertIn("give a token",
                      self.refused_start(["--listen", "0.0.0.0:0"]))
        self.assertIn("never taken from the command line",
                      self.refused_start(["--token", TOKEN]))
        self.assertIn("chmod 600", self.refused_start(
            ["--listen", "0.0.0.0:0", "--token-file", self.token_file(TOKEN + "\n", 0o644)]))
        self.assertIn("shorter than 16", self.refused_start(
            ["--token-file", self.token_file("short\n", 0o600)]))
        self.assertIn("shorter than 16", self.refused_start(
            ["--listen", "0.0.0.0:0"], dict(self.env, TOLVAR_PANEL_TOKEN="short")))
        for listen in ("127.0.0.1", "::1:80", "127.0.0.1:99999", "127.0.0.1:x"):
            self.assertIn("ADDR:PORT", self.refused_start(["--listen", listen]), listen)
        self.assertIn("unknown option", self.refused_start(["--bogus"]))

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
                                                  headers)
                self.assertEqual(status, expected, answer)
                if fragment:
                    self.assertIn(fragment, answer["error"])
                    self.assertIn("outputs 0x00", self.sim.send("status", "1"))
                else:
                    self.assertIn("outputs 0x42", self.sim.send("status", "1"))
                    panel.ok("PUT", "/api/units/1/dout", {"value": 0},
                             {"Authorization": "Bearer " + TOKEN})
        self.assertEqual(panel.request("GET", "/api/units")[0], 401)
        self.assertEqual(panel.request("GET", "/api/units?token=" + TOKEN)[0], 401)
        self.assertEqual(panel.request("GET", "/?token=nope-nope-nope-nope")[0], 401)
        status, _, headers = panel.request("GET", "/?token=" + TOKEN)
        self.assertEqual(status, 303)
        self.assertEqual(headers["Location"], "/")
        cookie = headers["Set-Cookie"]
        self.assertTrue(cookie.startswith("tolvar_panel_token=" + TOKEN + ";"), cookie)
        self.assertIn("HttpOnly", cookie)
        self.assertIn("SameSite=Strict", cookie)
        stream = EventStream(panel)
        self.assertEqual(stream.status, 401)
        stream.close()

    def test_any_address_with_a_token_from_the_environment(self):
        panel = Panel(dict(self.env, TOLVAR_PANEL_TOKEN=TOKEN), "--listen", "0.0.0.0:0")
        try:
            self.assertIn("every address", panel.banner[-1])
            self.assertIn("need the token", "".join(panel.banner))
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
        finally:
            panel.stop()

    def test_token_file_and_allowed_names_on_loopback(self):
        path = self.token_file("  " + TOKEN + "  \nignored\n", 0o600)
        panel = Panel(self.env, "--token-file", path, "--allow-host", "panel.example")
        try:
            self.check_token(panel)
            bearer = {"Authorization": "Bearer " + TOKEN}
            for host, expected in (("panel.example:%d" % panel.port, 200),
                                   ("PANEL.example:%d" % panel.port, 200),
                                   ("10.1.2.3:%d" % panel.port, 403)):
                status, _, _ = panel.request("GET", "/api/units",
                                             headers=dict(bearer, Host=host))
                self.assertEqual(status, expected, host)
        finally:
            panel.stop()

    def test_a_token_is_made_at_start_and_needed(self):
        panel = Panel(self.env)
        try:
            self.assertIsNotNone(panel.token, panel.banner)
            path = os.path.join(self.sim.runtime, "tolvar-panel-%d.token" % panel.port)
            self.assertIn(path, "".join(panel.banner))
            info = os.stat(path)
            self.assertEqual((stat.S_IMODE(info.st_mode), info.st_uid), (0o600, os.geteuid()))
            with open(path) as kept:
                self.assertEqual(kept.read(), panel.token + "\n")
            anonymous = {"Authorization": None}
            status, answer, _ = panel.request("PUT", "/api/units/1/dout", {"value": 0xA5},
                                              anonymous)
            self.assertEqual(status, 401, answer)
            self.assertIn("needs its token", answer["error"])
            self.assertEqual(panel.request("GET", "/api/units", headers=anonymous)[0], 401)
            self.assertIn("outputs 0x00", self.sim.send("status", "1"))
            # The printed address carries it once; the cookie from then on.
            status, _, headers = panel.request("GET", "/?token=" + panel.token,
                                               headers=anonymous)
            self.assertEqual(status, 303)
            cookie = {"Authorization": None, "Cookie": headers["Set-Cookie"].split(";")[0]}
            panel.ok("PUT", "/api/units/1/dout", {"value": 0x5A}, cookie)
            self.assertIn("outputs 0x5A", self.sim.send("status", "1"))
            # Each panel its own token.
            other = Panel(self.env)
            try:
                self.assertNotEqual(other.token, panel.token)
                self.assertEqual(other.request("GET", "/api/units",
                                               headers=self.bearer(panel.token))[0], 401)
            finally:
                other.stop()
        finally:
            panel.stop()
        self.assertFalse(os.path.exists(path))

    def bearer(self, token):
        return {"Authorization": "Bearer " + token}

    def test_no_token_only_when_asked_for_and_on_loopback(self):
        panel = Panel(self.env, "--no-token")
        try:
            self.assertIsNone(panel.token)
            self.assertIn("any user of this machine", "".join(panel.banner))
            panel.ok("PUT", "/api/units/1/dout", {"value": 0x0F})
            self.assertIn("outputs 0x0F", self.sim.send("status", "1"))
            self.assertEqual([name for name in os.listdir(self.sim.runtime)
                              if name.endswith(".token")], [])
        finally:
            panel.stop()
        self.assertIn("loopback address only",
                      self.refused_start(["--no-token", "--listen", "0.0.0.0:0"]))
        self.assertIn("together", self.refused_start(
            ["--no-token"], dict(self.env, TOLVAR_PANEL_TOKEN=TOKEN)))
        self.assertIn("together", self.refused_start(
            ["--no-token", "--token-file", self.token_file(TOKEN + "\n", 0o600)]))

    def test_another_user_cannot_drive_the_outputs_nor_read_the_token(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run a program as another user")
        user = system_user(OTHER_USER)
        panel = Panel(self.env)
        try:
            path = os.path.join(self.sim.runtime, "tolvar-panel-%d.token" % panel.port)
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
            result = subprocess.run([PYTHON, "-c", attempt, str(panel.port), path],
                                    user=user.pw_uid, group=user.pw_gid, extra_groups=[],
                                    cwd="/", capture_output=True, text=True, timeout=TIMEOUT)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stdout.split(), ["token", "not", "readable", "401"])
            self.assertIn("outputs 0x00", self.sim.send("status", "1"))
        finally:
            panel.stop()

    def test_stops_cleanly_on_a_signal(self):
        panel = Panel(self.env)
        panel.ok("GET", "/api/units/1")
        stream = EventStream(panel)
        stream.next()
        panel.process.terminate()
        self.assertEqual(panel.process.wait(timeout=TIMEOUT), 0)
        self.assertIn("stopped", panel.stop())
        stream.close()
        # The port is free again for another program.
        result = subprocess.run([os.environ["TOLVARCTL"], "info"], env=self.env,
                                capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr)


if __name__ == "__main__":
    unittest.main()
