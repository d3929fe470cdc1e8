/*
 * faults.cpp: the faults asked for in LAYER_FAULT=NAME[=VALUE][,...], read
 * once at start. The list of them is fault_list.h. A name not on it, a
 * NUMBER fault without a whole number, or a value given to a FLAG stops the
 * run (exit status 2, naming it) instead of testing something else.
 */
#include "layer.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace layer {

namespace {

enum takes { FLAG, NUMBER };

struct fault_entry {
	const char *name;
	takes value;
};

const fault_entry k_faults[FAULT_COUNT] = {
#define LAYER_FAULT(id, name, takes) {name, takes},
#include "fault_list.h"
#undef LAYER_FAULT
};

bool g_on[FAULT_COUNT];
long g_value[FAULT_COUNT];

/* The fault of the name, or FAULT_COUNT when there is none. */
fault_id named(const char *name, size_t length)
{
	for (int id = 0; id < FAULT_COUNT; id++)
		if (strlen(k_faults[id].name) == length && strncmp(k_faults[id].name, name, length) == 0)
			return (fault_id)id;
	return FAULT_COUNT;
}

[[noreturn]] void refuse(const char *what, const char *text, size_t length)
{
	fprintf(stderr, "win32 layer: %s: %.*s\n", what, (int)length, text);
	_exit(2);
}

/* The whole number of text[0..length), or the run stops naming the fault. */
long number(const char *text, size_t length, const char *fault_text, size_t fault_length)
{
	char digits[24];
	char *end;
	long value;

	if (length == 0 || length >= sizeof(digits))
		refuse("a fault's value must be a whole number", fault_text, fault_length);
	memcpy(digits, text, length);
	digits[length] = '\0';
	errno = 0;
	value = strtol(digits, &end, 10);
	if (*end != '\0' || errno != 0 || value < 0)
		refuse("a fault's value must be a whole number", fault_text, fault_length);
	return value;
}

} /* namespace */

void read_faults(const char *asked)
{
	for (const char *p = asked; p != NULL && *p != '\0';) {
		size_t item = strcspn(p, ",");
		size_t length = strcspn(p, ",=");
		fault_id id = named(p, length);

		if (id == FAULT_COUNT)
			refuse("unknown fault", p, length);
		if (k_faults[id].value == NUMBER && length == item)
			refuse("the fault needs =VALUE", p, item);
		if (k_faults[id].value == FLAG && length != item)
			refuse("the fault takes no value", p, item);
		g_on[id] = true;
		if (length < item)
			g_value[id] = number(p + length + 1, item - length - 1, p, item);
		p += item;
		if (*p == ',')
			p++;
	}
}

bool fault(fault_id id)
{
	return g_on[id];
}

/* The value given with an active NUMBER fault (NAME=VALUE). */
long fault_value(fault_id id)
{
	return g_value[id];
}

} /* namespace layer */
