// Real fields from Debian's ferret-datasets, converted by seaslab and opened by GrADS and CDO.
//
// make_sample builds the compact files; what the readers see is checked against the ferret
// files read here on their own: the Levitus surface decides land and ocean, COADS SST and
// FNOC zonal wind the values, to the packing step of 0.001.
#include "harness.h"

#include <gtest/gtest.h>
#include <netcdf.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

const std::string kData = "/usr/share/ferret-vis/data";
constexpr float kMissing = -1.0e10f;
// Half the packing step, and the float rounding of values up to about 35.
constexpr double kPacking = 0.0005 + 1e-5;

using harness::on_path;

// The first `count` values of a float variable.
std::vector<float> read_var(const std::string &path, const char *name, size_t count) {
  int ncid, varid;
  std::vector<float> v(count);
  EXPECT_EQ(nc_open(path.c_str(), NC_NOWRITE, &ncid), NC_NOERR) << path;
  EXPECT_EQ(nc_inq_varid(ncid, name, &varid), NC_NOERR) << name;
  int ndims, dims[NC_MAX_VAR_DIMS];
  nc_inq_varndims(ncid, varid, &ndims);
  nc_inq_vardimid(ncid, varid, dims);
  std::vector<size_t> start(ndims, 0), lengths(ndims);
  for (int d = 0; d < ndims; ++d)
    nc_inq_dimlen(ncid, dims[d], &lengths[d]);
  // Levitus TEMP has 20 levels: read the leading dimension only as far as count reaches.
  size_t inner = 1;
  for (int d = 1; d < ndims; ++d)
    inner *= lengths[d];
  if (ndims > 0)
    lengths[0] = count / inner;
  EXPECT_EQ(nc_get_vara_float(ncid, varid, start.data(), lengths.data(), v.data()), NC_NOERR);
  nc_close(ncid);
  return v;
}

// The source fields, as ferret's files hold them.
struct Source {
  std::vector<float> levitus; // surface TEMP [180][360], x from 20.5 E
  std::vector<float> coads;   // SST [12][90][180], x from 21 E, y from 89 S, missing -1e34
  std::vector<float> fnoc;    // UWND [132][73][144], x from 20 E, y from 90 S, 1980-1990

  // Column c (0-based from 0.5 E) is Levitus x index c - 20, modulo 360.
  float levitus_at(int col, int row) const { return levitus[row * 360 + (col + 340) % 360]; }
  bool ocean(int col, int row) const { return levitus_at(col, row) != kMissing; }

  float sst(int month, int col, int row) const {
    double lon = col + 0.5, lat = row - 89.5;
    int i = static_cast<int>(std::floor((lon - 21) / 2 + 0.5) + 180) % 180;
    int j = std::clamp(static_cast<int>(std::floor((lat + 89) / 2 + 0.5)), 0, 89);
    float v = coads[((month - 1) * 90 + j) * 180 + i];
    return v == -1.0e34f ? levitus_at(col, row) : v;
  }

  // Month value of 19yy minus the mean of that month over 1980-1990.
  double wind_anomaly(int yy, int month, int col, int row) const {
    double lon = col + 0.5, lat = row - 89.5;
    int i = (static_cast<int>(std::floor((lon - 20) / 2.5 + 0.5)) + 144) % 144;
    int j = std::clamp(static_cast<int>(std::floor((lat + 90) / 2.5 + 0.5)), 0, 72);
    auto u = [&](int t) { return static_cast<double>(fnoc[(t * 73 + j) * 144 + i]); };
    double mean = 0;
    for (int y = 0; y < 11; ++y)
      mean += u(y * 12 + month - 1) / 11;
    return u((yy - 80) * 12 + month - 1) - mean;
  }
};

// Cells whose nature is known from a map, as (column, row) of the 1x1 grid from 0.5 E, 89.5 S.
struct Known {
  const char *where;
  int col, row;
  bool ocean;
};
const Known kKnown[] = {
    {"mid-Pacific, 180.5 E 0.5 N", 180, 90, true},
    {"Gulf of Guinea, 0.5 E 0.5 N", 0, 90, true},
    {"Indian Ocean, 75.5 E 20.5 S", 75, 69, true},
    {"North Atlantic, 39.5 W 30.5 N", 320, 120, true},
    {"central Africa, 20.5 E 5.5 N", 20, 95, false},
    {"central Asia, 90.5 E 45.5 N", 90, 135, false},
    {"Amazonia, 60.5 W 5.5 S", 299, 84, false},
    {"Australia, 135.5 E 25.5 S", 135, 64, false},
};

class RealData : public testing::Test {
protected:
  static void SetUpTestSuite() {
    if (access((kData + "/levitus_climatology.cdf").c_str(), R_OK) != 0)
      return;
    // Set only once everything is in place, so that a failure here skips the tests.
    auto scratch = std::make_unique<harness::TempDir>();
    for (const char *kind : {"sst", "uwnd"}) {
      auto r = harness::run(MAKE_SAMPLE_EXE, {kind, std::string(kind) + ".nc"}, scratch->path());
      ASSERT_EQ(r.status, 0) << r.err;
    }
    for (std::vector<std::string> args :
         {std::vector<std::string>{"-o", "sst.dat", "sst.nc"},
          {"-X", "-179,-70,1", "-Y", "-59,60,1", "-o", "pacific.dat", "sst.nc"},
          {"-y", "82,83", "-o", "wind.dat", "uwnd.nc"}}) {
      auto r = harness::run(SEASLAB_EXE, args, scratch->path());
      ASSERT_EQ(r.status, 0) << r.err;
    }
    src = std::make_unique<Source>();
    dir = std::move(scratch);
    src->levitus = read_var(kData + "/levitus_climatology.cdf", "TEMP", 180 * 360);
    src->coads = read_var(kData + "/coads_climatology.cdf", "SST", 12 * 90 * 180);
    src->fnoc = read_var(kData + "/monthly_navy_winds.cdf", "UWND", 132 * 73 * 144);
  }
  static void TearDownTestSuite() {
    dir.reset();
    src.reset();
  }
  void SetUp() override {
    if (!dir)
      GTEST_SKIP() << "no sample: the ferret data sets are missing (apt-get install "
                      "ferret-datasets) or the sample could not be made";
  }
  static std::unique_ptr<harness::TempDir> dir;
  static std::unique_ptr<Source> src;
};
std::unique_ptr<harness::TempDir> RealData::dir;
std::unique_ptr<Source> RealData::src;

// A pair turned into netCDF by CDO and read back: the variable and both axes.
struct Imported {
  std::vector<float> lon, lat, values;
};

Imported cdo_import(const std::string &cwd, const std::string &ctl, const char *var, size_t steps) {
  auto r = harness::run(
      on_path("cdo"),
      {"-s", "-f", "nc", "import_binary", harness::descriptor_for_tools(cwd, ctl), "cdo.nc"}, cwd);
  EXPECT_EQ(r.status, 0) << r.err;
  Imported m;
  m.lon = read_var(cwd + "/cdo.nc", "lon", 360);
  m.lat = read_var(cwd + "/cdo.nc", "lat", 180);
  m.values = read_var(cwd + "/cdo.nc", var, steps * 180 * 360);
  std::remove((cwd + "/cdo.nc").c_str());
  return m;
}

TEST_F(RealData, CdoSeesTheLevitusOceanAndTheCoadsValuesEverywhere) {
  if (on_path("cdo").empty())
    GTEST_SKIP() << "cdo is not installed (script/bootstrap installs it)";
  Imported m = cdo_import(dir->path(), "sst.ctl", "sst", 12);
  for (int k = 0; k < 360; ++k)
    ASSERT_EQ(m.lon[k], k + 0.5f);
  for (int k = 0; k < 180; ++k)
    ASSERT_EQ(m.lat[k], k - 89.5f);
  for (const Known &c : kKnown) {
    EXPECT_EQ(src->ocean(c.col, c.row), c.ocean) << "Levitus itself, " << c.where;
    EXPECT_EQ(m.values[c.row * 360 + c.col] != kMissing, c.ocean) << c.where;
  }
  int ocean = 0, wrong_mask = 0, wrong_value = 0;
  for (int month = 1; month <= 12; ++month)
    for (int row = 0; row < 180; ++row)
      for (int col = 0; col < 360; ++col) {
        float seen = m.values[((month - 1) * 180 + row) * 360 + col];
        if (!src->ocean(col, row)) {
          wrong_mask += seen != kMissing;
          continue;
        }
        ++ocean;
        wrong_value += !(std::fabs(seen - src->sst(month, col, row)) <= kPacking);
      }
  EXPECT_EQ(ocean, 12 * 42164);
  EXPECT_EQ(wrong_mask, 0);
  EXPECT_EQ(wrong_value, 0);
}

TEST_F(RealData, CdoSeesThe1982And1983WindAnomalies) {
  if (on_path("cdo").empty())
    GTEST_SKIP() << "cdo is not installed (script/bootstrap installs it)";
  Imported m = cdo_import(dir->path(), "wind.ctl", "uwnd", 24);
  ASSERT_EQ(m.values.size(), 24u * 180 * 360);
  int wrong = 0;
  for (int t = 0; t < 24; ++t)
    for (int row = 0; row < 180; ++row)
      for (int col = 0; col < 360; ++col) {
        float seen = m.values[(t * 180 + row) * 360 + col];
        if (!src->ocean(col, row))
          wrong += seen != kMissing;
        else
          wrong +=
              !(std::fabs(seen - src->wind_anomaly(82 + t / 12, t % 12 + 1, col, row)) <= kPacking);
      }
  EXPECT_EQ(wrong, 0);
}

// Values GrADS reports at points given by longitude and latitude, times 1000: GrADS prints
// about five digits, and a value of the packing grid times 1000 is close to an integer.
struct Probe {
  std::string ctl, var;
  double lon, lat;
  int t;
};

std::vector<double> grads_values(const std::string &cwd, const std::vector<Probe> &probes,
                                 std::string &output) {
  std::string script = "function main(args)\n";
  std::string open;
  for (const Probe &p : probes) {
    if (p.ctl != open) {
      script += "'reinit'\n'open " + harness::descriptor_for_tools(cwd, p.ctl) + "'\n";
      open = p.ctl;
    }
    script += "'set lon " + std::to_string(p.lon) + "'\n'set lat " + std::to_string(p.lat) +
              "'\n'set t " + std::to_string(p.t) + "'\n'd " + p.var +
              "*1000'\nv = result\nsay 'VALUE ' subwrd(v,4)\n";
  }
  script += "'quit'\n";
  std::ofstream(cwd + "/probe.gs") << script;
  auto r = harness::run(on_path("grads"), {"-blc", "run probe.gs"}, cwd);
  output = r.out + r.err;
  std::vector<double> values;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind("VALUE ", 0) == 0)
      values.push_back(std::atof(line.c_str() + 6));
  return values;
}

TEST_F(RealData, GradsFindsOceanAndLandWhereLevitusHasThem) {
  if (on_path("grads").empty())
    GTEST_SKIP() << "grads is not installed (script/bootstrap installs it)";
  struct Case {
    Probe probe;
    int col, row, month; // the cell on the unswapped grid, and the month shown
    int yy = 0;          // 0: SST climatology, else the year of a wind anomaly
  };
  std::vector<Case> cases;
  for (const Known &c : kKnown) {
    cases.push_back({{"sst.ctl", "sst", c.col + 0.5, c.row - 89.5, 1}, c.col, c.row, 1});
    cases.push_back({{"sst.ctl", "sst", c.col + 0.5, c.row - 89.5, 7}, c.col, c.row, 7});
    // December 1982 is step 12 of -y 82,83.
    cases.push_back({{"wind.ctl", "uwnd", c.col + 0.5, c.row - 89.5, 12}, c.col, c.row, 12, 82});
  }
  // The window from the date line counts longitudes west as negative: 150.5 W is column 209.
  cases.push_back({{"pacific.ctl", "sst", -150.5, 10.5, 3}, 209, 100, 3});
  cases.push_back({{"pacific.ctl", "sst", -100.5, 40.5, 3}, 259, 130, 3}); // Colorado
  cases.push_back({{"pacific.ctl", "sst", -120.5, -30.5, 3}, 239, 59, 3}); // south-east Pacific
  std::vector<Probe> probes;
  for (const Case &c : cases)
    probes.push_back(c.probe);
  std::string output;
  std::vector<double> seen = grads_values(dir->path(), probes, output);
  ASSERT_EQ(seen.size(), cases.size()) << output;
  for (size_t n = 0; n < cases.size(); ++n) {
    const Case &c = cases[n];
    SCOPED_TRACE(c.probe.ctl + " at " + std::to_string(c.probe.lon) + " " +
                 std::to_string(c.probe.lat));
    if (!src->ocean(c.col, c.row)) {
      EXPECT_EQ(seen[n], -9.99e8); // GrADS's own undef: a missing point stays missing
      continue;
    }
    double want = c.yy == 0 ? src->sst(c.month, c.col, c.row)
                            : src->wind_anomaly(c.yy, c.month, c.col, c.row);
    EXPECT_NEAR(seen[n] / 1000, want, kPacking + 1e-4);
  }
}

} // namespace
