/*
 * on_layer.cpp: the probes' program as the Win32 test layer runs it, in the
 * host build alone: its path, its probes and their groups, the formats of
 * its lines and the name of the object it shares with its child, from the
 * probes' catalogue. No line of it stands for a group, and no measurement
 * is played.
 */
#include "catalogue.h"

#include <layer_program.h>

namespace {

const char *probe_name(int index)
{
	return k_probes[index].name;
}

const char *probe_group(int index)
{
	return k_probes[index].group;
}

constexpr layer::program_name g_shared[] = {
	{"mutex", k_object_probe_mutex},
};

} /* namespace */

const layer::program layer::g_program = {
	.module_path = "C:\\dravlet\\dravlet-probes.exe",
	.check_count = (int)(sizeof(k_probes) / sizeof(k_probes[0])),
	.check_name = probe_name,
	.check_group = probe_group,
	.passed_format = k_record_passed,
	.failed_format = k_record_failed,
	.group_line_name = nullptr,
	.group_line_group = nullptr,
	.played_group = nullptr,
	.held = g_shared,
	.held_count = (int)(sizeof(g_shared) / sizeof(g_shared[0])),
};
