"""The test that needs the fixture, in ctest_interrupt.py's small CTest runs.

    needs_fixture.py READY GO wait|fail

Says that it runs by creating READY. Then it waits for ever (wait), or fails
once GO exists (fail): only after the fixture's processes have been seen.
"""

import os
import sys
import time

LONGEST = 120.0  # seconds; the run is stopped long before


def main(ready, go, mode):
    open(ready, "w").close()
    end = time.monotonic() + LONGEST
    while time.monotonic() < end and not (mode == "fail" and os.path.exists(go)):
        time.sleep(0.05)  # GO comes within a second
    return 1


if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[3] not in ("wait", "fail"):
        sys.stderr.write("usage: needs_fixture.py READY GO wait|fail\n")
        sys.exit(2)
    sys.exit(main(*sys.argv[1:]))
