/*
 * dravlet-probes: what the probe groups share (probes.h): the readings a
 * worker of the probes' own kinds takes around its wait, as the checker's
 * workers take them, and small helpers.
 */
#include "probes.h"

/* Tells a worker's marks apart from "not yet" (0); the probes never compare
 * them with the main thread's, only the counter's readings. */
static volatile LONG g_probe_marks;

void job_begins(wait_job *job)
{
	SetEvent(job->ready);
	job->before = InterlockedIncrement(&g_probe_marks);
	job->began = counter_now();
}

void job_ends(wait_job *job, DWORD result)
{
	job->ended = counter_now();
	job->after = InterlockedIncrement(&g_probe_marks);
	job->result = result;
}

LONGLONG counts_of(DWORD ms)
{
	return (LONGLONG)ms * g_counts_per_s / 1000;
}

void close_all(HANDLE *handles, int count)
{
	for (int i = 0; i < count; i++)
		CloseHandle(handles[i]);
}

bool both_signaled(HANDLE a, HANDLE b)
{
	int taken = (WaitForSingleObject(a, 0) == WAIT_OBJECT_0) + (WaitForSingleObject(b, 0) == WAIT_OBJECT_0);

	return taken == 2;
}
