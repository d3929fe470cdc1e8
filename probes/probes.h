/*
 * dravlet-probes: declarations shared by the probes' program's sources.
 *
 * The checker's sibling: built the same way (an x86-64 GUI-subsystem program
 * with no C runtime), from the checker's result log, counter and worker
 * protocol, and its own probe groups, one source each, which it runs in
 * catalogue order. Its result file holds one line per probe in the checker's
 * words; its exit status is its count of FAIL lines.
 */
#pragma once

#include "worker_protocol.h"

/* The probe groups, in the order the program runs them. */
void probe_waits();
void probe_abandon();
void probe_apc();
void probe_timers();
void probe_locks();
void probe_address();

/* Child side of the abandoned mutex's probe; ends the process. */
[[noreturn]] void probes_child_main();

/*
 * A worker's wait of the probes' own kinds (a wait on several objects, a
 * sleep on a condition variable, a wait on an address), told in a wait_job
 * as the checker's workers tell theirs, so that the worker protocol's proofs
 * read it: job_begins right before the wait, job_ends right after it.
 */
void job_begins(wait_job *job);
void job_ends(wait_job *job, DWORD result);

/* How many counts of the performance counter ms milliseconds are (0 without
 * a frequency, when nothing is proven by a reading). */
LONGLONG counts_of(DWORD ms);

/* Closes count handles. */
void close_all(HANDLE *handles, int count);

/* Whether a wait of 0 ms takes each of the two objects, one after the other
 * (both are tried, whatever the first gives). */
bool both_signaled(HANDLE a, HANDLE b);
