/*
 * manifest.cpp: the runs' folders and the manifest the merge reads (its
 * name, kind and format, the runs' folder and the name rule are the
 * catalogue's, which the merge reads too): written under a temporary name,
 * and given its own only when whole.
 */
#include "runner.h"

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

/* path: a, then b and c (where given) joined by '\'; a path past MAX_PATH
 * is refused rather than cut short. */
void join(char path[MAX_PATH], const char *a, const char *b, const char *c)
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

void make_folder(const char *path)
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
void resolve_out()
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

void open_manifest()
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
	wsprintfA(g_line, ",\n \"made\": \"%04u-%02u-%02u %02u:%02u:%02u UTC\",\n \"processors\": %lu,\n",
		  now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, g_state.processors);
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
void close_manifest()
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

/* A program's outcome as the manifest's fields: started, status (null
 * unless it ended by itself), ended, ms, error. */
static void manifest_outcome(const run_outcome &outcome)
{
	wsprintfA(g_line, "\"started\": %s, \"status\": ", outcome.started ? "true" : "false");
	manifest_put(g_line);
	if (outcome.started && !outcome.ended)
		wsprintfA(g_line, "%lu", outcome.status);
	else
		lstrcpyA(g_line, "null");
	manifest_put(g_line);
	wsprintfA(g_line, ", \"ended\": %s, \"ms\": %lu, \"error\": %lu", outcome.ended ? "true" : "false",
		  outcome.ms, outcome.error);
	manifest_put(g_line);
}

/* Run n's entry in the manifest: the checker's outcome, and the probes'
 * in an object of their own (null: none ran). */
void manifest_run(DWORD n, const run_outcome &checker, const run_outcome *probes)
{
	wsprintfA(g_line, "%s\n  {\"run\": %lu, \"folder\": \"%s/%s/%lu\", ", n == 1 ? "" : ",", n, k_runs_folder,
		  g_state.label, n);
	manifest_put(g_line);
	manifest_outcome(checker);
	manifest_put(", \"probes\": ");
	if (probes != NULL) {
		manifest_put("{");
		manifest_outcome(*probes);
		manifest_put("}");
	} else {
		manifest_put("null");
	}
	manifest_put("}");
}

