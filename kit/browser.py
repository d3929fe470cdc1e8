"""A headless Chromium (Debian's chromium and chromedriver, driven with
python3-selenium), with a fresh profile of its own and no network of its own
doing: what the page tests and the page's benchmark look through.

    with browser.Browser() as b:
        driver = b.open("build/matrix/report.html")
"""

import os
import urllib.parse

from kit import folders

# Headless, as root, and quiet: without the background networking off, Chromium
# keeps asking hosts a closed network refuses.
FLAGS = ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--disable-dev-shm-usage", "--window-size=1400,1000"]
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


class Browser:
    """A headless chromium of its own (a fresh profile), closed at the end of the with-block."""

    def __enter__(self):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        self.profile = folders.scratch_dir("kit-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in FLAGS + ["--user-data-dir=" + self.profile.name]:
            options.add_argument(flag)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        return self

    def __exit__(self, *_exc):
        self.driver.quit()
        self.profile.cleanup()

    def open(self, path):
        self.driver.get("file://" + urllib.parse.quote(os.path.abspath(path)))
        return self.driver

    def errors(self):
        return [entry["message"] for entry in self.driver.get_log("browser") if entry["level"] == "SEVERE"]

    def ready_ms(self):
        """Milliseconds from the last navigation to the end of its load event."""
        return self.driver.execute_script("return performance.getEntriesByType('navigation')[0].loadEventEnd;")
