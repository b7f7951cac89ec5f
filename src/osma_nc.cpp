// The compact field reader: one month of one variable onto the full grid.
//
// Every netCDF call is made in the library's default error mode (verbose and fatal), so a
// failing call prints the library's own diagnostic and ends the process with status 3.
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

// What the classic-format header says of one variable.
struct ClassicVariable {
  std::string name;
  std::vector<std::uint64_t> dims; // dimension ids
  std::uint32_t type = 0;
  std::uint64_t begin = 0;
};

// The parts of a classic (CDF-1, -2, -5) header that give the file's data extent.
struct ClassicHeader {
  std::uint64_t numrecs = 0;
  std::vector<std::uint64_t> dim_lengths; // 0 = the record dimension
  std::vector<ClassicVariable> variables;
};

// Reads big-endian header fields, failing softly at the end of the bytes.
class HeaderCursor {
public:
  HeaderCursor(const unsigned char *bytes, size_t size, int version)
      : bytes_(bytes), size_(size), wide_(version == 5) {}
  bool ok() const { return ok_; }
  std::uint64_t u32() { return take(4); }
  std::uint64_t count() { return take(wide_ ? 8 : 4); } // NON_NEG of the format
  std::uint64_t take(int width) {
    if (!ok_ || size_ - at_ < static_cast<size_t>(width)) {
      ok_ = false;
      return 0;
    }
    std::uint64_t v = 0;
    for (int k = 0; k < width; ++k)
      v = v << 8 | bytes_[at_++];
    return v;
  }
  void skip_padded(std::uint64_t length) {
    std::uint64_t padded = (length + 3) / 4 * 4;
    if (!ok_ || length > size_ || padded > size_ - at_) {
      ok_ = false;
      return;
    }
    at_ += padded;
  }
  std::string name() {
    std::uint64_t length = count();
    size_t start = at_;
    skip_padded(length);
    return ok_ ? std::string(reinterpret_cast<const char *>(bytes_) + start, length) : "";
  }

private:
  const unsigned char *bytes_;
  size_t size_, at_ = 4;
  bool wide_, ok_ = true;
};

// Size in bytes of a classic external type; 0 when the type is unknown.
std::uint64_t type_size(std::uint32_t type) {
  switch (type) {
  case 1:
  case 2:
  case 7: return 1;
  case 3:
  case 8: return 2;
  case 4:
  case 5:
  case 9: return 4;
  case 6:
  case 10:
  case 11: return 8;
  default: return 0;
  }
}

void skip_attributes(HeaderCursor &c) {
  c.u32(); // tag: absent or NC_ATTRIBUTE
  for (std::uint64_t n = c.count(); c.ok() && n > 0; --n) {
    c.name();
    std::uint64_t size = type_size(static_cast<std::uint32_t>(c.u32()));
    std::uint64_t length = c.count();
    if (size == 0 || length > (UINT64_MAX >> 4))
      return (void)c.take(1 << 30); // fails the cursor
    c.skip_padded(length * size);
  }
}

bool parse_classic_header(const unsigned char *bytes, size_t size, ClassicHeader &h) {
  int version = bytes[3];
  HeaderCursor c(bytes, size, version);
  h.numrecs = c.count();
  c.u32(); // tag: absent or NC_DIMENSION
  for (std::uint64_t n = c.count(); c.ok() && n > 0; --n) {
    c.name();
    h.dim_lengths.push_back(c.count());
  }
  skip_attributes(c);
  c.u32(); // tag: absent or NC_VARIABLE
  for (std::uint64_t n = c.count(); c.ok() && n > 0; --n) {
    ClassicVariable v;
    v.name = c.name();
    for (std::uint64_t d = c.count(); c.ok() && d > 0; --d)
      v.dims.push_back(c.count());
    skip_attributes(c);
    v.type = static_cast<std::uint32_t>(c.u32());
    c.count(); // vsize: recomputed from the dimensions, it may lie
    v.begin = c.take(version == 1 ? 4 : 8);
    h.variables.push_back(std::move(v));
  }
  return c.ok();
}

// Bytes of one record (or of the whole variable) of v, padded as the format pads them;
// UINT64_MAX when it cannot be stored at all.
std::uint64_t variable_bytes(const ClassicHeader &h, const ClassicVariable &v, bool padded) {
  unsigned __int128 bytes = type_size(v.type);
  for (size_t k = 0; k < v.dims.size(); ++k) {
    std::uint64_t length = h.dim_lengths[v.dims[k]];
    if (k == 0 && length == 0)
      continue; // the record dimension: per record
    bytes *= length;
    if (bytes > UINT64_MAX / 2)
      return UINT64_MAX;
  }
  if (padded)
    bytes = (bytes + 3) / 4 * 4;
  return static_cast<std::uint64_t>(bytes);
}

// The end of the last byte that the header places for variable v; 0 when unknown.
std::uint64_t data_end(const ClassicHeader &h, const ClassicVariable &v) {
  if (type_size(v.type) == 0)
    return 0;
  for (std::uint64_t d : v.dims)
    if (d >= h.dim_lengths.size())
      return 0;
  bool record = !v.dims.empty() && h.dim_lengths[v.dims[0]] == 0;
  unsigned __int128 end = v.begin;
  if (!record)
    return static_cast<std::uint64_t>(
        std::min<unsigned __int128>(end + variable_bytes(h, v, false), UINT64_MAX));
  if (h.numrecs == 0 || h.numrecs == 0xFFFFFFFFu)
    return 0; // nothing stored, or a streamed file whose count is not yet known
  unsigned __int128 record_size = 0;
  int record_variables = 0;
  for (const ClassicVariable &other : h.variables)
    if (!other.dims.empty() && other.dims[0] < h.dim_lengths.size() &&
        h.dim_lengths[other.dims[0]] == 0 && type_size(other.type) != 0) {
      record_size += variable_bytes(h, other, true);
      ++record_variables;
    }
  if (record_variables == 1) // a lone record variable is stored unpadded
    record_size = variable_bytes(h, v, false);
  end += (h.numrecs - 1) * record_size + variable_bytes(h, v, false);
  return static_cast<std::uint64_t>(std::min<unsigned __int128>(end, UINT64_MAX));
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
  std::vector<unsigned char> bytes;
  ClassicHeader header;
  for (size_t want = 8192;; want *= 8) {
    size_t size = std::min(want, file_size);
    bytes.resize(size);
    if (pread(file.fd, bytes.data(), size, 0) != static_cast<ssize_t>(size))
      return;
    if (size < 4 || std::memcmp(bytes.data(), "CDF", 3) != 0 ||
        (bytes[3] != 1 && bytes[3] != 2 && bytes[3] != 5))
      return; // not classic: HDF5 checks its own files, anything else the library refuses
    header = ClassicHeader{};
    if (parse_classic_header(bytes.data(), size, header))
      break;
    if (size == file_size || want >= (64u << 20))
      reader_fail(std::string(path) + ": corrupt or truncated netCDF header");
  }
  for (int k = 0; k < 3; ++k)
    for (const ClassicVariable &v : header.variables)
      if (v.name == names[k]) {
        std::uint64_t end = data_end(header, v);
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
