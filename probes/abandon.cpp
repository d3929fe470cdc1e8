/*
 * dravlet-probes: abandoned mutexes (catalogue probes 7 and 8), and the
 * child's side of the second.
 *
 * A mutex whose owner ends without releasing it is abandoned: the next wait
 * that takes it says so, through a wait on several objects as
 * WAIT_ABANDONED_0 plus its index, and leaves the waiter its owner (who
 * alone can release it, once). The owner is a worker thread that ends, and
 * then a child process: the same program started again with the parent's
 * process id and the child's switch, which takes the named mutex and exits
 * owning it. The parent judges once the child has ended, by its status and
 * what its wait then finds; nothing leans on a pause.
 *
 * The mutex's name begins as every run's does and ends in the parent's
 * process id, as the checker's do, so that runs side by side never meet.
 */
#include "probes.h"

/* How long either side waits for the other: a new process on a starved
 * machine takes long to start (the checker's cross-process checks wait as
 * long), a thread less. */
enum { CHILD_WAIT_MS = 60000, WORKER_WAIT_MS = 30000, TAKE_MS = 5000 };

/* The child's exit statuses: it took the mutex and ends owning it; its
 * command line names no parent; the parent's mutex cannot be opened; it
 * could not take it. */
enum { CHILD_OWNS = 0, CHILD_NO_PARENT = 2, CHILD_NOT_OPENED = 3, CHILD_NOT_TAKEN = 4 };

/* "<stem>-<id>": the stem, a hyphen, 10 digits at most, the zero. */
enum { NAME_SIZE = sizeof(k_object_probe_mutex) + 1 + 10 };
static char g_mutex_name[NAME_SIZE];

/* What the worker's wait on the mutex returned. */
static volatile DWORD g_taken = WAIT_POISON;

/* Takes the mutex and ends owning it. */
static DWORD WINAPI take_and_end(LPVOID param)
{
	g_taken = WaitForSingleObject((HANDLE)param, TAKE_MS);
	return 0;
}

/* The mutex, abandoned: taken through a wait-any as its second object, and
 * then owned (its release succeeds once, and only once). */
static bool taken_abandoned(HANDLE mutex)
{
	HANDLE never = CreateEventA(NULL, TRUE, FALSE, NULL);
	HANDLE both[2] = {never, mutex};
	bool ok = WaitForMultipleObjects(2, both, FALSE, TAKE_MS) == WAIT_ABANDONED_0 + 1 && ReleaseMutex(mutex) &&
		  !ReleaseMutex(mutex);

	CloseHandle(never);
	return ok;
}

static void probe_abandoned_any_index()
{
	HANDLE mutex = CreateMutexA(NULL, FALSE, NULL);
	HANDLE worker = CreateThread(NULL, 0, take_and_end, mutex, 0, NULL);
	bool ended = WaitForSingleObject(worker, WORKER_WAIT_MS) == WAIT_OBJECT_0;
	verdict seen = UNPROVED;

	/* A worker that has not ended has abandoned nothing yet. */
	if (ended)
		seen = g_taken == WAIT_OBJECT_0 && taken_abandoned(mutex) ? PASSED : FAILED;
	record_verdict(k_probe_mutex_abandoned_any_index, seen);
	CloseHandle(worker);
	/* A worker still inside its wait keeps the mutex it waits on. */
	if (ended)
		CloseHandle(mutex);
}

/* The child ended owning the mutex: the mutex, waited on alone, is
 * abandoned and then owned. */
static verdict judge_child(HANDLE mutex, HANDLE process)
{
	DWORD status = WAIT_POISON; /* stays when the status cannot be read */

	if (WaitForSingleObject(process, CHILD_WAIT_MS) != WAIT_OBJECT_0)
		return UNPROVED; /* alive, or slow: nothing abandoned yet */
	GetExitCodeProcess(process, &status);
	if (status != CHILD_OWNS)
		return FAILED; /* it died, or could not take the mutex */
	return WaitForSingleObject(mutex, TAKE_MS) == WAIT_ABANDONED && ReleaseMutex(mutex) ? PASSED : FAILED;
}

static void probe_abandoned_by_process()
{
	char path[MAX_PATH];
	char line[2 + MAX_PATH + 1 + 10 + 1 + sizeof(k_child_switch)];
	STARTUPINFOA startup = {};
	PROCESS_INFORMATION child = {};
	HANDLE mutex;

	wsprintfA(g_mutex_name, "%s-%u", k_object_probe_mutex, GetCurrentProcessId());
	mutex = CreateMutexA(NULL, FALSE, g_mutex_name);
	path[0] = '\0'; /* an unreadable path stays empty and the spawn fails */
	GetModuleFileNameA(NULL, path, MAX_PATH);
	path[MAX_PATH - 1] = '\0';
	wsprintfA(line, "\"%s\" %u %s", path, GetCurrentProcessId(), k_child_switch);
	startup.cb = sizeof(startup);
	if (CreateProcessA(path, line, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &child)) {
		record_verdict(k_probe_mutex_abandoned_by_process, judge_child(mutex, child.hProcess));
		CloseHandle(child.hProcess);
		CloseHandle(child.hThread);
	} else {
		record_result(k_probe_mutex_abandoned_by_process, false);
	}
	CloseHandle(mutex);
}

void probe_abandon()
{
	probe_abandoned_any_index();
	probe_abandoned_by_process();
}

/* The parent's id: the word of 1 to 10 digits right before the switch,
 * below 2^32, with a blank before it; 0 for a command line without one
 * (started by hand). */
static DWORD parent_id()
{
	const char *line = GetCommandLineA();
	const char *end = line + strlen(line) - (sizeof(k_child_switch) - 1);
	const char *digits;
	unsigned long long id = 0;

	if (end == line || *--end != ' ')
		return 0;
	digits = end;
	while (digits > line && digits[-1] >= '0' && digits[-1] <= '9')
		digits--;
	if (digits == end || end - digits > 10 || digits == line || digits[-1] != ' ')
		return 0;
	for (const char *p = digits; p < end; p++)
		id = id * 10 + (unsigned)(*p - '0');
	return id > 0xFFFFFFFFull ? 0 : (DWORD)id;
}

[[noreturn]] void probes_child_main()
{
	DWORD parent = parent_id();
	HANDLE mutex;

	if (parent == 0)
		ExitProcess(CHILD_NO_PARENT);
	wsprintfA(g_mutex_name, "%s-%u", k_object_probe_mutex, parent);
	mutex = OpenMutexA(SYNCHRONIZE, FALSE, g_mutex_name);
	if (mutex == NULL)
		ExitProcess(CHILD_NOT_OPENED);
	if (WaitForSingleObject(mutex, TAKE_MS) != WAIT_OBJECT_0)
		ExitProcess(CHILD_NOT_TAKEN);
	/* Ends owning the mutex: the process's end abandons it. */
	ExitProcess(CHILD_OWNS);
}
