"""No way of stopping a test run leaves its PipeWire daemon behind.

Each case runs a small CTest project of its own (the daemon fixture as the
kit's tests use it, and one test that needs the daemon), stops that run the
way a developer would, and then requires that the daemon, its supervisor and
its runtime folder are gone.

    test_interrupt.py CASE
"""

import os
import signal
import subprocess
import sys
import time

import harness
import pwdaemon

HERE = os.path.dirname(os.path.abspath(__file__))
GONE_WITHIN = 8.0  # the supervisor's grace period and then some

# The test that needs the daemon notes the daemon's pid (so that this script
# knows the daemon was up) and then waits, or fails.
NOTE_PID = ("import shutil, sys; shutil.copy(sys.argv[1] + '/daemon.pid', sys.argv[1] + '/seen.pid'); "
            "import time; time.sleep(60) if sys.argv[2] == 'wait' else sys.exit(1)")

CTEST_FILE = """\
add_test(daemon.start "{python}" "{pwdaemon}" start "{state}")
set_tests_properties(daemon.start PROPERTIES FIXTURES_SETUP daemon ENVIRONMENT "PYTHONPATH={helpers}")
add_test(daemon.stop "{python}" "{pwdaemon}" stop "{state}")
set_tests_properties(daemon.stop PROPERTIES FIXTURES_CLEANUP daemon ENVIRONMENT "PYTHONPATH={helpers}")
add_test(needs-daemon "{python}" -c "{note}" "{state}" "{mode}")
set_tests_properties(needs-daemon PROPERTIES FIXTURES_REQUIRED daemon)
"""

# case: (the needing test's mode, extra ctest arguments, how the run is stopped)
#   "sigint": Ctrl-C, that is SIGINT to the run's whole process group
#   "sigkill": the run is killed outright
#   None: the run ends by itself
CASES = {
    "ctrl-c": ("wait", [], "sigint"),
    "run-killed": ("wait", [], "sigkill"),
    "stop-on-failure": ("fail", ["--stop-on-failure"], None),
}


def processes_with(runtime):
    """Processes whose environment names the runtime folder: the daemon and its supervisor."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and pwdaemon.is_ours(int(entry), runtime):
            found.append(int(entry))
    return found


def run_case(name, case, _opts):
    mode, ctest_args, how = case
    with harness.scratch_dir() as scratch:
        state = os.path.join(scratch, "state")
        os.makedirs(state)
        with open(os.path.join(scratch, "CTestTestfile.cmake"), "w") as f:
            f.write(CTEST_FILE.format(python=sys.executable, pwdaemon=os.path.join(HERE, "pwdaemon.py"),
                                      state=state, helpers=os.environ.get("PYTHONPATH", ""),
                                      note=NOTE_PID, mode=mode))
        run = subprocess.Popen(["ctest"] + ctest_args, cwd=scratch, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        seen = os.path.join(state, "seen.pid")
        deadline = time.monotonic() + 20
        while not os.path.exists(seen) and run.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)  # the daemon comes up within a second
        if not os.path.exists(seen):
            run.kill()
            run.wait()
            return harness.finish(name, ["the test that needs the daemon never ran"])
        time.sleep(0.2)  # seen.pid is copied whole before the test waits or fails
        with open(seen) as f:
            daemon = int(f.read())
        runtime = pwdaemon.runtime_dir(state)
        if how == "sigint":
            os.killpg(run.pid, signal.SIGINT)
        elif how == "sigkill":
            os.killpg(run.pid, signal.SIGKILL)
        try:
            run.wait(30)
        except subprocess.TimeoutExpired:
            os.killpg(run.pid, signal.SIGKILL)
            run.wait()
            return harness.finish(name, ["the interrupted run did not end"])

        deadline = time.monotonic() + GONE_WITHIN
        while (processes_with(runtime) or os.path.exists(runtime)) and time.monotonic() < deadline:
            time.sleep(0.05)  # the supervisor notices at once; the daemon takes its time
        problems = []
        left = processes_with(runtime)
        if left:
            problems.append("left running: pids %s (daemon %d)" % (left, daemon))
            for pid in left:
                os.kill(pid, signal.SIGKILL)
        if os.path.exists(runtime):
            problems.append("runtime folder %s left behind" % runtime)
        return harness.finish(name, problems)


if __name__ == "__main__":
    sys.exit(harness.main_for(CASES, run_case))
