"""report.html in a real browser (Debian's chromium, headless, driven through
chromedriver with python3-selenium), checked as a user sees it: the page of a
real quick matrix (test_matrix.py's builder-a), the page of a merge of
reports made by hand with known counts, and the page of a large merge.

In each: no error in the browser's console; no resource from elsewhere; the
grid's counts equal report.json's, cell for cell; opening a failing cell
shows exactly its runs' FAIL lines, and every link to a result file there
resolves to a file that exists. In the hand-made merge the comparison marks
the planted difference (12/20 against 0/20) and not the small one (1/20
against 0/20), a hung run shows, and the keyboard reaches a cell, opens it
and closes it. The large merge (20 machines x 3 Wines x 10 runs) shows every
cell and stays under a few MB (how soon it is ready is bench/matrix's to
measure). A screenshot of the hand-made merge
is kept in the output folder.

    test_page.py scratch=DIR CASE     (DIR: the quick matrices' scratch folder)
"""

import json
import os
import shutil
import sys
import urllib.parse

from kit import hand_made
import harness
from kit import folders, results
from kit.browser import Browser, shot as browser_shot
from matrix.records import cases, model, trusted
from matrix.statistics import stats
from matrix.writers import report_html

LARGEST = 3 * 1024 * 1024  # bytes


def merge(folders_in, out):
    shutil.rmtree(out, ignore_errors=True)
    return hand_made.merge(["--merge"] + folders_in + ["--out", out])


def page_rows(report):
    """The grid's rows, as the page lays them out: the checks and the result file, then, where
    any run made them, the probes and theirs."""
    probed = any(r.get("probes") for w in report["wine"] for r in w.get("run_results", []))
    return results.CHECKS + ["result file"] + (results.PROBES + ["probes' result file"] if probed else [])


def expected_counts(report):
    """{(row, column): "failed/runs"} as report.json says, worked out here: of a check, the
    runs with a line for it; of the result file, every run; the probes' likewise, of the runs
    that made them; a run the matrix cut short, none."""
    counts = {}
    for col, w in enumerate(report["wine"]):
        if w.get("skipped"):
            continue
        made = [r for r in w["run_results"] if not r.get("cut")]
        for i, row in enumerate(page_rows(report)):
            parts = [r if i <= len(results.CHECKS) else r["probes"] for r in made
                     if i <= len(results.CHECKS) or r.get("probes")]
            if row in ("result file", "probes' result file"):
                seen, failed = parts, [r for r in parts if r["problems"]]
            else:
                seen = [r for r in parts if row not in r["missing"] and row not in r.get("unproved", [])]
                failed = [r for r in seen if row in r["failures"]]
            counts[(i, col)] = "%d/%d" % (len(failed), len(seen))
    return counts


def grid_counts(driver):
    """{(row, column): "failed/runs"} as the page shows them."""
    cells = driver.execute_script("""
        return Array.from(document.querySelectorAll('#grid button[data-row]')).map(b =>
            [Number(b.dataset.row), Number(b.dataset.col), b.firstChild.textContent.trim()]);""")
    return {(row, col): text for row, col, text in cells if text != "–"}


def seen_as_a_user(browser, page, report):
    """What every page must be: no console error, nothing from elsewhere, the counts of
    report.json, and each failing cell opening onto exactly its FAIL lines and links
    that resolve."""
    driver = browser.open(page)
    problems = ["console: %s" % e for e in browser.errors()]
    outside = driver.execute_script("""
        return Array.from(document.querySelectorAll('[src], link[href]')).map(e => e.src || e.href)
            .concat(performance.getEntriesByType('resource').map(r => r.name));""")
    if outside:
        problems.append("the page loads resources: %s" % outside[:5])
    want, got = expected_counts(report), grid_counts(driver)
    if got != want:
        wrong = sorted(k for k in set(want) | set(got) if want.get(k) != got.get(k))
        problems.append("grid counts differ from report.json at %s: page %s, report %s" % (
            wrong[:5], [got.get(k) for k in wrong[:5]], [want.get(k) for k in wrong[:5]]))
    failing = [key for key, text in want.items() if not text.startswith("0/")]
    for row, col in failing[:8]:
        problems += opened_cell(driver, page, report, row, col)
    return problems


def opened_cell(driver, page, report, row, col):
    """The cell's panel shows exactly the FAIL lines of its runs, and its links resolve."""
    button = driver.find_element("css selector", '#grid button[data-row="%d"][data-col="%d"]' % (row, col))
    driver.execute_script("arguments[0].scrollIntoView(); arguments[0].click();", button)
    panel = driver.find_element("id", "runs")
    if not panel.is_displayed():
        return ["cell %d/%d: no panel opened" % (row, col)]
    rows = page_rows(report)
    w = report["wine"][col]
    problems = []
    parts = [r if row < len(results.CHECKS) else r["probes"] for r in w["run_results"]
             if row < len(results.CHECKS) or r.get("probes")]
    if row < len(results.CHECKS) or len(results.CHECKS) < row < len(rows) - 1:
        want = sorted(r["failures"][rows[row]] for r in parts if rows[row] in r["failures"])
        got = sorted(e.text for e in panel.find_elements("css selector", ".fail-line"))
        if got != want:
            problems.append("cell %s, %s/%s: the panel shows %s, the runs' FAIL lines are %s" % (
                rows[row], w["machine"], w["label"], got, want))
    for link in panel.find_elements("css selector", "a.result-file"):
        target = os.path.normpath(os.path.join(os.path.dirname(page), urllib.parse.unquote(link.get_attribute(
            "href")).split("file://", 1)[-1]))
        if not os.path.isfile(target):
            problems.append("cell %s: a link to %s, which is not there" % (rows[row], target))
    return problems


def quick_matrix(opts):
    folder = os.path.join(opts["scratch"], "quick-builder-a")
    if not os.path.exists(os.path.join(folder, "report.html")):
        print("no quick matrix in %s (the archive was unreachable?): skipped" % folder)
        return None
    with Browser() as browser:
        return seen_as_a_user(browser, os.path.join(folder, "report.html"), hand_made.load(folder))


# The hand-made merge: box-a's old Wine fails event-pulse in 12 of 20 runs and
# wfmo-any-lowest-index in one; box-b's new Wine fails nothing in 20; box-b's
# flaky Wine has a run that hung and one that failed the APC check.
PLANTED, SMALL = "event-pulse", "wfmo-any-lowest-index"


def hand_made_merge(opts):
    base = os.path.join(opts["scratch"], "page-hand-made")
    shutil.rmtree(base, ignore_errors=True)
    a, b, out = (os.path.join(base, name) for name in ("box-a", "box-b", "merged"))
    hand_made.save(a, hand_made.report([hand_made.machine("box-a", 20)], [
        hand_made.wine("box-a", "old", 20, {PLANTED: range(1, 13), SMALL: [5]}, folder=a)]))
    hand_made.save(b, hand_made.report([hand_made.machine("box-b", 20)], [
        hand_made.wine("box-b", "new", 20, folder=b, version="wine-10.0 (made by hand)"),
        hand_made.wine("box-b", "flaky", 10, {"apc-interrupts-alertable-wait": [2]}, hung=[4], folder=b)],
        [hand_made.grid_cell("box-b")]))
    result = merge([a, b], out)
    if not os.path.exists(os.path.join(out, "report.html")):
        return ["no merged report.html (exit %d): %s" % (result.status, result.stderr)]
    page = os.path.join(out, "report.html")
    with Browser() as browser:
        problems = seen_as_a_user(browser, page, hand_made.load(out))
        problems += compared(browser.driver)
        # The hung run observed no check: 0 of the 9 runs that did, and the hung one told apart.
        hung = browser.driver.execute_script("""
            return document.querySelector('#grid button[data-row="0"][data-col="2"]').textContent;""")
        if "0/9" not in hung or "hung 1" not in hung:
            problems.append("box-b/flaky's hung run does not show in its cells as 0/9 and hung 1: %r" % hung)
        problems += verdict_first(browser.driver)
        # docs/report-page.png is made from it.
        browser_shot(browser.driver, os.path.join(base, "report-page.png"), PLANTED)
        print("screenshot: %s" % os.path.join(base, "report-page.png"))
        problems += by_keyboard(browser.driver)
    return problems


def verdict_first(driver):
    """The page opens with what was found: above everything else, box-a/old failed the planted check
    and the small one, box-b/flaky its APC check and its result file (the hung run)."""
    found = driver.execute_script("""
        const found = document.getElementById('found');
        const first = document.querySelector('section');
        return [first === found, Array.from(found.querySelectorAll('li')).map(li => li.textContent)];""")
    problems = [] if found[0] else ["the page does not open with what was found"]
    said = found[1]
    want = [("box-a/old", PLANTED), ("box-a/old", SMALL), ("box-b/flaky", "apc-interrupts-alertable-wait"),
            ("box-b/flaky", "result file")]
    for column, row in want:
        if not any(line.startswith(column + " (") and "%s failed in " % row in line for line in said):
            problems.append("what was found does not say that %s failed %s: %s" % (column, row, said))
    if any(line.startswith("box-b/new") for line in said):
        problems.append("what was found names box-b/new, which failed nothing: %s" % said)
    return problems


def compared(driver):
    """The comparison of box-a/old and box-b/new marks the planted difference, not the small one,
    and the grid marks it against the first column too."""
    from selenium.webdriver.support.ui import Select
    Select(driver.find_element("id", "compare-a")).select_by_visible_text("box-a/old")
    Select(driver.find_element("id", "compare-b")).select_by_visible_text("box-b/new")
    marked = driver.execute_script("""
        return Array.from(document.querySelectorAll('#compare-table tbody tr.differs th')).map(th => th.textContent);""")
    problems = [] if marked == [PLANTED] else ["the comparison marks %s, expected %s alone" % (marked, [PLANTED])]
    sides = driver.execute_script("""
        const row = Array.from(document.querySelectorAll('#compare-table tbody tr')).find(tr =>
            tr.querySelector('th').textContent === arguments[0]);
        return Array.from(row.querySelectorAll('td')).slice(0, 2).map(td => td.textContent);""", PLANTED)
    if sides != ["12/20", "0/20"]:
        problems.append("the counts side by side are %s, not 12/20 and 0/20" % sides)
    # The mark stands on the column that fails more: the first, box-a/old, against box-b/new.
    marks = driver.execute_script("""
        return Array.from(document.querySelectorAll('#grid button .differs-mark')).map(m =>
            [Number(m.parentNode.dataset.row), Number(m.parentNode.dataset.col), m.title]);""")
    row = results.CHECKS.index(PLANTED)
    if [m[:2] for m in marks] != [[row, 0]] or "fails more often than box-b/new" not in marks[0][2]:
        problems.append("the grid's marks are %s: expected event-pulse's of box-a/old alone, failing more "
                        "often than box-b/new" % marks)
    return problems


def _tab_stops(driver):
    return driver.execute_script("""
        return Array.from(document.querySelectorAll('#grid button')).filter(b => b.tabIndex >= 0).length;""")


def by_keyboard(driver):
    """The grid is one tab stop: Tab reaches a cell, the arrow keys move in the grid, Tab leaves
    it; Enter opens a cell, with the focus on its runs and the cell marked expanded; Escape closes
    them and gives the focus back."""
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.keys import Keys
    driver.execute_script("document.getElementById('runs').hidden = true; document.activeElement.blur(); "
                          "window.scrollTo(0, 0);")
    problems = [] if _tab_stops(driver) == 1 else ["%d of the grid's cells are tab stops, not 1" % _tab_stops(driver)]
    for _ in range(40):
        ActionChains(driver).send_keys(Keys.TAB).perform()
        if driver.switch_to.active_element.get_attribute("data-row") is not None:
            break
    cell = driver.switch_to.active_element
    if cell.get_attribute("data-row") is None:
        return problems + ["the keyboard does not reach the grid's cells"]
    for key, want in ((Keys.ARROW_DOWN, ("1", "0")), (Keys.ARROW_RIGHT, ("1", "1")), (Keys.ARROW_UP, ("0", "1"))):
        driver.switch_to.active_element.send_keys(key)
        now = driver.switch_to.active_element
        if (now.get_attribute("data-row"), now.get_attribute("data-col")) != want:
            problems.append("an arrow key moved to %s, not %s" % ((now.get_attribute("data-row"),
                                                                   now.get_attribute("data-col")), want))
    if _tab_stops(driver) != 1:
        problems.append("after the arrow keys, %d cells are tab stops" % _tab_stops(driver))
    ActionChains(driver).send_keys(Keys.TAB).perform()
    if driver.switch_to.active_element.get_attribute("data-row") is not None:
        problems.append("Tab does not leave the grid")
    cell = driver.find_element("css selector", '#grid button[data-row="0"][data-col="1"]')
    cell.send_keys(Keys.ENTER)
    if driver.switch_to.active_element.get_attribute("id") != "runs":
        problems.append("Enter on a cell does not open its runs with the focus on them")
    if cell.get_attribute("aria-expanded") != "true" or cell.get_attribute("aria-controls") != "runs":
        problems.append("the open cell is not marked expanded, controlling the runs")
    driver.switch_to.active_element.send_keys(Keys.ESCAPE)
    if driver.find_element("id", "runs").is_displayed() or driver.switch_to.active_element != cell:
        problems.append("Escape does not close the runs and give the focus back to the cell")
    if cell.get_attribute("aria-expanded") != "false":
        problems.append("the closed cell is still marked expanded")
    return problems


def large_merge(opts):
    """20 machines x 3 Wines x 10 runs: every cell shown, no error, under a few MB."""
    base = os.path.join(opts["scratch"], "page-large")
    shutil.rmtree(base, ignore_errors=True)
    inputs = []
    for m in range(20):
        name = "box-%02d" % m
        folder = os.path.join(base, name)
        wines = [hand_made.wine(name, label, 10, {check: [(m + i) % 10 + 1] for i, check in enumerate(
            ["event-pulse", "apc-interrupts-alertable-wait"][:(m + w) % 3])}, folder=folder)
                 for w, label in enumerate(["bookworm", "trixie", "mine"])]
        hand_made.save(folder, hand_made.report([hand_made.machine(name, 10)], wines))
        inputs.append(folder)
    out = os.path.join(base, "merged")
    result = merge(inputs, out)
    page = os.path.join(out, "report.html")
    if not os.path.exists(page):
        return ["no merged report.html (exit %d): %s" % (result.status, result.stderr)]
    problems = []
    size = os.path.getsize(page)
    print("report.html: %d bytes" % size)
    if size > LARGEST:
        problems.append("report.html is %d bytes, over %d" % (size, LARGEST))
    with Browser() as browser:
        driver = browser.open(page)
        cells = len(grid_counts(driver))
        want = 20 * 3 * (len(results.CHECKS) + 1)  # machines x Wines x (checks and the result file)
        if cells != want:
            problems.append("%d cells in the grid, not %d" % (cells, want))
        problems += ["console: %s" % e for e in browser.errors()]
    return problems


# ---- text from outside ----

# What a custom Wine's --version, a command line, a problem or a FAIL line could hold.
HOSTILE_TEXTS = ["<!--<script>", "</script><script>alert(1)</script>", '<img src=x onerror="alert(2)">']


def hostile_text(field):
    return "%s %s" % (field, " ".join(HOSTILE_TEXTS))


def hostile_report(folder):
    """Two machines' worth of a report with the hostile texts in every field of free text."""
    m = hand_made.machine("box-x", 3)
    for key in ("kernel", "cpu", "kit_version", "made", "command"):
        setattr(m, key, hostile_text(key))
    m.notes, m.unavailable, m.problems = [hostile_text("note")], [hostile_text("unavailable")], []
    m.pipewire_releases = ["bookworm"]
    nasty = hand_made.wine("box-x", "nasty", 3, {"event-pulse": [2]}, folder=folder, version=hostile_text("version"),
                           problems=[hostile_text("problem")])
    nasty.launcher = hostile_text("launcher")
    nasty.run_results[1].failures["event-pulse"] = hostile_text("FAIL event-pulse")
    nasty.run_results[2].problems = [hostile_text("run problem")]
    plain = hand_made.wine("box-x", "plain", 3, folder=folder)
    cell = hand_made.grid_cell("box-x")
    cell.stdout, cell.expected, cell.exact = hostile_text("stdout"), hostile_text("expected"), False
    report = hand_made.report([m], [nasty, plain], [cell])
    report.absent = [model.Absent(name="gone", source=hostile_text("source"), reason=hostile_text("reason"))]
    return cases.finish(report)


def hostile_page(opts):
    """Every field of free text holds markup that would end the data island, open a comment, or
    run a script: the page's script still runs, nothing of the texts runs, and they show as text."""
    base = os.path.join(opts["scratch"], "page-hostile")
    shutil.rmtree(base, ignore_errors=True)
    report = hostile_report(base)
    page = os.path.join(base, "report.html")
    folders.write_whole(page, report_html.html(report))
    with Browser() as browser:
        driver = browser.open(page)
        problems = ["console: %s" % e for e in browser.errors()]
        summary = driver.find_element("id", "compare-summary").text
        if "rows differ beyond chance" not in summary:
            problems.append("the page's script did not run: the comparison says %r" % summary)
        try:
            problems.append("an alert came up: %r" % driver.switch_to.alert.text)
        except Exception:  # selenium's NoAlertPresentException: what must happen
            pass
        images = driver.execute_script("return document.querySelectorAll('img').length;")
        if images:
            problems.append("the page holds %d images made from the texts" % images)
        text = driver.find_element("tag name", "body").text
        for words in ("version", "command", "note", "problem", "stdout", "reason"):
            if hostile_text(words) not in text:
                problems.append("the %s is not shown as the text it is" % words)
        driver.execute_script("document.querySelector('#grid button[data-row=\"%d\"][data-col=\"0\"]').click();"
                              % results.CHECKS.index("event-pulse"))
        shown = [e.text for e in driver.find_elements("css selector", "#runs .fail-line")]
        if shown != [hostile_text("FAIL event-pulse")]:
            problems.append("the open cell shows the FAIL lines %s" % shown)
    return problems


def one_column(opts):
    """With one Wine column the page says there is nothing to compare, and compares nothing."""
    base = os.path.join(opts["scratch"], "page-one-column")
    shutil.rmtree(base, ignore_errors=True)
    only = hand_made.wine("box-1", "only", 4, hung=[2], folder=base)
    only.run_results[3] = model.RunRecord(run=4, status=None, hung=None, file=None, failures={},
                                          missing=list(results.CHECKS), figures={}, problems=[],
                                          cut="not run: the matrix's deadline of 60 s ran out")
    hand_made.save(base, hand_made.report([hand_made.machine("box-1", 4)], [only]))
    page = os.path.join(base, "report.html")
    report = trusted.load(os.path.join(base, "report.json"))
    folders.write_whole(page, report_html.html(report))
    with Browser() as browser:
        problems = seen_as_a_user(browser, page, hand_made.load(base))
        driver = browser.driver
        said = driver.find_element("id", "compare-summary").text
        if not said.startswith("Nothing to compare"):
            problems.append("with one column the comparison says %r" % said)
        if driver.find_elements("id", "compare-a"):
            problems.append("with one column the page offers columns to compare")
        # A run the deadline left unmade counts for nothing, and says so.
        driver.execute_script("document.querySelector('#grid button[data-row=\"%d\"][data-col=\"0\"]').click();"
                              % len(results.CHECKS))
        said = [e.text for e in driver.find_elements("css selector", "#runs-list li")]
        if len(said) != 4 or "not run: the matrix's deadline" not in said[3] or "hung" not in said[1]:
            problems.append("the result file's runs say %s" % said)
    return problems


def decisions(opts):
    """A matrix that ran until sure: each cell says its decision, and an open cell draws its
    confidence sequence as a band narrowing to it; the comparison it ran is shown."""
    base = os.path.join(opts["scratch"], "page-decisions")
    shutil.rmtree(base, ignore_errors=True)
    settings = model.UntilSure(target=0.1, max_runs=300, compare=["old", "new"], margin=0.1)
    wines = []
    for label, failing in (("old", range(1, 61, 3)), ("new", ())):
        entry = hand_made.wine("box-d", label, 60, {"event-pulse": list(failing)}, folder=base)
        for row in model.rows_for([entry]):
            k = len(list(failing)) if row == "event-pulse" else 0
            path = [[n, *stats.sequence(round(k * n / 60), n)] for n in (10, 20, 40, 60)]
            low, high = path[-1][1:]
            entry.decisions[row] = model.Decision(verdict=stats.decide(low, high, 0.1), runs=60, failed=k, low=low,
                                                  high=high, path=path)
        wines.append(entry)
    checks = {row: model.Compared(verdict="differs" if row == "event-pulse" else "same", runs=[60, 60],
                                  failed=[20 if row == "event-pulse" else 0, 0]) for row in model.rows_for(wines)}
    report = hand_made.report([hand_made.machine("box-d", 300, until_sure=settings)], wines,
                              comparisons=[model.Comparison(machine="box-d", a="old", b="new", margin=0.1,
                                                            checks=checks)])
    hand_made.save(base, report)
    page = os.path.join(base, "report.html")
    folders.write_whole(page, report_html.html(report))
    pulse = results.CHECKS.index("event-pulse")
    with Browser() as browser:
        problems = seen_as_a_user(browser, page, hand_made.load(base))
        driver = browser.driver
        said = {col: driver.find_element("css selector", '#grid button[data-row="%d"][data-col="%d"] .decided'
                                         % (pulse, col)).text for col in (0, 1)}
        if said != {0: "above 10 % after 60 runs", 1: "below 10 % after 60 runs"}:
            problems.append("the cells of event-pulse say %s" % said)
        driver.execute_script("document.querySelector('#grid button[data-row=\"%d\"][data-col=\"0\"]').click();"
                              % pulse)
        points = driver.execute_script("const p = document.querySelector('#band svg polygon');"
                                       "return p ? p.getAttribute('points').split(' ').length : 0;")
        if points != 2 * 4 + 2:
            problems.append("the band has %d points, not the 10 of four waves" % points)
        # Until sure, the mark is by the columns' confidence sequences, and says so; never Fisher's
        # test. It stands on the column that fails more, the first.
        mark = driver.execute_script("""
            const m = document.querySelector('#grid button[data-row="%d"][data-col="0"] .differs-mark');
            return m ? m.title : null;""" % pulse)
        if not mark or "confidence sequences" not in mark or "fails more often than box-d/new" not in mark:
            problems.append("event-pulse's mark in the first column says %r" % mark)
        axes = driver.execute_script("""
            document.querySelector('#grid button[data-row="%d"][data-col="0"]').click();
            return Array.from(document.querySelectorAll('#band text.axis')).map(t => t.textContent);""" % pulse)
        if axes != ["0 %", "10 %", "100 %", "0", "60 runs"]:
            problems.append("the band's axes say %s" % axes)
        rows = driver.execute_script("""
            return Array.from(document.querySelectorAll('table.comparison tbody tr.differs th')).map(t => t.textContent);""")
        if rows != ["event-pulse"]:
            problems.append("the comparison marks %s as differing" % rows)
        problems += ["console: %s" % e for e in browser.errors()]
    return problems


def windows_column(opts):
    """A Windows runner's column beside two Wine columns: its head says Windows and its version,
    and the comparison view sets it against a Wine column, marking the check that differs."""
    from selenium.webdriver.support.ui import Select
    base = os.path.join(opts["scratch"], "page-windows-column")
    shutil.rmtree(base, ignore_errors=True)
    wine, runner, out = (os.path.join(base, n) for n in ("wine", "runner", "merged"))
    hand_made.save(wine, hand_made.report([hand_made.machine("box-1", 20)], [
        hand_made.wine("box-1", "bookworm", 20, {PLANTED: range(1, 13)}, folder=wine),
        hand_made.wine("box-1", "trixie", 20, folder=wine)]))
    hand_made.runner_folder(runner, "box-win", 20)
    result = merge([wine, runner], out)
    page = os.path.join(out, "report.html")
    if not os.path.exists(page):
        return ["no merged report.html (exit %d): %s" % (result.status, result.stderr)]
    with Browser() as browser:
        problems = seen_as_a_user(browser, page, hand_made.load(out))
        driver = browser.driver
        head = driver.execute_script("return document.querySelectorAll('#grid thead th')[3].textContent;")
        if "box-win/windows-10.0.20348" not in head or "Windows 10.0.20348" not in head:
            problems.append("the runner's column head says %r" % head)
        Select(driver.find_element("id", "compare-a")).select_by_visible_text("box-win/windows-10.0.20348")
        Select(driver.find_element("id", "compare-b")).select_by_visible_text("box-1/bookworm")
        marked = driver.execute_script("""
            return Array.from(document.querySelectorAll('#compare-table tbody tr.differs th')).map(th => th.textContent);""")
        if marked != [PLANTED]:
            problems.append("Windows against box-1/bookworm marks %s, expected %s alone" % (marked, [PLANTED]))
        problems += ["console: %s" % e for e in browser.errors()]
    return problems


# ---- history.html ----

HOSTILE_VERSION = '<img src=x onerror="document.title=1">wine-10.0-9-g0000009'


def history_page(opts):
    """history.html of a made-up history (event-pulse begins to fail at night 12 of 20, and
    sem-churn-completed stops failing after night 8; one night's version holds markup): no
    console error, no script and nothing from elsewhere; its table of changes is
    history.json's, each linking to its timeline; each timeline has a dot for every point that
    observed the row, red where a run failed it, and its change's line between the two points
    it lies between; the markup shows as text. A screenshot is kept in the output folder
    (docs/history-page.png is made from it)."""
    from kit import series
    from matrix.records import history
    base = os.path.join(opts["scratch"], "page-history")
    shutil.rmtree(base, ignore_errors=True)

    def failing(n, _label, runs):
        made = {"sem-churn-completed": list(range(3, runs + 1, 3))} if n <= 8 else {}
        if n >= 12:
            made["event-pulse"] = list(range(10, runs + 1, 10))
        return made
    folders_in = series.history(os.path.join(base, "in"), 20, 60, failing=failing)
    data = hand_made.load(folders_in[8])
    data["wine"][0]["version"] = HOSTILE_VERSION
    with open(os.path.join(folders_in[8], "report.json"), "w") as f:
        json.dump(data, f)
    out = os.path.join(base, "out")
    result = hand_made.run_matrix(["history"] + folders_in + ["--out", out])
    if not os.path.exists(os.path.join(out, "history.html")):
        return ["no history.html (exit %d): %s" % (result.status, result.stderr)]
    made = history.load(os.path.join(out, "history.json"))
    want = sorted([("event-pulse", "worse", 11), ("sem-churn-completed", "better", 8)])
    if sorted((c.row, c.direction, c.after) for c in made.changes) != want:
        return ["the history's changes are %s, not %s" % ([(c.row, c.direction, c.after) for c in made.changes], want)]
    with Browser() as browser:
        driver = browser.open(os.path.join(out, "history.html"))
        problems = ["console: %s" % e for e in browser.errors()]
        found = driver.execute_script("""
            const rows = Array.from(document.querySelectorAll('#changes tbody tr')).map(tr => {
                const link = tr.querySelector('th a');
                const target = document.getElementById(link.getAttribute('href').slice(1));
                return [link.textContent, tr.children[2].textContent, target ? target.textContent : null];
            });
            const timelines = Array.from(document.querySelectorAll('#timelines h3')).map(h => {
                const svg = h.nextElementSibling;
                const dots = Array.from(svg.querySelectorAll('g.point circle')).map(c => c.getBoundingClientRect());
                const changes = Array.from(svg.querySelectorAll('line.change')).map(l => l.getBoundingClientRect().x);
                return [h.textContent, dots.length, svg.querySelectorAll('g.point.failed').length,
                        dots.map(d => d.x + d.width / 2), changes];
            });
            return {rows: rows, timelines: timelines, scripts: document.scripts.length,
                    images: document.images.length, outside: performance.getEntriesByType('resource').length,
                    text: document.body.textContent};""")
        if found["scripts"] or found["images"] or found["outside"]:
            problems.append("the page has %d scripts, %d images, %d resources from elsewhere" % (
                found["scripts"], found["images"], found["outside"]))
        rows = [(row, direction) for row, direction, _target in found["rows"]]
        if rows != [(model.case_name(c.row), "to " + c.direction) for c in made.changes]:
            problems.append("the table of changes shows %s" % rows)
        for row, _direction, target in found["rows"]:
            if target is None or not target.startswith(row):
                problems.append("%s's link leads to %r" % (row, target))
        for c in made.changes:
            timeline = next((t for t in found["timelines"] if t[0].startswith(model.case_name(c.row))), None)
            if timeline is None:
                problems.append("no timeline of %s" % c.row)
                continue
            _name, dots, red, xs, lines = timeline
            failed, runs, _places = made.lineage(c.lineage).series(c.row)
            if dots != len(runs) or red != sum(1 for x in failed if x):
                problems.append("%s's timeline: %d dots, %d red; its series %d points, %d with failures" % (
                    c.row, dots, red, len(runs), sum(1 for x in failed if x)))
            elif len(lines) != 1 or not xs[c.after - 1] < lines[0] < xs[c.after]:
                problems.append("%s's change line at %s, not between its points at %.0f and %.0f" % (
                    c.row, lines, xs[c.after - 1], xs[c.after]))
        if HOSTILE_VERSION not in found["text"]:
            problems.append("the version with markup does not show as its text")
        browser_shot(driver, os.path.join(base, "history-page.png"), until="timelines")
        print("screenshot: %s" % os.path.join(base, "history-page.png"))
    return problems


CASES = {"page-history": history_page, "page-quick-matrix": quick_matrix, "page-windows-column": windows_column, "page-hand-made-merge": hand_made_merge, "page-large-merge": large_merge,
         "page-hostile-text": hostile_page, "page-one-column": one_column, "page-decisions": decisions}

if __name__ == "__main__":
    sys.exit(harness.main_for(CASES, labels=lambda name: "browser,matrix" if name == "page-quick-matrix" else
                              "browser"))
