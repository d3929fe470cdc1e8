"""Reports of the matrix made by hand, with the counts a test or a bench plants: machines,
Wines with chosen runs failing chosen checks (and hung runs), their result
files written as the checker writes them, and PipeWire cells. They are built
through the model's own constructors; what a test expects of them it writes
by hand.

    report = hand_made.report([hand_made.machine("box-1", runs=10)],
                              [hand_made.wine("box-1", "bookworm", 10, {"event-pulse": [3, 7]}, folder=out)])
    hand_made.save(out, report)
"""

import json
import os

from kit import paths, procs, results
from matrix.records import model

MATRIX = paths.script("matrix.sh")

HUNG = "hung: ended after 600 s"


def machine(name, runs, jobs=1, until_sure=None):
    return model.Machine(name=name, kernel="6.1.0-made", cpu="made by hand", cores=2, kit_version="1.0.0",
                         dravlet_sha256="0" * 64, made="2026-12-13 12:00 UTC", command="made by hand", runs=runs,
                         jobs=jobs, run_timeout=600, pipewire_releases=[], unavailable=[], notes=[], source=".",
                         until_sure=until_sure)


def figures(n):
    """The figures of run n: made up, but not all alike."""
    return {"timeout_10x5ms_ms": 50 + n % 3, "pingpong_roundtrips_per_s": 10000 + 37 * n,
            "sem_pairs_per_s": 15000 + 53 * n}


def probes_part(n, failing, label, folder):
    """Run n's probes' part, the probes in failing failed; its result file written under folder
    (when given)."""
    part = model.ProbesRun(status=len(failing), hung=None, file=None,
                           failures={name: results.record("failed", name, dict(results.PROBE_CATALOGUE)[name], 0)
                                     for name in failing}, missing=[], problems=[])
    if folder is not None:
        part.file = os.path.join("runs", label, str(n), results.PROBES_FILE)
        os.makedirs(os.path.join(folder, os.path.dirname(part.file)), exist_ok=True)
        with open(os.path.join(folder, part.file), "w") as f:
            f.write(results.text(failing, program=results.PROBER))
    return part


def run(n, failing, hung, label, folder, hung_in=None, probes_failing=None):
    """Run n's record; its result file is written under folder (when given).
    hung_in: the check the run hung in, its file ending before that check's line;
    probes_failing: the probes that fail in its probes' part (None: it made none)."""
    if hung and hung_in is None:
        return model.RunRecord(run=n, status=None, hung=HUNG, file=None, failures={}, missing=list(results.CHECKS),
                               figures={}, problems=[HUNG])
    text = results.text(failing, figures(n))
    missing = []
    if hung_in is not None:
        text = text[:text.index(" %s\n" % hung_in)]
        text = text[:text.rindex("\n") + 1]
        missing = results.CHECKS[results.CHECKS.index(hung_in):]
        failing = {name for name in failing if name not in missing}
    record = model.RunRecord(run=n, status=None if hung_in else len(failing), hung=HUNG if hung_in else None,
                             file=None, failures={name: "FAIL %s (line %d, lasterr 0)" % (name, results.LINES[name])
                                                  for name in failing},
                             missing=missing, figures={} if hung_in else figures(n), problems=[HUNG] if hung_in else [],
                             seconds=5.0 + n % 2)
    if folder is not None:
        record.file = os.path.join("runs", label, str(n), results.FILE)
        os.makedirs(os.path.join(folder, os.path.dirname(record.file)), exist_ok=True)
        with open(os.path.join(folder, record.file), "w") as f:
            f.write(text)
    if probes_failing is not None and not hung_in:
        record.probes = probes_part(n, probes_failing, label, folder)
    return record


def wine(machine_name, label, runs, failed=None, hung=(), folder=None, version="wine-8.0 (made by hand)",
         problems=(), decisions=None, hung_in=None, probes=None):
    """A Wine's entry: failed maps a check (or a probe) to the runs (numbers from 1) that fail
    it; hung lists the runs that hung (before any check); hung_in maps a run to the check it
    hung in; probes: whether its runs made the probes; result files go under folder when given."""
    failed, hung_in = failed or {}, hung_in or {}
    records = [run(n, {name for name, ns in failed.items() if n in ns and name in results.CHECKS}, n in hung, label,
                   folder, hung_in.get(n),
                   {name for name, ns in failed.items() if n in ns and name in results.PROBES}
                   if probes and n not in hung else None)
               for n in range(1, runs + 1)]
    return model.WineEntry(machine=machine_name, label=label, launcher="/usr/bin/wine", where="host", version=version,
                           runs=runs, problems=list(problems), run_results=records, skipped=None,
                           decisions=dict(decisions or {}), seconds=6.0 * runs)


def grid_cell(machine_name):
    """One exact PipeWire cell of a machine."""
    return model.Cell(machine=machine_name, client_release="bookworm", client="0.3.65", daemon_release="bookworm",
                      daemon="0.3.65", mode="full", status=0, stdout="client=0.3.65\ndaemon=0.3.65\n", stderr="",
                      expected="client=0.3.65\ndaemon=0.3.65\n", problem=None, exact=True, skipped=None)


def report(machines, wines, pipewire=(), comparisons=()):
    """A report of these records, without its totals: whoever reads it works them out (the merge
    does, from report.json), and so nothing here needs the statistics."""
    made = model.new_report(machines)
    made.wine, made.pipewire, made.comparisons = list(wines), list(pipewire), list(comparisons)
    return made


def decide(entry, target, waves):
    """The entry's decisions, as until sure makes them from its runs: after each wave (the
    number of runs made by its end), each row's running intersection of sequences."""
    from matrix.statistics import stats
    for row in model.rows_for([entry]):
        bounds, path = (0.0, 1.0), []
        for made in waves:
            runs = [r for r in entry.run_results if r.run <= made and r.observed(row)]
            failed = sum(1 for r in runs if r.failed(row))
            if path and path[-1][0] == len(runs):
                continue
            bounds = stats.narrowed(bounds, stats.decision_bounds(failed, len(runs)))
            path.append(stats.path_point(len(runs), bounds))
        entry.decisions[row] = model.Decision(verdict=stats.decide(*bounds, target), runs=path[-1][0],
                                              failed=failed, low=bounds[0], high=bounds[1], path=path)
    return entry


def keep(folder, data):
    """The report's JSON (a dict), with a kept result file written under folder for each run
    that names none but has lines to show (not one that hung before its first check): the file
    its record says, as the checker writes it."""
    for w in data.get("wine") or [] if isinstance(data, dict) else []:
        for r in w.get("run_results") or [] if isinstance(w, dict) else []:
            if not isinstance(r, dict) or r.get("file") is not None or r.get("missing") or r.get("hung"):
                continue
            r["file"] = os.path.join("runs", w["label"], str(r["run"]), results.FILE)
            os.makedirs(os.path.join(folder, os.path.dirname(r["file"])), exist_ok=True)
            with open(os.path.join(folder, r["file"]), "w") as f:
                f.write(results.text(set(r["failures"]), r["figures"]))
            p = r.get("probes")
            if isinstance(p, dict) and p.get("file") is None and not p.get("missing") and not p.get("hung"):
                p["file"] = os.path.join("runs", w["label"], str(r["run"]), results.PROBES_FILE)
                with open(os.path.join(folder, p["file"]), "w") as f:
                    f.write(results.text(set(p["failures"]), program=results.PROBER))
    return data


def save(folder, made, kept=True):
    """made (a report, or a dict of its JSON) as folder/report.json, the result files of its runs
    kept beside it (keep; kept=False: as it is)."""
    os.makedirs(folder, exist_ok=True)
    data = made if isinstance(made, dict) else made.to_json()
    if kept:
        keep(folder, data)
    with open(os.path.join(folder, "report.json"), "w") as f:
        json.dump(data, f)


def merge(args, env=None):
    """The kit's own merge command (args: --merge DIR... or --merge-all ROOT, and the rest)."""
    return run_matrix(args, env)


# What a merge loads, loaded once by a table of cases that runs many merges in forks of itself.
MERGE_LOADS = ("matrix.asked.options", "matrix.commands.merge", "matrix.writers.reports", "jinja2", "scipy.stats",
               "scipy.optimize", "scipy.special")


def merge_forked(args, env=None, timeout=120):
    """The merge command as merge() runs it (args after the command's name, the environment
    env), in a fork of this Python with what a merge loads already loaded: a process of its own,
    with nothing of a merge run before in it, without a Python's start and imports for each of
    a table's many merges. Its Result, as procs.run() gives; subprocess.TimeoutExpired when it
    has not ended within timeout, which ends it."""
    import importlib
    import runpy
    import signal
    import subprocess
    import sys
    import tempfile
    import time
    for name in MERGE_LOADS:
        importlib.import_module(name)
    argv = ["matrix"] + list(args)
    began = time.monotonic()
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        sys.stdout.flush()
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:
            status = 70
            try:
                nothing = os.open(os.devnull, os.O_RDONLY)
                os.dup2(nothing, 0)
                os.dup2(out.fileno(), 1)
                os.dup2(err.fileno(), 2)
                os.environ.clear()
                os.environ.update(env if env is not None else {})
                sys.argv = argv
                try:
                    runpy.run_module("matrix", run_name="__main__", alter_sys=True)
                    status = 0
                except SystemExit as e:
                    status = e.code if isinstance(e.code, int) else (0 if e.code is None else 1)
                except BaseException:
                    import traceback
                    traceback.print_exc()
                    status = 1
                sys.stdout.flush()
                sys.stderr.flush()
            finally:
                os._exit(status)
        while True:
            ended, how = os.waitpid(pid, os.WNOHANG)
            if ended:
                break
            if time.monotonic() - began > timeout:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                raise subprocess.TimeoutExpired(argv, timeout)
            time.sleep(0.005)
        out.seek(0)
        err.seek(0)
        return procs.Result(out.read().decode("utf-8", "replace"), err.read().decode("utf-8", "replace"),
                            os.waitstatus_to_exitcode(how), time.monotonic() - began)


def run_matrix(args, env=None):
    """The kit's own matrix command with args (a merge's, a history's), as a user runs it."""
    return procs.run(["bash", MATRIX] + args, env=env, timeout=120)


def load(folder):
    """folder/report.json as JSON."""
    with open(os.path.join(folder, "report.json")) as f:
        return json.load(f)


def runner_folder(folder, name, runs, failed=None, hung=(), wine=None, windows=(10, 0, 20348), timeout=600,
                  probes=False):
    """A Windows runner's folder as dravlet-runner leaves it: manifest.json and each run's result
    file (failed: check or probe -> the runs that fail it; hung: runs ended at the limit, with no
    file); wine: the version wine_get_version gave, or None on Windows; probes: the probes ran
    after the checker (format 2), else the checker alone (format 1). Returns the manifest."""
    from matrix.records import manifest
    failed = failed or {}
    win = dict(zip(("major", "minor", "build"), windows))
    label = manifest.label_of(wine, win)
    entries = []
    for n in range(1, runs + 1):
        failing = {check for check, ns in failed.items() if n in ns and check in results.CHECKS}
        entry = {"run": n, "folder": "runs/%s/%d" % (label, n), "started": True, "ended": n in hung,
                 "status": None if n in hung else len(failing), "ms": 6000 + n, "error": 0}
        entries.append(entry)
        if n not in hung:
            os.makedirs(os.path.join(folder, entry["folder"]), exist_ok=True)
            with open(os.path.join(folder, entry["folder"], results.FILE), "w") as f:
                f.write(results.text(failing, figures(n)))
        if probes:
            probed = {probe for probe, ns in failed.items() if n in ns and probe in results.PROBES}
            entry["probes"] = None if n in hung else {"started": True, "status": len(probed), "ended": False,
                                                      "ms": 3000 + n, "error": 0}
            if n not in hung:
                with open(os.path.join(folder, entry["folder"], results.PROBES_FILE), "w") as f:
                    f.write(results.text(probed, program=results.PROBER))
    made = {"kind": "dravlet runner", "format": 2 if probes else 1, "kit_version": "1.0.0", "name": name,
            "made": "2026-12-13 12:00 UTC", "processors": 4, "windows": win, "wine": wine, "label": label,
            "runs_asked": runs, "run_timeout": timeout, "runs": entries}
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "manifest.json"), "w") as f:
        json.dump(made, f)
    return made
