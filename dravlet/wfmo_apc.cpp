/*
 * dravlet: multi-object wait and APC checks (catalogue 15 to 21).
 * Every multi-object wait here uses time-out 0: none of them may block.
 */
#include "result_log.h"

/* What the alertable wait returned; read only after the worker's join. */
static DWORD g_apc_wait_ret;
/* Set by the worker right before its alertable wait. */
static HANDLE g_apc_ready;

/* Records what an alertable wait on the event returned. */
static DWORD WINAPI alertable_waiter(LPVOID param)
{
	SetEvent(g_apc_ready);
	g_apc_wait_ret = WaitForSingleObjectEx((HANDLE)param, 5000, TRUE);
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

static void check_apc()
{
	HANDLE worker;
	bool heard;
	bool joined;

	g_ev = CreateEventA(NULL, FALSE, FALSE, NULL);
	g_apc_ready = CreateEventA(NULL, FALSE, FALSE, NULL);
	g_apc_wait_ret = 0xDEADBEEF; /* poison: the worker must overwrite it */
	worker = CreateThread(NULL, 0, alertable_waiter, g_ev, 0, NULL);
	/* An APC queued before the thread runs is delivered at its start, and
	 * one queued before its wait at the wait's entry: neither shows that a
	 * wait in progress is interrupted. So first the worker says it is about
	 * to wait, however late it started, then it is given the time to get
	 * into its wait. */
	heard = WaitForSingleObject(g_apc_ready, 5000) == WAIT_OBJECT_0;
	Sleep(100); /* from saying so into the wait */
	QueueUserAPC(apc_fn, worker, 0);
	joined = WaitForSingleObject(worker, 5000) == WAIT_OBJECT_0;

	record_result(k_check_apc_interrupts_alertable_wait, g_apc_wait_ret == WAIT_IO_COMPLETION);

	CloseHandle(worker);
	/* A worker still in its wait keeps the event it waits on, and one that
	 * has not said it is about to wait the ready event too. */
	if (joined || heard)
		CloseHandle(g_apc_ready);
	if (joined)
		CloseHandle(g_ev);
}

void check_wfmo_apc()
{
	check_manual_events();
	check_auto_events();
	check_apc();
}
