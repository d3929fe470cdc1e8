/*
 * on_layer.cpp: the checker as the Win32 test layer runs it, in the host
 * build alone: its path, its checks and groups, the words its lines begin
 * with and the names of its shared objects, all from its catalogue.
 */
#include "catalogue.h"

#include <layer_program.h>

namespace {

constexpr int k_check_count = (int)(sizeof(k_checks) / sizeof(k_checks[0]));

/* A record's format up to its "%s": the words a line of it begins with. */
struct prefix {
	char text[16];
};

constexpr prefix prefix_of(const char *format)
{
	prefix made = {};

	for (int i = 0; i + 1 < (int)sizeof(made.text) && format[i] != '\0' && !(format[i] == '%' && format[i + 1] == 's'); i++)
		made.text[i] = format[i];
	return made;
}

constexpr prefix g_passed = prefix_of(k_record_passed);
constexpr prefix g_failed = prefix_of(k_record_failed);

const char *check_name(int index)
{
	return k_checks[index].name;
}

const char *check_group(int index)
{
	return k_checks[index].group;
}

constexpr layer::program_name g_held[] = {
	{"mutex", k_object_mutex},
	{"semaphore", k_object_semaphore},
	{"event", k_object_ready},
};

} /* namespace */

const layer::program layer::g_program = {
	.module_path = "C:\\dravlet\\dravlet.exe",
	.check_count = k_check_count,
	.check_name = check_name,
	.check_group = check_group,
	.passed_prefix = g_passed.text,
	.failed_prefix = g_failed.text,
	.group_line_name = k_spawn_name,
	.group_line_group = k_spawn_group,
	.played_group = k_window_group,
	.held = g_held,
	.held_count = (int)(sizeof(g_held) / sizeof(g_held[0])),
};
