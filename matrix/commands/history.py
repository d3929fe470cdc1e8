"""A check's failure rate across the reports of past pipelines: where it
changed, how sure that is, and the bisection that finds the commit. Nothing
is run: no Wine, no trees.

Each folder is read as the merge reads a builder's (records/builders.py:
its report.json within the caps, every field, count and decision held to
its runs, every kept result file to its run's record), and refused whole,
in one line naming it and what was wrong, when any of it breaks; the
history goes on without it, and names it. Each report is reduced at once to
its points, one per Wine that ran (machine/label: the Wine's lineage), each
point its counts per row, and let go: the history holds no more than one
report and the counts of every point at once.

A lineage's points are ordered by when their machine made the report (to
the second; a report of before has its minute) or, with --order given, by
the folders' order on the command line. Two folders that hold one machine
made at one time cannot be put in order: that is bad input (exit 2), as is
a folder given twice. A lineage whose order puts one build on both sides of
another, or that has one point, is left out and named; so is a folder that
is no report, or one of another catalogue.

Each row of each lineage is a series of its points' counts (a point whose
runs did not observe the row is no point of its series); the series are
tested for changes to worse and to better, each direction a family held to
--level by Tarone's method, and split where a change is found until no part
holds one (statistics/changes.py). Writes history.md, history.json and
history.html to --out (a folder of its own, never one of the inputs).

Exit status: 0 when no change to worse was found, 1 when one was, 2 for a
bad command line or input the history cannot go on without.
"""

import math
import os
import shlex
import sys

from kit import folders, paths, results

from ..records import builders, history, model, untrusted, view
from ..statistics import changes, stats

say = view.sayer("history")
PROGRESS_EVERY = 100
# A bisection's test: no more runs than this at each commit, and at least decide.sh's default.
BISECT_RUNS_FEWEST = 200
BISECT_RUNS_FACTOR = 3


class BadInput(Exception):
    """Input the history cannot go on without; the message says what."""


def _point(folder, machine, entry, seconds):
    """A Wine's point of a report (its place is set once the lineage is ordered)."""
    counts = {}
    for row in model.rows_for([entry]):
        observed = entry.observing(row)
        if observed:
            counts[row] = [sum(1 for r in observed if r.failed(row)), len(observed)]
    build = entry.build or entry.version
    return history.Point(index=1, folder=model.shown(folder), made=machine.made, version=entry.version, build=build,
                         commit=history.commit_of(build), runs=len(entry.run_results), counts=counts), seconds


def _lineage(machine, entry):
    return history.Lineage(machine=entry.machine, label=entry.label, launcher=entry.launcher, jobs=machine.jobs,
                           run_timeout=machine.run_timeout, stress=entry.stress.condition if entry.stress else None,
                           seed=entry.stress.seed if entry.stress else None)


def _read(folder, found):
    """The report of a folder, checked whole, kept files and all; untrusted.Refused otherwise."""
    read = builders.read_folder(folder, found)
    if read is None:
        raise untrusted.Refused("no report.json there, nor a Windows runner's manifest")
    report, kept = read
    if kept is None:
        builders.kept_files(folder, report)  # each kept file held to its run's record, then let go
    return report


def gathered(chosen, left_out):
    """{(machine, label): (Lineage, [(Point, seconds or None, folder index)])} of every folder,
    each read, checked and reduced in turn; left_out gets what the history goes on without.
    BadInput for two folders that hold one machine made at one time."""
    lineages, made_at = {}, {}
    total = len(chosen.folders)
    for index, folder in enumerate(chosen.folders):
        if total >= PROGRESS_EVERY and index and index % PROGRESS_EVERY == 0:
            say("read %d of %d folders" % (index, total))
        try:
            report = _read(folder, chosen.found)
        except untrusted.Refused as e:
            left_out.append(history.LeftOut(what=model.shown(folder), why="refused: %s" % e))
            continue
        for m in report.machines:
            when = history.made_seconds(m.made)
            if when is None and chosen.order == "made":
                left_out.append(history.LeftOut(what="%s: %s" % (model.shown(folder), m.name),
                                                why="made %r, which is no time: its Wines left out (--order given "
                                                    "needs none)" % m.made))
                continue
            key = (m.name, m.made)
            if when is not None and key in made_at and (chosen.order == "made" or when[1]):
                raise BadInput("%s and %s both hold the machine %s made %s: %s" % (
                    made_at[key], model.shown(folder), m.name, m.made,
                    "the same report twice, or two of one minute, which no order of made times tells apart "
                    "(leave one out, or give --order given)" if chosen.order == "made" and not when[1]
                    else "the same report twice: leave one out"))
            made_at[key] = model.shown(folder)
            for w in report.wine:
                if w.machine != m.name:
                    continue
                if w.skipped:
                    left_out.append(history.LeftOut(what="%s: %s" % (model.shown(folder), w.column),
                                                    why="it could not run: %s" % w.skipped))
                    continue
                point, seconds = _point(folder, m, w, when[0] if when else None)
                lineage = lineages.setdefault((w.machine, w.label), [_lineage(m, w), []])
                lineage[1].append((point, seconds, index))
                if sum(len(p) for _l, p in lineages.values()) > history.POINTS_LARGEST:
                    raise BadInput("the folders hold more than %d points (a Wine's part of a report): give fewer" %
                                   history.POINTS_LARGEST)
        del report
    return lineages


def _builds_in_order(points):
    """None, or (a build, the build it comes back after, where it was left, where it comes
    back) where the points put a build on both sides of another."""
    left, last = {}, None
    for p in points:
        if p.build is None or p.build == last:
            continue
        if p.build in left:
            return p.build, last, left[p.build], p.index
        if last is not None:
            left[last] = p.index
        last = p.build
    return None


def ordered(lineages, order, left_out):
    """Each lineage with two points or more, its points in order and placed from 1; the others
    left out, named."""
    kept = []
    for (machine, label), (lineage, points) in sorted(lineages.items()):
        points.sort(key=(lambda e: (e[1], e[2])) if order == "made" else (lambda e: e[2]))
        for place, (p, _seconds, _index) in enumerate(points, 1):
            p.index = place
        lineage.points = [p for p, _s, _i in points]
        if len(lineage.points) < 2:
            left_out.append(history.LeftOut(what=lineage.name, why="one point (%s): nothing to compare it with" %
                                            lineage.points[0].folder))
            continue
        twice = _builds_in_order(lineage.points)
        if twice is not None:
            left_out.append(history.LeftOut(what=lineage.name, why=(
                "its build %s, left at point %d, comes back at point %d after %s: the order (%s) puts one build "
                "on both sides of another" % (twice[0], twice[2], twice[3], twice[1], order))))
            continue
        kept.append(lineage)
    return kept


def decided(lineages, alpha):
    """(the families, the changes) of every row of every lineage, each direction held to alpha
    by Tarone's method."""
    found = {d: [] for d in changes.DIRECTIONS}
    families = []
    every = [(lineage, row, lineage.series(row)) for lineage in lineages for row in model.ROWS]
    every = [(lineage, row, s) for lineage, row, s in every if changes.testable(s[0], s[1])]
    for direction in changes.DIRECTIONS:
        # A series whose least attainable p-value is surely below alpha over the family's size
        # takes part whatever k is: its bound is enough, and spares a pass.
        surely = alpha / max(1, len(every))
        least = []
        for _lineage, _row, (failed, runs, _places) in every:
            bound = changes.least_bound(failed, runs, direction)
            least.append(bound if bound <= surely else changes.least_p(failed, runs, direction))
        k, level, taking = changes.tarone(least, alpha)
        families.append(history.Family(direction=direction, testable=len(every), k=k, level=level,
                                       tested=len(taking)))
        for i in taking:
            lineage, row, s = every[i]
            first = changes.test(s[0], s[1], direction, level)
            if first.p > level:
                continue
            for split in changes.segments(s[0], s[1], direction, level, first):
                found[direction].append((lineage, row, s, split, level))
    made = []
    for lineage, row, s in every:
        splits = sorted((split.after, direction, split, level) for direction in changes.DIRECTIONS
                        for ln, r, _s, split, level in found[direction] if ln is lineage and r == row)
        bounds = [-1] + [after for after, _d, _s, _l in splits] + [len(s[1]) - 1]
        for i, (after, direction, split, level) in enumerate(splits):
            before = history.stretch(*s, bounds[i] + 1, after)
            later = history.stretch(*s, after + 1, bounds[i + 2])
            change = history.Change(
                lineage=lineage.name, row=row, direction=direction, after=s[2][after], before=before, later=later,
                build_before=_point_at(lineage, s[2][after]).build, build_after=_point_at(lineage, s[2][after + 1]).build,
                p=split.p, level=level * (split.last - split.first) / (len(s[1]) - 1), method=split.method)
            change.bisect, change.no_bisect = bisection(lineage, change)
            made.append(change)
    made.sort(key=lambda c: (c.direction != "worse", c.lineage, model.ROWS.index(c.row), c.after))
    return families, made


def _point_at(lineage, place):
    return lineage.points[place - 1]


def _rounded(percent, up):
    """A percentage to two significant figures, rounded up or down, as decide.sh takes it."""
    if percent <= 0:
        return 0.0
    scale = 10.0 ** (1 - math.floor(math.log10(percent)))
    return float("%g" % ((math.ceil if up else math.floor)(percent * scale - (1e-9 if up else -1e-9)) / scale))


def bounds_for(change):
    """(good below, bad above), in percent, for decide.sh: the rate before the change at its
    interval's top, after it at its interval's foot, where they do not meet; else the two
    rates themselves. None when no two such percentages lie apart."""
    good, bad = _rounded(change.before.high * 100, True), _rounded(change.later.low * 100, False)
    if not good < bad:
        good, bad = _rounded(change.before.rate * 100, True), _rounded(change.later.rate * 100, False)
    return (good, bad) if good < bad and bad < 100 else None


def bisection(lineage, change):
    """(the commands of a git bisection of a change to worse, why there are none)."""
    if change.direction != "worse":
        return [], "a change to better: a bisection looks for what broke"
    before, after = _point_at(lineage, change.after), _point_at(lineage, change.after + 1)
    for point, side in ((before, "before"), (after, "after")):
        if point.commit is None:
            return [], "the build %s it (%s) names no commit" % (side, point.build or "unknown")
    if before.commit == after.commit:
        return [], "both sides are one commit (%s): the change came with the machine, not the Wine" % before.commit
    chosen = bounds_for(change)
    if chosen is None:
        return [], "its rates lie too close for a test of two rates"
    good, bad = chosen
    runs = max(stats.bisect_test(good, bad).fewest_runs())
    if runs > model.RUNS_A_WINE:
        return [], "telling %g %% from %g %% takes %d runs a commit, more than %d" % (good, bad, runs,
                                                                                     model.RUNS_A_WINE)
    most = min(model.RUNS_A_WINE, max(BISECT_RUNS_FEWEST, BISECT_RUNS_FACTOR * runs))
    args = ["--check", model.case_name(change.row), "--good-below", "%g" % good, "--bad-above", "%g" % bad,
            "--max-runs", str(most)]
    if lineage.jobs > 1:
        args += ["--jobs", str(lineage.jobs)]
    if lineage.run_timeout != results.RUN_TIMEOUT:
        args += ["--run-timeout", str(lineage.run_timeout)]
    if lineage.stress:
        args += ["--stress", lineage.stress] + (["--seed", str(lineage.seed)] if lineage.seed else [])
    step = 'make -j"$(nproc)" >/dev/null || exit 125; bash %s --wine %s="$PWD/wine" %s' % (
        shlex.quote(os.path.join(paths.TOP, "scripts", "decide.sh")), shlex.quote(lineage.label),
        " ".join(shlex.quote(a) for a in args))
    return ["git bisect start %s %s" % (after.commit, before.commit), "git bisect run sh -c %s" % shlex.quote(step)], None


def made(chosen):
    """The history of the folders chosen (options.HistoryOptions); BadInput when it cannot be
    made."""
    left_out = []
    lineages = gathered(chosen, left_out)
    if not lineages:
        raise BadInput("no folder holds a report the history can read%s" % (
            ": %s" % left_out[0].why if len(left_out) == 1 else ""))
    kept = ordered(lineages, chosen.order, left_out)
    if not kept:
        raise BadInput("no Wine has two points to compare: %s" % "; ".join(
            "%s: %s" % (o.what, o.why) for o in left_out[-3:]))
    families, found = decided(kept, chosen.level)
    return history.History(kind=history.KIND, format=history.FORMAT, order=chosen.order, alpha=chosen.level,
                           correction=history.CORRECTION, folders=len(chosen.folders), families=families,
                           lineages=kept, changes=found, left_out=left_out)


def main(chosen):
    """The history as a command (options.HistoryOptions): its files written to chosen.out; exit
    status 0 when no change to worse was found, 1 when one was, 2 for bad input."""
    from ..writers import histories, history_words
    inside = folders.holding(chosen.out, chosen.folders)
    if inside is not None:
        sys.stderr.write("history: --out %s is in a folder read (%s): give the history a folder of its own\n" % (
            view.plain(model.shown(chosen.out)), view.plain(model.shown(inside))))
        return 2
    try:
        made_history = made(chosen)
        with folders.held(chosen.out):
            histories.write_all(chosen.out, made_history)
    except folders.Held as e:
        sys.stderr.write("history: %s\n" % view.held_text(e))
        return 2
    except BadInput as e:
        sys.stderr.write("history: %s\n" % view.plain(model.shown(str(e))))
        return 2
    for o in made_history.left_out:
        say("left out %s: %s" % (view.plain(o.what), view.plain(o.why)))
    points = sum(len(w.points) for w in made_history.lineages)
    here = os.path.relpath(chosen.out)
    say("%s, %s, %s: %s/history.html (also %s)" % (
        history_words.counted(made_history.folders, "folder"), history_words.counted(len(made_history.lineages), "Wine"),
        history_words.counted(points, "point"), chosen.out if here.startswith("..") else here,
        ", ".join(histories.FILES[:-1])))
    for c in made_history.changes:
        print(history_words.change_line(c))
    worse = made_history.worse()
    print("changes: %d to worse, %d to better" % (len(worse), len(made_history.changes) - len(worse)))
    return 1 if worse else 0
