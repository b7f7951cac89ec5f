// Real fields from Debian's ferret-datasets, converted by seaslab and opened by GrADS and CDO.
//
// make_sample builds the compact files; what the readers see is checked against the ferret
// files read here on their own: the Levitus surface decides land and ocean, COADS SST and
// FNOC zonal wind the values, to the packing step of 0.001. The wind's years are those its
// TIME axis gives, 1982 to 1992, which the maker must find on its own.
#include "harness.h"

#include <gtest/gtest.h>
#include <netcdf.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

const std::string kData = "/usr/share/ferret-vis/data";
constexpr float kMissing = -1.0e10f;
// Half the packing step, and the float rounding of values up to about 35.
constexpr double kPacking = 0.0005 + 1e-5;
// The years of monthly_navy_winds.cdf, counted from 1900 as seaslab's -y counts them
// (SourceWindRunsFromJanuary1982ToDecember1992 reads them off the file's TIME axis).
constexpr int kFirstWindYear = 82, kWindYears = 11;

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
  std::vector<float> fnoc;    // UWND [132][73][144], x from 20 E, y from 90 S, 1982-1992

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

  // Month value of 19yy minus the mean of that month over 1982-1992.
  double wind_anomaly(int yy, int month, int col, int row) const {
    double lon = col + 0.5, lat = row - 89.5;
    int i = (static_cast<int>(std::floor((lon - 20) / 2.5 + 0.5)) + 144) % 144;
    int j = std::clamp(static_cast<int>(std::floor((lat + 90) / 2.5 + 0.5)), 0, 72);
    auto u = [&](int t) { return static_cast<double>(fnoc[(t * 73 + j) * 144 + i]); };
    double mean = 0;
    for (int y = 0; y < kWindYears; ++y)
      mean += u(y * 12 + month - 1) / kWindYears;
    return u((yy - kFirstWindYear) * 12 + month - 1) - mean;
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
    // With the data present, a sample that cannot be made or converted fails every test.
    auto scratch = std::make_unique<harness::TempDir>();
    for (const char *kind : {"sst", "uwnd"}) {
      auto r = harness::run(MAKE_SAMPLE_EXE, {kind, std::string(kind) + ".nc"}, scratch->path());
      if (r.status != 0) {
        setup_error = "make_sample " + std::string(kind) + ": status " + std::to_string(r.status) +
                      ": " + r.err;
        return;
      }
    }
    for (std::vector<std::string> args :
         {std::vector<std::string>{"-o", "sst.dat", "sst.nc"},
          {"-X", "-179,-70,1", "-Y", "-59,60,1", "-o", "pacific.dat", "sst.nc"},
          {"-y", "82,92", "-o", "wind.dat", "uwnd.nc"}}) {
      auto r = harness::run(SEASLAB_EXE, args, scratch->path());
      if (r.status != 0) {
        setup_error = "seaslab " + args.back() + " " + args[args.size() - 2] + ": status " +
                      std::to_string(r.status) + ": " + r.err;
        return;
      }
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
    if (!setup_error.empty())
      FAIL() << "the sample could not be made: " << setup_error;
    if (!dir)
      GTEST_SKIP() << "no sample: the ferret data sets are missing (apt-get install "
                      "ferret-datasets)";
  }
  static inline std::string setup_error;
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

// A text attribute of a variable, "(none)" where it has none.
std::string text_of(const std::string &path, const char *var, const char *name) {
  int ncid, varid;
  size_t length = 0;
  EXPECT_EQ(nc_open(path.c_str(), NC_NOWRITE, &ncid), NC_NOERR) << path;
  std::string value = "(none)";
  if (nc_inq_varid(ncid, var, &varid) == NC_NOERR &&
      nc_inq_attlen(ncid, varid, name, &length) == NC_NOERR) {
    value.assign(length, '\0');
    nc_get_att_text(ncid, varid, name, value.data());
  }
  nc_close(ncid);
  return value;
}

// clm and anom carry their source variable's long_name and units, and so does the -n file
// made of them.
TEST_F(RealData, SampleAndItsNetcdfFileCarryTheSourcesLongNameAndUnits) {
  // The netCDF file writes the sources' units as UDUNITS spells them and keeps theirs beside.
  struct Case {
    const char *sample, *source, *source_var, *options;
    std::vector<const char *> fields;
    const char *units, *standard_name;
  } cases[] = {
      {"sst.nc", "coads_climatology.cdf", "SST", "", {"clm"}, "degC", "sea_surface_temperature"},
      {"uwnd.nc", "monthly_navy_winds.cdf", "UWND", "", {"clm", "anom"}, "m s-1", "eastward_wind"},
      // An anomaly is no sea surface temperature nor an eastward wind: no standard name.
      {"uwnd.nc", "monthly_navy_winds.cdf", "UWND", "-y", {"clm", "anom"}, "m s-1", "(none)"}};
  for (const Case &c : cases) {
    const std::string source = kData + "/" + c.source, sample = dir->path() + "/" + c.sample;
    std::vector<std::string> args = {"-m", "1,1", "-n", "attributes.nc", c.sample};
    if (std::string(c.options) == "-y")
      args.insert(args.begin(), {"-y", "82,82"});
    auto r = harness::run(SEASLAB_EXE, args, dir->path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string var = std::string(c.sample).substr(0, std::string(c.sample).find('.'));
    const std::string out = dir->path() + "/attributes.nc";
    for (const char *name : {"long_name", "units"}) {
      const std::string want = text_of(source, c.source_var, name);
      ASSERT_NE(want, "(none)") << c.source << " " << name;
      for (const char *field : c.fields)
        EXPECT_EQ(text_of(sample, field, name), want) << c.sample << " " << field;
      EXPECT_EQ(text_of(out, var.c_str(), name == std::string("units") ? "original_units" : name),
                want)
          << c.sample;
    }
    EXPECT_EQ(text_of(out, var.c_str(), "units"), c.units) << c.sample;
    EXPECT_EQ(text_of(out, var.c_str(), "standard_name"), c.standard_name) << c.sample;
    std::remove(out.c_str());
  }
}

// The netCDF files script/demo writes, climatologies and anomalies, meet CF as a checker
// tests it: no error, no warning.
TEST_F(RealData, TheCfCheckFindsNothingInTheDemosNetcdfFiles) {
  std::vector<std::string> files;
  for (std::vector<std::string> args : {std::vector<std::string>{"-n", "sst_clm.nc", "sst.nc"},
                                        {"-n", "uwnd_clm.nc", "uwnd.nc"},
                                        {"-y", "82,83", "-n", "uwnd_anom.nc", "uwnd.nc"}}) {
    auto r = harness::run(SEASLAB_EXE, args, dir->path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    files.push_back(dir->path() + "/" + args[args.size() - 2]);
  }
  std::vector<std::string> check = {CF_CHECK_PY, "cf"};
  check.insert(check.end(), files.begin(), files.end());
  auto r = harness::run("/usr/bin/python3", check, dir->path());
  for (const std::string &file : files)
    std::remove(file.c_str());
  if (r.status == 77)
    GTEST_SKIP() << r.out;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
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

TEST_F(RealData, CdoSeesTheWindAnomaliesOf1982To1992) {
  if (on_path("cdo").empty())
    GTEST_SKIP() << "cdo is not installed (script/bootstrap installs it)";
  const int steps = kWindYears * 12;
  Imported m = cdo_import(dir->path(), "wind.ctl", "uwnd", steps);
  ASSERT_EQ(m.values.size(), static_cast<size_t>(steps) * 180 * 360);
  int wrong = 0;
  for (int t = 0; t < steps; ++t)
    for (int row = 0; row < 180; ++row)
      for (int col = 0; col < 360; ++col) {
        float seen = m.values[(t * 180 + row) * 360 + col];
        if (!src->ocean(col, row))
          wrong += seen != kMissing;
        else
          wrong += !(std::fabs(seen - src->wind_anomaly(kFirstWindYear + t / 12, t % 12 + 1, col,
                                                        row)) <= kPacking);
      }
  EXPECT_EQ(wrong, 0);
}

// The dates of the source's first and last steps, worked out by hand from its units: 17598 h
// after 1980-01-14 14:00 is 733 days 6 h later, and 1980 is a leap year, so 1982-01-16 20:00;
// 113293.5 h is 4721 days to 03:30, twelve years (4383 days) to 1992-01-14 and 338 more days
// in the leap year 1992: 1992-12-17 03:30.
TEST_F(RealData, SourceWindRunsFromJanuary1982ToDecember1992) {
  int ncid, varid;
  ASSERT_EQ(nc_open((kData + "/monthly_navy_winds.cdf").c_str(), NC_NOWRITE, &ncid), NC_NOERR);
  ASSERT_EQ(nc_inq_varid(ncid, "TIME", &varid), NC_NOERR);
  char units[64] = {};
  size_t length = 0;
  ASSERT_EQ(nc_inq_attlen(ncid, varid, "units", &length), NC_NOERR);
  ASSERT_LT(length, sizeof units);
  ASSERT_EQ(nc_get_att_text(ncid, varid, "units", units), NC_NOERR);
  double first, last;
  size_t start = 0, end = kWindYears * 12 - 1;
  EXPECT_EQ(nc_get_var1_double(ncid, varid, &start, &first), NC_NOERR);
  EXPECT_EQ(nc_get_var1_double(ncid, varid, &end, &last), NC_NOERR);
  nc_close(ncid);
  EXPECT_STREQ(units, "hour since 1980-01-14 14:00:00");
  EXPECT_EQ(first, 17598.0);
  EXPECT_EQ(last, 113293.5);
}

// The anomaly's year positions: zeros before the file's first year, nothing after its last.
TEST_F(RealData, WindYearsBeforeTheFileHoldZerosAndNoneFollowIt) {
  auto r = harness::run(SEASLAB_EXE, {"-y", "81,81", "-m", "12,12", "-o", "y81.dat", "uwnd.nc"},
                        dir->path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<float> field = harness::read_floats(*dir / "y81.dat");
  ASSERT_EQ(field.size(), 180u * 360);
  int wrong = 0;
  for (int row = 0; row < 180; ++row)
    for (int col = 0; col < 360; ++col)
      wrong += src->ocean(col, row) ? !(std::fabs(field[row * 360 + col]) <= kPacking)
                                    : field[row * 360 + col] != kMissing;
  EXPECT_EQ(wrong, 0);
  r = harness::run(SEASLAB_EXE, {"-y", "93,93", "-m", "1,1", "-o", "y93.dat", "uwnd.nc"},
                   dir->path());
  EXPECT_EQ(r.status, 3) << r.err; // the library's "Index exceeds dimension bound"
}

// The El Nino of 1982-83: in December 1982 the zonal wind over 5 S-5 N, 170 W-120 W blew about
// 3.5 m/s more from the west than in an average December of 1982-1992. The ocean cells of that
// box on the 1x1 grid are rows 85-94 and columns 190-239 (centres 4.5 S-4.5 N, 169.5 W-120.5 W).
TEST_F(RealData, December1982HasTheElNinoWindAnomaly) {
  std::vector<float> wind = harness::read_floats(*dir / "wind.dat");
  ASSERT_EQ(wind.size(), static_cast<size_t>(kWindYears) * 12 * 180 * 360);
  const size_t december_1982 = 11; // the twelfth step of -y 82,92
  double seen = 0, want = 0;
  int cells = 0;
  for (int row = 85; row <= 94; ++row)
    for (int col = 190; col <= 239; ++col) {
      if (!src->ocean(col, row))
        continue;
      ++cells;
      seen += wind[(december_1982 * 180 + row) * 360 + col];
      want += src->wind_anomaly(82, 12, col, row);
    }
  ASSERT_GT(cells, 400); // open ocean nearly everywhere
  seen /= cells;
  want /= cells;
  EXPECT_NEAR(seen, want, kPacking);
  EXPECT_GT(seen, 2.5);
  EXPECT_LT(seen, 5.0);
}

// Values GrADS reports at points given by longitude and latitude, times 1000: GrADS prints
// about five digits, and a value of the packing grid times 1000 is close to an integer.
struct Probe {
  std::string ctl, var;
  double lon, lat;
  std::string when; // what "set" takes: "t 7", or "time 15dec1982"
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
              "'\n'set " + p.when + "'\n'd " + p.var +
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
    cases.push_back({{"sst.ctl", "sst", c.col + 0.5, c.row - 89.5, "t 1"}, c.col, c.row, 1});
    cases.push_back({{"sst.ctl", "sst", c.col + 0.5, c.row - 89.5, "t 7"}, c.col, c.row, 7});
    // By date, as a user finds it: the descriptor's time axis must carry the real years.
    cases.push_back(
        {{"wind.ctl", "uwnd", c.col + 0.5, c.row - 89.5, "time 15dec1982"}, c.col, c.row, 12, 82});
    cases.push_back(
        {{"wind.ctl", "uwnd", c.col + 0.5, c.row - 89.5, "time 15jun1992"}, c.col, c.row, 6, 92});
  }
  // The window from the date line counts longitudes west as negative: 150.5 W is column 209.
  cases.push_back({{"pacific.ctl", "sst", -150.5, 10.5, "t 3"}, 209, 100, 3});
  cases.push_back({{"pacific.ctl", "sst", -100.5, 40.5, "t 3"}, 259, 130, 3}); // Colorado
  cases.push_back({{"pacific.ctl", "sst", -120.5, -30.5, "t 3"}, 239, 59, 3}); // south-east Pacific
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

// make_sample on a wind file of its own making beside the real Levitus ocean: the years come
// from the TIME axis, which must be whole years of consecutive months from a January. The wind
// at step t is t + 1 everywhere, so with Y years month m's climatology is m + 1 + 6 (Y - 1) and
// year y's anomaly 12 y - 6 (Y - 1).
struct Axis {
  const char *what;
  const char *units; // nullptr: no units attribute
  std::vector<double> times;
  int first_year;       // 0: refused
  const char *refusal;  // what the refusal says
  const char *calendar; // nullptr: none
  bool missing_point;   // one point holds the missing value
};

std::vector<double> monthly(double first, double step, int count) {
  std::vector<double> times;
  for (int k = 0; k < count; ++k)
    times.push_back(first + step * k);
  return times;
}

void write_wind(const std::string &path, const Axis &axis) {
  int ncid, dims[3], time_var, wind_var;
  const size_t steps = axis.times.size();
  ASSERT_EQ(nc_create(path.c_str(), NC_CLOBBER, &ncid), NC_NOERR);
  ASSERT_EQ(nc_def_dim(ncid, "TIME", steps, &dims[0]), NC_NOERR);
  ASSERT_EQ(nc_def_dim(ncid, "FNOCY", 73, &dims[1]), NC_NOERR);
  ASSERT_EQ(nc_def_dim(ncid, "FNOCX", 144, &dims[2]), NC_NOERR);
  ASSERT_EQ(nc_def_var(ncid, "TIME", NC_DOUBLE, 1, dims, &time_var), NC_NOERR);
  if (axis.units) {
    ASSERT_EQ(nc_put_att_text(ncid, time_var, "units", std::strlen(axis.units), axis.units),
              NC_NOERR);
  }
  if (axis.calendar) {
    ASSERT_EQ(
        nc_put_att_text(ncid, time_var, "calendar", std::strlen(axis.calendar), axis.calendar),
        NC_NOERR);
  }
  ASSERT_EQ(nc_def_var(ncid, "UWND", NC_FLOAT, 3, dims, &wind_var), NC_NOERR);
  const float missing = -99.9f;
  ASSERT_EQ(nc_put_att_float(ncid, wind_var, "missing_value", NC_FLOAT, 1, &missing), NC_NOERR);
  ASSERT_EQ(nc_enddef(ncid), NC_NOERR);
  ASSERT_EQ(nc_put_var_double(ncid, time_var, axis.times.data()), NC_NOERR);
  std::vector<float> wind(steps * 73 * 144);
  for (size_t k = 0; k < wind.size(); ++k)
    wind[k] = static_cast<float>(k / (73 * 144) + 1);
  if (axis.missing_point)
    wind[wind.size() / 2] = missing;
  ASSERT_EQ(nc_put_var_float(ncid, wind_var, wind.data()), NC_NOERR);
  ASSERT_EQ(nc_close(ncid), NC_NOERR);
}

// Point 0 of a packed variable of the compact file at the given leading positions, unpacked.
double unpacked(int ncid, const char *name, std::vector<size_t> start) {
  int varid;
  EXPECT_EQ(nc_inq_varid(ncid, name, &varid), NC_NOERR) << name;
  float scale = 0, offset = 0;
  short value = 0;
  EXPECT_EQ(nc_get_att_float(ncid, varid, "scale_factor", &scale), NC_NOERR);
  EXPECT_EQ(nc_get_att_float(ncid, varid, "add_offset", &offset), NC_NOERR);
  start.push_back(0);
  EXPECT_EQ(nc_get_var1_short(ncid, varid, start.data(), &value), NC_NOERR);
  return value * static_cast<double>(scale) + offset;
}

TEST(MakeSample, TakesTheWindYearsFromTheTimeAxisAndRefusesAnAxisOfOtherThanWholeMonths) {
  const std::string levitus = kData + "/levitus_climatology.cdf";
  if (access(levitus.c_str(), R_OK) != 0)
    GTEST_SKIP() << "the ferret data sets are missing (apt-get install ferret-datasets)";
  const double month = 730.5; // hours: the mean month of the real file
  auto with = [](std::vector<double> times, size_t k, double value) {
    times[k] = value;
    return times;
  };
  const std::vector<double> mid_month_1988 = {15,  59,  75,  105, 135, 166,
                                              196, 227, 258, 288, 319, 349};
  const Axis axes[] = {
      {"the real file's units and steps, two years", "hour since 1980-01-14 14:00:00",
       monthly(17598, month, 24), 1982, "", nullptr, false},
      {"days, from a date of its own", "days since 1990-01-01", monthly(15, 30.436875, 24), 1990,
       "", nullptr, false},
      {"the first step exactly at midnight of January 1st", "hours since 1989-12-31 23:00:00",
       with(monthly(361, month, 12), 0, 1), 1990, "", nullptr, false},
      {"the first step half an hour before, in December", "hours since 1989-12-31 23:00:00",
       with(monthly(361, month, 12), 0, 0.5), 0, "first step falls in 1989-12", nullptr, false},
      {"February 29th of a leap year", "days since 1988-01-01", mid_month_1988, 1988, "", nullptr,
       false},
      {"February 29th of 2000, a leap year by the 400-year rule", "days since 2000-01-01",
       mid_month_1988, 2000, "", "standard", false},
      {"day 59 of 1989 is March 1st: no February", "days since 1989-01-01", mid_month_1988, 0,
       "step 2 falls in 1989-03", nullptr, false},
      {"a month left out", "hour since 1980-01-14 14:00:00",
       with(monthly(17598, month, 24), 5, 17598 + 6 * month), 0, "step 6 falls in 1982-07", nullptr,
       false},
      {"starting in February", "days since 1990-02-01", monthly(14, 30.436875, 24), 0,
       "first step falls in 1990-02", nullptr, false},
      {"a year and a half", "hour since 1980-01-14 14:00:00", monthly(17598, month, 18), 0,
       "18 steps are not whole years", nullptr, false},
      {"months are not of one length", "months since 1990-01-01", monthly(0.5, 1, 12), 0,
       "units \"months since 1990-01-01\"", nullptr, false},
      {"no units", nullptr, monthly(17598, month, 12), 0, "no units", nullptr, false},
      {"before the anomaly's first year, 1945", "days since 1940-01-01", monthly(15, 30.436875, 12),
       0, "years 1940 to 1940", nullptr, false},
      {"a calendar without leap days", "days since 1990-01-01", monthly(15, 30.416667, 12), 0,
       "calendar \"noleap\"", "noleap", false},
      {"a missing point", "days since 1990-01-01", monthly(15, 30.436875, 12), 0,
       "UWND holds a missing", nullptr, true},
  };
  for (const Axis &axis : axes) {
    SCOPED_TRACE(axis.what);
    harness::TempDir data;
    ASSERT_EQ(symlink(levitus.c_str(), (data / "levitus_climatology.cdf").c_str()), 0);
    write_wind(data / "monthly_navy_winds.cdf", axis);
    auto r = harness::run(MAKE_SAMPLE_EXE, {"-d", data.path(), "uwnd", "uwnd.nc"}, data.path());
    if (axis.first_year == 0) {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(r.err.rfind("make_sample: ", 0), 0u) << r.err;
      EXPECT_NE(r.err.find(axis.refusal), std::string::npos) << r.err;
      EXPECT_FALSE(harness::exists(data / "uwnd.nc"));
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    const int years = static_cast<int>(axis.times.size() / 12);
    const size_t position = axis.first_year - 1945;
    int ncid, varid, dims[3];
    size_t length = 0;
    ASSERT_EQ(nc_open((data / "uwnd.nc").c_str(), NC_NOWRITE, &ncid), NC_NOERR);
    ASSERT_EQ(nc_inq_varid(ncid, "anom", &varid), NC_NOERR);
    ASSERT_EQ(nc_inq_vardimid(ncid, varid, dims), NC_NOERR);
    ASSERT_EQ(nc_inq_dimlen(ncid, dims[0], &length), NC_NOERR);
    EXPECT_EQ(length, position + years);
    for (size_t m : {0, 11}) {
      EXPECT_NEAR(unpacked(ncid, "clm", {m}), m + 1 + 6.0 * (years - 1), kPacking);
      EXPECT_NEAR(unpacked(ncid, "anom", {position - 1, m}), 0, kPacking);
      for (int y = 0; y < years; ++y)
        EXPECT_NEAR(unpacked(ncid, "anom", {position + y, m}), 12.0 * y - 6.0 * (years - 1),
                    kPacking);
    }
    nc_close(ncid);
  }
}

} // namespace
