"""history.html: the history as one self-contained page (no network, no
script): the changes first, each with its bisection's commands, then a
timeline of every row that changed under each Wine, drawn as plain SVG
here: each point's failure rate and its 95 % interval (Clopper-Pearson), the
rate of each stretch between changes, and each change marked between its
two builds; then how sure, the Wines and what was left out. Text from
outside is escaped wherever it is shown and made plain (view.plain)."""

import os
from xml.sax.saxutils import escape, quoteattr

from kit import folders

from . import history_words as words
from ..records import history, model, view
from ..statistics import stats

HERE = os.path.dirname(os.path.abspath(__file__))
TEMPLATE = "history.html.j2"
SIZE = (760, 230)
MARGIN = (64, 16, 40, 44)  # left, top, right, bottom


def _said(words):
    return escape(view.plain(str(words)))


def _top(rate):
    """The top of a timeline's scale: the highest bound shown, rounded up to a step of 1, 2 or 5."""
    for top in (0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1.0):
        if rate <= top:
            return top
    return 1.0


def timeline(lineage, row, found):
    """The SVG of a row under a lineage, with its changes (found) marked."""
    failed, runs, places = lineage.series(row)
    bounds = [stats.interval(x, n) for x, n in zip(failed, runs)]
    width, height = SIZE
    left, top, right, bottom = MARGIN
    scale = _top(max([b[1] for b in bounds] + [0.0]))
    last = lineage.points[-1].index

    def x(place):
        return left + (width - left - right) * ((place - 1) / (last - 1) if last > 1 else 0.5)

    def y(rate):
        return top + (height - top - bottom) * (1 - rate / scale)

    parts = ['<svg class="timeline" width="%d" height="%d" viewBox="0 0 %d %d" role="img" aria-label=%s>' % (
        width, height, width, height, quoteattr(view.plain("%s under %s: failure rate at each point" % (
            model.case_name(row), lineage.name))))]
    for tick in (0, scale / 2, scale):
        parts.append('<line class="grid" x1="%d" x2="%d" y1="%.1f" y2="%.1f"/>' % (left, width - right, y(tick), y(tick)))
        parts.append('<text class="axis" x="%d" y="%.1f" text-anchor="end">%s %%</text>' % (
            left - 6, y(tick) + 4, stats.percent(tick) if tick else "0"))
    for place in sorted({1, last} | {c.after for c in found} | {c.after + 1 for c in found}):
        parts.append('<text class="axis" x="%.1f" y="%d" text-anchor="middle">%d</text>' % (
            x(place), height - bottom + 16, place))
    parts.append('<text class="axis" x="%d" y="%d" text-anchor="middle">point (report), in order</text>' % (
        (left + width - right) // 2, height - 6))
    for c in found:
        middle = (x(c.after) + x(c.after + 1)) / 2
        parts.append('<line class="change change-%s" x1="%.1f" x2="%.1f" y1="%d" y2="%d"><title>%s</title></line>' % (
            c.direction, middle, middle, top, height - bottom, _said(words.change_line(c))))
    stretches = [c.before for c in found] + ([found[-1].later] if found else [])
    for s in stretches or [history.stretch(failed, runs, places, 0, len(runs) - 1)]:
        parts.append('<line class="stretch" x1="%.1f" x2="%.1f" y1="%.1f" y2="%.1f"><title>%s</title></line>' % (
            x(s.first), x(s.last), y(s.rate), y(s.rate), _said("%s, %s" % (words.points_text(s),
                                                                         words.rate_text(s)))))
    for (k, n, place), (low, high) in zip(zip(failed, runs, places), bounds):
        point = lineage.points[place - 1]
        told = "point %d: %d of %d runs failed (%s); %s, made %s, from %s" % (
            place, k, n, view.bounds_text((low, high)), point.build or "build unknown", point.made, point.folder)
        parts.append('<g class="point%s"><title>%s</title><line x1="%.1f" x2="%.1f" y1="%.1f" y2="%.1f"/>'
                     '<circle cx="%.1f" cy="%.1f" r="2.5"/></g>' % (
                         " failed" if k else "", _said(told), x(place), x(place), y(low), y(high), x(place),
                         y(k / n)))
    parts.append("</svg>")
    return "".join(parts)


def _timelines(made):
    """(lineage, row, its changes, its SVG) of every row that changed, in the changes' order."""
    made_for = []
    for c in made.changes:
        if (c.lineage, c.row) in [(w, r) for w, r, _f, _s in made_for]:
            continue
        found = [d for d in made.changes if (d.lineage, d.row) == (c.lineage, c.row)]
        found.sort(key=lambda d: d.after)
        lineage = made.lineage(c.lineage)
        made_for.append((c.lineage, c.row, found, timeline(lineage, c.row, found)))
    return made_for


def anchor_of(lineage, row):
    """The id of a timeline: its Wine and row, as an id may hold them."""
    return "timeline-" + "".join(ch if ch.isalnum() or ch in "-_." else "-" for ch in "%s-%s" % (lineage, row))


def html(made):
    import jinja2
    import markupsafe
    env = jinja2.Environment(loader=jinja2.FileSystemLoader(HERE), autoescape=True, trim_blocks=True,
                             lstrip_blocks=True,
                             finalize=lambda v: view.plain(v) if isinstance(v, str) and
                             not isinstance(v, markupsafe.Markup) else v)
    with open(os.path.join(HERE, "page.css"), encoding="utf-8") as f:
        style = f.read()
    return env.get_template(TEMPLATE).render(
        made=made, worse=made.worse(), case=model.case_name, rate=words.rate_text, points=words.points_text,
        p=words.p_text, level=words.level_text, style=markupsafe.Markup(style),
        anchor=lambda c: anchor_of(c.lineage, model.case_name(c.row)), anchor_of=anchor_of,
        timelines=[(w, model.case_name(r), f, markupsafe.Markup(svg)) for w, r, f, svg in _timelines(made)])


def write(path, made):
    folders.write_whole(path, html(made))
