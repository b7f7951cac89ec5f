// seaslab: compact OSMA netCDF fields to GrADS data and descriptor files, or to one CF
// netCDF file.
//
// The driver, on top of the program's units:
//   seaslab.cpp        the driver: input list, probes, outputs, the conversion loop
//   options            the command line, the echo, banner and help text (options.h)
//   names              names shown, taken and written, and the readers' name rules (names.h)
//   listing            -l: what each input holds, a process of its own a file (listing.h)
//   osma_nc            the compact field reader and its probe (osma_nc.h), and what the
//                      listing shares of it (osma_checks.h)
//   input_snapshot     the checked copy of an input the library reads (input_snapshot.h)
//   classic_check      the check of a classic netCDF header and its queries (classic_check.h)
//   grads_data         the zonal swap and the data file writer (grads_data.h)
//   grads_ctl          the GrADS descriptor and what GrADS could not read in it (grads_ctl.h)
//   outputs            the output files: readying, safety checks, closing (outputs.h)
//   replace_file       outputs written as temporaries, renamed into place at the end
//   cf_nc              the CF netCDF output, -n (cf_nc.h)
//   cf_units           the units and standard names the netCDF output writes (cf_units.h)
//   chunk_writer       -n's fields compressed on worker threads, stored as HDF5 chunks
//   address_space      what the address space limit (ulimit -v) leaves (address_space.h)
//   host, fatal, run   what the host dictates, how a run ends, the shared types
//   file_identity, unique_fd   one file seen twice; the owner of a file descriptor
#pragma once

#include "host.h"
#include "run.h"

// The whole conversion on the given host; returns the exit status of a completed run.
int seaslab_main(int argc, char *argv[], const HostConventions &host);
// Prints the coarse map of the whole grid on stdout.
void debug_map(const FieldGrid &grid, const HostConventions &host);
