"""The processor's shares of tests that go side by side, set by cgroup weights.

Niceness hardly orders the tests here: the kernel schedules each session as one
autogroup that weighs as one process at nice 0 whatever the niceness inside, and
the kit starts its commands, its sandboxes and its daemons in sessions of their
own; podman's containers, in their cgroup, weigh the same. The weights of cgroups
do order them. Only root may set them, and the controller must be there (cgroup
v1's cpu, or v2's with cpu enabled): otherwise nothing changes, and the tests run
as they would have.
"""

import contextlib
import os

# cgroup v1's cpu controller, then v2's: where, the weight's file, its default.
CONTROLLERS = (("/sys/fs/cgroup/cpu", "cpu.shares", 1024), ("/sys/fs/cgroup", "cpu.weight", 100))


def _controller():
    """(top, the weight's file, its default) of the controller here, or None."""
    v1, v2 = CONTROLLERS
    if os.path.exists(os.path.join(v1[0], v1[1])):
        return v1
    if "cpu" in _read(os.path.join(v2[0], "cgroup.subtree_control")).split():
        return v2
    return None


def _read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def _write(path, text):
    """True when written (not root, or no such file: False)."""
    try:
        with open(path, "w") as f:
            f.write(text)
        return True
    except OSError:
        return False


@contextlib.contextmanager
def weighing(group, times):
    """Within: cgroup GROUP (under the controller's top: podman's is "libpod_parent",
    where it puts each container) weighs TIMES a process at nice 0 (0.1 is about one
    at nice 10); after, the default again (the tests alone set it, and a test that was
    killed within left it changed)."""
    found = _controller()
    if found is None:
        yield
        return
    top, name, default = found
    folder = os.path.join(top, group)
    with contextlib.suppress(OSError):
        os.makedirs(folder, exist_ok=True)
    changed = _write(os.path.join(folder, name), "%d\n" % max(1, round(default * times)))
    try:
        yield
    finally:
        if changed:
            _write(os.path.join(folder, name), "%d\n" % default)


@contextlib.contextmanager
def ahead(group, times):
    """Within: this process, and all it starts (its sessions too), in a cgroup GROUP of
    their own that weighs TIMES a process at nice 0; after, this process goes back where
    it was and the cgroup is removed (unless a process was left in it: the tests look for
    those and name them)."""
    found = _controller()
    if found is None:
        yield
        return
    top, _, _ = found
    was = os.path.join(top, _own_cgroup(top))
    folder = os.path.join(top, group)
    with weighing(group, times):
        moved = _write(os.path.join(folder, "cgroup.procs"), "%d\n" % os.getpid())
        try:
            yield
        finally:
            if moved:
                _write(os.path.join(was, "cgroup.procs"), "%d\n" % os.getpid())
    with contextlib.suppress(OSError):
        os.rmdir(folder)


def _own_cgroup(top):
    """This process's cgroup under the controller's top, relative to it."""
    want = "cpu" if top.endswith("/cpu") else ""
    for line in _read("/proc/self/cgroup").splitlines():
        _, controllers, path = line.split(":", 2)
        if (want and want in controllers.split(",")) or (not want and controllers == ""):
            return path.lstrip("/")
    return ""
