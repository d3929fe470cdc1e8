/*
 * layer_system.cpp: the result file, the performance counter, the command
 * line, the module path, the last error, Sleep and wsprintfA.
 *
 * The counter counts nanoseconds. Reads come in pairs, one pair per
 * measurement; LAYER_COUNTER_MS can replace the measured duration of a pair.
 * Each read is logged, so that the calls between the two reads of a
 * measurement can be told from the rest.
 */
#include "layer_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace layer {

const char k_module_path[] = "C:\\dravlet\\dravlet.exe";

namespace {

thread_local DWORD t_last_error;
double g_counter_ms[3] = {-1, -1, -1};
int g_counter_reads;
LONGLONG g_counter_start;
int g_lines_written;

} /* namespace */

void set_error(DWORD error)
{
	t_last_error = error;
}

long long now_ns()
{
	struct timespec now;

	clock_gettime(CLOCK_MONOTONIC, &now);
	return now.tv_sec * 1000000000LL + now.tv_nsec;
}

/* Lines written to the result file so far, for the handle account. */
int lines_written()
{
	return __atomic_load_n(&g_lines_written, __ATOMIC_RELAXED);
}

/* "A,B,C": the durations in ms to play for the three measurements, "-" for real. */
void read_counter_setting(const char *played)
{
	for (int i = 0; played != NULL && i < 3; i++) {
		if (*played != '-')
			g_counter_ms[i] = strtod(played, NULL);
		played = strchr(played, ',');
		if (played != NULL)
			played++;
	}
}

/* A pause that a signal does not cut short. */
void pause_ms(long milliseconds)
{
	struct timespec pause = {(time_t)(milliseconds / 1000), (milliseconds % 1000) * 1000000L};

	while (nanosleep(&pause, &pause) != 0 && errno == EINTR)
		;
}

} /* namespace layer */

using namespace layer;

void Sleep(DWORD milliseconds)
{
	log_call("Sleep %u", milliseconds);
	pause_ms(milliseconds);
}

LPSTR GetCommandLineA()
{
	log_call("GetCommandLineA");
	return t_process->command_line;
}

int lstrcmpA(LPCSTR a, LPCSTR b)
{
	int result = strcmp(a, b);

	log_call("lstrcmpA");
	return result < 0 ? -1 : result > 0;
}

DWORD GetModuleFileNameA(HANDLE, LPSTR path, DWORD size)
{
	char long_path[300];

	log_call("GetModuleFileNameA %u", size);
	if (fault("module-path-too-long")) {
		/* What some implementations do: fill the buffer, no terminating zero. */
		memset(long_path, 'd', sizeof(long_path));
		memcpy(long_path, "C:\\", 3);
		memcpy(path, long_path, size);
		set_error(ERROR_INSUFFICIENT_BUFFER);
		return size;
	}
	snprintf(path, size, "%s", k_module_path);
	return (DWORD)strlen(path);
}

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD flags,
		   HANDLE)
{
	HANDLE handle;
	object *o;
	int fd;

	log_line("create-file %s", name);
	log_call("CreateFileA %s", name);
	if (fault("create-file-fails")) {
		set_error(ERROR_ACCESS_DENIED);
		return INVALID_HANDLE_VALUE;
	}
	if (access != GENERIC_WRITE || share != FILE_SHARE_READ || disposition != CREATE_ALWAYS ||
	    flags != FILE_ATTRIBUTE_NORMAL) {
		set_error(ERROR_INVALID_PARAMETER);
		return INVALID_HANDLE_VALUE;
	}
	fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0) {
		set_error(ERROR_ACCESS_DENIED);
		return INVALID_HANDLE_VALUE;
	}
	pthread_mutex_lock(&g_lock);
	o = new_object(K_FILE, NULL);
	o->fd = fd;
	handle = new_handle(o);
	pthread_mutex_unlock(&g_lock);
	set_error(0);
	return handle;
}

BOOL WriteFile(HANDLE file, const void *data, DWORD size, DWORD *written, LPVOID)
{
	object *o;
	ssize_t done;

	pthread_mutex_lock(&g_lock);
	o = object_of(file, K_FILE);
	pthread_mutex_unlock(&g_lock);
	log_call("WriteFile %u", size);
	if (o == NULL)
		return FALSE;
	log_line("write %.*s", (int)(size > 0 && ((const char *)data)[size - 1] == '\n' ? size - 1 : size),
		 (const char *)data);
	if (fault("write-fails-after") && lines_written() >= fault_number("write-fails-after")) {
		/* A full disk: the line that meets it goes in part, nothing after it. */
		static bool filled;
		done = filled ? 0 : write(o->fd, data, size / 2);
		filled = true;
		if (written != NULL)
			*written = done < 0 ? 0 : (DWORD)done;
		set_error(ERROR_DISK_FULL);
		return FALSE;
	}
	done = write(o->fd, data, size);
	if (written != NULL)
		*written = done < 0 ? 0 : (DWORD)done;
	if (done > 0)
		__atomic_add_fetch(&g_lines_written, 1, __ATOMIC_RELAXED);
	return done == (ssize_t)size;
}

/* Writes go straight to the file; a flush is where a file system may still
 * tell of a full disk or a quota. */
BOOL FlushFileBuffers(HANDLE file)
{
	object *o;
	BOOL ok;

	pthread_mutex_lock(&g_lock);
	o = object_of(file, K_FILE);
	pthread_mutex_unlock(&g_lock);
	ok = o != NULL && !fault("flush-fails") && fsync(o->fd) == 0;
	if (o != NULL && !ok)
		set_error(ERROR_DISK_FULL);
	log_line("flush %d", ok);
	log_call("FlushFileBuffers -> %d", ok);
	return ok;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER *frequency)
{
	log_call("QueryPerformanceFrequency");
	if (fault("qpf-zero")) {
		frequency->QuadPart = 0;
		return FALSE;
	}
	frequency->QuadPart = 1000000000LL;
	return TRUE;
}

BOOL QueryPerformanceCounter(LARGE_INTEGER *counter)
{
	/* A played duration replaces the real one of its pair. */
	int read = g_counter_reads++;
	LONGLONG now = now_ns();

	if (read % 2 == 0) {
		g_counter_start = now;
	} else if (read / 2 < 3 && g_counter_ms[read / 2] >= 0) {
		now = g_counter_start + (LONGLONG)(g_counter_ms[read / 2] * 1000000.0 + 0.5);
	}
	counter->QuadPart = now;
	log_line("counter read %d", read + 1);
	return TRUE;
}

DWORD GetLastError()
{
	log_line("last-error %u", t_last_error);
	return t_last_error;
}

int wsprintfA(LPSTR buffer, LPCSTR format, ...)
{
	va_list args;
	int length;

	log_call("wsprintfA");
	/* wsprintfA writes at most 1024 characters and the terminating zero. */
	va_start(args, format);
	length = vsnprintf(buffer, 1025, format, args);
	va_end(args);
	return length > 1024 ? 1024 : length;
}
