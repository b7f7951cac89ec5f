/* exit() for the fuzz target: the netCDF library ends the process on every failure.
 * Compiled as C with unwind tables, so that the exception thrown by seaslab_fuzz_exit
 * passes through this frame and the library's own back to the reader. */
#define _GNU_SOURCE
#include <dlfcn.h>

void seaslab_fuzz_exit(int status);

void exit(int status) {
  seaslab_fuzz_exit(status);
  void (*real_exit)(int) = (void (*)(int))dlsym(RTLD_NEXT, "exit");
  real_exit(status);
  __builtin_unreachable();
}
