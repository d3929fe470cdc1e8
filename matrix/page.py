"""report.html: the report as one self-contained page (no network: its style,
script and data are in the file), for a browser opened on the file or on a
CI's artifact or pages site.

It shows the machines and how each ran; a grid of the checks (and each run's
result file) against every machine/Wine column, each cell the failed runs
out of the runs, coloured by the failure rate, with hung runs, runs with no
line and Wines that could not run told apart, and with the 95 % interval of
the rate; a cell opens its runs (their FAIL lines, links to each kept
dravlet.txt, relative to the page); marks where a column's rate differs from
the first column's beyond chance (Fisher's exact test, stats.DIFFERS), and a
comparison of any two columns; each column's figures as small box plots; and
the PipeWire grid. The page template is page.html.j2 (Jinja2); this module
works out what it shows, from the model alone.
"""

import json
import os
import statistics

import jinja2

from kit import folders

import model
import stats

TEMPLATE = "page.html.j2"
BOX_WIDTH = 300  # px of a figure's box plot
# Failure rates from which a cell takes the next colour.
RATE_STEPS = [0.0, 0.1, 0.25, 0.5]


def _rate_class(k, n):
    if n == 0:
        return "none"
    if k == 0:
        return "pass"
    return "fail%d" % sum(1 for step in RATE_STEPS if k / n > step)


def _columns(report):
    columns = []
    for w in report["wine"]:
        machine = next((m for m in report["machines"] if m["name"] == w["machine"]), {})
        columns.append({"index": len(columns), "name": model.column(w), "machine": w["machine"], "label": w["label"],
                        "version": w["version"] or "", "skipped": w.get("skipped"), "problems": w["problems"],
                        "side_by_side": machine.get("jobs", 1) > 1, "entry": w})
    return columns


def _cell(row, column, first, pvalues):
    w = column["entry"]
    if column["skipped"]:
        return {"cls": "skipped", "text": "–", "k": 0, "n": 0, "label": "could not run: %s" % column["skipped"]}
    k, n = model.row_counts(w, row)
    hung = sum(1 for r in w["run_results"] if r["hung"] and model.failed(r, row))
    no_line = sum(1 for r in w["run_results"] if row in r["missing"] and not r["hung"])
    cell = {"cls": _rate_class(k, n), "text": "%d/%d" % (k, n) if n else "no runs", "k": k, "n": n,
            "hung": hung, "no_line": no_line, "interval": stats.interval_text(k, n), "differs": False}
    if first is not None and column is not first and n and not first["skipped"]:
        k0, n0 = model.row_counts(first["entry"], row)
        p = pvalues[_pair((k0, n0), (k, n))]
        cell["differs"] = p < stats.DIFFERS
    cell["label"] = "%s, %s: %d of %d runs failed (%s)%s%s%s" % (
        row, column["name"], k, n, cell["interval"], "; %d hung" % hung if hung else "",
        "; %d with no line" % no_line if no_line else "",
        "; differs from %s" % first["name"] if cell["differs"] else "")
    return cell


def _pair(a, b):
    """The key of two (failed, runs) counts in the table of p-values, in either order."""
    return "%d/%d|%d/%d" % (min(a, b) + max(a, b))


def _pvalues(report):
    """Fisher's p for every two counts that two columns show on one row."""
    table = {}
    for row in model.ROWS:
        seen = sorted({model.row_counts(w, row) for w in model.ran(report)})
        for i, a in enumerate(seen):
            for b in seen[i:]:
                table[_pair(a, b)] = stats.fisher(a[0], a[1], b[0], b[1])
    return table


def _box(values, low, high):
    """x positions of a box plot of values on a scale from low to high."""
    def x(v):
        return round(8 + (v - low) / (high - low) * (BOX_WIDTH - 16), 1) if high > low else BOX_WIDTH / 2
    if not values:
        return None
    q1, median, q3 = statistics.quantiles(values, n=4, method="inclusive") if len(values) > 1 else [values[0]] * 3
    return {"min": x(min(values)), "q1": x(q1), "median": x(median), "q3": x(q3), "max": x(max(values)),
            "points": [x(v) for v in values],
            "text": "%g / %g / %g" % (min(values), statistics.median(values), max(values))}


def _figures(columns):
    figures = []
    for key in model.FIGURES:
        values = {c["name"]: model.per_run(c["entry"]["run_results"], key) for c in columns if not c["skipped"]}
        every = [v for vs in values.values() for v in vs]
        low, high = (min(every), max(every)) if every else (0, 1)
        figures.append({"key": key, "boxes": {name: _box(vs, low, high) for name, vs in values.items()}})
    return figures


def _pipewire(report):
    grids = []
    for m in report["machines"]:
        cells = [c for c in report["pipewire"] if c["machine"] == m["name"]]
        if not cells:
            continue
        releases = m["pipewire_releases"]
        by_pair = {(c["client_release"], c["daemon_release"]): c for c in cells}
        rows = []
        for client in releases:
            row = []
            for daemon in releases + [None]:
                c = by_pair.get((client, daemon))
                if c is None or c.get("skipped"):
                    row.append({"cls": "skipped", "text": "unavailable", "title": c["skipped"] if c else ""})
                elif c["exact"]:
                    row.append({"cls": "pass", "text": c["stdout"], "title": "exact"})
                else:
                    row.append({"cls": "fail4", "text": c["problem"] or c["stdout"] + c["stderr"],
                                "title": "expected %s, exit status %s" % (c["expected"], c["status"])})
            version = next((c["client"] for c in cells if c["client_release"] == client and c["client"]), "?")
            rows.append({"release": client, "version": version, "cells": row})
        daemons = {c["daemon_release"]: c["daemon"] for c in cells if c["mode"] == "full" and c["daemon"]}
        grids.append({"machine": m["name"], "daemons": [(d, daemons.get(d, "?")) for d in releases], "rows": rows})
    return grids


def _runs_data(columns):
    """What the page's script shows of each column's runs when a cell opens."""
    return [{"name": c["name"], "version": c["version"], "skipped": c["skipped"],
             "runs": [{key: r[key] for key in ("run", "status", "hung", "file", "failures", "missing", "problems")}
                      for r in c["entry"]["run_results"]]} for c in columns]


def html(report):
    columns = _columns(report)
    ran = [c for c in columns if not c["skipped"]]
    first = ran[0] if ran else None
    pvalues = _pvalues(report)
    rows = [{"name": row, "index": i, "cells": [_cell(row, c, first, pvalues) for c in columns]}
            for i, row in enumerate(model.ROWS)]
    data = {"rows": model.ROWS, "columns": _runs_data(columns), "pvalues": pvalues, "differs": stats.DIFFERS,
            "lines": dict(model.CATALOGUE)}
    env = jinja2.Environment(loader=jinja2.FileSystemLoader(os.path.dirname(os.path.abspath(__file__))),
                             autoescape=True, trim_blocks=True, lstrip_blocks=True)
    return env.get_template(TEMPLATE).render(
        title=model.TITLE, report=report, columns=columns, rows=rows, first=first, figures=_figures(columns),
        box_width=BOX_WIDTH, pipewire=_pipewire(report), differs=stats.DIFFERS,
        notes=model.notes(report),
        # The data is read by the script; "</" must not end its element early.
        data=json.dumps(data, separators=(",", ":")).replace("</", "<\\/"))


def write(path, report):
    folders.write_whole(path, html(report))
