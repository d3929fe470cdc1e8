"""A matrix cut short, for real: interrupted (Ctrl-C during the PipeWire
cells and the Wine runs, a closed terminal, a kill, a SIGKILL; Ctrl-C while
another matrix holds the prefix's lease), after which no process, server
folder or temporary prefix may be left; past its deadline, which writes the
reports with the runs not made skipped; Wines of the user's own that hang
(fake launchers given with --wine: in --version, in the first of two runs, a
server that never ends), after which the report still comes, names the hung
steps and keeps the rest; a release tree interrupted while it is made; and a
prefix whose making was cut short, made again by the next run.

    test_cut_short.py scratch=DIR CASE
"""

import fcntl
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import time

import harness
import junit_check
import stand_in_wine
from matrices import (BUILT, GONE_WITHIN, MATRIX, SYSTEM, WINE_ONLY, left_running, only_what_a_reader_needs, prefixes_used,
                      server_folder, start)

from kit import folders, procs, results, stress, trees, wine
from matrix.runners import prefixes as matrix_prefixes

# An interrupted matrix is asked for this many runs, so that a sandbox left
# running would still be busy long after GONE_WITHIN.
INTERRUPTED_RUNS = 20


# ---- interrupted runs ----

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
# Under each load condition: Ctrl-C while the condition's column runs leaves no crowd process (they
# carry the matrix's mark), no quota group and no thread kept off the processor.
for _slug, _condition in (("one-core", "one-core"), ("crowd", "crowd=2"), ("quota", "quota=40"), ("chaos", "chaos")):
    _column = "%s.%s" % (SYSTEM, stress.parse(_condition)[0].slug)
    INTERRUPTS["ctrl-c-under-" + _slug] = (["--wines", _column, "--no-pipewire", "--stress", _condition],
                                           "wine %s: run 1 " % _column, signal.SIGINT, True, 130)


def interrupted(args, trigger, signum, group, want_status, opts, name, at_trigger=None):
    out = os.path.join(opts["scratch"], name)
    shutil.rmtree(out, ignore_errors=True)
    proc = start(args + ["--runs", str(INTERRUPTED_RUNS)], out)
    marker = out + ":"
    seen, live, servers, makers = [], [], [], set()
    for line in proc.stdout:
        seen.append(line)
        if line.startswith("matrix: " + trigger):
            live = procs.with_env("KIT_MATRIX", marker, prefix=True)
            # Whoever may have applied this matrix's conditions: its own processes (another
            # test's conditions beside it are not its).
            makers = set(procs.group_members(proc.pid)) | set(live)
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
    groups = stress.groups_left(makers)
    threads = stress.changed_threads(pids=procs.with_env("KIT_MATRIX", marker, prefix=True))
    if groups or threads:
        problems.append("a load condition was left in force: groups %s, threads kept off the processor %s" % (
            groups, threads))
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
    key = matrix_prefixes.prefix_key(procs.run(["wine-stable", "--version"]).stdout.strip())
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
    # The first run ends the warm server, starts one of its own (which takes the run's mark),
    # says so in the launcher's folder (FOLDER) and never ends; the second, beside it, waits for
    # that word (for as long as its own limit lets it) and runs a program on that server; the
    # third comes after, on the fresh server of the next wave.
    "hangs-in-first-run": """case "$*" in *dravlet.exe*) case "$PWD" in
  */1) /usr/lib/wine/wineserver64 -k 2>/dev/null; /usr/bin/wine cmd.exe /c exit 0 >/dev/null 2>&1
       : >FOLDER/server-restarted; exec sleep 100000 ;;
  */2) while [ ! -e FOLDER/server-restarted ]; do sleep 0.1; done
       /usr/bin/wine cmd.exe /c exit 0 >/dev/null 2>&1 || exit 9 ;;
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
        f.write("#!/bin/sh\n%s\nexec %s \"$@\"\n" % (FAKES[name].replace("FOLDER", folder), stand_in))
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
        proc = start(args + ["--wines", ",".join(HUNG), "--no-pipewire", "--runs", str(RUNS), "--jobs", "2",
                             "--run-timeout", str(LIMIT), "--name", "hanger"], out)
        output = proc.stdout.read()
        status = proc.wait()
        print(output)
    # Whatever the fakes started carries the matrix's marker: the sleep of the launcher that
    # hung in --version among them.
    problems = left_running(out + ":")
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


# ---- a prefix cut short while it is made ----

def prefix_cut_short(opts):
    """A run whose limit cuts the making of a Wine's prefix short (a new cache, a run timeout of
    a second) leaves that prefix unmarked in the cache; the next run finds it, says that it was
    left half-made, makes it again and runs on it, instead of failing on it run after run."""
    cache = os.path.join(opts["scratch"], "prefix-cut-short-cache")
    out = os.path.join(opts["scratch"], "prefix-cut-short")
    shutil.rmtree(cache, ignore_errors=True)
    os.makedirs(cache)
    env = dict(os.environ, XDG_CACHE_HOME=cache)
    try:
        argv = ["bash", MATRIX, "--out", out, "--runs", "1"] + WINE_ONLY + BUILT
        first = procs.run(argv + ["--run-timeout", "1"], env=env, timeout=300)
        print(first.stdout + first.stderr)
        if "hung while preparing its prefix and server" not in first.stdout:
            print("the prefix was made within a second: nothing was cut short here: skipped")
            return None
        second = procs.run(argv, env=env, timeout=600)
        print(second.stdout + second.stderr)
        problems = []
        if "was left half-made by a run cut short: it is made again" not in second.stdout:
            problems.append("the second run did not say that the prefix was made again")
        with open(os.path.join(out, "report.json")) as f:
            report = json.load(f)
        w = report["wine"][0]
        if w["problems"] or [r["status"] is not None and not r["problems"] for r in w["run_results"]] != [True]:
            problems.append("the second run did not run on the prefix made again: %s, %s" % (
                w["problems"], w["run_results"]))
        return problems
    finally:
        for prefix in glob.glob(os.path.join(cache, "dravlet-tessolin", "prefixes", "*", "prefix")):
            wine.clean(prefix)
        shutil.rmtree(cache, ignore_errors=True)


def run_case(name, case, opts):
    if name == "ctrl-c-on-temporary-prefix":
        problems = on_temporary_prefix(opts)
    elif name == "deadline":
        problems = deadline(opts)
    elif name == "wines-that-hang":
        problems = wines_that_hang(opts)
    elif name in TREE_SIGNALS:
        problems = tree_interrupted(name, opts)
    elif name == "prefix-cut-short":
        problems = prefix_cut_short(opts)
    else:
        problems = interrupted(*INTERRUPTS[name], opts, name)
    return harness.finish(name, problems)


if __name__ == "__main__":
    cases = dict(INTERRUPTS, **TREE_SIGNALS, **{"ctrl-c-on-temporary-prefix": None, "deadline": None,
                                                "wines-that-hang": None, "prefix-cut-short": None})
    sys.exit(harness.main_for(cases, run_case, labels=lambda name: "matrix"))
