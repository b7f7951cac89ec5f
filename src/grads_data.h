// The zonal swap and the GrADS data file writer: binary floats or "%10.3e" lines.
#pragma once

#include "host.h"
#include "run.h"

#include <cstdio>
#include <string>

// Exchanges the two zonal halves of every row, so the grid starts at the date line.
void xswap(FieldGrid &grid);
// Appends the window of the grid to the binary data file's descriptor, floats in the host's
// byte order; exits 1 on a write error, naming data_file.
void write_field(const FieldGrid &grid, const Window &w, int data_fd, const std::string &data_file,
                 const HostConventions &host);
// Appends the window of the grid to the ASCII data file's stream, one "%10.3e" line per
// value; exits 1 on a write error, naming data_file.
void write_field(const FieldGrid &grid, const Window &w, std::FILE *text,
                 const std::string &data_file, const HostConventions &host);
