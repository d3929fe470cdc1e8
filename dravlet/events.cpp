/*
 * dravlet: event checks (catalogue 9 to 14): auto-reset, manual-reset and
 * pulsed events, judged from how many waiting workers were released.
 *
 * Where the main thread's act means nothing unless a worker waits already
 * (a set of an auto-reset event, a pulse), the worker first says it is about
 * to wait, and the main thread hears it (within 5000 ms) before its pause:
 * a worker that starts late, as on a starved machine, is not taken for a
 * broken layer.
 */
#include "result_log.h"

/* Workers released from their wait on g_ev; set to 0 only while no worker runs. */
static volatile LONG g_woken;

/*
 * Counts a successful wait on g_ev; a lost wake shows as a missing count.
 * ready, when given, is set right before the wait.
 */
static DWORD WINAPI wait_and_count(LPVOID ready)
{
	if (ready != NULL)
		SetEvent((HANDLE)ready);
	if (WaitForSingleObject(g_ev, 5000) == WAIT_OBJECT_0)
		InterlockedIncrement(&g_woken);
	return 0;
}

static HANDLE start_counter(HANDLE ready)
{
	return CreateThread(NULL, 0, wait_and_count, ready, 0, NULL);
}

/* Whether the worker said it is about to wait. Once it has, it no longer
 * touches its ready event, which may then be closed. */
static bool heard(HANDLE ready)
{
	return WaitForSingleObject(ready, 5000) == WAIT_OBJECT_0;
}

/* Joins both workers; true when both have ended. */
static bool join_both(HANDLE workers[2])
{
	return WaitForMultipleObjects(2, workers, TRUE, 5000) == WAIT_OBJECT_0;
}

static void check_auto_reset()
{
	HANDLE workers[2];
	HANDLE ready[2];
	bool was_heard[2];
	bool joined;

	/* A set that finds no waiter stays for the next one to come: the first
	 * set means nothing unless both workers wait already. */
	g_ev = CreateEventA(NULL, FALSE, FALSE, NULL);
	g_woken = 0;
	for (int i = 0; i < 2; i++) {
		ready[i] = CreateEventA(NULL, FALSE, FALSE, NULL);
		workers[i] = start_counter(ready[i]);
	}
	for (int i = 0; i < 2; i++)
		was_heard[i] = heard(ready[i]);
	Sleep(100); /* from saying so into the wait */
	SetEvent(g_ev);
	Sleep(100); /* the released worker counts */
	record_result(k_check_event_auto_single_wake, g_woken == 1);

	SetEvent(g_ev);
	joined = join_both(workers);
	record_result(k_check_event_auto_second_wake, g_woken == 2);

	for (int i = 0; i < 2; i++) {
		CloseHandle(workers[i]);
		/* A worker not heard may not have started yet. */
		if (joined || was_heard[i])
			CloseHandle(ready[i]);
	}
	/* A worker still waiting keeps its event. */
	if (joined)
		CloseHandle(g_ev);
}

/* Leaves g_ev open for the pulse; returns whether the workers ended. */
static bool check_manual_reset()
{
	HANDLE workers[2];
	bool joined;

	/* A set leaves a manual-reset event signaled: a late worker still finds
	 * it so, and the pause is all it needs. */
	g_ev = CreateEventA(NULL, TRUE, FALSE, NULL);
	g_woken = 0;
	workers[0] = start_counter(NULL);
	workers[1] = start_counter(NULL);
	Sleep(100); /* both workers reach their wait */
	SetEvent(g_ev);
	joined = join_both(workers);
	record_result(k_check_event_manual_broadcast, g_woken == 2);

	record_result(k_check_event_manual_stays_signaled, WaitForSingleObject(g_ev, 0) == WAIT_OBJECT_0);
	ResetEvent(g_ev);
	record_result(k_check_event_reset, WaitForSingleObject(g_ev, 0) == WAIT_TIMEOUT);

	CloseHandle(workers[0]);
	CloseHandle(workers[1]);
	return joined;
}

static void check_pulse(bool earlier_joined)
{
	HANDLE ready = CreateEventA(NULL, FALSE, FALSE, NULL);
	HANDLE worker;
	bool was_heard;
	bool joined;
	bool ok;

	g_woken = 0;
	worker = start_counter(ready);
	/* A pulse releases only a thread that waits already. */
	was_heard = heard(ready);
	Sleep(100); /* from saying so into the wait */
	PulseEvent(g_ev);
	joined = WaitForSingleObject(worker, 5000) == WAIT_OBJECT_0;

	ok = g_woken == 1 && WaitForSingleObject(g_ev, 0) == WAIT_TIMEOUT;
	record_result(k_check_event_pulse, ok);

	CloseHandle(worker);
	if (joined || was_heard)
		CloseHandle(ready);
	if (joined && earlier_joined)
		CloseHandle(g_ev);
}

void check_events()
{
	check_auto_reset();
	check_pulse(check_manual_reset());
}
