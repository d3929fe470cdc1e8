/*
 * dravlet: the worker protocol, for the checks whose act means something
 * only while a worker's wait is in progress (a set of an event, a pulse, an
 * APC queued to a thread): the job a worker is given and what it tells, the
 * marks and counter readings around its wait and around the main thread's
 * act, what those readings prove, and the ladder of tries.
 *
 * Nothing a wait in progress does shows outside it before it returns, and a
 * worker may be kept off the processor between its last reading and the
 * start of its wait for as long as the machine likes. So a try proves only
 * by what its wait did:
 *
 *  - a wait that ran out proves, by its length, that it was in progress
 *    through an act that lies inside it (waited_through): a waiter that an
 *    act did not release, though it must have, or that an act left alone,
 *    as it must, is seen so;
 *  - a wait that an act ended shows only that it began before it returned:
 *    a wait that began after the act, late, would be ended by the act's
 *    lasting effect at its start on a layer that ignores a wait in progress.
 *    Such a late start puts the worker's lateness inside the try's window
 *    (from the act to the wait's return, counted from the worker's reading
 *    before its wait). So a release counts only when a try's act came, after
 *    its worker's reading, twice as late as any earlier release could have
 *    come from a wait that began late (release_proof): a lateness that made
 *    the earlier one would leave this wait in progress, which such a layer
 *    does not end; only a lateness more than twice as long makes both.
 *
 * A try that proves nothing is made again with a fresh worker and a pause
 * twice as long; a check whose tries never prove anything within a minute
 * is unproved, never passed nor failed.
 */
#pragma once

#include "result_log.h"

/* The performance counter's frequency in counts a second, read once at the
 * start of parent mode (0: it could not be read, and no reading proves). */
extern LONGLONG g_counts_per_s;

/* What a worker's wait returned before it did. */
enum : DWORD { WAIT_POISON = 0xDEADBEEF };

/*
 * One worker's wait. What it is given (its object, its ready event, how
 * long to wait) is read once when it starts; what it tells is written as it
 * goes, each field starting at a value that says "not yet": its mark (from
 * g_marks) right before its wait and right after it returned, the counter
 * right before and right after, what the wait returned. Each worker has a
 * slot of its own in file scope: one that outlives its join writes into
 * nothing a later try reads.
 */
struct wait_job {
	HANDLE object;
	HANDLE ready;
	DWORD wait_ms;
	volatile LONG before;
	volatile LONG after;
	volatile LONGLONG began;
	volatile LONGLONG ended;
	volatile DWORD result;
};

/* What the main thread read around its act: its mark, the counter right
 * before the act and right after. */
struct act_seen {
	LONG mark;
	LONGLONG from;
	LONGLONG to;
};

/* The lateness a wait that began after the act would have had, in counts
 * from the worker's reading before its wait: more than low, at most high. */
struct late_window {
	LONGLONG low;
	LONGLONG high;
};

enum { MOST_TRIES = 16 };
/* The longest lateness that could have made an earlier try's release, in
 * counts (0: no release yet). */
struct release_proof {
	LONGLONG latest;
};

/* The ladder of tries: the try's number and its pause; no try begins after
 * MOST_TRIES, nor a minute after the first, nor, without a counter, after
 * the first. */
struct ladder {
	int next;
	DWORD pause_ms;
	LONGLONG until;
};

/* Thread entries: a plain wait, and an alertable one. */
DWORD WINAPI wait_and_count(LPVOID param);
DWORD WINAPI alertable_waiter(LPVOID param);

/* How long a try's workers wait after a pause of pause_ms: twice the pause
 * and a margin more, long enough to be still waiting when the act comes
 * however late the main thread runs, short enough that a try ends soon. */
DWORD worker_wait_ms(DWORD pause_ms);
/* How long the main thread waits for a try's workers to end once it has
 * acted: their wait and 5000 ms more, for a released one to run. */
DWORD join_ms(DWORD wait_ms);
/* A worker on job, with a ready event of its own; the thread's handle. */
HANDLE start_worker(wait_job *job, LPTHREAD_START_ROUTINE entry, HANDLE object, DWORD wait_ms);
/* Waits up to 5000 ms for the worker to say it is about to wait; one not
 * heard by then is judged by its readings alone, as any other. */
void heard(const wait_job *job);
/* Closes the worker's handle, and its ready event once the worker can no
 * longer touch it (it has ended, or it was heard). */
void let_go(const wait_job *job, HANDLE worker, bool joined);

/* The main thread's mark and reading right before its act, and after. */
void act_begins(act_seen *act);
void act_ends(act_seen *act);

bool released(const wait_job *job);
/* Whether the job's wait ran out and was in progress through the whole act. */
bool waited_through(const wait_job *job, const act_seen *act);
/* Whether the job's wait returned before the act began. */
bool returned_before(const wait_job *job, const act_seen *act);
/* The job's late window for an act that ended its wait; empty (low >=
 * high) when the readings prove nothing. */
late_window window_of(const wait_job *job, const act_seen *act);
/* The smallest window holding both. */
late_window joined_windows(late_window a, late_window b);
/* Adds a release's window; true when it lies wholly beyond twice every
 * earlier release's (proof->latest). */
bool release_shown(release_proof *proof, late_window window);
/* The pause a try needs for its release to count: its act twice as late
 * as the latest window, and a margin more (0 before any release). */
DWORD pause_to_show(const release_proof *proof);

/* The first try's pause is 100 ms; each next one's twice the one before,
 * up to 6400 ms. */
void ladder_begins(ladder *tries);
/* Whether another try may begin; its pause is then tries->pause_ms, at
 * least at_least_ms. */
bool next_try(ladder *tries, DWORD at_least_ms = 0);
