"""The version matrix, run for real: two quick matrices under two machine
names, whose reports are checked against the result files they kept, the
versions read from the trees, the machine they were made on and, through an
independent JUnit reader, their report.xml; bad command lines; interrupted
runs, which must leave no process behind; Wines of the user's own that hang
(fake launchers given with --wine: in --version, in the first of two runs,
a server that never ends), after which the report still comes, names the
hung steps and keeps the rest; and a report folder and a command line that are not UTF-8, under a
locale that is not either.

    test_matrix.py scratch=DIR CASE

The quick matrices leave their folders (DIR/quick-<name>) for the merge tests.

A case that needs the archive when it cannot be reached reports itself
skipped, never passed.
"""

import calendar
import fcntl
import glob
import hashlib
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time

import harness
import junit_check
import stand_in_wine

from kit import folders, procs, results, sandbox, trees, wine
from matrix import context as matrix_context
from matrix import releases  # the trees it asks for, to find the same cached ones
from matrix import writers

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MATRIX = os.path.join(TOP, "scripts", "matrix.sh")

LIBPIPEWIRE = "*/libpipewire-0.3.so.0"
GONE_WITHIN = 10.0  # seconds for every process of an interrupted matrix to end
# An interrupted matrix is asked for this many runs, so that a sandbox left
# running would still be busy long after GONE_WITHIN.
INTERRUPTED_RUNS = 20


# The programs the builds made, given: a matrix then neither installs nor builds (the quick
# matrices and the deadline do, as a user's matrix does).
BUILT = ["--dravlet", os.path.join(TOP, "build", "mingw", "dravlet", "dravlet.exe"),
         "--tessolin", os.path.join(TOP, "build", "linux", "tessolin", "tessolin")]


def start(args, out, built=True):
    """The matrix in a process group of its own, its output read line by line."""
    return subprocess.Popen(["bash", MATRIX] + args + BUILT * built + ["--out", out], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True)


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


def only_what_a_reader_needs(out):
    """The report folder holds the reports, the kept result files and the logs, and no
    link: no Wine prefix (whose dosdevices/z: links to /) and no home, so that a tool that
    follows links while copying it copies the folder and nothing more."""
    problems = []
    extra = sorted(set(os.listdir(out)) - set(writers.REPORTS) - {"runs", "logs"})
    if extra:
        problems.append("the report folder also holds %s" % extra)
    for root, dirs, files in os.walk(out):
        for name in dirs + files:
            path = os.path.join(root, name)
            if os.path.islink(path):
                problems.append("a link in the report folder: %s" % path)
            elif os.path.isfile(path) and root.startswith(os.path.join(out, "runs")) and name != "dravlet.txt":
                problems.append("a file that is no result file among the runs: %s" % path)
    return problems[:10]


def side_by_side(out, report):
    """With --jobs 2 the two runs of each Wine overlap: the second one had created its
    result file (which sets its folder's time) before the first one wrote its last line."""
    problems = []
    for w in report["wine"]:
        first = os.path.join(out, "runs", w["label"], "1", "dravlet.txt")
        second = os.path.join(out, "runs", w["label"], "2")
        if os.path.exists(first) and os.stat(second).st_mtime_ns >= os.stat(first).st_mtime_ns:
            problems.append("%s: run 2 began after run 1 had ended" % w["label"])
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
    with open(os.path.join(TOP, "build", "mingw", "dravlet", "dravlet.exe"), "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    want = {"name": name, "kernel": os.uname().release, "cpu": " ".join(cpu.group(1).split()) if cpu else None,
            "cores": os.cpu_count(), "kit_version": version, "dravlet_sha256": digest, "runs": runs, "jobs": jobs}
    if len(report["machines"]) != 1:
        return ["%d machines in a report made here" % len(report["machines"])]
    machine = report["machines"][0]
    problems = ["machine %s: %r, expected %r" % (key, machine.get(key), value) for key, value in want.items()
                if machine.get(key) != value]
    made = calendar.timegm(time.strptime(machine.get("made", "?"), "%Y-%m-%d %H:%M UTC"))
    if not began - 60 <= made <= time.time():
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


# name: (the machine's name, the matrix's arguments, runs, jobs). The quick matrix runs the
# system's Wine and trixie's: bullseye's is a release Wine like trixie's, and its tree would only
# add time.
QUICK_WINES = [trees.codename(), "trixie"]
QUICK = {
    "quick": ("builder-a", ["--runs", "2", "--jobs", "2", "--wines", ",".join(QUICK_WINES)], 2, 2),
    "quick-second": ("builder-b", ["--runs", "1", "--wines", trees.codename()], 1, 1),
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
    "bad-unknown-option": (["--bogus"], "unrecognized arguments: --bogus"),
    "bad-positional": (["extra"], "unrecognized arguments: extra"),
    "bad-runs-zero": (["--runs", "0"], "argument --runs: needs a positive whole number"),
    "bad-runs-negative": (["--runs", "-3"], "argument --runs: needs a positive whole number"),
    "bad-runs-word": (["--runs=ten"], "argument --runs: needs a positive whole number"),
    "bad-runs-missing": (["--runs"], "argument --runs: expected one argument"),
    "bad-jobs-zero": (["--jobs", "0"], "argument --jobs: needs a positive whole number"),
    "bad-jobs-word": (["--jobs=two"], "argument --jobs: needs a positive whole number"),
    "bad-jobs-missing": (["--jobs"], "argument --jobs: expected one argument"),
    "bad-name-characters": (["--name", "my box"], "argument --name: may hold letters"),
    "bad-name-dot-dot": (["--name", ".."], "argument --name: may hold letters"),
    "bad-merge-with-runs": (["--merge", "/tmp", "--runs", "2"], "--merge runs nothing, so it takes no --runs"),
    "bad-merge-nothing": (["--merge"], "argument --merge: expected at least one argument"),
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
    "bad-absent-ok-alone": (["--absent-ok"], "--absent-ok goes with --merge"),
    "bad-expect-alone": (["--expect", "a"], "--expect goes with --merge"),
    "bad-target-alone": (["--target", "5"], "--target goes with --until-sure"),
    "bad-target-over-100": (["--until-sure", "--target", "100"], "argument --target: needs a percentage"),
    "bad-until-sure-with-runs": (["--until-sure", "--runs", "5"], "it takes --max-runs, not --runs"),
    "bad-compare-one": (["--until-sure", "--compare", "trixie"], "--compare needs two labels"),
    "bad-compare-unknown": (["--until-sure", "--compare", "trixie,nosuch"], "not among the Wines to run"),
    "bad-margin-alone": (["--until-sure", "--margin", "5"], "--margin goes with --compare"),
}


def bad_command_line(args, fragment, opts, name):
    out = os.path.join(opts["scratch"], name)
    shutil.rmtree(out, ignore_errors=True)
    result = procs.run(["bash", MATRIX, "--out", out] + args, timeout=120)
    problems = harness.expect(result, stdout="", status=2)
    lines = result.stderr.splitlines()
    if len(lines) != 1 or not lines[0].startswith("matrix: ") or fragment not in lines[0]:
        problems.append("stderr %r: expected one line saying %r" % (result.stderr, fragment))
    if os.path.exists(out):
        problems.append("the output folder was made: a cell started")
    return problems


# ---- interrupted runs ----

SYSTEM = trees.codename()
WINE_ONLY = ["--wines", SYSTEM, "--no-pipewire"]
# case: (the matrix's arguments, the progress line to act on, the signal, sent to the whole
# group (Ctrl-C) or the matrix alone, the exit status it must then have)
INTERRUPTS = {
    # The grid needs the release trees; no more than the quick matrix's Wines.
    "ctrl-c-during-pipewire": (["--wines", SYSTEM], "pipewire: daemons up", signal.SIGINT, True, 130),
    "ctrl-c-during-wine": (WINE_ONLY, "wine %s: run 1 " % SYSTEM, signal.SIGINT, True, 130),
    # A closed terminal or SSH session: the same clean end as Ctrl-C.
    "hangup-during-wine": (WINE_ONLY, "wine %s: run 1 " % SYSTEM, signal.SIGHUP, False, 129),
    "killed-during-wine": (WINE_ONLY, "wine %s: run 1 " % SYSTEM, signal.SIGKILL, False, -signal.SIGKILL),
    # A kill (SIGTERM): the same clean end.
    "terminated-during-wine": (WINE_ONLY, "wine %s: run 1 " % SYSTEM, signal.SIGTERM, False, 143),
}


def left_running(marker):
    """Problems for the processes of a matrix (found by its marker) still running after
    GONE_WITHIN, which are then killed."""
    procs.until(lambda: not procs.with_env("KIT_MATRIX", marker, prefix=True), GONE_WITHIN, 0.1)
    left = procs.with_env("KIT_MATRIX", marker, prefix=True)
    if not left:
        return []
    commands = []
    for pid in left:
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                commands.append(f.read().replace(b"\0", b" ").decode(errors="replace")[:120])
        except OSError:
            pass
    procs.kill_all(left)
    return ["left running: %s" % commands]


def interrupted(args, trigger, signum, group, want_status, opts, name, at_trigger=None):
    out = os.path.join(opts["scratch"], name)
    shutil.rmtree(out, ignore_errors=True)
    proc = start(args + ["--runs", str(INTERRUPTED_RUNS)], out)
    marker = out + ":"
    seen, live, servers = [], [], []
    for line in proc.stdout:
        seen.append(line)
        if line.startswith("matrix: " + trigger):
            live = procs.with_env("KIT_MATRIX", marker, prefix=True)
            servers = [server_folder(p) for p in prefixes_used(seen)]
            if at_trigger:
                at_trigger(seen)
            if group:
                os.killpg(proc.pid, signum)
            else:
                os.kill(proc.pid, signum)
            break
    rest = proc.stdout.read()
    status = proc.wait()
    print("".join(seen) + rest)
    if not live:
        return ["never reached %r with the matrix's processes running (exit %d)" % (trigger, status)]
    problems = left_running(marker)
    if status != want_status:
        problems.append("exit status %d after the signal, expected %d" % (status, want_status))
    if os.path.exists(os.path.join(out, "report.json")):
        problems.append("an interrupted run left a report")
    left = [folder for folder in servers if os.path.exists(folder)]
    if signum != signal.SIGKILL and left:
        problems.append("an interrupted run left Wine server folders: %s" % left)
    # A killed matrix cannot clean up after itself; the next run finds the stale folder.
    for prefix in prefixes_used(seen):
        if os.path.isdir(prefix):
            wine.clean(prefix)
    return problems


def on_temporary_prefix(opts):
    """Another matrix holds the lease of the system Wine's prefix, so this one runs on a
    temporary prefix; Ctrl-C during a run ends its sandbox, then its server folder and the
    temporary prefix go, then the lease: nothing is left, and the exit status is 130."""
    key = matrix_context.prefix_key(procs.run(["wine-stable", "--version"]).stdout.strip())
    lock_path = os.path.join(folders.user_cache(), "prefixes", key + ".lock")
    os.makedirs(os.path.dirname(lock_path), exist_ok=True)
    used = {}

    def prefix_in_use(seen):
        """The prefix the matrix said it prepared, and its server's folder, while both are there."""
        found = prefixes_used(seen)
        if found:
            used.update(prefix=found[-1], server=server_folder(found[-1]))
    with open(lock_path, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # as another matrix would
        problems = interrupted(WINE_ONLY, "wine %s: run 1 " % SYSTEM, signal.SIGINT, True, 130, opts,
                               "ctrl-c-on-temporary-prefix", prefix_in_use)
    if not used.get("prefix", "").startswith(os.path.join(folders.short_tmp(), "kit-wine-")):
        return problems + ["the matrix did not run on a temporary prefix: %s" % used.get("prefix")]
    for what in ("prefix", "server"):
        if os.path.exists(used[what]):
            problems.append("the temporary %s's folder is still there: %s" % (what, used[what]))
    return problems


DEADLINE = 20  # seconds: the set-up, the build, the prefix's warm-up and a run or two, of 30 runs asked for
# seconds past the deadline for the run under way to be cut short and the reports written: a
# few on an idle machine, many more on a busy one, and still far short of the 30 runs (3 minutes
# and more) that a deadline never applied would make.
PAST_DEADLINE = 60


def deadline(opts):
    """A matrix given a deadline far short of its runs writes its reports when the deadline comes:
    the runs not made are not run, never passes, and it exits 1, within the deadline."""
    out = os.path.join(opts["scratch"], "deadline")
    shutil.rmtree(out, ignore_errors=True)
    began = time.monotonic()
    result = procs.run(["bash", MATRIX, "--out", out, "--runs", "30", "--deadline", str(DEADLINE)] + WINE_ONLY,
                       timeout=300)
    took = time.monotonic() - began
    print(result.stdout + result.stderr)
    problems = harness.expect(result, status=1)
    if took > DEADLINE + PAST_DEADLINE:
        problems.append("the matrix took %.0f s with a deadline of %d s" % (took, DEADLINE))
    if not os.path.exists(os.path.join(out, "report.json")):
        return problems + ["no report.json"]
    with open(os.path.join(out, "report.json")) as f:
        report = json.load(f)
    m, w = report["machines"][0], report["wine"][0]
    if not any("deadline of %d s ran out" % DEADLINE in p for p in m["problems"]):
        problems.append("the machine's problems do not name the deadline: %s" % m["problems"])
    cut = [r for r in w["run_results"] if r.get("cut")]
    made = [r for r in w["run_results"] if not r.get("cut")]
    if len(w["run_results"]) != 30 or not cut or any(r["problems"] for r in cut):
        problems.append("%d runs recorded, %d cut, cut ones with problems: %s" % (
            len(w["run_results"]), len(cut), [r["problems"] for r in cut if r["problems"]]))
    if any(not r["cut"].startswith(("not run: ", "cut short: ")) for r in cut):
        problems.append("cut runs say %s" % sorted({r["cut"] for r in cut}))
    if any(not r_whole(r) for r in made):
        problems.append("a run made before the deadline is not whole: %s" % [r for r in made if not r_whole(r)])
    problems += junit_check.agrees(os.path.join(out, "report.xml"), report)
    # A row that no run observed (the deadline cut every run) is skipped; the made ones pass.
    got, counts = junit_check.read(os.path.join(out, "report.xml"))
    skipped = 0 if made else len(results.CHECKS) + 1
    if counts["failures"] != 1 or counts["skipped"] != skipped:
        problems.append("report.xml: %d failures and %d skipped, expected 1 (the deadline) and %d" % (
            counts["failures"], counts["skipped"], skipped))
    return problems


def r_whole(r):
    return r["status"] == 0 and not r["problems"] and not r["failures"] and not r["missing"]


def prefixes_used(lines):
    """The prefixes a matrix said it prepared, in its progress lines: other tests' matrices
    may go beside it, on prefixes of their own."""
    said = [re.search(r"preparing its prefix and server \((.*)\)$", line.strip()) for line in lines]
    return [m.group(1) for m in said if m]


def server_folder(prefix):
    """Where the server of a prefix has its folder in the host's /tmp (Debian's Wine names
    the one above it in the prefix's file "wineserver")."""
    try:
        with open(os.path.join(prefix, "wineserver")) as f:
            base = os.path.join("/tmp", f.read().strip())
    except OSError:
        base = "/tmp/.wine-%d" % os.getuid()
    info = os.stat(prefix)
    return os.path.join(base, "server-%x-%x" % (info.st_dev, info.st_ino))


# ---- Wines that hang ----

# seconds: --run-timeout of these cases. Every step that does not hang is far shorter: the
# checker's runs are the stand-in's (stand_in_wine.py), and the longest is the preparation of a
# prefix made anew (the Wine that hangs in --version says no version, so it gets a temporary
# one): about 15 s on two idle processors.
LIMIT = 40
# A fake launcher, given with --wine: a script in front of a stand-in Wine (which says it is
# "wine-stand-in (hanging)", answers the checker's runs with a whole result file and hands all
# else to the system's Wine) that hangs in one step.
FAKES = {
    # --version never answers, in a child of the launcher's (once when the command line is read,
    # then under the limit): the whole process group must end.
    "hangs-in-version": """[ "$1" != --version ] || { sleep 100077 & wait; }""",
    # The first run ends the warm server, starts one of its own (which takes the run's mark) and
    # never ends; the second, beside it, runs a program on that server, and the third comes after,
    # on the fresh server of the next wave.
    "hangs-in-first-run": """case "$*" in *dravlet.exe*) case "$PWD" in
  */1) /usr/lib/wine/wineserver64 -k 2>/dev/null; /usr/bin/wine cmd.exe /c exit 0 >/dev/null 2>&1
       exec sleep 100000 ;;
  */2) sleep 3; /usr/bin/wine cmd.exe /c exit 0 >/dev/null 2>&1 || exit 9 ;;
esac ;; esac""",
    # Its server is started persistent: it never ends after the last run.
    "server-never-ends": """[ -z "$WINEPREFIX" ] || /usr/lib/wine/wineserver64 -p 2>/dev/null""",
}
# What must have hung under each fake: "version", a run's number, or "server". They run in one
# matrix, three runs each, two at once: the run that hangs is the first, the one beside it and the
# one after must be whole.
HUNG = {"hangs-in-version": "version", "hangs-in-first-run": 1, "server-never-ends": "server"}
RUNS = 3


def fake_wine(folder, name):
    """The fake launcher's path, with a wineserver beside it (wine.sh uses that one)."""
    stand_in = stand_in_wine.stand_in(os.path.join(folder, "stand-in"), {}, name="hanging")
    launcher = os.path.join(folder, "wine")
    with open(launcher, "w") as f:
        f.write("#!/bin/sh\n%s\nexec %s \"$@\"\n" % (FAKES[name], stand_in))
    os.symlink("/usr/lib/wine/wineserver64", os.path.join(folder, "wineserver"))
    os.chmod(launcher, 0o755)
    return launcher


def hung_as_expected(out, report, label, what):
    """The report names the hung step, keeps every other result, and fails in JUnit."""
    entries = [w for w in report["wine"] if w["label"] == label]
    if len(entries) != 1:
        return ["no single entry for %s in %s" % (label, [w["label"] for w in report["wine"]])]
    w = entries[0]
    problems = []
    hung_runs = [r["run"] for r in w["run_results"] if r["hung"]]
    if hung_runs != ([what] if isinstance(what, int) else []):
        problems.append("%s: runs recorded as hung: %s" % (label, hung_runs))
    for r in w["run_results"]:
        if r["run"] == what:
            if r["hung"] != "hung: ended after %d s" % LIMIT or r["status"] is not None:
                problems.append("%s run %d: %s" % (label, r["run"], r))
        elif r["status"] != 0 or r["failures"] or r["missing"] or r["problems"]:
            problems.append("%s run %d did not keep its result: %s" % (label, r["run"], r))
    if len(w["run_results"]) != RUNS:
        problems.append("%s: %d runs recorded, expected %d" % (label, len(w["run_results"]), RUNS))
    problems += one_failure_per_hung_run(out, w, what)
    said = {"version": "--version hung: ended after %d s" % LIMIT,
            "server": "hung while letting its server end after the last run: ended after %d s" % LIMIT}
    want = [words for key, words in said.items() if key == what]
    if [words for words in said.values() if any(words in p for p in w["problems"])] != want:
        problems.append("%s: the Wine's own problems: %s, expected one saying %s" % (label, w["problems"], want))
    if (w["version"] is None) != (what == "version"):
        problems.append("%s: version %r" % (label, w["version"]))
    got, _ = junit_check.read(os.path.join(out, "report.xml"))
    suite = "%s/%s" % (w["machine"], label)
    case = ("wine %s" % label) if not isinstance(what, int) else "result-file"
    if got.get((suite, case), ("?",))[0] != "failed":
        problems.append("report.xml: %s of %s is %s, not failed" % (case, suite, got.get((suite, case))))
    return problems


def one_failure_per_hung_run(out, w, what):
    """A run that hung before its first check fails its result file alone: it observed no check,
    whose cases then pass on the runs that did, each count of the runs that observed it."""
    if not isinstance(what, int):
        return []
    got, _ = junit_check.read(os.path.join(out, "report.xml"))
    suite = "%s/%s" % (w["machine"], w["label"])
    outcomes = [got.get((suite, name), ("?",))[0] for name in results.CHECKS]
    problems = []
    if set(outcomes) != {"passed"}:
        problems.append("%s: the checks are %s in report.xml, not passed" % (w["label"], set(outcomes)))
    with open(os.path.join(out, "report.md"), encoding="utf-8") as f:
        md = f.read()
    if "0/%d, 1 hung" % (RUNS - 1) not in md:
        problems.append("report.md does not count a check as 0/%d, 1 hung" % (RUNS - 1))
    return problems


def wines_that_hang(opts):
    out = os.path.join(opts["scratch"], "wines-that-hang")
    shutil.rmtree(out, ignore_errors=True)
    with folders.scratch_dir("kit-fake-") as scratch:
        args = []
        for name in HUNG:
            args += ["--wine", "%s=%s" % (name, fake_wine(os.path.join(scratch, name), name))]
        began = time.monotonic()
        proc = start(args + ["--wines", ",".join(HUNG), "--no-pipewire", "--runs", str(RUNS), "--jobs", "2",
                             "--run-timeout", str(LIMIT), "--name", "hanger"], out)
        output = proc.stdout.read()
        status = proc.wait()
        took = time.monotonic() - began
        print(output)
    problems = left_running(out + ":")
    # Each fake hangs once, for its limit, and is ended then, not at the end of the matrix; beside
    # that a prefix's preparation, the runs and the build's check, each well inside a limit.
    bound = len(HUNG) * 2 * LIMIT + 60
    if took > bound:
        problems.append("the matrix took %.0f s, over %d s: a hung step was not ended at its limit" % (
            took, bound))
    if status != 1:
        problems.append("exit status %d, expected 1" % status)
    if not os.path.exists(os.path.join(out, "report.json")):
        return problems + ["no report.json"]
    with open(os.path.join(out, "report.json")) as f:
        report = json.load(f)
    for name, what in HUNG.items():
        problems += hung_as_expected(out, report, name, what)
    problems += junit_check.agrees(os.path.join(out, "report.xml"), report)
    problems += only_what_a_reader_needs(out)
    used = prefixes_used(output.splitlines())
    left = [p for p in used if p.startswith(os.path.join(folders.short_tmp(), "kit-wine-")) and os.path.exists(p)]
    left += [server_folder(p) for p in used if os.path.isdir(p) and os.path.exists(server_folder(p))]
    if left:
        problems.append("left in /tmp: %s" % left)
    if not any(p.startswith(os.path.join(folders.short_tmp(), "kit-wine-")) for p in used):
        problems.append("the Wine that said no version did not run on a temporary prefix: %s" % used)
    if subprocess.run(["pgrep", "-f", "sleep 100077"], capture_output=True).returncode == 0:
        subprocess.run(["pkill", "-f", "sleep 100077"])
        problems.append("the child of the launcher that hung in --version is still there")
    return problems


# ---- not UTF-8 ----

def not_utf8(opts):
    """A report folder whose name is not UTF-8, under a locale that is ASCII alone: the
    reports are UTF-8 all the same, and the command line shows the byte escaped."""
    out = os.path.join(opts["scratch"], os.fsdecode(b"not-utf8-\xff"))
    shutil.rmtree(out, ignore_errors=True)
    env = dict(os.environ, LC_ALL="C", LANG="C", PYTHONUTF8="0", PYTHONCOERCECLOCALE="0")
    result = procs.run(["bash", MATRIX, "--out", out, "--runs", "1"] + WINE_ONLY + BUILT, env=env, timeout=300)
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
                       timeout=300)
    print(result.stdout + result.stderr)
    problems = harness.expect(result, status=0)
    try:
        with open(os.path.join(run_folder, "dravlet.txt"), "rb") as f:
            problems += ["dravlet.txt: %s" % p for p in results.check_file(f.read(), status=0)]
    except OSError:
        problems.append("no dravlet.txt in the run's folder")
    drives = [p for p in prefixes_used(result.stdout.splitlines()) for letter in "rp"
              if os.path.lexists(os.path.join(p, "dosdevices", letter + ":"))]
    if drives:
        problems.append("prefixes that kept the runs' or the checker's drive: %s" % drives)
    return problems


# ---- until sure ----

def _stand_ins(scratch, rates, apart=False):
    """--wine arguments of stand-in Wines, label: {check: rate}. They say they are the one
    stand-in, and share its prefix one after the other; apart: Wines that run at once, each
    saying its own name, on a prefix of its own."""
    args = []
    for label, chosen in rates.items():
        launcher = stand_in_wine.stand_in(os.path.join(scratch, label), chosen, name=label if apart else "stand-in")
        args += ["--wine", "%s=%s" % (label, launcher)]
    return args


def _until_sure(opts, name, rates, args, apart=False, max_runs=160):
    """A matrix of stand-in Wines (label: {check: rate}) run until sure with args; its
    (report or None, problems, exit status)."""
    out = os.path.join(opts["scratch"], name)
    shutil.rmtree(out, ignore_errors=True)
    with folders.scratch_dir("kit-stand-in-") as scratch:
        proc = start(_stand_ins(scratch, rates, apart) + ["--until-sure", "--wines", ",".join(rates), "--no-pipewire",
                                                          "--jobs", "8", "--max-runs", str(max_runs)] + args, out)
        output = proc.stdout.read()
        status = proc.wait()
    print(output[-4000:])
    report, problems = _report(out, status, output)
    return report, problems, status


def _report(out, status, output):
    if not os.path.exists(os.path.join(out, "report.json")):
        return None, ["no report.json; exit %d:\n%s" % (status, output[-3000:])]
    with open(os.path.join(out, "report.json")) as f:
        return json.load(f), []


def _verdicts(entry):
    return {row: d["verdict"] for row, d in entry["decisions"].items()}


PULSE = "event-pulse"
ROWS = results.CHECKS + ["result file"]


def until_sure_stand_in(opts):
    """A check that fails in 30 % of runs is decided above the target of 10 %, every other row
    below it, within the runs allowed; report.md, report.xml and the page say so."""
    report, problems, status = _until_sure(opts, "until-sure-stand-in", {"flaky": {PULSE: 0.3}}, [])
    out = os.path.join(opts["scratch"], "until-sure-stand-in")
    if report is None:
        return problems
    w = report["wine"][0]
    want = {row: "above" if row == PULSE else "below" for row in ROWS}
    if _verdicts(w) != want:
        problems.append("decisions %s" % {row: v for row, v in _verdicts(w).items() if v != want[row]})
    if not 0 < w["runs"] <= 160 or w["runs"] != len(w["run_results"]):
        problems.append("%d runs recorded as made, %d records" % (w["runs"], len(w["run_results"])))
    pulse = w["decisions"][PULSE]
    failed = sum(1 for r in w["run_results"] if PULSE in r["failures"])
    if (pulse["runs"], pulse["failed"]) != (len(w["run_results"]), failed) or not pulse["low"] > 0.1:
        problems.append("event-pulse's decision %s, the runs show %d failed of %d" % (pulse, failed, w["runs"]))
    if status != 1:
        problems.append("exit status %d, expected 1: event-pulse failed runs" % status)
    problems += junit_check.agrees(os.path.join(out, "report.xml"), report)
    with open(os.path.join(out, "report.md")) as f:
        md = f.read()
    if "above 10 %% after %d runs" % pulse["runs"] not in md or "below 10 % after" not in md:
        problems.append("report.md does not say the decisions")
    if not w.get("runs_per_minute"):
        problems.append("no runs per minute in the report")
    return problems


def until_sure_compare(opts):
    """Two Wines run wave by wave until each row is told: the one check whose rates differ is
    marked, and every other row is the same within the margin."""
    report, problems, _ = _until_sure(opts, "until-sure-compare", {"before": {PULSE: 0.3}, "after": {}},
                                      ["--compare", "before,after"], apart=True)
    out = os.path.join(opts["scratch"], "until-sure-compare")
    if report is None:
        return problems
    if len(report["comparisons"]) != 1:
        return problems + ["comparisons: %s" % report["comparisons"]]
    c = report["comparisons"][0]
    verdicts = {row: v["verdict"] for row, v in c["checks"].items()}
    want = {row: "differs" if row == PULSE else "same" for row in ROWS}
    if (c["a"], c["b"]) != ("before", "after") or verdicts != want:
        problems.append("the comparison of %s and %s: %s" % (c["a"], c["b"], {
            row: v for row, v in verdicts.items() if v != want[row]}))
    runs = {w["label"]: len(w["run_results"]) for w in report["wine"]}
    if abs(runs["before"] - runs["after"]) > 8:
        problems.append("the Wines did not go wave by wave: %s runs" % runs)
    problems += junit_check.agrees(os.path.join(out, "report.xml"), report)
    return problems


DECIDE = os.path.join(TOP, "scripts", "decide.sh")
# case: (event-pulse's rate under the stand-in, decide.sh's further arguments, the exit status)
DECISIONS = {
    "decide-bad": (0.3, [], 1),
    "decide-good": (0.0, [], 0),
    # Bounds of 10 and 50 %: at 25 % the stand-in's seeded runs are decided only after 32 runs.
    "decide-undecided-at-budget": (0.25, ["--good-below", "10", "--bad-above", "50", "--max-runs", "10"], 125),
}

# What git bisect run must never take for a verdict on the commit. case: (decide.sh's arguments after
# a good --check, the exit status, what its last line says). 125 skips the commit (its Wine cannot
# run the checker); 128 and more stop the bisection (the command line is wrong).
DECIDE_REFUSED = {
    "decide-no-launcher": (["--wine", "w=/nonexistent/bin/wine", "--good-below", "1", "--bad-above", "10"], 125,
                           "undecided: the Wine cannot run: no Wine launcher"),
    "decide-version-fails": (["--wine", "w=/bin/false", "--good-below", "1", "--bad-above", "10"], 125,
                             "undecided: the Wine cannot run: the Wine launcher '/bin/false' does not run"),
    "decide-bad-check": (["--wine", "w=/bin/false", "--good-below", "1", "--bad-above", "10", "--check", "nosuch"],
                         128, "decide: argument --check: names no check"),
    "decide-bounds-never-decide": (["--wine", "w=/bin/false", "--good-below", "0", "--bad-above", "1"], 128,
                                   "need at least 293 runs to call a commit good, more than --max-runs 200"),
}


def decide_refused(args, want, says, opts, name):
    result = procs.run(["bash", DECIDE, "--check", PULSE, "--out", os.path.join(opts["scratch"], name)] + args,
                       timeout=60)
    print(result.stdout + result.stderr)
    problems = harness.expect(result, status=want)
    said = (result.stdout + result.stderr).strip().splitlines()[-1:] or [""]
    if says not in said[0]:
        problems.append("the last line is %r, not one saying %r" % (said[0], says))
    return problems


def decide(rate, args, want, opts, name):
    out = os.path.join(opts["scratch"], name)
    shutil.rmtree(out, ignore_errors=True)
    with folders.scratch_dir("kit-stand-in-") as scratch:
        launcher = stand_in_wine.stand_in(os.path.join(scratch, "w"), {PULSE: rate})
        result = procs.run(["bash", DECIDE, "--wine", "w=" + launcher, "--check", PULSE, "--good-below", "1",
                            "--bad-above", "10", "--jobs", "2", "--out", out] + args, timeout=900)
    print(result.stdout + result.stderr)
    problems = harness.expect(result, status=want)
    last = result.stdout.strip().splitlines()[-1:] or [""]
    word = {0: "good", 1: "bad", 125: "undecided"}[want]
    if not re.fullmatch(r"decide: %s: event-pulse failed \d+ of \d+ runs that observed it, \d+ runs made .*" % word,
                        last[0]):
        problems.append("the last line is %r" % last[0])
    return problems


UNTIL_SURE_DEADLINE = 25  # seconds: the set-up, and some waves of the first Wine


def until_sure_deadline(opts):
    """Until sure, the deadline runs out while the first Wine runs: its runs so far are kept,
    the Wine after it is reported as not run, the reports are written and the exit status is 1
    (the first Wine, at the target's rate, would go on far past the deadline)."""
    report, problems, status = _until_sure(opts, "until-sure-deadline", {"first": {PULSE: 0.1}, "second": {}},
                                           ["--deadline", str(UNTIL_SURE_DEADLINE)], max_runs=5000)
    if report is None:
        return problems
    if status != 1:
        problems.append("exit status %d, expected 1" % status)
    words = "the matrix's deadline of %d s ran out" % UNTIL_SURE_DEADLINE
    wines = {w["label"]: w for w in report["wine"]}
    if wines.get("second", {}).get("skipped") != "not run: " + words:
        problems.append("the second Wine is %s, not reported as not run" % wines.get("second", {}).get("skipped"))
    if not wines.get("first", {}).get("run_results"):
        problems.append("the first Wine kept no runs")
    if not any(words in p for p in report["machines"][0]["problems"]):
        problems.append("the machine's problems do not name the deadline: %s" % report["machines"][0]["problems"])
    out = os.path.join(opts["scratch"], "until-sure-deadline")
    problems += junit_check.agrees(os.path.join(out, "report.xml"), report)
    return problems


def until_sure_real_wine(opts):
    """The system's Wine once, until sure against a target of 50 %: every row below it."""
    out = os.path.join(opts["scratch"], "until-sure-real-wine")
    shutil.rmtree(out, ignore_errors=True)
    proc = start(["--until-sure", "--target", "50", "--jobs", "2"] + WINE_ONLY, out)
    output = proc.stdout.read()
    status = proc.wait()
    print(output[-3000:])
    report, problems = _report(out, status, output)
    if report is None:
        return problems
    verdicts = _verdicts(report["wine"][0])
    if set(verdicts.values()) != {"below"} or len(verdicts) != len(ROWS) or status != 0:
        problems.append("exit %d, decisions %s" % (status, verdicts))
    return problems


# ---- a tree interrupted while it is made ----

def _commands_naming(text):
    """The pids of the processes whose command line names text."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                if entry.isdigit() and os.fsencode(text) in f.read():
                    found.append(int(entry))
        except OSError:
            pass
    return found


# Signals sent to the group of a matrix making a tree: Ctrl-C (as when scripts/test.sh is
# interrupted while its trees are made in the background), and a kill.
TREE_SIGNALS = {"tree-interrupted": signal.SIGINT, "tree-terminated": signal.SIGTERM}


def tree_interrupted(name, opts):
    """A signal while a release tree is made: mmdebstrap, which runs in a session of its own,
    ends with everything it started, the half-made tree goes, and the status is 128 + the
    signal's number."""
    signum = TREE_SIGNALS[name]
    cache = os.path.join(opts["scratch"], name)
    shutil.rmtree(cache, ignore_errors=True)
    os.makedirs(cache)
    env = dict(os.environ, XDG_CACHE_HOME=cache)
    proc = subprocess.Popen(["bash", MATRIX, "--trees-only", "--wines", "trixie", "--no-pipewire"], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            start_new_session=True)
    lines, seen, problems = procs.Lines(proc.stdout), [], []
    try:
        deadline = time.monotonic() + 120
        while not any("making the trixie tree" in line for line in seen):
            line = lines.next(deadline)
            if line is None or line is procs.Lines.TIMEOUT:
                break
            seen.append(line)
        if proc.poll() == trees.SKIP or (line is None and proc.wait(30) == trees.SKIP):
            print("\n".join(seen) + "\nthe archive cannot be reached: skipped")
            return None
        if not procs.until(lambda: _commands_naming(cache + "/"), 60, 0.1):
            return ["no mmdebstrap started; the matrix said: %s" % seen]
        os.killpg(proc.pid, signum)
        status = proc.wait(60)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        proc.stdout.close()
    if status != 128 + signum:
        problems.append("exit status %d, expected %d" % (status, 128 + signum))
    if not procs.until(lambda: not _commands_naming(cache + "/"), GONE_WITHIN, 0.1):
        left = _commands_naming(cache + "/")
        problems.append("left running: %s" % [procs.command_name(pid) for pid in left])
        procs.kill_all(left)
    half_made = glob.glob(os.path.join(cache, "dravlet-tessolin", "trees", "*.tmp-*"))
    if half_made:
        problems.append("the half-made tree is still there: %s" % half_made)
    shutil.rmtree(cache, ignore_errors=True)
    return problems


UNTIL_SURE = {"until-sure-stand-in": until_sure_stand_in, "until-sure-compare": until_sure_compare,
              "until-sure-deadline": until_sure_deadline,
              "until-sure-real-wine": until_sure_real_wine, "ctrl-c-on-temporary-prefix": on_temporary_prefix,
              "deadline": deadline}


def run_case(name, case, opts):
    if name in UNTIL_SURE:
        problems = UNTIL_SURE[name](opts)
    elif name in DECISIONS:
        problems = decide(*DECISIONS[name], opts, name)
    elif name in DECIDE_REFUSED:
        problems = decide_refused(*DECIDE_REFUSED[name], opts, name)
    elif name in QUICK:
        problems = quick(*QUICK[name], opts)
    elif name in BAD:
        problems = bad_command_line(*BAD[name], opts, name)
    elif name == "wines-that-hang":
        problems = wines_that_hang(opts)
    elif name == "not-utf8":
        problems = not_utf8(opts)
    elif name == "deep-out":
        problems = deep_out(opts)
    elif name in TREE_SIGNALS:
        problems = tree_interrupted(name, opts)
    else:
        problems = interrupted(*INTERRUPTS[name], opts, name)
    return harness.finish(name, problems)


if __name__ == "__main__":
    cases = dict(BAD, **{"wines-that-hang": None, "not-utf8": None, "deep-out": None}, **TREE_SIGNALS,
                 **UNTIL_SURE, **DECISIONS, **DECIDE_REFUSED, **INTERRUPTS, **QUICK)
    # A bad command line, or a Wine that cannot run, starts nothing: it reads the command line alone.
    sys.exit(harness.main_for(cases, run_case, labels=lambda name: "unit" if name in BAD or name in DECIDE_REFUSED
                              else "matrix"))
