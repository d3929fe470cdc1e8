/*
 * settings.cpp: the layer's main(), which reads its settings once and runs
 * the program (layer_program.h) as the first process.
 *
 * Environment (read by the layer only, never by the program):
 *   LAYER_FAULT=NAME[=VALUE][,...]    break the contract (fault_list.h);
 *                                     DRAVLET_FAULT, its older name, where
 *                                     LAYER_FAULT is not set
 *   LAYER_COMMAND_LINE=TEXT           the command line of the first process
 *   LAYER_COUNTER_MS=A,B,C            play the three measured durations in ms
 *                                     ("-" keeps one real)
 *   LAYER_TIME_SCALE=N                run the layer's clock N times faster than
 *                                     the machine's (1 to 100; clock.cpp)
 *   LAYER_LOG=PATH                    append a log of the run to PATH
 *   LAYER_LOG_CALLS=1                 log every call of the program too
 *   LAYER_OLD_NAMES_HELD=1            another program holds objects of the
 *                                     bare names the program's shared
 *                                     objects' names begin with
 *
 * A value that cannot be read stops the run with exit status 2 and one line
 * naming it: a typo must not leave a case testing something else.
 */
#include "layer.h"


#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

extern "C" void mainCRTStartup();

namespace layer {

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_changed;

namespace {

settings g_read = {NULL, {-1, -1, -1}, false};

bool is_one(const char *value)
{
	return value != NULL && strcmp(value, "1") == 0;
}

[[noreturn]] void refuse(const char *setting, const char *value)
{
	fprintf(stderr, "win32 layer: bad %s: %s\n", setting, value);
	_exit(2);
}

/* "A,B,C": the durations in ms to play for the three measurements, "-" for
 * real; anything else stops the run rather than measuring for real. */
void read_counter_setting(const char *played)
{
	const char *p = played;

	for (int i = 0; p != NULL && i < 3; i++) {
		char *end = (char *)p;
		if (*p == '-') {
			end++;
		} else {
			g_read.counter_ms[i] = strtod(p, &end);
			if (end == p || g_read.counter_ms[i] < 0)
				refuse("LAYER_COUNTER_MS", played);
		}
		if (*end != (i < 2 ? ',' : '\0'))
			refuse("LAYER_COUNTER_MS", played);
		p = i < 2 ? end + 1 : NULL;
	}
}

/* "N": how many times faster the layer's clock runs, 1 to 100. */
void read_time_scale(const char *asked)
{
	char *end;
	long value;

	if (asked == NULL)
		return;
	value = strtol(asked, &end, 10);
	if (end == asked || *end != '\0' || value < 1 || value > 100)
		refuse("LAYER_TIME_SCALE", asked);
	run_clock_faster((int)value);
}

void read_settings()
{
	read_faults(getenv("LAYER_FAULT") != NULL ? getenv("LAYER_FAULT") : getenv("DRAVLET_FAULT"));
	g_read.command_line = getenv("LAYER_COMMAND_LINE");
	read_counter_setting(getenv("LAYER_COUNTER_MS"));
	read_time_scale(getenv("LAYER_TIME_SCALE"));
	g_read.old_names_held = is_one(getenv("LAYER_OLD_NAMES_HELD"));
	open_log(getenv("LAYER_LOG"), is_one(getenv("LAYER_LOG_CALLS")));
}

/* Lock held: objects of the bare names that the program's named objects
 * begin with, held by a thread of no process, as another program would. */
void hold_old_names()
{
	for (int i = 0; i < g_program.held_count; i++) {
		const program_name &held = g_program.held[i];

		log_line("held elsewhere %s %s", held.kind, held.name);
		if (strcmp(held.kind, "mutex") == 0)
			new_mutex(held.name, new_thread(NULL));
		else if (strcmp(held.kind, "semaphore") == 0)
			new_semaphore(held.name, 0, 1);
		else
			new_event(held.name, true, false);
	}
}

} /* namespace */

const settings &g_settings = g_read;

} /* namespace layer */

using namespace layer;

int main()
{
	pthread_condattr_t attributes;

	read_settings();
	pthread_condattr_init(&attributes);
	pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
	pthread_cond_init(&g_changed, &attributes);

	pthread_mutex_lock(&g_lock);
	if (g_settings.old_names_held)
		hold_old_names();
	become(main_thread_of(new_process(g_settings.command_line != NULL ? g_settings.command_line : g_program.module_path)));
	pthread_mutex_unlock(&g_lock);
	mainCRTStartup();
	return 255; /* not reached: the checker ends in ExitProcess */
}
