/*
 * The performance counter, as the checker and its runner read it.
 */
#pragma once

#include <windows.h>

/* The performance counter now (0 when it cannot be read). */
LONGLONG counter_now();
