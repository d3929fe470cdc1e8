/*
 * dravlet: timing and throughput (catalogue 25 to 27) and the three info lines.
 *
 * Between the two counter readings of a measurement only the calls of its
 * loop are made; nothing is written to the file until the second reading.
 * Each figure's key and count (the waits, the rounds, the pairs) are the
 * catalogue's.
 */
#include "result_log.h"

enum {
	TIMED_WAITS = k_figure_timeout_10x5ms_ms.count,
	PINGPONG_ROUNDS = k_figure_pingpong_roundtrips_per_s.count,
	CHURN_PAIRS = k_figure_sem_pairs_per_s.count,
};

/* The ping-pong's two events and its round count, set before the worker starts. */
static HANDLE g_ping;
static HANDLE g_pong;
static int g_rounds;

/* One info line: the figure's key and its value. */
static void emit_figure(const figure_entry &figure, DWORD value)
{
	wsprintfA(buf, k_record_figure, figure.key, value);
	emit();
}

/* A loop's rate per second: its count over ms, 0 for a loop under 1 ms. It
 * always divides the planned count, also after an early stop. */
static DWORD per_second(const figure_entry &figure, DWORD ms)
{
	return ms ? figure.count * 1000u / ms : 0u;
}

/* Milliseconds between two counter readings, truncated. A frequency of 0
 * (a counter that could not be read) gives 0 rather than a division fault. */
static DWORD elapsed_ms(LONGLONG start, LONGLONG end, LONGLONG freq)
{
	if (freq <= 0)
		return 0;
	return (DWORD)(((end - start) * 1000) / freq);
}

/* Answers every ping with a pong; gives up when a ping does not come. */
static DWORD WINAPI pong_thread(LPVOID)
{
	for (int round = 0; round < g_rounds; round++) {
		if (WaitForSingleObject(g_ping, 10000) != WAIT_OBJECT_0)
			return 1;
		SetEvent(g_pong);
	}
	return 0;
}

static void check_timed_waits(LONGLONG freq)
{
	LONGLONG start;
	DWORD ms;
	int timed_out = 0;

	g_ev = CreateEventA(NULL, FALSE, FALSE, NULL);
	start = counter_now();
	for (int i = 0; i < TIMED_WAITS; i++)
		timed_out += WaitForSingleObject(g_ev, 5) == WAIT_TIMEOUT;
	ms = elapsed_ms(start, counter_now(), freq);

	/* A wait on an event never set can only run out: one that took it, or
	 * failed, is no timed wait, however long the ten took. */
	record_result(k_check_timeout_5ms_sane, timed_out == TIMED_WAITS && ms >= k_window_low && ms <= k_window_high);
	emit_figure(k_figure_timeout_10x5ms_ms, ms);
	CloseHandle(g_ev);
}

static void check_pingpong(LONGLONG freq)
{
	HANDLE worker;
	LONGLONG start;
	DWORD ms;
	int count = 0;
	bool joined;

	g_ping = CreateEventA(NULL, FALSE, FALSE, NULL);
	g_pong = CreateEventA(NULL, FALSE, FALSE, NULL);
	g_rounds = PINGPONG_ROUNDS;
	worker = CreateThread(NULL, 0, pong_thread, NULL, 0, NULL);

	start = counter_now();
	while (count < PINGPONG_ROUNDS) {
		SetEvent(g_ping);
		if (WaitForSingleObject(g_pong, 10000) != WAIT_OBJECT_0)
			break;
		count++;
	}
	ms = elapsed_ms(start, counter_now(), freq);
	record_result(k_check_pingpong_completed, count == PINGPONG_ROUNDS);

	/* The worker's own waits last up to 10000 ms: while it may still wait,
	 * its events stay open. */
	joined = WaitForSingleObject(worker, 5000) == WAIT_OBJECT_0;
	CloseHandle(worker);
	if (joined) {
		CloseHandle(g_ping);
		CloseHandle(g_pong);
	}

	emit_figure(k_figure_pingpong_roundtrips_per_s, per_second(k_figure_pingpong_roundtrips_per_s, ms));
}

static void check_sem_churn(LONGLONG freq)
{
	HANDLE sem = CreateSemaphoreA(NULL, 0, 1000000, NULL);
	LONGLONG start;
	DWORD ms;
	int count = 0;

	start = counter_now();
	while (count < CHURN_PAIRS) {
		ReleaseSemaphore(sem, 1, NULL);
		if (WaitForSingleObject(sem, 0) != WAIT_OBJECT_0)
			break;
		count++;
	}
	ms = elapsed_ms(start, counter_now(), freq);
	record_result(k_check_sem_churn_completed, count == CHURN_PAIRS);

	CloseHandle(sem);
	emit_figure(k_figure_sem_pairs_per_s, per_second(k_figure_sem_pairs_per_s, ms));
}

void check_timing(LONGLONG freq)
{
	check_timed_waits(freq);
	check_pingpong(freq);
	check_sem_churn(freq);
}
