"""tessolin when a PipeWire library call fails (fault_inject.cpp, preloaded).

    test_faults.py tessolin=PATH helpers=DIR daemon=STATE_DIR CASE
"""

import errno
import os
import sys

import harness
from kit import procs, pwdaemon

UNAVAILABLE = "tessolin: loaded client version unavailable\n"

# case: (fault, command-line arguments, stderr, exit status)
CASES = {
    "version-null-full": ("version-null", [], UNAVAILABLE, 1),
    "version-null-client": ("version-null", ["--client"], UNAVAILABLE, 1),
    "version-empty-full": ("version-empty", [], UNAVAILABLE, 1),
    "version-empty-client": ("version-empty", ["--client"], UNAVAILABLE, 1),
    "main-loop-new": ("main-loop-new:%d" % errno.ENOMEM, [],
                      "tessolin: cannot create main loop: %s\n" % os.strerror(errno.ENOMEM), 1),
    "context-new": ("context-new:%d" % errno.EACCES, [],
                    "tessolin: cannot create context: %s\n" % os.strerror(errno.EACCES), 1),
    "add-timer": ("add-timer:%d" % errno.EMFILE, [], "tessolin: cannot arm timeout\n", 1),
    "update-timer": ("update-timer:%d" % errno.EINVAL, [], "tessolin: cannot arm timeout\n", 1),
    "sync": ("sync:%d" % errno.EPIPE, [], "tessolin: cannot synchronize with daemon\n", 1),
    "main-loop-run": ("main-loop-run:%d" % errno.EINVAL, [], "", 1),
}


def run_case(name, case, opts):
    fault, args, stderr, status = case
    env = pwdaemon.client_env(pwdaemon.runtime_dir(opts["daemon"]), {
        "LD_PRELOAD": os.path.join(opts["helpers"], "libfault_inject.so"),
        "TESSOLIN_FAULT": fault,
        # A sanitizer build wants its runtime first; the interposer must come first here.
        "ASAN_OPTIONS": "verify_asan_link_order=0:" + os.environ.get("ASAN_OPTIONS", ""),
    })
    result = procs.run([opts["tessolin"]] + args, env=env)
    return harness.finish(name, harness.expect(result, "", stderr, status, (0.0, 3.0)))


if __name__ == "__main__":
    sys.exit(harness.main_for(CASES, run_case))
