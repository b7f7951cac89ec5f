// Writes compact OSMA files, well-formed or with chosen faults, for tests, demo and benchmark.
#pragma once

#include <netcdf.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace fixture {

inline constexpr int kOceanPoints = 42164;
inline constexpr int kRows = 180;
inline constexpr int kCols = 360;

// One packed variable ("clm" or "anom") and how it is stored.
struct PackedVariable {
  bool present = true;
  nc_type type = NC_SHORT;       // stored type; values are converted by the library
  int extra_rank = 0;            // extra leading dimensions of length 1 (a rank fault)
  bool drop_leading_dim = false; // one dimension fewer than the format has
  std::vector<short> values;     // [year][month][point] or [month][point]
  // Attributes; a type other than NC_FLOAT, a length other than 1 or absence are faults.
  bool has_scale = true, has_offset = true;
  nc_type scale_type = NC_FLOAT, offset_type = NC_FLOAT;
  int scale_length = 1, offset_length = 1;
  float scale = 0.01f, offset = 0.0f;
  // Text attributes such as long_name and units, (name, value), written in this order.
  std::vector<std::pair<std::string, std::string>> text_attributes;
};

// An index variable ("lon" or "lat").
struct IndexVariable {
  bool present = true;
  nc_type type = NC_SHORT;
  int extra_rank = 0;
  std::vector<short> values; // [point]
};

struct CompactFile {
  int points = kOceanPoints; // length of the point dimension
  int months = 12;           // length of the month dimension
  int years = 0;             // length of the year dimension of "anom"
  int format = 0; // creation mode bits: 0 (classic), NC_64BIT_OFFSET, NC_64BIT_DATA, NC_NETCDF4
  bool months_unlimited = false; // the month dimension is the record dimension (no "anom")
  int padding_gib = 0; // unwritten GiB (a hole) before every variable's data: CDF-2 or CDF-5
  IndexVariable lon, lat;
  PackedVariable clm, anom;
};

// Cell of point k in the standard layout: a bijection of 0..64799 spreads the points.
int standard_cell(int k);
// clm value of point k in month position m of the standard test file.
short standard_clm(int m, int k);
// anom value of point k in year position y, month position m.
short standard_anom(int y, int m, int k);
// A file of `points` points in the standard layout with clm, and anom over `years` years.
CompactFile standard_file(int points = kOceanPoints, int years = 0);
// What write_compact throws when this netCDF library cannot make the file's format: the
// static library of a 32-bit cross build has neither HDF5 (netCDF-4) nor CDF-5.
struct FormatNotBuilt : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Writes the file; throws std::runtime_error on a library failure.
void write_compact(const std::string &path, const CompactFile &file);

} // namespace fixture
