"""Bounded fuzzing: tessolin against seeded mutations of a valid daemon reply.

Each iteration starts a fake daemon that answers with the reply of seed
BASE + i mutated (bytes flipped, PODs retyped, sizes changed, cut short) and
then hangs up. tessolin must never crash, never hang (the timer ends any run
the reply leaves waiting), and print on stdout only when it exits 0 with both lines.
A failing seed is printed with the command that replays it.

    test_fuzz.py tessolin=PATH [iterations=N] [seed=BASE] fuzz
"""

import concurrent.futures
import re
import sys

import fakepw
import harness

BOTH_LINES = re.compile(r"client=[^\n]+\ndaemon=[^\n]+\n")
WORKERS = 6  # runs mostly wait on sockets and timers, not on the processor


def one(tessolin, seed):
    with fakepw.serving("fuzz:%d" % seed) as served:
        result = harness.run_tessolin([tessolin], served.env)
    problems = harness.expect(result)
    if served.status:
        problems.append("the fake daemon itself failed with status %d" % served.status)
    if result.status is None:
        problems.append("did not end within %d s" % harness.RUN_LIMIT)
    elif result.status not in (0, 1):
        problems.append("exit status %d" % result.status)
    if result.status == 0 and not BOTH_LINES.fullmatch(result.stdout):
        problems.append("exit 0 without both lines: %r" % result.stdout)
    if result.status != 0 and result.stdout:
        problems.append("printed %r and exited %d" % (result.stdout, result.status))
    return seed, problems


def run_case(name, _case, opts):
    iterations = int(opts.get("iterations", 300))
    base = int(opts.get("seed", 20261212))
    failures = []
    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        for seed, problems in pool.map(lambda s: one(opts["tessolin"], s),
                                       range(base, base + iterations)):
            if problems:
                failures.append("seed %d: %s (replay: fakepw.py DIR fuzz:%d)" % (seed, "; ".join(problems), seed))
    print("%d iterations from seed %d" % (iterations, base))
    return harness.finish(name, failures)


if __name__ == "__main__":
    sys.exit(harness.main_for({"fuzz": None}, run_case, labels="host"))
