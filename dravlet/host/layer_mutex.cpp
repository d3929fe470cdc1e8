/*
 * layer_mutex.cpp: mutexes, their calls, their wait rules and their
 * abandonment.
 *
 * A mutex is signaled while nobody owns it, and for its owner, who takes it
 * again recursively. When its owner thread ends it is abandoned: the next
 * wait that takes it returns WAIT_ABANDONED.
 */
#include "layer_internal.h"

namespace layer {

namespace {

bool mutex_signaled(const wait_entry &e)
{
	object *o = e.o;

	if (o->owner == t_self && fault("mutex-not-recursive"))
		return false;
	return o->owner == NULL || o->owner == t_self;
}

DWORD mutex_satisfied(const wait_entry &e)
{
	object *o = e.o;

	if (o->owner == t_self) {
		if (!fault("mutex-recursion-uncounted"))
			o->recursion++;
		/* The fault hits the second recursive acquisition only. */
		return o->recursion == 3 && fault("mutex-recursion-abandoned") ? WAIT_ABANDONED : 0;
	}
	o->owner = t_self;
	o->recursion = 1;
	if (o->abandoned) {
		o->abandoned = false;
		return WAIT_ABANDONED;
	}
	return 0;
}

} /* namespace */

const wait_rules k_mutex_rules = {mutex_signaled, mutex_satisfied, NULL};

/* Lock held: the thread has ended; the mutexes it owned are abandoned. */
void abandon_mutexes_of(object *thread)
{
	int next = 0;

	for (object *o = each_object(&next); o != NULL; o = each_object(&next)) {
		if (o->type == K_MUTEX && o->owner == thread) {
			o->owner = NULL;
			o->recursion = 0;
			o->abandoned = fault("mutex-no-abandon") == NULL;
		}
	}
}

} /* namespace layer */

using namespace layer;

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL owned, LPCSTR name)
{
	bool created;
	object *o;

	pthread_mutex_lock(&g_lock);
	o = find_or_create(K_MUTEX, name, &created);
	if (created && owned) {
		o->owner = t_self;
		o->recursion = 1;
	} else if (created && fault("mutex-unowned-is-held")) {
		/* Held by a thread of no process: nobody can release it. */
		o->owner = new_thread_object(NULL);
		o->recursion = 1;
	}
	log_call("CreateMutexA %d %s -> %s", owned, name != NULL ? name : "-", describe(o));
	return unlock_with_handle(o);
}

HANDLE OpenMutexA(DWORD, BOOL, LPCSTR name)
{
	object *o;

	pthread_mutex_lock(&g_lock);
	o = find_named(K_MUTEX, name);
	if (o != NULL && fault("named-mutex-not-shared"))
		o = new_object(K_MUTEX, NULL);
	log_call("OpenMutexA %s -> %s", name != NULL ? name : "-", describe(o));
	return unlock_with_handle(o);
}

BOOL ReleaseMutex(HANDLE mutex)
{
	BOOL ok = FALSE;
	object *o;

	pthread_mutex_lock(&g_lock);
	o = object_of(mutex, K_MUTEX);
	if (o == NULL) {
		/* last error set */
	} else if (o->name[0] != '\0' && fault("handoff-lost")) {
		ok = TRUE;
	} else if (o->owner != t_self) {
		if (fault("mutex-release-unowned"))
			ok = TRUE;
		else
			set_error(ERROR_NOT_OWNER);
	} else {
		if (--o->recursion == 0)
			o->owner = NULL;
		ok = TRUE;
		pthread_cond_broadcast(&g_changed);
	}
	log_call("ReleaseMutex %s -> %d", describe(o), ok);
	pthread_mutex_unlock(&g_lock);
	return ok;
}
