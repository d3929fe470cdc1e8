"""One check under one Wine, run until Wald's sequential probability ratio
test decides whether the check's failure rate is good or bad, with both
errors held to alpha = beta = 5 % (stats.Sprt): the verdict a
`git bisect run` needs at each commit, from as few runs as the evidence
allows. Its command line and exit statuses: options.DECIDE_HELP.
"""

import json
import os
import sys
import time

from kit import folders

from . import choose, command, context, resume, wine_side
from ..asked import options
from ..records import model, view
from ..statistics import stats

ALPHA = BETA = 0.05
GOOD, BAD, SKIP = 0, 1, 125
# An error of decide's own stops the bisection, as a bad command line does:
# it must neither call the commit bad nor skip it.
ABORT = options.DECIDE_BAD_LINE


def test_of(good_below, bad_above):
    """The test between the two rates, given in percent."""
    return stats.Sprt(good_below / 100, bad_above / 100, ALPHA, BETA)


say = view.sayer("decide")


def verdict_line(test, chosen, made):
    return "%s: %s failed %d of %d runs that observed it, %d runs made (Wald's SPRT, at most %g %% against at " \
           "least %g %%, alpha = beta = %g %%)" % (test.verdict(), chosen.check, test.failed, test.runs, made,
                                                   chosen.good_below, chosen.bad_above, ALPHA * 100)


STATE = os.path.join("logs", "decide.json")


def _identity(chosen, one, version):
    """What must be the same for the runs of a try before to count: the Wine (its launcher file
    and what it says it is: another commit's build is another Wine), the check and the bounds."""
    return {"wine": [resume.launcher_identity(one.launcher), version], "check": chosen.check,
            "good_below": chosen.good_below, "bad_above": chosen.bad_above}


def _kept(chosen, ctx, identity):
    """(runs made, outcomes of those that observed the check) that a try before kept in --out,
    when they are of this Wine, check and bounds; else (0, [])."""
    try:
        with open(os.path.join(ctx.out, STATE), encoding="utf-8") as f:
            data = json.load(f)
        if data.get("identity") != identity or chosen.fresh:
            return 0, []
        made, outcomes = data["made"], data["outcomes"]
        if not isinstance(made, int) or not 0 < made <= chosen.max_runs or len(outcomes) > made or \
                not all(isinstance(o, bool) for o in outcomes):
            return 0, []
        return made, outcomes
    except (OSError, ValueError, KeyError, TypeError, AttributeError):
        return 0, []


def _keep(ctx, identity, made, outcomes):
    os.makedirs(os.path.join(ctx.out, "logs"), exist_ok=True)
    folders.write_whole(os.path.join(ctx.out, STATE), json.dumps({"identity": identity, "made": made,
                                                                  "outcomes": outcomes}))


def run(chosen, one, ctx):
    """The runs, a wave at a time, until the test decides; the exit status.
    The runs of a try before that was stopped (Ctrl-C, a CI job's limit)
    count, when they are of the same Wine, check and bounds."""
    row = model.RESULT_FILE if chosen.check == model.RESULT_FILE_CASE else chosen.check
    test = test_of(chosen.good_below, chosen.bad_above)
    version, problem = wine_side.version(one, ctx)
    if version is None:
        say("undecided: the Wine cannot run: %s" % problem)
        return SKIP
    identity = _identity(chosen, one, version)
    made, outcomes = _kept(chosen, ctx, identity)
    for failed in outcomes:
        test.add(failed)
    if made:
        say("takes up the %d runs a try before made (%s failed %d of %d observed); --fresh starts over" % (
            made, chosen.check, test.failed, test.runs))
    say("%s: %s; runs until decided, at most %d" % (one.label, version, chosen.max_runs))
    filed = made
    with wine_side.opened(one, version, ctx) as session:
        while test.verdict() == "undecided" and made < chosen.max_runs and not session.dead:
            for record in session.wave(made + 1, min(chosen.jobs, chosen.max_runs - made)):
                made += 1
                filed += record.file is not None
                if record.observed(row, one.condition is not None) and test.verdict() == "undecided":
                    test.add(record.failed(row))
                    outcomes.append(record.failed(row))
            _keep(ctx, identity, made, outcomes)
            say("after %d runs: %s failed %d of %d observed" % (made, chosen.check, test.failed, test.runs))
            if not filed:
                break  # not one run has left a result file: the checker does not start
    if session.problems and not made:
        say("undecided: the Wine cannot run: %s" % "; ".join(session.problems))
        return SKIP
    if made and not filed:
        say("undecided: the Wine cannot run the checker: %d of %d runs left no result file" % (made, made))
        return SKIP
    say(verdict_line(test, chosen, made))
    return {"good": GOOD, "bad": BAD, "undecided": SKIP}[test.verdict()]


def main(argv):
    """decide.sh: argv is its arguments."""
    began = time.monotonic()
    chosen = options.parse_decide(argv, lambda good, bad: test_of(good, bad).fewest_runs())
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
    try:
        os.makedirs(chosen.out, exist_ok=True)
        return command.guarded(
            "decide", say, [options.EXE],
            lambda: context.Context(out=chosen.out, exe=options.EXE, tessolin=None, limit=chosen.limit,
                                    jobs=chosen.jobs, say=say, began=began),
            lambda ctx: run(chosen, one, ctx), SKIP, setup_failed=ABORT)
    except Exception as e:  # an error of decide's own: never a verdict on the commit
        sys.stderr.write("decide: %s\n" % view.plain(model.shown(str(e) or type(e).__name__)))
        return ABORT
