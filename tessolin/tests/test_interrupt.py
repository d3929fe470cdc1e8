"""No way of stopping a test run leaves its PipeWire daemon behind.

Each case runs a small CTest project of its own with the daemon fixture as
the kit's tests use it, stops that run the way a developer would (Ctrl-C, a
kill, --stop-on-failure after a failure), and requires that the daemon, its
supervisor and its runtime folder are gone.

    test_interrupt.py CASE
"""

import os
import sys

import ctest_interrupt
import harness

FIXTURE = """\
add_test(daemon.start "{python}" -m kit.pwdaemon start "{state}")
set_tests_properties(daemon.start PROPERTIES FIXTURES_SETUP daemon ENVIRONMENT "PYTHONPATH={path}")
add_test(daemon.stop "{python}" -m kit.pwdaemon stop "{state}")
set_tests_properties(daemon.stop PROPERTIES FIXTURES_CLEANUP daemon ENVIRONMENT "PYTHONPATH={path}")
"""


def runtime_of(scratch):
    """The daemon's runtime folder, once it is up; else None."""
    try:
        with open(os.path.join(scratch, "state", "runtime")) as f:
            return f.read().strip()
    except OSError:
        return None


def make(scratch, _opts):
    def daemon_processes():
        runtime = runtime_of(scratch)
        return ctest_interrupt.processes_in("XDG_RUNTIME_DIR", runtime)() if runtime else []
    fixture = FIXTURE.format(python=sys.executable, state=os.path.join(scratch, "state"),
                             path=os.environ.get("PYTHONPATH", ""))
    return fixture, "daemon", daemon_processes


def after(scratch):
    runtime = runtime_of(scratch)
    return ["runtime folder %s left behind" % runtime] if runtime and os.path.exists(runtime) else []


if __name__ == "__main__":
    sys.exit(harness.main_for(ctest_interrupt.WAYS, ctest_interrupt.case_runner(make, after), labels="host"))
