/*
 * faults.cpp: the faults asked for in DRAVLET_FAULT=NAME[=VALUE][,...], read
 * once at start. The list of them is fault_list.h; a name not on it stops
 * the run (exit status 2) instead of testing nothing.
 */
#include "layer.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace layer {

namespace {

const char *const k_names[FAULT_COUNT] = {
#define LAYER_FAULT(id, name) name,
#include "fault_list.h"
#undef LAYER_FAULT
};

bool g_on[FAULT_COUNT];
long g_value[FAULT_COUNT];

/* The fault of the name, or FAULT_COUNT when there is none. */
fault_id named(const char *name, size_t length)
{
	for (int id = 0; id < FAULT_COUNT; id++)
		if (strlen(k_names[id]) == length && strncmp(k_names[id], name, length) == 0)
			return (fault_id)id;
	return FAULT_COUNT;
}

} /* namespace */

void read_faults(const char *asked)
{
	for (const char *p = asked; p != NULL && *p != '\0';) {
		size_t length = strcspn(p, ",=");
		fault_id id = named(p, length);

		if (id == FAULT_COUNT) {
			fprintf(stderr, "win32 layer: unknown fault %.*s\n", (int)length, p);
			_exit(2);
		}
		g_on[id] = true;
		g_value[id] = p[length] == '=' ? strtol(p + length + 1, NULL, 0) : 0;
		p = strchr(p, ',');
		if (p != NULL)
			p++;
	}
}

bool fault(fault_id id)
{
	return g_on[id];
}

/* The value given with an active fault (NAME=VALUE), 0 without one. */
long fault_value(fault_id id)
{
	return g_value[id];
}

} /* namespace layer */
