/*
 * dravlet: multi-object wait and APC checks (catalogue 15 to 21).
 * Every multi-object wait here uses time-out 0: none of them may block.
 *
 * The APC check is tried until its readings prove it (worker_protocol.h):
 * a worker in an alertable wait on an event never set, an APC queued to it
 * after a pause. A wait that ran out in progress through the queueing
 * fails. A wait the APC ended shows only that the wait began before it
 * returned: an APC queued before a wait began is delivered at its start,
 * which a layer that ignores a wait in progress does too. So it passes once
 * a release counts (release_proof).
 */
#include "worker_protocol.h"

static wait_job g_apc_jobs[MOST_TRIES];

/* Does nothing: being delivered is what ends the alertable wait. */
static void WINAPI apc_fn(ULONG_PTR)
{
}

static void create_events(HANDLE events[3], BOOL manual_reset, BOOL signaled)
{
	for (int i = 0; i < 3; i++)
		events[i] = CreateEventA(NULL, manual_reset, signaled, NULL);
}

static void close_events(HANDLE events[3])
{
	for (int i = 0; i < 3; i++)
		CloseHandle(events[i]);
}

static void check_manual_events()
{
	HANDLE events[3];
	bool ok;

	create_events(events, TRUE, FALSE);
	SetEvent(events[1]);
	record_result(k_check_wfmo_any_hits_signaled,
		      WaitForMultipleObjects(3, events, FALSE, 0) == WAIT_OBJECT_0 + 1);

	SetEvent(events[0]);
	SetEvent(events[2]);
	record_result(k_check_wfmo_any_lowest_index,
		      WaitForMultipleObjects(3, events, FALSE, 0) == WAIT_OBJECT_0);

	ResetEvent(events[1]);
	record_result(k_check_wfmo_all_incomplete_times_out,
		      WaitForMultipleObjects(3, events, TRUE, 0) == WAIT_TIMEOUT);

	ok = WaitForSingleObject(events[0], 0) == WAIT_OBJECT_0 &&
	     WaitForSingleObject(events[2], 0) == WAIT_OBJECT_0;
	record_result(k_check_wfmo_all_no_partial_consume, ok);

	close_events(events);
}

static void check_auto_events()
{
	HANDLE events[3];
	bool ok;

	create_events(events, FALSE, TRUE);
	record_result(k_check_wfmo_all_succeeds,
		      WaitForMultipleObjects(3, events, TRUE, 0) == WAIT_OBJECT_0);

	ok = WaitForSingleObject(events[0], 0) == WAIT_TIMEOUT &&
	     WaitForSingleObject(events[1], 0) == WAIT_TIMEOUT &&
	     WaitForSingleObject(events[2], 0) == WAIT_TIMEOUT;
	record_result(k_check_wfmo_all_consumes_atomically, ok);

	close_events(events);
}

/* One APC queued to a fresh worker in an alertable wait on g_ev. */
static bool apc_try(wait_job *job, DWORD pause_ms, act_seen *queued)
{
	DWORD wait_ms = worker_wait_ms(pause_ms);
	HANDLE worker = start_worker(job, alertable_waiter, g_ev, wait_ms);
	bool joined;

	/* An APC queued before the thread runs is delivered at its start:
	 * first the worker says it is about to wait, however late it started. */
	heard(job);
	Sleep(pause_ms);
	act_begins(queued);
	QueueUserAPC(apc_fn, worker, 0);
	act_ends(queued);
	joined = WaitForSingleObject(worker, join_ms(wait_ms)) == WAIT_OBJECT_0;
	let_go(job, worker, joined);
	return joined;
}

static verdict apc_seen(const wait_job *job, const act_seen *queued, bool joined, release_proof *proof)
{
	if (!joined)
		return UNPROVED;
	if (job->result == WAIT_IO_COMPLETION) {
		if (release_shown(proof, window_of(job, queued)))
			return PASSED;
		/* Ended so before the APC was queued: nothing could end it so. */
		return returned_before(job, queued) ? FAILED : UNPROVED;
	}
	if (job->result == WAIT_TIMEOUT)
		return waited_through(job, queued) ? FAILED : UNPROVED;
	return FAILED; /* the event is never set: no other end is right */
}

static void check_apc()
{
	ladder tries;
	release_proof proof;
	act_seen queued;
	bool joined, all_joined = true;
	verdict interrupted = UNPROVED;

	g_ev = CreateEventA(NULL, FALSE, FALSE, NULL);
	proof.latest = 0;
	ladder_begins(&tries);
	while (interrupted == UNPROVED && next_try(&tries, pause_to_show(&proof))) {
		joined = apc_try(&g_apc_jobs[tries.next - 1], tries.pause_ms, &queued);
		interrupted = apc_seen(&g_apc_jobs[tries.next - 1], &queued, joined, &proof);
		all_joined = all_joined && joined;
	}
	record_verdict(k_check_apc_interrupts_alertable_wait, interrupted);

	/* A worker still in its wait keeps the event it waits on. */
	if (all_joined)
		CloseHandle(g_ev);
}

void check_wfmo_apc()
{
	check_manual_events();
	check_auto_events();
	check_apc();
}
