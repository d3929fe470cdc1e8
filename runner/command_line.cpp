/*
 * command_line.cpp: dravlet-runner's command line, and the kit's name rule
 * its --name and the runs' label keep.
 */
#include "runner.h"

static const char k_usage[] = "usage: dravlet-runner --runs N [--run-timeout S] [--out DIR] [--name NAME]";

[[noreturn]] void bad_command_line(const char *what)
{
	wsprintfA(g_line, "%s (%s)", what, k_usage);
	refuse(g_line, EXIT_BAD_COMMAND_LINE);
}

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
bool is_name(const char *text)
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
void as_name(char name[NAME_SIZE], const char *text, const char *fallback)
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

void read_command_line()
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

