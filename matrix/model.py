"""The matrix's model: what a report holds, made by the runners (wine_side,
pipewire_side) and read by the writers (markdown, junit, plot, page) and the
merge. It runs nothing and imports no runner.

A report holds one or more machines; a run of the matrix makes a report of
one, a merge one of several, in the same form (report.json):

    kind, format   what the file is
    catalogue      the checker's checks and their line numbers
    machines       where each part was made (machine.py) and how: the
                   command, runs, jobs, time limit, PipeWire releases, notes,
                   what was unavailable; "source" is the folder the report
                   came from
    wine           one entry per machine and Wine: counts, figures, the
                   Wine's own problems and every run's record; "skipped" when
                   it could not run
    pipewire       one cell per machine and pairing; "skipped" likewise
    absent         builders whose folder held no report (a merge may name them)
    totals         tests, failures and skipped of the test cases (suites())

Every verdict is a test case (suites()): each check of each run, each run's
result file, each Wine's own problems, each PipeWire cell, each absent
builder. The totals, report.xml and the exit status all come from them.
"""

import json
import os
import statistics

from kit import folders, results

KIND = "dravlet-tessolin version matrix"
FORMAT = 2
TITLE = "dravlet and tessolin across releases"
CATALOGUE = results.CATALOGUE
CHECKS = results.CHECKS
FIGURES = results.FIGURES


def shown(text):
    """Text for a reader: bytes of a command line or a path that are not UTF-8
    (kept by Python as lone surrogates) shown as \\xNN."""
    return text.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")


def new_report(machines):
    return {"kind": KIND, "format": FORMAT, "catalogue": [list(c) for c in CATALOGUE], "machines": machines,
            "wine": [], "pipewire": [], "absent": [], "totals": None}


def finish(report):
    """The report with its totals, counted once before anything is written."""
    report["totals"] = totals(report)
    return report


# ---- the Wine side ----

def run_record(n, path, out, status, hung=None, started=True):
    """Run n's record, from its result file at path (read once) and its exit
    status: None when it did not end by itself, because it hung (hung says
    how it was ended), it was under way when its Wine's sandbox ended, or it
    never started (started False)."""
    run = results.read(path, status)
    if hung is not None:
        problems = [hung]
    elif not started:
        problems = ["never started: the Wine had stopped (see its own problems)"]
    elif status is None:
        problems = ["the run did not finish"]
    else:
        problems = run.problems
    return {
        "run": n,
        "status": status,
        "hung": hung,
        "file": os.path.relpath(path, out) if os.path.exists(path) else None,
        "failures": run.failures,
        "missing": run.missing,
        "figures": run.figures,
        "problems": problems,
    }


def passed(record):
    """How many checks a run passed."""
    return len(CHECKS) - len(record["failures"]) - len(record["missing"])


# The readers' grid: a row per check, and one for each run's result file as a whole.
RESULT_FILE = "result file"
ROWS = CHECKS + [RESULT_FILE]


def failed(record, row):
    """Whether a run failed a row of the grid: a check with a FAIL line or no
    line at all, or the result file with a problem (it hung, was cut short,
    is not whole)."""
    if row == RESULT_FILE:
        return bool(record["problems"])
    return row in record["failures"] or row in record["missing"]


def failed_runs(entry, row):
    """The numbers of a Wine's runs that failed a row of the grid."""
    return [r["run"] for r in entry["run_results"] if failed(r, row)]


def row_counts(entry, row):
    """(failed runs, runs) of a row of the grid under a Wine."""
    return len(failed_runs(entry, row)), len(entry["run_results"])


def per_run(records, key):
    """A figure's values over the runs that gave it."""
    return [r["figures"][key] for r in records if key in r["figures"]]


def _spread(values):
    if not values:
        return {"min": None, "median": None, "max": None}
    return {"min": min(values), "median": statistics.median(values), "max": max(values)}


def wine_entry(machine, label, launcher, where, version, runs, records, problems):
    """A Wine's entry: runs asked for, the records of those that started, and
    the Wine's own problems (its version, its prefix, its server)."""
    return {
        "machine": machine,
        "label": label,
        "launcher": launcher,
        "where": where,
        "version": version,
        "runs": runs,
        "exit_statuses": [r["status"] for r in records],
        "checks": {name: sum(1 for r in records if name not in r["failures"] and name not in r["missing"])
                   for name in CHECKS},
        "figures": {key: _spread(per_run(records, key)) for key in FIGURES},
        "problems": problems,
        "run_results": records,
        "skipped": None,
    }


def skipped_wine(machine, label, launcher, where, reason):
    """The entry of a Wine that could not run."""
    return dict(wine_entry(machine, label, launcher, where, None, 0, [], []), skipped=reason)


def column(entry):
    """A Wine's column: machine/label."""
    return "%s/%s" % (entry["machine"], entry["label"])


def ran(report):
    """The Wines that ran."""
    return [w for w in report["wine"] if not w.get("skipped")]


def notes(report):
    """(machine, note) for every machine: what was unavailable, then its notes."""
    return ([(m["name"], "unavailable: %s" % u) for m in report["machines"] for u in m["unavailable"]] +
            [(m["name"], n) for m in report["machines"] for n in m["notes"]])


def wine_right(entry):
    """Every run of the Wine ended by itself, passed every check with a whole
    file, and the Wine had no problem of its own."""
    return not entry["problems"] and all(
        not r["problems"] and not r["failures"] and not r["missing"] and r["status"] == 0
        for r in entry["run_results"]) and len(entry["run_results"]) == entry["runs"]


# ---- the PipeWire side ----

def cell(machine, client, daemon, result=None, problem=None):
    """One pairing's cell. client and daemon are (release, upstream version)
    pairs, daemon None for client mode; result is what tessolin did
    (procs.Result), or problem says why it has none (it hung, its daemon did
    not come up)."""
    expected = "client=%s\n" % client[1]
    if daemon is not None:
        expected += "daemon=%s\n" % daemon[1]
    entry = {
        "machine": machine,
        "client_release": client[0],
        "client": client[1],
        "daemon_release": daemon[0] if daemon else None,
        "daemon": daemon[1] if daemon else None,
        "mode": "full" if daemon else "client",
        "status": result.status if result else None,
        "stdout": result.stdout if result else "",
        "stderr": result.stderr if result else "",
        "expected": expected,
        "problem": problem,
        "skipped": None,
    }
    entry["exact"] = result is not None and result.status == 0 and result.stdout == expected and not result.stderr
    return entry


def skipped_cell(machine, client, daemon, reason):
    """A pairing that could not run; client and daemon are (release, version or None)."""
    entry = cell(machine, client, daemon, problem=reason)
    entry.update(expected=None, exact=None, skipped=reason)
    return entry


# ---- test cases ----

def _run_cases(w):
    """(name, failure message or None, details) for each check and the result file of each run."""
    for run in w["run_results"]:
        n = run["run"]
        kept = run["file"] or "no result file was kept"
        for name in CHECKS:
            if name in run["failures"]:
                yield "%s (run %d)" % (name, n), run["failures"][name], "kept: %s" % kept
            elif name in run["missing"]:
                why = "no line for this check" + (" (the run hung)" if run["hung"] else "")
                yield "%s (run %d)" % (name, n), why, "kept: %s" % kept
            else:
                yield "%s (run %d)" % (name, n), None, None
        if run["problems"]:
            yield "result-file (run %d)" % n, run["problems"][0], "kept: %s\n%s" % (kept, "\n".join(run["problems"]))
        else:
            yield "result-file (run %d)" % n, None, None


def cell_name(c):
    client = "client %s %s" % (c["client_release"], c["client"] or "?")
    if c["mode"] == "client":
        return "%s, client mode" % client
    return "%s, daemon %s %s" % (client, c["daemon_release"], c["daemon"] or "?")


def _cell_case(classname, c):
    if c.get("skipped"):
        return classname, cell_name(c), "skipped", c["skipped"], None
    if c["exact"]:
        return classname, cell_name(c), "passed", None, None
    if c.get("problem"):
        return classname, cell_name(c), "failed", c["problem"], c["problem"]
    details = "expected:\n%sprinted (exit status %s):\n%s%s" % (
        c["expected"], c["status"], c["stdout"], ("standard error:\n" + c["stderr"]) if c["stderr"] else "")
    return (classname, cell_name(c), "failed",
            "expected %r, printed %r (exit status %s)" % (c["expected"], c["stdout"], c["status"]), details)


def wine_suite_name(w):
    return "%s %s" % (column(w), w["version"] or "(no version)")


def pipewire_suite_name(machine):
    """The PipeWire grid's suite: no Wine's label can make this name (a label
    holds no blank), nor its class name (a Wine's is machine/wine/label)."""
    return "%s: PipeWire grid" % machine


def suites(report):
    """The report as test suites: (machine record, suite name, properties, cases);
    each case is (classname, name, outcome, message, details), outcome "passed",
    "failed" or "skipped"."""
    for m in report["machines"]:
        properties = [(key, m[key]) for key in ("kernel", "cpu", "cores", "kit_version", "dravlet_sha256",
                                                 "made", "command", "runs", "jobs", "run_timeout")
                      if m.get(key) is not None]
        for w in (w for w in report["wine"] if w["machine"] == m["name"]):
            classname = "%s/wine/%s" % (m["name"], w["label"])
            if w.get("skipped"):
                yield (m, "%s (unavailable)" % column(w), properties,
                       [(classname, "wine %s" % w["label"], "skipped", w["skipped"], None)])
                continue
            problems = w["problems"]
            cases = [(classname, "wine %s" % w["label"], "failed" if problems else "passed",
                      problems[0] if problems else None, "\n".join(problems) or None)]
            cases += [(classname, name, "failed" if message else "passed", message, details)
                      for name, message, details in _run_cases(w)]
            yield m, wine_suite_name(w), properties, cases
        cells = [c for c in report["pipewire"] if c["machine"] == m["name"]]
        if cells:
            classname = "%s/pipewire" % m["name"]
            yield m, pipewire_suite_name(m["name"]), properties, [_cell_case(classname, c) for c in cells]
    absent = report.get("absent") or []
    if absent:
        cases = [("absent", a["name"], "failed", a["reason"], "%s: %s" % (a["source"], a["reason"])) for a in absent]
        yield {"name": "absent"}, "builders without a report", [], cases


def counts(cases):
    """How many cases, how many failed and how many were skipped, under the names
    JUnit gives them."""
    return dict(tests=len(cases), failures=sum(1 for case in cases if case[2] == "failed"),
                skipped=sum(1 for case in cases if case[2] == "skipped"))


def totals(report):
    return counts([case for _, _, _, cases in suites(report) for case in cases])


def came_out_right(report):
    """No test case failed: every Wine, run and PipeWire cell that could run
    came out right, and every builder reported."""
    return report["totals"]["failures"] == 0


# ---- report.json ----

def save(path, report):
    folders.write_whole(path, json.dumps(report, indent=1) + "\n")


def load(path):
    """The report at path (OSError, ValueError when it cannot be read)."""
    with open(path, encoding="utf-8") as f:
        return json.load(f)
