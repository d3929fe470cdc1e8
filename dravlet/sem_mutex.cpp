/*
 * dravlet: semaphore and mutex checks (catalogue 1 to 8).
 */
#include "result_log.h"

/* Ends as the owner of the mutex it took, so that the mutex is abandoned. */
static DWORD WINAPI grab_and_abandon(LPVOID param)
{
	WaitForSingleObject((HANDLE)param, 5000);
	return 0;
}

static void check_semaphore()
{
	HANDLE sem = CreateSemaphoreA(NULL, 0, 3, NULL);
	LONG previous = -1; /* poison: a successful release must overwrite it */
	bool ok;

	record_result(k_check_sem_starts_empty, WaitForSingleObject(sem, 0) == WAIT_TIMEOUT);

	ok = ReleaseSemaphore(sem, 2, &previous) && previous == 0;
	record_result(k_check_sem_release_2, ok);

	/* && stops at the first unexpected result: the later waits are not made. */
	ok = WaitForSingleObject(sem, 0) == WAIT_OBJECT_0 &&
	     WaitForSingleObject(sem, 0) == WAIT_OBJECT_0 &&
	     WaitForSingleObject(sem, 0) == WAIT_TIMEOUT;
	record_result(k_check_sem_count_consumed, ok);

	/* The count is 0 here, so 4 passes the maximum of 3. */
	ok = !ReleaseSemaphore(sem, 4, NULL) && GetLastError() == ERROR_TOO_MANY_POSTS;
	record_result(k_check_sem_max_enforced, ok);

	CloseHandle(sem);
}

static void check_owned_mutex()
{
	HANDLE mutex = CreateMutexA(NULL, TRUE, NULL);
	bool ok;

	/* The owner takes it twice more: held three times afterwards. */
	ok = WaitForSingleObject(mutex, 0) == WAIT_OBJECT_0 &&
	     WaitForSingleObject(mutex, 0) == WAIT_OBJECT_0;
	record_result(k_check_mutex_recursive, ok);

	ok = ReleaseMutex(mutex) && ReleaseMutex(mutex) && ReleaseMutex(mutex);
	record_result(k_check_mutex_release_x3, ok);

	record_result(k_check_mutex_over_release_fails, !ReleaseMutex(mutex));

	CloseHandle(mutex);
}

static void check_abandoned_mutex()
{
	HANDLE mutex = CreateMutexA(NULL, FALSE, NULL);
	HANDLE worker = CreateThread(NULL, 0, grab_and_abandon, mutex, 0, NULL);
	bool worker_ended = WaitForSingleObject(worker, 5000) == WAIT_OBJECT_0;

	CloseHandle(worker);
	record_result(k_check_mutex_abandoned, WaitForSingleObject(mutex, 1000) == WAIT_ABANDONED);
	/* After an abandoned wait this thread owns the mutex. */
	ReleaseMutex(mutex);
	/* A worker still inside its wait keeps the mutex it waits on. */
	if (worker_ended)
		CloseHandle(mutex);
}

void check_sem_mutex()
{
	check_semaphore();
	check_owned_mutex();
	check_abandoned_mutex();
}
