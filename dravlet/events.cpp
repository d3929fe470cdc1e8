/*
 * dravlet: event checks (catalogue 9 to 14): auto-reset, manual-reset and
 * pulsed events, judged from how many waiting workers were released.
 *
 * Where the main thread's act means nothing unless a worker waits already
 * (a set of an auto-reset event, a pulse), the worker first says it is about
 * to wait, and the main thread hears it (within 5000 ms) before its pause.
 * Where the main thread judges a wake, it first hears a released worker end
 * (within 5000 ms) and pauses only to give a wrongly released second worker
 * the time to count too. A worker that starts late, or is released
 * late, as on a starved machine, is not taken for a broken layer.
 */
#include "result_log.h"

/*
 * How long a worker waits. Where the main thread hears the workers before it
 * acts (the auto-reset pair, the pulse), its waits add up to two workers
 * heard, a wake, and the pauses: a worker waits longer than all of them, so
 * that however late the main thread acts, the worker still waits for it.
 */
enum { HEARD_WORKER_WAIT_MS = 20000, WORKER_WAIT_MS = 5000 };

/*
 * What one counting worker is given: the event it waits on, for how long,
 * and the event it sets right before its wait (NULL: none). Each worker has
 * its own, in file scope, read once when it starts: a worker that outlives
 * its join reads nothing that the next sub-check replaces.
 */
struct counter_job {
	HANDLE event;
	HANDLE ready;
	DWORD wait_ms;
};

enum { AUTO_JOBS = 0, MANUAL_JOBS = 2, PULSE_JOB = 4, JOBS = 5 };
static counter_job g_jobs[JOBS];

/* Workers released from their wait; set to 0 only while no worker runs. */
static volatile LONG g_woken;

/* Counts a successful wait on its job's event and ends; a lost wake shows
 * as a missing count. */
static DWORD WINAPI wait_and_count(LPVOID param)
{
	counter_job job = *(const counter_job *)param;

	if (job.ready != NULL)
		SetEvent(job.ready);
	if (WaitForSingleObject(job.event, job.wait_ms) == WAIT_OBJECT_0)
		InterlockedIncrement(&g_woken);
	return 0;
}

/* A worker on g_ev; with a ready event, it waits long (HEARD_WORKER_WAIT_MS). */
static HANDLE start_counter(int slot, HANDLE ready)
{
	g_jobs[slot].event = g_ev;
	g_jobs[slot].ready = ready;
	g_jobs[slot].wait_ms = ready != NULL ? HEARD_WORKER_WAIT_MS : WORKER_WAIT_MS;
	return CreateThread(NULL, 0, wait_and_count, &g_jobs[slot], 0, NULL);
}

/* Whether the worker said it is about to wait, within 5000 ms. Once it has,
 * it no longer touches its ready event, which may then be closed. */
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
	LONG first_wakes;
	bool ok;

	/* A set that finds no waiter stays for the next one to come: the first
	 * set means nothing unless both workers wait already. */
	g_ev = CreateEventA(NULL, FALSE, FALSE, NULL);
	g_woken = 0;
	for (int i = 0; i < 2; i++) {
		ready[i] = CreateEventA(NULL, FALSE, FALSE, NULL);
		workers[i] = start_counter(AUTO_JOBS + i, ready[i]);
	}
	for (int i = 0; i < 2; i++)
		was_heard[i] = heard(ready[i]);
	Sleep(100); /* from saying so into the wait */
	SetEvent(g_ev);
	/* A released worker counts and ends: however late it runs, its end is
	 * heard. The pause is for a second worker that the one set must not
	 * release. */
	WaitForMultipleObjects(2, workers, FALSE, 5000);
	Sleep(100);
	first_wakes = g_woken;
	record_result(k_check_event_auto_single_wake, first_wakes == 1);

	/* A set that releases a waiter leaves the event non-signaled. When the
	 * first set released both, this one finds no waiter and rightly stays. */
	SetEvent(g_ev);
	joined = join_both(workers);
	ok = g_woken == 2 && (first_wakes == 2 || WaitForSingleObject(g_ev, 0) == WAIT_TIMEOUT);
	record_result(k_check_event_auto_second_wake, ok);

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
	workers[0] = start_counter(MANUAL_JOBS, NULL);
	workers[1] = start_counter(MANUAL_JOBS + 1, NULL);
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
	worker = start_counter(PULSE_JOB, ready);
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
