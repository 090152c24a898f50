# SPDX-License-Identifier: MIT
"""The panel's page in headless Chromium (python3-selenium and Debian's chromedriver), in a
profile of its own, and what the tests ask of it."""
import os
import shutil
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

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


class PanelPage:
    """Chromium with the panel's page at url open, opened once with token as the log says to;
    every unit the page shows waited for until present. quit() ends the browser and removes
    its profile."""

    def __init__(self, url, token, units=(1, 2)):
        self.profile = tempfile.mkdtemp(prefix="panel-chromium-")
        try:
            self.browser = chromium(self.profile)
        except BaseException:
            shutil.rmtree(self.profile, ignore_errors=True)
            raise
        try:
            self.browser.get(url + "?token=" + token)
            for unit in units:
                self.wait_for_state(unit, "present")
        except BaseException:
            self.quit()
            raise

    def quit(self):
        if self.browser:
            self.browser.quit()
            self.browser = None
        shutil.rmtree(self.profile, ignore_errors=True)

    def find(self, element_id):
        return self.browser.find_element(By.ID, element_id)

    def wait(self, condition, what):
        WebDriverWait(self.browser, BOUND, poll_frequency=0.02).until(lambda _: condition(), what)

    def wait_for_state(self, unit, state):
        self.wait(lambda: self.find("unit-%d" % unit).get_attribute("data-state") == state,
                  "unit %d %s" % (unit, state))

    def lit(self, unit):
        """The inputs of unit whose lamps are on."""
        return [bit for bit in range(16)
                if "on" in self.find("u%d-in-%d" % (unit, bit)).get_attribute("class").split()]

    def dout(self, unit):
        """The output byte the page shows for unit."""
        return int(self.find("u%d-dout-hex" % unit).text, 16)
