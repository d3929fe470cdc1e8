/*
 * dravlet: the worker protocol (worker_protocol.h): the workers, the marks
 * and readings around their waits and the main thread's acts, what the
 * readings prove, and the ladder of tries.
 */
#include "worker_protocol.h"

LONGLONG g_counts_per_s;

/* Hands out the marks that tell which came first, a worker's wait or the
 * main thread's act. */
static volatile LONG g_marks;

/*
 * A timed wait never ends before its time but by the most a system's clock
 * tick takes off it (15.6 ms on Windows); this is far more.
 */
enum { EARLY_MS = 50 };

/* The ladder: the first pause, the longest, and how long tries may begin;
 * a worker's wait beyond twice its pause. */
enum { FIRST_PAUSE_MS = 100, LONGEST_PAUSE_MS = 6400, TRY_FOR_MS = 60000, MARGIN_MS = 300, JOIN_MARGIN_MS = 5000 };
/* Beyond twice an earlier release's window: a worker's way from its word
 * to its reading. */
enum { SHOW_MARGIN_MS = 50 };

static DWORD wait_once(wait_job *job, BOOL alertable)
{
	HANDLE object = job->object;
	DWORD wait_ms = job->wait_ms;
	DWORD result;

	SetEvent(job->ready);
	job->before = InterlockedIncrement(&g_marks);
	job->began = counter_now();
	result = alertable ? WaitForSingleObjectEx(object, wait_ms, TRUE) : WaitForSingleObject(object, wait_ms);
	job->ended = counter_now();
	job->after = InterlockedIncrement(&g_marks);
	job->result = result;
	return 0;
}

DWORD WINAPI wait_and_count(LPVOID param)
{
	return wait_once((wait_job *)param, FALSE);
}

DWORD WINAPI alertable_waiter(LPVOID param)
{
	return wait_once((wait_job *)param, TRUE);
}

DWORD worker_wait_ms(DWORD pause_ms)
{
	return 2 * pause_ms + MARGIN_MS;
}

DWORD join_ms(DWORD wait_ms)
{
	return wait_ms + JOIN_MARGIN_MS;
}

HANDLE start_worker(wait_job *job, LPTHREAD_START_ROUTINE entry, HANDLE object, DWORD wait_ms)
{
	job->object = object;
	job->ready = CreateEventA(NULL, FALSE, FALSE, NULL);
	job->wait_ms = wait_ms;
	job->before = 0;
	job->after = 0;
	job->began = 0;
	job->ended = 0;
	job->result = WAIT_POISON;
	return CreateThread(NULL, 0, entry, job, 0, NULL);
}

void heard(const wait_job *job)
{
	WaitForSingleObject(job->ready, 5000);
}

void let_go(const wait_job *job, HANDLE worker, bool joined)
{
	CloseHandle(worker);
	/* A worker not heard may not have started yet. */
	if (joined || job->before != 0)
		CloseHandle(job->ready);
}

void act_begins(act_seen *act)
{
	act->mark = InterlockedIncrement(&g_marks);
	act->from = counter_now();
}

void act_ends(act_seen *act)
{
	act->to = counter_now();
}

bool released(const wait_job *job)
{
	return job->result == WAIT_OBJECT_0;
}

/*
 * A wait of wait_ms that ran out and returned before ended began no later
 * than ended - wait_ms + EARLY_MS; one that began at or after began lasted
 * at least until began + wait_ms - EARLY_MS. When the act (read right before
 * it and right after it) lies between the two, the wait was in progress
 * through all of it. Without a frequency the wait's length counts for 0,
 * and no act lies between its start and its end: nothing is proven.
 */
bool waited_through(const wait_job *job, const act_seen *act)
{
	LONGLONG wait = (LONGLONG)job->wait_ms * g_counts_per_s / 1000;
	LONGLONG early = (LONGLONG)EARLY_MS * g_counts_per_s / 1000;

	return job->result == WAIT_TIMEOUT && job->ended - wait + early < act->from &&
	       act->to < job->began + wait - early;
}

bool returned_before(const wait_job *job, const act_seen *act)
{
	return job->after != 0 && job->after < act->mark;
}

/*
 * A wait that began after the act began, and that the act's lasting effect
 * ended at its start, began later than act->from and no later than the
 * wait's return: its lateness lies in (act->from - began, ended - began].
 * (Without a frequency there is one try alone, and no earlier release for a
 * window to count against.)
 */
late_window window_of(const wait_job *job, const act_seen *act)
{
	late_window window;

	window.low = act->from - job->began;
	window.high = job->ended - job->began;
	return window;
}

late_window joined_windows(late_window a, late_window b)
{
	late_window both = a;

	if (b.low < both.low)
		both.low = b.low;
	if (b.high > both.high)
		both.high = b.high;
	return both;
}

bool release_shown(release_proof *proof, late_window window)
{
	bool shown;

	if (window.low >= window.high)
		return false;
	shown = proof->latest > 0 && window.low >= 2 * proof->latest;
	if (window.high > proof->latest)
		proof->latest = window.high;
	return shown;
}

DWORD pause_to_show(const release_proof *proof)
{
	if (proof->latest <= 0 || g_counts_per_s <= 0)
		return 0;
	return (DWORD)(2 * proof->latest * 1000 / g_counts_per_s) + SHOW_MARGIN_MS;
}

void ladder_begins(ladder *tries)
{
	tries->next = 0;
	tries->pause_ms = FIRST_PAUSE_MS;
	tries->until = counter_now() + (LONGLONG)TRY_FOR_MS * g_counts_per_s / 1000;
}

bool next_try(ladder *tries, DWORD at_least_ms)
{
	/* Without a counter no reading proves anything: one try, for what its
	 * wait alone shows. */
	if (tries->next >= MOST_TRIES || (tries->next > 0 && (g_counts_per_s <= 0 || counter_now() >= tries->until)))
		return false;
	if (tries->next > 0 && tries->pause_ms < LONGEST_PAUSE_MS)
		tries->pause_ms *= 2;
	if (tries->pause_ms < at_least_ms)
		tries->pause_ms = at_least_ms;
	tries->next++;
	return true;
}
