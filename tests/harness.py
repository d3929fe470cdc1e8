"""What the kit's test tables share: compare a result with what is expected,
report a case, and the command line of a table."""

import os
import re
import sys

from kit import cli, procs

SKIP = 77  # CTest's SKIP_RETURN_CODE for these tests

# tessolin's 5-second timer as its tests see it from outside (seconds from its start to
# its exit): TIMER for a run the timer ends, WITHIN_TIMER for one that must not outlast
# it, ANSWERED for one that ends on the daemon's answer, before the timer could. The
# lower end of TIMER tells a run that gave up early. The upper ends are three times what
# a run takes on an idle machine (5.05 s; under the sanitizers 5.3 s), for a start on a
# busy one, and still tell a timer that never fired: the run then lasts until the case's
# own limit (procs.run's 30 s). ANSWERED tells a run that waited for the timer.
TIMER = (4.9, 15.0)
WITHIN_TIMER = (0.0, 15.0)
ANSWERED = (0.0, 4.5)


def expect(result, stdout=None, stderr=None, status=None, window=None):
    """Compares a procs.Result with what is expected; None means 'not examined'.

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
