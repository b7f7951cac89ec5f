// make_sample: writes compact files of real fields from Debian's ferret-datasets.
//
//   make_sample [-d data_dir] sst|uwnd file.nc
//
// The ocean is the Levitus 1x1 degree climatology's: its surface level has exactly the
// 42164 ocean cells a compact file holds, stored south to north, west to east from 20.5 E.
//   sst   COADS monthly SST climatology (2 degrees) at the nearest COADS cell, Levitus surface
//         TEMP where COADS has no value that month; climatology only.
//   uwnd  FNOC monthly zonal wind (2.5 degrees) at the nearest FNOC cell: the climatology of
//         all its years, and each month's anomaly from it. The years are those of the file's
//         own TIME axis (Debian's file holds 1982-1992, although its units count from 1980),
//         which must be whole years of consecutive months from a January; year position 0
//         is 1945, so 1982-1992 sit at positions 37-47 and the earlier years hold zeros.
// Both are packed in steps of 0.001 around an offset that centres the range in a short,
// and clm and anom carry the source variable's long_name and units.
#include "compact_fixture.h"

#include <netcdf.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr float kLevitusMissing = -1.0e10f;
constexpr float kCoadsMissing = -1.0e34f;
constexpr double kScale = 0.001;
// Year position 0 of "anom"; the last year keeps the file, and the memory it takes, bounded.
constexpr int kFirstAnomalyYear = 1945, kLastAnomalyYear = 2099;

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

// The long_name and units of a variable of a ferret data set, where it has them, as
// (name, value) pairs for the compact file's clm and anom.
std::vector<std::pair<std::string, std::string>> description(const std::string &path,
                                                             const char *name) {
  int ncid, varid;
  check(nc_open(path.c_str(), NC_NOWRITE, &ncid), path);
  check(nc_inq_varid(ncid, name, &varid), path + ": " + name);
  std::vector<std::pair<std::string, std::string>> found;
  for (const char *attribute : {"long_name", "units"}) {
    nc_type type;
    size_t length;
    if (nc_inq_att(ncid, varid, attribute, &type, &length) != NC_NOERR || type != NC_CHAR)
      continue;
    std::string value(length, '\0');
    check(nc_get_att_text(ncid, varid, attribute, value.data()), attribute);
    value.resize(std::strlen(value.c_str())); // a stored length may count a trailing NUL
    found.emplace_back(attribute, value);
  }
  nc_close(ncid);
  return found;
}

// Index of the nearest of `count` cells spaced `step` apart from `first`; wraps when cyclic.
int nearest(double x, double first, double step, int count, bool cyclic) {
  long k = std::lround((x - first) / step);
  if (cyclic)
    return static_cast<int>(((k % count) + count) % count);
  return static_cast<int>(std::clamp(k, 0L, static_cast<long>(count - 1)));
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar, and back: the
// "standard" calendar of a file without a calendar attribute, for every date after 1582.
long days_from_civil(long year, int month, int day) {
  year -= month <= 2;
  const long era = (year >= 0 ? year : year - 399) / 400;
  const long year_of_era = year - era * 400;
  const long day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const long day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

struct YearMonth {
  long year;
  int month; // 1 to 12
};

YearMonth civil_of_days(long days) {
  days += 719468;
  const long era = (days >= 0 ? days : days - 146096) / 146097;
  const long day_of_era = days - era * 146097;
  const long year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const long day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const long shifted_month = (5 * day_of_year + 2) / 153;
  const int month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  return {era * 400 + year_of_era + (month <= 2), month};
}

bool leap(long year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int days_in_month(long year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

// A time axis's units, "UNIT since YYYY-MM-DD[ hh[:mm[:ss]]]", as the length of one unit and
// its origin, both in seconds (the origin from 1970-01-01). Months and years are refused: their
// length is not a calendar month's.
struct TimeUnits {
  double unit_seconds, origin_seconds;
};

TimeUnits parse_time_units(std::string_view units) {
  const std::runtime_error bad(
      "TIME: units \"" + std::string(units) +
      "\" are not \"seconds|minutes|hours|days since YYYY-MM-DD hh:mm:ss\"");
  auto number = [&](std::string_view &text, long low, long high) {
    long value;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data() || value < low || value > high)
      throw bad;
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    return value;
  };
  auto expect = [&](std::string_view &text, char c) {
    if (text.empty() || text.front() != c)
      throw bad;
    text.remove_prefix(1);
  };
  std::string_view text = units;
  const size_t since = text.find(" since ");
  if (since == std::string_view::npos)
    throw bad;
  const std::string_view unit = text.substr(0, since);
  double unit_seconds;
  if (unit == "second" || unit == "seconds")
    unit_seconds = 1;
  else if (unit == "minute" || unit == "minutes")
    unit_seconds = 60;
  else if (unit == "hour" || unit == "hours")
    unit_seconds = 3600;
  else if (unit == "day" || unit == "days")
    unit_seconds = 86400;
  else
    throw bad;
  text.remove_prefix(since + 7);
  const long year = number(text, 1, 9999);
  expect(text, '-');
  const int month = static_cast<int>(number(text, 1, 12));
  expect(text, '-');
  const int day = static_cast<int>(number(text, 1, days_in_month(year, month)));
  long hour = 0, minute = 0, second = 0;
  if (!text.empty()) {
    if (text.front() != ' ' && text.front() != 'T')
      throw bad;
    text.remove_prefix(1);
    hour = number(text, 0, 23);
    if (!text.empty()) {
      expect(text, ':');
      minute = number(text, 0, 59);
    }
    if (!text.empty()) {
      expect(text, ':');
      second = number(text, 0, 59);
    }
    if (!text.empty())
      throw bad;
  }
  return {unit_seconds, static_cast<double>(days_from_civil(year, month, day)) * 86400 +
                            static_cast<double>(hour * 3600 + minute * 60 + second)};
}

// The years a monthly time axis covers: whole years of consecutive calendar months from a
// January, which is what a climatology and the anomaly's year positions need.
struct Years {
  int first, count;
};

Years monthly_years(const std::vector<double> &times, const TimeUnits &units) {
  if (times.empty() || times.size() % 12 != 0)
    throw std::runtime_error("TIME: " + std::to_string(times.size()) +
                             " steps are not whole years of months");
  long first_month = 0;
  for (size_t k = 0; k < times.size(); ++k) {
    const double seconds = units.origin_seconds + times[k] * units.unit_seconds;
    // Beyond the years the maker writes, the day count would not fit a long everywhere.
    if (!(std::fabs(seconds) < 1e13))
      throw std::runtime_error("TIME: step " + std::to_string(k + 1) + " is out of range");
    const YearMonth date = civil_of_days(static_cast<long>(std::floor(seconds / 86400)));
    const long month = date.year * 12 + (date.month - 1);
    char when[32];
    std::snprintf(when, sizeof when, "%04ld-%02d", date.year, date.month);
    if (k == 0) {
      if (date.month != 1)
        throw std::runtime_error(std::string("TIME: the first step falls in ") + when +
                                 ", not in a January");
      first_month = month;
    }
    if (month != first_month + static_cast<long>(k))
      throw std::runtime_error("TIME: step " + std::to_string(k + 1) + " falls in " + when +
                               ", not in the month after the step before");
  }
  const long first = first_month / 12, count = static_cast<long>(times.size() / 12);
  if (first < kFirstAnomalyYear || first + count - 1 > kLastAnomalyYear)
    throw std::runtime_error("TIME: the years " + std::to_string(first) + " to " +
                             std::to_string(first + count - 1) + " are not within " +
                             std::to_string(kFirstAnomalyYear) + " to " +
                             std::to_string(kLastAnomalyYear));
  return {static_cast<int>(first), static_cast<int>(count)};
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
  f.clm.text_attributes = description(dir + "/coads_climatology.cdf", "SST");
  return f;
}

// The FNOC zonal wind, [month][73][144], and the years its TIME axis says it holds.
struct Wind {
  Years years;
  std::vector<float> u;
};

Wind read_wind(const std::string &path) {
  int ncid, time_var, ndims, time_dim;
  check(nc_open(path.c_str(), NC_NOWRITE, &ncid), path);
  check(nc_inq_varid(ncid, "TIME", &time_var), path + ": TIME");
  check(nc_inq_varndims(ncid, time_var, &ndims), "TIME");
  if (ndims != 1)
    throw std::runtime_error(path + ": TIME is not one-dimensional");
  check(nc_inq_vardimid(ncid, time_var, &time_dim), "TIME");
  size_t steps, length;
  check(nc_inq_dimlen(ncid, time_dim, &steps), "TIME");
  nc_type type;
  if (nc_inq_att(ncid, time_var, "units", &type, &length) != NC_NOERR || type != NC_CHAR)
    throw std::runtime_error(path + ": TIME has no units text");
  std::string units(length, '\0');
  check(nc_get_att_text(ncid, time_var, "units", units.data()), "TIME units");
  // A stored length may count a trailing NUL.
  units.resize(std::strlen(units.c_str()));
  if (nc_inq_att(ncid, time_var, "calendar", &type, &length) == NC_NOERR) {
    std::string calendar(length, '\0');
    if (type == NC_CHAR)
      check(nc_get_att_text(ncid, time_var, "calendar", calendar.data()), "TIME calendar");
    calendar.resize(std::strlen(calendar.c_str()));
    if (calendar != "standard" && calendar != "gregorian" && calendar != "proleptic_gregorian")
      throw std::runtime_error(path + ": TIME has the calendar \"" + calendar +
                               "\", not the standard one");
  }
  // Bounded before any field is read: whole years within the anomaly's years.
  if (steps > static_cast<size_t>(kLastAnomalyYear - kFirstAnomalyYear + 1) * 12)
    throw std::runtime_error(path + ": TIME has " + std::to_string(steps) + " steps");
  std::vector<double> times(steps);
  if (steps > 0)
    check(nc_get_var_double(ncid, time_var, times.data()), "TIME");
  // A missing point would spoil every mean it enters: the wind must be complete.
  std::vector<float> missing;
  int wind_var;
  check(nc_inq_varid(ncid, "UWND", &wind_var), path + ": UWND");
  for (const char *name : {"missing_value", "_FillValue"}) {
    float value;
    if (nc_inq_att(ncid, wind_var, name, &type, &length) == NC_NOERR && type == NC_FLOAT &&
        length == 1 && nc_get_att_float(ncid, wind_var, name, &value) == NC_NOERR)
      missing.push_back(value);
  }
  nc_close(ncid);
  Wind wind{monthly_years(times, parse_time_units(units)), {}};
  wind.u = read_floats(path, "UWND", {steps, 73, 144});
  for (float v : wind.u)
    if (!std::isfinite(v) || std::fabs(v) > 200 ||
        std::find(missing.begin(), missing.end(), v) != missing.end())
      throw std::runtime_error(path + ": UWND holds a missing or impossible value");
  return wind;
}

fixture::CompactFile uwnd_file(const std::string &dir) {
  std::vector<Cell> cells = levitus_ocean(dir);
  const Wind wind = read_wind(dir + "/monthly_navy_winds.cdf");
  const int years = wind.years.count;
  const size_t n = cells.size();
  const int first_position = wind.years.first - kFirstAnomalyYear;
  const int positions = first_position + years;
  std::vector<double> clm(12 * n, 0.0), anom(static_cast<size_t>(years) * 12 * n, 0.0);
  for (size_t k = 0; k < n; ++k) {
    int i = nearest(cells[k].column + 0.5, 20, 2.5, 144, true);
    int j = nearest(cells[k].row - 89.5, -90, 2.5, 73, false);
    auto at = [&](int t) {
      return static_cast<double>(wind.u[(static_cast<size_t>(t) * 73 + j) * 144 + i]);
    };
    for (int m = 0; m < 12; ++m) {
      double sum = 0;
      for (int y = 0; y < years; ++y)
        sum += at(y * 12 + m);
      double mean = sum / years;
      clm[m * n + k] = mean;
      for (int y = 0; y < years; ++y)
        anom[(static_cast<size_t>(y) * 12 + m) * n + k] = at(y * 12 + m) - mean;
    }
  }
  fixture::CompactFile f = compact_of(cells);
  f.years = positions;
  f.anom.present = true;
  f.clm.offset = pack_offset(clm);
  pack(clm, f.clm.offset, f.clm.values);
  // The years before the file's first hold an anomaly of zero, which the packing must reach.
  if (first_position > 0)
    anom.push_back(0.0);
  f.anom.offset = pack_offset(anom);
  if (first_position > 0)
    anom.pop_back();
  std::vector<short> packed;
  pack(anom, f.anom.offset, packed);
  std::vector<short> zero;
  pack({0.0}, f.anom.offset, zero);
  f.anom.values.assign(static_cast<size_t>(first_position) * 12 * n, zero[0]);
  f.anom.values.insert(f.anom.values.end(), packed.begin(), packed.end());
  f.clm.text_attributes = f.anom.text_attributes =
      description(dir + "/monthly_navy_winds.cdf", "UWND");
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
