"""report.html: the report as one self-contained page (no network: its style,
script and data are in the file), for a browser opened on the file or on a
CI's artifact or pages site.

It opens with what was found (queries.findings): the totals, each column's
failed and undecided checks, the Wines that could not run, the comparisons
that differ. Then the machines and how each ran; a grid of the checks (and
each run's result file) against every machine/Wine column, each cell the
failed runs out of the runs that observed the row, coloured by the failure
rate, with hung runs, runs with no line and Wines that could not run told
apart, the 95 % interval of the rate and, until sure, the decision; a cell
opens its runs (their FAIL lines, links to each kept dravlet.txt, relative
to the page) and, with a decision, its confidence sequence drawn as a band
narrowing to it; ≠ where a column's rate differs from the first column's,
by the method their runs call for (queries.difference); a comparison of two
chosen columns; the comparisons the matrix ran; the figures as small box
plots; and the PipeWire grid.

Everything the page shows is worked out here, as records (below): each
cell's words, interval, class and key into the table of verdicts, each
run's words on each row, and every verdict of two columns the page can show.
The template (page.html.j2) lays the records out, the script (page.js)
shows the part of them serialized as the page's data and decides nothing.
The verdicts are of the pairs of counts that stand on one row; when there
are more of those than PAIRS, those of each column against the first alone,
which the grid's marks need anyway. Text from outside is escaped wherever it
is shown and made plain (view.plain), and the data goes in through Jinja2's
tojson.
"""

import dataclasses
import os
import typing

from kit import folders, results

from ..records import model, queries, view
from ..statistics import stats

HERE = os.path.dirname(os.path.abspath(__file__))
TEMPLATE = "page.html.j2"
BOX_WIDTH = 300  # px of a figure's box plot
BAND = (320, 140)  # px of a decision's band, its axes' numbers within
PAIRS = 4000  # pairs of counts on one row compared for the comparison view, at the most

record = model.record


# ---- what the script is given ----

@record
class Said:
    """What one run says of one row where it did not plainly pass: its words,
    their kind ("fail-line", "unseen", "problem") and whether it failed the row."""
    text: str
    kind: str
    failed: bool


@record
class RunData:
    run: int
    file: typing.Optional[str]
    probes_file: typing.Optional[str]
    says: dict  # row index -> Said


@record
class CellData:
    """A cell's words for the panel and the comparison view; key: its count's
    place in the table of verdicts."""
    text: str
    said: str
    counted: str
    interval: str
    key: int
    decision: typing.Optional[str] = None
    band: typing.Optional[dict] = None
    sequence: typing.Optional[str] = None


@record
class ColumnData:
    name: str
    version: str
    skipped: typing.Optional[str]
    runs: list


@record
class Verdict:
    """Two counts of one row compared, by the method their runs call for."""
    differs: bool
    said: str


@record
class PageData:
    """The page's data, serialized once: the rows, each column's cells and runs,
    and the verdicts of the pairs of counts ("i j", i < j) the page can show;
    first_only: those of each column against the first alone."""
    rows: list
    cells: list
    columns: list
    verdicts: dict
    first_only: bool
    band: list
    probes_from: int  # the first probe's row, -1 where no run made the probes
    files: list  # the result files' names: the checker's and the probes'



# ---- what the template lays out ----

@record
class GridCell:
    cls: str
    text: str
    label: str
    hung: int = 0
    no_line: int = 0
    unproved: int = 0
    bounds: typing.Optional[str] = None
    differs: typing.Optional[str] = None
    decision: typing.Optional[str] = None
    verdict: typing.Optional[str] = None
    data: typing.Optional[CellData] = None


@record
class Column:
    index: int
    name: str
    machine: str
    label: str
    version: str
    skipped: typing.Optional[str]
    problems: list
    side_by_side: bool
    until_sure: bool
    pace: typing.Optional[str]
    entry: model.WineEntry


class _Keys:
    """Each distinct count of a cell, (failed, runs, run until sure), once, by
    index: the verdicts are of pairs of these."""

    def __init__(self):
        self.index = {}

    def of(self, c, sequential):
        key = (c.failed, c.runs, sequential)
        return self.index.setdefault(key, len(self.index))


def _columns(report):
    columns = []
    for w in report.wine:
        m = report.machine(w.machine)
        rate = w.runs_per_minute()
        columns.append(Column(index=len(columns), name=w.column, machine=w.machine, label=w.label,
                              version=w.version or "", skipped=w.skipped, problems=w.problems,
                              side_by_side=m is not None and m.jobs > 1, until_sure=bool(m and m.until_sure),
                              pace="%.1f runs a minute" % rate if rate else None, entry=w))
    return columns


def _cell(report, row, column, marks, keys):
    w = column.entry
    if column.skipped:
        return GridCell(cls="skipped", text="–", label="%s, %s: could not run: %s" % (row, column.name,
                                                                                   column.skipped))
    c = queries.count(w, row)
    judged = c.runs or not c.excused
    data = CellData(text="%d/%d" % (c.failed, c.runs) if c.runs else "no runs" if judged else "not judged",
                    said=view.count_said(c),
                    counted="%d/%d" % (c.failed, c.runs),
                    interval="%s: %s" % (queries.method_words(report, w), view.bounds_text(queries.bounds(report, w, row))),
                    key=keys.of(c, column.until_sure))
    if c.excused:
        data.said = "%s; %s" % (data.said, view.unjudged_text(w, c.excused))
    cell = GridCell(cls=view.rate_class(c.failed, c.runs) if judged else "none", text=data.text, hung=c.hung,
                    no_line=c.no_line, unproved=c.unproved, data=data, label="",
                    bounds=view.bounds_short(queries.bounds(report, w, row)) if c.runs else None)
    if marks:
        cell.differs = view.failing_more_text(marks)
    decision = w.decisions.get(row)
    target = queries.target(report, w)
    if decision is not None and target is not None:
        cell.decision = data.decision = view.decision_text(decision, target)
        cell.verdict = decision.verdict
        data.band = view.band(decision, target, *BAND)
        data.sequence = "95 %% confidence sequence: %s %%–%s %% after %d runs" % (
            stats.percent(decision.low), stats.percent(decision.high), decision.runs)
    cell.label = "%s, %s: %s (%s)%s%s" % (
        row, column.name, data.said, data.interval, "; %s" % cell.decision if cell.decision else "",
        "; %s" % cell.differs if cell.differs else "")
    return cell


def _says(run, row):
    """What a run says of a row, or None for a plain pass."""
    if run.cut:
        return Said(text=run.cut, kind="unseen", failed=False)
    part = run.probes if model.is_probe_row(row) else run
    if part is None:
        return Said(text="not observed: the run made no probes", kind="unseen", failed=False)
    if row in (model.RESULT_FILE, model.PROBES_FILE):
        return Said(text="; ".join(part.problems) or "whole and right", kind="problem" if part.problems else "",
                    failed=bool(part.problems))
    if run.failed(row):
        return Said(text=run.failure(row), kind="fail-line", failed=True)
    if row in part.missing:
        return Said(text="not observed: " + ("the run hung" if part.hung else "no line for this %s" % (
            "probe" if part is run.probes else "check")), kind="unseen", failed=False)
    return None


def _runs(column, rows):
    runs = []
    for r in column.entry.run_results:
        says = {i: said for i, row in enumerate(rows) for said in [_says(r, row)] if said is not None}
        runs.append(RunData(run=r.run, file=r.file, probes_file=r.probes.file if r.probes else None, says=says))
    return runs


def _verdicts(grid, keys, columns):
    """The verdicts of every pair of counts on one row, or, past PAIRS, of each
    column's against the first's; and whether it is the first alone."""
    by_index = {i: key for key, i in keys.index.items()}
    pairs = set()
    for cells in grid:
        on_row = sorted({c.data.key for c in cells if c.data is not None})
        pairs |= {(a, b) for i, a in enumerate(on_row) for b in on_row[i + 1:]}
    first_only = len(pairs) > PAIRS
    if first_only:
        pairs = set()
        for cells in grid:
            ran = [c.data.key for c in cells if c.data is not None]
            pairs |= {tuple(sorted((ran[0], k))) for k in ran[1:] if k != ran[0]}
    verdicts = {}
    for a, b in sorted(pairs):
        (fa, na, sa), (fb, nb, sb) = by_index[a], by_index[b]
        d = queries.difference(queries.Count(failed=fa, runs=na, hung=0, no_line=0),
                               queries.Count(failed=fb, runs=nb, hung=0, no_line=0), sa or sb)
        if d is not None:
            verdicts["%d %d" % (a, b)] = Verdict(differs=d.verdict == "differs", said=view.difference_text(d))
    return verdicts, first_only


def _grid_cell(c):
    if c.skipped:
        return {"cls": "skipped", "text": "unavailable", "title": c.skipped}
    if c.exact:
        return {"cls": "pass", "text": c.stdout, "title": "exact"}
    return {"cls": "fail4", "text": c.problem or (c.stdout or "") + (c.stderr or ""),
            "title": "expected %s, exit status %s" % (c.expected, c.status)}


def _pipewire(report):
    grids = []
    for m in report.machines:
        rows, daemons = queries.grid_rows(report, m.name)
        if rows:
            grids.append({"machine": m.name, "daemons": [(d, v or "?") for d, v in daemons],
                          "rows": [{"release": r.release, "version": r.version or "?",
                                    "cells": [_grid_cell(c) for c in r.cells]} for r in rows]})
    return grids


def _problems(report):
    """(where, what) of every problem of a Wine or of one of its runs."""
    found = [(w.column, p) for w in report.wine for p in w.problems]
    return found + [("%s run %d" % (w.column, r.run), p) for w in report.wine for r in w.run_results
                    for p in r.problems]


def _comparisons(report):
    return [{"title": "%s: %s against %s" % (c.machine, c.a, c.b), "a": c.a, "b": c.b, "loads": view.loads_text(report, c),
             "rows": [{"row": row, "a": "%d/%d" % (v.failed[0], v.runs[0]), "b": "%d/%d" % (v.failed[1], v.runs[1]),
                       "verdict": v.verdict, "said": view.compared_text(v.verdict, c.margin)}
                      for row, v in c.checks.items()]} for c in report.comparisons]


def _found(report):
    """The head of the page: what was found, failures first."""
    return [{"where": s.where, "what": s.what, "bad": s.bad} for s in view.found(report)]


def _decided(report, w, row):
    d = w.decisions.get(row)
    target = queries.target(report, w)
    return view.decision_text(d, target) if d is not None and target is not None else None


def _read(name):
    with open(os.path.join(HERE, name), encoding="utf-8") as f:
        return f.read()


def _shown(value):
    """Every value the template shows, as a reader sees it (view.plain); the
    page's own style and script, marked safe, as they are."""
    import markupsafe
    if isinstance(value, str) and not isinstance(value, markupsafe.Markup):
        return view.plain(value)
    return value


def _plain_data(value):
    """The page's data with every text as a reader sees it."""
    if isinstance(value, str):
        return view.plain(value)
    if isinstance(value, list):
        return [_plain_data(v) for v in value]
    if isinstance(value, dict):
        return {k: _plain_data(v) for k, v in value.items()}
    return value


def html(report):
    columns = _columns(report)
    ran = [c for c in columns if not c.skipped]
    first = ran[0] if ran else None
    keys = _Keys()
    grid = []
    rows = model.rows_for([c.entry for c in ran])
    for row in rows:
        marks = dict(zip([c.index for c in ran], queries.failing_more(report, [c.entry for c in ran], row)))
        grid.append([_cell(report, row, c, marks.get(c.index, []), keys) for c in columns])
    verdicts, first_only = _verdicts(grid, keys, columns)
    data = PageData(rows=rows, cells=[[c.data for c in cells] for cells in grid],
                    columns=[ColumnData(name=c.name, version=c.version, skipped=c.skipped,
                                        runs=[] if c.skipped else _runs(c, rows)) for c in columns],
                    verdicts=verdicts, first_only=first_only, band=list(BAND),
                    probes_from=rows.index(model.PROBES[0]) if model.PROBES[0] in rows else -1,
                    files=[results.FILE, results.PROBES_FILE])
    import jinja2  # Debian's python3-jinja2: imported where a page is made, so that a command that makes
    # none (and the set-up that installs it) runs without it
    env = jinja2.Environment(loader=jinja2.FileSystemLoader(HERE), autoescape=True, trim_blocks=True,
                             lstrip_blocks=True, finalize=_shown)
    return env.get_template(TEMPLATE).render(
        title=model.TITLE, report=report, columns=columns, ran=ran, first=first,
        rows=[{"name": row, "index": i, "cells": cells, "first_probe": row == model.PROBES[0]}
              for i, (row, cells) in enumerate(zip(rows, grid))],
        found=_found(report), figures=view.figure_boxes([c.entry for c in ran], BOX_WIDTH), box_width=BOX_WIDTH,
        pipewire=_pipewire(report), comparisons=_comparisons(report), fisher=queries.FISHER,
        sequential=queries.SEQUENTIAL, differs=stats.DIFFERS, confidence=stats.COMPARE_CONFIDENCE * 100,
        notes=report.notes(), problems=_problems(report), not_run=queries.not_run(report),
        conditions=view.conditions_said(report),
        style=_read("page.css"), script=_read("page.js"),
        data=_plain_data(_serialized(data)), nobody=model.NO_BUILDER)


def _serialized(value):
    """A record of the page's data as JSON's values, each field by its name."""
    if dataclasses.is_dataclass(value):
        return {f.name: _serialized(getattr(value, f.name)) for f in dataclasses.fields(value)}
    if isinstance(value, (list, tuple)):
        return [_serialized(v) for v in value]
    if isinstance(value, dict):
        return {str(k): _serialized(v) for k, v in value.items()}
    return value


def write(path, report, _suites):
    folders.write_whole(path, html(report))
