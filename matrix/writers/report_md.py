"""report.md: the report for people who read it in a terminal or a merge
request. What was found comes first: the totals, then for each column the
checks that failed (until sure: decided above the target) and those still
undecided, the Wines that could not run, the comparisons that differ, the
builders without a report. Then the tables: the machines, failures by check
over all runs and where, checks x Wine with the interval of each failure
rate, differences from the first column and, until sure, each decision (the
page, report.html, shows the same at length), and the same two of the
probes apart, where the runs made them, the comparisons, the figures
and the matrix's own pace, the PipeWire grid and the notes. Written as UTF-8
whatever the locale; text from outside is made plain (view.plain), so that
none starts a line of its own."""

from kit import folders

from ..records import model, queries, view
from ..statistics import stats


def table(head, rows):
    """A Markdown table; a cell's '|' is escaped, so that text from outside (a
    version, a FAIL line, a problem) cannot break it."""
    def line(cells):
        return "| " + " | ".join(str(c).replace("|", "\\|") for c in cells) + " |"
    return [line(head), "|" + "---|" * len(head)] + [line(r) for r in rows]


def _number(value):
    return "-" if value is None else "%g" % value


def _counted(report, w, row):
    c = queries.count(w, row)
    return "%s %s" % (view.count_text(c), view.bounds_short(queries.bounds(report, w, row)))


def _found(report):
    """The head: what was found, failures first, one line each."""
    lines = ["- **%s**: %s ✗" % (s.where, s.what) if s.bad else "- %s: %s" % (s.where, s.what)
             for s in view.found(report)]
    if not lines:
        lines.append("- Nothing failed: every check of every run under every Wine came out right, and every "
                     "PipeWire cell that ran was exact.")
    methods = view.methods_said(report)
    return ["## What was found", ""] + lines + (["", "Bounds: %s." % "; ".join(methods)] if methods else [])


def _decided(report, w, row):
    d = w.decisions.get(row)
    target = queries.target(report, w)
    return view.decision_text(d, target) if d is not None and target is not None else None


def _failure_cell(report, w, row, marks):
    """Failed runs of the runs that observed the row, the interval of the rate,
    ≠ when it fails more often than a column it was compared with, and the
    decision."""
    text = _counted(report, w, row)
    if queries.count(w, row).failed:
        text = "**%s** ✗" % text
    if marks:
        text += " ≠ (than %s)" % ", ".join(m.than.column for m in marks)
    decided = _decided(report, w, row)
    if decided:
        text += "; %s" % decided
    return text


def _machines_table(report):
    rows = []
    for m in report.machines:
        at_once = "alone" if m.jobs == 1 else "%d at once" % m.jobs
        runs = "until sure, at most %d" % m.until_sure.max_runs if m.until_sure else "%d" % m.runs
        rows.append([m.name, m.kernel, m.cpu, m.cores, m.kit_version, "`%s`" % (m.dravlet_sha256 or "-")[:16],
                     m.made, "%s, %s" % (runs, at_once), "%s s" % m.run_timeout])
    return table(["machine", "kernel", "CPU", "cores", "kit", "dravlet.exe SHA-256", "made", "runs per Wine",
                  "time limit"], rows)


def _failures_by_check(wines, names=model.CHECKS, noun="check"):
    """Per check (or probe): the failed runs over every machine and Wine, and where."""
    rows = []
    for name in names:
        where, failed, observed, unproved, excused = [], 0, 0, 0, 0
        for w in wines:
            runs = queries.failed_runs(w, name)
            c = queries.count(w, name)
            failed += len(runs)
            observed, unproved, excused = observed + c.runs, unproved + c.unproved, excused + c.excused
            if runs:
                where.append("%s run%s %s" % (w.column, "s" if len(runs) > 1 else "", view.runs_text(runs)))
        said = "%d of %d" % (failed, observed)
        said = "**%s** ✗" % said if failed else said
        said += "; %d unproved" % unproved if unproved else ""
        said += "; %d slow under load, not judged" % excused if excused else ""
        rows.append([name, said, "; ".join(where) or "-"])
    return ["## Failures by %s, over all runs" % noun, ""] + table([noun, "failed runs", "where"], rows)


def _failure_table(report, wines, rows_of=model.CHECK_ROWS, noun="check"):
    lines = ["## Wine: failed runs of each %s" % noun, "",
             "Each cell: failed runs of the runs that observed the %s (a run that hung observed none but the "
             "one it hung in), the bounds of the failure rate (what they are: What was found) and, when the "
             "matrix ran until sure, its decision; ≠: fails the %s more often than the column named, beyond "
             "chance, each column compared with the first, %s: by %s (p < %g) between columns of fixed runs, by "
             "their %g %% %s where either ran until sure." % (
                 noun, noun, wines[0].column, queries.FISHER, stats.DIFFERS, stats.COMPARE_CONFIDENCE * 100,
                 queries.SEQUENTIAL),
             ""]
    head = [noun] + ["%s<br>%s" % (w.column, w.version) for w in wines]
    rows = []
    for row in rows_of:
        marks = queries.failing_more(report, wines, row)
        rows.append([row] + [_failure_cell(report, w, row, m) for w, m in zip(wines, marks)])
    lines += table(head, rows)
    probes = model.is_probe_row(rows_of[0])
    problems = [] if probes else [(w.column, p) for w in wines for p in w.problems]
    problems += [(w.column, "run %d: %s" % (r.run, p)) for w in wines for r in w.run_results
                 for p in ((r.probes.problems if r.probes else []) if probes else r.problems)]
    if problems:
        lines += ["", "Problems of the Wines and their runs (hung runs, result files that are not as they must be):",
                  ""]
        lines += ["- %s %s" % (where, p) for where, p in problems]
    return lines


def _not_run(report):
    lines = ["- %s: %s" % pair for pair in queries.not_run(report)]
    return ["## Not run", ""] + lines + [""] if lines else []


def _comparisons(report):
    lines = []
    for c in report.comparisons:
        lines += ["## %s: %s against %s, until each check differs or is the same within %s points (%s)" % (
            c.machine, c.a, c.b, stats.percent(c.margin), queries.SEQUENTIAL), ""]
        rows = [[row, "%d/%d" % (v.failed[0], v.runs[0]), "%d/%d" % (v.failed[1], v.runs[1]),
                 view.compared_text(v.verdict, c.margin)] for row, v in c.checks.items()]
        lines += ["Load: %s." % view.loads_text(report, c), ""] + table(["check", c.a, c.b, "verdict"], rows) + [""]
    return lines


def _figures_table(m, wines):
    lines = ["## %s: figures over the runs (min / median / max)" % m.name, ""]
    if m.jobs > 1:
        lines += ["%d runs at once: these figures do not compare with those of runs alone." % m.jobs, ""]
    rows = []
    for key in model.FIGURES:
        rows.append([key] + [" / ".join(_number(getattr(w.figures()[key], k)) for k in ("min", "median", "max"))
                             for w in wines])
    # The matrix's own pace beside the checker's: what it adds between runs.
    rows.append(["seconds a run (the checker's)"] + [_number(_rounded(w.median_seconds())) for w in wines])
    rows.append(["runs per minute (the matrix's)"] + [_number(_rounded(w.runs_per_minute())) for w in wines])
    return lines + table(["figure"] + [w.column for w in wines], rows)


def _rounded(value):
    return None if value is None else round(value, 1)


def _grid_cell(entry):
    if entry is None or entry.skipped:
        return "unavailable"
    if not entry.exact:
        return "**WRONG** ✗ (see below)"
    return "✓ `%s`" % entry.stdout.strip().replace("\n", " ")


def _pipewire_grid(report, m, cells):
    rows, daemons = queries.grid_rows(report, m.name)
    lines = ["## %s: PipeWire, tessolin in a client release against a daemon release" % m.name, ""]
    head = ["client ↓ · daemon →"] + ["%s %s" % (d, v or "?") for d, v in daemons] + ["client mode"]
    lines += table(head, [["%s %s" % (r.release, r.version or "?")] + [_grid_cell(c) for c in r.cells]
                          for r in rows])
    wrong = [c for c in cells if not c.skipped and not c.exact]
    if wrong:
        lines += ["", "Cells that are not exact:", ""]
        for c in wrong:
            said = c.problem or "status %s, expected %r, stdout %r, stderr %r" % (c.status, c.expected, c.stdout,
                                                                                  c.stderr)
            lines.append("- %s client, %s: %s" % (c.client_release, c.daemon_release or "client mode", said))
    return lines


def _machine_lines(report):
    several = len(report.machines) > 1
    lines = []
    for m in report.machines:
        lines.append("- %s%s: `%s`; the checker ran %s under each Wine, in its one prefix%s." % (
            m.name, " (from %s)" % m.source if several and m.source else "", m.command,
            "alone" if m.jobs == 1 else "%d at once" % m.jobs,
            "" if m.jobs == 1 else ": the figures of runs side by side do not compare with those of runs alone"))
        if m.until_sure:
            lines.append("  - until sure: each check's 95 %% confidence sequence against a target of %s %%, at "
                         "most %d runs a Wine." % (stats.percent(m.until_sure.target), m.until_sure.max_runs))
    return lines


def text(report):
    wines = report.ran()
    lines = ["# %s" % model.TITLE, ""]
    lines += ["%d test cases: %d failed, %d skipped." % (report.totals.tests, report.totals.failures,
                                                          report.totals.skipped), ""]
    lines += _found(report) + [""]
    lines += ["## Machines", ""] + _machines_table(report) + [""] + _machine_lines(report) + [""]
    if wines:
        lines += _failures_by_check(wines) + [""] + _failure_table(report, wines) + [""]
    probed = [w for w in wines if w.made_probes()]
    if probed:
        lines += _failures_by_check(probed, model.PROBES, "probe") + [""] + \
            _failure_table(report, probed, model.PROBE_ROWS, "probe") + [""]
    lines += _not_run(report)
    conditions = view.conditions_said(report)
    if conditions:
        lines += ["## Load conditions", "", "Each column of a condition ran its runs under it; a run there that "
                  "failed a check that measures the machine's time for the time alone (waits that took too "
                  "long) is not judged in it, but one that failed it otherwise (a wrong wait result, waits that "
                  "ended too soon) is.", ""]
        lines += ["- %s: %s" % pair for pair in conditions] + [""]
    lines += _comparisons(report)
    for m in report.machines:
        own = [w for w in wines if w.machine == m.name]
        if own:
            lines += _figures_table(m, own) + [""]
        cells = [c for c in report.pipewire if c.machine == m.name]
        if cells:
            lines += _pipewire_grid(report, m, cells) + [""]
    notes = report.notes()
    if notes:
        lines += ["## Notes", ""] + ["- %s: %s" % note for note in notes] + [""]
    # Each line as a reader sees it: text from outside starts no line of its own.
    return "\n".join(view.plain(line) for line in lines)


def write(path, report, _suites):
    folders.write_whole(path, text(report))
