"""Every check can fail: the checker's own sources on the project's Win32 test
layer, told to break the contract in one named way at a time.

Each case names the fault (DRAVLET_FAULT) and any played values, and the
checks that must fail, with the last-error value their line must carry where
the layer fixes it (None: any). Every other check must pass, the summary must
count the lines, the exit status must equal the fail count, and no handle may
be closed under a pending wait.

    test_layer.py exe=PATH runs=DIR CASE
"""

import os
import re
import shutil
import sys

import dravlet_results
import harness

XPROC = ["xproc-child-opened-objects", "xproc-sem-signaled-by-child", "xproc-child-mutex-handoff"]


def case(fault=None, failing=(), lasterr=None, spawned=True, counter=None, command_line=None,
         log_has=(), log_lacks=(), log_count=None, info=None, file=True, status=None, divisor=5, spawn_lasterr=None):
    return dict(fault=fault, failing=failing, lasterr=lasterr or {}, spawned=spawned, counter=counter,
                command_line=command_line, log_has=log_has, log_lacks=log_lacks,
                log_count=log_count or {}, info=info or {},
                file=file, status=status, divisor=divisor, spawn_lasterr=spawn_lasterr)


CASES = {
    # The layer keeps the contract unless told otherwise.
    "contract": case(log_has=["child exit 0"], log_lacks=["child create-file"], divisor=1),
    # Semaphores
    "sem-phantom-signal": case("sem-phantom-signal", ["sem-starts-empty"]),
    "sem-previous-wrong": case("sem-previous-wrong", ["sem-release-2"]),
    # The first wait times out: the other two are not made.
    "sem-release-lost": case("sem-release-lost", ["sem-count-consumed"],
                             log_count={"parent wait sem#1 0 -> 258": 2, "parent wait sem#1 ": 2}),
    "sem-wait-no-consume": case("sem-wait-no-consume", ["sem-count-consumed"]),
    "sem-max-ignored": case("sem-max-ignored", ["sem-max-enforced"], lasterr={"sem-max-enforced": 0}),
    "sem-max-other-error": case("sem-max-error=87", ["sem-max-enforced"], lasterr={"sem-max-enforced": 87}),
    # Mutexes
    "mutex-recursion-abandoned": case("mutex-recursion-abandoned", ["mutex-recursive"]),
    # The first wait fails, the second is not made, the release checks still run.
    "mutex-not-recursive": case("mutex-not-recursive", ["mutex-recursive", "mutex-release-x3"],
                                lasterr={"mutex-release-x3": 288}),
    "mutex-recursion-uncounted": case("mutex-recursion-uncounted", ["mutex-release-x3"],
                                      lasterr={"mutex-release-x3": 288}),
    "mutex-release-unowned": case("mutex-release-unowned", ["mutex-over-release-fails"]),
    "mutex-no-abandon": case("mutex-no-abandon", ["mutex-abandoned"]),
    # Events: one set waking both workers fails the first check only.
    "event-auto-wakes-all": case("event-auto-wakes-all", ["event-auto-single-wake"]),
    "event-second-set-lost": case("event-second-set-lost", ["event-auto-second-wake"]),
    "event-manual-wakes-one": case("event-manual-wakes-one", ["event-manual-broadcast"]),
    "event-manual-resets-on-wake": case("event-manual-resets-on-wake", ["event-manual-stays-signaled"]),
    "event-reset-ignored": case("event-reset-ignored-once", ["event-reset"]),
    "event-pulse-leaves-signaled": case("event-pulse-leaves-signaled", ["event-pulse"]),
    "event-pulse-lost": case("event-pulse-lost", ["event-pulse"]),
    # Multi-object waits and the APC
    "wfmo-any-first-index": case("wfmo-any-first-index", ["wfmo-any-hits-signaled"]),
    "wfmo-any-highest-index": case("wfmo-any-highest-index", ["wfmo-any-lowest-index"]),
    "wfmo-all-partial": case("wfmo-all-partial", ["wfmo-all-incomplete-times-out"]),
    "wfmo-all-consumes-on-timeout": case("wfmo-all-consumes-on-timeout", ["wfmo-all-no-partial-consume"]),
    "wfmo-all-wrong-index": case("wfmo-all-wrong-index", ["wfmo-all-succeeds"]),
    "wfmo-all-leaves-auto-signaled": case("wfmo-all-leaves-auto-signaled", ["wfmo-all-consumes-atomically"]),
    "apc-lost": case("apc-lost", ["apc-interrupts-alertable-wait"]),
    # The worker outlives the bounded join: its event must stay open.
    "apc-lost-wait-overruns": case("apc-lost-wait-overruns", ["apc-interrupts-alertable-wait"]),
    # Cross-process: child exit statuses 2, 3, 1 and still active
    "ready-wait-ends-early": case("named-event-wait-early", XPROC[:1], log_has=["child exit 0"]),
    "child-cannot-open": case("open-named-fails", XPROC, log_has=["child exit 2"]),
    "child-finds-mutex-free": case("named-mutex-not-shared", XPROC[1:], log_has=["child exit 3"]),
    "child-never-gets-mutex": case("handoff-lost", XPROC[1:], log_has=["child exit 1"]),
    "child-still-active": case("child-exit-delayed", XPROC[2:]),
    "spawn-fails": case("spawn-fails=1455", spawned=False, spawn_lasterr=1455),
    # A module path cut at 259 characters names no file: a clean spawn failure.
    "module-path-too-long": case("module-path-too-long", spawned=False, spawn_lasterr=2),
    # Timing window and rates
    "timing-39-ms": case(counter="39,-,-", failing=["timeout-5ms-sane"], info={"timeout_10x5ms_ms": 39}),
    "timing-39.9-ms": case(counter="39.9,-,-", failing=["timeout-5ms-sane"],
                           info={"timeout_10x5ms_ms": 39}),
    "timing-40-ms": case(counter="40,-,-", info={"timeout_10x5ms_ms": 40}),
    "timing-499-ms": case(counter="499,-,-", info={"timeout_10x5ms_ms": 499}),
    "timing-500-ms": case(counter="500,-,-", failing=["timeout-5ms-sane"], info={"timeout_10x5ms_ms": 500}),
    "loops-under-1-ms": case(counter="-,0.9,0.5", info={"pingpong_roundtrips_per_s": 0, "sem_pairs_per_s": 0}),
    "rates-over-planned-counts": case(counter="-,400,2000",
                                      info={"pingpong_roundtrips_per_s": 50000, "sem_pairs_per_s": 25000}),
    "counter-frequency-zero": case("qpf-zero", ["timeout-5ms-sane"],
                                   info={"timeout_10x5ms_ms": 0, "pingpong_roundtrips_per_s": 0,
                                         "sem_pairs_per_s": 0}),
    # A loop that stops early still divides the planned count.
    "pingpong-stops": case("event-set-lost-after=1000", ["pingpong-completed"], counter="-,1000,-",
                           info={"pingpong_roundtrips_per_s": 20000}),
    "sem-churn-stops": case("sem-release-fails-after=1000", ["sem-churn-completed"], counter="-,-,1000",
                            info={"sem_pairs_per_s": 50000}),
    # The result file
    "file-cannot-be-created": case("create-file-fails", file=False, status=0),
    "file-cannot-be-created-failures-counted": case("create-file-fails,spawn-fails=5", spawned=False,
                                                     file=False, status=1),
    # Mode choice
    "command-line-short": case(command_line="ab"),
    "command-line-empty": case(command_line=""),
    "command-line-trailing-blank": case(command_line="dravlet.exe --child "),
    "command-line-child-with-blank": case(command_line="dravlet.exe --child", file=False, status=2),
    "command-line-child-without-blank": case(command_line="dravlet.exe--child", file=False, status=2),
    "command-line-child-only": case(command_line="--child", file=False, status=2),
}


def lasterr_as_left(log):
    """Each FAIL line must carry the last error the layer returned just before it."""
    problems, last = [], None
    for line in log.splitlines():
        if line.startswith("parent last-error "):
            last = int(line.split()[-1])
        elif line.startswith("parent write FAIL "):
            shown = int(re.search(r"lasterr (\d+)\)$", line).group(1))
            if shown != last:
                problems.append("%r, but the layer's last error was %s" % (line[13:], last))
    return problems


def check(name, c, result, data, log):
    problems = lasterr_as_left(log)
    outcomes = {n: "FAIL" for n in c["failing"]}
    if c["file"]:
        if data is None:
            return ["no result file"]
        problems += dravlet_results.check_file(data, outcomes, c["spawned"], result.status)
        text = data.decode("ascii", "replace")
        for check_name, value in c["lasterr"].items():
            line = dict(dravlet_results.CATALOGUE)[check_name]
            want = "FAIL %s (line %d, lasterr %d)" % (check_name, line, value)
            if want not in text.split("\n"):
                problems.append("no line %r" % want)
        if c["spawn_lasterr"] is not None and "FAIL xproc-spawn (lasterr %d)" % c["spawn_lasterr"] not in text:
            problems.append("no spawn failure with lasterr %d" % c["spawn_lasterr"])
        for key, value in c["info"].items():
            if "info %s=%d\n" % (key, value) not in text:
                problems.append("no line 'info %s=%d'" % (key, value))
    elif data is not None:
        problems.append("a result file was created")
    if c["status"] is not None and result.status != c["status"]:
        problems.append("exit status %d, expected %d" % (result.status, c["status"]))
    if not c["file"] and c["status"] == 2 and "create-file" in log:
        problems.append("child mode created the result file")
    for want in c["log_has"]:
        if want not in log:
            problems.append("call log lacks %r" % want)
    for pattern, times in c["log_count"].items():
        if log.count(pattern) != times:
            problems.append("call log has %r %d times, expected %d" % (pattern, log.count(pattern), times))
    for unwanted in list(c["log_lacks"]) + ["violation"]:
        if unwanted in log:
            problems.append("call log has %r:\n%s" % (unwanted, log))
    if "closed under a pending wait" in result.stderr or result.status < 0:
        problems.append("status %d, stderr %r" % (result.status, result.stderr))
    return problems


def run_case(name, c, opts):
    folder = os.path.join(opts["runs"], name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    log_path = os.path.join(folder, "..", name + ".log")
    if os.path.exists(log_path):
        os.unlink(log_path)
    env = dict(os.environ, LAYER_WAIT_DIVISOR=str(c["divisor"]), LAYER_LOG=log_path)
    for key, value in (("DRAVLET_FAULT", c["fault"]), ("LAYER_COUNTER_MS", c["counter"]),
                       ("LAYER_COMMAND_LINE", c["command_line"])):
        if value is not None:
            env[key] = value
    result = harness.run([opts["exe"]], env=env, cwd=folder, timeout=60)
    path = os.path.join(folder, "dravlet.txt")
    data = open(path, "rb").read() if os.path.exists(path) else None
    log = open(log_path).read() if os.path.exists(log_path) else ""
    return harness.finish(name, check(name, c, result, data, log))


if __name__ == "__main__":
    sys.exit(harness.main_for(CASES, run_case))
