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

void nc_initialize(void) {}
void nc_open_mem(void) {}
void ncvarid(void) {}
void ncattget(void) {}
void ncvarget(void) {}
void ncclose(void) {}
void nc_inq_att(void) {}
void nc_inq_var(void) {}
void nc_abort(void) {}
void nc_close(void) {}
void nc_create(void) {}
void nc_def_dim(void) {}
void nc_def_var(void) {}
void nc_def_var_chunking(void) {}
void nc_def_var_deflate(void) {}
void nc_enddef(void) {}
void nc_open(void) {}
void nc_put_att_float(void) {}
void nc_put_att_text(void) {}
void nc_put_vara_double(void) {}
void nc_put_vara_float(void) {}
void nc_set_var_chunk_cache(void) {}
void nc_strerror(void) {}
