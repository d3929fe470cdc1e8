"""The version matrix: both programs across the Wine and PipeWire releases
users run, repeated, with a report.

    bash scripts/matrix.sh [--runs N] [--jobs N] [--out DIR] [--wine LABEL=LAUNCHER]...

dravlet runs N times (default 10) under the system's Wine, under Debian
trixie's Wine and under each --wine given (LAUNCHER: that Wine's wine
program, run on the host); with --jobs N, N runs at once in the Wine's one
prefix, which is how intermittent synchronization bugs show (the figures of
runs side by side do not compare with those of runs alone). tessolin runs in each of the releases bookworm
(the system), trixie and sid against the daemon of each, and in client mode
once per release. Trees of the other releases are made with mmdebstrap and
cached; every program runs in a bubblewrap sandbox that ends with this one.

Writes DIR/report.json, DIR/report.md and DIR/report.svg (DIR: build/matrix)
and keeps each run's result file at DIR/runs/<label>/<n>/dravlet.txt.
Exit status: 0 when every available cell came out right, 1 otherwise,
2 for a bad command line, 130 when interrupted.
"""

import argparse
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

from kit import cli, sandbox, trees, wine  # noqa: E402
import pipewire_side  # noqa: E402
import report as report_files  # noqa: E402
import wine_side  # noqa: E402

USAGE = "bash scripts/matrix.sh [--runs N] [--jobs N] [--out DIR] [--wine LABEL=LAUNCHER]..."
TREES = {"trixie": ["pipewire", "wine", "wine64"], "sid": ["pipewire"]}
WINE_RELEASES = ["trixie"]  # releases whose own Wine the matrix runs, beside the system's
SYSTEM_WINE = "wine-stable"
EXE = os.path.join(TOP, "build", "mingw", "dravlet", "dravlet.exe")
TESSOLIN = os.path.join(TOP, "build", "linux", "tessolin", "tessolin")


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
    if not re.fullmatch(r"[A-Za-z0-9._-]+", label):
        raise argparse.ArgumentTypeError("a Wine's label may hold letters, digits, '.', '_' and '-' only: %r" % label)
    return label, launcher


def parse(argv):
    """The options; a bad command line ends the program with one line and status 2."""
    parser = cli.parser("matrix", USAGE, __doc__)
    parser.add_argument("--runs", type=cli.positive("--runs"), default=10, help="checker runs per Wine (default 10)")
    parser.add_argument("--jobs", type=cli.positive("--jobs"), default=1,
                        help="checker runs at once under each Wine, in its one prefix (default 1)")
    parser.add_argument("--out", type=folder, default=os.path.join(TOP, "build", "matrix"),
                        help="the folder of the reports and kept result files (default build/matrix)")
    parser.add_argument("--wine", type=wine_spec, action="append", default=[], metavar="LABEL=LAUNCHER",
                        help="a Wine of your own: LAUNCHER is its wine program (repeatable)")
    args = parser.parse_args(argv)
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
    return {"runs": args.runs, "jobs": args.jobs, "out": args.out, "wines": wines}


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


def release_trees(report):
    """The trees of the other releases, made or taken from the cache; unavailable ones are noted."""
    made = {}
    for suite, packages in TREES.items():
        try:
            made[suite] = trees.tree(suite, packages, progress=say)
        except trees.Unavailable as e:
            report["unavailable"].append("the %s tree and every cell that needs it: %s" % (suite, e))
            say("%s: unavailable (%s)" % (suite, e))
            continue
        info = made[suite].info
        if info.get("aptopts"):
            report["notes"].append("%s: the archive's Release file for %s is past its Valid-Until date; its tree "
                                   "was made with apt told %s, for %s alone." %
                                   (suite, suite, "; ".join(info["aptopts"]), suite))
        if made[suite].stale:
            report["notes"].append("%s: the archive could not be reached; the cached tree made %s was used." %
                                   (suite, time.strftime("%Y-%m-%d", time.gmtime(info["made"]))))
    return made


def run_matrix(options, sandboxes):
    out = options["out"]
    # Every process of this run carries the marker, sandboxed or not, so that
    # whatever outlived an interruption can be found.
    marker = "%s:%d" % (out, os.getpid())
    os.environ["KIT_MATRIX"] = marker
    build()
    os.makedirs(out, exist_ok=True)
    for name in ("report.json", "report.md", "report.svg"):
        if os.path.exists(os.path.join(out, name)):
            os.unlink(os.path.join(out, name))  # an interrupted run leaves no report that looks current
    report = {"made": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
              "command": " ".join(["scripts/matrix.sh"] + options["argv"]),
              "jobs": options["jobs"],
              "wine": [], "pipewire": [], "pipewire_releases": [], "unavailable": [], "notes": []}
    made = release_trees(report)

    releases = [pipewire_side.Release(trees.codename(), "/")]
    releases += [pipewire_side.Release(suite, made[suite].root) for suite in ("trixie", "sid") if suite in made]
    report["pipewire_releases"] = [r.name for r in releases]
    report["pipewire"] = pipewire_side.run_grid(releases, TESSOLIN, out, marker, say, sandboxes)

    wines = [wine_side.Wine(trees.codename(), SYSTEM_WINE)]
    wines += [wine_side.Wine(suite, "wine", made[suite].root) for suite in WINE_RELEASES if suite in made]
    wines += [wine_side.Wine(label, launcher) for label, launcher in options["wines"]]
    for one in wines:
        version = wine_side.version(one, out, EXE, marker, sandboxes)
        say("wine %s: %s, %d runs, %d at once" % (one.label, version or "does not run", options["runs"],
                                                   options["jobs"]))
        entry = wine_side.run_all(one, options["runs"], options["jobs"], out, EXE, marker, say, sandboxes)
        entry["version"] = version
        if version is None:
            entry["problems"].insert(0, "%s --version did not run" % one.launcher)
        report["wine"].append(entry)

    report_files.write_json(os.path.join(out, "report.json"), report)
    report_files.write_markdown(os.path.join(out, "report.md"), report)
    import plot  # matplotlib takes a second to load: only when there is something to draw
    plot.draw(report, os.path.join(out, "report.svg"))
    print()
    for line in report_files.summary(report):
        print(line)
    print("report: %s/report.md (also report.json, report.svg)" % out)
    right = all(wine_side.came_out_right(w) for w in report["wine"]) and all(c["exact"] for c in report["pipewire"])
    return 0 if right else 1


def main(argv):
    options = parse(argv[1:])
    options["argv"] = argv[1:]

    def on_term(_signum, _frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, on_term)
    sandboxes = sandbox.Sandboxes()
    try:
        return run_matrix(options, sandboxes)
    except KeyboardInterrupt:
        sandboxes.end_all()
        sys.stderr.write("matrix: interrupted\n")
        return 130
    except RuntimeError as e:
        sandboxes.end_all()
        sys.stderr.write("matrix: %s\n" % e)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
