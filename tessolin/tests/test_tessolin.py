"""tessolin against a real PipeWire daemon, with no daemon, and with bad command lines.

Run by CTest, one case per test:
    test_tessolin.py tessolin=PATH helpers=DIR daemon=STATE_DIR sanitize=ON|OFF CASE
"""

import errno
import os
import re
import sys
import tempfile

import harness
import pwdaemon

USAGE = "usage: %s [--client]\n"

# name: (command-line arguments after the program, where the daemon is, expectation)
#   daemon: "fixture" (the test daemon) or "none" (an empty private runtime folder)
#   expectation: "full", "client" or (stdout, stderr, status)
CASES = {
    "full-mode": ([], "fixture", "full"),
    "client-mode": (["--client"], "fixture", "client"),
    "client-mode-no-daemon": (["--client"], "none", "client"),
    "no-daemon": ([], "none",
                  ("", "tessolin: cannot connect to daemon: %s\n" % os.strerror(errno.EHOSTDOWN), 1)),
    "usage-other-argument": (["--daemon"], "none", ("", USAGE % "{prog}", 2)),
    "usage-two-arguments": (["--client", "extra"], "none", ("", USAGE % "{prog}", 2)),
    "usage-client-twice": (["--client", "--client"], "none", ("", USAGE % "{prog}", 2)),
    "usage-empty-string": ([""], "none", ("", USAGE % "{prog}", 2)),
    "usage-client-prefix": (["--clientx"], "none", ("", USAGE % "{prog}", 2)),
    "usage-empty-vector": (None, "none", ("", USAGE % "tessolin", 2)),
    "needed-libraries": "needed-libraries",
}


def needed_libraries(name, opts):
    """Only libpipewire and libc at run time: nothing of the C++ library."""
    if opts.get("sanitize") == "ON":
        print("a sanitizer build links its runtimes: skipped")
        return harness.SKIP
    dynamic = harness.run(["readelf", "-d", opts["tessolin"]]).stdout
    needed = sorted(re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", dynamic))
    want = ["libc.so.6", "libpipewire-0.3.so.0"]
    return harness.finish(name, [] if needed == want else ["needs %s, expected %s" % (needed, want)])


def run_case(name, case, opts):
    if case == "needed-libraries":
        return needed_libraries(name, opts)
    args, where, want = case
    prog = opts["tessolin"]
    with tempfile.TemporaryDirectory() as scratch:
        if where == "fixture":
            env = pwdaemon.client_env(pwdaemon.runtime_dir(opts["daemon"]))
        else:
            env = pwdaemon.client_env(pwdaemon.fresh_runtime_dir(os.path.join(scratch, "run")))
        if args is None:
            env["LD_PRELOAD"] = os.path.join(opts["helpers"], "libargc_zero.so")
            argv = [os.path.join(opts["helpers"], "exec_empty_argv"), prog]
        else:
            argv = [prog] + args
        result = harness.run(argv, env=env)

        if want == "full":
            want = ("client=%s\ndaemon=%s\n" % (harness.pw_cli_client(env),
                                                harness.pw_cli_daemon(env)), "", 0)
        elif want == "client":
            want = ("client=%s\n" % harness.pw_cli_client(env), "", 0)
        stdout, stderr, status = want
        return harness.finish(name, harness.expect(result, stdout, stderr.replace("{prog}", prog),
                                                   status))


if __name__ == "__main__":
    sys.exit(harness.main_for(CASES, run_case))
