"""The version matrix: both programs across the Wine and PipeWire releases
users run, repeated, with a report; and one report merged from many.

    bash scripts/matrix.sh [--runs N] [--jobs N] [--name NAME] [--out DIR] [--run-timeout S]
                           [--wine LABEL=LAUNCHER]... [--wines LABEL,...] [--no-pipewire]
    bash scripts/matrix.sh --merge DIR... [--out DIR] [--absent-ok]
    bash scripts/matrix.sh --trees-only

dravlet runs N times (--runs, default 10) under the system's Wine, under
Debian trixie's Wine and under each --wine given (LAUNCHER: that Wine's wine
program, run on the host; --wines chooses among them by label); with --jobs
N, N runs at once in the Wine's one prefix, which is how intermittent
synchronization bugs show (the figures of runs side by side do not compare
with those of runs alone). tessolin runs in each of the releases bookworm
(the system), trixie and sid against the daemon of each, and in client mode
once per release (--no-pipewire leaves the grid out). Trees of the other
releases are made with mmdebstrap and cached; every program runs in a
bubblewrap sandbox that ends with this one.

Every step has a time limit, --run-timeout S (default 600 s: a healthy run
of the checker takes about 6 s, and under 3 minutes with 5 % of one
processor): each checker run, each Wine's --version, its prefix's preparation
and its server's end, each daemon's start and each tessolin cell. A run over
its limit is ended with all its processes and recorded as hung, and the
matrix goes on with the next run and the next Wine.

Writes DIR/report.html (the page for people: the grid of checks and Wines,
each cell's runs, how sure each figure is, what differs between columns),
report.md (the same in short, for a terminal or a merge request),
report.json (for tools), report.xml (JUnit XML, for a CI's test view) and
report.svg (DIR: --out, default build/matrix), keeps each run's result file
at DIR/runs/<label>/<n>/ and the logs in DIR/logs; the Wines' prefixes are
kept in the user's cache, never in DIR. Each report says where it was made: the machine (--name, by default the
host name), its kernel, CPU and cores, the kit's version, the SHA-256 of the
dravlet.exe that ran, and the date.

--merge reads the reports that earlier runs left in each DIR and writes one
report of them all to --out (default build/matrix-merged); it runs nothing
else. With --absent-ok a DIR that holds no report (a builder that failed or
was cancelled before it reported) is named in the merged report as absent,
instead of ending the merge. The merge needs Python 3 with Debian's
python3-matplotlib, python3-scipy and python3-jinja2 alone (bash
scripts/setup.sh installs them).

scripts/matrix.sh installs what is missing and builds both programs first;
this tool takes the built programs (--dravlet, --tessolin). --trees-only makes
the release trees (or finds them in the cache) and ends, so that a builder
can have them ready beforehand.

Exit status: 0 when every test case of the report passed (report.xml's
failures are 0), 1 otherwise, 2 for a bad command line or bad input to
--merge, 128 + the signal's number when interrupted (130 for Ctrl-C, 129
when the terminal closes).
"""

import argparse
import contextlib
import os
import re
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path[:0] = [TOP]  # the kit's shared package

from kit import cli, procs, sandbox, trees, wine  # noqa: E402
import junit  # noqa: E402
import machine as machine_info  # noqa: E402
import markdown  # noqa: E402
import merge  # noqa: E402
import model  # noqa: E402
import page  # noqa: E402
import pipewire_side  # noqa: E402
import wine_side  # noqa: E402

USAGE = ("bash scripts/matrix.sh [--runs N] [--jobs N] [--name NAME] [--out DIR] [--run-timeout S] "
         "[--wine LABEL=LAUNCHER]... [--wines LABEL,...] [--no-pipewire] | --merge DIR... [--out DIR] [--absent-ok] "
         "| --trees-only")
TREES = {"trixie": ["pipewire", "wine", "wine64"], "sid": ["pipewire"]}
WINE_RELEASES = ["trixie"]  # releases whose own Wine the matrix runs, beside the system's
PIPEWIRE_RELEASES = ["trixie", "sid"]  # releases whose PipeWire the matrix pairs, beside the system's
SYSTEM_WINE = "wine-stable"
EXE = os.path.join(TOP, "build", "mingw", "dravlet", "dravlet.exe")
TESSOLIN = os.path.join(TOP, "build", "linux", "tessolin", "tessolin")
REPORTS = ("report.json", "report.md", "report.xml", "report.svg", "report.html")
NAME = r"[A-Za-z0-9._-]+"
RUN_TIMEOUT = 600
# What a launcher given with --wine has to answer --version within, when the
# command line is read; one that takes longer is left to the matrix's limit.
QUICK_VERSION = 3


def say(line):
    print("matrix: " + model.shown(line), flush=True)


def folder(text):
    if not text:
        raise argparse.ArgumentTypeError("--out needs a folder")
    return os.path.abspath(text)


def label_and_launcher(text):
    label, eq, launcher = text.partition("=")
    if not eq or not label or not launcher:
        raise argparse.ArgumentTypeError("--wine needs LABEL=LAUNCHER, not %r" % model.shown(text))
    if not re.fullmatch(NAME, label):
        raise argparse.ArgumentTypeError("a Wine's label may hold letters, digits, '.', '_' and '-' only: %r" %
                                         model.shown(label))
    return label, launcher


def machine_name(text):
    if not re.fullmatch(NAME, text):
        raise argparse.ArgumentTypeError("--name may hold letters, digits, '.', '_' and '-' only: %r" %
                                         model.shown(text))
    return text


def parser():
    p = cli.parser("matrix", USAGE, __doc__)
    p.add_argument("--runs", type=cli.positive("--runs"), metavar="N", help="checker runs per Wine (default 10)")
    p.add_argument("--jobs", type=cli.positive("--jobs"), metavar="N",
                   help="checker runs at once under each Wine, in its one prefix (default 1)")
    p.add_argument("--name", type=machine_name, help="this machine's name in the reports (default: the host name)")
    p.add_argument("--out", type=folder, metavar="DIR",
                   help="the folder of the reports (default build/matrix, build/matrix-merged with --merge)")
    p.add_argument("--run-timeout", type=cli.positive("--run-timeout"), metavar="S",
                   help="seconds each step may take (default %d)" % RUN_TIMEOUT)
    p.add_argument("--wine", type=label_and_launcher, action="append", default=[], metavar="LABEL=LAUNCHER",
                   help="a Wine of your own: LAUNCHER is its wine program (repeatable)")
    p.add_argument("--wines", metavar="LABEL,...", help="the Wines to run, by label (default: all)")
    p.add_argument("--no-pipewire", action="store_true", help="leave the PipeWire grid out")
    p.add_argument("--dravlet", metavar="EXE", default=EXE, help="the checker to run (default: the mingw build's)")
    p.add_argument("--tessolin", metavar="PROGRAM", default=TESSOLIN,
                   help="the version reporter to run (default: the linux build's)")
    p.add_argument("--merge", nargs="+", type=folder, metavar="DIR",
                   help="merge the reports in these folders into one; runs nothing else")
    p.add_argument("--absent-ok", action="store_true",
                   help="with --merge: name a folder without a report as an absent builder")
    p.add_argument("--trees-only", action="store_true",
                   help="make (or find) the release trees the matrix runs in, in the user's cache, and end")
    p.add_argument("--check", action="store_true", help=argparse.SUPPRESS)
    return p


def _merge_options(p, args):
    given = [option for option, value in (
        ("--runs", args.runs), ("--jobs", args.jobs), ("--name", args.name), ("--wine", args.wine),
        ("--run-timeout", args.run_timeout), ("--wines", args.wines), ("--no-pipewire", args.no_pipewire))
        if value]
    if given:
        p.error("--merge runs nothing, so it takes no %s" % given[0])
    out = args.out or os.path.join(TOP, "build", "matrix-merged")
    if out in args.merge:
        p.error("--out %s is one of the folders to merge" % model.shown(out))
    return {"merge": args.merge, "out": out, "absent_ok": args.absent_ok}


def _wine_launcher(p, label, launcher):
    """The launcher's full path, once it has shown that it is a Wine."""
    found = shutil.which(launcher)
    if found is None:
        p.error("no Wine launcher %r" % model.shown(launcher))
    try:
        result = procs.run(wine.version_argv(), env=dict(os.environ, WINE=found), timeout=QUICK_VERSION)
    except subprocess.TimeoutExpired:
        return os.path.abspath(found)  # it may hang: the matrix tells, within its limit
    if wine.version_of(result) is None:
        p.error("the Wine launcher %r does not run (%s --version failed)" % (model.shown(launcher),
                                                                         model.shown(launcher)))
    return os.path.abspath(found)


def parse(argv):
    """The options; a bad command line ends the program with one line and status 2."""
    p = parser()
    args = p.parse_args(argv)
    if args.absent_ok and not args.merge:
        p.error("--absent-ok goes with --merge")
    if args.trees_only and (args.merge or len(argv) > 1 + args.check):
        p.error("--trees-only takes nothing more")
    if args.merge:
        merging = _merge_options(p, args)
        return None if args.check else merging
    if args.trees_only:
        return None if args.check else {"merge": None, "trees_only": True}
    system = trees.codename()
    taken = {system} | set(WINE_RELEASES)
    for label, _ in args.wine:
        if label in taken:
            p.error("the label %r is taken" % label)
        taken.add(label)
    chosen = [system] + WINE_RELEASES + [label for label, _ in args.wine]
    if args.wines is not None:
        asked = [w for w in args.wines.split(",") if w]
        unknown = [w for w in asked if w not in chosen]
        if unknown:
            p.error("--wines names no Wine %r (there are %s)" % (model.shown(unknown[0]), ", ".join(chosen)))
        chosen = [w for w in chosen if w in asked]
    wines = [(label, _wine_launcher(p, label, launcher)) for label, launcher in args.wine if label in chosen]
    if args.check:
        return None  # the command line is good; nothing is run
    for path, built_by in ((args.dravlet, "mingw"), (args.tessolin, "linux")):
        if not os.path.isfile(path):
            p.error("no %s: build the %s preset first (bash scripts/matrix.sh does)" % (model.shown(path), built_by))
    name = args.name or re.sub(r"[^A-Za-z0-9._-]", "-", machine_info.default_name())
    return {"merge": None, "runs": args.runs or 10, "jobs": args.jobs or 1, "name": name,
            "out": args.out or os.path.join(TOP, "build", "matrix"), "wines": wines, "chosen": chosen,
            "pipewire": not args.no_pipewire, "limit": args.run_timeout or RUN_TIMEOUT,
            "exe": os.path.abspath(args.dravlet), "tessolin": os.path.abspath(args.tessolin)}


def release_trees(machine, suites):
    """The trees of the releases asked for, made or taken from the cache: {suite: tree}
    and {suite: why it is unavailable}; the machine record notes both."""
    made, missing = {}, {}
    for suite in suites:
        try:
            made[suite] = trees.tree(suite, TREES[suite], progress=say)
        except trees.Unavailable as e:
            missing[suite] = "the %s tree cannot be made: %s" % (suite, e)
            machine["unavailable"].append("the %s tree and every cell that needs it: %s" % (suite, e))
            say("%s: unavailable (%s)" % (suite, e))
            continue
        info = made[suite].info
        if info.get("aptopts"):
            machine["notes"].append("%s: the archive's Release file for %s is past its Valid-Until date; its tree "
                                    "was made with apt told %s, for %s alone." %
                                    (suite, suite, "; ".join(info["aptopts"]), suite))
        if made[suite].stale:
            machine["notes"].append("%s: the archive could not be reached; the cached tree made %s was used." %
                                    (suite, time.strftime("%Y-%m-%d", time.gmtime(info["made"]))))
    return made, missing


def pipewire_cells(machine, options, made, missing, marker, sandboxes):
    """Every pairing of the releases, in order; those of an unavailable release skipped."""
    system = trees.codename()
    names = [system] + PIPEWIRE_RELEASES
    machine["pipewire_releases"] = names
    roots = dict({system: "/"}, **{suite: made[suite].root for suite in PIPEWIRE_RELEASES if suite in made})
    releases = [pipewire_side.Release(name, roots[name]) for name in names if name in roots]
    ran = {(c["client_release"], c["daemon_release"]): c for c in pipewire_side.run_grid(
        machine["name"], releases, options["tessolin"], options["out"], marker, say, sandboxes, options["limit"])}
    versions = {r.name: (r.client, r.daemon) for r in releases}
    cells = []
    for client in names:
        for daemon in names + [None]:
            cell = ran.get((client, daemon))
            if cell is None:
                why = missing.get(client) or missing.get(daemon)
                cell = model.skipped_cell(machine["name"], (client, versions.get(client, (None, None))[0]),
                                          (daemon, versions.get(daemon, (None, None))[1]) if daemon else None, why)
            cells.append(cell)
    return cells


def wine_entries(machine, options, made, missing, marker, sandboxes, prefixes):
    system = trees.codename()
    wines = [wine_side.Wine(system, SYSTEM_WINE)]
    wines += [wine_side.Wine(suite, "wine", made[suite].root if suite in made else None) for suite in WINE_RELEASES]
    wines += [wine_side.Wine(label, launcher) for label, launcher in options["wines"]]
    entries = []
    for one in (w for w in wines if w.label in options["chosen"]):
        if one.label in missing:
            entries.append(model.skipped_wine(machine["name"], one.label, one.launcher, one.where(),
                                              missing[one.label]))
            continue
        version, problem = wine_side.version(one, wine_side.Places(options["out"], None, options["exe"]), marker,
                                             sandboxes, options["limit"])
        say("wine %s: %s, %d runs, %d at once" % (one.label, version or problem, options["runs"], options["jobs"]))
        with prefixes.lease(one, version) as folder:
            places = wine_side.Places(options["out"], folder, options["exe"])
            records, problems = wine_side.run_all(one, options["runs"], options["jobs"], places, marker, say,
                                                  sandboxes, options["limit"])
        entries.append(model.wine_entry(machine["name"], one.label, model.shown(one.launcher), one.where(), version,
                                        options["runs"], records, ([problem] if problem else []) + problems))
    return entries


def write_reports(out, report):
    """The reports, each made whole, from the one report: writing changes nothing in it."""
    import plot  # matplotlib takes a second to load: only when there is something to draw
    model.save(os.path.join(out, "report.json"), report)
    markdown.write(os.path.join(out, "report.md"), report)
    junit.write(os.path.join(out, "report.xml"), report)
    page.write(os.path.join(out, "report.html"), report)
    plot.draw(report, os.path.join(out, "report.svg"))


def summary(report):
    """A few lines for the end of the run."""
    lines = []
    for w in report["wine"]:
        if w.get("skipped"):
            lines.append("wine %-10s unavailable: %s" % (w["label"], w["skipped"]))
            continue
        clean = sum(1 for r in w["run_results"] if not r["problems"] and not r["failures"] and r["status"] == 0)
        medians = [w["figures"][k]["median"] for k in model.FIGURES]
        lines.append("wine %-10s %-34s %2d/%-2d runs whole and right   medians: %s ms, %s round trips/s, %s pairs/s%s"
                     % (w["label"], w["version"] or "(no version)", clean, w["runs"],
                        *("-" if m is None else "%g" % m for m in medians),
                        "" if model.wine_right(w) else "   <- NOT ALL RIGHT"))
    cells = [c for c in report["pipewire"] if not c.get("skipped")]
    if report["pipewire"]:
        full = [c for c in cells if c["mode"] == "full"]
        client = [c for c in cells if c["mode"] == "client"]
        skipped = len(report["pipewire"]) - len(cells)
        lines.append("pipewire: %d/%d pairs exact, %d/%d client mode exact%s" %
                     (sum(c["exact"] for c in full), len(full), sum(c["exact"] for c in client), len(client),
                      ", %d cells unavailable" % skipped if skipped else ""))
    lines.append("test cases: %(tests)d, %(failures)d failed, %(skipped)d skipped" % report["totals"])
    return lines


class Prefixes:
    """The folders of the Wines' prefixes and homes (kit.wine.cached_prefix) this
    run uses, one Wine at a time. A prefix is kept per Wine version (and tree):
    Wines that say they are the same share one, made once."""

    def __init__(self):
        self.used = []

    @contextlib.contextmanager
    def lease(self, one, version):
        key = "wine-%s" % machine_info.short_digest("%s\0%s" % (version or one.launcher, one.tree or "/"))
        with wine.cached_prefix(key) as folder:
            self.used.append(folder)
            yield folder


def run_matrix(options, sandboxes, prefixes):
    out = options["out"]
    # Every process of this run carries the marker, sandboxed or not, so that
    # whatever outlived an interruption can be found.
    marker = "%s:%d" % (out, os.getpid())
    os.environ["KIT_MATRIX"] = marker
    os.makedirs(out, exist_ok=True)
    for name in REPORTS:
        if os.path.exists(os.path.join(out, name)):
            os.unlink(os.path.join(out, name))  # an interrupted run leaves no report that looks current
    for kept in ("runs", "logs"):
        shutil.rmtree(os.path.join(out, kept), ignore_errors=True)
    machine = machine_info.describe(options["name"], options["exe"])
    machine.update(command=model.shown(" ".join(["scripts/matrix.sh"] + options["argv"])), runs=options["runs"],
                   jobs=options["jobs"], run_timeout=options["limit"], pipewire_releases=[], unavailable=[],
                   notes=[], source=".")
    if not options["pipewire"]:
        machine["notes"].append("the PipeWire grid was left out (--no-pipewire).")
    report = model.new_report([machine])
    wanted = [s for s in TREES if (s in PIPEWIRE_RELEASES and options["pipewire"]) or
              (s in WINE_RELEASES and s in options["chosen"])]
    made, missing = release_trees(machine, wanted)
    if options["pipewire"]:
        report["pipewire"] = pipewire_cells(machine, options, made, missing, marker, sandboxes)
    report["wine"] = wine_entries(machine, options, made, missing, marker, sandboxes, prefixes)
    model.finish(report)

    write_reports(out, report)
    print()
    for line in summary(report):
        print(model.shown(line))
    print("report: %s/report.html (also report.md, report.json, report.xml, report.svg)" % model.shown(out))
    return 0 if model.came_out_right(report) else 1


def merge_reports(options):
    """Merges the reports of earlier runs into one; runs nothing else."""
    try:
        report = merge.merge(options["merge"], options["out"], options["absent_ok"])
    except merge.BadInput as e:
        sys.stderr.write("matrix: %s (usage: %s)\n" % (model.shown(str(e)), USAGE))
        return 2
    os.makedirs(options["out"], exist_ok=True)
    write_reports(options["out"], report)
    say("merged %d folders: %d machines%s: %s/report.html (also report.md, report.json, report.xml, report.svg)" %
        (len(options["merge"]), len(report["machines"]),
         ", %d absent" % len(report["absent"]) if report["absent"] else "", options["out"]))
    print(summary(report)[-1])  # the count of cases; the per-Wine lines name no machine
    return 0 if model.came_out_right(report) else 1


class Interrupted(Exception):
    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def main(argv):
    options = parse(argv[1:])
    if options is None:
        return 0  # --check: the command line is good
    options["argv"] = argv[1:]
    if options["merge"]:
        return merge_reports(options)
    if options.get("trees_only"):
        made, missing = release_trees({"unavailable": [], "notes": []}, list(TREES))
        for suite, tree in made.items():
            print("%s: %s" % (suite, tree.root))
        return 1 if missing else 0

    # Ctrl-C, a kill, a closed terminal or SSH session: everything the run
    # started is ended, and the server folders it left in /tmp go.
    def on_signal(signum, _frame):
        raise Interrupted(signum)
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, on_signal)
    sandboxes = sandbox.Sandboxes()
    prefixes = Prefixes()
    try:
        return run_matrix(options, sandboxes, prefixes)
    except Interrupted as e:
        stop_everything(sandboxes, prefixes)
        sys.stderr.write("matrix: interrupted\n")
        return 128 + e.signum
    except (RuntimeError, wine.Failed) as e:
        stop_everything(sandboxes, prefixes)
        sys.stderr.write("matrix: %s\n" % model.shown(str(e)))
        return 1


def stop_everything(sandboxes, prefixes):
    """Ends every sandbox; the servers of Wines on the host's /tmp leave their
    folders there, which go too."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # a second Ctrl-C does not cut the clean-up short
    sandboxes.end_all()
    for used in prefixes.used:
        if os.path.isdir(used):  # a temporary one goes with its server's folder already
            wine.clean(os.path.join(used, "prefix"))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
