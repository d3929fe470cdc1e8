"""A command's output as it came, each line also kept with the time it came:
what the test command's CTest runs are piped through, so that bench/timeline
can tell when each test began and ended. The logs' places are here alone:
each preset's in the build folder, build/<preset>.tests.log (its unit tier
alone: build/<preset>.unit.log), and the test command's start in
build/test.began.

    ctest --preset linux | python3 -m kit.stamped --preset linux
    python3 -m kit.stamped --began      # the test command's start, now
    ctest --preset linux | python3 -m kit.stamped LOG

Every line goes on to standard output at once, as it was; LOG gets
"SECONDS<TAB>LINE" for each (seconds since 1970, to the millisecond). A LOG
that cannot be written is said once on standard error and the lines still
go through: the log is for measuring, never a reason for a run to fail.
"""

import os
import sys
import time

from kit import cli, paths

# The presets whose tests the test command runs, in the order it runs them.
PRESETS = ("linux", "linux-asan", "mingw")
TIERS = ("tests", "unit")


def log_of(build, preset, tier="tests"):
    """Where the test command keeps a preset's stamped CTest output (tier: every test, or unit)."""
    return os.path.join(build, "%s.%s.log" % (preset, tier))


def began_in(build):
    return os.path.join(build, "test.began")


def main(argv):
    parser = cli.parser("stamped", "python3 -m kit.stamped LOG | --preset PRESET [--tier tests|unit] | --began",
                        __doc__)
    which = parser.add_mutually_exclusive_group(required=True)
    which.add_argument("log", nargs="?")
    which.add_argument("--preset", choices=PRESETS, help="the preset's log in the build folder")
    which.add_argument("--began", action="store_true", help="the test command's start, now")
    parser.add_argument("--tier", choices=TIERS, default="tests", help="with --preset: which log (default tests)")
    args = parser.parse_args(argv[1:])
    if args.began:
        os.makedirs(paths.BUILD, exist_ok=True)
        with open(began_in(paths.BUILD), "w") as f:
            f.write("%.3f\n" % time.time())
        return 0
    path = args.log if args.log is not None else log_of(paths.BUILD, args.preset, args.tier)
    try:
        log = open(path, "w", encoding="utf-8", errors="replace")
    except OSError as e:
        sys.stderr.write("stamped: cannot write %s (%s): the lines go through unstamped\n" % (path, e.strerror))
        log = None
    out = sys.stdout.buffer
    for raw in iter(sys.stdin.buffer.readline, b""):
        out.write(raw)
        out.flush()
        if log is not None:
            try:
                log.write("%.3f\t%s\n" % (time.time(), raw.decode("utf-8", "replace").rstrip("\n")))
                log.flush()
            except OSError:
                log = None
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
