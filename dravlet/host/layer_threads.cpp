/*
 * layer_threads.cpp: threads, child processes and the process's end, and the
 * layer's main(), which runs the checker as the first process.
 *
 * Threads are POSIX threads. A child "process" is a thread of its own that
 * runs mainCRTStartup with the child's command line and ends through
 * ExitProcess with its own exit status; named objects are shared by name
 * across these processes. When a process ends, the handle account reports
 * what it left open.
 *
 * Environment (read by the layer only, never by the checker):
 *   DRAVLET_FAULT=NAME[=VALUE][,...]  break the contract (layer_faults.cpp)
 *   LAYER_COMMAND_LINE=TEXT           the command line of the first process
 *   LAYER_COUNTER_MS=A,B,C            play the three measured durations in ms
 *                                     ("-" keeps one real)
 *   LAYER_WAIT_DIVISOR=N              divide waits of 1000 ms or more by N
 *   LAYER_LOG=PATH                    append a log of the run to PATH
 *   LAYER_LOG_CALLS=1                 log every call of the checker too
 *   LAYER_OLD_NAMES_HELD=1            another program holds objects of the
 *                                     bare names Local\dravlet_m, _s and _ready
 */
#include "layer_internal.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

extern "C" void mainCRTStartup();

namespace layer {

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_changed;
int g_closed_under_wait;
int g_closed_not_held;
int g_wait_divisor = 1;

thread_local object *t_self;
thread_local process *t_process;

namespace {

process g_processes[4];
int g_process_count;

void *thread_main(void *argument)
{
	object *self = (object *)argument;
	DWORD code;

	t_self = self;
	t_process = self->proc;
	/* A starved machine: the thread gets its first slice that much later. */
	if (fault("worker-starts-late"))
		pause_ms(fault_number("worker-starts-late"));
	/* As on Windows, a thread begins with the APCs queued before it ran. */
	pthread_mutex_lock(&g_lock);
	run_queued_apcs();
	pthread_mutex_unlock(&g_lock);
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
	release_handles_of(proc);
	end_thread(proc->main_thread, code);
}

void *child_process_main(void *argument)
{
	process *proc = (process *)argument;

	t_self = proc->main_thread;
	t_process = proc;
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
	pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
	pthread_create(&thread->pthread, &attributes, fn, argument);
	pthread_attr_destroy(&attributes);
}

/* The id a process is known by, as Windows gives one to each live process. */
DWORD process_id(const process *proc)
{
	return 1000 + (DWORD)proc->number;
}

/* Lock held: a new process object and its main thread, running command_line. */
process *new_process(const char *command_line)
{
	process *proc = &g_processes[g_process_count];

	proc->number = g_process_count++;
	snprintf(proc->command_line, sizeof(proc->command_line), "%s", command_line);
	proc->object = new_object(K_PROCESS, NULL);
	proc->main_thread = new_thread_object(proc);
	return proc;
}

/* Lock held: objects of the bare names that the checker's named objects
 * begin with, held by a thread of no process, as another program would. */
void hold_old_names()
{
	object *mutex = new_object(K_MUTEX, "Local\\dravlet_m");
	object *sem = new_object(K_SEM, "Local\\dravlet_s");
	object *ready = new_object(K_EVENT, "Local\\dravlet_ready");

	mutex->owner = new_thread_object(NULL);
	mutex->recursion = 1;
	sem->maximum = 1;
	ready->manual = true;
}

bool ended(const wait_entry &e)
{
	return e.o->ended;
}

DWORD nothing_to_take(const wait_entry &)
{
	return 0;
}

} /* namespace */

/* Threads and processes are signaled once they have ended; a wait takes nothing. */
const wait_rules k_ended_rules = {ended, nothing_to_take, NULL};

/* Lock held. */
object *new_thread_object(process *proc)
{
	object *thread = new_object(K_THREAD, NULL);

	thread->proc = proc;
	return thread;
}

/* Lock held: the thread ends; mutexes it owns are abandoned. */
void end_thread(object *thread, DWORD code)
{
	thread->ended = true;
	thread->exit_code = code;
	abandon_mutexes_of(thread);
	if (thread->refs == 0)
		thread->type = K_FREE;
	pthread_cond_broadcast(&g_changed);
}

} /* namespace layer */

using namespace layer;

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
	log_call("CreateThread -> %s", describe(thread));
	start_detached(thread, thread_main, thread);
	pthread_mutex_unlock(&g_lock);
	return handle;
}

BOOL CreateProcessA(LPCSTR application, LPSTR command_line, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL,
		    DWORD, LPVOID, LPCSTR, STARTUPINFOA *startup, PROCESS_INFORMATION *information)
{
	process *proc;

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
	if (g_process_count == (int)(sizeof(g_processes) / sizeof(g_processes[0]))) {
		pthread_mutex_unlock(&g_lock);
		set_error(ERROR_INVALID_PARAMETER);
		return FALSE;
	}
	proc = new_process(command_line);
	information->hProcess = new_handle(proc->object);
	information->hThread = new_handle(proc->main_thread);
	information->dwProcessId = process_id(proc);
	information->dwThreadId = 2000 + (DWORD)proc->main_thread->serial;
	log_call("CreateProcessA -> %s", describe(proc->object));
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
	o = object_of(handle, K_PROCESS);
	if (o != NULL)
		*status = o->ended ? o->exit_code : STILL_ACTIVE;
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
		if (fault("child-exit-delayed"))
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
	if (g_closed_under_wait > 0)
		fprintf(stderr, "win32 layer: %d handle(s) closed under a pending wait\n", g_closed_under_wait);
	if (g_closed_not_held > 0)
		fprintf(stderr, "win32 layer: %d CloseHandle call(s) on a handle not held\n", g_closed_not_held);
	fflush(NULL);
	_exit((int)status);
}

int main()
{
	const char *command_line = getenv("LAYER_COMMAND_LINE");
	const char *divisor = getenv("LAYER_WAIT_DIVISOR");
	const char *calls = getenv("LAYER_LOG_CALLS");
	const char *old_names = getenv("LAYER_OLD_NAMES_HELD");
	pthread_condattr_t attributes;

	check_fault_names();
	pthread_condattr_init(&attributes);
	pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
	pthread_cond_init(&g_changed, &attributes);
	if (divisor != NULL && atoi(divisor) > 0)
		g_wait_divisor = atoi(divisor);
	read_counter_setting(getenv("LAYER_COUNTER_MS"));
	open_log(getenv("LAYER_LOG"), calls != NULL && strcmp(calls, "1") == 0);

	pthread_mutex_lock(&g_lock);
	if (old_names != NULL && strcmp(old_names, "1") == 0)
		hold_old_names();
	t_process = new_process(command_line != NULL ? command_line : k_module_path);
	t_self = t_process->main_thread;
	pthread_mutex_unlock(&g_lock);
	mainCRTStartup();
	return 255; /* not reached: the checker ends in ExitProcess */
}
