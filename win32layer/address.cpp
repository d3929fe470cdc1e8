/*
 * address.cpp: waits on the value at an address, and their wakes.
 *
 * A wait compares the value with the one it was given under the layer's
 * lock: one that differs returns at once; one that is the same sleeps until
 * a wake of its address marks it woken, or its time runs out. A wake comes
 * after its caller changed the value, so a waiter that compared before the
 * change is already counted among the sleepers the wake finds.
 */
#include "layer.h"

#include <string.h>
#include <time.h>

namespace layer {

namespace {

struct address_waiter {
	const volatile void *address;
	bool woken;
};

const int MAX_WAITERS = 64;
address_waiter *g_waiters[MAX_WAITERS];

/* Lock held: marks as woken the address's waiters, up to most. */
void wake_address(const void *address, int most)
{
	for (int i = 0; i < MAX_WAITERS && most > 0; i++) {
		if (g_waiters[i] != NULL && g_waiters[i]->address == address && !g_waiters[i]->woken) {
			g_waiters[i]->woken = true;
			most--;
		}
	}
	pthread_cond_broadcast(&g_changed);
}

/* Lock held: sleeps until woken or the deadline (-1: none); whether woken. */
bool sleep_woken(address_waiter *self, long long deadline)
{
	struct timespec until;

	while (!self->woken) {
		if (deadline < 0) {
			pthread_cond_wait(&g_changed, &g_lock);
			continue;
		}
		if (now_ns() >= deadline)
			return false;
		until = real_time_of(deadline);
		pthread_cond_timedwait(&g_changed, &g_lock, &until);
	}
	return true;
}

} /* namespace */

} /* namespace layer */

using namespace layer;

BOOL WaitOnAddress(volatile void *address, void *compare, SIZE_T size, DWORD milliseconds)
{
	address_waiter self = {address, false};
	long long deadline;
	bool woken;
	int slot = 0;

	if (size != 1 && size != 2 && size != 4 && size != 8) {
		set_error(ERROR_INVALID_PARAMETER);
		return FALSE;
	}
	begin_late();
	deadline = milliseconds == INFINITE ? -1 : now_ns() + (long long)milliseconds * 1000000;
	pthread_mutex_lock(&g_lock);
	if (memcmp((const void *)address, compare, size) != 0 && !fault(FAULT_ADDRESS_COMPARE_IGNORED)) {
		log_call("WaitOnAddress differs -> 1");
		pthread_mutex_unlock(&g_lock);
		return TRUE;
	}
	while (slot < MAX_WAITERS && g_waiters[slot] != NULL)
		slot++;
	if (slot < MAX_WAITERS)
		g_waiters[slot] = &self;
	woken = slot < MAX_WAITERS && sleep_woken(&self, deadline);
	if (slot < MAX_WAITERS)
		g_waiters[slot] = NULL;
	log_call("WaitOnAddress %u -> %d", milliseconds, woken);
	pthread_mutex_unlock(&g_lock);
	if (woken)
		return TRUE;
	set_error(ERROR_TIMEOUT);
	return FALSE;
}

void WakeByAddressSingle(void *address)
{
	pause_before_wake();
	pthread_mutex_lock(&g_lock);
	if (!fault(FAULT_ADDRESS_WAKE_SINGLE_LOST))
		wake_address(address, 1);
	log_call("WakeByAddressSingle");
	pthread_mutex_unlock(&g_lock);
}

void WakeByAddressAll(void *address)
{
	pause_before_wake();
	pthread_mutex_lock(&g_lock);
	wake_address(address, fault(FAULT_ADDRESS_WAKE_ALL_WAKES_ONE) ? 1 : MAX_WAITERS);
	log_call("WakeByAddressAll");
	pthread_mutex_unlock(&g_lock);
}
