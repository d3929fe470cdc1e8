/*
 * dravlet: multi-object wait and APC checks (catalogue 15 to 21).
 * Every multi-object wait here uses time-out 0: none of them may block.
 *
 * The APC check is judged by what happened: the worker takes a mark right
 * before it enters its alertable wait, the main thread one right before it
 * queues the APC. An APC queued before the worker waited is delivered at the
 * wait's entry, and proves nothing of a wait in progress: the step is tried
 * again with a fresh worker and a longer pause. An APC queued while the
 * worker waited must end that wait, or the check fails at once.
 */
#include "result_log.h"

/* APCs tried at most, the first after a pause of FIRST_PAUSE_MS, each next
 * one after twice the pause before it (100 ms to 1.6 s). */
enum { APC_TRIES = 5, FIRST_PAUSE_MS = 100 };

/*
 * One alertable worker: the event it waits on and the event it sets right
 * before its wait, read once when it starts; what it tells: the mark it took
 * right before its wait (0 until then) and what the wait returned (the
 * poison 0xDEADBEEF until then). One slot per worker, in file scope: a worker
 * that outlives its join writes into nothing that a later one reads.
 */
struct apc_job {
	HANDLE event;
	HANDLE ready;
	volatile LONG waiting;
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

	SetEvent(job->ready);
	job->waiting = InterlockedIncrement(&g_marks);
	job->wait_ret = WaitForSingleObjectEx(event, 5000, TRUE);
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
 * from the worker's word that it is about to wait. Returns 1 when the worker
 * was waiting and the APC ended its wait with WAIT_IO_COMPLETION, 0 when the
 * worker was waiting and it did not, -1 when the APC was queued before the
 * worker waited, which proves nothing. *all_joined stays true while every
 * worker on g_ev has ended.
 */
static int apc_once(apc_job *job, DWORD pause_ms, bool *all_joined)
{
	HANDLE worker;
	bool heard;
	bool joined;
	LONG queued;
	LONG waiting;

	job->event = g_ev;
	job->ready = CreateEventA(NULL, FALSE, FALSE, NULL);
	job->waiting = 0;
	job->wait_ret = 0xDEADBEEF; /* poison: the worker must overwrite it */
	worker = CreateThread(NULL, 0, alertable_waiter, job, 0, NULL);
	/* An APC queued before the thread runs is delivered at its start: first
	 * the worker says it is about to wait, however late it started. */
	heard = WaitForSingleObject(job->ready, 5000) == WAIT_OBJECT_0;
	Sleep(pause_ms); /* from saying so into the wait */
	queued = InterlockedIncrement(&g_marks);
	QueueUserAPC(apc_fn, worker, 0);
	waiting = job->waiting;
	joined = WaitForSingleObject(worker, 5000) == WAIT_OBJECT_0;

	CloseHandle(worker);
	/* A worker that has not said it is about to wait keeps its ready event. */
	if (joined || heard)
		CloseHandle(job->ready);
	*all_joined = *all_joined && joined;
	if (waiting == 0 || waiting > queued)
		return -1;
	return joined && job->wait_ret == WAIT_IO_COMPLETION;
}

static void check_apc()
{
	bool all_joined = true;
	int verdict = -1;

	g_ev = CreateEventA(NULL, FALSE, FALSE, NULL);
	for (int i = 0; i < APC_TRIES && verdict < 0; i++)
		verdict = apc_once(&g_apc_jobs[i], (DWORD)FIRST_PAUSE_MS << i, &all_joined);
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
