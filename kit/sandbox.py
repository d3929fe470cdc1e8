"""Command lines that run a program inside a root file system with bubblewrap,
the sandbox Flatpak uses, and the sandboxes a program has running.

The tree is the sandbox's /, with a fresh /proc, /dev and /tmp and a clean
environment; the folders the program needs are bound in at the same or a
given path. With the host itself as the tree, the host's /tmp stays: a
checkout, or a Wine of the user's own, may live there. Every process of the
sandbox dies with the process that started bwrap (and, with a pid namespace
of its own, with the sandbox's first process), so an interrupted caller
leaves nothing behind.
"""

import functools
import os
import subprocess
import time

from kit import procs

# Said to the user where a sandbox cannot be made: what it costs and what to change.
NO_NAMESPACES = ("this builder cannot make namespaces (as in an unprivileged container): run it privileged, "
                 "or on a shell runner, for the release trees")

BASE_ENV = {
    "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
    "HOME": "/root",
    "LANG": "C.UTF-8",
}


def argv(root, command, bind=(), ro_bind=(), env=None, chdir=None, writable=False, pid_namespace=True):
    """bwrap's argument vector for command inside root.

    bind and ro_bind are (host path, sandbox path) pairs. A pid namespace of
    the sandbox's own hides its processes' ids from outside: a daemon that
    checks its clients by process id must not be given one."""
    args = ["bwrap", "--bind" if writable else "--ro-bind", root, "/", "--proc", "/proc", "--dev", "/dev"]
    args += ["--bind", "/tmp", "/tmp"] if os.path.realpath(root) == "/" else ["--perms", "1777", "--tmpfs", "/tmp"]
    args += ["--die-with-parent", "--clearenv"]
    if pid_namespace:
        args.append("--unshare-pid")
    for source, target in bind:
        args += ["--bind", source, target]
    for source, target in ro_bind:
        args += ["--ro-bind", source, target]
    for name, value in dict(BASE_ENV, **(env or {})).items():
        args += ["--setenv", name, value]
    if chdir:
        args += ["--chdir", chdir]
    return args + ["--"] + list(command)


@functools.lru_cache(maxsize=None)
def usable():
    """Whether bubblewrap can make its namespaces here (not in an unprivileged
    container, nor without bwrap). Asked once."""
    try:
        done = subprocess.run(["bwrap", "--ro-bind", "/", "/", "--proc", "/proc", "--dev", "/dev", "--unshare-pid",
                               "--die-with-parent", "--", "true"], stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return done.returncode == 0


def plain_argv(command, env=None, chdir=None):
    """command on the host itself with the clean environment a sandbox would
    give it, for where no sandbox can be made: no namespace, so its processes
    are found by their marks and their process group instead."""
    args = ["env", "-i"] + (["-C", chdir] if chdir else []) + ["--"]
    args += ["%s=%s" % item for item in dict(BASE_ENV, **(env or {})).items()]
    return args + list(command)


class Sandboxes:
    """The sandboxes a program has running. Each runs in a process group of its
    own, so that a Ctrl-C meant for the program does not hit a sandbox halfway
    through setting itself up; the program ends them, whole groups at once.
    Should the program die first, bwrap's parent-death signal ends them."""

    def __init__(self):
        self.live = []

    def start(self, argv, stdin=subprocess.DEVNULL, **popen_args):
        proc = subprocess.Popen(argv, start_new_session=True, stdin=stdin, **popen_args)
        self.live.append(proc)
        return proc

    def run(self, argv, timeout):
        """Runs a sandbox to its end; returns a procs.Result."""
        began = time.monotonic()
        proc = self.start(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.end(proc)
            raise
        self.live.remove(proc)
        return procs.Result(out.decode("utf-8", "replace"), err.decode("utf-8", "replace"), proc.returncode,
                            time.monotonic() - began)

    def end(self, proc, grace=10.0):
        """The sandbox's whole group ended: SIGTERM, SIGKILL after the grace period."""
        procs.end(proc, grace, group=True)
        if proc in self.live:
            self.live.remove(proc)

    def end_all(self):
        for proc in list(self.live):
            self.end(proc)
