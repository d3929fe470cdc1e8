/*
 * layer_handles.cpp: the object pool and its names, the handle table and its
 * account, CloseHandle.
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
/* The next slot a handle gets: a handle value is never given twice in a
 * run, so that a handle closed twice is always told from an open one. */
int g_next_slot;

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

/* Lock held. Whether the object's last handle closed cleanly: a file's
 * close may fail, as when a file system reports a quota only then. */
bool release_object(object *o)
{
	bool clean = true;

	if (--o->refs > 0)
		return true;
	if (o->type == K_FILE)
		clean = close(o->fd) == 0 && !fault("close-fails");
	/* Threads and processes stay until they end; their runners free them. */
	if ((o->type == K_THREAD || o->type == K_PROCESS) && !o->ended)
		return clean;
	o->type = K_FREE;
	return clean;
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

/* Lock held: the named object of this kind, or NULL. */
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

/* Lock held. */
HANDLE new_handle(object *target)
{
	int i = g_next_slot++;
	handle_slot &slot = g_handles[i];

	if (i >= MAX_HANDLES)
		abort(); /* far more than any run opens */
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
			(void)release_object(slot.target);
			slot.target = NULL;
		}
	}
}

/* Lock held: the objects of the pool one by one, from *next (start at 0);
 * NULL after the last. */
object *each_object(int *next)
{
	while (*next < MAX_OBJECTS) {
		object *o = &g_objects[(*next)++];
		if (o->type != K_FREE)
			return o;
	}
	return NULL;
}

} /* namespace layer */

using namespace layer;

BOOL CloseHandle(HANDLE handle)
{
	handle_slot *slot;
	BOOL ok = FALSE;

	pthread_mutex_lock(&g_lock);
	slot = slot_of(handle);
	if (slot == NULL) {
		/* Never opened, or closed already: a loop that closes one handle
		 * too many would close another's on Windows, where values return. */
		g_closed_not_held++;
		log_line("violation: CloseHandle of %p, a handle not held", handle);
	} else {
		log_line("close %s%s%s", describe(slot->target), slot->target->name[0] != '\0' ? " " : "",
			 slot->target->name);
		if (slot->pending_waits > 0) {
			/* Undefined on Windows: the checker must never do it. */
			g_closed_under_wait++;
			log_line("violation: %s closed under a pending wait", describe(slot->target));
		}
		ok = release_object(slot->target);
		if (!ok)
			set_error(ERROR_DISK_FULL);
		slot->target = NULL;
	}
	log_call("CloseHandle -> %d", ok);
	pthread_mutex_unlock(&g_lock);
	return ok;
}
