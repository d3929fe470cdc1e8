"""The Wines run in waves until sure: after each wave, each row of the grid
(every check, and each run's result file) has its failure rate's one-sided
anytime-valid bounds (stats.decision_bounds, each at 95 %) brought up to
date, as the running intersection of the bounds so far; a row is decided
once they lie wholly below the target or wholly above it. A Wine stops when every row
is decided, at the most runs it may take, when its sandbox has gone, or when
the matrix's deadline runs out; its entry then holds each row's decision.

Two Wines compared (--compare A,B) run alternately, a wave each, until for
each row their rates are shown to differ or to lie within the margin of
each other (stats.compare_bounds, from two sequences at 99.5 % each), or
the runs run out; the comparison holds each row's verdict, and both Wines'
entries their decisions against the target.

The sequences stay valid however the runs are stopped: deciding after
every wave, and stopping once decided, keeps each decision's error below
5 % (1 % for a comparison). So they are when runs stopped by a deadline or
Ctrl-C are taken up again by the next try (resume.py), whose waves go on
from the last one kept.
"""

import contextlib
import time

from . import context, resume, wine_side
from ..records import model, queries
from ..statistics import stats


class _Sequence:
    """A row's anytime-valid bounds (bounds(failed, runs)), as the running
    intersection of their values after each wave, with the path it took."""

    def __init__(self, bounds):
        self.bounds = bounds
        self.low, self.high, self.runs, self.failed = 0.0, 1.0, 0, 0
        self.path = []

    def update(self, failed, runs):
        if runs == self.runs:
            return
        self.low, self.high = stats.narrowed((self.low, self.high), self.bounds(failed, runs))
        self.runs, self.failed = runs, failed
        self.path.append(stats.path_point(runs, (self.low, self.high)))


class _Journal:
    """The runs of every Wine so far, kept after each wave for the next try
    (resume.py), and those a try before kept, taken up again."""

    def __init__(self, machine, settings, ctx, kept):
        self.machine, self.settings, self.ctx, self.kept = machine, settings, ctx, kept
        self.tracks = {}

    def prior(self, one, version):
        """The runs this Wine made before (resume.Prior), when it is the same Wine; else None."""
        wine, prior = self.kept.get(one.label, (None, None))
        if prior is None or not prior.records:
            return None
        if wine != [resume.launcher_identity(one.launcher), version]:
            self.ctx.say("wine %s: its %d runs kept are another Wine's (its launcher or version changed): it "
                         "starts over" % (one.label, len(prior.records)))
            return None
        self.ctx.say("wine %s: takes up its %d runs kept" % (one.label, len(prior.records)))
        return prior

    def note(self, track):
        self.tracks[track.one.label] = ([resume.launcher_identity(track.one.launcher), track.version],
                                        track.records, track.waves)
        resume.save(self.ctx.out, self.machine, self.settings, self.tracks)


class _Track:
    """One Wine run until sure: its session, its runs so far, its sequences."""

    def __init__(self, machine, one, settings, ctx, stack, compared, journal):
        self.machine, self.one, self.settings, self.ctx, self.journal = machine, one, settings, ctx, journal
        self.version, problem = wine_side.version(one, ctx)
        ctx.say("wine %s: %s, until sure (at most %d runs, %d at once)" % (
            one.label, self.version or problem, settings.max_runs, ctx.jobs))
        self.began = time.monotonic()
        self.session = stack.enter_context(wine_side.opened(one, self.version, ctx))
        self.problems = ([problem] if problem else [])
        self.records, self.waves = [], []
        self.sure = {row: _Sequence(stats.decision_bounds) for row in model.ROWS}
        self.compare = {row: _Sequence(_compared_bounds) for row in model.ROWS} if compared else {}
        prior = journal.prior(one, self.version) if self.version else None
        if prior is not None:
            # The sequences go the way they went: wave by wave over the runs kept.
            for end in prior.waves:
                self.records = prior.records[:end]
                self._update()
            self.records = list(prior.records)

    def can_go_on(self):
        return not self.session.dead and len(self.records) < self.settings.max_runs and not self.ctx.out_of_time()

    def wave(self):
        first = len(self.records) + 1
        count = min(self.ctx.jobs, self.settings.max_runs - len(self.records))
        self.records += self.session.wave(first, count)
        self._update()
        self.journal.note(self)

    def _update(self):
        """The sequences brought up to date with the runs so far, at the end of a wave."""
        self.waves.append(len(self.records))
        entry = self._entry_so_far()
        for row in model.ROWS:
            c = queries.count(entry, row)
            self.sure[row].update(c.failed, c.runs)
            if self.compare:
                self.compare[row].update(c.failed, c.runs)

    def verdict(self, row):
        s = self.sure[row]
        return stats.decide(s.low, s.high, self.settings.target)

    def awaited(self):
        """The rows this Wine waits for (model.WineEntry.awaited)."""
        entry = self._entry_so_far()
        return [row for row in model.ROWS if entry.awaited(row)]

    def decided(self):
        return all(self.verdict(row) != "undecided" for row in self.awaited())

    def say_progress(self):
        undecided = [row for row in self.awaited() if self.verdict(row) == "undecided"]
        clean = [self.sure[row] for row in undecided if self.sure[row].failed == 0]
        needs = [queries.runs_to_decide(0, s.runs, self.settings.target) for s in clean]
        more = "" if not needs else "; about %d more runs without a failure would decide the slowest" % max(needs) \
            if None not in needs else "; more runs than a Wine may make would decide the slowest"
        rows = len(self.rows())
        self.ctx.say("wine %s: after %s, %d of %d rows decided%s" % (
            self.one.label, self.runs_said(), rows - len(undecided), rows, more))

    def rows(self):
        """The grid's rows of its runs so far: the checks', and the probes' where they made them."""
        return model.rows_for([self._entry_so_far()])

    def runs_said(self):
        """"12 runs", or "12 runs and 4 cut short by the deadline", which count for nothing."""
        cut = sum(1 for r in self.records if r.cut)
        return "%d runs%s" % (len(self.records) - cut, " and %d cut short by the deadline" % cut if cut else "")

    def _entry_so_far(self):
        return wine_side.entry(self.machine.name, self.one, self.version, runs=len(self.records),
                               records=self.records, problems=[])

    def entry(self):
        """The Wine's entry, its session ended."""
        self.session.finish()
        decisions = {row: model.Decision(verdict=self.verdict(row), runs=s.runs, failed=s.failed, low=s.low,
                                         high=s.high, path=s.path) for row, s in self.sure.items()
                     if row in self.rows()}
        return wine_side.entry(self.machine.name, self.one, self.version, runs=len(self.records),
                               records=self.records, problems=self.problems + self.session.problems,
                               decisions=decisions, seconds=time.monotonic() - self.began)


def _compared_bounds(failed, runs):
    return stats.sequence(failed, runs, stats.COMPARE_CONFIDENCE)


def _alone(machine, one, settings, ctx, journal):
    with contextlib.ExitStack() as stack:
        track = _Track(machine, one, settings, ctx, stack, False, journal)
        while track.can_go_on() and not track.decided():
            track.wave()
            track.say_progress()
        return track.entry()


def _compared_rows(a, b, margin):
    """Each row both Wines' runs hold, compared (a probe's only where both made the probes)."""
    rows = [row for row in a.rows() if row in b.rows()]
    return {row: stats.compare_bounds((a.compare[row].low, a.compare[row].high),
                                      (b.compare[row].low, b.compare[row].high), margin) for row in rows}


def _compare(machine, pair, settings, ctx, journal):
    """The two Wines, a wave each in turn, until every row is told apart or
    the same."""
    with contextlib.ExitStack() as stack:
        a = _Track(machine, pair[0], settings, ctx, stack, True, journal)
        b = _Track(machine, pair[1], settings, ctx, stack, True, journal)
        verdicts = _compared_rows(a, b, settings.margin)
        while (a.can_go_on() or b.can_go_on()) and "undecided" in verdicts.values():
            for track in (a, b):
                if track.can_go_on():
                    track.wave()
            verdicts = _compared_rows(a, b, settings.margin)
            ctx.say("compare %s against %s: after %s, and %s, %d of %d rows told" % (
                a.one.label, b.one.label, a.runs_said(), b.runs_said(),
                sum(1 for v in verdicts.values() if v != "undecided"), len(verdicts)))
        checks = {row: model.Compared(verdict=verdicts[row], runs=[a.compare[row].runs, b.compare[row].runs],
                                      failed=[a.compare[row].failed, b.compare[row].failed]) for row in verdicts}
        comparison = model.Comparison(machine=machine.name, a=a.one.label, b=b.one.label, margin=settings.margin,
                                      checks=checks)
        return [a.entry(), b.entry()], comparison


def run(machine, ready, settings, ctx, kept=None):
    """The entries of the Wines that can run (ready, in order), each until
    sure, and the comparison asked for; returns (entries, comparisons). A
    Wine the matrix's deadline leaves unbegun is reported as not run. kept:
    the runs a try before kept (resume.load), taken up again."""
    journal = _Journal(machine, settings, ctx, kept or {})
    labels = settings.compare or []
    pair = [w for w in ready if w.label in labels]
    entries, comparisons = [], []
    if labels and len(pair) == 2:
        try:
            ctx.in_time()
            compared, comparison = _compare(machine, pair, settings, ctx, journal)
            entries += compared
            comparisons.append(comparison)
        except context.OutOfTime:
            entries += [wine_side.not_run(machine.name, one, ctx) for one in pair]
    elif labels:
        machine.notes.append("%s and %s were not compared: %s could not run." % (
            labels[0], labels[1], " and ".join(sorted(set(labels) - {w.label for w in pair}))))
        pair = []
    for one in ready:
        if one not in pair:
            try:
                ctx.in_time()
                entries.append(_alone(machine, one, settings, ctx, journal))
            except context.OutOfTime:
                entries.append(wine_side.not_run(machine.name, one, ctx))
    return entries, comparisons
