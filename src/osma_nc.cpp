// The compact field reader: one month of one variable onto the full grid.
//
// Every netCDF call is made in the library's default error mode (verbose and fatal), so a
// failing call prints the library's own diagnostic and ends the process with status 3.
#include "seaslab.h"

#include <netcdf.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <sys/stat.h>

namespace {

[[noreturn]] void reader_fail(const std::string &message) { fail("get_osma: " + message); }

// The library blocks forever on a FIFO and reads devices and directories to no end:
// only a regular file reaches it. A missing file is left to the library's own report.
void require_regular_file(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0)
    return;
  if (!S_ISREG(st.st_mode))
    reader_fail(std::string(path) + ": not a regular file");
}

// ncvarget copies in the stored type, so anything but a short of the expected rank
// would overrun the scratch arrays.
void require_short_variable(int ncid, int varid, int rank, const char *path, const char *name) {
  nc_type type;
  int ndims;
  ncvarinq(ncid, varid, nullptr, &type, &ndims, nullptr, nullptr);
  if (type != NC_SHORT || ndims != rank)
    reader_fail(std::string(path) + ": variable \"" + name + "\" is not a " +
                std::to_string(rank) + "-dimensional short");
}

// ncattget copies in the stored type: only a single float fits the float it is read into.
float read_float_attribute(int ncid, int varid, const char *path, const char *var,
                           const char *name) {
  nc_type type;
  int length;
  ncattinq(ncid, varid, name, &type, &length);
  if (type != NC_FLOAT || length != 1)
    reader_fail(std::string(path) + ": attribute \"" + var + ":" + name + "\" is not one float");
  float value;
  ncattget(ncid, varid, name, &value);
  return value;
}

void fill_missing(FieldGrid &grid) {
  for (int r = 0; r < kRows; ++r)
    std::fill_n(grid[r], kCols, kMissing);
}

// Places one chunk of points; points outside the grid are skipped, later points win.
void scatter(FieldGrid &grid, const short *lat, const short *lon, const short *value,
             float scale, float offset) {
  for (int k = 0; k < kChunkPoints; ++k) {
    unsigned row = static_cast<unsigned>(lat[k] - 1);
    unsigned col = static_cast<unsigned>(lon[k] - 1);
    if (row < unsigned(kRows) && col < unsigned(kCols))
      grid[static_cast<int>(row)][col] = unpack(value[k], scale, offset);
  }
}

} // namespace

int get_osma(int month, int year, const char *path, FieldGrid &grid) {
  std::unique_ptr<short[]> lat(new (std::nothrow) short[kChunkPoints]);
  std::unique_ptr<short[]> lon(new (std::nothrow) short[kChunkPoints]);
  std::unique_ptr<short[]> value(new (std::nothrow) short[kChunkPoints]);
  if (!lat || !lon || !value)
    fail("get_osma: out of memory.");

  require_regular_file(path);
  int ncid = ncopen(path, NC_NOWRITE);
  const bool climatology = year == 0;
  const char *field_name = climatology ? "clm" : "anom";
  int lon_id = ncvarid(ncid, "lon");
  int lat_id = ncvarid(ncid, "lat");
  int field_id = ncvarid(ncid, field_name);
  require_short_variable(ncid, lon_id, 1, path, "lon");
  require_short_variable(ncid, lat_id, 1, path, "lat");
  require_short_variable(ncid, field_id, climatology ? 2 : 3, path, field_name);

  fill_missing(grid);
  float scale = read_float_attribute(ncid, field_id, path, field_name, "scale_factor");
  float offset = read_float_attribute(ncid, field_id, path, field_name, "add_offset");

  for (long first = 0; first < kOceanPoints; first += kChunkPoints) {
    long start[3] = {first, 0, 0};
    long count[3] = {kChunkPoints, 0, 0};
    ncvarget(ncid, lon_id, start, count, lon.get());
    ncvarget(ncid, lat_id, start, count, lat.get());
    if (climatology) {
      long field_start[2] = {month - 1, first};
      long field_count[2] = {1, kChunkPoints};
      ncvarget(ncid, field_id, field_start, field_count, value.get());
    } else {
      long field_start[3] = {year - 45, month - 1, first};
      long field_count[3] = {1, 1, kChunkPoints};
      ncvarget(ncid, field_id, field_start, field_count, value.get());
    }
    scatter(grid, lat.get(), lon.get(), value.get(), scale, offset);
  }

  lat.reset();
  lon.reset();
  value.reset();
  return ncclose(ncid);
}
