// Test helper: starts a program with an empty argument vector.
//   exec_empty_argv PROGRAM
// Kernels since 5.18 turn an empty vector into one empty string; the
// argc_zero preload undoes that inside the started program.
#include <stdio.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
	char *empty[] = {nullptr};

	if (argc != 2) {
		fprintf(stderr, "usage: exec_empty_argv PROGRAM\n");
		return 2;
	}
	execve(argv[1], empty, environ);
	perror("exec_empty_argv: execve");
	return 126;
}
