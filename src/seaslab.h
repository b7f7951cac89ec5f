// seaslab: compact OSMA netCDF fields to GrADS data and descriptor files.
//
// The shared types of the program and the entry point of each of its units:
//   seaslab.cpp    the driver: input list, outputs, the conversion loop
//   options.cpp    the command line, names, the echo, banner and help text
//   osma_nc.cpp    the compact field reader
//   classic_check  the check of a classic netCDF header before the library reads it
//   grads_data.cpp the zonal swap and the data file writer
//   grads_ctl.cpp  the GrADS descriptor and what GrADS could not read in it
//   outputs        the output files: opening, identity checks, closing (outputs.h)
//   replace_file   outputs written as temporaries and renamed into place at the end
//   cf_nc          the CF netCDF output (-n)
//   host           what the host dictates (host.h)
//   fatal          how a run that cannot go on ends (fatal.h)
#pragma once

#include "fatal.h"
#include "host.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <string_view>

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

// The settings of one run; the defaults describe the whole grid, climatology, binary output.
struct RunParameters {
  std::string directory;                       // prefix written in front of every file operand (-d)
  std::string data_file = "osma.dat";          // GrADS data file (-o)
  std::string ctl_file = "osma.ctl";           // GrADS descriptor (-c, derived from -o)
  int ctl_named = 0;                           // -c was given: -o leaves ctl_file alone
  int m1 = 1, m2 = 12;                         // months, 1 = January
  int y1 = 0, y2 = 0;                          // years after 1900; 0,0 = climatology
  int i1 = 1, i2 = kCols, idel = 1;            // zonal indices (1-based) and stride
  int j1 = 1, j2 = kRows, jdel = 1;            // meridional indices (1-based) and stride
  int verbose = 0;                             // parameter echo and progress lines (-v, -g)
  int debug = 0;                               // coarse map of every field (-g)
  int swap = 0;                                // grid starts at the date line (-s, -X)
  int ascii = 0;                               // data as "%10.3e" text lines (-a)
  int list = 0;                                // list what the files hold, convert nothing (-l)
  std::string netcdf_file;                     // one CF netCDF file instead of the pair (-n)
  int nfiles = 0;                              // input files, filled by the driver
  std::array<std::string, kMaxFiles> paths;    // directory + operand
  std::array<std::string, kMaxFiles> varnames; // variable name cut from the operand
};

// Window sizes shared by the data writer and the descriptor.
inline int window_nx(const RunParameters &p) { return (p.i2 - p.i1) / p.idel + 1; }
inline int window_ny(const RunParameters &p) { return (p.j2 - p.j1) / p.jdel + 1; }

// Owner of an output stream; closing it on purpose goes through close_output.
struct FileCloser {
  void operator()(std::FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// --- The driver (seaslab.cpp) ---

// The whole conversion on the given host; returns the exit status of a completed run.
int seaslab_main(int argc, char *argv[], const HostConventions &host);
// Prints the coarse map of the whole grid on stdout.
void debug_map(const FieldGrid &grid, const HostConventions &host);

// --- The command line (options.cpp) ---

// Prints the banner on stderr.
void logo();
// The help text the program prints without arguments.
std::string_view help_text();
// Prints the help text on stderr.
void usage();
// Fills p from the options, exits 1 on an invalid value or an unknown option letter; returns
// the index of the first operand. "-h", "--help" and "--version" as the only argument print
// their answer on stdout and exit 0.
int parse_options(int argc, char *argv[], RunParameters &p, const HostConventions &host);
// The note on stderr for a season over several years, whose linear monthly time axis
// misdates every step after the first year; nothing for any other run.
void note_time_axis(const RunParameters &p);
// That note's text, or empty.
std::string time_axis_note(const RunParameters &p);
// The note on stderr for a descriptor name derived from -o that the first dot of a directory
// name cut short (-o sub.dir/jan.dat gives sub.ctl); empty for any other run.
std::string ctl_name_note(const RunParameters &p, const HostConventions &host);
// Derived descriptor name: the data file name cut before its first real '.', plus ".ctl".
std::string derived_ctl_name(std::string_view data_file);
// The variable name of an operand: its last path component from the first non-'.' to the next '.'.
std::string variable_name(std::string_view operand, const HostConventions &host);
// Why a name cannot reach the file system as typed (a leading blank, a control character);
// empty when it can.
std::string unsafe_name_reason(std::string_view name);
// The name in double quotes, control characters, quotes and backslashes escaped.
std::string shown_name(std::string_view name);

// --- The compact field reader (osma_nc.cpp) ---

// Fills every cell of grid with one month (1..12) of year (0 = climatology, else >= 45) of path.
int get_osma(int month, int year, const char *path, FieldGrid &grid, const HostConventions &host);
// Before any output exists: makes the reader's checks and library calls for the last field
// the run takes from path, so that whatever would fail in the conversion fails now.
void probe_osma(const RunParameters &p, const char *path, const HostConventions &host);

// Prints on stdout what the file holds (format, points, clm and anom with their months,
// years, scale and offset, long_name and units), after the checks and library calls of a
// conversion; a file they refuse ends the process as a conversion would.
void list_osma(const char *path);

// --- GrADS output (grads_data.cpp, grads_ctl.cpp) ---

// Exchanges the two zonal halves of every row, so the grid starts at the date line.
void xswap(FieldGrid &grid);
// Appends the window of p to the binary data file's descriptor, floats in the host's byte
// order; exits 1 on a write error.
void write_field(const FieldGrid &grid, const RunParameters &p, int data_fd,
                 const HostConventions &host);
// Appends the window of p to the ASCII data file's stream, one "%10.3e" line per value;
// exits 1 on a write error.
void write_field(const FieldGrid &grid, const RunParameters &p, std::FILE *text,
                 const HostConventions &host);
// Writes the whole descriptor and closes it; exits 1 on a write error.
void write_ctl(const RunParameters &p, File ctl);
// The descriptor's DSET target for a data file: "^" and the way from the descriptor's
// directory where GrADS finds it so, the data file's absolute name where the descriptor is
// no regular file or its name leads to another directory. Exits 1 when the directories
// cannot be resolved.
std::string dset_target(std::string_view data_file, std::string_view ctl_file);
// Ends the run (status 1) before any file is touched when GrADS would misread the
// descriptor: a blank in the DSET target, a variable name GrADS cannot use, two inputs that
// GrADS would see as one variable.
void refuse_misread_descriptor(const RunParameters &p);
// The name the descriptor gives an input's variable: its variable name, underscores left out.
std::string written_variable_name(const std::string &varname);
// Letters and digits of ASCII, whatever the locale.
bool ascii_letter(char c);
bool ascii_digit(char c);
// A name GrADS opens and can use in an expression: a letter, then letters and digits.
bool grads_can_use(const std::string &name);
