"""tessolin against a PipeWire daemon that misbehaves on purpose (fakepw.py), also
with standard error closed.

    test_peer.py tessolin=PATH helpers=DIR CASE
"""

import os
import re
import sys

import fakepw
import harness
from kit import procs

ANY_CORE_ERRORS = re.compile(r"(tessolin: core error -?\d+: [^\n]*\n)*")

# scenario: (stdout, stderr, exit status, how the run ends: "answer" on the daemon's
# word or a failure, "timer" by the 5-second timer, "either"; harness.ended_by);
# "{client}" is the loaded library's version, "{fake}" the version the fake daemon
# announces.
CASES = {
    "normal": ("client={client}\ndaemon={fake}\n", "", 0, "answer"),
    "silent": ("", "", 1, "timer"),
    "no-accept": ("", "", 1, "timer"),
    "info-without-version": ("", "tessolin: daemon version unavailable\n", 1, "answer"),
    "empty-version": ("", "tessolin: daemon version unavailable\n", 1, "answer"),
    "long-version": ("client={client}\ndaemon=%s\n" % ("1234567890" * 30)[:127], "", 0, "answer"),
    "several-infos": ("client={client}\ndaemon=2.0.0\n", "", 0, "answer"),
    # Control bytes, DEL and the backslash are shown as \xNN; other bytes as they are.
    "version-line-feed": ("client={client}\ndaemon=1.2.3\\x0adaemon=6.6.6\n", "", 0, "answer"),
    "version-escape-bell": ("client={client}\ndaemon=1.0\\x1b[31mred\\x07\\x7f\u00e9\n", "", 0, "answer"),
    "version-backslash": ("client={client}\ndaemon=1.0\\x5cx0a\\x5c\n", "", 0, "answer"),
    "long-version-escaped": ("client={client}\ndaemon=%s\n" % ("\\x0a" * 127), "", 0, "answer"),
    "error-line-feed": ("", "tessolin: core error -22: bad\\x0atessolin: core error 0: forged\n", 1, "answer"),
    "error-long-escaped": ("", "tessolin: core error -22: %s\n" % ("ab\\x0d\\x0a" * 200), 1, "answer"),
    "later-empty-version": ("", "tessolin: daemon version unavailable\n", 1, "answer"),
    "wrong-dones-first": ("client={client}\ndaemon={fake}\n", "", 0, "answer"),
    "error-negative": ("", "tessolin: core error -22: bad request\n", 1, "answer"),
    "error-positive": ("", "tessolin: core error 5: odd positive\n", 1, "answer"),
    "error-zero": ("", "tessolin: core error 0: zero result\n", 1, "answer"),
    "error-null-message": ("", "tessolin: core error -1: unknown error\n", 1, "answer"),
    "error-other-id": ("", "tessolin: core error -13: not yours\n", 1, "answer"),
    "two-errors": ("", "tessolin: core error -2: first\ntessolin: core error -3: second\n", 1, "answer"),
    "close-without-answer": ("", "tessolin: core error -32: connection error\n", 1, "answer"),
    "garbage": ("", ANY_CORE_ERRORS, 1, "either"),
    "truncated-message": ("", "", 1, "timer"),
}


# Standard error closed (2>&-) and a failure to tell: the diagnostic must fail as on a
# closed descriptor, never land in one of the library's own (the daemon's socket, the
# loop's). strace shows where each write went. scenario: fakepw's, or None for no daemon.
STDERR_CLOSED = {
    "stderr-closed-core-error": "error-negative",
    "stderr-closed-long-error": "error-long-escaped",
    "stderr-closed-no-version": "info-without-version",
    "stderr-closed-no-daemon": None,
}
WRITE = re.compile(r"^\d+\s+(write|writev|sendmsg|sendto)\((\d+), (.*) = (-?\d+)(.*)$")


def stderr_closed(name, scenario, opts):
    with fakepw.serving(scenario) as served:
        trace = os.path.join(served.scratch, "trace")
        argv = ["strace", "-f", "-qq", "-o", trace, "-s", "64", "-e", "trace=write,writev,sendmsg,sendto",
                "sh", "-c", 'exec "$0" 2>&-', opts["tessolin"]]
        result = procs.run(argv, env=served.env)
        with open(trace) as f:
            writes = [WRITE.match(line) for line in f]
    problems = harness.expect(result, stdout="", status=1)
    told = [w for w in writes if w and w.group(2) == "2"]
    if not told:
        problems.append("no diagnostic was written at all: the case shows nothing")
    for w in told:
        if w.group(4) != "-1" or "EBADF" not in w.group(5):
            problems.append("a diagnostic landed in a descriptor of the library: %s" % w.group(0))
    for w in writes:
        if w and w.group(2) != "2" and "tessolin: " in w.group(3):
            problems.append("diagnostic text written to descriptor %s: %s" % (w.group(2), w.group(0)))
    return harness.finish(name, problems)


def run_case(name, case, opts):
    if name in STDERR_CLOSED:
        return stderr_closed(name, case, opts)
    stdout, stderr, status, how = case
    with fakepw.serving(name) as served:
        scale = harness.ANSWER_SCALE if how == "answer" else 1
        result = harness.run_tessolin([opts["tessolin"]], harness.observed(served.env, opts["helpers"],
                                                                           served.scratch, scale))
        found = harness.counts(served.scratch)
        if isinstance(stdout, str):
            stdout = stdout.format(client=harness.pw_cli_client(served.env), fake=fakepw.VERSION)
    return harness.finish(name, harness.expect(result, stdout, stderr, status) + harness.ended_by(how, result, found))


if __name__ == "__main__":
    sys.exit(harness.main_for(dict(CASES, **STDERR_CLOSED), run_case, labels="host"))
