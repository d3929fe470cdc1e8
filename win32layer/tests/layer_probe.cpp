/*
 * layer_probe.cpp: a small program on the Win32 test layer that handles its
 * handles right or wrong on purpose, so that the tests can show the layer's
 * handle account catching each mistake the checker must never make.
 *
 * Built for Linux only, against the layer. The scenario is the command line
 * (LAYER_COMMAND_LINE); every scenario ends with ExitProcess(0).
 */
#include <layer_program.h>
#include <windows.h>

#include <stdio.h>

/* The probe to the layer: a program of no checks, records or shared names. */
const layer::program layer::g_program = {
	.module_path = "C:\\probe\\layer_probe.exe",
	.check_count = 0,
	.check_name = NULL,
	.check_group = NULL,
	.passed_format = "",
	.failed_format = "",
	.group_line_name = NULL,
	.group_line_group = NULL,
	.played_group = NULL,
	.held = NULL,
	.held_count = 0,
};

static HANDLE g_event;
static HANDLE g_go;
static LONG g_apcs_run;

static volatile LONG g_waited;

/* Waits on g_event for as long as its parameter says, in ms. */
static DWORD WINAPI wait_on_event(LPVOID param)
{
	WaitForSingleObject(g_event, (DWORD)(uintptr_t)param);
	InterlockedIncrement(&g_waited);
	return 0;
}

/* Starts a waiter and joins it with the given limit; returns the thread handle. */
static HANDLE wait_and_join(DWORD wait_ms, DWORD join_ms)
{
	HANDLE worker;

	g_event = CreateEventA(NULL, FALSE, FALSE, NULL);
	worker = CreateThread(NULL, 0, wait_on_event, (LPVOID)(uintptr_t)wait_ms, 0, NULL);
	/* The worker waits (or is done with its wait) before the join begins: however late it
	 * starts, a join that runs out finds it waiting. Bounded, as every wait here; no timed
	 * wait on the worker, which the account would take for a join that ran out. */
	for (int tries = 0; tries < 60000 && LayerPendingWaits(g_event) < 1 && g_waited == 0; tries++)
		Sleep(1);
	WaitForSingleObject(worker, join_ms);
	return worker;
}

static void WINAPI count_apc(ULONG_PTR)
{
	InterlockedIncrement(&g_apcs_run);
}

/* Says it is ready, waits to be let go, then takes its APCs in an alertable wait. */
static DWORD WINAPI take_apcs(LPVOID)
{
	SetEvent(g_event);
	WaitForSingleObject(g_go, 5000);
	WaitForSingleObjectEx(g_go, 100, TRUE);
	return 0;
}

/* Nine APCs queued to a thread that takes none yet: the ninth is refused, with the
 * error the system gives when it cannot queue one, and the eight run. */
static void queue_nine_apcs()
{
	HANDLE worker;
	DWORD refused = 0, error = 0;

	g_event = CreateEventA(NULL, FALSE, FALSE, NULL);
	g_go = CreateEventA(NULL, TRUE, FALSE, NULL);
	worker = CreateThread(NULL, 0, take_apcs, NULL, 0, NULL);
	WaitForSingleObject(g_event, 5000);
	for (int i = 0; i < 9; i++) {
		if (!QueueUserAPC(count_apc, worker, 0)) {
			refused++;
			error = GetLastError();
		}
	}
	SetEvent(g_go);
	WaitForSingleObject(worker, 5000);
	if (refused != 1 || error != ERROR_NOT_ENOUGH_MEMORY || g_apcs_run != 8)
		fprintf(stderr, "probe: %u refused (error %u), %d run\n", refused, error, (int)g_apcs_run);
	CloseHandle(worker);
	CloseHandle(g_event);
	CloseHandle(g_go);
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
	} else if (is("queues-nine-apcs")) {
		queue_nine_apcs();
	}
	ExitProcess(0);
}
