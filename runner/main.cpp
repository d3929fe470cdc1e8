/*
 * dravlet-runner: runs the checker (dravlet.exe, beside this program) a
 * number of times on a Windows machine, one run at a time, each in a folder
 * of its own, and after the checker in each run the probes' program
 * (dravlet-probes.exe, where it is beside it too), and writes one manifest
 * of what happened for the version matrix's merge to read: the machine as
 * the system reports it, and each program's exit status in each run, its
 * time and whether it had to be ended.
 *
 *   dravlet-runner --runs N [--run-timeout S] [--out DIR] [--name NAME]
 *
 * A program that passes its limit is ended with every process it started
 * (each program and its child run in a job object of their own) and
 * recorded as hung; the runs after it go on. Under Wine (ntdll exports
 * wine_get_version) the manifest says so, with Wine's version, and the runs
 * are labelled as Wine's, never as Windows'.
 *
 * Like the checker: a Windows x86-64 program with no C runtime, importing
 * from kernel32, user32 (wsprintfA) and ntdll alone; a console program, one
 * line a run. Exit status 0 when every run was recorded and passed, 1 when
 * a run failed a check, hung or could not start, or the manifest could not
 * be written, 2 for a bad command line.
 */
#include "runner.h"

runner_state g_state;
char g_line[TEXT_SIZE];

/* What became of a program, to the console: the checker's said plainly, the
 * probes' after their name ("probes exit 0, 4.2 s"). */
static void say_outcome(const char *program, const char *named, const run_outcome &outcome)
{
	if (!outcome.started)
		wsprintfA(g_line, "could not start the %s (error %lu)", program, outcome.error);
	else if (outcome.ended)
		wsprintfA(g_line, "%shung, ended after %lu s with every process it started", named, g_state.run_timeout);
	else
		wsprintfA(g_line, "%sexit %lu, %lu.%lu s", named, outcome.status, outcome.ms / 1000,
			  outcome.ms % 1000 / 100);
	say(g_line);
}

/* Run n's line on the console. */
static void say_run(DWORD n, const run_outcome &checker, const run_outcome *probes)
{
	wsprintfA(g_line, "run %lu of %lu: ", n, g_state.runs);
	say(g_line);
	say_outcome("checker", "", checker);
	if (probes != NULL) {
		say("; ");
		say_outcome("probes", "probes ", *probes);
	}
	say("\n");
}

static bool passed(const run_outcome &outcome)
{
	return outcome.started && !outcome.ended && outcome.status == 0;
}

/*
 * Run n in its own folder (runs/<label>/<n>, an earlier run's result files
 * removed first): the checker, then the probes' program where it is there;
 * its entry goes into the manifest and its line to the console; returns
 * whether it passed (every program's exit status 0).
 */
static bool one_run(DWORD n)
{
	char folder[MAX_PATH];
	char result[MAX_PATH];
	char number[16];
	run_outcome checker, probes;
	bool probed = g_state.probes[0] != '\0';

	wsprintfA(number, "%lu", n);
	join(result, k_runs_folder, g_state.label, number);
	join(folder, g_state.out, result, "");
	make_folder(folder);
	join(result, folder, k_result_file, "");
	DeleteFileA(result); /* an earlier run's */
	join(result, folder, k_probes_file, "");
	DeleteFileA(result);
	checker = run_program(g_state.checker, folder);
	/* The probes after a checker that ended by itself: one that hung or never
	 * started leaves the run's Wine or system in doubt. */
	probed = probed && checker.started && !checker.ended;
	if (probed)
		probes = run_program(g_state.probes, folder);
	manifest_run(n, checker, probed ? &probes : NULL);
	say_run(n, checker, probed ? &probes : NULL);
	return passed(checker) && (!probed || passed(probes));
}

extern "C" [[noreturn]] void mainCRTStartup()
{
	read_command_line();
	read_machine();
	resolve_out();
	find_programs();
	open_manifest();
	if (g_state.wine[0] != '\0')
		wsprintfA(g_line, "%lu runs of the checker%s under Wine %.60s (as Windows %lu.%lu.%lu), into %.200s\n",
			  g_state.runs, g_state.probes[0] != '\0' ? " and the probes" : "", g_state.wine,
			  g_state.os.dwMajorVersion, g_state.os.dwMinorVersion, g_state.os.dwBuildNumber, g_state.out);
	else
		wsprintfA(g_line, "%lu runs of the checker%s on Windows %lu.%lu.%lu, into %.200s\n", g_state.runs,
			  g_state.probes[0] != '\0' ? " and the probes" : "", g_state.os.dwMajorVersion,
			  g_state.os.dwMinorVersion, g_state.os.dwBuildNumber, g_state.out);
	say(g_line);
	for (DWORD n = 1; n <= g_state.runs; n++)
		g_state.passed += one_run(n);
	close_manifest();
	wsprintfA(g_line, "%lu of %lu runs passed; the manifest: %.200s\\%s\n", g_state.passed, g_state.runs,
		  g_state.out, k_manifest_file);
	say(g_line);
	ExitProcess(g_state.passed == g_state.runs ? EXIT_ALL_PASSED : EXIT_NOT_ALL_PASSED);
}
