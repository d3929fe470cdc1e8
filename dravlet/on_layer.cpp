/*
 * on_layer.cpp: the checker as the Win32 test layer runs it, in the host
 * build alone: its path, its checks and groups, the formats of its lines
 * and the names of its shared objects, all from its catalogue.
 */
#include "catalogue.h"

#include <layer_program.h>

namespace {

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
	.check_count = (int)(sizeof(k_checks) / sizeof(k_checks[0])),
	.check_name = check_name,
	.check_group = check_group,
	.passed_format = k_record_passed,
	.failed_format = k_record_failed,
	.group_line_name = k_spawn_name,
	.group_line_group = k_spawn_group,
	.played_group = k_window_group,
	.held = g_held,
	.held_count = (int)(sizeof(g_held) / sizeof(g_held[0])),
};
