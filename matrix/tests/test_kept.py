"""What the matrix keeps in a report folder, and who may use the folder: a
run holds its --out (until sure, a matrix of fixed runs, decide.sh's folder,
a merge's) alone, and a second run on it refuses at once in one line naming
the other's pid and the way out; a holder that was killed lets go. The
state of runs until sure keeps is untrusted when it is taken up again: any
shape, size or nesting, a record that says other than its kept result file,
or one that points at another run's file, is a reason to start over, said in
a few words, never a traceback.

    test_kept.py scratch=DIR CASE
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys

from kit import hand_made
import harness
from kit import folders, paths, procs, results
from matrix.records import model
from matrix.runners import resume

HOLDER = ("import os, sys, time\nfrom kit import folders\nwith folders.held(sys.argv[1]):\n"
          "    print('held', flush=True)\n    time.sleep(600)\n")
# The commands that write a report folder, each with that folder given as --out, and the exit
# status a held folder gives: a bad command line's, or, for decide.sh, the one that stops a
# bisection.
COMMANDS = {
    "until-sure": (["bash", paths.script("matrix.sh"), "--until-sure", "--wines", "bookworm", "--no-pipewire"], 2),
    "fixed-runs": (["bash", paths.script("matrix.sh"), "--runs", "2", "--wines", "bookworm", "--no-pipewire"], 2),
    "decide": (["bash", paths.script("decide.sh"), "--wine", "x=/bin/true", "--check", "event-pulse",
                "--good-below", "1", "--bad-above", "10"], 128),
    "merge": (["bash", paths.script("matrix.sh"), "--merge", "FOLDER"], 2),
}
# Refused at once: before anything is installed, built or asked of a Wine.
AT_ONCE = 30


def _holder(folder):
    proc = subprocess.Popen([sys.executable, "-c", HOLDER, folder], stdout=subprocess.PIPE, text=True,
                            env=dict(os.environ, PYTHONPATH=paths.TOP), start_new_session=True)
    if proc.stdout.readline().strip() != "held":
        procs.end(proc, group=True)
        return None
    return proc


def held_by_another(command, opts):
    """Another run holds the folder: the command refuses at once, in one line naming the other's
    pid and --out, and leaves the folder as it was; once the holder is killed outright, its lock
    is gone and a holder of the folder is this process."""
    folder = os.path.join(opts["scratch"], "held-" + command)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(os.path.join(folder, "runs", "bookworm", "1"))
    kept = os.path.join(folder, "runs", "bookworm", "1", results.FILE)
    with open(kept, "w") as f:
        f.write(results.text())
    holder = _holder(folder)
    if holder is None:
        return ["the holder did not take the folder"]
    problems = []
    try:
        argv, status = COMMANDS[command]
        builder = os.path.join(opts["scratch"], "held-builder")
        hand_made.save(builder, hand_made.report([hand_made.machine("box", runs=1)],
                                                 [hand_made.wine("box", "bookworm", 1, folder=builder)]))
        argv = [builder if a == "FOLDER" else a for a in argv] + ["--out", folder]
        result = procs.run(argv, timeout=300, group=True)
        lines = result.stderr.splitlines()
        if result.status != status:
            problems.append("exit status %s, expected %d; stderr %r" % (result.status, status, result.stderr))
        if len(lines) != 1 or "pid %d" % holder.pid not in lines[0] or "another --out" not in lines[0]:
            problems.append("stderr %r: expected one line naming pid %d and another --out" % (
                result.stderr, holder.pid))
        if result.seconds > AT_ONCE:
            problems.append("refused after %.0f s, not at once" % result.seconds)
        if not os.path.exists(kept):
            problems.append("the holder's kept run was removed")
    finally:
        holder.send_signal(signal.SIGKILL)
        holder.wait()
    try:
        with folders.held(folder):
            pass
    except folders.Held as e:
        problems.append("a killed holder still holds the folder (pid %s)" % e.pid)
    return problems


class _Machine:
    name, dravlet_sha256, probes_sha256 = "box", "0" * 64, "1" * 64


SETTINGS = model.UntilSure(target=0.1, max_runs=300, compare=None, margin=0.1)
LAUNCHER = "/usr/bin/wine"


def _state(out, runs=3, failed=None):
    """A state of runs until sure as the matrix keeps it, its runs' result files kept in out;
    failed maps a check to the runs that failed it. Returns the state as JSON data."""
    entry = hand_made.wine("box", "bookworm", runs, failed, folder=out)
    return {"kind": resume.KIND, "identity": resume.identity(_Machine, SETTINGS),
            "wines": {"bookworm": {"wine": [resume.launcher_identity(LAUNCHER), "wine-8.0"],
                                   "records": [r.to_json() for r in entry.run_results],
                                   "waves": [runs]}}}


def _write(out, content):
    os.makedirs(os.path.join(out, "logs"), exist_ok=True)
    with open(os.path.join(out, resume.FILE), "wb") as f:
        f.write(content if isinstance(content, bytes) else json.dumps(content).encode())


def _forged_pass(state):
    state["wines"]["bookworm"]["records"][1]["failures"] = {}
    state["wines"]["bookworm"]["records"][1]["status"] = 0
    return state


def _another_runs_file(state):
    records = state["wines"]["bookworm"]["records"]
    records[2]["file"] = records[0]["file"]
    return state


def _set(path, value):
    def change(state):
        target = state
        for key in path[:-1]:
            target = target[key]
        target[path[-1]] = value
        return state
    return change


# Kept states: how each is made from a good one (None: the good one) and what loading it says:
# the runs taken up, or a pattern of why they are not.
STATES = {
    "state-taken-up": (None, 3),
    "state-nested-deep": (lambda s: b"[" * 200000 + b"]" * 200000, "no state \\(RecursionError\\)"),
    "state-too-large": (lambda s: b" " * (65 * 1024 * 1024), "larger than 64 MiB"),
    "state-not-json": (lambda s: b"\xff{", "no state"),
    "state-another-kind": (_set(["kind"], "something else"), "not the state of"),
    "state-wines-a-list": (_set(["wines"], []), "not as it must be \\(AttributeError"),
    "state-records-an-object": (_set(["wines", "bookworm", "records"], {"a": 1}), "not as it must be"),
    "state-record-a-string": (_set(["wines", "bookworm", "records", 0], "run"), "not as it must be"),
    "state-waves-a-number": (_set(["wines", "bookworm", "waves"], 7), "not as it must be \\(TypeError"),
    "state-identity-a-list": (_set(["identity"], [1, 2]), "the machine and dravlet_sha256 .* changed"),
    # A kept record must say what its kept file says, as the merge holds it.
    "state-record-forged-pass": (_forged_pass, "run 2's record does not say what "
                                               "runs/bookworm/2/dravlet.txt says"),
    "state-record-another-runs-file": (_another_runs_file, "run 3 of bookworm keeps its file elsewhere"),
}


def kept_state(change, want, opts, name):
    out = os.path.join(opts["scratch"], name)
    shutil.rmtree(out, ignore_errors=True)
    state = _state(out, failed={"event-pulse": [2]})
    _write(out, state if change is None else change(state))
    try:
        kept, why = resume.load(out, _Machine, SETTINGS)
    except Exception as e:  # what the case exists to rule out
        return ["loading the state raised %s: %s" % (type(e).__name__, e)]
    if isinstance(want, int):
        taken = len(kept["bookworm"][1].records) if "bookworm" in kept else 0
        return [] if taken == want and why is None else ["took up %d runs (%s), expected %d" % (taken, why, want)]
    if kept or why is None or not re.search(want, why):
        return ["took up %s, said %r; expected none taken, saying %r" % (list(kept), why, want)]
    return []


CASES = dict({"held-%s" % name: (lambda opts, n=name: held_by_another(n, opts)) for name in COMMANDS},
             **{name: (lambda opts, c=case, n=name: kept_state(c[0], c[1], opts, n)) for name, case in STATES.items()})

if __name__ == "__main__":
    sys.exit(harness.main_for(CASES))
