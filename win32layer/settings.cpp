/*
 * settings.cpp: the layer's main(), which reads its settings once and runs
 * the checker as the first process.
 *
 * Environment (read by the layer only, never by the checker):
 *   DRAVLET_FAULT=NAME[=VALUE][,...]  break the contract (fault_list.h)
 *   LAYER_COMMAND_LINE=TEXT           the command line of the first process
 *   LAYER_COUNTER_MS=A,B,C            play the three measured durations in ms
 *                                     ("-" keeps one real)
 *   LAYER_TIME_SCALE=N                run the layer's clock N times faster than
 *                                     the machine's (1 to 100; clock.cpp)
 *   LAYER_LOG=PATH                    append a log of the run to PATH
 *   LAYER_LOG_CALLS=1                 log every call of the checker too
 *   LAYER_OLD_NAMES_HELD=1            another program holds objects of the
 *                                     bare names Local\dravlet_m, _s and _ready
 *
 * A value that cannot be read stops the run with exit status 2 and one line
 * naming it: a typo must not leave a case testing something else.
 */
#include "layer.h"

#include "catalogue.h"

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
	read_faults(getenv("DRAVLET_FAULT"));
	g_read.command_line = getenv("LAYER_COMMAND_LINE");
	read_counter_setting(getenv("LAYER_COUNTER_MS"));
	read_time_scale(getenv("LAYER_TIME_SCALE"));
	g_read.old_names_held = is_one(getenv("LAYER_OLD_NAMES_HELD"));
	open_log(getenv("LAYER_LOG"), is_one(getenv("LAYER_LOG_CALLS")));
}

/* Lock held: objects of the bare names that the checker's named objects
 * begin with, held by a thread of no process, as another program would. */
void hold_old_names()
{
	new_mutex(k_object_mutex, new_thread(NULL));
	new_semaphore(k_object_semaphore, 0, 1);
	new_event(k_object_ready, true, false);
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
	become(main_thread_of(new_process(g_settings.command_line != NULL ? g_settings.command_line : k_module_path)));
	pthread_mutex_unlock(&g_lock);
	mainCRTStartup();
	return 255; /* not reached: the checker ends in ExitProcess */
}
