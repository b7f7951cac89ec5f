// The compact field reader: one month of one variable onto the full grid.
//
// The calls of netCDF's version 2 interface (ncvarid, ncattget, ncvarget, ncclose) are made in
// the library's default error mode (verbose and fatal): a failing one prints the library's own
// diagnostic and ends the process with status 3. The inquiries of the version 4 interface
// (nc_inq_var, nc_inq_att) are quiet: they test what such a call is about to be given, and
// where they fail, the call itself reports it.
#include "osma_nc.h"

#include "classic_check.h"
#include "fatal.h"
#include "input_snapshot.h"
#include "osma_checks.h"

#include <netcdf.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

void fill_missing(FieldGrid &grid) {
  for (int r = 0; r < kRows; ++r)
    std::fill_n(grid[r], kCols, kMissing);
}

// unpack() of eight stored values. Two roundings in float run on vector lanes: the same
// conversion and the same two float roundings, eight at a time, which a plain loop of
// unpack() does not match on the whole reader (bench/reader_bench tells). GCC's generic
// vectors compile on every target, 32-bit big-endian PowerPC included (without vector units
// they become scalar code).
template <bool Extended>
void unpack_group(const short *packed, float scale, float offset, float out[8]) {
  if constexpr (Extended) {
    for (int g = 0; g < 8; ++g)
      out[g] = x87_unpack(packed[g], scale, offset);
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
// One instance for each way of rounding, so that neither loop carries the other's code.
template <bool Extended>
void scatter(FieldGrid &grid, const short *lat, const short *lon, const short *value, float scale,
             float offset) {
  auto unpack_one = [&](short v) {
    if constexpr (Extended)
      return x87_unpack(v, scale, offset);
    else
      return two_roundings_unpack(v, scale, offset);
  };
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
      unpack_group<Extended>(value + k, scale, offset, v);
      for (int g = 0; g < kGroup; ++g)
        cell[g] = band[lat[k + g]] + (lon[k + g] - 1);
      for (int g = 0; g < kGroup; ++g)
        *cell[g] = v[g];
    }
    for (; k < kChunkPoints; ++k)
      band[lat[k]][lon[k] - 1] = unpack_one(value[k]);
    return;
  }
  for (int k = 0; k < kChunkPoints; ++k) {
    unsigned row = static_cast<unsigned>(lat[k] - 1);
    unsigned col = static_cast<unsigned>(lon[k] - 1);
    if (row < unsigned(kRows) && col < unsigned(kCols))
      grid[static_cast<int>(row)][col] = unpack_one(value[k]);
  }
}

// What the header lacks of the variables every compact file has: "lon", "lat" and one of
// "clm" and "anom"; empty for a compact file.
std::string compact_lacks(const ClassicHeader &h) {
  std::vector<std::string> indices;
  for (const char *name : {"lon", "lat"})
    if (find_variable(h, name) == nullptr)
      indices.push_back(std::string("\"") + name + "\"");
  std::string lacks = indices.empty()       ? std::string()
                      : indices.size() == 1 ? "no variable " + indices[0]
                                            : "no variables " + indices[0] + " and " + indices[1];
  if (find_variable(h, "clm") == nullptr && find_variable(h, "anom") == nullptr)
    lacks += (lacks.empty() ? "" : ", ") + std::string("neither \"clm\" nor \"anom\"");
  return lacks;
}

} // namespace

// ncvarget copies in the stored type, so anything but a short of the expected rank
// would overrun the scratch arrays. The look-up is the quiet one: where it fails, ncvarget
// itself reports the fault under its own name.
void require_short_variable(int ncid, int varid, int rank, const char *path, const char *name) {
  nc_type type;
  int ndims;
  if (nc_inq_var(ncid, varid, nullptr, &type, &ndims, nullptr, nullptr) != NC_NOERR)
    return;
  if (type != NC_SHORT || ndims != rank)
    reader_fatal(std::string(path) + ": variable \"" + name + "\" is not a " +
                 std::to_string(rank) + "-dimensional short");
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
    reader_fatal(std::string(path) + ": attribute \"" + var + ":" + name + "\" is not one float");
  ncattget(ncid, varid, name, &value);
  return value;
}

void read_points(int ncid, int varid, const PlannedRead &read, long first, short *into) {
  long start[3] = {0, 0, 0}, count[3] = {1, 1, 1};
  const std::size_t rank = read.start.size();
  for (std::size_t k = 0; k + 1 < rank; ++k)
    start[k] = static_cast<long>(read.start[k]);
  start[rank - 1] = first;
  count[rank - 1] = kChunkPoints;
  ncvarget(ncid, varid, start, count, into);
}

// Before the look-ups: a file that is no compact file at all, or lacks a variable the run reads.
void explain_absent(const CheckedInput &input, const char *path, std::span<const PlannedRead> reads,
                    const RunRange &run) {
  if (std::string lacks = compact_lacks(input.header()); !lacks.empty()) {
    warn(std::string(path) + ": not a compact OSMA file: " + lacks);
    return;
  }
  for (const PlannedRead &read : reads) {
    if (find_variable(input.header(), read.name) != nullptr)
      continue;
    std::string what = std::string(path) + ": no variable \"" + read.name + "\"";
    if (std::strcmp(read.name, "clm") == 0)
      what += run.full_field ? "; -f adds the climatology to the anomalies"
                             : "; the run asks for the climatology (no -y)";
    else if (std::strcmp(read.name, "anom") == 0)
      what += "; the run asks for the anomalies of " + std::to_string(run.y1) + " to " +
              std::to_string(run.y2);
    warn(what);
    return;
  }
}

// Before the reads: a dimension shorter than the run needs, in the order the library tests
// them (years, months, points), for a variable of the type and rank the reader takes.
void explain_short(const CheckedInput &input, const char *path, std::span<const PlannedRead> reads,
                   const RunRange &run) {
  const ClassicHeader &h = input.header();
  for (const PlannedRead &read : reads) {
    const ClassicVariable *v = find_variable(h, read.name);
    if (v == nullptr || v->type != NC_SHORT || v->shape.size() != read.start.size())
      continue;
    auto extent = [&](std::size_t k) { return dimension_length(h, *v, k); };
    const std::size_t rank = v->shape.size();
    const std::string head = std::string(path) + ": \"" + read.name + "\" holds ";
    if (rank == 3 && extent(0) < static_cast<std::uint64_t>(run.y2 - 44)) {
      std::string line =
          head +
          (extent(0) == 0 ? "no years" : "the years 45 to " + std::to_string(44 + extent(0))) +
          "; the run asks for " + std::to_string(run.y1) + " to " + std::to_string(run.y2);
      if (run.y1 >= 1900)
        line += " (years count from 1900: " + std::to_string(run.y1 - 1900) + " is " +
                std::to_string(run.y1) + ")";
      warn(line);
      return;
    }
    if (rank >= 2 && extent(rank - 2) < static_cast<std::uint64_t>(run.m2)) {
      warn(head +
           (extent(rank - 2) == 0 ? "no months"
                                  : "the months 1 to " + std::to_string(extent(rank - 2))) +
           "; the run asks for " + std::to_string(run.m1) + " to " + std::to_string(run.m2));
      return;
    }
    if (extent(rank - 1) < static_cast<std::uint64_t>(kOceanPoints)) {
      warn(head + std::to_string(extent(rank - 1)) + " points; the run reads " +
           std::to_string(kOceanPoints));
      return;
    }
  }
}

namespace {

// The three reads of a field: the indices and the month (of the year) the field holds.
std::vector<PlannedRead> field_reads(int month, int year) {
  const std::uint64_t points = kOceanPoints;
  const std::uint64_t year_at = static_cast<std::uint64_t>(year - 45);
  const std::uint64_t month_at = static_cast<std::uint64_t>(month - 1);
  return {
      {"lon", {0}, {points}},
      {"lat", {0}, {points}},
      year == 0 ? PlannedRead{"clm", {month_at, 0}, {1, points}}
                : PlannedRead{"anom", {year_at, month_at, 0}, {1, 1, points}},
  };
}

// The scratch arrays of one chunk of points.
struct Chunk {
  Chunk()
      : lat(new (std::nothrow) short[kChunkPoints]), lon(new (std::nothrow) short[kChunkPoints]),
        value(new (std::nothrow) short[kChunkPoints]) {
    if (!lat || !lon || !value)
      reader_fatal("out of memory.");
  }
  void release() {
    lat.reset();
    lon.reset();
    value.reset();
  }
  std::unique_ptr<short[]> lat, lon, value;
};

// A field as the library has it open: the copy's id and the ids of its three variables,
// each tested for the type and rank the reads need.
struct OpenField {
  int ncid, lon_id, lat_id, field_id;
};

// The look-ups of the three reads of a field.
OpenField look_up(const CheckedInput &input, const char *path, std::span<const PlannedRead> reads) {
  const PlannedRead &field = reads[2];
  OpenField f;
  f.ncid = input.open_in_library();
  f.lon_id = ncvarid(f.ncid, "lon");
  f.lat_id = ncvarid(f.ncid, "lat");
  f.field_id = ncvarid(f.ncid, field.name);
  require_short_variable(f.ncid, f.lon_id, 1, path, "lon");
  require_short_variable(f.ncid, f.lat_id, 1, path, "lat");
  require_short_variable(f.ncid, f.field_id, static_cast<int>(field.start.size()), path,
                         field.name);
  return f;
}

// The packing of the field, scale then offset.
std::pair<float, float> packing(const OpenField &f, const char *path, const PlannedRead &field) {
  float scale = read_float_attribute(f.ncid, f.field_id, path, field.name, "scale_factor");
  float offset = read_float_attribute(f.ncid, f.field_id, path, field.name, "add_offset");
  return {scale, offset};
}

// The hyperslabs of the chunk of points that starts at `first`.
void read_chunk(const OpenField &f, long first, std::span<const PlannedRead> reads, Chunk &chunk) {
  read_points(f.ncid, f.lon_id, reads[0], first, chunk.lon.get());
  read_points(f.ncid, f.lat_id, reads[1], first, chunk.lat.get());
  read_points(f.ncid, f.field_id, reads[2], first, chunk.value.get());
}

} // namespace

int get_osma(int month, int year, const char *path, FieldGrid &grid, const HostConventions &host,
             const Probe *probe) {
  Chunk chunk;
  const std::vector<PlannedRead> reads = field_reads(month, year);
  CheckedInput input(
      path, [&](const ClassicHeader &) { return reads; }, MemoryImage::of_run(path),
      probe != nullptr && probe->version ? &*probe->version : nullptr);
  OpenField f = look_up(input, path, reads);
  fill_missing(grid);
  auto [scale, offset] = packing(f, path, reads[2]);
  for (long first = 0; first < kOceanPoints; first += kChunkPoints) {
    read_chunk(f, first, reads, chunk);
    if (host.extended_unpack)
      scatter<true>(grid, chunk.lat.get(), chunk.lon.get(), chunk.value.get(), scale, offset);
    else
      scatter<false>(grid, chunk.lat.get(), chunk.lon.get(), chunk.value.get(), scale, offset);
  }
  chunk.release();
  return ncclose(f.ncid);
}

void get_full_field(int month, int year, const char *path, FieldGrid &grid, FieldGrid &climatology,
                    const HostConventions &host, const Probe *probe) {
  get_osma(month, 0, path, climatology, host, probe);
  get_osma(month, year, path, grid, host, probe);
  // Each unpacked by the host's own rounding, then one float addition: x87's sum of two
  // floats, rounded to a float, is this sum too (it is exact in the 64-bit significand, or
  // the smaller one lies below half a unit of the float result).
  for (int r = 0; r < kRows; ++r) {
    float *sum = grid[r];
    const float *base = climatology[r];
    for (int c = 0; c < kCols; ++c)
      sum[c] = std::bit_cast<std::uint32_t>(sum[c]) == kMissingBits ||
                       std::bit_cast<std::uint32_t>(base[c]) == kMissingBits
                   ? kMissing
                   : base[c] + sum[c];
  }
}

namespace {

// The same calls as the conversion of one field of the file, for its last chunk only, with
// a line before each call the library would refuse that says why; nothing placed.
Probe probe_field(const RunRange &run, int month, int year, const char *path,
                  const struct stat *expected) {
  Chunk chunk;
  const std::vector<PlannedRead> reads = field_reads(month, year);
  CheckedInput input(
      path, [&](const ClassicHeader &) { return reads; }, MemoryImage::of_run(path), expected);
  explain_absent(input, path, reads, run);
  OpenField f = look_up(input, path, reads);
  packing(f, path, reads[2]);
  explain_short(input, path, reads, run);
  read_chunk(f, kOceanPoints - kChunkPoints, reads, chunk);
  chunk.release();
  ncclose(f.ncid);
  // The field variable the library read (the look-up succeeded: it is there).
  const ClassicVariable *field = find_variable(input.header(), reads[2].name);
  return {input.version(),
          field != nullptr ? field->text_attributes : std::vector<TextAttribute>{}};
}

} // namespace

// Of the run's last field of the file; with -f of both its reads, the climatology's first.
Probe probe_osma(const Window &w, bool full_field, const char *path) {
  if (w.first_month > w.last_month || w.first_year > w.last_year)
    return {}; // the run reads no field of it
  const RunRange run{w.first_month, w.last_month, w.first_year, w.last_year, full_field};
  if (!full_field)
    return probe_field(run, w.last_month, w.last_year, path, nullptr);
  // The sum is in the climatology's units: its attributes stand for the field.
  Probe climatology = probe_field(run, w.last_month, 0, path, nullptr);
  probe_field(run, w.last_month, w.last_year, path, &*climatology.version);
  return climatology;
}
