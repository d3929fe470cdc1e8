"""The test that needs the fixture, in ctest_interrupt.py's small CTest runs.

    needs_fixture.py READY GO wait|fail

Says that it runs by creating READY. Then it waits for ever (wait), or fails
once GO exists (fail): only after the fixture's processes have been seen.
"""

import os
import sys

from kit import cli, procs

LONGEST = 120.0  # seconds; the run is stopped long before


def main(ready, go, mode):
    open(ready, "w").close()
    procs.until(lambda: mode == "fail" and os.path.exists(go), LONGEST, 0.05)
    return 1


if __name__ == "__main__":
    parser = cli.parser("needs_fixture.py", "needs_fixture.py READY GO wait|fail", __doc__)
    parser.add_argument("ready")
    parser.add_argument("go")
    parser.add_argument("mode", choices=["wait", "fail"])
    args = parser.parse_args()
    sys.exit(main(args.ready, args.go, args.mode))
