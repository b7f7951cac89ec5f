// The compact field reader: one month of one variable onto the full grid.
//
// Every netCDF call is made in the library's default error mode (verbose and fatal), so a
// failing call prints the library's own diagnostic and ends the process with status 3.
#include "seaslab.h"

#include "classic_check.h"
#include "unique_fd.h"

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
// would overrun the scratch arrays. The look-up is the quiet one: where it fails, ncvarget
// itself reports the fault under its own name.
void require_short_variable(int ncid, int varid, int rank, const char *path, const char *name) {
  nc_type type;
  int ndims;
  if (nc_inq_var(ncid, varid, nullptr, &type, &ndims, nullptr, nullptr) != NC_NOERR)
    return;
  if (type != NC_SHORT || ndims != rank)
    reader_fail(std::string(path) + ": variable \"" + name + "\" is not a " + std::to_string(rank) +
                "-dimensional short");
}

// ncattget copies in the stored type: only a single float fits the float it is read into.
// Where the quiet look-up fails, ncattget is called all the same, to report it as its own.
float read_float_attribute(int ncid, int varid, const char *path, const char *var,
                           const char *name) {
  nc_type type;
  std::size_t length;
  float value;
  bool one_float = nc_inq_att(ncid, varid, name, &type, &length) == NC_NOERR;
  if (!one_float)
    ncattget(ncid, varid, name, &value); // ends the run with the library's diagnostic
  if (!one_float || type != NC_FLOAT || length != 1)
    reader_fail(std::string(path) + ": attribute \"" + var + ":" + name + "\" is not one float");
  ncattget(ncid, varid, name, &value);
  return value;
}

bool same_contents_stamp(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The input as the library gets it: checked from its own bytes, and then handed to the
// library as the very file that was checked.
// - only a regular file: the library blocks forever on a FIFO and reads devices and
//   directories to no end (opened without blocking, so a FIFO cannot stall us either);
// - no netCDF-4 (HDF5) file: the library would follow HDF5's external storage to other
//   files, FIFOs and devices, and a corrupt one can make it loop forever;
// - a classic header that is well formed and fits in the file: the library trusts its counts;
// - data of the variables read that fits in the file: past the end of a truncated file the
//   library reads zeros without a word.
// A missing or unreadable file, or one that is no netCDF file at all, is left to the
// library's own report.
class CheckedInput {
public:
  CheckedInput(const char *path, const char *const names[3])
      : path_(path), file_(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)) {
    if (file_.get() < 0 || fstat(file_.get(), &checked_) != 0)
      return;
    if (!S_ISREG(checked_.st_mode))
      refuse("not a regular file");
    const std::uint64_t file_size = static_cast<std::uint64_t>(checked_.st_size);
    std::vector<std::uint8_t> bytes;
    ParsedHeader parsed;
    for (std::uint64_t want = 8192;; want *= 8) {
      if (!read_at(0, std::min(want, file_size), bytes))
        return;
      if (!has_classic_magic(bytes)) {
        refuse_hdf5();
        return; // not netCDF at all: the library says so
      }
      parsed = parse_classic_header(bytes);
      if (parsed.status == HeaderStatus::complete)
        break;
      if (parsed.status == HeaderStatus::corrupt || bytes.size() == file_size ||
          want >= kMaxClassicHeaderBytes)
        refuse("corrupt or truncated netCDF header");
    }
    for (int k = 0; k < 3; ++k) {
      std::uint64_t end = classic_data_end(parsed.header, names[k]);
      if (end > file_size)
        refuse("truncated file: " + std::to_string(file_size) + " bytes, variable \"" + names[k] +
               "\" needs " + std::to_string(end));
    }
    sound_ = true;
    // The library opens by name: through /proc it opens this very file, whatever the path
    // names by then.
    std::string own = "/proc/self/fd/" + std::to_string(file_.get());
    struct stat seen;
    if (stat(own.c_str(), &seen) == 0 && seen.st_dev == checked_.st_dev &&
        seen.st_ino == checked_.st_ino)
      library_path_ = own;
  }

  // The name to give ncopen.
  const char *library_path() const { return library_path_.empty() ? path_ : library_path_.c_str(); }

  // After the library opened the file: it must have opened what was checked.
  void confirm_opened() const {
    if (!sound_)
      refuse("changed while it was read"); // what was seen here, the library would refuse
  }

  // After the library's reads: the file checked is the file read, as it was checked.
  void confirm_unchanged() const {
    struct stat now, named;
    if (fstat(file_.get(), &now) != 0 || !same_contents_stamp(now, checked_))
      refuse("changed while it was read");
    if (library_path_.empty() &&
        (stat(path_, &named) != 0 || !same_contents_stamp(named, checked_)))
      refuse("changed while it was read");
  }

private:
  [[noreturn]] void refuse(const std::string &why) const {
    fail("get_osma: " + std::string(path_) + ": " + why);
  }

  bool read_at(std::uint64_t offset, std::uint64_t size, std::vector<std::uint8_t> &bytes) const {
    bytes.resize(size);
    return pread(file_.get(), bytes.data(), size, static_cast<off_t>(offset)) ==
           static_cast<ssize_t>(size);
  }

  // The library opens a file as HDF5 where the signature stands at 0, 512, 1024, 2048, ...
  void refuse_hdf5() const {
    std::vector<std::uint8_t> bytes;
    for (std::uint64_t offset :
         hdf5_signature_offsets(static_cast<std::uint64_t>(checked_.st_size)))
      if (read_at(offset, 8, bytes) && has_hdf5_signature(bytes))
        refuse("not a classic netCDF file (nccopy -k classic converts it)");
  }

  const char *path_;
  UniqueFd file_;
  struct stat checked_ {};
  bool sound_ = false;
  std::string library_path_;
};

void fill_missing(FieldGrid &grid) {
  for (int r = 0; r < kRows; ++r)
    std::fill_n(grid[r], kCols, kMissing);
}

// unpack() of eight stored values. Two roundings in float run on vector lanes: the same
// conversion and the same two float roundings, eight at a time.
void unpack_group(const short *packed, float scale, float offset, float out[8],
                  const HostConventions &host) {
  if (host.extended_unpack) {
    for (int g = 0; g < 8; ++g)
      out[g] = unpack(packed[g], scale, offset, host);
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
             float offset, const HostConventions &host) {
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
      unpack_group(value + k, scale, offset, v, host);
      for (int g = 0; g < kGroup; ++g)
        cell[g] = band[lat[k + g]] + (lon[k + g] - 1);
      for (int g = 0; g < kGroup; ++g)
        *cell[g] = v[g];
    }
    for (; k < kChunkPoints; ++k)
      band[lat[k]][lon[k] - 1] = unpack(value[k], scale, offset, host);
    return;
  }
  for (int k = 0; k < kChunkPoints; ++k) {
    unsigned row = static_cast<unsigned>(lat[k] - 1);
    unsigned col = static_cast<unsigned>(lon[k] - 1);
    if (row < unsigned(kRows) && col < unsigned(kCols))
      grid[static_cast<int>(row)][col] = unpack(value[k], scale, offset, host);
  }
}

} // namespace

int get_osma(int month, int year, const char *path, FieldGrid &grid, const HostConventions &host) {
  std::unique_ptr<short[]> lat(new (std::nothrow) short[kChunkPoints]);
  std::unique_ptr<short[]> lon(new (std::nothrow) short[kChunkPoints]);
  std::unique_ptr<short[]> value(new (std::nothrow) short[kChunkPoints]);
  if (!lat || !lon || !value)
    fail("get_osma: out of memory.");

  const bool climatology = year == 0;
  const char *field_name = climatology ? "clm" : "anom";
  const char *const needed[3] = {"lon", "lat", field_name};
  CheckedInput input(path, needed);
  int ncid = ncopen(input.library_path(), NC_NOWRITE);
  input.confirm_opened();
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
    scatter(grid, lat.get(), lon.get(), value.get(), scale, offset, host);
  }

  lat.reset();
  lon.reset();
  value.reset();
  int closed = ncclose(ncid);
  input.confirm_unchanged();
  return closed;
}
