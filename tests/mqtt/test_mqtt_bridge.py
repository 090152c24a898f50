# SPDX-License-Identifier: MIT
"""tolvard's MQTT front-end between tolvar-boardsim and a real mosquitto broker started for each
test: the units' state and commands on the broker, beside tolvarctl through the service.

CTest runs the test classes in groups side by side (tests/mqtt/CMakeLists.txt): a new class
goes into one of them."""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "service"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from mqtt_broker import Broker  # noqa: E402
from mqtt_observer import Observer  # noqa: E402
from service_fixture import (TIMEOUT, TOLVARCTL, TOLVARD, Service,  # noqa: E402
                             ServiceTestCase, wait_until)

USER, PASSWORD = "bridge", "s3cret-pw"
PREFIX, MACHINE = "plant", "panel7"
ROOT = PREFIX + "/" + MACHINE  # every topic of the service below it
# A line the board received that changes it: what each command sends, and nothing else does.
SETTING_LINE = re.compile(r"^unit \d < AT\+(\w*SETDOPORT|RSTCNT|SETCNT|CFGCNT|FWUPG)")
REFUSED = "broker .* refused the connection"


def toml_value(value):
    return json.dumps(value)  # a TOML basic string, number or boolean as JSON writes it


def observer(port, tls=None, root=ROOT):
    """A client that keeps every message below root, with the tests' login."""
    return Observer(port, root, (USER, PASSWORD), tls)


class BridgeTest(ServiceTestCase):
    """A broker, both simulated units, and tolvard with its [mqtt] section enabled."""

    trace = True
    interval = 50
    service_keys = {}  # more of [service]
    tls = False

    def setUp(self):
        super().setUp()
        self.tls_files = make_tls_files(self.runtime) if self.tls else None
        self.broker = Broker(self.runtime, (USER, PASSWORD), self.tls_files)
        self.password_file = self.write("password", PASSWORD + "\n", 0o600)
        self.observer = observer(self.broker.port, self.tls_files)

    def tearDown(self):
        self.observer.close()
        if self.service:
            self.service.stop()
        self.broker.kill()
        super().tearDown()

    def write(self, name, text, mode):
        path = os.path.join(self.runtime, name)
        with open(path, "w") as out:
            out.write(text)
        os.chmod(path, mode)
        return path

    def mqtt_keys(self):
        keys = {"enabled": True, "host": "127.0.0.1", "port": self.broker.port,
                "prefix": PREFIX, "machine": MACHINE, "username": USER,
                "password-file": self.password_file}
        if self.tls_files:
            keys.update({"ca-file": self.tls_files["ca"], "cert-file": self.tls_files["client"],
                         "key-file": self.tls_files["client-key"]})
        return keys

    def config(self, mqtt=None, service=None):
        """tolvard's configuration: the test's [service] and [mqtt], with these keys changed (a
        key given as None is left out)."""
        sections = {"service": dict({"interval": self.interval}, **self.service_keys),
                    "mqtt": self.mqtt_keys()}
        sections["service"].update(service or {})
        sections["mqtt"].update(mqtt or {})
        lines = ["# written by the test"]
        for name, keys in sections.items():
            lines.append("[%s]" % name)
            lines += ["%s = %s" % (key, toml_value(value)) for key, value in keys.items()
                      if value is not None]
        return "\n".join(lines) + "\n"

    def start(self, **changes):
        self.service = Service(self.runtime, self.env, self.config(**changes))
        return self.service

    def started(self, **changes):
        """The service, once its two units are published as present, with all their values."""
        mark = self.observer.mark()
        service = self.start(**changes)
        self.observer.wait("status", lambda p: p == "online", since=mark)
        for unit in (1, 2):
            self.observer.wait("unit%d/status" % unit, lambda p: p["state"] == "present", mark)
            self.observer.wait("unit%d/counter/1" % unit, since=mark)
        return service

    def log(self):
        return "\n".join(self.service.log_lines())

    def command(self, leaf, payload, unit=1, retain=False):
        """Publishes a command and returns the answer on the unit's result topic."""
        mark = self.observer.mark()
        self.observer.publish("unit%d/%s" % (unit, leaf), payload, retain)
        return self.observer.wait("unit%d/result" % unit, lambda p: p["command"] == leaf, mark)

    def service_ctl(self, *args):
        """tolvarctl through the service only; its standard output."""
        result = self.ctl("--service", *args)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return result.stdout


class StateAndCommandsTest(BridgeTest):
    def test_state_is_retained_and_inputs_follow_the_board(self):
        service = self.started()
        late = observer(self.broker.port)  # subscribes after the publishing: sees retained state
        try:
            firmware = late.wait("unit1/firmware")
            self.assertEqual((firmware["version"], firmware["detail"]), ("1.1.0", "2026-12-18"))
            self.assertEqual(late.wait("unit2/din")["value"], 0)
            self.assertEqual(late.wait("unit1/dout_default")["value"], None)  # not known
            self.assertEqual(late.wait("unit2/din/15"), "OFF")
            self.assertEqual(late.wait("unit1/dout/7"), "OFF")
            # Every key of a counter, null while the board has not been told it.
            counter = late.wait("unit1/counter/0")
            self.assertEqual(sorted(counter), ["count", "debounce", "edge", "running", "ts"])
            self.assertEqual([counter[key] for key in ("count", "running", "edge", "debounce")],
                             [0, None, None, None])
            self.assertEqual(late.wait("status"), "online")
            # Each bit of both units, retained as well.
            bits = lambda: {m[0] for m in late.since(0) if re.search(r"/d(in|out)/\d+$", m[0])}
            self.assertTrue(wait_until(lambda: len(bits()) == 2 * (16 + 8)), sorted(bits()))
            self.assertTrue(all(retained for _, _, retained in late.since(0)))
        finally:
            late.close()

        mark = self.observer.mark()
        sent = time.monotonic()
        self.simulator.send("inputs", "1", "0x8001")
        din = self.observer.wait("unit1/din", lambda p: p["value"] == 0x8001, mark)
        print("inputs seen on the broker %.0f ms after the change" %
              ((time.monotonic() - sent) * 1000), file=sys.stderr)
        self.assertEqual((din["hex"], din["bits"]), ("0x8001", "1000000000000001"))
        self.assertRegex(din["ts"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        self.assertEqual(self.observer.wait("unit1/din/0", since=mark), "ON")
        self.assertEqual(self.observer.wait("unit1/din/15", since=mark), "ON")
        # Only the bits that changed are published again.
        changed = {m[0] for m in self.observer.since(mark)}
        self.assertNotIn(ROOT + "/unit1/din/1", changed)
        self.assertEqual(self.observer.since(mark, "unit2/din"), [])  # unit 2 did not change
        self.assertEqual(service.process.poll(), None)

    def test_topics_are_below_the_prefix_and_the_machine_the_host_name_unless_given(self):
        host = socket.gethostname().split(".")[0]
        cases = [({"prefix": None, "machine": None}, "tolvar/" + host),
                 ({"prefix": "site/hall-2", "machine": "line-3"}, "site/hall-2/line-3")]
        for keys, root in cases:
            with self.subTest(root=root):
                watcher = observer(self.broker.port, root=root)
                try:
                    service = self.start(mqtt=keys)
                    self.assertEqual(watcher.wait("status"), "online")
                    self.assertEqual(watcher.wait("unit2/din/0"), "OFF")
                    self.assertEqual(watcher.wait("unit1/status")["state"], "present")
                    mark = watcher.mark()
                    watcher.publish("unit1/dout/4/set", "ON")
                    self.assertTrue(watcher.wait("unit1/result", since=mark)["ok"])
                    self.assertEqual(service.stop(), 0)
                    self.assertEqual(watcher.wait("status", since=mark), "offline")
                finally:
                    watcher.close()
        self.assertEqual(self.observer.since(0), [])  # nothing below the other machine's root

    def test_outputs_and_default_are_set_and_answered(self):
        self.started()
        answer = self.command("dout/set", "0xA5")
        self.assertEqual((answer["ok"], answer["result"], answer["name"]), (True, 0, "ResultOk"))
        self.assertIn("outputs 0xA5", self.simulator.send("status", "1"))
        self.assertEqual(self.observer.wait("unit1/dout", lambda p: p["value"] == 0xA5)["bits"],
                         "10100101")
        self.observer.wait("unit1/dout/5", lambda p: p == "ON")
        answer = self.command("dout_default/set", '{"value": "0b00001111", "id": "job-7"}', unit=2)
        self.assertEqual((answer["ok"], answer["id"]), (True, "job-7"))
        self.assertIn("default 0x0F", self.simulator.send("status", "2"))
        self.assertEqual(self.observer.wait("unit2/dout_default", lambda p: p["value"] == 15)["hex"],
                         "0x0F")

    def test_single_bits_both_ways(self):
        self.started()
        # Each form of on and off, the id echoed; each changes its bit alone.
        steps = [("3", "ON", 0x08), ("0", "1", 0x09), ("7", "true", 0x89), ("3", "off", 0x81),
                 ("0", '{"value": "OFF", "id": "b-0"}', 0x80), ("7", "0", 0x00),
                 ("6", "false", 0x00)]
        for bit, payload, outputs in steps:
            leaf = "dout/%s/set" % bit
            answer = self.command(leaf, payload)
            self.assertEqual((answer["ok"], answer["name"]), (True, "ResultOk"), (leaf, payload))
            self.assertIn("outputs 0x%02X" % outputs, self.simulator.send("status", "1"))
        self.assertEqual(answer["command"], "dout/6/set")
        self.assertEqual(self.command("dout/0/set", '{"value": "on", "id": 5}')["id"], 5)
        self.observer.wait("unit1/dout/0", lambda p: p == "ON")
        self.observer.wait("unit1/dout", lambda p: p["value"] == 0x01)

        # Sent back to back, without waiting for an answer: each bit command finds the byte the
        # one before it left, so none undoes another.
        mark = self.observer.mark()
        for bit in range(1, 8):
            self.observer.publish("unit1/dout/%d/set" % bit, "ON")
        for bit in range(0, 8, 2):
            self.observer.publish("unit1/dout/%d/set" % bit, "OFF")
        self.observer.wait("unit1/dout", lambda p: p["value"] == 0xAA, mark)
        self.assertTrue(wait_until(lambda: len(self.observer.since(mark, "unit1/result")) == 11))
        answers = [json.loads(m[1]) for m in self.observer.since(mark, "unit1/result")]
        self.assertEqual([a["command"] for a in answers],
                         ["dout/%d/set" % b for b in list(range(1, 8)) + list(range(0, 8, 2))])
        self.assertTrue(all(a["ok"] for a in answers), answers)
        self.assertIn("outputs 0xAA", self.simulator.send("status", "1"))
        for bit in range(8):
            self.observer.wait("unit1/dout/%d" % bit, lambda p, b=bit: p == ("ON" if b % 2 else "OFF"))

        # An input bit follows the board.
        mark = self.observer.mark()
        self.simulator.send("inputs", "2", "0x0005")
        self.assertEqual(self.observer.wait("unit2/din/2", since=mark), "ON")
        self.assertEqual(self.observer.wait("unit2/din/0", since=mark), "ON")
        self.assertEqual(self.observer.since(mark, "unit2/din/1"), [])

    def test_counter_actions_and_pulses(self):
        self.started()
        for action in ("reset", '{"action": "edge", "edge": "both"}', "start"):
            self.assertTrue(self.command("counter/1/action", action)["ok"], action)
        counter = self.observer.wait("unit1/counter/1", lambda p: p["running"] is True)
        self.assertEqual((counter["edge"], counter["debounce"]), ("both", None))
        mark = self.observer.mark()
        self.simulator.send("pulse", "1", "1", "3")
        self.observer.wait("unit1/counter/1", lambda p: p["count"] == 6, mark)  # both edges count
        self.assertTrue(self.command("counter/1/action", '{"action":"debounce","debounce":true}')["ok"])
        self.assertTrue(self.command("counter/1/action", "stop")["ok"])
        self.assertIn("counter1 6 stopped both debounce-on", self.simulator.send("status", "1"))
        self.assertEqual(self.observer.wait("unit1/counter/1", lambda p: p["running"] is False)
                         ["debounce"], True)

    def test_bad_payloads_are_answered_and_nothing_is_sent(self):
        self.started()
        cases = [  # leaf, payload, what the error says
            ("dout/set", "256", "above 255"),
            ("dout/set", '{"value": 300}', "above 255"),
            ("dout/set", "-1", "below 0"),
            ("dout/set", '"0x1G"', "not a number"),
            ("dout/set", '{"value": 1', "malformed JSON"),
            ("dout/set", "", "empty payload"),
            ("dout/set", '{"level": 3}', 'no "value"'),
            ("dout/set", "1.5", "not a byte"),
            ("dout_default/set", "[1, 2]", "not a byte"),
            ("dout/8/set", "ON", "no output bit 8 (0 to 7)"),
            ("dout/one/set", "ON", "no output bit one"),
            ("dout/2/set", "2", "a bit is ON or OFF"),
            ("dout/2/set", "yes", "a bit is ON or OFF"),
            ("dout/2/set", "", "empty payload"),
            ("counter/0/action", "jump", "unknown action 'jump'"),
            ("counter/0/action", '{"action": "edge", "edge": "up"}', "unknown action 'edge up'"),
            ("counter/2/action", "reset", "no counter 2"),
            ("counter/0/action", "{]", "malformed JSON"),
            ("firmware/upgrade", "upgrade", "[service] allow-upgrade = true"),
            ("dout/set", "x" * 600, "longer than"),
        ]
        mark = self.simulator.mark()
        for leaf, payload, error in cases:
            answer = self.command(leaf, payload)
            self.assertFalse(answer["ok"], (leaf, payload))
            self.assertIn(error, answer["error"], (leaf, payload))
            self.assertIn("nothing was sent", answer["error"])
        # Commands are carried out in order: once this one is answered, an earlier one that was
        # wrongly let through would be on the wire before it.
        self.assertTrue(self.command("dout/set", "0x3C")["ok"])
        sent = [line for line in self.simulator.output_since(mark) if SETTING_LINE.search(line)]
        self.assertEqual(sent, ["unit 1 < AT+SETDOPORT=3C"])

    def test_a_retained_command_is_not_carried_out(self):
        self.observer.publish("unit1/dout/set", "0x11", retain=True)  # waits on the broker
        self.observer.publish("unit1/dout/2/set", "ON", retain=True)
        mark = self.observer.mark()
        self.started()
        for leaf in ("dout/set", "dout/2/set"):
            answer = self.observer.wait("unit1/result", lambda p, l=leaf: p["command"] == l, mark)
            self.assertIn("a retained command is not carried out", answer["error"])
        self.assertIn("outputs 0x00", self.simulator.send("status", "1"))

    def test_a_quiet_board_publishes_nothing_and_is_read_no_faster_than_the_interval(self):
        self.started(service={"interval": 200})
        mark = self.observer.mark()
        wire = self.simulator.mark()
        began = time.monotonic()
        time.sleep(1.5)  # a window to count in, not a wait for anything
        elapsed = time.monotonic() - began
        self.assertEqual(self.observer.since(mark), [])
        readings = [line for line in self.simulator.output_since(wire)
                    if line.startswith("unit 1 < AT+GETIOPORT=DIP0,DIP1")]
        self.assertGreater(len(readings), 0)
        self.assertLessEqual(len(readings), elapsed / 0.2 + 1, readings)


class UpgradeAllowedTest(BridgeTest):
    service_keys = {"allow-upgrade": True}

    def test_upgrade_is_carried_out_only_with_its_word(self):
        self.started()
        self.assertIn("is \"upgrade\"", self.command("firmware/upgrade", "now")["error"])
        self.assertIn("upgrade no", self.simulator.send("status", "2"))
        answer = self.command("firmware/upgrade", '{"action": "upgrade"}', unit=2)
        self.assertEqual(answer["name"], "ResultOk")
        self.assertIn("upgrade requested", self.simulator.send("status", "2"))
        self.assertIn("upgrade no", self.simulator.send("status", "1"))


class BesideTheLocalSocketTest(BridgeTest):
    """The broker and the local socket are two ways in to the same owners."""

    def test_a_change_made_through_the_local_socket_is_published(self):
        self.started()
        mark = self.observer.mark()
        self.service_ctl("-u", "2", "dout", "set", "0x5a")
        self.assertEqual(self.observer.wait("unit2/dout", lambda p: p["value"] == 0x5A, mark)
                         ["hex"], "0x5A")
        self.assertEqual(self.observer.wait("unit2/dout/1", since=mark), "ON")
        self.service_ctl("-u", "2", "dout", "bit", "1", "clear")
        self.assertEqual(self.observer.wait("unit2/dout/1", since=mark, predicate=lambda p: p == "OFF"),
                         "OFF")
        self.service_ctl("-u", "2", "counter", "edge", "falling", "0")
        self.observer.wait("unit2/counter/0", lambda p: p["edge"] == "falling", mark)

    def test_an_output_set_over_mqtt_shows_in_tolvarctl_at_once(self):
        self.started()
        self.assertTrue(self.command("dout/set", "0x3C")["ok"])
        # Asked once, no retry: the owner holds what its last command left.
        self.assertEqual(self.service_ctl("-u", "1", "dout", "get"), "0x3C 00111100\n")
        self.assertTrue(self.command("dout/0/set", "ON")["ok"])
        self.assertEqual(self.service_ctl("-u", "1", "dout", "get"), "0x3D 00111101\n")

    def test_with_the_bridge_connected_tolvarctl_works_and_the_boards_stay_the_services(self):
        self.started()
        self.simulator.send("inputs", "2", "0x0102")
        self.assertTrue(wait_until(lambda: self.service_ctl("-u", "2", "din") ==
                                   "0x0102 0000000100000010\n"))
        self.assertIn("1.1.0", self.service_ctl("-u", "1", "info"))
        self.assertEqual(self.ctl("--direct", "-u", "1", "info").returncode, 3)  # held: in use
        self.assertTrue(self.command("dout/set", "7", unit=2)["ok"])

    def test_the_boards_are_read_while_the_broker_is_there_and_may_rest_while_it_is_away(self):
        # The units are asked for afresh at each connection: a short linger lets them rest soon.
        service = self.started(service={"linger": 100})
        for unit in (1, 2):
            self.assertEqual(service.status(unit)["subscribers"], 1)
            self.assertTrue(service.status(unit)["reading"])
        self.observer.close()
        self.broker.kill()
        for unit in (1, 2):
            self.assertTrue(wait_until(lambda u=unit: not service.status(u)["reading"]),
                            service.status(unit))
            self.assertEqual(service.status(unit)["subscribers"], 0)
        self.simulator.send("inputs", "1", "0x0F00")  # while nobody reads
        self.broker.start()
        self.observer = observer(self.broker.port)
        self.assertEqual(self.observer.wait("unit1/din", lambda p: p["value"] == 0x0F00)["hex"],
                         "0x0F00")
        self.assertTrue(wait_until(lambda: service.status(1)["reading"]))


class IdleIntervalTest(BridgeTest):
    # A request keeps a unit read at the full interval for the linger time: a short one here.
    service_keys = {"interval": 20, "idle-interval": 400, "linger": 100}

    def readings(self, since):
        return [line for line in self.simulator.output_since(since)
                if line.startswith("unit 1 < AT+GETIOPORT=DIP0,DIP1")]

    def test_with_only_the_broker_the_units_are_read_at_the_idle_interval(self):
        self.started()
        wire = self.simulator.mark()
        began = time.monotonic()
        time.sleep(1.6)  # a window to count in, not a wait for anything
        elapsed = time.monotonic() - began
        # At 400 ms, and at 20 ms for what is left of the linger of the first reading.
        self.assertLessEqual(len(self.readings(wire)), elapsed / 0.4 + 1 + 100 / 20,
                             self.readings(wire))
        # A change is still published, at the idle interval at most.
        mark = self.observer.mark()
        self.simulator.send("inputs", "1", "0x0003")
        self.assertEqual(self.observer.wait("unit1/din/1", since=mark), "ON")
        # Somebody who looks brings the full interval back at once.
        client = self.client()
        client.result({"op": "subscribe", "unit": 1})
        wire = self.simulator.mark()
        self.assertTrue(wait_until(lambda: len(self.readings(wire)) >= 30))


class BoundsTest(BridgeTest):
    service_keys = {"queue-depth": 2}

    def test_a_full_queue_is_refused_at_once(self):
        self.started()
        # A board that takes each command and never answers holds each for the reply time-out.
        self.simulator.send("answer", "1", "silent")
        mark = self.observer.mark()
        for value in range(10):
            self.observer.publish("unit1/dout/set", '{"value": %d, "id": %d}' % (value, value))
        self.assertTrue(wait_until(lambda: len(self.observer.since(mark, "unit1/result")) == 10,
                                   timeout=4 * TIMEOUT))
        answers = [json.loads(m[1]) for m in self.observer.since(mark, "unit1/result")]
        refused = [a for a in answers if "queue is full" in a.get("error", "")]
        self.assertGreaterEqual(len(refused), 5, answers)
        self.assertEqual(refused[0]["error"],
                         "the command queue is full (2 waiting); nothing was sent")
        self.assertEqual(sorted(a["id"] for a in answers), list(range(10)))
        self.assertFalse(any(a["ok"] for a in answers), answers)


class SurvivalTest(BridgeTest):
    def test_broker_restart_brings_the_state_back(self):
        self.started()
        self.observer.close()
        self.broker.kill()  # retains nothing: the broker keeps no persistence
        self.simulator.send("inputs", "2", "0x0102")  # changes while the broker is away
        self.broker.start()
        self.observer = observer(self.broker.port)
        self.assertEqual(self.observer.wait("status"), "online")
        self.assertEqual(self.observer.wait("unit2/din")["value"], 0x0102)
        self.assertEqual(self.observer.wait("unit2/din/8"), "ON")
        self.assertEqual(self.observer.wait("unit1/firmware")["version"], "1.1.0")
        self.assertTrue(self.command("dout/set", "7", unit=2)["ok"])
        self.assertIn("lost the connection", self.log())

    def test_unplug_plug_and_silence_show_on_status(self):
        self.started()
        mark = self.observer.mark()
        self.simulator.send("unplug", "2")
        self.observer.wait("unit2/status", lambda p: p["state"] == "not-found", mark)
        answer = self.command("dout/set", "1", unit=2)
        self.assertIn("no board: not found; nothing was sent", answer["error"])
        self.simulator.send("plug", "2")
        self.observer.wait("unit2/status", lambda p: p["state"] == "present", mark)
        self.simulator.send("answer", "1", "silent")
        self.observer.wait("unit1/status", lambda p: p["state"] == "not-answering", mark)
        self.simulator.send("answer", "1", "normal")
        self.observer.wait("unit1/status", lambda p: p["state"] == "present", mark)
        self.assertTrue(self.command("dout/set", "2", unit=2)["ok"])
        self.assertIn("outputs 0x02", self.simulator.send("status", "2"))

    def test_a_port_held_by_another_program_shows_as_in_use_until_it_is_free(self):
        holder = subprocess.Popen([TOLVARCTL, "--direct", "-u", "2", "din", "--watch",
                                   "--interval", "20"], env=self.env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        try:
            self.assertTrue(holder.stdout.readline())  # the port is held once a reading is printed
            self.start()
            self.observer.wait("unit2/status", lambda p: p["state"] == "in-use")
            self.observer.wait("unit1/status", lambda p: p["state"] == "present")
        finally:
            holder.terminate()
            holder.communicate(timeout=TIMEOUT)
        self.observer.wait("unit2/status", lambda p: p["state"] == "present")
        self.assertEqual(self.observer.wait("unit2/din")["value"], 0)

    def test_sigterm_says_offline_and_closes_and_a_killed_service_leaves_its_will(self):
        service = self.started()
        mark = self.observer.mark()
        self.assertEqual(service.stop(), 0, self.log())
        self.observer.wait("status", lambda p: p == "offline", mark)
        self.assertIn("stopped; the boards are closed", self.log())
        # Both ports are free again.
        for unit in ("1", "2"):
            result = self.ctl("--direct", "-u", unit, "info")
            self.assertEqual(result.returncode, 0, result.stderr)

        service = self.started()
        mark = self.observer.mark()
        service.signal(signal.SIGKILL)
        self.observer.wait("status", lambda p: p == "offline", mark)

    def test_a_reload_starts_the_front_end_anew_or_turns_it_off(self):
        service = self.started()
        mark = self.observer.mark()
        service.write_config(self.config(mqtt={"enabled": False}))
        service.signal(signal.SIGHUP)
        self.observer.wait("status", lambda p: p == "offline", mark)
        self.assertTrue(wait_until(service.answers))  # the local socket, started anew
        self.assertEqual(service.status(1)["subscribers"], 0)
        self.service_ctl("-u", "1", "dout", "set", "0x21")  # the local socket goes on
        mark = self.observer.mark()
        service.write_config(self.config())
        service.signal(signal.SIGHUP)
        self.observer.wait("status", lambda p: p == "online", mark)
        self.assertEqual(self.observer.wait("unit1/dout", lambda p: p["value"] == 0x21, mark)
                         ["hex"], "0x21")
        self.assertTrue(self.command("dout/set", "0x12")["ok"])


class RefusalTest(BridgeTest):
    def test_a_broker_refusing_the_login_is_tried_a_bounded_number_of_times_and_stops_nothing_else(self):
        wrong = self.write("wrong", "not-the-password\n", 0o600)
        service = self.start(mqtt={"password-file": wrong, "auth-retries": 2})
        self.assertTrue(wait_until(lambda: "giving up after 3 refusals" in self.log()), self.log())
        refusals = [line for line in service.log_lines() if re.search(REFUSED, line)]
        self.assertEqual(len(refusals), 3, self.log())
        self.assertTrue(refusals[0].startswith("<3>tolvard: mqtt: "), refusals[0])
        self.assertIn("check the username and the password file", refusals[0])
        self.assertIn("the other front-ends go on", self.log())
        self.assertEqual(self.observer.since(0, "status"), [])
        # The service and its local socket go on.
        self.assertIsNone(service.process.poll())
        self.assertEqual(self.service_ctl("-u", "1", "dout", "get"), "0x00 00000000\n")

    def test_files_that_cannot_be_used_stop_the_start_with_their_reason(self):
        cases = [  # [mqtt] keys changed, what the message says
            ({"password-file": self.write("open", PASSWORD + "\n", 0o644)},
             "may be read by group and others; make it private"),
            ({"password-file": os.path.join(self.runtime, "none")},
             "cannot read the password file"),
            ({"ca-file": os.path.join(self.runtime, "missing.pem")}, "cannot read the CA file"),
        ]
        if os.geteuid() == 0:
            theirs = self.write("theirs", PASSWORD + "\n", 0o600)
            os.chown(theirs, 65534, 65534)
            cases.append(({"password-file": theirs}, "belongs to uid 65534"))
        config = os.path.join(self.runtime, "tolvard.conf")
        for keys, message in cases:
            with self.subTest(keys=keys):
                with open(config, "w") as out:
                    out.write(self.config(mqtt=keys))
                result = subprocess.run([TOLVARD, "--config", config], env=self.env,
                                        capture_output=True, text=True, timeout=TIMEOUT)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("<3>tolvard: mqtt: ", result.stderr)
                self.assertIn(message, result.stderr)
        self.assertEqual(self.simulator.output_since(0), [])  # no board was opened
        self.assertEqual(self.observer.since(0, "status"), [])

    def test_faults_of_the_section_are_named_by_line(self):
        config = os.path.join(self.runtime, "tolvard.conf")
        with open(config, "w") as out:
            out.write(self.config(mqtt={"port": 70000, "prefix": "a/+/b", "cert-file": "/c.pem",
                                        "password": "x", "machine": "a/b"}))
        result = subprocess.run([TOLVARD, "--check-config", config], capture_output=True,
                                text=True, timeout=TIMEOUT)
        self.assertEqual(result.returncode, 2)
        lines = result.stdout.splitlines()
        self.assertEqual([re.sub(r":\d+: .*", "", line) for line in lines], [config] * 5, lines)
        for part in ("port must be from 1 to 65535", "prefix 'a/+/b'", "machine 'a/b' must be",
                     "cert-file and key-file go together", "the password is not taken from here"):
            self.assertTrue(any(part in line for line in lines), (part, lines))


def make_tls_files(directory):
    """A CA made here, a certificate it signed for 127.0.0.1 for the broker, and one for its
    clients."""
    files = {}

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=TIMEOUT)

    def key_and_request(name, subject):
        files[name + "-key"] = os.path.join(directory, name + "-key.pem")
        request = os.path.join(directory, name + "-request.pem")
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", files[name + "-key"], "-out", request, "-subj", subject)
        return request

    files["ca"] = os.path.join(directory, "ca.pem")
    files["ca-key"] = os.path.join(directory, "ca-key.pem")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", files["ca-key"], "-out", files["ca"], "-days", "2", "-subj", "/CN=test CA")
    extensions = os.path.join(directory, "extensions")
    with open(extensions, "w") as out:
        out.write("subjectAltName = IP:127.0.0.1\n")
    for name, subject, extra in (("server", "/CN=127.0.0.1", ["-extfile", extensions]),
                                 ("client", "/CN=tolvard", [])):
        request = key_and_request(name, subject)
        files[name] = os.path.join(directory, name + ".pem")
        openssl("x509", "-req", "-in", request, "-CA", files["ca"], "-CAkey", files["ca-key"],
                "-CAcreateserial", "-out", files[name], "-days", "2", *extra)
    return files


class TlsTest(BridgeTest):
    tls = True

    def test_tls_with_its_certificate_to_a_broker_it_trusts(self):
        # Without its certificate the broker turns it away, and it keeps trying.
        service = self.start(mqtt={"cert-file": None, "key-file": None})
        self.assertTrue(wait_until(lambda: sum("cannot reach the broker" in line
                                               for line in service.log_lines()) >= 2), self.log())
        self.assertEqual(service.stop(), 0)
        self.assertEqual(self.observer.since(0, "status"), [])
        service = self.started()
        self.assertTrue(self.command("dout/set", "0x42")["ok"])
        self.assertIn("outputs 0x42", self.simulator.send("status", "1"))

        # A TLS attempt on a port nobody listens on never ends by itself: the front-end ends it
        # and tries again, and comes back once the broker does.
        self.observer.close()
        self.broker.kill()
        self.assertTrue(wait_until(lambda: "cannot reach the broker" in self.log()), self.log())
        self.broker.start()
        self.observer = observer(self.broker.port, self.tls_files)
        self.assertEqual(self.observer.wait("status"), "online")
        self.assertEqual(self.observer.wait("unit1/dout")["value"], 0x42)


if __name__ == "__main__":
    unittest.main(verbosity=2)
