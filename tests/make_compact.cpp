// make_compact: writes a compact file of made-up but realistic monthly fields.
//
//   make_compact [-k sst|air|wind|pressure] [-y years] [-s] [-f classic|64bit|cdf5|netcdf4] file.nc
//
// The continents are invented blobs; the 42164 cells furthest from them are ocean.
// -y adds anomalies for that many years from 1945; -s stores the points shuffled.
#include "compact_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

// An ellipse given by its centre and half extents, all in degrees. land_score rates it 1 at the
// centre, 0 on the outline and below 0 outside.
struct Blob {
  double lon, lat, half_width, half_height;
};

// Invented land masses, in degrees east and north.
const Blob kLand[] = {
    {20, 10, 28, 32},   {80, 45, 55, 22},    {260, 45, 35, 25}, {295, -15, 18, 30},
    {135, -25, 20, 12}, {180, -86, 180, 12}, {320, 75, 20, 10}, {105, 65, 70, 12},
    {45, 60, 25, 10},   {240, 70, 40, 8},    {115, 5, 12, 6},   {350, 40, 10, 8},
};

double land_score(double lon, double lat) {
  double score = -1e9; // grows towards the nearest blob, so land rings the blobs
  for (const Blob &b : kLand) {
    // The remainder takes the short way round the globe: from a blob at 350 to longitude 10.5 is
    // 20.5 degrees, not -339.5.
    double dlon = std::remainder(lon - b.lon, 360.0) / b.half_width;
    double dlat = (lat - b.lat) / b.half_height;
    score = std::max(score, 1.0 - (dlon * dlon + dlat * dlat));
  }
  // A ragged coastline.
  return score + 0.2 * std::sin(lon * 0.31) * std::cos(lat * 0.27);
}

enum class Kind { sst, air, wind, pressure };

double climatology(Kind kind, double lon, double lat, int month) {
  double phi = lat * kPi / 180.0;
  double season = std::sin(phi) * std::cos(2 * kPi * (month + 0.5 - 7.0) / 12.0);
  // A wave of 120 degrees fits three times round the globe, so the field has no seam at longitude
  // 0.
  double zonal = std::sin(lon * kPi / 60.0);
  double c2 = std::cos(phi) * std::cos(phi);
  switch (kind) {
  case Kind::sst: return -1.8 + 30.0 * c2 - 3.0 * season + 0.8 * zonal;         // degrees C
  case Kind::air: return -25.0 + 52.0 * c2 - 12.0 * season + 1.5 * zonal;       // degrees C
  case Kind::wind: return 8.0 * std::sin(3 * phi) + 2.0 * season * zonal;       // m/s
  case Kind::pressure: return 1013.0 - 15.0 * std::cos(4 * phi) + 5.0 * season; // hPa
  }
  return 0;
}

double anomaly(double lon, double lat, int year, int month) {
  return 0.9 * std::sin(lon * kPi / 45.0 + year * 0.7) * std::cos(lat * kPi / 30.0 + month * 0.5);
}

// Clamping comes before rounding and the cast, so a value too large for a short saturates instead
// of wrapping: 13.2 at scale 0.01 gives 1320, 400 gives 32767.
short pack(double value, double scale) {
  return static_cast<short>(std::lround(std::clamp(value / scale, -32767.0, 32767.0)));
}

[[noreturn]] void usage() {
  std::fputs("usage: make_compact [-k sst|air|wind|pressure] [-y years] [-s] [-f "
             "classic|64bit|cdf5|netcdf4] "
             "file.nc\n",
             stderr);
  std::exit(2);
}

} // namespace

int main(int argc, char *argv[]) {
  Kind kind = Kind::sst;
  bool shuffled = false;
  int years = 0, format = 0;
  int c;
  while ((c = getopt(argc, argv, "k:y:sf:")) != -1) {
    switch (c) {
    case 'f':
      // "classic" has no test of its own: it ends at the final 0, as does a word not listed here.
      // The kinds below fall back to sst in the same way.
      format = std::strcmp(optarg, "64bit") == 0     ? NC_64BIT_OFFSET
               : std::strcmp(optarg, "cdf5") == 0    ? NC_64BIT_DATA
               : std::strcmp(optarg, "netcdf4") == 0 ? NC_NETCDF4
                                                     : 0;
      break;
    case 'k':
      kind = std::strcmp(optarg, "air") == 0        ? Kind::air
             : std::strcmp(optarg, "wind") == 0     ? Kind::wind
             : std::strcmp(optarg, "pressure") == 0 ? Kind::pressure
                                                    : Kind::sst;
      break;
    case 'y': years = std::atoi(optarg); break;
    case 's': shuffled = true; break;
    default: usage();
    }
  }
  // A negative count must stop here, because the cast to size_t that sizes the anomalies would
  // turn it into a huge number.
  if (optind + 1 != argc || years < 0)
    usage();

  std::vector<int> cells(fixture::kRows * fixture::kCols);
  std::iota(cells.begin(), cells.end(), 0);
  // A cell number is row * 360 + column, counted from the south-west corner: cell 361 is row 1,
  // column 1, centred at 1.5 E, 88.5 S.
  auto score = [](int cell) { return land_score(cell % 360 + 0.5, cell / 360 - 89.5); };
  // The lowest scores, furthest from land, come first, so the cut below leaves exactly the
  // required number of ocean cells whatever the blobs look like. Sorting by number afterwards
  // restores the order south to north, west to east.
  std::stable_sort(cells.begin(), cells.end(), [&](int a, int b) { return score(a) < score(b); });
  cells.resize(fixture::kOceanPoints);
  std::sort(cells.begin(), cells.end());
  if (shuffled) {
    std::uint64_t state = 12345; // 64 bits on every host: the same order everywhere
    // A Fisher-Yates shuffle: each step swaps position k with one from 0 to k, so no cell is lost
    // or repeated. The index comes from the high bits of the state, as the low bits of such a
    // generator repeat after short periods.
    for (size_t k = cells.size() - 1; k > 0; --k) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      std::swap(cells[k], cells[(state >> 33) % (k + 1)]);
    }
  }

  fixture::CompactFile f;
  f.format = format;
  f.years = years;
  f.anom.present = years > 0;
  // The scales and offset stored in the file must agree with those given to pack below. Pressure
  // of 1013 hPa is stored as (1013 - 1000) / 0.01 = 1300.
  f.clm.scale = 0.01f;
  // Pressure packs around its mean: 0.01 hPa steps would not fit a short from zero.
  const double offset = kind == Kind::pressure ? 1000.0 : 0.0;
  f.clm.offset = static_cast<float>(offset);
  f.anom.scale = 0.001f;
  const int n = fixture::kOceanPoints;
  f.lon.values.resize(n);
  f.lat.values.resize(n);
  f.clm.values.resize(12L * n);
  // The cast makes the whole product size_t; in int it would overflow beyond 4244 years.
  f.anom.values.resize(static_cast<size_t>(years) * 12 * n);
  for (int k = 0; k < n; ++k) {
    int cell = cells[k];
    // The file counts columns and rows from 1, so cell 361 is stored as 2, 2.
    f.lon.values[k] = static_cast<short>(cell % 360 + 1);
    f.lat.values[k] = static_cast<short>(cell / 360 + 1);
    double lon = cell % 360 + 0.5, lat = cell / 360 - 89.5;
    for (int m = 0; m < 12; ++m) {
      // Each month is a run of n points in the order of lon and lat. Anomalies continue this
      // across years: year 1, month 2 is run 14.
      f.clm.values[static_cast<size_t>(m) * n + k] =
          pack(climatology(kind, lon, lat, m) - offset, 0.01);
      for (int y = 0; y < years; ++y)
        f.anom.values[(static_cast<size_t>(y) * 12 + m) * n + k] =
            pack(anomaly(lon, lat, y, m), 0.001);
    }
  }
  fixture::write_compact(argv[optind], f);
  return 0;
}
