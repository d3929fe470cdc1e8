/*
 * dravlet: cross-process checks (catalogue 22 to 24) and child mode.
 *
 * The parent holds a named mutex, starts this executable again with
 * "--child" and hands the mutex over; the child answers through a named
 * event, a named semaphore and its exit status.
 */
#include "dravlet.h"

static const char k_mutex_name[] = "Local\\dravlet_m";
static const char k_sem_name[] = "Local\\dravlet_s";
static const char k_ready_name[] = "Local\\dravlet_ready";

/* Child exit statuses. */
enum {
	CHILD_OK = 0,
	CHILD_MUTEX_NOT_ACQUIRED = 1,
	CHILD_OPEN_FAILED = 2,
	CHILD_MUTEX_LOOKED_FREE = 3,
};

/*
 * Formats the child's command line, "\"<module path>\" --child", into
 * command_line (MAX_PATH + 10 bytes) and leaves the module path in path.
 */
static void format_child_command_line(char path[MAX_PATH], char command_line[MAX_PATH + 10])
{
	path[0] = '\0'; /* an unreadable path stays empty and the spawn fails */
	GetModuleFileNameA(NULL, path, MAX_PATH);
	/* Some implementations fill the whole buffer without a terminating zero
	 * when the path is too long; cut it at 259 characters so that neither the
	 * path nor the command line (2 + 259 + 1 + 7 + 1 bytes) can overrun. */
	path[MAX_PATH - 1] = '\0';
	wsprintfA(command_line, "\"%s\" --child", path);
}

static void judge_child(HANDLE mutex, HANDLE sem, HANDLE ready, HANDLE process)
{
	DWORD child_status = 255; /* stays when the status cannot be read */

	record_result("xproc-child-opened-objects", WaitForSingleObject(ready, 5000) == WAIT_OBJECT_0, 209);
	/* Still owning the mutex: covers the child's 100 ms trial wait, which
	 * starts right after it set the ready event. */
	Sleep(300);
	ReleaseMutex(mutex);
	record_result("xproc-sem-signaled-by-child", WaitForSingleObject(sem, 5000) == WAIT_OBJECT_0, 212);

	WaitForSingleObject(process, 5000);
	GetExitCodeProcess(process, &child_status);
	record_result("xproc-child-mutex-handoff", child_status == CHILD_OK, 215);
}

void check_xproc()
{
	HANDLE mutex = CreateMutexA(NULL, TRUE, k_mutex_name);
	HANDLE sem = CreateSemaphoreA(NULL, 0, 1, k_sem_name);
	HANDLE ready = CreateEventA(NULL, TRUE, FALSE, k_ready_name);
	char path[MAX_PATH];
	char command_line[MAX_PATH + 10];
	STARTUPINFOA startup = {};
	PROCESS_INFORMATION child = {};

	format_child_command_line(path, command_line);
	startup.cb = sizeof(startup);
	if (CreateProcessA(path, command_line, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &child)) {
		judge_child(mutex, sem, ready, child.hProcess);
		CloseHandle(child.hProcess);
		CloseHandle(child.hThread);
	} else {
		g_fail++;
		wsprintfA(buf, "FAIL xproc-spawn (lasterr %u)\n", GetLastError());
		emit();
	}

	CloseHandle(mutex);
	CloseHandle(sem);
	CloseHandle(ready);
}

[[noreturn]] void child_main()
{
	HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, k_mutex_name);
	HANDLE sem = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, k_sem_name);
	HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, k_ready_name);

	/* Ending the process closes whatever was opened. */
	if (mutex == NULL || sem == NULL || ready == NULL)
		ExitProcess(CHILD_OPEN_FAILED);
	SetEvent(ready);
	if (WaitForSingleObject(mutex, 100) != WAIT_TIMEOUT)
		ExitProcess(CHILD_MUTEX_LOOKED_FREE);
	if (WaitForSingleObject(mutex, 5000) != WAIT_OBJECT_0)
		ExitProcess(CHILD_MUTEX_NOT_ACQUIRED);
	ReleaseMutex(mutex);
	ReleaseSemaphore(sem, 1, NULL);
	ExitProcess(CHILD_OK);
}
