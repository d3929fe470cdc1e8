/*
 * dravlet: cross-process checks (catalogue 22 to 24) and child mode.
 *
 * The parent holds a named mutex, starts this executable again with its own
 * process id and "--child", and hands the mutex over; the child answers
 * through a named event, a named semaphore and its exit status. Nothing
 * leans on a pause: the child tries the mutex before it sets the ready
 * event, and the parent releases the mutex as soon as that event comes.
 *
 * The three names begin as every run's do and end in the parent's process
 * id ("Local\\dravlet_m-1234"): runs side by side in one session, or an object
 * of the bare name held by another program, never meet a run's objects.
 */
#include "result_log.h"

/* "<stem>-<parent's process id>": the stem, a hyphen, 10 digits at most and the zero. */
enum { NAME_SIZE = sizeof(k_object_ready) + 1 + 10 };
static_assert(sizeof(k_object_mutex) <= sizeof(k_object_ready) && sizeof(k_object_semaphore) <= sizeof(k_object_ready),
	      "the ready event's stem is the longest");
static char g_mutex_name[NAME_SIZE];
static char g_sem_name[NAME_SIZE];
static char g_ready_name[NAME_SIZE];

/*
 * How long either side waits for the other. A child starts as a new process,
 * which on a starved machine takes long (under Wine, held to 5 % of one
 * processor, over 5 s): while the child is alive and not yet ready it is
 * slow, not broken, and the parent waits for its word or its end, whichever
 * comes first, for up to a minute. A child that cannot open the objects
 * ends at once and is judged at once.
 */
enum { CHILD_WAIT_MS = 60000 };

/* Child exit statuses. */
enum {
	CHILD_OK = 0,
	CHILD_MUTEX_NOT_ACQUIRED = 1,
	CHILD_OPEN_FAILED = 2,
	CHILD_MUTEX_LOOKED_FREE = 3,
};

/* The switch's length, without its zero. */
enum { SWITCH_LENGTH = sizeof(k_child_switch) - 1 };
/* The largest command line: quotes, a path of 259, a blank, an id of 10
 * digits, a blank, the switch and the terminating zero. */
enum { COMMAND_LINE_SIZE = 2 + (MAX_PATH - 1) + 1 + 10 + 1 + SWITCH_LENGTH + 1 };

static void format_names(DWORD parent)
{
	wsprintfA(g_mutex_name, "%s-%u", k_object_mutex, parent);
	wsprintfA(g_sem_name, "%s-%u", k_object_semaphore, parent);
	wsprintfA(g_ready_name, "%s-%u", k_object_ready, parent);
}

/*
 * Formats the child's command line, "\"<module path>\" <parent id> --child",
 * into command_line and leaves the module path in path.
 */
static void format_child_command_line(char path[MAX_PATH], char command_line[COMMAND_LINE_SIZE], DWORD parent)
{
	path[0] = '\0'; /* an unreadable path stays empty and the spawn fails */
	GetModuleFileNameA(NULL, path, MAX_PATH);
	/* Some implementations fill the whole buffer without a terminating zero
	 * when the path is too long; cut it at 259 characters so that neither the
	 * path nor the command line can overrun. */
	path[MAX_PATH - 1] = '\0';
	wsprintfA(command_line, "\"%s\" %u %s", path, parent, k_child_switch);
}

/*
 * The parent's process id from the child's command line, which ends in
 * " <id> --child"; false when it holds none (the child was started by hand).
 */
static bool parent_from_command_line(DWORD *parent)
{
	const char *command_line = GetCommandLineA();
	size_t end = strlen(command_line) - SWITCH_LENGTH; /* child mode: it ends in the switch */
	size_t start;
	unsigned long long id = 0;

	if (end < 3 || command_line[end - 1] != ' ')
		return false;
	start = end - 1;
	while (start > 0 && command_line[start - 1] >= '0' && command_line[start - 1] <= '9')
		start--;
	/* A word of its own, of 1 to 10 digits, that fits in 32 bits. */
	if (start == end - 1 || end - 1 - start > 10 || start == 0 || command_line[start - 1] != ' ')
		return false;
	for (size_t i = start; i < end - 1; i++)
		id = id * 10 + (unsigned)(command_line[i] - '0');
	if (id > 0xFFFFFFFFull)
		return false;
	*parent = (DWORD)id;
	return true;
}

/* Whether object came (signaled) before the child's end, within CHILD_WAIT_MS;
 * at its end it is asked once more, as it may have come with the end. */
static bool before_child_end(HANDLE object, HANDLE process)
{
	HANDLE both[2] = {object, process};
	DWORD got = WaitForMultipleObjects(2, both, FALSE, CHILD_WAIT_MS);

	if (got == WAIT_OBJECT_0 + 1)
		return WaitForSingleObject(object, 0) == WAIT_OBJECT_0;
	return got == WAIT_OBJECT_0;
}

static void judge_child(HANDLE mutex, HANDLE sem, HANDLE ready, HANDLE process)
{
	DWORD child_status = 255; /* stays when the status cannot be read */
	bool sem_signaled;

	record_result(k_check_xproc_child_opened_objects, before_child_end(ready, process));
	/* The child made its trial wait before it said it was ready: the mutex
	 * can go at once, however long the child then takes. */
	ReleaseMutex(mutex);
	sem_signaled = before_child_end(sem, process);
	record_result(k_check_xproc_sem_signaled_by_child, sem_signaled);

	/* The timed checks that follow start only once the child is gone. The
	 * handoff is judged by what only a live child does: it releases the
	 * semaphore once it has taken and released the mutex. Its status alone
	 * proves nothing: some systems report 0 for a process that was killed. */
	WaitForSingleObject(process, CHILD_WAIT_MS);
	GetExitCodeProcess(process, &child_status);
	record_result(k_check_xproc_child_mutex_handoff, sem_signaled && child_status == CHILD_OK);
}

void check_xproc()
{
	DWORD self = GetCurrentProcessId();
	HANDLE mutex, sem, ready;
	char path[MAX_PATH];
	char command_line[COMMAND_LINE_SIZE];
	STARTUPINFOA startup = {};
	PROCESS_INFORMATION child = {};

	format_names(self);
	mutex = CreateMutexA(NULL, TRUE, g_mutex_name);
	sem = CreateSemaphoreA(NULL, 0, 1, g_sem_name);
	ready = CreateEventA(NULL, TRUE, FALSE, g_ready_name);
	format_child_command_line(path, command_line, self);
	startup.cb = sizeof(startup);
	if (CreateProcessA(path, command_line, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &child)) {
		judge_child(mutex, sem, ready, child.hProcess);
		CloseHandle(child.hProcess);
		CloseHandle(child.hThread);
	} else {
		record_spawn_failure(GetLastError());
	}

	CloseHandle(mutex);
	CloseHandle(sem);
	CloseHandle(ready);
}

[[noreturn]] void child_main()
{
	DWORD parent;
	DWORD trial;
	HANDLE mutex, sem, ready;

	/* Started by hand: there is no parent whose objects to open. */
	if (!parent_from_command_line(&parent))
		ExitProcess(CHILD_OPEN_FAILED);
	format_names(parent);
	mutex = OpenMutexA(SYNCHRONIZE, FALSE, g_mutex_name);
	sem = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, g_sem_name);
	ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, g_ready_name);

	/* Ending the process closes whatever was opened. */
	if (mutex == NULL || sem == NULL || ready == NULL)
		ExitProcess(CHILD_OPEN_FAILED);
	/* The trial wait comes first, while the parent is sure to hold the
	 * mutex (it releases it only once ready is set); ready is set either
	 * way, so the parent judges the opening alone by it. */
	trial = WaitForSingleObject(mutex, 100);
	SetEvent(ready);
	if (trial != WAIT_TIMEOUT)
		ExitProcess(CHILD_MUTEX_LOOKED_FREE);
	if (WaitForSingleObject(mutex, 5000) != WAIT_OBJECT_0)
		ExitProcess(CHILD_MUTEX_NOT_ACQUIRED);
	ReleaseMutex(mutex);
	ReleaseSemaphore(sem, 1, NULL);
	ExitProcess(CHILD_OK);
}
