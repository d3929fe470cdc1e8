"""tessolin against a real PipeWire daemon, with no daemon, and with bad command lines.

Run by CTest, one case per test:
    test_tessolin.py tessolin=PATH helpers=DIR daemon=STATE_DIR sanitize=ON|OFF CASE
"""

import errno
import os
import re
import sys

import harness
from kit import folders, procs, pwdaemon

USAGE = "usage: %s [--client]\n"
CANNOT_WRITE = "tessolin: cannot write output: %s\n"
# Standard output that takes nothing: a full device, a closed descriptor.
REDIRECTS = {"full": ">/dev/full", "closed": ">&-"}

# name: (command-line arguments after the program, where the daemon is, expectation)
#   daemon: "fixture" (the test daemon) or "none" (an empty private runtime folder)
#   expectation: "full", "client" or (stdout, stderr, status)
#   an optional fourth element names a redirect of standard output (REDIRECTS)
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
    "output-full": ([], "fixture", ("", CANNOT_WRITE % os.strerror(errno.ENOSPC), 1), "full"),
    "output-full-client": (["--client"], "none", ("", CANNOT_WRITE % os.strerror(errno.ENOSPC), 1), "full"),
    "output-closed": ([], "fixture", ("", CANNOT_WRITE % os.strerror(errno.EBADF), 1), "closed"),
    "output-closed-client": (["--client"], "none", ("", CANNOT_WRITE % os.strerror(errno.EBADF), 1),
                             "closed"),
    "needed-libraries": "needed-libraries",
}


def needed_libraries(name, opts):
    """Only libpipewire and libc at run time: nothing of the C++ library."""
    if opts.get("sanitize") == "ON":
        print("a sanitizer build links its runtimes: skipped")
        return harness.SKIP
    dynamic = procs.run(["readelf", "-d", opts["tessolin"]]).stdout
    needed = sorted(re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", dynamic))
    want = ["libc.so.6", "libpipewire-0.3.so.0"]
    return harness.finish(name, [] if needed == want else ["needs %s, expected %s" % (needed, want)])


def run_case(name, case, opts):
    if case == "needed-libraries":
        return needed_libraries(name, opts)
    args, where, want = case[:3]
    redirect = REDIRECTS[case[3]] if len(case) > 3 else None
    prog = opts["tessolin"]
    with folders.scratch_dir() as scratch:
        if where == "fixture":
            env = pwdaemon.client_env(pwdaemon.runtime_dir(opts["daemon"]))
        else:
            env = pwdaemon.client_env(pwdaemon.fresh_runtime_dir(os.path.join(scratch, "run")))
        if args is None:
            env["LD_PRELOAD"] = os.path.join(opts["helpers"], "libargc_zero.so")
            argv = [os.path.join(opts["helpers"], "exec_empty_argv"), prog]
        else:
            argv = [prog] + args
        if redirect:
            argv = ["sh", "-c", 'exec "$@" ' + redirect, "sh"] + argv
        result = procs.run(argv, env=env)

        if want == "full":
            want = ("client=%s\ndaemon=%s\n" % (harness.pw_cli_client(env),
                                                harness.pw_cli_daemon(env)), "", 0)
        elif want == "client":
            want = ("client=%s\n" % harness.pw_cli_client(env), "", 0)
        stdout, stderr, status = want
        return harness.finish(name, harness.expect(result, stdout, stderr.replace("{prog}", prog),
                                                   status))


if __name__ == "__main__":
    # A case with the daemon needs it; the others need the program alone.
    sys.exit(harness.main_for(CASES, run_case, labels=lambda name: "host" if CASES[name][1:2] == ("fixture",) else
                              "unit"))
