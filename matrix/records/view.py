"""What every reader shows, worked out once: the words the reports use for
counts, decisions, comparisons and lists of runs; text from outside made
plain; and for the drawn readers (report_html, report_svg) a figure's box
plot on a scale, a cell's colour class by its failure rate, and a
confidence sequence's band."""

import re
import statistics
from typing import NamedTuple

from kit import results

from . import model, queries
from ..statistics import stats

# Characters that would hide or rewrite what a reader sees: the controls (C0,
# DEL, C1: a line feed starts a heading in Markdown, an escape colours a
# terminal, a control byte ends an SVG's XML) and the marks that turn the
# direction of text round or hide in it.
_UNSEEN = re.compile("[\x00-\x1f\x7f-\x9f\u061c\u200b-\u200f\u2028-\u202e\u2060-\u2069\ufeff]")


def sayer(prog):
    """How a command tells its progress: one line a step, its name first, text
    from outside shown plain."""
    def say(line):
        print("%s: %s" % (prog, plain(model.shown(line))), flush=True)
    return say


def plain(text, lines=False):
    """Text from outside as every reader shows it: each control or direction
    mark as \\xNN or \\uNNNN; with lines, the line feeds of a text of several
    lines kept."""
    def shown(m):
        c = m.group()
        if lines and c == "\n":
            return c
        return ("\\x%02x" if ord(c) < 0x100 else "\\u%04x") % ord(c)
    return _UNSEEN.sub(shown, text)

# ---- words ----

def held_text(held):
    """A report folder another run holds (kit.folders.Held), and the way out."""
    return "%s is in use by another run of the kit (pid %s): let that run end, or give this one another --out" % (
        model.shown(held.folder), held.pid if held.pid is not None else "unknown")


def _unseen(c):
    """The runs of a count that did not observe its row, each kind in a few words."""
    return ["%d hung" % c.hung] * bool(c.hung) + ["%d with no line" % c.no_line] * bool(c.no_line) + \
        ["%d unproved" % c.unproved] * bool(c.unproved) + \
        ["%d slow under load, not judged" % c.excused] * bool(c.excused) + \
        ["%d without the probes" % c.unmade] * bool(c.unmade) + \
        ["%d cut short by the deadline" % c.cut] * bool(c.cut)


def count_text(c):
    """A row's count, short: "3/20", "0/3, 1 hung", "2/9, 1 with no line", "0/9, 1 unproved"."""
    return ", ".join(["%d/%d" % (c.failed, c.runs)] + _unseen(c))


def count_said(c):
    """A row's count in words: "3 of 20 runs failed", "0 of 3 runs failed; 1 hung; not observed"."""
    unseen = _unseen(c)
    return "%d of %d runs failed%s" % (c.failed, c.runs, "; %s: not observed" % ", ".join(unseen) if unseen else "")


def decision_text(d, target):
    """"below 10 % after 74 runs", "above 10 % after 12 runs", "undecided after 300 runs"."""
    if d.verdict == "undecided":
        return "undecided after %d runs" % d.runs
    return "%s %s %% after %d runs" % (d.verdict, stats.percent(target), d.runs)


def _bounds_in(bounds, words):
    """bounds in words: words are the formats of an upper bound alone (the lower is 0), of a
    lower bound alone (the upper is 1: one-sided, every run passed or every run failed) and of
    both."""
    if bounds is None:
        return "no runs"
    low, high = bounds
    if low <= 0:
        return words[0] % stats.percent(high)
    if high >= 1:
        return words[1] % stats.percent(low)
    return words[2] % (stats.percent(low), stats.percent(high))


def bounds_text(bounds):
    """A rate's bounds in the reports' words: "3 %–38 %", "below 26 %", "above 74 %"; "no runs"."""
    return _bounds_in(bounds, ("below %s %%", "above %s %%", "%s %%–%s %%"))


def bounds_short(bounds):
    """The same, short, for a table cell: "3–38%", "<26%", ">74%"."""
    return _bounds_in(bounds, ("<%s%%", ">%s%%", "%s–%s%%"))


def stress_text(stress):
    """How a column's load condition was applied, in words."""
    if not stress.applied:
        return "%s: never applied (the Wine did not get as far as its runs)" % stress.condition
    how = []
    if stress.cpus:
        how.append("CPU %s" % stress.cpus)
    if stress.quota_percent:
        how.append("%d %% of one core" % stress.quota_percent)
    if stress.crowd:
        how.append("%d busy process%s beside it" % (stress.crowd, "es" if stress.crowd > 1 else ""))
    if stress.seed is not None:
        how.append("seed %d (--stress chaos --seed %d draws the same)" % (stress.seed, stress.seed))
    return "%s: %s" % (stress.condition, ", ".join(how))


def conditions_said(report):
    """(column, how its load condition was applied) of every column that ran under one."""
    return [(w.column, stress_text(w.stress)) for w in report.wine if w.stress is not None]


def unjudged_text(entry, excused):
    """Why a check that measures the machine is not judged in a column's runs that failed it for
    the time alone."""
    return "%d run%s not judged under %s: %s failed for the time alone, which the condition's load explains" % (
        excused, "s" * (excused != 1), entry.stress.condition, "they" if excused != 1 else "it")


def measured_text(measured):
    """What a check that measures the machine measured in its failing runs, and what it means."""
    key, values = measured
    figure, low, high = model.WINDOW
    allowed = ", allowed %d–%d %s" % (low, high, results.FIGURE_UNITS[key]) if key == figure else ""
    return "measured %s %s%s: this check measures the machine's time, and a loaded machine fails it" % (
        ", ".join("%d" % v for v in values[:6]) + (" and %d more" % (len(values) - 6) if len(values) > 6 else ""),
        results.FIGURE_UNITS[key], allowed)


def row_failed_text(report, f, r):
    """A row that failed in a run (queries.RowFinding r of Finding f), in words: its count and
    runs, its bounds by the column's method, its decision, what it measured."""
    w = f.entry
    said = "%s failed in %d of %d runs (run%s %s); %s %s" % (
        r.row, r.count.failed, r.count.runs, "s" * (len(r.runs) > 1), runs_text(r.runs),
        queries.method_words(report, w), bounds_text(r.bounds))
    if r.decision is not None:
        said += "; %s" % decision_text(r.decision, queries.target(report, w))
    if r.measured:
        said += "; %s" % measured_text(r.measured)
    return said


def undecided_text(report, f):
    """The rows of a column that never failed but are not yet decided, as one count."""
    target = stats.percent(queries.target(report, f.entry))
    more = "about %d more runs without a failure would decide the slowest" % f.more_runs if f.more_runs is not None \
        else "more runs than a Wine may make would be needed to decide the slowest"
    return "%d check%s never failed, not yet sure %s below %s %%: %s" % (
        f.undecided, "s" * (f.undecided > 1), "they are" if f.undecided > 1 else "it is", target, more)


class Said(NamedTuple):
    """One thing found, for the head of a reader: where, what, and whether it is bad."""
    where: str
    what: str
    bad: bool


def found(report):
    """What was found, for the head of every reader, failures first: each row that failed in a
    run under each Wine, then what is not yet decided, the Wines' problems, what could not run,
    comparisons that differ, the machines' problems, PipeWire cells not exact, builders without a
    report; an empty list when nothing was."""
    said, later = [], []
    for f in queries.findings(report):
        w = f.entry
        where = "%s (%s)" % (w.column, w.version or "no version")
        if f.skipped:
            later.append(Said(w.column, "could not run: %s" % f.skipped, False))
            continue
        said += [Said(where, row_failed_text(report, f, r), True) for r in f.failed]
        said += [Said(where, "problem: %s" % p, True) for p in f.problems]
        if f.undecided:
            later.append(Said(where, undecided_text(report, f), False))
    said += later
    said += [Said(c.machine, "%s differs between %s and %s (%s)" % (row, c.a, c.b, queries.SEQUENTIAL), True)
             for c, row in queries.differing(report)]
    said += [Said(m.name, p, True) for m in report.machines for p in m.problems]
    wrong = [c for c in report.pipewire if not c.skipped and not c.exact]
    if wrong:
        said.append(Said("PipeWire", "%d cell%s not exact (see the grid)" % (len(wrong), "s" * (len(wrong) > 1)),
                         True))
    said += [Said(a.name, "no report: %s" % a.reason, True) for a in report.absent]
    if report.nobody():
        said.append(Said("builders", model.NO_BUILDER, True))
    return said


def methods_said(report):
    """Once, at the top: what the bounds in the report are, for the methods its columns used."""
    used = {queries.method_words(report, w) for w in report.ran()}
    said = []
    if queries.SEQUENCE_WORDS in used:
        said.append("where a Wine ran until sure, the bounds of a failure rate are its %s: valid however the "
                    "runs stopped, and what its decision is made of" % queries.SEQUENCE_WORDS)
    if queries.INTERVAL_WORDS in used:
        said.append("where a Wine made a number of runs fixed in advance, they are the %s (Clopper-Pearson, "
                    "exact)" % queries.INTERVAL_WORDS)
    return said


# Paces of two compared Wines further apart than this ratio mean the machine's load differed.
PACES_APART = 1.25


def loads_text(report, comparison):
    """Whether the machine's load was alike for the two Wines compared, by their runs a minute:
    a check that measures the machine feels a difference of load, whatever the Wines do."""
    paces = []
    for label in (comparison.a, comparison.b):
        w = next((w for w in report.wine if w.machine == comparison.machine and w.label == label), None)
        paces.append(w.runs_per_minute() if w is not None else None)
    if None in paces:
        return "the runs' pace is not known for both Wines"
    said = "%s ran %.1f runs a minute, %s %.1f" % (comparison.a, paces[0], comparison.b, paces[1])
    if max(paces) > PACES_APART * min(paces):
        return said + ": the machine's load differed between them, which a check that measures the machine " \
            "(%s) feels whatever the Wines do" % ", ".join(model.MEASURES_THE_MACHINE)
    return said + ": alike"


def compared_text(verdict, margin):
    return {"differs": "differs", "same": "same within %s points" % stats.percent(margin),
            "undecided": "undecided"}[verdict]


def difference_text(d):
    """How a difference was shown: "differs (Fisher's exact test, p = 0.0021)",
    "differs (confidence sequences at 99.5 % each)"."""
    if d.method == queries.FISHER:
        return "%s (%s, p = %.2g)" % ("differs" if d.verdict == "differs" else "not shown to differ", d.method, d.p)
    verdict = {"differs": "differs", "same": "the same within the margin", "undecided": "not shown to differ"}
    return "%s (%s at %g %% each)" % (verdict[d.verdict], d.method, stats.COMPARE_CONFIDENCE * 100)


def failing_more_text(marks):
    """The ≠ of a cell in words: "fails more often than box/trixie: differs (Fisher's exact test, p = 0.0021)"."""
    return "; ".join("fails more often than %s: %s" % (m.than.column, difference_text(m.difference)) for m in marks)


def runs_text(numbers, most=6):
    """Run numbers in ranges, "3, 5–9, 12"; past most ranges, the first ones
    and how many runs more."""
    ranges = []
    for n in sorted(numbers):
        if ranges and n == ranges[-1][1] + 1:
            ranges[-1][1] = n
        else:
            ranges.append([n, n])
    shown = ["%d" % a if a == b else "%d–%d" % (a, b) for a, b in ranges[:most]]
    rest = sum(b - a + 1 for a, b in ranges[most:])
    return ", ".join(shown) + (" and %d more" % rest if rest else "")


# ---- the drawn readers ----

# Failure rates from which a cell takes the next colour.
RATE_STEPS = [0.0, 0.1, 0.25, 0.5]
COLOURS = {"pass": "#e5f5e0", "fail1": "#fee8c8", "fail2": "#fdbb84", "fail3": "#fc8d59", "fail4": "#c62a1a",
           "none": "#eeeeee", "skipped": "#f4f4f4"}


def rate_class(failed, runs):
    if runs == 0:
        return "none"
    if failed == 0:
        return "pass"
    return "fail%d" % sum(1 for step in RATE_STEPS if failed / runs > step)


def box(values, low, high, width):
    """x positions of a box plot of values on a scale from low to high, width
    px wide with 8 px at each end; None without values."""
    def x(v):
        return round(8 + (v - low) / (high - low) * (width - 16), 1) if high > low else width / 2
    if not values:
        return None
    q1, median, q3 = statistics.quantiles(values, n=4, method="inclusive") if len(values) > 1 else [values[0]] * 3
    return {"min": x(min(values)), "q1": x(q1), "median": x(median), "q3": x(q3), "max": x(max(values)),
            "points": [x(v) for v in values],
            "text": "%g / %g / %g" % (min(values), statistics.median(values), max(values))}


def figure_boxes(wines, width):
    """Per figure, in order: its key and each Wine's box (by column) on one scale."""
    figures = []
    for key in model.FIGURES:
        values = {w.column: w.values(key) for w in wines}
        every = [v for vs in values.values() for v in vs]
        low, high = (min(every), max(every)) if every else (0, 1)
        figures.append({"key": key, "boxes": {column: box(vs, low, high, width) for column, vs in values.items()}})
    return figures


# The band's margins, in px: room for the rates' numbers on the left and the runs' below.
BAND_LEFT, BAND_RIGHT, BAND_TOP, BAND_BOTTOM = 40, 8, 6, 18


def band(decision, target, width, height):
    """A decision's confidence sequence as an SVG polygon's points: the high
    bound out along the runs and the low bound back, rates from 0 (bottom)
    to 1 (top); the target's y; and the axes: where the plot lies and the
    numbers on them (the rates 0 %, the target and 100 %, the runs 0 and
    the last)."""
    path = decision.path or [[decision.runs, decision.low, decision.high]]
    last = max(p[0] for p in path) or 1
    right, bottom = width - BAND_RIGHT, height - BAND_BOTTOM

    def y(rate):
        return round(bottom - rate * (bottom - BAND_TOP), 1)

    def xy(n, rate):
        return "%.1f,%.1f" % (BAND_LEFT + n / last * (right - BAND_LEFT), y(rate))
    points = [xy(0, 1.0)] + [xy(n, high) for n, _, high in path] + \
        [xy(n, low) for n, low, _ in reversed(path)] + [xy(0, 0.0)]
    return {"points": " ".join(points), "target_y": y(target), "runs": last,
            "axes": {"left": BAND_LEFT, "right": right, "top": BAND_TOP, "bottom": bottom,
                     "rates": [[y(0.0), "0 %"], [y(target), "%s %%" % stats.percent(target)], [y(1.0), "100 %"]],
                     "runs": [[BAND_LEFT, "0"], [right, "%d runs" % last]]}}
