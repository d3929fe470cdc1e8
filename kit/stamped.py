"""A command's output as it came, each line also kept with the time it came:
what the test command's CTest runs are piped through, so that bench/timeline
can tell when each test began and ended.

    ctest --preset linux | python3 -m kit.stamped build/linux.tests.log

Every line goes on to standard output at once, as it was; LOG gets
"SECONDS<TAB>LINE" for each (seconds since 1970, to the millisecond). A LOG
that cannot be written is said once on standard error and the lines still
go through: the log is for measuring, never a reason for a run to fail.
"""

import sys
import time

from kit import cli


def main(argv):
    parser = cli.parser("stamped", "python3 -m kit.stamped LOG", __doc__)
    parser.add_argument("log")
    args = parser.parse_args(argv[1:])
    try:
        log = open(args.log, "w", encoding="utf-8", errors="replace")
    except OSError as e:
        sys.stderr.write("stamped: cannot write %s (%s): the lines go through unstamped\n" % (args.log, e.strerror))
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
