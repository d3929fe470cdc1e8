// Test-only preload: hands main an argument count of 0 where the kernel
// replaced an empty argument vector by one empty string, so that a test can
// reach the argc == 0 path of a program on any kernel.
#include <dlfcn.h>

typedef int (*main_fn)(int, char **, char **);
typedef int (*start_fn)(main_fn, int, char **, void (*)(), void (*)(), void (*)(), void *);

extern "C" int __libc_start_main(main_fn main, int argc, char **argv, void (*init)(),
				 void (*fini)(), void (*rtld_fini)(), void *stack_end)
{
	start_fn real = (start_fn)dlsym(RTLD_NEXT, "__libc_start_main");

	// The environment starts after argv[argc]; moving argv past the empty
	// string keeps it where the C library looks for it.
	if (argc == 1 && argv[0][0] == '\0') {
		argc = 0;
		argv = argv + 1;
	}
	return real(main, argc, argv, init, fini, rtld_fini, stack_end);
}
