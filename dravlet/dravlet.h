/*
 * dravlet: declarations shared by the synchronization checker's sources
 * (the result log has its own, result_log.h).
 *
 * Windows: cross-built with mingw-w64 as an x86-64 GUI-subsystem program with
 * no C runtime (entry point mainCRTStartup; see CMakeLists.txt), importing
 * only from kernel32, user32 (wsprintfA) and ntdll (strlen).
 *
 * The platform seam is this include alone: the Windows build takes the real
 * headers, the host test build takes the project's Win32 test layer, which
 * declares the same names. There is no indirection at run time.
 */
#pragma once

#ifdef _WIN32
#include <windows.h>
#include <string.h>
#else
#include <win32_layer.h>
#endif
#include "counter.h"

/* The event under test in the event, APC and timing groups; zero at start. */
extern HANDLE g_ev;

/* The performance counter's frequency in counts a second, read once at the
 * start of parent mode (0: it could not be read); clock.cpp. */
extern LONGLONG g_counts_per_s;
/* Whether a timed wait of wait_ms that ran out, read on the counter right
 * before its call (began) and right after it returned (ended), was in
 * progress through the whole of an act read right before (act_from) and
 * right after it (act_to). */
bool waited_through(LONGLONG began, LONGLONG ended, DWORD wait_ms, LONGLONG act_from, LONGLONG act_to);
/* The verdict of the first of one_try's tries that proves something (1
 * passed, 0 failed; -1: none did). Try i comes after a pause of first_ms,
 * doubled from each try to the next up to longest_ms; no try begins once
 * tries have been made or, with a counter, try_for_ms after the first.
 * *all_joined stays true while every try's worker has ended. */
int tries_until_proved(int (*one_try)(int i, DWORD pause_ms, bool *all_joined), int tries, DWORD first_ms,
		       DWORD longest_ms, DWORD try_for_ms, bool *all_joined);

/* The check groups, in the order the driver runs them. */
void check_sem_mutex();
void check_events();
void check_wfmo_apc();
void check_xproc();
void check_timing(LONGLONG freq);

/* Child side of the cross-process checks; ends the process. */
[[noreturn]] void child_main();
