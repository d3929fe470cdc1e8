"""Questions every reader of a report asks, answered once from the model:
each row's count under a Wine, the runs that failed it, the PipeWire grid
as rows, what could not run, whether two columns' rates differ, and what
was found, for the head of each report. It runs nothing and writes nothing.

Two columns' rates of a row are compared by one method, chosen by how their
runs were made: Fisher's exact test (p < stats.DIFFERS) when both made a
number of runs fixed in advance; when either ran until sure, the
anytime-valid comparison of their 99.5 % confidence sequences (stats.compare),
since a fixed-n p-value after optional stopping is not valid.
"""

import typing
from typing import NamedTuple

from . import model
from ..statistics import stats

FISHER = "Fisher's exact test"
SEQUENTIAL = "confidence sequences"


class Count(NamedTuple):
    """A row of the grid under a Wine: the runs that failed it, of the runs
    that observed it; the runs that did not, told apart: hung, with no line
    for the check, unproved (its tries proved nothing either way), excused
    (under a load condition, failed for the time alone), that made no
    probes (a probe's row); and the runs its deadline cut short."""
    failed: int
    runs: int
    hung: int = 0
    no_line: int = 0
    unproved: int = 0
    excused: int = 0
    cut: int = 0
    unmade: int = 0


class _Row(NamedTuple):
    count: Count
    failed_runs: list


def tally(records, row, loaded=False):
    """A row's Count over runs' records (under a load condition: loaded), and the numbers of the
    runs that failed it."""
    failed, seen, hung, no_line, unproved, excused, cut, unmade = [], 0, 0, 0, 0, 0, 0, 0
    for r in records:
        if r.cut:
            cut += 1
        elif model.is_probe_row(row) and r.probes is None:
            unmade += 1
        elif r.observed(row, loaded):
            seen += 1
            if r.failed(row):
                failed.append(r.run)
        elif r.unproved_in(row):
            unproved += 1
        elif r.excused(row, loaded):
            excused += 1
        elif r.hung_in(row):
            hung += 1
        else:
            no_line += 1
    return _Row(Count(failed=len(failed), runs=seen, hung=hung, no_line=no_line, unproved=unproved,
                      excused=excused, cut=cut, unmade=unmade), failed)


def _row(entry, row):
    return tally(entry.run_results, row, entry.loaded)


# Each entry's rows, worked out once for the runs it holds: every writer asks the same counts
# many times. An entry whose runs changed since (the records themselves, by identity) is worked
# out again.
_ROWS = {}


def _rows(entry):
    held = _ROWS.get(id(entry))
    stamp = tuple(map(id, entry.run_results))
    if held is None or held[0] is not entry or held[1] != stamp or held[2] != entry.loaded:
        held = (entry, stamp, entry.loaded, {})
        _ROWS[id(entry)] = held
    return held[3]


def _of(entry, row):
    rows = _rows(entry)
    if row not in rows:
        rows[row] = _row(entry, row)
    return rows[row]


def count(entry, row):
    return _of(entry, row).count


def failed_runs(entry, row):
    """The numbers of a Wine's runs that failed a row of the grid."""
    return list(_of(entry, row).failed_runs)


def until_sure(report, entry):
    """The until-sure settings of the entry's machine, or None: its runs were a fixed number."""
    m = report.machine(entry.machine)
    return m.until_sure if m is not None else None


def target(report, entry):
    settings = until_sure(report, entry)
    return settings.target if settings else None


class Difference(NamedTuple):
    """Two counts of a row compared: verdict "differs", "same" (sequential
    only: within the margin) or "undecided" (not shown to differ); the
    method; Fisher's p-value, or None."""
    verdict: str
    method: str
    p: typing.Optional[float]


def difference(a, b, sequential, margin=0.1):
    """Counts a and b (Count) compared by the method their runs call for
    (sequential: either ran until sure); None when either has no runs."""
    if a.runs == 0 or b.runs == 0:
        return None
    if sequential:
        return Difference(verdict=stats.compare((a.failed, a.runs), (b.failed, b.runs), margin), method=SEQUENTIAL,
                          p=None)
    p = stats.fisher(a.failed, a.runs, b.failed, b.runs)
    return Difference(verdict="differs" if p < stats.DIFFERS else "undecided", method=FISHER, p=p)


def against_first(report, wines, row):
    """Each Wine's difference from the first of wines on the row (None for
    the first itself, and for a count without runs)."""
    if not wines:
        return []
    first = wines[0]
    c0 = count(first, row)
    return [None if w is first else difference(c0, count(w, row), bool(until_sure(report, first) or
                                                                         until_sure(report, w)))
            for w in wines]


class Marked(NamedTuple):
    """A column that fails a row more often than another beyond chance: the difference, and the
    other column's entry."""
    difference: Difference
    than: typing.Any


def failing_more(report, wines, row):
    """For each of wines, the Marked of the columns it fails the row more often than, each
    column compared with the first: the one of a pair that differs that fails more carries the
    mark, the first or the other."""
    marks = [[] for _ in wines]
    differences = against_first(report, wines, row)
    if not wines:
        return marks
    c0 = count(wines[0], row)
    for i, d in enumerate(differences):
        if d is None or d.verdict != "differs":
            continue
        c = count(wines[i], row)
        worse, better = (i, 0) if c.failed * c0.runs > c0.failed * c.runs else (0, i)
        marks[worse].append(Marked(difference=d, than=wines[better]))
    return marks


class GridRow(NamedTuple):
    """A client release's row of a machine's PipeWire grid: its cells against each
    daemon release, then client mode, in the order the grid was run."""
    release: str
    version: typing.Optional[str]
    cells: list


def grid_rows(report, machine):
    """The machine's PipeWire grid as rows, in the order pipewire_side ran it (each
    client release's pairings, then its client mode); and the daemons' (release,
    version) heads."""
    rows = []
    for c in (c for c in report.pipewire if c.machine == machine):
        if not rows or rows[-1].release != c.client_release:
            rows.append(GridRow(release=c.client_release, version=c.client, cells=[]))
        rows[-1].cells.append(c)
    heads = [(c.daemon_release, c.daemon) for c in rows[0].cells if c.mode == "full"] if rows else []
    versions = {}
    for row in rows:
        for c in row.cells:
            if c.daemon:
                versions[c.daemon_release] = c.daemon
    return rows, [(release, versions.get(release)) for release, _ in heads]


def not_run(report):
    """(where, why) of every Wine that could not run, and of each machine's PipeWire
    cells that could not, grouped by the reason: never a silent absence."""
    found = [(w.column, w.skipped) for w in report.wine if w.skipped]
    counts = {}
    for c in report.pipewire:
        if c.skipped:
            counts[(c.machine, c.skipped)] = counts.get((c.machine, c.skipped), 0) + 1
    return found + [("%s: %d PipeWire cell%s" % (m, n, "s" if n > 1 else ""), why)
                    for (m, why), n in counts.items()]


def row_verdict(report, entry, row):
    """What a row came to under a Wine: "failed" (a run failed it, whatever a
    decision says), "unjudged" (no run observed it, and some failed it for
    the time alone under a load condition), "unseen" (no run observed it),
    "undecided" (until sure: no run failed it, and it is not yet shown below
    the target) or "passed"."""
    c = count(entry, row)
    if c.failed:
        return "failed"
    if c.runs == 0:
        return "unjudged" if c.excused else "unseen"
    decision = entry.decisions.get(row) if until_sure(report, entry) else None
    if decision is not None and decision.verdict != "below":
        return "undecided"
    return "passed"


SEQUENCE_WORDS = "95 % confidence sequence"
INTERVAL_WORDS = "95 % interval"


def bounds(report, entry, row):
    """The row's failure rate's bounds under a Wine by the one method its
    runs call for: the decision's confidence sequence where the Wine ran
    until sure (valid however the runs stopped), else the exact interval of a
    number of runs fixed in advance; None without runs."""
    decision = entry.decisions.get(row) if until_sure(report, entry) else None
    if decision is not None:
        return decision.low, decision.high
    c = count(entry, row)
    return stats.interval(c.failed, c.runs)


def method_words(report, entry):
    """What a column's bounds are, in words."""
    return SEQUENCE_WORDS if until_sure(report, entry) else INTERVAL_WORDS


def runs_to_decide(failed, runs, target, most=model.RUNS_A_WINE):
    """How many more runs, none of them failing, would take the sequence of
    failed in runs below target; None when no number up to most would."""
    def below(n):
        return stats.decision_bounds(failed, n)[1] < target
    if not below(most):
        return None
    low, high = runs, most  # below(high) holds; find the least n that is below
    while low < high:
        middle = (low + high) // 2
        if below(middle):
            high = middle
        else:
            low = middle + 1
    return high - runs


class RowFinding(NamedTuple):
    """A row that failed in at least one run under a Wine: its count, its
    bounds by the column's method, its decision (until sure, else None), the
    runs that failed it, and, for a check that measures the machine, the
    values its failing runs measured (its figure's key and the values)."""
    row: str
    count: Count
    bounds: tuple
    decision: typing.Optional[model.Decision]
    runs: list
    measured: typing.Optional[tuple]


class Finding(NamedTuple):
    """What was found of one column, for the head of every reader: the rows
    that failed in a run, first; then how many rows never failed but are not
    yet decided (until sure) and the failure-free runs the slowest of them
    still needs (None: more than a Wine may make); the Wine's own problems;
    or why it could not run."""
    entry: model.WineEntry
    failed: list
    undecided: int
    more_runs: typing.Optional[int]
    problems: list
    skipped: typing.Optional[str]


def _measured(entry, row, failing):
    if row not in model.MEASURES_THE_MACHINE or row not in model.FIGURE_OF:
        return None
    key = model.FIGURE_OF[row]
    return key, [r.figures[key] for r in entry.run_results if r.run in failing and key in r.figures]


def findings(report):
    """A Finding for every column that failed a row in a run, left one
    undecided, had problems of its own or could not run, in the report's
    order."""
    found = []
    for w in report.wine:
        if w.skipped:
            found.append(Finding(entry=w, failed=[], undecided=0, more_runs=None, problems=[], skipped=w.skipped))
            continue
        verdicts = {row: row_verdict(report, w, row) for row in model.ROWS}
        failed = []
        for row in model.ROWS:
            if verdicts[row] == "failed":
                runs = failed_runs(w, row)
                failed.append(RowFinding(row=row, count=count(w, row), bounds=bounds(report, w, row),
                                         decision=w.decisions.get(row) if until_sure(report, w) else None,
                                         runs=runs, measured=_measured(w, row, runs)))
        undecided = [row for row in model.ROWS if verdicts[row] == "undecided"]
        more = None
        if undecided:
            target = until_sure(report, w).target
            needs = [runs_to_decide(count(w, row).failed, count(w, row).runs, target) for row in undecided]
            more = None if None in needs else max(needs)
        if failed or undecided or w.problems:
            found.append(Finding(entry=w, failed=failed, undecided=len(undecided), more_runs=more,
                                 problems=list(w.problems), skipped=None))
    return found


def differing(report):
    """(comparison, row) of every row that the matrix's own comparisons (--compare) showed to differ."""
    return [(c, row) for c in report.comparisons for row, v in c.checks.items() if v.verdict == "differs"]
