"""tessolin under Valgrind memcheck on its success, time-out, no-daemon, error and
release paths: no invalid access, no use of uninitialised memory, and nothing
definitely or indirectly lost.

    test_memcheck.py tessolin=PATH helpers=DIR CASE
"""

import os
import sys

import fakepw
import harness
from kit import procs

VALGRIND_ERROR = 99

# case: (peer scenario or None for no daemon at all, fault to inject or None, exit status)
CASES = {
    "success": ("normal", None, 0),
    "time-out": ("silent", None, 1),
    "no-daemon": (None, None, 1),
    "core-error": ("two-errors", None, 1),
    "connection-closed": ("close-without-answer", None, 1),
    "no-version": ("info-without-version", None, 1),
    "context-fails": ("normal", "context-new:12", 1),
    "timer-add-fails": ("normal", "add-timer:24", 1),
    "timer-arm-fails": ("normal", "update-timer:22", 1),
    "sync-fails": ("normal", "sync:32", 1),
    "run-fails": ("normal", "main-loop-run:22", 1),
}


def run_case(name, case, opts):
    scenario, fault, status = case
    extra = {"LD_PRELOAD": os.path.join(opts["helpers"], "libfault_inject.so"), "TESSOLIN_FAULT": fault} \
        if fault else None
    with fakepw.serving(scenario, extra) as served:
        log = os.path.join(served.scratch, "memcheck.log")
        argv = ["valgrind", "--quiet", "--leak-check=full", "--show-leak-kinds=definite,indirect",
                "--errors-for-leak-kinds=definite,indirect", "--track-origins=yes",
                "--error-exitcode=%d" % VALGRIND_ERROR, "--log-file=" + log, opts["tessolin"]]
        result = procs.run(argv, env=served.env, timeout=60)
        with open(log) as f:
            report = f.read()
    problems = harness.expect(result, status=status)
    if report.strip():
        problems.append("memcheck reported:\n" + report)
    return harness.finish(name, problems)


if __name__ == "__main__":
    sys.exit(harness.main_for(CASES, run_case, labels="host"))
