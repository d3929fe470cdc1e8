/*
 * layer_internal.h: what the rooms of the project's Win32 test layer share.
 *
 * The layer implements win32_layer.h on POSIX threads. As in Wine's server,
 * each kind of object has its own room with its calls and its wait rules:
 *   layer_handles.cpp    the object pool and its names, the handle table and
 *                        its account of every handle (who opened it, who
 *                        waits on it, what is left open when a process ends)
 *   layer_semaphore.cpp  semaphores
 *   layer_mutex.cpp      mutexes, and their abandonment
 *   layer_event.cpp      events: set, reset, pulse
 *   layer_waits.cpp      waits on one or several objects, alertable waits,
 *                        APCs; what a wait may take it asks the kind's rules
 *   layer_threads.cpp    threads and child processes, ExitProcess, main()
 *   layer_system.cpp     the result file, the counter, the command line, the
 *                        module path, the last error, Sleep and wsprintfA
 *   layer_faults.cpp     the fault table and the call log
 *
 * One lock (g_lock) and one condition variable (g_changed) guard every
 * object; a waiter re-checks its objects whenever anything changes.
 */
#pragma once

#include "win32_layer.h"

#include <pthread.h>
#include <setjmp.h>

namespace layer {

enum kind { K_FREE, K_SEM, K_MUTEX, K_EVENT, K_THREAD, K_PROCESS, K_FILE };

struct process;

/* The handles a thread has used, so that those of a thread that outlived its
 * bounded join can be told from forgotten ones. */
const int MAX_TOUCHED = 16;

struct object {
	kind type;
	int refs;
	int serial; /* creation order among objects of its kind, from 1 */
	char name[64];
	/* semaphore */
	LONG count, maximum;
	int releases;
	/* mutex */
	struct object *owner; /* a thread object */
	int recursion;
	bool abandoned;
	/* event (layer_event.cpp tells how pulses and tickets work) */
	bool manual, signaled;
	int waiters; /* waits pending on the event */
	unsigned pulse_gen;
	int pulse_tickets;
	unsigned one_wake_gen;
	int one_wake_tickets;
	int sets;
	/* thread and process */
	bool ended;
	DWORD exit_code;
	struct process *proc;
	PAPCFUNC apc_fn[8];
	ULONG_PTR apc_arg[8];
	int apcs;
	pthread_t pthread;
	LPTHREAD_START_ROUTINE start;
	LPVOID parameter;
	bool outlived_join;
	int touched_slot[MAX_TOUCHED];
	unsigned touched_serial[MAX_TOUCHED];
	int touched;
	/* file */
	int fd;
};

struct process {
	char command_line[1100];
	struct object *object;
	struct object *main_thread;
	jmp_buf exit_jump;
	int number; /* 0 for the first process */
};

/* One object of a wait, with what the object looked like when the wait began. */
struct wait_entry {
	object *o;
	DWORD timeout;              /* the wait's own limit, in ms, as the caller gave it */
	unsigned pulse_snapshot;    /* the event's pulse_gen */
	unsigned one_wake_snapshot; /* the event's one_wake_gen */
};

/* How a wait treats one kind of object, as a Wine server's object_ops do. */
struct wait_rules {
	/* Whether the wait could take the object now. */
	bool (*signaled)(const wait_entry &e);
	/* The wait takes the object; returns WAIT_ABANDONED for an abandoned
	 * mutex, else 0. */
	DWORD (*satisfied)(const wait_entry &e);
	/* Whether a wait on this object alone gives up at once, whatever the
	 * object's state (a fault); NULL: never. */
	bool (*gives_up)(const wait_entry &e);
};

/* One open handle and its account. */
struct handle_slot {
	struct object *target;
	struct process *owner;
	struct object *opener; /* the thread that opened it */
	unsigned serial;       /* which opening of this slot, for the touched lists */
	int opened_after;      /* result-file lines written when it was opened */
	int pending_waits;
	bool kept; /* a thread that outlived its bounded join uses it */
};

extern pthread_mutex_t g_lock;
extern pthread_cond_t g_changed;
extern int g_closed_under_wait;
extern int g_closed_not_held;
extern int g_wait_divisor;

extern thread_local object *t_self;
extern thread_local process *t_process;

/* layer_handles.cpp; every function here wants g_lock held, but for
 * unlock_with_handle, which releases it */
object *new_object(kind type, const char *name);
object *find_named(kind type, const char *name);
object *find_or_create(kind type, const char *name, bool *created);
HANDLE unlock_with_handle(object *o);
HANDLE new_handle(object *target);
handle_slot *slot_of(HANDLE handle);
object *object_of(HANDLE handle, kind type);
const char *describe(const object *o);
const char *who(const object *thread);
void account_join_ran_out(object *thread);
void account_process_end(process *proc);
void release_handles_of(process *proc);
object *each_object(int *next);

/* The wait rules of each kind (layer_semaphore.cpp, layer_mutex.cpp,
 * layer_event.cpp, layer_threads.cpp for threads and processes). */
extern const wait_rules k_semaphore_rules;
extern const wait_rules k_mutex_rules;
extern const wait_rules k_event_rules;
extern const wait_rules k_ended_rules;

/* layer_waits.cpp */
bool run_queued_apcs(); /* g_lock held */

/* layer_mutex.cpp */
void abandon_mutexes_of(object *thread); /* g_lock held */

/* layer_threads.cpp */
object *new_thread_object(process *proc); /* g_lock held */
void end_thread(object *thread, DWORD code); /* g_lock held */

/* layer_system.cpp */
extern const char k_module_path[]; /* where the checker's executable is */
void set_error(DWORD error);
void pause_ms(long milliseconds);
long long now_ns();
int lines_written();
void read_counter_setting(const char *played);

/* layer_faults.cpp */
const char *fault(const char *name);
long fault_number(const char *name);
void check_fault_names();
void open_log(const char *path, bool calls);
void log_line(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_call(const char *format, ...) __attribute__((format(printf, 1, 2)));

} /* namespace layer */
