/*
 * dravlet: the entry point. It chooses the mode and runs the check groups.
 *
 * Parent mode writes one line per check to "dravlet.txt" in the current
 * directory (result_log.cpp) and exits with the number of failures; a
 * command line ending in "--child" runs the child side of the cross-process
 * checks instead (xproc.cpp).
 */
#include "worker_protocol.h"

HANDLE g_ev;

static bool is_child_command_line()
{
	const char *command_line = GetCommandLineA();
	size_t length = strlen(command_line);
	size_t switch_length = sizeof(k_child_switch) - 1;

	/* A shorter line cannot end in the switch; never look before its start. */
	if (length < switch_length)
		return false;
	return lstrcmpA(command_line + length - switch_length, k_child_switch) == 0;
}

extern "C" [[noreturn]] void mainCRTStartup()
{
	LARGE_INTEGER freq;

	if (is_child_command_line())
		child_main();

	open_results();
	freq.QuadPart = 0;
	QueryPerformanceFrequency(&freq);
	g_counts_per_s = freq.QuadPart;

	check_sem_mutex();
	check_events();
	check_wfmo_apc();
	check_xproc();
	check_timing(freq.QuadPart);

	ExitProcess(close_results());
}
