/*
 * dravlet-probes: abandoned mutexes (catalogue probes 7 and 8), and the
 * child's side of the second.
 *
 * A mutex whose owner ends without releasing it is abandoned: the next wait
 * that takes it says so, through a wait on several objects as
 * WAIT_ABANDONED_0 plus its index, and leaves the waiter its owner (who
 * alone can release it). The owner is a worker thread that ends, and then a
 * child process that ends: the same program started again with the
 * parent's process id and the child's switch, which takes the named mutex,
 * says so through a named event, and exits.
 *
 * The names begin as every run's do and end in the parent's process id, as
 * the checker's do, so that runs side by side never meet.
 */
#include "probes.h"

/* How long either side waits for the other: a new process on a starved
 * machine takes long to start (the checker's cross-process checks wait as
 * long), a thread less. */
enum { CHILD_WAIT_MS = 60000, WORKER_WAIT_MS = 30000, TAKE_MS = 5000 };

/* "<stem>-<id>": the longer stem, a hyphen, 10 digits at most, the zero. */
enum { NAME_SIZE = sizeof(k_object_probe_ready) + 1 + 10 };
static_assert(sizeof(k_object_probe_mutex) <= sizeof(k_object_probe_ready), "the ready event's stem is the longest");
static char g_mutex_name[NAME_SIZE];
static char g_ready_name[NAME_SIZE];

/* What the worker's wait on the mutex returned. */
static volatile DWORD g_taken = WAIT_POISON;

/* Takes the mutex and ends owning it. */
static DWORD WINAPI take_and_end(LPVOID param)
{
	g_taken = WaitForSingleObject((HANDLE)param, TAKE_MS);
	return 0;
}

static void name_objects(DWORD parent)
{
	wsprintfA(g_mutex_name, "%s-%u", k_object_probe_mutex, parent);
	wsprintfA(g_ready_name, "%s-%u", k_object_probe_ready, parent);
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

/* "\"<module path>\" <parent id> <switch>", the module path cut to MAX_PATH. */
static void child_command_line(char *path, char *line)
{
	path[0] = '\0'; /* an unreadable path stays empty and the spawn fails */
	GetModuleFileNameA(NULL, path, MAX_PATH);
	path[MAX_PATH - 1] = '\0';
	wsprintfA(line, "\"%s\" %u %s", path, GetCurrentProcessId(), k_child_switch);
}

/* The child ended after it said it holds the mutex: the mutex, waited on
 * alone, is abandoned and then owned. */
static verdict judge_child(HANDLE mutex, HANDLE ready, HANDLE process)
{
	HANDLE either[2] = {ready, process};
	DWORD status = 255; /* stays when the status cannot be read */
	bool said;

	said = WaitForMultipleObjects(2, either, FALSE, CHILD_WAIT_MS) != WAIT_TIMEOUT &&
	       WaitForSingleObject(ready, 0) == WAIT_OBJECT_0;
	if (WaitForSingleObject(process, CHILD_WAIT_MS) != WAIT_OBJECT_0)
		return UNPROVED; /* alive, or slow: nothing abandoned yet */
	GetExitCodeProcess(process, &status);
	if (!said || status != 0)
		return FAILED; /* it died, or could not take the mutex */
	return WaitForSingleObject(mutex, TAKE_MS) == WAIT_ABANDONED && ReleaseMutex(mutex) ? PASSED : FAILED;
}

static void probe_abandoned_by_process()
{
	char path[MAX_PATH];
	char line[2 + MAX_PATH + 1 + 10 + 1 + sizeof(k_child_switch)];
	STARTUPINFOA startup = {};
	PROCESS_INFORMATION child = {};
	HANDLE mutex, ready;

	name_objects(GetCurrentProcessId());
	mutex = CreateMutexA(NULL, FALSE, g_mutex_name);
	ready = CreateEventA(NULL, TRUE, FALSE, g_ready_name);
	child_command_line(path, line);
	startup.cb = sizeof(startup);
	if (CreateProcessA(path, line, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &child)) {
		record_verdict(k_probe_mutex_abandoned_by_process, judge_child(mutex, ready, child.hProcess));
		CloseHandle(child.hProcess);
		CloseHandle(child.hThread);
	} else {
		record_result(k_probe_mutex_abandoned_by_process, false);
	}
	CloseHandle(mutex);
	CloseHandle(ready);
}

void probe_abandon()
{
	probe_abandoned_any_index();
	probe_abandoned_by_process();
}

/* The parent's id: the last word of digits before the switch, 1 to 10 of
 * them, below 2^32; 0 for a command line without one (started by hand). */
static DWORD parent_id()
{
	const char *line = GetCommandLineA();
	size_t at = strlen(line) - (sizeof(k_child_switch) - 1);
	unsigned long long id = 0, scale = 1;
	int digits = 0;

	if (at < 2 || line[--at] != ' ')
		return 0;
	while (at > 0 && line[at - 1] >= '0' && line[at - 1] <= '9' && digits <= 10) {
		id += scale * (unsigned)(line[--at] - '0');
		scale *= 10;
		digits++;
	}
	if (digits == 0 || digits > 10 || at == 0 || line[at - 1] != ' ' || id > 0xFFFFFFFFull)
		return 0;
	return (DWORD)id;
}

[[noreturn]] void probes_child_main()
{
	DWORD parent = parent_id();
	HANDLE mutex, ready;

	if (parent == 0)
		ExitProcess(2);
	name_objects(parent);
	mutex = OpenMutexA(SYNCHRONIZE, FALSE, g_mutex_name);
	ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, g_ready_name);
	if (mutex == NULL || ready == NULL || WaitForSingleObject(mutex, TAKE_MS) != WAIT_OBJECT_0)
		ExitProcess(1);
	SetEvent(ready);
	/* Ends owning the mutex: the process's end abandons it. */
	ExitProcess(0);
}
