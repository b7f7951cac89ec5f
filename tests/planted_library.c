/* A stand-in for libnetcdf.so.19 left in a data directory: loaded at all, it says so and ends
   the process with status 42 before main. */
#include <fcntl.h>
#include <unistd.h>

__attribute__((constructor)) static void planted(void) {
  int fd = open("planted-library-ran", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0)
    close(fd);
  _exit(42);
}
