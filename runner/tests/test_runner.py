"""The runner for Windows machines, run here under Wine as it would run on
Windows: its runs recorded, each in its folder, the checker's and the
probes' (where they are beside it), and its manifest well formed, saying
Wine with its version; a checker that hangs, and one that starts a
child that hangs, ended at the limit with its child and recorded as hung,
the runs after it whole; a checker that fails checks, that is not there, that
is no program; a manifest that cannot be written, and one of an earlier run
removed before the first run; bad command lines; an output folder that
cannot be made.

    test_runner.py runner=EXE checker=EXE probes=EXE stand_in=EXE prefix=DIR objdump=PROGRAM matrices=DIR CASE

matrices: the folder where the matrix's tests leave the quick matrices' reports.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import time

import harness
from kit import folders, paths, procs, results, wine

# seconds: --run-timeout of the runs that hang. The stand-in's whole runs take well under one on
# an idle machine; a new Wine process on a busy one, several.
LIMIT = 15
# A run ended at its limit: its processes gone within the runner's own wait for them (10 s), on a busy machine.
ENDED_WITHIN = LIMIT + 30


class NoEnd(Exception):
    """The runner did not end within the test's limit (what it started held on)."""


def run(opts, folder, args, mode=None, timeout=1200):
    """The runner under Wine in folder (a short one, so that Wine starts it there)."""
    env = dict(os.environ, STAND_IN=mode or "")
    argv = wine.run_argv(opts["prefix"], os.path.join(folder, "bin", "dravlet-runner.exe"), *args)
    try:
        return procs.run(argv, env=env, cwd=folder, timeout=timeout, group=True)
    except subprocess.TimeoutExpired:
        procs.kill_all(left_running(folder))
        raise NoEnd("the runner did not end within %d s" % timeout)


def kit(opts, folder, stand_in, whole=None):
    """The runner with a checker beside it: the real one, with the real probes' program, or the
    stand-in alone with the whole result file it leaves in its runs that do not hang (whole:
    its text; by default a run that passed), or (stand_in "none") no checker at all, or
    ("not-a-program") a file of that name that is no program."""
    bin_dir = os.path.join(folder, "bin")
    os.makedirs(bin_dir)
    shutil.copy(opts["runner"], os.path.join(bin_dir, "dravlet-runner.exe"))
    if stand_in == "not-a-program":
        with open(os.path.join(bin_dir, "dravlet.exe"), "w") as f:
            f.write("not a program\n")
    elif stand_in == "none":
        pass
    elif stand_in:
        shutil.copy(opts["stand_in"], os.path.join(bin_dir, "dravlet.exe"))
        with open(os.path.join(bin_dir, "dravlet-whole.txt"), "w") as f:
            f.write(whole or results.text())
    else:
        shutil.copy(opts["checker"], os.path.join(bin_dir, "dravlet.exe"))
        shutil.copy(opts["probes"], os.path.join(bin_dir, results.PROBES_PROGRAM + ".exe"))


def manifest_problems(manifest, runs, timeout):
    """The manifest against what the runner was asked for and what this Wine says it is."""
    problems = []
    said = procs.run(wine.version_argv()).stdout.strip()  # "wine-8.0 (Debian 8.0~repack-4)"
    want_wine = re.match(r"wine-(\S+)", said).group(1)
    keys = ["kind", "format", "kit_version", "name", "made", "processors", "windows", "wine", "label", "runs_asked",
            "run_timeout", "runs"]
    if sorted(manifest) != sorted(keys):
        problems.append("the manifest's keys are %s" % sorted(manifest))
        return problems
    if (manifest["kind"], manifest["format"], manifest["wine"], manifest["label"]) != (
            "dravlet runner", results.MANIFEST_FORMAT, want_wine, "wine-%s" % want_wine):
        problems.append("the manifest says %s" % {k: manifest[k] for k in ("kind", "format", "wine", "label")})
    if (manifest["runs_asked"], manifest["run_timeout"], manifest["processors"]) != (runs, timeout, os.cpu_count()):
        problems.append("the manifest asks %s" % {k: manifest[k] for k in ("runs_asked", "run_timeout", "processors")})
    if not all(isinstance(manifest["windows"].get(k), int) for k in ("major", "minor", "build")):
        problems.append("the manifest's Windows version is %s" % manifest["windows"])
    if not re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC", manifest["made"]):
        problems.append("the manifest was made %r" % manifest["made"])
    numbers = [r["run"] for r in manifest["runs"]]
    if numbers != list(range(1, runs + 1)):
        problems.append("the manifest's runs are %s" % numbers)
    for r in manifest["runs"]:
        if r["folder"] != "runs/%s/%d" % (manifest["label"], r["run"]):
            problems.append("run %d's folder is %r" % (r["run"], r["folder"]))
    return problems


def whole_runs(folder, manifest, numbers, probes=False):
    """The runs numbered whole: each program ended by itself, its file whole and right (probes:
    the probes' program ran too; else none did)."""
    problems = []
    for r in manifest["runs"]:
        if r["run"] not in numbers:
            continue
        if (r["probes"] is not None) != probes:
            problems.append("run %d has %s" % (r["run"], "no probes" if probes else "probes"))
        for outcome, program, shape in ((r, results.CHECKER, results.whatever_the_load()),
                                        (r["probes"], results.PROBER, {})):
            if outcome is None:
                continue
            if (outcome["started"], outcome["ended"]) != (True, False) or not isinstance(outcome["status"], int):
                problems.append("run %d: %s" % (r["run"], outcome))
                continue
            # Every check passes but those that measure the machine, which a busy one fails; the
            # status is the file's count of failures.
            try:
                with open(os.path.join(folder, "out", r["folder"], program.file), "rb") as f:
                    problems += ["run %d: %s" % (r["run"], p) for p in results.check_file(
                        f.read(), shape, status=outcome["status"], program=program)]
            except OSError as e:
                problems.append("run %d: %s" % (r["run"], e))
    return problems


def read_manifest(folder):
    with open(os.path.join(folder, "out", "manifest.json"), encoding="utf-8") as f:
        return json.load(f)


def runs_recorded(opts):
    """Two runs of the real checker: recorded, each in its folder, the manifest saying Wine."""
    with folders.scratch_dir("kit-runner-") as folder:
        kit(opts, folder, stand_in=False)
        result = run(opts, folder, ["--runs", "2", "--out", "out", "--name", "box-w"])
        print(result.stdout + result.stderr)
        problems = []
        if not re.search(r"^run 2 of 2: exit \d+, \d+\.\d s; probes exit \d+, \d+\.\d s$", result.stdout, re.M):
            problems.append("no progress line for run 2, the checker's and the probes'")
        try:
            manifest = read_manifest(folder)
        except (OSError, ValueError) as e:
            return problems + ["no manifest: %s" % e]
        # 0 when every run passed every check and probe, else 1.
        passed = all(r["status"] == 0 and r["probes"]["status"] == 0 for r in manifest["runs"])
        problems += harness.expect(result, status=0 if passed else 1)
        problems += manifest_problems(manifest, 2, 600)
        if manifest["name"] != "box-w":
            problems.append("the manifest names the machine %r" % manifest["name"])
        problems += whole_runs(folder, manifest, [1, 2], probes=True)
        if os.path.exists(os.path.join(folder, "out", "manifest.json.tmp")):
            problems.append("the manifest's temporary file is still there")
    return problems


def left_running(folder):
    """The stand-in's processes (found by its folder's name in their command lines) still running."""
    mark = os.path.basename(folder).encode()
    left = []
    for pid in os.listdir("/proc"):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if pid.isdigit() and mark in f.read():
                    left.append(int(pid))
        except OSError:
            pass
    return left


def hangs(mode, opts):
    """The first run hangs (with a child, in hang-with-child): it is ended at the limit with all it
    started, recorded as hung, and the two runs after it are whole; exit status 1."""
    with folders.scratch_dir("kit-runner-") as folder:
        kit(opts, folder, stand_in=True)
        began = time.monotonic()
        try:
            result = run(opts, folder, ["--runs", "3", "--run-timeout", str(LIMIT), "--out", "out"], mode=mode,
                         timeout=ENDED_WITHIN * 6)
        except NoEnd as e:
            return ["%s: the hung run's processes held on" % e]
        print(result.stdout + result.stderr)
        problems = harness.expect(result, status=1)
        if not re.search(r"^run 1 of 3: hung, ended after %d s" % LIMIT, result.stdout, re.M):
            problems.append("no progress line saying run 1 hung")
        try:
            manifest = read_manifest(folder)
        except (OSError, ValueError) as e:
            return problems + ["no manifest: %s" % e]
        problems += manifest_problems(manifest, 3, LIMIT)
        first = manifest["runs"][0] if manifest["runs"] else {}
        if (first.get("started"), first.get("status"), first.get("ended")) != (True, None, True):
            problems.append("run 1: %s, not hung and ended" % first)
        elif not LIMIT * 1000 <= first["ms"] <= ENDED_WITHIN * 1000:
            problems.append("run 1 was ended after %d ms, not at its limit of %d s" % (first["ms"], LIMIT))
        problems += whole_runs(folder, manifest, [2, 3])
        took = time.monotonic() - began
        print("the runner took %.0f s" % took)
        if procs.until(lambda: not left_running(folder), 10, 0.2) is False:
            procs.kill_all(left_running(folder))
            problems.append("the hung run's processes outlived the runner")
    return problems


BAD = {
    "runner-bad-no-runs": ([], "--runs N is needed"),
    "runner-bad-runs-zero": (["--runs", "0"], "--runs needs a whole number from 1 to %d" % results.MOST_RUNS),
    "runner-bad-runs-word": (["--runs", "two"], "--runs needs a whole number from 1 to %d" % results.MOST_RUNS),
    "runner-bad-runs-too-many": (["--runs", str(results.MOST_RUNS + 1)],
                                 "--runs needs a whole number from 1 to %d" % results.MOST_RUNS),
    "runner-bad-option": (["--runs", "1", "--bogus", "x"], "no option --bogus"),
    "runner-bad-value-missing": (["--runs"], "--runs needs a value"),
    "runner-bad-name": (["--runs", "1", "--name", "my box"], "--name may hold letters"),
    "runner-bad-name-too-long": (["--runs", "1", "--name", "n" * (results.NAME_LONGEST + 1)], "--name may hold letters"),
    "runner-bad-timeout": (["--runs", "1", "--run-timeout", "0"], "--run-timeout needs a whole number"),
    "runner-bad-out-empty": (["--runs", "1", "--out", ""], "--out needs a folder"),
}


def run_fails_checks(opts):
    """Runs of a checker that fail a check: each recorded with the checker's status and its
    result file, the runs after it made all the same, the progress line saying the status, and
    exit status 1."""
    failing = results.text(failing=["event-pulse"])
    with folders.scratch_dir("kit-runner-") as folder:
        kit(opts, folder, stand_in=True, whole=failing)
        result = run(opts, folder, ["--runs", "2", "--out", "out"], mode="fail")
        print(result.stdout + result.stderr)
        problems = harness.expect(result, status=1)
        if len(re.findall(r"^run [12] of 2: exit 1, ", result.stdout, re.M)) != 2:
            problems.append("no progress line saying exit 1 for each run")
        try:
            manifest = read_manifest(folder)
        except (OSError, ValueError) as e:
            return problems + ["no manifest: %s" % e]
        problems += manifest_problems(manifest, 2, 600)
        for r in manifest["runs"]:
            if (r["started"], r["status"], r["ended"]) != (True, 1, False):
                problems.append("run %d: %s" % (r["run"], r))
            with open(os.path.join(folder, "out", r["folder"], results.FILE)) as f:
                if f.read() != failing:
                    problems.append("run %d did not keep the checker's result file" % r["run"])
    return problems


def cannot_run(stand_in, says, made, opts):
    """No checker beside the runner, or one that is no program: one line naming it or one
    manifest saying each run could not start; exit status 1 either way."""
    with folders.scratch_dir("kit-runner-") as folder:
        kit(opts, folder, stand_in=stand_in)
        result = run(opts, folder, ["--runs", "2", "--out", "out"], timeout=300)
        print(result.stdout + result.stderr)
        problems = harness.expect(result, status=1)
        if says not in result.stdout + result.stderr:
            problems.append("nothing says %r" % says)
        if os.path.exists(os.path.join(folder, "out", "manifest.json")) != made:
            problems.append("a manifest was %s" % ("not written" if made else "written"))
        if made:
            manifest = read_manifest(folder)
            starts = [(r["started"], r["status"]) for r in manifest["runs"]]
            if starts != [(False, None)] * 2 or not all(r["error"] for r in manifest["runs"]):
                problems.append("the runs are recorded as %s" % manifest["runs"])
    return problems


def manifest_cannot_be_written(in_the_way, opts):
    """A folder where the manifest or its temporary file must go: one line saying the manifest
    cannot be written, exit status 1, and no temporary file left."""
    with folders.scratch_dir("kit-runner-") as folder:
        kit(opts, folder, stand_in=True)
        os.makedirs(os.path.join(folder, "out", in_the_way, "inside"))
        result = run(opts, folder, ["--runs", "1", "--out", "out"], timeout=300)
        print(result.stdout + result.stderr)
        problems = harness.expect(result, status=1)
        lines = result.stderr.splitlines()
        if len(lines) != 1 or "cannot write the manifest" not in lines[0] and "cannot remove the earlier" not in lines[0]:
            problems.append("stderr %r: expected one line saying the manifest cannot be written" % result.stderr)
        if os.path.isfile(os.path.join(folder, "out", "manifest.json.tmp")):
            problems.append("the manifest's temporary file was left")
    return problems


def earlier_manifest_removed(opts):
    """A runner ended midway (its first run hangs, and it is killed) leaves no manifest of an
    earlier run of its to speak for the new runs' result files."""
    with folders.scratch_dir("kit-runner-") as folder:
        kit(opts, folder, stand_in=True)
        os.makedirs(os.path.join(folder, "out"))
        earlier = os.path.join(folder, "out", "manifest.json")
        with open(earlier, "w") as f:
            f.write('{"kind": "dravlet runner", "runs": []}\n')
        env = dict(os.environ, STAND_IN="hang")
        argv = wine.run_argv(opts["prefix"], os.path.join(folder, "bin", "dravlet-runner.exe"), "--runs", "2",
                             "--out", "out")
        proc = subprocess.Popen(argv, env=env, cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            # The first run hangs once its folder is there: the runner is then past its set-up.
            started = procs.until(lambda: os.path.isdir(os.path.join(folder, "out", "runs")) and left_running(folder)
                                  and not os.path.exists(earlier), 120, 0.1)
        finally:
            procs.end(proc, grace=2, group=True)
            procs.kill_all(left_running(folder))
        problems = [] if started else ["the earlier manifest was still there once the first run had started"]
        if os.path.exists(earlier):
            problems.append("the earlier manifest outlived the runner")
    return problems


def bad_command_line(args, says, opts):
    """One line on standard error, exit status 2, no run and no folder made."""
    with folders.scratch_dir("kit-runner-") as folder:
        kit(opts, folder, stand_in=False)
        result = run(opts, folder, ["--out", "out"] + args, timeout=300)
        problems = harness.expect(result, stdout="", status=2)
        lines = result.stderr.splitlines()
        if len(lines) != 1 or not lines[0].startswith("dravlet-runner: ") or says not in lines[0]:
            problems.append("stderr %r: expected one line saying %r" % (result.stderr, says))
        if os.path.exists(os.path.join(folder, "out")):
            problems.append("a bad command line made the output folder")
    return problems


def out_cannot_be_made(opts):
    """An output folder under a file: one line naming it, exit status 1, no run made."""
    with folders.scratch_dir("kit-runner-") as folder:
        kit(opts, folder, stand_in=False)
        with open(os.path.join(folder, "a-file"), "w") as f:
            f.write("not a folder\n")
        result = run(opts, folder, ["--runs", "1", "--out", "a-file\\out"], timeout=300)
        problems = harness.expect(result, status=1)
        if "cannot make the folder" not in result.stderr or "a-file\\out" not in result.stderr or \
                "run 1" in result.stdout:
            problems.append("stdout %r, stderr %r" % (result.stdout, result.stderr))
    return problems


def out_too_deep(opts):
    """An output folder whose runs' folders would be past a Windows path (260 characters), named
    relative to the current folder: refused in one line before any run, nothing made, where the
    checker could not have started in its run's folder."""
    deep = "\\".join(c * 60 for c in "abcd")
    with folders.scratch_dir("kit-runner-") as folder:
        kit(opts, folder, stand_in=False)
        before = sorted(os.listdir(folder))
        result = run(opts, folder, ["--runs", "1", "--out", deep], timeout=300)
        problems = harness.expect(result, status=1)
        lines = result.stderr.splitlines()
        if len(lines) != 1 or "longer than a Windows path may be" not in lines[0] or "run 1" in result.stdout:
            problems.append("stdout %r, stderr %r" % (result.stdout, result.stderr))
        if sorted(os.listdir(folder)) != before:
            problems.append("made %s" % sorted(set(os.listdir(folder)) - set(before)))
    return problems


MATRIX = paths.script("matrix.sh")


def beside_matrices(opts):
    """The runner's folder merged with the two quick matrices' (test_matrix.py): one more column,
    Wine's as Windows, its counts those of its result files, and report.xml agreeing."""
    import junit_check
    quick = [os.path.join(opts["matrices"], "quick-%s" % name) for name in ("builder-a", "builder-b")]
    if not all(os.path.exists(os.path.join(q, "report.json")) for q in quick):
        print("the quick matrices left no reports (the archive was unreachable?): skipped")
        return None
    with folders.scratch_dir("kit-runner-") as folder:
        kit(opts, folder, stand_in=False)
        ran = run(opts, folder, ["--runs", "2", "--out", "out", "--name", "box-w"])
        print(ran.stdout + ran.stderr)
        out = os.path.join(folder, "merged")
        result = procs.run(["bash", MATRIX, "merge"] + quick + [os.path.join(folder, "out"), "--out", out],
                           timeout=120)
        print(result.stdout + result.stderr)
        problems = harness.expect(result, stderr="")
        with open(os.path.join(out, "report.json")) as f:
            report = json.load(f)
        with open(os.path.join(quick[0], "report.json")) as f:
            columns = len(json.load(f)["wine"])
        with open(os.path.join(quick[1], "report.json")) as f:
            columns += len(json.load(f)["wine"])
        if len(report["wine"]) != columns + 1:
            problems.append("%d columns, expected %d" % (len(report["wine"]), columns + 1))
        w = report["wine"][-1]
        if (w["machine"], w["where"], w["version"]) != ("box-w", "runner", "%s (as Windows)" % w["label"]):
            problems.append("the runner's column is %s" % {k: w[k] for k in ("machine", "where", "version", "label")})
        for program, counted in ((results.CHECKER, w["checks"]), (results.PROBER, w["probes"])):
            for name in program.names:
                ok = 0
                for r in w["run_results"]:
                    part = r if program is results.CHECKER else r["probes"]
                    with open(os.path.join(out, part["file"]), "rb") as f:
                        ok += results.Run(f.read(), program=program).outcomes.get(name) == "ok"
                if counted[name] != ok:
                    problems.append("%s: %d passed, the files say %d" % (name, counted[name], ok))
        problems += junit_check.agrees(os.path.join(out, "report.xml"), report)
    return problems


def shape(opts):
    """A console program that imports from kernel32, user32 and ntdll alone, as the checker does."""
    dumped = procs.run([opts["objdump"], "-p", opts["runner"]]).stdout
    dlls = sorted(set(re.findall(r"DLL Name: (\S+)", dumped)))
    problems = [] if dlls == ["KERNEL32.dll", "USER32.dll", "ntdll.dll"] else ["imports from %s" % dlls]
    if not re.search(r"^Subsystem\s+00000003", dumped, re.M):
        problems.append("not a console program")
    return problems


CASES = dict({"runner-runs": runs_recorded, "runner-shape": shape, "runner-beside-matrices": beside_matrices, "runner-hangs": lambda opts: hangs("hang", opts),
              "runner-hangs-with-child": lambda opts: hangs("hang-with-child", opts),
              "runner-out-cannot-be-made": out_cannot_be_made, "runner-out-too-deep": out_too_deep,
              "runner-run-fails-checks": run_fails_checks,
              "runner-no-checker": lambda opts: cannot_run("none", "no dravlet.exe beside this program", False, opts),
              "runner-checker-not-a-program": lambda opts: cannot_run("not-a-program", "could not start the checker",
                                                                      True, opts),
              "runner-manifest-cannot-be-written": lambda opts: manifest_cannot_be_written("manifest.json.tmp", opts),
              "runner-manifest-cannot-be-replaced": lambda opts: manifest_cannot_be_written("manifest.json", opts),
              "runner-earlier-manifest-removed": earlier_manifest_removed},
             **{name: (lambda args, says: lambda opts: bad_command_line(args, says, opts))(*case)
                for name, case in BAD.items()})

if __name__ == "__main__":
    sys.exit(harness.main_for(CASES, labels=lambda name: {"runner-shape": "unit",
                                                          "runner-beside-matrices": "wine,matrix"}.get(name, "wine")))
