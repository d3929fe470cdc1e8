"""The checker's side of the matrix: dravlet run again and again under each
Wine, in waves, and after the checker in each run the probes' program, in
the run's folder and prefix.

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

import contextlib
import os
import signal
import subprocess
import time

from kit import procs, results, sandbox, stress as kit_stress, wine as kit_wine

from ..records import model

HERE = os.path.dirname(os.path.abspath(__file__))
KIT = os.path.dirname(kit_wine.WINE_SH)
RUNS_SH = os.path.join(HERE, "wine-runs.sh")
IN_SANDBOX = "/tmp/matrix"  # where a tree's sandbox sees what it needs of the host
GRACE = 10  # seconds to wait for the end of a run whose processes are gone
# Seconds a Wine's prefix and server may take to be prepared: a new prefix takes about a minute
# here, several on a starved machine; a run's own limit (--run-timeout) is for runs.
PREPARE_LIMIT = 1200

# What the sandbox is doing after each of wine-runs.sh's lines, while no run is under way.
STAGES = {
    "prepare": "preparing its prefix and server",
    "prepared": "waiting for its first run",
    "stop": "restarting its server after a run was ended",
    "stopped": "starting its next run",
    "finish": "letting its server end after the last run",
}


class Wine:
    """One Wine of the matrix: a label, its launcher, the release whose tree
    it comes from (None: the host's, or the user's own), the tree it lives in
    once made (None: the host), and what its launcher said it is when the
    command line was read (None: not asked, or no answer in time)."""

    def __init__(self, label, launcher, suite=None, version=None, condition=None, seed=None):
        self.label, self.launcher, self.suite, self.version = label, launcher, suite, version
        self.tree = None
        # Under a load condition (kit.stress), a column of its own: "bookworm.one-core".
        self.condition, self.seed, self.applied = condition, seed, None
        self.build = None  # the name --build gave its build, for the history

    def where(self):
        return "host" if self.tree is None else "tree"

    def under(self, condition, seed=None):
        """The same Wine, as the column of its runs under the condition."""
        other = Wine("%s.%s" % (self.label, condition.slug), self.launcher, self.suite, self.version, condition, seed)
        other.tree, other.build = self.tree, self.build
        return other

    def condition_record(self):
        """How the Wine's load condition was applied, for the report (None: plain runs)."""
        if self.condition is None:
            return None
        applied = self.applied or {}
        return model.Stress(condition=str(self.condition), cpus=applied.get("cpus"),
                            quota_percent=applied.get("quota_percent"), crowd=applied.get("crowd"),
                            seed=applied.get("seed"), applied=self.applied is not None)


def entry(machine, one, version, *, runs, records, problems, decisions=None, seconds=None):
    """The Wine's entry in the report, from its runs' records."""
    return model.WineEntry(machine=machine, label=one.label, launcher=model.shown(one.launcher), where=one.where(),
                           version=version, runs=runs, problems=list(problems), run_results=list(records),
                           skipped=None, decisions=dict(decisions or {}), seconds=seconds,
                           stress=one.condition_record(), build=one.build)


def skipped(machine, one, reason):
    """The entry of a Wine that could not run."""
    return model.WineEntry(machine=machine, label=one.label, launcher=model.shown(one.launcher), where=one.where(),
                           version=None, runs=0, problems=[], run_results=[], skipped=reason,
                           stress=one.condition_record(), build=one.build)


def not_run(machine, one, ctx):
    """The entry of a Wine that the matrix's deadline left unbegun."""
    return skipped(machine, one, "not run: " + ctx.deadline_words())


def run_file(runs_dir, n, program=results.CHECKER):
    """Where run n leaves a program's result file, under its Wine's runs
    folder (out/runs/<label>): each program writes it in the folder it
    starts in, the run's."""
    return os.path.join(runs_dir, str(n), program.file)


def probes_part(path, out, status, hung=None):
    """The probes' part of a run, from their result file at path and their exit status (None:
    they did not end by themselves; hung says how they were ended)."""
    said = results.read(path, status, results.PROBER)
    problems = [hung] if hung else (["the probes did not finish"] if status is None else said.problems)
    return model.ProbesRun.of_file(said, status=status, hung=hung, problems=problems,
                                   file=os.path.relpath(path, out) if os.path.exists(path) else None)


_SIGNALS = {int(s): s.name for s in signal.Signals}


def run_record(n, path, out, status, hung=None, started=True, seconds=None, cut=None, probes=None):
    """Run n's record, from its result file at path (read once) and its exit
    status: None when it did not end by itself, because it hung (hung says
    how it was ended), it was under way when its Wine's sandbox ended, or it
    never started (started False); cut says why the matrix itself stopped it
    or never ran it (its deadline): such a run counts for nothing. probes:
    the probes' part, where they ran after the checker."""
    run = results.read(path, status)
    if cut is not None:
        problems = []
    elif hung is not None:
        problems = [hung]
    elif not started:
        problems = ["never started: the Wine had stopped (see its own problems)"]
    elif status is None:
        problems = ["the run did not finish"]
    elif status > 128 and status - 128 in _SIGNALS:
        # No count of failures reaches this: the run was ended from outside.
        problems = ["ended by %s from outside: exit status %d" % (_SIGNALS[status - 128], status)] + run.problems
    else:
        problems = run.problems
    return model.RunRecord.of_file(run, run=n, status=status, hung=hung, problems=problems, seconds=seconds,
                                   cut=cut, file=os.path.relpath(path, out) if os.path.exists(path) else None,
                                   probes=probes if cut is None else None)


class Places:
    """The host folders a Wine's sandbox uses: the report folder (out), the
    folder of its prefix and home (wine; None for a sandbox that needs no
    prefix), the checker and the probes' program (None: none)."""

    def __init__(self, out, wine_folder, exe, probes=None):
        self.out, self.wine, self.exe, self.probes = out, wine_folder, exe, probes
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
                (HERE, IN_SANDBOX + "/matrix/runners")]
    if places.probes:
        readable.append((places.probes, IN_SANDBOX + "/bin/" + os.path.basename(places.probes)))

    def inside(text):
        for host, there in sorted(writable + readable, key=lambda p: -len(p[0])):
            if text == host or text.startswith(host + "/"):
                return there + text[len(host):]
        return text
    return sandbox.argv(wine.tree, [inside(c) for c in command], bind=writable, ro_bind=readable,
                        env={k: inside(v) for k, v in env.items()})


def version(wine, ctx):
    """(what the Wine says with --version or None, the problem or None); the
    answer the launcher gave when the command line was read, if it gave one.
    context.OutOfTime when the matrix's deadline leaves no time to ask, or
    ran out while it was asked."""
    if wine.version:
        return wine.version, None
    try:
        limit = ctx.step_limit()
        done = ctx.sandboxes.run(_argv(wine, kit_wine.version_argv(), Places(ctx.out, None, ctx.exe), ctx),
                                 timeout=limit)
    except subprocess.TimeoutExpired:
        ctx.in_time()  # cut short by the deadline: no hang of its own
        return None, "%s --version hung: ended after %d s" % (model.shown(wine.launcher), limit)
    except OSError as e:
        return None, "%s --version could not run: %s" % (model.shown(wine.launcher), e)
    said = kit_wine.version_of(done)
    return said, None if said else "%s --version did not run (exit status %d)" % (
        model.shown(wine.launcher), done.status)


class Session:
    """One Wine's sandbox running wine-runs.sh: its prefix prepared once, then
    waves of runs as they are asked for, then its server's end; the one
    reader of wine-runs.sh's lines, and the one keeper of its runs. dead: the
    sandbox has gone (a step hung or failed); problems: the Wine's own.

    While runs are under way each has its own limit, and the oldest limit is
    what the next line is waited for; otherwise the stage's."""

    def __init__(self, wine, places, ctx, log):
        self.wine, self.places, self.ctx = wine, places, ctx
        self.mark = "%s/%s" % (ctx.marker, wine.label)  # KIT_RUN of run n: mark/n
        self.runs_dir = os.path.join(places.out, results.RUNS_FOLDER, wine.label)
        os.makedirs(self.runs_dir, exist_ok=True)
        self.problems, self.dead, self.finished = [], False, False
        self.started = {}   # run -> when it started, while it is under way
        self.limits = {}    # run -> when it runs out of time
        self.checked = {}   # run -> its checker's exit status, once the checker ended and the probes run
        self.graced = set()
        self.done = {}      # run -> its record
        self.stress = None
        extra = {"KIT_RUN": self.mark}
        if wine.condition is not None:
            # Every process of the sandbox under the condition: the checker, its child, the
            # launcher's and the server of the run's prefix.
            self.stress = kit_stress.Applied([wine.condition], wine.seed, env={"KIT_MATRIX": ctx.marker})
            ctx.stresses.append(self.stress)
            extra.update(self.stress.env)
        argv = _argv(wine, ["sh", RUNS_SH, places.exe, self.runs_dir] + ([places.probes] if places.probes else []),
                     places, ctx, extra)
        if self.stress is not None:
            argv = self.stress.wrap(argv)
            wine.applied = self.stress.record
            ctx.say("wine %s: under %s (%s)" % (wine.label, wine.condition, ", ".join(
                "%s %s" % item for item in self.stress.record.items() if item[0] != "conditions")))
        self.proc = ctx.sandboxes.start(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log)
        if self.stress is not None:
            self.stress.start()
        self.lines = procs.Lines(self.proc.stdout)
        self._stage("prepare")
        if places.wine and not os.path.exists(os.path.join(places.wine, kit_wine.MADE)):
            ctx.say("wine %s: its prefix is new: about 700 MB and a minute or more to make" % wine.label)
        ctx.say("wine %s: preparing its prefix and server (%s)" % (wine.label, model.shown(places.prefix)))
        began = time.monotonic()
        self._follow(lambda words: words == ["prepared"])
        if not self.dead:
            kit_wine.mark_made(places.wine)  # a prefix cut short is never taken for a made one
            took = time.monotonic() - began
            if took > ctx.limit:
                ctx.say("wine %s: its prefix and server took %d s to prepare, longer than a run may take (%d s): "
                        "slow, but made" % (wine.label, took, ctx.limit))

    def _stage(self, word, what=None):
        self.stage, self.since = what or STAGES[word], time.monotonic()
        self.stage_limit = PREPARE_LIMIT if word == "prepare" else None

    def _deadline(self):
        """When the next line is due: the oldest run's limit while runs are under
        way, the stage's otherwise (a prefix's preparation has a limit of its
        own, longer than a run's); never past the matrix's deadline."""
        if self.started:
            return min(self.limits.values())
        return self.ctx.due(self.since, self.stage_limit)

    def _follow(self, done):
        """Reads wine-runs.sh's lines until done(words) holds, keeping the runs'
        records as they start and end; a limit that passes ends a run or, in a
        stage, the session; the end of the output ends the session."""
        while not self.dead:
            line = self.lines.next(self._deadline())
            if line is procs.Lines.TIMEOUT:
                if self.started:
                    self._run_ran_out()
                else:
                    self._stage_ran_out()
                continue
            if line is None:
                self._end()
                return
            words = line.split()
            if words[:1] == ["start"] and len(words) == 2 and words[1].isdigit():
                n = int(words[1])
                self.started[n] = time.monotonic()
                self.limits[n] = self.ctx.due(self.started[n])
            elif words[:1] == ["run"] and len(words) == 3 and words[1].isdigit() and self.places.probes:
                if int(words[1]) in self.started:
                    self.checked[int(words[1])] = int(words[2])
            elif words[:1] in (["run"], ["probed"]) and len(words) == 3 and words[1].isdigit():
                n = int(words[1])
                if n in self.started:
                    began = self.started.pop(n)
                    del self.limits[n]
                    if words[0] == "probed":
                        self._record(n, self.checked.pop(n), seconds=time.monotonic() - began,
                                     probes=probes_part(run_file(self.runs_dir, n, results.PROBER), self.places.out,
                                                        int(words[2])))
                    else:
                        self._record(n, int(words[2]), seconds=time.monotonic() - began)
                self._stage("stopped")
            elif words[:1] == ["failed"] and len(words) == 3 and words[1] in STAGES:
                self.problems.append("%s failed (exit status %s)" % (STAGES[words[1]], words[2]))
            elif words[:1] and words[0] in STAGES:
                self._stage(words[0])
            if done(words):
                return

    def _stage_ran_out(self):
        """A stage over its limit is the Wine's problem; one cut short by the
        matrix's deadline is the matrix's (the machine's record says so)."""
        if self.ctx.out_of_time():
            self.ctx.say("wine %s: %s while %s" % (self.wine.label, self.ctx.deadline_words(), self.stage))
        else:
            self.problems.append("hung while %s: ended after %d s" % (self.stage, self.stage_limit or self.ctx.limit))
            self.ctx.say("wine %s: %s" % (self.wine.label, self.problems[-1]))
        self._end()

    def _run_processes(self, n):
        """The processes of run n, but a Wine server that a run started: the runs
        beside it use it, and the wave's end restarts it."""
        return [pid for pid in procs.with_env("KIT_RUN", "%s/%d" % (self.mark, n))
                if not procs.command_name(pid).startswith("wineserver")]

    def _run_ran_out(self):
        """The oldest limit passed: the run is cut short by the deadline, ended as
        hung, or, with no process left, waited for a little longer."""
        n = min(self.limits, key=self.limits.get)
        left = self._run_processes(n)
        if not left and n not in self.graced and not self.ctx.out_of_time():
            self.graced.add(n)
            self.limits[n] = time.monotonic() + GRACE
            return
        procs.kill_all(left)
        began = self.started.pop(n)
        del self.limits[n]
        if self.ctx.out_of_time():
            self.checked.pop(n, None)
            self._record(n, None, cut="cut short: %s" % self.ctx.deadline_words())
            return
        hung = "hung: ended after %d s" % self.ctx.limit if left else None
        if n in self.checked:
            # The checker had ended: the probes are what hung, or went without a word.
            self._record(n, self.checked.pop(n), seconds=time.monotonic() - began,
                         probes=probes_part(run_file(self.runs_dir, n, results.PROBER), self.places.out, None, hung))
        elif left:
            self._record(n, None, hung=hung)
        else:
            self._record(n, None, seconds=time.monotonic() - began)  # gone, but never said so
        self._stage(None, "ending a run that hung")

    def _record(self, n, status, hung=None, cut=None, seconds=None, probes=None):
        record = run_record(n, run_file(self.runs_dir, n), self.places.out, status, hung, seconds=seconds, cut=cut,
                            probes=probes)
        self.done[n] = record
        said = cut or hung or "exit %s, %d/%d ok" % (status, record.passed(), len(model.CHECKS))
        if record.failures and not cut:
            said += ", failed %s" % ", ".join(sorted(record.failures))
        elif record.problems and not cut and not hung:
            said += ": %s" % record.problems[0]
        if record.probes is not None:
            p = record.probes
            said += "; probes %s" % (p.hung or "exit %s, %d/%d ok" % (p.status, p.passed(), len(model.PROBES)))
            if p.failures:
                said += ", failed %s" % ", ".join(sorted(p.failures))
            elif p.problems and not p.hung:
                said += ": %s" % p.problems[0]
        self.ctx.say("wine %s: run %d %s" % (self.wine.label, n, said))

    def _end(self):
        self.dead = True
        self.ctx.sandboxes.end(self.proc)
        self._unstress()

    def _unstress(self):
        """The load condition undone: its crowd, its chaos, its quota's group."""
        if self.stress is not None:
            self.stress.end()

    def _send(self, text):
        try:
            self.proc.stdin.write(text.encode())
            self.proc.stdin.flush()
        except (BrokenPipeError, OSError):
            self._end()

    def wave(self, first, count):
        """Runs first to first+count-1 at once; their records, those under way
        or never started when the sandbox ended, or the deadline came, included."""
        numbers = range(first, first + count)
        if not self.dead:
            self._send("wave %d %d\n" % (first, count))
            self._follow(lambda words: words == ["waved"])
        for n in numbers:
            if n not in self.done:
                cut = None
                if self.ctx.out_of_time():
                    cut = ("cut short: " if n in self.started else "not run: ") + self.ctx.deadline_words()
                checked = self.checked.pop(n, None)
                probes = probes_part(run_file(self.runs_dir, n, results.PROBER), self.places.out, None) \
                    if checked is not None else None
                self.done[n] = run_record(n, run_file(self.runs_dir, n), self.places.out, checked,
                                          started=n in self.started, cut=cut, probes=probes)
        self.started.clear()
        self.limits.clear()
        self.checked.clear()
        return [self.done[n] for n in numbers]

    def not_run(self, first, last):
        """Records of the runs first to last that the deadline left unmade."""
        return [run_record(n, run_file(self.runs_dir, n), self.places.out, None, started=False,
                           cut="not run: " + self.ctx.deadline_words()) for n in range(first, last + 1)]

    def finish(self):
        """Lets the server end after the last run, and the sandbox with it; once."""
        if self.finished:
            return
        self.finished = True
        if not self.dead:
            self._send("finish\n")
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            self._follow(lambda words: words == ["finished"])
        self.ctx.sandboxes.end(self.proc)  # normally gone already, its server saved and stopped
        self._unstress()
        self.proc.stdout.close()
        if self.wine.tree is None:
            kit_wine.clean(self.places.prefix)  # a server that ended with its sandbox leaves its folder in /tmp


@contextlib.contextmanager
def opened(wine, version, ctx):
    """The Wine's Session, in the prefix leased for its version (ctx.prefixes),
    its output to logs/wine-LABEL.log: what a run of the matrix, until sure and
    decide share; each keeps only its own rule for when to stop. The session is
    finished when the block ends; an interruption ends its sandbox instead."""
    os.makedirs(os.path.join(ctx.out, results.LOGS_FOLDER), exist_ok=True)
    with ctx.prefixes.lease(wine, version) as folder, \
            open(os.path.join(ctx.out, results.LOGS_FOLDER, "wine-%s.log" % wine.label), "ab") as log:
        session = Session(wine, Places(ctx.out, folder, ctx.exe, ctx.probes), ctx, log)
        yield session
        session.finish()


def run_fixed(wine, version, count, ctx):
    """Runs the checker count times under wine, ctx.jobs at once; returns
    (the run records, the Wine's own problems, the seconds it all took)."""
    began = time.monotonic()
    records = []
    with opened(wine, version, ctx) as session:
        first = 1
        while first <= count:
            wave = min(ctx.jobs, count - first + 1)
            if ctx.out_of_time():
                records += session.not_run(first, count)
                break
            records += session.wave(first, wave)
            first += wave
    return records, session.problems, time.monotonic() - began
