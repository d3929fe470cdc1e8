// Test-only LD_PRELOAD interposer: makes one named PipeWire library call fail,
// counts the calls of pw_init and pw_deinit and the timer's firings, and gives
// a slowed program (as under Valgrind) the time it needs.
//
//   TESSOLIN_FAULT=NAME[:ERRNO]
//   TESSOLIN_COUNTS=PATH          at exit, "pw_init N", "pw_deinit N" and
//                                 "timer_fired N" are written to PATH
//   TESSOLIN_TIMER_SCALE=N        the timer is armed for N times the span the
//                                 program asks for (1 to 100)
//
//   version-null, version-empty   pw_get_library_version returns NULL or ""
//   main-loop-new:E               pw_main_loop_new returns NULL with errno E
//   context-new:E                 pw_context_new returns NULL with errno E
//   add-timer:E                   the loop's add_timer returns NULL with errno E
//   update-timer:E                the loop's update_timer returns -E
//   sync:E                        the core's sync method returns -E
//   main-loop-run:E               pw_main_loop_run returns -E without running
//
// Timers and sync are methods reached through the objects' interface tables,
// not through symbols, so the interposer hands out copies of those tables
// with methods replaced: the timer's always (to see it fire, and to scale
// it), the sync's for its fault.
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <pipewire/pipewire.h>

static const char *fault_name()
{
	const char *fault = getenv("TESSOLIN_FAULT");
	return fault != nullptr ? fault : "";
}

// True when the fault named is the active one; *err gets its errno.
static bool fault_is(const char *name, int *err)
{
	const char *fault = fault_name();
	size_t length = strlen(name);

	if (strncmp(fault, name, length) != 0 || (fault[length] != '\0' && fault[length] != ':'))
		return false;
	if (err != nullptr)
		*err = fault[length] == ':' ? atoi(fault + length + 1) : EIO;
	return true;
}

template <typename F> static F real(const char *symbol)
{
	return (F)dlsym(RTLD_NEXT, symbol);
}

static int g_err;
static struct spa_loop_utils_methods g_real_utils_methods;
static struct spa_loop_utils_methods g_utils_methods;
static struct spa_loop_utils g_utils;
static struct pw_core_methods g_core_methods;

// The program's one timer: its callback, handed on by on_observed_timer.
static spa_source_timer_func_t g_timer_func;
static void *g_timer_data;
static int g_timer_fired;

static struct spa_source *failing_add_timer(void *, spa_source_timer_func_t, void *)
{
	errno = g_err;
	return nullptr;
}

static int failing_update_timer(void *, struct spa_source *, struct timespec *, struct timespec *, bool)
{
	return -g_err;
}

static void on_observed_timer(void *, uint64_t expirations)
{
	g_timer_fired++;
	g_timer_func(g_timer_data, expirations);
}

static struct spa_source *observed_add_timer(void *object, spa_source_timer_func_t func, void *data)
{
	g_timer_func = func;
	g_timer_data = data;
	return g_real_utils_methods.add_timer(object, on_observed_timer, nullptr);
}

// The scale, 1 when unset; anything outside 1 to 100 stops the program, so
// that a typo never leaves a case testing the unscaled timer.
static long timer_scale()
{
	const char *text = getenv("TESSOLIN_TIMER_SCALE");
	char *end;
	long scale;

	if (text == nullptr)
		return 1;
	scale = strtol(text, &end, 10);
	if (end == text || *end != '\0' || scale < 1 || scale > 100) {
		fprintf(stderr, "fault_inject: bad TESSOLIN_TIMER_SCALE: %s\n", text);
		_exit(2);
	}
	return scale;
}

static int scaled_update_timer(void *object, struct spa_source *source, struct timespec *value,
			       struct timespec *interval, bool absolute)
{
	struct timespec scaled;
	long scale = timer_scale();

	if (value == nullptr || absolute || scale == 1)
		return g_real_utils_methods.update_timer(object, source, value, interval, absolute);
	scaled.tv_sec = value->tv_sec * scale + (value->tv_nsec * scale) / 1000000000;
	scaled.tv_nsec = (value->tv_nsec * scale) % 1000000000;
	return g_real_utils_methods.update_timer(object, source, &scaled, interval, absolute);
}

static int failing_sync(void *, uint32_t, int)
{
	return -g_err;
}

static int g_inits;
static int g_deinits;

extern "C" void pw_init(int *argc, char **argv[])
{
	g_inits++;
	real<void (*)(int *, char ***)>("pw_init")(argc, argv);
}

extern "C" void pw_deinit(void)
{
	g_deinits++;
	real<void (*)()>("pw_deinit")();
}

// Runs when the program has returned from main or called exit(): every way out.
__attribute__((destructor)) static void write_counts()
{
	const char *path = getenv("TESSOLIN_COUNTS");
	FILE *counts;

	if (path == nullptr || (counts = fopen(path, "w")) == nullptr)
		return;
	fprintf(counts, "pw_init %d\npw_deinit %d\ntimer_fired %d\n", g_inits, g_deinits, g_timer_fired);
	fclose(counts);
}

extern "C" const char *pw_get_library_version(void)
{
	if (fault_is("version-null", nullptr))
		return nullptr;
	if (fault_is("version-empty", nullptr))
		return "";
	return real<const char *(*)()>("pw_get_library_version")();
}

extern "C" struct pw_main_loop *pw_main_loop_new(const struct spa_dict *props)
{
	struct pw_main_loop *loop;
	struct pw_loop *inner;

	if (fault_is("main-loop-new", &g_err)) {
		errno = g_err;
		return nullptr;
	}
	loop = real<struct pw_main_loop *(*)(const struct spa_dict *)>("pw_main_loop_new")(props);
	if (loop == nullptr)
		return nullptr;
	// The program reaches the timer calls through loop->utils.
	inner = pw_main_loop_get_loop(loop);
	g_utils = *inner->utils;
	g_real_utils_methods = *(const struct spa_loop_utils_methods *)g_utils.iface.cb.funcs;
	g_utils_methods = g_real_utils_methods;
	g_utils_methods.add_timer = fault_is("add-timer", &g_err) ? failing_add_timer : observed_add_timer;
	g_utils_methods.update_timer = fault_is("update-timer", &g_err) ? failing_update_timer : scaled_update_timer;
	g_utils.iface.cb.funcs = &g_utils_methods;
	inner->utils = &g_utils;
	return loop;
}

extern "C" struct pw_context *pw_context_new(struct pw_loop *loop, struct pw_properties *props,
					      size_t user_data_size)
{
	if (fault_is("context-new", &g_err)) {
		// The properties are the callee's to free, even on failure.
		if (props != nullptr)
			pw_properties_free(props);
		errno = g_err;
		return nullptr;
	}
	return real<struct pw_context *(*)(struct pw_loop *, struct pw_properties *, size_t)>(
		"pw_context_new")(loop, props, user_data_size);
}

extern "C" struct pw_core *pw_context_connect(struct pw_context *context, struct pw_properties *props,
					       size_t user_data_size)
{
	struct pw_core *core = real<struct pw_core *(*)(struct pw_context *, struct pw_properties *, size_t)>(
		"pw_context_connect")(context, props, user_data_size);
	struct spa_interface *iface = (struct spa_interface *)core;

	if (core != nullptr && fault_is("sync", &g_err)) {
		g_core_methods = *(const struct pw_core_methods *)iface->cb.funcs;
		g_core_methods.sync = failing_sync;
		iface->cb.funcs = &g_core_methods;
	}
	return core;
}

extern "C" int pw_main_loop_run(struct pw_main_loop *loop)
{
	if (fault_is("main-loop-run", &g_err))
		return -g_err;
	return real<int (*)(struct pw_main_loop *)>("pw_main_loop_run")(loop);
}
