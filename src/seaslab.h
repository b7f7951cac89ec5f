// seaslab: compact OSMA netCDF fields to GrADS data and descriptor files.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <memory>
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

// What differs between the Unix build and the DOS-conventions build.
struct HostConventions {
  bool crlf_text;            // text files and console lines end in CR LF
  bool three_digit_exponent; // "%e"/"%g" print at least three exponent digits
  bool short_option_numbers; // option numbers keep their low 16 bits, signed
  bool extended_unpack;      // unpacking rounds once, from x87 extended precision
  bool little_endian_data;   // data file floats are little-endian on any host
  bool backslash_separates;  // "\" separates path components, as "/" does
  bool own_option_scanner;   // the program's own getopt and its diagnostics
};

inline constexpr HostConventions kUnixHost{false, false, false, false, false, false, false};
inline constexpr HostConventions kDosHost{true, true, true, true, true, true, true};
#ifdef SEASLAB_DOS
inline constexpr HostConventions kHost = kDosHost;
#else
inline constexpr HostConventions kHost = kUnixHost;
#endif

// One monthly field: 180 separately allocated rows of 360 floats.
class FieldGrid {
public:
  // Allocates every row, row 0 first; false as soon as one allocation fails.
  bool allocate();
  float *operator[](int row) const { return rows_[row]; }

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

// --- Run control (seaslab.cpp) ---

// Prints the banner on stderr.
void logo();
// Prints the help text on stderr.
void usage();
// Fills p from the options, exits 1 on an invalid value; returns the index of the first operand.
int parse_options(int argc, char *argv[], RunParameters &p);
// Derived descriptor name: the data file name cut before its first real '.', plus ".ctl".
std::string derived_ctl_name(std::string_view data_file);
// The variable name of an operand: its last path component from the first non-'.' to the next '.'.
std::string variable_name(std::string_view operand, const HostConventions &host = kHost);
// Prints the coarse map of the whole grid on stdout.
void debug_map(const FieldGrid &grid);
// The whole conversion; returns the exit status of a completed run.
int seaslab_main(int argc, char *argv[]);

// --- Option scanning (host.cpp) ---

// Position of a scan over argv, as getopt's optind and optarg.
struct OptionScan {
  int optind = 1;
  const char *optarg = nullptr;
  const char *next = nullptr; // rest of a group of letters (-vs)
};
// POSIX getopt without reordering; the DOS-style diagnostics go to stderr.
int own_getopt(int argc, char *const argv[], const char *optstring, OptionScan &scan,
               const HostConventions &host = kHost);
// The host's scanner: the C library's in POSIX mode, or the program's own.
int host_getopt(int argc, char *const argv[], const char *optstring, OptionScan &scan);

// --- Text output and formatting (host.cpp) ---

// Writes text, turning "\n" into CR LF where the host does; false on a write error.
bool put_text(std::FILE *f, std::string_view text, const HostConventions &host = kHost);
// Prints a fatal message line on stderr and exits with status 1.
[[noreturn]] void fail(std::string_view message);
// printf "%10.3e" of v, in the C locale, with the host's exponent digits; returns the length.
int format_e10_3(char *out, double v, const HostConventions &host = kHost);
// printf "%5.2g" of v, with the host's exponent digits.
std::string format_g5_2(double v, const HostConventions &host = kHost);
// printf "%f" of v.
std::string format_f(double v);
// Unpacks a stored value with the host's rounding.
inline float unpack(short v, float scale, float offset, const HostConventions &host = kHost) {
  if (host.extended_unpack)
    return static_cast<float>(static_cast<long double>(v) * scale + offset);
  float product = static_cast<float>(v) * scale;
  return product + offset;
}

// --- Compact field reader (osma_nc.cpp) ---

// Fills every cell of grid with one month (1..12) of year (0 = climatology, else >= 45) of path.
int get_osma(int month, int year, const char *path, FieldGrid &grid);

// --- GrADS output (seaslab.cpp) ---

// Exchanges the two zonal halves of every row, so the grid starts at the date line.
void xswap(FieldGrid &grid);
// Appends the window of p to the data file; exits 1 on a write error.
void write_field(const FieldGrid &grid, const RunParameters &p, std::FILE *data);
// Writes the whole descriptor and closes it; exits 1 on a write error.
void write_ctl(const RunParameters &p, File ctl);
// The descriptor's DSET target for a data file, seen from the descriptor's directory.
std::string dset_target(std::string_view data_file, std::string_view ctl_file);
