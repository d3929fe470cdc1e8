"""Every bench tool starts: its imports hold and it parses its command line
(--help: exit 0 and its usage; an option it does not know: exit 2 and one
line that names the tool), without building or timing anything. A bench is
run by hand, seldom: a change elsewhere that breaks one is caught here.
And bench/timeline, which reads logs alone, on a made-up run: its presets'
spans, the critical path back through the tests each waited for (short ones
told as one line), and a log that is not stamped refused in one line.

    test_bench.py CASE
"""

import os
import shutil
import sys
import tempfile

import harness
from kit import paths, procs, stamped

BENCH = os.path.join(paths.TOP, "bench")


def tools():
    return sorted(name for name in os.listdir(BENCH)
                  if os.path.isfile(os.path.join(BENCH, name)) and os.access(os.path.join(BENCH, name), os.X_OK))


def starts(name, _opts):
    tool = os.path.join(BENCH, name)
    problems = []
    helped = procs.run([sys.executable, tool, "--help"], timeout=120)
    if helped.status != 0 or "usage: bench/%s" % name not in helped.stdout:
        problems.append("--help: status %d, %s" % (helped.status, (helped.stdout + helped.stderr).strip()[-300:]))
    bad = procs.run([sys.executable, tool, "--no-such-option"], timeout=120)
    lines = bad.stderr.strip().splitlines()
    if bad.status != 2 or len(lines) != 1 or not lines[0].startswith("bench/%s: " % name):
        problems.append("a bad command line: status %d, stderr %r" % (bad.status, bad.stderr.strip()[-300:]))
    return problems


# A run of one preset, two tests at once, as kit.stamped keeps it (seconds, a tab, CTest's line);
# the test command began at 99.
RUN = [(100.0, "Test project /somewhere/build/linux"),
       (100.5, "      Start  1: t.setup"),
       (100.6, "      Start  2: t.side"),
       (110.5, "1/6 Test  #1: t.setup ..........   Passed   10.00 sec"),
       (110.6, "      Start  3: t.long"),
       (120.0, "2/6 Test  #2: t.side ...........   Passed   19.40 sec"),
       (140.6, "3/6 Test  #3: t.long ...........   Passed   30.00 sec"),
       (140.7, "      Start  4: t.quick1"),
       (141.0, "4/6 Test  #4: t.quick1 .........   Passed    0.30 sec"),
       (141.1, "      Start  5: t.quick2"),
       (141.5, "5/6 Test  #5: t.quick2 .........***Failed    0.40 sec"),
       (141.6, "      Start  6: t.last"),
       (160.0, "6/6 Test  #6: t.last ...........   Passed   18.40 sec"),
       (160.1, "83% tests passed, 1 tests failed out of 6")]
# What the timeline must say of it: t.side ran beside the path and is not on it.
SPAN = "linux 6 1.0 61.1 60.1"
PATH = ["42.6 .. 61.0 t.last 18.4 s after t.quick2 (a CTest slot)",
        "41.7 .. 42.5 2 short tests, one after another",
        "11.6 .. 41.6 t.long 30.0 s after t.setup (a CTest slot)",
        "1.5 .. 11.5 t.setup 10.0 s first of its preset's tests (linux)",
        "on the path, 0.4 s passed between a test's end and the next one's start"]


def timeline(with_times):
    """bench/timeline on a build folder holding the run's log (its lines stamped or not)."""
    folder = tempfile.mkdtemp(prefix="kit-timeline-")
    try:
        with open(stamped.began_in(folder), "w") as f:
            f.write("99.0\n")
        with open(stamped.log_of(folder, "linux"), "w") as f:
            f.writelines(("%.1f\t%s\n" % line) if with_times else line[1] + "\n" for line in RUN)
        return procs.run([sys.executable, os.path.join(BENCH, "timeline"), "--build", folder], timeout=60)
    finally:
        shutil.rmtree(folder)


def timeline_path(_opts):
    result = timeline(True)
    lines = [" ".join(line.split()) for line in result.stdout.splitlines()]
    if result.status != 0:
        return ["status %d: %s" % (result.status, result.stderr.strip()[-300:])]
    problems = [] if SPAN in lines else ["no span %r in %s" % (SPAN, lines[:4])]
    at = lines.index(PATH[0]) if PATH[0] in lines else -1
    if lines[at:at + len(PATH)] != PATH or at < 0:
        problems.append("the critical path is not %s:\n%s" % (PATH, result.stdout))
    return problems


def timeline_unstamped(_opts):
    result = timeline(False)
    lines = result.stderr.strip().splitlines()
    if result.status == 0 or len(lines) != 1 or "line 1: not a stamped line" not in lines[0]:
        return ["an unstamped log: status %d, stderr %r" % (result.status, result.stderr.strip()[-300:])]
    return []


CASES = {name: name for name in tools()}
CASES.update({"timeline-path": timeline_path, "timeline-unstamped": timeline_unstamped})


def run_case(name, case, opts):
    return harness.finish(name, case(opts) if callable(case) else starts(case, opts))


if __name__ == "__main__":
    sys.exit(harness.main_for(CASES, run_case))
