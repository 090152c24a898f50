# SPDX-License-Identifier: MIT
"""tolvar-fleetsim beside a real tolvard on one mosquitto: its machines publish the topics and
payloads tolvard publishes, have its will, take its output commands and answer them alike, and
change their inputs as a board's change shows on tolvard's topics."""
import json
import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from fleetsim import FleetSim  # noqa: E402
from test_mqtt_bridge import (PREFIX, ROOT, USER, BridgeTest, observer,  # noqa: E402
                              wait_until)


def without_time(text):
    """A payload as compared: JSON without its "ts", a word as it is."""
    try:
        value = json.loads(text)
    except ValueError:
        return text
    if isinstance(value, dict):
        value.pop("ts", None)
    return value


class FleetSimTest(BridgeTest):
    trace = False

    def setUp(self):
        super().setUp()
        self.fleet = None

    def tearDown(self):
        if self.fleet:
            self.fleet.stop()
        super().tearDown()

    def start_fleet(self, machines, **options):
        self.fleet = FleetSim(self.broker.port, machines, prefix=PREFIX, names="sim",
                              username=USER, password_file=self.password_file, **options)
        return self.fleet

    def retained(self, root):
        """What the broker retains below root: a new subscriber gets it all before a message
        published after it subscribed."""
        late = observer(self.broker.port, root=root)
        try:
            late.publish("probe", "end")
            late.wait("probe")
            return {topic[len(root) + 1:]: payload
                    for topic, payload, retain in late.since(0) if retain}
        finally:
            late.close()

    def test_each_machine_retains_what_tolvard_retains(self):
        self.started()
        self.start_fleet(2, rate=0)
        ours = self.retained(ROOT)
        self.assertEqual(len(ours), 1 + 2 * (7 + 16 + 8), sorted(ours))
        for machine in ("sim-0001", "sim-0002"):
            theirs = self.retained(PREFIX + "/" + machine)
            self.assertEqual(sorted(theirs), sorted(ours), machine)
            for leaf, payload in ours.items():
                self.assertEqual(without_time(theirs[leaf]), without_time(payload),
                                 (machine, leaf))
                # Stamped as tolvard stamps: the same keys, the time in the same form.
                if isinstance(without_time(payload), dict):
                    self.assertEqual(sorted(json.loads(theirs[leaf])), sorted(json.loads(payload)))
                    self.assertRegex(json.loads(theirs[leaf])["ts"],
                                     r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")

    def test_commands_are_taken_and_answered_as_tolvard_answers_them(self):
        self.started()
        fleet = self.start_fleet(1, rate=0)
        machine = observer(self.broker.port, root=PREFIX + "/sim-0001")
        self.addCleanup(machine.close)
        cases = [("dout/3/set", '{"value": "ON", "id": "a-1"}', 0x08),
                 ("dout/set", "0xA5", 0xA5),
                 ("dout/7/set", "off", 0x25),
                 ("dout/set", "300", None),
                 ("dout/9/set", "ON", None)]
        for leaf, payload, outputs in cases:
            with self.subTest(leaf=leaf, payload=payload):
                answers = []
                for watcher in (self.observer, machine):
                    mark = watcher.mark()
                    watcher.publish("unit1/" + leaf, payload)
                    answers.append(watcher.wait("unit1/result",
                                                lambda p, l=leaf: p["command"] == l, mark))
                    if outputs is not None:
                        watcher.wait("unit1/dout", lambda p, o=outputs: p["value"] == o, mark)
                ours, theirs = answers
                self.assertEqual(sorted(theirs), sorted(ours))
                for key in ours:
                    if key != "ts":
                        self.assertEqual(theirs[key], ours[key], key)
                if outputs is not None:
                    fleet.wait_line(r"^dout sim-0001 1 0x%02X$" % outputs)
                    for bit in range(8):
                        word = "ON" if outputs >> bit & 1 else "OFF"
                        machine.wait("unit1/dout/%d" % bit, lambda p, w=word: p == w)

    def test_inputs_change_at_the_rate_one_bit_at_a_time_as_on_tolvards_topics(self):
        self.start_fleet(4, rate=20, first=7)
        watcher = observer(self.broker.port, root=PREFIX)
        self.addCleanup(watcher.close)
        # Twenty a second each: a few seconds show changes on every machine.
        names = ["sim-%04d" % n for n in range(7, 11)]
        self.assertTrue(wait_until(lambda: all(
            sum(1 for t, p, r in watcher.since(0) if t.startswith(PREFIX + "/" + n + "/unit") and
                t.endswith("/din") and not r) >= 10 for n in names)))
        for name in names:
            for unit in (1, 2):
                bytes_seen = [json.loads(p)["value"] for t, p, _ in watcher.since(0)
                              if t == "%s/%s/unit%d/din" % (PREFIX, name, unit)]
                for before, after in zip(bytes_seen, bytes_seen[1:]):
                    self.assertEqual(bin(before ^ after).count("1"), 1, (name, before, after))
        # A set value: the byte and each bit that changed, as tolvard publishes them.
        mark = watcher.mark()
        self.fleet.send("inputs sim-0009 2 0x8001")
        root = PREFIX + "/sim-0009/unit2/"
        self.assertEqual(watcher.wait("sim-0009/unit2/din", lambda p: p["value"] == 0x8001,
                                      mark)["bits"], "1000000000000001")
        self.assertTrue(wait_until(lambda: {t: p for t, p, _ in watcher.since(mark)}.get(
            root + "din/15") == "ON"))

    def test_a_dropped_machine_leaves_its_will_and_comes_back_and_the_end_says_offline(self):
        fleet = self.start_fleet(3, rate=0)
        watcher = observer(self.broker.port, root=PREFIX)
        self.addCleanup(watcher.close)
        for name in ("sim-0001", "sim-0002", "sim-0003"):  # as retained, before anything new
            watcher.wait(name + "/status", lambda p: p == "online")
        mark = watcher.mark()
        fleet.send("drop sim-0002")
        self.assertEqual(watcher.wait("sim-0002/status", since=mark), "offline")
        fleet.wait_line(r"^dropped sim-0002$")
        self.assertEqual(self.retained(PREFIX + "/sim-0002")["status"], "offline")
        self.assertEqual(self.retained(PREFIX + "/sim-0001")["status"], "online")
        mark = watcher.mark()
        fleet.send("revive sim-0002")
        self.assertEqual(watcher.wait("sim-0002/status", since=mark), "online")
        fleet.wait_line(r"^online sim-0002$")
        for line, error in (("drop nobody", "no machine 'nobody'"),
                            ("jump sim-0001", "unknown command 'jump'"),
                            ("inputs sim-0001 3 1", "unit 1 or 2")):
            mark = fleet.mark()
            fleet.send(line)
            fleet.wait_line("^error: .*" + error, since=mark)
        mark = watcher.mark()
        fleet.process.send_signal(signal.SIGTERM)
        for name in ("sim-0001", "sim-0002", "sim-0003"):
            self.assertEqual(watcher.wait(name + "/status", since=mark), "offline")
        self.assertEqual(fleet.stop(), 0)
        fleet.wait_line(r"^changes \d+ skipped 0 commands 0 connections 4$")


if __name__ == "__main__":
    unittest.main(verbosity=2)
