/*
 * A stand-in checker for the runner's tests, copied beside the runner as
 * dravlet.exe: in the run folder named 1 it hangs (STAND_IN=hang), or
 * starts a child of itself that hangs and hangs too (STAND_IN=hang-with-child);
 * in any other run it leaves the whole result file it finds beside itself
 * (dravlet-whole.txt) in its folder, as a run of the checker that passed, or
 * (STAND_IN=fail) as one that failed a check: it then exits 1.
 */
#include <windows.h>
#include <string.h>

static bool in_first_run()
{
	char folder[MAX_PATH];
	DWORD length = GetCurrentDirectoryA(MAX_PATH, folder);

	return length >= 2 && folder[length - 1] == '1' && (folder[length - 2] == '\\' || folder[length - 2] == '/');
}

/* Starts the program at path with the command line given, in this folder; its process, or NULL. */
static HANDLE start(const char *path, char *command_line)
{
	STARTUPINFOA startup = {};
	PROCESS_INFORMATION child = {};

	startup.cb = sizeof(startup);
	if (!CreateProcessA(path, command_line, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &child))
		return NULL;
	CloseHandle(child.hThread);
	return child.hProcess;
}

extern "C" [[noreturn]] void mainCRTStartup()
{
	char mode[32] = "";
	char path[MAX_PATH];
	char command_line[MAX_PATH + 16];
	char *slash = NULL;
	const char *line = GetCommandLineA();

	if (strlen(line) >= 7 && lstrcmpA(line + strlen(line) - 7, "--sleep") == 0)
		Sleep(INFINITE);
	GetEnvironmentVariableA("STAND_IN", mode, sizeof(mode));
	GetModuleFileNameA(NULL, path, MAX_PATH);
	path[MAX_PATH - 1] = '\0';
	if (in_first_run() && lstrcmpA(mode, "hang") == 0)
		Sleep(INFINITE);
	if (in_first_run() && lstrcmpA(mode, "hang-with-child") == 0) {
		wsprintfA(command_line, "\"%s\" --sleep", path);
		start(path, command_line);
		Sleep(INFINITE);
	}
	for (char *p = path; *p != '\0'; p++)
		if (*p == '\\' || *p == '/')
			slash = p;
	lstrcpyA(slash + 1, "dravlet-whole.txt");
	if (!CopyFileA(path, "dravlet.txt", FALSE))
		ExitProcess(254);
	ExitProcess(lstrcmpA(mode, "fail") == 0 ? 1 : 0);
}
