/*
 * win32_layer.cpp: the project's Win32 test layer on POSIX threads.
 *
 * One lock and one condition variable guard every object; a waiter re-checks
 * its objects whenever anything changes. Threads are POSIX threads; a child
 * "process" is a thread of its own that runs mainCRTStartup with the child's
 * command line and ends through ExitProcess with its own exit status. Named
 * objects are shared by name across these processes. Handles index a table.
 *
 * Environment (read by the layer only, never by the checker):
 *   DRAVLET_FAULT=NAME[=VALUE][,...]  break the contract in the named way(s);
 *                                     the names are listed in g_fault_names
 *   LAYER_COMMAND_LINE=TEXT           the command line of the first process
 *   LAYER_COUNTER_MS=A,B,C            play the three measured durations in ms
 *                                     ("-" keeps one real)
 *   LAYER_WAIT_DIVISOR=N              divide waits of 1000 ms or more by N
 *   LAYER_LOG=PATH                    append a call log to PATH
 */
#include "win32_layer.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <setjmp.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

// Emulates the part of the Win32 API that the checker calls: semaphores, mutexes, events, threads,
// processes, waits, APCs, files and counters. An API call turns its handle into an object through
// slot_of or object_of, changes that object under g_lock and broadcasts g_changed where a waiter
// might now proceed. wait_for is the centre: it registers on its objects, then repeats satisfiable
// and acquire, by way of try_any or try_all, until a result or the deadline. Faults read from the
// environment bend single steps of these paths. main must set up g_changed, t_process and t_self
// before mainCRTStartup runs, because waits, handle ownership and mutex ownership depend on them.
extern "C" void mainCRTStartup();

namespace {

// K_FREE has to stay first: its value of zero makes the zero-initialised g_objects table start out
// as free slots. K_FILE has to stay last, since g_serials takes its size from it.
enum kind { K_FREE, K_SEM, K_MUTEX, K_EVENT, K_THREAD, K_PROCESS, K_FILE };

struct process;

// One struct serves every kind, and type decides which group of fields has meaning. new_object
// clears it with memset, so it must stay free of members that need a constructor.
struct object {
	kind type;
	// Counts open handles only. Waits are counted per handle in handle_slot, and a running thread
	// or process outlives a count of zero.
	int refs;
	int serial; /* creation order among objects of its kind, from 1 */
	char name[64];
	/* semaphore */
	LONG count, maximum;
	int releases;
	/* mutex */
	struct object *owner; /* a thread object */
	// Acquisitions the owner has yet to release; ReleaseMutex frees the mutex when this reaches 0.
	int recursion;
	// Set by end_thread when the owner ends, and cleared by the next acquire, so one wait alone
	// reports WAIT_ABANDONED.
	bool abandoned;
	/* event */
	bool manual, signaled;
	int waiters;
	// Generations that separate waits already blocked at a pulse or set from later ones. A wait
	// copies both on entry and compares its copies afterwards.
	unsigned pulse_gen, exempt_gen;
	// How many of those blocked waits may still get through: tickets after a pulse of an
	// auto-reset event, exempt_tickets after a set that wakes only one.
	int tickets, exempt_tickets;
	// Counts SetEvent calls, lost ones included, because the faults pick their victim by this
	// number.
	int sets;
	/* thread and process */
	bool ended;
	DWORD exit_code;
	struct process *proc;
	// A queue of at most 8 pending APCs, oldest at index 0, with apc_arg running in parallel.
	PAPCFUNC apc_fn[8];
	ULONG_PTR apc_arg[8];
	int apcs;
	pthread_t pthread;
	LPTHREAD_START_ROUTINE start;
	LPVOID parameter;
	/* file */
	int fd;
};

struct process {
	char command_line[1100];
	struct object *object;
	struct object *main_thread;
	// Filled by child_process_main. A longjmp is valid only on the thread that called setjmp, so a
	// child has to call ExitProcess on its main thread.
	jmp_buf exit_jump;
	int number; /* 0 for the first process */
};

// A slot is free when target is NULL. The owner is the process whose thread made the handle, which
// lets end_process close what that process left open.
struct handle_slot {
	struct object *target;
	struct process *owner;
	int pending_waits;
};

const int MAX_OBJECTS = 256;
const int MAX_HANDLES = 512;
// A base above zero keeps every valid handle different from NULL, the failure result of the Create
// and Open calls.
const int HANDLE_BASE = 0x100;

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
// Has no static initialiser because main must first select the monotonic clock for it; the
// deadlines in wait_for are measured on that clock.
pthread_cond_t g_changed;
object g_objects[MAX_OBJECTS];
handle_slot g_handles[MAX_HANDLES];
process g_processes[4];
int g_process_count;
// Last serial given out for each kind. It never goes back, so an object that reuses a slot still
// gets a new number.
int g_serials[K_FILE + 1];
FILE *g_log;
int g_wait_divisor = 1;
// A negative entry means that the real duration of that measurement is kept.
double g_counter_ms[3] = {-1, -1, -1};
int g_counter_reads;
LONGLONG g_counter_start;
int g_closed_under_wait;

thread_local object *t_self;
thread_local process *t_process;
thread_local DWORD t_last_error;

// A fault tested in the code must also stand here, or check_fault_names ends the run when it is
// requested.
const char *const g_fault_names[] = {
	"sem-phantom-signal", "sem-previous-wrong", "sem-release-lost", "sem-wait-no-consume",
	"sem-max-ignored", "sem-max-error", "sem-release-fails-after",
	"mutex-recursion-abandoned", "mutex-not-recursive", "mutex-recursion-uncounted",
	"mutex-release-unowned", "mutex-no-abandon",
	"event-auto-wakes-all", "event-second-set-lost", "event-set-lost-after", "event-manual-wakes-one",
	"event-manual-resets-on-wake", "event-reset-ignored-once", "event-pulse-leaves-signaled",
	"event-pulse-lost",
	"wfmo-any-first-index", "wfmo-any-highest-index", "wfmo-all-partial", "wfmo-all-consumes-on-timeout",
	"wfmo-all-wrong-index", "wfmo-all-leaves-auto-signaled",
	"apc-lost", "apc-lost-wait-overruns",
	"open-named-fails", "named-event-wait-early", "named-mutex-not-shared", "handoff-lost", "child-exit-delayed",
	"spawn-fails", "module-path-too-long", "create-file-fails", "qpf-zero",
};

/* The value of an active fault ("" when it has none), or NULL when inactive. */
const char *fault(const char *name)
{
	// Read once, at the first call; later changes to the environment have no effect on this
	// function.
	static const char *faults = getenv("DRAVLET_FAULT");
	size_t length = strlen(name);

	for (const char *p = faults; p != NULL && *p != '\0';) {
		// The character after the name must end the entry. Thus apc-lost does not match an entry
		// apc-lost-wait-overruns, where a '-' follows. The returned value runs on to the end of
		// the whole string, so a reader must stop at the comma.
		if (strncmp(p, name, length) == 0 && (p[length] == '\0' || p[length] == ',' || p[length] == '='))
			return p[length] == '=' ? p + length + 1 : "";
		p = strchr(p, ',');
		if (p != NULL)
			p++;
	}
	return NULL;
}

long fault_number(const char *name)
{
	const char *value = fault(name);
	// strtol stops at the comma after the value, so "7,apc-lost" gives 7. Base 0 also accepts
	// hexadecimal such as 0x10. An inactive fault gives 0, so callers test fault() first where
	// that matters.
	return value != NULL ? strtol(value, NULL, 0) : 0;
}

void check_fault_names()
{
	const char *faults = getenv("DRAVLET_FAULT");
	char one[64];

	for (const char *p = faults; p != NULL && *p != '\0';) {
		size_t length = strcspn(p, ",=");
		bool known = false;
		snprintf(one, sizeof(one), "%.*s", (int)length, p);
		for (const char *name : g_fault_names)
			known = known || strcmp(name, one) == 0;
		if (!known) {
			fprintf(stderr, "win32 layer: unknown fault %s\n", one);
			// Stops before the checker starts. A misspelt fault would otherwise leave the contract
			// intact and the run would look like a pass under that fault.
			_exit(125);
		}
		p = strchr(p, ',');
		if (p != NULL)
			p++;
	}
}

void log_line(const char *format, ...)
{
	va_list args;

	if (g_log == NULL)
		return;
	va_start(args, format);
	/* One line at a time: the parent's and the child's threads both log. */
	flockfile(g_log);
	// Takes the stream's own lock and never g_lock, so callers may log with g_lock held or not.
	fprintf(g_log, "%s ", t_process != NULL && t_process->number > 0 ? "child" : "parent");
	vfprintf(g_log, format, args);
	fputc('\n', g_log);
	fflush(g_log);
	funlockfile(g_log);
	va_end(args);
}

const char *kind_name(kind type)
{
	// Indexed by the enum value, so the order has to follow kind.
	static const char *const names[] = {"free", "sem", "mutex", "event", "thread", "process", "file"};
	return names[type];
}

void set_error(DWORD error)
{
	t_last_error = error;
}

/* Lock held. */
object *new_object(kind type, const char *name)
{
	for (object &o : g_objects) {
		if (o.type == K_FREE) {
			// Wipes what the slot's former object left behind, such as an owner, a signaled state
			// or queued APCs; creators then set only the fields that differ from zero.
			memset(&o, 0, sizeof(o));
			o.type = type;
			o.serial = ++g_serials[type];
			snprintf(o.name, sizeof(o.name), "%s", name != NULL ? name : "");
			return &o;
		}
	}
	// A full table ends the program instead of returning NULL, so callers use the result
	// unchecked.
	abort();
}

/* Lock held. */
HANDLE new_handle(object *target)
{
	for (int i = 0; i < MAX_HANDLES; i++) {
		if (g_handles[i].target == NULL) {
			g_handles[i].target = target;
			g_handles[i].owner = t_process;
			g_handles[i].pending_waits = 0;
			target->refs++;
			// Handles are spaced by 4 from the base: slot 3 becomes 0x100 + 12 = 0x10C.
			return (HANDLE)(intptr_t)(HANDLE_BASE + 4 * i);
		}
	}
	abort();
}

/* Lock held. NULL, with the last error set, for a handle that is not open. */
handle_slot *slot_of(HANDLE handle)
{
	intptr_t value = (intptr_t)handle - HANDLE_BASE;

	// Reverses new_handle: 0x10C gives 12 and slot 3, while 0x10D gives 13 and is refused as no
	// multiple of 4. NULL and INVALID_HANDLE_VALUE fall below the base and are refused by the sign
	// test.
	if (value < 0 || value % 4 != 0 || value / 4 >= MAX_HANDLES || g_handles[value / 4].target == NULL) {
		set_error(ERROR_INVALID_HANDLE);
		return NULL;
	}
	return &g_handles[value / 4];
}

// Needs the lock held. A handle of another kind fails just like a closed one, with
// ERROR_INVALID_HANDLE, so callers need only check for NULL.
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

// Needs the lock held. The kind is part of the match, so a mutex and an event may bear the same
// name. A NULL name matches nothing, which gives each unnamed create an object of its own.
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

	// Success also writes the last error: 0 for a new object, ERROR_ALREADY_EXISTS for a found
	// one. The caller has no other sign of which it got.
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

/* Lock held: the thread ends; mutexes it owns are abandoned. */
void end_thread(object *thread, DWORD code)
{
	thread->ended = true;
	thread->exit_code = code;
	// Looks through the whole table because a thread keeps no list of its mutexes. Clearing owner
	// lets a waiter in, and the broadcast below wakes it to look again.
	for (object &o : g_objects) {
		if (o.type == K_MUTEX && o.owner == thread) {
			o.owner = NULL;
			o.recursion = 0;
			o.abandoned = fault("mutex-no-abandon") == NULL;
		}
	}
	// Covers a thread whose last handle was closed while it ran, which release_object left in
	// place. If handles remain, the last CloseHandle frees it, since ended is now set.
	if (thread->refs == 0)
		thread->type = K_FREE;
	pthread_cond_broadcast(&g_changed);
}

// Nanoseconds on the same clock that g_changed uses for timed waits; the two must stay together.
long long now_ns()
{
	struct timespec now;

	clock_gettime(CLOCK_MONOTONIC, &now);
	return now.tv_sec * 1000000000LL + now.tv_nsec;
}

/* ---- waiting ---- */

struct wait_entry {
	object *o;
	unsigned pulse_snapshot;
	unsigned set_snapshot;
};

// Only tests, for the calling thread, and changes nothing, so try_all can look at all objects
// before taking one. The lock must stay held from here to acquire, or another thread could take
// the object in between.
bool satisfiable(const wait_entry &e)
{
	object *o = e.o;

	switch (o->type) {
	case K_SEM:
		return o->count > 0;
	case K_MUTEX:
		if (o->owner == t_self && fault("mutex-not-recursive"))
			return false;
		return o->owner == NULL || o->owner == t_self;
	case K_EVENT:
		/* Blocked before a set that releases only one of them. */
		if (o->signaled && e.set_snapshot < o->exempt_gen)
			return o->exempt_tickets > 0;
		if (o->signaled)
			return true;
		// A pulse leaves signaled false, so it shows only as a changed generation. A wait begun
		// after the pulse copied the new value and stays blocked.
		return o->pulse_gen != e.pulse_snapshot && (o->manual || o->tickets > 0);
	case K_THREAD:
	case K_PROCESS:
		return o->ended;
	default:
		return false;
	}
}

/* Takes the object; returns WAIT_ABANDONED for an abandoned mutex, else 0. */
DWORD acquire(const wait_entry &e, DWORD timeout)
{
	// The event branches below must mirror those in satisfiable, so that the ticket or signal that
	// let the wait through is the one used up.
	object *o = e.o;

	switch (o->type) {
	case K_SEM:
		// The fault spares polls only; a wait with a nonzero timeout still takes its count.
		if (!(timeout == 0 && fault("sem-wait-no-consume")))
			o->count--;
		return 0;
	case K_MUTEX:
		if (o->owner == t_self) {
			if (!fault("mutex-recursion-uncounted"))
				o->recursion++;
			/* The fault hits the second recursive acquisition only. */
			return o->recursion == 3 && fault("mutex-recursion-abandoned") ? WAIT_ABANDONED : 0;
		}
		o->owner = t_self;
		o->recursion = 1;
		if (o->abandoned) {
			o->abandoned = false;
			return WAIT_ABANDONED;
		}
		return 0;
	case K_EVENT:
		if (o->signaled && e.set_snapshot < o->exempt_gen) {
			o->exempt_tickets--;
		} else if (o->signaled) {
			if (!o->manual)
				o->signaled = false;
		} else if (!o->manual) {
			o->tickets--;
		}
		return 0;
	default:
		return 0;
	}
}

// With a divisor of 10, 5000 becomes 500, while 999 stays 999. INFINITE is left alone, as dividing
// it would turn it into a finite limit.
DWORD scaled(DWORD milliseconds)
{
	if (milliseconds == INFINITE || milliseconds < 1000)
		return milliseconds;
	return milliseconds / g_wait_divisor;
}

/* Lock held. Runs the queued APCs of this thread with the lock released. */
bool deliver_apcs()
{
	object *self = t_self;

	if (self == NULL || self->apcs == 0)
		return false;
	while (self->apcs > 0) {
		PAPCFUNC fn = self->apc_fn[0];
		ULONG_PTR arg = self->apc_arg[0];
		memmove(self->apc_fn, self->apc_fn + 1, sizeof(self->apc_fn) - sizeof(self->apc_fn[0]));
		memmove(self->apc_arg, self->apc_arg + 1, sizeof(self->apc_arg) - sizeof(self->apc_arg[0]));
		// The entry leaves the queue before the lock is released, so a wait inside the APC cannot
		// run it again. An APC queued meanwhile is picked up by the same loop.
		self->apcs--;
		pthread_mutex_unlock(&g_lock);
		fn(arg);
		pthread_mutex_lock(&g_lock);
	}
	return true;
}

/* Lock held. The result of a satisfied wait-any, or WAIT_TIMEOUT when none is. */
DWORD try_any(wait_entry *entries, DWORD count, DWORD timeout)
{
	int order_start = 0, order_end = (int)count, step = 1;

	if (fault("wfmo-any-highest-index") && count > 1) {
		order_start = (int)count - 1;
		order_end = -1;
		step = -1;
	}
	for (int i = order_start; i != order_end; i += step) {
		if (satisfiable(entries[i])) {
			DWORD abandoned = acquire(entries[i], timeout);
			DWORD index = count > 1 && fault("wfmo-any-first-index") ? 0 : (DWORD)i;
			// Adds the index to WAIT_ABANDONED (0x80) or to 0: an abandoned mutex at index 2 gives
			// 0x82. With at most 64 objects these ranges cannot meet each other or WAIT_TIMEOUT
			// (0x102).
			return abandoned + index;
		}
	}
	return WAIT_TIMEOUT;
}

/* Lock held. The result of a satisfied wait-all, or WAIT_TIMEOUT. */
DWORD try_all(wait_entry *entries, DWORD count, DWORD timeout)
{
	DWORD result = WAIT_OBJECT_0;
	DWORD ready = 0;

	for (DWORD i = 0; i < count; i++)
		ready += satisfiable(entries[i]) ? 1 : 0;
	// Nothing has been taken at this point, so a wait-all that is not complete leaves every object
	// as it was.
	if (ready < count && !(ready > 0 && entries[0].o->type == K_EVENT && fault("wfmo-all-partial")))
		return WAIT_TIMEOUT;
	for (DWORD i = 0; i < count; i++) {
		// Matters under wfmo-all-partial, where the loop is entered although some objects are not
		// ready.
		if (!satisfiable(entries[i]))
			continue;
		if (entries[i].o->type == K_EVENT && !entries[i].o->manual && fault("wfmo-all-leaves-auto-signaled"))
			continue;
		// Only the first abandoned mutex shapes the result: with abandoned ones at 1 and 3, the
		// wait returns WAIT_ABANDONED + 1, yet both are taken.
		if (acquire(entries[i], timeout) == WAIT_ABANDONED && result == WAIT_OBJECT_0)
			result = WAIT_ABANDONED + i;
	}
	if (fault("wfmo-all-wrong-index"))
		result = WAIT_OBJECT_0 + count - 1;
	return result;
}

/* A wait-all that gives up takes what it could, where the fault says so. */
void consume_on_timeout(wait_entry *entries, DWORD count, DWORD timeout)
{
	for (DWORD i = 0; i < count; i++) {
		if (!satisfiable(entries[i]))
			continue;
		acquire(entries[i], timeout);
		if (entries[i].o->type == K_EVENT)
			entries[i].o->signaled = false;
	}
}

DWORD wait_for(DWORD count, const HANDLE *handles, bool wait_all, DWORD timeout, bool alertable)
{
	wait_entry entries[64];
	handle_slot *slots[64];
	DWORD limit = scaled(timeout);
	DWORD result = WAIT_TIMEOUT;
	long long deadline;

	// With a timeout of 5000 and a divisor of 10, the limit goes from 500 to 1500 ms.
	if (alertable && fault("apc-lost-wait-overruns") && limit != INFINITE)
		limit *= 3;
	deadline = now_ns() + (long long)limit * 1000000;
	if (count == 0 || count > 64) {
		set_error(ERROR_INVALID_PARAMETER);
		return WAIT_FAILED;
	}
	pthread_mutex_lock(&g_lock);
	// Every handle is checked before the first is registered, so a bad one can return without
	// counts to undo.
	for (DWORD i = 0; i < count; i++) {
		slots[i] = slot_of(handles[i]);
		if (slots[i] == NULL) {
			pthread_mutex_unlock(&g_lock);
			return WAIT_FAILED;
		}
	}
	for (DWORD i = 0; i < count; i++) {
		object *o = slots[i]->target;
		entries[i].o = o;
		// Copied under the lock before the first sleep; any pulse from here on counts for this
		// wait.
		entries[i].pulse_snapshot = o->pulse_gen;
		entries[i].set_snapshot = o->exempt_gen;
		if (o->type == K_EVENT)
			o->waiters++;
		slots[i]->pending_waits++;
	}
	for (;;) {
		// APCs come before the objects: an alertable wait with one queued returns
		// WAIT_IO_COMPLETION and takes nothing, even if its object is signaled.
		if (alertable && deliver_apcs()) {
			result = WAIT_IO_COMPLETION;
			break;
		}
		result = wait_all ? try_all(entries, count, timeout) : try_any(entries, count, timeout);
		if (result != WAIT_TIMEOUT)
			break;
		// Checked after the objects, so a timeout of 0 still takes one that is ready, and one that
		// becomes ready right at the deadline is not missed.
		if (limit != INFINITE && now_ns() >= deadline) {
			if (wait_all && fault("wfmo-all-consumes-on-timeout"))
				consume_on_timeout(entries, count, timeout);
			break;
		}
		if (limit == INFINITE) {
			// Releases g_lock while asleep. A wake only means that something changed somewhere, so
			// the loop tests its own objects again.
			pthread_cond_wait(&g_changed, &g_lock);
		} else {
			struct timespec until;
			clock_gettime(CLOCK_MONOTONIC, &until);
			long long left = deadline - now_ns();
			if (left < 0)
				left = 0;
			until.tv_sec += left / 1000000000LL;
			until.tv_nsec += left % 1000000000LL;
			// tv_nsec must stay below one second or the timed wait rejects it. For example
			// 900000000 + 200000000 becomes one more second and 100000000.
			if (until.tv_nsec >= 1000000000L) {
				until.tv_sec++;
				until.tv_nsec -= 1000000000L;
			}
			pthread_cond_timedwait(&g_changed, &g_lock, &until);
		}
	}
	for (DWORD i = 0; i < count; i++) {
		if (entries[i].o->type == K_EVENT)
			entries[i].o->waiters--;
		slots[i]->pending_waits--;
	}
	if (entries[0].o->type == K_SEM)
		log_line("wait sem#%d %u -> %u", entries[0].o->serial, timeout, result);
	pthread_cond_broadcast(&g_changed);
	pthread_mutex_unlock(&g_lock);
	return result;
}

/* ---- threads and processes ---- */

void *thread_main(void *argument)
{
	object *self = (object *)argument;
	DWORD code;

	// Set before start runs: mutex ownership and APC delivery go by t_self, handle ownership and
	// the command line by t_process.
	t_self = self;
	t_process = self->proc;
	code = self->start(self->parameter);
	pthread_mutex_lock(&g_lock);
	end_thread(self, code);
	pthread_mutex_unlock(&g_lock);
	return NULL;
}

/* Lock held: the process ends with its main thread; its handles close. */
void end_process(process *proc, DWORD code)
{
	proc->object->exit_code = code;
	proc->object->ended = true;
	// Closing goes by the slot's owner, so handles that the parent holds to the same objects stay
	// valid.
	for (handle_slot &slot : g_handles) {
		if (slot.target != NULL && slot.owner == proc) {
			release_object(slot.target);
			slot.target = NULL;
		}
	}
	end_thread(proc->main_thread, code);
}

void *child_process_main(void *argument)
{
	process *proc = (process *)argument;

	t_self = proc->main_thread;
	t_process = proc;
	// Returns 0 on the first pass and starts the checker; the longjmp in ExitProcess comes back
	// here with 1 and the thread simply returns.
	if (setjmp(proc->exit_jump) == 0)
		mainCRTStartup();
	/* ExitProcess jumped here after ending the process. */
	return NULL;
}

/* Lock held. Runs fn(argument) on a new detached thread. */
void start_detached(object *thread, void *(*fn)(void *), void *argument)
{
	pthread_attr_t attributes;

	pthread_attr_init(&attributes);
	// Nobody joins these threads; their end is seen through the ended flag of the object.
	pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
	pthread_create(&thread->pthread, &attributes, fn, argument);
	pthread_attr_destroy(&attributes);
}

/* Lock held. */
object *new_thread_object(process *proc)
{
	object *thread = new_object(K_THREAD, NULL);

	thread->proc = proc;
	return thread;
}

} /* namespace */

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
	// Only the creator sets the counts. A call that finds the name gets the semaphore as it is,
	// and its own initial and maximum are ignored.
	if (created) {
		o->count = initial;
		o->maximum = maximum;
	}
	log_line("create sem#%d", o->serial);
	return unlock_with_handle(o);
}

HANDLE OpenSemaphoreA(DWORD, BOOL, LPCSTR name)
{
	pthread_mutex_lock(&g_lock);
	return unlock_with_handle(find_named(K_SEM, name));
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
		// With a value of 2, the first two releases succeed and the third fails.
		set_error(ERROR_TOO_MANY_POSTS);
	} else if (count > o->maximum - o->count && !fault("sem-max-ignored")) {
		// A refused release adds nothing, not even the part that would fit: with maximum 3 and
		// count 2, releasing 2 fails and the count stays 2.
		set_error(fault("sem-max-error") ? (DWORD)fault_number("sem-max-error") : ERROR_TOO_MANY_POSTS);
	} else {
		if (previous != NULL)
			*previous = o->count + (fault("sem-previous-wrong") ? 1 : 0);
		o->releases++;
		if (!(count > 1 && o->releases == 1 && fault("sem-release-lost")))
			o->count += count;
		ok = TRUE;
		// Wakes all sleepers, because they share one condition variable: a single signal could
		// reach a waiter on some other object and be wasted.
		pthread_cond_broadcast(&g_changed);
	}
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
	// The request for ownership counts only for the creator. A caller that finds an existing mutex
	// must still wait for it.
	if (created && owned) {
		o->owner = t_self;
		o->recursion = 1;
	}
	return unlock_with_handle(o);
}

HANDLE OpenMutexA(DWORD, BOOL, LPCSTR name)
{
	object *o;

	pthread_mutex_lock(&g_lock);
	o = find_named(K_MUTEX, name);
	if (o != NULL && fault("named-mutex-not-shared"))
		o = new_object(K_MUTEX, NULL);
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
		// Reports success but keeps the owner, so other threads cannot get the named mutex through
		// this release.
		ok = TRUE;
	} else if (o->owner != t_self) {
		if (fault("mutex-release-unowned"))
			ok = TRUE;
		else
			set_error(ERROR_NOT_OWNER);
	} else {
		// Each acquisition needs its own release: after three by one thread, the first two
		// releases leave it owned and the third frees it.
		if (--o->recursion == 0)
			o->owner = NULL;
		ok = TRUE;
		pthread_cond_broadcast(&g_changed);
	}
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
	return unlock_with_handle(o);
}

HANDLE OpenEventA(DWORD, BOOL, LPCSTR name)
{
	pthread_mutex_lock(&g_lock);
	return unlock_with_handle(fault("open-named-fails") ? NULL : find_named(K_EVENT, name));
}

namespace {

/* Lock held: releases the waiters blocked now and leaves the event reset. */
void pulse(object *o)
{
	// With no one waiting, the pulse is simply gone. With three waiters, a manual-reset event lets
	// all three through by the new generation, while an auto-reset event hands out one ticket.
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
		// One ticket for each blocked wait: with three waiters, a single set of an auto-reset
		// event releases three instead of one.
		o->tickets = o->waiters;
		o->signaled = false;
	} else if (o->manual && fault("event-manual-resets-on-wake") && o->waiters > 0) {
		pulse(o);
	} else if (o->manual && fault("event-manual-wakes-one") && o->waiters > 0) {
		o->signaled = true;
		// Waits blocked before this set share a single ticket, while later ones carry the new
		// generation and see an ordinary signaled event.
		o->exempt_gen++;
		o->exempt_tickets = 1;
	} else {
		o->signaled = true;
	}
	pthread_cond_broadcast(&g_changed);
	pthread_mutex_unlock(&g_lock);
	return TRUE;
}

BOOL ResetEvent(HANDLE event)
{
	// One flag for the whole run, so just one reset is ignored, whatever the event or process.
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
	pthread_mutex_unlock(&g_lock);
	return o != NULL;
}

/* ---- waits and APCs ---- */

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds)
{
	return WaitForSingleObjectEx(object, milliseconds, FALSE);
}

DWORD WaitForSingleObjectEx(HANDLE object, DWORD milliseconds, BOOL alertable)
{
	static bool phantom_given;

	if (fault("sem-phantom-signal") && milliseconds == 0 && !phantom_given) {
		pthread_mutex_lock(&g_lock);
		handle_slot *slot = slot_of(object);
		bool empty_sem = slot != NULL && slot->target->type == K_SEM && slot->target->count == 0;
		// Stays false until an empty semaphore is polled, so polls of other objects do not use up
		// the one phantom signal.
		phantom_given = empty_sem;
		pthread_mutex_unlock(&g_lock);
		if (empty_sem)
			return WAIT_OBJECT_0;
	}
	if (fault("named-event-wait-early")) {
		/* A wait on a named event that gives up at once, signaled or not. */
		pthread_mutex_lock(&g_lock);
		handle_slot *slot = slot_of(object);
		bool named_event = slot != NULL && slot->target->type == K_EVENT && slot->target->name[0] != '\0';
		pthread_mutex_unlock(&g_lock);
		if (named_event)
			return WAIT_TIMEOUT;
	}
	return wait_for(1, &object, false, milliseconds, alertable);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE *objects, BOOL wait_all, DWORD milliseconds)
{
	return wait_for(count, objects, wait_all, milliseconds, false);
}

DWORD QueueUserAPC(PAPCFUNC function, HANDLE thread, ULONG_PTR parameter)
{
	object *o;

	pthread_mutex_lock(&g_lock);
	o = object_of(thread, K_THREAD);
	if (o != NULL && !fault("apc-lost") && !fault("apc-lost-wait-overruns") && o->apcs < 8) {
		o->apc_fn[o->apcs] = function;
		o->apc_arg[o->apcs] = parameter;
		o->apcs++;
		// Wakes the target if it sleeps in a wait; an alertable one then runs the APC through
		// deliver_apcs.
		pthread_cond_broadcast(&g_changed);
	}
	pthread_mutex_unlock(&g_lock);
	return o != NULL;
}

/* ---- threads, handles, time ---- */

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, size_t, LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD,
		    DWORD *)
{
	HANDLE handle;
	object *thread;

	pthread_mutex_lock(&g_lock);
	thread = new_thread_object(t_process);
	thread->start = start;
	thread->parameter = parameter;
	handle = new_handle(thread);
	// The new thread may run at once, but end_thread needs g_lock, so it cannot end and free its
	// object before this call is done with it.
	start_detached(thread, thread_main, thread);
	pthread_mutex_unlock(&g_lock);
	return handle;
}

BOOL CloseHandle(HANDLE handle)
{
	handle_slot *slot;

	pthread_mutex_lock(&g_lock);
	slot = slot_of(handle);
	if (slot != NULL) {
		if (slot->pending_waits > 0) {
			/* Undefined on Windows: the checker must never do it. */
			g_closed_under_wait++;
			log_line("violation: %s#%d closed under a pending wait", kind_name(slot->target->type),
				 slot->target->serial);
		}
		release_object(slot->target);
		slot->target = NULL;
	}
	pthread_mutex_unlock(&g_lock);
	return slot != NULL;
}

void Sleep(DWORD milliseconds)
{
	struct timespec pause = {(time_t)(milliseconds / 1000), (long)(milliseconds % 1000) * 1000000L};

	// nanosleep writes the time left back into pause, so an interrupted sleep goes on with the
	// rest and does not start over.
	while (nanosleep(&pause, &pause) != 0 && errno == EINTR)
		;
}

LPSTR GetCommandLineA()
{
	return t_process->command_line;
}

int lstrcmpA(LPCSTR a, LPCSTR b)
{
	int result = strcmp(a, b);
	return result < 0 ? -1 : result > 0;
}

namespace {
// CreateProcessA accepts no other application path, so a caller has to pass on what
// GetModuleFileNameA gave it.
const char k_module_path[] = "C:\\dravlet\\dravlet.exe";
}

DWORD GetModuleFileNameA(HANDLE, LPSTR path, DWORD size)
{
	char long_path[300];

	if (fault("module-path-too-long")) {
		/* What some implementations do: fill the buffer, no terminating zero. */
		memset(long_path, 'd', sizeof(long_path));
		memcpy(long_path, "C:\\", 3);
		memcpy(path, long_path, size);
		set_error(ERROR_INSUFFICIENT_BUFFER);
		return size;
	}
	snprintf(path, size, "%s", k_module_path);
	return (DWORD)strlen(path);
}

BOOL CreateProcessA(LPCSTR application, LPSTR command_line, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL,
		    DWORD, LPVOID, LPCSTR, STARTUPINFOA *startup, PROCESS_INFORMATION *information)
{
	process *proc;
	object *thread;

	log_line("spawn %s", command_line);
	if (fault("spawn-fails")) {
		set_error((DWORD)fault_number("spawn-fails"));
		return FALSE;
	}
	if (application == NULL || strcmp(application, k_module_path) != 0 || startup == NULL ||
	    startup->cb != sizeof(STARTUPINFOA)) {
		set_error(application != NULL && strcmp(application, k_module_path) != 0 ? ERROR_FILE_NOT_FOUND
											 : ERROR_INVALID_PARAMETER);
		return FALSE;
	}
	pthread_mutex_lock(&g_lock);
	// Slots are never given back, so a run has room for the first process and three children in
	// total, ended ones included.
	if (g_process_count == (int)(sizeof(g_processes) / sizeof(g_processes[0]))) {
		pthread_mutex_unlock(&g_lock);
		set_error(ERROR_INVALID_PARAMETER);
		return FALSE;
	}
	proc = &g_processes[g_process_count];
	proc->number = g_process_count++;
	snprintf(proc->command_line, sizeof(proc->command_line), "%s", command_line);
	proc->object = new_object(K_PROCESS, NULL);
	thread = new_thread_object(proc);
	proc->main_thread = thread;
	// Both handles belong to the calling process, since new_handle goes by t_process; they survive
	// the child's end, so its exit code can still be read.
	information->hProcess = new_handle(proc->object);
	information->hThread = new_handle(thread);
	information->dwProcessId = 1000 + (DWORD)proc->number;
	information->dwThreadId = 2000 + (DWORD)thread->serial;
	start_detached(thread, child_process_main, proc);
	pthread_mutex_unlock(&g_lock);
	return TRUE;
}

BOOL GetExitCodeProcess(HANDLE handle, DWORD *status)
{
	object *o;

	pthread_mutex_lock(&g_lock);
	o = object_of(handle, K_PROCESS);
	if (o != NULL)
		*status = o->ended ? o->exit_code : STILL_ACTIVE;
	pthread_mutex_unlock(&g_lock);
	return o != NULL;
}

void ExitProcess(UINT status)
{
	process *proc = t_process;

	log_line("exit %u", status);
	if (proc->number > 0) {
		/* Some process ends linger; the parent then reads STILL_ACTIVE. */
		if (fault("child-exit-delayed"))
			Sleep(3000);
		pthread_mutex_lock(&g_lock);
		end_process(proc, status);
		// Must come before the jump: child_process_main returns without unlocking, and a lock kept
		// here would stop every other thread.
		pthread_mutex_unlock(&g_lock);
		longjmp(proc->exit_jump, 1);
	}
	if (g_closed_under_wait > 0)
		fprintf(stderr, "win32 layer: %d handle(s) closed under a pending wait\n", g_closed_under_wait);
	// _exit does not flush stdio buffers, so pending output would be lost without this.
	fflush(NULL);
	_exit((int)status);
}

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD flags,
		   HANDLE)
{
	HANDLE handle;
	object *o;
	int fd;

	log_line("create-file %s", name);
	if (fault("create-file-fails")) {
		set_error(ERROR_ACCESS_DENIED);
		return INVALID_HANDLE_VALUE;
	}
	// Only this one combination is supported, and the open below is its counterpart: create the
	// file or empty an existing one.
	if (access != GENERIC_WRITE || share != FILE_SHARE_READ || disposition != CREATE_ALWAYS ||
	    flags != FILE_ATTRIBUTE_NORMAL) {
		set_error(ERROR_INVALID_PARAMETER);
		return INVALID_HANDLE_VALUE;
	}
	fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0) {
		set_error(ERROR_ACCESS_DENIED);
		return INVALID_HANDLE_VALUE;
	}
	pthread_mutex_lock(&g_lock);
	o = new_object(K_FILE, NULL);
	o->fd = fd;
	handle = new_handle(o);
	pthread_mutex_unlock(&g_lock);
	set_error(0);
	return handle;
}

BOOL WriteFile(HANDLE file, const void *data, DWORD size, DWORD *written, LPVOID)
{
	object *o;
	ssize_t done;

	pthread_mutex_lock(&g_lock);
	o = object_of(file, K_FILE);
	pthread_mutex_unlock(&g_lock);
	if (o == NULL)
		return FALSE;
	// Leaves out a final newline because log_line adds its own; the file still gets all bytes.
	log_line("write %.*s", (int)(size > 0 && ((const char *)data)[size - 1] == '\n' ? size - 1 : size),
		 (const char *)data);
	done = write(o->fd, data, size);
	if (written != NULL)
		*written = done < 0 ? 0 : (DWORD)done;
	// A short write counts as failure, though written tells how much went out.
	return done == (ssize_t)size;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER *frequency)
{
	if (fault("qpf-zero")) {
		frequency->QuadPart = 0;
		return FALSE;
	}
	// One tick is one nanosecond, matching now_ns, which QueryPerformanceCounter returns.
	frequency->QuadPart = 1000000000LL;
	return TRUE;
}

BOOL QueryPerformanceCounter(LARGE_INTEGER *counter)
{
	/* Reads come in pairs, one pair per measurement; a played duration
	 * replaces the real one of its pair. */
	int read = g_counter_reads++;
	LONGLONG now = now_ns();

	if (read % 2 == 0) {
		g_counter_start = now;
	} else if (read / 2 < 3 && g_counter_ms[read / 2] >= 0) {
		// Reads 2 and 3 form the second pair, so 3 / 2 = 1 picks entry 1. A setting of 12.5 there
		// returns the start plus 12500000 ticks, whatever time really passed.
		now = g_counter_start + (LONGLONG)(g_counter_ms[read / 2] * 1000000.0 + 0.5);
	}
	counter->QuadPart = now;
	return TRUE;
}

DWORD GetLastError()
{
	log_line("last-error %u", t_last_error);
	return t_last_error;
}

int wsprintfA(LPSTR buffer, LPCSTR format, ...)
{
	va_list args;
	int length;

	/* wsprintfA writes at most 1024 characters and the terminating zero. */
	va_start(args, format);
	// The size of 1025 includes the terminating zero. vsnprintf returns the length the full text
	// would have had, so 1500 is cut to 1024 below to match what was written.
	length = vsnprintf(buffer, 1025, format, args);
	va_end(args);
	return length > 1024 ? 1024 : length;
}

int main()
{
	const char *command_line = getenv("LAYER_COMMAND_LINE");
	const char *counter = getenv("LAYER_COUNTER_MS");
	const char *divisor = getenv("LAYER_WAIT_DIVISOR");
	const char *log_path = getenv("LAYER_LOG");
	pthread_condattr_t attributes;

	check_fault_names();
	pthread_condattr_init(&attributes);
	pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
	pthread_cond_init(&g_changed, &attributes);
	if (divisor != NULL && atoi(divisor) > 0)
		g_wait_divisor = atoi(divisor);
	// For "5,-,7.5" the entries become 5, -1 and 7.5: strtod stops at the comma and '-' leaves the
	// default. A shorter list leaves the remaining entries real.
	for (int i = 0; counter != NULL && i < 3; i++) {
		if (*counter != '-')
			g_counter_ms[i] = strtod(counter, NULL);
		counter = strchr(counter, ',');
		if (counter != NULL)
			counter++;
	}
	if (log_path != NULL)
		g_log = fopen(log_path, "a");

	// The number stays 0 from static storage, which marks the first process: ExitProcess then ends
	// the whole program instead of jumping back.
	process *proc = &g_processes[g_process_count++];
	snprintf(proc->command_line, sizeof(proc->command_line), "%s",
		 command_line != NULL ? command_line : "C:\\dravlet\\dravlet.exe");
	pthread_mutex_lock(&g_lock);
	t_process = proc;
	proc->object = new_object(K_PROCESS, NULL);
	proc->main_thread = new_thread_object(proc);
	t_self = proc->main_thread;
	pthread_mutex_unlock(&g_lock);
	mainCRTStartup();
	return 255; /* not reached: the checker ends in ExitProcess */
}
