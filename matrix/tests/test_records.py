"""What a run says of each check, as every reader takes it: a check whose tries proved nothing
(its FAIL line and the unproved line after it) is neither passed nor failed, and a timed check
that a run under a load condition failed for the time alone is not judged there, while one it
failed otherwise is a failure. Each case is a result file, or a column of runs, and what the
readers must make of it: the result file's reading, the row's count, its verdict, report.md's
cell and the JUnit case.

    test_records.py CASE
"""

import re
import sys

import harness
from kit import results
from matrix.records import cases, model, queries, trusted
from matrix.writers import report_md

PULSE = "event-pulse"
TIMED = "timeout-5ms-sane"
KEY, LOW, HIGH = model.WINDOW


def file_with(failing=(), unproved=(), figure=51):
    return results.text(failing, {KEY: figure}, unproved=unproved).encode()


def misplaced_unproved():
    """An unproved line that follows no FAIL line of its check."""
    lines = results.text((), {KEY: 51}).splitlines()
    i = lines.index("ok %s" % PULSE)
    return ("\n".join(lines[:i + 1] + [results.record("unproved", PULSE)] + lines[i + 1:]) + "\n").encode()


# Result files: (bytes, outcome of event-pulse, whether the file has problems, unproved checks).
FILES = {
    "file-unproved": (file_with(unproved=[PULSE]), "unproved", False, [PULSE]),
    "file-failed": (file_with(failing=[PULSE]), "FAIL", False, []),
    "file-unproved-after-another-check": (misplaced_unproved(), "ok", True, []),
    "file-unproved-after-its-fail-and-another": (file_with(failing=[PULSE], unproved=["apc-interrupts-alertable-wait"]),
                                                 "FAIL", False, ["apc-interrupts-alertable-wait"]),
}


def read_file(case):
    data, outcome, bad, unproved = case
    run = results.Run(data, status=data.count(b"\nFAIL "))
    problems = []
    if run.outcomes.get(PULSE) != outcome:
        problems.append("event-pulse read as %r, expected %r" % (run.outcomes.get(PULSE), outcome))
    if bool(run.problems) != bad:
        problems.append("problems %s, expected %s" % (run.problems, "some" if bad else "none"))
    if sorted(run.unproved) != sorted(unproved):
        problems.append("unproved %s, expected %s" % (run.unproved, unproved))
    if PULSE in run.unproved and PULSE in run.failures:
        problems.append("event-pulse both failed and unproved")
    return problems


def record(n, failing=(), unproved=(), figure=51):
    said = results.Run(file_with(failing, unproved, figure), status=len(failing) + len(unproved))
    return model.RunRecord.of_file(said, run=n, status=len(failing) + len(unproved), hung=None, file=None,
                                   problems=said.problems)


def column(records, condition=None):
    stress = model.Stress(condition=condition, applied=True) if condition else None
    return model.WineEntry(machine="box", label="wine", launcher="/usr/bin/wine", where="host", version="wine-8.0",
                           runs=len(records), problems=[], run_results=records, skipped=None, stress=stress)


def report_of(entry):
    report = model.new_report([model.Machine(
        name="box", kernel="6.1", cpu="made", cores=2, kit_version="1.0.0", dravlet_sha256=None,
        made="2026-12-14 12:00 UTC", command="made", runs=len(entry.run_results), jobs=1, run_timeout=600,
        pipewire_releases=[], unavailable=[], notes=[], source=".")])
    report.wine = [entry]
    trusted.holds(report)
    return cases.finish(report)


# Columns: (runs, load condition, row, its count (failed, observed, unproved, excused), its
# verdict, words its report.md cell holds, its JUnit outcome).
COLUMNS = {
    # An unproved run counts for nothing: not a failure, not a pass.
    "column-unproved-run": ([record(1), record(2, unproved=[PULSE]), record(3)], None, PULSE,
                            (0, 2, 1, 0), "passed", "0/2, 1 unproved", "passed"),
    "column-every-run-unproved": ([record(1, unproved=[PULSE]), record(2, unproved=[PULSE])], None, PULSE,
                                  (0, 0, 2, 0), "unseen", "0/0, 2 unproved", "skipped"),
    "column-unproved-beside-a-failure": ([record(1, failing=[PULSE]), record(2, unproved=[PULSE])], None, PULSE,
                                         (1, 1, 1, 0), "failed", "1/1, 1 unproved", "failed"),
    # Under a load condition only the time is excused: waits that took too long.
    "load-waits-too-long": ([record(1), record(2, failing=[TIMED], figure=HIGH + 1)], "one-core", TIMED,
                            (0, 1, 0, 1), "passed", "0/1, 1 slow under load, not judged", "passed"),
    "load-every-run-too-long": ([record(1, failing=[TIMED], figure=900)], "crowd=4", TIMED,
                                (0, 0, 0, 1), "unjudged", "0/0, 1 slow under load, not judged", "skipped"),
    # A figure inside the window with a failure is a wrong wait result; below it, waits that
    # ended too soon: no load explains either.
    "load-wrong-wait-result": ([record(1, failing=[TIMED], figure=51)], "one-core", TIMED,
                               (1, 1, 0, 0), "failed", "**1/1", "failed"),
    "load-waits-too-short": ([record(1, failing=[TIMED], figure=LOW - 1)], "chaos", TIMED,
                             (1, 1, 0, 0), "failed", "**1/1", "failed"),
    "load-at-the-window-top": ([record(1, failing=[TIMED], figure=HIGH)], "one-core", TIMED,
                                 (1, 1, 0, 0), "failed", "**1/1", "failed"),
    # Without a load condition the time is not excused either.
    "no-load-waits-too-long": ([record(1, failing=[TIMED], figure=HIGH + 1)], None, TIMED,
                               (1, 1, 0, 0), "failed", "**1/1", "failed"),
}


def read_column(case):
    runs, condition, row, want, verdict, cell, outcome = case
    entry = column(runs, condition)
    report = report_of(entry)
    c = queries.count(entry, row)
    problems = []
    if (c.failed, c.runs, c.unproved, c.excused) != want:
        problems.append("count %s, expected failed, observed, unproved, excused %s" % (c, want))
    if queries.row_verdict(report, entry, row) != verdict:
        problems.append("verdict %s, expected %s" % (queries.row_verdict(report, entry, row), verdict))
    # The grid's row: the last of report.md's tables, after the failures by check.
    line = [line for line in report_md.text(report).splitlines() if line.startswith("| %s |" % row)][-1]
    if cell not in line:
        problems.append("report.md's row %r lacks %r" % (line, cell))
    case_of = cases.row_case(report, entry, row)
    if case_of.outcome != outcome:
        problems.append("JUnit case %s, expected %s (%s)" % (case_of.outcome, outcome, case_of.message))
    if entry.right() != (verdict != "failed" and not any(r.unproved for r in runs)):
        problems.append("the column is%s right" % ("" if entry.right() else " not"))
    return problems


def records_refused():
    """A record may not call a check both failed and unproved, nor unproved twice."""
    problems = []
    for failures, unproved in (({PULSE: "FAIL event-pulse (line 165, lasterr 0)"}, [PULSE]), ({}, [PULSE, PULSE])):
        r = record(1)
        r.failures, r.unproved = failures, unproved
        try:
            report_of(column([r]))
            problems.append("a record with failures %s and unproved %s was taken" % (list(failures), unproved))
        except model.BadReport as e:
            if not re.search("unproved", str(e)):
                problems.append("refused, but not for its unproved checks: %s" % e)
    return problems


CASES = dict({name: (lambda c=case: read_file(c)) for name, case in FILES.items()},
             **{name: (lambda c=case: read_column(c)) for name, case in COLUMNS.items()},
             **{"record-unproved-and-failed": records_refused})

if __name__ == "__main__":
    sys.exit(harness.main_for({name: (lambda options, f=f: f()) for name, f in CASES.items()}))
