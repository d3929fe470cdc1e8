/*
 * fault_list.h: the ways the Win32 test layer breaks the contract when
 * LAYER_FAULT=NAME[=VALUE][,...] asks for them, one
 * LAYER_FAULT(id, name, FLAG or NUMBER) each, listed here once (layer.h
 * makes the enum of them, faults.cpp their names and what each takes: a
 * NUMBER fault needs its =VALUE, a FLAG takes none). Each is switched in the
 * room of the behaviour it breaks.
 */

/* semaphores (semaphore.cpp) */
LAYER_FAULT(SEM_PHANTOM_SIGNAL, "sem-phantom-signal", FLAG)   /* the first 0 ms wait on an empty semaphore succeeds */
LAYER_FAULT(SEM_PREVIOUS_WRONG, "sem-previous-wrong", FLAG)   /* a release reports a previous count one too high */
LAYER_FAULT(SEM_RELEASE_LOST, "sem-release-lost", FLAG)       /* the first release by more than one is lost */
LAYER_FAULT(SEM_WAIT_NO_CONSUME, "sem-wait-no-consume", FLAG) /* a 0 ms wait on a semaphore takes no count */
LAYER_FAULT(SEM_MAX_IGNORED, "sem-max-ignored", FLAG)         /* a release past the maximum succeeds */
LAYER_FAULT(SEM_MAX_ERROR, "sem-max-error", NUMBER)             /* =N: a release past the maximum fails with error N */
LAYER_FAULT(SEM_RELEASE_FAILS_AFTER, "sem-release-fails-after", NUMBER) /* =N: every release after the N-th fails */
LAYER_FAULT(WFMO_ALL_TAKES_SEM_COUNT, "wfmo-all-takes-sem-count", FLAG) /* a wait-all that runs out takes a count of each semaphore it found signaled */
/* mutexes (mutex.cpp) */
LAYER_FAULT(MUTEX_RECURSION_ABANDONED, "mutex-recursion-abandoned", FLAG) /* the owner's second recursive wait says WAIT_ABANDONED */
LAYER_FAULT(MUTEX_NOT_RECURSIVE, "mutex-not-recursive", FLAG)             /* the owner cannot take its mutex again */
LAYER_FAULT(MUTEX_RECURSION_UNCOUNTED, "mutex-recursion-uncounted", FLAG) /* recursive takes are not counted */
LAYER_FAULT(MUTEX_RELEASE_UNOWNED, "mutex-release-unowned", FLAG) /* a release by a thread that does not own it succeeds */
LAYER_FAULT(MUTEX_NO_ABANDON, "mutex-no-abandon", FLAG)           /* a mutex whose owner ends is not reported abandoned */
LAYER_FAULT(MUTEX_UNOWNED_IS_HELD, "mutex-unowned-is-held", FLAG) /* a mutex created unowned is held by nobody that can release it */
LAYER_FAULT(NAMED_MUTEX_NOT_SHARED, "named-mutex-not-shared", FLAG) /* opening a named mutex gives a new mutex of its own */
LAYER_FAULT(HANDOFF_LOST, "handoff-lost", FLAG)                     /* a release of a named mutex does nothing */
LAYER_FAULT(PROCESS_END_RELEASES_MUTEX, "process-end-releases-mutex", FLAG) /* a mutex whose owner ends with its child process is released, not abandoned */
LAYER_FAULT(ABANDONED_NOT_OWNED, "abandoned-not-owned", FLAG) /* a wait that takes an abandoned mutex says so, and leaves it owned by nobody */
/* events (event.cpp) */
LAYER_FAULT(EVENT_AUTO_WAKES_ALL, "event-auto-wakes-all", FLAG)   /* a set of an auto-reset event releases every waiter */
LAYER_FAULT(EVENT_SECOND_SET_LOST, "event-second-set-lost", FLAG) /* the second set of an auto-reset event, when two or more wait, is lost */
LAYER_FAULT(EVENT_AUTO_STAYS_SIGNALED, "event-auto-stays-signaled", FLAG) /* a set of an auto-reset event that two or more wait on releases one waiter and leaves it signaled */
LAYER_FAULT(EVENT_SET_LOST_AFTER, "event-set-lost-after", NUMBER)   /* =N: every set of an event after its N-th is lost */
LAYER_FAULT(EVENT_MANUAL_WAKES_ONE, "event-manual-wakes-one", FLAG) /* a set of a manual-reset event releases one waiter */
LAYER_FAULT(EVENT_MANUAL_RESETS_ON_WAKE, "event-manual-resets-on-wake", FLAG) /* a set of a manual-reset event with waiters acts as a pulse */
LAYER_FAULT(EVENT_RESET_IGNORED_ONCE, "event-reset-ignored-once", FLAG)       /* the first reset is ignored */
LAYER_FAULT(EVENT_PULSE_LEAVES_SIGNALED, "event-pulse-leaves-signaled", FLAG) /* a pulse leaves the event signaled */
LAYER_FAULT(EVENT_PULSE_LOST, "event-pulse-lost", FLAG)                       /* a pulse does nothing */
LAYER_FAULT(WFMO_ALL_LEAVES_AUTO_SIGNALED, "wfmo-all-leaves-auto-signaled", FLAG) /* a wait-all leaves its auto-reset events signaled */
LAYER_FAULT(WFMO_ALL_TAKES_AUTO_EVENTS, "wfmo-all-takes-auto-events", FLAG) /* a wait-all that runs out takes the auto-reset events it found set (and leaves manual-reset ones, as a wait that takes its objects one by one does) */
LAYER_FAULT(WFMO_ALL_LATCHES_EVENTS, "wfmo-all-latches-events", FLAG) /* a wait-all in progress counts an event set since it began as signaled, though it was reset since: it goes through when each was signaled once, not all at the same moment */
/* Races: a call that checks the event's state and acts on it in two steps, letting go of the
 * lock in between (as a call that goes to a server and back does); the contract breaks only when
 * another thread runs in that window. */
LAYER_FAULT(EVENT_AUTO_SET_RACE, "event-auto-set-race", FLAG) /* the first set of an auto-reset event that two or more wait on hands one its wake, lets go, and, finding the wake taken meanwhile, leaves the event set too: two wakes */
LAYER_FAULT(EVENT_AUTO_WAIT_RACE, "event-auto-wait-race", FLAG) /* a wait on an auto-reset event that another thread waits on too, finding it set, lets go before it takes it, and takes it whatever happened meanwhile: two waits through on one set */
LAYER_FAULT(OPEN_NAMED_FAILS, "open-named-fails", FLAG)             /* opening a named event fails */
LAYER_FAULT(OPEN_NAMED_SEMAPHORE_FAILS, "open-named-semaphore-fails", FLAG) /* opening a named semaphore fails */
LAYER_FAULT(NAMED_EVENT_WAIT_EARLY, "named-event-wait-early", FLAG) /* a wait on a named event, alone or among others, gives up at once */
LAYER_FAULT(CHILD_PAUSES_AFTER_READY, "child-pauses-after-ready", NUMBER) /* =MS: a child pauses MS ms right after it sets a named event; keeps the contract */
LAYER_FAULT(WORKER_PAUSES_AFTER_SET, "worker-pauses-after-set", NUMBER) /* =MS: a thread other than a process's first pauses MS ms right after its first set of an event; keeps the contract */
/* waits on several objects, alertable waits, time-outs (waits.cpp) */
LAYER_FAULT(WFMO_ANY_FIRST_INDEX, "wfmo-any-first-index", FLAG)     /* a wait-any reports index 0 whichever object it took */
LAYER_FAULT(WFMO_ANY_HIGHEST_INDEX, "wfmo-any-highest-index", FLAG) /* a wait-any takes the signaled object with the highest index */
LAYER_FAULT(WFMO_ALL_PARTIAL, "wfmo-all-partial", FLAG)             /* a 0 ms wait-all succeeds with only some signaled */
LAYER_FAULT(WFMO_ALL_CONSUMES_ON_TIMEOUT, "wfmo-all-consumes-on-timeout", FLAG) /* a wait-all that times out takes what was signaled */
LAYER_FAULT(WFMO_ALL_TAKES_UNTIL_UNSIGNALED, "wfmo-all-takes-until-unsignaled", FLAG) /* a wait-all that times out takes, in order, what was signaled before the first object that is not */
LAYER_FAULT(WFMO_ALL_TAKES_EVERY_OTHER, "wfmo-all-takes-every-other", FLAG) /* a satisfied wait-all takes its first, third... objects and leaves the others as they were */
LAYER_FAULT(WFMO_ALL_WRONG_INDEX, "wfmo-all-wrong-index", FLAG)     /* a satisfied wait-all reports the last index */
LAYER_FAULT(WFMO_ANY_TAKES_ALL, "wfmo-any-takes-all", FLAG)         /* a wait-any takes every signaled object, and reports the lowest index */
LAYER_FAULT(WFMO_ANY_ABANDONED_PLAIN, "wfmo-any-abandoned-plain", FLAG) /* a wait-any on several objects that takes an abandoned mutex reports WAIT_OBJECT_0 + its index */
LAYER_FAULT(WFMO_COUNT_ZERO_WAITS, "wfmo-count-zero-waits", FLAG)   /* a wait on 0 objects waits its time on nothing and runs out */
LAYER_FAULT(WFMO_COUNT_OVER_MAX_WAITS, "wfmo-count-over-max-waits", FLAG) /* a wait on more than MAXIMUM_WAIT_OBJECTS waits on the first MAXIMUM_WAIT_OBJECTS */
LAYER_FAULT(APC_LOST, "apc-lost", FLAG)                             /* a queued APC is never delivered */
LAYER_FAULT(APC_WAITS_FOR_NEXT_WAIT, "apc-waits-for-next-wait", FLAG) /* a queued APC does not end an alertable wait in progress; it runs at the thread's next one */
LAYER_FAULT(APC_ONE_A_WAIT, "apc-one-a-wait", FLAG)                 /* an alertable wait runs the first APC queued and leaves the rest queued */
LAYER_FAULT(APC_IN_ANY_WAIT, "apc-in-any-wait", FLAG)               /* an APC queued to a thread in a wait that is not alertable runs there and ends the wait */
LAYER_FAULT(APC_WAIT_GOES_ON, "apc-wait-goes-on", FLAG)             /* an alertable wait that runs the APCs queued goes on waiting, and ends as if none had run */
LAYER_FAULT(APC_WAIT_FAILS, "apc-wait-fails", FLAG)                  /* an alertable wait that the APCs queued end returns WAIT_FAILED */
LAYER_FAULT(APC_WAIT_ENDS_AT_ONCE, "apc-wait-ends-at-once", FLAG)    /* an alertable wait returns WAIT_IO_COMPLETION at once, with no APC queued */
LAYER_FAULT(SIGNAL_WAIT_NO_SIGNAL, "signal-wait-no-signal", FLAG)   /* SignalObjectAndWait waits without signaling */
LAYER_FAULT(SIGNAL_WAIT_WAITS_FIRST, "signal-wait-waits-first", FLAG) /* SignalObjectAndWait waits, and signals once its wait has ended */
LAYER_FAULT(SIGNAL_WAIT_NOT_ALERTABLE, "signal-wait-not-alertable", FLAG) /* SignalObjectAndWait's wait is never alertable */
LAYER_FAULT(SIGNAL_WAIT_ZERO_NO_SIGNAL, "signal-wait-zero-no-signal", FLAG) /* SignalObjectAndWait with a time-out of 0 only waits: it signals nothing */
LAYER_FAULT(SIGNAL_WAIT_LOST_AFTER, "signal-wait-lost-after", NUMBER) /* =N: every SignalObjectAndWait of the process after its N-th only waits: it signals nothing */
LAYER_FAULT(SHORT_WAIT_SUCCEEDS, "short-wait-succeeds", FLAG) /* a wait of 1 to 9 ms that runs out reports WAIT_OBJECT_0 */
LAYER_FAULT(SHORT_WAIT_FAILS, "short-wait-fails", FLAG)       /* a wait of 1 to 9 ms that runs out reports WAIT_FAILED */
LAYER_FAULT(WORKER_WAITS_OVERRUN, "worker-waits-overrun", FLAG) /* a timed wait of a thread other than a process's first lasts three times its limit */
LAYER_FAULT(WORKER_WAKES_LATE, "worker-wakes-late", NUMBER) /* =MS: a thread other than a process's first resumes MS ms after a wait that took an object; keeps the contract */
LAYER_FAULT(WORKER_WAIT_BEGINS_LATE, "worker-wait-begins-late", NUMBER) /* =MS: a thread other than a process's first begins its first wait MS ms after its call (kept off the processor right there); keeps the contract */
LAYER_FAULT(EVERY_OTHER_WORKER_BEGINS_LATE, "every-other-worker-begins-late", NUMBER) /* =MS: of the threads other than a process's first, every other one (the second, the fourth...) to make its first wait begins it MS ms after its call; keeps the contract */
/* waitable timers (timer.cpp) */
LAYER_FAULT(TIMER_MANUAL_RESETS, "timer-manual-resets", FLAG)       /* a wait that takes a manual-reset timer resets it */
LAYER_FAULT(TIMER_ONCE_STAYS_SIGNALED, "timer-once-stays-signaled", FLAG) /* a wait that takes a synchronization timer that fires once (no period) leaves it signaled */
LAYER_FAULT(TIMER_PERIOD_IGNORED, "timer-period-ignored", FLAG)     /* a periodic timer fires once */
LAYER_FAULT(TIMER_CANCEL_IGNORED, "timer-cancel-ignored", FLAG)     /* CancelWaitableTimer leaves the timer to fire */
LAYER_FAULT(TIMER_FIRES_EARLY, "timer-fires-early", FLAG)           /* a timer fires as soon as it is set, and each period a tenth of its length */
/* slim reader/writer locks, critical sections, condition variables (locks.cpp) */
LAYER_FAULT(CV_WAKE_ALL_WAKES_ONE, "cv-wake-all-wakes-one", FLAG)   /* WakeAllConditionVariable wakes one of the sleepers with an SRW lock (and every one with a critical section) */
LAYER_FAULT(CV_WAKE_ONE_LOST, "cv-wake-one-lost", FLAG)             /* WakeConditionVariable wakes no sleeper with a critical section (one with an SRW lock it wakes) */
LAYER_FAULT(CV_TIMEOUT_LEAVES_CS, "cv-timeout-leaves-cs", FLAG)     /* a sleep on a condition variable with a critical section that runs out returns without entering it again */
LAYER_FAULT(CV_SRW_TIMEOUT_SUCCEEDS, "cv-srw-timeout-succeeds", FLAG) /* a sleep on a condition variable with a slim reader/writer lock that runs out returns TRUE */
LAYER_FAULT(SRW_SHARED_IGNORES_EXCLUSIVE, "srw-shared-ignores-exclusive", FLAG) /* a try to take a slim reader/writer lock shared succeeds while another thread holds it exclusive */
/* waits on an address (address.cpp) */
LAYER_FAULT(ADDRESS_COMPARE_IGNORED, "address-compare-ignored", FLAG) /* WaitOnAddress waits though the value already differs from the one compared */
LAYER_FAULT(ADDRESS_WAKE_ALL_WAKES_ONE, "address-wake-all-wakes-one", FLAG) /* WakeByAddressAll wakes one waiter */
LAYER_FAULT(ADDRESS_WAKE_SINGLE_LOST, "address-wake-single-lost", FLAG) /* WakeByAddressSingle wakes nobody */
/* wakes of a condition variable or an address (locks.cpp, address.cpp) */
LAYER_FAULT(WAKER_PAUSES, "waker-pauses", NUMBER) /* =MS: a process's first thread pauses MS ms right before each wake of a condition variable or an address (kept off the processor there); keeps the contract */
/* threads and processes (threads.cpp) */
LAYER_FAULT(WORKER_STARTS_LATE, "worker-starts-late", NUMBER) /* =MS: a new thread starts MS ms late (a starved machine); keeps the contract */
LAYER_FAULT(CHILD_STARTS_LATE, "child-starts-late", NUMBER) /* =MS: a child process starts MS ms late (a starved machine); keeps the contract */
LAYER_FAULT(CHILD_EXIT_DELAYED, "child-exit-delayed", FLAG) /* a child process takes 3 s to end after ExitProcess; keeps the contract */
LAYER_FAULT(CHILD_KILLED_AT_START, "child-killed-at-start", FLAG) /* a child process is killed as it starts, and its exit status reads 0 (as Wine 8 reports a killed process's) */
LAYER_FAULT(SPAWN_FAILS, "spawn-fails", NUMBER)               /* =N: process creation fails with error N */
/* the result file, the counter, the module path (system.cpp) */
LAYER_FAULT(MODULE_PATH_TOO_LONG, "module-path-too-long", FLAG) /* the module path fills the buffer without a terminating zero */
LAYER_FAULT(CREATE_FILE_FAILS, "create-file-fails", FLAG)       /* the result file cannot be created */
LAYER_FAULT(WRITE_FAILS_AFTER, "write-fails-after", NUMBER) /* =N: the disk fills after N lines: the next goes in part, the rest not at all */
LAYER_FAULT(WRITE_SHORT_AFTER, "write-short-after", NUMBER) /* =N: as write-fails-after, but the write of the line that goes in part returns TRUE */
LAYER_FAULT(FLUSH_FAILS, "flush-fails", FLAG)             /* a flush of the result file reports a full disk */
LAYER_FAULT(CLOSE_FAILS, "close-fails", FLAG)             /* closing the result file reports a full disk */
LAYER_FAULT(QPF_ZERO, "qpf-zero", FLAG)                   /* the counter frequency reads as 0 */
