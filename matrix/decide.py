"""One check under one Wine, run until Wald's sequential probability ratio
test decides whether the check's failure rate is good (at most --good-below
percent) or bad (at least --bad-above percent), with both errors held to
alpha = beta = 5 % (stats.Sprt): the verdict a `git bisect run` needs at
each commit, from as few runs as the evidence allows.

    bash scripts/decide.sh --wine LABEL=LAUNCHER --check NAME --good-below PCT --bad-above PCT
                           [--max-runs N] [--jobs N] [--run-timeout S] [--out DIR]

The checker runs under the Wine in waves of --jobs runs at once (default 1),
in the Wine's prefix in the user's cache, each run's result file kept in
DIR/runs/LABEL/<n>/ (DIR: --out, default build/decide). NAME is a check of
the catalogue, or "result-file": the run as a whole (a run that hung, or
whose file is not whole, fails it). A run that hung observes no check: it
counts for the result file alone. The last line gives the decision, the
counts and the runs.

Exit status, as git bisect run reads it: 0 good, 1 bad, 125 (the commit is
skipped) when undecided after --max-runs (default 200) runs, or when the
Wine or the build cannot run the checker at all (no launcher, a --version
that fails, a build that fails); 128 (the bisection stops) for a bad
command line or an error of decide's own, 128 + the signal when
interrupted. Bounds that no run of --max-runs could ever decide (0 and 1 %
need 293 clean runs to call a commit good) are a bad command line.
"""

import argparse
import os
import sys
import time

from kit import cli

from . import command, context as run_context, model, stats, wine_side

USAGE = ("bash scripts/decide.sh --wine LABEL=LAUNCHER --check NAME --good-below PCT --bad-above PCT "
         "[--max-runs N] [--jobs N] [--run-timeout S] [--out DIR]")
MAX_RUNS = 200
ALPHA = BETA = 0.05
GOOD, BAD, SKIP = 0, 1, 125
# git bisect run stops at a status of 128 or more: a bad command line, or an
# error of this tool's own, must not call a commit bad or skip it.
ABORT = 128


def rate(text):
    """An argparse type: a percentage from 0 up to 100."""
    try:
        value = float(text)
    except ValueError:
        value = None
    if value is None or not 0 <= value < 100:
        raise argparse.ArgumentTypeError("needs a percentage from 0 and below 100, not %r" % model.shown(text))
    return value


def check_name(text):
    if text not in model.CHECKS + [model.RESULT_FILE_CASE]:
        raise argparse.ArgumentTypeError("names no check of the catalogue, nor result-file: %r" % model.shown(text))
    return text


def parse(argv):
    """The options; a bad command line ends the program with one line and ABORT."""
    p = cli.parser("decide", USAGE, __doc__, bad_status=ABORT)
    p.add_argument("--wine", type=command.label_and_launcher, required=True, metavar="LABEL=LAUNCHER",
                   help="the Wine: LAUNCHER is its wine program")
    p.add_argument("--check", type=check_name, required=True, metavar="NAME", help="the check, or result-file")
    p.add_argument("--good-below", type=rate, required=True, metavar="PCT", help="a good rate is at most this")
    p.add_argument("--bad-above", type=rate, required=True, metavar="PCT", help="a bad rate is at least this")
    p.add_argument("--max-runs", type=command.number_of_runs, default=MAX_RUNS, metavar="N",
                   help="runs at most, then undecided (default %d)" % MAX_RUNS)
    p.add_argument("--jobs", type=cli.positive, default=1, metavar="N", help="runs at once (default 1)")
    p.add_argument("--run-timeout", type=cli.positive, default=command.RUN_TIMEOUT, metavar="S",
                   help="seconds each run may take (default %d)" % command.RUN_TIMEOUT)
    p.add_argument("--out", type=command.folder, metavar="DIR", help="where the result files go (default build/decide)")
    args = p.parse_args(argv)
    if args.good_below >= args.bad_above:
        p.error("--good-below must be below --bad-above")
    good, bad = test_of(args).fewest_runs()
    for verdict, fewest in (("good", good), ("bad", bad)):
        if fewest > args.max_runs:
            p.error("--good-below %g --bad-above %g need at least %d runs to call a commit %s, more than --max-runs "
                    "%d" % (args.good_below, args.bad_above, fewest, verdict, args.max_runs))
    args.out = args.out or os.path.join(command.TOP, "build", "decide")
    return args


def test_of(args):
    return stats.Sprt(args.good_below / 100, args.bad_above / 100, ALPHA, BETA)


def wine_of(args):
    """The Wine to run, once its launcher has shown that it runs; NotAWine otherwise."""
    label, launcher = args.wine
    path, version = command.wine_launcher(launcher)
    return wine_side.Wine(label, path, version=version)


def say(line):
    print("decide: " + model.shown(line), flush=True)


def row_of(check):
    return model.RESULT_FILE if check == model.RESULT_FILE_CASE else check


def verdict_line(test, args, made):
    words = {"good": "good", "bad": "bad", "undecided": "undecided"}[test.verdict()]
    return "%s: %s failed %d of %d runs that observed it, %d runs made (Wald's SPRT, at most %g %% against at " \
           "least %g %%, alpha = beta = %g %%)" % (words, args.check, test.failed, test.runs, made, args.good_below,
                                                   args.bad_above, ALPHA * 100)


def run(args, ctx):
    """The runs, a wave at a time, until the test decides; the exit status."""
    row = row_of(args.check)
    test = test_of(args)
    places = wine_side.Places(ctx.out, None, ctx.exe)
    version, problem = wine_side.version(args.one, places, ctx)
    if version is None:
        say("undecided: the Wine cannot run: %s" % problem)
        return SKIP
    say("%s: %s; runs until decided, at most %d" % (args.one.label, version, args.max_runs))
    made = 0
    os.makedirs(os.path.join(ctx.out, "logs"), exist_ok=True)
    with ctx.prefixes.lease(args.one, version) as folder, \
            open(os.path.join(ctx.out, "logs", "wine-%s.log" % args.one.label), "ab") as log:
        session = wine_side.Session(args.one, wine_side.Places(ctx.out, folder, ctx.exe), ctx, log)
        while test.verdict() == "undecided" and made < args.max_runs and not session.dead:
            for record in session.wave(made + 1, min(args.jobs, args.max_runs - made)):
                made += 1
                if record.observed(row) and test.verdict() == "undecided":
                    test.add(record.failed(row))
            say("after %d runs: %s failed %d of %d observed" % (made, args.check, test.failed, test.runs))
        session.finish()
    if session.problems and not made:
        say("undecided: the Wine cannot run: %s" % "; ".join(session.problems))
        return SKIP
    say(verdict_line(test, args, made))
    return {"good": GOOD, "bad": BAD, "undecided": SKIP}[test.verdict()]


def main(argv):
    began = time.monotonic()
    args = parse(argv[1:])
    try:
        args.one = wine_of(args)
    except command.NotAWine as e:
        say("undecided: the Wine cannot run: %s" % e)
        return SKIP
    try:
        os.makedirs(args.out, exist_ok=True)
        return run_context.guarded(
            "decide", say, [command.EXE],
            lambda: run_context.Context(args.out, command.EXE, None, args.run_timeout, None, args.jobs, say,
                                        began=began),
            lambda ctx: run(args, ctx), SKIP)
    except Exception as e:  # an error of decide's own: never a verdict on the commit
        sys.stderr.write("decide: %s\n" % model.shown(str(e) or type(e).__name__))
        return ABORT


if __name__ == "__main__":
    sys.exit(main(sys.argv))
