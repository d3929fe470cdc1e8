"""What the drawn readers show, worked out once from the model: a figure's
box plot on a scale, a cell's colour class by its failure rate, and a
confidence sequence's band. report_html and report_svg draw them."""

import re
import statistics

from . import model

# Characters that would hide or rewrite what a reader sees: the controls (C0,
# DEL, C1: a line feed starts a heading in Markdown, an escape colours a
# terminal, a control byte ends an SVG's XML) and the marks that turn the
# direction of text round or hide in it.
_UNSEEN = re.compile("[\x00-\x1f\x7f-\x9f\u061c\u200b-\u200f\u2028-\u202e\u2060-\u2069\ufeff]")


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
        values = {w.column: model.per_run(w.run_results, key) for w in wines}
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
