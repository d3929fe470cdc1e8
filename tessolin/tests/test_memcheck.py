"""tessolin under Valgrind memcheck on its success, time-out, no-daemon, error and
release paths: no invalid access, no use of uninitialised memory, and nothing
definitely or indirectly lost.

    test_memcheck.py tessolin=PATH helpers=DIR CASE

Each case's own diagnostic is required, not only its exit status: a case that
ended some other way (the timer, say) shows.
"""

import errno
import os
import re
import sys

import fakepw
import harness

VALGRIND_ERROR = 99

NO_DAEMON = "tessolin: cannot connect to daemon: %s\n" % os.strerror(errno.EHOSTDOWN)
ANSWER = re.compile(r"client=[^\n]+\ndaemon=%s\n" % re.escape(fakepw.VERSION))

# case: (peer scenario or None for no daemon at all, fault to inject or None, exit status,
#        what it prints on stdout and on stderr, how it ends: harness.ended_by). Under
#        Valgrind the program runs many times slower: but for the case about the timer, the
#        preload makes the timer long enough that the daemon's word always comes first.
CASES = {
    "success": ("normal", None, 0, ANSWER, "", "answer"),
    "time-out": ("silent", None, 1, "", "", "timer"),
    "no-daemon": (None, None, 1, "", NO_DAEMON, "answer"),
    "core-error": ("two-errors", None, 1, "", "tessolin: core error -2: first\ntessolin: core error -3: second\n",
                   "answer"),
    "connection-closed": ("close-without-answer", None, 1, "", "tessolin: core error -32: connection error\n",
                          "answer"),
    "no-version": ("info-without-version", None, 1, "", "tessolin: daemon version unavailable\n", "answer"),
    "context-fails": ("normal", "context-new:12", 1, "", "tessolin: cannot create context: %s\n" % os.strerror(12),
                      "answer"),
    "timer-add-fails": ("normal", "add-timer:24", 1, "", "tessolin: cannot arm timeout\n", "answer"),
    "timer-arm-fails": ("normal", "update-timer:22", 1, "", "tessolin: cannot arm timeout\n", "answer"),
    "sync-fails": ("normal", "sync:32", 1, "", "tessolin: cannot synchronize with daemon\n", "answer"),
    # The loop never runs: no line, and no timer either.
    "run-fails": ("normal", "main-loop-run:22", 1, "", "", "answer"),
}


def run_case(name, case, opts):
    scenario, fault, status, stdout, stderr, how = case
    with fakepw.serving(scenario) as served:
        env = harness.observed(served.env, opts["helpers"], served.scratch,
                               harness.ANSWER_SCALE if how == "answer" else 1)
        if fault:
            env["TESSOLIN_FAULT"] = fault
        log = os.path.join(served.scratch, "memcheck.log")
        argv = ["valgrind", "--quiet", "--leak-check=full", "--show-leak-kinds=definite,indirect",
                "--errors-for-leak-kinds=definite,indirect", "--track-origins=yes",
                "--error-exitcode=%d" % VALGRIND_ERROR, "--log-file=" + log, opts["tessolin"]]
        result = harness.run_tessolin(argv, env)
        found = harness.counts(served.scratch)
        with open(log) as f:
            report = f.read()
    problems = harness.expect(result, stdout, stderr, status) + harness.ended_by(how, result, found)
    if report.strip():
        problems.append("memcheck reported:\n" + report)
    return harness.finish(name, problems)


if __name__ == "__main__":
    sys.exit(harness.main_for(CASES, run_case, labels="host"))
