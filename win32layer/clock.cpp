/*
 * clock.cpp: the monotonic clock the layer's waits and counter read, and the
 * pauses its faults and Sleep make. Every room may ask it; it asks none.
 *
 * The clock may run faster than the machine's (LAYER_TIME_SCALE=N): then
 * every reading, wait, pause and fault's delay is the machine's time times
 * N, so that a case whose checks wait out many bounds runs N times sooner
 * and sees the same order of events, on a clock the checker cannot tell
 * from a real one.
 */
#include "layer.h"

#include <errno.h>
#include <time.h>

namespace layer {

namespace {

long long g_scale = 1;

long long real_ns()
{
	struct timespec now;

	clock_gettime(CLOCK_MONOTONIC, &now);
	return now.tv_sec * 1000000000LL + now.tv_nsec;
}

} /* namespace */

void run_clock_faster(int times)
{
	g_scale = times;
}

long long now_ns()
{
	return real_ns() * g_scale;
}

struct timespec real_time_of(long long ns)
{
	struct timespec at;
	long long real = ns / g_scale;

	at.tv_sec = (time_t)(real / 1000000000LL);
	at.tv_nsec = (long)(real % 1000000000LL);
	return at;
}

/* A pause that a signal does not cut short. */
void pause_ms(long milliseconds)
{
	long long real = milliseconds * 1000000LL / g_scale;
	struct timespec pause = {(time_t)(real / 1000000000LL), (long)(real % 1000000000LL)};

	while (nanosleep(&pause, &pause) != 0 && errno == EINTR)
		;
}

} /* namespace layer */
