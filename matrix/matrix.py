"""The version matrix: both programs across the Wine and PipeWire releases
users run, repeated, with a report.

    bash scripts/matrix.sh [--runs N] [--out DIR] [--wine LABEL=LAUNCHER]...

dravlet runs N times (default 10) under the system's Wine, under Debian
trixie's Wine and under each --wine given (LAUNCHER: that Wine's wine
program, run on the host). tessolin runs in each of the releases bookworm
(the system), trixie and sid against the daemon of each, and in client mode
once per release. Trees of the other releases are made with mmdebstrap and
cached; every program runs in a bubblewrap sandbox that ends with this one.

Writes DIR/report.json, DIR/report.md and DIR/report.svg (DIR: build/matrix)
and keeps each run's result file at DIR/runs/<label>/<n>/dravlet.txt.
Exit status: 0 when every available cell came out right, 1 otherwise,
2 for a bad command line, 130 when interrupted.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path[:0] = [os.path.join(TOP, "tests")]

import rootfs  # noqa: E402
import sandbox  # noqa: E402

USAGE = "usage: bash scripts/matrix.sh [--runs N] [--out DIR] [--wine LABEL=LAUNCHER]..."
TREES = {"trixie": ["pipewire", "wine", "wine64"], "sid": ["pipewire"]}
WINE_RELEASES = ["trixie"]  # releases whose own Wine the matrix runs, beside the system's
SYSTEM_WINE = "wine-stable"
EXE = os.path.join(TOP, "build", "mingw", "dravlet", "dravlet.exe")
TESSOLIN = os.path.join(TOP, "build", "linux", "tessolin", "tessolin")


class BadCommandLine(Exception):
    pass


def say(line):
    print("matrix: " + line, flush=True)


def launcher_runs(launcher):
    """Whether `launcher --version` runs and says something."""
    try:
        done = subprocess.run([launcher, "--version"], capture_output=True, text=True, timeout=60,
                              stdin=subprocess.DEVNULL, env=dict(os.environ, WINEDEBUG="-all"))
    except (OSError, subprocess.TimeoutExpired):
        return False
    return done.returncode == 0 and done.stdout.strip() != ""


def parse(argv):
    """The options, or BadCommandLine with the one line that says what is wrong."""
    options = {"runs": 10, "out": os.path.join(TOP, "build", "matrix"), "wines": []}
    taken = {rootfs.codename()} | set(WINE_RELEASES)
    args = list(argv)
    while args:
        arg = args.pop(0)
        name, eq, inline = arg.partition("=") if arg.startswith("--") else (arg, "", "")
        if name not in ("--runs", "--out", "--wine"):
            raise BadCommandLine("unknown argument %r" % arg)
        if eq:
            value = inline
        elif args:
            value = args.pop(0)
        else:
            raise BadCommandLine("%s needs a value" % name)
        if name == "--runs":
            if not re.fullmatch(r"[0-9]+", value) or int(value) < 1:
                raise BadCommandLine("--runs needs a positive whole number, not %r" % value)
            options["runs"] = int(value)
        elif name == "--out":
            if not value:
                raise BadCommandLine("--out needs a folder")
            options["out"] = value
        else:
            label, eq, launcher = value.partition("=")
            if not eq or not label or not launcher:
                raise BadCommandLine("--wine needs LABEL=LAUNCHER, not %r" % value)
            if not re.fullmatch(r"[A-Za-z0-9._-]+", label):
                raise BadCommandLine("a Wine's label may hold letters, digits, '.', '_' and '-' only: %r" % label)
            if label in taken:
                raise BadCommandLine("the label %r is taken" % label)
            taken.add(label)
            found = shutil.which(launcher)
            if found is None:
                raise BadCommandLine("no Wine launcher %r" % launcher)
            if not launcher_runs(found):
                raise BadCommandLine("the Wine launcher %r does not run (%s --version failed)" % (launcher, launcher))
            options["wines"].append((label, os.path.abspath(found)))
    options["out"] = os.path.abspath(options["out"])
    return options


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


def trees(report):
    """The trees of the other releases, made or taken from the cache; unavailable ones are noted."""
    made = {}
    for suite, packages in TREES.items():
        try:
            made[suite] = rootfs.tree(suite, packages, progress=say)
        except rootfs.Unavailable as e:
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
    import pipewire_side
    import plot
    import report as report_files
    import wine_side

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
              "wine": [], "pipewire": [], "pipewire_releases": [], "unavailable": [], "notes": []}
    made = trees(report)

    releases = [pipewire_side.Release(rootfs.codename(), "/")]
    releases += [pipewire_side.Release(suite, made[suite].root) for suite in ("trixie", "sid") if suite in made]
    report["pipewire_releases"] = [r.name for r in releases]
    report["pipewire"] = pipewire_side.run_grid(releases, TESSOLIN, out, marker, say, sandboxes)

    wines = [wine_side.Wine(rootfs.codename(), SYSTEM_WINE)]
    wines += [wine_side.Wine(suite, "wine", made[suite].root) for suite in WINE_RELEASES if suite in made]
    wines += [wine_side.Wine(label, launcher) for label, launcher in options["wines"]]
    for wine in wines:
        version = wine_side.version(wine, out, EXE, marker, sandboxes)
        say("wine %s: %s, %d runs" % (wine.label, version or "does not run", options["runs"]))
        entry = wine_side.run_all(wine, options["runs"], out, EXE, marker, say, sandboxes)
        entry["version"] = version
        if version is None:
            entry["problems"].insert(0, "%s --version did not run" % wine.launcher)
        report["wine"].append(entry)

    report_files.write_json(os.path.join(out, "report.json"), report)
    report_files.write_markdown(os.path.join(out, "report.md"), report)
    plot.draw(report, os.path.join(out, "report.svg"))
    print()
    for line in report_files.summary(report):
        print(line)
    print("report: %s/report.md (also report.json, report.svg)" % out)
    right = all(wine_side.came_out_right(w) for w in report["wine"]) and all(c["exact"] for c in report["pipewire"])
    return 0 if right else 1


def main(argv):
    if argv[1:] in (["--help"], ["-h"]):
        print(USAGE)
        return 0
    try:
        options = parse(argv[1:])
    except BadCommandLine as e:
        sys.stderr.write("matrix: %s (%s)\n" % (e, USAGE))
        return 2
    options["argv"] = argv[1:]
    sys.path[:0] = [HERE]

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
