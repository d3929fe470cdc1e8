/*
 * dravlet-probes: the entry point. It chooses the mode and runs the probe
 * groups.
 *
 * Parent mode writes one line per probe to its result file in the current
 * folder (the checker's result log, with the probes' catalogue) and exits
 * with the number of failures; a command line ending in the child's switch
 * runs the child side of the abandoned mutex's probe instead (abandon.cpp).
 */
#include "probes.h"

/* Whether the command line's last characters are the child's switch. */
static bool ends_in_child_switch()
{
	const char *line = GetCommandLineA();
	size_t tail = sizeof(k_child_switch) - 1;
	size_t length = strlen(line);

	return length >= tail && lstrcmpA(line + (length - tail), k_child_switch) == 0;
}

extern "C" [[noreturn]] void mainCRTStartup()
{
	LARGE_INTEGER frequency;

	if (ends_in_child_switch())
		probes_child_main();

	open_results();
	frequency.QuadPart = 0;
	QueryPerformanceFrequency(&frequency);
	g_counts_per_s = frequency.QuadPart;

	probe_waits();
	probe_abandon();
	probe_apc();
	probe_timers();
	probe_locks();
	probe_address();

	ExitProcess(close_results());
}
