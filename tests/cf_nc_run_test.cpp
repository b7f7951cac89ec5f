// The netCDF output (-n): read back through netCDF-C, xarray, CDO and GrADS, and compared
// with the fixture's own values, the GrADS data file of the same options, and dates counted
// here day by day.
#include "e2e.h"

#include <gtest/gtest.h>
#include <netcdf.h>
#include <netcdf_filter.h>
#include <netcdf_meta.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

using e2e::Workspace;
using fixture::CompactFile;
using harness::on_path;

namespace {

// Without HDF5 the library writes 64-bit-offset classic files, uncompressed.
#if defined(NC_HAS_HDF5) && NC_HAS_HDF5
constexpr bool kNetcdf4 = true;
#else
constexpr bool kNetcdf4 = false;
#endif

const std::string kPython = "/usr/bin/python3";
const std::string kFerretWinds = "/usr/share/ferret-vis/data/monthly_navy_winds.cdf";
// Debian's ferret-vis: the program, and the settings it needs, for a POSIX shell.
const std::string kFerret = "/usr/bin/ferret_c";
const std::string kFerretPaths = "/usr/share/ferret-vis/bin/ferret_paths";

// Days from the first of January of `origin` in the proleptic Gregorian calendar (year 0 is
// a leap year), counted a year and a month at a time.
long days_since(int origin, int year, int month, int day) {
  auto leap = [](int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
  const int lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  long days = 0;
  for (int y = origin; y < year; ++y)
    days += leap(y) ? 366 : 365;
  for (int m = 1; m < month; ++m)
    days += lengths[m - 1] + (m == 2 && leap(year) ? 1 : 0);
  return days + day - 1;
}

std::string two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// One run of the table: its options, what the axes must be, and the steps (year, month).
struct CfRun {
  std::string title;
  std::vector<std::string> options;
  int years_in_files; // anomaly years in the fixture (0: climatology only)
  double lon0, dlon;
  int nx;
  double lat0, dlat;
  int ny;
  std::vector<std::pair<int, int>> steps; // (two-digit year or 0, month), in file order
  int i1, idel, j1, jdel;                 // the window, 1-based, for the expected values
  bool swap;
};

void PrintTo(const CfRun &run, std::ostream *os) { *os << run.title; }

std::vector<std::pair<int, int>> steps(int y1, int y2, int m1, int m2) {
  std::vector<std::pair<int, int>> s;
  for (int y = y1; y <= y2; ++y)
    for (int m = m1; m <= m2; ++m)
      s.push_back({y, m});
  return s;
}

const std::vector<CfRun> &runs() {
  static const std::vector<CfRun> table = {
      {"whole years",
       {"-y", "45,46"},
       2,
       0.5,
       1,
       360,
       -89.5,
       1,
       180,
       steps(45, 46, 1, 12),
       1,
       1,
       1,
       1,
       false},
      {"one month over years",
       {"-m", "6,6", "-y", "45,47"},
       3,
       0.5,
       1,
       360,
       -89.5,
       1,
       180,
       steps(45, 47, 6, 6),
       1,
       1,
       1,
       1,
       false},
      {"a season over years",
       {"-m", "6,8", "-y", "45,47"},
       3,
       0.5,
       1,
       360,
       -89.5,
       1,
       180,
       steps(45, 47, 6, 8),
       1,
       1,
       1,
       1,
       false},
      {"climatology", {}, 0, 0.5, 1, 360, -89.5, 1, 180, steps(0, 0, 1, 12), 1, 1, 1, 1, false},
      // -X -179,-70,2: columns 1..110 step 2 of the swapped grid, from 179.5 W;
      // -Y -59,60,3: rows 31..150 step 3, from 59.5 S.
      {"a swapped, strided window",
       {"-X", "-179,-70,2", "-Y", "-59,60,3", "-m", "11,12", "-y", "46,46"},
       2,
       -179.5,
       2,
       55,
       -59.5,
       3,
       40,
       steps(46, 46, 11, 12),
       1,
       2,
       31,
       3,
       true},
      // -s -i 181,360,7: from Greenwich on the swapped grid; -j 1,180,180: one row.
      {"one row, every seventh column from Greenwich, swapped",
       {"-s", "-i", "181,360,7", "-j", "1,180,180", "-m", "2,3"},
       0,
       0.5,
       7,
       26,
       -89.5,
       180,
       1,
       steps(0, 0, 2, 3),
       181,
       7,
       1,
       180,
       true},
  };
  return table;
}

// A climatology's months stand in year 0, the anomalies in their years.
std::string date_of(const std::pair<int, int> &step) {
  return (step.first == 0 ? std::string("0000") : std::to_string(1900 + step.first)) + "-" +
         two(step.second) + "-15";
}

std::string joined(const std::vector<std::string> &words, const std::string &between) {
  std::string text;
  for (size_t k = 0; k < words.size(); ++k)
    text += (k ? between : "") + words[k];
  return text;
}

std::string axis_arg(double first, double step, int count) {
  std::ostringstream s;
  s << first << "," << step << "," << count;
  return s.str();
}

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string text_attribute(int ncid, int varid, const char *name) {
  size_t length = 0;
  if (nc_inq_attlen(ncid, varid, name, &length) != NC_NOERR)
    return "(none)";
  std::string value(length, '\0');
  nc_get_att_text(ncid, varid, name, value.data());
  return value;
}

std::vector<double> doubles(int ncid, const char *name) {
  int varid, ndims, dims[NC_MAX_VAR_DIMS];
  size_t total = 1, length;
  EXPECT_EQ(nc_inq_varid(ncid, name, &varid), NC_NOERR) << name;
  nc_inq_varndims(ncid, varid, &ndims);
  nc_inq_vardimid(ncid, varid, dims);
  for (int d = 0; d < ndims; ++d) {
    nc_inq_dimlen(ncid, dims[d], &length);
    total *= length;
  }
  std::vector<double> v(total);
  EXPECT_EQ(nc_get_var_double(ncid, varid, v.data()), NC_NOERR) << name;
  return v;
}

// Two compact inputs with the standard layout, the second scaled differently.
void write_inputs(const Workspace &ws, int years) {
  CompactFile a = fixture::standard_file(fixture::kOceanPoints, years);
  CompactFile b = fixture::standard_file(fixture::kOceanPoints, years);
  b.clm.scale = b.anom.scale = 0.02f;
  ws.write("sst.nc", a);
  ws.write("air_t.nc", b);
}

class CfRuns : public testing::TestWithParam<CfRun> {};

TEST_P(CfRuns, HoldTheDataFilesFloatsOnTheDescriptorsAxesAtTheRightDates) {
  const CfRun &run = GetParam();
  Workspace ws;
  write_inputs(ws, run.years_in_files);
  auto pair = ws.run(with(run.options, {"-o", "pair.dat", "sst.nc", "air_t.nc"}));
  ASSERT_EQ(pair.status, 0) << pair.err;
  auto r = ws.run(with(run.options, {"-n", "out.nc", "sst.nc", "air_t.nc"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // No data file, no descriptor, no temporary left: the inputs, the pair and FILE.
  EXPECT_EQ(harness::list_dir(ws.dir.path()),
            (std::vector<std::string>{"air_t.nc", "out.nc", "pair.ctl", "pair.dat", "sst.nc"}));

  // Shuffle and deflate are HDF5's own filters: every reader below decodes with no plugin.
  ASSERT_EQ(mkdir((ws / "no-plugins").c_str(), 0755), 0);
  ASSERT_EQ(setenv("HDF5_PLUGIN_PATH", (ws / "no-plugins").c_str(), 1), 0);

  int ncid, format;
  ASSERT_EQ(nc_open((ws / "out.nc").c_str(), NC_NOWRITE, &ncid), NC_NOERR);
  ASSERT_EQ(nc_inq_format(ncid, &format), NC_NOERR);
  EXPECT_EQ(format, kNetcdf4 ? NC_FORMAT_NETCDF4_CLASSIC : NC_FORMAT_64BIT_OFFSET);

  // The time axis: the 15th of every month written, bounded by the month.
  const bool climatology = run.steps.front().first == 0;
  std::vector<double> times = doubles(ncid, "time");
  std::vector<double> bounds = doubles(ncid, climatology ? "climatology_bnds" : "time_bnds");
  ASSERT_EQ(times.size(), run.steps.size());
  const int origin = climatology ? 0 : 1900;
  for (size_t t = 0; t < times.size(); ++t) {
    auto [yy, month] = run.steps[t];
    int year = climatology ? 0 : 1900 + yy;
    EXPECT_EQ(times[t], days_since(origin, year, month, 15)) << date_of(run.steps[t]);
    EXPECT_EQ(bounds[2 * t], days_since(origin, year, month, 1));
    EXPECT_EQ(bounds[2 * t + 1], month == 12 ? days_since(origin, year + 1, 1, 1)
                                             : days_since(origin, year, month + 1, 1));
  }
  int time_id;
  ASSERT_EQ(nc_inq_varid(ncid, "time", &time_id), NC_NOERR);
  EXPECT_EQ(text_attribute(ncid, time_id, "units"),
            climatology ? "days since 0000-01-01 00:00:00" : "days since 1900-01-01 00:00:00");
  EXPECT_EQ(text_attribute(ncid, time_id, "calendar"),
            climatology ? "proleptic_gregorian" : "standard");
  EXPECT_EQ(text_attribute(ncid, time_id, "climatology"),
            climatology ? "climatology_bnds" : "(none)");
  EXPECT_EQ(text_attribute(ncid, time_id, "bounds"), climatology ? "(none)" : "time_bnds");

  std::vector<double> lon = doubles(ncid, "lon"), lat = doubles(ncid, "lat");
  ASSERT_EQ(lon.size(), static_cast<size_t>(run.nx));
  ASSERT_EQ(lat.size(), static_cast<size_t>(run.ny));
  for (int k = 0; k < run.nx; ++k)
    EXPECT_EQ(lon[k], run.lon0 + k * run.dlon);
  for (int k = 0; k < run.ny; ++k)
    EXPECT_EQ(lat[k], run.lat0 + k * run.dlat);

  // Every field, bit for bit: the fixture's values and the data file's alike.
  std::vector<float> data = ws.floats("pair.dat");
  const size_t field = static_cast<size_t>(run.nx) * run.ny;
  ASSERT_EQ(data.size(), field * 2 * run.steps.size());
  const char *names[2] = {"sst", "airt"};
  CompactFile inputs[2] = {fixture::standard_file(fixture::kOceanPoints, run.years_in_files),
                           fixture::standard_file(fixture::kOceanPoints, run.years_in_files)};
  inputs[1].clm.scale = inputs[1].anom.scale = 0.02f;
  for (int v = 0; v < 2; ++v) {
    int varid, shuffle, deflate, level, storage;
    size_t chunk[3];
    ASSERT_EQ(nc_inq_varid(ncid, names[v], &varid), NC_NOERR);
    if (kNetcdf4) {
      // One field per chunk, deflated at level 2 after the shuffle.
      ASSERT_EQ(nc_inq_var_deflate(ncid, varid, &shuffle, &deflate, &level), NC_NOERR);
      EXPECT_EQ(std::vector<int>({shuffle, deflate, level}), std::vector<int>({1, 1, 2}));
      ASSERT_EQ(nc_inq_var_chunking(ncid, varid, &storage, chunk), NC_NOERR);
      EXPECT_EQ(storage, NC_CHUNKED);
      EXPECT_EQ(std::vector<size_t>(chunk, chunk + 3),
                (std::vector<size_t>{size_t{1}, static_cast<size_t>(run.ny),
                                     static_cast<size_t>(run.nx)}));
      // Nothing else in the pipeline: no checksum, the shuffle then the deflate and no other
      // filter.
      int fletcher32 = -1;
      ASSERT_EQ(nc_inq_var_fletcher32(ncid, varid, &fletcher32), NC_NOERR);
      EXPECT_EQ(fletcher32, NC_NOCHECKSUM);
      size_t nfilters = 0;
      ASSERT_EQ(nc_inq_var_filter_ids(ncid, varid, &nfilters, nullptr), NC_NOERR);
      std::vector<unsigned> filters(nfilters);
      ASSERT_EQ(nc_inq_var_filter_ids(ncid, varid, &nfilters, filters.data()), NC_NOERR);
      EXPECT_EQ(filters, (std::vector<unsigned>{H5Z_FILTER_SHUFFLE, H5Z_FILTER_DEFLATE}));
    }
    float fill;
    ASSERT_EQ(nc_get_att_float(ncid, varid, "_FillValue", &fill), NC_NOERR);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(fill), e2e::kMissingBits);
    float missing;
    ASSERT_EQ(nc_get_att_float(ncid, varid, "missing_value", &missing), NC_NOERR);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(missing), e2e::kMissingBits);
    // A climatology is the mean of each month over the years it was made from.
    EXPECT_EQ(text_attribute(ncid, varid, "cell_methods"),
              climatology ? "time: mean within years time: mean over years" : "(none)");
    for (size_t t = 0; t < run.steps.size(); ++t) {
      std::vector<float> got(field);
      size_t start[3] = {t, 0, 0},
             count[3] = {1, static_cast<size_t>(run.ny), static_cast<size_t>(run.nx)};
      ASSERT_EQ(nc_get_vara_float(ncid, varid, start, count, got.data()), NC_NOERR);
      std::vector<float> in_pair(data.begin() + (2 * t + v) * field,
                                 data.begin() + (2 * t + v + 1) * field);
      e2e::Grid grid = e2e::expected_grid(inputs[v], run.steps[t].second, run.steps[t].first);
      if (run.swap)
        grid = e2e::swapped(grid);
      std::vector<float> want =
          e2e::window(grid, run.i1, run.i1 + (run.nx - 1) * run.idel, run.idel, run.j1,
                      run.j1 + (run.ny - 1) * run.jdel, run.jdel);
      EXPECT_TRUE(e2e::same_bits(got, want)) << names[v] << " step " << t;
      EXPECT_TRUE(e2e::same_bits(got, in_pair)) << names[v] << " step " << t;
    }
  }
  nc_close(ncid);

  // xarray, with CF decoding, sees the same.
  std::vector<std::string> dates;
  for (const auto &s : run.steps)
    dates.push_back(date_of(s));
  auto py = harness::run(kPython,
                         {std::string(CF_CHECK_PY), "fields", ws / "out.nc", ws / "pair.dat",
                          std::endian::native == std::endian::big ? "big" : "little", "sst,airt",
                          joined(dates, ","), axis_arg(run.lon0, run.dlon, run.nx),
                          axis_arg(run.lat0, run.dlat, run.ny)},
                         ws.dir.path());
  if (py.status == 77)
    GTEST_SKIP() << py.out;
  EXPECT_EQ(py.status, 0) << py.out << py.err;

  // CDO dates the steps alike.
  if (on_path("cdo").empty())
    GTEST_SKIP() << "cdo is not installed (script/bootstrap installs it)";
  auto cdo = harness::run(on_path("cdo"), {"-s", "showdate", "out.nc"}, ws.dir.path());
  ASSERT_EQ(cdo.status, 0) << cdo.err;
  std::istringstream words(cdo.out);
  std::vector<std::string> shown{std::istream_iterator<std::string>(words), {}};
  EXPECT_EQ(shown, dates);
  // CDO's names of the variables, and its grid description: a file of "key = value" lines.
  auto names_seen = harness::run(on_path("cdo"), {"-s", "showname", "out.nc"}, ws.dir.path());
  ASSERT_EQ(names_seen.status, 0) << names_seen.err;
  std::istringstream name_words(names_seen.out);
  EXPECT_EQ(std::vector<std::string>(std::istream_iterator<std::string>(name_words), {}),
            (std::vector<std::string>{"sst", "airt"}))
      << names_seen.out;
  auto grid = harness::run(on_path("cdo"), {"-s", "griddes", "out.nc"}, ws.dir.path());
  ASSERT_EQ(grid.status, 0) << grid.err;
  std::map<std::string, std::string> description;
  std::istringstream grid_lines(grid.out);
  for (std::string line; std::getline(grid_lines, line);) {
    size_t equals = line.find('=');
    if (line.empty() || line[0] == '#' || equals == std::string::npos)
      continue;
    std::istringstream key(line.substr(0, equals)), value(line.substr(equals + 1));
    std::string k, v;
    if (key >> k && value >> v)
      description.emplace(k, v); // the first grid's, the one both variables are on
  }
  EXPECT_EQ(description["gridsize"], std::to_string(field)) << grid.out;
  EXPECT_EQ(description["xsize"], std::to_string(run.nx)) << grid.out;
  EXPECT_EQ(description["ysize"], std::to_string(run.ny)) << grid.out;
}

INSTANTIATE_TEST_SUITE_P(Table, CfRuns, testing::ValuesIn(runs()),
                         [](const testing::TestParamInfo<CfRun> &info) {
                           std::string name;
                           for (char c : info.param.title)
                             if (std::isalnum(static_cast<unsigned char>(c)))
                               name += c;
                           return name;
                         });

// GrADS opens the file with sdfopen and finds the pair's values at the pair's places. Its
// time axis must be linear there: whole years, a climatology.
TEST(CfGrads, SdfopenSeesThePairsValuesAndDates) {
  if (on_path("grads").empty())
    GTEST_SKIP() << "grads is not installed (script/bootstrap installs it)";
  struct Probe {
    const char *var;
    int x, y, t;
    const char *date;
  };
  struct Case {
    std::vector<std::string> options;
    int years_in_files;
    std::vector<Probe> probes;
  } cases[] = {
      // 40 x 30 points, whole years 1945-1946.
      {{"-X", "-60,59,3", "-Y", "-30,29,2", "-y", "45,46"},
       2,
       {{"sst", 1, 1, 1, "15JAN1945"},
        {"airt", 40, 30, 24, "15DEC1946"},
        {"sst", 17, 12, 14, "15FEB1946"},
        {"airt", 33, 7, 7, "15JUL1945"}}},
      // The same window of the climatology. GrADS has no year 0 and shows its months in
      // year 1.
      {{"-X", "-60,59,3", "-Y", "-30,29,2"},
       0,
       {{"sst", 5, 9, 1, "15JAN0001"},
        {"airt", 21, 15, 12, "15DEC0001"},
        {"sst", 38, 2, 6, "15JUN0001"}}},
  };
  for (const Case &c : cases) {
    Workspace ws;
    write_inputs(ws, c.years_in_files);
    ASSERT_EQ(ws.run(with(c.options, {"-o", "pair.dat", "sst.nc", "air_t.nc"})).status, 0);
    ASSERT_EQ(ws.run(with(c.options, {"-n", "out.nc", "sst.nc", "air_t.nc"})).status, 0);
    std::string script = "function main(args)\n'sdfopen out.nc'\n";
    for (const Probe &p : c.probes)
      script += "'set x " + std::to_string(p.x) + "'\n'set y " + std::to_string(p.y) +
                "'\n'set t " + std::to_string(p.t) + "'\n'q time'\nq = result\n'd " + p.var +
                "'\nv = result\nsay 'PROBE ' subwrd(q,3) ' ' subwrd(v,4)\n";
    script += "'quit'\n";
    std::ofstream(ws / "probe.gs") << script;
    auto r = harness::run(on_path("grads"), {"-blc", "run probe.gs"}, ws.dir.path());
    std::vector<float> data = ws.floats("pair.dat");
    std::istringstream lines(r.out);
    std::string line;
    size_t n = 0;
    while (std::getline(lines, line)) {
      if (line.rfind("PROBE ", 0) != 0)
        continue;
      ASSERT_LT(n, c.probes.size()) << r.out;
      const Probe &p = c.probes[n++];
      std::istringstream fields(line.substr(6));
      std::string when;
      double value;
      fields >> when >> value;
      EXPECT_EQ(when, std::string("00Z") + p.date) << line;
      size_t index =
          ((p.t - 1) * 2 + (p.var == std::string("airt"))) * 40 * 30 + (p.y - 1) * 40 + (p.x - 1);
      float want = data[index];
      if (want == e2e::kMissing)
        EXPECT_EQ(value, -9.99e8) << line;
      else
        EXPECT_NEAR(value, want, 1e-4 * std::max(1.0, std::fabs(double(want)))) << line;
    }
    EXPECT_EQ(n, c.probes.size()) << r.out << r.err;
  }
}

// The input's own description of its field is kept, from the variable the run reads.
TEST(CfAttributes, LongNameAndUnitsOfTheFieldReadAndTheRunsOwnRecord) {
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file(fixture::kOceanPoints, 1));
  ws.write("plain.nc", fixture::standard_file(fixture::kOceanPoints, 1));
  int ncid, clm, anom;
  ASSERT_EQ(nc_open((ws / "sst.nc").c_str(), NC_WRITE, &ncid), NC_NOERR);
  ASSERT_EQ(nc_redef(ncid), NC_NOERR);
  ASSERT_EQ(nc_inq_varid(ncid, "clm", &clm), NC_NOERR);
  ASSERT_EQ(nc_inq_varid(ncid, "anom", &anom), NC_NOERR);
  auto put = [&](int varid, const char *name, const std::string &value) {
    ASSERT_EQ(nc_put_att_text(ncid, varid, name, value.size(), value.c_str()), NC_NOERR);
  };
  put(clm, "long_name", "sea surface temperature climatology");
  put(clm, "units", "degC");
  put(anom, "long_name", "sea surface temperature anomaly");
  put(anom, "units", "K");
  put(anom, "comment", "not copied");
  ASSERT_EQ(nc_close(ncid), NC_NOERR);

  // An input without a long_name gets one that says what the field is, and no units.
  struct Case {
    std::vector<std::string> options;
    const char *long_name, *units, *plain_long_name;
  } cases[] = {
      {{"-m", "1,1"}, "sea surface temperature climatology", "degC", "plain, monthly climatology"},
      {{"-m", "1,1", "-y", "45,45"},
       "sea surface temperature anomaly",
       "K",
       "plain, monthly anomalies"}};
  for (const Case &c : cases) {
    auto r = ws.run(with(c.options, {"-n", "out.nc", "sst.nc", "plain.nc"}));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(nc_open((ws / "out.nc").c_str(), NC_NOWRITE, &ncid), NC_NOERR);
    int sst, plain;
    ASSERT_EQ(nc_inq_varid(ncid, "sst", &sst), NC_NOERR);
    ASSERT_EQ(nc_inq_varid(ncid, "plain", &plain), NC_NOERR);
    EXPECT_EQ(text_attribute(ncid, sst, "long_name"), c.long_name);
    EXPECT_EQ(text_attribute(ncid, sst, "units"), c.units);
    EXPECT_EQ(text_attribute(ncid, sst, "comment"), "(none)");
    EXPECT_EQ(text_attribute(ncid, plain, "long_name"), c.plain_long_name);
    EXPECT_EQ(text_attribute(ncid, plain, "units"), "(none)");
    EXPECT_EQ(text_attribute(ncid, plain, "standard_name"), "(none)");
    EXPECT_EQ(text_attribute(ncid, NC_GLOBAL, "Conventions"), "CF-1.8");
    EXPECT_EQ(text_attribute(ncid, NC_GLOBAL, "source"),
              "OSMA compact netCDF files: sst.nc, plain.nc");
    std::string history = text_attribute(ncid, NC_GLOBAL, "history");
    std::string command = "seaslab " + joined(c.options, " ") + " -n out.nc sst.nc plain.nc";
    EXPECT_EQ(history.substr(history.find(": ") + 2), command) << history;
    nc_close(ncid);
  }
}

// Of two variables named clm the library reads the last (its name table keeps the last one
// entered): the field takes that one's units, as it takes its values.
TEST(CfAttributes, OfTheVariableTheLibraryReadsOfTwoOfOneName) {
  Workspace ws;
  CompactFile f = fixture::standard_file();
  f.clm.text_attributes = {{"units", "first"}};
  ws.write("sst.nc", f);
  int ncid, clm, second;
  ASSERT_EQ(nc_open((ws / "sst.nc").c_str(), NC_WRITE, &ncid), NC_NOERR);
  ASSERT_EQ(nc_redef(ncid), NC_NOERR);
  ASSERT_EQ(nc_inq_varid(ncid, "clm", &clm), NC_NOERR);
  int dims[2];
  ASSERT_EQ(nc_inq_vardimid(ncid, clm, dims), NC_NOERR);
  ASSERT_EQ(nc_def_var(ncid, "clx", NC_SHORT, 2, dims, &second), NC_NOERR);
  const float scale = 0.5f, offset = 0.0f;
  ASSERT_EQ(nc_put_att_float(ncid, second, "scale_factor", NC_FLOAT, 1, &scale), NC_NOERR);
  ASSERT_EQ(nc_put_att_float(ncid, second, "add_offset", NC_FLOAT, 1, &offset), NC_NOERR);
  ASSERT_EQ(nc_put_att_text(ncid, second, "units", 6, "second"), NC_NOERR);
  ASSERT_EQ(nc_enddef(ncid), NC_NOERR);
  const std::vector<short> sevens(12 * fixture::kOceanPoints, 7);
  ASSERT_EQ(nc_put_var_short(ncid, second, sevens.data()), NC_NOERR);
  ASSERT_EQ(nc_close(ncid), NC_NOERR);
  // The second name made "clm" too, in the header's bytes: the library never writes that.
  std::string bytes = ws.text("sst.nc");
  const size_t name = bytes.find(std::string("\0\0\0\3clx", 7));
  ASSERT_NE(name, std::string::npos);
  bytes[name + 6] = 'm';
  std::ofstream(ws / "sst.nc", std::ios::binary) << bytes;

  auto r = ws.run({"-m", "1,1", "-n", "out.nc", "sst.nc"});
  ASSERT_EQ(r.status, 0) << r.err;
  int sst;
  ASSERT_EQ(nc_open((ws / "out.nc").c_str(), NC_NOWRITE, &ncid), NC_NOERR);
  ASSERT_EQ(nc_inq_varid(ncid, "sst", &sst), NC_NOERR);
  EXPECT_EQ(text_attribute(ncid, sst, "units"), "second");
  std::vector<float> values(fixture::kRows * fixture::kCols);
  ASSERT_EQ(nc_get_var_float(ncid, sst, values.data()), NC_NOERR);
  nc_close(ncid);
  EXPECT_EQ(std::count(values.begin(), values.end(), 3.5f), fixture::kOceanPoints);
}

// The inputs are read by the reader alone: -n opens each as many times as the pair's run of
// the same options does, once for the probe and once for every field.
TEST(CfInputs, OpenedAsOftenAsByThePairsRun) {
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file(fixture::kOceanPoints, 2));
  ws.write("air.nc", fixture::standard_file(fixture::kOceanPoints, 2));
  auto opens = [&](const std::vector<std::string> &args) {
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(watch, 0);
    // Closes watched too, between the opens: the kernel merges an event into an unread one
    // just like it.
    EXPECT_GE(inotify_add_watch(watch, (ws / "sst.nc").c_str(), IN_OPEN | IN_CLOSE), 0);
    auto r = ws.run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    int count = 0;
    alignas(inotify_event) char events[4096];
    for (ssize_t got; (got = read(watch, events, sizeof events)) > 0;)
      for (char *at = events; at < events + got;) {
        const auto *event = reinterpret_cast<const inotify_event *>(at);
        count += (event->mask & IN_OPEN) != 0;
        at += sizeof(inotify_event) + event->len;
      }
    close(watch);
    return count;
  };
  // -f reads the climatology and the anomaly of every field, each as a field of its own,
  // and probes both.
  struct Case {
    std::vector<std::string> options;
    int fields, reads;
  } cases[] = {{{"-m", "1,3"}, 3, 1},
               {{"-m", "2,2", "-y", "45,46"}, 2, 1},
               {{"-f", "-m", "2,2", "-y", "45,46"}, 2, 2}};
  for (const Case &c : cases) {
    const std::string what = joined(c.options, " ");
    EXPECT_EQ(opens(with(c.options, {"sst.nc", "air.nc"})), c.reads * (1 + c.fields)) << what;
    EXPECT_EQ(opens(with(c.options, {"-n", "out.nc", "sst.nc", "air.nc"})),
              c.reads * (1 + c.fields))
        << what;
  }
}

// Ferret takes an axis as periodic only with modulo = " ": the time of a whole climatological
// year and a longitude of every cell round the globe; a season, the anomalies' years and a
// strided or partial globe are no period (the next step is not the first one again).
TEST(CfAttributes, ModuloOnTheAxesThatArePeriodic) {
  struct Case {
    std::vector<std::string> options;
    bool time_modulo, lon_modulo;
  } cases[] = {
      {{}, true, true},
      {{"-X", "-179,180,1"}, true, true}, // swapped, from the date line
      {{"-s", "-Y", "-30,30,1"}, true, true},
      {{"-m", "6,8"}, false, true},
      {{"-m", "1,1"}, false, true},
      {{"-y", "45,46"}, false, true},
      {{"-i", "1,360,2"}, true, false},
      {{"-i", "2,360,1"}, true, false},
      {{"-X", "-179,179,1"}, true, false},
  };
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file(fixture::kOceanPoints, 2));
  for (const Case &c : cases) {
    auto r = ws.run(with(c.options, {"-n", "out.nc", "sst.nc"}));
    ASSERT_EQ(r.status, 0) << r.err;
    int ncid, time_id, lon_id, lat_id;
    ASSERT_EQ(nc_open((ws / "out.nc").c_str(), NC_NOWRITE, &ncid), NC_NOERR);
    ASSERT_EQ(nc_inq_varid(ncid, "time", &time_id), NC_NOERR);
    ASSERT_EQ(nc_inq_varid(ncid, "lon", &lon_id), NC_NOERR);
    ASSERT_EQ(nc_inq_varid(ncid, "lat", &lat_id), NC_NOERR);
    const std::string what = joined(c.options, " ");
    EXPECT_EQ(text_attribute(ncid, time_id, "modulo"), c.time_modulo ? " " : "(none)") << what;
    EXPECT_EQ(text_attribute(ncid, lon_id, "modulo"), c.lon_modulo ? " " : "(none)") << what;
    EXPECT_EQ(text_attribute(ncid, lat_id, "modulo"), "(none)") << what;
    nc_close(ncid);
  }
}

// Ferret (Debian's ferret-vis) opens a climatology as periodic in time and longitude: the
// thirteenth month is January again and 360.5 E is 0.5 E, the fixture's values. Its axes, as
// Ferret returns them: 360 longitudes in degrees east, each at its index - 0.5 (one degree
// apart, from 0.5 E), a turn of 360 degrees; 12 months, a year long in Ferret's own calendar
// (365 + 97/400 days, where a 12-month axis it took for an ordinary year would be as long as
// its span, 364.5 days).
TEST(CfFerret, OpensAClimatologyWithPeriodicAxes) {
  if (!harness::exists(kFerret) || !harness::exists(kFerretPaths))
    GTEST_SKIP() << "ferret is not installed (apt-get install ferret-vis; script/bootstrap "
                    "installs it)";
  Workspace ws;
  const CompactFile input = fixture::standard_file();
  ws.write("sst.nc", input);
  ASSERT_EQ(ws.run({"-n", "clm.nc", "sst.nc"}).status, 0);
  // An ocean cell of the fixture at 0.5 E, in January and in March.
  const e2e::Grid jan = e2e::expected_grid(input, 1, 0), mar = e2e::expected_grid(input, 3, 0);
  size_t row = 0;
  while (row < 180 && (jan[row * 360] == e2e::kMissing || mar[row * 360] == e2e::kMissing))
    ++row;
  ASSERT_LT(row, 180);
  const std::string lat = std::to_string(static_cast<double>(row) - 89.5);
  std::ofstream(ws / "probe.jnl") << "use \"./clm.nc\"\nlet xoff = x[gx=sst] - i[gx=sst]\n"
                                  << "say AXES `sst,return=isize` `sst,return=xunits` "
                                     "`xoff[i=@min],p=7` `xoff[i=@max],p=7` `sst,return=xmod` "
                                     "`sst,return=lsize` `sst,return=tmod,p=7`\n"
                                  << "say PROBE `sst[x=0.5,y=" << lat
                                  << ",l=1],p=7` `sst[x=360.5,y=" << lat
                                  << ",l=13],p=7` `sst[x=-359.5,y=" << lat << ",l=15],p=7`\nquit\n";
  auto r = harness::run("/bin/sh",
                        {"-c", ". " + kFerretPaths + " && " + kFerret + " -nojnl -gif < probe.jnl"},
                        ws.dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The last ones: Ferret echoes each command with the values put in first.
  const size_t axes_at = std::min(r.out.rfind("AXES "), r.out.size());
  std::istringstream axes(r.out.substr(axes_at, r.out.find('\n', axes_at) - axes_at));
  std::vector<std::string> axis_words{std::istream_iterator<std::string>(axes), {}};
  EXPECT_EQ(axis_words, (std::vector<std::string>{"AXES", "360", "degrees_east", "-0.5", "-0.5",
                                                  "360", "12", "365.2425"}))
      << r.out;
  std::istringstream probe(r.out.substr(std::min(r.out.rfind("PROBE "), r.out.size())));
  std::string word;
  double first = 0, wrapped = 0, march = 0;
  ASSERT_TRUE(probe >> word >> first >> wrapped >> march) << r.out;
  EXPECT_NEAR(first, jan[row * 360], 1e-4 * std::fabs(jan[row * 360]) + 1e-5) << r.out;
  EXPECT_EQ(wrapped, first) << r.out;
  EXPECT_NEAR(march, mar[row * 360], 1e-4 * std::fabs(mar[row * 360]) + 1e-5) << r.out;
}

// Ferret, NCO and CDO pick a climatology's month by date: Ferret by the date of any year and
// regridded onto the anomalies' axis (gt=), NCO by its date in year 0, CDO's ymonsub of the
// anomalies by the climatology, each at one ocean cell of the fixture. (xarray's dates are
// in the table of runs.)
TEST(CfFerret, PicksTheClimatologysMonthByDateInAnyYear) {
  if (!harness::exists(kFerret) || !harness::exists(kFerretPaths))
    GTEST_SKIP() << "ferret is not installed (apt-get install ferret-vis; script/bootstrap "
                    "installs it)";
  Workspace ws;
  const CompactFile input = fixture::standard_file(fixture::kOceanPoints, 2);
  ws.write("sst.nc", input);
  ASSERT_EQ(ws.run({"-n", "clm.nc", "sst.nc"}).status, 0);
  ASSERT_EQ(ws.run({"-y", "45,46", "-n", "anom.nc", "sst.nc"}).status, 0);
  std::vector<e2e::Grid> clm;
  for (int m = 1; m <= 12; ++m)
    clm.push_back(e2e::expected_grid(input, m, 0));
  const e2e::Grid anom_mar45 = e2e::expected_grid(input, 3, 45);
  // An ocean cell (0.5 E) where every month differs from the next, so that a month off shows.
  size_t row = 0;
  auto distinct = [&](size_t r) {
    for (int m = 0; m < 12; ++m)
      if (clm[m][r * 360] == e2e::kMissing || clm[m][r * 360] == clm[(m + 1) % 12][r * 360])
        return false;
    return anom_mar45[r * 360] != e2e::kMissing;
  };
  while (row < 180 && !distinct(row))
    ++row;
  ASSERT_LT(row, 180);
  const std::string at = "x=0.5,y=" + std::to_string(static_cast<double>(row) - 89.5);
  struct Probe {
    std::string expression;
    int month; // the climatology's month it must give
  } probes[] = {
      {"sst[d=1," + at + ",t=15-jan-1982]", 1},
      {"sst[d=1," + at + ",t=15-mar-1982]", 3},
      {"sst[d=1," + at + ",t=16-jul-1990]", 7},
      {"sst[d=1," + at + ",t=15-dec-1999]", 12},
      {"sst[d=1," + at + ",t=1-feb-2024]", 2},
      // The anomalies' steps are 1945-01 to 1946-12: March 1945, December 1946.
      {"c[" + at + ",l=3]", 3},
      {"c[" + at + ",l=24]", 12},
  };
  std::ofstream jnl(ws / "probe.jnl");
  jnl << "use \"./clm.nc\"\nuse \"./anom.nc\"\nlet c = sst[d=1,gt=sst[d=2]@nrst]\n";
  for (const Probe &p : probes)
    jnl << "say PROBE `" << p.expression << ",p=7`\n";
  jnl << "quit\n";
  jnl.close();
  auto r = harness::run("/bin/sh",
                        {"-c", ". " + kFerretPaths + " && " + kFerret + " -nojnl -gif < probe.jnl"},
                        ws.dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::istringstream lines(r.out);
  std::string line;
  size_t n = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("PROBE ", 0) != 0)
      continue;
    ASSERT_LT(n, std::size(probes)) << r.out;
    const Probe &p = probes[n++];
    const float want = clm[p.month - 1][row * 360];
    EXPECT_NEAR(std::stod(line.substr(6)), want, 1e-5 * std::max(1.0f, std::fabs(want)))
        << p.expression << "\n"
        << r.out;
  }
  EXPECT_EQ(n, std::size(probes)) << r.out;

  // NCO picks a month by its date in the climatology's year.
  if (!on_path("ncks").empty())
    for (int month : {1, 3, 7, 12}) {
      auto nco = harness::run(
          on_path("ncks"),
          {"-H", "-C", "-s", "%.9g\n", "-v", "sst", "-d", "time,0000-" + two(month) + "-15", "-d",
           "lat," + std::to_string(static_cast<double>(row) - 89.5), "-d", "lon,0.5", "clm.nc"},
          ws.dir.path());
      ASSERT_EQ(nco.status, 0) << nco.err;
      EXPECT_EQ(std::stof(nco.out), clm[month - 1][row * 360]) << "month " << month << nco.out;
    }

  // CDO subtracts each month's climatology from that month of every year.
  if (on_path("cdo").empty())
    GTEST_SKIP() << "cdo is not installed (script/bootstrap installs it)";
  auto cdo = harness::run(on_path("cdo"), {"-s", "ymonsub", "anom.nc", "clm.nc", "diff.nc"},
                          ws.dir.path());
  ASSERT_EQ(cdo.status, 0) << cdo.err;
  int ncid;
  ASSERT_EQ(nc_open((ws / "diff.nc").c_str(), NC_NOWRITE, &ncid), NC_NOERR);
  std::vector<double> diff = doubles(ncid, "sst");
  nc_close(ncid);
  ASSERT_EQ(diff.size(), 24u * 180 * 360);
  for (int step : {0, 2, 11, 12, 23}) {
    const int month = step % 12 + 1;
    const e2e::Grid anom = e2e::expected_grid(input, month, 45 + step / 12);
    const double want = anom[row * 360] - clm[month - 1][row * 360];
    EXPECT_NEAR(diff[static_cast<size_t>(step) * 180 * 360 + row * 360], want, 1e-5)
        << "step " << step;
  }
}

// Ferret's three notes where cells are not contiguous (a season over years, a strided
// window), which the manual explains; none where they are.
TEST(CfFerret, NotesTheAxesWhoseCellsAreNotContiguous) {
  if (!harness::exists(kFerret) || !harness::exists(kFerretPaths))
    GTEST_SKIP() << "ferret is not installed (apt-get install ferret-vis; script/bootstrap "
                    "installs it)";
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> axes; // the axes noted, in Ferret's order
  } cases[] = {
      {{"-m", "6,8", "-y", "45,46"}, {"time"}},
      {{"-m", "6,6", "-y", "45,46"}, {"time"}},
      {{"-m", "1,1", "-i", "1,360,2"}, {"lon"}},
      {{"-m", "1,1", "-j", "1,180,3"}, {"lat"}},
      {{"-y", "45,46"}, {}},
      {{}, {}},
  };
  for (const Case &c : cases) {
    Workspace ws;
    ws.write("sst.nc", fixture::standard_file(fixture::kOceanPoints, 2));
    ASSERT_EQ(ws.run(with(c.options, {"-n", "out.nc", "sst.nc"})).status, 0);
    std::ofstream(ws / "probe.jnl") << "use \"./out.nc\"\nshow grid sst\nquit\n";
    auto r = harness::run(
        "/bin/sh", {"-c", ". " + kFerretPaths + " && " + kFerret + " -nojnl -gif < probe.jnl"},
        ws.dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string want;
    for (const std::string &axis : c.axes)
      want += "NOTE: Axis definition error on axis: " + axis +
              "\nNOTE: Bounds given describe non-contiguous axis cells\nNOTE: Using the LOWER "
              "bound specified for each axis cell\n";
    std::string seen; // Ferret writes its notes on the standard error
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);)
      if (size_t at = line.find("NOTE: "); at != std::string::npos)
        seen += line.substr(at) + "\n";
    EXPECT_EQ(seen, want) << joined(c.options, " ");
  }
}

// Units as UDUNITS parses them: a legacy spelling takes UDUNITS' form and the input's stays
// beside it; what nothing maps is copied and said once on stderr; a standard name where the
// long name says without doubt what the climatology is.
TEST(CfAttributes, UnitsThatParseAndTheInputsBeside) {
  struct Case {
    std::vector<std::string> options;
    std::string long_name, units;
    const char *written, *original, *standard_name;
    bool noted;
  } cases[] = {
      {{}, "SEA SURFACE TEMPERATURE", "Deg C", "degC", "Deg C", "sea_surface_temperature", false},
      {{"-y", "45,45"}, "SEA SURFACE TEMPERATURE", "Deg C", "degC", "Deg C", "(none)", false},
      {{}, "ZONAL WIND", "M/S", "m s-1", "M/S", "eastward_wind", false},
      {{}, "ZONAL WIND", "m/s", "m/s", "(none)", "eastward_wind", false},
      {{}, "SEA LEVEL PRESSURE", "MB", "hPa", "MB", "air_pressure_at_mean_sea_level", false},
      {{}, "DATA DENSITY OF SST", "LOG10 #OBS", "LOG10 #OBS", "(none)", "(none)", true},
      {{}, "TEMPERATURE", "degC", "degC", "(none)", "(none)", false},
  };
  // The units database is the build's: one the environment names is never read.
  ASSERT_EQ(setenv("UDUNITS2_XML_PATH", "/nonexistent/udunits2.xml", 1), 0);
  struct Unset {
    ~Unset() { unsetenv("UDUNITS2_XML_PATH"); }
  } unset;
  for (const Case &c : cases) {
    Workspace ws;
    CompactFile f = fixture::standard_file(fixture::kOceanPoints, 1);
    f.clm.text_attributes =
        f.anom.text_attributes = {{"long_name", c.long_name}, {"units", c.units}};
    ws.write("a.nc", f);
    ws.write("b.nc", f);
    auto r = ws.run(with(c.options, {"-m", "1,1", "-n", "out.nc", "a.nc", "b.nc"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string what = c.units + " " + joined(c.options, " ");
#if SEASLAB_UDUNITS
    // Once for the run, with the first input that has them.
    EXPECT_EQ(r.err, c.noted ? "seaslab: note: the units \"" + c.units +
                                   "\" of \"a.nc\" are no UDUNITS units; written as they stand\n"
                             : "")
        << what;
#else
    EXPECT_EQ(r.err, "") << what; // the build cannot tell
#endif
    int ncid;
    ASSERT_EQ(nc_open((ws / "out.nc").c_str(), NC_NOWRITE, &ncid), NC_NOERR);
    for (const char *name : {"a", "b"}) {
      int id;
      ASSERT_EQ(nc_inq_varid(ncid, name, &id), NC_NOERR);
      EXPECT_EQ(text_attribute(ncid, id, "long_name"), c.long_name) << what;
      EXPECT_EQ(text_attribute(ncid, id, "units"), c.written) << what;
      EXPECT_EQ(text_attribute(ncid, id, "original_units"), c.original) << what;
      EXPECT_EQ(text_attribute(ncid, id, "standard_name"), c.standard_name) << what;
    }
    nc_close(ncid);
  }
}

// What the run refuses before it touches a file: status 1, one line, nothing created, an
// older FILE as it was.
TEST(CfRefusals, BeforeAnyFileIsTouched) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-a", "-n", "old.nc", "sst.nc"},
       "seaslab: option -n: a netCDF file holds floats, not the text of -a"},
      {{"-n", "", "sst.nc"}, "seaslab: option -n: needs a file name"},
      {{"-n", "old.nc", "sst-anom.nc"},
       "seaslab: option -n: the variable name \"sst-anom\" of \"sst-anom.nc\" is no netCDF name "
       "(a letter, then letters and digits)"},
      {{"-n", "old.nc", "1sst.nc"},
       "seaslab: option -n: the variable name \"1sst\" of \"1sst.nc\" is no netCDF name (a "
       "letter, then letters and digits)"},
      {{"-n", "old.nc", "Lon.nc"},
       "seaslab: option -n: the variable name \"Lon\" of \"Lon.nc\" is the name of a coordinate"},
      {{"-n", "old.nc", "sst.nc", "t_ime.nc"},
       "seaslab: option -n: the variable name \"time\" of \"t_ime.nc\" is the name of a "
       "coordinate"},
      // GrADS's sdfopen shows its own level, 0, under this name.
      {{"-n", "old.nc", "LEV.nc"},
       "seaslab: option -n: the variable name \"LEV\" of \"LEV.nc\" is the name GrADS gives its "
       "own "
       "level coordinate"},
      {{"-n", "old.nc", "sst.nc", "sub/sst.nc"},
       "seaslab: option -n: the inputs \"sst.nc\" and \"sub/sst.nc\" give one variable name, "
       "\"sst\""},
      {{"-n", "old.nc", "sst.nc", "S_ST.nc"},
       "seaslab: option -n: the inputs \"sst.nc\" and \"S_ST.nc\" give one variable name, "
       "\"SST\""},
      {{"-n", "sst.nc", "sst.nc"}, messages::output_is_input("sst.nc")},
      {{"-n", "link.nc", "sst.nc"}, messages::output_is_input("link.nc")},
      // The input named through a link: FILE is what the link leads to.
      {{"-n", "sst.nc", "link.nc"}, messages::output_is_input("sst.nc")},
      // A link to a device is written through to nothing a rename may replace.
      {{"-n", "null.nc", "sst.nc"}, messages::cannot_create("null.nc") + "not a regular file"},
      {{"-n", "sub", "sst.nc"}, messages::cannot_create("sub") + "not a regular file"},
      // The device is the workspace's own: a build that broke this check would put its file in
      // place of the machine's /dev/null.
      {{"-n", "null", "sst.nc"}, messages::cannot_create("null") + "not a regular file"},
      {{"-n", "missing/out.nc", "sst.nc"},
       messages::cannot_create("missing/out.nc") + std::string(std::strerror(ENOENT))},
      {{"-n", "sst.nc/out.nc", "sst.nc"},
       messages::cannot_create("sst.nc/out.nc") + std::string(std::strerror(ENOTDIR))},
  };
  for (const Case &c : cases) {
    Workspace ws;
    ws.write("sst.nc", fixture::standard_file());
    ASSERT_EQ(mkdir((ws / "sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("sst.nc", (ws / "link.nc").c_str()), 0);
    // /dev/null's own device where we may make one, a FIFO elsewhere: neither is replaced.
    if (mknod((ws / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
      ASSERT_EQ(mkfifo((ws / "null").c_str(), 0666), 0);
    }
    ASSERT_EQ(symlink("null", (ws / "null.nc").c_str()), 0);
    std::ofstream(ws / "old.nc") << "an older file";
    std::string before = ws.text("sst.nc");
    auto listing = harness::list_dir(ws.dir.path());
    auto r = ws.run(c.args);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.err, c.message + "\n");
    EXPECT_EQ(harness::list_dir(ws.dir.path()), listing) << c.message;
    EXPECT_EQ(harness::list_dir(ws / "sub"), std::vector<std::string>{}) << c.message;
    EXPECT_EQ(ws.text("old.nc"), "an older file") << c.message;
    EXPECT_EQ(ws.text("sst.nc"), before) << c.message;
  }
}

// The echo of -v into an older FILE: a run that then failed would leave the echo in it.
TEST(CfRefusals, AnEchoIntoTheOlderFile) {
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file(fixture::kOceanPoints, 2));
  std::ofstream(ws / "old.nc") << "an older file";
  auto listing = harness::list_dir(ws.dir.path());
  // Past the file's years: without the refusal the library ends the run after the echo.
  auto r = harness::run(
      "/bin/sh",
      {"-c", harness::shell_command(e2e::seaslab()) + " -v -y 45,47 -n old.nc sst.nc 1<>old.nc"},
      ws.dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, e2e::kBanner + messages::output_is_console("old.nc", true));
  EXPECT_EQ(harness::list_dir(ws.dir.path()), listing);
  EXPECT_EQ(ws.text("old.nc"), "an older file");
}

// FILE a link: the new file goes in place of the link's target, the link stays, and the new
// file keeps the older one's permission bits, as the outputs of the pair do.
TEST(CfOutputPlace, ALinkIsWrittenThroughAndTheModeKept) {
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file());
  ASSERT_EQ(mkdir((ws / "sub").c_str(), 0755), 0);
  std::ofstream(ws / "sub/real.nc") << "an older file";
  ASSERT_EQ(chmod((ws / "sub/real.nc").c_str(), 0640), 0);
  ASSERT_EQ(symlink("sub/real.nc", (ws / "out.nc").c_str()), 0);
  auto r = ws.run({"-m", "1,1", "-n", "out.nc", "sst.nc"});
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat link, target;
  ASSERT_EQ(lstat((ws / "out.nc").c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  ASSERT_EQ(stat((ws / "sub/real.nc").c_str(), &target), 0);
  EXPECT_EQ(target.st_mode & 07777, 0640u);
  int ncid;
  ASSERT_EQ(nc_open((ws / "sub/real.nc").c_str(), NC_NOWRITE, &ncid), NC_NOERR);
  nc_close(ncid);
  EXPECT_EQ(harness::list_dir(ws / "sub"), std::vector<std::string>{"real.nc"});
}

// An older FILE its owner made read-only is refused, as an older output of the pair is: the
// rename would replace what the run could not have written. The owner is nobody, in a tmpfs
// of the test's own namespace (root writes any file).
TEST(CfRefusals, AnOlderFileThatIsReadOnly) {
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file());
  harness::ReachableCopy seaslab(e2e::seaslab()); // nobody runs it
  ASSERT_EQ(mkdir((ws / "fs").c_str(), 0755), 0);
  const std::string nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  auto r = harness::run(
      "/usr/bin/unshare",
      {"-m", "/bin/sh", "-c",
       "mount -t tmpfs tmpfs fs || exit 77; cd fs && { " + nobody + "true || exit 77; } && " +
           "cp ../sst.nc . && echo precious > keep.nc && chmod 444 keep.nc && chown 65534 . "
           "keep.nc && " +
           e2e::kAsNobody + harness::shell_command(seaslab.path()) +
           " -m 1,1 -n keep.nc sst.nc 2>&1; echo status $?; ls -A; cat keep.nc"},
      ws.dir.path());
  if (r.status == 77)
    GTEST_SKIP() << "no mount namespace with a tmpfs, or no setpriv, here: " << r.err;
  EXPECT_EQ(r.out, messages::cannot_create("keep.nc") + std::string(std::strerror(EACCES)) +
                       "\nstatus 1\nkeep.nc\nsst.nc\nprecious\n");
}

// Where the system will not create the temporary, the run says why, with status 1, as for
// the outputs of the pair (/proc takes no new files, whoever asks).
TEST(CfRefusals, ADirectoryThatTakesNoFile) {
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file());
  auto r = ws.run({"-m", "1,1", "-n", "/proc/out.nc", "sst.nc"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind(messages::cannot_create("/proc/out.nc"), 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// The run's `options` on a tmpfs of `size` mounted on the workspace's "full" in a mount
// namespace of the test's own, gone with the shell that made it, `filled` bytes of it taken
// first; stdout ends with "status N" and what is left on the disk. HDF5 keeps a block of a
// failed create to the end, which the leak check of a sanitized build would report.
harness::Result run_on_a_small_disk(Workspace &ws, const std::string &size, int filled,
                                    const std::string &options) {
  if (mkdir((ws / "full").c_str(), 0755) != 0 && errno != EEXIST)
    ADD_FAILURE() << "cannot make the mount point: " << std::strerror(errno);
  const std::string fill =
      filled > 0 ? "head -c " + std::to_string(filled) + " /dev/zero > full/fill; " : "";
  return harness::run(
      "/bin/sh",
      {"-c", "unshare -m sh -c 'mount -t tmpfs -o size=" + size + " tmpfs full || exit 77; " +
                 fill + "ASAN_OPTIONS=detect_leaks=0 " + harness::shell_command(e2e::seaslab()) +
                 " " + options + "; echo status $?; ls -A full'"},
      ws.dir.path());
}

bool no_small_disk(const harness::Result &r) {
  return r.status == 77 || (r.status == 1 && r.out.empty());
}

// The library makes the temporary, then cannot write its header: the file goes, and the
// message gives the system's reason, not the library's "Permission denied". The disk is a
// full tmpfs of a mount namespace of the test's own, gone with the shell that made it (the
// reader's private copy counts against a file size limit, so a limit cannot stand in).
TEST(CfRefusals, AHeaderTheSystemWillNotTakeLeavesNothing) {
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file());
  auto r = run_on_a_small_disk(ws, "4k", 4096, "-m 1,1 -n full/out.nc sst.nc");
  if (no_small_disk(r))
    GTEST_SKIP() << "no mount namespace with a tmpfs here: " << r.err;
  EXPECT_EQ(r.err,
            messages::cannot_create("full/out.nc") + std::string(std::strerror(ENOSPC)) + "\n");
  EXPECT_EQ(r.out, "status 1\nfill\n");
}

// The disk fills while the file is written: the run ends with the system's reason and leaves
// nothing on it. A write that fails for room is the run's own failure (status 1), as for the
// GrADS pair, not the library's: also where HDF5 reports it as its own error.
TEST(CfFailures, AFullDiskWhileTheFileIsWrittenLeavesNothing) {
  if (!kNetcdf4)
    GTEST_SKIP() << "the classic file's full disk is the library's own (a header test above)";
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file(fixture::kOceanPoints, 2));
  ws.write("air.nc", fixture::standard_file(fixture::kOceanPoints, 2));
  const std::string kNoRoom = std::strerror(ENOSPC);
  struct Case {
    const char *size;
    std::string err;
  } cases[] = {
      // The definitions and the axes do not fit: netCDF-C's writes, through HDF5.
      {"16k", "seaslab: \"full/out.nc\": NetCDF: HDF error: " + kNoRoom + "\n"},
      // They fit, 48 compressed fields do not: the chunks' writes.
      {"64k", "seaslab: \"full/out.nc\": cannot write a field: " + kNoRoom + "\n"},
  };
  for (const Case &c : cases) {
    auto r = run_on_a_small_disk(ws, c.size, 0, "-y 45,46 -n full/out.nc sst.nc air.nc");
    if (no_small_disk(r))
      GTEST_SKIP() << "no mount namespace with a tmpfs here: " << r.err;
    EXPECT_EQ(r.err, c.err) << c.size;
    EXPECT_EQ(r.out, "status 1\n") << c.size;
  }
}

// The library fails while it writes the definitions (a disk that takes the empty file, not
// its metadata): the run ends with the library's line, and its file goes with it.
TEST(CfFailures, ALibraryFailureLeavesNoTemporary) {
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file());
  auto r = run_on_a_small_disk(ws, "8k", 0, "-m 1,1 -n full/out.nc sst.nc");
  if (no_small_disk(r))
    GTEST_SKIP() << "no mount namespace with a tmpfs here: " << r.err;
  // The library's words differ between its versions and builds; status 3 is the library's.
  EXPECT_TRUE(r.out == "status 3\n" || r.out == "status 1\n") << r.out;
  EXPECT_TRUE(r.err.rfind("seaslab: \"full/out.nc\": ", 0) == 0 ||
              r.err.rfind(messages::cannot_create("full/out.nc"), 0) == 0)
      << r.err;
}

// An input named like the bounds' dimension: netCDF-4 stores its variable under another
// dataset name, where its chunks must go all the same.
TEST(CfRuns, AVariableNamedLikeTheBoundsDimension) {
  Workspace ws;
  ws.write("bnds.nc", fixture::standard_file());
  ASSERT_EQ(ws.run({"-m", "1,2", "-o", "pair.dat", "bnds.nc"}).status, 0);
  auto r = ws.run({"-m", "1,2", "-n", "out.nc", "bnds.nc"});
  ASSERT_EQ(r.status, 0) << r.err;
  int ncid, varid;
  ASSERT_EQ(nc_open((ws / "out.nc").c_str(), NC_NOWRITE, &ncid), NC_NOERR);
  ASSERT_EQ(nc_inq_varid(ncid, "bnds", &varid), NC_NOERR);
  std::vector<float> got(2 * 180 * 360);
  ASSERT_EQ(nc_get_var_float(ncid, varid, got.data()), NC_NOERR);
  nc_close(ncid);
  EXPECT_TRUE(e2e::same_bits(got, ws.floats("pair.dat")));
}

// The echo of -v names the netCDF file where it names the outputs, in place of the pair,
// which the run does not write.
TEST(CfEcho, NamesTheNetcdfFile) {
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file());
  auto r = ws.run({"-v", "-m", "1,1", "-o", "pair.dat", "-n", "out.nc", "sst.nc"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("PARAMETERS:\n\n  OSMA directory: \n          netCDF file: out.nc\n      "
                        "Range of months: 1 1\n",
                        0),
            0u)
      << r.out;
  EXPECT_EQ(r.out.find("GrADS"), std::string::npos) << r.out;
}

// A run that fails after fields were written leaves no FILE and no temporary, and an older
// FILE as it was; one that completes replaces it.
TEST(CfFailures, LeaveNothingAndKeepTheOlderFile) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      // The third year is past the file's two: the library ends the run (status 3).
      {{"-y", "45,47", "-n", "out.nc", "sst.nc"}, 3},
      // The second input is no netCDF file: the first field was written before it is read.
      {{"-n", "out.nc", "sst.nc", "garbage.nc"}, 3},
      // The second input is cut short: the reader refuses it (status 1).
      {{"-n", "out.nc", "sst.nc", "cut.nc"}, 1},
  };
  for (const Case &c : cases) {
    for (bool older : {false, true}) {
      Workspace ws;
      ws.write("sst.nc", fixture::standard_file(fixture::kOceanPoints, 2));
      std::string whole = ws.text("sst.nc");
      std::ofstream(ws / "garbage.nc") << "not netCDF at all";
      std::ofstream(ws / "cut.nc") << whole.substr(0, 100000); // within lon
      if (older)
        std::ofstream(ws / "out.nc") << "an older file";
      auto listing = harness::list_dir(ws.dir.path());
      auto r = ws.run(c.args);
      EXPECT_NE(r.status, 0) << r.err;
      EXPECT_EQ(harness::list_dir(ws.dir.path()), listing) << r.err;
      if (older) {
        EXPECT_TRUE(ws.text("out.nc") == "an older file") << r.err;
      }
    }
  }
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file());
  std::ofstream(ws / "out.nc") << "an older file";
  ASSERT_EQ(ws.run({"-m", "3,3", "-n", "out.nc", "sst.nc"}).status, 0);
  int ncid;
  ASSERT_EQ(nc_open((ws / "out.nc").c_str(), NC_NOWRITE, &ncid), NC_NOERR);
  nc_close(ncid);
  EXPECT_EQ(harness::list_dir(ws.dir.path()), (std::vector<std::string>{"out.nc", "sst.nc"}));
}

// FILE in a directory whose name the library would read as a URL scheme lands there all
// the same.
TEST(CfFailures, ADirectoryNamedLikeAUrlScheme) {
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file());
  ASSERT_EQ(mkdir((ws / "file:").c_str(), 0755), 0);
  auto r = ws.run({"-m", "1,1", "-n", "file:/out.nc", "sst.nc"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(harness::list_dir(ws / "file:"), std::vector<std::string>{"out.nc"});
  int ncid;
  ASSERT_EQ(nc_open((ws / "file:/out.nc").c_str(), NC_NOWRITE, &ncid), NC_NOERR);
  nc_close(ncid);
}

// A crash signal is the sanitizer's to report, and QEMU's own to use.
bool crash_signals_reach_the_program() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#else
  return !harness::emulated(SEASLAB_EXE);
#endif
}

// The arguments of a run of two years of `inputs` inputs (links to one file) into out.nc,
// which holds "an older file": long enough to be caught while it writes.
std::vector<std::string> long_run_onto_an_older_file(Workspace &ws, int inputs) {
  ws.write("a.nc", fixture::standard_file(fixture::kOceanPoints, 2));
  std::vector<std::string> args = {"-y", "45,46", "-n", "out.nc"};
  for (int k = 0; k < inputs; ++k) {
    std::string name = "v" + std::to_string(k) + ".nc";
    EXPECT_EQ(symlink("a.nc", (ws / name).c_str()), 0) << name;
    args.push_back(name);
  }
  std::ofstream(ws / "out.nc") << "an older file";
  return args;
}

// A run ended by a signal while it writes leaves no temporary and the older FILE; a crash
// too. (SIGXFSZ is ignored: a write past the limit fails with a line.)
TEST(CfFailures, ATerminatingSignalLeavesNothing) {
  for (int signal_number :
       {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGXCPU, SIGALRM, SIGUSR1, SIGUSR2, SIGSEGV,
        SIGBUS, SIGABRT, SIGPWR, SIGVTALRM, SIGPROF, SIGIO, SIGSTKFLT, SIGRTMIN, SIGRTMAX}) {
    if (signal_number >= SIGRTMIN && harness::emulated(SEASLAB_EXE))
      continue; // QEMU keeps real-time signals of its own
    if ((signal_number == SIGSEGV || signal_number == SIGBUS || signal_number == SIGABRT) &&
        !crash_signals_reach_the_program())
      continue;
    Workspace ws;
    // Many inputs, so the run is still writing when the signal comes.
    const std::vector<std::string> args = long_run_onto_an_older_file(ws, 40);
    auto listing = harness::list_dir(ws.dir.path());
    // Waits for the temporary to appear, then ends the run.
    harness::Started run = harness::start(SEASLAB_EXE, args, ws.dir.path());
    bool seen = harness::wait_for_entry(run, ws.dir.path(), ".out.nc.");
    if (seen)
      kill(run.pid, signal_number);
    harness::Result r = harness::finish(run);
    ASSERT_TRUE(seen) << "the run ended before its temporary file was seen";
    EXPECT_EQ(r.signal, signal_number) << r.status;
    EXPECT_EQ(harness::list_dir(ws.dir.path()), listing);
    EXPECT_TRUE(ws.text("out.nc") == "an older file");
  }
}

// What the system does to a run while it writes: the temporary goes all the same.
TEST(CfFailures, ASignalOfTheSystemLeavesNothing) {
  struct Case {
    const char *what;
    std::vector<std::string> args;
    int signal_number;
    std::string err; // its start; the exit status is 1 (no room) where there is no signal
  } cases[] = {
      // Room for an input, not for the file of two inputs' 48 fields: the library's write
      // fails past the limit in the fields, SIGXFSZ being ignored.
      {"a file size limit",
       {"-y", "45,46", "-n", "out.nc", "sst.nc", "air.nc"},
       0,
       "seaslab: \"out.nc\": "},
      // The echo of -g is flushed into a pipe whose reader has gone.
      {"stdout a pipe nobody reads", {"-g", "-m", "1,2", "-n", "out.nc", "sst.nc"}, SIGPIPE, ""},
  };
  for (const Case &c : cases) {
    Workspace ws;
    ws.write("sst.nc", fixture::standard_file(fixture::kOceanPoints, 2));
    ws.write("air.nc", fixture::standard_file(fixture::kOceanPoints, 2));
    const size_t input_size = ws.text("sst.nc").size();
    std::ofstream(ws / "out.nc") << "an older file";
    auto listing = harness::list_dir(ws.dir.path());
    int broken_pipe[2];
    ASSERT_EQ(pipe(broken_pipe), 0);
    close(broken_pipe[0]);
    harness::Setup setup;
    setup.defaulted = {SIGPIPE, SIGXFSZ};
    if (c.signal_number == SIGPIPE)
      setup.out_fd = broken_pipe[1];
    if (c.signal_number == 0)
      setup.file_size_max = static_cast<long long>(input_size) + 4096;
    harness::Result r = harness::run_set_up(SEASLAB_EXE, c.args, ws.dir.path(), setup);
    close(broken_pipe[1]);
    if (c.signal_number != 0) {
      EXPECT_EQ(r.signal, c.signal_number) << c.what << r.status;
    } else {
      EXPECT_TRUE(r.signal == 0 && r.status == 1) << c.what << r.status;
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_EQ(harness::list_dir(ws.dir.path()), listing) << c.what;
    EXPECT_TRUE(ws.text("out.nc") == "an older file") << c.what;
  }
}

// The console streams as FILE: refused before any file is touched, the links of /dev kept.
// They are those of a /dev of the test's own (a mount namespace), so that a run that
// replaced one would not replace the machine's.
TEST(CfRefusals, TheConsoleStreams) {
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file());
  std::string program = harness::shell_command(SEASLAB_EXE);
  auto r =
      harness::run("/usr/bin/unshare",
                   {"-m", "/bin/sh", "-c",
                    "mount -t tmpfs tmpfs /dev || exit 77; ln -s /proc/self/fd/1 /dev/stdout; "
                    "ln -s /proc/self/fd/2 /dev/stderr; for f in /dev/stdout /dev/stderr; do " +
                        program +
                        " -m 1,1 -n $f sst.nc > out.nc 2> err.txt; echo status $?; cat err.txt; "
                        "wc -c < out.nc; readlink $f; done"},
                   ws.dir.path());
  if (r.status == 77)
    GTEST_SKIP() << "no mount namespace here: " << r.err;
  EXPECT_EQ(r.out, "status 1\nseaslab: cannot create \"/dev/stdout\": not a regular file\n0\n"
                   "/proc/self/fd/1\n"
                   "status 1\nseaslab: cannot create \"/dev/stderr\": not a regular file\n0\n"
                   "/proc/self/fd/2\n");
}

// Without -v nothing is written to stdout: it may well be the older FILE, which the run
// replaces.
TEST(CfRefusals, StdoutTheOlderFileWithoutEcho) {
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file());
  std::ofstream(ws / "out.nc") << "an older file";
  auto r = harness::run(
      "/bin/sh",
      {"-c", harness::shell_command(e2e::seaslab()) + " -m 1,1 -n out.nc sst.nc 1<>out.nc"},
      ws.dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  int ncid;
  ASSERT_EQ(nc_open((ws / "out.nc").c_str(), NC_NOWRITE, &ncid), NC_NOERR);
  nc_close(ncid);
}

// The file the library writes is no one else's to open while it is written: mode 0600 from
// its creation, whatever the older FILE's mode and the umask; the older FILE's mode, owner
// and group go to it only at the commit.
TEST(CfRuns, TheFileBeingWrittenIsNoOnesButTheRuns) {
  Workspace ws;
  const std::vector<std::string> args = long_run_onto_an_older_file(ws, 20);
  ASSERT_EQ(chmod((ws / "out.nc").c_str(), 0664), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown((ws / "out.nc").c_str(), 65534, 65534), 0);
  }
  harness::Started run = harness::start(SEASLAB_EXE, args, ws.dir.path());
  ASSERT_TRUE(harness::wait_for_entry(run, ws.dir.path(), ".out.nc."));
  kill(run.pid, SIGSTOP);
  for (const std::string &name : harness::list_dir(ws.dir.path()))
    if (name.rfind(".out.nc.", 0) == 0) {
      struct stat st;
      ASSERT_EQ(stat((ws / name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    }
  kill(run.pid, SIGCONT);
  harness::Result r = harness::finish(run);
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat((ws / "out.nc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  if (geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
}

// Under nohup and the like the signals a caller ignores stay ignored: the run completes.
TEST(CfFailures, IgnoredSignalsEndNothing) {
  Workspace ws;
  ws.write("a.nc", fixture::standard_file(fixture::kOceanPoints, 2));
  std::vector<std::string> args = {"-y", "45,46", "-n", "out.nc"};
  for (int k = 0; k < 20; ++k) {
    std::string name = "v" + std::to_string(k) + ".nc";
    ASSERT_EQ(symlink("a.nc", (ws / name).c_str()), 0);
    args.push_back(name);
  }
  const std::vector<int> ignored = {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGALRM};
  harness::Started run = harness::start(SEASLAB_EXE, args, ws.dir.path(), ignored);
  ASSERT_TRUE(harness::wait_for_entry(run, ws.dir.path(), ".out.nc."));
  for (int s : ignored)
    kill(run.pid, s);
  harness::Result r = harness::finish(run);
  EXPECT_EQ(r.status, 0) << r.err;
  int ncid;
  ASSERT_EQ(nc_open((ws / "out.nc").c_str(), NC_NOWRITE, &ncid), NC_NOERR);
  nc_close(ncid);
}

// Why what a run does with the room an address-space limit leaves it cannot be tested here
// (the emulator's or the sanitizer's own room, or a build that cannot tell what it maps), or
// empty.
std::string room_untestable() {
  std::string why = harness::address_space_untestable(SEASLAB_EXE);
#if !SEASLAB_HAVE_PROC
  if (why.empty())
    why = harness::kWithoutMappedBytes;
#endif
  return why;
}

// An address space just above what the program needs to load: from there up, a run is
// refused at its start with our line, or completes; HDF5 never dies of SIGSEGV in its
// start-up, the library never says "Not a valid ID", and no temporary is left.
TEST(CfFailures, ATightAddressSpaceIsRefusedAtTheStart) {
  if (std::string why = room_untestable(); !why.empty())
    GTEST_SKIP() << why;
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file());
  auto run = [&](long kib) {
    return harness::run_under_address_space_kib(SEASLAB_EXE, kib, "-m 1,1 -n out.nc sst.nc",
                                                ws.dir.path());
  };
  const long high = harness::lowest_loading_limit_kib(run);
  if (high == 0)
    GTEST_SKIP() << "the program does not load within 1 GiB";
  unlink((ws / "out.nc").c_str());
  bool refused = false, completed = false;
  for (long kib = high; kib < high + 40 * 1024; kib += 1024) {
    auto r = run(kib);
    const std::string err = harness::from_first_line_of(r.err, "seaslab: ");
    if (r.status == 0) {
      completed = true;
      unlink((ws / "out.nc").c_str());
    } else {
      refused = true;
      EXPECT_EQ(r.status, 1) << kib << " KiB: " << r.err;
      EXPECT_EQ(err.rfind(messages::kAddressSpace, 0), 0u) << kib << " KiB: " << r.err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << kib << " KiB: " << r.err;
    }
    EXPECT_EQ(harness::list_dir(ws.dir.path()), std::vector<std::string>{"sst.nc"})
        << kib << " KiB";
  }
  EXPECT_TRUE(refused && completed);
}

// From the address-space refusal up: the need the refusal names is enough (a limit exactly
// there is not refused), a soft limit alone is held as both are, and above the need, in
// steps finer than a worker's share, a run completes or ends with one of our lines: never
// the C runtime's abort (state of a worker that glibc could not register), "a field could
// not be compressed" or the library's line on the reader's copy (/proc/self/fd/N). The
// workers that fit start; the others do not.
TEST(CfFailures, FromTheAddressSpaceRefusalUpARunCompletesOrEndsWithOurLine) {
  if (std::string why = room_untestable(); !why.empty())
    GTEST_SKIP() << why;
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file());
  ws.write("air.nc", fixture::standard_file());
  const std::vector<std::string> inputs = {"air.nc", "sst.nc"};
  // prlimit's --as: "SOFT:HARD", or "SOFT:" for the soft limit alone, in bytes.
  auto run = [&](const std::string &limits) {
    std::vector<std::string> args = {"--as=" + limits};
    for (const std::string &word : harness::program_command(SEASLAB_EXE))
      args.push_back(word);
    for (const char *arg : {"-m", "1,12", "-n", "out.nc", "sst.nc", "air.nc"})
      args.push_back(arg);
    return harness::run("/usr/bin/prlimit", args, ws.dir.path());
  };
  auto both = [](std::uint64_t bytes) {
    return std::to_string(bytes) + ":" + std::to_string(bytes);
  };
  const long lowest = harness::lowest_loading_limit_kib(
      [&](long kib) { return run(both(static_cast<std::uint64_t>(kib) << 10)); });
  if (lowest == 0)
    GTEST_SKIP() << "the program does not load within 1 GiB";
  const std::string &refusal = messages::kAddressSpace;
  auto ours = [](const std::string &err) { return harness::from_first_line_of(err, "seaslab: "); };
  unlink((ws / "out.nc").c_str()); // of the runs that loaded
  // The need the refusal names, where it no longer depends on the limit: just above the
  // lowest loading limit the libraries' own start-up (GnuTLS's) maps less, so the need
  // named there is lower. Asked first at the lowest loading limit, which is known to within
  // 64 KiB only (a page below it may not load), then one page below each need named until
  // it stays.
  const std::string needs = "the run needs ";
  std::uint64_t need = static_cast<std::uint64_t>(lowest) << 10;
  for (int tries = 0;; ++tries) {
    ASSERT_LT(tries, 16) << "the need named does not settle";
    harness::Result refused = run(both(tries == 0 ? need : need - 4096));
    const std::string err = ours(refused.err);
    ASSERT_EQ(refused.status, 1) << refused.err;
    ASSERT_EQ(err.rfind(refusal, 0), 0u) << refused.err;
    const size_t at = err.find(needs);
    ASSERT_NE(at, std::string::npos) << err;
    std::uint64_t named = std::stoull(err.substr(at + needs.size()));
    if (named == need) {
      // The start names the libraries' room first, and once the inputs are probed the room
      // with their copy: at the need first named, the second may be refused.
      const std::string at_need = ours(run(both(need)).err);
      unlink((ws / "out.nc").c_str()); // of a run that completed
      if (at_need.rfind(refusal, 0) != 0)
        break;
      const size_t higher = at_need.find(needs);
      ASSERT_NE(higher, std::string::npos) << at_need;
      named = std::stoull(at_need.substr(higher + needs.size()));
      ASSERT_GT(named, need) << at_need;
    }
    need = named;
  }
  EXPECT_EQ(harness::list_dir(ws.dir.path()), inputs);

  struct Row {
    const char *what;
    std::string limits;
    bool completes;
  } rows[] = {
      {"both limits exactly at the need", both(need), true},
      {"the soft limit alone exactly at the need", std::to_string(need) + ":", true},
      {"the soft limit alone one page below the need", std::to_string(need - 4096) + ":", false},
  };
  for (const Row &row : rows) {
    harness::Result r = run(row.limits);
    if (row.completes) {
      EXPECT_EQ(r.status, 0) << row.what << ": " << r.err;
      EXPECT_EQ(r.err, "") << row.what;
    } else {
      EXPECT_EQ(r.status, 1) << row.what << ": " << r.err;
      EXPECT_EQ(ours(r.err), refusal + std::to_string(std::stoull(row.limits)) +
                                 " bytes leaves the netCDF and HDF5 libraries too little room: " +
                                 needs + std::to_string(need) + " bytes\n")
          << row.what;
    }
    unlink((ws / "out.nc").c_str());
    EXPECT_EQ(harness::list_dir(ws.dir.path()), inputs) << row.what;
  }

  // Every 16 KiB of the first 2 MiB above the need, then every 512 KiB up to 24 MiB.
  int completed = 0;
  for (std::uint64_t above = 0; above < (24u << 20);
       above += above < (2u << 20) ? 16u << 10 : 512u << 10) {
    const std::uint64_t limit = need + above;
    harness::Result r = run(both(limit));
    if (r.status == 0) {
      ++completed;
      EXPECT_EQ(r.err, "") << limit;
      int ncid;
      EXPECT_EQ(nc_open((ws / "out.nc").c_str(), NC_NOWRITE, &ncid), NC_NOERR) << limit;
      nc_close(ncid);
      unlink((ws / "out.nc").c_str());
    } else {
      EXPECT_EQ(r.status, 1) << limit << " bytes: " << r.err;
      EXPECT_EQ(r.err, messages::kOutOfMemory) << limit << " bytes";
    }
    EXPECT_EQ(harness::list_dir(ws.dir.path()), inputs) << limit << " bytes";
  }
  EXPECT_GT(completed, 0);
}

// Runs of many fields just above the address space the start refuses.
struct TightRun {
  std::string what;
  std::string options; // before the input
  int years = 3;       // of the input's anomalies: its size, which the reader's copy takes
  long span_kib = 2048, step_kib = 16; // the limits tried above the lowest the start takes
  bool may_run_out = false;            // a limit may also end the run with "out of memory"
};

void PrintTo(const TightRun &run, std::ostream *os) { *os << run.what; }

class TightAddressSpace : public testing::TestWithParam<TightRun> {};

// Every limit from the lowest the start lets through completes: there the workers that
// compress the fields, and -f's second grid, find what they need, which the start counts.
TEST_P(TightAddressSpace, EveryLimitTheStartLetsThroughCompletes) {
  if (std::string why = room_untestable(); !why.empty())
    GTEST_SKIP() << why;
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file(fixture::kOceanPoints, GetParam().years));
  auto run = [&](long kib) {
    return harness::run_under_address_space_kib(SEASLAB_EXE, kib, GetParam().options + " sst.nc",
                                                ws.dir.path());
  };
  auto refused = [](const harness::Result &r) {
    return r.status != 0 && r.err.find(messages::kAddressSpace) != std::string::npos;
  };
  long low = harness::lowest_loading_limit_kib(run), high = low + 64 * 1024;
  if (low == 0 || refused(run(high)))
    GTEST_SKIP() << "the program does not load within 1 GiB";
  while (high - low > 16) { // the lowest limit the start does not refuse
    long mid = (low + high) / 2;
    (refused(run(mid)) ? low : high) = mid;
  }
  unlink((ws / "out.nc").c_str());
  for (long kib = high; kib < high + GetParam().span_kib; kib += GetParam().step_kib) {
    auto r = run(kib);
    const bool ran_out = GetParam().may_run_out && r.status == 1 &&
                         r.err.ends_with(messages::kOutOfMemory.substr(9)) &&
                         r.err.find('\n') == r.err.size() - 1;
    if (!ran_out) {
      EXPECT_EQ(r.status, 0) << kib << " KiB: " << r.err;
      EXPECT_EQ(r.err, "") << kib << " KiB";
    }
    unlink((ws / "out.nc").c_str());
    EXPECT_EQ(harness::list_dir(ws.dir.path()), std::vector<std::string>{"sst.nc"})
        << kib << " KiB";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, TightAddressSpace,
    testing::Values(
        // A worker's first compression made its compressor: where that failed, a field "could
        // not be compressed"; where glibc could not register its thread_local destructor, it
        // aborted the process ("failed to register TLS destructor").
        TightRun{"36 fields on workers", "-y 45,47 -n out.nc"},
        // -f's climatology grid, taken from the libraries' room: the reader's open of its
        // copy failed with "ncopen: filename \"/proc/self/fd/3\": NetCDF: Not a valid ID".
        TightRun{"36 fields of -f", "-f -y 45,47 -n out.nc"},
        // An input of 48 years, the size of the real wind sample: tens of MiB above the
        // lowest limit the start takes, HDF5's create died of SIGSEGV (H5AC_create), and
        // the library's open of the input or of the output failed with "NetCDF: Not a valid
        // ID", status 3, as if a file were broken.
        TightRun{"132 fields of -f from a 48-year input", "-f -y 82,92 -n out.nc", 48, 40 * 1024,
                 256, true}),
    [](const testing::TestParamInfo<TightRun> &info) {
      return std::string(info.index == 0   ? "Workers"
                         : info.index == 1 ? "FullField"
                                           : "LargeInput");
    });

// The real sample's December 1982 wind anomaly, through xarray, against the FNOC source read
// by its own dates.
TEST(CfRealSample, December1982WindAnomalyAsInTheSource) {
  if (!harness::exists(kFerretWinds))
    GTEST_SKIP() << "no ferret data (apt-get install ferret-datasets)";
  Workspace ws;
  auto made = harness::run(MAKE_SAMPLE_EXE, {"uwnd", ws / "uwnd.nc"}, ws.dir.path());
  ASSERT_EQ(made.status, 0) << made.err;
  auto r = ws.run({"-y", "82,82", "-m", "12,12", "-n", "dec82.nc", "uwnd.nc"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto py = harness::run(
      kPython,
      {std::string(CF_CHECK_PY), "december1982", ws / "uwnd.nc", ws / "dec82.nc", kFerretWinds},
      ws.dir.path());
  if (py.status == 77)
    GTEST_SKIP() << py.out;
  EXPECT_EQ(py.status, 0) << py.out << py.err;
}

} // namespace
