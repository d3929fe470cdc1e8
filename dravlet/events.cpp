/*
 * dravlet: event checks (catalogue 9 to 14): auto-reset, manual-reset and
 * pulsed events, judged from how many waiting workers were released.
 */
#include "dravlet.h"

/* Workers released from their wait on g_ev; set to 0 only while no worker runs. */
static volatile LONG g_woken;

/*
 * Counts a successful wait on g_ev; a lost wake shows as a missing count.
 * ready, when given, is set right before the wait, for a main thread whose
 * act means nothing unless the worker waits already.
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

/* A new g_ev, no wake counted yet, and two workers waiting on it. */
static void start_two_counters(BOOL manual_reset, HANDLE workers[2])
{
	g_ev = CreateEventA(NULL, manual_reset, FALSE, NULL);
	g_woken = 0;
	workers[0] = start_counter(NULL);
	workers[1] = start_counter(NULL);
	Sleep(100); /* both workers reach their wait */
}

/* Joins both workers; true when both have ended. */
static bool join_both(HANDLE workers[2])
{
	return WaitForMultipleObjects(2, workers, TRUE, 5000) == WAIT_OBJECT_0;
}

static void check_auto_reset()
{
	HANDLE workers[2];
	bool joined;

	start_two_counters(FALSE, workers);
	SetEvent(g_ev);
	Sleep(100); /* the released worker counts */
	record_result("event-auto-single-wake", g_woken == 1, 139);

	SetEvent(g_ev);
	joined = join_both(workers);
	record_result("event-auto-second-wake", g_woken == 2, 142);

	CloseHandle(workers[0]);
	CloseHandle(workers[1]);
	/* A worker still waiting keeps its event. */
	if (joined)
		CloseHandle(g_ev);
}

/* Leaves g_ev open for the pulse; returns whether the workers ended. */
static bool check_manual_reset()
{
	HANDLE workers[2];
	bool joined;

	start_two_counters(TRUE, workers);
	SetEvent(g_ev);
	joined = join_both(workers);
	record_result("event-manual-broadcast", g_woken == 2, 153);

	record_result("event-manual-stays-signaled", WaitForSingleObject(g_ev, 0) == WAIT_OBJECT_0, 154);
	ResetEvent(g_ev);
	record_result("event-reset", WaitForSingleObject(g_ev, 0) == WAIT_TIMEOUT, 156);

	CloseHandle(workers[0]);
	CloseHandle(workers[1]);
	return joined;
}

static void check_pulse(bool earlier_joined)
{
	HANDLE ready = CreateEventA(NULL, FALSE, FALSE, NULL);
	HANDLE worker;
	bool joined;
	bool ok;

	g_woken = 0;
	worker = start_counter(ready);
	/* A pulse releases only a thread that waits already: first the worker
	 * says it is about to wait, however late it started, then it is given
	 * the time to get from there into its wait. */
	WaitForSingleObject(ready, 5000);
	Sleep(100);
	PulseEvent(g_ev);
	joined = WaitForSingleObject(worker, 5000) == WAIT_OBJECT_0;

	ok = g_woken == 1 && WaitForSingleObject(g_ev, 0) == WAIT_TIMEOUT;
	record_result("event-pulse", ok, 165);

	CloseHandle(worker);
	/* A worker that outlived its join may still be about to set ready. */
	if (joined)
		CloseHandle(ready);
	if (joined && earlier_joined)
		CloseHandle(g_ev);
}

void check_events()
{
	check_auto_reset();
	check_pulse(check_manual_reset());
}
