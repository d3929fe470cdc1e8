"""tessolin when a PipeWire library call fails (fault_inject.cpp, preloaded), and on
every other way out: each pw_init is paired with a pw_deinit, counted by the same
interposer (none at all for a bad command line).

    test_faults.py tessolin=PATH helpers=DIR daemon=STATE_DIR CASE
"""

import errno
import os
import re
import sys

import fakepw
import harness
from kit import pwdaemon

UNAVAILABLE = "tessolin: loaded client version unavailable\n"

# case: (fault or None, command-line arguments, daemon, stderr, exit status)
#   daemon: "fixture" (the test daemon), "none" (an empty runtime folder) or a fakepw scenario
CASES = {
    "version-null-full": ("version-null", [], "fixture", UNAVAILABLE, 1),
    "version-null-client": ("version-null", ["--client"], "fixture", UNAVAILABLE, 1),
    "version-empty-full": ("version-empty", [], "fixture", UNAVAILABLE, 1),
    "version-empty-client": ("version-empty", ["--client"], "fixture", UNAVAILABLE, 1),
    "main-loop-new": ("main-loop-new:%d" % errno.ENOMEM, [], "fixture",
                      "tessolin: cannot create main loop: %s\n" % os.strerror(errno.ENOMEM), 1),
    "context-new": ("context-new:%d" % errno.EACCES, [], "fixture",
                    "tessolin: cannot create context: %s\n" % os.strerror(errno.EACCES), 1),
    "add-timer": ("add-timer:%d" % errno.EMFILE, [], "fixture", "tessolin: cannot arm timeout\n", 1),
    "update-timer": ("update-timer:%d" % errno.EINVAL, [], "fixture", "tessolin: cannot arm timeout\n", 1),
    "sync": ("sync:%d" % errno.EPIPE, [], "fixture", "tessolin: cannot synchronize with daemon\n", 1),
    "main-loop-run": ("main-loop-run:%d" % errno.EINVAL, [], "fixture", "", 1),
    # No fault: the other ways out.
    "full-mode": (None, [], "fixture", "", 0),
    "client-mode": (None, ["--client"], "none", "", 0),
    "no-daemon": (None, [], "none", "tessolin: cannot connect to daemon: %s\n" % os.strerror(errno.EHOSTDOWN), 1),
    "core-error": (None, [], "error-negative", "tessolin: core error -22: bad request\n", 1),
    "no-daemon-version": (None, [], "info-without-version", "tessolin: daemon version unavailable\n", 1),
    "time-out": (None, [], "silent", "", 1),
    "usage": (None, ["--bogus"], "none", re.compile(r"usage: \S+ \[--client\]\n"), 2),
}


def run_case(name, case, opts):
    fault, args, daemon, stderr, status = case
    how = "timer" if daemon == "silent" else "answer"
    with fakepw.serving(daemon if daemon not in ("fixture", "none") else None) as served:
        env = harness.observed(served.env, opts["helpers"], served.scratch,
                               harness.ANSWER_SCALE if how == "answer" else 1)
        if daemon == "fixture":
            env["XDG_RUNTIME_DIR"] = pwdaemon.runtime_dir(opts["daemon"])
        if fault:
            env["TESSOLIN_FAULT"] = fault
        result = harness.run_tessolin([opts["tessolin"]] + args, env)
        found = harness.counts(served.scratch)
    stdout = re.compile(r"client=[^\n]+\n(daemon=[^\n]+\n)?") if status == 0 else ""
    problems = harness.expect(result, stdout, stderr, status) + harness.ended_by(how, result, found)
    calls = 0 if status == 2 else 1
    if found is not None and (found.get("pw_init"), found.get("pw_deinit")) != (calls, calls):
        problems.append("pw_init and pw_deinit called %s, expected %d each" % (found, calls))
    return harness.finish(name, problems)


if __name__ == "__main__":
    sys.exit(harness.main_for(CASES, run_case, labels="host"))
