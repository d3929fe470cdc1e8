"""The checker's side of the matrix: dravlet run N times under each Wine.

Each Wine runs in a sandbox of its own (bubblewrap, a pid namespace of its
own): the system's Wine and a user's Wine with the host as a read-only root,
a release's Wine with that release's tree as root. The sandbox runs
wine-runs.sh, which keeps one server warm for all the runs through the kit's
wine.sh; when the sandbox ends, or whoever started it, every process of that
Wine ends with it.
"""

import os
import shutil
import statistics
import subprocess

from kit import results, sandbox, wine as kit_wine

HERE = os.path.dirname(os.path.abspath(__file__))
KIT = os.path.dirname(kit_wine.WINE_SH)
RUNS_SH = os.path.join(HERE, "wine-runs.sh")
FIGURES = ["timeout_10x5ms_ms", "pingpong_roundtrips_per_s", "sem_pairs_per_s"]
CHECKS = [name for name, _ in results.CATALOGUE]
IN_SANDBOX = "/tmp/matrix"  # where a tree's sandbox sees what it needs of the host


class Wine:
    """One Wine of the matrix: a label, its launcher, and the tree it lives in
    (None: the host)."""

    def __init__(self, label, launcher, tree=None):
        self.label, self.launcher, self.tree = label, launcher, tree


def _sandbox(wine, command, out, exe, marker, extra_env=None):
    """bwrap's argument vector for command under wine (the launcher in $WINE),
    with the output folder, the executable and the scripts reachable: at
    their own paths with the host as root, under /tmp/matrix in a tree."""
    # A home of its own in the output folder: Wine writes there (menus, caches), never in the user's.
    env = {"HOME": os.path.join(out, "home"), "KIT_MATRIX": marker, "WINE": wine.launcher}
    env.update(extra_env or {})
    if wine.tree is None:
        return sandbox.argv("/", command, bind=[(out, out)], env=env)
    places = [(out, IN_SANDBOX + "/out"), (exe, IN_SANDBOX + "/bin/" + os.path.basename(exe)),
              (KIT, IN_SANDBOX + "/kit"), (HERE, IN_SANDBOX + "/matrix")]

    def inside(text):
        for host, there in sorted(places, key=lambda p: -len(p[0])):
            if text == host or text.startswith(host + "/"):
                return there + text[len(host):]
        return text
    return sandbox.argv(wine.tree, [inside(c) for c in command], bind=[places[0]], ro_bind=places[1:],
                        env={k: inside(v) for k, v in env.items()})


def version(wine, out, exe, marker, sandboxes):
    """What the Wine says with --version, or None when it does not run."""
    try:
        done = sandboxes.run(_sandbox(wine, kit_wine.command("version"), out, exe, marker), timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return None
    text = done.stdout.strip()
    return text if done.status == 0 and text else None


def run_all(wine, runs, jobs, out, exe, marker, say, sandboxes):
    """Runs the checker `runs` times under wine, `jobs` at once; returns the Wine's
    report entry (without its machine).

    say prints a progress line; sandboxes holds the caller's running sandboxes."""
    runs_dir = os.path.join(out, "runs", wine.label)
    shutil.rmtree(runs_dir, ignore_errors=True)
    os.makedirs(runs_dir)
    prefix = os.path.join(out, "prefixes", wine.label)
    os.makedirs(prefix, exist_ok=True)
    os.makedirs(os.path.join(out, "logs"), exist_ok=True)
    os.makedirs(os.path.join(out, "home"), exist_ok=True)
    command = ["sh", RUNS_SH, exe, runs_dir, str(runs), str(jobs)]
    argv = _sandbox(wine, command, out, exe, marker, {"WINEPREFIX": prefix})
    statuses = {}
    with open(os.path.join(out, "logs", "wine-%s.log" % wine.label), "wb") as log:
        proc = sandboxes.start(argv, stdout=subprocess.PIPE, stderr=log)
        say("wine %s: preparing its prefix and server" % wine.label)
        for line in proc.stdout:
            word = line.decode("ascii", "replace").split()
            if word[:1] == ["run"] and len(word) == 3:
                n, status = int(word[1]), int(word[2])
                statuses[n] = status
                outcomes = results.read_run(_data(runs_dir, n), status)[0]
                passed = sum(1 for v in outcomes.values() if v == "ok")
                say("wine %s: run %d/%d exit %d, %d/27 ok" % (wine.label, n, runs, status, passed))
        proc.stdout.close()
        sandboxes.end(proc)  # normally gone already, its server saved and stopped
    return _entry(wine, runs, out, runs_dir, statuses)


def _data(runs_dir, n):
    path = os.path.join(runs_dir, str(n), "dravlet.txt")
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read()


def _entry(wine, runs, out, runs_dir, statuses):
    checks = {name: 0 for name in CHECKS}
    values = {key: [] for key in FIGURES}
    problems = []
    exit_statuses = []
    run_results = []
    for n in range(1, runs + 1):
        status = statuses.get(n)
        exit_statuses.append(status)
        data = _data(runs_dir, n)
        outcomes, figures, found = results.read_run(data, status)
        if status is None:
            found = found + ["the run did not finish"]
        problems += ["run %d: %s" % (n, p) for p in found]
        for name, verdict in outcomes.items():
            checks[name] += verdict == "ok"
        for key in FIGURES:
            if key in figures:
                values[key].append(figures[key])
        failures = results.failure_lines(data)
        run_results.append({
            "run": n,
            "status": status,
            "file": os.path.relpath(os.path.join(runs_dir, str(n), "dravlet.txt"), out) if data is not None
            else None,
            "failures": failures,
            "missing": [name for name in CHECKS if name not in outcomes and name not in failures],
            "problems": found,
        })
    return {
        "label": wine.label,
        "launcher": wine.launcher,
        "where": "host" if wine.tree is None else "tree",
        "runs": runs,
        "exit_statuses": exit_statuses,
        "checks": checks,
        "figures": {key: _spread(v) for key, v in values.items()},
        "per_run": values,
        "problems": problems,
        "run_results": run_results,
        "skipped": None,
    }


def skipped(wine, reason):
    """The report entry of a Wine that could not run (without its machine)."""
    return {"label": wine.label, "launcher": wine.launcher, "where": "tree", "version": None, "runs": 0,
            "exit_statuses": [], "checks": {name: 0 for name in CHECKS},
            "figures": {key: _spread([]) for key in FIGURES}, "per_run": {key: [] for key in FIGURES},
            "problems": [], "run_results": [], "skipped": reason}


def _spread(values):
    if not values:
        return {"min": None, "median": None, "max": None}
    return {"min": min(values), "median": statistics.median(values), "max": max(values)}


def came_out_right(entry):
    """Every run exited 0 with 27 "ok" lines and a well-formed file."""
    return (not entry["problems"] and all(s == 0 for s in entry["exit_statuses"])
            and all(count == entry["runs"] for count in entry["checks"].values()))
