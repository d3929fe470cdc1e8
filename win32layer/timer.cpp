/*
 * timer.cpp: waitable timers, their calls and their wait rules.
 *
 * A timer set with a due time becomes signaled when the layer's clock
 * reaches it; a periodic one is due again each period after, until it is
 * set anew or cancelled. A manual-reset timer stays signaled until it is set
 * again; a wait that takes a synchronization timer resets it. A timer
 * changes by itself, so a wait on one wakes at its due time to look
 * (changes_at).
 */
#include "layer.h"

#include <stdio.h>

namespace layer {

namespace {

struct timer {
	object obj;
	bool manual, signaled, active;
	long long due;    /* the layer's time (now_ns) it is due next, while active */
	long long period; /* ns; 0: once */
};

timer g_timers[16];

timer *as_timer(object *o)
{
	return (timer *)o;
}

/* Brings the timer up to now: a due time passed signals it; a periodic one
 * is due again at its next period, however many passed meanwhile. */
void catch_up(timer *t)
{
	long long now = now_ns();

	if (!t->active || now < t->due)
		return;
	t->signaled = true;
	if (t->period > 0 && !fault(FAULT_TIMER_PERIOD_IGNORED))
		t->due += ((now - t->due) / t->period + 1) * t->period;
	else
		t->active = false;
}

bool timer_signaled(object *o, const wait_entry &)
{
	catch_up(as_timer(o));
	return as_timer(o)->signaled;
}

DWORD timer_satisfied(object *o, const wait_entry &)
{
	timer *t = as_timer(o);

	if (t->manual ? fault(FAULT_TIMER_MANUAL_RESETS) : !(t->period == 0 && fault(FAULT_TIMER_ONCE_STAYS_SIGNALED)))
		t->signaled = false;
	return 0;
}

long long timer_changes_at(object *o)
{
	return as_timer(o)->active ? as_timer(o)->due : -1;
}

void timer_describe(const object *o, char *text, size_t size)
{
	snprintf(text, size, "(%s)", ((const timer *)o)->manual ? "manual" : "sync");
}

const object_ops k_timer_ops = {
	.kind = "timer",
	.signaled = timer_signaled,
	.satisfied = timer_satisfied,
	.describe = timer_describe,
	.changes_at = timer_changes_at,
};

} /* namespace */

} /* namespace layer */

using namespace layer;

HANDLE CreateWaitableTimerA(LPSECURITY_ATTRIBUTES, BOOL manual_reset, LPCSTR name)
{
	object *o;

	pthread_mutex_lock(&g_lock);
	o = existing(&k_timer_ops, name);
	if (o == NULL) {
		timer *t = NEW_OBJECT(g_timers, &k_timer_ops, name);
		t->manual = manual_reset;
		o = &t->obj;
	}
	log_call("CreateWaitableTimerA %d %s -> %s", manual_reset, name != NULL ? name : "-", describe(o));
	return unlock_with_handle(o);
}

/* A due time below zero is relative, in 100 ns; the layer keeps no wall
 * clock, so an absolute one is refused. No completion routine is run. */
BOOL SetWaitableTimer(HANDLE handle, const LARGE_INTEGER *due, LONG period, PTIMERAPCROUTINE routine, LPVOID,
		      BOOL)
{
	object *o;
	BOOL ok = FALSE;

	pthread_mutex_lock(&g_lock);
	o = object_of(handle, &k_timer_ops);
	if (o != NULL && (due == NULL || due->QuadPart > 0 || period < 0 || routine != NULL)) {
		set_error(ERROR_INVALID_PARAMETER);
	} else if (o != NULL) {
		timer *t = as_timer(o);
		t->signaled = false;
		t->active = true;
		t->due = now_ns() - (fault(FAULT_TIMER_FIRES_EARLY) ? 0 : due->QuadPart * 100);
		t->period = (long long)period * 1000000 / (fault(FAULT_TIMER_FIRES_EARLY) ? 10 : 1);
		ok = TRUE;
		pthread_cond_broadcast(&g_changed);
	}
	log_call("SetWaitableTimer %s %lld %d -> %d", describe(o), due != NULL ? (long long)due->QuadPart : 0LL, period,
		 ok);
	pthread_mutex_unlock(&g_lock);
	return ok;
}

BOOL CancelWaitableTimer(HANDLE handle)
{
	object *o;

	pthread_mutex_lock(&g_lock);
	o = object_of(handle, &k_timer_ops);
	if (o != NULL) {
		/* What came due before the cancel stays signaled. */
		catch_up(as_timer(o));
		if (!fault(FAULT_TIMER_CANCEL_IGNORED))
			as_timer(o)->active = false;
	}
	log_call("CancelWaitableTimer %s -> %d", describe(o), o != NULL);
	pthread_mutex_unlock(&g_lock);
	return o != NULL;
}
