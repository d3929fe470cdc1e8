"""The kit's own mechanisms where they must not fail silently: ending a process
group whose member ignores SIGTERM, a Wine server that never comes up, and
the main job's build that fails.

    test_kit.py top=DIR CASE     (DIR: the kit's source tree)
"""

import os
import shutil
import subprocess
import sys
import time

import harness
from kit import folders, procs, wine


def group_member_ignores_term(_opts):
    """The leader ends on SIGTERM, a member ignores it: the member still goes, by SIGKILL."""
    leader = subprocess.Popen(["sh", "-c", '(trap "" TERM; exec sleep 1000) & exec sleep 1000'],
                              start_new_session=True)
    procs.until(lambda: len(procs.group_members(leader.pid)) == 2, 5)
    members = procs.group_members(leader.pid)
    began = time.monotonic()
    gone = procs.end(leader, grace=1, group=True)
    problems = [] if len(members) == 2 else ["the group had %d members, not 2" % len(members)]
    if not gone or procs.group_members(leader.pid):
        procs.kill_all(procs.group_members(leader.pid))
        problems.append("the member that ignores SIGTERM outlived the end of its group")
    if time.monotonic() - began > 5:
        problems.append("ending the group took %.1f s" % (time.monotonic() - began))
    return problems


def server_never_comes_up(_opts):
    """wine.sh start stops with one line when the server's socket never appears."""
    with folders.scratch_dir() as scratch:
        bin_dir = os.path.join(scratch, "bin")
        os.makedirs(bin_dir)
        for name in ("wine", "wineserver"):
            with open(os.path.join(bin_dir, name), "w") as f:
                f.write("#!/bin/sh\nexit 0\n")  # answers, and starts nothing
            os.chmod(os.path.join(bin_dir, name), 0o755)
        prefix = os.path.join(scratch, "prefix")
        os.environ["WINE"] = os.path.join(bin_dir, "wine")
        try:
            wine.start(prefix)
        except wine.Failed as e:
            said = str(e)
        else:
            return ["kit.wine.start took the failure for a start"]
        finally:
            del os.environ["WINE"]
        if "did not come up within 10 s" not in said or prefix not in said or "\n" in said:
            return ["kit.wine.start said %r, not one line that the server did not come up" % said]
        return []


def build_fails(opts):
    """The main job in a copy of the kit whose tessolin does not compile: one line names the
    step that failed, after the end of its log, and the exit status is 1."""
    with folders.scratch_dir() as scratch:
        copy = os.path.join(scratch, "kit")
        files = subprocess.run(["git", "ls-files", "-z"], cwd=opts["top"], capture_output=True, check=True).stdout
        for name in filter(None, files.decode().split("\0")):
            os.makedirs(os.path.dirname(os.path.join(copy, name)), exist_ok=True)
            shutil.copy2(os.path.join(opts["top"], name), os.path.join(copy, name))
        with open(os.path.join(copy, "tessolin", "tessolin.cpp"), "a") as f:
            f.write("\nthis does not compile;\n")
        result = procs.run(["bash", "scripts/run.sh"], cwd=copy, timeout=600)
    problems = harness.expect(result, status=1)
    last = result.stderr.strip().splitlines()[-1:] or [""]
    if last[0] != "build: cmake --build --preset linux failed (its output: build/linux.log)":
        problems.append("the last line of stderr is %r" % last[0])
    if "this does not compile" not in result.stderr:
        problems.append("the end of the build's log was not shown: %r" % result.stderr[-500:])
    return problems


CASES = {
    "group-member-ignores-term": group_member_ignores_term,
    "server-never-comes-up": server_never_comes_up,
    "build-fails": build_fails,
}


if __name__ == "__main__":
    sys.exit(harness.main_for(CASES))
