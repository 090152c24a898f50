# SPDX-License-Identifier: MIT
"""tolvar-mqtt between tolvar-boardsim and a real mosquitto broker started for each test."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

import paho.mqtt.client as mqtt

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from boardsim import Simulator, private_runtime, wait_until  # noqa: E402

BRIDGE = os.environ["TOLVAR_MQTT"]
BOARDSIM = os.environ["TOLVAR_BOARDSIM"]
TOLVARCTL = os.environ["TOLVARCTL"]
TIMEOUT = 30  # seconds: the bound of every wait; they end as soon as their condition holds
USER, PASSWORD = "bridge", "s3cret-pw"
PREFIX = "plant/panel7"
# A line the board received that changes it: what each command sends, and nothing else does.
SETTING_LINE = re.compile(r"^unit \d < AT\+(\w*SETDOPORT|RSTCNT|SETCNT|CFGCNT|FWUPG)")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Broker:
    """mosquitto on 127.0.0.1 with a password file, its configuration in directory."""

    def __init__(self, directory, tls=None):
        self.directory = directory
        self.port = free_port()
        passwords = os.path.join(directory, "passwords")
        subprocess.run(["mosquitto_passwd", "-c", "-b", passwords, USER, PASSWORD], check=True,
                       capture_output=True, timeout=TIMEOUT)
        lines = ["listener %d 127.0.0.1" % self.port, "allow_anonymous false",
                 "password_file " + passwords, "persistence false"]
        if os.geteuid() == 0:
            lines.append("user root")  # mosquitto would drop to its own user, who cannot read here
        if tls:  # and every client shows a certificate of the same CA
            lines += ["cafile " + tls["ca"], "certfile " + tls["server"],
                      "keyfile " + tls["server-key"], "require_certificate true"]
        self.config = os.path.join(directory, "mosquitto.conf")
        with open(self.config, "w") as out:
            out.write("\n".join(lines) + "\n")
        self.process = None
        self.start()

    def start(self):
        self.log = open(os.path.join(self.directory, "mosquitto.log"), "a")
        self.process = subprocess.Popen(["mosquitto", "-c", self.config], stdout=self.log,
                                        stderr=subprocess.STDOUT)
        if not wait_until(self._listening):
            raise RuntimeError("mosquitto did not listen on %d" % self.port)

    def _listening(self):
        if self.process.poll() is not None:
            raise RuntimeError("mosquitto ended: see " + self.log.name)
        with socket.socket() as probe:
            return probe.connect_ex(("127.0.0.1", self.port)) == 0

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=TIMEOUT)
        self.log.close()


class Observer:
    """A client of the broker that keeps every message below the prefix."""

    count = 0  # client ids must differ, or the broker drops the older client

    def __init__(self, port, tls=None):
        self.messages = []
        self.changed = threading.Condition()
        Observer.count += 1
        self.client = mqtt.Client(client_id="observer-%d-%d" % (os.getpid(), Observer.count),
                                  clean_session=True)
        self.client.username_pw_set(USER, PASSWORD)
        if tls:
            self.client.tls_set(ca_certs=tls["ca"], certfile=tls["client"],
                                keyfile=tls["client-key"])
        self.client.on_message = self._on_message
        self.client.connect("127.0.0.1", port, keepalive=30)
        self.client.subscribe(PREFIX + "/#", qos=1)
        self.client.loop_start()

    def _on_message(self, client, userdata, message):
        with self.changed:
            self.messages.append((message.topic, message.payload.decode(), message.retain))
            self.changed.notify_all()

    def mark(self):
        with self.changed:
            return len(self.messages)

    def since(self, mark, leaf=None):
        with self.changed:
            return [m for m in self.messages[mark:] if leaf is None or m[0] == PREFIX + "/" + leaf]

    def wait(self, leaf, predicate=lambda payload: True, since=0, timeout=TIMEOUT):
        """The first payload (JSON decoded where it is JSON) on leaf after since that satisfies
        predicate; fails the test after timeout."""
        topic = PREFIX + "/" + leaf
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for got, text, _ in self.messages[since:]:
                    if got != topic:
                        continue
                    try:
                        payload = json.loads(text)
                    except ValueError:
                        payload = text
                    if predicate(payload):
                        return payload
                since = len(self.messages)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("nothing on %s within %d s; got %s" %
                                         (topic, timeout, self.messages[-20:]))
                self.changed.wait(left)

    def publish(self, leaf, payload, retain=False):
        self.client.publish(PREFIX + "/" + leaf, payload, qos=1, retain=retain).wait_for_publish()

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


class Bridge:
    """tolvar-mqtt, its standard error kept line by line."""

    def __init__(self, env, args):
        self.process = subprocess.Popen([BRIDGE, *args], env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        text=True)
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stderr:
            self.lines.append(line.rstrip("\n"))

    def log(self):
        return "\n".join(self.lines)

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            self.process.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.reader.join(timeout=TIMEOUT)
        self.process.stderr.close()
        return self.process.returncode


class BridgeTest(unittest.TestCase):
    """A broker, both simulated units, and the bridge configured from a file."""

    interval = 50
    extra_args = ()
    tls = False

    def setUp(self):
        self.directory = private_runtime("tolvar-mqtt-test-")
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.directory)
        self.tls_files = make_tls_files(self.directory) if self.tls else None
        self.broker = Broker(self.directory, self.tls_files)
        self.sim = Simulator(BOARDSIM, self.env, trace=True)
        self.password_file = self.write("password", PASSWORD + "\n", 0o600)
        settings = ["# written by the test", "host = 127.0.0.1", "port = %d" % self.broker.port,
                    "prefix = " + PREFIX, "username = " + USER,
                    "password-file = " + self.password_file, "interval = %d" % self.interval]
        if self.tls_files:
            settings += ["ca-file = " + self.tls_files["ca"], "cert-file = " + self.tls_files["client"],
                         "key-file = " + self.tls_files["client-key"]]
        self.config = self.write("bridge.conf", "\n".join(settings) + "\n", 0o600)
        self.observer = Observer(self.broker.port, self.tls_files)
        self.bridges = []

    def tearDown(self):
        for bridge in self.bridges:
            bridge.stop(signal.SIGKILL)
        self.observer.close()
        self.sim.stop()
        self.broker.kill()
        shutil.rmtree(self.directory, ignore_errors=True)

    def write(self, name, text, mode):
        path = os.path.join(self.directory, name)
        with open(path, "w") as out:
            out.write(text)
        os.chmod(path, mode)
        return path

    def start_bridge(self, *args):
        bridge = Bridge(self.env, ["--config", self.config, *self.extra_args, *args])
        self.bridges.append(bridge)
        return bridge

    def started(self, *args):
        """A bridge whose two units are published as present, with all their values."""
        mark = self.observer.mark()
        bridge = self.start_bridge(*args)
        self.observer.wait("status", lambda p: p == "online", since=mark)
        for unit in (1, 2):
            self.observer.wait("unit%d/status" % unit, lambda p: p["state"] == "present", mark)
            self.observer.wait("unit%d/counter/1" % unit, since=mark)  # each unit's last topic
        return bridge

    def command(self, leaf, payload, unit=1, retain=False):
        """Publishes a command and returns the answer on the unit's result topic."""
        mark = self.observer.mark()
        self.observer.publish("unit%d/%s" % (unit, leaf), payload, retain)
        return self.observer.wait("unit%d/result" % unit, lambda p: p["command"] == leaf, mark)


class StateAndCommandsTest(BridgeTest):
    def test_state_is_retained_and_inputs_follow_the_board(self):
        bridge = self.started()
        late = Observer(self.broker.port)  # subscribes after the publishing: sees retained state
        try:
            firmware = late.wait("unit1/firmware")
            self.assertEqual((firmware["version"], firmware["detail"]), ("1.1.0", "2026-12-18"))
            self.assertEqual(late.wait("unit2/din")["value"], 0)
            self.assertEqual(late.wait("unit1/dout_default")["value"], None)  # not known
            self.assertEqual(late.wait("status"), "online")
            self.assertTrue(all(retained for _, _, retained in late.messages))
        finally:
            late.close()

        mark = self.observer.mark()
        sent = time.monotonic()
        self.sim.send("inputs", "1", "0x8001")
        din = self.observer.wait("unit1/din", lambda p: p["value"] == 0x8001, mark)
        print("inputs seen on the broker %.0f ms after the change" %
              ((time.monotonic() - sent) * 1000), file=sys.stderr)
        self.assertEqual((din["hex"], din["bits"]), ("0x8001", "1000000000000001"))
        self.assertRegex(din["ts"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        self.assertEqual(self.observer.since(mark, "unit2/din"), [])  # unit 2 did not change
        self.assertEqual(bridge.process.poll(), None)

    def test_outputs_and_default_are_set_and_answered(self):
        self.started()
        answer = self.command("dout/set", "0xA5")
        self.assertEqual((answer["ok"], answer["result"], answer["name"]), (True, 0, "ResultOk"))
        self.assertIn("outputs 0xA5", self.sim.send("status", "1"))
        self.assertEqual(self.observer.wait("unit1/dout", lambda p: p["value"] == 0xA5)["bits"],
                         "10100101")
        answer = self.command("dout_default/set", '{"value": "0b00001111", "id": "job-7"}', unit=2)
        self.assertEqual((answer["ok"], answer["id"]), (True, "job-7"))
        self.assertIn("default 0x0F", self.sim.send("status", "2"))
        self.assertEqual(self.observer.wait("unit2/dout_default", lambda p: p["value"] == 15)["hex"],
                         "0x0F")

    def test_counter_actions_and_pulses(self):
        self.started()
        for action in ("reset", '{"action": "edge", "edge": "both"}', "start"):
            self.assertTrue(self.command("counter/1/action", action)["ok"], action)
        counter = self.observer.wait("unit1/counter/1", lambda p: p.get("running") is True)
        self.assertEqual(counter["edge"], "both")
        mark = self.observer.mark()
        self.sim.send("pulse", "1", "1", "3")
        self.observer.wait("unit1/counter/1", lambda p: p["count"] == 6, mark)  # both edges count
        self.assertTrue(self.command("counter/1/action", '{"action":"debounce","debounce":true}')["ok"])
        self.assertTrue(self.command("counter/1/action", "stop")["ok"])
        self.assertIn("counter1 6 stopped both debounce-on", self.sim.send("status", "1"))
        self.assertEqual(self.observer.wait("unit1/counter/1", lambda p: p.get("running") is False)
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
            ("counter/0/action", "jump", "unknown action 'jump'"),
            ("counter/0/action", '{"action": "edge", "edge": "up"}', "unknown action 'edge up'"),
            ("counter/2/action", "reset", "no counter 2"),
            ("counter/0/action", "{]", "malformed JSON"),
            ("firmware/upgrade", "upgrade", "--allow-upgrade"),
            ("dout/set", "x" * 600, "longer than"),
        ]
        mark = self.sim.mark()
        for leaf, payload, error in cases:
            answer = self.command(leaf, payload)
            self.assertFalse(answer["ok"], (leaf, payload))
            self.assertIn(error, answer["error"], (leaf, payload))
            self.assertIn("nothing was sent", answer["error"])
        # Commands are carried out in order: once this one is answered, an earlier one that was
        # wrongly let through would be on the wire before it.
        self.assertTrue(self.command("dout/set", "0x3C")["ok"])
        sent = [line for line in self.sim.output_since(mark) if SETTING_LINE.search(line)]
        self.assertEqual(sent, ["unit 1 < AT+SETDOPORT=3C"])

    def test_a_retained_command_is_not_carried_out(self):
        self.observer.publish("unit1/dout/set", "0x11", retain=True)  # waits on the broker
        mark = self.observer.mark()
        self.started()
        answer = self.observer.wait("unit1/result", since=mark)
        self.assertIn("a retained command is not carried out", answer["error"])
        self.assertIn("outputs 0x00", self.sim.send("status", "1"))

    def test_a_quiet_board_publishes_nothing_and_is_read_no_faster_than_the_interval(self):
        self.started("--interval", "200")
        mark = self.observer.mark()
        wire = self.sim.mark()
        began = time.monotonic()
        time.sleep(1.5)  # a window to count in, not a wait for anything
        elapsed = time.monotonic() - began
        self.assertEqual(self.observer.since(mark), [])
        readings = [line for line in self.sim.output_since(wire)
                    if line.startswith("unit 1 < AT+GETIOPORT=DIP0,DIP1")]
        self.assertGreater(len(readings), 0)
        self.assertLessEqual(len(readings), elapsed / 0.2 + 1, readings)


class UpgradeAllowedTest(BridgeTest):
    extra_args = ("--allow-upgrade",)

    def test_upgrade_is_carried_out_only_with_its_word(self):
        self.started()
        self.assertIn("is \"upgrade\"", self.command("firmware/upgrade", "now")["error"])
        self.assertIn("upgrade no", self.sim.send("status", "2"))
        answer = self.command("firmware/upgrade", '{"action": "upgrade"}', unit=2)
        self.assertEqual(answer["name"], "ResultOk")
        self.assertIn("upgrade requested", self.sim.send("status", "2"))
        self.assertIn("upgrade no", self.sim.send("status", "1"))


class SurvivalTest(BridgeTest):
    def test_broker_restart_brings_the_state_back(self):
        bridge = self.started()
        self.observer.close()
        self.broker.kill()  # retains nothing: the broker keeps no persistence
        self.sim.send("inputs", "2", "0x0102")  # changes while the broker is away
        self.broker.start()
        self.observer = Observer(self.broker.port)
        self.assertEqual(self.observer.wait("status"), "online")
        self.assertEqual(self.observer.wait("unit2/din")["value"], 0x0102)
        self.assertEqual(self.observer.wait("unit1/firmware")["version"], "1.1.0")
        self.assertTrue(self.command("dout/set", "7", unit=2)["ok"])
        self.assertIn("lost the connection", bridge.log())

    def test_unplug_plug_and_silence_show_on_status(self):
        self.started()
        mark = self.observer.mark()
        self.sim.send("unplug", "2")
        self.observer.wait("unit2/status", lambda p: p["state"] == "not-found", mark)
        answer = self.command("dout/set", "1", unit=2)
        self.assertIn("no board: not found; nothing was sent", answer["error"])
        self.sim.send("plug", "2")
        self.observer.wait("unit2/status", lambda p: p["state"] == "present", mark)
        self.sim.send("answer", "1", "silent")
        self.observer.wait("unit1/status", lambda p: p["state"] == "not-answering", mark)
        self.sim.send("answer", "1", "normal")
        self.observer.wait("unit1/status", lambda p: p["state"] == "present", mark)
        self.assertTrue(self.command("dout/set", "2", unit=2)["ok"])
        self.assertIn("outputs 0x02", self.sim.send("status", "2"))

    def test_a_port_held_by_another_program_shows_as_in_use_until_it_is_free(self):
        holder = subprocess.Popen([TOLVARCTL, "-u", "2", "din", "--watch", "--interval", "20"],
                                  env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True)
        try:
            self.assertTrue(holder.stdout.readline())  # the port is held once a reading is printed
            self.start_bridge()
            self.observer.wait("unit2/status", lambda p: p["state"] == "in-use")
            self.observer.wait("unit1/status", lambda p: p["state"] == "present")
        finally:
            holder.terminate()
            holder.communicate(timeout=TIMEOUT)
        self.observer.wait("unit2/status", lambda p: p["state"] == "present")
        self.assertEqual(self.observer.wait("unit2/din")["value"], 0)

    def test_sigterm_closes_and_says_offline_and_a_killed_bridge_leaves_its_will(self):
        bridge = self.started()
        mark = self.observer.mark()
        self.assertEqual(bridge.stop(signal.SIGTERM), 0, bridge.log())
        self.observer.wait("status", lambda p: p == "offline", mark)
        self.assertIn("stopped", bridge.log())
        # Both ports are free again.
        for unit in ("1", "2"):
            result = subprocess.run([TOLVARCTL, "-u", unit, "info"], env=self.env,
                                    capture_output=True, text=True, timeout=TIMEOUT)
            self.assertEqual(result.returncode, 0, result.stderr)

        bridge = self.started()
        mark = self.observer.mark()
        bridge.stop(signal.SIGKILL)
        self.observer.wait("status", lambda p: p == "offline", mark)


class RefusalTest(BridgeTest):
    def test_wrong_password_is_refused_clearly_and_retried_a_bounded_number_of_times(self):
        wrong = self.write("wrong", "not-the-password\n", 0o600)
        bridge = self.start_bridge("--password-file", wrong, "--auth-retries", "2")
        try:
            bridge.process.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.fail("the bridge kept trying: " + bridge.log())
        bridge.stop()
        self.assertEqual(bridge.process.returncode, 1)
        refusals = [line for line in bridge.lines if re.search("broker .* refused the connection", line)]
        self.assertEqual(len(refusals), 3, bridge.log())
        self.assertIn("check the username and the password file", refusals[0])
        self.assertIn("giving up after 3 refusals", bridge.log())
        self.assertEqual(self.observer.since(0, "status"), [])

    def test_bad_configuration_ends_at_once_with_its_reason(self):
        cases = [  # extra arguments, what the message says
            (("--password", "x"), "use --password-file"),
            (("--port", "70000"), "port takes a number from 1 to 65535"),
            (("--units", "3"), "units takes 1, 2, both"),
            (("--prefix", "a/+/b"), "prefix 'a/+/b'"),
            (("--ca-file", os.path.join(self.directory, "missing.pem")), "cannot read the CA file"),
            (("--ca-file", self.config, "--cert-file", self.config), "go together"),
            (("--password-file", os.path.join(self.directory, "none")), "cannot read the password"),
            (("--frobnicate",), "unknown option '--frobnicate'"),
        ]
        for args, message in cases:
            result = subprocess.run([BRIDGE, "--config", self.config, *args], env=self.env,
                                    capture_output=True, text=True, timeout=TIMEOUT)
            self.assertEqual(result.returncode, 2, args)
            self.assertIn(message, result.stderr, args)
        bad = self.write("bad.conf", "port = 1883\ncolour = blue\n", 0o600)
        result = subprocess.run([BRIDGE, "--config", bad], env=self.env, capture_output=True,
                                text=True, timeout=TIMEOUT)
        self.assertEqual(result.returncode, 2)
        self.assertIn("bad.conf:2: unknown setting 'colour'", result.stderr)
        self.assertEqual(self.sim.output_since(0), [])  # no board was opened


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
                                 ("client", "/CN=tolvar-mqtt", [])):
        request = key_and_request(name, subject)
        files[name] = os.path.join(directory, name + ".pem")
        openssl("x509", "-req", "-in", request, "-CA", files["ca"], "-CAkey", files["ca-key"],
                "-CAcreateserial", "-out", files[name], "-days", "2", *extra)
    return files


class TlsTest(BridgeTest):
    tls = True

    def test_bridge_speaks_tls_with_its_certificate_to_a_broker_it_trusts(self):
        # Without its certificate the broker turns it away, and it keeps trying.
        with open(self.config) as config:
            lines = [line for line in config if not line.startswith(("cert", "key"))]
        bare = self.write("no-cert.conf", "".join(lines), 0o600)
        bridge = Bridge(self.env, ["--config", bare])
        self.bridges.append(bridge)
        self.assertTrue(wait_until(lambda: sum("cannot reach the broker" in line
                                               for line in bridge.lines) >= 2), bridge.log())
        self.assertEqual(bridge.stop(), 0)
        self.assertEqual(self.observer.since(0, "status"), [])
        bridge = self.started()
        self.assertTrue(self.command("dout/set", "0x42")["ok"])
        self.assertIn("outputs 0x42", self.sim.send("status", "1"))

        # A TLS attempt on a port nobody listens on never ends by itself: the bridge ends it
        # and tries again, and comes back once the broker does.
        self.observer.close()
        self.broker.kill()
        self.assertTrue(wait_until(lambda: "cannot reach the broker" in bridge.log()),
                        bridge.log())
        self.broker.start()
        self.observer = Observer(self.broker.port, self.tls_files)
        self.assertEqual(self.observer.wait("status"), "online")
        self.assertEqual(self.observer.wait("unit1/dout")["value"], 0x42)


if __name__ == "__main__":
    unittest.main(verbosity=2)
