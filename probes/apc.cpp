/*
 * dravlet-probes: APCs and SignalObjectAndWait (catalogue probes 9 to 12).
 *
 * APCs queued to a thread run when it next waits alertably, every one of
 * them and in the order they were queued, and that wait returns
 * WAIT_IO_COMPLETION; a wait that is not alertable runs none. Each probe's
 * APCs go to a worker of its own, so that none a broken layer leaves queued
 * runs in another probe's wait.
 * SignalObjectAndWait signals its first object and waits on its second; the
 * system does not promise the two as one step, so nothing here leans on
 * that: two threads hand a turn back and forth through it, and each round
 * must come back.
 *
 * apc-waits-for-alertable is tried until its readings prove it
 * (worker_protocol.h): a worker in a wait that is not alertable, an APC
 * queued to it after a pause. The APC found to have run by the time that
 * wait returned fails, whatever the timing. A wait that ran out in
 * progress through the queueing, and then an alertable wait that ran the
 * APC, pass; a wait that may have begun after the queueing proves nothing.
 *
 * The turns: a call that ran out is judged against the other thread's last
 * call. Its wait ran out in progress through the other's signal (the
 * signal lies in the other's call, before that call's wait began), or the
 * other's wait ran out in progress through its signal: the signal was
 * lost, and the probe fails. Otherwise one of them was only late, and the
 * try proves nothing.
 */
#include "probes.h"

enum { APCS = 3, IN_ORDER = 123, ALERT_MS = 5000, JOIN_MS = 5000, TURN_ROUNDS = 100, TURN_MS = 10000 };
/* A timed wait ends early by a clock's tick at most (15.6 ms on Windows);
 * this is far more. */
enum { EARLY_MS = 50 };

/*
 * A worker's own APCs: it queues them to itself, numbered from 1, then
 * makes its alertable wait, which must run them all, in order (each adds
 * its number as the next digit of ran: 123 for three), and end with
 * WAIT_IO_COMPLETION. On a worker of its own, whatever such a wait leaves
 * queued ends with the thread.
 */
struct own_apcs {
	volatile ULONG_PTR ran;
	volatile DWORD result;
	/* The worker's wait: SignalObjectAndWait's alertable form, signaling
	 * signaled, else an alertable wait of its own. */
	HANDLE signaled;
	int count;
};

static own_apcs g_in_order, g_through_signal;
/* The APCs' record: the one worker's at a time. */
static own_apcs *volatile g_apcs;

static void WINAPI note_apc(ULONG_PTR number)
{
	g_apcs->ran = g_apcs->ran * 10 + number;
}

static DWORD WINAPI queue_own_and_wait(LPVOID param)
{
	own_apcs *apcs = (own_apcs *)param;
	HANDLE never = CreateEventA(NULL, TRUE, FALSE, NULL);

	for (int i = 1; i <= apcs->count; i++)
		QueueUserAPC(note_apc, GetCurrentThread(), (ULONG_PTR)i);
	apcs->result = apcs->signaled != NULL ? SignalObjectAndWait(apcs->signaled, never, ALERT_MS, TRUE)
					      : WaitForSingleObjectEx(never, ALERT_MS, TRUE);
	CloseHandle(never);
	return 0;
}

/* The worker's wait with count APCs of its own; whether it ended, within the wait and more. */
static bool own_apcs_run(own_apcs *apcs, int count, HANDLE signaled)
{
	HANDLE worker;
	bool joined;

	apcs->count = count;
	apcs->signaled = signaled;
	apcs->result = WAIT_POISON;
	g_apcs = apcs;
	worker = CreateThread(NULL, 0, queue_own_and_wait, apcs, 0, NULL);
	joined = WaitForSingleObject(worker, ALERT_MS + JOIN_MS) == WAIT_OBJECT_0;
	CloseHandle(worker);
	return joined;
}

/* Three APCs, in the order queued: 123. */
static void probe_all_run_in_order()
{
	verdict seen = UNPROVED;

	if (own_apcs_run(&g_in_order, APCS, NULL))
		seen = g_in_order.result == WAIT_IO_COMPLETION && g_in_order.ran == IN_ORDER ? PASSED : FAILED;
	record_verdict(k_probe_apc_all_run_in_order, seen);
}

/* A worker's wait that is not alertable on an event never set, then an
 * alertable one: whether the APC had run when the first returned, and what
 * the second returned. */
struct plain_job {
	wait_job job;
	volatile LONG ran;
	volatile LONG ran_in_plain;
	volatile DWORD alertable;
};

static plain_job g_plain_jobs[MOST_TRIES];

static void WINAPI mark_ran(ULONG_PTR param)
{
	((plain_job *)param)->ran = 1;
}

static DWORD WINAPI plain_then_alertable(LPVOID param)
{
	plain_job *plain = (plain_job *)param;
	DWORD result;

	job_begins(&plain->job);
	result = WaitForSingleObject(plain->job.object, plain->job.wait_ms);
	job_ends(&plain->job, result);
	plain->ran_in_plain = plain->ran;
	plain->alertable = WaitForSingleObjectEx(plain->job.object, ALERT_MS, TRUE);
	return 0;
}

static bool plain_try(plain_job *plain, DWORD pause_ms, act_seen *queued)
{
	DWORD wait_ms = worker_wait_ms(pause_ms);
	HANDLE never = CreateEventA(NULL, TRUE, FALSE, NULL);
	HANDLE worker;
	bool joined;

	plain->ran = 0;
	plain->ran_in_plain = -1; /* poison: the worker writes 0 or 1 */
	plain->alertable = WAIT_POISON;
	worker = start_worker(&plain->job, plain_then_alertable, never, wait_ms);
	heard(&plain->job);
	Sleep(pause_ms);
	act_begins(queued);
	QueueUserAPC(mark_ran, worker, (ULONG_PTR)plain);
	act_ends(queued);
	joined = WaitForSingleObject(worker, join_ms(wait_ms) + ALERT_MS) == WAIT_OBJECT_0;
	let_go(&plain->job, worker, joined);
	/* A worker still in its waits keeps their event. */
	if (joined)
		CloseHandle(never);
	return joined;
}

/* (That the alertable wait returns WAIT_IO_COMPLETION is apc-all-run-in-order's.) */
static verdict plain_seen(const plain_job *plain, const act_seen *queued, bool joined)
{
	if (!joined)
		return UNPROVED;
	if (plain->ran_in_plain != 0)
		return FAILED; /* it ran in a wait that was not alertable */
	if (!waited_through(&plain->job, queued))
		return UNPROVED;
	return plain->ran != 0 ? PASSED : FAILED;
}

static void probe_waits_for_alertable()
{
	ladder tries;
	act_seen queued;
	bool joined;
	verdict seen = UNPROVED;

	ladder_begins(&tries);
	while (seen == UNPROVED && next_try(&tries)) {
		plain_job *plain = &g_plain_jobs[tries.next - 1];
		joined = plain_try(plain, tries.pause_ms, &queued);
		seen = plain_seen(plain, &queued, joined);
	}
	record_verdict(k_probe_apc_waits_for_alertable, seen);
}

/* One thread's last call of a try's turns: its readings around it and what
 * it returned. */
struct turn_call {
	LONGLONG began;
	LONGLONG ended;
	DWORD result;
};

/* A try's turns: the main thread's event and the worker's, and the
 * worker's last call. */
struct turns {
	HANDLE events[2];
	volatile LONGLONG began, ended;
	volatile DWORD result;
};

static turns g_turns[MOST_TRIES];

/* The worker waits for its first turn, then hands each turn back and
 * waits for the next in one call; the last it hands back alone. */
static DWORD WINAPI take_turns(LPVOID param)
{
	turns *t = (turns *)param;

	for (int round = 0; round < TURN_ROUNDS; round++) {
		DWORD result;
		t->began = counter_now();
		result = round == 0 ? WaitForSingleObject(t->events[1], TURN_MS)
				    : SignalObjectAndWait(t->events[0], t->events[1], TURN_MS, FALSE);
		t->ended = counter_now();
		t->result = result;
		if (result != WAIT_OBJECT_0)
			return 0;
	}
	SetEvent(t->events[0]);
	return 0;
}

/* Where a call's signal may lie: from its start to the start of its wait,
 * which a wait that ran out began no later than its end less its length. */
static act_seen signal_of(const turn_call *call)
{
	act_seen signal;

	signal.mark = 0;
	signal.from = call->began;
	signal.to = call->result == WAIT_TIMEOUT ? call->ended - counts_of(TURN_MS) + counts_of(EARLY_MS) : call->ended;
	return signal;
}

/* Whether the waiter's call ran out in progress through the signaler's signal. */
static bool missed(const turn_call *waiter, const turn_call *signaler)
{
	wait_job seen = {};
	act_seen signal = signal_of(signaler);

	seen.wait_ms = TURN_MS;
	seen.began = waiter->began;
	seen.ended = waiter->ended;
	seen.result = waiter->result;
	return waited_through(&seen, &signal);
}

static verdict turns_try(turns *t)
{
	turn_call mine = {0, 0, WAIT_POISON}, theirs;
	HANDLE worker;
	bool joined;

	t->events[0] = CreateEventA(NULL, FALSE, FALSE, NULL);
	t->events[1] = CreateEventA(NULL, FALSE, FALSE, NULL);
	t->result = WAIT_POISON;
	worker = CreateThread(NULL, 0, take_turns, t, 0, NULL);
	for (int round = 0; round < TURN_ROUNDS; round++) {
		mine.began = counter_now();
		mine.result = SignalObjectAndWait(t->events[1], t->events[0], TURN_MS, FALSE);
		mine.ended = counter_now();
		if (mine.result != WAIT_OBJECT_0)
			break;
	}
	joined = WaitForSingleObject(worker, TURN_MS + JOIN_MS) == WAIT_OBJECT_0;
	CloseHandle(worker);
	if (!joined)
		return UNPROVED; /* its events stay: the worker may still use them */
	close_all(t->events, 2);
	theirs = {t->began, t->ended, t->result};
	if (mine.result == WAIT_OBJECT_0 && theirs.result == WAIT_OBJECT_0)
		return PASSED;
	if (mine.result == WAIT_FAILED || theirs.result == WAIT_FAILED)
		return FAILED;
	return missed(&mine, &theirs) || missed(&theirs, &mine) ? FAILED : UNPROVED;
}

/* On one thread: the signal comes whether or not the wait then runs out,
 * and a wait on a signaled object goes through. */
static bool signals_then_waits()
{
	HANDLE sem = CreateSemaphoreA(NULL, 0, 1, NULL);
	HANDLE never = CreateEventA(NULL, TRUE, FALSE, NULL);
	HANDLE set = CreateEventA(NULL, TRUE, TRUE, NULL);
	bool ok = SignalObjectAndWait(sem, never, EARLY_MS, FALSE) == WAIT_TIMEOUT &&
		  WaitForSingleObject(sem, 0) == WAIT_OBJECT_0 &&
		  SignalObjectAndWait(sem, set, 0, FALSE) == WAIT_OBJECT_0 &&
		  WaitForSingleObject(sem, 0) == WAIT_OBJECT_0;

	CloseHandle(sem);
	CloseHandle(never);
	CloseHandle(set);
	return ok;
}

static void probe_hands_turns()
{
	ladder tries;
	verdict seen = signals_then_waits() ? UNPROVED : FAILED;

	ladder_begins(&tries);
	while (seen == UNPROVED && next_try(&tries))
		seen = turns_try(&g_turns[tries.next - 1]);
	record_verdict(k_probe_signal_wait_hands_turns, seen);
}

/* One APC of the worker's own, and SignalObjectAndWait's alertable form:
 * the APC ends the wait. (Whether the signal came is
 * signal-wait-hands-turns's.) */
static void probe_alertable_apc()
{
	HANDLE signaled = CreateEventA(NULL, TRUE, FALSE, NULL);
	verdict seen = UNPROVED;

	if (own_apcs_run(&g_through_signal, 1, signaled))
		seen = g_through_signal.result == WAIT_IO_COMPLETION && g_through_signal.ran == 1 ? PASSED : FAILED;
	record_verdict(k_probe_signal_wait_alertable_apc, seen);
	/* A worker still in its wait keeps the event it signaled. */
	if (seen != UNPROVED)
		CloseHandle(signaled);
}

void probe_apc()
{
	probe_all_run_in_order();
	probe_waits_for_alertable();
	probe_hands_turns();
	probe_alertable_apc();
}
