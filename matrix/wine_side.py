"""The checker's side of the matrix: dravlet run N times under each Wine.

Each Wine runs in a sandbox of its own (bubblewrap, a pid namespace of its
own): the system's Wine and a user's Wine with the host as a read-only root,
a release's Wine with that release's tree as root. The sandbox runs
wine-runs.sh, which keeps one server warm for all the runs through the kit's
wine.sh and says what it does, line by line. When the sandbox ends, or
whoever started it, every process of that Wine ends with it.

Every step has a time limit: the Wine's --version, the prefix's preparation,
each run, and the server's end after the last run. A run over its limit is
ended with every process that carries its mark (KIT_RUN), recorded as hung,
and the runs go on; wine-runs.sh then gives the next runs a fresh server. A
step over its limit ends the whole sandbox.

The Wine's prefix and home are not in the report folder: they live in a
folder of their own (kit.wine.cached_prefix), bound into the sandbox.
"""

import os
import subprocess
import time

from kit import procs, sandbox, wine as kit_wine

import model

HERE = os.path.dirname(os.path.abspath(__file__))
KIT = os.path.dirname(kit_wine.WINE_SH)
RUNS_SH = os.path.join(HERE, "wine-runs.sh")
IN_SANDBOX = "/tmp/matrix"  # where a tree's sandbox sees what it needs of the host

# What the sandbox is doing after each of wine-runs.sh's lines, while no run is under way.
STAGES = {
    "prepare": "preparing its prefix and server",
    "prepared": "starting its first run",
    "stop": "ending its server after a run was ended",
    "stopped": "starting its next run",
    "finish": "letting its server end after the last run",
}


class Wine:
    """One Wine of the matrix: a label, its launcher, and the tree it lives in
    (None: the host)."""

    def __init__(self, label, launcher, tree=None):
        self.label, self.launcher, self.tree = label, launcher, tree

    def where(self):
        return "host" if self.tree is None else "tree"


class Places:
    """The host folders a Wine's sandbox uses: the report folder (out), the
    folder of its prefix and home (wine; None for a sandbox that needs no
    prefix), and the checker."""

    def __init__(self, out, wine_folder, exe):
        self.out, self.wine, self.exe = out, wine_folder, exe
        self.prefix = os.path.join(wine_folder, "prefix") if wine_folder else None


def _sandbox(wine, command, places, marker, extra_env=None):
    """bwrap's argument vector for command under wine (the launcher in $WINE),
    with the report folder, the Wine's folder, the checker and the scripts
    reachable: at their own paths with the host as root, under /tmp/matrix in
    a tree."""
    env = {"HOME": "/nonexistent", "KIT_MATRIX": marker, "WINE": wine.launcher}
    if places.wine:
        env.update(HOME=os.path.join(places.wine, "home"), WINEPREFIX=places.prefix)
    env.update(extra_env or {})
    folders = [places.out] + ([places.wine] if places.wine else [])
    if wine.tree is None:
        return sandbox.argv("/", command, bind=[(f, f) for f in folders], env=env)
    writable = [(places.out, IN_SANDBOX + "/out")] + ([(places.wine, IN_SANDBOX + "/wine")] if places.wine else [])
    readable = [(places.exe, IN_SANDBOX + "/bin/" + os.path.basename(places.exe)), (KIT, IN_SANDBOX + "/kit"),
                (HERE, IN_SANDBOX + "/matrix")]

    def inside(text):
        for host, there in sorted(writable + readable, key=lambda p: -len(p[0])):
            if text == host or text.startswith(host + "/"):
                return there + text[len(host):]
        return text
    return sandbox.argv(wine.tree, [inside(c) for c in command], bind=writable, ro_bind=readable,
                        env={k: inside(v) for k, v in env.items()})


def version(wine, places, marker, sandboxes, limit):
    """(what the Wine says with --version or None, the problem or None)."""
    try:
        done = sandboxes.run(_sandbox(wine, kit_wine.version_argv(), places, marker), timeout=limit)
    except subprocess.TimeoutExpired:
        return None, "%s --version hung: ended after %d s" % (model.shown(wine.launcher), limit)
    except OSError as e:
        return None, "%s --version could not run: %s" % (model.shown(wine.launcher), e)
    said = kit_wine.version_of(done)
    return said, None if said else "%s --version did not run (exit status %d)" % (
        model.shown(wine.launcher), done.status)


class _Runs:
    """The runs of one Wine as wine-runs.sh tells of them, with their limits."""

    def __init__(self, wine, count, places, marker, say, limit):
        self.wine, self.count, self.places, self.say, self.limit = wine, count, places, say, limit
        self.mark = "%s/%s" % (marker, wine.label)  # KIT_RUN of run n: mark/n
        self.runs_dir = os.path.join(places.out, "runs", wine.label)
        self.started = {}   # run -> when it started, while it is under way
        self.records = {}   # run -> its record
        self.problems = []  # the Wine's own
        self.stage, self.since = STAGES["prepare"], time.monotonic()

    def deadline(self):
        """When the oldest run under way, or else the stage, runs out of time."""
        if self.started:
            return min(self.started.values()) + self.limit
        return self.since + self.limit

    def heard(self, line):
        """One line of wine-runs.sh."""
        words = line.split()
        if words[:1] == ["start"] and len(words) == 2:
            self.started[int(words[1])] = time.monotonic()
        elif words[:1] == ["run"] and len(words) == 3:
            n, status = int(words[1]), int(words[2])
            if self.started.pop(n, None) is not None:
                self._record(n, status)
            self.stage, self.since = "starting its next run", time.monotonic()
        elif words[:1] == ["failed"] and len(words) == 3 and words[1] in STAGES:
            self.problems.append("%s failed (exit status %s)" % (STAGES[words[1]], words[2]))
        elif words[:1] and words[0] in STAGES:
            self.stage, self.since = STAGES[words[0]], time.monotonic()

    def ran_out(self):
        """The deadline passed. A run over its limit is ended with all its
        processes; returns False when it was a stage, and the sandbox must go."""
        if not self.started:
            self.problems.append("hung while %s: ended after %d s" % (self.stage, self.limit))
            return False
        n = min(self.started, key=self.started.get)
        del self.started[n]
        procs.kill_all(procs.with_env("KIT_RUN", "%s/%d" % (self.mark, n)))
        self._record(n, None, "hung: ended after %d s" % self.limit)
        self.stage, self.since = "ending a run that hung", time.monotonic()
        return True

    def _record(self, n, status, hung=None):
        path = os.path.join(self.runs_dir, str(n), "dravlet.txt")
        record = model.run_record(n, path, self.places.out, status, hung)
        self.records[n] = record
        said = hung or "exit %d, %d/%d ok" % (status, model.passed(record), len(model.CHECKS))
        self.say("wine %s: run %d/%d %s" % (self.wine.label, n, self.count, said))

    def all_records(self):
        """Every run's record, those under way or never started when the sandbox ended included."""
        for n in range(1, self.count + 1):
            if n not in self.records:
                self.records[n] = model.run_record(n, os.path.join(self.runs_dir, str(n), "dravlet.txt"),
                                                   self.places.out, None, started=n in self.started)
        return [self.records[n] for n in range(1, self.count + 1)]


def run_all(wine, count, jobs, places, marker, say, sandboxes, limit):
    """Runs the checker count times under wine, jobs at once, each step within
    limit seconds; returns (the run records, the Wine's own problems).

    say prints a progress line; sandboxes holds the caller's running sandboxes."""
    runs = _Runs(wine, count, places, marker, say, limit)
    os.makedirs(runs.runs_dir)
    os.makedirs(os.path.join(places.out, "logs"), exist_ok=True)
    command = ["sh", RUNS_SH, places.exe, runs.runs_dir, str(count), str(jobs)]
    argv = _sandbox(wine, command, places, marker, {"KIT_RUN": runs.mark})
    with open(os.path.join(places.out, "logs", "wine-%s.log" % wine.label), "wb") as log:
        proc = sandboxes.start(argv, stdout=subprocess.PIPE, stderr=log)
        say("wine %s: preparing its prefix and server" % wine.label)
        lines = procs.Lines(proc.stdout)
        while True:
            line = lines.next(runs.deadline())
            if line is procs.Lines.TIMEOUT:
                if runs.ran_out():
                    continue
                say("wine %s: %s" % (wine.label, runs.problems[-1]))
                break
            if line is None:
                break
            runs.heard(line)
        proc.stdout.close()
        sandboxes.end(proc)  # normally gone already, its server saved and stopped
    if wine.tree is None:
        kit_wine.clean(places.prefix)  # a server ended with its sandbox leaves its folder in the host's /tmp
    return runs.all_records(), runs.problems
