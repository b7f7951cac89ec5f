// make_sample: writes compact files of real fields from Debian's ferret-datasets.
//
//   make_sample [-d data_dir] sst|uwnd file.nc
//
// The ocean is the Levitus 1x1 degree climatology's: its surface level has exactly the
// 42164 ocean cells a compact file holds, stored south to north, west to east from 20.5 E.
//   sst   COADS monthly SST climatology (2 degrees) at the nearest COADS cell, Levitus surface
//         TEMP where COADS has no value that month; climatology only.
//   uwnd  FNOC monthly zonal wind 1980-1990 (2.5 degrees) at the nearest FNOC cell: the
//         climatology of the eleven years, and each month's anomaly from it in year positions
//         35-45 (1980-1990; position 0 is 1945, the earlier years hold zeros).
// Both are packed in steps of 0.001 around an offset that centres the range in a short.
#include "compact_fixture.h"

#include <netcdf.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr float kLevitusMissing = -1.0e10f;
constexpr float kCoadsMissing = -1.0e34f;
constexpr double kScale = 0.001;
constexpr int kFirstWindYear = 1980, kWindYears = 11;

void check(int status, const std::string &what) {
  if (status != NC_NOERR)
    throw std::runtime_error(what + ": " + nc_strerror(status));
}

// A float variable of a ferret data set, read whole.
std::vector<float> read_floats(const std::string &path, const char *name,
                               std::vector<size_t> want_dims) {
  int ncid, varid, ndims, dims[NC_MAX_VAR_DIMS];
  check(nc_open(path.c_str(), NC_NOWRITE, &ncid), path);
  check(nc_inq_varid(ncid, name, &varid), path + ": " + name);
  check(nc_inq_varndims(ncid, varid, &ndims), name);
  check(nc_inq_vardimid(ncid, varid, dims), name);
  if (static_cast<size_t>(ndims) != want_dims.size())
    throw std::runtime_error(path + ": " + name + " has an unexpected rank");
  size_t total = 1;
  for (int d = 0; d < ndims; ++d) {
    size_t length;
    check(nc_inq_dimlen(ncid, dims[d], &length), name);
    // The Levitus file holds 20 levels: only the surface is wanted.
    if (want_dims[d] != 0 && length != want_dims[d])
      throw std::runtime_error(path + ": " + name + " has unexpected dimensions");
    total *= want_dims[d] == 0 ? 1 : length;
  }
  std::vector<float> values(total);
  std::vector<size_t> start(ndims, 0), count(ndims);
  for (int d = 0; d < ndims; ++d)
    count[d] = want_dims[d] == 0 ? 1 : want_dims[d];
  check(nc_get_vara_float(ncid, varid, start.data(), count.data(), values.data()), name);
  nc_close(ncid);
  return values;
}

// Index of the nearest of `count` cells spaced `step` apart from `first`; wraps when cyclic.
int nearest(double x, double first, double step, int count, bool cyclic) {
  long k = std::lround((x - first) / step);
  if (cyclic)
    return static_cast<int>(((k % count) + count) % count);
  return static_cast<int>(std::clamp(k, 0L, static_cast<long>(count - 1)));
}

// Scale 0.001 and an offset at the middle of the values; fails where the range is too wide.
float pack_offset(const std::vector<double> &values) {
  auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  double offset = std::round((*lo + *hi) / 2);
  if ((*hi - offset) / kScale > 32767 || (offset - *lo) / kScale > 32767)
    throw std::runtime_error("values do not fit a short in steps of 0.001");
  return static_cast<float>(offset);
}

void pack(const std::vector<double> &values, float offset, std::vector<short> &out) {
  out.resize(values.size());
  for (size_t k = 0; k < values.size(); ++k)
    out[k] = static_cast<short>(std::lround((values[k] - offset) / kScale));
}

struct Cell {
  int column, row; // 0-based, of the 1x1 grid from 0.5 E and 89.5 S
  float levitus;   // surface TEMP
};

// The Levitus ocean in its own storage order: south to north, west to east from 20.5 E.
std::vector<Cell> levitus_ocean(const std::string &dir) {
  std::vector<float> temp =
      read_floats(dir + "/levitus_climatology.cdf", "TEMP", {0, fixture::kRows, fixture::kCols});
  std::vector<Cell> cells;
  for (int y = 0; y < fixture::kRows; ++y)
    for (int x = 0; x < fixture::kCols; ++x) {
      float t = temp[static_cast<size_t>(y) * fixture::kCols + x];
      // x = 20.5 + x, y = -89.5 + y: column floor(x) mod 360, row floor(y + 90).
      if (t != kLevitusMissing)
        cells.push_back({(20 + x) % 360, y, t});
    }
  if (cells.size() != fixture::kOceanPoints)
    throw std::runtime_error("the Levitus surface does not have 42164 ocean cells");
  return cells;
}

fixture::CompactFile compact_of(const std::vector<Cell> &cells) {
  fixture::CompactFile f;
  for (const Cell &c : cells) {
    f.lon.values.push_back(static_cast<short>(c.column + 1));
    f.lat.values.push_back(static_cast<short>(c.row + 1));
  }
  f.clm.scale = f.anom.scale = static_cast<float>(kScale);
  return f;
}

fixture::CompactFile sst_file(const std::string &dir) {
  std::vector<Cell> cells = levitus_ocean(dir);
  std::vector<float> sst = read_floats(dir + "/coads_climatology.cdf", "SST", {12, 90, 180});
  const size_t n = cells.size();
  std::vector<double> clm(12 * n);
  for (size_t k = 0; k < n; ++k) {
    int i = nearest(cells[k].column + 0.5, 21, 2, 180, true);
    int j = nearest(cells[k].row - 89.5, -89, 2, 90, false);
    for (int m = 0; m < 12; ++m) {
      float v = sst[(static_cast<size_t>(m) * 90 + j) * 180 + i];
      clm[m * n + k] = v == kCoadsMissing ? cells[k].levitus : v;
    }
  }
  fixture::CompactFile f = compact_of(cells);
  f.anom.present = false;
  f.clm.offset = pack_offset(clm);
  pack(clm, f.clm.offset, f.clm.values);
  return f;
}

fixture::CompactFile uwnd_file(const std::string &dir) {
  std::vector<Cell> cells = levitus_ocean(dir);
  std::vector<float> u = read_floats(dir + "/monthly_navy_winds.cdf", "UWND", {132, 73, 144});
  const size_t n = cells.size();
  const int first_position = kFirstWindYear - 1945;
  const int positions = first_position + kWindYears;
  std::vector<double> clm(12 * n, 0.0), anom(static_cast<size_t>(positions) * 12 * n, 0.0);
  for (size_t k = 0; k < n; ++k) {
    int i = nearest(cells[k].column + 0.5, 20, 2.5, 144, true);
    int j = nearest(cells[k].row - 89.5, -90, 2.5, 73, false);
    auto at = [&](int t) {
      return static_cast<double>(u[(static_cast<size_t>(t) * 73 + j) * 144 + i]);
    };
    for (int m = 0; m < 12; ++m) {
      double sum = 0;
      for (int y = 0; y < kWindYears; ++y)
        sum += at(y * 12 + m);
      double mean = sum / kWindYears;
      clm[m * n + k] = mean;
      for (int y = 0; y < kWindYears; ++y)
        anom[(static_cast<size_t>(first_position + y) * 12 + m) * n + k] = at(y * 12 + m) - mean;
    }
  }
  fixture::CompactFile f = compact_of(cells);
  f.years = positions;
  f.anom.present = true;
  f.clm.offset = pack_offset(clm);
  f.anom.offset = pack_offset(anom);
  pack(clm, f.clm.offset, f.clm.values);
  pack(anom, f.anom.offset, f.anom.values);
  return f;
}

[[noreturn]] void usage() {
  std::fputs("usage: make_sample [-d data_dir] sst|uwnd file.nc\n", stderr);
  std::exit(2);
}

} // namespace

int main(int argc, char *argv[]) {
  std::string dir = "/usr/share/ferret-vis/data";
  int c;
  while ((c = getopt(argc, argv, "d:")) != -1) {
    if (c != 'd')
      usage();
    dir = optarg;
  }
  if (optind + 2 != argc)
    usage();
  std::string kind = argv[optind];
  if (kind != "sst" && kind != "uwnd")
    usage();
  try {
    fixture::CompactFile f = kind == "sst" ? sst_file(dir) : uwnd_file(dir);
    fixture::write_compact(argv[optind + 1], f);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "make_sample: %s\n", e.what());
    return 1;
  }
  return 0;
}
