"""Starts and stops private PipeWire daemons for tests, benchmarks and the run script.

A daemon gets its own empty runtime folder (mode 700) and is stopped by the
process id this module recorded when it started it; nothing here looks for
or touches any other daemon.

Command line (used by CTest fixtures):
    pwdaemon.py start STATE_DIR [ROOT]   start a daemon; ROOT is an unpacked package tree
    pwdaemon.py stop STATE_DIR           stop the daemon recorded in STATE_DIR
"""

import os
import shutil
import signal
import subprocess
import sys
import time

LIBDIR = "usr/lib/x86_64-linux-gnu"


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
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    os.chmod(path, 0o700)
    return path


def start(state_dir, root=None, timeout=10.0):
    """Starts a daemon with state_dir/run as its runtime folder; returns its pid."""
    os.makedirs(state_dir, exist_ok=True)
    runtime_dir = fresh_runtime_dir(os.path.join(state_dir, "run"))
    binary = os.path.join(root, "usr/bin/pipewire") if root else "pipewire"
    env = client_env(runtime_dir, tree_env(root) if root else None)
    with open(os.path.join(state_dir, "daemon.log"), "wb") as log:
        # Its own session, and no pipe of ours: CTest waits for the pipes of a
        # fixture to close, which a daemon holding them would never do.
        proc = subprocess.Popen([binary], env=env, stdin=subprocess.DEVNULL, stdout=log,
                                stderr=log, start_new_session=True)
    with open(os.path.join(state_dir, "daemon.pid"), "w") as f:
        f.write("%d\n" % proc.pid)
    socket = os.path.join(runtime_dir, "pipewire-0")
    deadline = time.monotonic() + timeout
    while not os.path.exists(socket):
        if proc.poll() is not None or time.monotonic() > deadline:
            stop(state_dir)
            raise RuntimeError("daemon did not come up; see %s/daemon.log" % state_dir)
        # The socket appears within milliseconds; poll rather than guess.
        time.sleep(0.01)
    return proc.pid


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def stop(state_dir, timeout=5.0):
    """Stops the daemon whose pid start() recorded in state_dir, if it still runs."""
    pid_file = os.path.join(state_dir, "daemon.pid")
    try:
        with open(pid_file) as f:
            pid = int(f.read())
    except (OSError, ValueError):
        return
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    deadline = time.monotonic() + timeout
    while _alive(pid) and time.monotonic() < deadline:
        try:
            os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            pass
        # Give the daemon its short clean shutdown before insisting.
        time.sleep(0.01)
    if _alive(pid):
        os.kill(pid, signal.SIGKILL)
    os.unlink(pid_file)


def runtime_dir(state_dir):
    return os.path.join(state_dir, "run")


def main(argv):
    if len(argv) >= 3 and argv[1] == "start":
        start(argv[2], argv[3] if len(argv) > 3 else None)
    elif len(argv) == 3 and argv[1] == "stop":
        stop(argv[2])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
