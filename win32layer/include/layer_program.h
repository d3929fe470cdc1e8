/*
 * layer_program.h: what the layer knows of the program it runs, handed to it by
 * that program's host build (a description of its own, linked beside the
 * layer: the checker's is dravlet/on_layer.cpp). The layer keeps no word of
 * any program's own: its path, its checks, its records and its objects'
 * names all come from here.
 */
#pragma once

namespace layer {

/* A name another program may hold an object of, and the object's kind
 * ("mutex", "semaphore" or "event"). */
struct program_name {
	const char *kind;
	const char *name;
};

struct program {
	/* Where the program's executable is, as its process's path: the one
	 * program CreateProcessA starts. */
	const char *module_path;
	/* The checks in the order they run, each's name and group, and how a
	 * line of the result file names one: where the "%s" of the format of a
	 * passed or a failed line stands, up to a blank. */
	int check_count;
	const char *(*check_name)(int index);
	const char *(*check_group)(int index);
	const char *passed_format;
	const char *failed_format;
	/* A name on a failed line that stands for a whole group, which ends there
	 * (NULL: none). */
	const char *group_line_name;
	const char *group_line_group;
	/* The group whose main thread's counter reads come in pairs, one pair a
	 * measurement, which LAYER_COUNTER_MS plays (NULL: none). */
	const char *played_group;
	/* The names LAYER_OLD_NAMES_HELD has another program hold. */
	const program_name *held;
	int held_count;
};

extern const program g_program;

} /* namespace layer */
