"""report.svg: each Wine's three figures as box plots over its runs, on one
scale per figure, and every row of the grid as a tile per Wine coloured by
its failure rate, with the counts; a Wine's column is named machine/label.
Drawn as plain SVG from the same boxes and colours as the page (view.py):
no plotting library, and as quick as the page's own box plots."""

from xml.sax.saxutils import escape

from kit import folders, results

from ..records import model, queries, view

BOX_WIDTH = 260
LABEL_WIDTH = 230  # px for the row names and column names
TILE = (96, 18)    # px of a grid tile


def _title(report, wines):
    machines = report.machines
    if len(machines) > 1:
        at_once = sorted({m.jobs for m in machines})
        return "dravlet under each Wine on %d machines, %s" % (
            len(machines), "one run at a time" if at_once == [1] else
            "up to %d runs at once (figures of runs side by side not comparable with runs alone)" % at_once[-1])
    m = machines[0]
    return "dravlet under each Wine on %s, %d runs each, %s" % (
        m.name, max(len(w.run_results) for w in wines), "one at a time" if m.jobs == 1 else
        "%d at once (figures not comparable with runs alone)" % m.jobs)


def _said(words):
    """Text for the picture: escaped, and what XML cannot hold shown as \\xNN."""
    return escape(view.plain(str(words)))


def _text(x, y, words, size=12, anchor="start", weight="normal"):
    return '<text x="%s" y="%s" font-size="%d" text-anchor="%s" font-weight="%s">%s</text>' % (
        x, y, size, anchor, weight, _said(words))


def _figures(wines, top):
    """Three panels side by side: per Wine, a row with its box plot."""
    parts = []
    for i, figure in enumerate(view.figure_boxes(wines, BOX_WIDTH)):
        left = LABEL_WIDTH + i * (BOX_WIDTH + 20)
        parts.append(_text(left, top, results.FIGURE_TITLES[figure["key"]], weight="bold"))
        for row, w in enumerate(wines):
            y = top + 14 + row * 22
            b = figure["boxes"][w.column]
            if i == 0:
                parts.append(_text(LABEL_WIDTH - 6, y + 13, w.column, anchor="end"))
            if b is None:
                parts.append(_text(left + 4, y + 13, "no runs"))
                continue
            parts.append('<g transform="translate(%d,%d)"><line x1="%s" x2="%s" y1="9" y2="9" stroke="#333"/>'
                         '<rect x="%s" y="3" width="%s" height="12" fill="#cfe3ff" stroke="#333"/>'
                         '<line x1="%s" x2="%s" y1="2" y2="16" stroke="#333" stroke-width="2"/>%s</g>' % (
                             left, y, b["min"], b["max"], b["q1"], max(b["q3"] - b["q1"], 1), b["median"],
                             b["median"], "".join('<circle cx="%s" cy="9" r="2" fill="#1d4ed8" fill-opacity=".6"/>'
                                                  % x for x in b["points"])))
            parts.append('<title>%s</title>' % _said("%s %s: %s" % (w.column, figure["key"], b["text"])))
    return parts, top + 14 + len(wines) * 22 + 30


def _grid(wines, top):
    parts = [_text(0, top, "runs that failed each row (of the runs that observed it)", weight="bold")]
    top += 10
    for col, w in enumerate(wines):
        x = LABEL_WIDTH + col * TILE[0] + TILE[0] / 2
        parts.append(_text(x, top + 12, w.column, size=10, anchor="middle"))
        parts.append(_text(x, top + 24, (w.version or "?").split(" ")[0], size=10, anchor="middle"))
    top += 30
    rows = model.rows_for(wines)
    for row, name in enumerate(rows):
        y = top + row * TILE[1]
        parts.append(_text(LABEL_WIDTH - 6, y + 13, name, size=11, anchor="end"))
        for col, w in enumerate(wines):
            c = queries.count(w, name)
            colour = view.COLOURS[view.rate_class(c.failed, c.runs)]
            x = LABEL_WIDTH + col * TILE[0]
            parts.append('<rect x="%d" y="%d" width="%d" height="%d" fill="%s" stroke="#fff"/>' % (
                x, y, TILE[0], TILE[1], colour))
            parts.append(_text(x + TILE[0] / 2, y + 13, view.count_text(c), size=10, anchor="middle",
                               weight="bold" if c.failed else "normal"))
    return parts, top + len(rows) * TILE[1] + 10


def svg(report):
    wines = report.ran()
    width = max(LABEL_WIDTH + 3 * (BOX_WIDTH + 20), LABEL_WIDTH + len(wines) * TILE[0] + 20)
    if not wines:
        parts, height = [_text(10, 30, "dravlet: no Wine could run", 16, weight="bold")], 50
    else:
        parts = [_text(10, 24, _title(report, wines), 16, weight="bold")]
        figures, top = _figures(wines, 56)
        grid, height = _grid(wines, top)
        parts += figures + grid
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d" '
            'font-family="sans-serif">\n<rect width="100%%" height="100%%" fill="#fff"/>\n%s\n</svg>\n' % (
                width, height, width, height, "\n".join(parts)))


def write(path, report, _suites):
    folders.write_whole(path, svg(report))
