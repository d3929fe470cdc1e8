"""tessolin's side of the matrix: every pairing of a client library release
with a daemon release, the way a sandboxed application meets the host's daemon.

Each release's daemon runs in a sandbox of its own (its release's tree as
root, the system's files for the system) with a private runtime folder; the
tessolin built here runs in a sandbox of the client release with that folder
bound in. The daemons' sandboxes get no pid namespace: the daemon checks its
clients by process id. They die with the process that started them. Where
no sandbox can be made, the system's own daemon and tessolin run on the
host, with the same private runtime folder.

grid() returns the whole grid in its one order (each client release's
pairings with every daemon release, then its client mode), with a skipped
cell for each pairing of a release that is unavailable. A daemon that does
not come up within the time limit, and a tessolin that does not end within
it, make failed cells; when the matrix's deadline runs out, the cells not
yet run are skipped as not run; the grid goes on.
"""

import dataclasses
import os
import subprocess

from kit import folders, procs, results, sandbox, trees

from . import context as run_context
from ..records import model

LIBPIPEWIRE = "*/libpipewire-0.3.so.0"
RUNTIME = "/tmp/runtime"  # the runtime folder as a tree's sandbox sees it
TESSOLIN = "/tmp/matrix/tessolin"  # tessolin as a tree's sandbox sees it


class Release:
    """A PipeWire release: its name and the root of the files it lives in ("/"
    for the system), with the upstream versions its packages carry; or, with
    root None, why it is unavailable."""

    def __init__(self, name, root, why=None):
        self.name, self.root, self.why = name, root, why
        self.client = self.daemon = None
        if root is not None:
            self.client = trees.upstream_version(trees.library_version(root, LIBPIPEWIRE))
            self.daemon = trees.upstream_version(trees.package_version(root, "pipewire"))


def _runtime_binding(release, runtime):
    """Where the sandbox sees the runtime folder: at its own path on the host,
    else at RUNTIME inside the tree's private /tmp."""
    inside = runtime if release.root == "/" else RUNTIME
    return [(runtime, inside)], inside


def _env(ctx, runtime_inside, home):
    return {"HOME": home, "KIT_MATRIX": ctx.marker, "XDG_RUNTIME_DIR": runtime_inside}


def _argv(release, command, ctx, bind=(), ro_bind=(), env=None, pid_namespace=True):
    if release.root == "/" and not ctx.namespaces:
        return sandbox.plain_argv(command, env)
    return sandbox.argv(release.root, command, bind=bind, ro_bind=ro_bind, env=env, pid_namespace=pid_namespace)


def start_daemon(release, runtime, log, ctx):
    """Starts the release's daemon with runtime as its runtime folder; returns
    it once it listens, or None when it does not within the step's limit."""
    bind, inside = _runtime_binding(release, runtime)
    # The runtime folder is the daemon's home too: it writes nowhere else.
    argv = _argv(release, ["pipewire"], ctx, bind=bind, env=_env(ctx, inside, inside), pid_namespace=False)
    proc = ctx.sandboxes.start(argv, stdout=log, stderr=log)
    socket = os.path.join(runtime, "pipewire-0")
    if procs.until(lambda: os.path.exists(socket) or proc.poll() is not None, ctx.step_limit()) and \
            os.path.exists(socket):
        return proc
    ctx.sandboxes.end(proc)
    return None


def run_tessolin(release, args, runtime, ctx):
    """tessolin with args inside the release's sandbox, against the daemon whose
    runtime folder is runtime (None: no daemon at all); its procs.Result, or
    None when it did not end within the step's limit."""
    bind, ro_bind, program, inside = [], [], ctx.tessolin, "/nonexistent"
    if release.root != "/":
        ro_bind.append((ctx.tessolin, TESSOLIN))
        program = TESSOLIN
    if runtime is not None:
        bind, inside = _runtime_binding(release, runtime)
    argv = _argv(release, [program] + args, ctx, bind=bind, ro_bind=ro_bind, env=_env(ctx, inside, "/nonexistent"))
    try:
        return ctx.sandboxes.run(argv, timeout=ctx.step_limit())
    except subprocess.TimeoutExpired:
        return None


def cell(machine, client, daemon, result=None, problem=None):
    """One pairing's cell. client and daemon are (release, upstream version)
    pairs, daemon None for client mode; result is what tessolin did
    (procs.Result), or problem says why it has none."""
    expected = "client=%s\n" % client[1]
    if daemon is not None:
        expected += "daemon=%s\n" % daemon[1]
    exact = result is not None and result.status == 0 and result.stdout == expected and not result.stderr
    return model.Cell(machine=machine, client_release=client[0], client=client[1],
                      daemon_release=daemon[0] if daemon else None, daemon=daemon[1] if daemon else None,
                      mode="full" if daemon else "client", status=result.status if result else None,
                      stdout=result.stdout if result else "", stderr=result.stderr if result else "",
                      expected=expected, problem=problem, exact=exact, skipped=None)


def skipped_cell(machine, client, daemon, reason):
    """A pairing that could not run; client and daemon are (release, version or None)."""
    return dataclasses.replace(cell(machine, client, daemon, problem=reason), expected=None, exact=None,
                               skipped=reason)


def _verdict(c):
    if c.skipped:
        return "not run (%s)" % c.skipped
    if c.exact:
        return "exact"
    if c.problem:
        return "WRONG (%s)" % c.problem
    return "WRONG (status %s, stdout %r, stderr %r)" % (c.status, c.stdout, c.stderr)


class _Grid:
    def __init__(self, machine, releases, ctx):
        self.machine, self.releases, self.ctx = machine, releases, ctx
        self.daemons = {}  # release name -> (its daemon, its runtime folder)

    def _skipped(self, client, daemon, why):
        return skipped_cell(self.machine, (client.name, client.client),
                                  (daemon.name, daemon.daemon) if daemon else None, why)

    def _why_not(self, client, daemon):
        """Why a cell cannot run, or None."""
        for release in (client, daemon):
            if release is not None and release.why:
                return release.why
        if self.ctx.out_of_time():
            return "not run: %s" % self.ctx.deadline_words()
        return None

    def cell(self, client, daemon):
        why = self._why_not(client, daemon)
        if why:
            return self._skipped(client, daemon, why)
        try:
            if daemon is None:
                result = run_tessolin(client, ["--client"], None, self.ctx)
            else:
                proc, runtime = self.daemons[daemon.name]
                if proc is None:
                    self.ctx.in_time()
                if proc is None:
                    return cell(self.machine, (client.name, client.client), (daemon.name, daemon.daemon),
                                      problem="the %s daemon did not come up within %d s" % (daemon.name,
                                                                                            self.ctx.limit))
                result = run_tessolin(client, [], runtime, self.ctx)
            if result is None:
                self.ctx.in_time()  # cut short by the deadline: no hang of its own
        except run_context.OutOfTime:
            return self._skipped(client, daemon, "not run: %s" % self.ctx.deadline_words())
        return cell(self.machine, (client.name, client.client),
                          (daemon.name, daemon.daemon) if daemon else None, result,
                          None if result else "tessolin hung: ended after %d s" % self.ctx.limit)

    def start_daemons(self, scratch, logs):
        for release in self.releases:
            if release.why:
                continue
            runtime = os.path.join(scratch, release.name)
            os.makedirs(runtime, mode=0o700)
            with open(os.path.join(logs, "pipewire-%s.log" % release.name), "wb") as log:
                try:
                    self.daemons[release.name] = (start_daemon(release, runtime, log, self.ctx), runtime)
                except run_context.OutOfTime:
                    self.daemons[release.name] = (None, runtime)
        self.ctx.say("pipewire: daemons up: %s" % ", ".join(
            "%s %s" % (r.name, r.daemon) for r in self.releases if self.daemons.get(r.name, (None,))[0]))

    def end_daemons(self):
        for proc, _ in self.daemons.values():
            if proc is not None:
                self.ctx.sandboxes.end(proc)  # SIGTERM: the daemons end cleanly


def grid(machine, releases, ctx):
    """Every (client, daemon) pair and client mode once per release, in order;
    returns the cells."""
    cells = []
    logs = os.path.join(ctx.out, results.LOGS_FOLDER)
    os.makedirs(logs, exist_ok=True)
    g = _Grid(machine, releases, ctx)
    with folders.scratch_dir("kit-matrix-") as scratch:
        try:
            g.start_daemons(scratch, logs)
            for client in releases:
                for daemon in releases + [None]:
                    cells.append(g.cell(client, daemon))
                    said = "%s daemon %s" % (daemon.name, daemon.daemon) if daemon else "client mode"
                    ctx.say("pipewire: %s client %s, %s: %s" % (client.name, client.client, said,
                                                                _verdict(cells[-1])))
        finally:
            g.end_daemons()
    return cells
