/*
 * layer.h: what the rooms of the Win32 test layer share.
 *
 * As in Wine's server, every object starts with a common head whose ops say
 * how its kind behaves: whether a wait could take it, what taking it does,
 * how it is named in the log and what closing its last handle does. Each
 * kind's own fields live in its own struct in its own room; nothing outside
 * a kind's room looks at them, and nothing switches on the kind.
 *
 *   handles.cpp    the object registry and its names, the handle table and
 *                  its account of every handle, CloseHandle
 *   semaphore.cpp  semaphores          mutex.cpp   mutexes, abandonment
 *   event.cpp      events: set, reset, pulse
 *   timer.cpp      waitable timers
 *   waits.cpp      waits on one or several objects, alertable waits, a
 *                  signal and a wait in one call
 *   locks.cpp      slim reader/writer locks, critical sections and
 *                  condition variables, which live in the program's memory
 *   address.cpp    waits on an address's value and their wakes
 *   threads.cpp    threads and the APCs queued to them, child processes,
 *                  the command line, ExitProcess; what other rooms need of
 *                  a thread or a process, they ask of this one
 *   system.cpp     the result file, the counter, the check the checker
 *                  records next, the module path, the last error, Sleep,
 *                  wsprintfA
 *   clock.cpp      the monotonic clock and pauses
 *   faults.cpp     the ways to break the contract, read once at start
 *   call_log.cpp   the log of the run
 *   settings.cpp   main() and the layer's settings, read once at start
 *
 * One lock (g_lock) and one condition variable (g_changed) guard every
 * object; a waiter looks at its objects again whenever anything changes.
 */
#pragma once

#include <layer_program.h>
#include <windows.h>

#include <pthread.h>
#include <stddef.h>

namespace layer {

struct object;
struct wait_entry;

/* The operations a kind leaves out (handles.cpp): never signaled, takes
 * nothing, never gives up, notes nothing, nothing ran out, describes nothing,
 * and forgotten when its last handle closes. */
bool never_signaled(object *o, const wait_entry &e);
DWORD takes_nothing(object *o, const wait_entry &e);
bool never_gives_up(object *o, const wait_entry &e);
void notes_nothing(object *o, wait_entry &e);
void ends_nothing(object *o, const wait_entry &e);
void nothing_ran_out(object *o);
void describes_nothing(const object *o, char *text, size_t size);
bool forget_object(object *o);
bool cannot_signal(object *o);
bool signaled_now(object *o, const wait_entry &e);
void leaves_as_is(object *o, const wait_entry &e);
long long never_changes(object *o);

/* How one kind of object behaves, as a Wine server's object_ops. A kind's
 * table names the operations it has (designated initializers); each one it
 * leaves out is the default above, so that no caller checks for a missing
 * operation. */
struct object_ops {
	const char *kind; /* "sem", "mutex", "event", "thread", "process", "file" */
	/* Whether the wait could take the object now. */
	bool (*signaled)(object *o, const wait_entry &e) = never_signaled;
	/* The wait takes it; returns WAIT_ABANDONED for an abandoned mutex, else 0. */
	DWORD (*satisfied)(object *o, const wait_entry &e) = takes_nothing;
	/* Whether a wait on this object alone gives up at once, whatever its state. */
	bool (*gives_up)(object *o, const wait_entry &e) = never_gives_up;
	/* A wait begins or ends on the object; the kind notes what it needs in the entry. */
	void (*wait_begins)(object *o, wait_entry &e) = notes_nothing;
	void (*wait_ends)(object *o, const wait_entry &e) = ends_nothing;
	/* A wait on the object ran out of time. */
	void (*wait_ran_out)(object *o) = nothing_ran_out;
	/* Appends what the log says of the object beyond "kind#serial" ("(auto)"). */
	void (*describe)(const object *o, char *text, size_t size) = describes_nothing;
	/* Its last handle closed: returns whether that went cleanly. An object
	 * whose kind keeps it (a thread that still runs) stays registered. */
	bool (*destroy)(object *o) = forget_object;
	/* SignalObjectAndWait's signal: what a set, a release by one or a
	 * mutex's release does; false with the last error set when it cannot. */
	bool (*signal)(object *o) = cannot_signal;
	/* Whether the object was signaled at some time since the wait began
	 * (a wait-all that latches what it saw, a fault). */
	bool (*signaled_since)(object *o, const wait_entry &e) = signaled_now;
	/* A wait-all on it ran out; a fault may take what it found. */
	void (*wait_all_ran_out)(object *o, const wait_entry &e) = leaves_as_is;
	/* The layer's time (now_ns) at which the object changes by itself (a
	 * timer's due time), -1 for never: a wait on it wakes then to look. */
	long long (*changes_at)(object *o) = never_changes;
};

/* The head every object starts with. */
struct object {
	const object_ops *ops;
	int refs;   /* open handles */
	int serial; /* creation order among objects of its kind, from 1 */
	char name[64];
};

/* One object of a wait, with what its kind noted when the wait began. */
struct wait_entry {
	object *o;
	DWORD timeout;        /* the wait's own limit, in ms, as the caller gave it */
	bool wait_all;        /* one of a wait on all its objects */
	bool forced;          /* taken by a wait-all that gave up (a fault) */
	unsigned noted[3];    /* the kind's own notes (an event's pulse, one-wake and set counts) */
};

/* Threads and processes are threads.cpp's kinds: other rooms ask it what
 * they need of them. */
struct thread;
struct process;

/* What the handle account keeps of one thread, in the thread's own record
 * (threads.cpp): the handles it has used (the handle table's slots, each
 * with the opening it was), so that those of a thread that outlived its
 * bounded join can be told from forgotten ones. */
const int MAX_TOUCHED = 16;
struct handle_account {
	bool outlived_join;
	int touched_slot[MAX_TOUCHED];
	unsigned touched_serial[MAX_TOUCHED];
	int touched;
};

/* The layer's settings, read once at start (settings.cpp). */
struct settings {
	const char *command_line; /* of the first process */
	double counter_ms[3];     /* played durations of the measurements, -1: real */
	bool old_names_held;
};

extern const settings &g_settings;
extern pthread_mutex_t g_lock;
extern pthread_cond_t g_changed;
/* The calling thread, its process, its handle account, how the log names it
 * ("main", "thread#3") and its last error: set when it starts (threads.cpp
 * become()), so that every room knows them without asking threads.cpp. */
extern thread_local thread *t_self;
extern thread_local process *t_process;
extern thread_local handle_account *t_account;
extern thread_local char t_who[24];
extern thread_local DWORD t_last_error;
/* Lines written to the result file so far (system.cpp writes them). */
extern int g_lines_written;

inline void set_error(DWORD error)
{
	t_last_error = error;
}

/* handles.cpp; every function here wants g_lock held, but for
 * unlock_with_handle, which releases it */
void *new_object(void *pool, size_t size, int count, const object_ops *ops, const char *name);
/* A new object of a kind, from its pool (an array of its structs), named name
 * (NULL: no name); its own fields zero. */
#define NEW_OBJECT(pool, ops, name) \
	((decltype(&(pool)[0]))new_object((pool), sizeof((pool)[0]), sizeof(pool) / sizeof((pool)[0]), (ops), (name)))
void unregister_object(object *o);
object *find_named(const object_ops *ops, const char *name);
object *existing(const object_ops *ops, const char *name);
HANDLE unlock_with_handle(object *o);
HANDLE new_handle(object *target);
object *object_of(HANDLE handle, const object_ops *ops);
object *begin_wait_on(HANDLE handle);
void end_wait_on(HANDLE handle, object *o);
const char *describe(const object *o);
void account_join_ran_out(handle_account *account, const char *who);
void account_process_end(process *proc, bool child);
void release_handles_of(process *proc);
void report_violations();

/* semaphore.cpp, mutex.cpp, event.cpp: lock held */
object *new_semaphore(const char *name, LONG initial, LONG maximum);
object *new_mutex(const char *name, thread *owner);
/* The thread has ended (with its child process: process_ended). */
void abandon_mutexes_of(thread *t, bool process_ended);
object *new_event(const char *name, bool manual, bool signaled);

/* threads.cpp: lock held */
thread *new_thread(process *proc);
process *new_process(const char *command_line);
thread *main_thread_of(process *proc);
void become(thread *t);
void end_thread(thread *t);
bool is_worker(const thread *t);
/* A starved machine: the process's first thread kept off the processor
 * right before a wake of a condition variable or an address, when the
 * fault asks for it. */
void pause_before_wake();
bool is_child(const process *proc);
const char *who(const thread *t);
/* The thread's queued APCs, run with the lock released (the first alone,
 * where a fault says so); whether there were any. */
bool run_queued_apcs(bool first_alone = false);
/* The calling thread's object, for the handle that stands for it. */
object *current_thread_object();

/* waits.cpp: a worker's first wait begins late, where the fault says so
 * (lock not held). */
void begin_late();

/* system.cpp */
/* The check the checker records next, and its group, as its result lines
 * tell ("" once every check is recorded). */
const char *current_check();
const char *current_group();

/* clock.cpp */
void pause_ms(long milliseconds);
/* The layer's clock, in ns: the machine's monotonic one, times the scale. */
long long now_ns();
/* The machine's monotonic time at the layer's time ns. */
struct timespec real_time_of(long long ns);
void run_clock_faster(int times);

/* faults.cpp: the faults asked for, read once at start. Each is switched
 * where the behaviour it breaks lives; faults.cpp says what each does. */
enum fault_id {
#define LAYER_FAULT(id, name, takes) FAULT_##id,
#include "fault_list.h"
#undef LAYER_FAULT
	FAULT_COUNT
};
void read_faults(const char *asked);
bool fault(fault_id id);
long fault_value(fault_id id);

/* call_log.cpp */
void open_log(const char *path, bool calls);
void log_line(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_call(const char *format, ...) __attribute__((format(printf, 1, 2)));

} /* namespace layer */
