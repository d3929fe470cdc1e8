/*
 * dravlet: the result log (result_log.h): the file, the counts, and every
 * line that reaches it.
 *
 * A run whose file could not be created, lost any line, or could not be
 * flushed and closed exits with k_exit_not_recorded (the catalogue's)
 * instead of its count of failures, a value no such count reaches: without
 * its record, a run must not look like one in which every check passed.
 */
#include "result_log.h"

char buf[512];

static HANDLE g_out;         /* the result file */
static DWORD g_pass;         /* checks passed */
static DWORD g_fail;         /* FAIL lines: the exit status */
static bool g_not_recorded;  /* the file is missing, or a line was not written whole */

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
		wsprintfA(buf, k_record_passed, name);
	} else {
		g_fail++;
		wsprintfA(buf, k_record_failed, name, line, GetLastError());
	}
	emit();
}

void record_verdict(const char *name, verdict seen, int line)
{
	record_result(name, seen == PASSED, line);
	if (seen == UNPROVED) {
		wsprintfA(buf, k_record_unproved, name);
		emit();
	}
}

void record_spawn_failure(DWORD last_error)
{
	g_fail++;
	wsprintfA(buf, k_record_spawn, k_spawn_name, last_error);
	emit();
}

void open_results()
{
	g_out = CreateFileA(k_result_file, GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_ALWAYS,
			    FILE_ATTRIBUTE_NORMAL, NULL);
	if (g_out == INVALID_HANDLE_VALUE)
		g_not_recorded = true; /* the checks still run */
}

UINT close_results()
{
	wsprintfA(buf, k_record_summary, g_pass, g_fail);
	emit();
	/* A file system may tell of a full disk or a quota only when the file
	 * is flushed or closed: the record is whole only when both succeed. */
	if (g_out != INVALID_HANDLE_VALUE) {
		bool flushed = FlushFileBuffers(g_out);
		if (!CloseHandle(g_out) || !flushed)
			g_not_recorded = true;
	}
	return g_not_recorded ? (UINT)k_exit_not_recorded : g_fail;
}
