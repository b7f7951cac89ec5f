// seaslab: converts compact OSMA netCDF files into a GrADS data file and its descriptor.
#include "seaslab.h"

#include <malloc.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>

namespace {

constexpr const char kOptions[] = "vV:gG:sS:aA:d:o:c:m:y:i:j:X:Y:";
constexpr const char kMonths[] = "janfebmaraprmayjunjulaugsepoctnovdec";

void build_input_list(int argc, char *argv[], int first, RunParameters &p);
void refuse_overlapping_outputs(const RunParameters &p);
void convert(const RunParameters &p, FieldGrid &grid, std::FILE *data);
void close_output(File file, const std::string &name);
void print_echo(const RunParameters &p);
void out(std::string_view text);

} // namespace

int seaslab_main(int argc, char *argv[]) {
  // netCDF allocates a 512 KB table of open files on every open and frees it on every close.
  // Under glibc's sliding threshold that table soon comes from the heap, to be cleared in
  // full on each open and to stay resident; as a fresh mapping of its own only the page the
  // library touches is ever cleared or resident.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  RunParameters p;
  if (argc < 2) {
    logo();
    usage();
    return 1;
  }
  FieldGrid grid;
  if (!grid.allocate())
    fail("seaslab: out of memory.");

  int first = parse_options(argc, argv, p);
  build_input_list(argc, argv, first, p);
  refuse_overlapping_outputs(p);

  // Both opens are tried before either is tested. Text is written byte for byte:
  // line ends are the host convention's, made by put_text, not by the stream.
  File ctl(std::fopen(p.ctl_file.c_str(), "wb"));
  File data(std::fopen(p.data_file.c_str(), "wb"));
  if (!ctl || !data) {
    out("seaslab: error opening output GrADS files\n");
    std::exit(1);
  }
  // Binary fields bypass the stream (one writev each); text lines are gathered 64 KB at a time.
  static char text_buffer[64 * 1024];
  if (p.ascii)
    std::setvbuf(data.get(), text_buffer, _IOFBF, sizeof text_buffer);
  write_ctl(p, std::move(ctl));
  convert(p, grid, data.get());
  close_output(std::move(data), p.data_file);
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    fail(std::string("seaslab: error writing standard output: ") + std::strerror(errno));
  return 0;
}

#ifndef SEASLAB_NO_MAIN
int main(int argc, char *argv[]) { return seaslab_main(argc, argv); }
#endif

bool FieldGrid::allocate() {
  for (int r = 0; r < kRows; ++r) {
    storage_[r].reset(new (std::nothrow) float[kCols]);
    if (!storage_[r])
      return false;
    rows_[r] = storage_[r].get();
  }
  return true;
}

// --- Command line ---

namespace {

[[noreturn]] void refuse_option(char letter, const std::string &what) {
  fail(std::string("seaslab: option -") + letter + ": " + what);
}

std::string text_value(char letter, const char *value) {
  if (std::strlen(value) > kNameMax)
    refuse_option(letter, "name longer than " + std::to_string(kNameMax) + " characters");
  return value;
}

// A field converts as atoi does: blanks, a sign, digits up to the first other character.
int convert_number(std::string_view field, char letter) {
  size_t at = 0;
  while (at < field.size() && std::strchr(" \t\n\v\f\r", field[at]) != nullptr)
    ++at;
  bool negative = false;
  if (at < field.size() && (field[at] == '+' || field[at] == '-'))
    negative = field[at++] == '-';
  std::int64_t magnitude = 0;
  for (; at < field.size() && field[at] >= '0' && field[at] <= '9'; ++at) {
    magnitude = magnitude * 10 + (field[at] - '0');
    if constexpr (kHost.short_option_numbers) {
      magnitude &= 0xFFFF; // a 16-bit int keeps only its low bits
    } else if (magnitude > std::int64_t{INT32_MAX} + 1) {
      refuse_option(letter, "number out of range: " + std::string(field));
    }
  }
  std::int64_t value = negative ? -magnitude : magnitude;
  if constexpr (kHost.short_option_numbers)
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(value & 0xFFFF));
  if (value > INT32_MAX)
    refuse_option(letter, "number out of range: " + std::string(field));
  return static_cast<int>(value);
}

// The first `count` non-empty comma-separated fields of value, converted.
std::array<int, 3> number_list(char letter, const char *value, int count, const char *form) {
  std::array<int, 3> numbers{};
  std::string_view rest(value);
  int found = 0;
  while (found < count && !rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view field = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (!field.empty())
      numbers[found++] = convert_number(field, letter);
  }
  if (found < count)
    refuse_option(letter,
                  "needs " + std::to_string(count) + " numbers, as in -" + letter + " " + form);
  return numbers;
}

// A degree sum in single precision, truncated; anything far outside the grid becomes 0.
int degree_index(int degrees, int base) {
  float sum = (static_cast<float>(degrees) - static_cast<float>(base)) + 1.0f;
  return sum > -1000.0f && sum < 1000.0f ? static_cast<int>(sum) : 0;
}

// An index range first..last with its stride, all within 1..size.
bool range_ok(int first, int last, int stride, int size) {
  return first >= 1 && first <= size && last >= 1 && last <= size && last >= first && stride >= 1 &&
         stride <= size;
}

bool zonal_ok(int i1, int i2, int idel) { return range_ok(i1, i2, idel, kCols); }
bool meridional_ok(int j1, int j2, int jdel) { return range_ok(j1, j2, jdel, kRows); }

[[noreturn]] void refuse_range(const char *what, const std::array<int, 3> &n, int count) {
  std::string message = std::string("seaslab: invalid ") + what + ":";
  for (int k = 0; k < count; ++k)
    message += " " + std::to_string(n[k]);
  fail(message);
}

void set_months(RunParameters &p, const char *value) {
  auto n = number_list('m', value, 2, "m1,m2");
  if (n[0] < 1 || n[0] > 12 || n[1] < 1 || n[1] > 12 || n[0] > n[1])
    refuse_range("range of months", n, 2);
  p.m1 = n[0];
  p.m2 = n[1];
}

void set_years(RunParameters &p, const char *value) {
  auto n = number_list('y', value, 2, "y1,y2");
  bool climatology = n[0] == 0 && n[1] == 0;
  if (!climatology && (n[0] < 45 || n[1] < 45 || n[1] < n[0]))
    refuse_range("range of years", n, 2);
  p.y1 = n[0];
  p.y2 = n[1];
}

void set_zonal(RunParameters &p, const char *value) {
  auto n = number_list('i', value, 3, "i1,i2,idel");
  if (!zonal_ok(n[0], n[1], n[2]))
    refuse_range("zonal range", n, 3);
  p.i1 = n[0];
  p.i2 = n[1];
  p.idel = n[2];
}

void set_meridional(RunParameters &p, const char *value) {
  auto n = number_list('j', value, 3, "j1,j2,jdel");
  if (!meridional_ok(n[0], n[1], n[2]))
    refuse_range("meridional range", n, 3);
  p.j1 = n[0];
  p.j2 = n[1];
  p.jdel = n[2];
}

// A negative first longitude counts from the date line and so needs the swapped grid.
void set_longitudes(RunParameters &p, const char *value) {
  auto n = number_list('X', value, 3, "x1,x2,dx");
  int base = n[0] < 0 ? -179 : 1;
  int i1 = degree_index(n[0], base), i2 = degree_index(n[1], base);
  if (!zonal_ok(i1, i2, n[2]))
    refuse_range("longitudinal range", n, 3);
  p.swap = n[0] < 0 ? 1 : 0;
  p.i1 = i1;
  p.i2 = i2;
  p.idel = n[2];
}

void set_latitudes(RunParameters &p, const char *value) {
  auto n = number_list('Y', value, 3, "y1,y2,dy");
  int j1 = degree_index(n[0], -89), j2 = degree_index(n[1], -89);
  if (!meridional_ok(j1, j2, n[2]))
    refuse_range("latitudinal range", n, 3);
  p.j1 = j1;
  p.j2 = j2;
  p.jdel = n[2];
}

void set_data_file(RunParameters &p, const char *value) {
  p.data_file = text_value('o', value);
  if (p.ctl_named)
    return;
  std::string derived = derived_ctl_name(p.data_file);
  if (derived.size() > kNameMax)
    refuse_option('o', "control file name " + derived + " longer than " + std::to_string(kNameMax) +
                           " characters");
  p.ctl_file = derived;
}

} // namespace

int parse_options(int argc, char *argv[], RunParameters &p) {
  OptionScan scan;
  int letter;
  while ((letter = host_getopt(argc, argv, kOptions, scan)) != -1) {
    const char *value = scan.optarg;
    switch (letter) {
    case 'v': p.verbose = 1; break;
    case 'g':
      p.debug = 1;
      p.verbose = 1;
      break;
    case 's': p.swap = 1; break;
    case 'a': p.ascii = 1; break;
    case 'd': p.directory = text_value('d', value); break;
    case 'o': set_data_file(p, value); break;
    case 'c':
      p.ctl_file = text_value('c', value);
      p.ctl_named = 1;
      break;
    case 'm': set_months(p, value); break;
    case 'y': set_years(p, value); break;
    case 'i': set_zonal(p, value); break;
    case 'j': set_meridional(p, value); break;
    case 'X': set_longitudes(p, value); break;
    case 'Y': set_latitudes(p, value); break;
    default: break; // -V, -G, -S, -A take a value and change nothing; '?' was reported
    }
  }
  if (p.verbose) {
    logo();
    print_echo(p);
  }
  return scan.optind;
}

std::string derived_ctl_name(std::string_view data_file) {
  size_t cut = std::string_view::npos;
  for (size_t k = 1; k < data_file.size(); ++k)
    if (data_file[k] == '.' && data_file[k - 1] != '.') {
      cut = k;
      break;
    }
  return std::string(data_file.substr(0, cut)) + ".ctl";
}

std::string variable_name(std::string_view operand, const HostConventions &host) {
  size_t slash = operand.find_last_of(host.backslash_separates ? "/\\" : "/");
  std::string_view base = slash == std::string_view::npos ? operand : operand.substr(slash + 1);
  size_t start = base.find_first_not_of('.');
  if (start == std::string_view::npos)
    return {};
  base = base.substr(start);
  return std::string(base.substr(0, base.find('.')));
}

namespace {

void build_input_list(int argc, char *argv[], int first, RunParameters &p) {
  int count = argc - first;
  if (count < 1)
    fail("seaslab: no files specified");
  if (count > kMaxFiles)
    fail("seaslab: cannot handle more than " + std::to_string(kMaxFiles) + " files");
  for (int k = 0; k < count; ++k) {
    std::string_view operand = argv[first + k];
    if (operand.size() > kNameMax)
      fail("seaslab: file name longer than " + std::to_string(kNameMax) +
           " characters: " + std::string(operand));
    std::string path = p.directory + std::string(operand);
    if (path.size() > kNameMax)
      fail("seaslab: path longer than " + std::to_string(kNameMax) + " characters: " + path);
    std::string name = variable_name(operand);
    // GrADS cannot open a variable line without a name, and underscores are dropped from it.
    if (name.find_first_not_of('_') == std::string::npos)
      fail("seaslab: no variable name in file name \"" + std::string(operand) + "\"");
    p.paths[k] = path;
    p.varnames[k] = name;
    if (p.verbose)
      out("        NetCDF File " + std::to_string(k + 1) + ": " + path + "\n");
  }
  p.nfiles = count;
  if (p.verbose)
    out("\n");
}

// Opening the outputs truncates them: an output that is an input, or both outputs in one
// file, would destroy what the run is about to read or write.
bool same_file(const std::string &a, const std::string &b) {
  struct stat sa, sb;
  if (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  namespace fs = std::filesystem;
  std::error_code ec;
  return fs::absolute(a, ec).lexically_normal() == fs::absolute(b, ec).lexically_normal();
}

void refuse_overlapping_outputs(const RunParameters &p) {
  if (same_file(p.ctl_file, p.data_file))
    fail("seaslab: the data file and the control file are the same file: " + p.data_file);
  for (int k = 0; k < p.nfiles; ++k)
    for (const std::string *output : {&p.data_file, &p.ctl_file})
      if (same_file(*output, p.paths[k]))
        fail("seaslab: output file " + *output + " is also an input file");
}

[[noreturn]] void write_error(const std::string &name) {
  fail("seaslab: error writing " + name + ": " + std::strerror(errno));
}

void close_output(File file, const std::string &name) {
  errno = 0;
  bool flushed = std::fflush(file.get()) == 0 && !std::ferror(file.get());
  if (!flushed) {
    file.reset();
    write_error(name);
  }
  if (std::fclose(file.release()) != 0)
    write_error(name);
}

void out(std::string_view text) { put_text(stdout, text); }

void convert(const RunParameters &p, FieldGrid &grid, std::FILE *data) {
  for (int year = p.y1; year <= p.y2; ++year)
    for (int month = p.m1; month <= p.m2; ++month)
      for (int k = 0; k < p.nfiles; ++k) {
        if (p.verbose)
          out(" [] reading " + p.paths[k] + " for " + std::to_string(month) + "/" +
              std::to_string(year) + "\n");
        get_osma(month, year, p.paths[k].c_str(), grid);
        if (p.swap)
          xswap(grid);
        if (p.debug)
          debug_map(grid); // after the swap: the map shows what is written
        write_field(grid, p, data);
      }
}

void print_echo(const RunParameters &p) {
  auto n = [](int v) { return std::to_string(v); };
  out("PARAMETERS:\n\n");
  out("  OSMA directory: " + p.directory + "\n");
  out("      GrADS data file: " + p.data_file + "\n");
  out("   GrADS control file: " + p.ctl_file + "\n");
  out("      Range of months: " + n(p.m1) + " " + n(p.m2) + "\n");
  out("       Range of years: " + n(p.y1) + " " + n(p.y2) + "\n");
  out("          Zonal range: " + n(p.i1) + " " + n(p.i2) + " " + n(p.idel) + "\n");
  out("     Meridional range: " + n(p.j1) + " " + n(p.j2) + " " + n(p.jdel) + "\n");
  out("         VERBOSE mode: " + n(p.verbose) + " \n");
  out("           DEBUG mode: " + n(p.debug) + " \n");
  out("            SWAP mode: " + n(p.swap) + " \n");
}

} // namespace

void debug_map(const FieldGrid &grid) {
  std::string map;
  for (int r = kRows - 1; r >= 0; r -= 5) {
    map += "\n ";
    for (int c = 0; c < kCols; c += 32) {
      float v = grid[r][c];
      map += std::bit_cast<std::uint32_t>(v) == kMissingBits ? "  L   " : format_g5_2(v) + " ";
    }
  }
  map += "\n\n";
  out(map);
}

// --- GrADS output ---

void xswap(FieldGrid &grid) {
  constexpr int half = kCols / 2;
  float scratch[kCols];
  for (int r = 0; r < kRows; ++r) {
    std::copy_n(grid[r], kCols, scratch);
    std::copy_n(scratch + half, half, grid[r]);
    std::copy_n(scratch, half, grid[r] + half);
  }
}

namespace {

// The "%10.3e" lines of recently seen values. A field holds few distinct packed values and
// land is a single one, so most lines are copies of a line formatted before.
class AsciiLines {
public:
  // Writes the line of v at out, which has room for kRoom bytes; returns its length.
  size_t put(char *out, float v) {
    std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
    Entry &e = entries_[(bits * 2654435761u) >> (32 - kIndexBits)];
    if (!e.filled || e.bits != bits) {
      int length = format_e10_3(e.text, v);
      const char *end = kHost.crlf_text ? "\r\n" : "\n";
      std::memcpy(e.text + length, end, std::strlen(end));
      e.length = static_cast<std::uint8_t>(length + std::strlen(end));
      e.bits = bits;
      e.filled = true;
    }
    std::memcpy(out, e.text, kRoom);
    return e.length;
  }
  static constexpr size_t kRoom = 16; // a line is at most 13 bytes ("-1.000e+010\r\n")

private:
  static constexpr int kIndexBits = 11;
  struct Entry {
    char text[32]; // format_e10_3 needs 24 bytes of room
    std::uint32_t bits = 0;
    std::uint8_t length = 0;
    bool filled = false;
  };
  Entry entries_[1 << kIndexBits];
};

// Writes every byte of the pieces, resuming after a partial write; false on an error.
bool write_pieces(int fd, iovec *pieces, int count) {
  while (count > 0) {
    ssize_t written = writev(fd, pieces, std::min(count, IOV_MAX));
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0) {
      if (written == 0)
        errno = EIO;
      return false;
    }
    size_t left = static_cast<size_t>(written);
    for (; count > 0 && left >= pieces->iov_len; ++pieces, --count)
      left -= pieces->iov_len;
    if (count > 0) {
      pieces->iov_base = static_cast<char *>(pieces->iov_base) + left;
      pieces->iov_len -= left;
    }
  }
  return true;
}

} // namespace

void write_field(const FieldGrid &grid, const RunParameters &p, std::FILE *data) {
  constexpr bool swap_bytes = kHost.little_endian_data && std::endian::native == std::endian::big;
  static AsciiLines lines;
  static float packed[kRows * kCols]; // rows that cannot go out as they lie
  char text[kCols * AsciiLines::kRoom];
  // Binary rows go out in one writev per field, straight from the grid where they can.
  iovec pieces[kRows];
  int count = 0;
  size_t packed_used = 0;
  const size_t window_bytes = static_cast<size_t>(window_nx(p)) * sizeof(float);
  for (int r = p.j1 - 1; r < p.j2; r += p.jdel) {
    const float *row = grid[r];
    if (p.ascii) {
      size_t length = 0;
      for (int c = p.i1 - 1; c < p.i2; c += p.idel)
        length += lines.put(text + length, row[c]);
      if (std::fwrite(text, 1, length, data) != length)
        write_error(p.data_file);
    } else if (p.idel == 1 && !swap_bytes) {
      // A contiguous run of the row goes out as it lies in memory.
      pieces[count++] = {const_cast<float *>(row + p.i1 - 1), window_bytes};
    } else {
      float *values = packed + packed_used;
      for (int c = p.i1 - 1; c < p.i2; c += p.idel) {
        float v = row[c];
        if constexpr (swap_bytes)
          v = std::bit_cast<float>(__builtin_bswap32(std::bit_cast<std::uint32_t>(v)));
        packed[packed_used++] = v;
      }
      pieces[count++] = {values, window_bytes};
    }
  }
  // Every whole field reaches the file, even if a later input ends the run by a signal.
  if (p.ascii ? std::fflush(data) != 0 : !write_pieces(fileno(data), pieces, count))
    write_error(p.data_file);
}

namespace {

std::string dset_line(const RunParameters &p) {
  return "DSET    " + dset_target(p.data_file, p.ctl_file) + "\n";
}

std::string axis_line(const char *name, int count, double start, int step) {
  return std::string(name) + "    " + std::to_string(count) + " LINEAR  " +
         format_f(static_cast<float>(start)) + " " + format_f(static_cast<float>(step)) + "\n";
}

std::string xdef_line(const RunParameters &p) {
  double start = p.swap ? (p.i1 - 1) - 179.5 : (p.i1 - 1) + 0.5;
  return axis_line("XDEF", window_nx(p), start, p.idel);
}

std::string ydef_line(const RunParameters &p) {
  return axis_line("YDEF", window_ny(p), (p.j1 - 1) - 89.5, p.jdel);
}

std::string tdef_line(const RunParameters &p) {
  int steps = (p.y2 - p.y1 + 1) * (p.m2 - p.m1 + 1);
  std::string month(kMonths + 3 * (p.m1 - 1), 3);
  return "TDEF    " + std::to_string(steps) + " LINEAR 15" + month + std::to_string(p.y1 + 1900) +
         "  1mo\n";
}

std::string vars_lines(const RunParameters &p) {
  std::string lines = "VARS    " + std::to_string(p.nfiles) + "\n";
  for (int k = 0; k < p.nfiles; ++k) {
    for (char c : p.varnames[k])
      if (c != '_')
        lines += c;
    lines += " 0  0  " + p.paths[k] + "\n";
  }
  return lines;
}

} // namespace

void write_ctl(const RunParameters &p, File ctl) {
  std::string text = dset_line(p);
  text += "TITLE   OSMA Analyzed fields\n";
  text += "UNDEF  -1.E10\n";
  text += xdef_line(p);
  text += ydef_line(p);
  text += "ZDEF    1 LEVELS  0\n";
  text += tdef_line(p);
  text += vars_lines(p);
  text += "ENDVARS\n";
  if (!put_text(ctl.get(), text))
    write_error(p.ctl_file);
  close_output(std::move(ctl), p.ctl_file);
}

std::string dset_target(std::string_view data_file, std::string_view ctl_file) {
  namespace fs = std::filesystem;
  fs::path data(data_file);
  if (data.is_absolute())
    return std::string(data_file);
  fs::path ctl_dir = fs::path(ctl_file).parent_path();
  if (ctl_dir.empty() || ctl_dir == ".")
    return "^" + std::string(data_file);
  // GrADS puts the descriptor's own directory in place of the caret.
  std::error_code ec;
  fs::path base = fs::weakly_canonical(fs::absolute(ctl_dir, ec), ec);
  fs::path target = fs::weakly_canonical(fs::absolute(data, ec), ec);
  fs::path relative = target.lexically_relative(base);
  if (ec || relative.empty())
    return target.string();
  return "^" + relative.string();
}

void logo() { put_text(stderr, "\nseaslab - ver 1.1 May 96\n\n"); }

void usage() {
  put_text(stderr,
           "PURPOSE:\n\n   Utility to convert OSMA files in compact NetCDF format to a\nGrADS "
           "compatible IEEE file without the normal FORTRAN record descriptor\nwords embedded in "
           "it, or to a plain ASCII file. Subsetting and\ncoarsening of the 1x1 degree grids is "
           "also implemented.\n\n   This utility works on NetCDF files included in the CDROMS "
           "part of the \n`Ocean Climate Disc Series'' produced by Hydrographic Archive.\n\n"
           "USAGE:\n\n seaslab [-v] [-g] [-s] [-a] [-d path] [-m m1,m2] [-y y1,y2] [-i "
           "i1,i2,idel] [-j j1,j2,jdel] [-X x1,x2,dx] [-Y y1,y2,dy] [-o fname] [-c fname] "
           "nc_file_name(s)\n\n"
           "REQUIRED PARAMETERS:\n"
           " nc_file_name(s)  OSMA NetCDF files (e.g., sst.nc)\n\n"
           "OPTIONAL PARAMETERS:\n"
           " -v               enter verbose mode\n"
           " -g               enter debug mode\n"
           " -s               enter zonal grid swap mode\n"
           " -a               output file will be ASCCI; notice that\n"
           "                  the output file in this case will no longer\n"
           "                  be GrADS compatible.\n"
           " -d path          directory of OSMA files; it must\n"
           "                  end with a / in Unix and with \\ in DOS.\n"
           "                  (default: current directory)\n"
           " -m m1,m2         range of months (default: 1,12)\n"
           " -y y1,y2         range of years  (default: 0,0)\n"
           " -i i1,i2,idel    range of zonal indices (default: 1,360,1)\n"
           " -j j1,j2,jdel    range of meridional indices (default: 1,180,1)\n"
           " -X x1,x2,dx      longitudinal range in whole degrees (default: 1,360,1)\n"
           " -Y y1,y2,dy      latitudinal range in whole degrees (default: -89,90,1)\n"
           " -o fname         output GrADS data file name (default: osma.dat)\n"
           " -c fname         output GrADS control file name (default: osma.ctl)\n\n");
}
