"""The layer's race faults are races: under a load condition that keeps a
thread off the processor (one CPU shared with a crowd), the checker finds
each within a few runs, in its own checks and no others, and the condition is
undone after every run. How rarely a plain run finds them is measured by
bench/hunt, not here: on a busy machine a plain run is not plain.

    test_races.py short_loops=PATH runs=DIR CASE
"""

import os
import shutil
import subprocess
import sys

import harness
from kit import procs, results, stress

CONDITIONS = "one-core,crowd=2"
MOST_RUNS = 20  # under the condition each run finds the race more often than not
RUN_LIMIT = 120

CASES = {
    "event-auto-set-race": {"event-auto-single-wake", "event-auto-second-wake"},
    "event-auto-wait-race": {"event-auto-single-wake", "event-auto-second-wake"},
}


def one_run(fault, folder, checker):
    """The checks one run under the condition failed, and what is wrong with it."""
    os.makedirs(folder)
    env = dict(os.environ, LAYER_FAULT=fault)
    with stress.applied(stress.parse(CONDITIONS), env=env) as state:
        proc = subprocess.Popen(state.wrap([checker]), env=state.env, cwd=folder, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        state.start()
        try:
            status = proc.wait(RUN_LIMIT)
        except subprocess.TimeoutExpired:
            procs.end(proc, group=True)
            return set(), ["a run under %s hung" % CONDITIONS]
    left = procs.with_env(stress.MARK, state.mark)
    if left:
        return set(), ["left running after the run: %s" % left]
    run = results.read(os.path.join(folder, results.FILE), status)
    if run.problems:
        return set(), ["run not whole: %s" % run.problems[0].splitlines()[0]]
    return set(run.failures) - set(results.MEASURES_THE_MACHINE), []


def run_case(name, expected, opts):
    top = os.path.join(opts["runs"], name)
    shutil.rmtree(top, ignore_errors=True)
    for n in range(1, MOST_RUNS + 1):
        failed, problems = one_run(name, os.path.join(top, str(n)), opts["short_loops"])
        if not problems and failed - expected:
            problems = ["run %d failed checks the race cannot touch: %s" % (n, sorted(failed - expected))]
        if problems or failed:
            break
    else:
        problems = ["no run of %d under %s found the race" % (MOST_RUNS, CONDITIONS)]
    return harness.finish(name, problems)


if __name__ == "__main__":
    sys.exit(harness.main_for(CASES, run_case, labels="host"))
