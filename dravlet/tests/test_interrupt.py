"""No way of stopping a test run leaves its Wine server, or a Wine program,
behind.

Each case runs a small CTest project of its own with the Wine fixture as the
checker's tests use it (on a copy of the test prefix), stops that run the way
a developer would (Ctrl-C, a kill, --stop-on-failure after a failure), and
requires that no process of that prefix is left.

    test_interrupt.py prefix=WINEPREFIX CASE
"""

import os
import shutil
import subprocess
import sys

import ctest_interrupt
import harness

HERE = os.path.dirname(os.path.abspath(__file__))

FIXTURE = """\
add_test(wine.start "{script}" start "{prefix}")
set_tests_properties(wine.start PROPERTIES FIXTURES_SETUP wine)
add_test(wine.stop "{script}" stop "{prefix}")
set_tests_properties(wine.stop PROPERTIES FIXTURES_CLEANUP wine)
"""


def run_case(name, _case, opts):
    with harness.scratch_dir() as scratch:
        # A prefix of this run's own: the test run's server must not be touched.
        prefix = os.path.join(scratch, "prefix")
        subprocess.run(["cp", "-a", opts["prefix"], prefix], check=True)
        fixture = FIXTURE.format(script=os.path.join(HERE, "wine-prefix.sh"), prefix=prefix)
        problems = ctest_interrupt.stop_a_run(scratch, fixture, "wine", name,
                                              ctest_interrupt.processes_in("WINEPREFIX", prefix))
        remove_server_folder(prefix)
        return harness.finish(name, problems)


def remove_server_folder(prefix):
    """The copy's server folder, which Debian's Wine keeps in /tmp, under the folder its
    prefix file names (shared with the test prefix it was copied from)."""
    try:
        with open(os.path.join(prefix, "wineserver")) as f:
            folder = os.path.join("/tmp", f.read().strip())
    except OSError:
        folder = "/tmp/.wine-%d" % os.getuid()
    info = os.stat(prefix)
    shutil.rmtree(os.path.join(folder, "server-%x-%x" % (info.st_dev, info.st_ino)), ignore_errors=True)


if __name__ == "__main__":
    sys.exit(harness.main_for(ctest_interrupt.WAYS, run_case))
