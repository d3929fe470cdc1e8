"""A headless Chromium (Debian's chromium and chromedriver, driven with
python3-selenium), with a fresh profile of its own and no network of its own
doing: what the page tests and the page's benchmark look through.

    with browser.Browser() as b:
        driver = b.open("build/matrix/report.html")

    python3 -m kit.browser PAGE PNG [CHECK] [--until ID]

saves a screenshot of a report page from its top to the end of its grid,
with the first column's cell of CHECK open when one is named, or of any
page to the end of its section ID (a history's: timelines); the docs'
pictures are made so.
"""

import os
import sys
import urllib.parse

from kit import cli, folders, results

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


def shot(driver, path, check=None, until="checks"):
    """A screenshot of the page open in driver from its top to the end of the
    section until (a report's grid by default), with the grid's first column's
    cell of check open (none: no cell); the window's size is given back after."""
    size = driver.get_window_size()
    row = -1 if check is None else results.CHECKS.index(check)
    bottom = driver.execute_script("""
        const cell = document.querySelector('#grid button[data-row="' + arguments[0] + '"][data-col="0"]');
        if (cell) cell.click();
        window.scrollTo(0, 0);
        return document.getElementById(arguments[1]).getBoundingClientRect().bottom;""", row, until)
    driver.set_window_size(size["width"], min(int(bottom) + 140, 2400))
    driver.execute_script("window.scrollTo(0, 0);")
    driver.save_screenshot(path)
    driver.set_window_size(size["width"], size["height"])


def main(argv):
    parser = cli.parser("browser", "python3 -m kit.browser PAGE PNG [CHECK] [--until ID]", __doc__)
    parser.add_argument("page")
    parser.add_argument("png")
    parser.add_argument("check", nargs="?", choices=results.CHECKS, metavar="CHECK")
    parser.add_argument("--until", default="checks", metavar="ID", help="the section the picture ends with "
                        "(default: checks, a report's grid)")
    args = parser.parse_args(argv[1:])
    if not os.path.isfile(args.page):
        parser.error("no page at %s" % args.page)
    with Browser() as b:
        driver = b.open(args.page)
        if not driver.execute_script("return document.getElementById(arguments[0]) !== null;", args.until):
            parser.error("the page has no section %s" % args.until)
        shot(driver, args.png, args.check, args.until)
    print("screenshot: %s" % args.png)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
