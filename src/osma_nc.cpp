// The compact field reader: one month of one variable onto the full grid.
//
// Every netCDF call is made in the library's default error mode (verbose and fatal), so a
// failing call prints the library's own diagnostic and ends the process with status 3.
#include "classic_check.h"
#include "seaslab.h"

#include <fcntl.h>
#include <netcdf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

[[noreturn]] void reader_fail(const std::string &message) { fail("get_osma: " + message); }

// ncvarget copies in the stored type, so anything but a short of the expected rank
// would overrun the scratch arrays.
void require_short_variable(int ncid, int varid, int rank, const char *path, const char *name) {
  nc_type type;
  int ndims;
  ncvarinq(ncid, varid, nullptr, &type, &ndims, nullptr, nullptr);
  if (type != NC_SHORT || ndims != rank)
    reader_fail(std::string(path) + ": variable \"" + name + "\" is not a " + std::to_string(rank) +
                "-dimensional short");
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

// A file descriptor closed on every way out.
struct OwnedFd {
  int fd;
  ~OwnedFd() {
    if (fd >= 0)
      close(fd);
  }
};

// What the library is given must be a complete, sane file, checked from its own bytes:
// - only a regular file: the library blocks forever on a FIFO and reads devices and
//   directories to no end (opened without blocking, so a FIFO cannot stall us either);
// - a classic header that fits in the file: the library trusts its counts, and a 13-byte
//   file can make it allocate gigabytes;
// - data of the variables read that fits in the file: past the end of a truncated file
//   the library reads zeros without a word.
// A missing or unreadable file is left to the library's own report.
void require_sound_file(const char *path, const char *const names[3]) {
  OwnedFd file{open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  struct stat st;
  if (file.fd < 0 || fstat(file.fd, &st) != 0)
    return;
  if (!S_ISREG(st.st_mode))
    reader_fail(std::string(path) + ": not a regular file");
  const size_t file_size = static_cast<size_t>(st.st_size);
  std::vector<std::uint8_t> bytes;
  ClassicHeader header;
  for (size_t want = 8192;; want *= 8) {
    size_t size = std::min(want, file_size);
    bytes.resize(size);
    if (pread(file.fd, bytes.data(), size, 0) != static_cast<ssize_t>(size))
      return;
    if (!has_classic_magic(bytes))
      return; // not classic: HDF5 checks its own files, anything else the library refuses
    ParsedHeader parsed = parse_classic_header(bytes);
    if (parsed.status == HeaderStatus::complete) {
      header = std::move(parsed.header);
      break;
    }
    if (parsed.status == HeaderStatus::corrupt || size == file_size || want >= (64u << 20))
      reader_fail(std::string(path) + ": corrupt or truncated netCDF header");
  }
  for (int k = 0; k < 3; ++k) {
    std::uint64_t end = classic_data_end(header, names[k]);
    if (end > static_cast<std::uint64_t>(st.st_size))
      reader_fail(std::string(path) + ": truncated file: " + std::to_string(st.st_size) +
                  " bytes, variable \"" + names[k] + "\" needs " + std::to_string(end));
  }
}

void fill_missing(FieldGrid &grid) {
  for (int r = 0; r < kRows; ++r)
    std::fill_n(grid[r], kCols, kMissing);
}

// unpack() of eight stored values. The Unix build does them on vector lanes: the same
// conversion and the same two float roundings, eight at a time.
void unpack_group(const short *packed, float scale, float offset, float out[8]) {
  if constexpr (kHost.extended_unpack) {
    for (int g = 0; g < 8; ++g)
      out[g] = unpack(packed[g], scale, offset);
  } else {
    using Ints = std::int32_t __attribute__((vector_size(32)));
    using Floats = float __attribute__((vector_size(32)));
    Ints wide = {packed[0], packed[1], packed[2], packed[3],
                 packed[4], packed[5], packed[6], packed[7]};
    Floats product = __builtin_convertvector(wide, Floats) * scale;
    Floats sum = product + offset;
    std::memcpy(out, &sum, sizeof sum);
  }
}

// Places one chunk of points; points outside the grid are skipped, later points win.
// The range test runs over the whole chunk first, in a loop the compiler does many values
// at a time, so that the placing loop tests only when some point is out of range.
void scatter(FieldGrid &grid, const short *lat, const short *lon, const short *value, float scale,
             float offset) {
  short lowest = 1, highest_lat = kRows, highest_lon = kCols;
  for (int k = 0; k < kChunkPoints; ++k) {
    lowest = std::min({lowest, lat[k], lon[k]});
    highest_lat = std::max(highest_lat, lat[k]);
    highest_lon = std::max(highest_lon, lon[k]);
  }
  if (lowest >= 1 && highest_lat <= kRows && highest_lon <= kCols) {
    // Rows by latitude index as stored (1-based), so a cell costs one subtraction less.
    float *band[kRows + 1] = {nullptr};
    for (int r = 0; r < kRows; ++r)
      band[r + 1] = grid[r];
    // Eight cells are found before any is written, so the processor does not wait on a
    // store to learn that the loads after it do not depend on it. Stores keep point order:
    // a later point in the same cell wins.
    constexpr int kGroup = 8;
    int k = 0;
    for (; k + kGroup <= kChunkPoints; k += kGroup) {
      float v[kGroup];
      float *cell[kGroup];
      unpack_group(value + k, scale, offset, v);
      for (int g = 0; g < kGroup; ++g)
        cell[g] = band[lat[k + g]] + (lon[k + g] - 1);
      for (int g = 0; g < kGroup; ++g)
        *cell[g] = v[g];
    }
    for (; k < kChunkPoints; ++k)
      band[lat[k]][lon[k] - 1] = unpack(value[k], scale, offset);
    return;
  }
  for (int k = 0; k < kChunkPoints; ++k) {
    unsigned row = static_cast<unsigned>(lat[k] - 1);
    unsigned col = static_cast<unsigned>(lon[k] - 1);
    if (row < unsigned(kRows) && col < unsigned(kCols))
      grid[static_cast<int>(row)][col] = unpack(value[k], scale, offset);
  }
}

} // namespace

// netCDF starts libcurl, and through it OpenSSL and libssh2, on its first open, for remote
// data: 1.7 MB of memory and OpenSSL's start-up on every run, for local files. libcurl starts
// itself when a transfer is first set up (curl_easy_init), so it still works for a URL that
// reaches the library; until then this stands in for the library's own global start.
extern "C" int curl_global_init(long /*flags*/) { return 0; } // CURLE_OK

int get_osma(int month, int year, const char *path, FieldGrid &grid) {
  std::unique_ptr<short[]> lat(new (std::nothrow) short[kChunkPoints]);
  std::unique_ptr<short[]> lon(new (std::nothrow) short[kChunkPoints]);
  std::unique_ptr<short[]> value(new (std::nothrow) short[kChunkPoints]);
  if (!lat || !lon || !value)
    fail("get_osma: out of memory.");

  const bool climatology = year == 0;
  const char *field_name = climatology ? "clm" : "anom";
  const char *const needed[3] = {"lon", "lat", field_name};
  require_sound_file(path, needed);
  int ncid = ncopen(path, NC_NOWRITE);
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
