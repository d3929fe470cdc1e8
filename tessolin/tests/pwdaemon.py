"""Starts and stops private PipeWire daemons for tests, benchmarks and the run script.

A daemon gets its own empty runtime folder (mode 700) under a short temporary
folder (a socket path holds at most 108 bytes, and a checkout may be deep) and
is stopped by the process id this module recorded when it started it; nothing
here looks for or touches any other daemon. Each daemon runs under
supervise.py, which ends it and removes its runtime folder when the process
that asked for it ends: an interrupted test run leaves no daemon behind.

Command line (used by CTest fixtures, whose daemon lives as long as the CTest run):
    pwdaemon.py start STATE_DIR [ROOT]   start a daemon; ROOT is an unpacked package tree
    pwdaemon.py stop STATE_DIR           stop the daemon recorded in STATE_DIR
"""

import os
import signal
import subprocess
import sys
import tempfile
import time

import harness

LIBDIR = "usr/lib/x86_64-linux-gnu"
SUPERVISE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "supervise.py")


def tree_env(root):
    """Environment entries that make a client or daemon use the PipeWire of an unpacked tree."""
    lib = os.path.join(root, LIBDIR)
    return {
        "LD_LIBRARY_PATH": lib,
        "SPA_PLUGIN_DIR": os.path.join(lib, "spa-0.2"),
        "PIPEWIRE_MODULE_DIR": os.path.join(lib, "pipewire-0.3"),
        "PIPEWIRE_CONFIG_DIR": os.path.join(root, "usr/share/pipewire"),
    }


def client_env(runtime_dir, extra=None):
    """The environment for a client of the daemon in runtime_dir, and of no other."""
    env = dict(os.environ)
    for name in ("PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_CORE", "LD_PRELOAD"):
        env.pop(name, None)
    env["XDG_RUNTIME_DIR"] = runtime_dir
    env.update(extra or {})
    return env


def fresh_runtime_dir(path):
    """An empty folder of mode 700 at path (which must not exist yet)."""
    os.makedirs(path, mode=0o700)
    os.chmod(path, 0o700)
    return path


def start(state_dir, root=None, timeout=10.0, watch=None):
    """Starts a daemon and returns its pid. Its runtime folder is recorded in
    state_dir; it lives until stop(state_dir) or until process watch (by default
    the caller's own process) ends."""
    os.makedirs(state_dir, exist_ok=True)
    runtime = tempfile.mkdtemp(prefix="pw-", dir=harness.short_tmp())
    with open(os.path.join(state_dir, "runtime"), "w") as f:
        f.write(runtime + "\n")
    binary = os.path.join(root, "usr/bin/pipewire") if root else "pipewire"
    env = client_env(runtime, tree_env(root) if root else None)
    pid_file = os.path.join(state_dir, "daemon.pid")
    for stale in (pid_file, os.path.join(state_dir, "supervisor.pid")):
        if os.path.exists(stale):
            os.unlink(stale)
    with open(os.path.join(state_dir, "daemon.log"), "wb") as log:
        # Its own session, and no pipe of ours: CTest waits for the pipes of a
        # fixture to close, which a daemon holding them would never do.
        supervisor = subprocess.Popen(
            [sys.executable, SUPERVISE, str(watch or os.getpid()), pid_file, "--remove", runtime, "--",
             binary], env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
    with open(os.path.join(state_dir, "supervisor.pid"), "w") as f:
        f.write("%d\n" % supervisor.pid)
    socket = os.path.join(runtime, "pipewire-0")
    deadline = time.monotonic() + timeout
    while not (os.path.exists(socket) and os.path.exists(pid_file)):
        if supervisor.poll() is not None or time.monotonic() > deadline:
            stop(state_dir)
            raise RuntimeError("daemon did not come up; see %s/daemon.log" % state_dir)
        # The socket appears within milliseconds; poll rather than guess.
        time.sleep(0.01)
    with open(pid_file) as f:
        return int(f.read())


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def _read_pid(path):
    try:
        with open(path) as f:
            return int(f.read())
    except (OSError, ValueError):
        return None


def is_ours(pid, runtime):
    """Whether pid is still a process with our runtime folder: a recorded pid
    that has ended may since belong to somebody else."""
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            return ("XDG_RUNTIME_DIR=%s" % runtime).encode() in f.read().split(b"\0")
    except OSError:
        return False


def _wait_gone(pid, timeout):
    deadline = time.monotonic() + timeout
    while pid is not None and _alive(pid) and time.monotonic() < deadline:
        try:
            os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            pass
        # Give it its short clean shutdown before insisting.
        time.sleep(0.01)
    return pid is None or not _alive(pid)


def stop(state_dir, timeout=5.0):
    """Stops the daemon whose pid start() recorded in state_dir, if it still runs;
    its supervisor then removes the runtime folder and ends."""
    try:
        runtime = runtime_dir(state_dir)
    except OSError:
        return  # never started
    pid = _read_pid(os.path.join(state_dir, "daemon.pid"))
    supervisor = _read_pid(os.path.join(state_dir, "supervisor.pid"))
    if pid is not None and is_ours(pid, runtime):
        os.kill(pid, signal.SIGTERM)
        if not _wait_gone(pid, timeout) and is_ours(pid, runtime):
            os.kill(pid, signal.SIGKILL)
    if supervisor is not None:
        _wait_gone(supervisor, timeout)
    for name in ("daemon.pid", "supervisor.pid"):
        if os.path.exists(os.path.join(state_dir, name)):
            os.unlink(os.path.join(state_dir, name))


def runtime_dir(state_dir):
    """The runtime folder of the daemon started with state_dir."""
    with open(os.path.join(state_dir, "runtime")) as f:
        return f.read().strip()


def main(argv):
    if len(argv) >= 3 and argv[1] == "start":
        # This command ends at once; the daemon lives as long as whoever ran it.
        start(argv[2], argv[3] if len(argv) > 3 else None, watch=os.getppid())
    elif len(argv) == 3 and argv[1] == "stop":
        stop(argv[2])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
