"""Every verdict of a report as a test case: the totals, report.xml and the
exit status all come from these.

One suite per column (machine/label), named stably so that a CI's test
history can follow a check across pipelines: the Wine itself ("wine
bookworm": its version, its prefix, its server), then one case per row of
the grid, named after the check ("event-pulse", and "result-file" for each
run's result file as a whole), and the probes' rows apart, in their own class
("machine/label/probes": each probe, and "probes-result-file"), failing when the check failed in any run,
whatever a decision says, its counts, bounds and decision in the message and
the failing runs' lines in the case's output; skipped while, until sure, no
run failed it and it is not yet decided. One
suite per comparison (differs fails, the same passes), one per machine's
PipeWire grid (a case per cell), one for the matrix's own problems (its
deadline), one for builders without a report. A Wine, a row or a cell that
could not run, or that no run observed, is a skipped case with the reason.

A report of 20 builders x 3 Wines x 300 runs is 1,740 cases of these, where a
case per run and check would be half a million: past what a CI's test view
holds (GitLab's: 500,000 cases and 250,000 XML objects a report).
"""

import typing
from typing import NamedTuple

from . import model, queries, view


class Case(NamedTuple):
    """One test case: outcome "passed", "failed" or "skipped"; message: the
    failure's or the skip's one line; details: more, for a failure; output:
    what the case's runs said (JUnit's system-out)."""
    classname: str
    name: str
    outcome: str
    message: typing.Optional[str] = None
    details: typing.Optional[str] = None
    output: typing.Optional[str] = None


class Suite(NamedTuple):
    hostname: str
    made: typing.Optional[str]
    name: str
    properties: list
    cases: list


def _failed(classname, name, problems):
    return Case(classname=classname, name=name, outcome="failed", message=problems[0], details="\n".join(problems))


def row_case(report, w, row):
    """The case of one row of the grid under a Wine."""
    classname = w.column + ("/probes" if model.is_probe_row(row) else "")
    name = model.case_name(row)
    c = queries.count(w, row)
    said = "%s (%s %s)" % (view.count_said(c), queries.method_words(report, w),
                           view.bounds_text(queries.bounds(report, w, row)))
    decision = w.decisions.get(row)
    settings = queries.until_sure(report, w)
    if decision is not None and settings is not None:
        said = "%s; %s" % (view.decision_text(decision, settings.target), said)
    if c.failed and row in model.MEASURES_THE_MACHINE:
        failing = queries.failed_runs(w, row)
        key = model.FIGURE_OF[row]
        said = "%s; %s" % (said, view.measured_text((key, [r.figures[key] for r in w.run_results
                                                          if r.run in failing and key in r.figures])))
    verdict = queries.row_verdict(report, w, row)
    if verdict == "unjudged":
        return Case(classname=classname, name=name, outcome="skipped", message="%s (%s)" % (
            view.unjudged_text(w, c.excused), said))
    if verdict == "passed":
        return Case(classname=classname, name=name, outcome="passed")
    if verdict == "unseen":
        return Case(classname=classname, name=name, outcome="skipped", message="not observed: " + said)
    if verdict == "undecided":
        return Case(classname=classname, name=name, outcome="skipped", message=said)
    failing = [r for r in w.observing(row) if r.failed(row)]
    details = "%s\nfailed runs: %s" % (said, view.runs_text([r.run for r in failing]))
    output = "\n".join(_failing_run_said(r, row) for r in failing)
    return Case(classname=classname, name=name, outcome="failed", message=said, details=details, output=output)


def _failing_run_said(r, row):
    """A failing run in the case's output: what it says of the row, and its kept file."""
    part = r.probes if model.is_probe_row(row) else r
    said = "; ".join(part.problems) if row in (model.RESULT_FILE, model.PROBES_FILE) else r.failure(row)
    return "run %d: %s (kept: %s)" % (r.run, said, part.file or "no result file")


def _comparison_cases(comparison):
    classname = "%s/compare/%s-%s" % (comparison.machine, comparison.a, comparison.b)
    for row, c in comparison.checks.items():
        said = "%s: %s %d/%d, %s %d/%d" % (view.compared_text(c.verdict, comparison.margin), comparison.a,
                                           c.failed[0], c.runs[0], comparison.b, c.failed[1], c.runs[1])
        outcome = {"same": "passed", "differs": "failed", "undecided": "skipped"}[c.verdict]
        yield Case(classname=classname, name=model.case_name(row),
                   outcome=outcome, message=said if outcome != "passed" else None,
                   details=said if outcome == "failed" else None)


def pipewire_suite_name(machine):
    """The PipeWire grid's suite and class: no Wine's column can make this name
    (a label holds no blank)."""
    return "%s: PipeWire grid" % machine


def _cell_case(classname, c):
    if c.skipped:
        return Case(classname=classname, name=c.name, outcome="skipped", message=c.skipped)
    if c.exact:
        return Case(classname=classname, name=c.name, outcome="passed")
    if c.problem:
        return Case(classname=classname, name=c.name, outcome="failed", message=c.problem, details=c.problem)
    details = "expected:\n%sprinted (exit status %s):\n%s%s" % (
        c.expected, c.status, c.stdout, ("standard error:\n" + c.stderr) if c.stderr else "")
    return Case(classname=classname, name=c.name, outcome="failed",
                message="expected %r, printed %r (exit status %s)" % (c.expected, c.stdout, c.status),
                details=details)


PROPERTIES = ("kernel", "cpu", "cores", "kit_version", "dravlet_sha256", "made", "command", "runs", "jobs",
              "run_timeout", "deadline")


def _wine_suite(report, m, properties, w):
    classname = w.column
    properties = properties + [("version", w.version or "(none)")]
    if w.skipped:
        return Suite(hostname=m.name, made=m.made, name=w.column, properties=properties,
                     cases=[Case(classname=classname, name="wine %s" % w.label, outcome="skipped",
                                 message=w.skipped)])
    cases = [_failed(classname, "wine %s" % w.label, w.problems) if w.problems else
             Case(classname=classname, name="wine %s" % w.label, outcome="passed")]
    cases += [row_case(report, w, row) for row in model.rows_for([w])]
    return Suite(hostname=m.name, made=m.made, name=w.column, properties=properties, cases=cases)


def suites(report):
    """The report as test suites, each with its cases."""
    for m in report.machines:
        properties = [(key, getattr(m, key)) for key in PROPERTIES if getattr(m, key) is not None]
        if m.problems:
            yield Suite(hostname=m.name, made=m.made, name="%s: the matrix" % m.name, properties=properties,
                        cases=[_failed("%s: the matrix" % m.name, "the matrix", m.problems)])
        for w in (w for w in report.wine if w.machine == m.name):
            yield _wine_suite(report, m, properties, w)
        for comparison in (c for c in report.comparisons if c.machine == m.name):
            yield Suite(hostname=m.name, made=m.made, name="%s: %s against %s" % (m.name, comparison.a, comparison.b),
                        properties=properties, cases=list(_comparison_cases(comparison)))
        cells = [c for c in report.pipewire if c.machine == m.name]
        if cells:
            name = pipewire_suite_name(m.name)
            yield Suite(hostname=m.name, made=m.made, name=name, properties=properties,
                        cases=[_cell_case(name, c) for c in cells])
    absent = [Case(classname="absent", name=a.name, outcome="failed", message=a.reason,
                   details="%s: %s" % (a.source, a.reason)) for a in report.absent]
    if report.nobody():
        absent.append(Case(classname="absent", name=model.NO_BUILDER, outcome="failed", message=model.NO_BUILDER,
                           details=model.NO_BUILDER))
    if absent:
        yield Suite(hostname="absent", made=None, name="builders without a report", properties=[], cases=absent)


def counts(cases):
    """How many cases, how many failed and how many were skipped, under the names
    JUnit gives them."""
    return dict(tests=len(cases), failures=sum(1 for case in cases if case.outcome == "failed"),
                skipped=sum(1 for case in cases if case.outcome == "skipped"))


def built(report):
    """The report's suites, made once: finish() counts them, and every writer is handed them."""
    return list(suites(report))


def finish(report, made=None):
    """The report with its totals, counted from its suites (made, built() when None) before
    anything is written."""
    made = built(report) if made is None else made
    report.totals = model.Totals(**counts([case for suite in made for case in suite.cases]))
    return report


def came_out_right(report):
    """No test case failed: every Wine, row and PipeWire cell that could run came out right,
    and every builder reported (the totals of a finished report)."""
    return report.totals.failures == 0
