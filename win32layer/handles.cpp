/*
 * handles.cpp: the objects and their names, the handle table and its
 * account, CloseHandle.
 *
 * Handles index a table, and a handle value is never given twice in a run,
 * so that a handle closed twice is always told from an open one. Each open
 * handle records which object it refers to, which process and thread opened
 * it, how many waits on it are pending, and whether it is kept on purpose: a
 * thread that outlived its bounded join has used it, so closing it could
 * pull an object from under that thread. When a process ends, every handle
 * it still holds is accounted: kept on purpose, left to the end of a child
 * process (which closes nothing itself), or left open, which the layer
 * reports on standard error, as it does a handle closed under a pending
 * wait and a CloseHandle of a handle not held.
 */
#include "layer.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace layer {

int g_closed_under_wait;
int g_closed_not_held;
int g_waited_not_held;

namespace {

const int MAX_OBJECTS = 512;
const int MAX_HANDLES = 4096;
const int HANDLE_BASE = 0x100;

/* One open handle and its account. */
struct handle_slot {
	object *target;
	process *owner;
	char opener[sizeof(t_who)]; /* the thread that opened it */
	unsigned serial;  /* which opening of this slot, for the touched lists */
	int opened_after; /* result-file lines written when it was opened */
	int pending_waits;
	bool kept; /* a thread that outlived its bounded join uses it */
};

object *g_objects[MAX_OBJECTS]; /* every object that exists, for names */
handle_slot g_handles[MAX_HANDLES];
unsigned g_openings;
int g_next_slot;

/* The calling thread, by its account, notes that it used a handle; one that
 * outlived its join keeps it. */
void note_use(handle_account *a, int index)
{
	handle_slot &slot = g_handles[index];

	if (a == NULL)
		return;
	if (a->outlived_join)
		slot.kept = true;
	for (int i = 0; i < a->touched; i++)
		if (a->touched_slot[i] == index && a->touched_serial[i] == slot.serial)
			return;
	if (a->touched < MAX_TOUCHED) {
		a->touched_slot[a->touched] = index;
		a->touched_serial[a->touched] = slot.serial;
		a->touched++;
	}
}

/* The slot of a handle that is open, or NULL with the last error set. */
handle_slot *slot_of(HANDLE handle)
{
	intptr_t value = (intptr_t)handle - HANDLE_BASE;
	int index = (int)(value / 4);

	if (value < 0 || value % 4 != 0 || value / 4 >= MAX_HANDLES || g_handles[index].target == NULL) {
		set_error(ERROR_INVALID_HANDLE);
		return NULL;
	}
	note_use(t_account, index);
	return &g_handles[index];
}

/* The object's last handle closed: its kind decides; true when cleanly. */
bool release_object(object *o)
{
	if (--o->refs > 0)
		return true;
	return o->ops->destroy(o);
}

/* "event#3 'Local\dravlet_ready', opened by main after 14 lines" */
const char *describe_slot(const handle_slot &slot)
{
	static thread_local char text[200];
	const char *name = slot.target->name;

	snprintf(text, sizeof(text), "%s%s%s%s, opened by %s after %d lines", describe(slot.target),
		 name[0] != '\0' ? " '" : "", name, name[0] != '\0' ? "'" : "", slot.opener, slot.opened_after);
	return text;
}

} /* namespace */

/* The next serial of a kind: its objects are counted from 1 in creation order. */
static int next_serial(const object_ops *ops)
{
	static const object_ops *kinds[8];
	static int counts[8];

	for (int i = 0; i < 8; i++) {
		if (kinds[i] == NULL)
			kinds[i] = ops;
		if (kinds[i] == ops)
			return ++counts[i];
	}
	abort(); /* more kinds than the layer has */
}

/* A new object from a kind's pool of count objects of size bytes, each
 * starting with its head: the first free place (ops NULL), zeroed, its head
 * filled in and the object made known by its name. */
void *new_object(void *pool, size_t size, int count, const object_ops *ops, const char *name)
{
	char *place = (char *)pool;
	object *o;

	for (int i = 0; i < count && ((object *)place)->ops != NULL; i++)
		place += size;
	if (place == (char *)pool + size * count)
		abort(); /* far more than any run holds */
	memset(place, 0, size);
	o = (object *)place;
	o->ops = ops;
	o->serial = next_serial(ops);
	snprintf(o->name, sizeof(o->name), "%s", name != NULL ? name : "");
	for (object *&slot : g_objects) {
		if (slot == NULL) {
			slot = o;
			return place;
		}
	}
	abort();
}

/* The object is gone: its kind's room may give its place to a new one. */
void unregister_object(object *o)
{
	for (object *&slot : g_objects)
		if (slot == o)
			slot = NULL;
	o->ops = NULL;
}

/* The destroy of a kind that holds nothing outside the layer: the object goes. */
bool forget_object(object *o)
{
	unregister_object(o);
	return true;
}

/* The named object of this kind, with the last error telling whether there
 * was one (ERROR_ALREADY_EXISTS, else 0), as a Create call does. */
object *existing(const object_ops *ops, const char *name)
{
	object *o = find_named(ops, name);

	set_error(o != NULL ? ERROR_ALREADY_EXISTS : 0);
	return o;
}

/* The named object of this kind, or NULL. */
object *find_named(const object_ops *ops, const char *name)
{
	if (name == NULL)
		return NULL;
	for (object *o : g_objects)
		if (o != NULL && o->ops == ops && strcmp(o->name, name) == 0)
			return o;
	return NULL;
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

HANDLE new_handle(object *target)
{
	int i = g_next_slot++;
	handle_slot &slot = g_handles[i];

	if (i >= MAX_HANDLES)
		abort(); /* far more than any run opens */
	slot.target = target;
	slot.owner = t_process;
	snprintf(slot.opener, sizeof(slot.opener), "%s", t_who);
	slot.serial = ++g_openings;
	slot.opened_after = __atomic_load_n(&g_lines_written, __ATOMIC_RELAXED);
	slot.pending_waits = 0;
	slot.kept = false;
	target->refs++;
	return (HANDLE)(intptr_t)(HANDLE_BASE + 4 * i);
}

/* The object of an open handle of the kind (ops NULL: of any kind), else NULL
 * with the last error set. The calling thread notes that it used the handle. */
object *object_of(HANDLE handle, const object_ops *ops)
{
	handle_slot *slot = slot_of(handle);

	if (slot == NULL)
		return NULL;
	if (ops != NULL && slot->target->ops != ops) {
		set_error(ERROR_INVALID_HANDLE);
		return NULL;
	}
	return slot->target;
}

/* A wait on the handle begins: its object, or NULL when the handle is not
 * open. As on Windows, the wait holds the object: closing the handle under
 * the wait (which the checker must never do) does not pull it away. */
object *begin_wait_on(HANDLE handle)
{
	handle_slot *slot = slot_of(handle);

	if (slot == NULL) {
		/* Never opened, or closed already: on Windows, where values return,
		 * the wait may be on another's object. */
		g_waited_not_held++;
		log_line("violation: a wait on %p, a handle not held", handle);
		return NULL;
	}
	slot->pending_waits++;
	slot->target->refs++;
	return slot->target;
}

/* The wait on the handle, of object o, has ended (the handle's slot stays,
 * closed or not). */
void end_wait_on(HANDLE handle, object *o)
{
	g_handles[((intptr_t)handle - HANDLE_BASE) / 4].pending_waits--;
	(void)release_object(o);
}

/* "event#3(auto)", "sem#1", "thread#4"; a few at a time. */
const char *describe(const object *o)
{
	static thread_local char texts[4][48];
	static thread_local int next;
	char *text = texts[next++ % 4];

	if (o == NULL) {
		snprintf(text, sizeof(texts[0]), "none");
		return text;
	}
	snprintf(text, sizeof(texts[0]), "%s#%d", o->ops->kind, o->serial);
	o->ops->describe(o, text + strlen(text), sizeof(texts[0]) - strlen(text));
	return text;
}

/* A wait on a thread ran out while it still runs: by its account, the handles
 * it used stay open on purpose, and so does any it uses from now. */
void account_join_ran_out(handle_account *a, const char *who)
{
	char kept[256] = "";
	size_t used = 0;

	a->outlived_join = true;
	for (int i = 0; i < a->touched; i++) {
		handle_slot &slot = g_handles[a->touched_slot[i]];
		if (slot.target == NULL || slot.serial != a->touched_serial[i])
			continue;
		slot.kept = true;
		used += snprintf(kept + used, sizeof(kept) - used, " %s", describe(slot.target));
		if (used >= sizeof(kept))
			used = sizeof(kept) - 1;
	}
	log_line("account: join of %s ran out; kept:%s", who, kept[0] != '\0' ? kept : " nothing");
}

/* Every handle the ending process (a child process of the checker's, or not)
 * still holds, accounted. */
void account_process_end(process *proc, bool child)
{
	for (handle_slot &slot : g_handles) {
		if (slot.target == NULL || slot.owner != proc)
			continue;
		if (slot.kept) {
			log_line("account: kept %s", describe_slot(slot));
		} else if (child) {
			log_line("account: left to the process's end %s", describe_slot(slot));
		} else {
			log_line("account: left open %s", describe_slot(slot));
			fprintf(stderr, "win32 layer: handle left open: %s\n", describe_slot(slot));
		}
	}
}

/* The process has ended; its handles close. */
void release_handles_of(process *proc)
{
	for (handle_slot &slot : g_handles) {
		if (slot.target != NULL && slot.owner == proc) {
			(void)release_object(slot.target);
			slot.target = NULL;
		}
	}
}

/* What the checker did wrong with its handles, on standard error. */
void report_violations()
{
	if (g_closed_under_wait > 0)
		fprintf(stderr, "win32 layer: %d handle(s) closed under a pending wait\n", g_closed_under_wait);
	if (g_closed_not_held > 0)
		fprintf(stderr, "win32 layer: %d CloseHandle call(s) on a handle not held\n", g_closed_not_held);
	if (g_waited_not_held > 0)
		fprintf(stderr, "win32 layer: %d wait(s) on a handle not held\n", g_waited_not_held);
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

namespace layer {

/* The operations a kind leaves out (layer.h, object_ops). */
bool never_signaled(object *, const wait_entry &)
{
	return false;
}

DWORD takes_nothing(object *, const wait_entry &)
{
	return 0;
}

bool never_gives_up(object *, const wait_entry &)
{
	return false;
}

void notes_nothing(object *, wait_entry &)
{
}

void ends_nothing(object *, const wait_entry &)
{
}

void nothing_ran_out(object *)
{
}

void describes_nothing(const object *, char *text, size_t size)
{
	if (size > 0)
		text[0] = '\0';
}

bool cannot_signal(object *)
{
	set_error(ERROR_INVALID_HANDLE);
	return false;
}

bool signaled_now(object *o, const wait_entry &e)
{
	return o->ops->signaled(o, e);
}

void leaves_as_is(object *, const wait_entry &)
{
}

long long never_changes(object *)
{
	return -1;
}

} /* namespace layer */

int LayerPendingWaits(HANDLE handle)
{
	handle_slot *slot;
	int pending;

	pthread_mutex_lock(&g_lock);
	slot = slot_of(handle);
	pending = slot != NULL ? slot->pending_waits : -1;
	pthread_mutex_unlock(&g_lock);
	return pending;
}
