/*
 * tessolin: reports the PipeWire client library version that was loaded and,
 * unless started with --client, the version the running daemon announces.
 *
 * Built against libpipewire-0.3 (see CMakeLists.txt beside this file). Uses
 * libpipewire and libc only: no C++ library, no threads, no heap of its own.
 *
 * Exit status: 0 versions printed, 1 any failure (output that could not be
 * written included), 2 bad command line.
 *
 * Text that comes from the daemon (its version, its error messages) is shown
 * with every control byte, DEL and the backslash as \xNN, so that it can
 * neither add a line of its own nor drive a terminal.
 */

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <pipewire/pipewire.h>

/*
 * The one record of full mode, shared with the callbacks below through their
 * data pointer: everything it creates (the main loop, the context, the core,
 * the core's listener and the timer; session_open makes them in that order,
 * session_close releases whatever was made in the reverse order), and what
 * the callbacks leave for main (the sync's sequence number, the outcome, the
 * daemon's version).
 */
struct session_state {
	struct pw_main_loop *loop;
	struct pw_context *context;
	struct pw_core *core;
	struct spa_hook core_listener;
	struct spa_source *timer;
	int32_t pending_seq;
	int32_t status;
	char daemon_version[128];
};

/* Room for the daemon's version with every byte of it escaped. */
static const size_t k_shown_version_size = 4 * (sizeof(session_state::daemon_version) - 1) + 1;

/*
 * Copies text into out (size bytes, at least 5) with every byte below 0x20,
 * 0x7f and the backslash written as \x and two lower-case hex digits, as far
 * as it fits; an escape is never split. Returns where the text not copied
 * starts (its terminating zero when all of it was).
 */
static const char *escape_text(char *out, size_t size, const char *text)
{
	static const char hex[] = "0123456789abcdef";
	size_t used = 0;

	for (; *text != '\0'; text++) {
		unsigned char byte = (unsigned char)*text;
		bool plain = byte >= 0x20 && byte != 0x7f && byte != '\\';

		if (used + (plain ? 1 : 4) > size - 1)
			break;
		if (plain) {
			out[used++] = (char)byte;
			continue;
		}
		out[used++] = '\\';
		out[used++] = 'x';
		out[used++] = hex[byte >> 4];
		out[used++] = hex[byte & 0xf];
	}
	out[used] = '\0';
	return text;
}

static void on_core_info(void *data, const struct pw_core_info *info)
{
	struct session_state *state = (struct session_state *)data;

	/* A versionless info leaves what an earlier one brought. */
	if (info == NULL || info->version == NULL)
		return;
	snprintf(state->daemon_version, sizeof(state->daemon_version), "%s", info->version);
}

static void on_core_done(void *data, uint32_t id, int seq)
{
	struct session_state *state = (struct session_state *)data;

	if (id == PW_ID_CORE && seq == state->pending_seq)
		pw_main_loop_quit(state->loop);
}

static void on_core_error(void *data, uint32_t id, int seq, int res, const char *message)
{
	struct session_state *state = (struct session_state *)data;
	const char *rest = message != NULL ? message : "unknown error";
	char shown[256];

	(void)id;
	(void)seq;
	/* One write for any message that fits; a longer one follows in pieces. */
	rest = escape_text(shown, sizeof(shown), rest);
	fprintf(stderr, "tessolin: core error %d: %s%s", res, shown, *rest != '\0' ? "" : "\n");
	while (*rest != '\0') {
		rest = escape_text(shown, sizeof(shown), rest);
		fprintf(stderr, "%s%s", shown, *rest != '\0' ? "" : "\n");
	}
	/* A daemon may send a zero or positive res; it is still a failure. */
	state->status = res < 0 ? res : -EIO;
	pw_main_loop_quit(state->loop);
}

static const struct pw_core_events core_events = {
	.version = PW_VERSION_CORE_EVENTS,
	.info = on_core_info,
	.done = on_core_done,
	.error = on_core_error,
};

static void on_timeout(void *data, uint64_t expirations)
{
	struct session_state *state = (struct session_state *)data;

	(void)expirations;
	state->status = -ETIMEDOUT;
	pw_main_loop_quit(state->loop);
}

/*
 * A closed standard stream would be the first descriptor the library hands
 * out, and a version line or a diagnostic would then go into, say, the
 * daemon's socket. Its slot is held by /dev/null opened for reading only, so
 * that a write there fails with EBADF just as on the closed descriptor.
 */
static void hold_closed_streams()
{
	for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
		/* Lowest free descriptor first: open() fills exactly this slot. */
		if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
			open("/dev/null", O_RDONLY);
	}
}

/* Output that never arrived is a failure: a full disk, a closed descriptor. */
static int flush_output()
{
	if (fflush(stdout) == 0 && !ferror(stdout))
		return 0;
	fprintf(stderr, "tessolin: cannot write output: %s\n", strerror(errno));
	return 1;
}

/*
 * Makes the main loop, the context and the core, listens to the core, arms a
 * one-shot timer of 5 seconds and asks the daemon for a sync. On a failure it
 * says which, and returns false; session_close releases what was made.
 */
static bool session_open(struct session_state *session)
{
	struct timespec timeout = {};
	struct pw_loop *loop;

	timeout.tv_sec = 5;
	timeout.tv_nsec = 0;
	session->loop = pw_main_loop_new(NULL);
	if (session->loop == NULL) {
		fprintf(stderr, "tessolin: cannot create main loop: %s\n", strerror(errno));
		return false;
	}
	loop = pw_main_loop_get_loop(session->loop);
	session->context = pw_context_new(loop, NULL, 0);
	if (session->context == NULL) {
		fprintf(stderr, "tessolin: cannot create context: %s\n", strerror(errno));
		return false;
	}
	session->core = pw_context_connect(session->context, NULL, 0);
	if (session->core == NULL) {
		fprintf(stderr, "tessolin: cannot connect to daemon: %s\n", strerror(errno));
		return false;
	}
	pw_core_add_listener(session->core, &session->core_listener, &core_events, session);
	session->timer = pw_loop_add_timer(loop, on_timeout, session);
	if (session->timer == NULL || pw_loop_update_timer(loop, session->timer, &timeout, NULL, false) < 0) {
		fprintf(stderr, "tessolin: cannot arm timeout\n");
		return false;
	}
	session->pending_seq = pw_core_sync(session->core, PW_ID_CORE, 0);
	if (session->pending_seq < 0) {
		fprintf(stderr, "tessolin: cannot synchronize with daemon\n");
		return false;
	}
	return true;
}

/* Releases what session_open made, in the reverse order. */
static void session_close(struct session_state *session)
{
	if (session->timer != NULL)
		pw_loop_destroy_source(pw_main_loop_get_loop(session->loop), session->timer);
	if (session->core != NULL) {
		spa_hook_remove(&session->core_listener);
		pw_core_disconnect(session->core);
	}
	if (session->context != NULL)
		pw_context_destroy(session->context);
	if (session->loop != NULL)
		pw_main_loop_destroy(session->loop);
}

/*
 * Runs the loop until the daemon's answer to the sync, an error event or the
 * timer, and prints both versions when the daemon said its own. Returns the
 * exit status.
 */
static int round_trip(struct session_state *state, const char *client_version)
{
	char shown[k_shown_version_size];

	state->status = 0;
	/* Error events and the timer print their own line, or none. */
	if (pw_main_loop_run(state->loop) < 0 || state->status < 0)
		return 1;
	if (state->daemon_version[0] == '\0') {
		fprintf(stderr, "tessolin: daemon version unavailable\n");
		return 1;
	}
	escape_text(shown, sizeof(shown), state->daemon_version);
	printf("client=%s\ndaemon=%s\n", client_version, shown);
	return flush_output();
}

int main(int argc, char *argv[])
{
	struct session_state session = {};
	const char *client_version;
	bool client_mode;
	int exit_status;

	hold_closed_streams();

	if (argc == 2 && strcmp(argv[1], "--client") == 0) {
		client_mode = true;
	} else if (argc == 1) {
		client_mode = false;
	} else {
		/* An empty argument vector has no name to show. */
		fprintf(stderr, "usage: %s [--client]\n", argc > 0 ? argv[0] : "tessolin");
		return 2;
	}

	pw_init(&argc, &argv);

	client_version = pw_get_library_version();
	if (client_version == NULL || client_version[0] == '\0') {
		fprintf(stderr, "tessolin: loaded client version unavailable\n");
		exit_status = 1;
	} else if (client_mode) {
		printf("client=%s\n", client_version);
		exit_status = flush_output();
	} else {
		exit_status = session_open(&session) ? round_trip(&session, client_version) : 1;
		session_close(&session);
	}

	pw_deinit();
	return exit_status;
}
