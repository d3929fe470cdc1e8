"""The kit's own mechanisms where they must not fail silently: ending a process
group whose member ignores SIGTERM, a Wine server that never comes up, and
the main job's build that fails.

    test_kit.py top=DIR CASE     (DIR: the kit's source tree)
"""

import json
import os
import shutil
import subprocess
import sys
import time

import containers
import harness
from kit import cache, ctest_listed, folders, paths, procs, stress, wine


def group_member_ignores_term(_opts):
    """The leader ends on SIGTERM, a member ignores it: the member still goes, by SIGKILL."""
    leader = subprocess.Popen(["sh", "-c", '(trap "" TERM; exec sleep 1000) & exec sleep 1000'],
                              start_new_session=True)
    procs.until(lambda: len(procs.group_members(leader.pid)) == 2, 60)  # both started, however busy the machine
    members = procs.group_members(leader.pid)
    began = time.monotonic()
    gone = procs.end(leader, grace=1, group=True)
    problems = [] if len(members) == 2 else ["the group had %d members, not 2" % len(members)]
    if not gone or procs.group_members(leader.pid):
        procs.kill_all(procs.group_members(leader.pid))
        problems.append("the member that ignores SIGTERM outlived the end of its group")
    # A grace of 1 s, then SIGKILL: far less than this, however busy the machine.
    if time.monotonic() - began > 20:
        problems.append("ending the group took %.1f s" % (time.monotonic() - began))
    return problems


# A Wine whose server starts nothing (it ends at once), or runs and never opens its socket.
FAKE_SERVERS = {"ended": "exit 0", "silent": '[ "$1" = -f ] && exec sleep 60\nexit 0'}


def server_never_comes_up(how, wait=None):
    """wine.sh start stops with one line when the server's socket never appears: at once when
    the server has ended, after the bound (KIT_WINE_SERVER_WAIT) when it runs on silent; the
    silent server is ended by its pid."""
    with folders.scratch_dir() as scratch:
        bin_dir = os.path.join(scratch, "bin")
        os.makedirs(bin_dir)
        for name, body in (("wine", "exit 0"), ("wineserver", FAKE_SERVERS[how])):
            with open(os.path.join(bin_dir, name), "w") as f:
                f.write("#!/bin/sh\n%s\n" % body)
            os.chmod(os.path.join(bin_dir, name), 0o755)
        prefix = os.path.join(scratch, "prefix")
        os.environ["WINE"] = os.path.join(bin_dir, "wine")
        if wait:
            os.environ["KIT_WINE_SERVER_WAIT"] = str(wait)
        began = time.monotonic()
        try:
            wine.start(prefix)
        except wine.Failed as e:
            said = str(e)
        else:
            return ["kit.wine.start took the failure for a start"]
        finally:
            del os.environ["WINE"]
            os.environ.pop("KIT_WINE_SERVER_WAIT", None)
            server = procs.read_pid(prefix + ".server.pid")
            if server is not None and procs.alive(server):
                procs.end(server)
        took = time.monotonic() - began
    expected = "did not come up within %d s" % wait if wait else "ended before it came up"
    problems = []
    if expected not in said or prefix not in said or "\n" in said:
        problems.append("kit.wine.start said %r, not one line that the server %s" % (said, expected))
    # The ended server is told at once, not after the bound (120 s): far less, however busy.
    if not wait and took > 60:
        problems.append("a server that had ended was told after %.0f s" % took)
    return problems


def build_fails(opts):
    """The main job in a copy of the kit whose tessolin does not compile: one line names the
    step that failed, after the end of its log, and the exit status is 1."""
    with folders.scratch_dir() as scratch:
        copy = containers.copy_of_kit(os.path.join(scratch, "kit"))
        with open(os.path.join(copy, "tessolin", "tessolin.cpp"), "a") as f:
            f.write("\nthis does not compile;\n")
        result = procs.run(["bash", "scripts/run.sh"], cwd=copy, timeout=600)
    problems = harness.expect(result, status=1)
    last = result.stderr.strip().splitlines()[-1:] or [""]
    if last[0] != "build: cmake --build --preset linux --target tessolin failed (its output: build/linux.log)":
        problems.append("the last line of stderr is %r" % last[0])
    if "this does not compile" not in result.stderr:
        problems.append("the end of the build's log was not shown: %r" % result.stderr[-500:])
    return problems


def _fake_wine(bin_dir, fails, socket_path=None):
    """A wine that fails for the program named fails, and a wineserver that makes the socket at
    socket_path and waits (or does nothing)."""
    os.makedirs(bin_dir)
    with open(os.path.join(bin_dir, "wine"), "w") as f:
        f.write('#!/bin/sh\ncase "$1" in %s) echo "%s went wrong" >&2; exit 3 ;; esac\nexit 0\n' % (fails, fails))
    with open(os.path.join(bin_dir, "wineserver"), "w") as f:
        f.write("#!/bin/sh\n")
        if socket_path:
            f.write('[ "$1" = -f ] || exit 0\nmkdir -p "%s"\nexec python3 -c "import socket, time; '
                    "s = socket.socket(socket.AF_UNIX); s.bind('%s'); time.sleep(1000)\"\n" % (
                        os.path.dirname(socket_path), socket_path))
    for name in ("wine", "wineserver"):
        os.chmod(os.path.join(bin_dir, name), 0o755)
    return os.path.join(bin_dir, "wine")


# case: (the wine.sh command, the program the fake Wine fails, what its one line must say)
STEP_FAILS = {
    "warm-up-fails": ("warm", "cmd.exe", "the warm-up of PREFIX failed with status 3"),
    "wineboot-fails": ("start", "wineboot", "wineboot -i of PREFIX failed with status 3 (see PREFIX.log)"),
    "start-warm-up-fails": ("start", "cmd.exe", "the warm-up of PREFIX failed with status 3 (see PREFIX.log)"),
}


def step_fails(command, fails, says, _opts):
    """A step of the Wine's lifecycle that fails ends wine.sh with one line naming the step and,
    where it keeps one, its log; never silently."""
    with folders.scratch_dir() as scratch:
        prefix = os.path.join(scratch, "prefix")
        os.makedirs(prefix)
        info = os.stat(prefix)
        socket_path = "/tmp/.wine-%d/server-%x-%x/socket" % (os.getuid(), info.st_dev, info.st_ino)
        launcher = _fake_wine(os.path.join(scratch, "bin"), fails, socket_path)
        env = dict(os.environ, WINE=launcher)
        try:
            result = procs.run(["sh", wine.WINE_SH, command, prefix], env=env, timeout=60)
        finally:
            # The fake server that wine.sh started, by the pid its supervisor recorded; the
            # supervisor ends with it.
            server = procs.read_pid(prefix + ".server.pid")
            if server is not None:
                procs.end(server, grace=2)
            shutil.rmtree(os.path.dirname(socket_path), ignore_errors=True)
    problems = harness.expect(result, status=1)
    lines = [line for line in result.stderr.splitlines() if "went wrong" not in line]
    if lines != ["wine.sh: " + says.replace("PREFIX", prefix)]:
        problems.append("stderr %r, expected the one line %r" % (result.stderr, says))
    return problems


def server_under_tmpdir(_opts):
    """With TMPDIR set, Debian's Wine keeps its server's folder under TMPDIR, in the folder
    whose name the prefix's file "wineserver" records: wine.sh start finds its socket there."""
    with folders.scratch_dir() as scratch:
        prefix, tmp = os.path.join(scratch, "prefix"), os.path.join(scratch, "tmp")
        os.makedirs(prefix)
        os.makedirs(tmp)
        with open(os.path.join(prefix, "wineserver"), "w") as f:
            f.write("wine-AbC123")
        info = os.stat(prefix)
        socket_path = os.path.join(tmp, "wine-AbC123", "server-%x-%x" % (info.st_dev, info.st_ino), "socket")
        launcher = _fake_wine(os.path.join(scratch, "bin"), "nothing", socket_path)
        env = dict(os.environ, WINE=launcher, TMPDIR=tmp, KIT_WINE_SERVER_WAIT="20")
        try:
            result = procs.run(["sh", wine.WINE_SH, "start", prefix], env=env, timeout=60)
        finally:
            server = procs.read_pid(prefix + ".server.pid")
            if server is not None:
                procs.end(server, grace=2)
    return harness.expect(result, status=0)


def lock_held_too_long(_opts):
    """A folder another run is making, and holds the lock of for longer than the wait, is given
    up on with TimeoutError, not waited for without end."""
    with folders.scratch_dir() as scratch:
        final = os.path.join(scratch, "tree")
        holder = subprocess.Popen(["python3", "-c", "import fcntl, sys, time; f = open(sys.argv[1], 'w'); "
                                   "fcntl.flock(f, fcntl.LOCK_EX); print(flush=True); time.sleep(60)",
                                   final + ".lock"], stdout=subprocess.PIPE)
        holder.stdout.readline()
        began = time.monotonic()
        try:
            folders.made(final, os.makedirs, wait=1)
            problems = ["made the folder while another held its lock"]
        except TimeoutError as e:
            problems = [] if "held" in str(e) else ["TimeoutError says %r" % str(e)]
        finally:
            holder.kill()
            holder.wait()
        # A grace of 1 s, then SIGKILL: far less than this, however busy the machine.
    if time.monotonic() - began > 20:
            problems.append("gave up after %.1f s, not about 1 s" % (time.monotonic() - began))
    return problems


def mark_not_utf8(_opts):
    """A process is found by a mark that holds a byte of a path that is not UTF-8 (a report
    folder's name), as Python keeps it: never a crash of the one who looks."""
    mark = os.fsdecode(b"/tmp/not-utf8-\xff:1/box/1")
    # The child says it runs before it is looked for: until its exec, its environment is ours.
    child = subprocess.Popen(["sh", "-c", "echo started; exec sleep 60"], env=dict(os.environ, KIT_RUN=mark),
                             stdout=subprocess.PIPE, text=True)
    try:
        child.stdout.readline()
        found = procs.with_env("KIT_RUN", mark)
    finally:
        child.kill()
        child.wait()
    return [] if found == [child.pid] else ["the process was found as %s, not [%d]" % (found, child.pid)]


# A program with three threads that says what it runs under (its CPUs, its cgroups), then lives
# long enough for chaos to reach it.
UNDER = """import os, threading, time
print("mark", os.environ["KIT_STRESS"], flush=True)
print("cpus", ",".join(str(c) for c in sorted(os.sched_getaffinity(0))), flush=True)
print("cgroup", open("/proc/self/cgroup").read().replace("\\n", " "), flush=True)
for _ in range(2):
    threading.Thread(target=time.sleep, args=(12,), daemon=True).start()
time.sleep(12)
"""


def stress_applied_and_undone(condition, opts):
    """A program under a load condition (python3 -m kit.stress) runs under it: on one CPU, in a
    quota's own cgroup, beside its crowd, with a thread of its kept off the processor now and
    then; once it has ended, nothing of the condition is left: no cgroup, no crowd process, no
    thread made SCHED_IDLE."""
    if condition.startswith("quota") and os.geteuid() != 0:
        print("a quota needs root: skipped")
        return None
    proc = subprocess.Popen(["python3", "-m", "kit.stress", condition, "--seed", "5", "--", "python3", "-c", UNDER],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    problems, idle_seen, crowd_seen = [], False, 0
    try:
        said = dict(proc.stdout.readline().strip().split(" ", 1) for _ in range(3))
        mark = said.get("mark", "?")  # its own processes only: other tests may stress theirs meanwhile
        until = time.monotonic() + 10
        while time.monotonic() < until and not (idle_seen and crowd_seen):
            marked = procs.with_env(stress.MARK, mark)
            crowd_seen = max(crowd_seen, sum(1 for pid in marked if procs.command_name(pid) == "sh"))
            idle_seen = idle_seen or bool(stress.changed_threads(mark))
            time.sleep(0.01)
    finally:
        procs.end(proc, grace=5, group=True)
        stderr = proc.stderr.read()
    name = condition.split("=")[0]
    cpus = said.get("cpus", "").strip()
    if (name in ("one-core", "chaos")) != ("," not in cpus and os.cpu_count() > 1):
        problems.append("runs on CPUs %s under %s" % (cpus, condition))
    if (name == "quota") != ("kit-stress-" in said.get("cgroup", "")):
        problems.append("its cgroups under %s: %s" % (condition, said.get("cgroup")))
    want_crowd = {"crowd": int(condition.partition("=")[2] or 0), "chaos": 1}.get(name, 0)
    if crowd_seen != want_crowd:
        problems.append("%d busy processes beside it, expected %d" % (crowd_seen, want_crowd))
    if idle_seen != (name == "chaos"):
        problems.append("a thread of it was %s kept off the processor" % ("never" if name == "chaos" else ""))
    if name == "chaos" and "'seed': 5" not in stderr:
        problems.append("the seed is not said: %r" % stderr)
    if not procs.until(lambda: not procs.with_env(stress.MARK, mark), 10, 0.1):
        left = procs.with_env(stress.MARK, mark)
        problems.append("left running: %s" % [procs.command_name(pid) for pid in left])
        procs.kill_all(left)
    groups = [g for g in stress.groups_left() if mark in g]
    if groups or stress.changed_threads(mark):
        problems.append("left behind: groups %s, threads %s" % (groups, stress.changed_threads(mark)))
    return problems


def stress_leftover_removed(opts):
    """A load condition's cgroup that a run killed outright left (its pid gone) is removed, and
    named, by the next command of the matrix of any kind (here a merge refused at once); one of
    a kit run still alive is left alone. In cgroups of the test's own (KIT_CGROUP_ROOT, a folder
    shaped as cgroup v1's cpu controller), which no other command beside it looks at."""
    if os.geteuid() != 0:
        print("the cgroups of a quota need root: skipped")
        return None
    gone = subprocess.Popen(["true"])
    gone.wait()
    if procs.alive(gone.pid):
        return ["pid %d is alive again" % gone.pid]
    with folders.scratch_dir() as scratch:
        folder = os.path.join(scratch, "cgroups", "cpu")
        os.makedirs(folder)
        open(os.path.join(folder, "cpu.cfs_quota_us"), "w").close()
        leftover = os.path.join(folder, "kit-stress-%d-7" % gone.pid)
        alive = os.path.join(folder, "kit-stress-%d-8" % os.getpid())
        os.mkdir(leftover)
        os.mkdir(alive)
        result = procs.run(["bash", os.path.join(opts["top"], "scripts", "matrix.sh"), "merge",
                            os.path.join(scratch, "nothing"), "--out", os.path.join(scratch, "out")],
                           env=dict(os.environ, KIT_CGROUP_ROOT=os.path.join(scratch, "cgroups")), timeout=120)
        problems = []
        said = "matrix: removed %s, a load condition's cgroup that a run killed outright left" % leftover
        if said not in result.stderr.splitlines():
            problems.append("stderr %r does not say %r" % (result.stderr, said))
        if os.path.exists(leftover):
            problems.append("the leftover %s is still there" % leftover)
        if not os.path.exists(alive):
            problems.append("the group of a live run was removed")
    return problems


CACHE_HOLDER = ("import fcntl, os, sys, time\nfd = os.open(sys.argv[1] + '.use', os.O_RDWR | os.O_CREAT)\n"
                "fcntl.flock(fd, fcntl.LOCK_SH)\nprint('held', flush=True)\ntime.sleep(600)\n")
MB = 1024 * 1024


def cache_bounded(_opts):
    """The cache's trees, prefixes and unpacked packages held to a limit: those used longest ago
    go first, each said in a line, until the rest fit; one a command holds stays however old;
    the tests' kinds are not counted; a limit set is kept, and the environment's comes first."""
    problems = []
    with folders.scratch_dir() as home:
        env_before = os.environ.get("XDG_CACHE_HOME")
        os.environ["XDG_CACHE_HOME"] = home
        try:
            root = folders.user_cache()
            made = {}
            for n, (kind, name, size) in enumerate([("prefixes", "oldest", 40), ("trees", "held", 40),
                                                    ("prefixes", "middle", 40), ("unpacked", "newest", 40),
                                                    ("podman", "images", 500)]):
                path = os.path.join(root, kind, name)
                os.makedirs(path)
                with open(os.path.join(path, "data"), "wb") as f:
                    f.truncate(size * MB)
                with open(path + ".use", "w"):
                    pass
                os.utime(path + ".use", (1000000 + n * 1000, 1000000 + n * 1000))
                made[name] = path
            holder = subprocess.Popen([sys.executable, "-c", CACHE_HOLDER, made["held"]], stdout=subprocess.PIPE,
                                      text=True)
            try:
                if holder.stdout.readline().strip() != "held":
                    return ["the holder did not hold its entry"]
                said = []
                kept = cache.trimmed(said.append, bound=90 * MB)
            finally:
                holder.kill()
                holder.wait()
            gone = sorted(name for name, path in made.items() if not os.path.exists(path))
            if gone != ["middle", "oldest"] or kept // MB != 80:
                problems.append("removed %s, kept %d MiB; expected oldest and middle gone, 80 MiB kept" % (
                    gone, kept // MB))
            if len(said) != 2 or not all("above its limit of 90.0 MB" in line for line in said):
                problems.append("said %s" % said)
            cache.set_limit(cache.size_of("3G"))
            if cache.limit() != (3 * 1024 ** 3, "set by python3 -m matrix cache --limit"):
                problems.append("the limit set reads back as %s" % (cache.limit(),))
            os.environ[cache.LIMIT_VARIABLE] = "500M"
            if cache.limit()[0] != 500 * MB:
                problems.append("the environment's limit is not the one taken: %s" % (cache.limit(),))
        finally:
            os.environ.pop(cache.LIMIT_VARIABLE, None)
            if env_before is None:
                os.environ.pop("XDG_CACHE_HOME", None)
            else:
                os.environ["XDG_CACHE_HOME"] = env_before
    for text, want in (("500M", 500 * MB), ("2.5G", int(2.5 * 1024 ** 3)), ("10GiB", 10 * 1024 ** 3), ("7", 7)):
        if cache.size_of(text) != want:
            problems.append("%r read as %d" % (text, cache.size_of(text)))
    for text in ("", "G", "ten", "5X", "-1G"):
        try:
            cache.size_of(text)
            problems.append("%r read as a size" % text)
        except ValueError:
            pass
    return problems


APT_LOCK_HOLDER = ("import fcntl, os, sys, time\nfd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT)\n"
                   "fcntl.lockf(fd, fcntl.LOCK_EX)\nprint('held', flush=True)\ntime.sleep(float(sys.argv[2]))\n")
FAKE_DPKG_QUERY = "#!/bin/sh\nexit 1\n"  # knows none of the packages: all of them are missing
FAKE_APT_GET = "#!/bin/sh\necho \"$(date +%s.%N) $*\" >> \"$APT_CALLS\"\n"
FAKE_LSLOCKS = "#!/bin/sh\nexec /usr/bin/lslocks \"$@\" | sed \"s|$LOCK_FILE|/var/lib/dpkg/lock-frontend|\"\n"


def setup_waits_for_apt(opts):
    """setup.sh on a machine where another installation holds apt's lock: it says that it waits,
    calls apt only once the lock is free, with apt's own wait as a second guard; and past its
    wait it fails in one line without calling apt. (A stand-in lock, which lslocks reports as
    dpkg's, and stand-ins for dpkg-query and apt-get: nothing is installed.)"""
    problems = []
    with folders.scratch_dir() as scratch:
        bin_dir = os.path.join(scratch, "bin")
        os.makedirs(bin_dir)
        for name, text in (("dpkg-query", FAKE_DPKG_QUERY), ("apt-get", FAKE_APT_GET), ("lslocks", FAKE_LSLOCKS)):
            with open(os.path.join(bin_dir, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(bin_dir, name), 0o755)
        lock, calls = os.path.join(scratch, "lock"), os.path.join(scratch, "calls")
        env = dict(os.environ, PATH=bin_dir + ":" + os.environ["PATH"], LOCK_FILE=lock, APT_CALLS=calls)
        for held, wait, status in ((3, "60", 0), (60, "5", 1)):
            if os.path.exists(calls):
                os.unlink(calls)
            holder = subprocess.Popen([sys.executable, "-c", APT_LOCK_HOLDER, lock, str(held)], stdout=subprocess.PIPE,
                                      text=True)
            try:
                holder.stdout.readline()
                freed = time.time() + held
                result = procs.run(["bash", os.path.join(opts["top"], "scripts", "setup.sh"), "--for", "python"],
                                   env=dict(env, SETUP_LOCK_WAIT=wait), timeout=120)
            finally:
                holder.kill()
                holder.wait()
            said = "waiting for it to finish, at most %s s" % wait
            if result.status != status or said not in result.stdout:
                problems.append("held %d s, waiting %s s: exit %s, said %r" % (held, wait, result.status,
                                                                             result.stdout + result.stderr))
            made = open(calls).read().splitlines() if os.path.exists(calls) else []
            if status == 0 and (len(made) != 2 or not all("DPkg::Lock::Timeout=%s" % wait in c for c in made)):
                problems.append("apt-get was called %s" % made)
            if status == 1 and (made or len(result.stderr.splitlines()) != 1):
                problems.append("past its wait: apt-get called %s, stderr %r" % (made, result.stderr))
            if status == 0 and made and float(made[0].split()[0]) < freed - 0.5:
                problems.append("apt-get was called while the lock was held")
    return problems


# Tables the catalogue's one reader (kit/catalogue.py) refuses, by itself and as the build calls
# it (catalogue.cmake): (the real table's row to take out or None, the row to add or None, what
# the one line must name).
BAD_CATALOGUE = {
    "catalogue-unknown-row": (None, "colour  red", "colour red"),
    "catalogue-most-runs-word": (None, "most-runs  many", "most-runs many"),
    "catalogue-name-without-marks": (None, "name  100", "name 100"),
    "catalogue-second-runs-folder": (None, "runs  more", "runs more"),
    "catalogue-no-summary-record": ("record  summary", None, "summary"),
}


def catalogue_refused(case, opts):
    """The real table read whole; the same table with a row taken out or added refused, by the
    reader and by the build's include of it, each in one message naming the row or the kind."""
    drop, add, named = case
    problems = []
    real = os.path.join(opts["top"], "dravlet", "catalogue.tsv")
    with open(real, encoding="ascii") as f:
        lines = f.read().splitlines()
    kept = [line for line in lines if not (drop and " ".join(line.split()).startswith(" ".join(drop.split())))]
    if drop and len(kept) != len(lines) - 1:
        return ["the real table has no one row %r to take out" % drop]
    with folders.scratch_dir("catalogue-") as folder:
        bad = os.path.join(folder, "catalogue.tsv")
        with open(bad, "w", encoding="ascii") as f:
            f.write("\n".join(kept + ([add] if add else [])) + "\n")
        for table, refused in ((real, False), (bad, True)):
            problems += _read_by_both(opts["top"], folder, table, refused, named)
    return problems


def _read_by_both(top, folder, table, refused, named):
    """The table read by kit.catalogue and by cmake -P catalogue.cmake: refused (or not) by both,
    the refusal one line that names what it refused."""
    problems = []
    include = os.path.join(top, "dravlet", "catalogue.cmake")
    for how, command in (("kit.catalogue", [sys.executable, "-m", "kit.catalogue", "--table", table,
                                            "--cmake", os.path.join(folder, "read.cmake")]),
                         ("catalogue.cmake", ["cmake", "-DPython3_EXECUTABLE=" + sys.executable,
                                              "-Dcatalogue_table=" + table, "-P", include])):
        done = procs.run(command, env=dict(os.environ, PYTHONPATH=top), cwd=folder, timeout=60)
        said = " ".join(done.stderr.split())
        if refused != (done.status != 0) or (refused and named not in said):
            problems.append("%s on the %s table: status %d, %r" % (how, "changed" if refused else "real",
                                                                    done.status, said[-200:]))
        if how == "kit.catalogue" and refused and len(done.stderr.splitlines()) != 1:
            problems.append("kit.catalogue said more than one line: %r" % done.stderr[-300:])
    return problems


STRESSED = {"stress-" + slug: condition for slug, condition in (
    ("one-core", "one-core"), ("crowd", "crowd=2"), ("quota", "quota=30"), ("chaos", "chaos"))}


def stamped(_opts):
    """Lines piped through kit.stamped come out as they went in (a line without its line feed, a
    byte that is no UTF-8 among them), and its log holds each with a time, in order; a log it
    cannot write is said in one line, and the lines still go through."""
    given = b"Start 1: a\n1/1 Test #1: a ...   Passed 0.1 sec\n\xff odd\nlast without its line feed"
    problems = []
    with folders.scratch_dir("kit-stamped-") as folder:
        log = os.path.join(folder, "tests.log")
        for path in (log, os.path.join(folder, "no", "such", "folder", "tests.log")):
            before = time.time()
            done = subprocess.run([sys.executable, "-m", "kit.stamped", path], input=given, capture_output=True,
                                  timeout=60, cwd=paths.TOP)
            if done.stdout != given or done.returncode != 0:
                problems.append("%s: the lines came out as %r (exit %d)" % (path, done.stdout, done.returncode))
            if path == log:
                with open(log, encoding="utf-8") as f:
                    kept = [line.rstrip("\n").split("\t", 1) for line in f]
                stamps = [float(stamp) for stamp, _ in kept]
                if [text for _, text in kept] != given.decode("utf-8", "replace").split("\n") or \
                        stamps != sorted(stamps) or not before - 1 <= stamps[0] <= time.time():
                    problems.append("the log holds %r" % kept)
            elif len(done.stderr.decode().splitlines()) != 1 or b"cannot write" not in done.stderr:
                problems.append("a log it cannot write: stderr %r" % done.stderr)
    return problems


# CTest's listing as the benches read it: each entry in its own shape, or left out; a listing
# that is not one is one line.
GOOD = {"name": "t.a", "command": ["python3", "t.py", "exe=X", "a"],
        "properties": [{"name": "ENVIRONMENT", "value": ["PYTHONPATH=/p", "ODD"]},
                       {"name": "LABELS", "value": "unit"}, {"name": 7, "value": "x"},
                       {"name": "COST", "value": 3.5}]}
LISTINGS = {
    "good": ({"tests": [GOOD]}, [("t.a", ["python3", "t.py", "exe=X", "a"], {"PYTHONPATH": "/p"}, ["unit"])]),
    "odd-entries": ({"tests": [GOOD, "t.b", {"name": 3}, {"name": "t.c", "command": ["x", 1]},
                               {"name": "t.d", "properties": "LABELS"}]},
                    [("t.a", ["python3", "t.py", "exe=X", "a"], {"PYTHONPATH": "/p"}, ["unit"]),
                     ("t.d", [], {}, [])]),
    "not-a-list": ({"tests": {"t.a": GOOD}}, "ctest did not list the tests of F"),
    "no-tests": ({"kind": "ctestInfo"}, "ctest did not list the tests of F"),
    "not-json": ("{\"tests\": [", "ctest did not list the tests of F"),
}


def ctest_listings(_opts):
    problems = []
    for name, (given, want) in LISTINGS.items():
        try:
            got = [(t.name, t.command, t.environment(), t.values("LABELS"))
                   for t in ctest_listed.parsed(given if isinstance(given, str) else json.dumps(given), "F")]
        except ctest_listed.Unlisted as e:
            got = str(e)
        if got != want:
            problems.append("%s: %r, expected %r" % (name, got, want))
    return problems


CASES = {
    "ctest-listings": ctest_listings,
    "stamped": stamped,
    "group-member-ignores-term": group_member_ignores_term,
    "mark-not-utf8": mark_not_utf8,
    "server-never-comes-up": lambda _opts: server_never_comes_up("silent", wait=2),
    "server-ends-at-once": lambda _opts: server_never_comes_up("ended"),
    "server-under-tmpdir": server_under_tmpdir,
    "build-fails": build_fails,
    "lock-held-too-long": lock_held_too_long,
    "stress-leftover-removed": stress_leftover_removed,
    "cache-bounded": cache_bounded,
    "setup-waits-for-apt": setup_waits_for_apt,
}


def run_case(name, case, opts):
    if name in STEP_FAILS:
        return harness.finish(name, step_fails(*case, opts))
    if name in STRESSED:
        return harness.finish(name, stress_applied_and_undone(case, opts))
    if name in BAD_CATALOGUE:
        return harness.finish(name, catalogue_refused(case, opts))
    return harness.finish(name, case(opts))


if __name__ == "__main__":
    # The main job's build, and the load conditions (they load the machine, or its cgroups), need
    # more than a process or two.
    host = ("build-fails", "stress-leftover-removed")
    sys.exit(harness.main_for(dict(CASES, **STEP_FAILS, **STRESSED, **BAD_CATALOGUE), run_case,
                              labels=lambda name: "host" if name in host or name in STRESSED else "unit"))
