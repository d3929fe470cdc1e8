"""What the kit's test tables share: compare a result with what is expected,
report a case, and the command line of a table."""

import os
import re
import subprocess
import sys

from kit import cli, procs

SKIP = 77  # CTest's SKIP_RETURN_CODE for these tests

# tessolin's 5-second timer, as its tests see it. How a run ended is told by what
# happened, never by how long it took: the test-only preload (fault_inject.cpp)
# counts the timer's firings. A case that must end on the daemon's word runs with
# the timer made ANSWER_SCALE times longer, so that neither a busy machine nor
# Valgrind lets the timer win; a case about the timer runs it as the program arms
# it, and the timer must have fired, not before TIMER_AT seconds from the start.
TIMER_AT = 4.9
ANSWER_SCALE = 12
# How long a case waits for tessolin at most: a timer made ANSWER_SCALE times
# longer (60 s), and then some. Only a run that hangs meets it.
RUN_LIMIT = 120


def observed(env, helpers, scratch, timer_scale=1):
    """env with the test-only preload, which counts pw_init, pw_deinit and the
    timer's firings into scratch at the program's exit, and arms the timer for
    timer_scale times the span the program asks for."""
    return dict(env, LD_PRELOAD=os.path.join(helpers, "libfault_inject.so"),
                TESSOLIN_COUNTS=os.path.join(scratch, "counts"), TESSOLIN_TIMER_SCALE=str(timer_scale),
                # A sanitizer build wants its runtime first; the interposer must come first here.
                ASAN_OPTIONS="verify_asan_link_order=0:" + os.environ.get("ASAN_OPTIONS", ""))


def counts(scratch):
    """{"pw_init": n, "pw_deinit": m, "timer_fired": k} as the preload wrote them
    at the program's exit, or None when it wrote nothing."""
    try:
        with open(os.path.join(scratch, "counts")) as f:
            return {name: int(n) for name, n in (line.split() for line in f)}
    except (OSError, ValueError):
        return None


def ended_by(how, result, found):
    """Problems if the run did not end as how says: "answer" (on the daemon's word
    or a failure, the timer never fired), "timer" (the timer fired, and not before
    TIMER_AT seconds), "either". found: counts() of the run."""
    if found is None:
        return ["the preload recorded nothing: the program did not end by returning or exit()"]
    fired = found.get("timer_fired")
    if how == "answer" and fired != 0:
        return ["the timer fired %s time(s): the run did not end on the daemon's word" % fired]
    if how == "timer":
        if fired != 1:
            return ["the timer fired %s time(s), expected once" % fired]
        if result.seconds < TIMER_AT:
            return ["the timer ended the run after %.2f s, before its 5 s" % result.seconds]
    return []


def run_tessolin(argv, env, timeout=RUN_LIMIT):
    """procs.run for tessolin: a run that outlives timeout is a hang, reported as a
    Result with status None and a line on stderr rather than a traceback."""
    try:
        return procs.run(argv, env=env, timeout=timeout)
    except subprocess.TimeoutExpired:
        return procs.Result("", "(did not end within %d s)" % timeout, None, float(timeout))


def expect(result, stdout=None, stderr=None, status=None):
    """Compares a procs.Result with what is expected; None means 'not examined'.

    stdout and stderr are exact texts, or compiled patterns that must match whole.
    Returns a list of mismatches."""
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
        problems.append("exit status: expected %d, got %s" % (status, result.status))
    return problems


def finish(name, problems):
    """Reports a case: passed with no problems, failed with some, skipped (SKIP)
    when problems is None, for a case that cannot run here."""
    if problems is None:
        print("skipped %s" % name)
        return SKIP
    if problems:
        print("FAILED %s" % name)
        for p in problems:
            print("  " + p)
        return 1
    print("passed %s" % name)
    return 0


def pw_cli_client(env):
    """The client library version that pw-cli has loaded."""
    linked = procs.run(["pw-cli", "--version"], env=env).stdout
    return re.search(r"Linked with libpipewire (\S+)", linked).group(1)


def pw_cli_daemon(env):
    """The version the daemon announces, as pw-cli shows it."""
    info = procs.run(["pw-cli", "info", "0"], env=env).stdout
    return re.search(r'^\s*version: "(.*)"$', info, re.M).group(1)


# What a test needs, named by its CTest label: the tiers scripts/test.sh runs.
#   unit        in-process Python, or a built program alone: no Wine, daemon,
#               container or network
#   host        PipeWire daemons, the Win32 test layer, the programs and
#               packages on Linux
#   wine        the checker under the system's Wine
#   matrix      the version matrix run for real (Wine, release trees)
#   browser     a page in headless Chromium
#   containers  podman and gitlab-ci-local
LABELS = ("unit", "host", "wine", "matrix", "browser", "containers")


def main_for(cases, run_case=None, listed=None, labels="unit"):
    """The command line of a case table: --list prints the names of the cases
    for CTest (those of listed, when given), each with its labels
    ("name:label,label"); NAME=VALUE... CASE runs one case with those
    options: run_case(name, case, options), by default the case itself,
    case(options), returning its problems.

    labels is the label of every case, or a function of a case's name that
    returns its label, or several joined by ","."""
    prog = os.path.basename(sys.argv[0])
    parser = cli.parser(prog, "%(prog)s --list | %(prog)s [NAME=VALUE...] CASE")
    parser.add_argument("--list", action="store_true",
                        help="print the names of the cases with their labels, separated by ';'")
    parser.add_argument("words", nargs="*", metavar="NAME=VALUE... CASE")
    args = parser.parse_args()
    if args.list:
        if args.words:
            parser.error("--list takes nothing more")
        named = listed if listed is not None else cases
        print(";".join("%s:%s" % (name, _labels_of(name, labels)) for name in named))
        return 0
    if not args.words:
        parser.error("no CASE")
    name, options = args.words[-1], args.words[:-1]
    if name not in cases:
        parser.error("no such case: %s" % name)
    bad = [o for o in options if "=" not in o]
    if bad:
        parser.error("%r is not NAME=VALUE" % bad[0])
    options = dict(o.split("=", 1) for o in options)
    if run_case is None:
        return finish(name, cases[name](options))
    return run_case(name, cases[name], options)


def _labels_of(name, labels):
    said = labels(name) if callable(labels) else labels
    unknown = [label for label in said.split(",") if label not in LABELS]
    if unknown:
        raise ValueError("case %s: no such label %r (there are %s)" % (name, unknown[0], ", ".join(LABELS)))
    return said
