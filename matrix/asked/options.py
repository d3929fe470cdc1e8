"""The command lines of the version matrix, read once into typed options;
each parser's help (--help) is the reference of its options.

    bash scripts/matrix.sh [OPTIONS]                 a run of the matrix
    bash scripts/matrix.sh --merge DIR... | --merge-all ROOT [...]
                                                     one report from many
    bash scripts/matrix.sh history DIR... | --all ROOT [--out DIR] [--order made|given]
                                                     a check's rate across past reports
    bash scripts/matrix.sh --trees-only [--wines LABEL,...] [--no-pipewire]
                                                     the release trees alone
    bash scripts/decide.sh --wine LABEL=LAUNCHER --check NAME --good-below PCT --bad-above PCT [...]
                                                     one check's verdict for git bisect run

A bad command line is told in one line on standard error, before anything
is installed, built or run: exit status 2 for the matrix, 128 for decide.sh
(git bisect run stops there rather than call the commit bad).
"""

import argparse
import dataclasses
import os
import textwrap
import typing

from kit import cache, cli, paths, results, stress

from ..records import machine, model

EXE = paths.built("dravlet")
PROBES = paths.built("probes")
TESSOLIN = paths.built("tessolin")
RUNS = 10
RUN_TIMEOUT = results.RUN_TIMEOUT
# A check failing in one run of ten or more is a bug a user meets in normal
# use; telling rates below that apart takes hundreds of runs (a check that
# never fails shows "below 10 %" after 33).
TARGET = 10
MAX_RUNS = 300
MARGIN = 10
DECIDE_MAX_RUNS = 200
# git bisect run stops at a status of 128 or more: a bad command line of
# decide.sh must neither call a commit bad (1) nor skip it (125).
DECIDE_BAD_LINE = 128

OVERVIEW = """The version matrix's commands; each one's --help says what it takes:

  run      dravlet under several Wines, tessolin across PipeWire releases,
           repeated or until sure, with reports (the default: the options of
           a run alone are a run)
  merge    one report from the reports of many folders
  history  where each check's failure rate changed across the reports of
           past pipelines, with the bisection that follows
  trees    the release trees alone, made or found in the user's cache
  decide   one check's verdict under one Wine, for git bisect run
           (scripts/decide.sh)
  cache    what the kit keeps in the user's cache, its bound, its emptying

Older spellings are taken too: --merge DIR... and --merge-all ROOT for
merge, --history DIR... for history, --trees-only for trees."""

RUN_HELP = """dravlet runs N times (--runs, default {runs_default}) under the system's Wine, under the
Wines of Debian bullseye and trixie and under each --wine given (LAUNCHER:
that Wine's wine program, run on the host; --wines chooses among them by
label); with --jobs N, N runs at once in the Wine's one prefix, which is how
intermittent synchronization bugs show (the figures of runs side by side do
not compare with those of runs alone). With --until-sure the runs go on in
waves until every check's failure rate is shown below or above the target
(--target, default {target} %) by one-sided anytime-valid bounds at 95 % each, or
--max-runs (default {max_runs}) are made; --compare A,B runs Wines A and B wave by
wave until each check's rates are shown to differ or to lie within --margin
points (default {margin}) of each other. Runs until sure that a deadline, Ctrl-C or
a CI job's limit stopped are taken up again by the next --until-sure with
the same --out, on the same machine, checker and Wines (--fresh starts over).
tessolin runs in each of the releases bookworm (the system), trixie and sid
against the daemon of each, and in client mode once per release
(--no-pipewire leaves the grid out). Trees of
the other releases are made with mmdebstrap and cached; every program runs
in a bubblewrap sandbox that ends with this one, where one can be made.

Every run has a time limit, --run-timeout S (default {timeout} s: a healthy
run of the checker takes about 6 s, and under 3 minutes with 5 % of one
processor; a Wine's prefix has a limit of its own), and the whole matrix one
of --deadline S (default none): when it runs out, what is left is reported
as not run, the reports are written and the matrix exits 1.

Writes DIR/report.html (the page for people), report.md, report.json,
report.xml (JUnit XML) and report.svg (DIR: --out, default build/matrix),
keeps each run's result file at DIR/{runs}/<label>/<n>/ and the logs in
DIR/{logs}. The release trees (about 500 MB each) and the Wines' prefixes
(about 700 MB each, one per Wine version) are kept in the user's cache,
$XDG_CACHE_HOME/dravlet-tessolin (else ~/.cache/dravlet-tessolin), never in
DIR, held to {limit} unless set otherwise, those used longest ago going first:
"bash scripts/matrix.sh cache" lists them with their sizes, sets the limit
(--limit SIZE) and empties it (--empty).

Exit status: 0 when every test case of the report passed (report.xml's
failures are 0), 1 otherwise, 2 for a bad command line, 128 + the signal's
number when interrupted (130 for Ctrl-C, 143 for a kill, 129 when the
terminal closes).""".format(timeout=RUN_TIMEOUT, runs=results.RUNS_FOLDER, logs=results.LOGS_FOLDER,
                             runs_default=RUNS, target=TARGET, max_runs=MAX_RUNS, margin=MARGIN,
                             limit=cache.size_text(cache.LIMIT))

RUN_USAGE = ("bash scripts/matrix.sh [run] [--runs N | --until-sure [--target PCT] [--max-runs N] [--compare A,B] "
             "[--margin PCT] [--fresh]] [--jobs N] [--stress COND,... [--seed N]] [--name NAME] [--out DIR] "
             "[--run-timeout S] [--deadline S] [--wine LABEL=LAUNCHER]... [--wines LABEL,...] [--no-pipewire] "
             "[--dravlet EXE] [--probes EXE] [--no-probes] [--tessolin PROGRAM]")

MERGE_HELP = """Reads the reports that earlier runs left in each DIR (--all ROOT: in each
folder under ROOT; a Windows runner's folder too) and writes one report of
them all to --out (default build/matrix-merged); it runs nothing else and
trusts nothing it reads. --absent-ok names a folder without a report, or one
refused, as an absent builder instead of ending the merge; --expect names
the builders that should have reported, and each one without a folder is
named absent. The merge needs Python 3 with Debian's python3-jinja2 and
python3-scipy alone.

Exit status: 0 when every test case of the merged report passed, 1
otherwise, 2 for a bad command line or a folder that cannot be merged."""

MERGE_USAGE = ("bash scripts/matrix.sh merge DIR... | --all ROOT [--out DIR] [--absent-ok] [--expect NAME,...]")

HISTORY_LEVEL = 5
HISTORY_HELP = """Reads the reports that past pipelines left in each DIR (a single machine's or
a merged one; --all ROOT: every folder under ROOT), trusting nothing in
them, as the merge does: a folder that is no report, or one of another
catalogue, is left out and named. Each Wine's column across the reports
(machine/label) is its lineage, its points ordered by when their machine
made each report (--order made, the default) or as the folders are given
(--order given); each point's build is the Wine's version (a developer
build's carries its commit: wine-10.0-123-gabcdef12) or the name the run
gave it (--build LABEL=NAME).

For every check and probe (and each program's result file as a whole) of
every lineage, the failure count at each point, and the changes of its
failure rate: a binomial likelihood-ratio scan over the split points, its
p-value exact (given the counts' margins), applied again to each side of a
change found; the changes to worse of the whole history together, and
those to better, held to --level (default {level} %) by Tarone's modified
Bonferroni method. Writes history.md (the changes first), history.json and
history.html (a timeline of each changed row) to --out (default
build/history); for a change to worse between builds that name commits,
the git bisect commands, with decide.sh's arguments that fit the Wine.

Exit status: 0 when no change to worse was found, 1 when one was, 2 for a
bad command line or input the history cannot go on without (two folders
holding one machine's report of one time, no Wine with two points).""".format(level=HISTORY_LEVEL)

HISTORY_USAGE = ("bash scripts/matrix.sh history DIR... | --all ROOT [--out DIR] [--order made|given] "
                 "[--level PCT]")

TREES_HELP = """Makes (or finds) the release trees the chosen Wines and the PipeWire grid
need, in the user's cache, prints their roots and ends: exit status 0, 77
when the archive cannot be reached, 1 when a tree could not be made."""

TREES_USAGE = "bash scripts/matrix.sh trees [--wine LABEL=LAUNCHER]... [--wines LABEL,...] [--no-pipewire]"

CHECKS_LISTED = textwrap.fill("The checks: %s." % ", ".join(model.CHECKS), 78, break_on_hyphens=False) + "\n\n" + \
    textwrap.fill("The probes (dravlet-probes.exe, run after the checker in every run): %s." % ", ".join(model.PROBES),
                  78, break_on_hyphens=False)

DECIDE_HELP = """One check under one Wine, run until Wald's sequential probability ratio
test decides whether the check's failure rate is good (at most --good-below
percent) or bad (at least --bad-above percent), with both errors held to
5 %: the verdict a git bisect run needs at each commit, from as few runs as
the evidence allows. The checker runs in waves of --jobs runs at once, in
the Wine's prefix in the user's cache, each run's result file kept in
DIR/runs/LABEL/<n>/ (DIR: --out, default build/decide); a try stopped
(Ctrl-C, a CI job's limit) is taken up by the next with the same --out, Wine
(its launcher file and version), check and bounds (--fresh starts over). A
prefix it makes for a Wine version the cache did not hold (each commit of a
bisection is one) is removed when it ends (--keep-prefix keeps it).
NAME is a check or a probe of the catalogue, or "result-file": the
checker's run as a whole (a run that hung, or whose file is not whole,
fails it), or "probes-result-file", the probes' likewise. A run that hung in
a check fails it and observes no check after it. The last line gives the decision, the counts and
the runs.

Exit status, as git bisect run reads it: 0 good, 1 bad, 125 (the commit is
skipped) when undecided after --max-runs (default 200) runs, or when the
Wine cannot run the checker at all (a --version that fails, a prefix that
cannot be prepared, runs that leave no result file at all); 128 (the
bisection stops) for what no commit of the Wine can mend: a bad command
line, a launcher that is not there, the kit's own set-up or build that
fails, an error of decide's own; 128 + the signal when interrupted.
Bounds that no run of --max-runs could ever decide (0 and 1 % need 293
clean runs to call a commit good) are a bad command line.

""" + CHECKS_LISTED

DECIDE_USAGE = ("bash scripts/decide.sh --wine LABEL=LAUNCHER --check NAME --good-below PCT --bad-above PCT "
                "[--max-runs N] [--jobs N] [--run-timeout S] [--out DIR] [--fresh] [--keep-prefix] "
                "[--stress COND [--seed N]]")


@dataclasses.dataclass(kw_only=True)
class WinesAsked:
    """The Wines as the command line asks for them; the runners choose and
    probe them (runners/choose.py)."""
    own: list  # (label, launcher) of each --wine
    names: typing.Optional[list]  # --wines, or None for all
    stress: list  # load conditions (kit.stress.Condition), each a column of every Wine
    seed: typing.Optional[int]
    builds: dict = dataclasses.field(default_factory=dict)  # label -> the name --build gives its build


@dataclasses.dataclass(kw_only=True)
class RunOptions:
    """A run of the matrix, as the command line asked for it."""
    runs: int
    jobs: int
    name: str
    out: str
    limit: int
    deadline: typing.Optional[int]
    asked: WinesAsked
    wines: list = dataclasses.field(default_factory=list)  # the columns (wine_side.Wine), once chosen
    pipewire: bool
    exe: str
    probes: typing.Optional[str]  # the probes' program (None: the checker alone)
    tessolin: str
    argv: list
    until_sure: typing.Optional[model.UntilSure]
    fresh: bool = False  # until sure: start over rather than take up the runs kept
    build: bool  # the programs are the builds': bring them up to date first


@dataclasses.dataclass(kw_only=True)
class MergeOptions:
    folders: list
    out: str
    absent_ok: bool
    expect: list
    found: bool  # the folders were found under --merge-all's ROOT


@dataclasses.dataclass(kw_only=True)
class HistoryOptions:
    folders: list
    out: str
    order: str  # "made" or "given"
    level: float  # the false alarms each direction is held to, a rate
    found: bool  # the folders were found under --all's ROOT


@dataclasses.dataclass(kw_only=True)
class TreesOptions:
    asked: WinesAsked
    wines: list = dataclasses.field(default_factory=list)
    pipewire: bool


@dataclasses.dataclass(kw_only=True)
class DecideOptions:
    wine: tuple  # (label, launcher) as given
    check: str
    good_below: float
    bad_above: float
    max_runs: int
    jobs: int
    limit: int
    out: str
    fresh: bool = False
    keep_prefix: bool = False  # keep a prefix made for a Wine the cache did not hold
    stress: typing.Any = None  # a load condition (kit.stress.Condition), or None
    seed: typing.Optional[int] = None


CACHE_USAGE = "bash scripts/matrix.sh cache [--limit SIZE | --empty]"
CACHE_HELP = """Lists what the kit keeps in the user's cache ($XDG_CACHE_HOME/dravlet-tessolin,
else ~/.cache/dravlet-tessolin), with sizes and when each was last used: the
release trees the matrix runs in (about 500 MB each), the Wines' prefixes
(one per Wine version and tree, about 700 MB each), packages of a release
unpacked, and the tests' container images and gitlab-ci-local. The first
three are held to a limit (10 GB unless set): after a command of the matrix
has added to them, those used longest ago go first until they fit, never one
a running command uses. The environment's DRAVLET_TESSOLIN_CACHE_LIMIT comes
before the limit set here."""


@dataclasses.dataclass(kw_only=True)
class CacheOptions:
    limit: typing.Optional[int]
    empty: bool


COMMAND_OF = {RunOptions: "run", MergeOptions: "merge", TreesOptions: "trees", DecideOptions: "decide",
              CacheOptions: "cache", HistoryOptions: "history"}


def cache_size(text):
    try:
        return cache.size_of(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e))


# ---- argparse types ----

def folder(text):
    if not text:
        raise argparse.ArgumentTypeError("--out needs a folder")
    return os.path.abspath(text)


def a_name(text):
    """A name by the kit's rule."""
    if not model.is_name(text):
        raise argparse.ArgumentTypeError("may hold %s: %r" % (model.NAME_RULE, model.shown(text)))
    return text


def label_and_launcher(text):
    label, eq, launcher = text.partition("=")
    if not eq or not label or not launcher:
        raise argparse.ArgumentTypeError("needs LABEL=LAUNCHER, not %r" % model.shown(text))
    return a_name(label), launcher


def number_of_runs(text):
    """A positive whole number of runs, at most what a report holds of a Wine."""
    value = cli.positive(text)
    if value > model.RUNS_A_WINE:
        raise argparse.ArgumentTypeError("needs at most %d runs, not %d" % (model.RUNS_A_WINE, value))
    return value


def _percent(low_included):
    def parse(text):
        try:
            value = float(text)
        except ValueError:
            value = None
        if value is None or not (0 <= value if low_included else 0 < value) or not value < 100:
            raise argparse.ArgumentTypeError("needs a percentage %s 0 and below 100, not %r" % (
                "from" if low_included else "above", model.shown(text)))
        return value
    return parse


percentage = _percent(False)  # above 0 and below 100
rate = _percent(True)         # from 0 and below 100


def names(text):
    """Names by the kit's rule, separated by commas (blanks around a name are no part of it)."""
    return [a_name(w.strip()) for w in text.split(",") if w.strip()]


def conditions(text):
    """Load conditions (kit.stress), each one that this machine can have."""
    try:
        found = stress.parse(text)
    except stress.Refused as e:
        raise argparse.ArgumentTypeError(str(e))
    why = next((stress.refusal(c) for c in found if stress.refusal(c)), None)
    if why:
        raise argparse.ArgumentTypeError(why)
    return found


def existing_file(text):
    """A program given by its path, which must be there."""
    if not os.path.isfile(text):
        raise argparse.ArgumentTypeError("no such file: %r" % model.shown(text))
    return os.path.abspath(text)


def check_name(text):
    """A row of the grid by its command-line name: a check, a probe, result-file or probes-result-file."""
    if text not in model.CHECKS + model.PROBES + list(model.ROW_OF_CASE):
        raise argparse.ArgumentTypeError("names no check or probe of the catalogue, nor %s: %r" % (
            " nor ".join(model.ROW_OF_CASE), model.shown(text)))
    return text


# ---- the commands ----

COMMANDS = ("run", "merge", "history", "trees", "decide", "cache")


def _wines_asked(p):
    """The options that choose the Wines and the grid: a run's and the trees'."""
    p.add_argument("--wine", type=label_and_launcher, action="append", default=[], metavar="LABEL=LAUNCHER",
                   help="a Wine of your own: LAUNCHER is its wine program (repeatable)")
    p.add_argument("--wines", type=names, metavar="LABEL,...", help="the Wines to run, by label (default: all)")
    p.add_argument("--no-pipewire", action="store_true", help="leave the PipeWire grid out")


def label_and_build(text):
    label, eq, build = text.partition("=")
    if not eq or not label or not build:
        raise argparse.ArgumentTypeError("needs LABEL=NAME, not %r" % model.shown(text))
    return a_name(label), a_name(build)


def _run_parser(p):
    p.add_argument("--runs", type=number_of_runs, metavar="N", help="checker runs per Wine (default %d)" % RUNS)
    p.add_argument("--until-sure", action="store_true", help="run in waves until every check is decided")
    p.add_argument("--target", type=percentage, metavar="PCT",
                   help="with --until-sure: the failure rate to decide against (default %d)" % TARGET)
    p.add_argument("--max-runs", type=number_of_runs, metavar="N",
                   help="with --until-sure: the most runs a Wine takes (default %d)" % MAX_RUNS)
    p.add_argument("--compare", type=names, metavar="A,B",
                   help="with --until-sure: run Wines A and B wave by wave until each check differs or not")
    p.add_argument("--margin", type=percentage, metavar="PCT",
                   help="with --compare: rates this many points apart or less are the same (default %d)" % MARGIN)
    p.add_argument("--fresh", action="store_true",
                   help="with --until-sure: start over, rather than take up the runs an earlier try kept in --out")
    p.add_argument("--stress", type=conditions, metavar="COND,...",
                   help="run every Wine plainly and under each load condition, each a column of its own: %s" %
                   stress.CONDITIONS)
    p.add_argument("--seed", type=cli.positive, metavar="N", help="with --stress chaos: the seed of chaos's draws")
    p.add_argument("--jobs", type=number_of_runs, metavar="N",
                   help="checker runs at once under each Wine, in its one prefix (default 1)")
    p.add_argument("--name", type=a_name, help="this machine's name in the reports (default: the host name)")
    p.add_argument("--out", type=folder, metavar="DIR", help="the folder of the reports (default build/matrix)")
    p.add_argument("--run-timeout", type=cli.positive, metavar="S",
                   help="seconds each run may take (default %d)" % RUN_TIMEOUT)
    p.add_argument("--deadline", type=cli.positive, metavar="S",
                   help="seconds the whole matrix may take, set-up and build included (default: no limit)")
    _wines_asked(p)
    p.add_argument("--build", type=label_and_build, action="append", default=[], metavar="LABEL=NAME",
                   help="name the build of Wine LABEL (a commit, a pipeline's build), which the history goes by "
                        "in place of its version (repeatable)")
    p.add_argument("--dravlet", type=existing_file, metavar="EXE",
                   help="the checker to run (default: the mingw build's, brought up to date)")
    probes = p.add_mutually_exclusive_group()
    probes.add_argument("--probes", type=existing_file, metavar="EXE",
                        help="the probes' program, run after the checker in every run (default: the mingw "
                             "build's, brought up to date)")
    probes.add_argument("--no-probes", action="store_true", help="run the checker alone")
    p.add_argument("--tessolin", type=existing_file, metavar="PROGRAM",
                   help="the version reporter to run (default: the linux build's, brought up to date)")


def _merge_parser(p):
    p.add_argument("folders", nargs="*", type=folder, metavar="DIR", help="the folders whose reports to merge")
    p.add_argument("--all", type=folder, metavar="ROOT", help="merge the reports in every folder under ROOT")
    p.add_argument("--out", type=folder, metavar="DIR", help="the merged report's folder (default "
                                                              "build/matrix-merged)")
    p.add_argument("--absent-ok", action="store_true",
                   help="name a folder without a report, or refused, as an absent builder")
    p.add_argument("--expect", type=names, metavar="NAME,...", help="the builders that should have reported")


def _history_parser(p):
    p.add_argument("folders", nargs="*", type=folder, metavar="DIR", help="the report folders of past pipelines")
    p.add_argument("--all", type=folder, metavar="ROOT", help="read the report in every folder under ROOT")
    p.add_argument("--out", type=folder, metavar="DIR", help="the history's folder (default build/history)")
    p.add_argument("--order", choices=("made", "given"), default="made",
                   help="the points in the order their reports were made (default), or as given")
    p.add_argument("--level", type=percentage, metavar="PCT",
                   help="the false alarms of each direction, over the whole history (default %d)" % HISTORY_LEVEL)


def _cache_parser(p):
    what = p.add_mutually_exclusive_group()
    what.add_argument("--limit", type=cache_size, metavar="SIZE",
                      help="hold the trees, prefixes and unpacked packages to SIZE (500M, 20G), from now on")
    what.add_argument("--empty", action="store_true", help="remove everything but what a running command uses")


def parser():
    """The one parser: a sub-parser each command, each with its own options and help."""
    p = cli.parser("matrix", "bash scripts/matrix.sh COMMAND [OPTION...]  (COMMAND: %s)" % ", ".join(COMMANDS),
                   OVERVIEW)
    sub = cli.commands(p)
    _run_parser(cli.command(sub, "run", RUN_USAGE, RUN_HELP + "\n\n" + CHECKS_LISTED))
    _merge_parser(cli.command(sub, "merge", MERGE_USAGE, MERGE_HELP))
    _history_parser(cli.command(sub, "history", HISTORY_USAGE, HISTORY_HELP))
    _wines_asked(cli.command(sub, "trees", TREES_USAGE, TREES_HELP))
    _decide_parser(cli.command(sub, "decide", DECIDE_USAGE, DECIDE_HELP, bad_status=DECIDE_BAD_LINE, prog="decide"))
    _cache_parser(cli.command(sub, "cache", CACHE_USAGE, CACHE_HELP))
    return p


def as_command(argv):
    """The command line with its command first: the spellings before commands are taken as
    they were (a run's options alone are a run; --merge DIR... and --merge-all ROOT a merge;
    --trees-only the trees)."""
    if argv[:1] and (argv[0] in COMMANDS or argv[0] in ("-h", "--help")):
        return list(argv)
    if argv[:1] and not argv[0].startswith("-"):
        parser().error("no command %r (there are %s)" % (model.shown(argv[0]), ", ".join(COMMANDS)))
    if "--merge" in argv or "--merge-all" in argv:
        return ["merge"] + [{"--merge-all": "--all"}.get(a, a) for a in argv if a != "--merge"]
    if "--history" in argv:
        return ["history"] + [a for a in argv if a != "--history"]
    if "--trees-only" in argv:
        return ["trees"] + [a for a in argv if a != "--trees-only"]
    return ["run"] + list(argv)


def parse(argv, fewest_runs=None):
    """The typed options of the command line's command (RunOptions, MergeOptions, TreesOptions,
    DecideOptions, CacheOptions); a bad command line ends the program with one line and status 2
    (decide's: DECIDE_BAD_LINE). fewest_runs: decide's, see _decide()."""
    argv = as_command(argv)
    p = parser()
    args, extra = p.parse_known_args(argv)
    own = cli.chosen(p, args.command)
    if extra:
        own.error("%s takes no %s" % (args.command, " ".join(extra)))
    made = {"run": _run, "merge": _merge, "history": _history, "trees": _trees, "decide": _decide,
            "cache": _cache}[args.command]
    return made(own, args, argv[1:], fewest_runs)


def refuse(command, message):
    """Ends the program as a bad command line of command does, with message."""
    cli.chosen(parser(), command).error(message)


def _folders_asked(p, args, what):
    """DIR... or --all ROOT, one of the two (what: what the folders are, for the error)."""
    if args.folders and args.all:
        p.error("DIR... and --all are one or the other")
    if not args.folders and not args.all:
        p.error("needs %s, or --all ROOT" % what)


def _merge(p, args, _argv, _fewest):
    _folders_asked(p, args, "the folders to merge")
    out = args.out or os.path.join(paths.BUILD, "matrix-merged")
    if args.all:
        found = _found_under(p, args.all)
        if out == args.all or os.path.dirname(out) == args.all:
            p.error("--out %s is inside the folder to merge" % model.shown(out))
        if not found and not args.expect and not args.absent_ok:
            p.error("no builder left a folder under %s" % model.shown(args.all))
        folders = found
    else:
        folders = args.folders
        if out in folders:
            p.error("--out %s is one of the folders to merge" % model.shown(out))
    return MergeOptions(folders=folders, out=out, absent_ok=args.absent_ok, expect=args.expect or [],
                        found=bool(args.all))


def _found_under(p, root):
    """The folders under root, its links among them as they are: a reader of builders' folders
    refuses one, rather than follow it out of root."""
    if not os.path.isdir(root):
        p.error("--all %s is no folder" % model.shown(root))
    return sorted(os.path.join(root, e.name) for e in os.scandir(root) if e.is_dir() or e.is_symlink())


def _history(p, args, _argv, _fewest):
    from ..records import history
    _folders_asked(p, args, "the report folders")
    out = args.out or os.path.join(paths.BUILD, "history")
    found = _found_under(p, args.all) if args.all else args.folders
    if args.all and (out == args.all or os.path.dirname(out) == args.all):
        p.error("--out %s is inside the folder read" % model.shown(out))
    if args.all and not found:
        p.error("no folder under %s" % model.shown(args.all))
    real = [os.path.realpath(f) for f in found]
    twice = next((f for f, r in zip(found, real) if real.count(r) > 1), None)
    if twice is not None:
        p.error("%s is given twice" % model.shown(twice))
    if len(found) > history.FOLDERS_LARGEST:
        p.error("%d folders, more than a history reads (%d)" % (len(found), history.FOLDERS_LARGEST))
    return HistoryOptions(folders=found, out=out, order=args.order,
                          level=(args.level if args.level is not None else HISTORY_LEVEL) / 100, found=bool(args.all))


def _until_sure(p, args):
    if not args.until_sure:
        extra = next((name for name, value in (("--target", args.target), ("--max-runs", args.max_runs),
                                                ("--compare", args.compare), ("--margin", args.margin),
                                                ("--fresh", args.fresh)) if value not in (None, False)), None)
        if extra:
            p.error("%s goes with --until-sure" % extra)
        return None
    if args.runs:
        p.error("--until-sure decides how many runs: it takes --max-runs, not --runs%s" % (
            " (the CI template: MATRIX_UNTIL_SURE)" if os.environ.get("GITLAB_CI") else ""))
    if args.margin is not None and not args.compare:
        p.error("--margin goes with --compare")
    if args.compare is not None and (len(args.compare) != 2 or args.compare[0] == args.compare[1]):
        p.error("--compare needs two labels, A,B")
    return model.UntilSure(target=(args.target or TARGET) / 100, max_runs=args.max_runs or MAX_RUNS,
                           compare=args.compare, margin=(args.margin or MARGIN) / 100)


def _asked(args, conditions=(), seed=None):
    return WinesAsked(own=args.wine, names=args.wines, stress=list(conditions), seed=seed,
                      builds=dict(getattr(args, "build", None) or []))


def _trees(_p, args, _argv, _fewest):
    return TreesOptions(asked=_asked(args), pipewire=not args.no_pipewire)


def _run(p, args, argv, _fewest):
    if args.seed is not None and not any(c.name == "chaos" for c in args.stress or []):
        p.error("--seed goes with --stress chaos")
    labels = [label for label, _ in args.build]
    if len(set(labels)) != len(labels):
        p.error("--build names one Wine twice")
    until_sure = _until_sure(p, args)
    name = args.name or model.as_name(machine.default_name()).strip(".") or "localhost"
    return RunOptions(runs=args.runs or RUNS, jobs=args.jobs or 1, name=name,
                      out=args.out or os.path.join(paths.BUILD, "matrix"), limit=args.run_timeout or RUN_TIMEOUT,
                      deadline=args.deadline, asked=_asked(args, args.stress or [], args.seed),
                      pipewire=not args.no_pipewire, exe=os.path.abspath(args.dravlet or EXE),
                      probes=None if args.no_probes else os.path.abspath(args.probes or PROBES),
                      tessolin=os.path.abspath(args.tessolin or TESSOLIN), argv=argv, until_sure=until_sure,
                      fresh=args.fresh, build=args.dravlet is None or args.tessolin is None or
                      (args.probes is None and not args.no_probes))


def _cache(_p, args, _argv, _fewest):
    return CacheOptions(limit=args.limit, empty=args.empty)


# ---- decide.sh ----

def _decide_parser(p):
    p.add_argument("--wine", type=label_and_launcher, required=True, metavar="LABEL=LAUNCHER",
                   help="the Wine: LAUNCHER is its wine program")
    p.add_argument("--check", type=check_name, required=True, metavar="NAME", help="the check or probe, result-file or probes-result-file")
    p.add_argument("--good-below", type=rate, required=True, metavar="PCT", help="a good rate is at most this")
    p.add_argument("--bad-above", type=rate, required=True, metavar="PCT", help="a bad rate is at least this")
    p.add_argument("--max-runs", type=number_of_runs, default=DECIDE_MAX_RUNS, metavar="N",
                   help="runs at most, then undecided (default %d)" % DECIDE_MAX_RUNS)
    p.add_argument("--jobs", type=number_of_runs, default=1, metavar="N", help="runs at once (default 1)")
    p.add_argument("--run-timeout", type=cli.positive, default=RUN_TIMEOUT, metavar="S",
                   help="seconds each run may take (default %d)" % RUN_TIMEOUT)
    p.add_argument("--out", type=folder, metavar="DIR", help="where the result files go (default build/decide)")
    p.add_argument("--fresh", action="store_true",
                   help="start over, rather than count the runs a try before kept in --out")
    p.add_argument("--keep-prefix", action="store_true",
                   help="keep the prefix made for a Wine the cache did not hold (by default it goes at the end)")
    p.add_argument("--stress", type=conditions, metavar="COND",
                   help="run every run under this load condition: %s" % stress.CONDITIONS)
    p.add_argument("--seed", type=cli.positive, metavar="N", help="with --stress chaos: the seed of chaos's draws")


def _decide(p, args, _argv, fewest_runs):
    """decide.sh's options. fewest_runs(good_below, bad_above): the fewest runs that can call a
    commit good and bad, held against --max-runs."""
    if args.good_below >= args.bad_above:
        p.error("--good-below must be below --bad-above")
    if args.stress is not None and len(args.stress) != 1:
        p.error("--stress takes one load condition here")
    if args.seed is not None and not any(c.name == "chaos" for c in args.stress or []):
        p.error("--seed goes with --stress chaos")
    for verdict, fewest in zip(("good", "bad"), fewest_runs(args.good_below, args.bad_above)):
        if fewest > args.max_runs:
            p.error("--good-below %g --bad-above %g need at least %d runs to call a commit %s, more than --max-runs "
                    "%d" % (args.good_below, args.bad_above, fewest, verdict, args.max_runs))
    return DecideOptions(wine=args.wine, check=args.check, good_below=args.good_below, bad_above=args.bad_above,
                         max_runs=args.max_runs, jobs=args.jobs, limit=args.run_timeout,
                         out=args.out or os.path.join(paths.BUILD, "decide"), fresh=args.fresh,
                         keep_prefix=args.keep_prefix, stress=args.stress[0] if args.stress else None,
                         seed=args.seed)
