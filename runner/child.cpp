/*
 * child.cpp: one run of a program (the checker, the probes' program) as a
 * process of its own, in a job object, so that a run that passes its limit
 * ends with every process it started.
 */
#include "runner.h"

#include "counter.h"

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

/*
 * The program started suspended in folder, put in a job of its own, let go,
 * waited for up to the limit; past it, the job is ended with every process
 * in it.
 */
run_outcome run_program(const char *program, const char *folder)
{
	char command_line[MAX_PATH + 2];
	STARTUPINFOA startup = {};
	PROCESS_INFORMATION child = {};
	HANDLE job = make_job();
	run_outcome outcome = {};
	LONGLONG began;

	outcome.status = 255; /* stays when the status cannot be read */
	wsprintfA(command_line, "\"%s\"", program);
	startup.cb = sizeof(startup);
	began = counter_now();
	outcome.started = job != NULL && CreateProcessA(program, command_line, NULL, NULL, FALSE, CREATE_SUSPENDED,
							NULL, folder, &startup, &child);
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

