"""Every check can fail: the checker's own sources on the project's Win32 test
layer, told to break the contract in one named way at a time.

Each case names the fault (LAYER_FAULT) and any played values, and the
checks that must fail, with the last-error value their line must carry where
the layer fixes it (None: any). Every other check must pass, the summary must
count the lines, the exit status must equal the fail count, no handle may be
closed under a pending wait and no handle may be left open when the run ends.
Where a case says which handles are kept on purpose (a worker outlived its
bounded join and uses them), exactly those kinds must be, as many of each (an
object's number in the run is not its name: a pulse or an APC tried again
makes events of its own); where it gives the
measurements' calls, the call log between the counter readings must hold
those calls and nothing else.

The probe cases run layer_probe.cpp, which handles its handles wrong on
purpose, to show that the layer's account catches each mistake.

    test_layer.py exe=PATH probe=PATH runs=DIR CASE
"""

import os
import re
import shutil
import sys

import harness
from kit import procs, results

XPROC = results.XPROC
# Every line of a whole run: one per check and figure, and the summary; after a failed spawn
# one line stands for the cross-process checks.
ALL_LINES = len(results.CHECKS) + len(results.FIGURES) + 1
SPAWN_FAILED_LINES = ALL_LINES - len(XPROC) + 1

NOT_RECORDED = results.NOT_RECORDED


def case(fault=None, failing=(), lasterr=None, spawned=True, counter=None, command_line=None,
         log_has=(), log_lacks=(), log_count=None, info=None, file=True, status=None, spawn_lasterr=None,
         kept=None, left_open=(), named_closed=False, calls=None, log_calls=False, either=(), env=None,
         cut_after=None, refused=None, loops=None, unproved=(), not_ok=(), faster=10,
         kept_must=(), kept_may=(), ladder=None):
    """faster: the layer's clock runs this many times faster than the machine's (LAYER_TIME_SCALE;
    None: as fast): a case whose faults make the checker wait out its bounds, or try again, takes
    as many times less, and sees the same order of events.
    file: the run leaves a result file; cut_after=N: it holds N whole lines and part of the next.
    env: further settings of the layer.
    kept: the kinds of the handles kept on purpose at the end, one each (None: not examined; []: none,
        and no join ran out). kept_must, kept_may: where tries keep as many as the machine makes
        them: each kind of kept_must at least once, and nothing but those and kept_may's.
    left_open: handles the layer's fault makes the checker leave open (none otherwise).
    named_closed: the parent closes the three named objects itself.
    calls: the measurements' calls, "full" or {"pingpong": n} / {"churn": n} for a loop that stops
    after n good rounds. log_calls: every call logged (always with calls).
    either: checks whose verdict the fault leaves to the scheduler; not examined.
    unproved: checks whose tries can prove nothing under the fault: their FAIL line is followed by
        the unproved line. not_ok: checks that must fail, or be unproved where the fault leaves
        nothing to prove them by.
    refused: the one line the layer says when it refuses its settings (exit status 2, no file).
    loops: "full" for the catalogue's loops, "short" for a hundredth of them (by default where
    the case looks at no figure).
    ladder: (CALL, FEWEST, MOST): the main thread's pauses right before each of its calls of CALL
    (a check's tries) are the ladder's, and there are FEWEST to MOST of them."""
    # The figures are looked at where a case plays the counter, gives the measurements' calls
    # or names an info value: there the loops are the catalogue's, elsewhere a hundredth of them.
    loops = loops or ("full" if calls is not None or set(info or {}) - {results.WINDOW_FIGURE} or
                      (counter or "-,-,-").split(",")[1:] != ["-", "-"] else "short")
    return dict(fault=fault, failing=failing, lasterr=lasterr or {}, spawned=spawned, counter=counter,
                command_line=command_line, log_has=log_has, log_lacks=log_lacks,
                log_count=log_count or {}, info=info or {},
                file=file, status=status, loops=loops, spawn_lasterr=spawn_lasterr,
                kept=kept, left_open=left_open, named_closed=named_closed, calls=calls,
                log_calls=log_calls or calls is not None, either=either, program="checker",
                env=dict(env or {}, **({"LAYER_TIME_SCALE": str(faster)} if faster else {})),
                cut_after=cut_after, refused=refused, unproved=unproved, not_ok=not_ok,
                kept_must=list(kept_must), kept_may=list(kept_may), ladder=ladder)


def probe(scenario, stderr):
    """A probe run: its scenario, and the pattern its standard error must match whole."""
    return dict(program="probe", command_line=scenario, stderr=re.compile(stderr, re.S), fault=None,
                counter=None, log_calls=False, env={})


# The auto-reset pair, whose tries rest on a wait that ran out.
AUTO_PAIR = ["event-auto-single-wake", "event-auto-second-wake"]

CASES = {
    # The layer keeps the contract unless told otherwise. The child learns its parent's id
    # (the layer's first process is 1000) from its command line.
    "contract": case(log_has=["child exit 0", 'parent spawn "C:\\dravlet\\dravlet.exe" 1000 --child'],
                     log_lacks=["child create-file"], faster=None, kept=[], named_closed=True, calls="full"),
    # Another program holds objects of the names' bare beginnings: the run's own are apart.
    "old-names-held-elsewhere": case(env={"LAYER_OLD_NAMES_HELD": "1"}, log_has=["child exit 0"] + [
        "held elsewhere %s %s" % ({"ready": "event"}.get(role, role), name) for role, name in results.OBJECTS.items()]),
    # The faults' setting by its older name, where the newer is not set.
    "fault-by-older-name": case(env={"DRAVLET_FAULT": "event-pulse-lost"}, failing=["event-pulse"]),
    # Semaphores
    "sem-phantom-signal": case("sem-phantom-signal", ["sem-starts-empty"]),
    "sem-previous-wrong": case("sem-previous-wrong", ["sem-release-2"]),
    # The first wait times out: the other two are not made.
    "sem-release-lost": case("sem-release-lost", ["sem-count-consumed"], log_calls=True,
                             log_count={"parent call main WaitForSingleObject sem#1 0 -> 258": 2,
                                        "parent call main WaitForSingleObject sem#1 ": 2}),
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
    "mutex-no-abandon": case("mutex-no-abandon", ["mutex-abandoned"], kept=[]),
    # The worker still waits when its join runs out: it keeps the mutex it waits on. A worker's
    # wait that lasts three times its limit proves nothing of when it began: the tries of the
    # auto-reset pair, which rest on such a wait, prove nothing and keep their events.
    "mutex-worker-outlives-join": case("mutex-unowned-is-held,worker-waits-overrun", ["mutex-abandoned"],
                                       kept_must=["mutex"], kept_may=["event(auto)"], either=AUTO_PAIR,
                                       faster=20),
    # Events: one set waking both workers fails the first check; the second set then finds no
    # waiter to release, and nothing proves the second.
    "event-auto-wakes-all": case("event-auto-wakes-all", ["event-auto-single-wake"],
                                 unproved=["event-auto-second-wake"], kept=[]),
    "event-auto-worker-outlives-join": case("event-second-set-lost,worker-waits-overrun", not_ok=AUTO_PAIR,
                                            kept_must=["event(auto)"], faster=20),
    "event-second-set-lost": case("event-second-set-lost", ["event-auto-second-wake"]),
    # One waiter per set, but the event stays signaled after the wake it gave.
    "event-auto-stays-signaled": case("event-auto-stays-signaled", ["event-auto-second-wake"], kept=[]),
    "event-manual-wakes-one": case("event-manual-wakes-one", ["event-manual-broadcast"]),
    # A worker left waiting keeps its event, as do the tries of the auto-reset pair.
    "event-manual-worker-outlives-join": case("event-manual-wakes-one,worker-waits-overrun",
                                              not_ok=["event-manual-broadcast"], either=AUTO_PAIR + [
                                                  "event-manual-stays-signaled"],
                                              kept_must=["event(manual)"], kept_may=["event(auto)"], faster=20),
    "event-manual-resets-on-wake": case("event-manual-resets-on-wake", ["event-manual-stays-signaled"]),
    "event-reset-ignored": case("event-reset-ignored-once", ["event-reset"]),
    "event-pulse-leaves-signaled": case("event-pulse-leaves-signaled", ["event-pulse"], kept=[]),
    "event-pulse-lost": case("event-pulse-lost", ["event-pulse"]),
    # A pulse's worker whose wait outlives the join is released by a set and joined again:
    # nothing is closed under its wait; its wait, three times its limit, proves nothing.
    "event-pulse-worker-outlives-join": case("event-pulse-lost,worker-waits-overrun", not_ok=["event-pulse"],
                                             either=AUTO_PAIR, kept_may=["event(auto)"], faster=20),
    # Multi-object waits and the APC
    "wfmo-any-first-index": case("wfmo-any-first-index", ["wfmo-any-hits-signaled"]),
    "wfmo-any-highest-index": case("wfmo-any-highest-index", ["wfmo-any-lowest-index"]),
    "wfmo-all-partial": case("wfmo-all-partial", ["wfmo-all-incomplete-times-out"]),
    "wfmo-all-consumes-on-timeout": case("wfmo-all-consumes-on-timeout", ["wfmo-all-no-partial-consume"]),
    # One that takes its objects one by one and gives up at the first it cannot: the first alone
    # is taken, the last left.
    "wfmo-all-takes-until-unsignaled": case("wfmo-all-takes-until-unsignaled", ["wfmo-all-no-partial-consume"]),
    # The event group joins its workers one at a time: a wrong index of a wait-all touches the
    # multi-object checks alone.
    "wfmo-all-wrong-index": case("wfmo-all-wrong-index", ["wfmo-all-succeeds"]),
    "wfmo-all-leaves-auto-signaled": case("wfmo-all-leaves-auto-signaled", ["wfmo-all-consumes-atomically"]),
    # The middle one of three left signaled, the first and the last taken.
    "wfmo-all-takes-every-other": case("wfmo-all-takes-every-other", ["wfmo-all-consumes-atomically"]),
    "apc-lost": case("apc-lost", ["apc-interrupts-alertable-wait"]),
    # The APC ran, and the wait says it failed.
    "apc-wait-fails": case("apc-wait-fails", ["apc-interrupts-alertable-wait"]),
    # The wait says an APC ended it before any was queued: no try's release can count, and the
    # first shows the layer broken.
    "apc-wait-ends-at-once": case("apc-wait-ends-at-once", ["apc-interrupts-alertable-wait"]),
    # Every wait begins later than the longest pause: the pulse and the auto-reset pair are
    # tried until the minute is over and left unproved. The pulse's pauses climb the ladder. Each
    # try lasts at least the 7 s its late wait takes, so no more than 9 begin within the minute;
    # and at most 3 pauses and 10.3 s more, so that the first three end by 33 s and a fourth
    # begins (six do on a machine that adds nothing): a minute cut short shows, and a loaded
    # machine's delays, ten times longer on the layer's clock, have 27 s to fill. (The mutex's
    # worker, late too, misses the abandoned mutex's bound.)
    "ladder-to-the-minute": case("worker-wait-begins-late=7000", unproved=["event-pulse"] + AUTO_PAIR,
                                 either=["mutex-abandoned"], log_calls=True, ladder=("PulseEvent", 4, 9)),
    # An APC that only runs at the thread's next wait: it does not end the wait in progress. With
    # the worker slow from its ready signal into its wait, an APC queued at once (with no pause
    # before QueueUserAPC) would be delivered at the wait's entry, and the check would pass.
    "apc-waits-for-next-wait": case("apc-waits-for-next-wait", ["apc-interrupts-alertable-wait"]),
    "apc-waits-for-next-wait-worker-slow": case("apc-waits-for-next-wait,worker-pauses-after-set=10",
                                                ["apc-interrupts-alertable-wait"]),
    "worker-slow-into-its-wait": case("worker-pauses-after-set=10", kept=[]),
    # The worker outlives the bounded join: its event must stay open (its ready event, set
    # before it waited, is closed); its wait, three times its limit, proves nothing.
    "apc-lost-wait-overruns": case("apc-lost,worker-waits-overrun", not_ok=["apc-interrupts-alertable-wait"],
                                   either=AUTO_PAIR, kept_must=["event(auto)"], faster=20),
    # Cross-process: child exit statuses 2, 3, 1 and still active
    # The parent, taking the ready wait's end for the child's word, lets the mutex go at once:
    # the child may then find it free before its trial wait.
    "ready-wait-ends-early": case("named-event-wait-early", XPROC[:1], either=XPROC[1:]),
    "child-cannot-open": case("open-named-fails", XPROC, log_has=["child exit 2"]),
    # Its mutex opened, its semaphore not: the child gives up as when it can open nothing.
    "child-cannot-open-semaphore": case("open-named-semaphore-fails", XPROC, log_has=["child exit 2"]),
    "child-finds-mutex-free": case("named-mutex-not-shared", XPROC[1:], log_has=["child exit 3"]),
    "child-never-gets-mutex": case("handoff-lost", XPROC[1:], log_has=["child exit 1"]),
    # A child slow to start (as a new process under Wine on a starved machine) is waited for, as
    # long as it lives: slow, not broken.
    "child-starts-late": case("child-starts-late=2000", log_has=["child exit 0"]),
    # A child slow to end is waited for: it is not taken for one still at work.
    "child-slow-to-end": case("child-exit-delayed", log_has=["child exit 0"]),
    # A child killed as it starts, whose status then reads 0: it opened nothing, released nothing,
    # and handed nothing over, whatever its status says.
    "child-killed-at-start": case("child-killed-at-start", XPROC, log_has=["child killed", "child exit 0"]),
    "spawn-fails": case("spawn-fails=1455", spawned=False, spawn_lasterr=1455, named_closed=True),
    # A module path cut at 259 characters names no file: a clean spawn failure.
    "module-path-too-long": case("module-path-too-long", spawned=False, spawn_lasterr=2),
    # Timing window and rates
    "timing-39-ms": case(counter="39,-,-", failing=["timeout-5ms-sane"], info={"timeout_10x5ms_ms": 39}),
    "timing-39.9-ms": case(counter="39.9,-,-", failing=["timeout-5ms-sane"],
                           info={"timeout_10x5ms_ms": 39}),
    "timing-40-ms": case(counter="40,-,-", info={"timeout_10x5ms_ms": 40}),
    "timing-499-ms": case(counter="499,-,-", info={"timeout_10x5ms_ms": 499}),
    "timing-500-ms": case(counter="500,-,-", failing=["timeout-5ms-sane"], info={"timeout_10x5ms_ms": 500}),
    # Waits that take as long as they must but say they took the event, or failed: no timed waits.
    "timing-waits-succeed": case("short-wait-succeeds", ["timeout-5ms-sane"], counter="50,-,-",
                                 info={"timeout_10x5ms_ms": 50}),
    "timing-waits-fail": case("short-wait-fails", ["timeout-5ms-sane"], counter="50,-,-",
                              info={"timeout_10x5ms_ms": 50}),
    "loops-under-1-ms": case(counter="-,0.9,0.5", info={"pingpong_roundtrips_per_s": 0, "sem_pairs_per_s": 0}),
    "rates-over-planned-counts": case(counter="-,400,2000",
                                      info={"pingpong_roundtrips_per_s": 50000, "sem_pairs_per_s": 25000}),
    # Without a counter nothing a try reads proves a wait in progress: one try each, unproved
    # but for the pulse, which a released worker proves alone.
    "counter-frequency-zero": case("qpf-zero", ["timeout-5ms-sane"], unproved=AUTO_PAIR + [
                                       "event-manual-broadcast", "event-manual-stays-signaled",
                                       "apc-interrupts-alertable-wait"],
                                   info={"timeout_10x5ms_ms": 0, "pingpong_roundtrips_per_s": 0,
                                         "sem_pairs_per_s": 0}),
    # A loop that stops early still divides the planned count.
    "pingpong-stops": case("event-set-lost-after=1000", ["pingpong-completed"], counter="-,1000,-",
                           info={"pingpong_roundtrips_per_s": 20000}, kept=[], calls={"pingpong": 1000}),
    # The pong worker still waits for a ping when its join runs out: both events stay open.
    "pingpong-worker-outlives-join": case("event-set-lost-after=1000,worker-waits-overrun", ["pingpong-completed"],
                                          kept_must=["event(auto)"], either=AUTO_PAIR, loops="full",
                                          faster=20),
    "sem-churn-stops": case("sem-release-fails-after=1000", ["sem-churn-completed"], counter="-,-,1000",
                            info={"sem_pairs_per_s": 50000}, calls={"churn": 1000}),
    # The result file: a run without its whole record never exits as one that passed, nor
    # with a count of failures.
    # The checks run all the same: every line is tried.
    "file-cannot-be-created": case("create-file-fails", file=False, status=NOT_RECORDED, log_calls=True,
                                   log_count={"parent call main WriteFile ": ALL_LINES}),
    "file-cannot-be-created-with-failures": case("create-file-fails,spawn-fails=5", spawned=False,
                                                 file=False, status=NOT_RECORDED, log_calls=True,
                                                 log_count={"parent call main WriteFile ": SPAWN_FAILED_LINES}),
    "write-fails-midway": case("write-fails-after=10", cut_after=10, status=NOT_RECORDED,
                               log_count={"parent write ": ALL_LINES}),
    "write-fails-before-summary": case("write-fails-after=%d" % (ALL_LINES - 1), cut_after=ALL_LINES - 1,
                                       status=NOT_RECORDED, log_count={"parent write ": ALL_LINES}),
    # A write that went in part though it returned TRUE: its count alone tells, at the last line
    # as anywhere.
    "write-short-before-summary": case("write-short-after=%d" % (ALL_LINES - 1), cut_after=ALL_LINES - 1,
                                       status=NOT_RECORDED, log_count={"parent write ": ALL_LINES}),
    # The file system tells of a full disk only when the file is flushed, or closed: every
    # line is there, and still the run was not recorded whole.
    "flush-fails": case("flush-fails", status=NOT_RECORDED, log_has=["parent flush 0"]),
    "close-fails": case("close-fails", status=NOT_RECORDED, log_has=["parent flush 1"]),
    # Mode choice
    "command-line-short": case(command_line="ab"),
    "command-line-empty": case(command_line=""),
    "command-line-trailing-blank": case(command_line="dravlet.exe --child "),
    "command-line-child-with-blank": case(command_line="dravlet.exe --child", file=False, status=2),
    "command-line-child-without-blank": case(command_line="dravlet.exe--child", file=False, status=2),
    "command-line-child-only": case(command_line="--child", file=False, status=2),
    # The account itself: each mistake is reported, handles kept on purpose are not. A handle
    # closed twice, or never opened, is the checker's own fault.
    "probe-forgets-handle-after-join": probe("forgets-handle-after-join",
                                             r"win32 layer: handle left open: event#1\(auto\), opened by main.*"),
    "probe-forgets-thread-handle": probe("forgets-thread-handle",
                                         r"win32 layer: handle left open: thread#2, opened by main.*"),
    "probe-closes-under-wait": probe("closes-under-wait",
                                     r"win32 layer: 1 handle\(s\) closed under a pending wait\n"),
    "probe-keeps-after-join-ran-out": probe("keeps-after-join-ran-out", r""),
    "probe-closes-everything": probe("closes-everything", r""),
    "probe-closes-twice": probe("closes-twice", r"win32 layer: 1 CloseHandle call\(s\) on a handle not held\n"),
    "probe-closes-never-opened": probe("closes-never-opened",
                                       r"win32 layer: 1 CloseHandle call\(s\) on a handle not held\n"),
    # A thread's queue holds eight APCs: a ninth is refused, never dropped while said to be queued.
    "probe-queues-nine-apcs": probe("queues-nine-apcs", r""),
}

# A worker kept off the processor between its word and its wait (its pause after it set its
# ready event), or inside its wait's call before the wait begins, for longer than the first
# tries' pauses: a try whose act came before the wait began proves nothing, however the act
# turned out, and is made again. A correct layer passes every check; each fault of the pulse,
# the APC and the event pairs fails its check however late the wait begins (or leaves it
# unproved where the fault leaves nothing to prove it by), and never passes it. The faults of
# different checks break each check alone, three runs hold them all. The clock runs up to twenty
# times faster, so that the checks' tries, each as long as the lateness, take seconds, not a
# minute; never so fast that the machine's own delays, made as many times longer, reach half the
# lateness itself (150 ms).
LATE_DELAYS = {150: 1, 700: 4, 1500: 10, 3000: 20}
LATE_FAULTS = {
    "contract": ("", {}),
    "lost": ("event-pulse-lost,apc-waits-for-next-wait,event-auto-wakes-all,event-manual-wakes-one",
             dict(failing=["event-pulse", "apc-interrupts-alertable-wait", "event-auto-single-wake",
                           "event-manual-broadcast"], unproved=["event-auto-second-wake"])),
    "left": ("event-pulse-leaves-signaled,apc-lost,event-second-set-lost,event-manual-resets-on-wake",
             dict(failing=["event-pulse", "apc-interrupts-alertable-wait", "event-auto-second-wake",
                           "event-manual-stays-signaled"])),
    "stays": ("event-auto-stays-signaled", dict(failing=["event-auto-second-wake"])),
}
LATE_BY = {"begins-late": "worker-wait-begins-late", "slow-into-wait": "worker-pauses-after-set"}
LATE = []
for delay, faster in LATE_DELAYS.items():
    for how, fault in LATE_BY.items():
        for faults, (named, expected) in LATE_FAULTS.items():
            name = "late-%s-%d-%s" % (how, delay, faults)
            LATE.append(name)
            CASES[name] = case(",".join(f for f in (named, "%s=%d" % (fault, delay)) if f), faster=faster,
                               **expected)

# Half of a try's workers late into their waits: an act finds some waiting and not the others,
# which come after it and meet what it left behind (a set event, taken from a waiter the act
# did find). A verdict rests only on the waits the act found: the faults of the auto-reset pair
# and of the broadcast, which act only on the waiters the set finds, still fail their checks
# once the pauses outgrow the lateness, and never pass them before.
for delay in (700, 3000):
    late, faster = "every-other-worker-begins-late=%d" % delay, LATE_DELAYS[delay]
    for name, settings in {
        "every-other-late-%d": case(late, faster=faster),
        "every-other-late-%d-stays": case("event-auto-stays-signaled," + late, ["event-auto-second-wake"],
                                          faster=faster),
        "every-other-late-%d-wakes-all": case("event-auto-wakes-all," + late, ["event-auto-single-wake"],
                                              unproved=["event-auto-second-wake"], faster=faster),
        # The set finds the worker on time alone and releases it; the late one meets the event
        # set: both released, in a try that proves nothing until its act comes later than the
        # late one's whole window (a window joined from the earlier worker's alone passes it).
        "every-other-late-%d-wakes-one": case("event-manual-wakes-one," + late, ["event-manual-broadcast"],
                                              faster=faster),
    }.items():
        # The unit tier holds the longer lateness, which leaves the most tries before the pauses
        # outgrow it; the shorter runs with the host's rows.
        if delay == 3000:
            LATE.append(name % delay)
        CASES[name % delay] = settings

# A starved machine: every new thread starts late, or the child pauses right after it sets the
# ready event, by 400 ms and by 1 s. The checker hears every worker
# before it acts on its wait and leans on no pause after the child's ready event, so on a correct
# layer every check passes; the faults that the auto-reset pair and the handoff exist to catch
# still fail them.
for delay in (400, 1000):
    late, paused = "worker-starts-late=%d" % delay, "child-pauses-after-ready=%d" % delay
    # A released worker that gets the processor back late: the auto-reset pair's first wake is
    # counted however late it comes, and the faults it exists to catch still fail it. (The wait
    # for the first set's worker, bounded by a try's wait, may run out before it ends.)
    woken_late = "worker-wakes-late=%d" % delay
    CASES.update({
        "workers-wake-late-%d" % delay: case(woken_late),
        "event-auto-wakes-all-woken-late-%d" % delay: case("event-auto-wakes-all," + woken_late,
                                                           ["event-auto-single-wake"],
                                                           unproved=["event-auto-second-wake"]),
        "event-auto-stays-signaled-woken-late-%d" % delay: case("event-auto-stays-signaled," + woken_late,
                                                                ["event-auto-second-wake"]),
    })
    CASES.update({
        "workers-start-late-%d" % delay: case(late, kept=[]),
        "child-pauses-%d" % delay: case(paused, log_has=["child exit 0"]),
        "event-auto-wakes-all-workers-late-%d" % delay: case("event-auto-wakes-all," + late,
                                                             ["event-auto-single-wake"],
                                                             unproved=["event-auto-second-wake"], kept=[]),
        "event-second-set-lost-workers-late-%d" % delay: case("event-second-set-lost," + late,
                                                              ["event-auto-second-wake"]),
        "child-finds-mutex-free-paused-%d" % delay: case("named-mutex-not-shared," + paused, XPROC[1:],
                                                         log_has=["child exit 3"]),
        "child-never-gets-mutex-paused-%d" % delay: case("handoff-lost," + paused, XPROC[1:],
                                                         log_has=["child exit 1"]),
    })

# A setting the layer cannot read stops the run, naming it: a typo must not leave a case testing
# something else (worker-starts-late=abc read as 0 would test nothing).
REFUSED = {
    "unknown": (dict(fault="no-such-fault"), "unknown fault: no-such-fault"),
    "value-not-a-number": (dict(fault="worker-starts-late=abc"),
                           "a fault's value must be a whole number: worker-starts-late=abc"),
    "value-half-a-number": (dict(fault="event-auto-wakes-all,spawn-fails=12x"),
                            "a fault's value must be a whole number: spawn-fails=12x"),
    "value-negative": (dict(fault="worker-starts-late=-5"),
                       "a fault's value must be a whole number: worker-starts-late=-5"),
    "value-missing": (dict(fault="worker-starts-late"), "the fault needs =VALUE: worker-starts-late"),
    "value-empty": (dict(fault="worker-starts-late="), "a fault's value must be a whole number: worker-starts-late="),
    "value-on-a-flag": (dict(fault="apc-lost=1"), "the fault takes no value: apc-lost=1"),
    "time-scale-not-a-number": (dict(env={"LAYER_TIME_SCALE": "ten"}), "bad LAYER_TIME_SCALE: ten"),
    "time-scale-zero": (dict(env={"LAYER_TIME_SCALE": "0"}), "bad LAYER_TIME_SCALE: 0"),
    "time-scale-too-fast": (dict(env={"LAYER_TIME_SCALE": "101"}), "bad LAYER_TIME_SCALE: 101"),
    "counter-ms": (dict(counter="4o,-,-"), "bad LAYER_COUNTER_MS: 4o,-,-"),
    "counter-ms-short": (dict(counter="40,-"), "bad LAYER_COUNTER_MS: 40,-"),
}
for name, (settings, said) in REFUSED.items():
    refused = case(file=False, status=2, refused="win32 layer: %s\n" % said, faster=None, **settings)
    CASES["refused-" + name] = refused

# The child's reading of its parent's id, at its edges: a command line ending in " <id> --child",
# the id a word of 1 to 10 digits that fits in 32 bits, names that parent's objects (none here, so
# the child exits 2 after trying them); anything else names none, and nothing is opened.
CHILD_IDS = {
    "shortest": (" 1 --child", 1),
    "no-program-before": ("1 --child", None),
    "digits-from-the-start": ("12 --child", None),
    "no-digits": ("dravlet.exe  --child", None),
    "eleven-digits-with-zeros": ("dravlet.exe 00000001000 --child", None),
    "ordinary": ("dravlet.exe 1000 --child", 1000),
    "largest": ("dravlet.exe 4294967295 --child", 4294967295),
    "first-too-large": ("dravlet.exe 4294967296 --child", None),
    "ten-digits-with-zeros": ("dravlet.exe 0000001000 --child", 1000),
    "too-many-digits": ("dravlet.exe 12345678901 --child", None),
    "not-a-word": ("dravlet.exe--7 --child", None),
    "program-path-ends-in-digits": ("C:\\tools\\dravlet2 --child", None),
    "quoted-path-ends-in-digits": ('"C:\\tools 2\\dravlet 12" --child', None),
}
for name, (command_line, parent) in CHILD_IDS.items():
    opened = ["OpenMutexA Local\\dravlet_m-%d -> none" % parent] if parent is not None else []
    CASES["command-line-child-id-" + name] = case(command_line=command_line, file=False, status=2, log_calls=True,
                                                  log_has=opened, log_lacks=[] if opened else ["OpenMutexA"])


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


NAMED = [r"mutex#\d+ Local\\dravlet_m-1000", r"sem#\d+ Local\\dravlet_s-1000",
         r"event#\d+\(manual\) Local\\dravlet_ready-1000"]


def account(c, log):
    """The handle account: what was kept on purpose, and the named objects' ends."""
    problems = []
    kept = sorted(re.sub(r"#\d+", "", name) for name in re.findall(r"^parent account: kept ([^\s,]+)", log, re.M))
    ran_out = re.findall(r"^parent account: join of .*$", log, re.M)
    if c["kept"] is not None:
        if kept != sorted(c["kept"]):
            problems.append("kept on purpose: %s, expected %s" % (kept, sorted(c["kept"])))
        if bool(ran_out) != bool(c["kept"]):
            problems.append("joins that ran out: %s" % (ran_out or "none"))
    elif c["kept_must"] or c["kept_may"]:
        wanted = set(c["kept_must"]) | set(c["kept_may"])
        if not set(c["kept_must"]) <= set(kept) or not set(kept) <= wanted:
            problems.append("kept on purpose: %s, expected each of %s and nothing but %s" % (
                kept, sorted(c["kept_must"]), sorted(wanted)))
        if bool(ran_out) != bool(kept):
            problems.append("joins that ran out: %s" % (ran_out or "none"))
    if c["named_closed"]:
        for named in NAMED:
            if not re.search(r"^parent close %s$" % named, log, re.M):
                problems.append("the parent did not close %s" % named)
            if c["spawned"] and not re.search(r"^child account: left to the process's end %s" %
                                              named.replace(" ", " '"), log, re.M):
                problems.append("the child's end did not close %s" % named)
    return problems


WINDOWS = ["the timed waits", "the ping-pong", "the semaphore churn"]


def first_difference(got, want):
    for i, (a, b) in enumerate(zip(got, want)):
        if a != b:
            return "call %d is %r, expected %r" % (i + 1, a, b)
    return "%d calls, expected %d" % (len(got), len(want))


def measured_calls(c, log):
    """Between the two counter readings of each measurement: the loop's own
    calls, in their exact number and with their exact arguments, and nothing
    else; the waited-on event of the timed waits is never set."""
    lines = log.splitlines()
    reads = [i for i, line in enumerate(lines) if line.startswith("parent counter read ")]
    if len(reads) != 6:
        return ["the counter was read %d times, expected 6" % len(reads)]
    problems, threads = [], []
    for name, first, last in zip(WINDOWS, reads[0::2], reads[1::2]):
        calls = {}
        for line in lines[first + 1:last]:
            call = re.fullmatch(r"parent call (\S+) (.*)", line)
            if call is None:
                problems.append("between the counter readings of %s: %r" % (name, line))
                continue
            calls.setdefault(call.group(1), []).append(call.group(2))
        threads.append(calls)
    if problems:
        return problems[:5]
    stops = c["calls"] if isinstance(c["calls"], dict) else {}

    timed = threads[0].get("main", [])
    event = timed[0].split()[1] if timed else "?"
    want = ["WaitForSingleObject %s 5 -> 258" % event] * 10
    if timed != want or len(threads[0]) != 1 or not event.endswith("(auto)"):
        problems.append("%s: %s" % (WINDOWS[0], first_difference(timed, want)))
    if re.search(r"(SetEvent|PulseEvent) %s " % re.escape(event), log):
        problems.append("%s: %s was signaled" % (WINDOWS[0], event))

    main = threads[1].get("main", [])
    ping, pong = (main[0].split()[1], main[1].split()[1]) if len(main) > 1 else ("?", "?")
    rounds = stops.get("pingpong", 20000)
    want = ["SetEvent %s -> 1" % ping, "WaitForSingleObject %s 10000 -> 0" % pong] * rounds
    if "pingpong" in stops:
        want += ["SetEvent %s -> 1" % ping, "WaitForSingleObject %s 10000 -> 258" % pong]
    if main != want or ping == pong:
        problems.append("%s, main thread: %s" % (WINDOWS[1], first_difference(main, want)))
    workers = {t: calls for t, calls in threads[1].items() if t != "main"}
    worker_want = ["WaitForSingleObject %s 10000 -> 0" % ping, "SetEvent %s -> 1" % pong] * rounds
    if len(workers) != 1:
        problems.append("%s: calls of threads %s beside the main thread" % (WINDOWS[1], sorted(workers)))
    elif "pingpong" not in stops and list(workers.values())[0] != worker_want:
        problems.append("%s, worker: %s" % (WINDOWS[1], first_difference(list(workers.values())[0], worker_want)))

    main = threads[2].get("main", [])
    sem = main[0].split()[1] if main else "?"
    pairs = stops.get("churn", 50000)
    want = ["ReleaseSemaphore %s 1 -> 1" % sem, "WaitForSingleObject %s 0 -> 0" % sem] * pairs
    if "churn" in stops:
        want += ["ReleaseSemaphore %s 1 -> 0" % sem, "WaitForSingleObject %s 0 -> 258" % sem]
    if main != want or len(threads[2]) != 1:
        problems.append("%s: %s" % (WINDOWS[2], first_difference(main, want)))
    return problems


def cut_short(data, whole, outcomes, spawned, log):
    """A file that the disk filled: the first whole lines of a run, then the first half of
    the line that met the full disk (as the layer writes it), and nothing after."""
    if data is None:
        return ["no result file"]
    tried = re.findall(r"^parent write (.*)$", log, re.M)
    if len(tried) <= whole:
        return ["%d writes were tried, expected more than %d" % (len(tried), whole)]
    cut = (tried[whole] + "\n")[:(len(tried[whole]) + 1) // 2]
    want = "".join(line + "\n" for line in tried[:whole]) + cut
    problems = []
    if data.decode("ascii", "replace") != want:
        problems.append("file %r, expected %r" % (data[-120:], want[-120:]))
    for line, pattern in zip(tried[:whole], results.expected_shape(outcomes, spawned)):
        if pattern.fullmatch(line) is None:
            problems.append("line %r does not match %r" % (line, pattern.pattern))
    return problems


def check_probe(c, result, log):
    problems = harness.expect(result, stderr=c["stderr"], status=0)
    told = any(words in c["stderr"].pattern for words in ("closed under", "not held"))
    if "violation" in log and not told:
        problems.append("the log has a violation")
    return problems


# The ladder of tries: its first pause, its longest.
LADDER = (100, 6400)


def ladder_climbed(c, log):
    """The pauses before each try of the case's check, against the ladder."""
    call, fewest, most = c["ladder"]
    pauses, last = [], None
    for line in log.splitlines():
        m = re.match(r"parent call main (Sleep (\d+)|%s )" % call, line)
        if m and m.group(2) is not None:
            last = int(m.group(2))
        elif m:
            pauses.append(last)
    want = [min(LADDER[0] * 2 ** n, LADDER[1]) for n in range(len(pauses))]
    problems = [] if pauses == want else ["pauses before %s: %s, expected %s" % (call, pauses, want)]
    if not fewest <= len(pauses) <= most:
        problems.append("%d tries of %s, expected %d to %d" % (len(pauses), call, fewest, most))
    return problems


def expected_outcomes(c):
    outcomes = {n: "FAIL" for n in c["failing"]}
    outcomes.update({n: "unproved" for n in c["unproved"]})
    outcomes.update({n: "not ok" for n in c["not_ok"]})
    return outcomes


def proved_nothing(c, data):
    """The checks of a run that came out unproved where the case expects a pass or a failure: a
    run that a busy machine kept from proving them, which is run again."""
    if c["program"] != "checker" or data is None:
        return []
    wanted = expected_outcomes(c)
    return [name for name, outcome in results.Run(data).outcomes.items()
            if outcome == "unproved" and wanted.get(name, "ok") in ("ok", "FAIL") and name not in c["either"]]


def check(name, c, result, data, log):
    if c["program"] == "probe":
        return check_probe(c, result, log)
    if c["refused"] is not None:
        return harness.expect(result, stdout="", stderr=c["refused"], status=2) + (
            ["a result file was created"] if data is not None else [])
    problems = lasterr_as_left(log) + account(c, log)
    if c["calls"] is not None:
        problems += measured_calls(c, log)
    if c["ladder"] is not None:
        problems += ladder_climbed(c, log)
    outcomes = expected_outcomes(c)
    if (c["counter"] or "-").split(",")[0] == "-":
        # The timed waits on the machine's own clock: a loaded machine (the sanitizers beside
        # an empty cache's images) fails them on a correct layer. Judged where a case plays
        # the counter.
        outcomes = results.whatever_the_load(outcomes)
    if data is not None:
        found = results.Run(data).outcomes
        outcomes.update({n: found.get(n, "ok") for n in c["either"]})
    if c["file"] and c["cut_after"] is not None:
        problems += cut_short(data, c["cut_after"], outcomes, c["spawned"], log)
    elif c["file"]:
        if data is None:
            return ["no result file"]
        # A run that was not recorded whole has its own status, checked below.
        status = None if c["status"] == NOT_RECORDED else result.status
        problems += results.check_file(data, outcomes, c["spawned"], status)
        text = data.decode("ascii", "replace")
        for check_name, value in c["lasterr"].items():
            line = results.LINES[check_name]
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
        found = [line for line in log.splitlines() if unwanted in line]
        if found:
            problems.append("call log has %r:\n%s" % (unwanted, "\n".join(found[:10])))
    left_open = sorted(re.findall(r"^parent account: left open ([^\s,]+)", log, re.M))
    if left_open != sorted(c["left_open"]):
        problems.append("left open: %s, expected %s" % (left_open, sorted(c["left_open"])))
    reports = [line for line in result.stderr.splitlines() if not line.startswith("win32 layer: handle left open: ")]
    if reports or result.status < 0:
        problems.append("status %d, stderr %r" % (result.status, result.stderr))
    return problems


# A run of the checker on the layer takes seconds; one that has not ended after this hangs.
HANG = 240
# How many runs a case makes at most while the runs leave a check unproved that it expects to
# pass or fail.
RUNS = 3


def run_case(name, c, opts):
    for attempt in range(1, RUNS + 1):
        result, data, log = run_once(name, c, opts)
        unproved = proved_nothing(c, data)
        if not unproved:
            break
        print("run %d of %s left %s unproved%s" % (attempt, name, ", ".join(unproved),
                                                   ": again" if attempt < RUNS else ""))
    return harness.finish(name, check(name, c, result, data, log))


def run_once(name, c, opts, limit=HANG):
    folder = os.path.join(opts["runs"], name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    log_path = os.path.join(folder, "..", name + ".log")
    if os.path.exists(log_path):
        os.unlink(log_path)
    env = dict(os.environ, LAYER_LOG=log_path, **c["env"])
    for key, value in (("LAYER_FAULT", c["fault"]), ("LAYER_COUNTER_MS", c["counter"]),
                       ("LAYER_COMMAND_LINE", c["command_line"])):
        if value is not None:
            env[key] = value
    if c["log_calls"]:
        env["LAYER_LOG_CALLS"] = "1"
    if c["program"] == "probe":
        program = opts["probe"]
    else:
        program = opts["exe"] if c["loops"] == "full" else opts["short_loops"]
    result = procs.run([program], env=env, cwd=folder, timeout=limit)
    path = os.path.join(folder, "dravlet.txt")
    data = open(path, "rb").read() if os.path.exists(path) else None
    log = open(log_path).read() if os.path.exists(log_path) else ""
    return result, data, log


# One row of each check group, and the contract: the unit tier's, so that a contributor who
# breaks a check learns it within a minute.
QUICK = ["contract", "mutex-release-unowned", "event-manual-resets-on-wake", "apc-lost", "child-finds-mutex-free",
         "timing-500-ms"]

if __name__ == "__main__":
    sys.exit(harness.main_for(CASES, run_case, labels=lambda name: "unit" if name in QUICK + LATE else "host"))
