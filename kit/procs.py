"""Processes: run one and keep what it printed; end one, or its whole group,
with a grace period; find processes by a marker in their environment; tie a
child's life to its parent's."""

import ctypes
import os
import select
import signal
import subprocess
import sys
import time

GRACE = 5.0  # seconds between SIGTERM and SIGKILL
PR_SET_PDEATHSIG = 1


class Result:
    """What a finished program printed, its exit status and how long it took."""

    def __init__(self, stdout, stderr, status, seconds):
        self.stdout, self.stderr, self.status, self.seconds = stdout, stderr, status, seconds


def run(argv, env=None, timeout=30.0, cwd=None, group=False):
    """Runs argv with no input and returns its Result (output decoded as UTF-8).
    On a time-out, subprocess.TimeoutExpired, with argv ended; with group set,
    argv runs in a process group of its own, which is ended whole (a wrapper
    script and what it started)."""
    start = time.monotonic()
    if not group:
        proc = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=timeout, cwd=cwd)
        return Result(proc.stdout.decode("utf-8", "replace"), proc.stderr.decode("utf-8", "replace"),
                      proc.returncode, time.monotonic() - start)
    with subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          cwd=cwd, start_new_session=True) as proc:
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            end(proc, grace=0.5, group=True)
            raise
    return Result(out.decode("utf-8", "replace"), err.decode("utf-8", "replace"), proc.returncode,
                  time.monotonic() - start)


def measured(argv):
    """(exit status, peak memory in MiB, seconds) of argv, its output let go, run under a
    process of its own whose children's peak resident set is argv's (a bench's figure)."""
    began = time.monotonic()
    child = subprocess.Popen([sys.executable, "-c", "import resource, subprocess, sys; "
                              "status = subprocess.run(sys.argv[1:], stdin=subprocess.DEVNULL, "
                              "stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode; "
                              "print(status, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)"] + list(argv),
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
    said = child.communicate()[0].split()
    return int(said[0]), int(said[1]) / 1024.0, time.monotonic() - began


class Lines:
    """The lines of a pipe, each waited for no longer than a deadline.

        lines = Lines(proc.stdout)
        line = lines.next(deadline)   # a line (str), None at the end of the
                                      # output, or TIMEOUT
    """

    TIMEOUT = object()

    def __init__(self, pipe):
        self.fd, self.buffer, self.ended = pipe.fileno(), b"", False

    def next(self, deadline):
        """The next line without its line feed; deadline is time.monotonic()'s.
        What is in the pipe already is read first, however late it is: a line
        that came before the deadline is never taken for a time-out."""
        while b"\n" not in self.buffer and not self.ended:
            left = max(0.0, deadline - time.monotonic())
            if not select.select([self.fd], [], [], left)[0]:
                return Lines.TIMEOUT
            chunk = os.read(self.fd, 65536)
            self.buffer += chunk
            self.ended = not chunk
        if not self.buffer:
            return None
        line, _, self.buffer = self.buffer.partition(b"\n")
        return line.decode("utf-8", "replace")


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def until(condition, seconds, step=0.01):
    """Whether condition() holds within seconds, asked every step seconds (the
    things waited for here come within milliseconds: poll rather than guess)."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(step)
    return True


def _reaped(pid):
    """Whether pid has ended; a pid of our own child is reaped, else its end would never show."""
    try:
        os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        pass  # not ours: its parent reaps it
    return not alive(pid)


def gone_within(target, seconds):
    """Whether target (a Popen, or a pid) has ended within seconds."""
    if isinstance(target, subprocess.Popen):
        try:
            target.wait(seconds)
            return True
        except subprocess.TimeoutExpired:
            return False
    return until(lambda: _reaped(target), seconds)


def group_members(pgid):
    """The live processes of a process group (a zombie is no longer alive)."""
    members = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                stat = f.read()
        except OSError:
            continue  # gone meanwhile
        # After "pid (command)": state, parent, process group.
        state, _, group = stat[stat.rindex(")") + 2:].split()[:3]
        if state != "Z" and int(group) == pgid:
            members.append(int(pid))
    return members


def _group_gone(target, pgid):
    if isinstance(target, subprocess.Popen):
        target.poll()  # the leader reaped: its zombie would still hold the group
    return not group_members(pgid)


def end(target, grace=GRACE, group=False, still_ours=None):
    """Ends a process: SIGTERM, then SIGKILL if it is still there after grace
    seconds. Returns whether it has gone.

    target is a subprocess.Popen (waited for and reaped) or the pid of a
    process that is not our child. group sends each signal to the target's
    whole process group, and waits for every member: a group outlives its
    leader, and a member that ignores SIGTERM gets SIGKILL. still_ours, for a
    recorded pid, is asked before each signal: a process that has ended leaves
    its pid to be reused."""
    pid = target.pid if isinstance(target, subprocess.Popen) else target
    for signum in (signal.SIGTERM, signal.SIGKILL):
        if not group and isinstance(target, subprocess.Popen) and target.poll() is not None:
            return True
        if still_ours is not None and not still_ours():
            return True
        try:
            (os.killpg if group else os.kill)(pid, signum)
        except ProcessLookupError:
            pass
        if until(lambda: _group_gone(target, pid), grace) if group else gone_within(target, grace):
            return True
    return False


def kill_all(pids):
    """SIGKILL to each of pids that is still there."""
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def with_env(name, value, prefix=False, pids=None):
    """Ids of the processes (among pids, else all) whose environment holds
    name=value, or an entry starting with name=value when prefix is set.
    value may hold any bytes of a path (os.fsencode)."""
    found = []
    entry = os.fsencode("%s=%s" % (name, value))
    for pid in pids if pids is not None else os.listdir("/proc"):
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                values = f.read().split(b"\0")
        except (OSError, ValueError):
            continue  # not a process, or gone meanwhile
        if any(v.startswith(entry) if prefix else v == entry for v in values):
            found.append(int(pid))
    return found


def command_name(pid):
    """The command name the kernel keeps for a process ("" when it is gone)."""
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return ""


def bound_to_parent():
    """A preexec_fn for subprocess: the child gets SIGKILL when the process that
    started it ends, however it ends. Without it a child started just as its
    parent is interrupted (between fork and the parent's record of it) could
    outlive the parent."""
    parent = os.getpid()

    def bind():
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        if os.getppid() != parent:  # the parent went before the call above
            os._exit(1)
    return bind


def read_pid(path):
    """The process id recorded in a file, or None."""
    try:
        with open(path) as f:
            return int(f.read())
    except (OSError, ValueError):
        return None
