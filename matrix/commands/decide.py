"""One check under one Wine, run until Wald's sequential probability ratio
test decides whether the check's failure rate is good or bad, with both
errors held to alpha = beta = 5 % (stats.Sprt): the verdict a
`git bisect run` needs at each commit, from as few runs as the evidence
allows. Its command line and exit statuses: options.DECIDE_HELP.
"""

import os
import sys
import time

from kit import folders, results

from ..runners import choose, command, context, resume, wine_side
from ..asked import options
from ..records import model, queries, state, view
from ..statistics import stats

ALPHA = stats.BISECT_ALPHA
GOOD, BAD, SKIP = 0, 1, 125
# An error of decide's own stops the bisection, as a bad command line does:
# it must neither call the commit bad nor skip it.
ABORT = options.DECIDE_BAD_LINE


test_of = stats.bisect_test


say = view.sayer("decide")


def verdict_line(test, chosen, made):
    return "%s: %s failed %d of %d runs that observed it, %d runs made (Wald's SPRT, at most %g %% against at " \
           "least %g %%, alpha = beta = %g %%)" % (test.verdict(), chosen.check, test.failed, test.runs, made,
                                                   chosen.good_below, chosen.bad_above, ALPHA * 100)


def runs_line(records, row, loaded, folder, counted):
    """What the runs made were (observed the check, or why not), which the test counted, and
    where their result files are."""
    c = queries.tally(records, row, loaded).count
    later = "; the test decided on the first %d that observed it, the rest of their wave came after" % counted \
        if counted < c.runs else ""
    return "its %d runs: %s%s; their result files: %s" % (len(records), view.count_said(c), later, folder)


STATE = os.path.join(results.LOGS_FOLDER, "decide.json")
KIND = "dravlet-tessolin decide runs"


def _identity(chosen, one, version):
    """What must be the same for the runs of a try before to count: the Wine (its launcher file
    and what it says it is: another commit's build is another Wine), the check and the bounds."""
    return {"wine": [resume.launcher_identity(one.launcher), version], "check": chosen.check,
            "good_below": chosen.good_below, "bad_above": chosen.bad_above}


def _kept(chosen, one, ctx, identity):
    """The records of the runs a try before kept in --out, when they are of this Wine, check and
    bounds, each held to its kept result file; else [], saying why where there were some."""
    if chosen.fresh:
        return []
    try:
        data = state.load(os.path.join(ctx.out, STATE), KIND)
        if data is None:
            return []
        if data.get("identity") != identity:
            return []
        records = state.taken(lambda d: resume.kept_records(ctx.out, one.label, d["records"]), data)
        if len(records) > chosen.max_runs:
            raise state.Unreadable("it holds more runs than --max-runs")
        return records
    except state.Unreadable as e:
        say("the runs kept in %s are not taken up: %s; it starts over" % (model.shown(ctx.out), e))
        return []


def _keep(ctx, identity, records):
    state.save(os.path.join(ctx.out, STATE), KIND, {"identity": identity,
                                                    "records": [r.to_json() for r in records]})


def run(chosen, one, ctx):
    """The runs, a wave at a time, until the test decides; the exit status.
    The runs of a try before that was stopped (Ctrl-C, a CI job's limit)
    count, when they are of the same Wine, check and bounds."""
    row = model.ROW_OF_CASE.get(chosen.check, chosen.check)
    test = test_of(chosen.good_below, chosen.bad_above)
    version, problem = wine_side.version(one, ctx)
    if version is None:
        say("undecided: the Wine cannot run: %s" % problem)
        return SKIP
    identity = _identity(chosen, one, version)
    records = _kept(chosen, one, ctx, identity)
    loaded = one.condition is not None
    for record in records:
        if record.observed(row, loaded) and test.verdict() == "undecided":
            test.add(record.failed(row))
    made = len(records)
    if made:
        say("takes up the %d runs a try before made (%s failed %d of %d observed); --fresh starts over" % (
            made, chosen.check, test.failed, test.runs))
    say("%s: %s; runs until decided, at most %d" % (one.label, version, chosen.max_runs))
    ctx.prefixes.keep_new = chosen.keep_prefix
    filed = sum(1 for r in records if r.file is not None)
    with wine_side.opened(one, version, ctx) as session:
        while test.verdict() == "undecided" and made < chosen.max_runs and not session.dead:
            for record in session.wave(made + 1, min(chosen.jobs, chosen.max_runs - made)):
                made += 1
                filed += record.file is not None
                records.append(record)
                if record.observed(row, loaded) and test.verdict() == "undecided":
                    test.add(record.failed(row))
            _keep(ctx, identity, records)
            say("after %d runs: %s failed %d of %d observed" % (made, chosen.check, test.failed, test.runs))
            if not filed:
                break  # not one run has left a result file: the checker does not start
    if session.problems and not made:
        say("undecided: the Wine cannot run: %s" % "; ".join(session.problems))
        return SKIP
    if made and not filed:
        say("undecided: the Wine cannot run the checker: %d of %d runs left no result file" % (made, made))
        return SKIP
    say(runs_line(records, row, loaded, model.shown(os.path.join(ctx.out, results.RUNS_FOLDER, one.label)),
                  test.runs))
    say(verdict_line(test, chosen, made))
    return {"good": GOOD, "bad": BAD, "undecided": SKIP}[test.verdict()]


def main(chosen):
    """decide.sh: its options (options.DecideOptions)."""
    began = time.monotonic()
    try:
        with folders.held(chosen.out):
            return _decide(chosen, began)
    except folders.Held as e:
        sys.stderr.write("decide: %s\n" % view.held_text(e))
        return ABORT
    except Exception as e:  # an error of decide's own: never a verdict on the commit
        sys.stderr.write("decide: %s\n" % view.plain(model.shown(str(e) or type(e).__name__)))
        return ABORT


def _decide(chosen, began):
    """The verdict, its folder held."""
    try:
        label, launcher = chosen.wine
        path, version = choose.wine_launcher(launcher)
    except choose.NotAWine as e:
        if e.missing:  # a typo no commit mends: the bisection stops
            sys.stderr.write("decide: %s: --wine names no program (use LABEL=PATH of the Wine's wine)\n" % e)
            return ABORT
        say("undecided: the Wine cannot run: %s" % e)
        return SKIP
    one = wine_side.Wine(label, path, version=version)
    if chosen.stress is not None:
        one = one.under(chosen.stress, chosen.seed)
    # The probes' program runs after the checker where the row is one of its.
    probes = options.PROBES if model.is_probe_row(model.ROW_OF_CASE.get(chosen.check, chosen.check)) else None
    return command.guarded(
        "decide", say, [options.EXE] + ([probes] if probes else []),
        lambda: context.Context(out=chosen.out, exe=options.EXE, tessolin=None, limit=chosen.limit,
                                jobs=chosen.jobs, say=say, began=began, probes=probes),
        lambda ctx: run(chosen, one, ctx), SKIP, setup_failed=ABORT)
