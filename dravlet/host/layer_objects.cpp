/*
 * layer_objects.cpp: objects, the handle table and its account; semaphores,
 * mutexes and events.
 *
 * Handles index a table. Each open handle records which object it refers
 * to, which process and thread opened it, how many waits on it are pending,
 * and whether it is kept on purpose: a thread that outlived its bounded join
 * has used it, so closing it could pull an object from under that thread.
 * When a process ends, every handle it still holds is accounted: kept on
 * purpose, left to the end of a child process (which closes nothing itself),
 * or left open, which the layer reports on standard error.
 */
#include "layer_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace layer {

namespace {

const int MAX_OBJECTS = 256;
const int MAX_HANDLES = 512;
const int HANDLE_BASE = 0x100;

object g_objects[MAX_OBJECTS];
handle_slot g_handles[MAX_HANDLES];
int g_serials[K_FILE + 1];
unsigned g_openings;

const char *kind_name(kind type)
{
	static const char *const names[] = {"free", "sem", "mutex", "event", "thread", "process", "file"};
	return names[type];
}

/* A thread that uses a handle notes it; one that outlived its join keeps it. */
void note_use(object *thread, int index)
{
	handle_slot &slot = g_handles[index];

	if (thread == NULL)
		return;
	if (thread->outlived_join)
		slot.kept = true;
	for (int i = 0; i < thread->touched; i++)
		if (thread->touched_slot[i] == index && thread->touched_serial[i] == slot.serial)
			return;
	if (thread->touched < MAX_TOUCHED) {
		thread->touched_slot[thread->touched] = index;
		thread->touched_serial[thread->touched] = slot.serial;
		thread->touched++;
	}
}

/* Lock held. */
void release_object(object *o)
{
	if (--o->refs > 0)
		return;
	if (o->type == K_FILE)
		close(o->fd);
	/* Threads and processes stay until they end; their runners free them. */
	if ((o->type == K_THREAD || o->type == K_PROCESS) && !o->ended)
		return;
	o->type = K_FREE;
}

object *find_named(kind type, const char *name)
{
	if (name == NULL)
		return NULL;
	for (object &o : g_objects)
		if (o.type == type && strcmp(o.name, name) == 0)
			return &o;
	return NULL;
}

/* Lock held: the named object of this kind, else a new one (*created). */
object *find_or_create(kind type, const char *name, bool *created)
{
	object *o = find_named(type, name);

	set_error(o != NULL ? ERROR_ALREADY_EXISTS : 0);
	*created = o == NULL;
	return o != NULL ? o : new_object(type, name);
}

/* Lock held on entry and released: a handle to o, else NULL for a name that
 * was not found. */
HANDLE unlock_with_handle(object *o)
{
	HANDLE handle = NULL;

	if (o != NULL)
		handle = new_handle(o);
	else
		set_error(ERROR_FILE_NOT_FOUND);
	pthread_mutex_unlock(&g_lock);
	return handle;
}

/* "event#3 'Local\dravlet_ready', opened by main after 14 lines" */
const char *describe_slot(const handle_slot &slot)
{
	static thread_local char text[200];

	snprintf(text, sizeof(text), "%s%s%s%s, opened by %s after %d lines", describe(slot.target),
		 slot.target->name[0] != '\0' ? " '" : "", slot.target->name, slot.target->name[0] != '\0' ? "'" : "",
		 who(slot.opener), slot.opened_after);
	return text;
}

} /* namespace */

/* Lock held. */
object *new_object(kind type, const char *name)
{
	for (object &o : g_objects) {
		if (o.type == K_FREE) {
			memset(&o, 0, sizeof(o));
			o.type = type;
			o.serial = ++g_serials[type];
			snprintf(o.name, sizeof(o.name), "%s", name != NULL ? name : "");
			return &o;
		}
	}
	abort();
}

/* Lock held. */
HANDLE new_handle(object *target)
{
	for (int i = 0; i < MAX_HANDLES; i++) {
		handle_slot &slot = g_handles[i];
		if (slot.target == NULL) {
			slot.target = target;
			slot.owner = t_process;
			slot.opener = t_self;
			slot.serial = ++g_openings;
			slot.opened_after = lines_written();
			slot.pending_waits = 0;
			slot.kept = false;
			target->refs++;
			return (HANDLE)(intptr_t)(HANDLE_BASE + 4 * i);
		}
	}
	abort();
}

/* Lock held. NULL, with the last error set, for a handle that is not open.
 * The calling thread notes that it used the handle. */
handle_slot *slot_of(HANDLE handle)
{
	intptr_t value = (intptr_t)handle - HANDLE_BASE;

	if (value < 0 || value % 4 != 0 || value / 4 >= MAX_HANDLES || g_handles[value / 4].target == NULL) {
		set_error(ERROR_INVALID_HANDLE);
		return NULL;
	}
	note_use(t_self, (int)(value / 4));
	return &g_handles[value / 4];
}

object *object_of(HANDLE handle, kind type)
{
	handle_slot *slot = slot_of(handle);

	if (slot == NULL)
		return NULL;
	if (slot->target->type != type) {
		set_error(ERROR_INVALID_HANDLE);
		return NULL;
	}
	return slot->target;
}

/* "event#3(auto)", "sem#1", "thread#4"; a few at a time. */
const char *describe(const object *o)
{
	static thread_local char texts[4][48];
	static thread_local int next;
	char *text = texts[next++ % 4];

	if (o == NULL)
		snprintf(text, sizeof(texts[0]), "none");
	else if (o->type == K_EVENT)
		snprintf(text, sizeof(texts[0]), "event#%d(%s)", o->serial, o->manual ? "manual" : "auto");
	else
		snprintf(text, sizeof(texts[0]), "%s#%d", kind_name(o->type), o->serial);
	return text;
}

/* A thread as the log names it: "main" for a process's first thread. */
const char *who(const object *thread)
{
	if (thread != NULL && thread->proc != NULL && thread->proc->main_thread == thread)
		return "main";
	return describe(thread);
}

/* Lock held: a wait on thread ran out while the thread still runs. The
 * handles it used stay open on purpose, and so does any it uses from now. */
void account_join_ran_out(object *thread)
{
	char kept[256] = "";
	size_t used = 0;

	thread->outlived_join = true;
	for (int i = 0; i < thread->touched; i++) {
		handle_slot &slot = g_handles[thread->touched_slot[i]];
		if (slot.target == NULL || slot.serial != thread->touched_serial[i])
			continue;
		slot.kept = true;
		used += snprintf(kept + used, sizeof(kept) - used, " %s", describe(slot.target));
		if (used >= sizeof(kept))
			used = sizeof(kept) - 1;
	}
	log_line("account: join of %s ran out; kept:%s", who(thread), kept[0] != '\0' ? kept : " nothing");
}

/* Lock held: every handle the ending process still holds, accounted. */
void account_process_end(process *proc)
{
	for (handle_slot &slot : g_handles) {
		if (slot.target == NULL || slot.owner != proc)
			continue;
		if (slot.kept) {
			log_line("account: kept %s", describe_slot(slot));
		} else if (proc->number > 0) {
			log_line("account: left to the process's end %s", describe_slot(slot));
		} else {
			log_line("account: left open %s", describe_slot(slot));
			fprintf(stderr, "win32 layer: handle left open: %s\n", describe_slot(slot));
		}
	}
}

/* Lock held: the process has ended; its handles close. */
void release_handles_of(process *proc)
{
	for (handle_slot &slot : g_handles) {
		if (slot.target != NULL && slot.owner == proc) {
			release_object(slot.target);
			slot.target = NULL;
		}
	}
}

/* Lock held: the thread has ended; the mutexes it owned are abandoned. */
void abandon_mutexes_of(object *thread)
{
	for (object &o : g_objects) {
		if (o.type == K_MUTEX && o.owner == thread) {
			o.owner = NULL;
			o.recursion = 0;
			o.abandoned = fault("mutex-no-abandon") == NULL;
		}
	}
}

} /* namespace layer */

using namespace layer;

BOOL CloseHandle(HANDLE handle)
{
	handle_slot *slot;

	pthread_mutex_lock(&g_lock);
	slot = slot_of(handle);
	if (slot != NULL) {
		log_line("close %s%s%s", describe(slot->target), slot->target->name[0] != '\0' ? " " : "",
			 slot->target->name);
		if (slot->pending_waits > 0) {
			/* Undefined on Windows: the checker must never do it. */
			g_closed_under_wait++;
			log_line("violation: %s closed under a pending wait", describe(slot->target));
		}
		release_object(slot->target);
		slot->target = NULL;
	}
	log_call("CloseHandle -> %d", slot != NULL);
	pthread_mutex_unlock(&g_lock);
	return slot != NULL;
}

/* ---- semaphores ---- */

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES, LONG initial, LONG maximum, LPCSTR name)
{
	bool created;
	object *o;

	if (maximum <= 0 || initial < 0 || initial > maximum) {
		set_error(ERROR_INVALID_PARAMETER);
		return NULL;
	}
	pthread_mutex_lock(&g_lock);
	o = find_or_create(K_SEM, name, &created);
	if (created) {
		o->count = initial;
		o->maximum = maximum;
	}
	log_line("create %s", describe(o));
	log_call("CreateSemaphoreA %d %d -> %s", initial, maximum, describe(o));
	return unlock_with_handle(o);
}

HANDLE OpenSemaphoreA(DWORD, BOOL, LPCSTR name)
{
	object *o;

	pthread_mutex_lock(&g_lock);
	o = find_named(K_SEM, name);
	log_call("OpenSemaphoreA %s -> %s", name != NULL ? name : "-", describe(o));
	return unlock_with_handle(o);
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG count, LONG *previous)
{
	BOOL ok = FALSE;
	object *o;

	pthread_mutex_lock(&g_lock);
	o = object_of(semaphore, K_SEM);
	if (o == NULL) {
		/* last error set */
	} else if (count <= 0) {
		set_error(ERROR_INVALID_PARAMETER);
	} else if (fault("sem-release-fails-after") && o->releases >= fault_number("sem-release-fails-after")) {
		set_error(ERROR_TOO_MANY_POSTS);
	} else if (count > o->maximum - o->count && !fault("sem-max-ignored")) {
		set_error(fault("sem-max-error") ? (DWORD)fault_number("sem-max-error") : ERROR_TOO_MANY_POSTS);
	} else {
		if (previous != NULL)
			*previous = o->count + (fault("sem-previous-wrong") ? 1 : 0);
		o->releases++;
		if (!(count > 1 && o->releases == 1 && fault("sem-release-lost")))
			o->count += count;
		ok = TRUE;
		pthread_cond_broadcast(&g_changed);
	}
	log_call("ReleaseSemaphore %s %d -> %d", describe(o), count, ok);
	pthread_mutex_unlock(&g_lock);
	return ok;
}

/* ---- mutexes ---- */

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL owned, LPCSTR name)
{
	bool created;
	object *o;

	pthread_mutex_lock(&g_lock);
	o = find_or_create(K_MUTEX, name, &created);
	if (created && owned) {
		o->owner = t_self;
		o->recursion = 1;
	} else if (created && fault("mutex-unowned-is-held")) {
		/* Held by a thread of no process: nobody can release it. */
		o->owner = new_thread_object(NULL);
		o->recursion = 1;
	}
	log_call("CreateMutexA %d %s -> %s", owned, name != NULL ? name : "-", describe(o));
	return unlock_with_handle(o);
}

HANDLE OpenMutexA(DWORD, BOOL, LPCSTR name)
{
	object *o;

	pthread_mutex_lock(&g_lock);
	o = find_named(K_MUTEX, name);
	if (o != NULL && fault("named-mutex-not-shared"))
		o = new_object(K_MUTEX, NULL);
	log_call("OpenMutexA %s -> %s", name != NULL ? name : "-", describe(o));
	return unlock_with_handle(o);
}

BOOL ReleaseMutex(HANDLE mutex)
{
	BOOL ok = FALSE;
	object *o;

	pthread_mutex_lock(&g_lock);
	o = object_of(mutex, K_MUTEX);
	if (o == NULL) {
		/* last error set */
	} else if (o->name[0] != '\0' && fault("handoff-lost")) {
		ok = TRUE;
	} else if (o->owner != t_self) {
		if (fault("mutex-release-unowned"))
			ok = TRUE;
		else
			set_error(ERROR_NOT_OWNER);
	} else {
		if (--o->recursion == 0)
			o->owner = NULL;
		ok = TRUE;
		pthread_cond_broadcast(&g_changed);
	}
	log_call("ReleaseMutex %s -> %d", describe(o), ok);
	pthread_mutex_unlock(&g_lock);
	return ok;
}

/* ---- events ---- */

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

namespace {

/* Lock held: releases the waiters blocked now and leaves the event reset. */
void pulse(object *o)
{
	if (o->waiters > 0) {
		o->pulse_gen++;
		o->tickets = o->manual ? 0 : 1;
	}
	o->signaled = false;
	pthread_cond_broadcast(&g_changed);
}

} /* namespace */

BOOL SetEvent(HANDLE event)
{
	object *o;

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
		o->pulse_gen++;
		o->tickets = o->waiters;
		o->signaled = false;
	} else if (o->manual && fault("event-manual-resets-on-wake") && o->waiters > 0) {
		pulse(o);
	} else if (o->manual && fault("event-manual-wakes-one") && o->waiters > 0) {
		o->signaled = true;
		o->exempt_gen++;
		o->exempt_tickets = 1;
	} else {
		o->signaled = true;
	}
	log_call("SetEvent %s -> 1", describe(o));
	pthread_cond_broadcast(&g_changed);
	pthread_mutex_unlock(&g_lock);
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
