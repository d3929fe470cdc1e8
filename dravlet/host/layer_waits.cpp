/*
 * layer_waits.cpp: waits on one or several objects, alertable waits and
 * user-mode APCs.
 *
 * A wait registers on its objects and sleeps on the layer's condition
 * variable until one of them can be taken, its time runs out, or (when
 * alertable) an APC is queued to its thread. Whether an object can be taken,
 * and what taking it does, are the rules of its kind (wait_rules, in the
 * kind's room). A wait on a thread that runs out while the thread still runs
 * is a bounded join that ran out: the handle account then keeps what that
 * thread uses.
 */
#include "layer_internal.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

namespace layer {

namespace {

bool never_signaled(const wait_entry &)
{
	return false;
}

DWORD nothing_taken(const wait_entry &)
{
	return 0;
}

/* Files and free slots: nothing a wait could take. */
const wait_rules k_never_rules = {never_signaled, nothing_taken, NULL};

const wait_rules &rules_of(const object *o)
{
	switch (o->type) {
	case K_SEM:
		return k_semaphore_rules;
	case K_MUTEX:
		return k_mutex_rules;
	case K_EVENT:
		return k_event_rules;
	case K_THREAD:
	case K_PROCESS:
		return k_ended_rules;
	default:
		return k_never_rules;
	}
}

bool signaled(const wait_entry &e)
{
	return rules_of(e.o).signaled(e);
}

DWORD satisfy(const wait_entry &e)
{
	return rules_of(e.o).satisfied(e);
}

/* The limit a wait really gets: long waits shortened for quick tests
 * (LAYER_WAIT_DIVISOR), a worker's lengthened where the fault says so. */
DWORD limit_of(DWORD milliseconds)
{
	DWORD limit = milliseconds;

	if (limit == INFINITE)
		return limit;
	if (limit >= 1000)
		limit /= g_wait_divisor;
	if (fault("worker-waits-overrun") && t_self != NULL && t_self->proc != NULL && t_self->proc->main_thread != t_self)
		limit *= 3;
	return limit;
}

} /* namespace */

/* Lock held. Runs the queued APCs of this thread with the lock released;
 * returns whether there were any. */
bool run_queued_apcs()
{
	object *self = t_self;

	if (self == NULL || self->apcs == 0)
		return false;
	while (self->apcs > 0) {
		PAPCFUNC fn = self->apc_fn[0];
		ULONG_PTR arg = self->apc_arg[0];
		memmove(self->apc_fn, self->apc_fn + 1, sizeof(self->apc_fn) - sizeof(self->apc_fn[0]));
		memmove(self->apc_arg, self->apc_arg + 1, sizeof(self->apc_arg) - sizeof(self->apc_arg[0]));
		self->apcs--;
		pthread_mutex_unlock(&g_lock);
		fn(arg);
		pthread_mutex_lock(&g_lock);
	}
	return true;
}

namespace {

/* Lock held. The result of a satisfied wait-any, or WAIT_TIMEOUT when none is. */
DWORD try_any(wait_entry *entries, DWORD count)
{
	int order_start = 0, order_end = (int)count, step = 1;

	if (fault("wfmo-any-highest-index") && count > 1) {
		order_start = (int)count - 1;
		order_end = -1;
		step = -1;
	}
	for (int i = order_start; i != order_end; i += step) {
		if (signaled(entries[i])) {
			DWORD abandoned = satisfy(entries[i]);
			DWORD index = count > 1 && fault("wfmo-any-first-index") ? 0 : (DWORD)i;
			return abandoned + index;
		}
	}
	return WAIT_TIMEOUT;
}

/* Lock held. The result of a satisfied wait-all, or WAIT_TIMEOUT. */
DWORD try_all(wait_entry *entries, DWORD count)
{
	DWORD result = WAIT_OBJECT_0;
	DWORD ready = 0;

	for (DWORD i = 0; i < count; i++)
		ready += signaled(entries[i]) ? 1 : 0;
	if (ready < count && !(ready > 0 && entries[0].o->type == K_EVENT && fault("wfmo-all-partial")))
		return WAIT_TIMEOUT;
	for (DWORD i = 0; i < count; i++) {
		if (!signaled(entries[i]))
			continue;
		if (entries[i].o->type == K_EVENT && !entries[i].o->manual && fault("wfmo-all-leaves-auto-signaled"))
			continue;
		if (satisfy(entries[i]) == WAIT_ABANDONED && result == WAIT_OBJECT_0)
			result = WAIT_ABANDONED + i;
	}
	if (fault("wfmo-all-wrong-index"))
		result = WAIT_OBJECT_0 + count - 1;
	return result;
}

/* A wait-all that gives up takes what it could, where the fault says so. */
void consume_on_timeout(wait_entry *entries, DWORD count)
{
	for (DWORD i = 0; i < count; i++) {
		if (!signaled(entries[i]))
			continue;
		satisfy(entries[i]);
		if (entries[i].o->type == K_EVENT)
			entries[i].o->signaled = false;
	}
}

/* Lock held: sleeps until the deadline (ns on the monotonic clock) or a change. */
void sleep_until(long long deadline, bool bounded)
{
	struct timespec until;

	if (!bounded) {
		pthread_cond_wait(&g_changed, &g_lock);
		return;
	}
	until.tv_sec = (time_t)(deadline / 1000000000LL);
	until.tv_nsec = (long)(deadline % 1000000000LL);
	pthread_cond_timedwait(&g_changed, &g_lock, &until);
}

/* Lock held: "event#1(manual),event#2(manual)" */
const char *list_objects(const wait_entry *entries, DWORD count)
{
	static thread_local char text[256];
	size_t used = 0;

	text[0] = '\0';
	for (DWORD i = 0; i < count && used < sizeof(text); i++)
		used += snprintf(text + used, sizeof(text) - used, "%s%s", i > 0 ? "," : "", describe(entries[i].o));
	return text;
}

DWORD wait_for(const char *api, DWORD count, const HANDLE *handles, bool wait_all, DWORD timeout, bool alertable)
{
	wait_entry entries[64];
	handle_slot *slots[64];
	DWORD limit = limit_of(timeout);
	DWORD result = WAIT_TIMEOUT;
	long long deadline = now_ns() + (long long)limit * 1000000;

	if (count == 0 || count > 64) {
		set_error(ERROR_INVALID_PARAMETER);
		return WAIT_FAILED;
	}
	pthread_mutex_lock(&g_lock);
	for (DWORD i = 0; i < count; i++) {
		slots[i] = slot_of(handles[i]);
		if (slots[i] == NULL) {
			log_call("%s none %u -> %u", api, timeout, WAIT_FAILED);
			pthread_mutex_unlock(&g_lock);
			return WAIT_FAILED;
		}
	}
	for (DWORD i = 0; i < count; i++) {
		object *o = slots[i]->target;
		entries[i].o = o;
		entries[i].timeout = timeout;
		entries[i].pulse_snapshot = o->pulse_gen;
		entries[i].one_wake_snapshot = o->one_wake_gen;
		if (o->type == K_EVENT)
			o->waiters++;
		slots[i]->pending_waits++;
	}
	for (;;) {
		if (count == 1 && rules_of(entries[0].o).gives_up != NULL && rules_of(entries[0].o).gives_up(entries[0])) {
			result = WAIT_TIMEOUT;
			break;
		}
		if (alertable && run_queued_apcs()) {
			result = WAIT_IO_COMPLETION;
			break;
		}
		result = wait_all ? try_all(entries, count) : try_any(entries, count);
		if (result != WAIT_TIMEOUT)
			break;
		if (limit != INFINITE && now_ns() >= deadline) {
			if (wait_all && fault("wfmo-all-consumes-on-timeout"))
				consume_on_timeout(entries, count);
			break;
		}
		sleep_until(deadline, limit != INFINITE);
	}
	for (DWORD i = 0; i < count; i++) {
		if (entries[i].o->type == K_EVENT)
			entries[i].o->waiters--;
		slots[i]->pending_waits--;
		if (result == WAIT_TIMEOUT && entries[i].o->type == K_THREAD && !entries[i].o->ended)
			account_join_ran_out(entries[i].o);
	}
	log_call("%s%s %s %u%s -> %u", api, count > 1 ? (wait_all ? " all" : " any") : "", list_objects(entries, count),
		 timeout, alertable ? " alertable" : "", result);
	pthread_cond_broadcast(&g_changed);
	pthread_mutex_unlock(&g_lock);
	return result;
}

} /* namespace */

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

DWORD QueueUserAPC(PAPCFUNC function, HANDLE thread, ULONG_PTR parameter)
{
	object *o;

	pthread_mutex_lock(&g_lock);
	o = object_of(thread, K_THREAD);
	if (o != NULL && !fault("apc-lost") && o->apcs < 8) {
		o->apc_fn[o->apcs] = function;
		o->apc_arg[o->apcs] = parameter;
		o->apcs++;
		pthread_cond_broadcast(&g_changed);
	}
	log_call("QueueUserAPC %s -> %d", describe(o), o != NULL);
	pthread_mutex_unlock(&g_lock);
	return o != NULL;
}
