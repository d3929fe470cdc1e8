/*
 * dravlet-runner: the console, its lines out and its one line of refusal
 * on standard error, for every step of the runner.
 */
#include "runner.h"

static void write_to(HANDLE handle, const char *text)
{
	DWORD written;

	WriteFile(handle, text, (DWORD)strlen(text), &written, NULL);
}

void say(const char *text)
{
	write_to(GetStdHandle(STD_OUTPUT_HANDLE), text);
}

[[noreturn]] void refuse(const char *text, UINT status)
{
	HANDLE err = GetStdHandle(STD_ERROR_HANDLE);

	write_to(err, "dravlet-runner: ");
	write_to(err, text);
	write_to(err, "\n");
	ExitProcess(status);
}
