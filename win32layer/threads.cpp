/*
 * threads.cpp: threads and the APCs queued to them (queued here, run here
 * at a thread's start and for its alertable waits), child processes, a
 * process's command line and id, and its end. Other rooms ask this one what they need of a thread or a
 * process, through the functions layer.h declares.
 *
 * Threads are POSIX threads. A child "process" is a thread of its own that
 * runs mainCRTStartup with the child's command line and ends through
 * ExitProcess with its own exit status; named objects are shared by name
 * across these processes. Threads and processes are signaled once they have
 * ended, and a wait takes nothing from them. When a process ends, the handle
 * account reports what it left open.
 */
#include "layer.h"

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The address sanitizer's, when the program is linked with it (a program
 * built with it may use a layer built without). */
extern "C" void __asan_poison_memory_region(void const volatile *at, size_t size) __attribute__((weak));

extern "C" void mainCRTStartup();

namespace layer {

/* What threads and processes begin with: both are signaled once they have
 * ended, and stay until then, whatever their handles. */
struct task {
	object obj;
	bool ended;
};

/* The APCs a thread can hold at once; QueueUserAPC refuses one more, as the
 * system does when it cannot queue. */
const int MAX_APCS = 8;

struct apc {
	PAPCFUNC fn;
	ULONG_PTR arg;
};

/* A thread: its queue of APCs (queued by QueueUserAPC, run at its start and
 * by its alertable waits, run_queued_apcs) and its handle account. */
struct thread {
	task head;
	struct process *proc; /* NULL: a thread of no process, as another program's */
	apc apcs[MAX_APCS];
	int queued;
	handle_account account;
	pthread_t pthread;
	LPTHREAD_START_ROUTINE start;
	LPVOID parameter;
};

struct process {
	task head;
	char *command_line; /* its row of g_command_lines */
	thread *main_thread;
	jmp_buf exit_jump;
	int number; /* 0 for the first process */
	DWORD exit_code;
};

thread_local thread *t_self;
thread_local process *t_process;
thread_local handle_account *t_account;
thread_local char t_who[24];

namespace {

thread g_threads[64];
process g_processes[4];
/* Each process's command line, after bytes poisoned under the address
 * sanitizer: a program that reads before the start of its line is caught
 * there, as it would fault on a line at the start of a page. */
const int LINE_GUARD = 16, LINE_SIZE = 1104;
alignas(16) char g_command_lines[4][LINE_GUARD + LINE_SIZE];
int g_processes_made;

bool task_ended(object *o, const wait_entry &)
{
	return ((task *)o)->ended;
}

/* Its last handle closed: it goes once it has ended, else its end lets it go. */
bool task_destroy(object *o)
{
	if (((task *)o)->ended)
		unregister_object(o);
	return true;
}

/* A bounded join that ran out: what the thread uses stays open. */
void thread_wait_ran_out(object *o)
{
	thread *t = (thread *)o;

	if (!t->head.ended)
		account_join_ran_out(&t->account, who(t));
}

const object_ops k_thread_ops = {
	.kind = "thread",
	.signaled = task_ended,
	.wait_ran_out = thread_wait_ran_out,
	.destroy = task_destroy,
};

const object_ops k_process_ops = {
	.kind = "process",
	.signaled = task_ended,
	.destroy = task_destroy,
};

void *thread_main(void *argument)
{
	thread *self = (thread *)argument;

	become(self);
	/* A starved machine: the thread gets its first slice that much later. */
	if (fault(FAULT_WORKER_STARTS_LATE))
		pause_ms(fault_value(FAULT_WORKER_STARTS_LATE));
	/* As on Windows, a thread begins with the APCs queued before it ran. */
	pthread_mutex_lock(&g_lock);
	run_queued_apcs();
	pthread_mutex_unlock(&g_lock);
	self->start(self->parameter);
	pthread_mutex_lock(&g_lock);
	end_thread(self);
	pthread_mutex_unlock(&g_lock);
	return NULL;
}

/* Lock held: the process ends with its main thread; its handles close. */
void end_process(process *proc, DWORD code)
{
	proc->exit_code = code;
	proc->head.ended = true;
	release_handles_of(proc);
	end_thread(proc->main_thread);
	if (proc->head.obj.refs == 0)
		unregister_object(&proc->head.obj);
}

void *child_process_main(void *argument)
{
	process *proc = (process *)argument;

	become(proc->main_thread);
	/* A starved machine: a new process gets its first slice that much later. */
	if (fault(FAULT_CHILD_STARTS_LATE))
		pause_ms(fault_value(FAULT_CHILD_STARTS_LATE));
	if (setjmp(proc->exit_jump) == 0) {
		/* Killed from outside before it did anything: it ends as if it had
		 * exited with 0, which is what some systems report. */
		if (fault(FAULT_CHILD_KILLED_AT_START)) {
			log_line("killed");
			ExitProcess(0);
		}
		mainCRTStartup();
	}
	/* ExitProcess jumped here after ending the process. */
	return NULL;
}

/* Lock held. Runs fn(argument) on a new detached thread. */
void start_detached(thread *t, void *(*fn)(void *), void *argument)
{
	pthread_attr_t attributes;

	pthread_attr_init(&attributes);
	pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
	pthread_create(&t->pthread, &attributes, fn, argument);
	pthread_attr_destroy(&attributes);
}

/* The id a process is known by, as Windows gives one to each live process. */
DWORD process_id(const process *proc)
{
	return 1000 + (DWORD)proc->number;
}

} /* namespace */

/* Lock held: a new thread object of proc (NULL: of no process, as another
 * program's), not started. */
thread *new_thread(process *proc)
{
	thread *t = NEW_OBJECT(g_threads, &k_thread_ops, NULL);

	t->proc = proc;
	return t;
}

/* The calling thread is t: what every room knows of it, set once as it starts. */
void become(thread *t)
{
	t_self = t;
	t_process = t->proc;
	t_account = &t->account;
	snprintf(t_who, sizeof(t_who), "%s", who(t));
}

/* Lock held: the thread ends; mutexes it owns are abandoned. */
void end_thread(thread *t)
{
	t->head.ended = true;
	abandon_mutexes_of(t, is_child(t->proc) && t->proc->head.ended);
	if (t->head.obj.refs == 0)
		unregister_object(&t->head.obj);
	pthread_cond_broadcast(&g_changed);
}

thread *main_thread_of(process *proc)
{
	return proc->main_thread;
}

/* A process that a process of the checker started. */
bool is_child(const process *proc)
{
	return proc != NULL && proc->number > 0;
}

/* Lock held. Runs the queued APCs of this thread with the lock released
 * (first_alone: the first, leaving the rest queued); returns whether there
 * were any. */
bool run_queued_apcs(bool first_alone)
{
	thread *self = t_self;

	if (self == NULL || self->queued == 0)
		return false;
	/* In the order they were queued, and those queued while these run after them. */
	while (self->queued > 0) {
		apc taken[MAX_APCS];
		int count = first_alone ? 1 : self->queued;
		memcpy(taken, self->apcs, sizeof(taken[0]) * count);
		self->queued -= count;
		memmove(self->apcs, self->apcs + count, sizeof(taken[0]) * self->queued);
		if (first_alone) {
			pthread_mutex_unlock(&g_lock);
			taken[0].fn(taken[0].arg);
			pthread_mutex_lock(&g_lock);
			return true;
		}
		pthread_mutex_unlock(&g_lock);
		for (int i = 0; i < count; i++)
			taken[i].fn(taken[i].arg);
		pthread_mutex_lock(&g_lock);
	}
	return true;
}

object *current_thread_object()
{
	return t_self != NULL ? &t_self->head.obj : NULL;
}

/* A thread of a process other than its first: a worker. */
bool is_worker(const thread *t)
{
	return t != NULL && t->proc != NULL && t->proc->main_thread != t;
}

void pause_before_wake()
{
	if (t_self != NULL && t_self->proc != NULL && !is_worker(t_self) && fault(FAULT_WAKER_PAUSES))
		pause_ms(fault_value(FAULT_WAKER_PAUSES));
}

/* A thread as the log names it: "main" for a process's first thread. */
const char *who(const thread *t)
{
	if (t != NULL && t->proc != NULL && t->proc->main_thread == t)
		return "main";
	return describe(t != NULL ? &t->head.obj : NULL);
}

/* Lock held: a new process and its main thread, running command_line;
 * NULL when there is no room for one more. */
process *new_process(const char *command_line)
{
	process *proc = NEW_OBJECT(g_processes, &k_process_ops, NULL);

	proc->number = g_processes_made++;
	proc->command_line = g_command_lines[proc - g_processes] + LINE_GUARD;
	if (__asan_poison_memory_region != NULL)
		__asan_poison_memory_region(proc->command_line - LINE_GUARD, LINE_GUARD);
	snprintf(proc->command_line, LINE_SIZE, "%s", command_line);
	proc->main_thread = new_thread(proc);
	return proc;
}

} /* namespace layer */

using namespace layer;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, size_t, LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD,
		    DWORD *)
{
	HANDLE handle;
	thread *t;

	pthread_mutex_lock(&g_lock);
	t = new_thread(t_process);
	t->start = start;
	t->parameter = parameter;
	handle = new_handle(&t->head.obj);
	log_call("CreateThread -> %s", describe(&t->head.obj));
	start_detached(t, thread_main, t);
	pthread_mutex_unlock(&g_lock);
	return handle;
}

DWORD QueueUserAPC(PAPCFUNC function, HANDLE handle, ULONG_PTR parameter)
{
	object *o;
	bool queued = false;

	pthread_mutex_lock(&g_lock);
	o = handle == GetCurrentThread() ? current_thread_object() : object_of(handle, &k_thread_ops);
	if (o != NULL) {
		thread *t = (thread *)o;
		if (fault(FAULT_APC_LOST)) {
			queued = true; /* said, and lost */
		} else if (t->queued == MAX_APCS) {
			set_error(ERROR_NOT_ENOUGH_MEMORY);
		} else {
			t->apcs[t->queued++] = apc{function, parameter};
			pthread_cond_broadcast(&g_changed);
			queued = true;
		}
	}
	log_call("QueueUserAPC %s -> %d", describe(o), queued);
	pthread_mutex_unlock(&g_lock);
	return queued;
}

BOOL CreateProcessA(LPCSTR application, LPSTR command_line, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL,
		    DWORD, LPVOID, LPCSTR, STARTUPINFOA *startup, PROCESS_INFORMATION *information)
{
	process *proc;

	log_line("spawn %s", command_line);
	if (fault(FAULT_SPAWN_FAILS)) {
		set_error((DWORD)fault_value(FAULT_SPAWN_FAILS));
		return FALSE;
	}
	if (application == NULL || strcmp(application, g_program.module_path) != 0 || startup == NULL ||
	    startup->cb != sizeof(STARTUPINFOA)) {
		set_error(application != NULL && strcmp(application, g_program.module_path) != 0 ? ERROR_FILE_NOT_FOUND
											 : ERROR_INVALID_PARAMETER);
		return FALSE;
	}
	pthread_mutex_lock(&g_lock);
	proc = new_process(command_line);
	information->hProcess = new_handle(&proc->head.obj);
	information->hThread = new_handle(&proc->main_thread->head.obj);
	information->dwProcessId = process_id(proc);
	information->dwThreadId = 2000 + (DWORD)proc->main_thread->head.obj.serial;
	log_call("CreateProcessA -> %s", describe(&proc->head.obj));
	start_detached(proc->main_thread, child_process_main, proc);
	pthread_mutex_unlock(&g_lock);
	return TRUE;
}

/* The handle that stands for the calling thread, as Windows's (-2): not a
 * handle of the table, and never closed. */
HANDLE GetCurrentThread()
{
	return (HANDLE)(intptr_t)-2;
}

/* The process's command line, writable, as Windows's is. */
LPSTR GetCommandLineA()
{
	log_call("GetCommandLineA");
	return t_process->command_line;
}

DWORD GetCurrentProcessId()
{
	log_call("GetCurrentProcessId");
	return process_id(t_process);
}

BOOL GetExitCodeProcess(HANDLE handle, DWORD *status)
{
	object *o;

	pthread_mutex_lock(&g_lock);
	o = object_of(handle, &k_process_ops);
	if (o != NULL)
		*status = ((process *)o)->head.ended ? ((process *)o)->exit_code : STILL_ACTIVE;
	log_call("GetExitCodeProcess %s -> %d", describe(o), o != NULL);
	pthread_mutex_unlock(&g_lock);
	return o != NULL;
}

void ExitProcess(UINT status)
{
	process *proc = t_process;

	log_line("exit %u", status);
	if (proc->number > 0) {
		/* Some process ends linger; the parent then reads STILL_ACTIVE. */
		if (fault(FAULT_CHILD_EXIT_DELAYED))
			pause_ms(3000);
		pthread_mutex_lock(&g_lock);
		account_process_end(proc, is_child(proc));
		end_process(proc, status);
		pthread_mutex_unlock(&g_lock);
		longjmp(proc->exit_jump, 1);
	}
	pthread_mutex_lock(&g_lock);
	account_process_end(proc, is_child(proc));
	pthread_mutex_unlock(&g_lock);
	report_violations();
	fflush(NULL);
	_exit((int)status);
}
