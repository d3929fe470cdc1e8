/*
 * system.cpp: the result file, the performance counter, the module path,
 * the last error, Sleep and wsprintfA.
 *
 * The counter counts nanoseconds. The timing group's reads come in pairs,
 * one pair per measurement; LAYER_COUNTER_MS can replace the measured
 * duration of a pair.
 * Each read is logged, so that the calls between the two reads of a
 * measurement can be told from the rest. The result file is an object of its
 * own kind, whose close may fail.
 */
#include "layer.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace layer {

thread_local DWORD t_last_error;
int g_lines_written;

namespace {

/* The index among the program's checks of the one it records next. */
int g_next_check;

/* Whether the line begins with the words of format before its "%s"; then
 * the name there, else NULL. */
const char *named_after(const char *line, DWORD size, const char *format)
{
	const char *name = format != NULL ? strstr(format, "%s") : NULL;
	size_t length = name != NULL ? (size_t)(name - format) : 0;

	return length > 0 && size > length && strncmp(line, format, length) == 0 ? line + length : NULL;
}

bool names(const char *name, size_t length, const char *other)
{
	return other != NULL && strlen(other) == length && strncmp(name, other, length) == 0;
}

/* A result line names a check: the next is the one after it; the line of a
 * name that stands for a group stands for the group, which ends there. */
void note_recorded(const char *line, DWORD size)
{
	const char *name;
	size_t length;
	int count = g_program.check_count;

	name = named_after(line, size, g_program.passed_format);
	if (name == NULL)
		name = named_after(line, size, g_program.failed_format);
	if (name == NULL)
		return;
	length = strcspn(name, " \n");
	if (names(name, length, g_program.group_line_name)) {
		int i = 0;
		while (i < count && strcmp(g_program.check_group(i), g_program.group_line_group) != 0)
			i++;
		while (i < count && strcmp(g_program.check_group(i), g_program.group_line_group) == 0)
			i++;
		__atomic_store_n(&g_next_check, i, __ATOMIC_RELAXED);
		return;
	}
	for (int i = 0; i < count; i++) {
		if (names(name, length, g_program.check_name(i))) {
			__atomic_store_n(&g_next_check, i + 1, __ATOMIC_RELAXED);
			return;
		}
	}
}

int g_counter_reads;
LONGLONG g_counter_start;

/* The result file. */
struct file {
	object obj;
	int fd;
};

file g_files[4];

file *as_file(object *o)
{
	return (file *)o;
}

/* Its last handle closed: the close may fail, as when a file system tells of
 * a quota only then. */
bool file_destroy(object *o)
{
	bool clean = close(as_file(o)->fd) == 0 && !fault(FAULT_CLOSE_FAILS);

	unregister_object(o);
	return clean;
}

const object_ops k_file_ops = {
	.kind = "file",
	.destroy = file_destroy,
};

/* The file of an open handle, or NULL. */
file *file_of(HANDLE handle)
{
	object *o;

	pthread_mutex_lock(&g_lock);
	o = object_of(handle, &k_file_ops);
	pthread_mutex_unlock(&g_lock);
	return o != NULL ? as_file(o) : NULL;
}

} /* namespace */

const char *current_check()
{
	int next = __atomic_load_n(&g_next_check, __ATOMIC_RELAXED);

	return next < g_program.check_count ? g_program.check_name(next) : "";
}

const char *current_group()
{
	int next = __atomic_load_n(&g_next_check, __ATOMIC_RELAXED);

	return next < g_program.check_count ? g_program.check_group(next) : "";
}

} /* namespace layer */

using namespace layer;

void Sleep(DWORD milliseconds)
{
	log_call("Sleep %u", milliseconds);
	pause_ms(milliseconds);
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
	if (fault(FAULT_MODULE_PATH_TOO_LONG)) {
		/* What some implementations do: fill the buffer, no terminating zero. */
		memset(long_path, 'd', sizeof(long_path));
		memcpy(long_path, "C:\\", 3);
		memcpy(path, long_path, size);
		set_error(ERROR_INSUFFICIENT_BUFFER);
		return size;
	}
	snprintf(path, size, "%s", g_program.module_path);
	return (DWORD)strlen(path);
}

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD flags,
		   HANDLE)
{
	HANDLE handle;
	file *f;
	int fd;

	log_line("create-file %s", name);
	log_call("CreateFileA %s", name);
	if (fault(FAULT_CREATE_FILE_FAILS)) {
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
	f = NEW_OBJECT(g_files, &k_file_ops, NULL);
	f->fd = fd;
	handle = new_handle(&f->obj);
	pthread_mutex_unlock(&g_lock);
	set_error(0);
	return handle;
}

/* Whether the disk has filled, where a fault fills it after so many lines. */
static bool disk_full()
{
	int lines = __atomic_load_n(&g_lines_written, __ATOMIC_RELAXED);

	return (fault(FAULT_WRITE_FAILS_AFTER) && lines >= fault_value(FAULT_WRITE_FAILS_AFTER)) ||
	       (fault(FAULT_WRITE_SHORT_AFTER) && lines >= fault_value(FAULT_WRITE_SHORT_AFTER));
}

BOOL WriteFile(HANDLE handle, const void *data, DWORD size, DWORD *written, LPVOID)
{
	file *f = file_of(handle);
	ssize_t done;

	log_call("WriteFile %u", size);
	if (f == NULL)
		return FALSE;
	log_line("write %.*s", (int)(size > 0 && ((const char *)data)[size - 1] == '\n' ? size - 1 : size),
		 (const char *)data);
	note_recorded((const char *)data, size);
	if (disk_full()) {
		/* A full disk: the line that meets it goes in part, nothing after it;
		 * a short write may say it went well, and tell only by its count. */
		static bool filled;
		bool told = filled || !fault(FAULT_WRITE_SHORT_AFTER);
		done = filled ? 0 : write(f->fd, data, size / 2);
		filled = true;
		if (written != NULL)
			*written = done < 0 ? 0 : (DWORD)done;
		if (!told)
			return TRUE;
		set_error(ERROR_DISK_FULL);
		return FALSE;
	}
	done = write(f->fd, data, size);
	if (written != NULL)
		*written = done < 0 ? 0 : (DWORD)done;
	if (done > 0)
		__atomic_add_fetch(&g_lines_written, 1, __ATOMIC_RELAXED);
	return done == (ssize_t)size;
}

/* Writes go straight to the file; a flush is where a file system may still
 * tell of a full disk or a quota. */
BOOL FlushFileBuffers(HANDLE handle)
{
	file *f = file_of(handle);
	BOOL ok;

	ok = f != NULL && !fault(FAULT_FLUSH_FAILS) && fsync(f->fd) == 0;
	if (f != NULL && !ok)
		set_error(ERROR_DISK_FULL);
	log_line("flush %d", ok);
	log_call("FlushFileBuffers -> %d", ok);
	return ok;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER *frequency)
{
	log_call("QueryPerformanceFrequency");
	if (fault(FAULT_QPF_ZERO)) {
		frequency->QuadPart = 0;
		return FALSE;
	}
	frequency->QuadPart = 1000000000LL;
	return TRUE;
}

BOOL QueryPerformanceCounter(LARGE_INTEGER *counter)
{
	int read;
	LONGLONG now = now_ns();

	/* Outside the timing group's main thread (the event and APC groups read
	 * the counter to judge by) the counter is only read. */
	if (is_worker(t_self) || g_program.played_group == NULL || strcmp(current_group(), g_program.played_group) != 0) {
		counter->QuadPart = now;
		log_line("counter asked");
		return TRUE;
	}
	/* A played duration replaces the real one of its pair. */
	read = g_counter_reads++;
	if (read % 2 == 0) {
		g_counter_start = now;
	} else if (read / 2 < 3 && g_settings.counter_ms[read / 2] >= 0) {
		now = g_counter_start + (LONGLONG)(g_settings.counter_ms[read / 2] * 1000000.0 + 0.5);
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
