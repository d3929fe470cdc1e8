"""What every step of a run of the matrix shares, in one record: where it
writes, the mark its processes carry, its time limits, the sandboxes it has
running, the Wines' prefixes it leases, and its progress line. The runners
take it in place of a row of arguments; the orchestration makes it once.

Time limits: each step (a checker run, a Wine's --version, a prefix's
preparation, a daemon's start, a tessolin cell) gets the run timeout, and
never more than what is left of the matrix's overall deadline, so that the
reports are written before a CI's own limit ends the job.
"""

import contextlib
import os
import signal
import subprocess
import sys
import time

from kit import paths, procs, sandbox, wine

from . import machine as machine_info
from . import model, view


class OutOfTime(Exception):
    """The matrix's deadline ran out before a step could begin."""


class Interrupted(Exception):
    """Ctrl-C, a kill or a closed terminal: signum says which."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def on_signals():
    """SIGINT, SIGTERM and SIGHUP raise Interrupted; a second one while the run
    cleans up does not cut that short."""
    def on_signal(signum, _frame):
        for ignored in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(ignored, signal.SIG_IGN)
        raise Interrupted(signum)
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, on_signal)


def guarded(prog, say, programs, make, body, failed, setup_failed=None):
    """A command's run: the programs brought up to date (none: given), the
    context made (make()), and body(context), with Ctrl-C, a kill or a
    closed terminal ending every sandbox of it, then exit status 128 + the
    signal; a failed step of a Wine's lifecycle is one line and the status
    failed, a failed set-up or build the status setup_failed (by default
    failed)."""
    on_signals()
    ctx = None
    try:
        if programs and not bring_up_to_date(say, *programs):
            return failed if setup_failed is None else setup_failed
        ctx = make()
        return body(ctx)
    except Interrupted as e:
        if ctx is not None:
            ctx.stop_everything()
        sys.stderr.write("%s: interrupted\n" % prog)
        return 128 + e.signum
    except wine.Failed as e:
        if ctx is not None:
            ctx.stop_everything()
        sys.stderr.write("%s: %s\n" % (prog, model.shown(str(e))))
        return failed


def bring_up_to_date(say, *programs):
    """What a run needs installed, and the programs built (scripts/setup.sh,
    scripts/build.sh); False, said in one line, when a step fails or a program
    is still missing."""
    for step in (["bash", paths.script("setup.sh"), "--for", "matrix"],
                 ["bash", paths.script("build.sh"), "--programs"]):
        say("installing what the matrix needs" if step[1].endswith("setup.sh") else
            "building the checker and tessolin")
        if subprocess.run(step, stdin=subprocess.DEVNULL, stdout=sys.stderr).returncode != 0:
            sys.stderr.write("matrix: %s failed\n" % " ".join(step[1:]))
            return False
    for path in programs:
        if not os.path.isfile(path):
            sys.stderr.write("matrix: no %s after the build\n" % model.shown(path))
            return False
    return True


class Context:
    def __init__(self, out, exe, tessolin, limit, deadline=None, jobs=1, say=None, began=None):
        self.out, self.exe, self.tessolin = out, exe, tessolin
        self.limit, self.jobs = limit, jobs
        self.began = time.monotonic() if began is None else began
        self.deadline_seconds = deadline
        self.deadline = None if deadline is None else self.began + deadline
        # Every process of this run carries the marker, sandboxed or not, so that
        # whatever outlived an interruption can be found.
        self.marker = "%s:%d" % (out, os.getpid())
        self.sandboxes = sandbox.Sandboxes()
        self.stresses = []  # the load conditions in force (kit.stress.Applied), to undo on any end
        self.namespaces = sandbox.usable()
        self.prefixes = Prefixes(self)
        self._say = say or view.sayer("matrix")

    def say(self, line):
        self._say(line)

    def left(self):
        """Seconds left before the deadline (None: no deadline)."""
        return None if self.deadline is None else self.deadline - time.monotonic()

    def step_limit(self, limit=None):
        """What the next step may take: limit (default the run timeout), within
        the deadline; OutOfTime when nothing is left."""
        limit = self.limit if limit is None else limit
        left = self.left()
        if left is None:
            return limit
        self.in_time()
        return max(1, min(limit, int(left)))

    def due(self, since):
        """When a step begun at since (time.monotonic()) is due: the run
        timeout after it, never past the deadline."""
        return min(since + self.limit, self.deadline or float("inf"))

    def out_of_time(self):
        left = self.left()
        return left is not None and left <= 0

    def in_time(self):
        """OutOfTime when the deadline has come: what was to begin does not."""
        if self.out_of_time():
            raise OutOfTime()

    def deadline_words(self):
        return "the matrix's deadline of %d s ran out" % self.deadline_seconds

    def left_behind(self):
        """This run's processes but the matrix itself."""
        return [pid for pid in procs.with_env("KIT_MATRIX", self.marker) if pid != os.getpid()]

    def stop_everything(self):
        """Ends every sandbox, then whatever of this run still lives outside one
        (a Wine server that left its process group where no sandbox could be
        made), then the server folders the host's /tmp holds. Safe to call
        twice; never raises."""
        self.sandboxes.end_all()
        for applied in self.stresses:
            applied.end()
        procs.kill_all(self.left_behind())
        procs.until(lambda: not self.left_behind(), 5)
        for used in self.prefixes.used:
            try:
                wine.clean(os.path.join(used, "prefix"))
            except (OSError, wine.Failed):
                pass


def prefix_key(version, tree=None):
    """The key of a Wine's prefix in the user's cache: its version and the tree
    it runs in."""
    return "wine-%s" % machine_info.short_digest("%s\0%s" % (version, tree or "/"))


class Prefixes:
    """The folders of the Wines' prefixes and homes (kit.wine.cached_prefix) this
    run uses. A prefix is kept per Wine version (and tree): Wines that say they
    are the same share one, made once, one Wine at a time. A Wine that did not
    say what it is gets a temporary one: nothing tells that the next Wine at
    that path is the same, and a cache keyed by paths would only grow."""

    def __init__(self, context):
        self.context = context
        self.used = []

    @contextlib.contextmanager
    def lease(self, one, version):
        say = lambda line: self.context.say("wine %s: %s" % (one.label, line))  # noqa: E731
        if not version:
            say("it said no version, by which a prefix in the cache could be known again: it runs on a temporary "
                "prefix, made anew and removed after")
        kept = wine.cached_prefix(prefix_key(version, one.tree), say) if version else wine.temporary_prefix()
        with kept as folder:
            self.used.append(folder)
            try:
                yield folder
            except BaseException:
                # Interrupted: the Wine's sandbox ends and its server folder goes
                # before the folder (a temporary one) is removed and the lease let go.
                self.context.stop_everything()
                raise
