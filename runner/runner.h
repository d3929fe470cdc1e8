/*
 * dravlet-runner's parts, one job a source: the command line
 * (command_line.cpp), the machine (machine.cpp), the runs' folders and the
 * manifest (manifest.cpp), a program's process in its job (child.cpp),
 * the console (console.cpp), and the runs in order (main.cpp). They share
 * the one record of the run, g_state.
 */
#pragma once

#include <windows.h>
#include <string.h>

#include "catalogue.h"

enum {
	EXIT_ALL_PASSED = 0,
	EXIT_NOT_ALL_PASSED = 1,
	EXIT_BAD_COMMAND_LINE = 2,
	NAME_SIZE = k_name_longest + 1,
	TEXT_SIZE = 1024,
	ENDED_WAIT_MS = 10000,   /* for an ended run's processes to be gone */
};

/*
 * The run's one record: what the command line asked for, what the machine
 * says it is, and the handles and counts of the runs so far.
 */
struct runner_state {
	DWORD runs;
	DWORD run_timeout;
	char out[MAX_PATH];
	char name[NAME_SIZE];
	char label[NAME_SIZE];
	char checker[MAX_PATH];
	char probes[MAX_PATH];     /* the probes' program beside it; empty: none, the checker runs alone */
	char wine[64];             /* what wine_get_version says; empty on Windows */
	RTL_OSVERSIONINFOW os;
	DWORD processors;
	LONGLONG freq;
	HANDLE manifest;           /* the manifest being written, under its temporary name */
	bool manifest_broken;
	DWORD passed;
};

extern runner_state g_state;
/* A line being made, for the console, an error or the manifest. */
extern char g_line[TEXT_SIZE];

/* What became of one run of a program. */
struct run_outcome {
	bool started;   /* its process was made */
	bool ended;     /* it hung, and was ended with its job */
	DWORD status;   /* its exit status, when it ended by itself */
	DWORD error;    /* why it could not start, or be put in its job */
	DWORD ms;       /* from its start to its end */
};

/* console.cpp: the console, and an end with one line on standard error. */
void say(const char *text);
[[noreturn]] void refuse(const char *text, UINT status);
[[noreturn]] void bad_command_line(const char *what);

/* command_line.cpp */
bool is_name(const char *text);
/* text as a name: each character the rule does not allow as '-'; fallback when nothing is left. */
void as_name(char name[NAME_SIZE], const char *text, const char *fallback);
void read_command_line();

/* machine.cpp: the system's version, Wine's, the processors, the counter's
 * frequency, the name and label; and the checker and the probes' program
 * beside this program. */
void read_machine();
void find_programs();

/* manifest.cpp */
/* path: a, then b and c (where given) joined by '\\'; refused past MAX_PATH. */
void join(char path[MAX_PATH], const char *a, const char *b, const char *c);
void make_folder(const char *path);
void resolve_out();
void open_manifest();
/* Run n's entry: its checker's outcome, and its probes' (NULL: none ran). */
void manifest_run(DWORD n, const run_outcome &checker, const run_outcome *probes);
void close_manifest();

/* child.cpp: a program run once in folder, in a job of its own, within the time limit. */
run_outcome run_program(const char *program, const char *folder);
