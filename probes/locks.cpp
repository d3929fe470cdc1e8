/*
 * dravlet-probes: condition variables, critical sections and slim
 * reader/writer locks (catalogue probes 17 to 21).
 *
 * A sleep on a condition variable lets go of its lock and sleeps as one
 * step, so the main thread that holds the lock and counts every sleeper in
 * knows each is asleep (or woken already and waiting for the lock): no
 * pause stands in for that. Its wakes are then judged by the sleepers:
 * each sleeps within a bound and tells whether it saw the word it waited
 * for, or ran out; a sleeper that ran out while the wake came inside its
 * sleep missed it, and the probe fails; one that ran out before the wake
 * came proves nothing, and the try is made again. The system allows
 * wake-ups of no one's making, so every sleeper sleeps again until it sees
 * its word, and no probe counts one as a fault.
 */
#include "probes.h"

enum { SLEEPERS_ALL = 3, SLEEPERS_ONE = 2, SLEEP_MS = 5000, GATHER_MS = 30000, JOIN_MS = 5000,
       RUN_OUT_MS = 100, EARLY_MS = 50 };

/* One try's sleepers on one condition variable, with an SRW lock or a
 * critical section, and what they share under it: how many came in, the
 * word (go: for all; tokens: for one each), and each sleeper's tale. */
struct sleepers {
	SRWLOCK lock;
	CRITICAL_SECTION section;
	CONDITION_VARIABLE variable;
	bool on_section;
	LONG came, go, tokens;
	/* Each sleeper: its reading before its last sleep, and whether it saw
	 * its word (1), ran out (0), or has not told (-1). */
	LONGLONG began[SLEEPERS_ALL];
	LONG saw[SLEEPERS_ALL];
	LONG next;
};

static sleepers g_all_tries[MOST_TRIES];
static sleepers g_one_tries[MOST_TRIES];

static void hold(sleepers *s)
{
	if (s->on_section)
		EnterCriticalSection(&s->section);
	else
		AcquireSRWLockExclusive(&s->lock);
}

static void let_go_of(sleepers *s)
{
	if (s->on_section)
		LeaveCriticalSection(&s->section);
	else
		ReleaseSRWLockExclusive(&s->lock);
}

static bool sleep_once(sleepers *s, DWORD ms)
{
	if (s->on_section)
		return SleepConditionVariableCS(&s->variable, &s->section, ms);
	return SleepConditionVariableSRW(&s->variable, &s->lock, ms, 0);
}

/* A sleeper: in under the lock, then asleep until it sees go, the token to
 * take, or its sleep fails or runs out (and then takes nothing). */
static DWORD WINAPI sleeper(LPVOID param)
{
	sleepers *s = (sleepers *)param;
	LONG self;
	bool ran_out = false;

	hold(s);
	self = s->next++;
	s->came++;
	while (!s->go && s->tokens == 0 && !ran_out) {
		s->began[self] = counter_now();
		ran_out = !sleep_once(s, SLEEP_MS);
	}
	if (!ran_out && s->tokens == 1)
		s->tokens = 0;
	s->saw[self] = ran_out ? 0 : 1;
	let_go_of(s);
	return 0;
}

/* Starts count sleepers and holds the lock once all are in: they are
 * asleep. When they do not all come in time, lets go of them all and
 * returns false, the lock not held. (Each try has a record of its own, zero
 * until then.) */
static bool gather(sleepers *s, HANDLE *workers, int count, bool on_section)
{
	LONGLONG until = counter_now() + counts_of(GATHER_MS);

	s->on_section = on_section;
	InitializeSRWLock(&s->lock);
	InitializeCriticalSection(&s->section);
	InitializeConditionVariable(&s->variable);
	/* Poison in every tale, a try's sleepers' and the rest. */
	for (int i = 0; i < SLEEPERS_ALL; i++)
		s->saw[i] = -1;
	for (int i = 0; i < count; i++)
		workers[i] = CreateThread(NULL, 0, sleeper, s, 0, NULL);
	for (;;) {
		hold(s);
		if (s->came == count)
			return true;
		if (counter_now() >= until)
			break;
		let_go_of(s);
		Sleep(10);
	}
	/* Whoever is in goes. */
	s->go = 1;
	let_go_of(s);
	WakeAllConditionVariable(&s->variable);
	return false;
}

/* Joins the sleepers; whether all ended. A sleeper still running keeps
 * the section it sleeps with. */
static bool join_sleepers(sleepers *s, HANDLE *workers, int count)
{
	bool joined = true;

	for (int i = 0; i < count; i++)
		joined = WaitForSingleObject(workers[i], SLEEP_MS + JOIN_MS) == WAIT_OBJECT_0 && joined;
	close_all(workers, count);
	if (joined)
		DeleteCriticalSection(&s->section);
	return joined;
}

/* Whether the sleeper ran out with the wake (read in act) inside its sleep. */
static bool missed_wake(const sleepers *s, int i, const act_seen *act)
{
	return s->saw[i] == 0 && act->to < s->began[i] + counts_of(SLEEP_MS) - counts_of(EARLY_MS);
}

static verdict wake_all_try(sleepers *s)
{
	HANDLE workers[SLEEPERS_ALL];
	act_seen wake;
	int saw = 0, missed = 0;

	if (!gather(s, workers, SLEEPERS_ALL, false)) {
		join_sleepers(s, workers, SLEEPERS_ALL);
		return UNPROVED;
	}
	act_begins(&wake);
	s->go = 1;
	WakeAllConditionVariable(&s->variable);
	act_ends(&wake);
	let_go_of(s);
	if (!join_sleepers(s, workers, SLEEPERS_ALL))
		return UNPROVED;
	for (int i = 0; i < SLEEPERS_ALL; i++) {
		saw += s->saw[i] == 1;
		missed += missed_wake(s, i, &wake);
	}
	if (saw == SLEEPERS_ALL)
		return PASSED;
	return missed > 0 ? FAILED : UNPROVED;
}

static void probe_wake_all_wakes_all()
{
	ladder tries;
	verdict seen = UNPROVED;

	ladder_begins(&tries);
	while (seen == UNPROVED && next_try(&tries))
		seen = wake_all_try(&g_all_tries[tries.next - 1]);
	record_verdict(k_probe_cv_srw_wake_all_wakes_all, seen);
}

/* Whether the token was taken, or every sleeper has told; the lock not held. */
static bool settled(sleepers *s, bool *taken)
{
	int told = 0;

	hold(s);
	*taken = s->tokens == 0;
	for (int i = 0; i < SLEEPERS_ONE; i++)
		told += s->saw[i] != -1;
	let_go_of(s);
	return *taken || told == SLEEPERS_ONE;
}

/* One token and one wake: a sleeper takes it. Then go, and a wake of all,
 * for the one left asleep. */
static verdict wake_one_try(sleepers *s)
{
	HANDLE workers[SLEEPERS_ONE];
	act_seen wake;
	LONGLONG until;
	int missed = 0;
	bool taken = false;

	if (!gather(s, workers, SLEEPERS_ONE, true)) {
		join_sleepers(s, workers, SLEEPERS_ONE);
		return UNPROVED;
	}
	act_begins(&wake);
	s->tokens = 1;
	WakeConditionVariable(&s->variable);
	act_ends(&wake);
	let_go_of(s);
	until = counter_now() + counts_of(SLEEP_MS + JOIN_MS);
	while (!settled(s, &taken) && counter_now() < until)
		Sleep(10);
	hold(s);
	s->go = 1;
	let_go_of(s);
	WakeAllConditionVariable(&s->variable);
	if (!join_sleepers(s, workers, SLEEPERS_ONE))
		return UNPROVED;
	if (taken)
		return PASSED;
	for (int i = 0; i < SLEEPERS_ONE; i++)
		missed += missed_wake(s, i, &wake);
	/* No one took it: lost, when every sleeper ran out with the wake inside its sleep. */
	return missed == SLEEPERS_ONE ? FAILED : UNPROVED;
}

static void probe_wake_one_wakes_one()
{
	ladder tries;
	verdict seen = UNPROVED;

	ladder_begins(&tries);
	while (seen == UNPROVED && next_try(&tries))
		seen = wake_one_try(&g_one_tries[tries.next - 1]);
	record_verdict(k_probe_cv_cs_wake_one_wakes_one, seen);
}

/* Whether another thread can enter the section now (poison: never told). */
static volatile LONG g_entered = -1;

static DWORD WINAPI try_enter(LPVOID param)
{
	LPCRITICAL_SECTION section = (LPCRITICAL_SECTION)param;
	bool entered = TryEnterCriticalSection(section);

	if (entered)
		LeaveCriticalSection(section);
	g_entered = entered;
	return 0;
}

/* Whether another thread could enter the section (-1: it did not tell). */
static LONG other_enters(LPCRITICAL_SECTION section)
{
	HANDLE worker;

	g_entered = -1;
	worker = CreateThread(NULL, 0, try_enter, section, 0, NULL);
	WaitForSingleObject(worker, SLEEP_MS);
	CloseHandle(worker);
	return g_entered;
}

static CRITICAL_SECTION g_section;
static CONDITION_VARIABLE g_variable;

static void probe_cs_timeout_reenters()
{
	bool woke, ok;
	DWORD error;
	LONG held, freed;

	InitializeCriticalSection(&g_section);
	InitializeConditionVariable(&g_variable);
	EnterCriticalSection(&g_section);
	woke = SleepConditionVariableCS(&g_variable, &g_section, RUN_OUT_MS);
	error = GetLastError();
	held = other_enters(&g_section);
	LeaveCriticalSection(&g_section);
	freed = other_enters(&g_section);
	ok = !woke && error == ERROR_TIMEOUT && held == 0 && freed == 1;
	record_result(k_probe_cv_cs_timeout_reenters, ok);
	DeleteCriticalSection(&g_section);
}

static SRWLOCK g_lock;

static void probe_srw_timeout_fails()
{
	bool woke;
	DWORD error;

	InitializeSRWLock(&g_lock);
	InitializeConditionVariable(&g_variable);
	AcquireSRWLockExclusive(&g_lock);
	woke = SleepConditionVariableSRW(&g_variable, &g_lock, RUN_OUT_MS, 0);
	error = GetLastError();
	ReleaseSRWLockExclusive(&g_lock);
	record_result(k_probe_cv_srw_timeout_fails, !woke && error == ERROR_TIMEOUT);
}

/* What another thread's tries at the lock got: shared, then exclusive
 * (poison: never told). */
static volatile LONG g_shared = -1, g_exclusive = -1;

static DWORD WINAPI try_srw(LPVOID)
{
	bool shared = TryAcquireSRWLockShared(&g_lock), exclusive;

	if (shared)
		ReleaseSRWLockShared(&g_lock);
	exclusive = TryAcquireSRWLockExclusive(&g_lock);
	if (exclusive)
		ReleaseSRWLockExclusive(&g_lock);
	g_shared = shared;
	g_exclusive = exclusive;
	return 0;
}

/* Whether another thread got the lock shared, and exclusive (-1: it did not tell). */
static void other_tries(LONG *shared, LONG *exclusive)
{
	HANDLE worker;

	g_shared = -1;
	g_exclusive = -1;
	worker = CreateThread(NULL, 0, try_srw, NULL, 0, NULL);
	WaitForSingleObject(worker, SLEEP_MS);
	CloseHandle(worker);
	*shared = g_shared;
	*exclusive = g_exclusive;
}

/* Held exclusive, the lock lets no other thread in; held shared, it lets
 * other readers in and no writer. */
static void probe_exclusive_excludes_shared()
{
	LONG shared_under_writer, exclusive_under_writer, shared_under_reader, exclusive_under_reader;

	InitializeSRWLock(&g_lock);
	AcquireSRWLockExclusive(&g_lock);
	other_tries(&shared_under_writer, &exclusive_under_writer);
	ReleaseSRWLockExclusive(&g_lock);
	AcquireSRWLockShared(&g_lock);
	other_tries(&shared_under_reader, &exclusive_under_reader);
	ReleaseSRWLockShared(&g_lock);
	record_result(k_probe_srw_exclusive_excludes_shared, shared_under_writer == 0 && exclusive_under_writer == 0 &&
								      shared_under_reader == 1 && exclusive_under_reader == 0);
}

void probe_locks()
{
	probe_wake_all_wakes_all();
	probe_wake_one_wakes_one();
	probe_cs_timeout_reenters();
	probe_srw_timeout_fails();
	probe_exclusive_excludes_shared();
}
