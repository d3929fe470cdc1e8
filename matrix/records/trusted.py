"""Whether a report holds together as a whole, beyond each field's type
(model.py): every Wine, cell and comparison belongs to a machine of the
report and stands once, counts lie within their runs, decisions agree with
their runs and their bounds, each kept file is one run's, and the whole
keeps within the caps. A report from elsewhere (a builder's report.json, a
runner's manifest) is trusted only once it passes here."""

import json

from . import model
from ..statistics import stats
from .model import BadReport, MACHINES_A_REPORT, WINES_A_REPORT, CELLS_A_REPORT, RUNS_A_REPORT


def report_of(data):
    """The report of report.json's data (decoded JSON): BadReport unless each field is as
    its type wants it and the whole holds together."""
    report = model.Report.from_json(data)
    holds(report)
    return report


def load(path):
    """The report at path: OSError when it cannot be read, ValueError when it
    is not JSON, BadReport when it is not such a report."""
    with open(path, encoding="utf-8") as f:
        return report_of(json.load(f))


def holds(report):
    """BadReport unless the report holds together: every Wine, cell and
    comparison belongs to a machine of this report, each stands once,
    decisions belong to a machine that ran until sure, comparisons to
    Wines of their machine, counts within their runs, and the whole
    within the caps."""
    names = [m.name for m in report.machines]
    if len(set(names)) != len(names):
        raise BadReport("holds a machine twice")
    machines = {m.name: m for m in report.machines}
    entries = [("report.wine[%d]" % i, e) for i, e in enumerate(report.wine)] + \
        [("report.pipewire[%d]" % i, c) for i, c in enumerate(report.pipewire)] + \
        [("report.comparisons[%d]" % i, c) for i, c in enumerate(report.comparisons)]
    for where, e in entries:
        if e.machine not in machines:
            raise BadReport("%s belongs to the machine %s, which the report does not hold" % (where, e.machine))
    columns = [w.column for w in report.wine]
    if len(set(columns)) != len(columns):
        raise BadReport("holds a Wine twice")
    within_caps(report)
    kept = set()
    for i, w in enumerate(report.wine):
        _wine_holds("report.wine[%d]" % i, w, machines[w.machine], kept)
    for i, c in enumerate(report.comparisons):
        labels = {w.label for w in report.wine if w.machine == c.machine}
        if c.a not in labels or c.b not in labels or c.a == c.b:
            raise BadReport("report.comparisons[%d] compares what are not two Wines of %s" % (i, c.machine))
        wines = [next(w for w in report.wine if w.machine == c.machine and w.label == label) for label in (c.a, c.b)]
        for row, v in c.checks.items():
            if v.failed[0] > v.runs[0] or v.failed[1] > v.runs[1]:
                raise BadReport("report.comparisons[%d].checks.%s counts more failed runs than runs" % (i, row))
            counts = [w.observing(row) for w in wines]
            if v.runs != [len(o) for o in counts] or v.failed != [sum(r.failed(row) for r in o) for o in counts]:
                raise BadReport("report.comparisons[%d].checks.%s counts %s failed of %s runs, the Wines' runs "
                                "%s of %s" % (i, row, v.failed, v.runs, [sum(r.failed(row) for r in o)
                                                                         for o in counts], [len(o) for o in counts]))

def within_caps(report):
    """BadReport when the report holds more than a report may."""
    for what, count, cap in (("machines", len(report.machines), MACHINES_A_REPORT),
                              ("Wines", len(report.wine), WINES_A_REPORT),
                              ("PipeWire cells", len(report.pipewire), CELLS_A_REPORT),
                              ("absent builders", len(report.absent), MACHINES_A_REPORT),
                              ("runs", sum(len(w.run_results) for w in report.wine), RUNS_A_REPORT)):
        if count > cap:
            raise BadReport("holds more than %d %s" % (cap, what))


def _wine_holds(where, w, machine, kept):
    """BadReport unless the Wine's runs and decisions hold together; kept: the
    kept files of the report's runs so far (each run keeps its own). Whatever
    the runs show, a decision must show too: its counts are the runs', its
    path ends where it stands, its verdict is where its bounds lie against
    the machine's target; a Wine that was skipped has no runs."""
    if w.skipped is not None and (w.run_results or w.decisions):
        raise BadReport("%s is skipped, yet holds %d runs and %d decisions" % (where, len(w.run_results),
                                                                               len(w.decisions)))
    numbers = set()
    for j, r in enumerate(w.run_results):
        if r.run in numbers:
            raise BadReport("%s holds run %d twice" % (where, r.run))
        numbers.add(r.run)
        for part, what in ((r, "check"), (r.probes, "probe")):
            if part is not None and (set(part.failures) & set(part.missing) or
                                     set(part.unproved) & (set(part.failures) | set(part.missing)) or
                                     len(set(part.unproved)) != len(part.unproved)):
                raise BadReport("%s.run_results[%d] has a %s both failed, missing or unproved, or unproved twice"
                                % (where, j, what))
        for file in (r.file, r.probes.file if r.probes else None):
            if file is not None:
                if file in kept:
                    raise BadReport("%s.run_results[%d] keeps %s, which is kept by another run too, or by the run's other program" % (
                        where, j, model.shown(file)))
                kept.add(file)
    if w.decisions and machine.until_sure is None:
        raise BadReport("%s has decisions, but its machine did not run until sure" % where)
    for row, d in w.decisions.items():
        if d.failed > d.runs or d.low > d.high:
            raise BadReport("%s.decisions.%s counts more failed runs than runs, or its bounds cross" % (where, row))
        observed = w.observing(row)
        failed = sum(1 for r in observed if r.failed(row))
        if (d.runs, d.failed) != (len(observed), failed):
            raise BadReport("%s.decisions.%s counts %d failed of %d runs, its runs %d of %d" % (
                where, row, d.failed, d.runs, failed, len(observed)))
        ends = [p[0] for p in d.path]
        if ends != sorted(set(ends)) or (d.path and (d.path[-1][0] != d.runs or abs(d.path[-1][1] - d.low) > 1e-6 or
                                                     abs(d.path[-1][2] - d.high) > 1e-6)):
            raise BadReport("%s.decisions.%s.path does not go up to where the decision stands" % (where, row))
        lies = stats.decide(d.low, d.high, machine.until_sure.target)
        if d.verdict != lies:
            raise BadReport("%s.decisions.%s says %s, but its bounds lie %s the target" % (where, row, d.verdict, lies))
