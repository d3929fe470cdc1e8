/*
 * layer_faults.cpp: the fault table and the call log of the Win32 test layer.
 *
 * DRAVLET_FAULT=NAME[=VALUE][,...] breaks the Win32 contract in the named
 * ways. Each fault is switched where the behaviour it breaks lives, with
 * fault("name"); this table only lists them, so that a misspelt name stops
 * the run instead of testing nothing.
 *
 * LAYER_LOG=PATH appends a log of the run to PATH: the calls the tests look
 * at (creations, waits on semaphores, writes, last errors, spawns, counter
 * reads, closes, exits, the handle account) and, with LAYER_LOG_CALLS=1,
 * every call of the checker, made or completed under the layer's lock, so
 * that its order in the log is the order in which the calls took effect.
 */
#include "layer_internal.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace layer {

namespace {

struct fault_entry {
	const char *name;
	const char *breaks;
};

const fault_entry g_faults[] = {
	/* semaphores (layer_semaphore.cpp) */
	{"sem-phantom-signal", "the first 0 ms wait on an empty semaphore succeeds"},
	{"sem-previous-wrong", "a release reports a previous count one too high"},
	{"sem-release-lost", "the first release by more than one is lost"},
	{"sem-wait-no-consume", "a 0 ms wait on a semaphore takes no count"},
	{"sem-max-ignored", "a release past the maximum succeeds"},
	{"sem-max-error", "=N: a release past the maximum fails with error N"},
	{"sem-release-fails-after", "=N: every release after the N-th fails"},
	/* mutexes (layer_mutex.cpp) */
	{"mutex-recursion-abandoned", "the owner's second recursive wait says WAIT_ABANDONED"},
	{"mutex-not-recursive", "the owner cannot take its mutex again"},
	{"mutex-recursion-uncounted", "recursive takes are not counted"},
	{"mutex-release-unowned", "a release by a thread that does not own the mutex succeeds"},
	{"mutex-no-abandon", "a mutex whose owner ends is not reported abandoned"},
	{"mutex-unowned-is-held", "a mutex created unowned is held by nobody that can release it"},
	/* events (layer_event.cpp) */
	{"event-auto-wakes-all", "a set of an auto-reset event releases every waiter"},
	{"event-second-set-lost", "the second set of the first auto-reset event is lost"},
	{"event-set-lost-after", "=N: every set of an event after its N-th is lost"},
	{"event-manual-wakes-one", "a set of a manual-reset event releases one waiter"},
	{"event-manual-resets-on-wake", "a set of a manual-reset event with waiters acts as a pulse"},
	{"event-reset-ignored-once", "the first reset is ignored"},
	{"event-pulse-leaves-signaled", "a pulse leaves the event signaled"},
	{"event-pulse-lost", "a pulse does nothing"},
	/* waits on several objects, alertable waits, time-outs (layer_waits.cpp) */
	{"wfmo-any-first-index", "a wait-any reports index 0 whichever object it took"},
	{"wfmo-any-highest-index", "a wait-any takes the signaled object with the highest index"},
	{"wfmo-all-partial", "a wait-all on events succeeds with only some signaled"},
	{"wfmo-all-consumes-on-timeout", "a wait-all that times out takes what was signaled"},
	{"wfmo-all-wrong-index", "a satisfied wait-all reports the last index"},
	{"wfmo-all-leaves-auto-signaled", "a wait-all leaves its auto-reset events signaled"},
	{"apc-lost", "a queued APC is never delivered"},
	{"worker-waits-overrun", "a timed wait of a thread other than a process's first lasts three times its limit"},
	{"worker-starts-late", "=MS: a new thread starts MS ms late (a starved machine); keeps the contract"},
	/* named objects and the child process (the kinds' rooms, layer_threads.cpp) */
	{"open-named-fails", "opening a named event fails"},
	{"named-event-wait-early", "a wait on a named event gives up at once"},
	{"named-mutex-not-shared", "opening a named mutex gives a new mutex of its own"},
	{"handoff-lost", "a release of a named mutex does nothing"},
	{"child-exit-delayed", "a child process takes 3 s to end after ExitProcess"},
	{"child-pauses-after-ready", "=MS: a child process pauses MS ms right after it sets a named event; keeps the contract"},
	{"spawn-fails", "=N: process creation fails with error N"},
	/* the result file, the counter, the module path (layer_system.cpp) */
	{"module-path-too-long", "the module path fills the buffer without a terminating zero"},
	{"create-file-fails", "the result file cannot be created"},
	{"write-fails-after", "=N: the disk fills after N lines: the next is written in part, the rest not at all"},
	{"flush-fails", "a flush of the result file reports a full disk"},
	{"close-fails", "closing the result file reports a full disk"},
	{"qpf-zero", "the counter frequency reads as 0"},
};

FILE *g_log;
bool g_log_calls;

void write_log_line(const char *format, va_list args)
{
	/* One line at a time: the parent's and the child's threads both log. */
	flockfile(g_log);
	fprintf(g_log, "%s ", t_process != NULL && t_process->number > 0 ? "child" : "parent");
	vfprintf(g_log, format, args);
	fputc('\n', g_log);
	fflush(g_log);
	funlockfile(g_log);
}

} /* namespace */

/* The value of an active fault ("" when it has none), or NULL when inactive. */
const char *fault(const char *name)
{
	static const char *faults = getenv("DRAVLET_FAULT");
	size_t length = strlen(name);

	for (const char *p = faults; p != NULL && *p != '\0';) {
		if (strncmp(p, name, length) == 0 && (p[length] == '\0' || p[length] == ',' || p[length] == '='))
			return p[length] == '=' ? p + length + 1 : "";
		p = strchr(p, ',');
		if (p != NULL)
			p++;
	}
	return NULL;
}

long fault_number(const char *name)
{
	const char *value = fault(name);
	return value != NULL ? strtol(value, NULL, 0) : 0;
}

void check_fault_names()
{
	const char *faults = getenv("DRAVLET_FAULT");
	char one[64];

	for (const char *p = faults; p != NULL && *p != '\0';) {
		size_t length = strcspn(p, ",=");
		bool known = false;
		snprintf(one, sizeof(one), "%.*s", (int)length, p);
		for (const fault_entry &entry : g_faults)
			known = known || strcmp(entry.name, one) == 0;
		if (!known) {
			fprintf(stderr, "win32 layer: unknown fault %s\n", one);
			_exit(2);
		}
		p = strchr(p, ',');
		if (p != NULL)
			p++;
	}
}

void open_log(const char *path, bool calls)
{
	if (path != NULL)
		g_log = fopen(path, "a");
	g_log_calls = g_log != NULL && calls;
}

void log_line(const char *format, ...)
{
	va_list args;

	if (g_log == NULL)
		return;
	va_start(args, format);
	write_log_line(format, args);
	va_end(args);
}

/* "call <thread> <what>": one call of the checker, with LAYER_LOG_CALLS=1. */
void log_call(const char *format, ...)
{
	char line[512];
	va_list args;

	if (!g_log_calls)
		return;
	va_start(args, format);
	vsnprintf(line, sizeof(line), format, args);
	va_end(args);
	log_line("call %s %s", who(t_self), line);
}

} /* namespace layer */
