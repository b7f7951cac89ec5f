// The full field (-f): climatology plus anomaly of each month and year, in every output,
// against the fixture's own values added here and against CDO's ymonadd of the program's
// climatology and anomaly files.
#include "e2e.h"

#include <gtest/gtest.h>
#include <netcdf.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

using e2e::Grid;
using e2e::Workspace;
using fixture::CompactFile;

namespace {

bool missing(float v) { return std::bit_cast<std::uint32_t>(v) == e2e::kMissingBits; }

// Each field unpacked on its own (two float roundings each), then one float addition;
// missing where either is.
Grid full_grid(const CompactFile &f, int month, int year) {
  const Grid climatology = e2e::expected_grid(f, month, 0);
  Grid sum = e2e::expected_grid(f, month, year);
  for (size_t k = 0; k < sum.size(); ++k) {
    volatile float added = climatology[k] + sum[k];
    sum[k] = missing(climatology[k]) || missing(sum[k]) ? e2e::kMissing : added;
  }
  return sum;
}

// Anomalies of their own packing, so that a sum that took either pair for both would differ.
CompactFile full_fixture() {
  CompactFile f = fixture::standard_file(fixture::kOceanPoints, 3);
  f.clm.scale = 0.01f;
  f.clm.offset = 15.0f;
  f.anom.scale = 0.001f;
  f.anom.offset = -0.5f;
  return f;
}

std::vector<float> netcdf_floats(const std::string &path, const std::string &name,
                                 std::string *long_name = nullptr,
                                 std::vector<double> *times = nullptr) {
  int ncid, varid, ndims, dims[NC_MAX_VAR_DIMS];
  EXPECT_EQ(nc_open(path.c_str(), NC_NOWRITE, &ncid), NC_NOERR) << path;
  EXPECT_EQ(nc_inq_varid(ncid, name.c_str(), &varid), NC_NOERR) << path << " " << name;
  nc_inq_varndims(ncid, varid, &ndims);
  nc_inq_vardimid(ncid, varid, dims);
  size_t total = 1, length;
  for (int d = 0; d < ndims; ++d) {
    nc_inq_dimlen(ncid, dims[d], &length);
    total *= length;
  }
  std::vector<float> values(total);
  EXPECT_EQ(nc_get_var_float(ncid, varid, values.data()), NC_NOERR);
  if (long_name != nullptr) {
    size_t n = 0;
    *long_name = "(none)";
    if (nc_inq_attlen(ncid, varid, "long_name", &n) == NC_NOERR) {
      long_name->assign(n, '\0');
      nc_get_att_text(ncid, varid, "long_name", long_name->data());
    }
  }
  if (times != nullptr) {
    int time_id;
    size_t steps = 0;
    EXPECT_EQ(nc_inq_varid(ncid, "time", &time_id), NC_NOERR);
    nc_inq_dimlen(ncid, dims[0], &steps);
    times->resize(steps);
    nc_get_var_double(ncid, time_id, times->data());
  }
  nc_close(ncid);
  return values;
}

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One run of the table: its window options and its years and months.
struct FullRun {
  std::string title;
  std::vector<std::string> options;
  int y1, y2, m1, m2;
  int i1, i2, idel, j1, j2, jdel; // the window, 1-based, as the options select it
  bool swap;
};

void PrintTo(const FullRun &run, std::ostream *os) { *os << run.title; }

const FullRun kRuns[] = {
    {"whole grid, whole years", {"-y", "45,46"}, 45, 46, 1, 12, 1, 360, 1, 1, 180, 1, false},
    {"a season of the last year",
     {"-m", "6,8", "-y", "47,47"},
     47,
     47,
     6,
     8,
     1,
     360,
     1,
     1,
     180,
     1,
     false},
    // -B 190,240,-5,5: Nino-3.4, columns 191..240 and rows 86..95 of the grid from Greenwich.
    {"Nino-3.4",
     {"-B", "190,240,-5,5", "-y", "45,47", "-m", "12,12"},
     45,
     47,
     12,
     12,
     191,
     240,
     1,
     86,
     95,
     1,
     false},
    // -X -179,-70,2: columns 1..110 step 2 of the swapped grid; -Y -59,60,3: rows 31..150.
    {"a swapped, strided window",
     {"-X", "-179,-70,2", "-Y", "-59,60,3", "-m", "11,12", "-y", "47,47"},
     47,
     47,
     11,
     12,
     1,
     110,
     2,
     31,
     150,
     3,
     true},
};

// The windows of every field of the run, in the data file's order.
std::vector<float> expected_fields(const CompactFile &f, const FullRun &run) {
  std::vector<float> all;
  for (int y = run.y1; y <= run.y2; ++y)
    for (int m = run.m1; m <= run.m2; ++m) {
      Grid g = full_grid(f, m, y);
      if (run.swap)
        g = e2e::swapped(g);
      e2e::append(all, e2e::window(g, run.i1, run.i2, run.idel, run.j1, run.j2, run.jdel));
    }
  return all;
}

class FullField : public testing::TestWithParam<FullRun> {};

// The pair, its ASCII form and the netCDF file hold the same sums, each its own way.
TEST_P(FullField, EveryOutputHoldsClimatologyPlusAnomaly) {
  const FullRun &run = GetParam();
  Workspace ws;
  const CompactFile f = full_fixture();
  ws.write("sst.nc", f);
  const std::vector<float> want = expected_fields(f, run);

  auto pair = ws.run(with(run.options, {"-f", "-o", "full.dat", "sst.nc"}));
  ASSERT_EQ(pair.status, 0) << pair.err;
  EXPECT_EQ(pair.err, "");
  EXPECT_TRUE(e2e::same_bits(ws.floats("full.dat"), want));
  // The descriptor is the anomalies' own: the same years and months.
  auto anomalies = ws.run(with(run.options, {"-o", "anom.dat", "sst.nc"}));
  ASSERT_EQ(anomalies.status, 0) << anomalies.err;
  std::string ctl = ws.text("full.ctl"), anom_ctl = ws.text("anom.ctl");
  EXPECT_EQ(ctl.substr(ctl.find("TITLE")), anom_ctl.substr(anom_ctl.find("TITLE")));
  EXPECT_FALSE(e2e::same_bits(ws.floats("anom.dat"), want));

  auto ascii = ws.run(with(run.options, {"-f", "-a", "-o", "full.txt", "sst.nc"}));
  ASSERT_EQ(ascii.status, 0) << ascii.err;
  std::string lines;
  char line[32];
  for (float v : want) {
    std::snprintf(line, sizeof line, "%10.3e\n", static_cast<double>(v));
    lines += line;
  }
  EXPECT_EQ(ws.text("full.txt"), lines);

  auto netcdf = ws.run(with(run.options, {"-f", "-n", "full.nc", "sst.nc"}));
  ASSERT_EQ(netcdf.status, 0) << netcdf.err;
  auto anom_nc = ws.run(with(run.options, {"-n", "anom.nc", "sst.nc"}));
  ASSERT_EQ(anom_nc.status, 0) << anom_nc.err;
  std::string long_name, anom_long_name;
  std::vector<double> times, anom_times;
  EXPECT_TRUE(e2e::same_bits(netcdf_floats(ws / "full.nc", "sst", &long_name, &times), want));
  netcdf_floats(ws / "anom.nc", "sst", &anom_long_name, &anom_times);
  EXPECT_EQ(long_name, "sst, climatology plus anomaly");
  EXPECT_NE(long_name, anom_long_name);
  EXPECT_EQ(times, anom_times); // the anomalies' time axis
}

INSTANTIATE_TEST_SUITE_P(Table, FullField, testing::ValuesIn(kRuns),
                         [](const testing::TestParamInfo<FullRun> &info) {
                           return "Run" + std::to_string(info.index);
                         });

// A cell missing in either field is missing in the sum: a stored value that unpacks to
// -1.E10 (-10000 x 1e6) in the climatology at one point, in the anomaly at another.
TEST(FullFieldMissing, WhereEitherFieldIsMissing) {
  Workspace ws;
  CompactFile f = full_fixture();
  f.clm.scale = f.anom.scale = 1.0e6f;
  f.clm.offset = f.anom.offset = 0.0f;
  const int month = 3, year = 46;
  f.clm.values[static_cast<size_t>(month - 1) * f.points + 0] = -10000;
  f.anom.values[(static_cast<size_t>(year - 45) * f.months + (month - 1)) * f.points + 1] = -10000;
  ws.write("sst.nc", f);
  auto r = ws.run({"-f", "-m", "3,3", "-y", "46,46", "sst.nc"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<float> got = ws.floats();
  ASSERT_EQ(got.size(), 360u * 180);
  for (int k : {0, 1}) {
    const int cell = (f.lat.values[k] - 1) * 360 + (f.lon.values[k] - 1);
    EXPECT_TRUE(missing(got[static_cast<size_t>(cell)])) << k;
  }
  EXPECT_TRUE(e2e::same_bits(got, full_grid(f, month, year)));
}

// The input's long_name names the sum, as its own; the units are the climatology's.
TEST(FullFieldNetcdf, LongNameOfItsOwnAndTheClimatologysUnits) {
  Workspace ws;
  CompactFile f = full_fixture();
  f.clm.text_attributes = {{"long_name", "ZONAL WIND"}, {"units", "m/s"}};
  f.anom.text_attributes = {{"long_name", "ZONAL WIND ANOMALY"}, {"units", "m/s"}};
  ws.write("uwnd.nc", f);
  auto r = ws.run({"-f", "-y", "45,45", "-m", "1,1", "-n", "full.nc", "uwnd.nc"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string long_name;
  netcdf_floats(ws / "full.nc", "uwnd", &long_name);
  EXPECT_EQ(long_name, "ZONAL WIND, climatology plus anomaly");
  int ncid, varid;
  ASSERT_EQ(nc_open((ws / "full.nc").c_str(), NC_NOWRITE, &ncid), NC_NOERR);
  ASSERT_EQ(nc_inq_varid(ncid, "uwnd", &varid), NC_NOERR);
  char units[16] = {};
  EXPECT_EQ(nc_get_att_text(ncid, varid, "units", units), NC_NOERR);
  EXPECT_STREQ(units, "m/s");
  EXPECT_NE(nc_inq_att(ncid, varid, "cell_methods", nullptr, nullptr), NC_NOERR);
  nc_close(ncid);
}

// The sum's long_name is the climatology's, without the blanks that pad Fortran's text, and
// the variable's where that leaves nothing.
TEST(FullFieldNetcdf, LongNameOfTheSum) {
  const std::string kSuffix = ", climatology plus anomaly";
  struct Case {
    const char *what;
    bool named;
    std::string long_name, want;
  } cases[] = {
      {"the climatology's", true, "ZONAL WIND", "ZONAL WIND" + kSuffix},
      {"padded with blanks", true, "ZONAL WIND      ", "ZONAL WIND" + kSuffix},
      {"a tab and blanks", true, "ZONAL WIND\t  ", "ZONAL WIND" + kSuffix},
      {"empty", true, "", "uwnd" + kSuffix},
      {"blanks only", true, "    ", "uwnd" + kSuffix},
      {"none", false, "", "uwnd" + kSuffix},
  };
  for (const Case &c : cases) {
    Workspace ws;
    CompactFile f = full_fixture();
    if (c.named)
      f.clm.text_attributes = {{"long_name", c.long_name}};
    f.anom.text_attributes = {{"long_name", "ZONAL WIND ANOMALY"}};
    ws.write("uwnd.nc", f);
    auto r = ws.run({"-f", "-y", "45,45", "-m", "1,1", "-n", "full.nc", "uwnd.nc"});
    ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
    std::string long_name;
    netcdf_floats(ws / "full.nc", "uwnd", &long_name);
    EXPECT_EQ(long_name, c.want) << c.what;
  }
}

// Verbose, each field shows its two reads: the climatology's (year 0), then the anomaly's.
TEST(FullFieldEcho, TwoReadsAField) {
  Workspace ws;
  ws.write("sst.nc", full_fixture());
  auto r = ws.run({"-v", "-f", "-m", "3,4", "-y", "46,46", "sst.nc"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("            SWAP mode: 0 \n      FULL FIELD mode: 1 \n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.substr(r.out.find(" [] reading")),
            " [] reading sst.nc for 3/0\n [] reading sst.nc for 3/46\n"
            " [] reading sst.nc for 4/0\n [] reading sst.nc for 4/46\n");
}

// CDO's ymonadd of the program's anomalies and climatology gives the full field, bit for bit.
TEST(FullFieldCdo, EqualsYmonaddOfTheAnomaliesAndTheClimatology) {
  if (harness::on_path("cdo").empty())
    GTEST_SKIP() << "cdo is not installed (script/bootstrap installs it)";
  Workspace ws;
  CompactFile f = full_fixture();
  ws.write("sst.nc", f);
  CompactFile b = full_fixture();
  b.clm.scale = 0.02f;
  b.anom.offset = 0.25f;
  ws.write("air.nc", b);
  for (const std::vector<std::string> &window :
       {std::vector<std::string>{}, std::vector<std::string>{"-B", "120,290,-30,30,2"}}) {
    SCOPED_TRACE(window.empty() ? "whole grid" : window[1]);
    for (const auto &args :
         {with(window, {"-n", "clm.nc", "sst.nc", "air.nc"}),
          with(window, {"-y", "45,47", "-n", "anom.nc", "sst.nc", "air.nc"}),
          with(window, {"-f", "-y", "45,47", "-n", "full.nc", "sst.nc", "air.nc"})}) {
      auto r = ws.run(args);
      ASSERT_EQ(r.status, 0) << r.err;
    }
    auto cdo = harness::run(harness::on_path("cdo"),
                            {"-s", "ymonadd", "anom.nc", "clm.nc", "sum.nc"}, ws.dir.path());
    ASSERT_EQ(cdo.status, 0) << cdo.err;
    for (const char *name : {"sst", "air"}) {
      const std::vector<float> sum = netcdf_floats(ws / "sum.nc", name);
      EXPECT_TRUE(e2e::same_bits(netcdf_floats(ws / "full.nc", name), sum)) << name;
      EXPECT_FALSE(e2e::same_bits(netcdf_floats(ws / "anom.nc", name), sum)) << name;
    }
    for (const char *file : {"clm.nc", "anom.nc", "full.nc", "sum.nc"})
      ASSERT_EQ(std::remove((ws / file).c_str()), 0);
  }
}

} // namespace
