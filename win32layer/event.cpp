/*
 * event.cpp: events, their calls and their wait rules.
 *
 * A signaled event lets every wait through; a wait that takes an auto-reset
 * event resets it, so one set releases one waiter. A manual-reset event stays
 * signaled until it is reset.
 *
 * Pulses and wake-up tickets. A pulse releases the threads that are blocked
 * on the event at that moment (every one of them for a manual-reset event,
 * one for an auto-reset event) and leaves the event non-signaled, so that a
 * thread that starts waiting after the pulse stays blocked. The event counts
 * the pulses that found waiters in pulse_gen, and each wait notes the count
 * when it begins (noted[PULSE]): a waiter whose note differs from the count
 * was blocked during a pulse and may go. On an auto-reset event it must also
 * take one of the pulse's pulse_tickets: the pulse hands out one, so that
 * exactly one of its waiters goes.
 *
 * The fault "event-manual-wakes-one" makes a set of a manual-reset event with
 * waiters release only one of them, in the same way: the set counts in
 * one_wake_gen and hands out one one_wake_ticket, which only the waiters
 * blocked before that set (noted[ONE_WAKE] behind the count) compete for; a
 * wait that begins after the set finds a plainly signaled event. The fault
 * "event-auto-stays-signaled" does the same to an auto-reset event: one
 * waiter per set goes, and the event is left signaled for the next wait.
 */
#include "layer.h"

#include <sched.h>
#include <stdio.h>

namespace layer {

namespace {

struct event {
	object obj;
	bool manual, signaled;
	int waiters; /* waits pending on the event */
	unsigned pulse_gen;
	int pulse_tickets;
	unsigned one_wake_gen;
	int one_wake_tickets;
	int sets;
};

/* What a wait notes of the event when it begins. */
enum { PULSE, ONE_WAKE, SETS };

event g_events[160];

/* A worker that has paused after its first set (a fault). */
thread_local bool t_paused_after_set;

event *as_event(object *o)
{
	return (event *)o;
}

/* Blocked before the last set that releases only one of its waiters. */
bool behind_one_wake(const event *ev, const wait_entry &e)
{
	return ev->signaled && e.noted[ONE_WAKE] < ev->one_wake_gen;
}

bool event_signaled(object *o, const wait_entry &e)
{
	event *ev = as_event(o);

	if (behind_one_wake(ev, e))
		return ev->one_wake_tickets > 0;
	if (ev->signaled)
		return true;
	return ev->pulse_gen != e.noted[PULSE] && (ev->manual || ev->pulse_tickets > 0);
}

/* Lock held: gives up the lock and takes it again: the window of a racy
 * call, as between a call's two trips to a server. It opens wide only when
 * the thread loses the processor in it, or a thread it woke takes the lock
 * first. */
void window()
{
	pthread_mutex_unlock(&g_lock);
	pthread_mutex_lock(&g_lock);
}

/* Lock held: the window of a call that sleeps between its two trips until
 * the server answers. The processor it gives up goes to a thread ready to
 * run on the same processor, if any: on one processor, always the other
 * thread woken with it; on two, only when the two were woken onto one. */
void yielding_window()
{
	pthread_mutex_unlock(&g_lock);
	sched_yield();
	pthread_mutex_lock(&g_lock);
}

/* A wait that found the event set takes it in a second step (the race
 * fault), on what it read before: whether it was one. */
bool racy_take(event *ev, const wait_entry &e)
{
	if (!ev->manual && !e.wait_all && ev->signaled && ev->waiters > 1 && fault(FAULT_EVENT_AUTO_WAIT_RACE)) {
		yielding_window();
		/* Stale: another wait that found it set in the window takes it too. */
		ev->signaled = false;
		return true;
	}
	return false;
}

DWORD event_satisfied(object *o, const wait_entry &e)
{
	event *ev = as_event(o);

	if (racy_take(ev, e))
		return 0;
	if (e.wait_all && !ev->manual && fault(FAULT_WFMO_ALL_LEAVES_AUTO_SIGNALED))
		return 0;
	if (behind_one_wake(ev, e))
		ev->one_wake_tickets--;
	else if (ev->signaled && !ev->manual)
		ev->signaled = false;
	else if (!ev->signaled && !ev->manual)
		ev->pulse_tickets--; /* released by a pulse */
	if (e.forced)
		ev->signaled = false;
	return 0;
}

/* A wait on a named event that gives up at once, signaled or not. */
bool event_gives_up(object *o, const wait_entry &)
{
	return o->name[0] != '\0' && fault(FAULT_NAMED_EVENT_WAIT_EARLY);
}

void event_wait_begins(object *o, wait_entry &e)
{
	event *ev = as_event(o);

	ev->waiters++;
	e.noted[PULSE] = ev->pulse_gen;
	e.noted[ONE_WAKE] = ev->one_wake_gen;
	e.noted[SETS] = (unsigned)ev->sets;
}

/* A wait-all in progress that latches what it saw: an event set since the
 * wait began counts, though it was reset or taken since. */
bool event_signaled_since(object *o, const wait_entry &e)
{
	return event_signaled(o, e) || (unsigned)as_event(o)->sets != e.noted[SETS];
}

/* A wait-all that ran out takes the auto-reset event it found set, where
 * the fault says so, as a wait that takes its objects one by one does. */
void event_wait_all_ran_out(object *o, const wait_entry &e)
{
	event *ev = as_event(o);

	if (!ev->manual && ev->signaled && fault(FAULT_WFMO_ALL_TAKES_AUTO_EVENTS))
		event_satisfied(o, e);
}

bool event_signal(object *o);

void event_wait_ends(object *o, const wait_entry &)
{
	as_event(o)->waiters--;
}

void event_describe(const object *o, char *text, size_t size)
{
	snprintf(text, size, "(%s)", ((const event *)o)->manual ? "manual" : "auto");
}

const object_ops k_event_ops = {
	.kind = "event",
	.signaled = event_signaled,
	.satisfied = event_satisfied,
	.gives_up = event_gives_up,
	.wait_begins = event_wait_begins,
	.wait_ends = event_wait_ends,
	.describe = event_describe,
	.signal = event_signal,
	.signaled_since = event_signaled_since,
	.wait_all_ran_out = event_wait_all_ran_out,
};

/* Releases the waiters blocked now (tickets for releasing) and leaves the
 * event reset. */
void release_waiters(event *ev, int tickets)
{
	if (ev->waiters > 0) {
		ev->pulse_gen++;
		ev->pulse_tickets = tickets;
	}
	ev->signaled = false;
	pthread_cond_broadcast(&g_changed);
}

/* The contract's pulse. */
void pulse(event *ev)
{
	release_waiters(ev, ev->manual ? 0 : 1);
}

/* A set in two steps with a window between (the race fault); whether it was one. */
bool racy_set(event *ev)
{
	if (!ev->manual && ev->sets == 1 && ev->waiters > 1 && fault(FAULT_EVENT_AUTO_SET_RACE)) {
		release_waiters(ev, 1);
		window();
		/* Stale bookkeeping: a wake taken in the window is counted as one
		 * still owed, and the event set as well. */
		if (ev->pulse_tickets == 0)
			ev->signaled = true;
		pthread_cond_broadcast(&g_changed);
		return true;
	}
	return false;
}

/* A set, or what the faults make of it. */
void set(event *ev)
{
	ev->sets++;
	if (racy_set(ev))
		return;
	if (!ev->manual && fault(FAULT_EVENT_SECOND_SET_LOST) && ev->sets == 2 && ev->waiters > 1) {
		/* lost */
	} else if (fault(FAULT_EVENT_SET_LOST_AFTER) && ev->sets > fault_value(FAULT_EVENT_SET_LOST_AFTER)) {
		/* lost */
	} else if (!ev->manual && fault(FAULT_EVENT_AUTO_STAYS_SIGNALED) && ev->waiters > 1) {
		/* One of the waiters blocked now goes, and the event stays set. */
		ev->signaled = true;
		ev->one_wake_gen++;
		ev->one_wake_tickets = 1;
	} else if (!ev->manual && fault(FAULT_EVENT_AUTO_WAKES_ALL) && ev->waiters > 0) {
		release_waiters(ev, ev->waiters);
	} else if (ev->manual && fault(FAULT_EVENT_MANUAL_RESETS_ON_WAKE) && ev->waiters > 0) {
		pulse(ev);
	} else if (ev->manual && fault(FAULT_EVENT_MANUAL_WAKES_ONE) && ev->waiters > 0) {
		ev->signaled = true;
		ev->one_wake_gen++;
		ev->one_wake_tickets = 1;
	} else {
		ev->signaled = true;
	}
	pthread_cond_broadcast(&g_changed);
}

/* SignalObjectAndWait's signal of an event: a set. */
bool event_signal(object *o)
{
	set(as_event(o));
	return true;
}

} /* namespace */

} /* namespace layer */

using namespace layer;

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL signaled, LPCSTR name)
{
	object *o;

	pthread_mutex_lock(&g_lock);
	o = existing(&k_event_ops, name);
	if (o == NULL)
		o = new_event(name, manual_reset, signaled);
	log_call("CreateEventA %d %d %s -> %s", manual_reset, signaled, name != NULL ? name : "-", describe(o));
	return unlock_with_handle(o);
}

HANDLE OpenEventA(DWORD, BOOL, LPCSTR name)
{
	object *o;

	pthread_mutex_lock(&g_lock);
	o = fault(FAULT_OPEN_NAMED_FAILS) ? NULL : find_named(&k_event_ops, name);
	log_call("OpenEventA %s -> %s", name != NULL ? name : "-", describe(o));
	return unlock_with_handle(o);
}

BOOL SetEvent(HANDLE handle)
{
	object *o;
	long pause;

	pthread_mutex_lock(&g_lock);
	o = object_of(handle, &k_event_ops);
	if (o != NULL)
		set(as_event(o));
	log_call("SetEvent %s -> %d", describe(o), o != NULL);
	/* A child process, or a worker, that loses the processor just after it
	 * said so. */
	pause = 0;
	if (o != NULL && o->name[0] != '\0' && is_child(t_process) && fault(FAULT_CHILD_PAUSES_AFTER_READY))
		pause = fault_value(FAULT_CHILD_PAUSES_AFTER_READY);
	else if (o != NULL && is_worker(t_self) && !t_paused_after_set && fault(FAULT_WORKER_PAUSES_AFTER_SET)) {
		t_paused_after_set = true;
		pause = fault_value(FAULT_WORKER_PAUSES_AFTER_SET);
	}
	pthread_mutex_unlock(&g_lock);
	if (pause > 0)
		pause_ms(pause);
	return o != NULL;
}

BOOL ResetEvent(HANDLE handle)
{
	static bool reset_ignored;
	object *o;

	pthread_mutex_lock(&g_lock);
	o = object_of(handle, &k_event_ops);
	if (o != NULL) {
		if (fault(FAULT_EVENT_RESET_IGNORED_ONCE) && !reset_ignored)
			reset_ignored = true;
		else
			as_event(o)->signaled = false;
	}
	log_call("ResetEvent %s -> %d", describe(o), o != NULL);
	pthread_mutex_unlock(&g_lock);
	return o != NULL;
}

BOOL PulseEvent(HANDLE handle)
{
	object *o;

	pthread_mutex_lock(&g_lock);
	o = object_of(handle, &k_event_ops);
	if (o != NULL && !fault(FAULT_EVENT_PULSE_LOST)) {
		if (fault(FAULT_EVENT_PULSE_LEAVES_SIGNALED)) {
			as_event(o)->signaled = true;
			pthread_cond_broadcast(&g_changed);
		} else {
			pulse(as_event(o));
		}
	}
	log_call("PulseEvent %s -> %d", describe(o), o != NULL);
	pthread_mutex_unlock(&g_lock);
	return o != NULL;
}

/* Lock held: a new event, as another program could hold it. */
object *layer::new_event(const char *name, bool manual, bool signaled)
{
	event *ev = NEW_OBJECT(g_events, &k_event_ops, name);

	ev->manual = manual;
	ev->signaled = signaled;
	return &ev->obj;
}
