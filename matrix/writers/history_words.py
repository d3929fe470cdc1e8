"""The words the history's writers and its command share: a segment's
rate and points, a p-value, a change on one line, a family's level."""

from ..records import model, view
from ..statistics import stats


def rate_text(segment):
    """A segment's count, rate and its 95 % interval: "156/3900 = 4.0 % (3.4-4.7 %)"."""
    if segment.runs == 0:
        return "no runs"
    return "%d/%d = %s %% (%s)" % (segment.failed, segment.runs, stats.percent(segment.rate),
                                   view.bounds_text((segment.low, segment.high)))


def points_text(segment):
    return "point %d" % segment.first if segment.first == segment.last else \
        "points %d-%d" % (segment.first, segment.last)


def p_text(p):
    """A p-value or a level, to two figures; "< 1e-12" below that (no more is exact there)."""
    return "%.2g" % p if p >= 1e-12 else "< 1e-12"


def p_said(p):
    return "p < 1e-12" if p < 1e-12 else "p = %s" % p_text(p)


def counted(n, noun, nouns=None):
    return "%d %s" % (n, noun if n == 1 else nouns or noun + "s")


def change_line(c):
    """One line of a change, for the console."""
    return "%s: %s under %s after point %d (%s, then %s): %s, then %s; %s (held to %s)" % (
        c.direction, model.case_name(c.row), c.lineage, c.after, c.build_before or "?", c.build_after or "?",
        rate_text(c.before), rate_text(c.later), p_said(c.p), p_text(c.level))


def level_text(family):
    return "changes to %s: %s could show one; Tarone's k = %d, and the %s whose least attainable p-value is at " \
           "most %s %s tested at %s each" % (
               family.direction, counted(family.testable, "series", "series"), family.k,
               counted(family.tested, "series", "series"), p_text(family.level),
               "is" if family.tested == 1 else "are", p_text(family.level))

