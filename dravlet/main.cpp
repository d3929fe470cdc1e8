/*
 * dravlet: entry point, mode choice and result log.
 *
 * Parent mode writes one line per check to "dravlet.txt" in the current
 * directory and exits with the number of failures; a command line ending in
 * "--child" runs the child side of the cross-process checks instead.
 *
 * A run whose file could not be created, lost any line, or could not be
 * flushed and closed exits with EXIT_NOT_RECORDED instead, a value no count
 * of failures reaches: without its record, a run must not look like one in
 * which every check passed.
 */
#include "dravlet.h"

char buf[512];
DWORD g_fail;
HANDLE g_ev;

static HANDLE g_out;         /* the result file */
static DWORD g_pass;         /* checks passed */
static bool g_not_recorded;  /* the file is missing, or a line was not written whole */

static const char k_child_switch[] = "--child";

/* Far above the 27 checks: never a count of failures. */
enum { EXIT_NOT_RECORDED = 100 };

void emit()
{
	DWORD length = (DWORD)strlen(buf);
	DWORD written = 0; /* poison: a write that fails before counting leaves it short */

	/* Not retried: the checks go on, and the exit status tells. */
	if (!WriteFile(g_out, buf, length, &written, NULL) || written != length)
		g_not_recorded = true;
}

void record_result(const char *name, bool passed, int line)
{
	if (passed) {
		g_pass++;
		wsprintfA(buf, "ok %s\n", name);
	} else {
		g_fail++;
		wsprintfA(buf, "FAIL %s (line %d, lasterr %u)\n", name, line, GetLastError());
	}
	emit();
}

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

	g_out = CreateFileA("dravlet.txt", GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_ALWAYS,
			    FILE_ATTRIBUTE_NORMAL, NULL);
	if (g_out == INVALID_HANDLE_VALUE)
		g_not_recorded = true; /* the checks still run */
	freq.QuadPart = 0;
	QueryPerformanceFrequency(&freq);

	check_sem_mutex();
	check_events();
	check_wfmo_apc();
	check_xproc();
	check_timing(freq.QuadPart);

	wsprintfA(buf, "SUMMARY pass=%d fail=%d\n", g_pass, g_fail);
	emit();
	/* A file system may tell of a full disk or a quota only when the file
	 * is flushed or closed: the record is whole only when both succeed. */
	if (g_out != INVALID_HANDLE_VALUE) {
		bool flushed = FlushFileBuffers(g_out);
		if (!CloseHandle(g_out) || !flushed)
			g_not_recorded = true;
	}
	ExitProcess(g_not_recorded ? (UINT)EXIT_NOT_RECORDED : g_fail);
}
