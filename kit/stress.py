"""Load conditions for a command's processes, so that an intermittent fault
that hides in a window a thread is rarely kept off the processor in shows
sooner. A condition applies to every process the command starts, and to
nothing else; it is undone when the command's use of it ends, however it
ends (the command's end, Ctrl-C, a deadline, a hang):

    one-core    every process on one CPU (the highest-numbered one allowed)
    crowd=N     N CPU-bound processes beside them, on the same CPUs, for as
                long as they run (1 to 64)
    quota=P     a CPU quota of P % of one core (1 to 100), by a cgroup of its
                own: cgroup v2's cpu.max, else v1's cpu.cfs_quota_us; refused
                where the kit may not make one (not root, no cpu controller)
    chaos       at random moments one thread of the command's processes,
                chosen at random, is kept off the processor for a random span
                on a doubling ladder (1 ms to about 1 s): made SCHED_IDLE, all
                of them on one CPU with a CPU-bound process beside it; the
                spans starve at most a fifth of the time; the draws come from
                a seed, given or drawn, which the record keeps

    python3 -m kit.stress COND[,COND...] [--seed N] -- COMMAND [ARG...]

runs COMMAND under the conditions and exits with its status (one line and
exit status 2 for conditions that cannot be read or had here).
"""

import contextlib
import os
import random
import re
import signal
import subprocess
import sys
import threading

from kit import cli, procs

CROWD_MOST = 64
CHAOS_SHORTEST_MS = 1
CHAOS_STEPS = 11        # 1 ms to 1024 ms
CHAOS_SHARE = 0.2       # of the time, at most, a thread is kept off the processor
# The marker the processes under a condition carry in their environment, so
# that chaos finds their threads and nothing else.
MARK = "KIT_STRESS"
# Where the cgroups are mounted: KIT_CGROUP_ROOT, or the system's.
_CGROUP = os.environ.get("KIT_CGROUP_ROOT") or "/sys/fs/cgroup"  # another, for a test of its own
_FORM = re.compile(r"(one-core|chaos)|(crowd|quota)=([0-9]+)")
# The grammar in a word, for a command's help and its refusals.
CONDITIONS = "one-core, crowd=N, quota=P, chaos"


class Refused(ValueError):
    """Conditions that cannot be read, or had here; the message says which and why."""


class Condition:
    """One load condition: its name ("one-core", "crowd", "quota", "chaos")
    and value (crowd's N, quota's P, else None)."""

    def __init__(self, name, value=None):
        self.name, self.value = name, value

    def __str__(self):
        return self.name if self.value is None else "%s=%d" % (self.name, self.value)

    @property
    def slug(self):
        """The condition as part of a name by the kit's rule: "one-core", "crowd-2"."""
        return self.name if self.value is None else "%s-%d" % (self.name, self.value)


def parse(text):
    """The conditions of "COND[,COND...]" in order; Refused for an unknown one,
    a malformed value, one given twice."""
    found = []
    for word in text.split(","):
        word = word.strip()
        m = _FORM.fullmatch(word)
        if not m:
            raise Refused("no load condition %r (there are %s)" % (word, CONDITIONS))
        if m.group(1):
            one = Condition(m.group(1))
        else:
            value = int(m.group(3))
            most = CROWD_MOST if m.group(2) == "crowd" else 100
            if not 1 <= value <= most:
                raise Refused("%s needs a whole number from 1 to %d, not %s" % (m.group(2), most, m.group(3)))
            one = Condition(m.group(2), value)
        if any(c.name == one.name for c in found):
            raise Refused("the load condition %s is given twice" % one.name)
        found.append(one)
    return found


def is_one(text):
    """Whether text is one load condition as it is written (str(Condition))."""
    try:
        found = parse(text)
    except Refused:
        return False
    return len(found) == 1 and str(found[0]) == text


def _cpu_controller():
    """(the folder new cgroups of the cpu controller go in, "v2" or "v1"), or
    (None, why) where there is none this process may use."""
    if os.geteuid() != 0:
        return None, "not root"
    controllers = os.path.join(_CGROUP, "cgroup.controllers")
    if os.path.exists(controllers):
        with open(controllers) as f:
            if "cpu" in f.read().split():
                return _CGROUP, "v2"
    v1 = os.path.join(_CGROUP, "cpu")
    if os.path.exists(os.path.join(v1, "cpu.cfs_quota_us")) and os.access(v1, os.W_OK):
        return v1, "v1"
    return None, "no cgroup cpu controller that may be written"


def refusal(condition):
    """Why the condition cannot be had here, or None."""
    if condition.name == "quota":
        folder, said = _cpu_controller()
        if folder is None:
            return "quota=%d: cannot make a CPU quota here (%s): it needs root and a cgroup cpu controller" % (
                condition.value, said)
    return None


def remove_leftovers():
    """The quota groups of kit processes that are gone (one killed outright cannot remove its
    own), removed with what is left in them, which the kit started: the paths removed. Any
    command of the kit may call it; nothing where no cgroup may be made."""
    folder, _ = _cpu_controller()
    removed = []
    for name in os.listdir(folder) if folder else []:
        m = re.fullmatch(r"kit-stress-(\d+)-\d+", name)
        if m and not procs.alive(int(m.group(1))):
            group = os.path.join(folder, name)
            members = _members_of(group)
            procs.kill_all(members)
            procs.until(lambda: not _members_of(group), 10, 0.1)
            try:
                os.rmdir(group)
                removed.append(group)
            except OSError:
                pass  # a member that will not end: the next command tries again
    return removed


def _members_of(group):
    try:
        with open(os.path.join(group, "cgroup.procs")) as f:
            return [int(pid) for pid in f.read().split()]
    except (OSError, ValueError):
        return []


def groups_left(makers=None):
    """The cgroups of the kit's quotas that still exist (of those made by a process among
    makers, else of any): none once every condition is undone."""
    folder, _ = _cpu_controller()
    if folder is None:
        return []
    found = []
    for name in os.listdir(folder):
        m = re.fullmatch(r"kit-stress-(\d+)-\d+", name)
        if name.startswith("kit-stress-") and (makers is None or (m and int(m.group(1)) in makers)):
            found.append(os.path.join(folder, name))
    return sorted(found)


class Applied:
    """A set of conditions in force for one command: wrap() its argument vector
    before it starts, start() once it has, end() when its use is over (also
    on an interruption: each step is undone whatever the others did). record
    says how each was applied: the CPUs, the quota, the crowd, the seed."""

    def __init__(self, conditions, seed=None, env=None):
        self.conditions = {c.name: c for c in conditions}
        self.mark = "%d-%d" % (os.getpid(), id(self))
        self.env = dict(env or {}, **{MARK: self.mark})
        self.cpus = None
        self.group = None
        self.crowd = []
        self.chaos = None
        self.record = {"conditions": [str(c) for c in conditions]}
        if "one-core" in self.conditions or "chaos" in self.conditions:
            self.cpus = str(max(os.sched_getaffinity(0)))
            self.record["cpus"] = self.cpus
        if "quota" in self.conditions:
            self.record["quota_percent"] = self.conditions["quota"].value
        crowd = self.conditions["crowd"].value if "crowd" in self.conditions else 0
        if "chaos" in self.conditions:
            crowd = max(crowd, 1)  # the busy process beside the starved thread
            self.seed = random.SystemRandom().randrange(2 ** 32) if seed is None else seed
            self.record["seed"] = self.seed
        self.crowd_size = crowd
        if crowd:
            self.record["crowd"] = crowd

    def wrap(self, argv):
        """The argument vector under the conditions: on the CPU chosen, joining
        the quota's cgroup first (made here)."""
        if "quota" in self.conditions:
            folder, version = _cpu_controller()
            if folder is None:
                raise Refused(refusal(self.conditions["quota"]))
            remove_leftovers()
            self.group = os.path.join(folder, "kit-stress-%s" % self.mark)
            os.makedirs(self.group)
            self.record["cgroup"] = version
            quota = self.conditions["quota"].value * 1000
            if version == "v2":
                self._write("cpu.max", "%d 100000" % quota)
            else:
                self._write("cpu.cfs_period_us", "100000")
                self._write("cpu.cfs_quota_us", "%d" % quota)
            argv = ["sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', self.group] + list(argv)
        if self.cpus is not None:
            argv = ["taskset", "-c", self.cpus] + list(argv)
        return argv

    def _write(self, name, text):
        with open(os.path.join(self.group, name), "w") as f:
            f.write(text)

    def start(self):
        """The crowd beside the command, and chaos among its threads."""
        cpus = self.cpus or ",".join(str(c) for c in sorted(os.sched_getaffinity(0)))
        for _ in range(self.crowd_size):
            self.crowd.append(subprocess.Popen(
                ["taskset", "-c", cpus, "sh", "-c", "while :; do :; done"], stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
                env=dict(os.environ, **self.env), preexec_fn=procs.bound_to_parent()))
        if "chaos" in self.conditions:
            self.chaos = _Chaos(self.mark, self.seed)
            self.chaos.start()

    def end(self):
        """Every condition undone: chaos stopped and every thread it changed
        given back its scheduling, the crowd ended, the quota's cgroup emptied
        and removed."""
        if self.chaos is not None:
            self.chaos.stop()
        for proc in self.crowd:
            procs.end(proc, grace=1.0, group=True)
        self.crowd = []
        if self.group is not None and os.path.isdir(self.group):
            procs.kill_all(_members_of(self.group))  # what the command left behind in it
            procs.until(lambda: not _members_of(self.group), 10, 0.1)
            try:
                os.rmdir(self.group)
            except OSError:
                pass
        self.group = None


class _Chaos(threading.Thread):
    """Keeps one thread at a time, chosen at random among the marked
    processes', off the processor (SCHED_IDLE) for a span of the ladder, then
    gives it back; waits so that the spans are at most CHAOS_SHARE of the time."""

    def __init__(self, mark, seed):
        super().__init__(daemon=True)
        self.mark, self.draw = mark, random.Random(seed)
        self.stopping = threading.Event()
        self.changed = set()
        self.lock = threading.Lock()

    def _threads(self):
        found = []
        for pid in procs.with_env(MARK, self.mark):
            try:
                found += [int(tid) for tid in os.listdir("/proc/%d/task" % pid)]
            except OSError:
                pass
        return found

    def _set(self, tid, policy):
        try:
            os.sched_setscheduler(tid, policy, os.sched_param(0))
            return True
        except OSError:
            return False  # gone meanwhile

    def run(self):
        while not self.stopping.is_set():
            span = CHAOS_SHORTEST_MS * 2 ** self.draw.randrange(CHAOS_STEPS) / 1000.0
            threads = self._threads()
            if threads:
                tid = self.draw.choice(threads)
                with self.lock:
                    if self._set(tid, os.SCHED_IDLE):
                        self.changed.add(tid)
                self.stopping.wait(span)
                with self.lock:
                    self._set(tid, os.SCHED_OTHER)
                    self.changed.discard(tid)
            # The next draw no sooner than four spans on: at most a fifth of the time starved.
            self.stopping.wait(span * (1 / CHAOS_SHARE - 1) * (1 + self.draw.random()))

    def stop(self):
        self.stopping.set()
        self.join(5)
        with self.lock:
            for tid in self.changed:
                self._set(tid, os.SCHED_OTHER)
            self.changed.clear()


def changed_threads(mark=None, pids=None):
    """Threads of marked processes (of this mark, or any; among pids, else all) that are still
    kept off the processor: none once chaos is undone."""
    found = []
    for pid in procs.with_env(MARK, mark or "", prefix=mark is None, pids=pids):
        try:
            for tid in os.listdir("/proc/%d/task" % pid):
                if os.sched_getscheduler(int(tid)) == os.SCHED_IDLE:
                    found.append(int(tid))
        except OSError:
            pass
    return found


@contextlib.contextmanager
def applied(conditions, seed=None, env=None):
    """Applied conditions for a with-block, undone at its end however it ends."""
    state = Applied(conditions, seed, env)
    try:
        yield state
    finally:
        state.end()


def main(argv):
    parser = cli.parser("stress", "python3 -m kit.stress COND[,COND...] [--seed N] -- COMMAND [ARG...]", __doc__)
    parser.add_argument("conditions")
    parser.add_argument("--seed", type=int)
    split = argv.index("--") if "--" in argv else len(argv)
    args = parser.parse_args(argv[1:split])
    command = argv[split + 1:]
    if not command:
        parser.error("no COMMAND after --")
    try:
        conditions = parse(args.conditions)
        why = next((refusal(c) for c in conditions if refusal(c)), None)
        if why:
            raise Refused(why)
    except Refused as e:
        parser.error(str(e))
    def interrupted(signum, _frame):
        raise KeyboardInterrupt(signum)
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, interrupted)
    with applied(conditions, args.seed) as state:
        print("stress: %s" % state.record, file=sys.stderr, flush=True)
        proc = subprocess.Popen(state.wrap(command), env=dict(os.environ, **state.env), start_new_session=True)
        state.start()
        try:
            return proc.wait()
        except KeyboardInterrupt as e:
            procs.end(proc, grace=2.0, group=True)
            return 128 + (e.args[0] if e.args else signal.SIGINT)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
