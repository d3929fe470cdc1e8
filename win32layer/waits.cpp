/*
 * waits.cpp: waits on one or several objects, and alertable waits, which the
 * APCs queued to their thread end (threads.cpp keeps the queue); a signal of
 * one object and a wait on another in one call.
 *
 * A wait begins on its objects and sleeps on the layer's condition variable
 * until one of them (or all) can be taken, its time runs out, or (when
 * alertable) an APC is queued to its thread; an object that changes by
 * itself (a timer) wakes it when it is due. Whether an object can be taken,
 * and what taking it does, are its kind's ops; a wait that runs out tells
 * each object's kind (a thread's notes a bounded join that ran out).
 */
#include "layer.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

namespace layer {

namespace {

const DWORD MAX_WAIT_OBJECTS = MAXIMUM_WAIT_OBJECTS;

/* One call of WaitForSingleObject(Ex) or WaitForMultipleObjects. */
struct wait_call {
	DWORD count;
	const HANDLE *handles;
	wait_entry entries[MAX_WAIT_OBJECTS];
	bool wait_all, alertable;
	DWORD timeout; /* as the caller gave it */
	DWORD limit;   /* as the layer keeps it */
	long long deadline;
};

bool signaled(const wait_entry &e)
{
	return e.o->ops->signaled(e.o, e);
}

DWORD satisfy(const wait_entry &e)
{
	return e.o->ops->satisfied(e.o, e);
}

/* The limit a wait really gets: a worker's lengthened where the fault says so. */
DWORD limit_of(DWORD milliseconds)
{
	DWORD limit = milliseconds;

	if (limit == INFINITE)
		return limit;
	if (is_worker(t_self) && fault(FAULT_WORKER_WAITS_OVERRUN))
		limit *= 3;
	return limit;
}

/* A starved machine: a worker released from its first wait that took an
 * object gets the processor back that much later. */
thread_local bool t_woke_late;

bool took_an_object(DWORD result)
{
	return result - WAIT_OBJECT_0 < MAX_WAIT_OBJECTS || result - WAIT_ABANDONED < MAX_WAIT_OBJECTS;
}

void resume_late(DWORD result)
{
	if (!took_an_object(result) || !is_worker(t_self) || t_woke_late || !fault(FAULT_WORKER_WAKES_LATE))
		return;
	t_woke_late = true;
	pause_ms(fault_value(FAULT_WORKER_WAKES_LATE));
}

/* The result of a satisfied wait-any, or WAIT_TIMEOUT when none is. */
DWORD try_any(wait_call &w)
{
	bool backwards = w.count > 1 && fault(FAULT_WFMO_ANY_HIGHEST_INDEX);

	for (DWORD n = 0; n < w.count; n++) {
		DWORD i = backwards ? w.count - 1 - n : n;
		if (signaled(w.entries[i])) {
			DWORD abandoned = satisfy(w.entries[i]);
			DWORD index = w.count > 1 && fault(FAULT_WFMO_ANY_FIRST_INDEX) ? 0 : i;
			/* The faults: every other signaled object taken too; an
			 * abandoned mutex told as a plain one. */
			for (DWORD j = i + 1; j < w.count && fault(FAULT_WFMO_ANY_TAKES_ALL); j++)
				if (signaled(w.entries[j]))
					satisfy(w.entries[j]);
			if (w.count > 1 && fault(FAULT_WFMO_ANY_ABANDONED_PLAIN))
				abandoned = WAIT_OBJECT_0;
			return abandoned + index;
		}
	}
	return WAIT_TIMEOUT;
}

/* Whether a wait-all may take the entry: signaled now, or, where the fault
 * latches what the wait saw, at some time since it began. */
bool counts_for_all(const wait_entry &e)
{
	if (fault(FAULT_WFMO_ALL_LATCHES_EVENTS))
		return e.o->ops->signaled_since(e.o, e);
	return signaled(e);
}

/* The result of a satisfied wait-all, or WAIT_TIMEOUT. */
DWORD try_all(wait_call &w)
{
	DWORD result = WAIT_OBJECT_0;
	DWORD ready = 0;

	for (DWORD i = 0; i < w.count; i++)
		ready += counts_for_all(w.entries[i]) ? 1 : 0;
	if (ready < w.count && !(ready > 0 && w.timeout == 0 && fault(FAULT_WFMO_ALL_PARTIAL)))
		return WAIT_TIMEOUT;
	/* The fault: a step of two, which leaves the second, the fourth... as they were. */
	for (DWORD i = 0; i < w.count; i += fault(FAULT_WFMO_ALL_TAKES_EVERY_OTHER) ? 2 : 1) {
		if (signaled(w.entries[i]) && satisfy(w.entries[i]) == WAIT_ABANDONED && result == WAIT_OBJECT_0)
			result = WAIT_ABANDONED + i;
	}
	if (fault(FAULT_WFMO_ALL_WRONG_INDEX))
		result = WAIT_OBJECT_0 + w.count - 1;
	return result;
}

/* A wait-all that gives up takes what it could, where the faults say so:
 * everything signaled, or, as one that takes its objects one by one, those
 * before the first it cannot take. */
void consume_on_timeout(wait_call &w)
{
	bool in_order = fault(FAULT_WFMO_ALL_TAKES_UNTIL_UNSIGNALED);

	for (DWORD i = 0; i < w.count; i++) {
		if (in_order && !signaled(w.entries[i]))
			return;
		w.entries[i].forced = true;
		if (signaled(w.entries[i]))
			satisfy(w.entries[i]);
	}
}

/* Sleeps until the deadline (ns on the monotonic clock), an object's own
 * change, or any other change. */
void sleep_until(const wait_call &w)
{
	long long wake = w.limit == INFINITE ? -1 : w.deadline;
	struct timespec until;

	for (DWORD i = 0; i < w.count; i++) {
		long long at = w.entries[i].o->ops->changes_at(w.entries[i].o);
		if (at >= 0 && (wake < 0 || at < wake))
			wake = at;
	}
	if (wake < 0) {
		pthread_cond_wait(&g_changed, &g_lock);
		return;
	}
	until = real_time_of(wake);
	pthread_cond_timedwait(&g_changed, &g_lock, &until);
}

/* "event#1(manual),event#2(manual)" */
const char *list_objects(const wait_call &w)
{
	static thread_local char text[256];
	size_t used = 0;

	text[0] = '\0';
	for (DWORD i = 0; i < w.count && used < sizeof(text); i++)
		used += snprintf(text + used, sizeof(text) - used, "%s%s", i > 0 ? "," : "", describe(w.entries[i].o));
	return text;
}

/* The wait begins on every object; false when a handle is not open. */
bool begin(wait_call &w)
{
	for (DWORD i = 0; i < w.count; i++) {
		wait_entry &e = w.entries[i];
		memset(&e, 0, sizeof(e));
		e.o = begin_wait_on(w.handles[i]);
		if (e.o == NULL) {
			while (i-- > 0)
				end_wait_on(w.handles[i], w.entries[i].o);
			return false;
		}
		e.timeout = w.timeout;
		e.wait_all = w.wait_all;
		e.o->ops->wait_begins(e.o, e);
	}
	return true;
}

void end(wait_call &w, DWORD result)
{
	for (DWORD i = 0; i < w.count; i++) {
		object *o = w.entries[i].o;
		o->ops->wait_ends(o, w.entries[i]);
		if (result == WAIT_TIMEOUT)
			o->ops->wait_ran_out(o);
		end_wait_on(w.handles[i], o);
	}
}

/* Whether the wait runs the APCs queued to its thread now: an alertable
 * one, at its entry or once one comes (unless the fault leaves it for the
 * thread's next wait); one that is not, where the fault runs them in any
 * wait, once one comes during it. */
bool runs_apcs(const wait_call &w, bool entry)
{
	if (w.alertable)
		return entry || !fault(FAULT_APC_WAITS_FOR_NEXT_WAIT);
	return !entry && fault(FAULT_APC_IN_ANY_WAIT);
}

/* Until something is taken, an APC comes, or the time runs out. APCs
 * queued before the wait run at its entry; one queued during it ends it,
 * unless the fault leaves it for the thread's next wait. */
DWORD wait_out(wait_call &w)
{
	for (bool entry = true;; entry = false) {
		DWORD result;
		for (DWORD i = 0; i < w.count; i++)
			if (w.entries[i].o->ops->gives_up(w.entries[i].o, w.entries[i]))
				return WAIT_TIMEOUT;
		if (w.alertable && fault(FAULT_APC_WAIT_ENDS_AT_ONCE))
			return WAIT_IO_COMPLETION;
		if (runs_apcs(w, entry) && run_queued_apcs(fault(FAULT_APC_ONE_A_WAIT)) &&
		    !fault(FAULT_APC_WAIT_GOES_ON))
			return fault(FAULT_APC_WAIT_FAILS) ? WAIT_FAILED : WAIT_IO_COMPLETION;
		result = w.wait_all ? try_all(w) : try_any(w);
		if (result != WAIT_TIMEOUT)
			return result;
		if (w.limit != INFINITE && now_ns() >= w.deadline) {
			if (w.wait_all && (fault(FAULT_WFMO_ALL_CONSUMES_ON_TIMEOUT) || fault(FAULT_WFMO_ALL_TAKES_UNTIL_UNSIGNALED)))
				consume_on_timeout(w);
			for (DWORD i = 0; i < w.count && w.wait_all; i++)
				w.entries[i].o->ops->wait_all_ran_out(w.entries[i].o, w.entries[i]);
			return WAIT_TIMEOUT;
		}
		sleep_until(w);
	}
}

/* The count a wait is made with, as the fault reads it. */
DWORD count_read(DWORD count)
{
	if (count > MAX_WAIT_OBJECTS && fault(FAULT_WFMO_COUNT_OVER_MAX_WAITS))
		return MAX_WAIT_OBJECTS;
	return count;
}

DWORD wait_for(const char *api, DWORD count, const HANDLE *handles, bool wait_all, DWORD timeout, bool alertable)
{
	wait_call w;
	DWORD result;

	count = count_read(count);
	if (count == 0 && fault(FAULT_WFMO_COUNT_ZERO_WAITS)) {
		/* A wait on nothing, which nothing ends but its time. */
		pause_ms(timeout == INFINITE ? 0 : timeout);
		return WAIT_TIMEOUT;
	}
	if (count == 0 || count > MAX_WAIT_OBJECTS) {
		set_error(ERROR_INVALID_PARAMETER);
		return WAIT_FAILED;
	}
	begin_late();
	w.count = count;
	w.handles = handles;
	w.wait_all = wait_all;
	w.alertable = alertable;
	w.timeout = timeout;
	w.limit = limit_of(timeout);
	/* The time runs from the wait's start, under the lock, as a server
	 * counts it from the request it queues: a call held off the lock by a
	 * set has not begun to wait, however early it was made. */
	pthread_mutex_lock(&g_lock);
	w.deadline = now_ns() + (long long)w.limit * 1000000;
	if (!begin(w)) {
		log_call("%s none %u -> %u", api, timeout, WAIT_FAILED);
		pthread_mutex_unlock(&g_lock);
		return WAIT_FAILED;
	}
	result = wait_out(w);
	end(w, result);
	/* A short wait that ran out, told as something else. */
	if (result == WAIT_TIMEOUT && timeout > 0 && timeout < 10) {
		if (fault(FAULT_SHORT_WAIT_SUCCEEDS))
			result = WAIT_OBJECT_0;
		else if (fault(FAULT_SHORT_WAIT_FAILS))
			result = WAIT_FAILED;
	}
	log_call("%s%s %s %u%s -> %u", api, count > 1 ? (wait_all ? " all" : " any") : "", list_objects(w), timeout,
		 alertable ? " alertable" : "", result);
	pthread_cond_broadcast(&g_changed);
	pthread_mutex_unlock(&g_lock);
	resume_late(result);
	return result;
}

} /* namespace */

/* A starved machine: a worker kept off the processor inside its first wait
 * call, before the wait begins (and before its time starts to run). */
static thread_local bool t_began_late;
/* Workers' first waits so far, for the fault that makes every other one late. */
static int g_first_waits;

void begin_late()
{
	long late_ms = 0;

	if (!is_worker(t_self) || t_began_late)
		return;
	t_began_late = true;
	if (fault(FAULT_WORKER_WAIT_BEGINS_LATE))
		late_ms = fault_value(FAULT_WORKER_WAIT_BEGINS_LATE);
	else if (fault(FAULT_EVERY_OTHER_WORKER_BEGINS_LATE) && __atomic_fetch_add(&g_first_waits, 1, __ATOMIC_RELAXED) % 2 == 1)
		late_ms = fault_value(FAULT_EVERY_OTHER_WORKER_BEGINS_LATE);
	if (late_ms > 0)
		pause_ms(late_ms);
}

} /* namespace layer */

using namespace layer;

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds)
{
	return wait_for("WaitForSingleObject", 1, &object, false, milliseconds, false);
}

DWORD WaitForSingleObjectEx(HANDLE object, DWORD milliseconds, BOOL alertable)
{
	return wait_for("WaitForSingleObjectEx", 1, &object, false, milliseconds, alertable);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE *objects, BOOL wait_all, DWORD milliseconds)
{
	return wait_for("WaitForMultipleObjects", count, objects, wait_all, milliseconds, false);
}

/* The calls of SignalObjectAndWait so far, for the fault that loses those after the N-th. */
static long g_signal_waits;

/* The signal first, then the wait (the other way round where the fault
 * says so): the system does not promise the two as one step, and neither
 * does the layer. */
DWORD SignalObjectAndWait(HANDLE to_signal, HANDLE to_wait_on, DWORD milliseconds, BOOL alertable)
{
	object *o;
	bool signaled = false;
	DWORD result = WAIT_FAILED;
	bool first = fault(FAULT_SIGNAL_WAIT_WAITS_FIRST);

	alertable = alertable && !fault(FAULT_SIGNAL_WAIT_NOT_ALERTABLE);
	if (first)
		result = wait_for("SignalObjectAndWait", 1, &to_wait_on, false, milliseconds, alertable);
	pthread_mutex_lock(&g_lock);
	g_signal_waits++;
	o = object_of(to_signal, NULL);
	if (o != NULL)
		signaled = fault(FAULT_SIGNAL_WAIT_NO_SIGNAL) || (milliseconds == 0 && fault(FAULT_SIGNAL_WAIT_ZERO_NO_SIGNAL)) ||
			   (fault(FAULT_SIGNAL_WAIT_LOST_AFTER) && g_signal_waits > fault_value(FAULT_SIGNAL_WAIT_LOST_AFTER)) ||
			   o->ops->signal(o);
	log_call("SignalObjectAndWait signal %s -> %d", describe(o), signaled);
	pthread_mutex_unlock(&g_lock);
	if (!signaled)
		return WAIT_FAILED;
	if (!first)
		result = wait_for("SignalObjectAndWait", 1, &to_wait_on, false, milliseconds, alertable);
	return result;
}
