/*
 * settings.cpp: the layer's main(), which reads its settings once and runs
 * the checker as the first process.
 *
 * Environment (read by the layer only, never by the checker):
 *   DRAVLET_FAULT=NAME[=VALUE][,...]  break the contract (fault_list.h)
 *   LAYER_COMMAND_LINE=TEXT           the command line of the first process
 *   LAYER_COUNTER_MS=A,B,C            play the three measured durations in ms
 *                                     ("-" keeps one real)
 *   LAYER_WAIT_DIVISOR=N              divide waits of 1000 ms or more by N
 *   LAYER_LOG=PATH                    append a log of the run to PATH
 *   LAYER_LOG_CALLS=1                 log every call of the checker too
 *   LAYER_OLD_NAMES_HELD=1            another program holds objects of the
 *                                     bare names Local\dravlet_m, _s and _ready
 */
#include "layer.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

extern "C" void mainCRTStartup();

namespace layer {

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_changed;

namespace {

settings g_read = {NULL, 1, {-1, -1, -1}, false};

bool is_one(const char *value)
{
	return value != NULL && strcmp(value, "1") == 0;
}

/* "A,B,C": the durations in ms to play for the three measurements, "-" for real. */
void read_counter_setting(const char *played)
{
	for (int i = 0; played != NULL && i < 3; i++) {
		if (*played != '-')
			g_read.counter_ms[i] = strtod(played, NULL);
		played = strchr(played, ',');
		if (played != NULL)
			played++;
	}
}

void read_settings()
{
	const char *divisor = getenv("LAYER_WAIT_DIVISOR");

	read_faults(getenv("DRAVLET_FAULT"));
	g_read.command_line = getenv("LAYER_COMMAND_LINE");
	if (divisor != NULL && atoi(divisor) > 0)
		g_read.wait_divisor = atoi(divisor);
	read_counter_setting(getenv("LAYER_COUNTER_MS"));
	g_read.old_names_held = is_one(getenv("LAYER_OLD_NAMES_HELD"));
	open_log(getenv("LAYER_LOG"), is_one(getenv("LAYER_LOG_CALLS")));
}

/* Lock held: objects of the bare names that the checker's named objects
 * begin with, held by a thread of no process, as another program would. */
void hold_old_names()
{
	new_mutex("Local\\dravlet_m", new_thread(NULL));
	new_semaphore("Local\\dravlet_s", 0, 1);
	new_event("Local\\dravlet_ready", true, false);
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
	t_process = new_process(g_settings.command_line != NULL ? g_settings.command_line : k_module_path);
	t_self = t_process->main_thread;
	pthread_mutex_unlock(&g_lock);
	mainCRTStartup();
	return 255; /* not reached: the checker ends in ExitProcess */
}
