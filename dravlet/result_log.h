/*
 * dravlet: the result log, the only way a line reaches "dravlet.txt".
 *
 * The main thread alone writes it: one line per check, formatted in buf and
 * written at once with one WriteFile of exactly its length, nothing buffered,
 * so that the file always holds the verdicts of every check run so far.
 */
#pragma once

#include "dravlet.h"
#include "catalogue.h"

/* The line being written; the timing group formats its info lines here. */
extern char buf[512];

/* Creates the result file in the current folder (the checks run even when
 * it cannot be created). */
void open_results();
/* Writes buf to the result file. */
void emit();
/* Records one check's verdict: "ok <name>", or "FAIL <name> (line <line>,
 * lasterr <the thread's last error>)", counted. */
void record_result(const char *name, bool passed, int line);
/* A check's verdict where its tries may prove neither (worker_protocol.h). */
enum verdict { UNPROVED = -1, FAILED = 0, PASSED = 1 };
/* Records a verdict: passed or failed as record_result does; unproved as a
 * FAIL line, which a reader that knows only ok and FAIL never takes for a
 * pass, followed at once by "info unproved <name>", which tells the kit's
 * readers that nothing was proven either way. */
void record_verdict(const char *name, verdict seen, int line);
/* The child could not be started: one FAIL line in place of its three checks. */
void record_spawn_failure(DWORD last_error);
/* Writes the summary, flushes and closes the file; returns the exit status. */
UINT close_results();

/* A check's verdict, by its catalogue entry. */
[[gnu::always_inline]] inline void record_result(const check_entry &check, bool passed)
{
	record_result(check.name, passed, check.line);
}

[[gnu::always_inline]] inline void record_verdict(const check_entry &check, verdict seen)
{
	record_verdict(check.name, seen, check.line);
}
