/*
 * dravlet: the performance counter, read the one way the checker's groups
 * and the runner read it.
 */
#include "counter.h"

LONGLONG counter_now()
{
	LARGE_INTEGER now;

	now.QuadPart = 0;
	QueryPerformanceCounter(&now);
	return now.QuadPart;
}
