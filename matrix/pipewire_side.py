"""tessolin's side of the matrix: every pairing of a client library release
with a daemon release, the way a sandboxed application meets the host's daemon.

Each release's daemon runs in a sandbox of its own (its release's tree as
root, the system's files for the system) with a private runtime folder; the
tessolin built here runs in a sandbox of the client release with that folder
bound in. The daemons' sandboxes get no pid namespace: the daemon checks its
clients by process id. They die with the process that started them.

A daemon that does not come up within the time limit, and a tessolin that
does not end within it, make failed cells; the grid goes on.
"""

import os
import subprocess

from kit import folders, procs, sandbox, trees

import model

LIBPIPEWIRE = "*/libpipewire-0.3.so.0"
RUNTIME = "/tmp/runtime"  # the runtime folder as a tree's sandbox sees it
TESSOLIN = "/tmp/matrix/tessolin"  # tessolin as a tree's sandbox sees it


class Release:
    """A PipeWire release: its name and the root of the files it lives in ("/"
    for the system), with the upstream versions its packages carry."""

    def __init__(self, name, root):
        self.name, self.root = name, root
        self.client = trees.upstream_version(trees.library_version(root, LIBPIPEWIRE))
        self.daemon = trees.upstream_version(trees.package_version(root, "pipewire"))


def _runtime_binding(release, runtime):
    """Where the sandbox sees the runtime folder: at its own path on the host,
    else at RUNTIME inside the tree's private /tmp."""
    inside = runtime if release.root == "/" else RUNTIME
    return [(runtime, inside)], inside


def _env(marker, runtime_inside, home):
    return {"HOME": home, "KIT_MATRIX": marker, "XDG_RUNTIME_DIR": runtime_inside}


def start_daemon(release, runtime, marker, log, sandboxes, limit):
    """Starts the release's daemon with runtime as its runtime folder; returns
    it once it listens, or None when it does not within limit seconds."""
    bind, inside = _runtime_binding(release, runtime)
    # The runtime folder is the daemon's home too: it writes nowhere else.
    argv = sandbox.argv(release.root, ["pipewire"], bind=bind, env=_env(marker, inside, inside),
                        pid_namespace=False)
    proc = sandboxes.start(argv, stdout=log, stderr=log)
    socket = os.path.join(runtime, "pipewire-0")
    if procs.until(lambda: os.path.exists(socket) or proc.poll() is not None, limit) and os.path.exists(socket):
        return proc
    sandboxes.end(proc)
    return None


def run_tessolin(release, tessolin, args, runtime, marker, sandboxes, limit):
    """tessolin with args inside the release's sandbox, against the daemon whose
    runtime folder is runtime (None: no daemon at all); its procs.Result, or
    None when it did not end within limit seconds."""
    bind, ro_bind, program, inside = [], [], tessolin, "/nonexistent"
    if release.root != "/":
        ro_bind.append((tessolin, TESSOLIN))
        program = TESSOLIN
    if runtime is not None:
        bind, inside = _runtime_binding(release, runtime)
    argv = sandbox.argv(release.root, [program] + args, bind=bind, ro_bind=ro_bind,
                        env=_env(marker, inside, "/nonexistent"))
    try:
        return sandboxes.run(argv, timeout=limit)
    except subprocess.TimeoutExpired:
        return None


def _cell(machine, client, daemon, result, limit):
    return model.cell(machine, (client.name, client.client), (daemon.name, daemon.daemon) if daemon else None,
                      result, None if result else "tessolin hung: ended after %d s" % limit)


def run_grid(machine, releases, tessolin, out, marker, say, sandboxes, limit):
    """Every (client, daemon) pair and client mode once per release; returns the cells."""
    cells = []
    logs = os.path.join(out, "logs")
    os.makedirs(logs, exist_ok=True)
    with folders.scratch_dir("kit-matrix-") as scratch:
        daemons = {}
        try:
            for release in releases:
                runtime = os.path.join(scratch, release.name)
                os.makedirs(runtime, mode=0o700)
                with open(os.path.join(logs, "pipewire-%s.log" % release.name), "wb") as log:
                    daemons[release.name] = (start_daemon(release, runtime, marker, log, sandboxes, limit), runtime)
            say("pipewire: daemons up: %s" % ", ".join("%s %s" % (r.name, r.daemon) for r in releases
                                                        if daemons[r.name][0] is not None))
            for client in releases:
                for daemon in releases:
                    proc, runtime = daemons[daemon.name]
                    if proc is None:
                        problem = "the %s daemon did not come up within %d s" % (daemon.name, limit)
                        cells.append(model.cell(machine, (client.name, client.client),
                                                (daemon.name, daemon.daemon), problem=problem))
                    else:
                        result = run_tessolin(client, tessolin, [], runtime, marker, sandboxes, limit)
                        cells.append(_cell(machine, client, daemon, result, limit))
                    say("pipewire: %s client %s, %s daemon %s: %s" %
                        (client.name, client.client, daemon.name, daemon.daemon, _verdict(cells[-1])))
                result = run_tessolin(client, tessolin, ["--client"], None, marker, sandboxes, limit)
                cells.append(_cell(machine, client, None, result, limit))
                say("pipewire: %s client %s, client mode: %s" % (client.name, client.client, _verdict(cells[-1])))
        finally:
            for proc, _ in daemons.values():
                if proc is not None:
                    sandboxes.end(proc)  # SIGTERM: the daemons end cleanly
    return cells


def _verdict(c):
    if c["exact"]:
        return "exact"
    if c["problem"]:
        return "WRONG (%s)" % c["problem"]
    return "WRONG (status %d, stdout %r, stderr %r)" % (c["status"], c["stdout"], c["stderr"])
