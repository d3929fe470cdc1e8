/*
 * threads.cpp: threads and the APCs queued to them (queued here, run here
 * at a thread's start and for its alertable waits), child processes, and the
 * end of a process. Other rooms ask this one what they need of a thread or a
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

extern "C" void mainCRTStartup();

namespace layer {

const int MAX_APCS = 8;

/* A thread, and the APCs queued to it: queued by QueueUserAPC, run at its
 * start and by its alertable waits (run_queued_apcs). */
struct thread {
	object obj;
	struct process *proc; /* NULL: a thread of no process, as another program's */
	bool ended;
	PAPCFUNC apc_fn[MAX_APCS];
	ULONG_PTR apc_arg[MAX_APCS];
	int apcs;
	pthread_t pthread;
	LPTHREAD_START_ROUTINE start;
	LPVOID parameter;
};

struct process {
	object obj;
	char command_line[1100];
	thread *main_thread;
	jmp_buf exit_jump;
	int number; /* 0 for the first process */
	bool ended;
	DWORD exit_code;
};

thread_local thread *t_self;
thread_local process *t_process;

namespace {

thread g_threads[64];
process g_processes[4];
int g_processes_made;

/* Threads and processes stay until they have ended, whatever their handles;
 * their ends then let them go. */
bool let_go_if(object *o, bool ended)
{
	if (ended)
		unregister_object(o);
	return true;
}

bool thread_ended(object *o, const wait_entry &)
{
	return ((thread *)o)->ended;
}

/* A bounded join that ran out: what the thread uses stays open. */
void thread_wait_ran_out(object *o)
{
	if (!((thread *)o)->ended)
		account_join_ran_out((thread *)o);
}

bool thread_destroy(object *o)
{
	return let_go_if(o, ((thread *)o)->ended);
}

const object_ops k_thread_ops = {
	.kind = "thread",
	.signaled = thread_ended,
	.wait_ran_out = thread_wait_ran_out,
	.destroy = thread_destroy,
};

bool process_ended(object *o, const wait_entry &)
{
	return ((process *)o)->ended;
}

bool process_destroy(object *o)
{
	return let_go_if(o, ((process *)o)->ended);
}

const object_ops k_process_ops = {
	.kind = "process",
	.signaled = process_ended,
	.destroy = process_destroy,
};

void *thread_main(void *argument)
{
	thread *self = (thread *)argument;

	t_self = self;
	t_process = self->proc;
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
	proc->ended = true;
	release_handles_of(proc);
	end_thread(proc->main_thread);
	if (proc->obj.refs == 0)
		unregister_object(&proc->obj);
}

void *child_process_main(void *argument)
{
	process *proc = (process *)argument;

	t_self = proc->main_thread;
	t_process = proc;
	/* A starved machine: a new process gets its first slice that much later. */
	if (fault(FAULT_CHILD_STARTS_LATE))
		pause_ms(fault_value(FAULT_CHILD_STARTS_LATE));
	if (setjmp(proc->exit_jump) == 0)
		mainCRTStartup();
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

/* Lock held: the thread ends; mutexes it owns are abandoned. */
void end_thread(thread *t)
{
	t->ended = true;
	abandon_mutexes_of(t);
	if (t->obj.refs == 0)
		unregister_object(&t->obj);
	pthread_cond_broadcast(&g_changed);
}

thread *main_thread_of(process *proc)
{
	return proc->main_thread;
}

/* The creation order of a thread among threads, from 1. */
int serial_of(const thread *t)
{
	return t->obj.serial;
}

/* A process that a process of the checker started. */
bool is_child(const process *proc)
{
	return proc != NULL && proc->number > 0;
}

/* Its command line, as GetCommandLineA hands it out (writable, as Windows's is). */
char *command_line_of(process *proc)
{
	return proc->command_line;
}

/* Lock held. Runs the queued APCs of this thread with the lock released;
 * returns whether there were any. */
bool run_queued_apcs()
{
	thread *self = t_self;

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

/* A thread of a process other than its first: a worker. */
bool is_worker(const thread *t)
{
	return t != NULL && t->proc != NULL && t->proc->main_thread != t;
}

/* A thread as the log names it: "main" for a process's first thread. */
const char *who(const thread *t)
{
	if (t != NULL && t->proc != NULL && t->proc->main_thread == t)
		return "main";
	return describe(t != NULL ? &t->obj : NULL);
}

/* Lock held: a new process and its main thread, running command_line;
 * NULL when there is no room for one more. */
process *new_process(const char *command_line)
{
	process *proc = NEW_OBJECT(g_processes, &k_process_ops, NULL);

	proc->number = g_processes_made++;
	snprintf(proc->command_line, sizeof(proc->command_line), "%s", command_line);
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
	handle = new_handle(&t->obj);
	log_call("CreateThread -> %s", describe(&t->obj));
	start_detached(t, thread_main, t);
	pthread_mutex_unlock(&g_lock);
	return handle;
}

DWORD QueueUserAPC(PAPCFUNC function, HANDLE handle, ULONG_PTR parameter)
{
	object *o;

	pthread_mutex_lock(&g_lock);
	o = object_of(handle, &k_thread_ops);
	if (o != NULL && !fault(FAULT_APC_LOST) && ((thread *)o)->apcs < MAX_APCS) {
		thread *t = (thread *)o;
		t->apc_fn[t->apcs] = function;
		t->apc_arg[t->apcs] = parameter;
		t->apcs++;
		pthread_cond_broadcast(&g_changed);
	}
	log_call("QueueUserAPC %s -> %d", describe(o), o != NULL);
	pthread_mutex_unlock(&g_lock);
	return o != NULL;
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
	if (application == NULL || strcmp(application, k_module_path) != 0 || startup == NULL ||
	    startup->cb != sizeof(STARTUPINFOA)) {
		set_error(application != NULL && strcmp(application, k_module_path) != 0 ? ERROR_FILE_NOT_FOUND
											 : ERROR_INVALID_PARAMETER);
		return FALSE;
	}
	pthread_mutex_lock(&g_lock);
	proc = new_process(command_line);
	information->hProcess = new_handle(&proc->obj);
	information->hThread = new_handle(&proc->main_thread->obj);
	information->dwProcessId = process_id(proc);
	information->dwThreadId = 2000 + (DWORD)proc->main_thread->obj.serial;
	log_call("CreateProcessA -> %s", describe(&proc->obj));
	start_detached(proc->main_thread, child_process_main, proc);
	pthread_mutex_unlock(&g_lock);
	return TRUE;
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
		*status = ((process *)o)->ended ? ((process *)o)->exit_code : STILL_ACTIVE;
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
			Sleep(3000);
		pthread_mutex_lock(&g_lock);
		account_process_end(proc);
		end_process(proc, status);
		pthread_mutex_unlock(&g_lock);
		longjmp(proc->exit_jump, 1);
	}
	pthread_mutex_lock(&g_lock);
	account_process_end(proc);
	pthread_mutex_unlock(&g_lock);
	report_violations();
	fflush(NULL);
	_exit((int)status);
}
