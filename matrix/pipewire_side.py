"""tessolin's side of the matrix: every pairing of a client library release
with a daemon release, the way a sandboxed application meets the host's daemon.

Each release's daemon runs in a sandbox of its own (its release's tree as
root, the system's files for the system) with a private runtime folder; the
tessolin built here runs in a sandbox of the client release with that folder
bound in. The daemons' sandboxes get no pid namespace: the daemon checks its
clients by process id. They die with the process that started them.
"""

import os
import time

from kit import folders, sandbox, trees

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


def start_daemon(release, runtime, marker, log, sandboxes, timeout=15.0):
    """Starts the release's daemon with runtime as its runtime folder; returns it once it listens."""
    bind, inside = _runtime_binding(release, runtime)
    # The runtime folder is the daemon's home too: it writes nowhere else.
    argv = sandbox.argv(release.root, ["pipewire"], bind=bind, env=_env(marker, inside, inside),
                        pid_namespace=False)
    proc = sandboxes.start(argv, stdout=log, stderr=log)
    socket = os.path.join(runtime, "pipewire-0")
    deadline = time.monotonic() + timeout
    while not os.path.exists(socket):
        if proc.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError("the %s daemon did not come up; see %s" % (release.name, log.name))
        time.sleep(0.01)  # the socket appears within milliseconds
    return proc


def run_tessolin(release, tessolin, args, runtime, marker, sandboxes):
    """tessolin with args inside the release's sandbox, against the daemon whose
    runtime folder is runtime (None: no daemon at all)."""
    bind, ro_bind, program, inside = [], [], tessolin, "/nonexistent"
    if release.root != "/":
        ro_bind.append((tessolin, TESSOLIN))
        program = TESSOLIN
    if runtime is not None:
        bind, inside = _runtime_binding(release, runtime)
    argv = sandbox.argv(release.root, [program] + args, bind=bind, ro_bind=ro_bind,
                        env=_env(marker, inside, "/nonexistent"))
    return sandboxes.run(argv, timeout=30)


def cell(client, daemon, result):
    """One report entry; daemon is None for client mode."""
    if daemon is None:
        expected = "client=%s\n" % client.client
    else:
        expected = "client=%s\ndaemon=%s\n" % (client.client, daemon.daemon)
    return {
        "client_release": client.name,
        "client": client.client,
        "daemon_release": daemon.name if daemon else None,
        "daemon": daemon.daemon if daemon else None,
        "mode": "full" if daemon else "client",
        "status": result.status,
        "stdout": result.stdout,
        "stderr": result.stderr,
        "expected": expected,
        "exact": result.status == 0 and result.stdout == expected and result.stderr == "",
        "skipped": None,
    }


def skipped_cell(client, daemon, reason):
    """The report entry of a pairing that could not run (daemon None: client mode);
    client and daemon are release names, or Release objects when available."""
    def name(release):
        return getattr(release, "name", release)
    return {"client_release": name(client), "client": getattr(client, "client", None),
            "daemon_release": name(daemon), "daemon": getattr(daemon, "daemon", None),
            "mode": "full" if daemon else "client", "status": None, "stdout": None, "stderr": None,
            "expected": None, "exact": None, "skipped": reason}


def run_grid(releases, tessolin, out, marker, say, sandboxes):
    """Every (client, daemon) pair and client mode once per release; returns the entries."""
    entries = []
    logs = os.path.join(out, "logs")
    os.makedirs(logs, exist_ok=True)
    with folders.scratch_dir("kit-matrix-") as scratch:
        daemons = {}
        try:
            for release in releases:
                runtime = os.path.join(scratch, release.name)
                os.makedirs(runtime, mode=0o700)
                with open(os.path.join(logs, "pipewire-%s.log" % release.name), "wb") as log:
                    daemons[release.name] = (start_daemon(release, runtime, marker, log, sandboxes), runtime)
            say("pipewire: daemons up: %s" % ", ".join("%s %s" % (r.name, r.daemon) for r in releases))
            for client in releases:
                for daemon in releases:
                    result = run_tessolin(client, tessolin, [], daemons[daemon.name][1], marker, sandboxes)
                    entries.append(cell(client, daemon, result))
                    say("pipewire: %s client %s, %s daemon %s: %s" %
                        (client.name, client.client, daemon.name, daemon.daemon, _verdict(entries[-1])))
                result = run_tessolin(client, tessolin, ["--client"], None, marker, sandboxes)
                entries.append(cell(client, None, result))
                say("pipewire: %s client %s, client mode: %s" % (client.name, client.client, _verdict(entries[-1])))
        finally:
            for proc, _ in daemons.values():
                sandboxes.end(proc)  # SIGTERM: the daemons end cleanly
    return entries


def _verdict(entry):
    if entry["exact"]:
        return "exact"
    return "WRONG (status %d, stdout %r, stderr %r)" % (entry["status"], entry["stdout"], entry["stderr"])
