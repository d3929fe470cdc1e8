/*
 * dravlet: multi-object wait and APC checks (catalogue 15 to 21).
 * Every multi-object wait here uses time-out 0: none of them may block.
 *
 * The APC check is judged by what happened: the worker takes a mark, and
 * reads the counter, right before it calls its alertable wait, and again
 * right after the wait returns; the main thread takes a mark and reads the
 * counter right before it queues the APC, and again after. An APC queued
 * before the worker waited is delivered at the wait's entry, and proves
 * nothing of a wait in progress: it passes only when it was queued
 * SURELY_WAITING_MS or more after the worker's reading, by when a worker
 * that called its wait is in it, however a thread was held up between the
 * two. An APC the wait ran out on fails only when the worker's readings
 * prove the wait was in progress through the whole queueing. Everything
 * else is tried again with a fresh worker and a longer pause, for as long
 * as the child is waited for: a slow machine is not a broken one.
 */
#include "result_log.h"

/*
 * The APC's tries: the first after a pause of SURELY_WAITING_MS, each next
 * one after twice the pause before it, up to LONGEST_PAUSE_MS; no try begins
 * after TRY_FOR_MS (the child's wait) from the first, nor after the last
 * slot (without a counter, the slots alone bound them). A try's worker waits
 * its pause twice and MARGIN_MS more, and at least WORKER_WAIT_MS.
 */
enum {
	APC_TRIES = 16,
	SURELY_WAITING_MS = 500,
	LONGEST_PAUSE_MS = 8000,
	TRY_FOR_MS = 60000,
	MARGIN_MS = 2000,
	WORKER_WAIT_MS = 5000,
};

/*
 * One alertable worker: the event it waits on, for how long, and the event
 * it sets right before its wait, read once when it starts; what it tells:
 * the mark it took right before its wait (0 until then), the counter right
 * before its wait and right after it, and what the wait returned (the poison
 * 0xDEADBEEF until then). One slot per worker, in file scope: a worker that
 * outlives its join writes into nothing that a later one reads.
 */
struct apc_job {
	HANDLE event;
	HANDLE ready;
	DWORD wait_ms;
	volatile LONG waiting;
	volatile LONGLONG began;
	volatile LONGLONG ended;
	volatile DWORD wait_ret;
};

static apc_job g_apc_jobs[APC_TRIES];
/* Hands out the marks that tell which came first, the wait or the APC. */
static volatile LONG g_marks;

/* Records what an alertable wait on the job's event returned. */
static DWORD WINAPI alertable_waiter(LPVOID param)
{
	apc_job *job = (apc_job *)param;
	HANDLE event = job->event;
	DWORD wait_ms = job->wait_ms;
	DWORD result;

	SetEvent(job->ready);
	job->waiting = InterlockedIncrement(&g_marks);
	job->began = counter_now();
	result = WaitForSingleObjectEx(event, wait_ms, TRUE);
	job->ended = counter_now();
	job->wait_ret = result;
	return 0;
}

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

/*
 * One APC at a fresh worker in an alertable wait on g_ev, after pause_ms
 * from the worker's word that it is about to wait. Returns 1 when the APC
 * ended the worker's wait with WAIT_IO_COMPLETION and was queued well after
 * the worker's reading before its wait; 0 when the worker, marked about to
 * wait before the APC, did not end its wait at all, or ended it otherwise
 * than by the APC or its time, or ran out of time in a wait proven in
 * progress through the whole queueing; -1 when the try proves nothing
 * either way. *all_joined stays true while
 * every worker on g_ev has ended.
 */
static int apc_once(apc_job *job, DWORD pause_ms, bool *all_joined)
{
	HANDLE worker;
	bool heard;
	bool joined;
	LONG queued;
	LONG waiting;
	LONGLONG queue_from, queue_to;
	LONGLONG surely = (LONGLONG)SURELY_WAITING_MS * g_counts_per_s / 1000;

	job->event = g_ev;
	job->ready = CreateEventA(NULL, FALSE, FALSE, NULL);
	job->wait_ms = 2 * pause_ms + MARGIN_MS > WORKER_WAIT_MS ? 2 * pause_ms + MARGIN_MS : (DWORD)WORKER_WAIT_MS;
	job->waiting = 0;
	job->began = 0;
	job->ended = 0;
	job->wait_ret = 0xDEADBEEF; /* poison: the worker must overwrite it */
	worker = CreateThread(NULL, 0, alertable_waiter, job, 0, NULL);
	/* An APC queued before the thread runs is delivered at its start: first
	 * the worker says it is about to wait, however late it started. */
	heard = WaitForSingleObject(job->ready, 5000) == WAIT_OBJECT_0;
	Sleep(pause_ms); /* from saying so into the wait */
	queued = InterlockedIncrement(&g_marks);
	queue_from = counter_now();
	QueueUserAPC(apc_fn, worker, 0);
	queue_to = counter_now();
	waiting = job->waiting;
	joined = WaitForSingleObject(worker, job->wait_ms + 5000) == WAIT_OBJECT_0;

	CloseHandle(worker);
	/* A worker that has not said it is about to wait keeps its ready event. */
	if (joined || heard)
		CloseHandle(job->ready);
	*all_joined = *all_joined && joined;
	if (waiting == 0 || waiting > queued)
		return -1;
	/* Queued before the wait's entry, the APC ends it there; queued during
	 * it, at once: a wait still going long after either failed. */
	if (!joined)
		return 0;
	/* Without a counter, the pause since the worker's word stands for it. */
	if (job->wait_ret == WAIT_IO_COMPLETION && g_counts_per_s <= 0)
		return pause_ms >= SURELY_WAITING_MS ? 1 : -1;
	if (job->wait_ret == WAIT_IO_COMPLETION)
		return queue_from - job->began >= surely ? 1 : -1;
	if (job->wait_ret != WAIT_TIMEOUT)
		return 0; /* the event is never set: no other end is right */
	return waited_through(job->began, job->ended, job->wait_ms, queue_from, queue_to) ? 0 : -1;
}

/* One of the APC's tries, each with a worker of its own. */
static int apc_try(int i, DWORD pause_ms, bool *all_joined)
{
	return apc_once(&g_apc_jobs[i], pause_ms, all_joined);
}

static void check_apc()
{
	bool all_joined = true;
	int verdict;

	g_ev = CreateEventA(NULL, FALSE, FALSE, NULL);
	verdict = tries_until_proved(apc_try, APC_TRIES, SURELY_WAITING_MS, LONGEST_PAUSE_MS, TRY_FOR_MS, &all_joined);
	/* Never shown to end a wait in progress: not passed. */
	record_result(k_check_apc_interrupts_alertable_wait, verdict == 1);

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
