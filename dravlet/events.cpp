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
 *
 * The pulse is judged by what happened, not by how long the pause was: the
 * worker takes a mark, and reads the counter, right before it calls its
 * wait, and again right after the wait returns; the main thread takes a mark
 * and reads the counter right before it pulses, and reads it again after.
 * A pulse that came before the worker's mark proves nothing (the worker was
 * not waiting yet); nor does one that came between the mark and a wait that
 * began late, as a thread kept off the processor right there makes it. A
 * pulse that released the worker passes; one that a worker missed fails only
 * when the worker's wait ran out and its counter readings prove the wait was
 * in progress through the whole pulse. Everything else is tried again with
 * a fresh worker and a longer pause, for as long as the child is waited for:
 * a slow machine is not a broken one.
 */
#include "result_log.h"

/*
 * How long a worker waits. Where the main thread hears the workers before it
 * acts (the auto-reset pair), its waits add up to two workers heard, a wake,
 * and the pauses: a worker waits longer than all of them, so that however
 * late the main thread acts, the worker still waits for it.
 */
enum { HEARD_WORKER_WAIT_MS = 20000, WORKER_WAIT_MS = 5000 };

/*
 * The pulse's tries: the first after a pause of FIRST_PAUSE_MS, each next
 * one after twice the pause before it, up to LONGEST_PAUSE_MS; no try begins
 * after TRY_FOR_MS (the child's wait) from the first, nor after the last
 * slot (without a counter, the slots alone bound them). A try's worker waits
 * its pause twice and MARGIN_MS more, and at least WORKER_WAIT_MS: long
 * enough to be still waiting when the pulse comes however late the main
 * thread runs, short enough that a missed pulse is told soon.
 */
enum {
	PULSE_TRIES = 16,
	FIRST_PAUSE_MS = 100,
	LONGEST_PAUSE_MS = 6400,
	TRY_FOR_MS = 60000,
	MARGIN_MS = 2000,
};

/*
 * One counting worker: what it is given (the event it waits on, for how
 * long, and the event it sets right before its wait, NULL for none), read
 * once when it starts, and what it tells: the mark it took right before its
 * wait (0 until then), the counter right before its wait and right after it
 * (0 until then), and whether its wait took the event. Each worker has a
 * slot of its own, in file scope: a worker that outlives its join writes
 * into nothing that a later one reads.
 */
struct counter_job {
	HANDLE event;
	HANDLE ready;
	DWORD wait_ms;
	volatile LONG waiting;
	volatile LONGLONG began;
	volatile LONGLONG ended;
	volatile LONG woke;
};

enum { AUTO_JOBS = 0, MANUAL_JOBS = 2, PULSE_JOBS = 4, JOBS = PULSE_JOBS + PULSE_TRIES };
static counter_job g_jobs[JOBS];

/* Workers released from their wait; set to 0 only while no worker runs. */
static volatile LONG g_woken;
/* Hands out the marks that tell which came first, a worker's wait or the
 * main thread's act. */
static volatile LONG g_marks;

/* Counts a successful wait on its job's event and ends; a lost wake shows
 * as a missing count. */
static DWORD WINAPI wait_and_count(LPVOID param)
{
	counter_job *job = (counter_job *)param;
	HANDLE event = job->event;
	HANDLE ready = job->ready;
	DWORD wait_ms = job->wait_ms;

	if (ready != NULL)
		SetEvent(ready);
	job->waiting = InterlockedIncrement(&g_marks);
	job->began = counter_now();
	if (WaitForSingleObject(event, wait_ms) == WAIT_OBJECT_0) {
		job->woke = 1;
		InterlockedIncrement(&g_woken);
	}
	job->ended = counter_now();
	return 0;
}

/* A worker on g_ev that waits wait_ms, saying it is about to wait on ready
 * (NULL: it says nothing). */
static HANDLE start_counter(int slot, HANDLE ready, DWORD wait_ms)
{
	g_jobs[slot].event = g_ev;
	g_jobs[slot].ready = ready;
	g_jobs[slot].wait_ms = wait_ms;
	g_jobs[slot].waiting = 0;
	g_jobs[slot].began = 0;
	g_jobs[slot].ended = 0;
	g_jobs[slot].woke = 0;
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
		workers[i] = start_counter(AUTO_JOBS + i, ready[i], HEARD_WORKER_WAIT_MS);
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
	workers[0] = start_counter(MANUAL_JOBS, NULL, WORKER_WAIT_MS);
	workers[1] = start_counter(MANUAL_JOBS + 1, NULL, WORKER_WAIT_MS);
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

/*
 * One pulse at a fresh worker on g_ev (manual-reset, non-signaled), after
 * pause_ms from the worker's word that it is about to wait. Returns 1 when
 * the pulse released the worker, which had marked itself about to wait, and
 * left the event non-signaled; 0 when it released it and left the event
 * signaled, or when the worker's wait ran out and was proven in progress
 * through the whole pulse; -1 when the try proves nothing either way (the
 * pulse came before the worker's mark, or perhaps before its wait began, or
 * the worker did not end). A worker not released is then released by a set,
 * and the event reset. *all_joined stays true while every worker on g_ev has
 * ended.
 */
static int pulse_once(int slot, DWORD pause_ms, bool *all_joined)
{
	HANDLE ready = CreateEventA(NULL, FALSE, FALSE, NULL);
	DWORD wait_ms = 2 * pause_ms + MARGIN_MS > WORKER_WAIT_MS ? 2 * pause_ms + MARGIN_MS : (DWORD)WORKER_WAIT_MS;
	HANDLE worker = start_counter(slot, ready, wait_ms);
	counter_job *job = &g_jobs[slot];
	bool was_heard = heard(ready);
	bool joined;
	LONG pulsed;
	LONG waiting;
	LONGLONG pulse_from, pulse_to;
	int verdict = -1;

	Sleep(pause_ms); /* from saying so into the wait */
	pulsed = InterlockedIncrement(&g_marks);
	pulse_from = counter_now();
	PulseEvent(g_ev);
	pulse_to = counter_now();
	waiting = job->waiting;
	joined = false;
	if (waiting != 0 && waiting < pulsed) {
		/* A released worker counts and ends, however late it runs; one
		 * not released ends when its wait runs out. */
		joined = WaitForSingleObject(worker, wait_ms + 5000) == WAIT_OBJECT_0;
		if (joined && job->woke)
			verdict = WaitForSingleObject(g_ev, 0) == WAIT_TIMEOUT;
		else if (joined && waited_through(job->began, job->ended, wait_ms, pulse_from, pulse_to))
			verdict = 0;
	}
	if (!joined) {
		SetEvent(g_ev);
		joined = WaitForSingleObject(worker, 5000) == WAIT_OBJECT_0;
	}
	ResetEvent(g_ev);

	CloseHandle(worker);
	/* A worker not heard may not have started yet. */
	if (joined || was_heard)
		CloseHandle(ready);
	*all_joined = *all_joined && joined;
	return verdict;
}

/* One of the pulse's tries, each with a worker of its own. */
static int pulse_try(int i, DWORD pause_ms, bool *all_joined)
{
	return pulse_once(PULSE_JOBS + i, pause_ms, all_joined);
}

static void check_pulse(bool earlier_joined)
{
	bool all_joined = earlier_joined;
	/* A pulse releases only a thread that waits already. A try that proves
	 * nothing is made again, with a fresh worker and a longer pause; never
	 * one that a waiting worker missed. */
	int verdict = tries_until_proved(pulse_try, PULSE_TRIES, FIRST_PAUSE_MS, LONGEST_PAUSE_MS, TRY_FOR_MS,
					 &all_joined);

	/* Never shown to release a waiting worker: not passed. */
	record_result(k_check_event_pulse, verdict == 1);

	/* A worker still waiting keeps its event. */
	if (all_joined)
		CloseHandle(g_ev);
}

void check_events()
{
	check_auto_reset();
	check_pulse(check_manual_reset());
}
