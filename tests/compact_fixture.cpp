/*
 * Builds descriptions of compact netCDF files in memory and writes them with the netCDF C library.
 * The standard layout computes positions and packed values from simple modular formulas, so a test
 * can work out the expected value of a point again without reading the file. A caller may alter
 * the description before it is written, which is how faults get into a file. Writing keeps the
 * library's order: dimensions, variables with their attributes, the end of define mode, the data,
 * the close. Library statuses pass through one check that turns a failure into an exception.
 */
#include "compact_fixture.h"

#include <stdexcept>

namespace fixture {
namespace {

void check(int status, const char *what) {
  // Tested first so that a format the library lacks has its own type; as it derives from
  // runtime_error, a handler for it must come before a general one.
  if (status == NC_ENOTBUILT)
    throw FormatNotBuilt(std::string(what) + ": " + nc_strerror(status));
  if (status != NC_NOERR)
    throw std::runtime_error(std::string(what) + ": " + nc_strerror(status));
}

// Dimension names must be unique within a file, so the variable's name is the prefix, as in
// "clmextra0". A length of 1 raises the rank without changing the number of values.
int define_dims(int ncid, const char *prefix, int count, std::vector<int> &dims) {
  for (int k = 0; k < count; ++k) {
    int id;
    std::string name = std::string(prefix) + "extra" + std::to_string(k);
    check(nc_def_dim(ncid, name.c_str(), 1, &id), "nc_def_dim");
    dims.push_back(id);
  }
  return count;
}

void put_float_attribute(int ncid, int varid, const char *name, nc_type type, int length,
                         float value) {
  // The value is repeated to fill the wanted length, and the library converts it from float to the
  // stored type.
  std::vector<float> values(length, value);
  check(nc_put_att_float(ncid, varid, name, type, length, values.data()), name);
}

struct Ids {
  int point, month, year;
};

int define_index(int ncid, const char *name, const IndexVariable &v, const Ids &ids) {
  std::vector<int> dims;
  define_dims(ncid, name, v.extra_rank, dims);
  dims.push_back(ids.point);
  int varid;
  check(nc_def_var(ncid, name, v.type, static_cast<int>(dims.size()), dims.data(), &varid), name);
  return varid;
}

// The dimensions run from slowest to fastest: extras, year, month, point. Dropping the leading one
// takes the year from an anomaly, leaving [month][point], and the month from the other kind,
// leaving [point].
int define_packed(int ncid, const char *name, const PackedVariable &v, const Ids &ids,
                  bool anomaly) {
  std::vector<int> dims;
  define_dims(ncid, name, v.extra_rank, dims);
  if (anomaly && !v.drop_leading_dim)
    dims.push_back(ids.year);
  if (anomaly || !v.drop_leading_dim)
    dims.push_back(ids.month);
  dims.push_back(ids.point);
  int varid;
  check(nc_def_var(ncid, name, v.type, static_cast<int>(dims.size()), dims.data(), &varid), name);
  if (v.has_scale)
    put_float_attribute(ncid, varid, "scale_factor", v.scale_type, v.scale_length, v.scale);
  if (v.has_offset)
    put_float_attribute(ncid, varid, "add_offset", v.offset_type, v.offset_length, v.offset);
  for (const auto &[attribute, value] : v.text_attributes)
    check(nc_put_att_text(ncid, varid, attribute.c_str(), value.size(), value.c_str()),
          attribute.c_str());
  return varid;
}

// The library takes the number of values from the variable's dimensions, not from the vector, so a
// vector that is not empty must hold at least that many. An empty one leaves the variable
// unwritten.
void put_values(int ncid, int varid, const std::vector<short> &values, const char *name) {
  if (!values.empty())
    check(nc_put_var_short(ncid, varid, values.data()), name);
}

} // namespace

// Cell 1 is land: the point that would name it is number 56879, past the last one read.
int standard_cell(int k) { return static_cast<int>((static_cast<long>(k) * 7919) % 64800); }

// The remainder is 0 to 59999, so results stay within -30000 to 29999 and fit a short; m = 1, k =
// 0 gives 4099 - 30000 = -25901.
short standard_clm(int m, int k) {
  return static_cast<short>((k * 37L + m * 4099L) % 60000 - 30000);
}

// The remainder modulo 65536 less 32768 covers exactly the range of a short, both extremes
// included.
short standard_anom(int y, int m, int k) {
  return static_cast<short>((k * 13L + m * 577L + y * 9973L) % 65536 - 32768);
}

CompactFile standard_file(int points, int years) {
  CompactFile f;
  f.points = points;
  f.years = years;
  f.lon.values.resize(points);
  f.lat.values.resize(points);
  for (int k = 0; k < points; ++k) {
    // Past 64800 points the cells repeat. Point 1 is cell 7919, which is column 7919 % 360 + 1 =
    // 360 and row 7919 / 360 + 1 = 22.
    int cell = standard_cell(k % 64800);
    f.lon.values[k] = static_cast<short>(cell % kCols + 1);
    f.lat.values[k] = static_cast<short>(cell / kCols + 1);
  }
  f.clm.scale = 0.01f;
  f.clm.offset = 15.0f;
  f.clm.values.resize(static_cast<size_t>(f.months) * points);
  for (int m = 0; m < f.months; ++m)
    for (int k = 0; k < points; ++k)
      f.clm.values[static_cast<size_t>(m) * points + k] = standard_clm(m, k);
  // Without years there must be no anomaly: NC_UNLIMITED is 0, so a year dimension of length 0
  // would become a record dimension.
  f.anom.present = years > 0;
  f.anom.scale = 0.001f;
  f.anom.offset = -0.5f;
  f.anom.values.resize(static_cast<size_t>(years) * f.months * points);
  for (int y = 0; y < years; ++y)
    for (int m = 0; m < f.months; ++m)
      for (int k = 0; k < points; ++k)
        f.anom.values[(static_cast<size_t>(y) * f.months + m) * points + k] =
            standard_anom(y, m, k);
  return f;
}

void write_compact(const std::string &path, const CompactFile &file) {
  int ncid;
  check(nc_create(path.c_str(), file.format | NC_CLOBBER, &ncid), "nc_create");
  Ids ids{};
  check(nc_def_dim(ncid, "point", file.points, &ids.point), "point");
  check(nc_def_dim(ncid, "month", file.months_unlimited ? NC_UNLIMITED : file.months, &ids.month),
        "month");
  if (file.anom.present)
    check(nc_def_dim(ncid, "year", file.years, &ids.year), "year");
  if (file.padding_gib > 0) {
    // Byte variables of 1 GiB each, defined first so that they come first; never written.
    int gib;
    check(nc_def_dim(ncid, "gib", std::size_t{1} << 30, &gib), "gib");
    for (int k = 0; k < file.padding_gib; ++k) {
      int pad;
      check(nc_def_var(ncid, ("pad" + std::to_string(k)).c_str(), NC_BYTE, 1, &gib, &pad), "pad");
    }
    int old_fill;
    // Without this the library would write fill values over the padding, gigabytes of real data
    // instead of a hole.
    check(nc_set_fill(ncid, NC_NOFILL, &old_fill), "nc_set_fill");
  }
  int lon = file.lon.present ? define_index(ncid, "lon", file.lon, ids) : -1;
  int lat = file.lat.present ? define_index(ncid, "lat", file.lat, ids) : -1;
  int clm = file.clm.present ? define_packed(ncid, "clm", file.clm, ids, false) : -1;
  int anom = file.anom.present ? define_packed(ncid, "anom", file.anom, ids, true) : -1;
  // The classic formats accept data only after define mode has ended, so the variables are all
  // defined above and filled below.
  check(nc_enddef(ncid), "nc_enddef");
  if (lon >= 0)
    put_values(ncid, lon, file.lon.values, "lon");
  if (lat >= 0)
    put_values(ncid, lat, file.lat.values, "lat");
  if (clm >= 0 && file.months_unlimited) {
    // A record dimension has length 0 until something is written, so a write of the whole variable
    // would write nothing; the month count is given explicitly. The two indexes fit only a clm of
    // exactly [month][point].
    size_t start[2] = {0, 0},
           count[2] = {static_cast<size_t>(file.months), static_cast<size_t>(file.points)};
    check(nc_put_vara_short(ncid, clm, start, count, file.clm.values.data()), "clm");
  } else if (clm >= 0) {
    put_values(ncid, clm, file.clm.values, "clm");
  }
  if (anom >= 0)
    put_values(ncid, anom, file.anom.values, "anom");
  // Closing can still flush buffered data, so its status counts as well.
  check(nc_close(ncid), "nc_close");
}

} // namespace fixture
