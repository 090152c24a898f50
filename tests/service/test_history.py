# SPDX-License-Identifier: MIT
"""tolvard's history as a process between the real simulator and clients: what the units did
and what was done to them is found again, by the op history and by tolvarctl history; the
store's bounds hold; a kill mid-write leaves it whole; a store that cannot be written is said
once while the units are served on."""
import csv
import io
import json
import os
import signal
import sqlite3
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service_fixture import (TIMEOUT, Service, ServiceTestCase, remove,  # noqa: E402
                             wait_until)

DAY_US = 86400 * 1000000


def history_config(path, extra=""):
    return ('[service]\ninterval = 10\n[history]\nenabled = true\npath = "%s"\n'
            'counter-period = 1\n%s' % (path, extra))


def now_us():
    return int(time.time() * 1000000)


class HistoryTestCase(ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.store = os.path.join(self.runtime, "state", "history.db")
        self.asker = None

    def start(self, extra="", path=None):
        self.service = Service(self.runtime, self.env, history_config(path or self.store, extra))
        self.asker = None
        return self.service

    def ask(self, request):
        """One answer on the test's own connection, made once per service."""
        if self.asker is None:
            self.asker = self.client()
        return self.asker.request(request)

    def history(self, **query):
        return self.ask(dict(query, op="history"))

    def rows(self, **query):
        """The rows of the window, page after page."""
        rows = []
        while True:
            answer = self.history(**query)
            if "result" not in answer:
                raise AssertionError("history %s answered %s" % (query, answer))
            rows += answer["result"]["events"]
            if answer["result"]["next"] is None:
                return rows
            query = dict(query, cursor=answer["result"]["next"], to=answer["result"]["to"],
                         **{"from": answer["result"]["from"]})

    def status(self):
        return self.ask({"op": "status"})["result"]

    def rows_where(self, condition, **query):
        """Once some rows of the history satisfy condition (the writer commits every half
        second), those rows."""
        found = wait_until(lambda: [row for row in self.rows(**query) if condition(row)])
        self.assertTrue(found, (self.rows(**query), self.status(), self.service.log_lines()))
        return found

    def set_inputs(self, value):
        """Sets unit 1's inputs and waits until the service has read them."""
        self.simulator.send("inputs", "1", hex(value))
        self.assertTrue(wait_until(
            lambda: self.ask({"op": "get", "unit": 1})["result"]["din"] == value))

    def history_log(self):
        return [line for line in self.service.log_lines() if "history: " in line]


class RecordingTest(HistoryTestCase):
    def test_changes_commands_counters_and_states_found_again(self):
        self.start()
        # Input 5 flickers while the outputs stand at 0x05, set by this client.
        client = self.client()
        client.result({"op": "set-dout", "unit": 1, "value": 5})
        client.result({"op": "counter", "unit": 1, "counter": 0, "action": "start"})
        self.simulator.send("pulse", "1", "0", "3")
        self.set_inputs(0x0020)
        self.set_inputs(0x0000)

        flicker = self.rows_where(lambda row: True, unit=1, kinds=["changes"], din=[5])
        self.assertTrue(wait_until(lambda: len(self.rows(unit=1, din=[5], kinds=["changes"])) == 2))
        rose, fell = self.rows(unit=1, din=[5], kinds=["changes"])
        self.assertEqual((rose["dinRose"], rose["dinFell"], rose["din"]), ([5], [], 0x20))
        self.assertEqual((fell["dinRose"], fell["dinFell"], fell["din"]), ([], [5], 0))
        self.assertEqual((rose["dout"], rose["doutHex"]), (5, "0x05"))  # the outputs then
        self.assertLess(rose["timeUs"], fell["timeUs"])
        self.assertRegex(rose["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")
        self.assertTrue(flicker)

        commands = self.rows_where(lambda row: row["command"] == "set-dout", unit=1,
                                   kinds=["commands"])
        self.assertEqual(commands[0]["argument"], "0x05")
        self.assertEqual(commands[0]["outcome"], "ok")
        self.assertEqual(commands[0]["from"], {
            "frontEnd": "local", "client": "uid %d pid %d" % (os.getuid(), os.getpid())})
        # The command comes before the change it made.
        dout = self.rows_where(lambda row: row["dout"] == 5 and row["doutRose"], unit=1,
                               kinds=["changes"])[0]
        self.assertLessEqual(commands[0]["timeUs"], dout["timeUs"])

        counters = self.rows_where(lambda row: row["counts"][0] == 3, unit=1,
                                   kinds=["counters"])
        self.assertEqual(counters[0]["counts"], [3, 0])
        states = self.rows(unit=2, kinds=["states"])
        self.assertEqual(states[0]["state"], "present")

        # Drawn in ten points: the flicker keeps both its edges in one bucket at most two.
        drawing = self.history(unit=1, din=[5], kinds=["changes"], points=10,
                               **{"from": "-1m"})["result"]
        lane = drawing["lanes"][0]
        self.assertEqual((lane["lane"], lane["bit"]), ("din", 5))
        self.assertEqual(sum(bucket[3] for bucket in lane["buckets"]), 2)
        self.assertLessEqual(len(lane["buckets"]), 10)

        status = self.status()["history"]
        self.assertEqual((status["path"], status["writing"], status["dropped"]),
                         (self.store, True, 0))

    def test_a_command_over_modbus_is_recorded_as_the_modbus_front_ends(self):
        from pymodbus.client import ModbusTcpClient
        from test_modbus import free_port
        port = free_port()
        self.start('[modbus]\nenabled = true\nport = %d\n' % port)
        client = ModbusTcpClient("127.0.0.1", port=port, timeout=TIMEOUT, retries=0)
        self.assertTrue(client.connect())
        self.addCleanup(client.close)
        self.assertFalse(client.write_coil(3, True, slave=1).isError())
        commands = self.rows_where(lambda row: row["from"]["frontEnd"] == "modbus", unit=1,
                                   kinds=["commands"])
        self.assertEqual((commands[0]["outcome"], commands[0]["from"]["client"]), ("ok", ""))

    def test_a_reload_records_where_each_steady_unit_stands(self):
        self.start()
        self.assertTrue(wait_until(lambda: len(self.rows(unit=2, kinds=["states"])) == 1))
        self.service.signal(signal.SIGHUP)  # the same file: the history starts anew
        self.assertTrue(wait_until(lambda: any("configuration read again" in line
                                               for line in self.service.log_lines())))
        self.asker = None
        # Nothing changed on unit 2, and its state and ports are written again all the same.
        states = self.rows_where(lambda row: True, unit=2, kinds=["states"],
                                 **{"from": "-1m"})
        self.assertTrue(wait_until(lambda: len(self.rows(unit=2, kinds=["states"])) == 2))
        self.assertEqual(states[0]["state"], "present")
        changes = self.rows(unit=2, kinds=["changes"])
        self.assertEqual(len(changes), 2)
        self.assertEqual(changes[1]["dinRose"] + changes[1]["dinFell"], [])

    def test_bad_windows_and_filters_answered_with_what_is_wrong(self):
        self.start()
        client = self.client()
        for query, message in (
                ({"from": "-5q"}, "history: from: '-5q' is not a time"),
                ({"from": "2026-01-01T10:00:00"}, "names no zone"),
                ({"from": "-1m", "to": "-2m"}, "the window is empty"),
                ({"unit": 3}, "unit must be a unit served: 1 or 2"),
                ({"kinds": ["flickers"]}, "kinds must be a list of changes, counters, "
                                          "commands, states, not flickers"),
                ({"din": [16]}, "din must be a list of bits 0..15"),
                ({"dout": "1"}, "dout must be a list of bits 0..7"),
                ({"limit": 0}, "limit must be a whole number from 1 to 10000"),
                ({"points": 20000}, "points must be a whole number from 1 to 10000"),
                ({"cursor": "next"}, "cursor must be the \"next\" of an earlier answer")):
            answer = client.request(dict(query, op="history"))
            self.assertEqual(answer["error"]["name"], "bad-argument", query)
            self.assertIn(message, answer["error"]["message"], query)

    def test_without_history_the_op_says_so(self):
        self.service = Service(self.runtime, self.env, "")
        answer = self.client().request({"op": "history"})
        self.assertEqual((answer["error"]["name"], answer["error"]["code"]), ("history-off", 13))
        self.assertNotIn("history", self.client().result({"op": "status"}))
        result = self.ctl("history")
        self.assertEqual(result.returncode, 1)
        self.assertIn("records no history", result.stderr)


class TolvarctlHistoryTest(HistoryTestCase):
    def test_text_json_and_csv(self):
        self.start()
        self.client().result({"op": "set-dout", "unit": 1, "value": 0x81})
        self.set_inputs(0x8001)
        self.rows_where(lambda row: row["din"] == 0x8001, unit=1, kinds=["changes"])
        base = ("history", "-u", "1", "--kinds", "changes,commands", "--from", "-10m")

        text = self.ctl(*base)
        self.assertEqual(text.returncode, 0, text.stderr)
        lines = text.stdout.splitlines()
        self.assertRegex(lines[-1], r"^\S+Z unit 1 change din 0x8001 dout 0x81 din rose 0,15$")
        command = [line for line in lines if " command " in line]
        self.assertRegex(command[0], r"^\S+Z unit 1 command set-dout 0x81 from local uid \d+ "
                                     r"pid \d+: ok$")

        as_json = self.ctl(*base, "--json")
        self.assertEqual(as_json.returncode, 0, as_json.stderr)
        rows = [json.loads(line) for line in as_json.stdout.splitlines()]
        self.assertEqual(len(rows), len(lines))
        self.assertEqual((rows[-1]["kind"], rows[-1]["din"], rows[-1]["dinRose"]),
                         ("change", 0x8001, [0, 15]))

        as_csv = self.ctl(*base, "--csv")
        self.assertEqual(as_csv.returncode, 0, as_csv.stderr)
        table = list(csv.DictReader(io.StringIO(as_csv.stdout)))
        self.assertEqual(len(table), len(lines))
        self.assertEqual((table[-1]["din"], table[-1]["din_rose"], table[-1]["dout"]),
                         ("0x8001", "0 15", "0x81"))
        commands = [row for row in table if row["kind"] == "command"]
        self.assertEqual((commands[0]["command"], commands[0]["argument"],
                          commands[0]["outcome"]), ("set-dout", "0x81", "ok"))
        self.assertTrue(commands[0]["from"].startswith("local uid "))

        # Page after page: every row once, in order, however small the pages.
        limited = self.ctl(*base, "--json", "--limit", "2")
        self.assertEqual([json.loads(line) for line in limited.stdout.splitlines()], rows[:2])
        self.assertIn("more rows follow", limited.stderr)

        for args, status, words in (
                (("--direct", "history"), 2, "the history lives in the service"),
                (("history", "--from", "soon"), 1, "from: 'soon' is not a time"),
                (("history", "--din", "16"), 2, "input bit '16' is not a bit from 0 to 15"),
                (("history", "--csv", "--json"), 2, "--csv and --json do not go together")):
            result = self.ctl(*args)
            self.assertEqual(result.returncode, status, result.stderr)
            self.assertIn(words, result.stderr)
        self.service.stop()
        result = self.ctl("history")
        self.assertEqual(result.returncode, 3)
        self.assertIn("the history lives in the service, and no service answers", result.stderr)


class BoundsTest(HistoryTestCase):
    def fill(self, rows, first_us, step_us):
        """Writes rows of changes into the store, as an earlier run of the service would have."""
        db = sqlite3.connect(self.store)
        db.executemany("INSERT INTO events (time_us, unit, kind, din, dout, din_changed, "
                       "dout_changed) VALUES (?, 1, 1, ?, 0, 1, 0)",
                       ((first_us + i * step_us, i % 65536) for i in range(rows)))
        db.commit()
        db.close()

    def oldest_and_newest(self):
        db = sqlite3.connect(self.store)
        try:
            return db.execute("SELECT min(time_us), max(time_us) FROM events").fetchone()
        finally:
            db.close()

    def made_store(self):
        self.start()
        self.assertTrue(wait_until(lambda: os.path.exists(self.store)))
        self.assertTrue(wait_until(lambda: self.status()["history"]["written"]))
        self.service.stop()

    def test_rows_past_their_age_go_and_the_rest_stay(self):
        self.made_store()
        old = now_us() - 40 * DAY_US
        self.fill(1000, old, 1000000)  # forty days ago
        self.fill(1000, now_us() - 10 * DAY_US, 1000000)  # ten
        self.start("keep-days = 30\n")
        self.assertTrue(wait_until(lambda: self.oldest_and_newest()[0] > old + 1000 * 1000000))
        self.assertLess(self.oldest_and_newest()[0], now_us() - 9 * DAY_US)
        self.assertEqual(len(self.rows(unit=1, kinds=["changes"], limit=10000,
                                       **{"from": "-11d", "to": "-1d"})), 1000)

    def test_the_store_is_kept_within_its_size_by_dropping_the_oldest(self):
        self.made_store()
        first = now_us() - DAY_US
        self.fill(60000, first, 1000000)  # some megabytes
        self.assertGreater(os.path.getsize(self.store), 2 << 20)
        newest = first + 59999 * 1000000
        self.start("max-mb = 1\n")
        self.assertTrue(wait_until(lambda: self.oldest_and_newest()[0] > first))
        self.service.stop()
        self.assertLessEqual(os.path.getsize(self.store), 1 << 20)
        oldest, last = self.oldest_and_newest()
        self.assertGreater(oldest, first + 20000 * 1000000)
        self.assertGreater(last, newest)  # what the service wrote
        db = sqlite3.connect(self.store)
        self.assertEqual(db.execute("SELECT count(*) FROM events WHERE time_us = ?",
                                    (newest,)).fetchone()[0], 1)
        db.close()


class CrashTest(HistoryTestCase):
    def test_killed_mid_write_the_store_is_whole_and_keeps_what_was_committed(self):
        self.start()
        stop = threading.Event()

        def flicker():
            value = 0
            while not stop.is_set():
                value ^= 0x0001
                self.simulator.send("inputs", "1", hex(value))

        toggler = threading.Thread(target=flicker, daemon=True)
        toggler.start()
        try:
            committed = []
            self.assertTrue(wait_until(lambda: committed.extend(
                row["timeUs"] for row in self.rows(unit=1, kinds=["changes"])[len(committed):])
                or len(committed) >= 20))
            # Still flickering: the writer is amid its next batches when the service dies.
            more = self.status()["history"]["written"] + 10
            self.assertTrue(wait_until(lambda: self.status()["history"]["written"] >= more))
            self.service.signal(signal.SIGKILL)
            self.service.process.wait(timeout=TIMEOUT)
        finally:
            stop.set()
            toggler.join(timeout=TIMEOUT)
        db = sqlite3.connect(self.store)
        self.assertEqual(db.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
        kept = {row[0] for row in db.execute("SELECT time_us FROM events WHERE kind = 1")}
        db.close()
        self.assertEqual([t for t in committed if t not in kept], [])
        # And the service takes it up again.
        self.start()
        self.rows_where(lambda row: row["timeUs"] == committed[0], unit=1, kinds=["changes"],
                        limit=10000, **{"from": "-1h"})


@unittest.skipUnless(os.geteuid() == 0, "needs root, to mount a small or read-only tmpfs")
class UnwritableTest(HistoryTestCase):
    def setUp(self):
        super().setUp()
        self.mount = os.path.join(self.runtime, "mnt")
        os.mkdir(self.mount)
        self.mounted = False

    def tearDown(self):
        try:
            super().tearDown()
        finally:
            if self.mounted:
                subprocess.run(["umount", "-l", self.mount], check=False)

    def mount_tmpfs(self, options):
        subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", self.mount], check=True)
        self.mounted = True

    def failing_once_and_serving(self, words):
        """Once the store has failed twice: a single error about it in the log, and the units
        served all the same."""
        self.assertTrue(wait_until(lambda: self.status()["history"]["failures"] >= 2,
                                   timeout=3 * TIMEOUT))
        errors = [line for line in self.history_log() if line.startswith("<3>")]
        self.assertEqual(len(errors), 1, self.history_log())
        self.assertIn(words, errors[0])
        self.assertIn("the units are served as before", errors[0])
        self.assertIn("result", self.ask({"op": "set-dout", "unit": 1, "value": 0x3C}))
        self.assertIn("outputs 0x3C", self.simulator.send("status", "1"))
        self.set_inputs(0x0404)

    def test_read_only_store_said_once_and_taken_up_when_writable_again(self):
        self.mount_tmpfs("size=1m")
        path = os.path.join(self.mount, "history.db")
        self.start(path=path)
        self.rows_where(lambda row: True, unit=1, kinds=["states"])
        self.service.stop()
        subprocess.run(["mount", "-o", "remount,ro", self.mount], check=True)
        self.start(path=path)
        self.failing_once_and_serving(path)
        # What the store holds is read all the same.
        self.assertEqual(self.rows(unit=1, kinds=["states"])[0]["state"], "present")
        # Writable again: the next batch goes in, and the log says so.
        subprocess.run(["mount", "-o", "remount,rw", self.mount], check=True)
        self.set_inputs(0x4040)
        self.rows_where(lambda row: row["din"] == 0x4040, unit=1, kinds=["changes"])
        self.assertTrue(wait_until(lambda: any("recording again" in line
                                               for line in self.history_log())))

    def test_full_disk_said_once(self):
        self.mount_tmpfs("size=64k")
        self.start(path=os.path.join(self.mount, "history.db"))
        stop = threading.Event()

        def flicker():
            value = 0
            while not stop.is_set():
                value = (value + 1) & 0xFFFF
                self.simulator.send("inputs", "1", hex(value))

        toggler = threading.Thread(target=flicker, daemon=True)
        toggler.start()
        try:
            self.assertTrue(wait_until(lambda: self.status()["history"]["failures"] >= 1,
                                       timeout=3 * TIMEOUT))
        finally:
            stop.set()
            toggler.join(timeout=TIMEOUT)
        self.failing_once_and_serving("full")


if __name__ == "__main__":
    unittest.main(verbosity=2)
