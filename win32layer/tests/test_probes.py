"""Every probe can fail, on its own fault alone: the probes' program's own
sources on the project's Win32 test layer, told to break the contract in one
named way at a time.

FAULTS names, for each probe, the layer's fault that breaks what it holds a
layer to; under it that probe must fail and every other must pass. On the
correct layer every probe passes. A starved machine (a worker whose wait
begins late, or that is slow into it after it set an event, by 150 ms to
3 s) must never make a correct layer fail a probe, nor a broken one pass
the probes that need a wait in progress. Every run must count its lines in
its summary, exit with its count of failures, and leave no handle open, none
closed under a pending wait, and no violation of the layer's account.

    test_probes.py exe=PATH runs=DIR CASE
"""

import os
import re
import shutil
import sys

import harness
from kit import procs, results

PROBER = results.PROBER

# Each probe and the one fault that must fail it, and it alone.
FAULTS = {
    "wfmo-all-keeps-auto-events": "wfmo-all-takes-auto-events",
    "wfmo-all-keeps-semaphore-count": "wfmo-all-takes-sem-count",
    "wfmo-any-takes-winner-only": "wfmo-any-takes-all",
    "wfmo-all-needs-all-at-once": "wfmo-all-latches-events",
    "wfmo-count-zero-fails": "wfmo-count-zero-waits",
    "wfmo-count-over-max-fails": "wfmo-count-over-max-waits",
    "mutex-abandoned-any-index": "wfmo-any-abandoned-plain",
    "mutex-abandoned-by-process": "process-end-releases-mutex",
    "apc-all-run-in-order": "apc-one-a-wait",
    "apc-waits-for-alertable": "apc-in-any-wait",
    "signal-wait-hands-turns": "signal-wait-no-signal",
    "signal-wait-alertable-apc": "signal-wait-not-alertable",
    "timer-manual-stays-signaled": "timer-manual-resets",
    "timer-sync-one-wait": "timer-once-stays-signaled",
    "timer-periodic-refires": "timer-period-ignored",
    "timer-cancelled-never-fires": "timer-cancel-ignored",
    "cv-srw-wake-all-wakes-all": "cv-wake-all-wakes-one",
    "cv-cs-wake-one-wakes-one": "cv-wake-one-lost",
    "cv-cs-timeout-reenters": "cv-timeout-leaves-cs",
    "cv-srw-timeout-fails": "cv-srw-timeout-succeeds",
    "srw-exclusive-excludes-shared": "srw-shared-ignores-exclusive",
    "address-differs-returns": "address-compare-ignored",
    "address-wake-all-wakes-all": "address-wake-all-wakes-one",
    "address-wake-single-wakes-one": "address-wake-single-lost",
}
# Further faults of what a probe holds, each with the probes that must fail, or ("not ok") fail or
# be left unproved: the waiter not owning a mutex it took abandoned, a child that cannot start or
# dies at its start (its status read as 0, as Wine 8 reports a killed process's), a
# SignalObjectAndWait that waits before it signals (whose turns can then prove nothing, but never
# pass), one with a time-out of 0 that signals nothing, one whose signal is lost in the middle of
# the turns, an alertable wait that runs its APCs and goes on, timers that fire at once.
MORE_FAULTS = {
    "abandoned-not-owned": {"mutex-abandoned-any-index": "FAIL", "mutex-abandoned-by-process": "FAIL"},
    "spawn-fails=2": {"mutex-abandoned-by-process": "FAIL"},
    "child-killed-at-start": {"mutex-abandoned-by-process": "FAIL"},
    "signal-wait-waits-first": {"signal-wait-hands-turns": "not ok"},
    "signal-wait-zero-no-signal": {"signal-wait-hands-turns": "FAIL"},
    # The worker's first SignalObjectAndWait (the fourth of the process) signals nothing, and the
    # worker gets the processor back a second late after the wait before it: the main thread's
    # wait ran out in progress through the worker's call, and both readings show it.
    "signal-wait-lost-after=3,worker-wakes-late=1000": {"signal-wait-hands-turns": "FAIL"},
    "apc-wait-goes-on": {"apc-all-run-in-order": "FAIL", "signal-wait-alertable-apc": "FAIL"},
    "timer-fires-early": {name: "FAIL" for name in ("timer-manual-stays-signaled", "timer-sync-one-wait",
                                                      "timer-periodic-refires", "timer-cancelled-never-fires")},
}
# The probes whose act means something only to a wait in progress, which they prove from the
# waits' readings: a late or slow worker must leave their faults failed, or unproved, never
# passed. Their faults break each alone, so one run holds them all.
IN_PROGRESS = ["wfmo-all-needs-all-at-once", "apc-waits-for-alertable", "signal-wait-hands-turns",
               "cv-srw-wake-all-wakes-all", "cv-cs-wake-one-wakes-one", "address-wake-all-wakes-all",
               "address-wake-single-wakes-one"]
# How late, and how many times faster the layer's clock runs for it (as the checker's late rows).
LATE_DELAYS = {150: 1, 700: 4, 1500: 10, 3000: 20}
LATE_BY = {"begins-late": "worker-wait-begins-late", "slow-into-wait": "worker-pauses-after-set"}


# The main thread kept off the processor right before each wake of a condition variable or an
# address, for longer than the sleepers sleep: the condition variables' tries prove nothing
# (their sleepers ran out before the wake), and a waiter on an address that ran out before its
# wake is no failure either; with the wakes' faults, nothing passes.
WAKER_PAUSE = 6000
WAKES = ["cv-srw-wake-all-wakes-all", "cv-cs-wake-one-wakes-one", "address-wake-all-wakes-all",
         "address-wake-single-wakes-one"]


# What a fault makes the layer's account see of a correct program: a lock released that the
# fault never let it hold.
FAULT_VIOLATIONS = {
    "cv-timeout-leaves-cs": "LeaveCriticalSection of a section not entered",
    "srw-shared-ignores-exclusive": "a release of an SRW lock not held so",
}


def case(faults=(), outcomes=None, faster=10):
    """faults: the layer's faults; outcomes: each probe's expected outcome (results.OUTCOMES,
    default "ok"); faster: LAYER_TIME_SCALE."""
    return dict(faults=",".join(faults), outcomes=outcomes or {}, faster=faster,
                violation=FAULT_VIOLATIONS.get(",".join(faults)))


CASES = {"contract": case()}
CASES.update({"fault-" + fault: case([fault], {probe: "FAIL"}) for probe, fault in FAULTS.items()})
CASES.update({"fault-" + fault.split("=")[0]: case([fault], outcomes) for fault, outcomes in MORE_FAULTS.items()})
# Without the counter's frequency no reading proves anything: the probes that rest on readings
# are unproved, never passed nor failed; the others pass (the turns, where every round came back).
CASES["no-counter"] = case(["qpf-zero"], {probe: "unproved" for probe in IN_PROGRESS + ["timer-cancelled-never-fires"]
                                          if probe != "signal-wait-hands-turns"})
for delay, faster in LATE_DELAYS.items():
    for how, late in LATE_BY.items():
        made_late = "%s=%d" % (late, delay)
        anything_but_failed = {probe: "not FAIL" for probe in results.PROBES}
        CASES["late-%s-%d-contract" % (how, delay)] = case([made_late], anything_but_failed, faster)
        CASES["late-%s-%d-faults" % (how, delay)] = case(
            [FAULTS[p] for p in IN_PROGRESS] + [made_late],
            dict(anything_but_failed, **{probe: "not ok" for probe in IN_PROGRESS}), faster)

waker_late = "waker-pauses=%d" % WAKER_PAUSE
CASES["late-waker-contract"] = case([waker_late], dict(
    {probe: "not FAIL" for probe in results.PROBES}, **{probe: "unproved" for probe in WAKES[:2]}), faster=20)
CASES["late-waker-faults"] = case([FAULTS[p] for p in WAKES] + [waker_late], dict(
    {probe: "not FAIL" for probe in results.PROBES}, **{probe: "not ok" for probe in WAKES}), faster=20)

# The program started as its own child, by hand: the parent's id is the word of 1 to 10
# digits right before the switch, with a blank before it, below 2^32; a line without one ends
# the child at once (2), one with an id whose mutex cannot be opened soon after (3). No result
# file either way.
PATH = "C:\\dravlet\\dravlet-probes.exe"
CHILD_LINES = {
    "no-id": ('"%s" --child' % PATH, 2),
    "switch-alone": ("--child", 2),
    "id-at-the-start": ("1000 --child", 2),
    "id-after-a-blank": (" 1000 --child", 3),
    "id-ten-digits": ('"%s" 1234567890 --child' % PATH, 3),
    "id-eleven-digits": ('"%s" 12345678901 --child' % PATH, 2),
    # Eleven digits of a small number: refused by its length alone.
    "id-eleven-digits-small": ('"%s" 00000000001 --child' % PATH, 2),
    "id-largest": ('"%s" 4294967295 --child' % PATH, 3),
    "id-too-large": ('"%s" 4294967296 --child' % PATH, 2),
    "id-not-a-word": ('"%s"1000 --child' % PATH, 2),
    "id-not-a-number": ('"%s" 10a0 --child' % PATH, 2),
}
CASES.update({"child-" + name: dict(child=line, status=status) for name, (line, status) in CHILD_LINES.items()})

# A run of the probes on the layer takes seconds; one that has not ended after this hangs.
HANG = 240
# A run that left a probe unproved where the case wants it proved (a busy machine) is made again.
RUNS = 3


def run_once(name, c, opts):
    folder = os.path.join(opts["runs"], name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    log_path = os.path.join(opts["runs"], name + ".log")
    if os.path.exists(log_path):
        os.unlink(log_path)
    if "child" in c:
        env = dict(os.environ, LAYER_LOG=log_path, LAYER_COMMAND_LINE=c["child"])
        env.pop("LAYER_FAULT", None)
    else:
        env = dict(os.environ, LAYER_LOG=log_path, LAYER_FAULT=c["faults"], LAYER_TIME_SCALE=str(c["faster"]))
    result = procs.run([opts["exe"]], env=env, cwd=folder, timeout=HANG)
    path = os.path.join(folder, results.PROBES_FILE)
    data = open(path, "rb").read() if os.path.exists(path) else None
    log = open(log_path).read() if os.path.exists(log_path) else ""
    return result, data, log


def proved_nothing(c, data):
    """The probes a run left unproved where the case wants them proved."""
    if data is None or "child" in c:
        return []
    return [name for name, outcome in results.Run(data, program=PROBER).outcomes.items()
            if outcome == "unproved" and c["outcomes"].get(name, "ok") in ("ok", "FAIL")]


def check(c, result, data, log):
    if "child" in c:
        return harness.expect(result, stdout="", stderr="", status=c["status"]) + (
            ["child mode made a result file"] if data is not None else [])
    if data is None:
        return ["no result file; status %s, stderr %r" % (result.status, result.stderr[-300:])]
    problems = results.check_file(data, c["outcomes"], status=result.status, program=PROBER)
    violations = [line for line in log.splitlines() if "violation" in line]
    problems += ["call log has %r" % line for line in violations if not c["violation"] or
                 c["violation"] not in line][:10]
    if c["violation"] and not violations:
        problems.append("the fault's violation (%s) is not in the call log" % c["violation"])
    left_open = re.findall(r"^parent account: left open (.*)$", log, re.M)
    if left_open:
        problems.append("left open: %s" % left_open)
    if result.stderr or result.status is None or result.status < 0:
        problems.append("status %s, stderr %r" % (result.status, result.stderr[-500:]))
    return problems


def run_case(name, c, opts):
    for attempt in range(1, RUNS + 1):
        result, data, log = run_once(name, c, opts)
        unproved = proved_nothing(c, data)
        if not unproved:
            break
        print("run %d of %s left %s unproved%s" % (attempt, name, ", ".join(unproved),
                                                   ": again" if attempt < RUNS else ""))
    return harness.finish(name, check(c, result, data, log))


if __name__ == "__main__":
    sys.exit(harness.main_for(CASES, run_case, labels="unit"))
