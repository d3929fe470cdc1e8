/*
 * dravlet-runner: runs the checker (dravlet.exe, beside this program) a
 * number of times on a Windows machine, one run at a time, each in a folder
 * of its own, and writes one manifest of what happened for the version
 * matrix's merge to read: the machine as the system reports it, and each
 * run's exit status, its time and whether it had to be ended.
 *
 *   dravlet-runner --runs N [--run-timeout S] [--out DIR] [--name NAME]
 *
 * A run that passes its limit is ended with every process it started (the
 * checker and its child run in a job object of their own) and recorded as
 * hung; the runs after it go on. Under Wine (ntdll exports
 * wine_get_version) the manifest says so, with Wine's version, and the runs
 * are labelled as Wine's, never as Windows'.
 *
 * Like the checker: a Windows x86-64 program with no C runtime, importing
 * from kernel32, user32 (wsprintfA) and ntdll alone; a console program, one
 * line a run. Exit status 0 when every run was recorded and passed, 1 when
 * a run failed a check, hung or could not start, or the manifest could not
 * be written, 2 for a bad command line.
 */
#include <windows.h>
#include <string.h>

#include "catalogue.h"
#include "counter.h"

extern "C" NTSYSAPI LONG NTAPI RtlGetVersion(PRTL_OSVERSIONINFOW info);

/* The manifest's name, kind and format, the most runs and the name rule are
 * the catalogue's (catalogue.h): the merge reads the same table. */
static const char k_checker[] = "dravlet.exe";
static const char k_usage[] = "usage: dravlet-runner --runs N [--run-timeout S] [--out DIR] [--name NAME]";

enum {
	EXIT_ALL_PASSED = 0,
	EXIT_NOT_ALL_PASSED = 1,
	EXIT_BAD_COMMAND_LINE = 2,
	NAME_SIZE = k_name_longest + 1,
	TEXT_SIZE = 1024,
	ENDED_WAIT_MS = 10000,   /* for an ended run's processes to be gone */
};

/*
 * The run's one record: what the command line asked for, what the machine
 * says it is, and the handles and counts of the runs so far.
 */
struct runner_state {
	DWORD runs;
	DWORD run_timeout;
	char out[MAX_PATH];
	char name[NAME_SIZE];
	char label[NAME_SIZE];
	char checker[MAX_PATH];
	char wine[64];             /* what wine_get_version says; empty on Windows */
	RTL_OSVERSIONINFOW os;
	DWORD processors;
	LONGLONG freq;
	HANDLE manifest;           /* the manifest being written, under its temporary name */
	bool manifest_broken;
	DWORD passed;
};

static runner_state g_state;
static char g_line[TEXT_SIZE];

/* ---- output ---- */

static void write_to(HANDLE handle, const char *text)
{
	DWORD written;

	WriteFile(handle, text, (DWORD)strlen(text), &written, NULL);
}

static void say(const char *text)
{
	write_to(GetStdHandle(STD_OUTPUT_HANDLE), text);
}

[[noreturn]] static void refuse(const char *text, UINT status)
{
	HANDLE err = GetStdHandle(STD_ERROR_HANDLE);

	write_to(err, "dravlet-runner: ");
	write_to(err, text);
	write_to(err, "\n");
	ExitProcess(status);
}

[[noreturn]] static void bad_command_line(const char *what)
{
	wsprintfA(g_line, "%s (%s)", what, k_usage);
	refuse(g_line, EXIT_BAD_COMMAND_LINE);
}

/* Appends text to the manifest; a write that fails leaves it unfinished. */
static void manifest_put(const char *text)
{
	DWORD length = (DWORD)strlen(text);
	DWORD written = 0;

	if (!WriteFile(g_state.manifest, text, length, &written, NULL) || written != length)
		g_state.manifest_broken = true;
}

/* Appends a JSON string of text: quotes, and every byte that is not plain
 * printable ASCII, or is a quote or a backslash, escaped. */
static void manifest_string(const char *text)
{
	char escaped[8];

	manifest_put("\"");
	for (const char *p = text; *p != '\0'; p++) {
		unsigned char c = (unsigned char)*p;
		if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
			wsprintfA(escaped, "\\u%04x", c);
		} else {
			escaped[0] = (char)c;
			escaped[1] = '\0';
		}
		manifest_put(escaped);
	}
	manifest_put("\"");
}

/* ---- the command line ---- */

static bool is_name_char(char c)
{
	if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
		return true;
	for (const char *mark = k_name_marks; *mark != '\0'; mark++)
		if (c == *mark)
			return true;
	return false;
}

/* The kit's name rule: letters, digits and the catalogue's marks, 1 to k_name_longest of them, not "." or "..". */
static bool is_name(const char *text)
{
	size_t length = strlen(text);

	if (length == 0 || length >= NAME_SIZE || lstrcmpA(text, ".") == 0 || lstrcmpA(text, "..") == 0)
		return false;
	for (size_t i = 0; i < length; i++)
		if (!is_name_char(text[i]))
			return false;
	return true;
}

/* text as a name: each character the rule does not allow as '-'; fallback when nothing is left. */
static void as_name(char name[NAME_SIZE], const char *text, const char *fallback)
{
	size_t i = 0;

	for (; text[i] != '\0' && i < NAME_SIZE - 1; i++)
		name[i] = is_name_char(text[i]) ? text[i] : '-';
	name[i] = '\0';
	if (!is_name(name))
		lstrcpynA(name, fallback, NAME_SIZE);
}

/* A whole number from 1 to most, or false. */
static bool read_number(const char *text, DWORD most, DWORD *value)
{
	unsigned long long n = 0;

	if (*text == '\0')
		return false;
	for (const char *p = text; *p != '\0'; p++) {
		if (*p < '0' || *p > '9')
			return false;
		n = n * 10 + (unsigned)(*p - '0');
		if (n > most)
			return false;
	}
	*value = (DWORD)n;
	return n >= 1;
}

/*
 * The next word of the command line into word (size bytes), quotes
 * grouping blanks; returns where the line goes on, or NULL at its end.
 */
static const char *next_word(const char *line, char *word, size_t size)
{
	size_t length = 0;
	bool quoted = false;

	while (*line == ' ' || *line == '\t')
		line++;
	if (*line == '\0')
		return NULL;
	for (; *line != '\0' && (quoted || (*line != ' ' && *line != '\t')); line++) {
		if (*line == '"')
			quoted = !quoted;
		else if (length + 1 < size)
			word[length++] = *line;
		else
			bad_command_line("a word of the command line is too long");
	}
	word[length] = '\0';
	return line;
}

static void read_command_line()
{
	const char *line = GetCommandLineA();
	char word[MAX_PATH];
	char value[MAX_PATH];
	bool runs_given = false;

	g_state.run_timeout = k_run_timeout;
	lstrcpynA(g_state.out, "dravlet-runs", MAX_PATH);
	line = next_word(line, word, sizeof(word)); /* the program itself */
	while (line != NULL && (line = next_word(line, word, sizeof(word))) != NULL) {
		if (lstrcmpA(word, "--help") == 0) {
			say(k_usage);
			say("\n");
			ExitProcess(0);
		}
		if (lstrcmpA(word, "--runs") != 0 && lstrcmpA(word, "--run-timeout") != 0 && lstrcmpA(word, "--out") != 0 &&
		    lstrcmpA(word, "--name") != 0) {
			wsprintfA(g_line, "no option %.100s", word);
			bad_command_line(g_line);
		}
		if ((line = next_word(line, value, sizeof(value))) == NULL) {
			wsprintfA(g_line, "%s needs a value", word);
			bad_command_line(g_line);
		}
		if (lstrcmpA(word, "--runs") == 0) {
			if (!read_number(value, k_most_runs, &g_state.runs)) {
				wsprintfA(g_line, "--runs needs a whole number from 1 to %u", k_most_runs);
				bad_command_line(g_line);
			}
			runs_given = true;
		} else if (lstrcmpA(word, "--run-timeout") == 0) {
			if (!read_number(value, k_run_timeout_most, &g_state.run_timeout)) {
				wsprintfA(g_line, "--run-timeout needs a whole number of seconds from 1 to %u", k_run_timeout_most);
				bad_command_line(g_line);
			}
		} else if (lstrcmpA(word, "--out") == 0) {
			if (value[0] == '\0')
				bad_command_line("--out needs a folder");
			lstrcpynA(g_state.out, value, MAX_PATH);
		} else {
			if (!is_name(value)) {
				wsprintfA(g_line, "--name may hold letters, digits and the marks %s only, at most %u of them, "
					  "and not be '.' or '..'", k_name_marks, k_name_longest);
				bad_command_line(g_line);
			}
			lstrcpynA(g_state.name, value, NAME_SIZE);
		}
	}
	if (!runs_given)
		bad_command_line("--runs N is needed");
}

/* ---- the machine ---- */

typedef const char *(__cdecl *wine_version_fn)();

static void read_machine()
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

/* The checker beside this program, which must be there. */
static void find_checker()
{
	char *slash = NULL;

	g_state.checker[0] = '\0';
	GetModuleFileNameA(NULL, g_state.checker, MAX_PATH);
	g_state.checker[MAX_PATH - 1] = '\0';
	for (char *p = g_state.checker; *p != '\0'; p++)
		if (*p == '\\' || *p == '/')
			slash = p;
	if (slash == NULL || (size_t)(slash - g_state.checker) + sizeof(k_checker) + 1 > MAX_PATH)
		refuse("cannot tell the folder this program is in", EXIT_NOT_ALL_PASSED);
	lstrcpyA(slash + 1, k_checker);
	if (GetFileAttributesA(g_state.checker) == INVALID_FILE_ATTRIBUTES) {
		wsprintfA(g_line, "no %s beside this program (%.200s)", k_checker, g_state.checker);
		refuse(g_line, EXIT_NOT_ALL_PASSED);
	}
}

/* ---- folders and the manifest ---- */

/* path: a, then b and c (where given) joined by '\'; a path past MAX_PATH
 * is refused rather than cut short. */
static void join(char path[MAX_PATH], const char *a, const char *b, const char *c)
{
	const char *parts[3] = {a, b, c};
	size_t length = 0;

	path[0] = '\0';
	for (int i = 0; i < 3; i++) {
		size_t more = strlen(parts[i]);
		if (more == 0)
			continue;
		if (length + more + 2 > MAX_PATH) {
			wsprintfA(g_line, "the folder %.200s... is longer than a Windows path may be", path);
			refuse(g_line, EXIT_NOT_ALL_PASSED);
		}
		if (length > 0)
			path[length++] = '\\';
		lstrcpyA(path + length, parts[i]);
		length += more;
	}
}

/* The manifest's path in --out; temporary: the name it is written under until it is whole. */
static void manifest_path(char path[MAX_PATH], bool temporary)
{
	static const char k_temporary[] = ".tmp";

	join(path, g_state.out, k_manifest_file, "");
	if (!temporary)
		return;
	if (strlen(path) + sizeof(k_temporary) > MAX_PATH) {
		wsprintfA(g_line, "the folder %.200s... is longer than a Windows path may be", path);
		refuse(g_line, EXIT_NOT_ALL_PASSED);
	}
	lstrcatA(path, k_temporary);
}

static void make_folder(const char *path)
{
	if (!CreateDirectoryA(path, NULL) && GetLastError() != ERROR_ALREADY_EXISTS) {
		wsprintfA(g_line, "cannot make the folder %.200s (error %lu)", path, GetLastError());
		refuse(g_line, EXIT_NOT_ALL_PASSED);
	}
}

/* Every folder of path, from its first, made where missing. */
static void make_folders(const char *path)
{
	char part[MAX_PATH];
	size_t length = strlen(path);

	for (size_t i = 1; i <= length; i++) {
		if (i < length && path[i] != '\\' && path[i] != '/')
			continue;
		if (i == 2 && path[1] == ':')
			continue; /* a drive's root */
		lstrcpynA(part, path, (int)i + 1);
		make_folder(part);
	}
}

/*
 * The out folder as a full path, checked deep enough for the last run's
 * result file: a run's folder is where the checker starts, and Windows
 * starts no program in a folder past MAX_PATH however it was named (a
 * relative --out under a deep current folder too). Refused before any run.
 */
static void resolve_out()
{
	char full[MAX_PATH];
	char runs[MAX_PATH];
	char last[MAX_PATH];
	char number[16];
	DWORD length = GetFullPathNameA(g_state.out, MAX_PATH, full, NULL);

	if (length == 0 || length >= MAX_PATH) {
		wsprintfA(g_line, "the folder %.200s is longer than a Windows path may be", g_state.out);
		refuse(g_line, EXIT_NOT_ALL_PASSED);
	}
	wsprintfA(number, "%lu", g_state.runs);
	join(runs, full, k_runs_folder, g_state.label);
	join(last, runs, number, k_result_file);
	lstrcpyA(g_state.out, full);
}

static void open_manifest()
{
	char path[MAX_PATH];
	char runs[MAX_PATH];
	SYSTEMTIME now;

	make_folders(g_state.out);
	join(runs, g_state.out, k_runs_folder, "");
	make_folder(runs);
	join(runs, g_state.out, k_runs_folder, g_state.label);
	make_folder(runs);
	/* An earlier manifest goes before the first run: a runner ended midway
	 * must not leave it to speak for the new runs' result files. */
	manifest_path(path, false);
	if (!DeleteFileA(path) && GetLastError() != ERROR_FILE_NOT_FOUND) {
		wsprintfA(g_line, "cannot remove the earlier manifest %.200s (error %lu)", path, GetLastError());
		refuse(g_line, EXIT_NOT_ALL_PASSED);
	}
	manifest_path(path, true);
	g_state.manifest = CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
	if (g_state.manifest == INVALID_HANDLE_VALUE) {
		wsprintfA(g_line, "cannot write the manifest %.200s (error %lu)", path, GetLastError());
		refuse(g_line, EXIT_NOT_ALL_PASSED);
	}
	GetSystemTime(&now);
	wsprintfA(g_line, "{\n \"kind\": \"%s\",\n \"format\": %u,\n \"kit_version\": \"" KIT_VERSION "\",\n",
		  k_manifest_kind, k_manifest_format);
	manifest_put(g_line);
	manifest_put(" \"name\": ");
	manifest_string(g_state.name);
	wsprintfA(g_line, ",\n \"made\": \"%04u-%02u-%02u %02u:%02u UTC\",\n \"processors\": %lu,\n", now.wYear,
		  now.wMonth, now.wDay, now.wHour, now.wMinute, g_state.processors);
	manifest_put(g_line);
	wsprintfA(g_line, " \"windows\": {\"major\": %lu, \"minor\": %lu, \"build\": %lu},\n \"wine\": ",
		  g_state.os.dwMajorVersion, g_state.os.dwMinorVersion, g_state.os.dwBuildNumber);
	manifest_put(g_line);
	if (g_state.wine[0] != '\0')
		manifest_string(g_state.wine);
	else
		manifest_put("null");
	manifest_put(",\n \"label\": ");
	manifest_string(g_state.label);
	wsprintfA(g_line, ",\n \"runs_asked\": %lu,\n \"run_timeout\": %lu,\n \"runs\": [", g_state.runs,
		  g_state.run_timeout);
	manifest_put(g_line);
}

/* Ends the manifest and gives it its name: it is there whole, or not at all. */
static void close_manifest()
{
	char from[MAX_PATH];
	char to[MAX_PATH];

	manifest_put("\n ]\n}\n");
	if (!FlushFileBuffers(g_state.manifest))
		g_state.manifest_broken = true;
	if (!CloseHandle(g_state.manifest))
		g_state.manifest_broken = true;
	manifest_path(from, true);
	manifest_path(to, false);
	if (g_state.manifest_broken || !MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING)) {
		DeleteFileA(from);
		wsprintfA(g_line, "cannot write the manifest %.200s (error %lu)", to, GetLastError());
		refuse(g_line, EXIT_NOT_ALL_PASSED);
	}
}

/* ---- the runs ---- */

/* A job object whose processes all end when it is ended or closed. */
static HANDLE make_job()
{
	HANDLE job = CreateJobObjectA(NULL, NULL);
	JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};

	limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
	if (job != NULL)
		SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits));
	return job;
}

/* What became of one run of the checker. */
struct run_outcome {
	bool started;   /* the checker's process was made */
	bool ended;     /* it hung, and was ended with its job */
	DWORD status;   /* its exit status, when it ended by itself */
	DWORD error;    /* why it could not start, or be put in its job */
	DWORD ms;       /* from its start to its end */
};

/*
 * The checker started suspended in folder, put in a job of its own, let go,
 * waited for up to the limit; past it, the job is ended with every process
 * in it.
 */
static run_outcome run_checker(const char *folder)
{
	char command_line[MAX_PATH + 2];
	STARTUPINFOA startup = {};
	PROCESS_INFORMATION child = {};
	HANDLE job = make_job();
	run_outcome outcome = {};
	LONGLONG began;

	outcome.status = 255; /* stays when the status cannot be read */
	wsprintfA(command_line, "\"%s\"", g_state.checker);
	startup.cb = sizeof(startup);
	began = counter_now();
	outcome.started = job != NULL && CreateProcessA(g_state.checker, command_line, NULL, NULL, FALSE,
							CREATE_SUSPENDED, NULL, folder, &startup, &child);
	if (!outcome.started) {
		outcome.error = GetLastError();
	} else {
		if (!AssignProcessToJobObject(job, child.hProcess))
			outcome.error = GetLastError();
		ResumeThread(child.hThread);
		if (WaitForSingleObject(child.hProcess, g_state.run_timeout * 1000u) != WAIT_OBJECT_0) {
			TerminateJobObject(job, 1);
			WaitForSingleObject(child.hProcess, ENDED_WAIT_MS);
			outcome.ended = true;
		} else {
			GetExitCodeProcess(child.hProcess, &outcome.status);
		}
		CloseHandle(child.hThread);
		CloseHandle(child.hProcess);
	}
	if (job != NULL)
		CloseHandle(job); /* whatever the run left behind ends with it */
	outcome.ms = g_state.freq > 0 ? (DWORD)((counter_now() - began) * 1000 / g_state.freq) : 0;
	return outcome;
}

/* Run n's entry in the manifest. */
static void manifest_run(DWORD n, const run_outcome &outcome)
{
	wsprintfA(g_line, "%s\n  {\"run\": %lu, \"folder\": \"%s/%s/%lu\", \"started\": %s, \"status\": ", n == 1 ? "" : ",",
		  n, k_runs_folder, g_state.label, n, outcome.started ? "true" : "false");
	manifest_put(g_line);
	if (outcome.started && !outcome.ended)
		wsprintfA(g_line, "%lu", outcome.status);
	else
		lstrcpyA(g_line, "null");
	manifest_put(g_line);
	wsprintfA(g_line, ", \"ended\": %s, \"ms\": %lu, \"error\": %lu}", outcome.ended ? "true" : "false",
		  outcome.ms, outcome.error);
	manifest_put(g_line);
}

/* Run n's line on the console. */
static void say_run(DWORD n, const run_outcome &outcome)
{
	if (!outcome.started)
		wsprintfA(g_line, "run %lu of %lu: could not start the checker (error %lu)\n", n, g_state.runs,
			  outcome.error);
	else if (outcome.ended)
		wsprintfA(g_line, "run %lu of %lu: hung, ended after %lu s with every process it started\n", n,
			  g_state.runs, g_state.run_timeout);
	else
		wsprintfA(g_line, "run %lu of %lu: exit %lu, %lu.%lu s\n", n, g_state.runs, outcome.status,
			  outcome.ms / 1000, outcome.ms % 1000 / 100);
	say(g_line);
}

/*
 * Run n in its own folder (runs/<label>/<n>, an earlier run's result file
 * removed first): its entry goes into the manifest and its line to the
 * console; returns whether it passed (exit status 0).
 */
static bool one_run(DWORD n)
{
	char folder[MAX_PATH];
	char result[MAX_PATH];
	char number[16];
	run_outcome outcome;

	wsprintfA(number, "%lu", n);
	join(result, k_runs_folder, g_state.label, number);
	join(folder, g_state.out, result, "");
	make_folder(folder);
	join(result, folder, k_result_file, "");
	DeleteFileA(result); /* an earlier run's */
	outcome = run_checker(folder);
	manifest_run(n, outcome);
	say_run(n, outcome);
	return outcome.started && !outcome.ended && outcome.status == 0;
}

extern "C" [[noreturn]] void mainCRTStartup()
{
	read_command_line();
	read_machine();
	resolve_out();
	find_checker();
	open_manifest();
	if (g_state.wine[0] != '\0')
		wsprintfA(g_line, "%lu runs of the checker under Wine %.60s (as Windows %lu.%lu.%lu), into %.200s\n",
			  g_state.runs, g_state.wine, g_state.os.dwMajorVersion, g_state.os.dwMinorVersion,
			  g_state.os.dwBuildNumber, g_state.out);
	else
		wsprintfA(g_line, "%lu runs of the checker on Windows %lu.%lu.%lu, into %.200s\n", g_state.runs,
			  g_state.os.dwMajorVersion, g_state.os.dwMinorVersion, g_state.os.dwBuildNumber, g_state.out);
	say(g_line);
	for (DWORD n = 1; n <= g_state.runs; n++)
		g_state.passed += one_run(n);
	close_manifest();
	wsprintfA(g_line, "%lu of %lu runs passed; the manifest: %.200s\\%s\n", g_state.passed, g_state.runs,
		  g_state.out, k_manifest_file);
	say(g_line);
	ExitProcess(g_state.passed == g_state.runs ? EXIT_ALL_PASSED : EXIT_NOT_ALL_PASSED);
}
