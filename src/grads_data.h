// The zonal swap and the GrADS data file writer: binary floats or "%10.3e" lines.
#pragma once

#include "host.h"
#include "run.h"

#include <cstdio>

// Exchanges the two zonal halves of every row, so the grid starts at the date line.
void xswap(FieldGrid &grid);
// Appends the window of p to the binary data file's descriptor, floats in the host's byte
// order; exits 1 on a write error.
void write_field(const FieldGrid &grid, const RunParameters &p, int data_fd,
                 const HostConventions &host);
// Appends the window of p to the ASCII data file's stream, one "%10.3e" line per value;
// exits 1 on a write error.
void write_field(const FieldGrid &grid, const RunParameters &p, std::FILE *text,
                 const HostConventions &host);
