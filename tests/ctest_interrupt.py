"""Stopping a small CTest run the ways a developer does, for tests that require
that nothing the run started outlives it.

The caller writes the run's fixture (start and stop of a helper); this module
adds one test that needs the fixture (needs_fixture.py), runs ctest in its
own process group, and stops it once that test has begun and the fixture's
processes have been seen: by Ctrl-C (SIGINT to the whole group), by a kill,
or by letting the test fail under --stop-on-failure. Either way CTest skips
the fixture's clean-up step.
"""

import os
import signal
import subprocess
import sys

import harness
from kit import folders, procs

# way: (what the test that needs the fixture does, extra ctest arguments, the signal or None)
WAYS = {
    "ctrl-c": ("wait", [], signal.SIGINT),
    "run-killed": ("wait", [], signal.SIGKILL),
    "stop-on-failure": ("fail", ["--stop-on-failure"], None),
}
NEEDS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "needs_fixture.py")


def ctest_file(fixture, fixture_name, way, ready, go):
    """The CTestTestfile.cmake text: the caller's fixture and one test that needs it."""
    return fixture + ('add_test(needs-fixture "{python}" "{needs}" "{ready}" "{go}" "{mode}")\n'
                      'set_tests_properties(needs-fixture PROPERTIES FIXTURES_REQUIRED {name})\n').format(
        python=sys.executable, needs=NEEDS, ready=ready, go=go, mode=WAYS[way][0], name=fixture_name)


def stop_a_run(scratch, fixture, fixture_name, way, left, gone_within=10.0):
    """Runs the CTest project in scratch and stops it the given way; then waits
    for left() (the processes the fixture started) to be empty. Returns problems."""
    ready, go = os.path.join(scratch, "ready"), os.path.join(scratch, "go")
    with open(os.path.join(scratch, "CTestTestfile.cmake"), "w") as f:
        f.write(ctest_file(fixture, fixture_name, way, ready, go))
    _, ctest_args, signum = WAYS[way]
    run = subprocess.Popen(["ctest"] + ctest_args, cwd=scratch, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    procs.until(lambda: os.path.exists(ready) or run.poll() is not None, 120, 0.05)
    if not os.path.exists(ready):
        run.kill()
        run.wait()
        return ["the test that needs the fixture never ran"]
    if not left():
        run.kill()
        run.wait()
        return ["the fixture had started nothing to leave behind"]
    if signum is not None:
        os.killpg(run.pid, signum)
    else:
        open(go, "w").close()
    try:
        run.wait(60)
    except subprocess.TimeoutExpired:
        os.killpg(run.pid, signal.SIGKILL)
        run.wait()
        return ["the stopped run did not end"]
    # Helpers notice at once; a daemon takes its time to end.
    procs.until(lambda: not left(), gone_within, 0.05)
    remaining = left()
    if remaining:
        procs.kill_all(remaining)
        return ["left running: pids %s" % remaining]
    return []


def case_runner(make, after=None):
    """The run_case of an interrupt table (harness.main_for(WAYS, ...)), one case
    per way: in a scratch folder, make(scratch, opts) gives the fixture's text,
    its name and its left(); stop_a_run stops a run; after(scratch), when
    given, adds its problems once the run has gone."""
    def run_case(name, _case, opts):
        with folders.scratch_dir() as scratch:
            fixture, fixture_name, left = make(scratch, opts)
            problems = stop_a_run(scratch, fixture, fixture_name, name, left)
            if after is not None:
                problems += after(scratch)
            return harness.finish(name, problems)
    return run_case


def processes_in(name, value):
    """A left() for stop_a_run: the processes whose environment has name=value."""
    return lambda: procs.with_env(name, value)
