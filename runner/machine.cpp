/*
 * machine.cpp: what the machine says it is (the system's version as
 * RtlGetVersion gives it, Wine's where ntdll exports wine_get_version, the
 * processors, the counter's frequency, its name), the runs' label, and the
 * checker and the probes' program beside this program.
 */
#include "runner.h"

extern "C" NTSYSAPI LONG NTAPI RtlGetVersion(PRTL_OSVERSIONINFOW info);

static const char k_checker[] = "dravlet.exe";

typedef const char *(__cdecl *wine_version_fn)();

void read_machine()
{
	char computer[MAX_COMPUTERNAME_LENGTH + 1];
	DWORD size = sizeof(computer);
	HMODULE ntdll = GetModuleHandleA("ntdll.dll");
	FARPROC wine_version = ntdll != NULL ? GetProcAddress(ntdll, "wine_get_version") : NULL;
	SYSTEM_INFO system;
	LARGE_INTEGER freq;

	g_state.os.dwOSVersionInfoSize = sizeof(g_state.os);
	RtlGetVersion(&g_state.os);
	if (wine_version != NULL)
		lstrcpynA(g_state.wine, ((wine_version_fn)(void *)wine_version)(), sizeof(g_state.wine));
	GetSystemInfo(&system);
	g_state.processors = system.dwNumberOfProcessors;
	freq.QuadPart = 0;
	QueryPerformanceFrequency(&freq);
	g_state.freq = freq.QuadPart;
	if (g_state.name[0] == '\0') {
		computer[0] = '\0';
		GetComputerNameA(computer, &size);
		as_name(g_state.name, computer, "windows");
	}
	/* The runs' label: Wine's own where this runs under Wine, never Windows'. */
	if (g_state.wine[0] != '\0') {
		wsprintfA(g_line, "wine-%s", g_state.wine);
		as_name(g_state.label, g_line, "wine");
	} else {
		wsprintfA(g_line, "windows-%lu.%lu.%lu", g_state.os.dwMajorVersion, g_state.os.dwMinorVersion,
			  g_state.os.dwBuildNumber);
		as_name(g_state.label, g_line, "windows");
	}
}

/* path: the file name beside this program (in the folder it is in);
 * whether it is there. */
static bool beside(char path[MAX_PATH], const char *name, size_t name_size)
{
	char *slash = NULL;

	path[0] = '\0';
	GetModuleFileNameA(NULL, path, MAX_PATH);
	path[MAX_PATH - 1] = '\0';
	for (char *p = path; *p != '\0'; p++)
		if (*p == '\\' || *p == '/')
			slash = p;
	if (slash == NULL || (size_t)(slash - path) + name_size + 1 > MAX_PATH)
		refuse("cannot tell the folder this program is in", EXIT_NOT_ALL_PASSED);
	lstrcpyA(slash + 1, name);
	return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

/* The checker beside this program, which must be there; the probes'
 * program beside it, where it is (else the checker runs alone). */
void find_programs()
{
	if (!beside(g_state.checker, k_checker, sizeof(k_checker))) {
		wsprintfA(g_line, "no %s beside this program (%.200s)", k_checker, g_state.checker);
		refuse(g_line, EXIT_NOT_ALL_PASSED);
	}
	if (!beside(g_state.probes, k_probes_exe, sizeof(k_probes_exe)))
		g_state.probes[0] = '\0';
}

