/*
 * locks.cpp: slim reader/writer locks, critical sections and condition
 * variables. They live in the program's memory, not in the handle table: a
 * lock's state is in its own struct, under the layer's lock like every
 * object's, and a condition variable's sleepers are kept here.
 *
 * A slim reader/writer lock is free, held shared by some threads, or held
 * exclusive by one (its Ptr: the count of shared holders, or EXCLUSIVE). A
 * critical section is held by its owner thread, recursively. A sleeper on a
 * condition variable lets go of its lock and sleeps until a wake marks it
 * woken or its time runs out; then it takes its lock again, as it held it.
 */
#include "layer.h"

#include <stdint.h>
#include <time.h>

namespace layer {

namespace {

const uintptr_t EXCLUSIVE = ~(uintptr_t)0;

/* A thread asleep on a condition variable, and with which kind of lock. */
struct sleeper {
	const CONDITION_VARIABLE *variable;
	bool with_section;
	bool woken;
};

/* Which of a variable's sleepers a wake may wake. */
enum sleepers_of { ANY_LOCK, SRW_ONLY, SECTION_ONLY };

const int MAX_SLEEPERS = 64;
sleeper *g_sleepers[MAX_SLEEPERS];

uintptr_t state_of(const SRWLOCK *lock)
{
	return (uintptr_t)lock->Ptr;
}

void set_state(SRWLOCK *lock, uintptr_t state)
{
	lock->Ptr = (void *)state;
	pthread_cond_broadcast(&g_changed);
}

/* Lock held: whether the SRW lock can be taken so now; takes it if so. */
bool take_srw(SRWLOCK *lock, bool shared)
{
	uintptr_t state = state_of(lock);

	if (shared && state != EXCLUSIVE) {
		set_state(lock, state + 1);
		return true;
	}
	/* The fault: a shared holder let in beside the writer, the lock left
	 * the writer's (its release is then one of a lock not held so). */
	if (shared && fault(FAULT_SRW_SHARED_IGNORES_EXCLUSIVE))
		return true;
	if (!shared && state == 0) {
		set_state(lock, EXCLUSIVE);
		return true;
	}
	return false;
}

void release_srw(SRWLOCK *lock, bool shared)
{
	uintptr_t state = state_of(lock);

	if (shared && state != EXCLUSIVE && state > 0)
		set_state(lock, state - 1);
	else if (!shared && state == EXCLUSIVE)
		set_state(lock, 0);
	else
		log_line("violation: a release of an SRW lock not held so");
}

/* Lock held: whether the critical section can be entered now; enters it if so. */
bool enter_cs(CRITICAL_SECTION *section)
{
	if (section->OwningThread != NULL && section->OwningThread != (HANDLE)t_self)
		return false;
	section->OwningThread = (HANDLE)t_self;
	section->RecursionCount++;
	return true;
}

void leave_cs(CRITICAL_SECTION *section)
{
	if (section->OwningThread != (HANDLE)t_self) {
		log_line("violation: LeaveCriticalSection of a section not entered");
		return;
	}
	if (--section->RecursionCount == 0) {
		section->OwningThread = NULL;
		pthread_cond_broadcast(&g_changed);
	}
}

/* Lock held: waits on the layer's condition variable until the deadline
 * (-1: none); whether it came. */
bool sleep_to(long long deadline)
{
	struct timespec until;

	if (deadline < 0) {
		pthread_cond_wait(&g_changed, &g_lock);
		return false;
	}
	if (now_ns() >= deadline)
		return true;
	until = real_time_of(deadline);
	pthread_cond_timedwait(&g_changed, &g_lock, &until);
	return now_ns() >= deadline;
}

long long deadline_of(DWORD milliseconds)
{
	return milliseconds == INFINITE ? -1 : now_ns() + (long long)milliseconds * 1000000;
}

/* Lock held: the calling thread sleeps on the variable until it is woken
 * or its time runs out; whether it was woken. */
bool sleep_on(const CONDITION_VARIABLE *variable, DWORD milliseconds, bool with_section)
{
	sleeper self = {variable, with_section, false};
	long long deadline = deadline_of(milliseconds);
	int slot = 0;

	while (slot < MAX_SLEEPERS && g_sleepers[slot] != NULL)
		slot++;
	if (slot == MAX_SLEEPERS)
		return false; /* far more than any run puts to sleep: as if it ran out */
	g_sleepers[slot] = &self;
	while (!self.woken && milliseconds != 0 && !sleep_to(deadline))
		;
	g_sleepers[slot] = NULL;
	return self.woken;
}

/* Lock held: marks as woken the variable's sleepers of the kind, up to most. */
void wake(const CONDITION_VARIABLE *variable, int most, sleepers_of kind)
{
	for (int i = 0; i < MAX_SLEEPERS && most > 0; i++) {
		const sleeper *s = g_sleepers[i];
		if (s != NULL && s->variable == variable && !s->woken &&
		    (kind == ANY_LOCK || s->with_section == (kind == SECTION_ONLY))) {
			g_sleepers[i]->woken = true;
			most--;
		}
	}
	pthread_cond_broadcast(&g_changed);
}

} /* namespace */

} /* namespace layer */

using namespace layer;

void InitializeSRWLock(PSRWLOCK lock)
{
	lock->Ptr = NULL;
}

static void acquire_srw(PSRWLOCK lock, bool shared)
{
	pthread_mutex_lock(&g_lock);
	while (!take_srw(lock, shared))
		pthread_cond_wait(&g_changed, &g_lock);
	pthread_mutex_unlock(&g_lock);
}

static BOOLEAN try_srw(PSRWLOCK lock, bool shared)
{
	bool taken;

	pthread_mutex_lock(&g_lock);
	taken = take_srw(lock, shared);
	log_call("TryAcquireSRWLock%s -> %d", shared ? "Shared" : "Exclusive", taken);
	pthread_mutex_unlock(&g_lock);
	return taken;
}

static void unlock_srw(PSRWLOCK lock, bool shared)
{
	pthread_mutex_lock(&g_lock);
	release_srw(lock, shared);
	pthread_mutex_unlock(&g_lock);
}

void AcquireSRWLockExclusive(PSRWLOCK lock)
{
	acquire_srw(lock, false);
}

void AcquireSRWLockShared(PSRWLOCK lock)
{
	acquire_srw(lock, true);
}

void ReleaseSRWLockExclusive(PSRWLOCK lock)
{
	unlock_srw(lock, false);
}

void ReleaseSRWLockShared(PSRWLOCK lock)
{
	unlock_srw(lock, true);
}

BOOLEAN TryAcquireSRWLockExclusive(PSRWLOCK lock)
{
	return try_srw(lock, false);
}

BOOLEAN TryAcquireSRWLockShared(PSRWLOCK lock)
{
	return try_srw(lock, true);
}

void InitializeCriticalSection(LPCRITICAL_SECTION section)
{
	*section = CRITICAL_SECTION{};
}

void DeleteCriticalSection(LPCRITICAL_SECTION section)
{
	pthread_mutex_lock(&g_lock);
	if (section->OwningThread != NULL)
		log_line("violation: DeleteCriticalSection of a section still entered");
	pthread_mutex_unlock(&g_lock);
}

void EnterCriticalSection(LPCRITICAL_SECTION section)
{
	pthread_mutex_lock(&g_lock);
	while (!enter_cs(section))
		pthread_cond_wait(&g_changed, &g_lock);
	pthread_mutex_unlock(&g_lock);
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section)
{
	bool entered;

	pthread_mutex_lock(&g_lock);
	entered = enter_cs(section);
	log_call("TryEnterCriticalSection -> %d", entered);
	pthread_mutex_unlock(&g_lock);
	return entered;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section)
{
	pthread_mutex_lock(&g_lock);
	leave_cs(section);
	pthread_mutex_unlock(&g_lock);
}

void InitializeConditionVariable(PCONDITION_VARIABLE variable)
{
	variable->Ptr = NULL;
}

BOOL SleepConditionVariableSRW(PCONDITION_VARIABLE variable, PSRWLOCK lock, DWORD milliseconds, ULONG flags)
{
	bool shared = (flags & CONDITION_VARIABLE_LOCKMODE_SHARED) != 0;
	bool woken;

	pthread_mutex_lock(&g_lock);
	release_srw(lock, shared);
	woken = sleep_on(variable, milliseconds, false);
	while (!take_srw(lock, shared))
		pthread_cond_wait(&g_changed, &g_lock);
	log_call("SleepConditionVariableSRW %u -> %d", milliseconds, woken);
	pthread_mutex_unlock(&g_lock);
	if (woken || fault(FAULT_CV_SRW_TIMEOUT_SUCCEEDS))
		return TRUE;
	set_error(ERROR_TIMEOUT);
	return FALSE;
}

/* The section is entered exactly once by the caller, as the system asks. */
BOOL SleepConditionVariableCS(PCONDITION_VARIABLE variable, LPCRITICAL_SECTION section, DWORD milliseconds)
{
	bool woken;

	pthread_mutex_lock(&g_lock);
	leave_cs(section);
	woken = sleep_on(variable, milliseconds, true);
	if (woken || !fault(FAULT_CV_TIMEOUT_LEAVES_CS)) {
		while (!enter_cs(section))
			pthread_cond_wait(&g_changed, &g_lock);
	}
	log_call("SleepConditionVariableCS %u -> %d", milliseconds, woken);
	pthread_mutex_unlock(&g_lock);
	if (woken)
		return TRUE;
	set_error(ERROR_TIMEOUT);
	return FALSE;
}

void WakeConditionVariable(PCONDITION_VARIABLE variable)
{
	pause_before_wake();
	pthread_mutex_lock(&g_lock);
	wake(variable, 1, fault(FAULT_CV_WAKE_ONE_LOST) ? SRW_ONLY : ANY_LOCK);
	log_call("WakeConditionVariable");
	pthread_mutex_unlock(&g_lock);
}

void WakeAllConditionVariable(PCONDITION_VARIABLE variable)
{
	pause_before_wake();
	pthread_mutex_lock(&g_lock);
	if (fault(FAULT_CV_WAKE_ALL_WAKES_ONE)) {
		wake(variable, 1, SRW_ONLY);
		wake(variable, MAX_SLEEPERS, SECTION_ONLY);
	} else {
		wake(variable, MAX_SLEEPERS, ANY_LOCK);
	}
	log_call("WakeAllConditionVariable");
	pthread_mutex_unlock(&g_lock);
}
