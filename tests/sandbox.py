"""Command lines that run a program inside a root file system with bubblewrap,
the sandbox Flatpak uses.

The tree is the sandbox's /, with a fresh /proc, /dev and /tmp and a clean
environment; the folders the program needs are bound in at the same or a
given path. Every process of the sandbox dies with the process that started
bwrap (and, with a pid namespace of its own, with the sandbox's first
process), so an interrupted caller leaves nothing behind.
"""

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
    args = ["bwrap", "--bind" if writable else "--ro-bind", root, "/",
            "--proc", "/proc", "--dev", "/dev", "--perms", "1777", "--tmpfs", "/tmp", "--die-with-parent",
            "--clearenv"]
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
