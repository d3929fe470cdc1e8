/*
 * dravlet-probes: waitable timers (catalogue probes 13 to 16).
 *
 * A timer is signaled when its due time arrives, never before: a manual-
 * reset timer stays signaled until it is set again, a synchronization
 * timer until a wait takes it; a periodic timer comes due again each
 * period; a cancelled timer does not fire.
 *
 * A timer fires by the clock, however busy the machine: a wait far longer
 * than its due time that runs out shows it never fired. Its waits are read
 * from before the timer is set, so a wait that ends before the due time
 * shows it fired early, with a clock's tick of leeway. The cancelled timer
 * proves something only when the cancel came before the due time, as the
 * readings around the set and the cancel show: a try that cannot show it
 * is made again with a later due time.
 */
#include "probes.h"

enum { DUE_MS = 200, PERIOD_MS = 100, FIRINGS = 4, FIRE_WAIT_MS = 10000, EARLY_MS = 50 };
/* The cancelled timer's due time: this many times a try's pause (the
 * ladder's, from 100 ms), and how long past it its wait goes on. */
enum { CANCEL_DUE_TIMES = 5, CANCEL_MARGIN_MS = 500 };

/* A relative due time, in the 100 ns units SetWaitableTimer reads. */
static LARGE_INTEGER due_in(DWORD ms)
{
	LARGE_INTEGER due;

	due.QuadPart = -(LONGLONG)ms * 10000;
	return due;
}

/* Whether counts have passed since from, less a clock's tick: ms at least. */
static bool at_least(LONGLONG from, DWORD ms)
{
	return counter_now() - from >= counts_of(ms) - counts_of(EARLY_MS);
}

/* A timer set DUE_MS ahead, waited on until it fires: not before its due time. */
static bool fires_in_time(HANDLE timer)
{
	LARGE_INTEGER due = due_in(DUE_MS);
	LONGLONG from = counter_now();

	return SetWaitableTimer(timer, &due, 0, NULL, NULL, FALSE) &&
	       WaitForSingleObject(timer, FIRE_WAIT_MS) == WAIT_OBJECT_0 && at_least(from, DUE_MS);
}

static void probe_manual_stays_signaled()
{
	HANDLE timer = CreateWaitableTimerA(NULL, TRUE, NULL);
	bool ok = fires_in_time(timer) && WaitForSingleObject(timer, 0) == WAIT_OBJECT_0 &&
		  WaitForSingleObject(timer, 0) == WAIT_OBJECT_0;

	record_result(k_probe_timer_manual_stays_signaled, ok);
	CloseHandle(timer);
}

static void probe_sync_one_wait()
{
	HANDLE timer = CreateWaitableTimerA(NULL, FALSE, NULL);
	bool ok = fires_in_time(timer) && WaitForSingleObject(timer, 0) == WAIT_TIMEOUT;

	record_result(k_probe_timer_sync_one_wait, ok);
	CloseHandle(timer);
}

/* FIRINGS waits on a periodic synchronization timer, each taken: every one
 * fires, and the last no sooner than the due time and the periods between. */
static void probe_periodic_refires()
{
	HANDLE timer = CreateWaitableTimerA(NULL, FALSE, NULL);
	LARGE_INTEGER due = due_in(PERIOD_MS);
	LONGLONG from = counter_now();
	int fired = 0;

	SetWaitableTimer(timer, &due, PERIOD_MS, NULL, NULL, FALSE);
	while (fired < FIRINGS && WaitForSingleObject(timer, FIRE_WAIT_MS) == WAIT_OBJECT_0)
		fired++;
	record_result(k_probe_timer_periodic_refires, fired == FIRINGS && at_least(from, PERIOD_MS * FIRINGS));
	CancelWaitableTimer(timer);
	CloseHandle(timer);
}

/* One try: the timer set due_ms ahead and cancelled at once, then waited on
 * past its due time. */
static verdict cancel_try(DWORD due_ms)
{
	HANDLE timer = CreateWaitableTimerA(NULL, TRUE, NULL);
	LARGE_INTEGER due = due_in(due_ms);
	LONGLONG from = counter_now();
	verdict seen = UNPROVED; /* the cancel may have come after the timer fired */

	SetWaitableTimer(timer, &due, 0, NULL, NULL, FALSE);
	CancelWaitableTimer(timer);
	if (!at_least(from, due_ms))
		seen = WaitForSingleObject(timer, due_ms + CANCEL_MARGIN_MS) == WAIT_TIMEOUT ? PASSED : FAILED;
	CloseHandle(timer);
	return seen;
}

static void probe_cancelled_never_fires()
{
	ladder tries;
	verdict seen = UNPROVED;

	ladder_begins(&tries);
	while (seen == UNPROVED && next_try(&tries))
		seen = cancel_try(tries.pause_ms * CANCEL_DUE_TIMES);
	record_verdict(k_probe_timer_cancelled_never_fires, seen);
}

void probe_timers()
{
	probe_manual_stays_signaled();
	probe_sync_one_wait();
	probe_periodic_refires();
	probe_cancelled_never_fires();
}
