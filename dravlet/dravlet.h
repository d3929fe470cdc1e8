/*
 * dravlet: declarations shared by the synchronization checker's sources
 * (the result log has its own, result_log.h).
 *
 * Windows: cross-built with mingw-w64 as an x86-64 GUI-subsystem program with
 * no C runtime (entry point mainCRTStartup; see CMakeLists.txt), importing
 * only from kernel32, user32 (wsprintfA) and ntdll (strlen).
 *
 * The platform seam is windows.h alone: the Windows build takes the real
 * one, the host test build the project's Win32 test layer's, which declares
 * the same names (on_layer.cpp tells the layer what it needs of the checker).
 * There is no indirection at run time.
 */
#pragma once

#include <windows.h>
#include <string.h>

#include "counter.h"

/* The event under test in the event, APC and timing groups; zero at start. */
extern HANDLE g_ev;

/* The check groups, in the order the driver runs them. */
void check_sem_mutex();
void check_events();
void check_wfmo_apc();
void check_xproc();
void check_timing(LONGLONG freq);

/* Child side of the cross-process checks; ends the process. */
[[noreturn]] void child_main();
