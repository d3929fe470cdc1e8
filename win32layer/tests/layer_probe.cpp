/*
 * layer_probe.cpp: a small program on the Win32 test layer that handles its
 * handles right or wrong on purpose, so that the tests can show the layer's
 * handle account catching each mistake the checker must never make.
 *
 * Built for Linux only, against the layer. The scenario is the command line
 * (LAYER_COMMAND_LINE); every scenario ends with ExitProcess(0).
 */
#include <win32_layer.h>

static HANDLE g_event;

/* Waits on g_event for as long as its parameter says, in ms. */
static DWORD WINAPI wait_on_event(LPVOID param)
{
	WaitForSingleObject(g_event, (DWORD)(uintptr_t)param);
	return 0;
}

/* Starts a waiter and joins it with the given limit; returns the thread handle. */
static HANDLE wait_and_join(DWORD wait_ms, DWORD join_ms)
{
	HANDLE worker;

	g_event = CreateEventA(NULL, FALSE, FALSE, NULL);
	worker = CreateThread(NULL, 0, wait_on_event, (LPVOID)(uintptr_t)wait_ms, 0, NULL);
	Sleep(100); /* the worker reaches its wait */
	WaitForSingleObject(worker, join_ms);
	return worker;
}

static bool is(const char *scenario)
{
	return lstrcmpA(GetCommandLineA(), scenario) == 0;
}

extern "C" [[noreturn]] void mainCRTStartup()
{
	if (is("forgets-handle-after-join")) {
		/* The worker ended, yet its event stays open. */
		CloseHandle(wait_and_join(100, 5000));
	} else if (is("closes-under-wait")) {
		/* The join ran out and the event is closed under the worker's wait. */
		CloseHandle(wait_and_join(3000, 100));
		CloseHandle(g_event);
	} else if (is("keeps-after-join-ran-out")) {
		/* The join ran out: the event stays open on purpose. */
		CloseHandle(wait_and_join(3000, 100));
	} else if (is("forgets-thread-handle")) {
		wait_and_join(100, 5000);
		CloseHandle(g_event);
	} else if (is("closes-everything")) {
		CloseHandle(wait_and_join(100, 5000));
		CloseHandle(g_event);
	} else if (is("closes-twice")) {
		/* One close too many, as a loop off by one would make. */
		CloseHandle(wait_and_join(100, 5000));
		CloseHandle(g_event);
		CloseHandle(g_event);
	} else if (is("closes-never-opened")) {
		CloseHandle((HANDLE)(uintptr_t)0x4242);
	}
	ExitProcess(0);
}
