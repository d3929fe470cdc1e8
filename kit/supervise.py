"""Runs a long-lived helper (a test daemon, a Wine server) for as long as one
other process lives, and not a moment longer.

    python3 -m kit.supervise WATCH_PID PID_FILE [--stop SHELL_COMMAND] [--remove DIR] -- COMMAND [ARGUMENT...]

Starts COMMAND, writes its process id to PID_FILE, and waits. When WATCH_PID
ends (the test run that asked for the helper is interrupted, or stops after a
failure without its clean-up step), COMMAND is ended: by SHELL_COMMAND when
given (a Wine server must be told to end, so that it ends its clients too),
else or then by SIGTERM, and by SIGKILL after a short grace. When COMMAND ends
by itself (it was stopped by its process id), the supervisor ends too. Either
way DIR is removed last. If the supervisor itself is killed, the kernel ends
COMMAND (parent-death signal).

Helpers run in a session of their own, so that a Ctrl-C meant for the test
run does not hit them halfway through; the supervisor alone ends them.
"""

import os
import select
import shutil
import signal
import subprocess
import sys

from kit import cli, folders, procs

USAGE = "python3 -m kit.supervise WATCH_PID PID_FILE [--stop SHELL_COMMAND] [--remove DIR] -- COMMAND [ARGUMENT...]"


def end_helper(child, stop=None):
    """The stop command first, when there is one; then SIGTERM, a grace period and SIGKILL."""
    if stop and child.poll() is None:
        subprocess.run(["sh", "-c", stop], stdin=subprocess.DEVNULL, timeout=30, check=False)
        try:
            child.wait(procs.GRACE)  # told to end, it ends its clients first
            return
        except subprocess.TimeoutExpired:
            pass
    procs.end(child)


def watch_fd(pid):
    """A pidfd that becomes readable when pid ends; None when it has ended already."""
    try:
        return os.pidfd_open(pid)
    except ProcessLookupError:
        return None


def supervise(watch_pid, pid_file, stop, remove, command):
    child = subprocess.Popen(command, stdin=subprocess.DEVNULL, preexec_fn=procs.bound_to_parent())
    folders.write_whole(pid_file, "%d\n" % child.pid)  # readers never see a half-written id

    # A signal to the supervisor itself (from a kill of its own) ends the helper too.
    def on_signal(signum, _frame):
        raise SystemExit(128 + signum)
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, on_signal)

    watched = watch_fd(watch_pid)
    own = os.pidfd_open(child.pid)
    try:
        if watched is not None:
            select.select([watched, own], [], [])
    finally:
        end_helper(child, stop)
        if remove:
            shutil.rmtree(remove, ignore_errors=True)
    return 0


def main(argv):
    parser = cli.parser("supervise", USAGE, __doc__)
    parser.add_argument("watch_pid", type=int)
    parser.add_argument("pid_file")
    parser.add_argument("--stop")
    parser.add_argument("--remove")
    split = argv.index("--") if "--" in argv else len(argv)
    args = parser.parse_args(argv[1:split])
    command = argv[split + 1:]
    if not command:
        parser.error("no COMMAND after --")
    return supervise(args.watch_pid, args.pid_file, args.stop, args.remove, command)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
