/*
 * mutex.cpp: mutexes, their calls, their wait rules and their abandonment.
 *
 * A mutex is signaled while nobody owns it, and for its owner, who takes it
 * again recursively. When its owner thread ends it is abandoned: the next
 * wait that takes it returns WAIT_ABANDONED.
 */
#include "layer.h"

namespace layer {

namespace {

struct mutex {
	object obj;
	thread *owner;
	int recursion;
	bool abandoned;
};

mutex g_mutexes[64];

mutex *as_mutex(object *o)
{
	return (mutex *)o;
}

bool mutex_signaled(object *o, const wait_entry &)
{
	mutex *m = as_mutex(o);

	if (m->owner == t_self && fault(FAULT_MUTEX_NOT_RECURSIVE))
		return false;
	return m->owner == NULL || m->owner == t_self;
}

DWORD mutex_satisfied(object *o, const wait_entry &)
{
	mutex *m = as_mutex(o);

	if (m->owner == t_self) {
		if (!fault(FAULT_MUTEX_RECURSION_UNCOUNTED))
			m->recursion++;
		/* The fault hits the second recursive acquisition only. */
		return m->recursion == 3 && fault(FAULT_MUTEX_RECURSION_ABANDONED) ? WAIT_ABANDONED : 0;
	}
	m->owner = t_self;
	m->recursion = 1;
	if (m->abandoned) {
		m->abandoned = false;
		if (fault(FAULT_ABANDONED_NOT_OWNED)) {
			m->owner = NULL;
			m->recursion = 0;
		}
		return WAIT_ABANDONED;
	}
	return 0;
}

/* Whether the calling thread may release the mutex, as the faults say. */
bool may_release(const mutex *m)
{
	if (m->owner == t_self)
		return true;
	if (fault(FAULT_MUTEX_RELEASE_UNOWNED))
		return true;
	set_error(ERROR_NOT_OWNER);
	return false;
}

/* Lock held: a release by the calling thread; false with the last error set. */
bool release(mutex *m)
{
	if (!may_release(m))
		return false;
	if (m->owner == t_self && --m->recursion == 0)
		m->owner = NULL;
	pthread_cond_broadcast(&g_changed);
	return true;
}

/* SignalObjectAndWait's signal of a mutex: its release. */
bool mutex_signal(object *o)
{
	return release(as_mutex(o));
}

const object_ops k_mutex_ops = {
	.kind = "mutex",
	.signaled = mutex_signaled,
	.satisfied = mutex_satisfied,
	.signal = mutex_signal,
};

} /* namespace */

/* Lock held: a new mutex, owned once by owner (NULL: by nobody). */
object *new_mutex(const char *name, thread *owner)
{
	mutex *m = NEW_OBJECT(g_mutexes, &k_mutex_ops, name);

	m->owner = owner;
	m->recursion = owner != NULL ? 1 : 0;
	return &m->obj;
}

/* Lock held: the thread has ended; the mutexes it owned are abandoned. */
void abandon_mutexes_of(thread *t, bool process_ended)
{
	for (mutex &m : g_mutexes) {
		if (m.obj.ops != NULL && m.owner == t) {
			m.owner = NULL;
			m.recursion = 0;
			m.abandoned = !fault(FAULT_MUTEX_NO_ABANDON) &&
				      !(process_ended && fault(FAULT_PROCESS_END_RELEASES_MUTEX));
			pthread_cond_broadcast(&g_changed);
		}
	}
}

} /* namespace layer */

using namespace layer;

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL owned, LPCSTR name)
{
	object *o;

	pthread_mutex_lock(&g_lock);
	o = existing(&k_mutex_ops, name);
	if (o == NULL && owned)
		o = new_mutex(name, t_self);
	else if (o == NULL)
		/* The fault: held by a thread of no process, which nobody can release. */
		o = new_mutex(name, fault(FAULT_MUTEX_UNOWNED_IS_HELD) ? new_thread(NULL) : NULL);
	log_call("CreateMutexA %d %s -> %s", owned, name != NULL ? name : "-", describe(o));
	return unlock_with_handle(o);
}

HANDLE OpenMutexA(DWORD, BOOL, LPCSTR name)
{
	object *o;

	pthread_mutex_lock(&g_lock);
	o = find_named(&k_mutex_ops, name);
	if (o != NULL && fault(FAULT_NAMED_MUTEX_NOT_SHARED))
		o = new_mutex(NULL, NULL);
	log_call("OpenMutexA %s -> %s", name != NULL ? name : "-", describe(o));
	return unlock_with_handle(o);
}

BOOL ReleaseMutex(HANDLE handle)
{
	BOOL ok = FALSE;
	object *o;

	pthread_mutex_lock(&g_lock);
	o = object_of(handle, &k_mutex_ops);
	if (o == NULL) {
		/* last error set */
	} else if (o->name[0] != '\0' && fault(FAULT_HANDOFF_LOST)) {
		ok = TRUE;
	} else {
		ok = release(as_mutex(o));
	}
	log_call("ReleaseMutex %s -> %d", describe(o), ok);
	pthread_mutex_unlock(&g_lock);
	return ok;
}
