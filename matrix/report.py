"""The matrix's report: report.json for tools, report.md for people, the test
cases that report.xml (junit.py) and the totals are made of, and the summary
printed at the end of a run.

A report holds one or more machines; a run of the matrix makes a report of
one, a merge (merge.py) one of several, in the same form:

    kind, format       what the file is
    catalogue          the checker's checks and their line numbers
    machines           where each part was made (machine.py) and how: the
                       command, runs, jobs, PipeWire releases, notes, what was
                       unavailable; "source" is the folder the report came from
    wine               one entry per machine and Wine: counts, figures and every
                       run's result (run_results); "skipped" when it could not run
    pipewire           one cell per machine and pairing; "skipped" likewise
    totals             tests, failures and skipped of the test cases below
"""

import json
import os

import wine_side

KIND = "dravlet-tessolin version matrix"
FORMAT = 1
TITLE = "dravlet and tessolin across releases"


def new(machines, catalogue):
    return {"kind": KIND, "format": FORMAT, "catalogue": [list(c) for c in catalogue], "machines": machines,
            "wine": [], "pipewire": [], "totals": None}


def column(entry):
    """A Wine's column: machine/label."""
    return "%s/%s" % (entry["machine"], entry["label"])


def ran(report):
    """The Wines that ran."""
    return [w for w in report["wine"] if not w.get("skipped")]


# ---- test cases ----

def _run_cases(w):
    """(name, failure message or None, details) for each check and the result file of each run."""
    for run in w["run_results"]:
        n = run["run"]
        kept = run["file"] or "no result file was kept"
        for name in wine_side.CHECKS:
            if name in run["failures"]:
                yield "%s (run %d)" % (name, n), run["failures"][name], "kept: %s" % kept
            elif name in run["missing"]:
                yield "%s (run %d)" % (name, n), "no line for this check", "kept: %s" % kept
            else:
                yield "%s (run %d)" % (name, n), None, None
        if run["problems"]:
            yield "result-file (run %d)" % n, run["problems"][0], "kept: %s\n%s" % (kept, "\n".join(run["problems"]))
        else:
            yield "result-file (run %d)" % n, None, None


def _cell_name(c):
    client = "client %s %s" % (c["client_release"], c["client"] or "?")
    if c["mode"] == "client":
        return "%s, client mode" % client
    return "%s, daemon %s %s" % (client, c["daemon_release"], c["daemon"] or "?")


def suites(report):
    """The report as test suites: (machine record, suite name, properties, cases);
    each case is (classname, name, outcome, message, details), outcome "passed",
    "failed" or "skipped". report.xml and the totals are made of these alone."""
    for m in report["machines"]:
        properties = [(key, m[key]) for key in ("kernel", "cpu", "cores", "kit_version", "dravlet_sha256",
                                                 "made", "command", "runs", "jobs") if m.get(key) is not None]
        for w in (w for w in report["wine"] if w["machine"] == m["name"]):
            classname = "%s.%s" % (m["name"], w["label"])
            if w.get("skipped"):
                yield (m, "%s (unavailable)" % column(w), properties,
                       [(classname, "wine %s" % w["label"], "skipped", w["skipped"], None)])
                continue
            cases = [(classname, name, "failed" if message else "passed", message, details)
                     for name, message, details in _run_cases(w)]
            yield m, "%s %s" % (column(w), w["version"] or "(no version)"), properties, cases
        cells = [c for c in report["pipewire"] if c["machine"] == m["name"]]
        if cells:
            cases = []
            for c in cells:
                if c.get("skipped"):
                    cases.append(("%s.pipewire" % m["name"], _cell_name(c), "skipped", c["skipped"], None))
                elif c["exact"]:
                    cases.append(("%s.pipewire" % m["name"], _cell_name(c), "passed", None, None))
                else:
                    details = "expected:\n%sprinted (exit status %s):\n%s%s" % (
                        c["expected"], c["status"], c["stdout"], ("standard error:\n" + c["stderr"]) if c["stderr"]
                        else "")
                    cases.append(("%s.pipewire" % m["name"], _cell_name(c), "failed",
                                  "expected %r, printed %r (exit status %s)" % (c["expected"], c["stdout"],
                                                                               c["status"]), details))
            yield m, "%s/pipewire" % m["name"], properties, cases


def counts(cases):
    """How many cases, how many failed and how many were skipped, under the names
    JUnit gives them."""
    return dict(tests=len(cases), failures=sum(1 for case in cases if case[2] == "failed"),
                skipped=sum(1 for case in cases if case[2] == "skipped"))


def totals(report):
    return counts([case for _, _, _, cases in suites(report) for case in cases])


# ---- report.json ----

def write_json(path, report):
    report["totals"] = totals(report)
    with open(path + ".tmp", "w") as f:
        json.dump(report, f, indent=1, sort_keys=False)
        f.write("\n")
    os.rename(path + ".tmp", path)


# ---- report.md ----

def _number(value):
    if value is None:
        return "-"
    return "%g" % value


def _count_cell(count, runs):
    """A pass count; anything short of every run stands out."""
    text = "%d/%d" % (count, runs)
    return text if count == runs else "**%s** ✗" % text


def _machines_table(report):
    lines = ["| machine | kernel | CPU | cores | kit | dravlet.exe SHA-256 | made | runs per Wine |",
             "|---|---|---|---|---|---|---|---|"]
    for m in report["machines"]:
        at_once = "alone" if m["jobs"] == 1 else "%d at once" % m["jobs"]
        lines.append("| %s | %s | %s | %s | %s | `%s` | %s | %d, %s |" % (
            m["name"], m["kernel"], m["cpu"], m["cores"], m["kit_version"], (m["dravlet_sha256"] or "-")[:16],
            m["made"], m["runs"], at_once))
    return lines


def _failures_by_check(wines):
    """Per check: the failed runs over every machine and Wine, and where."""
    lines = ["## Failures by check, over all runs", "",
             "| check | failed runs | where |", "|---|---|---|"]
    total = sum(w["runs"] for w in wines)
    for name in wine_side.CHECKS:
        where, failed = [], 0
        for w in wines:
            runs = [r["run"] for r in w["run_results"] if name in r["failures"] or name in r["missing"]]
            failed += len(runs)
            if runs:
                where.append("%s run%s %s" % (column(w), "s" if len(runs) > 1 else "", ", ".join(map(str, runs))))
        count = "%d of %d" % (failed, total)
        lines.append("| %s | %s | %s |" % (name, "**%s** ✗" % count if failed else count, "; ".join(where) or "-"))
    return lines


def _pass_table(wines):
    lines = ["## Wine: runs in which each check passed", ""]
    lines.append("| check | " + " | ".join("%s<br>%s" % (column(w), w["version"]) for w in wines) + " |")
    lines.append("|---|" + "---|" * len(wines))
    for name in wine_side.CHECKS:
        lines.append("| %s | %s |" % (name, " | ".join(_count_cell(w["checks"][name], w["runs"]) for w in wines)))
    zero = [sum(1 for s in w["exit_statuses"] if s == 0) for w in wines]
    lines.append("| exit status 0 | %s |" % " | ".join(_count_cell(z, w["runs"]) for z, w in zip(zero, wines)))
    problems = [(column(w), p) for w in wines for p in w["problems"]]
    if problems:
        lines += ["", "Result files that are not as they must be:", ""]
        lines += ["- %s %s" % (where, p.replace("\n", " ")) for where, p in problems]
    return lines


def _figures_table(m, wines):
    lines = ["## %s: figures over the runs (min / median / max)" % m["name"], ""]
    if m["jobs"] > 1:
        lines += ["%d runs at once: these figures do not compare with those of runs alone." % m["jobs"], ""]
    lines.append("| figure | " + " | ".join(column(w) for w in wines) + " |")
    lines.append("|---|" + "---|" * len(wines))
    for key in wine_side.FIGURES:
        cells = []
        for w in wines:
            spread = w["figures"][key]
            cells.append(" / ".join(_number(spread[k]) for k in ("min", "median", "max")))
        lines.append("| %s | %s |" % (key, " | ".join(cells)))
    return lines


def _grid_cell(entry):
    if entry is None or entry.get("skipped"):
        return "unavailable"
    if not entry["exact"]:
        return "**WRONG** ✗ (see below)"
    return "✓ `%s`" % entry["stdout"].strip().replace("\n", " ")


def _pipewire_grid(m, cells):
    releases = m["pipewire_releases"]
    full = {(c["client_release"], c["daemon_release"]): c for c in cells if c["mode"] == "full"}
    client = {c["client_release"]: c for c in cells if c["mode"] == "client"}
    versions = {c["client_release"]: c["client"] for c in cells if c["client"]}
    daemons = {c["daemon_release"]: c["daemon"] for c in cells if c["mode"] == "full" and c["daemon"]}
    lines = ["## %s: PipeWire, tessolin in a client release against a daemon release" % m["name"], ""]
    lines.append("| client ↓ · daemon → | " + " | ".join("%s %s" % (d, daemons.get(d, "?")) for d in releases)
                 + " | client mode |")
    lines.append("|---|" + "---|" * (len(releases) + 1))
    for c in releases:
        row = ["%s %s" % (c, versions.get(c, "?"))]
        row += [_grid_cell(full.get((c, d)) if d else client.get(c)) for d in releases + [None]]
        lines.append("| " + " | ".join(row) + " |")
    wrong = [c for c in cells if not c.get("skipped") and not c["exact"]]
    if wrong:
        lines += ["", "Cells that are not exact:", ""]
        for c in wrong:
            lines.append("- %s client, %s: status %s, expected %r, stdout %r, stderr %r" %
                         (c["client_release"], c["daemon_release"] or "client mode", c["status"], c["expected"],
                          c["stdout"], c["stderr"]))
    return lines


def markdown(report):
    wines = ran(report)
    several = len(report["machines"]) > 1
    lines = ["# %s" % TITLE, ""]
    lines += _machines_table(report) + [""]
    for m in report["machines"]:
        lines.append("- %s%s: `%s`; the checker ran %s under each Wine, in its one prefix%s." %
                     (m["name"], " (from %s)" % m["source"] if several and m.get("source") else "", m["command"],
                      "alone" if m["jobs"] == 1 else "%d at once" % m["jobs"],
                      "" if m["jobs"] == 1 else ": the figures of runs side by side do not compare with those "
                      "of runs alone"))
    lines.append("")
    t = report["totals"] or totals(report)
    lines += ["%(tests)d test cases: %(failures)d failed, %(skipped)d skipped." % t, ""]
    if wines:
        lines += _failures_by_check(wines) + [""] + _pass_table(wines) + [""]
    for m in report["machines"]:
        own = [w for w in wines if w["machine"] == m["name"]]
        if own:
            lines += _figures_table(m, own) + [""]
        cells = [c for c in report["pipewire"] if c["machine"] == m["name"]]
        if cells:
            lines += _pipewire_grid(m, cells) + [""]
    notes = [(m["name"], "unavailable: %s" % u) for m in report["machines"] for u in m["unavailable"]]
    notes += [(m["name"], n) for m in report["machines"] for n in m["notes"]]
    if notes:
        lines += ["## Notes", ""] + ["- %s: %s" % note for note in notes] + [""]
    return "\n".join(lines)


def write_markdown(path, report):
    with open(path + ".tmp", "w") as f:
        f.write(markdown(report))
    os.rename(path + ".tmp", path)


# ---- the end of a run ----

def summary(report):
    """A few lines for the end of the run."""
    lines = []
    for w in report["wine"]:
        if w.get("skipped"):
            lines.append("wine %-10s unavailable: %s" % (w["label"], w["skipped"]))
            continue
        clean = sum(1 for status in w["exit_statuses"] if status == 0)
        medians = [w["figures"][k]["median"] for k in wine_side.FIGURES]
        lines.append("wine %-10s %-34s %2d/%-2d runs 27/27   medians: %s ms, %s round trips/s, %s pairs/s%s" %
                     (w["label"], w["version"], clean, w["runs"], *(_number(m) for m in medians),
                      "" if wine_side.came_out_right(w) else "   <- NOT ALL RIGHT"))
    cells = [c for c in report["pipewire"] if not c.get("skipped")]
    if report["pipewire"]:
        full = [c for c in cells if c["mode"] == "full"]
        client = [c for c in cells if c["mode"] == "client"]
        skipped = len(report["pipewire"]) - len(cells)
        lines.append("pipewire: %d/%d pairs exact, %d/%d client mode exact%s" %
                     (sum(c["exact"] for c in full), len(full), sum(c["exact"] for c in client), len(client),
                      ", %d cells unavailable" % skipped if skipped else ""))
    t = report["totals"] or totals(report)
    lines.append("test cases: %(tests)d, %(failures)d failed, %(skipped)d skipped" % t)
    return lines


def came_out_right(report):
    """Every Wine and every PipeWire cell that could run came out right."""
    return all(wine_side.came_out_right(w) for w in ran(report)) and \
        all(c["exact"] for c in report["pipewire"] if not c.get("skipped"))
