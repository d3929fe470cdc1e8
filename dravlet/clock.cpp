/*
 * dravlet: the performance counter's frequency, and what its readings prove:
 * the event and APC groups prove by them that a worker's wait was in
 * progress when the main thread acted, and try again, with a longer pause,
 * where a try proved nothing.
 */
#include "result_log.h"

LONGLONG g_counts_per_s;

/*
 * A timed wait never ends before its time but by the most a system's clock
 * tick takes off it (15.6 ms on Windows); this is far more.
 */
enum { EARLY_MS = 50 };

/*
 * A wait of wait_ms that ran out and returned before ended began no later
 * than ended - wait_ms + EARLY_MS; one that began at or after began lasted
 * at least until began + wait_ms - EARLY_MS. When the act (read right before
 * it, act_from, and right after it, act_to) lies between the two, the wait
 * was in progress through all of it. Without a frequency nothing is proven.
 */
bool waited_through(LONGLONG began, LONGLONG ended, DWORD wait_ms, LONGLONG act_from, LONGLONG act_to)
{
	LONGLONG wait = (LONGLONG)wait_ms * g_counts_per_s / 1000;
	LONGLONG early = (LONGLONG)EARLY_MS * g_counts_per_s / 1000;

	if (g_counts_per_s <= 0 || wait <= 2 * early)
		return false;
	return ended - wait + early < act_from && act_to < began + wait - early;
}

int tries_until_proved(int (*one_try)(int i, DWORD pause_ms, bool *all_joined), int tries, DWORD first_ms,
		       DWORD longest_ms, DWORD try_for_ms, bool *all_joined)
{
	int verdict = -1;
	LONGLONG until = counter_now() + (LONGLONG)try_for_ms * g_counts_per_s / 1000;
	DWORD pause_ms = first_ms;

	for (int i = 0; i < tries && verdict < 0 && (i == 0 || g_counts_per_s <= 0 || counter_now() < until); i++) {
		verdict = one_try(i, pause_ms, all_joined);
		if (pause_ms < longest_ms)
			pause_ms *= 2;
	}
	return verdict;
}
