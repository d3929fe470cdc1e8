/*
 * layer_semaphore.cpp: semaphores, their calls and their wait rules.
 *
 * A semaphore is signaled while its count is above 0; a wait that takes it
 * takes one count.
 */
#include "layer_internal.h"

namespace layer {

namespace {

/* The one wait that "sem-phantom-signal" lets succeed on an empty semaphore. */
bool g_phantom_given;

// Both rules below ask this, so it only tests the flag; setting it here would make
// semaphore_satisfied miss the phantom and take the count from 0 to -1.
bool phantom(const wait_entry &e)
{
	return e.o->count == 0 && e.timeout == 0 && !g_phantom_given && fault("sem-phantom-signal");
}

bool semaphore_signaled(const wait_entry &e)
{
	return e.o->count > 0 || phantom(e);
}

DWORD semaphore_satisfied(const wait_entry &e)
{
	// The phantom case comes first because there is no count to take; the no-consume fault touches
	// only polls with a zero timeout.
	if (phantom(e))
		g_phantom_given = true;
	else if (!(e.timeout == 0 && fault("sem-wait-no-consume")))
		e.o->count--;
	return 0;
}

} /* namespace */

const wait_rules k_semaphore_rules = {semaphore_signaled, semaphore_satisfied, NULL};

} /* namespace layer */

using namespace layer;

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES, LONG initial, LONG maximum, LPCSTR name)
{
	bool created;
	object *o;

	// Tested before the lock is taken, so this return has nothing to unlock.
	if (maximum <= 0 || initial < 0 || initial > maximum) {
		set_error(ERROR_INVALID_PARAMETER);
		return NULL;
	}
	pthread_mutex_lock(&g_lock);
	o = find_or_create(K_SEM, name, &created);
	// A semaphore found by name keeps its present count and maximum; the caller's values are
	// dropped.
	if (created) {
		o->count = initial;
		o->maximum = maximum;
	}
	log_line("create %s", describe(o));
	log_call("CreateSemaphoreA %d %d -> %s", initial, maximum, describe(o));
	return unlock_with_handle(o);
}

HANDLE OpenSemaphoreA(DWORD, BOOL, LPCSTR name)
{
	object *o;

	pthread_mutex_lock(&g_lock);
	o = find_named(K_SEM, name);
	log_call("OpenSemaphoreA %s -> %s", name != NULL ? name : "-", describe(o));
	return unlock_with_handle(o);
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG count, LONG *previous)
{
	BOOL ok = FALSE;
	object *o;

	pthread_mutex_lock(&g_lock);
	o = object_of(semaphore, K_SEM);
	if (o == NULL) {
		/* last error set */
	} else if (count <= 0) {
		set_error(ERROR_INVALID_PARAMETER);
	} else if (fault("sem-release-fails-after") && o->releases >= fault_number("sem-release-fails-after")) {
		// Only successful releases are counted: with a limit of 2, the third call fails.
		set_error(ERROR_TOO_MANY_POSTS);
	} else if (count > o->maximum - o->count && !fault("sem-max-ignored")) {
		// Comparing with the room left avoids overflowing a sum: at count 2 of 3, releasing 2
		// exceeds the room of 1 and adds nothing.
		set_error(fault("sem-max-error") ? (DWORD)fault_number("sem-max-error") : ERROR_TOO_MANY_POSTS);
	} else {
		if (previous != NULL)
			*previous = o->count + (fault("sem-previous-wrong") ? 1 : 0);
		o->releases++;
		if (!(count > 1 && o->releases == 1 && fault("sem-release-lost")))
			o->count += count;
		ok = TRUE;
		// All objects share this condition variable, so waking just one thread might pick a waiter
		// for something else.
		pthread_cond_broadcast(&g_changed);
	}
	log_call("ReleaseSemaphore %s %d -> %d", describe(o), count, ok);
	pthread_mutex_unlock(&g_lock);
	return ok;
}
