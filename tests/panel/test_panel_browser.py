# SPDX-License-Identifier: MIT
"""tolvard's panel page in headless Chromium against tolvar-boardsim: switches drive the
simulated outputs, inputs light their lamps, pulses show in the counts, an unplugged unit shows
as not found and comes back, and the page and tolvarctl through the service see each other's
changes; a screenshot of the page is kept."""
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from panel_fixture import PanelTestCase  # noqa: E402

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

SCREENSHOT = os.environ.get("PANEL_SCREENSHOT", "")
BOUND = 30  # seconds, for anything the page is waited on for


def chromium(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--user-data-dir=" + profile, "--window-size=1400,1000",
                 "--disable-dev-shm-usage"):  # containers give /dev/shm little room
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


class PanelPageTest(PanelTestCase):
    token = None  # a token given to the panel in its file; else the one the service made

    def setUp(self):
        if self.token:
            path = os.path.join(tempfile.mkdtemp(prefix="panel-page-"), "token")
            self.addCleanup(shutil.rmtree, os.path.dirname(path), True)
            with open(path, "w") as out:
                out.write(self.token + "\n")
            os.chmod(path, 0o600)
            self.panel_lines += 'token-file = "%s"\n' % path
        super().setUp()
        profile = tempfile.mkdtemp(prefix="panel-chromium-")
        self.addCleanup(shutil.rmtree, profile, True)
        self.browser = chromium(profile)
        self.addCleanup(self.quit_browser)
        # The page is opened once with the token, as the log says to.
        self.browser.get(self.panel.url + "?token=" + (self.token or self.panel.token))
        for unit in (1, 2):
            self.wait_for_state(unit, "present")

    def quit_browser(self):
        if self.browser:
            self.browser.quit()
            self.browser = None

    def tearDown(self):
        self.quit_browser()  # before the service and the simulator go
        super().tearDown()

    def find(self, element_id):
        return self.browser.find_element(By.ID, element_id)

    def wait(self, condition, what):
        WebDriverWait(self.browser, BOUND, poll_frequency=0.02).until(lambda _: condition(), what)

    def wait_for_state(self, unit, state):
        self.wait(lambda: self.find("unit-%d" % unit).get_attribute("data-state") == state,
                  "unit %d %s" % (unit, state))

    def lit(self, unit):
        return [bit for bit in range(16)
                if "on" in self.find("u%d-in-%d" % (unit, bit)).get_attribute("class").split()]


class DrivingTheBoardsTest(PanelPageTest):
    def test_the_page_follows_and_drives_both_boards(self):
        # An output switch changes the simulated board's outputs.
        self.find("u1-out-3").click()
        self.wait(lambda: "outputs 0x08" in self.status(1), "output bit 3 on the board")
        self.wait(lambda: self.find("u1-dout-hex").text == "0x08", "output byte shown")
        self.assertEqual(self.find("u1-dout-bits").text, "00001000")
        self.assertEqual(self.find("u1-out-3").get_attribute("aria-pressed"), "true")
        self.assertIn("outputs 0x00", self.status(2))

        # Inputs light their lamps; how long that took is printed, not judged here.
        sent = time.monotonic()
        self.simulator.send("inputs", "1", "0x8001")
        self.wait(lambda: self.lit(1) == [0, 15], "lamps 0 and 15 of unit 1")
        print("inputs shown %.0f ms after the control line" % ((time.monotonic() - sent) * 1000))
        self.assertEqual(self.lit(2), [])
        self.assertEqual(self.find("u1-din").text, "0x8001 1000000000000001")

        # Pulses show in the count once the counter runs.
        self.find("u1-cnt-0-start").click()
        self.wait(lambda: "running" in self.find("u1-cnt-0-settings").text, "counter running")
        self.simulator.send("pulse", "1", "0", "5")
        self.wait(lambda: self.find("u1-cnt-0-value").text == "5", "five pulses counted")
        self.assertIn("counter0 5 running", self.status(1))
        self.find("u1-cnt-0-edge-both").click()
        self.wait(lambda: "both edges" in self.find("u1-cnt-0-settings").text, "edge shown")

        # The default byte: refused when it is no byte, set when it is one.
        field = self.find("u1-default-input")
        field.send_keys("0x1FF")
        self.find("u1-default-set").click()
        self.wait(lambda: "not a byte" in self.find("message").text, "refusal shown")
        self.assertIn("default 0x00", self.status(1))
        field.clear()
        field.send_keys("0x0F")
        self.find("u1-default-set").click()
        self.wait(lambda: "default 0x0F" in self.status(1), "default on the board")
        self.wait(lambda: self.find("u1-default").text.startswith("0x0F"), "default shown")
        self.assertEqual(self.find("message").text, "")

        if SCREENSHOT:
            self.browser.save_screenshot(SCREENSHOT)

        # An unplugged unit shows as not found, and comes back once plugged in.
        self.simulator.send("unplug", "2")
        self.wait_for_state(2, "not-found")
        self.assertEqual(self.find("u2-state").text, "not found")
        self.assertFalse(self.find("u2-out-0").is_enabled())
        self.assertEqual(self.find("unit-1").get_attribute("data-state"), "present")
        self.simulator.send("plug", "2")
        self.wait_for_state(2, "present")
        self.assertTrue(self.find("u2-out-0").is_enabled())


class SharedWithTolvarctlTest(PanelPageTest):
    def test_the_page_and_tolvarctl_see_each_others_changes(self):
        # A change through the service's socket shows on the open page.
        result = self.ctl("--service", "dout", "set", "0x81")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.wait(lambda: self.find("u1-dout-hex").text == "0x81", "0x81 on the page")
        self.assertEqual(self.find("u1-out-7").get_attribute("aria-pressed"), "true")
        result = self.ctl("--service", "-u", "2", "counter", "start", "1")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.wait(lambda: "running" in self.find("u2-cnt-1-settings").text, "counter 1 running")
        # A change on the page shows in tolvarctl, which still reaches the boards.
        self.find("u2-out-2").click()
        self.wait(lambda: self.ctl("--service", "-u", "2", "dout", "get").stdout ==
                  "0x04 00000100\n", "output bit 2 of unit 2 through tolvarctl")
        self.assertEqual(self.ctl("info").returncode, 0)


class UpgradeButtonTest(PanelPageTest):
    service_lines = "allow-upgrade = true\n"

    def test_upgrade_is_asked_only_after_confirmation(self):
        button = self.find("u1-upgrade")
        self.assertTrue(button.is_displayed())
        button.click()
        WebDriverWait(self.browser, BOUND).until(lambda d: d.switch_to.alert).dismiss()
        self.assertIn("upgrade no", self.status(1))
        button.click()
        WebDriverWait(self.browser, BOUND).until(lambda d: d.switch_to.alert).accept()
        self.wait(lambda: "upgrade requested" in self.status(1), "upgrade requested")
        self.assertIn("upgrade no", self.status(2))


class TokenTest(PanelPageTest):
    token = "a-token-for-the-browser-test"
    panel_lines = ""

    def test_the_page_opened_once_with_the_token_works_without_it(self):
        self.assertEqual(self.browser.current_url, self.panel.url)  # the token left the address
        self.find("u2-out-0").click()
        self.wait(lambda: "outputs 0x01" in self.status(2), "output bit 0 of unit 2")
        self.simulator.send("inputs", "2", "0x0100")
        self.wait(lambda: self.lit(2) == [8], "lamp 8 of unit 2")


class WithoutUpgradeTest(PanelPageTest):
    def test_upgrade_is_not_offered(self):
        self.assertFalse(self.find("u1-upgrade").is_displayed())


if __name__ == "__main__":
    unittest.main()
