"""A command of the matrix as a whole (a run, the trees alone, decide): what
it needs installed and built first, and its body run so that Ctrl-C, a kill
or a closed terminal, or a failed step of a Wine, ends every sandbox it
started and leaves one line and the exit status."""

import contextlib
import os
import signal
import subprocess
import sys

from kit import cache, folders, paths, wine

from ..records import model, view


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


def guarded(prog, say, programs, make, body, failed, setup_failed=None, hold=None, held_status=2):
    """A command's run: its report folder hold held by it alone (another run
    holding it: one line, and the status held_status, at once), the programs
    brought up to date (none: given), the context made (make()), and
    body(context), with Ctrl-C, a kill or a closed terminal ending every
    sandbox of it, then exit status 128 + the signal; a failed step of a
    Wine's lifecycle is one line and the status failed, a failed set-up or
    build the status setup_failed (by default failed). A body that ended by
    itself leaves the kit's cache within its bound (kit.cache), but for what
    it used."""
    on_signals()
    ctx = None
    try:
        with folders.held(hold) if hold is not None else contextlib.nullcontext():
            if programs and not bring_up_to_date(say, *programs):
                return failed if setup_failed is None else setup_failed
            ctx = make()
            status = body(ctx)
            cache.trimmed(say)
            return status
    except folders.Held as e:
        sys.stderr.write("%s: %s\n" % (prog, view.held_text(e)))
        return held_status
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
            "building the checker, the probes and tessolin")
        if subprocess.run(step, stdin=subprocess.DEVNULL, stdout=sys.stderr).returncode != 0:
            sys.stderr.write("matrix: %s failed\n" % " ".join(step[1:]))
            return False
    for path in programs:
        if not os.path.isfile(path):
            sys.stderr.write("matrix: no %s after the build\n" % model.shown(path))
            return False
    return True
