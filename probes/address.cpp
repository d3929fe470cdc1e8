/*
 * dravlet-probes: waits on an address (catalogue probes 22 to 24).
 *
 * A wait on an address whose value already differs from the one compared
 * returns at once; one whose value is the same sleeps until a wake of the
 * address. The system lets a wait return for no reason, so each waiter
 * waits again until it sees the value change or its time runs out, and
 * that whole loop is its wait (worker_protocol.h).
 *
 * The wakes are tried until their readings prove them: workers waiting on a
 * value of 0; after a pause the main thread stores 1 and wakes them. A
 * waiter whose wait ran out in progress through the store and the wake
 * missed it, and fails the probe. A waiter that returned proves only that
 * its wait began before it returned: one that began after the store finds
 * the value changed and returns at once, on a layer that loses every wake
 * too. So a release counts only from a try whose wake came twice as late as
 * any earlier one could have (release_proof). For the single wake, the
 * waiters it did not wake are woken by a second wake once one has ended,
 * and only releases before that second wake are the first's.
 */
#include "probes.h"

enum { ALL_WAITERS = 3, SINGLE_WAITERS = 2, DIFFERS_MS = 2000 };

/* A waiter on an address's value, told in its job. */
struct address_job {
	wait_job job;
	volatile LONG *value;
};

/* One try's value and its waiters. */
struct address_try {
	volatile LONG value;
	address_job jobs[ALL_WAITERS];
};

static address_try g_all_tries[MOST_TRIES];
static address_try g_single_tries[MOST_TRIES];

/* Waits while the value is 0: a wait that returns for no reason is made
 * again, whole, its reading taken anew, so that the job tells of the last
 * wait alone; one that runs out, or fails, ends it, whatever the value is
 * by then. */
static DWORD WINAPI wait_on_value(LPVOID param)
{
	address_job *waiter = (address_job *)param;
	LONG zero = 0;
	DWORD result = WAIT_OBJECT_0;

	job_begins(&waiter->job);
	while (*waiter->value == 0) {
		waiter->job.began = counter_now();
		if (!WaitOnAddress(waiter->value, &zero, sizeof(zero), waiter->job.wait_ms)) {
			result = GetLastError() == ERROR_TIMEOUT ? WAIT_TIMEOUT : WAIT_FAILED;
			break;
		}
	}
	job_ends(&waiter->job, result);
	return 0;
}

static void probe_differs_returns()
{
	LONG value = 1, compared = 0;

	record_result(k_probe_address_differs_returns, WaitOnAddress(&value, &compared, sizeof(value), DIFFERS_MS));
}

/* Starts count waiters on the try's value (0) and hears each say it is
 * about to wait; then the pause. */
static void start_waiters(address_try *t, HANDLE *workers, int count, DWORD pause_ms)
{
	DWORD wait_ms = worker_wait_ms(pause_ms);

	t->value = 0;
	for (int i = 0; i < count; i++) {
		t->jobs[i].value = &t->value;
		workers[i] = start_worker(&t->jobs[i].job, wait_on_value, NULL, wait_ms);
	}
	for (int i = 0; i < count; i++)
		heard(&t->jobs[i].job);
	Sleep(pause_ms);
}

/* Joins the waiters; whether all ended. */
static bool join_waiters(address_try *t, HANDLE *workers, int count)
{
	bool joined = true;

	for (int i = 0; i < count; i++)
		joined = WaitForSingleObject(workers[i], join_ms(t->jobs[0].job.wait_ms)) == WAIT_OBJECT_0 && joined;
	for (int i = 0; i < count; i++)
		let_go(&t->jobs[i].job, workers[i], joined);
	return joined;
}

/* The value stored and the address woken, read around. */
static void store_and_wake(address_try *t, act_seen *act, bool all)
{
	act_begins(act);
	InterlockedExchange(&t->value, 1);
	if (all)
		WakeByAddressAll((void *)&t->value);
	else
		WakeByAddressSingle((void *)&t->value);
	act_ends(act);
}

/* Whether a waiter's wait ran out in progress through the act, or failed. */
static bool any_missed(const address_try *t, int count, const act_seen *act)
{
	for (int i = 0; i < count; i++)
		if (waited_through(&t->jobs[i].job, act) || t->jobs[i].job.result == WAIT_FAILED)
			return true;
	return false;
}

static verdict wake_all_try(address_try *t, DWORD pause_ms, release_proof *proof)
{
	HANDLE workers[ALL_WAITERS];
	act_seen wake;
	late_window window;
	int woke = 0;

	start_waiters(t, workers, ALL_WAITERS, pause_ms);
	store_and_wake(t, &wake, true);
	if (!join_waiters(t, workers, ALL_WAITERS))
		return UNPROVED;
	if (any_missed(t, ALL_WAITERS, &wake))
		return FAILED;
	window = window_of(&t->jobs[0].job, &wake);
	for (int i = 0; i < ALL_WAITERS; i++) {
		woke += released(&t->jobs[i].job);
		window = joined_windows(window, window_of(&t->jobs[i].job, &wake));
	}
	return woke == ALL_WAITERS && release_shown(proof, window) ? PASSED : UNPROVED;
}

static void probe_wake_all_wakes_all()
{
	ladder tries;
	release_proof proof;
	verdict seen = UNPROVED;

	proof.latest = 0;
	ladder_begins(&tries);
	while (seen == UNPROVED && next_try(&tries, pause_to_show(&proof)))
		seen = wake_all_try(&g_all_tries[tries.next - 1], tries.pause_ms, &proof);
	record_verdict(k_probe_address_wake_all_wakes_all, seen);
}

/* One wake of one waiter; once a waiter has ended released (or all ran
 * out), a wake of all for the rest. A waiter that ran out first does not
 * end the wait for the others: on a busy machine the other's wait, begun a
 * little later, would still be in progress when the wake of all came, and
 * its release then would prove nothing of the first wake. */
static verdict wake_single_try(address_try *t, DWORD pause_ms, release_proof *proof)
{
	HANDLE workers[SINGLE_WAITERS];
	act_seen wake, rest;
	int first = -1;
	DWORD ended;

	start_waiters(t, workers, SINGLE_WAITERS, pause_ms);
	store_and_wake(t, &wake, false);
	ended = WaitForMultipleObjects(SINGLE_WAITERS, workers, FALSE, t->jobs[0].job.wait_ms);
	if (ended < WAIT_OBJECT_0 + SINGLE_WAITERS && !released(&t->jobs[ended - WAIT_OBJECT_0].job))
		WaitForMultipleObjects(SINGLE_WAITERS, workers, TRUE, t->jobs[0].job.wait_ms);
	act_begins(&rest);
	WakeByAddressAll((void *)&t->value);
	act_ends(&rest);
	if (!join_waiters(t, workers, SINGLE_WAITERS))
		return UNPROVED;
	for (int i = 0; i < SINGLE_WAITERS; i++)
		if (released(&t->jobs[i].job) && t->jobs[i].job.ended < rest.from)
			first = i;
	if (first >= 0)
		return release_shown(proof, window_of(&t->jobs[first].job, &wake)) ? PASSED : UNPROVED;
	/* None released before the second wake: lost, when every waiter's wait
	 * was in progress through the first (or failed). */
	for (int i = 0; i < SINGLE_WAITERS; i++)
		if (!waited_through(&t->jobs[i].job, &wake) && t->jobs[i].job.result != WAIT_FAILED)
			return UNPROVED;
	return FAILED;
}

static void probe_wake_single_wakes_one()
{
	ladder tries;
	release_proof proof;
	verdict seen = UNPROVED;

	proof.latest = 0;
	ladder_begins(&tries);
	while (seen == UNPROVED && next_try(&tries, pause_to_show(&proof)))
		seen = wake_single_try(&g_single_tries[tries.next - 1], tries.pause_ms, &proof);
	record_verdict(k_probe_address_wake_single_wakes_one, seen);
}

void probe_address()
{
	probe_differs_returns();
	probe_wake_all_wakes_all();
	probe_wake_single_wakes_one();
}
