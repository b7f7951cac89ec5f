// The ground floor of the program: the grid and its constants, the settings of a run, its
// inputs and the window the settings select. Every unit may include this; it includes no
// header of the program.
#pragma once

#include <sys/stat.h>

#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

// Grid geometry and fixed limits.
inline constexpr int kRows = 180;          // latitude bands, row 0 southernmost
inline constexpr int kCols = 360;          // longitudes, column 0 at 0.5 E
inline constexpr int kMaxFiles = 50;       // input files per run
inline constexpr int kNameMax = 79;        // characters of any name, path or variable name
inline constexpr int kOceanPoints = 42164; // points read from every compact file
inline constexpr int kChunkPoints = 10541; // points read per hyperslab (4 chunks)
inline constexpr std::uint32_t kMissingBits = 0xD01502F9u;
inline constexpr float kMissing = std::bit_cast<float>(kMissingBits); // -1.E10 exactly

// One monthly field: 180 separately allocated rows of 360 floats.
class FieldGrid {
public:
  // Allocates every row, row 0 first; false as soon as one allocation fails.
  bool allocate() {
    for (int r = 0; r < kRows; ++r) {
      storage_[r].reset(new (std::nothrow) float[kCols]);
      if (!storage_[r])
        return false;
      rows_[r] = storage_[r].get();
    }
    return true;
  }
  float *operator[](int row) { return rows_[row]; }
  const float *operator[](int row) const { return rows_[row]; }

private:
  std::array<std::unique_ptr<float[]>, kRows> storage_;
  std::array<float *, kRows> rows_{};
};

// A text (NC_CHAR) attribute of a variable, up to its first NUL.
struct TextAttribute {
  std::string name, value;
};

// What the probe of an input found before any output exists.
struct Probe {
  // The version of the file the probe checked: the conversion converts no other.
  std::optional<struct stat> version;
  // The text attributes (long_name, units, ...) of the field variable the library read, the
  // last of its name, in that version.
  std::vector<TextAttribute> field_text_attributes;
};

// One input of a run: its file, the variable its name gives and the name every output writes
// for that variable, worked out once by the driver, and what its probe found.
struct Input {
  std::string path;     // directory + operand
  std::string variable; // variable name cut from the operand
  std::string written;  // the variable as the outputs name it: underscores left out
  Probe probe;          // empty until the driver probes the input
};

// The inputs of a run, in command-line order.
using Inputs = std::vector<Input>;

// The settings of one run as the command line gives them; the defaults describe the whole
// grid, climatology, binary output.
struct RunParameters {
  std::string directory;              // prefix written in front of every file operand (-d)
  std::string data_file = "osma.dat"; // GrADS data file (-o)
  std::string ctl_file = "osma.ctl";  // GrADS descriptor (-c, derived from -o)
  int ctl_named = 0;                  // -c was given: -o leaves ctl_file alone
  int m1 = 1, m2 = 12;                // months, 1 = January
  int y1 = 0, y2 = 0;                 // years after 1900; 0,0 = climatology
  int i1 = 1, i2 = kCols, idel = 1;   // zonal indices (1-based) and stride
  int j1 = 1, j2 = kRows, jdel = 1;   // meridional indices (1-based) and stride
  int verbose = 0;                    // parameter echo and progress lines (-v, -g)
  int debug = 0;                      // coarse map of every field (-g)
  int swap = 0;                       // grid starts at the date line (-s, -X)
  int ascii = 0;                      // data as "%10.3e" text lines (-a)
  int list = 0;                       // list what the files hold, convert nothing (-l)
  int full_field = 0;                 // climatology plus anomaly of each month (-f)
  std::string netcdf_file;            // one CF netCDF file instead of the pair (-n)
};

// What a run's settings select, for every writer alike: the cells of the window, where its
// first cell is centred, and one time step per month asked for in every year.
struct Window {
  int first_col, first_row;    // the grid's column and row of the first cell, from 0
  int col_step, row_step;      // columns and rows from one cell to the next: degrees, too
  int nx, ny;                  // cells along a row and along a column (fractions dropped)
  double lon, lat;             // the centre of the first cell, degrees east and north
  int first_month, last_month; // the months of every year, 1 = January
  int first_year, last_year;   // years after 1900; 0, 0 = climatology
  std::int64_t steps;          // time steps (the command line refuses more than an int counts)
  bool climatology() const { return first_year == 0 && last_year == 0; }
};

// One row of the window in the grid: nx cells, col_step columns apart.
struct WindowRow {
  const float *first;
  int step, count;
  float operator[](int k) const { return first[k * step]; }
};

// The walk over the window every writer makes: its rows from south to north, each handed
// to visit. A visit that gives a bool ends the walk by giving false; the walk then gives
// whether it reached the end.
template <class Visit> bool walk_window(const FieldGrid &grid, const Window &w, Visit &&visit) {
  for (int k = 0; k < w.ny; ++k) {
    const WindowRow row{grid[w.first_row + k * w.row_step] + w.first_col, w.col_step, w.nx};
    if constexpr (std::is_same_v<decltype(visit(row)), bool>) {
      if (!visit(row))
        return false;
    } else {
      visit(row);
    }
  }
  return true;
}

// Whether a cell of the window holds a value, not the missing value of land.
inline bool window_has_value(const FieldGrid &grid, const Window &w) {
  return !walk_window(grid, w, [](const WindowRow &row) {
    for (int k = 0; k < row.count; ++k)
      if (std::bit_cast<std::uint32_t>(row[k]) != kMissingBits)
        return false;
    return true;
  });
}

inline Window window_of(const RunParameters &p) {
  Window w;
  w.first_col = p.i1 - 1;
  w.first_row = p.j1 - 1;
  w.col_step = p.idel;
  w.row_step = p.jdel;
  w.nx = (p.i2 - p.i1) / p.idel + 1;
  w.ny = (p.j2 - p.j1) / p.jdel + 1;
  // Column c is centred at c + 0.5 degrees east, or at c - 179.5 once the grid starts at the
  // date line; row r at r - 89.5 degrees north.
  w.lon = p.swap ? (p.i1 - 1) - 179.5 : (p.i1 - 1) + 0.5;
  w.lat = (p.j1 - 1) - 89.5;
  w.first_month = p.m1;
  w.last_month = p.m2;
  w.first_year = p.y1;
  w.last_year = p.y2;
  w.steps = (std::int64_t{p.y2} - p.y1 + 1) * (std::int64_t{p.m2} - p.m1 + 1);
  return w;
}
