"""report.html: the report as one self-contained page (no network: its style,
script and data are in the file), for a browser opened on the file or on a
CI's artifact or pages site.

It shows the machines and how each ran; a grid of the checks (and each run's
result file) against every machine/Wine column, each cell the failed runs
out of the runs that observed the row, coloured by the failure rate, with
hung runs, runs with no line and Wines that could not run told apart, the
95 % interval of the rate and, when the matrix ran until sure, the decision;
a cell opens its runs (their FAIL lines, links to each kept dravlet.txt,
relative to the page) and, with a decision, its confidence sequence drawn as
a band narrowing to it; marks where a column's rate differs from the first
column's beyond chance (Fisher's exact test, stats.DIFFERS), and a
comparison of any two columns; the comparisons the matrix ran; each column's
figures as small box plots; and the PipeWire grid.

Everything the page shows is worked out here, from the model alone: each
cell's counts, words, interval, class and the index of its count in the
table of p-values; each run's verdict on each row. The template
(page.html.j2) lays it out, page.css and page.js come in whole, and the
script only shows what it is given. Text from outside (versions, command
lines, FAIL lines, problems) is escaped wherever it is shown, and the data
goes in through Jinja2's tojson.
"""

import os

import jinja2
import markupsafe

from kit import folders

from . import model, stats, view

HERE = os.path.dirname(os.path.abspath(__file__))
TEMPLATE = "page.html.j2"
BOX_WIDTH = 300  # px of a figure's box plot
BAND = (280, 120)  # px of a decision's band


class _Counts:
    """Each distinct count (failed, runs) once, by index, for the table of p-values."""

    def __init__(self):
        self.index = {}

    def of(self, count):
        key = (count.failed, count.runs)
        return self.index.setdefault(key, len(self.index))

    def pvalues(self):
        ordered = sorted(self.index, key=self.index.get)
        return [[round(stats.fisher(a[0], a[1], b[0], b[1]), 6) for b in ordered] for a in ordered]


def _columns(report):
    columns = []
    for w in report.wine:
        m = report.machine(w.machine)
        columns.append({"index": len(columns), "name": w.column, "machine": w.machine, "label": w.label,
                        "version": w.version or "", "skipped": w.skipped, "problems": w.problems,
                        "side_by_side": m is not None and m.jobs > 1, "entry": w,
                        "target": m.until_sure.target if m and m.until_sure else None,
                        "pace": _pace(w)})
    return columns


def _pace(w):
    rate = w.runs_per_minute()
    return "%.1f runs a minute" % rate if rate else None


def _cell(row, column, first, table):
    w = column["entry"]
    if column["skipped"]:
        return {"cls": "skipped", "text": "–", "label": "%s, %s: could not run: %s" % (row, column["name"],
                                                                                       column["skipped"])}
    c = model.count(w, row)
    cell = {"cls": view.rate_class(c.failed, c.runs), "text": "%d/%d" % (c.failed, c.runs) if c.runs else "no runs",
            "hung": c.hung, "no_line": c.no_line, "interval": stats.interval_text(c.failed, c.runs),
            "count": table.of(c), "counted": "%d/%d" % (c.failed, c.runs), "said": c.said(), "differs": False}
    if first is not None and column is not first and c.runs:
        c0 = model.count(first["entry"], row)
        cell["differs"] = c0.runs > 0 and stats.differs(c0.failed, c0.runs, c.failed, c.runs)
    decision = w.decisions.get(row)
    if decision is not None:
        cell["decision"] = model.decision_text(decision, column["target"])
        cell["verdict"] = decision.verdict
        cell["band"] = view.band(decision, column["target"], *BAND)
        cell["sequence"] = "95 %% confidence sequence: %s %%–%s %% after %d runs" % (
            stats.percent(decision.low), stats.percent(decision.high), decision.runs)
    cell["label"] = "%s, %s: %s (%s)%s%s" % (
        row, column["name"], c.said(), cell["interval"], "; %s" % cell["decision"] if decision else "",
        "; differs from %s" % first["name"] if cell["differs"] else "")
    return cell


def _run_says(run, row):
    """(what a run says of a row, its class, whether the run failed the row);
    None for a plain pass."""
    if run.cut:
        return [run.cut, "unseen", False]
    if row == model.RESULT_FILE:
        return [run.problems and "; ".join(run.problems) or "whole and right", "problem" if run.problems else "",
                bool(run.problems)]
    if run.failed(row):
        return [run.failure(row), "fail-line", True]
    if row in run.missing:
        return ["not observed: " + ("the run hung" if run.hung else "no line for this check"), "unseen", False]
    return None


def _runs(column):
    """What the panel shows of each of a column's runs: per row index the run's
    words where it did not plainly pass."""
    runs = []
    for r in column["entry"].run_results:
        says = {}
        for i, row in enumerate(model.ROWS):
            said = _run_says(r, row)
            if said is not None:
                says[i] = said
        runs.append({"run": r.run, "file": r.file, "says": says})
    return runs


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
        rows, daemons = model.grid_rows(report, m.name)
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
    return [{"title": "%s: %s against %s" % (c.machine, c.a, c.b), "a": c.a, "b": c.b,
             "rows": [{"row": row, "a": "%d/%d" % (v.failed[0], v.runs[0]), "b": "%d/%d" % (v.failed[1], v.runs[1]),
                       "verdict": v.verdict, "said": model.compared_text(v, c.margin)}
                      for row, v in c.checks.items()]} for c in report.comparisons]


def _shown(value):
    """Every value the template shows, as a reader sees it (view.plain); the
    page's own style and script, marked safe, as they are."""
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


def _read(name):
    with open(os.path.join(HERE, name), encoding="utf-8") as f:
        return f.read()


def html(report):
    columns = _columns(report)
    ran = [c for c in columns if not c["skipped"]]
    first = ran[0] if ran else None
    table = _Counts()
    rows = [{"name": row, "index": i, "cells": [_cell(row, c, first, table) for c in columns]}
            for i, row in enumerate(model.ROWS)]
    # What the script shows: the rows, each cell's words, each column's runs and the p-values.
    data = {"rows": model.ROWS, "differs": stats.DIFFERS, "pvalues": table.pvalues(), "band": list(BAND),
            "cells": [[{key: cell[key] for key in ("text", "said", "counted", "count", "interval", "decision",
                                                  "band", "sequence") if key in cell} for cell in row["cells"]]
                      for row in rows],
            "columns": [{"name": c["name"], "version": c["version"], "skipped": c["skipped"],
                         "runs": [] if c["skipped"] else _runs(c)} for c in columns]}
    env = jinja2.Environment(loader=jinja2.FileSystemLoader(HERE), autoescape=True, trim_blocks=True,
                             lstrip_blocks=True, finalize=_shown)
    return env.get_template(TEMPLATE).render(
        title=model.TITLE, report=report, columns=columns, ran=ran, rows=rows, first=first,
        figures=view.figure_boxes([c["entry"] for c in ran], BOX_WIDTH), box_width=BOX_WIDTH,
        pipewire=_pipewire(report), comparisons=_comparisons(report), differs=stats.DIFFERS, notes=report.notes(),
        problems=_problems(report), not_run=model.not_run(report),
        style=_read("page.css"), script=_read("page.js"), data=_plain_data(data), nobody=model.NO_BUILDER)


def write(path, report):
    folders.write_whole(path, html(report))
