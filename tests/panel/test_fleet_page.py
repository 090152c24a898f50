# SPDX-License-Identifier: MIT
"""The panel's fleet page against a real mosquitto, tolvar-fleetsim's 200 machines and a real
tolvard that publishes its own simulated boards there too: every machine shown and kept live,
found by name, shown offline when its will comes, and its outputs driven from the page only
where [panel] fleet-control allows it; the fleet API over plain HTTP, and in headless
Chromium."""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from fleetsim import FleetSim  # noqa: E402
from mqtt_broker import Broker  # noqa: E402
from mqtt_observer import Observer  # noqa: E402
from panel_fixture import Panel, PanelTestCase, panel_config  # noqa: E402
from panel_page import BOUND, PanelPage  # noqa: E402
from service_fixture import ServiceTestCase, wait_until  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

USER, PASSWORD = "fleet", "fleet-pw"

PREFIX = "plant"
MACHINE = "panel7"  # the service's own machine, with the simulated boards
SCREENSHOT = os.environ.get("FLEET_SCREENSHOT", "")
LIVELY, STILL = 195, 5  # machines whose inputs change every second, and machines left alone


class FleetTestCase(PanelTestCase):
    """A broker; the service with [mqtt] on it (publishing its boards as MACHINE) and the
    panel's fleet page; LIVELY machines changing and STILL machines set by the test."""

    fleet_lines = "fleet = true\n"

    def setUp(self):
        ServiceTestCase.setUp(self)
        self.broker = Broker(self.runtime, (USER, PASSWORD))
        self.addCleanup(self.broker.kill)
        self.password_file = os.path.join(self.runtime, "password")
        with open(self.password_file, "w") as out:
            out.write(PASSWORD + "\n")
        os.chmod(self.password_file, 0o600)
        login = dict(prefix=PREFIX, username=USER, password_file=self.password_file)
        self.lively = FleetSim(self.broker.port, LIVELY, names="sim", rate=1, **login)
        self.addCleanup(self.lively.stop)
        self.still = FleetSim(self.broker.port, STILL, names="still", rate=0, **login)
        self.addCleanup(self.still.stop)
        mqtt = ('[mqtt]\nenabled = true\nhost = "127.0.0.1"\nport = %d\nprefix = "%s"\n'
                'machine = "%s"\nusername = "%s"\npassword-file = "%s"\n' %
                (self.broker.port, PREFIX, MACHINE, USER, self.password_file))
        self.panel = Panel(self.runtime, self.env,
                           panel_config(self.fleet_lines, "interval = 50\n") + mqtt)
        self.service = self.panel.service

    def fleet(self):
        return self.panel.ok("GET", "/api/fleet")

    def machine(self, machine_id):
        return next((m for m in self.fleet()["machines"] if m["id"] == machine_id), None)

    def online(self, machine_id):
        """Whether the fleet shows the machine online: its status came, not only its units."""
        return (self.machine(machine_id) or {}).get("status") == "online"

    def unit(self, machine_id, number):
        """The unit as the fleet shows it; {} while it does not."""
        machine = self.machine(machine_id) or {"units": []}
        return next((u for u in machine["units"] if u["unit"] == number), {})

    def drive(self, machine_id, unit, bit, on):
        return self.panel.request("PUT", "/api/fleet/%s/units/%d/dout/%d" % (machine_id, unit, bit),
                                  {"on": on})


class FleetApiTest(FleetTestCase):
    fleet_lines = "fleet = true\nfleet-control = true\ncommand-wait = 3000\n"

    def test_every_machine_with_its_units_as_its_topics_tell(self):
        self.assertTrue(wait_until(lambda: len(self.fleet()["machines"]) == LIVELY + STILL + 1))
        fleet = self.fleet()
        self.assertEqual((fleet["full"], fleet["link"], fleet["control"], fleet["prefix"]),
                         (True, "up", True, PREFIX))
        ids = [m["id"] for m in fleet["machines"]]
        self.assertEqual(ids, sorted(ids))
        self.assertIn("sim-0195", ids)
        self.assertIn("still-0005", ids)
        # The service's own machine, as its boards are.
        self.simulator.send("inputs", "2", "0x0102")
        self.assertTrue(wait_until(lambda: self.unit(MACHINE, 2).get("din") == 0x0102))
        own = self.machine(MACHINE)
        self.assertEqual(own["status"], "online")
        self.assertEqual([(u["unit"], u["state"], u["firmware"]) for u in own["units"]],
                         [(1, "present", "1.1.0"), (2, "present", "1.1.0")])
        self.assertRegex(own["units"][1]["ts"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        self.simulator.send("unplug", "1")
        self.assertTrue(wait_until(lambda: self.unit(MACHINE, 1).get("state") == "not-found"))

    def test_an_output_is_driven_through_the_broker_and_refusals_say_why(self):
        self.assertTrue(wait_until(lambda: self.online("still-0002")))
        status, answer, _ = self.drive("still-0002", 1, 5, True)
        self.assertEqual((status, answer), (200, {"machine": "still-0002", "unit": 1, "bit": 5,
                                                  "on": True}))
        self.still.wait_line(r"^dout still-0002 1 0x20$")
        self.assertTrue(wait_until(lambda: self.unit("still-0002", 1).get("dout") == 0x20))
        # The service's own boards, through the broker and its own MQTT front-end.
        self.assertTrue(wait_until(lambda: self.online(MACHINE) and
                                   self.unit(MACHINE, 2).get("state") == "present"))
        self.assertEqual(self.drive(MACHINE, 2, 0, True)[0], 200)
        self.assertIn("outputs 0x01", self.simulator.send("status", "2"))
        cases = [  # machine, unit, bit, body, status, what the error says
            ("nobody", 1, 0, {"on": True}, 409, "machine nobody is not known: nothing was sent"),
            ("still-0002", 1, 8, {"on": True}, 404, "output bit '8' does not exist"),
            ("still-0002", 0, 1, {"on": True}, 404, "unit '0' does not exist"),
            ("still-0002", 1, 1, {"on": "yes"}, 400, 'the body needs "on": true or false'),
        ]
        for machine, unit, bit, body, expected, error in cases:
            with self.subTest(machine=machine, unit=unit, bit=bit):
                status, answer, _ = self.panel.request(
                    "PUT", "/api/fleet/%s/units/%d/dout/%d" % (machine, unit, bit), body)
                self.assertEqual(status, expected, answer)
                self.assertIn(error, answer["error"])
        # A machine whose will came: offline, nothing sent.
        self.still.send("drop still-0004")
        self.assertTrue(wait_until(lambda: (self.machine("still-0004") or {}).get("status") == "offline"))
        status, answer, _ = self.drive("still-0004", 1, 0, True)
        self.assertEqual((status, answer["error"]),
                         (409, "machine still-0004 is offline: nothing was sent"))

    def test_a_machine_that_does_not_answer_is_waited_for_a_bounded_time(self):
        # A machine that says it is online but takes no command: its answer never comes.
        watcher = Observer(self.broker.port, PREFIX + "/mute", (USER, PASSWORD))
        self.addCleanup(watcher.close)
        watcher.publish("status", "online", retain=True)
        self.assertTrue(wait_until(lambda: self.online("mute")))
        status, answer, _ = self.drive("mute", 1, 0, True)
        self.assertEqual((status, answer["error"]),
                         (504, "machine mute did not answer within 3000 ms"))
        watcher.publish("status", "", retain=True)  # taken away: no machine any more
        self.assertTrue(wait_until(lambda: self.machine("mute") is None))


class FleetOffTest(PanelTestCase):
    def test_without_fleet_the_fleet_paths_say_it_is_off(self):
        for method, path in (("GET", "/api/fleet"), ("GET", "/api/fleet/events"),
                             ("PUT", "/api/fleet/a/units/1/dout/0")):
            status, answer, _ = self.panel.request(method, path,
                                                   {"on": True} if method == "PUT" else None)
            self.assertEqual((status, answer["error"]),
                             (404, "the fleet page is off: [panel] fleet = true shows it"))


class FleetBrowserCase(FleetTestCase):
    """The page in headless Chromium."""

    def setUp(self):
        super().setUp()
        # The panel's page opened once with the token leaves its cookie; then the fleet's.
        self.page = PanelPage(self.panel.url, self.panel.token)
        self.addCleanup(self.page.quit)
        self.browser = self.page.browser
        self.browser.get(self.panel.url + "fleet.html")
        everyone = LIVELY + STILL + 1
        self.wait(lambda: self.find("count").text == "%d machines, %d online" % (everyone, everyone),
                  "every machine on the page, online")
        self.assertEqual(len(self.cards()), everyone)

    def find(self, element_id):
        return self.browser.find_element(By.ID, element_id)

    def wait(self, condition, what):
        WebDriverWait(self.browser, BOUND, poll_frequency=0.02).until(lambda _: condition(), what)

    def cards(self):
        return self.browser.find_elements(By.CSS_SELECTOR, "section.machine")

    def script(self, text, *args):
        return self.browser.execute_script(text, *args)

    def lit(self, machine, unit):
        return self.script(
            "return Array.from({length: 16}, (_, b) => b).filter((b) => document"
            ".getElementById('m-' + arguments[0] + '-u' + arguments[1] + '-in-' + b)"
            ".classList.contains('on'));", machine, unit)

    def status_of(self, machine):
        return self.find("m-" + machine).get_attribute("data-status")


class FleetPageTest(FleetBrowserCase):
    def test_every_machine_live_found_by_name_and_offline_when_its_will_comes(self):
        self.assertEqual(self.find("link").text, "live")
        # The machines that change keep changing on the page: most of them within seconds.
        changed = "return Array.from(document.querySelectorAll('.fleet-unit[data-ts]'))" \
                  ".map((u) => u.id + ' ' + u.dataset.ts);"
        first = set(self.script(changed))
        self.wait(lambda: len(set(self.script(changed)) - first) >= LIVELY,
                  "changes of the lively machines")
        # A set value lights just its lamps; the service's own board too.
        self.still.send("inputs still-0003 2 0x8001")
        self.wait(lambda: self.lit("still-0003", 2) == [0, 15], "lamps of still-0003")
        self.assertEqual(self.lit("still-0003", 1), [])
        self.simulator.send("inputs", "1", "0x0030")
        self.wait(lambda: self.lit(MACHINE, 1) == [4, 5], "lamps of the service's own unit 1")
        if SCREENSHOT:
            self.browser.save_screenshot(SCREENSHOT)

        # Search by name.
        search = self.find("search")
        for text, shown in (("still-000", STILL), ("STILL-0003", 1), (MACHINE, 1),
                            ("sim-01", 96), ("no such", 0), ("", LIVELY + STILL + 1)):
            search.clear()
            if text:
                search.send_keys(text)
            else:
                self.script("arguments[0].dispatchEvent(new Event('input'));", search)
            self.wait(lambda s=shown: len([c for c in self.cards() if c.is_displayed()]) == s,
                      "%d machines shown for %r" % (shown, text))

        # Outputs are lamps, not switches, without fleet-control; a PUT is refused.
        self.assertEqual(self.find("m-still-0001-u1-out-0").tag_name, "i")
        status, answer, _ = self.drive("still-0001", 1, 0, True)
        self.assertEqual(status, 403, answer)

        # A machine whose connection dies: its will says offline, and so does the page.
        self.still.send("drop still-0005")
        self.wait(lambda: self.status_of("still-0005") == "offline", "still-0005 offline")
        self.assertEqual(self.find("m-still-0005").find_element(By.CLASS_NAME, "status").text,
                         "offline")
        self.assertEqual(self.find("count").text, "%d machines, %d online" %
                         (LIVELY + STILL + 1, LIVELY + STILL))
        self.still.send("revive still-0005")
        self.wait(lambda: self.status_of("still-0005") == "online", "still-0005 back")

        # The broker away: the page says so, and comes back with it.
        self.broker.kill()
        self.wait(lambda: "not reached" in self.find("link").text, "the broker away")
        self.broker.start()
        self.wait(lambda: self.find("link").text == "live", "the broker back")


class FleetControlPageTest(FleetBrowserCase):
    fleet_lines = "fleet = true\nfleet-control = true\n"

    def test_the_outputs_of_other_machines_are_switched_from_the_page(self):
        switch = self.find("m-still-0002-u2-out-6")
        self.assertEqual(switch.tag_name, "button")
        self.wait(switch.is_enabled, "the switch offered")
        switch.click()
        self.still.wait_line(r"^dout still-0002 2 0x40$")
        self.wait(lambda: switch.get_attribute("aria-pressed") == "true", "switch shown on")
        switch.click()
        self.still.wait_line(r"^dout still-0002 2 0x00$")
        # The service's own board, through the broker.
        own = self.find("m-%s-u1-out-3" % MACHINE)
        self.wait(own.is_enabled, "the service's own switch offered")
        own.click()
        self.wait(lambda: "outputs 0x08" in self.simulator.send("status", "1"), "board output 3")
        # An offline machine's switches are not offered.
        self.still.send("drop still-0001")
        self.wait(lambda: self.status_of("still-0001") == "offline", "still-0001 offline")
        self.assertFalse(self.find("m-still-0001-u1-out-0").is_enabled())
        self.assertEqual(self.find("message").text, "")


if __name__ == "__main__":
    unittest.main(verbosity=2)
