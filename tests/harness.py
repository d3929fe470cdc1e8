"""Small helpers shared by the kit's test tables: run a program, compare, report."""

import os
import re
import subprocess
import sys
import tempfile
import time

SKIP = 77  # CTest's SKIP_RETURN_CODE for these tests


def short_tmp():
    """A folder for Unix sockets, whose path holds at most 108 bytes: never the
    checkout, which may be deep, nor a long TMPDIR."""
    tmp = tempfile.gettempdir()
    return tmp if len(tmp) <= 32 else "/tmp"


def scratch_dir(prefix="kit-"):
    """A temporary folder under short_tmp(), removed when the with-block ends."""
    return tempfile.TemporaryDirectory(prefix=prefix, dir=short_tmp())


class Result:
    def __init__(self, stdout, stderr, status, seconds):
        self.stdout, self.stderr, self.status, self.seconds = stdout, stderr, status, seconds


def run(argv, env=None, timeout=30.0, cwd=None):
    start = time.monotonic()
    proc = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=timeout, cwd=cwd)
    return Result(proc.stdout.decode("utf-8", "replace"), proc.stderr.decode("utf-8", "replace"),
                  proc.returncode, time.monotonic() - start)


def expect(result, stdout=None, stderr=None, status=None, window=None):
    """Compares a result with what is expected; None means 'not examined'.

    stdout and stderr are exact texts, or compiled patterns that must match whole.
    window is (min_seconds, max_seconds). Returns a list of mismatches."""
    problems = []
    if "Sanitizer" in result.stderr or "runtime error:" in result.stderr:
        problems.append("sanitizer report:\n" + result.stderr)
    for name, want, got in (("stdout", stdout, result.stdout), ("stderr", stderr, result.stderr)):
        if want is None:
            continue
        ok = want.fullmatch(got) is not None if isinstance(want, re.Pattern) else want == got
        if not ok:
            problems.append("%s: expected %r, got %r" % (name, getattr(want, "pattern", want), got))
    if status is not None and result.status != status:
        problems.append("exit status: expected %d, got %d" % (status, result.status))
    if window is not None and not window[0] <= result.seconds <= window[1]:
        problems.append("took %.2f s, expected %.1f to %.1f s" % (result.seconds, *window))
    return problems


def finish(name, problems):
    if problems:
        print("FAILED %s" % name)
        for p in problems:
            print("  " + p)
        return 1
    print("passed %s" % name)
    return 0


def upstream_version(debian_version):
    """'1:1.4.2-1~bpo12+1' -> '1.4.2': the release a Debian package version carries."""
    version = debian_version.split(":", 1)[-1]
    return version.rsplit("-", 1)[0] if "-" in version else version


def pw_cli_client(env):
    """The client library version that pw-cli has loaded."""
    linked = run(["pw-cli", "--version"], env=env).stdout
    return re.search(r"Linked with libpipewire (\S+)", linked).group(1)


def pw_cli_daemon(env):
    """The version the daemon announces, as pw-cli shows it."""
    info = run(["pw-cli", "info", "0"], env=env).stdout
    return re.search(r'^\s*version: "(.*)"$', info, re.M).group(1)


def processes_with_env(name, value, prefix=False):
    """Ids of the processes whose environment holds name=value (name=value... with prefix)."""
    found = []
    entry = ("%s=%s" % (name, value)).encode()
    for pid in os.listdir("/proc"):
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                values = f.read().split(b"\0")
        except (OSError, ValueError):
            continue  # not a process, or gone meanwhile
        if any(v.startswith(entry) if prefix else v == entry for v in values):
            found.append(int(pid))
    return found


def main_for(cases, run_case):
    """Command line shared by the tables: --list, or the name of one case."""
    args = sys.argv[1:]
    if args == ["--list"]:
        print(";".join(cases))
        return 0
    name = args[-1]
    if name not in cases:
        print("no such case: %s" % name)
        return 2
    return run_case(name, cases[name], dict(a.split("=", 1) for a in args[:-1]))
