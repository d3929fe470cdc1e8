/*
 * The performance counter, as the checker and its runner read it.
 */
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <win32_layer.h>
#endif

/* The performance counter now (0 when it cannot be read). */
LONGLONG counter_now();
