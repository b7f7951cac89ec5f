// The compact field reader: one month of one variable onto the full grid.
//
// Every netCDF call is made in the library's default error mode (verbose and fatal), so a
// failing call prints the library's own diagnostic and ends the process with status 3.
#include "osma_nc.h"

#include "classic_check.h"
#include "fatal.h"
#include "input_snapshot.h"
#include "names.h"

#include <netcdf.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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

} // namespace

namespace {

// What the run asks of the file, for the lines that say why the library is about to fail.
struct RunRange {
  int m1, m2, y1, y2;
  bool full_field; // -f: the climatology is read with the anomalies
};

void explain(const std::string &line) { put_text(stderr, "seaslab: " + line + "\n"); }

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

// Before the look-ups: a file that is no compact file at all, or lacks a variable the run reads.
void explain_absent(const CheckedInput &input, const char *path, std::span<const PlannedRead> reads,
                    const RunRange &run) {
  if (std::string lacks = compact_lacks(input.header()); !lacks.empty()) {
    explain(std::string(path) + ": not a compact OSMA file: " + lacks);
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
    explain(what);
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
    auto extent = [&](std::size_t k) {
      return k == 0 && v->shape[0] == 0 ? h.numrecs : v->shape[k];
    };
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
      explain(line);
      return;
    }
    if (rank >= 2 && extent(rank - 2) < static_cast<std::uint64_t>(run.m2)) {
      explain(head +
              (extent(rank - 2) == 0 ? "no months"
                                     : "the months 1 to " + std::to_string(extent(rank - 2))) +
              "; the run asks for " + std::to_string(run.m1) + " to " + std::to_string(run.m2));
      return;
    }
    if (extent(rank - 1) < static_cast<std::uint64_t>(kOceanPoints)) {
      explain(head + std::to_string(extent(rank - 1)) + " points; the run reads " +
              std::to_string(kOceanPoints));
      return;
    }
  }
}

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
      fail("get_osma: out of memory.");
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

OpenField look_up(const CheckedInput &input, const char *path, int year) {
  const char *field_name = year == 0 ? "clm" : "anom";
  OpenField f;
  f.ncid = input.open_in_library();
  f.lon_id = ncvarid(f.ncid, "lon");
  f.lat_id = ncvarid(f.ncid, "lat");
  f.field_id = ncvarid(f.ncid, field_name);
  require_short_variable(f.ncid, f.lon_id, 1, path, "lon");
  require_short_variable(f.ncid, f.lat_id, 1, path, "lat");
  require_short_variable(f.ncid, f.field_id, year == 0 ? 2 : 3, path, field_name);
  return f;
}

// The packing of the field, scale then offset.
std::pair<float, float> packing(const OpenField &f, const char *path, int year) {
  const char *field_name = year == 0 ? "clm" : "anom";
  float scale = read_float_attribute(f.ncid, f.field_id, path, field_name, "scale_factor");
  float offset = read_float_attribute(f.ncid, f.field_id, path, field_name, "add_offset");
  return {scale, offset};
}

// The hyperslabs of the chunk of points that starts at `first`.
void read_chunk(const OpenField &f, long first, int month, int year, Chunk &chunk) {
  long start[3] = {first, 0, 0};
  long count[3] = {kChunkPoints, 0, 0};
  ncvarget(f.ncid, f.lon_id, start, count, chunk.lon.get());
  ncvarget(f.ncid, f.lat_id, start, count, chunk.lat.get());
  if (year == 0) {
    long field_start[2] = {month - 1, first};
    long field_count[2] = {1, kChunkPoints};
    ncvarget(f.ncid, f.field_id, field_start, field_count, chunk.value.get());
  } else {
    long field_start[3] = {year - 45, month - 1, first};
    long field_count[3] = {1, 1, kChunkPoints};
    ncvarget(f.ncid, f.field_id, field_start, field_count, chunk.value.get());
  }
}

} // namespace

int get_osma(int month, int year, const char *path, FieldGrid &grid, const HostConventions &host,
             const ProbedInput *probed) {
  Chunk chunk;
  const std::vector<PlannedRead> reads = field_reads(month, year);
  CheckedInput input(
      path, [&](const ClassicHeader &) { return reads; }, MemoryImage::of_run(path),
      probed != nullptr && probed->version ? &*probed->version : nullptr);
  OpenField f = look_up(input, path, year);
  fill_missing(grid);
  auto [scale, offset] = packing(f, path, year);
  for (long first = 0; first < kOceanPoints; first += kChunkPoints) {
    read_chunk(f, first, month, year, chunk);
    if (host.extended_unpack)
      scatter<true>(grid, chunk.lat.get(), chunk.lon.get(), chunk.value.get(), scale, offset);
    else
      scatter<false>(grid, chunk.lat.get(), chunk.lon.get(), chunk.value.get(), scale, offset);
  }
  chunk.release();
  return ncclose(f.ncid);
}

void get_full_field(int month, int year, const char *path, FieldGrid &grid, FieldGrid &climatology,
                    const HostConventions &host, const ProbedInput *probed) {
  get_osma(month, 0, path, climatology, host, probed);
  get_osma(month, year, path, grid, host, probed);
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
ProbedInput probe_field(const RunRange &run, int month, int year, const char *path,
                        const struct stat *expected) {
  Chunk chunk;
  const std::vector<PlannedRead> reads = field_reads(month, year);
  CheckedInput input(
      path, [&](const ClassicHeader &) { return reads; }, MemoryImage::of_run(path), expected);
  explain_absent(input, path, reads, run);
  OpenField f = look_up(input, path, year);
  packing(f, path, year);
  explain_short(input, path, reads, run);
  read_chunk(f, kOceanPoints - kChunkPoints, month, year, chunk);
  chunk.release();
  ncclose(f.ncid);
  // The field variable the library read (the look-up succeeded: it is there).
  const ClassicVariable *field = find_variable(input.header(), reads[2].name);
  return {input.version(),
          field != nullptr ? field->text_attributes : std::vector<ClassicTextAttribute>{}};
}

} // namespace

// Of the run's last field of the file; with -f of both its reads, the climatology's first.
ProbedInput probe_osma(const RunParameters &p, const char *path) {
  if (p.m1 > p.m2 || p.y1 > p.y2)
    return {}; // the run reads no field of it
  const RunRange run{p.m1, p.m2, p.y1, p.y2, p.full_field != 0};
  if (!p.full_field)
    return probe_field(run, p.m2, p.y2, path, nullptr);
  // The sum is in the climatology's units: its attributes stand for the field.
  ProbedInput climatology = probe_field(run, p.m2, 0, path, nullptr);
  probe_field(run, p.m2, p.y2, path, &*climatology.version);
  return climatology;
}

namespace {

// -l: what a file holds, after the checks and library calls a conversion of any of its
// fields makes (for the last field of each variable, as the probe does), so that a file the
// reader would refuse is refused here in the same words.

std::uint64_t extent(const ClassicHeader &h, const ClassicVariable &v, std::size_t k) {
  return k == 0 && v.shape[0] == 0 ? h.numrecs : v.shape[k];
}

// The fields of a file and the last position of each that a run can ask for; a variable of
// another type or rank keeps a read of its rank, which the library's checks then refuse.
std::vector<PlannedRead> listing_reads(const ClassicHeader &h) {
  const std::uint64_t points = kOceanPoints;
  std::vector<PlannedRead> reads = {{"lon", {0}, {points}}, {"lat", {0}, {points}}};
  const ClassicVariable *clm = find_variable(h, "clm"), *anom = find_variable(h, "anom");
  auto shaped = [](const ClassicVariable *v, std::size_t rank) {
    return v->type == NC_SHORT && v->shape.size() == rank;
  };
  if (clm == nullptr && anom == nullptr) // what a default run reads, refused as it would be
    reads.push_back({"clm", {11, 0}, {1, points}});
  if (clm != nullptr) {
    std::uint64_t months = shaped(clm, 2) ? std::min<std::uint64_t>(extent(h, *clm, 0), 12) : 1;
    if (months > 0)
      reads.push_back({"clm", {months - 1, 0}, {1, points}});
  }
  if (anom != nullptr) {
    std::uint64_t years = shaped(anom, 3) ? extent(h, *anom, 0) : 1;
    std::uint64_t months = shaped(anom, 3) ? std::min<std::uint64_t>(anom->shape[1], 12) : 1;
    if (years > 0 && months > 0)
      reads.push_back({"anom", {years - 1, months - 1, 0}, {1, 1, points}});
  }
  return reads;
}

std::string shortest(float v) {
  char text[32];
  auto end = std::to_chars(text, text + sizeof text, v).ptr;
  return std::string(text, end);
}

std::string text_attributes(const ClassicVariable &v) {
  std::string shown;
  for (const char *name : {"long_name", "units"})
    for (const ClassicTextAttribute &a : v.text_attributes)
      if (a.name == name) {
        shown += (shown.empty() ? "" : ", ") + std::string(name) + " " + shown_name(a.value);
        break;
      }
  return shown;
}

// The line of the years of "anom" whose every value a run can read (the months it can ask
// for, the points it reads) unpacks, as the host unpacks, to zero; or empty. A year at a
// time, checked, copied and read as a field is, so that memory holds one year, whatever the
// file's length.
std::string zero_years_line(const char *path, const struct stat &version, std::uint64_t years,
                            std::uint64_t months, float scale, float offset,
                            const HostConventions &host) {
  // Unpacking is monotonic in the stored value (each rounding is), so the values that unpack
  // to zero are one run of them: from `lowest` to `highest`, none where lowest > highest.
  int lowest = 32768, highest = -32769;
  for (int v = -32768; v <= 32767; ++v) {
    const short stored = static_cast<short>(v);
    if ((host.extended_unpack ? x87_unpack(stored, scale, offset)
                              : two_roundings_unpack(stored, scale, offset)) == 0.0f) {
      lowest = std::min(lowest, v);
      highest = v;
    }
  }
  auto all_zero = [&](const std::vector<short> &year) {
    if (lowest > highest)
      return false;
    // One unsigned comparison a value, without an early exit: the loop runs on vector lanes.
    const auto span = static_cast<std::uint32_t>(highest - lowest);
    std::uint32_t outside = 0;
    for (short v : year)
      outside |= static_cast<std::uint32_t>(static_cast<std::uint32_t>(v - lowest) > span);
    return outside == 0;
  };
  std::vector<short> values(static_cast<std::size_t>(months) * kOceanPoints);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs; // first and last year position
  for (std::uint64_t y = 0; y < years; ++y) {
    const std::vector<PlannedRead> reads = {{"anom", {y, 0, 0}, {1, months, kOceanPoints}}};
    CheckedInput input(
        path, [&](const ClassicHeader &) { return reads; }, MemoryImage::of_run(path), &version);
    int ncid = input.open_in_library();
    int id = ncvarid(ncid, "anom");
    long start[3] = {static_cast<long>(y), 0, 0};
    long count[3] = {1, static_cast<long>(months), kOceanPoints};
    ncvarget(ncid, id, start, count, values.data());
    ncclose(ncid);
    if (!all_zero(values))
      continue;
    if (!runs.empty() && runs.back().second + 1 == y)
      runs.back().second = y;
    else
      runs.push_back({y, y});
  }
  if (runs.empty())
    return {};
  std::string line = "        years holding only zeros: ";
  for (std::size_t k = 0; k < runs.size(); ++k) {
    line += (k ? ", " : "") + std::to_string(1945 + runs[k].first);
    if (runs[k].second != runs[k].first)
      line += "-" + std::to_string(1945 + runs[k].second);
  }
  return line + "\n";
}

const char *format_name(int version) {
  return version == 1   ? "netCDF classic (CDF-1)"
         : version == 2 ? "netCDF 64-bit offset (CDF-2)"
                        : "netCDF 64-bit data (CDF-5)";
}

} // namespace

void list_osma(const char *path, const HostConventions &host) {
  CheckedInput input(path, listing_reads, MemoryImage::of_run(path));
  const ClassicHeader &h = input.header();
  const std::vector<PlannedRead> &reads = input.reads();
  const RunRange run{1, 1, 45, 45, false}; // the reads stay within what the file holds
  explain_absent(input, path, std::span(reads).first(2), run);
  bool no_field = find_variable(h, "clm") == nullptr && find_variable(h, "anom") == nullptr;

  int ncid = input.open_in_library();
  int lon_id = ncvarid(ncid, "lon");
  int lat_id = ncvarid(ncid, "lat");
  require_short_variable(ncid, lon_id, 1, path, "lon");
  require_short_variable(ncid, lat_id, 1, path, "lat");
  std::string block = std::string(path) + ": " + format_name(h.version) + ", " +
                      std::to_string(extent(h, *find_variable(h, "lon"), 0)) + " points\n";
  std::uint64_t anom_years = 0, anom_months = 0; // of a listed "anom"
  float anom_scale = 0, anom_offset = 0;
  for (const char *name : {"clm", "anom"}) {
    const ClassicVariable *v = find_variable(h, name);
    bool climatology = std::strcmp(name, "clm") == 0;
    if (v == nullptr && !no_field) {
      block += std::string("  ") + name + ": none\n";
      continue;
    }
    int id = ncvarid(ncid, name);
    require_short_variable(ncid, id, climatology ? 2 : 3, path, name);
    if (v == nullptr || v->shape.size() != (climatology ? 2u : 3u))
      continue; // not reached: the library and the check above end the run first
    float scale = read_float_attribute(ncid, id, path, name, "scale_factor");
    float offset = read_float_attribute(ncid, id, path, name, "add_offset");
    if (!climatology) {
      anom_scale = scale;
      anom_offset = offset;
    }
    auto n = [](std::uint64_t k) { return std::to_string(k); };
    std::uint64_t months = extent(h, *v, climatology ? 0 : 1);
    std::string line = std::string("  ") + name + ": ";
    if (!climatology) {
      std::uint64_t years = extent(h, *v, 0);
      anom_years = years;
      anom_months = std::min<std::uint64_t>(months, 12);
      line += years == 0 ? std::string("no years")
                         : n(1945) + "-" + n(1944 + years) + " (-y 45," + n(44 + years) + ")";
      line += ", ";
    }
    line += months == 0 ? std::string("no months") : "months 1-" + n(months);
    line += ", scale_factor " + shortest(scale) + ", add_offset " + shortest(offset) + "\n";
    if (std::string attributes = text_attributes(*v); !attributes.empty())
      line += std::string(climatology ? "       " : "        ") + attributes + "\n";
    block += line;
  }
  explain_short(input, path, reads, run);

  std::vector<short> chunk(kChunkPoints);
  for (const PlannedRead &read : reads) {
    long start[3] = {0, 0, 0}, count[3] = {1, 1, 1};
    const std::size_t rank = read.start.size();
    for (std::size_t k = 0; k + 1 < rank; ++k)
      start[k] = static_cast<long>(read.start[k]);
    start[rank - 1] = kOceanPoints - kChunkPoints;
    count[rank - 1] = kChunkPoints;
    int id = std::strcmp(read.name, "lon") == 0   ? lon_id
             : std::strcmp(read.name, "lat") == 0 ? lat_id
                                                  : ncvarid(ncid, read.name);
    ncvarget(ncid, id, start, count, chunk.data());
  }
  ncclose(ncid);
  if (anom_years > 0 && anom_months > 0)
    block += zero_years_line(path, input.version(), anom_years, anom_months, anom_scale,
                             anom_offset, host);
  if (!put_text(stdout, block))
    fail(std::string("seaslab: error writing standard output: ") + std::strerror(errno));
}
