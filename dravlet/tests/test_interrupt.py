"""No way of stopping a test run leaves its Wine server, or a Wine program,
behind.

Each case runs a small CTest project of its own with the Wine fixture as the
checker's tests use it (on a copy of the test prefix), stops that run the way
a developer would (Ctrl-C, a kill, --stop-on-failure after a failure), and
requires that no process of that prefix is left.

    test_interrupt.py prefix=WINEPREFIX CASE
"""

import os
import subprocess
import sys

import ctest_interrupt
import harness
from kit import wine

FIXTURE = """\
add_test(wine.start "{script}" start "{prefix}")
set_tests_properties(wine.start PROPERTIES FIXTURES_SETUP wine)
add_test(wine.stop "{script}" stop "{prefix}")
set_tests_properties(wine.stop PROPERTIES FIXTURES_CLEANUP wine)
"""


def make(scratch, opts):
    # A prefix of this run's own: the test run's server must not be touched.
    prefix = os.path.join(scratch, "prefix")
    subprocess.run(["cp", "-a", opts["prefix"], prefix], check=True)
    return (FIXTURE.format(script=wine.WINE_SH, prefix=prefix), "wine",
            ctest_interrupt.processes_in("WINEPREFIX", prefix))


def after(scratch):
    # The copy's server folder: the one above it is the test prefix's too.
    wine.clean(os.path.join(scratch, "prefix"))
    return []


if __name__ == "__main__":
    sys.exit(harness.main_for(ctest_interrupt.WAYS, ctest_interrupt.case_runner(make, after), labels="wine"))
