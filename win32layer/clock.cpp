/*
 * clock.cpp: the monotonic clock the layer's waits and counter read, and the
 * pauses its faults and Sleep make. Every room may ask it; it asks none.
 */
#include "layer.h"

#include <errno.h>
#include <time.h>

namespace layer {

long long now_ns()
{
	struct timespec now;

	clock_gettime(CLOCK_MONOTONIC, &now);
	return now.tv_sec * 1000000000LL + now.tv_nsec;
}

/* A pause that a signal does not cut short. */
void pause_ms(long milliseconds)
{
	struct timespec pause = {(time_t)(milliseconds / 1000), (milliseconds % 1000) * 1000000L};

	while (nanosleep(&pause, &pause) != 0 && errno == EINTR)
		;
}

} /* namespace layer */
