/*
 * semaphore.cpp: semaphores, their calls and their wait rules.
 *
 * A semaphore is signaled while its count is above 0; a wait that takes it
 * takes one count.
 */
#include "layer.h"

namespace layer {

namespace {

struct semaphore {
	object obj;
	LONG count, maximum;
	int releases;
};

semaphore g_semaphores[64];
/* The one wait that "sem-phantom-signal" lets succeed on an empty semaphore. */
bool g_phantom_given;

semaphore *as_semaphore(object *o)
{
	return (semaphore *)o;
}

bool phantom(const semaphore *s, const wait_entry &e)
{
	return s->count == 0 && e.timeout == 0 && !g_phantom_given && fault(FAULT_SEM_PHANTOM_SIGNAL);
}

bool semaphore_signaled(object *o, const wait_entry &e)
{
	return as_semaphore(o)->count > 0 || phantom(as_semaphore(o), e);
}

DWORD semaphore_satisfied(object *o, const wait_entry &e)
{
	semaphore *s = as_semaphore(o);

	if (phantom(s, e))
		g_phantom_given = true;
	else if (!(e.timeout == 0 && fault(FAULT_SEM_WAIT_NO_CONSUME)))
		s->count--;
	return 0;
}

/* A wait-all that ran out takes a count it found, where the fault says so. */
void semaphore_wait_all_ran_out(object *o, const wait_entry &)
{
	if (as_semaphore(o)->count > 0 && fault(FAULT_WFMO_ALL_TAKES_SEM_COUNT))
		as_semaphore(o)->count--;
}

/* Whether a release by count may go, as the faults say; else the error. */
DWORD refusal(const semaphore *s, LONG count)
{
	if (count <= 0)
		return ERROR_INVALID_PARAMETER;
	if (fault(FAULT_SEM_RELEASE_FAILS_AFTER) && s->releases >= fault_value(FAULT_SEM_RELEASE_FAILS_AFTER))
		return ERROR_TOO_MANY_POSTS;
	if (count > s->maximum - s->count && !fault(FAULT_SEM_MAX_IGNORED))
		return fault(FAULT_SEM_MAX_ERROR) ? (DWORD)fault_value(FAULT_SEM_MAX_ERROR) : ERROR_TOO_MANY_POSTS;
	return 0;
}

/* Lock held: a release by count, as the faults make it; false with the last
 * error set when it is refused. */
bool release(semaphore *s, LONG count, LONG *previous)
{
	DWORD error = refusal(s, count);

	if (error != 0) {
		set_error(error);
		return false;
	}
	if (previous != NULL)
		*previous = s->count + (fault(FAULT_SEM_PREVIOUS_WRONG) ? 1 : 0);
	s->releases++;
	if (!(count > 1 && s->releases == 1 && fault(FAULT_SEM_RELEASE_LOST)))
		s->count += count;
	pthread_cond_broadcast(&g_changed);
	return true;
}

/* SignalObjectAndWait's signal of a semaphore: a release by one. */
bool semaphore_signal(object *o)
{
	return release(as_semaphore(o), 1, NULL);
}

const object_ops k_semaphore_ops = {
	.kind = "sem",
	.signaled = semaphore_signaled,
	.satisfied = semaphore_satisfied,
	.signal = semaphore_signal,
	.wait_all_ran_out = semaphore_wait_all_ran_out,
};

} /* namespace */

/* Lock held: a new semaphore, as another program could hold it. */
object *new_semaphore(const char *name, LONG initial, LONG maximum)
{
	semaphore *s = NEW_OBJECT(g_semaphores, &k_semaphore_ops, name);

	s->count = initial;
	s->maximum = maximum;
	return &s->obj;
}

} /* namespace layer */

using namespace layer;

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES, LONG initial, LONG maximum, LPCSTR name)
{
	object *o;

	if (maximum <= 0 || initial < 0 || initial > maximum) {
		set_error(ERROR_INVALID_PARAMETER);
		return NULL;
	}
	pthread_mutex_lock(&g_lock);
	o = existing(&k_semaphore_ops, name);
	if (o == NULL)
		o = new_semaphore(name, initial, maximum);
	log_line("create %s", describe(o));
	log_call("CreateSemaphoreA %d %d -> %s", initial, maximum, describe(o));
	return unlock_with_handle(o);
}

HANDLE OpenSemaphoreA(DWORD, BOOL, LPCSTR name)
{
	object *o;

	pthread_mutex_lock(&g_lock);
	o = fault(FAULT_OPEN_NAMED_SEMAPHORE_FAILS) ? NULL : find_named(&k_semaphore_ops, name);
	log_call("OpenSemaphoreA %s -> %s", name != NULL ? name : "-", describe(o));
	return unlock_with_handle(o);
}

BOOL ReleaseSemaphore(HANDLE handle, LONG count, LONG *previous)
{
	BOOL ok = FALSE;
	object *o;

	pthread_mutex_lock(&g_lock);
	o = object_of(handle, &k_semaphore_ops);
	if (o != NULL)
		ok = release(as_semaphore(o), count, previous);
	log_call("ReleaseSemaphore %s %d -> %d", describe(o), count, ok);
	pthread_mutex_unlock(&g_lock);
	return ok;
}
