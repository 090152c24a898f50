# SPDX-License-Identifier: MIT
"""tolvard as a process between the real simulator and clients on its socket: sharing the
boards, the order of commands, reading only when needed, its bounds, its configuration, its
signals and who it serves."""
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service_fixture import (TIMEOUT, TOLVARD, Service, ServiceTestCase,  # noqa: E402
                             board_lines, remove, wait_until)


class ServiceTest(ServiceTestCase):
    config = ""
    trace = True

    def start(self, config=None, args=()):
        self.service = Service(self.runtime, self.env, self.config if config is None else config,
                               args)
        return self.service



class SharingTest(ServiceTest):
    config = "[service]\ninterval = 10\n"

    def test_two_clients_each_see_the_others_change(self):
        self.start()
        first, second = self.client(), self.client()
        for client in (first, second):
            self.assertEqual(client.result({"op": "subscribe", "unit": 1}), {"subscribed": [1]})
        self.assertEqual(first.result({"op": "set-dout", "unit": 1, "value": "0x11"})["dout"],
                         0x11)
        self.assertEqual(second.event_where(lambda u: u["dout"] == 0x11)["doutHex"], "0x11")
        second.result({"op": "set-dout", "unit": 1, "value": 0x22})
        first.event_where(lambda u: u["dout"] == 0x22)
        # A change the board makes reaches both as well.
        self.simulator.send("inputs", "1", "0x8001")
        for client in (first, second):
            self.assertEqual(client.event_where(lambda u: u["din"] == 0x8001)["dinBits"],
                             "1000000000000001")
        # Another unit's subscriber hears nothing of unit 1.
        third = self.client()
        third.result({"op": "subscribe", "unit": 2})
        first.result({"op": "set-dout", "unit": 1, "value": 0x33})
        third.result({"op": "set-dout", "unit": 2, "value": 0x44})
        self.assertEqual(third.event_where(lambda u: u["dout"] == 0x44)["unit"], 2)
        self.assertEqual([e for e in third.events if e["unit"]["unit"] == 1], [])

    def test_commands_of_two_clients_applied_one_at_a_time_in_order(self):
        self.start()
        first, second = self.client(), self.client()
        mark = self.simulator.mark()
        # Each pipelines its commands without waiting: the queue keeps each client's order, and
        # every answer shows the board as its own command left it.
        values = {first: list(range(1, 13)), second: list(range(101, 113))}
        ids = {client: [client.send({"op": "set-dout", "unit": 1, "value": v}) for v in vs]
               for client, vs in values.items()}
        for client in (first, second):
            for request_id, value in zip(ids[client], values[client]):
                self.assertEqual(client.answer(request_id)["result"]["dout"], value)
        sent = [int(line[len("AT+SETDOPORT="):], 16) for line in board_lines(self.simulator, 1, mark)
                if line.startswith("AT+SETDOPORT=")]
        self.assertEqual(sorted(sent), sorted(values[first] + values[second]))
        for vs in values.values():
            self.assertEqual([v for v in sent if v in vs], vs)
        # One after the other: the second client's command, sent once the first's is answered,
        # is the one the board keeps.
        first.result({"op": "set-dout", "unit": 1, "value": 0x5A})
        second.result({"op": "set-dout", "unit": 1, "value": 0xA5})
        self.assertIn("outputs 0xA5", self.simulator.send("status", "1"))


class DemandTest(ServiceTest):
    # Readings every 10 ms while needed; a request keeps a unit read for 300 ms.
    config = "[service]\ninterval = 10\nlinger = 300\n"

    def wait_idle(self, unit):
        """Until the poller of unit has stopped; a mark of the trace after its last command."""
        self.assertTrue(wait_until(lambda: not self.service.status(unit)["reading"]),
                        self.service.status(unit))
        # The trace reaches this test a little late. A command to unit 2 sent now is traced
        # after everything unit 1 was sent before.
        mark = self.simulator.mark()
        self.client().result({"op": "set-dout", "unit": 2, "value": 0x99})
        self.assertTrue(wait_until(lambda: "AT+SETDOPORT=99" in board_lines(self.simulator, 2,
                                                                            mark)))
        lines = self.simulator.output_since(mark)
        return mark + lines.index("unit 2 < AT+SETDOPORT=99") + 1

    def let_time_pass(self):
        """Until unit 2, kept read by requests, has been read 30 more times (about 300 ms)."""
        client = self.client()
        start = client.result({"op": "get", "unit": 2})["readings"]
        self.assertTrue(wait_until(
            lambda: client.result({"op": "get", "unit": 2})["readings"] >= start + 30))

    def test_idle_unit_is_not_read(self):
        self.start()
        self.assertEqual(board_lines(self.simulator, 1), [])  # nobody asked yet
        client = self.client()
        self.assertEqual(client.result({"op": "get", "unit": 1})["state"], "present")
        mark = self.wait_idle(1)
        self.let_time_pass()
        self.assertEqual(board_lines(self.simulator, 1, mark), [])

        # A subscriber keeps the unit read at the interval, and only while it stays.
        client.result({"op": "subscribe", "unit": 1})
        mark = self.simulator.mark()
        self.assertTrue(wait_until(lambda: len(board_lines(self.simulator, 1, mark)) >= 20))
        self.assertTrue(self.service.status(1)["reading"])
        client.result({"op": "unsubscribe", "unit": 1})
        mark = self.wait_idle(1)
        self.let_time_pass()
        self.assertEqual(board_lines(self.simulator, 1, mark), [])

    def test_a_subscriber_that_leaves_stops_the_reading(self):
        self.start()
        client = self.client()
        client.result({"op": "subscribe"})
        self.assertTrue(wait_until(lambda: self.service.status(1)["subscribers"] == 1))
        client.close()
        self.assertTrue(wait_until(lambda: self.service.status(1)["subscribers"] == 0))
        self.wait_idle(1)


class BoundsTest(ServiceTest):
    config = ("[service]\nqueue-depth = 2\n"
              "[local]\nmax-line = 100\nmax-clients = 3\nidle = 2\nmax-unread = 4096\n")

    def test_full_queue_refuses_at_once(self):
        self.start()
        client = self.client()
        client.result({"op": "get", "unit": 1})  # the board is open and answering
        # A board that takes each command and never answers holds each for the reply time-out.
        self.simulator.send("answer", "1", "silent")
        data = b"".join((json.dumps({"id": i, "op": "set-dout", "unit": 1, "value": i}) +
                         "\n").encode() for i in range(10))
        client.send_raw(data)
        answers = [client.answer(i) for i in range(10)]
        refused = [a for a in answers if a.get("error", {}).get("name") == "queue-full"]
        self.assertGreaterEqual(len(refused), 5, answers)
        self.assertEqual(refused[0]["error"]["code"], 5)
        self.assertIn("the command queue is full (2 waiting); nothing was queued",
                      refused[0]["error"]["message"])
        # What was queued was sent and failed as the board's silence makes it fail.
        failed = [a for a in answers if a.get("error", {}).get("name") == "board-failed"]
        self.assertEqual(len(failed) + len(refused), 10, answers)
        self.assertIn("ResultCommError", failed[0]["error"]["message"])

    def test_over_long_line_answered_and_the_client_kept(self):
        self.start()
        client = self.client()
        client.send_raw(b'{"op":"hello","pad":"' + b"x" * 200 + b'"}\n')
        error = client.read_line()["error"]
        self.assertEqual((error["name"], error["code"]), ("line-too-long", 4))
        self.assertIn("longer than 100 bytes, discarded", error["message"])
        # The same arriving in pieces, its newline far behind the bound: one error only.
        client.send_raw(b"y" * 150)
        self.assertEqual(client.read_line()["error"]["name"], "line-too-long")
        client.send_raw(b"y" * 150 + b"\n")
        self.assertEqual(client.result({"op": "hello"})["service"], "tolvard")
        self.assertEqual(client.events, [])
        self.assertEqual(client.answers, {})
        # Not JSON, no op, an unknown op, a bad value: answered with the request's id.
        for line, name in ((b"nonsense\n", "malformed"), (b'{"id":7}\n', "malformed"),
                           (b'{"id":7,"op":"fly"}\n', "unknown-op"),
                           (b'{"id":7,"op":"set-dout","unit":1,"value":256}\n', "bad-argument"),
                           (b'{"id":7,"op":"set-dout","unit":3,"value":1}\n', "bad-argument"),
                           (b'{"id":7,"op":"counter","unit":1,"counter":0,"action":"jump"}\n',
                            "bad-argument"),
                           (b'{"id":7,"op":"upgrade","unit":1}\n', "upgrade-not-allowed")):
            client.send_raw(line)
            self.assertEqual(client.read_line()["error"]["name"], name, line)

    def test_clients_beyond_the_bound_refused(self):
        self.start()
        held = [self.client() for _ in range(3)]
        for client in held:
            client.result({"op": "subscribe", "unit": 2})
        extra = self.client()
        error = extra.read_line()["error"]
        self.assertEqual(error["name"], "too-many-clients")
        self.assertIsNone(extra.read_line())

    def test_idle_client_closed_but_not_a_subscriber(self):
        self.start()
        idle, listening = self.client(), self.client()
        listening.result({"op": "subscribe", "unit": 2})
        self.assertEqual(idle.read_line()["error"]["name"], "idle")
        self.assertIsNone(idle.read_line())
        listening.result({"op": "hello"})

    def test_slow_reader_dropped_without_holding_up_others(self):
        self.start(self.config.replace("queue-depth = 2", "queue-depth = 64"))
        slow = self.client()
        slow.result({"op": "subscribe", "unit": 1})
        slow.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        busy = self.client()
        # Every change goes to the slow client, which reads none of it.
        value = 0
        while self.service.status(1)["subscribers"] == 1:
            value = (value + 1) % 256
            busy.result({"op": "set-dout", "unit": 1, "value": value})
            self.assertLess(value, 255 * 40)
        # The log is read by another thread of the fixture: it may come a moment later.
        self.assertTrue(wait_until(
            lambda: any("left unread" in line for line in self.service.log_lines())))
        self.assertEqual(busy.result({"op": "get", "unit": 1})["dout"], value)


class LifeTest(ServiceTest):
    def test_sigkill_leaves_the_boards_free_at_once(self):
        self.start()
        self.client().result({"op": "get", "unit": 1})
        self.assertEqual(self.ctl("--direct", "info").returncode, 3)  # the service holds the board
        self.service.signal(signal.SIGKILL)
        self.service.process.wait(timeout=TIMEOUT)
        result = self.ctl("info")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_sigterm_closes_the_boards_and_logs_with_levels(self):
        self.start()
        self.client().result({"op": "get", "unit": 1})
        self.assertEqual(self.service.stop(), 0)
        self.assertEqual(self.ctl("info").returncode, 0)
        log = self.service.log_lines()
        self.assertTrue(log and all(line.startswith("<6>tolvard: ") for line in log), log)
        self.assertFalse(os.path.exists(self.service.socket))

    def test_sighup_reads_the_configuration_again_and_keeps_the_board_open(self):
        self.start("[service]\ninterval = 40\n")
        client = self.client()
        self.assertEqual(client.result({"op": "get", "unit": 1})["firmware"]["version"], "1.1.0")
        opened = [line for line in board_lines(self.simulator, 1) if "FWVER" in line]
        self.assertEqual(len(opened), 1)
        self.service.write_config("[service]\ninterval = 25\n")
        self.service.signal(signal.SIGHUP)
        # The front-end starts anew: the old connection is closed, a new one finds the new
        # interval.
        self.assertIsNone(client.read_line())
        self.assertTrue(wait_until(lambda: (self.service.answers() or {}).get("intervalMs") == 25))
        self.client().result({"op": "get", "unit": 1})
        self.assertEqual([line for line in board_lines(self.simulator, 1) if "FWVER" in line],
                         opened)
        self.assertEqual(self.service.status(1)["opens"], 1)
        self.assertEqual(self.ctl("--direct", "info").returncode, 3)  # still held

        # A faulty file is not taken: the service goes on as it was, saying why.
        self.service.write_config("[service]\ninterval = 1\n")
        self.service.signal(signal.SIGHUP)
        self.assertTrue(wait_until(lambda: any(
            line.startswith("<3>tolvard: %s:2: interval must be from 5 to 60000"
                            % self.service.config) for line in self.service.log_lines())))
        self.assertEqual(self.service.answers()["intervalMs"], 25)

    def test_ready_stopping_and_watchdog_told_to_the_manager(self):
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        path = os.path.join(self.runtime, "notify")
        notify.bind(path)
        notify.settimeout(TIMEOUT)
        self.env.update(NOTIFY_SOCKET=path, WATCHDOG_USEC="200000")
        self.start()
        messages = []
        while "READY=1" not in messages:
            messages.append(notify.recv(4096).decode())
        # Pings at half the interval, so several come in a second of the service's life.
        while messages.count("WATCHDOG=1") < 3:
            messages.append(notify.recv(4096).decode())
        self.service.stop()
        while "STOPPING=1" not in messages:
            messages.append(notify.recv(4096).decode())
        notify.close()

    def test_upgrade_allowed_by_the_configuration(self):
        self.start("[service]\nallow-upgrade = true\n")
        self.client().result({"op": "upgrade", "unit": 2})
        self.assertIn("upgrade requested", self.simulator.send("status", "2"))


class ConfigTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="tolvard-config-")

    def tearDown(self):
        remove(self.directory)

    def check(self, text):
        path = os.path.join(self.directory, "tolvard.conf")
        with open(path, "w") as f:
            f.write(text)
        result = subprocess.run([TOLVARD, "--check-config", path], capture_output=True,
                                text=True, timeout=TIMEOUT)
        return path, result.returncode, result.stdout

    def test_faults_named_by_file_and_line(self):
        path, status, out = self.check("[service]\ninterval = 2\nunits = [1, 3]\n\n"
                                       "[local]\nsocket = 7\nwhat = true\n[printer]\n")
        self.assertEqual(status, 2)
        self.assertEqual(out.splitlines(), [
            "%s:2: interval must be from 5 to 60000" % path,
            "%s:3: a unit is 1 or 2" % path,
            "%s:6: socket must be a quoted text" % path,
            "%s:7: unknown key what in [local]" % path,
            "%s:8: unknown section or key printer" % path,
        ])

    def test_syntax_error_named_by_line(self):
        path, status, out = self.check("[service]\ninterval = 50\nlinger = = 3\n")
        self.assertEqual(status, 2)
        self.assertRegex(out, "^%s:3: " % path)

    def test_good_file_passes_and_runs(self):
        with open(os.environ["TOLVARD_SAMPLE_CONFIG"]) as sample:
            path, status, out = self.check(sample.read())
        self.assertEqual((status, out), (0, "%s: good\n" % path))

    def test_the_service_refuses_to_start_on_a_faulty_file(self):
        path, _, _ = self.check("[service]\nqueue-depth = 0\n")
        result = subprocess.run([TOLVARD, "--config", path], capture_output=True, text=True,
                                timeout=TIMEOUT)
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stderr,
                         "<3>tolvard: %s:2: queue-depth must be from 1 to 1024\n" % path)

    def test_version_and_help(self):
        result = subprocess.run([TOLVARD, "--version"], capture_output=True, text=True,
                                timeout=TIMEOUT)
        self.assertRegex(result.stdout, r"^tolvard \d+\.\d+\.\d+\n$")
        result = subprocess.run([TOLVARD, "-h"], capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(result.returncode, 0)
        self.assertIn("--check-config", result.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
