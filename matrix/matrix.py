"""The version matrix: both programs across the Wine and PipeWire releases
users run, repeated, with a report; and one report merged from many.

    bash scripts/matrix.sh [--runs N] [--jobs N] [--name NAME] [--out DIR] [--wine LABEL=LAUNCHER]...
    bash scripts/matrix.sh --merge DIR [DIR...] [--out DIR]

dravlet runs N times (--runs, default 10) under the system's Wine, under
Debian trixie's Wine and under each --wine given (LAUNCHER: that Wine's wine
program, run on the host); with --jobs N, N runs at once in the Wine's one
prefix, which is how intermittent synchronization bugs show (the figures of
runs side by side do not compare with those of runs alone). tessolin runs in
each of the releases bookworm (the system), trixie and sid against the daemon
of each, and in client mode once per release. Trees of the other releases
are made with mmdebstrap and cached; every program runs in a bubblewrap
sandbox that ends with this one.

Writes DIR/report.json (for tools), report.md (for people), report.xml
(JUnit XML, for a CI's test view) and report.svg (DIR: --out, default
build/matrix), and keeps each run's result file at DIR/runs/<label>/<n>/.
Each report says where it was made: the machine (--name, by default the host
name), its kernel, CPU and cores, the kit's version, the SHA-256 of the
dravlet.exe that ran, and the date.

--merge reads the reports that earlier runs left in each DIR and writes one
report of them all to --out (default build/matrix-merged); it runs nothing
else. In CI, each builder runs

    bash scripts/matrix.sh --name "$BUILDER" --out "matrix-$BUILDER"

and keeps that folder as an artifact; one job gathers the artifacts and runs

    bash scripts/matrix.sh --merge matrix-* --out merged

and hands merged/report.xml to the CI's test view. The merge needs
Python 3 and python3-matplotlib alone (bash scripts/setup.sh installs both).

Exit status: 0 when every available cell came out right, 1 otherwise, 2 for a
bad command line or bad input to --merge, 130 when interrupted.
"""

import argparse
import glob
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

from kit import cli, results, sandbox, trees, wine  # noqa: E402
import junit  # noqa: E402
import machine as machine_info  # noqa: E402
import merge  # noqa: E402
import pipewire_side  # noqa: E402
import report as report_files  # noqa: E402
import wine_side  # noqa: E402

USAGE = ("bash scripts/matrix.sh [--runs N] [--jobs N] [--name NAME] [--out DIR] [--wine LABEL=LAUNCHER]... "
         "| --merge DIR [DIR...] [--out DIR]")
TREES = {"trixie": ["pipewire", "wine", "wine64"], "sid": ["pipewire"]}
WINE_RELEASES = ["trixie"]  # releases whose own Wine the matrix runs, beside the system's
PIPEWIRE_RELEASES = ["trixie", "sid"]  # releases whose PipeWire the matrix pairs, beside the system's
SYSTEM_WINE = "wine-stable"
EXE = os.path.join(TOP, "build", "mingw", "dravlet", "dravlet.exe")
TESSOLIN = os.path.join(TOP, "build", "linux", "tessolin", "tessolin")
REPORTS = ("report.json", "report.md", "report.xml", "report.svg")
NAME = r"[A-Za-z0-9._-]+"


def say(line):
    print("matrix: " + line, flush=True)


def folder(text):
    if not text:
        raise argparse.ArgumentTypeError("--out needs a folder")
    return os.path.abspath(text)


def wine_spec(text):
    label, eq, launcher = text.partition("=")
    if not eq or not label or not launcher:
        raise argparse.ArgumentTypeError("--wine needs LABEL=LAUNCHER, not %r" % text)
    if not re.fullmatch(NAME, label):
        raise argparse.ArgumentTypeError("a Wine's label may hold letters, digits, '.', '_' and '-' only: %r" % label)
    return label, launcher


def machine_name(text):
    if not re.fullmatch(NAME, text):
        raise argparse.ArgumentTypeError("--name may hold letters, digits, '.', '_' and '-' only: %r" % text)
    return text


def parse(argv):
    """The options; a bad command line ends the program with one line and status 2."""
    parser = cli.parser("matrix", USAGE, __doc__)
    parser.add_argument("--runs", type=cli.positive("--runs"), metavar="N", help="checker runs per Wine (default 10)")
    parser.add_argument("--jobs", type=cli.positive("--jobs"), metavar="N",
                        help="checker runs at once under each Wine, in its one prefix (default 1)")
    parser.add_argument("--name", type=machine_name, help="this machine's name in the reports (default: the host name)")
    parser.add_argument("--out", type=folder, metavar="DIR",
                        help="the folder of the reports (default build/matrix, build/matrix-merged with --merge)")
    parser.add_argument("--wine", type=wine_spec, action="append", default=[], metavar="LABEL=LAUNCHER",
                        help="a Wine of your own: LAUNCHER is its wine program (repeatable)")
    parser.add_argument("--merge", nargs="+", type=folder, metavar="DIR",
                        help="merge the reports in these folders into one; runs nothing else")
    args = parser.parse_args(argv)
    if args.merge:
        given = [option for option, value in (("--runs", args.runs), ("--jobs", args.jobs), ("--name", args.name),
                                              ("--wine", args.wine)) if value]
        if given:
            parser.error("--merge runs nothing, so it takes no %s" % given[0])
        out = args.out or os.path.join(TOP, "build", "matrix-merged")
        if out in args.merge:
            parser.error("--out %s is one of the folders to merge" % out)
        return {"merge": args.merge, "out": out}
    taken = {trees.codename()} | set(WINE_RELEASES)
    wines = []
    for label, launcher in args.wine:
        if label in taken:
            parser.error("the label %r is taken" % label)
        taken.add(label)
        found = shutil.which(launcher)
        if found is None:
            parser.error("no Wine launcher %r" % launcher)
        if wine.version(found) is None:
            parser.error("the Wine launcher %r does not run (%s --version failed)" % (launcher, launcher))
        wines.append((label, os.path.abspath(found)))
    name = args.name or re.sub(r"[^A-Za-z0-9._-]", "-", machine_info.default_name())
    return {"merge": None, "runs": args.runs or 10, "jobs": args.jobs or 1, "name": name,
            "out": args.out or os.path.join(TOP, "build", "matrix"), "wines": wines}


def step(argv, what):
    """Runs a set-up command quietly; its output is shown only when it fails."""
    done = subprocess.run(argv, cwd=TOP, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if done.returncode != 0:
        sys.stderr.write(done.stdout[-4000:] + done.stderr[-4000:])
        raise RuntimeError("%s failed (status %d)" % (what, done.returncode))


def build():
    step(["bash", "scripts/setup.sh"], "installing what the matrix needs")
    for preset in ("linux", "mingw"):
        say("building the %s preset" % preset)
        # An existing build is only brought up to date, never configured again
        # under the feet of a test run that may be using it.
        if not os.path.exists(os.path.join(TOP, "build", preset, "CMakeCache.txt")):
            step(["cmake", "--preset", preset], "configuring %s" % preset)
        step(["cmake", "--build", "--preset", preset], "building %s" % preset)


def release_trees(machine):
    """The trees of the other releases, made or taken from the cache: {suite: tree}
    and {suite: why it is unavailable}; the machine record notes both."""
    made, missing = {}, {}
    for suite, packages in TREES.items():
        try:
            made[suite] = trees.tree(suite, packages, progress=say)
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


def pipewire_cells(machine, made, missing, out, marker, sandboxes):
    """Every pairing of the releases, in order; those of an unavailable release skipped."""
    names = [trees.codename()] + PIPEWIRE_RELEASES
    machine["pipewire_releases"] = names
    roots = dict({trees.codename(): "/"}, **{suite: made[suite].root for suite in PIPEWIRE_RELEASES if suite in made})
    releases = [pipewire_side.Release(name, roots[name]) for name in names if name in roots]
    ran = {(c["client_release"], c["daemon_release"]): c
           for c in pipewire_side.run_grid(releases, TESSOLIN, out, marker, say, sandboxes)}
    by_name = {r.name: r for r in releases}
    cells = []
    for client in names:
        for daemon in names + [None]:
            cell = ran.get((client, daemon))
            if cell is None:
                why = missing.get(client) or missing.get(daemon)
                cell = pipewire_side.skipped_cell(by_name.get(client, client), by_name.get(daemon, daemon), why)
            cells.append(dict(cell, machine=machine["name"]))
    return cells


def wine_entries(machine, options, made, missing, out, marker, sandboxes):
    wines = [wine_side.Wine(trees.codename(), SYSTEM_WINE)]
    wines += [wine_side.Wine(suite, "wine", made[suite].root if suite in made else None) for suite in WINE_RELEASES]
    wines += [wine_side.Wine(label, launcher) for label, launcher in options["wines"]]
    entries = []
    for one in wines:
        if one.label in missing:
            entries.append(dict(wine_side.skipped(one, missing[one.label]), machine=machine["name"]))
            continue
        version = wine_side.version(one, out, EXE, marker, sandboxes)
        say("wine %s: %s, %d runs, %d at once" % (one.label, version or "does not run", options["runs"],
                                                   options["jobs"]))
        entry = wine_side.run_all(one, options["runs"], options["jobs"], out, EXE, marker, say, sandboxes)
        entry["version"] = version
        if version is None:
            entry["problems"].insert(0, "%s --version did not run" % one.launcher)
        entries.append(dict(entry, machine=machine["name"]))
    return entries


def write_reports(out, report):
    """report.json, report.md, report.xml and report.svg in out, each made whole."""
    import plot  # matplotlib takes a second to load: only when there is something to draw
    report_files.write_json(os.path.join(out, "report.json"), report)
    report_files.write_markdown(os.path.join(out, "report.md"), report)
    junit.write(os.path.join(out, "report.xml"), report)
    plot.draw(report, os.path.join(out, "report.svg"))


def run_matrix(options, sandboxes):
    out = options["out"]
    # Every process of this run carries the marker, sandboxed or not, so that
    # whatever outlived an interruption can be found.
    marker = "%s:%d" % (out, os.getpid())
    os.environ["KIT_MATRIX"] = marker
    build()
    os.makedirs(out, exist_ok=True)
    for name in REPORTS:
        if os.path.exists(os.path.join(out, name)):
            os.unlink(os.path.join(out, name))  # an interrupted run leaves no report that looks current
    machine = machine_info.describe(options["name"], EXE)
    machine.update(command=" ".join(["scripts/matrix.sh"] + options["argv"]), runs=options["runs"],
                   jobs=options["jobs"], pipewire_releases=[], unavailable=[], notes=[], source=".")
    report = report_files.new([machine], results.CATALOGUE)
    made, missing = release_trees(machine)
    report["pipewire"] = pipewire_cells(machine, made, missing, out, marker, sandboxes)
    report["wine"] = wine_entries(machine, options, made, missing, out, marker, sandboxes)

    write_reports(out, report)
    print()
    for line in report_files.summary(report):
        print(line)
    print("report: %s/report.md (also report.json, report.xml, report.svg)" % out)
    return 0 if report_files.came_out_right(report) else 1


def merge_reports(options):
    """Merges the reports of earlier runs into one; runs nothing else."""
    try:
        report = merge.merge(options["merge"], options["out"])
    except merge.BadInput as e:
        sys.stderr.write("matrix: %s (usage: %s)\n" % (e, USAGE))
        return 2
    os.makedirs(options["out"], exist_ok=True)
    write_reports(options["out"], report)
    say("merged %d reports of %d machines: %s/report.md (also report.json, report.xml, report.svg)" %
        (len(options["merge"]), len(report["machines"]), options["out"]))
    print(report_files.summary(report)[-1])  # the count of cases; the per-Wine lines name no machine
    return 0 if report_files.came_out_right(report) else 1


def main(argv):
    options = parse(argv[1:])
    options["argv"] = argv[1:]
    if options["merge"]:
        return merge_reports(options)

    def on_term(_signum, _frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, on_term)
    sandboxes = sandbox.Sandboxes()
    try:
        return run_matrix(options, sandboxes)
    except KeyboardInterrupt:
        stop_everything(options["out"], sandboxes)
        sys.stderr.write("matrix: interrupted\n")
        return 130
    except RuntimeError as e:
        stop_everything(options["out"], sandboxes)
        sys.stderr.write("matrix: %s\n" % e)
        return 1


def stop_everything(out, sandboxes):
    """Ends every sandbox; the servers of Wines on the host's /tmp leave their
    folders there, which go too."""
    sandboxes.end_all()
    for prefix in sorted(glob.glob(os.path.join(out, "prefixes", "*", ""))):
        wine.clean(prefix)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
