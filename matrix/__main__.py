"""python3 -m matrix COMMAND: the version matrix's one entry point
(scripts/matrix.sh, scripts/decide.sh): its command line read by the one
parser (asked/options.py), the command's module (commands/) run."""

import importlib
import importlib.util
import subprocess
import sys

from kit import paths, stress

from .asked import options
from .records import view

# Each command imports what it runs: a merge or a history, which a CI runs on
# a machine that has no Wine, loads none of the runners.

MERGE_NEEDS = ("jinja2", "scipy", "numpy")


def merge_can_run():
    """What a merge and a history need, installed where it is not (Debian's
    python3-jinja2 and python3-scipy, which brings python3-numpy), before anything that needs them is imported; one line,
    and False, when this Python still cannot import them."""
    if all(importlib.util.find_spec(name) for name in MERGE_NEEDS):
        return True
    step = ["bash", paths.script("setup.sh"), "--for", "merge"]
    if subprocess.run(step, stdin=subprocess.DEVNULL, stdout=sys.stderr).returncode != 0:
        sys.stderr.write("matrix: installing what the merge needs failed (bash scripts/setup.sh --for merge)\n")
        return False
    if not all(importlib.util.find_spec(name) for name in MERGE_NEEDS):
        sys.stderr.write("matrix: the merge needs Python's %s, which %s cannot import: run it with Debian's "
                         "/usr/bin/python3 (bash scripts/matrix.sh does)\n" % (" and ".join(MERGE_NEEDS),
                                                                               sys.executable))
        return False
    return True


def _fewest_runs(good, bad):
    from .commands import decide
    return decide.test_of(good, bad).fewest_runs()


def main(argv):
    # A load condition's cgroup that a matrix killed outright left: every command removes it.
    for group in stress.remove_leftovers():
        sys.stderr.write("matrix: removed %s, a load condition's cgroup that a run killed outright left\n" %
                         view.plain(group))
    chosen = options.parse(argv[1:], _fewest_runs)
    command = options.COMMAND_OF[type(chosen)]
    if command in ("merge", "history") and not merge_can_run():
        return 1
    return importlib.import_module("matrix.commands." + command).main(chosen)


sys.exit(main(sys.argv))
