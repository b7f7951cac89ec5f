/* A stand-in for libnetcdf.so.19 left in a data directory: loaded at all, it says so and ends
   the process with status 42 before main. The program is linked with bind-now, so the loader
   resolves every netCDF function it calls before any constructor runs: each has a stub here
   (a new one shows as status 127 in runpath_test.sh's first run). */
#include <fcntl.h>
#include <unistd.h>

__attribute__((constructor)) static void planted(void) {
  int fd = open("planted-library-ran", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0)
    close(fd);
  _exit(42);
}

void ncopen(void) {}
void ncvarid(void) {}
void ncattget(void) {}
void ncvarget(void) {}
void ncclose(void) {}
void nc_inq_att(void) {}
void nc_inq_var(void) {}
