/*
 * call_log.cpp: the log of a run, LAYER_LOG=PATH (appended to).
 *
 * It holds the calls the tests look at (creations, waits on semaphores,
 * writes, last errors, spawns, counter reads, closes, exits, the handle
 * account, violations of the checker's own) and, with LAYER_LOG_CALLS=1,
 * every call of the checker, made or completed under the layer's lock, so
 * that its order in the log is the order in which the calls took effect.
 */
#include "layer.h"

#include <stdarg.h>
#include <stdio.h>

namespace layer {

namespace {

FILE *g_log;
bool g_log_calls;

void write_log_line(const char *format, va_list args)
{
	/* One line at a time: the parent's and the child's threads both log. */
	flockfile(g_log);
	fprintf(g_log, "%s ", is_child(t_process) ? "child" : "parent");
	vfprintf(g_log, format, args);
	fputc('\n', g_log);
	fflush(g_log);
	funlockfile(g_log);
}

} /* namespace */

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
