# SPDX-License-Identifier: MIT
"""One tolvard serving every front-end at once against tolvar-boardsim: the local socket
(tolvarctl, a subscriber), the panel's page in headless Chromium, a real mosquitto and a
Modbus TCP client (python3-pymodbus). What any of them changes, the others show; an input
changed on the board reaches all four; a service stopped with all of them attached ends
cleanly, and one killed outright leaves the boards free for a direct opener at once."""
import os
import signal
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "panel"))
from service_fixture import TIMEOUT, ServiceTestCase, wait_until  # noqa: E402
from free_port import free_port  # noqa: E402
from mqtt_broker import Broker  # noqa: E402
from mqtt_observer import Observer, decoded  # noqa: E402
from panel_fixture import Panel  # noqa: E402
from panel_page import PanelPage  # noqa: E402

from pymodbus.client import ModbusTcpClient  # noqa: E402
from pymodbus.exceptions import ModbusException  # noqa: E402

PREFIX, MACHINE = "plant", "all"
ROOT = PREFIX + "/" + MACHINE  # the service's topics
UNITS = (1, 2)
# Output bytes set one after another, each way in turn, on alternating units: each differs
# from what that unit had, so each check sees this step's change and no earlier one.
OUTPUT_STEPS = [  # (the way in, unit, the byte it is set to)
    ("mqtt", 1, 0xA5),
    ("page", 2, 0x42),
    ("tolvarctl", 1, 0x3C),
    ("modbus", 2, 0x43),
    ("page", 1, 0x3D),
    ("modbus", 1, 0x1D),
]


def config(broker_port, modbus_port):
    return "\n".join([
        "[service]", "interval = 50",
        "[local]", "enabled = true",
        "[panel]", "enabled = true", 'listen = "127.0.0.1:0"',
        "[mqtt]", "enabled = true", 'host = "127.0.0.1"', "port = %d" % broker_port,
        'prefix = "%s"' % PREFIX, 'machine = "%s"' % MACHINE,
        "[modbus]", "enabled = true", 'listen = "127.0.0.1"', "port = %d" % modbus_port,
    ]) + "\n"


def value_of_bits(bits):
    """The number whose bit N is bits[N]."""
    return sum(1 << bit for bit, on in enumerate(bits) if on)


class AllFrontEndsTest(ServiceTestCase):
    """Both simulated units, a broker, and one tolvard with [local], [panel], [mqtt] and
    [modbus] on; the page open in Chromium, a subscriber on the broker, a Modbus client and a
    subscriber on the local socket, all attached before the test begins."""

    def setUp(self):
        super().setUp()
        self.broker = self.observer = self.modbus = self.page = None
        try:
            self.broker = Broker(self.runtime)
            self.observer = Observer(self.broker.port, ROOT)
            self.modbus_port = free_port()
            panel = Panel(self.runtime, self.env, config(self.broker.port, self.modbus_port))
            self.service = panel.service
            self.assertTrue(wait_until(lambda: any("modbus: serving" in line
                                                   for line in self.service.log_lines())),
                            self.service.log_lines())
            for unit in UNITS:
                self.observer.wait("unit%d/status" % unit, lambda p: p["state"] == "present")
            self.modbus = ModbusTcpClient("127.0.0.1", port=self.modbus_port, timeout=TIMEOUT,
                                          retries=0)
            self.assertTrue(self.modbus.connect())
            self.subscriber = self.client()
            self.subscriber.result({"op": "subscribe"})
            self.page = PanelPage(panel.url, panel.token)
        except BaseException:
            self.tearDown()  # unittest calls it only after a setUp that ended well
            raise

    def tearDown(self):
        if self.page:
            self.page.quit()
        if self.modbus:
            self.modbus.close()
        if self.observer:
            self.observer.close()
        if self.service:
            self.service.stop()  # while the broker is there to hear it go
        if self.broker:
            self.broker.kill()
        super().tearDown()

    # What each front-end shows of a unit.

    def broker_value(self, unit, leaf):
        """The value of unit's retained leaf (din, dout), as a subscriber that comes now is
        given it."""
        late = Observer(self.broker.port, ROOT)
        try:
            topic, payload, retained = late.wait_message("unit%d/%s" % (unit, leaf))
        finally:
            late.close()
        self.assertTrue(retained, (topic, payload))
        return decoded(payload)["value"]

    def ctl_value(self, unit, *verb):
        """The number tolvarctl prints first for verb of unit, through the service only."""
        result = self.ctl("--service", "-u", str(unit), *verb)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return int(result.stdout.split()[0], 16)

    def modbus_bits(self, unit, read, count):
        answer = read(0, count, slave=unit)
        self.assertFalse(answer.isError(), answer)
        return value_of_bits(answer.bits[:count])

    def output_views(self):
        return {
            "page": self.page.dout,
            "the broker": lambda unit: self.broker_value(unit, "dout"),
            "tolvarctl": lambda unit: self.ctl_value(unit, "dout", "get"),
            "modbus": lambda unit: self.modbus_bits(unit, self.modbus.read_coils, 8),
        }

    def input_views(self):
        return {
            "page": lambda unit: value_of_bits(bit in self.page.lit(unit) for bit in range(16)),
            "the broker": lambda unit: self.broker_value(unit, "din"),
            "tolvarctl": lambda unit: self.ctl_value(unit, "din"),
            "modbus": lambda unit: self.modbus_bits(unit, self.modbus.read_discrete_inputs, 16),
        }

    def assert_shown(self, views, expected, step):
        """Every view shows every unit's expected value within the bound."""
        for name, view in views.items():
            for unit in UNITS:
                seen = []
                shown = wait_until(lambda: seen.append(view(unit)) or seen[-1] == expected[unit])
                self.assertTrue(shown, "%s: %s shows unit %d as %s, not 0x%X" % (
                    step, name, unit, "nothing" if seen[-1] is None else "0x%X" % seen[-1],
                    expected[unit]))

    # Each way in.

    def set_outputs(self, way, unit, value, now):
        if way == "mqtt":
            mark = self.observer.mark()
            self.observer.publish("unit%d/dout/set" % unit, "0x%02X" % value)
            answer = self.observer.wait("unit%d/result" % unit,
                                        lambda p: p["command"] == "dout/set", mark)
            self.assertTrue(answer["ok"], answer)
        elif way == "tolvarctl":
            result = self.ctl("--service", "-u", str(unit), "dout", "set", "0x%02X" % value)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        else:
            for bit in range(8):
                on = bool(value >> bit & 1)
                if on == bool(now >> bit & 1):
                    continue
                if way == "page":
                    self.page.find("u%d-out-%d" % (unit, bit)).click()
                else:  # a single coil, FC5
                    answer = self.modbus.write_coil(bit, on, slave=unit)
                    self.assertFalse(answer.isError(), answer)

    def test_outputs_set_through_any_front_end_show_on_all_the_others(self):
        outputs = {unit: 0 for unit in UNITS}
        self.assert_shown(self.output_views(), outputs, "at the start")
        for way, unit, value in OUTPUT_STEPS:
            step = "0x%02X set on unit %d through %s" % (value, unit, way)
            with self.subTest(step):
                self.set_outputs(way, unit, value, outputs[unit])
                outputs[unit] = value
                self.assertTrue(wait_until(lambda: "outputs 0x%02X" % value in
                                           self.simulator.send("status", str(unit))), step)
                self.assert_shown(self.output_views(), outputs, step)
                event = self.subscriber.event_where(lambda u: u["unit"] == unit and
                                                    u["dout"] == value)
                self.assertEqual(event["doutHex"], "0x%02X" % value)

    def test_an_input_changed_on_the_board_reaches_all_four(self):
        inputs = {1: 0x8001, 2: 0x0100}
        for unit, value in inputs.items():
            self.simulator.send("inputs", str(unit), "0x%04X" % value)
        self.assert_shown(self.input_views(), inputs, "inputs changed on the board")
        waiting = dict(inputs)  # the subscriber's events of the two units come in either order
        while waiting:
            event = self.subscriber.event_where(lambda u: waiting.get(u["unit"]) == u["din"])
            self.assertEqual(event["dinBits"], format(waiting.pop(event["unit"]), "016b"))
        self.assertEqual(self.page.find("u1-din").text, "0x8001 1000000000000001")

    def test_stopped_with_everything_attached_it_ends_cleanly(self):
        mark = self.observer.mark()
        self.assertEqual(self.service.stop(), 0, self.service.log_lines())
        self.assertIn("stopped; the boards are closed", "\n".join(self.service.log_lines()))
        self.observer.wait("status", lambda p: p == "offline", mark)
        for unit in UNITS:
            result = self.ctl("--direct", "-u", str(unit), "info")
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_killed_with_everything_attached_the_boards_are_free_at_once(self):
        self.assertEqual(self.modbus_bits(1, self.modbus.read_discrete_inputs, 16), 0)
        held = self.ctl("--direct", "-u", "1", "info")
        self.assertEqual(held.returncode, 3, held.stdout + held.stderr)  # the service's, for now
        mark = self.observer.mark()
        self.service.signal(signal.SIGKILL)
        self.service.process.wait(timeout=TIMEOUT)
        # The first direct opener of each unit finds its board free: no retry, no waiting.
        for unit in UNITS:
            result = self.ctl("--direct", "-u", str(unit), "info")
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertIn("1.1.0", result.stdout)
        # Every front-end's client sees the service gone.
        self.assertEqual(self.observer.wait("status", lambda p: p == "offline", mark), "offline")
        while self.subscriber.read_line() is not None:
            pass  # the events sent before the end
        try:
            self.assertTrue(self.modbus.read_discrete_inputs(0, 16, slave=1).isError())
        except ModbusException:
            pass  # the connection was found closed before anything was sent
        self.page.wait(lambda: "lost" in self.page.find("link").get_attribute("class").split(),
                       "the page's link lost")


if __name__ == "__main__":
    unittest.main(verbosity=2)
