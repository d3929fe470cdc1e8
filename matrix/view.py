"""What every reader shows, worked out once: the words the reports use for
counts, decisions, comparisons and lists of runs; text from outside made
plain; and for the drawn readers (report_html, report_svg) a figure's box
plot on a scale, a cell's colour class by its failure rate, and a
confidence sequence's band."""

import re
import statistics

from . import model, queries, stats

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

def count_text(c):
    """A row's count, short: "3/20", "0/3, 1 hung", "2/9, 1 with no line"."""
    said = "%d/%d" % (c.failed, c.runs)
    if c.hung:
        said += ", %d hung" % c.hung
    if c.no_line:
        said += ", %d with no line" % c.no_line
    return said


def count_said(c):
    """A row's count in words: "3 of 20 runs failed", "0 of 3 runs failed; 1 hung, not observed"."""
    unseen = ["%d hung" % c.hung] * bool(c.hung) + ["%d with no line" % c.no_line] * bool(c.no_line)
    return "%d of %d runs failed%s" % (c.failed, c.runs, "; %s, not observed" % ", ".join(unseen) if unseen else "")


def decision_text(d, target):
    """"below 10 % after 74 runs", "above 10 % after 12 runs", "undecided after 300 runs"."""
    if d.verdict == "undecided":
        return "undecided after %d runs" % d.runs
    return "%s %s %% after %d runs" % (d.verdict, stats.percent(target), d.runs)


def decision_said(d, target):
    """The decision with its counts and its sequence's bounds."""
    return "%s (%d of %d failed; 95 %% sequence %s %%–%s %%)" % (
        decision_text(d, target), d.failed, d.runs, stats.percent(d.low), stats.percent(d.high))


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


def band(decision, target, width, height):
    """A decision's confidence sequence as an SVG polygon's points: the high
    bound out along the runs and the low bound back, rates from 0 (bottom)
    to 1 (top); and the target's y."""
    path = decision.path or [[decision.runs, decision.low, decision.high]]
    last = max(p[0] for p in path) or 1

    def xy(n, rate):
        return "%.1f,%.1f" % (4 + n / last * (width - 8), height - 4 - rate * (height - 8))
    points = [xy(0, 1.0)] + [xy(n, high) for n, _, high in path] + \
        [xy(n, low) for n, low, _ in reversed(path)] + [xy(0, 0.0)]
    return {"points": " ".join(points), "target_y": round(height - 4 - target * (height - 8), 1), "runs": last}
