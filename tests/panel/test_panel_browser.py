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
from panel_page import BOUND, PanelPage  # noqa: E402

from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

SCREENSHOT = os.environ.get("PANEL_SCREENSHOT", "")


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
        self.page = None
        try:
            self.page = PanelPage(self.panel.url, self.token or self.panel.token)
        except BaseException:
            self.tearDown()  # unittest calls it only after a setUp that ended well
            raise
        self.browser = self.page.browser

    def tearDown(self):
        if self.page:
            self.page.quit()  # before the service and the simulator go
        super().tearDown()


class DrivingTheBoardsTest(PanelPageTest):
    def test_the_page_follows_and_drives_both_boards(self):
        # An output switch changes the simulated board's outputs.
        self.page.find("u1-out-3").click()
        self.page.wait(lambda: "outputs 0x08" in self.status(1), "output bit 3 on the board")
        self.page.wait(lambda: self.page.find("u1-dout-hex").text == "0x08", "output byte shown")
        self.assertEqual(self.page.find("u1-dout-bits").text, "00001000")
        self.assertEqual(self.page.find("u1-out-3").get_attribute("aria-pressed"), "true")
        self.assertIn("outputs 0x00", self.status(2))

        # Inputs light their lamps; how long that took is printed, not judged here.
        sent = time.monotonic()
        self.simulator.send("inputs", "1", "0x8001")
        self.page.wait(lambda: self.page.lit(1) == [0, 15], "lamps 0 and 15 of unit 1")
        print("inputs shown %.0f ms after the control line" % ((time.monotonic() - sent) * 1000))
        self.assertEqual(self.page.lit(2), [])
        self.assertEqual(self.page.find("u1-din").text, "0x8001 1000000000000001")

        # Pulses show in the count once the counter runs.
        self.page.find("u1-cnt-0-start").click()
        self.page.wait(lambda: "running" in self.page.find("u1-cnt-0-settings").text,
                       "counter running")
        self.simulator.send("pulse", "1", "0", "5")
        self.page.wait(lambda: self.page.find("u1-cnt-0-value").text == "5", "five pulses counted")
        self.assertIn("counter0 5 running", self.status(1))
        self.page.find("u1-cnt-0-edge-both").click()
        self.page.wait(lambda: "both edges" in self.page.find("u1-cnt-0-settings").text,
                       "edge shown")

        # The default byte: refused when it is no byte, set when it is one.
        field = self.page.find("u1-default-input")
        field.send_keys("0x1FF")
        self.page.find("u1-default-set").click()
        self.page.wait(lambda: "not a byte" in self.page.find("message").text, "refusal shown")
        self.assertIn("default 0x00", self.status(1))
        field.clear()
        field.send_keys("0x0F")
        self.page.find("u1-default-set").click()
        self.page.wait(lambda: "default 0x0F" in self.status(1), "default on the board")
        self.page.wait(lambda: self.page.find("u1-default").text.startswith("0x0F"),
                       "default shown")
        self.assertEqual(self.page.find("message").text, "")

        if SCREENSHOT:
            self.browser.save_screenshot(SCREENSHOT)

        # An unplugged unit shows as not found, and comes back once plugged in.
        self.simulator.send("unplug", "2")
        self.page.wait_for_state(2, "not-found")
        self.assertEqual(self.page.find("u2-state").text, "not found")
        self.assertFalse(self.page.find("u2-out-0").is_enabled())
        self.assertEqual(self.page.find("unit-1").get_attribute("data-state"), "present")
        self.simulator.send("plug", "2")
        self.page.wait_for_state(2, "present")
        self.assertTrue(self.page.find("u2-out-0").is_enabled())


class SharedWithTolvarctlTest(PanelPageTest):
    def test_the_page_and_tolvarctl_see_each_others_changes(self):
        # A change through the service's socket shows on the open page.
        result = self.ctl("--service", "dout", "set", "0x81")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.page.wait(lambda: self.page.find("u1-dout-hex").text == "0x81", "0x81 on the page")
        self.assertEqual(self.page.find("u1-out-7").get_attribute("aria-pressed"), "true")
        result = self.ctl("--service", "-u", "2", "counter", "start", "1")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.page.wait(lambda: "running" in self.page.find("u2-cnt-1-settings").text,
                       "counter 1 running")
        # A change on the page shows in tolvarctl, which still reaches the boards.
        self.page.find("u2-out-2").click()
        self.page.wait(lambda: self.ctl("--service", "-u", "2", "dout", "get").stdout ==
                       "0x04 00000100\n", "output bit 2 of unit 2 through tolvarctl")
        self.assertEqual(self.ctl("info").returncode, 0)


class UpgradeButtonTest(PanelPageTest):
    service_lines = "allow-upgrade = true\n"

    def test_upgrade_is_asked_only_after_confirmation(self):
        button = self.page.find("u1-upgrade")
        self.assertTrue(button.is_displayed())
        button.click()
        WebDriverWait(self.browser, BOUND).until(lambda d: d.switch_to.alert).dismiss()
        self.assertIn("upgrade no", self.status(1))
        button.click()
        WebDriverWait(self.browser, BOUND).until(lambda d: d.switch_to.alert).accept()
        self.page.wait(lambda: "upgrade requested" in self.status(1), "upgrade requested")
        self.assertIn("upgrade no", self.status(2))


class TokenTest(PanelPageTest):
    token = "a-token-for-the-browser-test"
    panel_lines = ""

    def test_the_page_opened_once_with_the_token_works_without_it(self):
        self.assertEqual(self.browser.current_url, self.panel.url)  # the token left the address
        self.page.find("u2-out-0").click()
        self.page.wait(lambda: "outputs 0x01" in self.status(2), "output bit 0 of unit 2")
        self.simulator.send("inputs", "2", "0x0100")
        self.page.wait(lambda: self.page.lit(2) == [8], "lamp 8 of unit 2")


class WithoutUpgradeTest(PanelPageTest):
    def test_upgrade_is_not_offered(self):
        self.assertFalse(self.page.find("u1-upgrade").is_displayed())


if __name__ == "__main__":
    unittest.main()
