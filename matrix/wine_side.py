"""The checker's side of the matrix: dravlet run again and again under each
Wine, in waves.

Each Wine runs in a sandbox of its own (bubblewrap, a pid namespace of its
own): the system's Wine and a user's Wine with the host as a read-only root,
a release's Wine with that release's tree as root. Where no namespace can be
made (an unprivileged container), a Wine of the host runs without one, in a
process group of its own, its processes found by their marks. The sandbox
runs wine-runs.sh, which keeps one server warm for all the runs through the
kit's wine.sh, takes waves of runs on its standard input and says what it
does, line by line (a Session). When the sandbox ends, or whoever started
it, every process of that Wine ends with it.

Every step has a time limit (context.Context.step_limit): the Wine's
--version, the prefix's preparation, each run, and the server's end after
the last run. A run over its limit is ended with every process that carries
its mark (KIT_RUN) but the Wine's server, which the runs beside it still
use, and recorded as hung; wine-runs.sh then gives the next wave a fresh
server. A run whose processes are all gone when its limit passes has ended,
and its end is waited for a little longer: it is never taken for a hung one.
A step over its limit ends the whole sandbox. When the matrix's deadline
runs out, the runs under way are cut short and those not begun are not run:
neither counts for or against the Wine.

The Wine's prefix and home are not in the report folder: they live in a
folder of their own (kit.wine.cached_prefix), bound into the sandbox.
"""

import os
import subprocess
import time

from kit import procs, sandbox, wine as kit_wine

from . import context as run_context
from . import model

HERE = os.path.dirname(os.path.abspath(__file__))
KIT = os.path.dirname(kit_wine.WINE_SH)
RUNS_SH = os.path.join(HERE, "wine-runs.sh")
IN_SANDBOX = "/tmp/matrix"  # where a tree's sandbox sees what it needs of the host
GRACE = 10  # seconds to wait for the end of a run whose processes are gone

# What the sandbox is doing after each of wine-runs.sh's lines, while no run is under way.
STAGES = {
    "prepare": "preparing its prefix and server",
    "prepared": "waiting for its first run",
    "stop": "restarting its server after a run was ended",
    "stopped": "starting its next run",
    "finish": "letting its server end after the last run",
}


class Wine:
    """One Wine of the matrix: a label, its launcher, the tree it lives in
    (None: the host), and what its launcher said it is when the command line
    was read (None: not asked, or no answer in time)."""

    def __init__(self, label, launcher, tree=None, version=None):
        self.label, self.launcher, self.tree, self.version = label, launcher, tree, version

    def where(self):
        return "host" if self.tree is None else "tree"


class Places:
    """The host folders a Wine's sandbox uses: the report folder (out), the
    folder of its prefix and home (wine; None for a sandbox that needs no
    prefix), and the checker."""

    def __init__(self, out, wine_folder, exe):
        self.out, self.wine, self.exe = out, wine_folder, exe
        self.prefix = os.path.join(wine_folder, "prefix") if wine_folder else None


def _argv(wine, command, places, ctx, extra_env=None):
    """The argument vector for command under wine (the launcher in $WINE),
    with the report folder, the Wine's folder, the checker and the scripts
    reachable: at their own paths with the host as root, under /tmp/matrix in
    a tree; on the host itself where no sandbox can be made."""
    env = {"HOME": "/nonexistent", "KIT_MATRIX": ctx.marker, "WINE": wine.launcher}
    if places.wine:
        env.update(HOME=os.path.join(places.wine, "home"), WINEPREFIX=places.prefix)
    env.update(extra_env or {})
    folders = [places.out] + ([places.wine] if places.wine else [])
    if wine.tree is None:
        if not ctx.namespaces:
            return sandbox.plain_argv(command, env)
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


def version(wine, places, ctx):
    """(what the Wine says with --version or None, the problem or None); the
    answer the launcher gave when the command line was read, if it gave one.
    context.OutOfTime when the matrix's deadline leaves no time to ask, or
    ran out while it was asked."""
    if wine.version:
        return wine.version, None
    try:
        limit = ctx.step_limit()
        done = ctx.sandboxes.run(_argv(wine, kit_wine.version_argv(), places, ctx), timeout=limit)
    except subprocess.TimeoutExpired:
        if ctx.out_of_time():
            raise run_context.OutOfTime()  # cut short by the deadline: no hang of its own
        return None, "%s --version hung: ended after %d s" % (model.shown(wine.launcher), limit)
    except OSError as e:
        return None, "%s --version could not run: %s" % (model.shown(wine.launcher), e)
    said = kit_wine.version_of(done)
    return said, None if said else "%s --version did not run (exit status %d)" % (
        model.shown(wine.launcher), done.status)


class Session:
    """One Wine's sandbox running wine-runs.sh: its prefix prepared once, then
    waves of runs as they are asked for, then its server's end. dead: the
    sandbox has gone (a step hung or failed); problems: the Wine's own."""

    def __init__(self, wine, places, ctx, log):
        self.wine, self.places, self.ctx = wine, places, ctx
        self.mark = "%s/%s" % (ctx.marker, wine.label)  # KIT_RUN of run n: mark/n
        self.runs_dir = os.path.join(places.out, "runs", wine.label)
        os.makedirs(self.runs_dir, exist_ok=True)
        self.problems, self.dead = [], False
        argv = _argv(wine, ["sh", RUNS_SH, places.exe, self.runs_dir], places, ctx, {"KIT_RUN": self.mark})
        self.proc = ctx.sandboxes.start(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log)
        self.lines = procs.Lines(self.proc.stdout)
        self.stage, self.since = STAGES["prepare"], time.monotonic()
        ctx.say("wine %s: preparing its prefix and server (%s)" % (wine.label, model.shown(places.prefix)))
        self._until(lambda words: words == ["prepared"])

    def _stage_deadline(self):
        limit = self.ctx.limit
        return min(self.since + limit, self.ctx.deadline or float("inf"))

    def _heard(self, words):
        """A line of wine-runs.sh outside the runs: a stage, or a failed step."""
        if words[:1] == ["failed"] and len(words) == 3 and words[1] in STAGES:
            self.problems.append("%s failed (exit status %s)" % (STAGES[words[1]], words[2]))
        elif words[:1] and words[0] in STAGES:
            self.stage, self.since = STAGES[words[0]], time.monotonic()

    def _stage_ran_out(self):
        """A stage over its limit is the Wine's problem; one cut short by the
        matrix's deadline is the matrix's (the machine's record says so)."""
        if self.ctx.out_of_time():
            self.ctx.say("wine %s: %s while %s" % (self.wine.label, self.ctx.deadline_words(), self.stage))
        else:
            self.problems.append("hung while %s: ended after %d s" % (self.stage, self.ctx.limit))
            self.ctx.say("wine %s: %s" % (self.wine.label, self.problems[-1]))
        self._end()

    def _end(self):
        self.dead = True
        self.ctx.sandboxes.end(self.proc)

    def _until(self, done):
        """Reads stage lines until done(words) holds; a stage that runs out of
        time, or the end of the output, ends the session."""
        while not self.dead:
            line = self.lines.next(self._stage_deadline())
            if line is procs.Lines.TIMEOUT:
                self._stage_ran_out()
            elif line is None:
                self._end()
            else:
                words = line.split()
                self._heard(words)
                if done(words):
                    return

    def _send(self, text):
        try:
            self.proc.stdin.write(text.encode())
            self.proc.stdin.flush()
        except (BrokenPipeError, OSError):
            self._end()

    def wave(self, first, count):
        """Runs first to first+count-1 at once; their records."""
        wave = _Wave(self, first, count)
        if self.dead:
            return wave.records()
        self._send("wave %d %d\n" % (first, count))
        wave.follow()
        return wave.records()

    def finish(self):
        """Lets the server end after the last run, and the sandbox with it."""
        if not self.dead:
            self._send("finish\n")
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            self._until(lambda words: words == ["finished"])
        self.ctx.sandboxes.end(self.proc)  # normally gone already, its server saved and stopped
        self.proc.stdout.close()
        if self.wine.tree is None:
            kit_wine.clean(self.places.prefix)  # a server that ended with its sandbox leaves its folder in /tmp


class _Wave:
    """The runs of one wave as wine-runs.sh tells of them, each with its own
    limit and its own end."""

    def __init__(self, session, first, count):
        self.session, self.ctx = session, session.ctx
        self.numbers = list(range(first, first + count))
        self.started = {}   # run -> when it started, while it is under way
        self.limits = {}    # run -> when it runs out of time
        self.graced = set()
        self.done = {}      # run -> its record

    def follow(self):
        s = self.session
        while not s.dead:
            line = s.lines.next(self._deadline())
            if line is procs.Lines.TIMEOUT:
                if not self.started:
                    s._stage_ran_out()
                else:
                    self._ran_out()
                continue
            if line is None:
                s._end()
                break
            words = line.split()
            if words[:1] == ["start"] and len(words) == 2 and words[1].isdigit():
                n = int(words[1])
                self.started[n] = time.monotonic()
                self.limits[n] = min(self.started[n] + self.ctx.limit, self.ctx.deadline or float("inf"))
            elif words[:1] == ["run"] and len(words) == 3 and words[1].isdigit():
                n = int(words[1])
                if n in self.started:
                    began = self.started.pop(n)
                    self._record(n, int(words[2]), seconds=time.monotonic() - began)
                s.stage, s.since = STAGES["stopped"], time.monotonic()
            elif words == ["waved"]:
                return
            else:
                s._heard(words)

    def _deadline(self):
        if self.started:
            return min(self.limits.values())
        return self.session._stage_deadline()

    def _processes(self, n):
        """The processes of run n, but a Wine server that a run started: the runs
        beside it use it, and the wave's end restarts it."""
        return [pid for pid in procs.with_env("KIT_RUN", "%s/%d" % (self.session.mark, n))
                if not procs.command_name(pid).startswith("wineserver")]

    def _ran_out(self):
        """The oldest limit passed: the run is cut short by the deadline, ended as
        hung, or, with no process left, waited for a little longer."""
        n = min(self.limits, key=self.limits.get)
        left = self._processes(n)
        if not left and n not in self.graced and not self.ctx.out_of_time():
            self.graced.add(n)
            self.limits[n] = time.monotonic() + GRACE
            return
        procs.kill_all(left)
        began = self.started.pop(n)
        del self.limits[n]
        if self.ctx.out_of_time():
            self._record(n, None, cut="cut short: %s" % self.ctx.deadline_words())
            return
        if left:
            self._record(n, None, hung="hung: ended after %d s" % self.ctx.limit)
        else:
            self._record(n, None, seconds=time.monotonic() - began)  # gone, but never said so
        self.session.stage, self.session.since = "ending a run that hung", time.monotonic()

    def _record(self, n, status, hung=None, cut=None, seconds=None):
        s = self.session
        path = os.path.join(s.runs_dir, str(n), "dravlet.txt")
        record = model.run_record(n, path, s.places.out, status, hung, seconds=seconds, cut=cut)
        self.done[n] = record
        said = cut or hung or "exit %s, %d/%d ok" % (status, record.passed(), len(model.CHECKS))
        self.ctx.say("wine %s: run %d %s" % (s.wine.label, n, said))

    def records(self):
        """Every run's record; those under way or never started when the
        sandbox ended, or the deadline came, included."""
        for n in self.numbers:
            if n in self.done:
                continue
            path = os.path.join(self.session.runs_dir, str(n), "dravlet.txt")
            cut = None
            if self.ctx.out_of_time():
                cut = ("cut short: " if n in self.started else "not run: ") + self.ctx.deadline_words()
            self.done[n] = model.run_record(n, path, self.session.places.out, None, started=n in self.started,
                                            cut=cut)
        return [self.done[n] for n in self.numbers]


def run_fixed(wine, count, places, ctx):
    """Runs the checker count times under wine, ctx.jobs at once; returns
    (the run records, the Wine's own problems, the seconds it all took)."""
    began = time.monotonic()
    os.makedirs(os.path.join(places.out, "logs"), exist_ok=True)
    records = []
    with open(os.path.join(places.out, "logs", "wine-%s.log" % wine.label), "ab") as log:
        session = Session(wine, places, ctx, log)
        first = 1
        while first <= count:
            wave = min(ctx.jobs, count - first + 1)
            if ctx.out_of_time():
                records += _not_run(session, first, count)
                break
            records += session.wave(first, wave)
            first += wave
        session.finish()
    return records, session.problems, time.monotonic() - began


def _not_run(session, first, last):
    """Records of the runs first to last that the deadline left unmade."""
    return [model.run_record(n, os.path.join(session.runs_dir, str(n), "dravlet.txt"), session.places.out, None,
                             started=False, cut="not run: " + session.ctx.deadline_words())
            for n in range(first, last + 1)]

