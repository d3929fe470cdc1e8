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
from kit import folders

FIXTURE = """\
add_test(daemon.start "{python}" -m kit.pwdaemon start "{state}")
set_tests_properties(daemon.start PROPERTIES FIXTURES_SETUP daemon ENVIRONMENT "PYTHONPATH={path}")
add_test(daemon.stop "{python}" -m kit.pwdaemon stop "{state}")
set_tests_properties(daemon.stop PROPERTIES FIXTURES_CLEANUP daemon ENVIRONMENT "PYTHONPATH={path}")
"""


def run_case(name, _case, _opts):
    with folders.scratch_dir() as scratch:
        state = os.path.join(scratch, "state")
        fixture = FIXTURE.format(python=sys.executable, state=state, path=os.environ.get("PYTHONPATH", ""))

        def daemon_processes():
            # Before the daemon is up there is no runtime folder to look for.
            if not os.path.exists(os.path.join(state, "runtime")):
                return []
            with open(os.path.join(state, "runtime")) as f:
                return ctest_interrupt.processes_in("XDG_RUNTIME_DIR", f.read().strip())()
        problems = ctest_interrupt.stop_a_run(scratch, fixture, "daemon", name, daemon_processes)
        with open(os.path.join(state, "runtime")) as f:
            runtime = f.read().strip()
        if os.path.exists(runtime):
            problems.append("runtime folder %s left behind" % runtime)
        return harness.finish(name, problems)


if __name__ == "__main__":
    sys.exit(harness.main_for(ctest_interrupt.WAYS, run_case))
