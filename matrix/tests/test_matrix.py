"""The version matrix, run for real: two quick matrices under two machine
names, whose reports are checked against the result files they kept, the
versions read from the trees, the machine they were made on and, through an
independent JUnit reader, their report.xml; bad command lines; a report
folder and a command line that are not UTF-8, under a locale that is not
either; a report folder deeper than a Windows path reaches; runs that go two
at once. A matrix cut
short is test_cut_short.py's, one run until sure test_until_sure.py's.

    test_matrix.py scratch=DIR CASE

The quick matrices leave their folders (DIR/quick-<name>) for the merge tests.

A case that needs the archive when it cannot be reached reports itself
skipped, never passed.
"""

import calendar
import hashlib
import json
import os
import re
import shutil
import statistics
import sys
import time

import harness
import junit_check
import stand_in_wine
from matrices import BUILT, MATRIX, SYSTEM, TOP, WINE_ONLY, only_what_a_reader_needs, prefixes_used, start

from kit import folders, paths, procs, results, sandbox, trees
from matrix.runners import releases  # the trees it asks for, to find the same cached ones

LIBPIPEWIRE = "*/libpipewire-0.3.so.0"


# ---- the quick matrix ----

def wine_version(entry):
    """What the Wine of a report entry says it is, asked here and not by the matrix."""
    argv = [entry["launcher"], "--version"]
    if entry["where"] != "host":
        argv = sandbox.argv(trees.tree(entry["label"], releases.TREES[entry["label"]]).root, argv)
    return procs.run(argv).stdout.strip()


def check_wine(out, entry, runs):
    problems = []
    label = entry["label"]
    if entry["runs"] != runs or len(entry["exit_statuses"]) != runs:
        problems.append("%s: %s runs, statuses %s" % (label, entry["runs"], entry["exit_statuses"]))
        return problems
    counts = {name: 0 for name in results.CHECKS}
    values = {key: [] for key in results.FIGURES}
    for n, status in enumerate(entry["exit_statuses"], start=1):
        path = os.path.join(out, "runs", label, str(n), "dravlet.txt")
        if not os.path.exists(path):
            problems.append("%s run %d: no result file kept" % (label, n))
            continue
        with open(path, "rb") as f:
            data = f.read()
        run = results.Run(data, status)
        problems += ["%s run %d: %s" % (label, n, p) for p in run.problems]
        fail = re.search(rb"SUMMARY pass=\d+ fail=(\d+)", data)
        if fail is None or int(fail.group(1)) != status:
            problems.append("%s run %d: exit status %s does not match the file's summary" % (label, n, status))
        for name, verdict in run.outcomes.items():
            counts[name] += verdict == "ok"
        for key in results.FIGURES:
            values[key] += [run.figures[key]] if key in run.figures else []
        fails = {line.split()[1]: line for line in data.decode().splitlines() if line.startswith("FAIL ")}
        record = entry["run_results"][n - 1]
        if (record["run"], record["status"], record["file"], record["failures"], record["hung"]) != \
                (n, status, os.path.relpath(path, out), fails, None):
            problems.append("%s run %d: report.json has %s, the file says %s" % (label, n, record, fails))
    if entry["checks"] != counts:
        problems.append("%s: checks %s, the files say %s" % (label, entry["checks"], counts))
    for key in results.FIGURES:
        v = values[key]
        want = {"min": min(v), "median": statistics.median(v), "max": max(v)} if v else \
            {"min": None, "median": None, "max": None}
        if entry["figures"][key] != want:
            problems.append("%s %s: %s, the files say %s" % (label, key, entry["figures"][key], want))
    version = wine_version(entry)
    if entry["version"] != version:
        problems.append("%s: version %r, the Wine says %r" % (label, entry["version"], version))
    return problems


def release_versions(name):
    """(client library, daemon) upstream versions, read from the release's files."""
    root = "/" if name == trees.codename() else trees.tree(name, releases.TREES[name]).root
    return (trees.upstream_version(trees.library_version(root, LIBPIPEWIRE)),
            trees.upstream_version(trees.package_version(root, "pipewire")))


def check_pipewire(report):
    problems = []
    releases = report["machines"][0]["pipewire_releases"]
    versions = {name: release_versions(name) for name in releases}
    got = {(c["client_release"], c["daemon_release"]): c for c in report["pipewire"]}
    want_keys = {(c, d) for c in releases for d in releases + [None]}
    if set(got) != want_keys or len(report["pipewire"]) != len(want_keys):
        return ["pipewire cells %s, expected %s" % (sorted(got, key=str), sorted(want_keys, key=str))]
    for (client, daemon), entry in got.items():
        expected = "client=%s\n" % versions[client][0]
        if daemon is not None:
            expected += "daemon=%s\n" % versions[daemon][1]
        fields = (entry["client"], entry["daemon"], entry["mode"])
        want = (versions[client][0], versions[daemon][1] if daemon else None, "full" if daemon else "client")
        if fields != want:
            problems.append("cell %s/%s: %s, expected %s" % (client, daemon, fields, want))
        exact = entry["status"] == 0 and entry["stdout"] == expected and entry["stderr"] == ""
        if entry["exact"] != exact:
            problems.append("cell %s/%s is called %s but printed %r, %r, status %d" %
                            (client, daemon, entry["exact"], entry["stdout"], entry["stderr"], entry["status"]))
    return problems


def check_files(out, report):
    problems = []
    with open(os.path.join(out, "report.md")) as f:
        md = f.read()
    for w in report["wine"]:
        for name, count in w["checks"].items():
            failed = w["runs"] - count
            if not re.search(r"^\| %s \|.*%d/%d" % (re.escape(name), failed, w["runs"]), md, re.M):
                problems.append("report.md has no row for %s with %d/%d failed" % (name, failed, w["runs"]))
    for name in report["machines"][0]["pipewire_releases"]:
        if not re.search(r"^\| %s \S+ \|" % name, md, re.M):
            problems.append("report.md has no grid row for %s" % name)
    if "sid" in report["machines"][0]["pipewire_releases"] and "Valid-Until" not in md:
        problems.append("report.md does not say that sid's Release file was allowed past its Valid-Until date")
    with open(os.path.join(out, "report.svg")) as f:
        svg = f.read()
    if not svg.startswith("<?xml") or "<svg xmlns=" not in svg:
        problems.append("report.svg is not an SVG picture")
    for w in report["wine"]:
        if w["label"] not in svg:
            problems.append("report.svg does not show the Wine %s" % w["label"])
    return problems


def side_by_side(out, report):
    """With --jobs 2 the reports say that the runs went two at once (runs-at-once proves that
    they do)."""
    problems = []
    with open(os.path.join(out, "report.md")) as f:
        if "ran 2 at once under each Wine" not in f.read():
            problems.append("report.md does not say that the runs went 2 at once")
    with open(os.path.join(out, "report.svg")) as f:
        if "2 at once" not in f.read():
            problems.append("report.svg does not say that the runs went 2 at once")
    return problems


def where_made(out, report, name, runs, jobs, began):
    """The machine record against what this machine says of itself."""
    with open("/proc/cpuinfo") as f:
        cpu = re.search(r"^model name\s*:\s*(.*)$", f.read(), re.M)
    with open(os.path.join(TOP, "build", "mingw", "CMakeCache.txt")) as f:
        version = re.search(r"^CMAKE_PROJECT_VERSION:\w+=(.*)$", f.read(), re.M).group(1)
    with open(paths.built("dravlet"), "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    want = {"name": name, "kernel": os.uname().release, "cpu": " ".join(cpu.group(1).split()) if cpu else None,
            "cores": os.cpu_count(), "kit_version": version, "dravlet_sha256": digest, "runs": runs, "jobs": jobs}
    if len(report["machines"]) != 1:
        return ["%d machines in a report made here" % len(report["machines"])]
    machine = report["machines"][0]
    problems = ["machine %s: %r, expected %r" % (key, machine.get(key), value) for key, value in want.items()
                if machine.get(key) != value]
    made = calendar.timegm(time.strptime(machine.get("made", "?"), "%Y-%m-%d %H:%M:%S UTC"))
    if not began - 1 <= made <= time.time():
        problems.append("made %r, not during the run" % machine.get("made"))
    entries = report["wine"] + report["pipewire"]
    if any(e["machine"] != name for e in entries):
        problems.append("entries of machines %s" % sorted({e["machine"] for e in entries}))
    with open(os.path.join(out, "report.md")) as f:
        md = f.read()
    row = "| %s | %s |" % (name, os.uname().release)
    if not md.startswith("# ") or "## What was found" not in md.split("\n\n")[2] or row not in md or \
            digest[:16] not in md:
        problems.append("report.md does not start with what was found, then the table of the machine (%r)" % row)
    return problems


QUICK_BUILD = "abcdef1234"

# name: (the machine's name, the matrix's arguments, runs, jobs). The quick matrix runs the
# system's Wine and trixie's: bullseye's is a release Wine like trixie's, and its tree would only
# add time.
QUICK_WINES = [trees.codename(), "trixie"]
QUICK = {
    "quick": ("builder-a", ["--runs", "2", "--jobs", "2", "--wines", ",".join(QUICK_WINES)], 2, 2),
    # The second names its Wine's build, which its report keeps for the history.
    "quick-second": ("builder-b", ["--runs", "1", "--wines", trees.codename(), "--build",
                                   "%s=%s" % (trees.codename(), QUICK_BUILD)], 1, 1),
}


def quick_out(scratch, name):
    return os.path.join(scratch, "quick-%s" % name)


def quick(machine, args, runs, jobs, opts):
    out = quick_out(opts["scratch"], machine)
    shutil.rmtree(out, ignore_errors=True)
    began = time.time()
    proc = start(args + ["--name", machine], out, built=False)
    output = proc.stdout.read()
    status = proc.wait()
    print(output)
    report_path = os.path.join(out, "report.json")
    if not os.path.exists(report_path):
        return ["no report.json; the matrix exited %d" % status]
    with open(report_path) as f:
        report = json.load(f)
    problems = []
    labels = [w["label"] for w in report["wine"]]
    want_labels = args[args.index("--wines") + 1].split(",")
    if labels != want_labels:
        problems.append("Wines %s, expected %s" % (labels, want_labels))
    builds = {w["label"]: w.get("build") for w in report["wine"]}
    want_builds = {label: QUICK_BUILD if "--build" in args else None for label in want_labels}
    if builds != want_builds:
        problems.append("the Wines' builds %s, expected %s" % (builds, want_builds))
    for entry in report["wine"]:
        if not entry["skipped"]:
            problems += check_wine(out, entry, runs)
    unavailable = report["machines"][0]["unavailable"] if report["machines"] else []
    if not unavailable:
        problems += check_pipewire(report)
    problems += check_files(out, report)
    problems += only_what_a_reader_needs(out)
    problems += where_made(out, report, machine, runs, jobs, began)
    problems += junit_check.agrees(os.path.join(out, "report.xml"), report)
    if jobs == 2:
        problems += side_by_side(out, report)
    right = all(not w["problems"] and all(s == 0 for s in w["exit_statuses"]) for w in report["wine"]) and \
        all(c["exact"] or c["skipped"] for c in report["pipewire"]) and \
        all(not r["problems"] and not r["failures"] for w in report["wine"] for r in w["run_results"])
    if status != (0 if right else 1):
        problems.append("exit status %d, but the report says every cell %s right" % (status, "came out" if right
                                                                                     else "did not come out"))
    for line in ("wine %s: run %d exit 0" % (trees.codename(), runs), "pipewire: daemons up"):
        if line not in output:
            problems.append("no progress line %r" % line)
    if not problems and unavailable:
        print("unavailable: %s" % unavailable)
        return None
    return problems


# ---- bad command lines ----

BAD = {
    "bad-unknown-option": (["--bogus"], "run takes no --bogus"),
    "bad-positional": (["--runs", "2", "extra"], "run takes no extra"),
    "bad-command": (["nosuch"], "no command 'nosuch' (there are run, merge, history, trees, decide, cache)"),
    "bad-trees-with-runs": (["trees", "--runs", "3"], "trees takes no --runs 3"),
    "bad-cache-both": (["cache", "--limit", "1G", "--empty"], "argument --empty: not allowed with argument --limit"),
    "bad-runs-zero": (["--runs", "0"], "argument --runs: needs a positive whole number"),
    "bad-dravlet-missing": (["--dravlet", "/nonexistent/dravlet.exe"], "argument --dravlet: no such file"),
    "bad-stress-unknown": (["--stress", "one-cpu"], "argument --stress: no load condition 'one-cpu'"),
    "bad-stress-crowd-zero": (["--stress", "crowd=0"], "argument --stress: crowd needs a whole number from 1 to 64"),
    "bad-stress-crowd-word": (["--stress", "crowd=abc"], "argument --stress: no load condition 'crowd=abc'"),
    "bad-stress-quota-zero": (["--stress", "quota=0"], "argument --stress: quota needs a whole number from 1 to 100"),
    "bad-stress-quota-over": (["--stress", "quota=150"], "quota needs a whole number from 1 to 100, not 150"),
    "bad-stress-twice": (["--stress", "chaos,one-core,chaos"], "the load condition chaos is given twice"),
    "bad-seed-without-chaos": (["--stress", "one-core", "--seed", "3"], "--seed goes with --stress chaos"),
    "bad-tessolin-missing": (["--tessolin", "/nonexistent/tessolin"], "argument --tessolin: no such file"),
    "bad-runs-negative": (["--runs", "-3"], "argument --runs: needs a positive whole number"),
    "bad-runs-word": (["--runs=ten"], "argument --runs: needs a positive whole number"),
    "bad-runs-missing": (["--runs"], "argument --runs: expected one argument"),
    "bad-jobs-zero": (["--jobs", "0"], "argument --jobs: needs a positive whole number"),
    "bad-jobs-word": (["--jobs=two"], "argument --jobs: needs a positive whole number"),
    "bad-jobs-missing": (["--jobs"], "argument --jobs: expected one argument"),
    "bad-name-characters": (["--name", "my box"], "argument --name: may hold letters"),
    "bad-name-dot-dot": (["--name", ".."], "argument --name: may hold letters"),
    "bad-merge-with-runs": (["--merge", "/tmp", "--runs", "2"], "merge takes no --runs 2"),
    "bad-merge-nothing": (["merge"], "needs the folders to merge, or --all ROOT"),
    "bad-merge-folders-and-all": (["merge", "/tmp", "--all", "/tmp"], "DIR... and --all are one or the other"),
    "bad-merge-all-missing": (["--merge-all", "/nonexistent/builders"], "is no folder"),
    "bad-wine-no-label": (["--wine", "/usr/bin/wine-stable"], "argument --wine: needs LABEL=LAUNCHER"),
    "bad-wine-label-taken": (["--wine", "trixie=/usr/bin/wine-stable"], "is taken"),
    "bad-wine-label-characters": (["--wine", "my wine=/usr/bin/wine-stable"], "may hold letters"),
    "bad-wine-label-dot": (["--wine", ".=/usr/bin/wine-stable"], "may hold letters"),
    "bad-wine-label-dot-dot": (["--wine", "..=/usr/bin/wine-stable"], "may hold letters"),
    "bad-wine-missing": (["--wine", "mine=/nonexistent/bin/wine"], "no Wine launcher"),
    "bad-wine-does-not-run": (["--wine", "mine=/bin/false"], "does not run"),
    "bad-wines-unknown": (["--wines", "nosuch"], "--wines names no Wine 'nosuch'"),
    "bad-run-timeout-zero": (["--run-timeout", "0"], "argument --run-timeout: needs a positive whole number"),
    "bad-deadline-zero": (["--deadline", "0"], "argument --deadline: needs a positive whole number"),
    "bad-absent-ok-alone": (["--absent-ok"], "run takes no --absent-ok"),
    "bad-expect-alone": (["--expect", "a"], "run takes no --expect a"),
    "bad-target-alone": (["--target", "5"], "--target goes with --until-sure"),
    "bad-target-over-100": (["--until-sure", "--target", "100"], "argument --target: needs a percentage"),
    "bad-until-sure-with-runs": (["--until-sure", "--runs", "5"], "it takes --max-runs, not --runs"),
    "bad-compare-one": (["--until-sure", "--compare", "trixie"], "--compare needs two labels"),
    "bad-compare-unknown": (["--until-sure", "--compare", "trixie,nosuch"], "not among the Wines to run"),
    "bad-margin-alone": (["--until-sure", "--margin", "5"], "--margin goes with --compare"),
    "bad-build-no-name": (["--build", "trixie"], "argument --build: needs LABEL=NAME"),
    "bad-build-characters": (["--build", "trixie=my build"], "argument --build: may hold letters"),
    "bad-build-unknown-wine": (["--build", "nosuch=abc1234"], "--build names 'nosuch', which is not among the Wines"),
    "bad-build-twice": (["--build", "trixie=a", "--build", "trixie=b"], "--build names one Wine twice"),
    "bad-history-nothing": (["history"], "needs the report folders, or --all ROOT"),
    "bad-history-folders-and-all": (["history", "/tmp", "--all", "/tmp"], "DIR... and --all are one or the other"),
    "bad-history-twice": (["--history", "/tmp", "/tmp/."], "/tmp is given twice"),
    "bad-history-order": (["history", "/tmp", "--order", "built"], "argument --order: invalid choice: 'built'"),
    "bad-history-level": (["history", "/tmp", "--level", "0"], "argument --level: needs a percentage above 0"),
    "bad-history-with-runs": (["history", "/tmp", "--runs", "2"], "history takes no --runs 2"),
}


def bad_command_line(args, fragment, opts, name):
    out = os.path.join(opts["scratch"], name)
    shutil.rmtree(out, ignore_errors=True)
    result = procs.run(["bash", MATRIX] + args + ["--out", out], timeout=120)
    problems = harness.expect(result, stdout="", status=2)
    lines = result.stderr.splitlines()
    if len(lines) != 1 or not lines[0].startswith("matrix: ") or fragment not in lines[0]:
        problems.append("stderr %r: expected one line saying %r" % (result.stderr, fragment))
    if os.path.exists(out):
        problems.append("the output folder was made: a cell started")
    return problems


# ---- runs at once ----

def runs_at_once(opts):
    """With --jobs 2, two runs of a Wine run at once: a stand-in whose runs 1 and 2 each wait
    until both have started passes only then (one after the other, the first would wait in
    vain and leave no result file)."""
    out = os.path.join(opts["scratch"], "runs-at-once")
    shutil.rmtree(out, ignore_errors=True)
    with folders.scratch_dir("kit-stand-in-") as scratch:
        launcher = stand_in_wine.stand_in(os.path.join(scratch, "stand-in"), {}, meet=2)
        result = procs.run(["bash", MATRIX, "--out", out, "--runs", "2", "--jobs", "2", "--wine",
                            "stand-in=" + launcher, "--wines", "stand-in", "--no-pipewire"] + BUILT, timeout=600)
    print(result.stdout + result.stderr)
    problems = harness.expect(result, status=0)
    try:
        with open(os.path.join(out, "report.json")) as f:
            report = json.load(f)
    except (OSError, ValueError) as e:
        return problems + ["no report.json: %s" % e]
    statuses = [r["status"] for w in report["wine"] for r in w["run_results"]]
    if statuses != [0, 0]:
        problems.append("the runs' statuses are %s: they did not run at once" % statuses)
    return problems


# ---- not UTF-8 ----

def not_utf8(opts):
    """A report folder whose name is not UTF-8, under a locale that is ASCII alone: the
    reports are UTF-8 all the same, and the command line shows the byte escaped. The Wine is
    a stand-in (its runs whole, every check passed): what is tested is the matrix's own."""
    out = os.path.join(opts["scratch"], os.fsdecode(b"not-utf8-\xff"))
    shutil.rmtree(out, ignore_errors=True)
    env = dict(os.environ, LC_ALL="C", LANG="C", PYTHONUTF8="0", PYTHONCOERCECLOCALE="0")
    with folders.scratch_dir("kit-stand-in-") as scratch:
        launcher = stand_in_wine.stand_in(os.path.join(scratch, "stand-in"), {})
        result = procs.run(["bash", MATRIX, "--out", out, "--runs", "1", "--wine", "stand-in=" + launcher,
                            "--wines", "stand-in", "--no-pipewire"] + BUILT, env=env, timeout=600)
    print(result.stdout + result.stderr)
    problems = harness.expect(result, status=0)
    try:
        with open(os.path.join(out, "report.md"), "rb") as f:
            md = f.read().decode("utf-8")
    except (OSError, UnicodeDecodeError) as e:
        return problems + ["report.md: %s" % e]
    if "not-utf8-\\xff" not in md or "≠" not in md:
        problems.append("report.md does not show the command line with the byte escaped, or its signs")
    with open(os.path.join(out, "report.json")) as f:
        problems += junit_check.agrees(os.path.join(out, "report.xml"), json.load(f))
    if "not-utf8-\\xff/report.html" not in result.stdout:
        problems.append("the last line does not name the report folder with the byte escaped")
    return problems


# ---- a report folder deeper than Windows paths reach ----

def deep_out(opts):
    """A report folder, and a checker, so deep that a run's folder and the checker's path are
    past the 260 characters of a Windows path: the checker still writes its result where the
    matrix reads it (Wine would start it in C:\\windows) and still starts its child (it could
    not from such a path), and the prefix keeps no drive of the run's after it."""
    deep = os.path.join(opts["scratch"], "deep-out", *["folder-%d-%s" % (i, "d" * 50) for i in range(4)])
    shutil.rmtree(os.path.join(opts["scratch"], "deep-out"), ignore_errors=True)
    out, exe = os.path.join(deep, "out"), os.path.join(deep, "bin", "dravlet.exe")
    run_folder = os.path.join(out, "runs", SYSTEM, "1")
    if len(run_folder) <= 260 or len("Z:" + exe) <= 260:
        return ["the fixture's run folder is only %d characters long, the checker's path %d" % (
            len(run_folder), len(exe))]
    os.makedirs(os.path.dirname(exe))
    shutil.copy(BUILT[1], exe)
    result = procs.run(["bash", MATRIX, "--out", out, "--runs", "1"] + WINE_ONLY + ["--dravlet", exe] + BUILT[2:],
                       timeout=600)
    print(result.stdout + result.stderr)
    problems = []
    try:
        with open(os.path.join(run_folder, "dravlet.txt"), "rb") as f:
            data = f.read()
    except OSError:
        return ["no dravlet.txt in the run's folder"]
    # Every check passes but those that measure the machine, which a busy one fails; the matrix
    # exits 0 only when none failed.
    failed = results.Run(data).failures
    problems += ["dravlet.txt: %s" % p for p in results.check_file(data, results.whatever_the_load(),
                                                                  status=len(failed))]
    problems += harness.expect(result, status=1 if failed else 0)
    drives = [p for p in prefixes_used(result.stdout.splitlines()) for letter in "rp"
              if os.path.lexists(os.path.join(p, "dosdevices", letter + ":"))]
    if drives:
        problems.append("prefixes that kept the runs' or the checker's drive: %s" % drives)
    return problems


def run_case(name, case, opts):
    if name in QUICK:
        problems = quick(*QUICK[name], opts)
    elif name in BAD:
        problems = bad_command_line(*BAD[name], opts, name)
    elif name == "not-utf8":
        problems = not_utf8(opts)
    elif name == "runs-at-once":
        problems = runs_at_once(opts)
    else:
        problems = deep_out(opts)
    return harness.finish(name, problems)


if __name__ == "__main__":
    # A bad command line starts nothing: it reads the command line alone.
    sys.exit(harness.main_for(dict(BAD, **QUICK, **{"not-utf8": None, "deep-out": None, "runs-at-once": None}), run_case,
                              labels=lambda name: "unit" if name in BAD else "matrix"))
