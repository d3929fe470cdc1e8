"""history.md: the history for a terminal or a merge request: the changes
first (the row, the Wine, the rates on each side with their intervals, the
two builds it lies between, and the bisection's commands), then how sure
they are, the Wines' lineages and what was left out."""

from kit import folders

from . import history_words as words
from .report_md import table
from ..records import model, view


def _plain(rows):
    """Every cell as a reader sees it: a build, a folder or a version came from outside."""
    return [[view.plain(str(cell)) for cell in row] for row in rows]


def _change_rows(changes):
    return _plain([[model.case_name(c.row), c.lineage, "to %s" % c.direction,
             "%s, %s" % (words.rate_text(c.before), words.points_text(c.before)),
             "%s, %s" % (words.rate_text(c.later), words.points_text(c.later)),
             "%s (point %d) and %s (point %d)" % (c.build_before or "?", c.after, c.build_after or "?", c.after + 1),
             "%s (%s)" % (words.p_text(c.p), words.p_text(c.level))] for c in changes])


def _bisections(changes):
    lines = []
    for c in changes:
        if c.direction != "worse":
            continue
        lines.append("- %s under %s, between points %d and %d: %s" % (
            model.case_name(c.row), c.lineage, c.after, c.after + 1,
            "in the Wine's source tree, built in place:" if c.bisect else "no bisection: %s." % c.no_bisect))
        if c.bisect:
            lines += ["", "  ```"] + ["  " + view.plain(command) for command in c.bisect] + ["  ```", ""]
    return lines


def _lineages(made):
    rows = []
    for w in made.lineages:
        builds = []
        for p in w.points:
            if p.build not in builds:
                builds.append(p.build)
        rows.append([w.name, str(len(w.points)), w.points[0].made, w.points[-1].made, str(len(builds)),
                     "%s ... %s" % (builds[0] or "?", builds[-1] or "?") if len(builds) > 1 else builds[0] or "?"])
    return table(["Wine", "points", "first made", "last made", "builds", "from ... to"], _plain(rows))


def text(made):
    worse = made.worse()
    lines = ["# The history of %d report folders" % made.folders, ""]
    lines += ["%s to worse, %d to better, over %s and %s (in the order %s)." % (
        words.counted(len(worse), "change"), len(made.changes) - len(worse),
        words.counted(len(made.lineages), "Wine"),
        words.counted(sum(len(w.points) for w in made.lineages), "point"),
        "they were made" if made.order == "made" else "the folders were given"), ""]
    lines += ["## Changes", ""]
    if made.changes:
        lines += table(["row", "Wine", "change", "before", "after", "between the builds", "p (held to)"],
                       _change_rows(made.changes)) + [""]
    else:
        lines += ["No row's failure rate changed, in either direction, beyond what chance explains at the level "
                  "below.", ""]
    bisect = _bisections(made.changes)
    if bisect:
        lines += ["### Bisecting each change to worse", ""] + bisect + [""]
    lines += ["## How sure", "",
              "Each row of each Wine is a series of its points' failed runs; each series is tested for a change "
              "to worse and for one to better by the binomial likelihood-ratio scan over its split points, its "
              "p-value exact given the counts' margins (or from draws where the exact pass costs too much), and "
              "tested again on each side of a change found. The false alarms of each direction, over the whole "
              "history, are held to %s %% by %s:" % (words.p_text(made.alpha * 100), made.correction), ""]
    lines += ["- %s." % words.level_text(f) for f in made.families] + [""]
    lines += ["## Wines", ""] + _lineages(made) + [""]
    if made.left_out:
        lines += ["## Left out", ""] + ["- %s: %s" % (view.plain(o.what), view.plain(o.why)) for o in made.left_out]
        lines += [""]
    return "\n".join(lines)


def write(path, made):
    folders.write_whole(path, text(made))
