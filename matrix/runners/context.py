"""What every step of a run of the matrix shares, in one record: where it
writes, the mark its processes carry, its time limits, the sandboxes it has
running, the Wines' prefixes it leases, and its progress line. The runners
take it in place of a row of arguments; the orchestration makes it once.

Time limits: each step (a checker run, a Wine's --version, a prefix's
preparation, a daemon's start, a tessolin cell) gets the run timeout, and
never more than what is left of the matrix's overall deadline, so that the
reports are written before a CI's own limit ends the job.
"""

import os
import time

from kit import procs, sandbox, wine

from . import prefixes
from ..records import view


class OutOfTime(Exception):
    """The matrix's deadline ran out before a step could begin."""


class Context:
    def __init__(self, out, exe, tessolin, limit, deadline=None, jobs=1, say=None, began=None, probes=None):
        # probes: the probes' program, run after the checker in every run (None: none).
        self.out, self.exe, self.tessolin, self.probes = out, exe, tessolin, probes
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
        self.prefixes = prefixes.Prefixes(self)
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

    def due(self, since, limit=None):
        """When a step begun at since (time.monotonic()) is due: limit (by
        default the run timeout) after it, never past the deadline."""
        return min(since + (self.limit if limit is None else limit), self.deadline or float("inf"))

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
