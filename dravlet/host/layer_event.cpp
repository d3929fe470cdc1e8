/*
 * layer_event.cpp: events, their calls and their wait rules.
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
 * when it starts (wait_entry.pulse_snapshot): a waiter whose note differs from
 * the count was blocked during a pulse and may go. On an auto-reset event it
 * must also take one of the pulse's pulse_tickets: the pulse hands out one,
 * so that exactly one of its waiters goes.
 *
 * The fault "event-manual-wakes-one" makes a set of a manual-reset event with
 * waiters release only one of them, in the same way: the set counts in
 * one_wake_gen and hands out one one_wake_ticket, which only the waiters
 * blocked before that set (one_wake_snapshot behind the count) compete for;
 * a wait that starts after the set finds a plainly signaled event.
 */
#include "layer_internal.h"

namespace layer {

namespace {

/* Blocked before the last set that releases only one of its waiters. */
bool behind_one_wake(const wait_entry &e)
{
	return e.o->signaled && e.one_wake_snapshot < e.o->one_wake_gen;
}

bool event_signaled(const wait_entry &e)
{
	object *o = e.o;

	if (behind_one_wake(e))
		return o->one_wake_tickets > 0;
	if (o->signaled)
		return true;
	return o->pulse_gen != e.pulse_snapshot && (o->manual || o->pulse_tickets > 0);
}

DWORD event_satisfied(const wait_entry &e)
{
	object *o = e.o;

	if (behind_one_wake(e))
		o->one_wake_tickets--;
	else if (o->signaled && !o->manual)
		o->signaled = false;
	else if (!o->signaled && !o->manual)
		o->pulse_tickets--; /* released by a pulse */
	return 0;
}

/* A wait on a named event that gives up at once, signaled or not. */
bool event_gives_up(const wait_entry &e)
{
	return e.o->name[0] != '\0' && fault("named-event-wait-early");
}

} /* namespace */

const wait_rules k_event_rules = {event_signaled, event_satisfied, event_gives_up};

namespace {

/* Lock held: releases the waiters blocked now (tickets for releasing) and
 * leaves the event reset. */
void release_waiters(object *o, int tickets)
{
	if (o->waiters > 0) {
		o->pulse_gen++;
		o->pulse_tickets = tickets;
	}
	o->signaled = false;
	pthread_cond_broadcast(&g_changed);
}

/* Lock held: the contract's pulse. */
void pulse(object *o)
{
	release_waiters(o, o->manual ? 0 : 1);
}

} /* namespace */

} /* namespace layer */

using namespace layer;

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL signaled, LPCSTR name)
{
	bool created;
	object *o;

	pthread_mutex_lock(&g_lock);
	o = find_or_create(K_EVENT, name, &created);
	if (created) {
		o->manual = manual_reset;
		o->signaled = signaled;
	}
	log_call("CreateEventA %d %d %s -> %s", manual_reset, signaled, name != NULL ? name : "-", describe(o));
	return unlock_with_handle(o);
}

HANDLE OpenEventA(DWORD, BOOL, LPCSTR name)
{
	object *o;

	pthread_mutex_lock(&g_lock);
	o = fault("open-named-fails") ? NULL : find_named(K_EVENT, name);
	log_call("OpenEventA %s -> %s", name != NULL ? name : "-", describe(o));
	return unlock_with_handle(o);
}

BOOL SetEvent(HANDLE event)
{
	object *o;
	bool pause;

	pthread_mutex_lock(&g_lock);
	o = object_of(event, K_EVENT);
	if (o == NULL) {
		log_call("SetEvent none -> 0");
		pthread_mutex_unlock(&g_lock);
		return FALSE;
	}
	o->sets++;
	if (!o->manual && fault("event-second-set-lost") && o->serial == 1 && o->sets == 2) {
		/* lost */
	} else if (fault("event-set-lost-after") && o->sets > fault_number("event-set-lost-after")) {
		/* lost */
	} else if (!o->manual && fault("event-auto-wakes-all") && o->waiters > 0) {
		release_waiters(o, o->waiters);
	} else if (o->manual && fault("event-manual-resets-on-wake") && o->waiters > 0) {
		pulse(o);
	} else if (o->manual && fault("event-manual-wakes-one") && o->waiters > 0) {
		o->signaled = true;
		o->one_wake_gen++;
		o->one_wake_tickets = 1;
	} else {
		o->signaled = true;
	}
	log_call("SetEvent %s -> 1", describe(o));
	/* A child process that loses the processor just after it said so. */
	pause = o->name[0] != '\0' && t_process != NULL && t_process->number > 0 && fault("child-pauses-after-ready");
	pthread_cond_broadcast(&g_changed);
	pthread_mutex_unlock(&g_lock);
	if (pause)
		pause_ms(fault_number("child-pauses-after-ready"));
	return TRUE;
}

BOOL ResetEvent(HANDLE event)
{
	static bool reset_ignored;
	object *o;

	pthread_mutex_lock(&g_lock);
	o = object_of(event, K_EVENT);
	if (o != NULL) {
		if (fault("event-reset-ignored-once") && !reset_ignored)
			reset_ignored = true;
		else
			o->signaled = false;
	}
	log_call("ResetEvent %s -> %d", describe(o), o != NULL);
	pthread_mutex_unlock(&g_lock);
	return o != NULL;
}

BOOL PulseEvent(HANDLE event)
{
	object *o;

	pthread_mutex_lock(&g_lock);
	o = object_of(event, K_EVENT);
	if (o != NULL && !fault("event-pulse-lost")) {
		if (fault("event-pulse-leaves-signaled")) {
			o->signaled = true;
			pthread_cond_broadcast(&g_changed);
		} else {
			pulse(o);
		}
	}
	log_call("PulseEvent %s -> %d", describe(o), o != NULL);
	pthread_mutex_unlock(&g_lock);
	return o != NULL;
}
