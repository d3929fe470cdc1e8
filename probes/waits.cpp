/*
 * dravlet-probes: waits on several objects (catalogue probes 1 to 6).
 *
 * A wait-all takes nothing until it can take everything: one that runs out
 * leaves each auto-reset event set and each semaphore's count as they were
 * (a wait that takes its objects one by one leaves manual-reset events
 * alone, so only auto-reset objects show it). A wait-any takes its winner
 * alone. A count of 0 or above MAXIMUM_WAIT_OBJECTS fails and takes nothing.
 * (The checker's own checks hold the waits of 0 ms over manual-reset events.)
 *
 * wfmo-all-needs-all-at-once is tried until its readings prove it
 * (worker_protocol.h): a worker in a wait-all on two auto-reset events, A
 * and B, neither set; after a pause the main thread sets A, takes it back
 * with a wait of its own, and sets B, so the two are never signaled at the
 * same moment. Any wake of the worker fails, and so does A not coming back
 * (the worker took it alone). A worker whose wait ran out in progress
 * through all of it passes; one whose wait may have begun after it proves
 * nothing. (What a wait-all that runs out leaves is probe 1's.)
 */
#include "probes.h"

enum { ALL_OBJECTS = 2, OVER_MAX = MAXIMUM_WAIT_OBJECTS + 1, RUN_OUT_MS = 100 };

/* A worker's wait-all on its objects, told in its job. */
struct all_job {
	wait_job job;
	HANDLE objects[ALL_OBJECTS];
};

static all_job g_all_jobs[MOST_TRIES];
/* The objects of the wait on too many, apart from the stack. */
static HANDLE g_many[OVER_MAX];

static DWORD WINAPI wait_on_all(LPVOID param)
{
	all_job *all = (all_job *)param;
	DWORD result;

	job_begins(&all->job);
	result = WaitForMultipleObjects(ALL_OBJECTS, all->objects, TRUE, all->job.wait_ms);
	job_ends(&all->job, result);
	return 0;
}

static void probe_all_keeps_auto_events()
{
	HANDLE objects[3];
	bool ok;

	objects[0] = CreateEventA(NULL, FALSE, TRUE, NULL);
	objects[1] = CreateEventA(NULL, FALSE, TRUE, NULL);
	objects[2] = CreateEventA(NULL, TRUE, FALSE, NULL); /* never set */
	ok = WaitForMultipleObjects(3, objects, TRUE, RUN_OUT_MS) == WAIT_TIMEOUT &&
	     both_signaled(objects[0], objects[1]);
	record_result(k_probe_wfmo_all_keeps_auto_events, ok);
	close_all(objects, 3);
}

static void probe_all_keeps_semaphore_count()
{
	HANDLE objects[2];
	LONG previous = -1; /* poison: a successful release must overwrite it */
	bool ok;

	objects[0] = CreateSemaphoreA(NULL, 1, 2, NULL);
	objects[1] = CreateEventA(NULL, TRUE, FALSE, NULL); /* never set */
	ok = WaitForMultipleObjects(2, objects, TRUE, RUN_OUT_MS) == WAIT_TIMEOUT &&
	     ReleaseSemaphore(objects[0], 1, &previous) && previous == 1;
	record_result(k_probe_wfmo_all_keeps_semaphore_count, ok);
	close_all(objects, 2);
}

static void probe_any_takes_winner_only()
{
	HANDLE events[3];
	bool ok;

	for (int i = 0; i < 3; i++)
		events[i] = CreateEventA(NULL, FALSE, TRUE, NULL);
	ok = WaitForMultipleObjects(3, events, FALSE, 0) == WAIT_OBJECT_0 &&
	     WaitForSingleObject(events[0], 0) == WAIT_TIMEOUT && both_signaled(events[1], events[2]);
	record_result(k_probe_wfmo_any_takes_winner_only, ok);
	close_all(events, 3);
}

/* One try: A set, taken back, B set, while the worker's wait-all runs.
 * *back: whether A came back. */
static bool all_at_once_try(all_job *all, DWORD pause_ms, act_seen *acts, bool *back)
{
	DWORD wait_ms = worker_wait_ms(pause_ms);
	HANDLE worker;
	bool joined;

	all->objects[0] = CreateEventA(NULL, FALSE, FALSE, NULL);
	all->objects[1] = CreateEventA(NULL, FALSE, FALSE, NULL);
	worker = start_worker(&all->job, wait_on_all, NULL, wait_ms);
	heard(&all->job);
	Sleep(pause_ms);
	act_begins(acts);
	SetEvent(all->objects[0]);
	*back = WaitForSingleObject(all->objects[0], 0) == WAIT_OBJECT_0;
	SetEvent(all->objects[1]);
	act_ends(acts);
	joined = WaitForSingleObject(worker, join_ms(wait_ms)) == WAIT_OBJECT_0;
	let_go(&all->job, worker, joined);
	/* A worker still in its wait keeps the events it waits on. */
	if (joined)
		close_all(all->objects, ALL_OBJECTS);
	return joined;
}

static verdict all_at_once_seen(const all_job *all, const act_seen *acts, bool back, bool joined)
{
	if (!back)
		return FAILED; /* the wait took A before it had B */
	if (!joined)
		return UNPROVED;
	if (all->job.result != WAIT_TIMEOUT)
		return FAILED; /* A and B were never signaled at once */
	return waited_through(&all->job, acts) ? PASSED : UNPROVED;
}

static void probe_all_needs_all_at_once()
{
	ladder tries;
	act_seen acts;
	bool back, joined;
	verdict seen = UNPROVED;

	ladder_begins(&tries);
	while (seen == UNPROVED && next_try(&tries)) {
		all_job *all = &g_all_jobs[tries.next - 1];
		joined = all_at_once_try(all, tries.pause_ms, &acts, &back);
		seen = all_at_once_seen(all, &acts, back, joined);
	}
	record_verdict(k_probe_wfmo_all_needs_all_at_once, seen);
}

static void probe_count_zero_fails()
{
	HANDLE event = CreateEventA(NULL, FALSE, TRUE, NULL);
	bool ok = WaitForMultipleObjects(0, &event, FALSE, 0) == WAIT_FAILED &&
		  WaitForSingleObject(event, 0) == WAIT_OBJECT_0;

	record_result(k_probe_wfmo_count_zero_fails, ok);
	CloseHandle(event);
}

/* The one signaled object stands past MAXIMUM_WAIT_OBJECTS: a wait that
 * takes the count for what it allows finds nothing, one that takes it
 * whole takes that object. */
static void probe_count_over_max_fails()
{
	bool ok;

	for (int i = 0; i < OVER_MAX; i++)
		g_many[i] = CreateEventA(NULL, FALSE, i == OVER_MAX - 1, NULL);
	ok = WaitForMultipleObjects(OVER_MAX, g_many, FALSE, 0) == WAIT_FAILED &&
	     WaitForSingleObject(g_many[OVER_MAX - 1], 0) == WAIT_OBJECT_0;
	record_result(k_probe_wfmo_count_over_max_fails, ok);
	close_all(g_many, OVER_MAX);
}

void probe_waits()
{
	probe_all_keeps_auto_events();
	probe_all_keeps_semaphore_count();
	probe_any_takes_winner_only();
	probe_all_needs_all_at_once();
	probe_count_zero_fails();
	probe_count_over_max_fails();
}
