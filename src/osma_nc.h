// The compact field reader: one month of one variable of a compact OSMA file onto the full
// grid, through the checked snapshot of the file (input_snapshot.h).
#pragma once

#include "host.h"
#include "run.h"

// Fills every cell of grid with one month (1..12) of year (0 = climatology, else >= 45) of
// path. With the input's probe, a version of the file other than the probed one is refused.
int get_osma(int month, int year, const char *path, FieldGrid &grid, const HostConventions &host,
             const Probe *probe = nullptr);

// Fills every cell of grid with the full field of month (1..12) of year (>= 45): the
// climatology plus the anomaly, each read by get_osma (the climatology into `climatology`,
// scratch room), added as floats; missing where either is missing.
void get_full_field(int month, int year, const char *path, FieldGrid &grid, FieldGrid &climatology,
                    const HostConventions &host, const Probe *probe = nullptr);

// Before any output exists: makes the reader's checks and library calls for the last field
// of the window's months and years that the run takes from path (with -f, of its
// climatology and its anomaly), so that whatever would fail in the conversion fails now,
// with a line that says why where the library's own would not.
Probe probe_osma(const Window &w, bool full_field, const char *path);
