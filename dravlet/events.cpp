/*
 * dravlet: event checks (catalogue 9 to 14): auto-reset, manual-reset and
 * pulsed events, judged from what the waiting workers' waits did.
 *
 * A set or a pulse means something only to a worker whose wait is in
 * progress, and nothing outside a wait shows that it is (worker_protocol.h).
 * So each check is tried until its readings prove it, with fresh workers
 * and a longer pause each time:
 *
 *  - event-auto-single-wake: two workers, one set. Both released fails; one
 *    released while the other's wait ran out in progress through the set
 *    passes (the set found two waiters and released one); none released
 *    while a wait was in progress through it fails.
 *  - event-auto-second-wake: four workers, a set, the end of the worker it
 *    released, a second set. Two workers whose waits ran out in progress
 *    through the second set prove that set found two waiters or more: it
 *    must have released one other, and left the event non-signaled. (One
 *    such worker proves only one waiter, which a layer that breaks the rule
 *    for several treats right, and a late wait may take what it left.)
 *  - event-manual-broadcast and event-manual-stays-signaled: two workers,
 *    one set. A worker whose wait ran out in progress through the set fails
 *    the broadcast; both released passes once a release counts
 *    (release_proof). The set event found non-signaled after it fails the
 *    second; found signaled, it passes once the set is shown to have found a
 *    waiter: a wait in progress through it, or a release that counts.
 *  - event-pulse: one worker. Released, with the event non-signaled after,
 *    passes (a wait that began after the pulse finds nothing to end it); a
 *    wait that ran out in progress through the pulse fails.
 */
#include "worker_protocol.h"

enum { AUTO_WORKERS = 2, SECOND_WORKERS = 4, MANUAL_WORKERS = 2 };

static wait_job g_auto_jobs[MOST_TRIES][AUTO_WORKERS];
static wait_job g_second_jobs[MOST_TRIES][SECOND_WORKERS];
static wait_job g_manual_jobs[MOST_TRIES][MANUAL_WORKERS];
static wait_job g_pulse_jobs[MOST_TRIES];

/* Starts count workers on g_ev, hears each say it is about to wait, and
 * gives them the pause from saying so into their waits. */
static void start_heard(wait_job *jobs, HANDLE *workers, int count, DWORD pause_ms)
{
	DWORD wait_ms = worker_wait_ms(pause_ms);

	for (int i = 0; i < count; i++)
		workers[i] = start_worker(&jobs[i], wait_and_count, g_ev, wait_ms);
	for (int i = 0; i < count; i++)
		heard(&jobs[i]);
	Sleep(pause_ms);
}

/* Joins the workers one at a time, each within its bound; whether all ended. */
static bool join_all(HANDLE *workers, int count, DWORD wait_ms)
{
	bool joined = true;

	for (int i = 0; i < count; i++)
		joined = WaitForSingleObject(workers[i], join_ms(wait_ms)) == WAIT_OBJECT_0 && joined;
	return joined;
}

/* Lets the workers go; a worker still waiting keeps its event. */
static void end_try(wait_job *jobs, HANDLE *workers, int count, bool joined)
{
	for (int i = 0; i < count; i++)
		let_go(&jobs[i], workers[i], joined);
	if (joined)
		CloseHandle(g_ev);
}

static int released_count(const wait_job *jobs, int count)
{
	int n = 0;

	for (int i = 0; i < count; i++)
		n += released(&jobs[i]);
	return n;
}

/* Workers whose waits ran out in progress through the act. */
static int waited_through_count(const wait_job *jobs, int count, const act_seen *act)
{
	int n = 0;

	for (int i = 0; i < count; i++)
		n += waited_through(&jobs[i], act);
	return n;
}

/* Whether a worker's wait ran out in progress through the act. */
static bool any_waited_through(const wait_job *jobs, int count, const act_seen *act)
{
	return waited_through_count(jobs, count, act) > 0;
}

/* One set of a new event (g_ev) that count workers wait on; whether they
 * all ended. */
static bool set_once(wait_job *jobs, HANDLE *workers, int count, BOOL manual_reset, DWORD pause_ms, act_seen *set)
{
	g_ev = CreateEventA(NULL, manual_reset, FALSE, NULL);
	start_heard(jobs, workers, count, pause_ms);
	act_begins(set);
	SetEvent(g_ev);
	act_ends(set);
	return join_all(workers, count, jobs[0].wait_ms);
}

/* One set of a new auto-reset event that two workers wait on. */
static bool single_wake_try(wait_job *jobs, DWORD pause_ms, act_seen *set)
{
	HANDLE workers[AUTO_WORKERS];
	bool joined = set_once(jobs, workers, AUTO_WORKERS, FALSE, pause_ms, set);

	end_try(jobs, workers, AUTO_WORKERS, joined);
	return joined;
}

static verdict single_wake_seen(const wait_job *jobs, const act_seen *set, bool joined)
{
	int woke = released_count(jobs, AUTO_WORKERS);

	if (!joined)
		return UNPROVED;
	if (woke == 2)
		return FAILED; /* the only set released both */
	if (any_waited_through(jobs, AUTO_WORKERS, set))
		return woke == 1 ? PASSED : FAILED;
	return UNPROVED;
}

/*
 * Two sets of a new auto-reset event that four workers wait on, the second
 * once a worker the first released has ended; then whether the event is
 * signaled (WAIT_POISON: not looked at, a worker still waits).
 */
static bool second_wake_try(wait_job *jobs, DWORD pause_ms, act_seen sets[2], DWORD *left)
{
	HANDLE workers[SECOND_WORKERS];
	bool joined;

	g_ev = CreateEventA(NULL, FALSE, FALSE, NULL);
	start_heard(jobs, workers, SECOND_WORKERS, pause_ms);
	act_begins(&sets[0]);
	SetEvent(g_ev);
	act_ends(&sets[0]);
	/* A released worker ends, however late it runs; whichever it is. */
	WaitForMultipleObjects(SECOND_WORKERS, workers, FALSE, jobs[0].wait_ms);
	act_begins(&sets[1]);
	SetEvent(g_ev);
	act_ends(&sets[1]);
	joined = join_all(workers, SECOND_WORKERS, jobs[0].wait_ms);
	*left = joined ? WaitForSingleObject(g_ev, 0) : WAIT_POISON;
	end_try(jobs, workers, SECOND_WORKERS, joined);
	return joined;
}

/* Workers released before the second set came: the first set's. */
static int released_before(const wait_job *jobs, int count, const act_seen *act)
{
	int n = 0;

	for (int i = 0; i < count; i++)
		n += released(&jobs[i]) && returned_before(&jobs[i], act);
	return n;
}

/*
 * A worker released before the second set came was released by the first;
 * one released after it may be either's. A wait in progress through the
 * second set proves the set found a waiter: it must release one, and leave
 * the event non-signaled, which that wait would otherwise have taken. Only
 * two such waits prove the set found several, as the check asks; with one,
 * a worker released after it may have come late and taken the event the set
 * left to its one waiter.
 */
static verdict second_wake_seen(const wait_job *jobs, const act_seen sets[2], DWORD left, bool joined)
{
	int first = released_before(jobs, SECOND_WORKERS, &sets[1]);
	int then = released_count(jobs, SECOND_WORKERS) - first;
	int through = joined ? waited_through_count(jobs, SECOND_WORKERS, &sets[1]) : 0;

	if (through == 0)
		return UNPROVED;
	if (then == 0 || left != WAIT_TIMEOUT)
		return FAILED;
	return through >= 2 && first == 1 && then == 1 ? PASSED : UNPROVED;
}

static void check_auto_reset()
{
	ladder tries;
	act_seen acts[2];
	DWORD left;
	bool joined;
	verdict single = UNPROVED, second = UNPROVED;

	ladder_begins(&tries);
	while (single == UNPROVED && next_try(&tries)) {
		joined = single_wake_try(g_auto_jobs[tries.next - 1], tries.pause_ms, &acts[0]);
		single = single_wake_seen(g_auto_jobs[tries.next - 1], &acts[0], joined);
	}
	record_verdict(k_check_event_auto_single_wake, single);

	/* A first set that released several leaves no second waiter for the
	 * second set: no try can prove it then. */
	ladder_begins(&tries);
	while (second == UNPROVED && next_try(&tries)) {
		joined = second_wake_try(g_second_jobs[tries.next - 1], tries.pause_ms, acts, &left);
		second = second_wake_seen(g_second_jobs[tries.next - 1], acts, left, joined);
		if (released_before(g_second_jobs[tries.next - 1], SECOND_WORKERS, &acts[1]) > 1)
			break;
	}
	record_verdict(k_check_event_auto_second_wake, second);
}

/* One set of a new manual-reset event that two workers wait on; then
 * whether the event is still signaled. */
static bool manual_try(wait_job *jobs, DWORD pause_ms, act_seen *set, DWORD *stays)
{
	HANDLE workers[MANUAL_WORKERS];
	bool joined = set_once(jobs, workers, MANUAL_WORKERS, TRUE, pause_ms, set);

	*stays = WaitForSingleObject(g_ev, 0);
	/* The last try's event stays open for the reset and the pulse. */
	for (int i = 0; i < MANUAL_WORKERS; i++)
		let_go(&jobs[i], workers[i], joined);
	return joined;
}

/*
 * What one manual try showed, for the verdicts still unproved: an event set
 * and never reset stays signaled; a worker that waited through the set shows
 * no broadcast (but a signaled event); both released, after a release proof,
 * show both.
 */
static void manual_seen(const wait_job *jobs, const act_seen *set, DWORD stays, bool joined,
			release_proof *proof, verdict *broadcast, verdict *signaled)
{
	verdict seen_broadcast = UNPROVED, seen_signaled = UNPROVED;

	if (stays != WAIT_OBJECT_0)
		seen_signaled = FAILED;
	if (joined && any_waited_through(jobs, MANUAL_WORKERS, set)) {
		seen_broadcast = FAILED;
		if (seen_signaled == UNPROVED)
			seen_signaled = PASSED;
	}
	if (joined && seen_broadcast == UNPROVED && released_count(jobs, MANUAL_WORKERS) == MANUAL_WORKERS &&
	    release_shown(proof, joined_windows(window_of(&jobs[0], set), window_of(&jobs[1], set)))) {
		seen_broadcast = PASSED;
		if (seen_signaled == UNPROVED)
			seen_signaled = PASSED;
	}
	if (*broadcast == UNPROVED)
		*broadcast = seen_broadcast;
	if (*signaled == UNPROVED)
		*signaled = seen_signaled;
}

/* Leaves g_ev, manual-reset and non-signaled, open for the pulse; returns
 * whether the workers of its last try ended. */
static bool check_manual_reset()
{
	ladder tries;
	release_proof proof;
	act_seen set;
	DWORD stays;
	bool joined = true;
	verdict broadcast = UNPROVED, signaled = UNPROVED;

	proof.latest = 0;
	ladder_begins(&tries);
	while ((broadcast == UNPROVED || signaled == UNPROVED) && next_try(&tries, pause_to_show(&proof))) {
		wait_job *jobs = g_manual_jobs[tries.next - 1];
		/* The try before's event, unless a worker still waits on it. */
		if (tries.next > 1 && joined)
			CloseHandle(g_ev);
		joined = manual_try(jobs, tries.pause_ms, &set, &stays);
		manual_seen(jobs, &set, stays, joined, &proof, &broadcast, &signaled);
	}
	record_verdict(k_check_event_manual_broadcast, broadcast);
	record_verdict(k_check_event_manual_stays_signaled, signaled);
	ResetEvent(g_ev);
	record_result(k_check_event_reset, WaitForSingleObject(g_ev, 0) == WAIT_TIMEOUT);
	return joined;
}

/*
 * One pulse at a fresh worker on g_ev (manual-reset, non-signaled). *left:
 * whether the event is signaled once the worker ended (WAIT_POISON: its
 * join ran out). A worker not released is then released by a set, and the
 * event reset; *all_ended stays true while every worker on g_ev has ended.
 */
static bool pulse_try(wait_job *job, DWORD pause_ms, act_seen *pulse, DWORD *left, bool *all_ended)
{
	DWORD wait_ms = worker_wait_ms(pause_ms);
	HANDLE worker = start_worker(job, wait_and_count, g_ev, wait_ms);
	bool joined, ended;

	heard(job);
	Sleep(pause_ms);
	act_begins(pulse);
	PulseEvent(g_ev);
	act_ends(pulse);
	joined = WaitForSingleObject(worker, join_ms(wait_ms)) == WAIT_OBJECT_0;
	*left = joined ? WaitForSingleObject(g_ev, 0) : WAIT_POISON;
	ended = joined;
	if (!ended) {
		SetEvent(g_ev);
		ended = WaitForSingleObject(worker, 5000) == WAIT_OBJECT_0;
	}
	ResetEvent(g_ev);
	let_go(job, worker, ended);
	*all_ended = *all_ended && ended;
	return joined;
}

static verdict pulse_seen(const wait_job *job, const act_seen *pulse, DWORD left, bool joined)
{
	if (!joined)
		return UNPROVED;
	/* A wait that began after the pulse finds the event non-signaled. */
	if (released(job))
		return left == WAIT_TIMEOUT ? PASSED : FAILED;
	return waited_through(job, pulse) ? FAILED : UNPROVED;
}

static void check_pulse(bool earlier_ended)
{
	ladder tries;
	act_seen pulse;
	DWORD left;
	bool joined, all_ended = earlier_ended;
	verdict pulsed = UNPROVED;

	ladder_begins(&tries);
	while (pulsed == UNPROVED && next_try(&tries)) {
		joined = pulse_try(&g_pulse_jobs[tries.next - 1], tries.pause_ms, &pulse, &left, &all_ended);
		pulsed = pulse_seen(&g_pulse_jobs[tries.next - 1], &pulse, left, joined);
	}
	record_verdict(k_check_event_pulse, pulsed);
	/* A worker still waiting keeps its event. */
	if (all_ended)
		CloseHandle(g_ev);
}

void check_events()
{
	check_auto_reset();
	check_pulse(check_manual_reset());
}
