"""Every bench tool starts: its imports hold and it parses its command line
(--help: exit 0 and its usage; an option it does not know: exit 2 and one
line that names the tool), without building or timing anything. A bench is
run by hand, seldom: a change elsewhere that breaks one is caught here.

    test_bench.py CASE
"""

import os
import sys

import harness
from kit import paths, procs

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


CASES = {name: name for name in tools()}

if __name__ == "__main__":
    sys.exit(harness.main_for(CASES, lambda name, tool, opts: harness.finish(name, starts(tool, opts))))
