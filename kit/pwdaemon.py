"""Private PipeWire daemons, for tests, benchmarks and the run script.

A daemon gets its own empty runtime folder (mode 700) under a short temporary
folder (a socket path holds at most 108 bytes, and a checkout may be deep) and
is stopped by the process id recorded when it started; nothing here looks for
or touches any other daemon. Each daemon runs under the kit's supervisor,
which ends it and removes its runtime folder when the process that asked for
it ends: an interrupted test run leaves no daemon behind.

Command line:
    python3 -m kit.pwdaemon start STATE_DIR [ROOT]   start a daemon (ROOT: an unpacked package tree)
                                                     that lives as long as the caller, a CTest run
    python3 -m kit.pwdaemon stop STATE_DIR           stop the daemon recorded in STATE_DIR
    python3 -m kit.pwdaemon run PROGRAM [ARG...]     run a client against a daemon of its own;
                                                     the client's exit status
"""

import os
import subprocess
import sys
import tempfile

from kit import cli, folders, paths, procs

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
    """An empty folder of mode 700 at path (which must not exist yet)."""
    os.makedirs(path, mode=0o700)
    os.chmod(path, 0o700)
    return path


def start(state_dir, root=None, timeout=10.0, watch=None):
    """Starts a daemon and returns its pid. Its runtime folder is recorded in
    state_dir; it lives until stop(state_dir) or until process watch (by default
    the caller's own process) ends."""
    os.makedirs(state_dir, exist_ok=True)
    runtime = tempfile.mkdtemp(prefix="pw-", dir=folders.short_tmp())
    with open(os.path.join(state_dir, "runtime"), "w") as f:
        f.write(runtime + "\n")
    binary = os.path.join(root, "usr/bin/pipewire") if root else "pipewire"
    env = client_env(runtime, tree_env(root) if root else None)
    env["PYTHONPATH"] = paths.TOP  # for the supervisor
    pid_file = os.path.join(state_dir, "daemon.pid")
    for stale in (pid_file, os.path.join(state_dir, "supervisor.pid")):
        if os.path.exists(stale):
            os.unlink(stale)
    with open(os.path.join(state_dir, "daemon.log"), "wb") as log:
        # Its own session, and no pipe of ours: CTest waits for the pipes of a
        # fixture to close, which a daemon holding them would never do.
        supervisor = subprocess.Popen(
            [sys.executable, "-m", "kit.supervise", str(watch or os.getpid()), pid_file, "--remove", runtime, "--",
             binary], env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
    with open(os.path.join(state_dir, "supervisor.pid"), "w") as f:
        f.write("%d\n" % supervisor.pid)
    socket = os.path.join(runtime, "pipewire-0")

    def up():
        return os.path.exists(socket) and os.path.exists(pid_file)
    if not procs.until(lambda: up() or supervisor.poll() is not None, timeout) or not up():
        stop(state_dir)
        raise RuntimeError("daemon did not come up; see %s/daemon.log" % state_dir)
    return procs.read_pid(pid_file)


def is_ours(pid, runtime):
    """Whether pid is still a process with our runtime folder: a recorded pid
    that has ended may since belong to somebody else."""
    return procs.with_env("XDG_RUNTIME_DIR", runtime, pids=[pid]) == [pid]


def stop(state_dir, timeout=5.0):
    """Stops the daemon whose pid start() recorded in state_dir, if it still runs;
    its supervisor then removes the runtime folder and ends."""
    try:
        runtime = runtime_dir(state_dir)
    except OSError:
        return  # never started
    pid = procs.read_pid(os.path.join(state_dir, "daemon.pid"))
    supervisor = procs.read_pid(os.path.join(state_dir, "supervisor.pid"))
    if pid is not None:
        procs.end(pid, timeout, still_ours=lambda: is_ours(pid, runtime))
    if supervisor is not None:
        procs.gone_within(supervisor, timeout)  # it ends as soon as its daemon has
    for name in ("daemon.pid", "supervisor.pid"):
        if os.path.exists(os.path.join(state_dir, name)):
            os.unlink(os.path.join(state_dir, name))


def runtime_dir(state_dir):
    """The runtime folder of the daemon started with state_dir."""
    with open(os.path.join(state_dir, "runtime")) as f:
        return f.read().strip()


def run_client(argv):
    """Runs argv against a daemon of its own; returns argv's exit status."""
    with folders.scratch_dir() as state:
        start(state)
        try:
            return subprocess.run(argv, env=client_env(runtime_dir(state)), stdin=subprocess.DEVNULL).returncode
        finally:
            stop(state)


def main(argv):
    usage = "python3 -m kit.pwdaemon start STATE_DIR [ROOT] | stop STATE_DIR | run PROGRAM [ARG...]"
    parser = cli.parser("pwdaemon", usage, __doc__)
    if argv[1:2] == ["run"]:
        if not argv[2:]:
            parser.error("run needs a PROGRAM")
        return run_client(argv[2:])
    parser.add_argument("action", choices=["start", "stop"])
    parser.add_argument("state_dir")
    parser.add_argument("root", nargs="?")
    args = parser.parse_args(argv[1:])
    if args.action == "start":
        # This command ends at once; the daemon lives as long as whoever ran it.
        start(args.state_dir, args.root, watch=os.getppid())
    elif args.root is not None:
        parser.error("stop takes no ROOT")
    else:
        stop(args.state_dir)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
