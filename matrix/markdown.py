"""report.md: the report for people who read it in a terminal or a merge
request: the machines, failures by check over all runs and where, checks x
Wine with the interval of each failure rate and the differences beyond
chance from the first column (the page, report.html, shows the same at
length), the figures, the PipeWire grid and the notes. Written as UTF-8
whatever the locale."""

from kit import folders

import model
import stats


def _number(value):
    return "-" if value is None else "%g" % value


def _failure_cell(w, row, first):
    """Failed runs of the runs, the interval of the rate, and ≠ when it differs from the first column's."""
    k, n = model.row_counts(w, row)
    text = "%d/%d %s" % (k, n, stats.interval_short(k, n))
    if k:
        text = "**%d/%d** %s ✗" % (k, n, stats.interval_short(k, n))
    if first is not None and w is not first:
        k0, n0 = model.row_counts(first, row)
        if n and n0 and stats.differs(k0, n0, k, n):
            text += " ≠"
    return text


def _machines_table(report):
    lines = ["| machine | kernel | CPU | cores | kit | dravlet.exe SHA-256 | made | runs per Wine | time limit |",
             "|---|---|---|---|---|---|---|---|---|"]
    for m in report["machines"]:
        at_once = "alone" if m["jobs"] == 1 else "%d at once" % m["jobs"]
        lines.append("| %s | %s | %s | %s | %s | `%s` | %s | %d, %s | %s s |" % (
            m["name"], m["kernel"], m["cpu"], m["cores"], m["kit_version"], (m["dravlet_sha256"] or "-")[:16],
            m["made"], m["runs"], at_once, m.get("run_timeout", "-")))
    return lines


def _failures_by_check(wines):
    """Per check: the failed runs over every machine and Wine, and where."""
    lines = ["## Failures by check, over all runs", "",
             "| check | failed runs | where |", "|---|---|---|"]
    total = sum(len(w["run_results"]) for w in wines)
    for name in model.CHECKS:
        where, failed = [], 0
        for w in wines:
            runs = model.failed_runs(w, name)
            failed += len(runs)
            if runs:
                where.append("%s run%s %s" % (model.column(w), "s" if len(runs) > 1 else "", ", ".join(map(str, runs))))
        count = "%d of %d" % (failed, total)
        lines.append("| %s | %s | %s |" % (name, "**%s** ✗" % count if failed else count, "; ".join(where) or "-"))
    return lines


def _failure_table(wines):
    lines = ["## Wine: failed runs of each check", "",
             "Each cell: failed runs of the runs, and the 95 %% interval of the failure rate; ≠: differs from the "
             "first column, %s, beyond chance (Fisher's exact test, p < %g)." % (model.column(wines[0]),
                                                                                 stats.DIFFERS), ""]
    lines.append("| check | " + " | ".join("%s<br>%s" % (model.column(w), w["version"]) for w in wines) + " |")
    lines.append("|---|" + "---|" * len(wines))
    for row in model.ROWS:
        lines.append("| %s | %s |" % (row, " | ".join(_failure_cell(w, row, wines[0]) for w in wines)))
    problems = [(model.column(w), p) for w in wines for p in w["problems"]]
    problems += [(model.column(w), "run %d: %s" % (r["run"], p)) for w in wines for r in w["run_results"]
                 for p in r["problems"]]
    if problems:
        lines += ["", "Problems of the Wines and their runs (hung runs, result files that are not as they must be):",
                  ""]
        lines += ["- %s %s" % (where, p.replace("\n", " ")) for where, p in problems]
    return lines


def _figures_table(m, wines):
    lines = ["## %s: figures over the runs (min / median / max)" % m["name"], ""]
    if m["jobs"] > 1:
        lines += ["%d runs at once: these figures do not compare with those of runs alone." % m["jobs"], ""]
    lines.append("| figure | " + " | ".join(model.column(w) for w in wines) + " |")
    lines.append("|---|" + "---|" * len(wines))
    for key in model.FIGURES:
        cells = [" / ".join(_number(w["figures"][key][k]) for k in ("min", "median", "max")) for w in wines]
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
            said = c["problem"] or "status %s, expected %r, stdout %r, stderr %r" % (
                c["status"], c["expected"], c["stdout"], c["stderr"])
            lines.append("- %s client, %s: %s" % (c["client_release"], c["daemon_release"] or "client mode", said))
    return lines


def text(report):
    wines = model.ran(report)
    several = len(report["machines"]) > 1
    lines = ["# %s" % model.TITLE, ""]
    lines += _machines_table(report) + [""]
    for m in report["machines"]:
        lines.append("- %s%s: `%s`; the checker ran %s under each Wine, in its one prefix%s." %
                     (m["name"], " (from %s)" % m["source"] if several and m.get("source") else "", m["command"],
                      "alone" if m["jobs"] == 1 else "%d at once" % m["jobs"],
                      "" if m["jobs"] == 1 else ": the figures of runs side by side do not compare with those "
                      "of runs alone"))
    for a in report["absent"]:
        lines.append("- **%s: no report** ✗ (%s: %s)" % (a["name"], a["source"], a["reason"]))
    lines.append("")
    lines += ["%(tests)d test cases: %(failures)d failed, %(skipped)d skipped." % report["totals"], ""]
    if wines:
        lines += _failures_by_check(wines) + [""] + _failure_table(wines) + [""]
    for m in report["machines"]:
        own = [w for w in wines if w["machine"] == m["name"]]
        if own:
            lines += _figures_table(m, own) + [""]
        cells = [c for c in report["pipewire"] if c["machine"] == m["name"]]
        if cells:
            lines += _pipewire_grid(m, cells) + [""]
    notes = model.notes(report)
    if notes:
        lines += ["## Notes", ""] + ["- %s: %s" % note for note in notes] + [""]
    return "\n".join(lines)


def write(path, report):
    folders.write_whole(path, text(report))
