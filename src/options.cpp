// The command line: options and their tests, derived names, the echo, banner and help text.
#include "options.h"

#include "fatal.h"
#include "names.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

namespace {

constexpr const char kOptions[] = "vV:gG:sS:aA:d:o:c:m:y:i:j:X:Y:n:lB:f";

[[noreturn]] void refuse_option(char letter, const std::string &what) {
  fatal(std::string("option -") + letter + ": " + what);
}

std::string text_value(char letter, const char *value) {
  if (std::strlen(value) > kNameMax)
    refuse_option(letter, "name longer than " + std::to_string(kNameMax) + " characters");
  if (std::string why = unsafe_name_reason(value); !why.empty())
    refuse_option(letter, "name " + why + ": " + shown_name(value));
  return value;
}

// The first `count` non-empty comma-separated fields of value, converted.
std::array<int, 3> number_list(char letter, const char *value, int count, const char *form,
                               const HostConventions &host) {
  std::array<int, 3> numbers{};
  std::string_view rest(value);
  int found = 0;
  while (found < count && !rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view field = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (field.empty())
      continue;
    if (!convert_number(field, host, numbers[found++]))
      refuse_option(letter, "number out of range: " + std::string(field));
  }
  if (found < count)
    refuse_option(letter, "needs " + std::to_string(count) + " numbers, as in -" + letter + " " +
                              form + ", got " + shown_name(value));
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

// The range refusal's own line, then one that says what the option takes.
[[noreturn]] void refuse_range(const char *what, const std::array<int, 3> &n, int count,
                               std::string_view fix) {
  std::string message = std::string("invalid ") + what + ":";
  for (int k = 0; k < count; ++k)
    message += " " + std::to_string(n[k]);
  set_fatal_note(fix);
  fatal(message);
}

constexpr std::string_view kMonthsFix =
    "-m takes m1 <= m2 from 1 (January) to 12 (December): -m 6,8 is June to August";
constexpr std::string_view kYearsFix =
    "-y takes 0,0 for the climatology, or the anomalies of the years y1 <= y2 counted from "
    "1900, from 45 (1945) on: -y 82,83 is 1982 to 1983 (seaslab -l FILE shows the years a "
    "file holds)";
constexpr std::string_view kZonalFix =
    "-i takes i1 <= i2 from 1 to 360 and a stride idel from 1 to 360; index i is the cell "
    "centred at i - 0.5 degrees east (at i - 180.5 with -s), so -i 1,360,1 is the whole globe";
constexpr std::string_view kMeridionalFix =
    "-j takes j1 <= j2 from 1 to 180 and a stride jdel from 1 to 180; index j is the cell "
    "centred at j - 90.5 degrees north, so -j 1,180,1 is every latitude";
constexpr std::string_view kLongitudesFix =
    "-X takes x1 <= x2 from 1 to 360, or from -179 to 180 with a negative x1 (the grid then "
    "starts at the date line), and a stride dx from 1 to 360; a number names the cell whose "
    "eastern edge it is, so -X 1,360,1 (or -B 0,360,-90,90) is the whole globe";
constexpr std::string_view kLatitudesFix =
    "-Y takes y1 <= y2 from -89 to 90 and a stride dy from 1 to 180; a number names the cell "
    "whose northern edge it is, so -Y -89,90,1 (or -B 0,360,-90,90) is every latitude";

// Sets an index range and stride, refused with `what` and the numbers as typed.
void set_range(int &first, int &last, int &stride, const std::array<int, 3> &range, int size,
               const char *what, const std::array<int, 3> &typed, std::string_view fix) {
  if (!range_ok(range[0], range[1], range[2], size))
    refuse_range(what, typed, 3, fix);
  first = range[0];
  last = range[1];
  stride = range[2];
}

void set_months(RunParameters &p, const char *value, const HostConventions &host) {
  auto n = number_list('m', value, 2, "m1,m2", host);
  if (n[0] < 1 || n[0] > 12 || n[1] < 1 || n[1] > 12 || n[0] > n[1])
    refuse_range("range of months", n, 2, kMonthsFix);
  p.m1 = n[0];
  p.m2 = n[1];
}

void set_years(RunParameters &p, const char *value, const HostConventions &host) {
  auto n = number_list('y', value, 2, "y1,y2", host);
  bool climatology = n[0] == 0 && n[1] == 0;
  if (!climatology && (n[0] < 45 || n[1] < 45 || n[1] < n[0]))
    refuse_range("range of years", n, 2, kYearsFix);
  if (std::int64_t{n[1]} + 1900 > INT32_MAX) // the descriptor's calendar year
    refuse_option('y', "year out of range: " + std::to_string(n[1]));
  p.y1 = n[0];
  p.y2 = n[1];
}

// The descriptor and the netCDF file count the time steps in 32 bits; -m may follow -y, so
// only the final settings can say.
void refuse_uncountable_steps(const RunParameters &p) {
  if (window_of(p).steps > INT32_MAX)
    refuse_option('y', "year out of range: " + std::to_string(p.y2));
}

// A negative first longitude counts from the date line and so needs the swapped grid.
void set_longitudes(RunParameters &p, const char *value, const HostConventions &host) {
  auto n = number_list('X', value, 3, "x1,x2,dx", host);
  int base = n[0] < 0 ? -179 : 1;
  set_range(p.i1, p.i2, p.idel, {degree_index(n[0], base), degree_index(n[1], base), n[2]}, kCols,
            "longitudinal range", n, kLongitudesFix);
  p.swap = n[0] < 0 ? 1 : 0;
}

void set_latitudes(RunParameters &p, const char *value, const HostConventions &host) {
  auto n = number_list('Y', value, 3, "y1,y2,dy", host);
  set_range(p.j1, p.j2, p.jdel, {degree_index(n[0], -89), degree_index(n[1], -89), n[2]}, kRows,
            "latitudinal range", n, kLatitudesFix);
}

// A whole number of degrees as typed: a sign and digits, nothing else (-B is none of
// usage()'s options, so it need not read "1.5" as 1 the way they do). Far outside the
// grid, it saturates.
bool whole_degrees(std::string_view field, int &value) {
  std::string_view digits = field;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+'))
    digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != digits.npos)
    return false;
  value = 0;
  for (char c : digits)
    value = std::min(value * 10 + (c - '0'), 1000000);
  if (field[0] == '-')
    value = -value;
  return true;
}

[[noreturn]] void refuse_box(const std::string &why) { refuse_option('B', why); }

// -B LON1,LON2,LAT1,LAT2[,STRIDE]: the cells whose centres lie inside the box, edges included,
// as cdo sellonlatbox selects them: LON2 is taken LON1 + (LON2 - LON1) mod 360 degrees east
// of LON1 (a full turn when that is 0 but the two differ), and the latitudes in either order.
// The cells run east from the first; they are one window of the grid from Greenwich, or else
// of the grid from the date line (swapped), whichever holds them.
void set_box(RunParameters &p, const char *value) {
  std::array<int, 5> n{};
  std::array<std::string_view, 5> typed;
  int found = 0;
  std::string_view rest(value);
  bool well_formed = true;
  while (well_formed && !rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view field = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    well_formed = found < 5 && whole_degrees(field, n[found]) &&
                  (comma == std::string_view::npos || !rest.empty());
    if (well_formed)
      typed[found] = field;
    ++found;
  }
  if (!well_formed || found < 4)
    refuse_box("needs 4 or 5 whole numbers, as in -B 190,240,-5,5 or -B 190,240,-5,5,2, got " +
               shown_name(value));
  const int lon1 = n[0], lon2 = n[1], lat1 = n[2], lat2 = n[3], stride = found == 5 ? n[4] : 1;
  auto d = [](int v) { return std::to_string(v); };
  for (int k : {0, 1})
    if (n[k] < -180 || n[k] > 360)
      refuse_box("longitude " + std::string(typed[k]) + " outside -180 to 360");
  for (int k : {2, 3})
    if (n[k] < -90 || n[k] > 90)
      refuse_box("latitude " + std::string(typed[k]) + " outside -90 to 90");
  if (stride < 1 || stride > kRows)
    refuse_box("stride " + std::string(typed[4]) + " outside 1 to " + d(kRows));
  if (lon1 == lon2)
    refuse_box("no cell centre lies between longitudes " + d(lon1) + " and " + d(lon2) +
               " (cells are centred at half degrees: -B 0,360,... is the whole globe)");
  // Latitudes: rows whose centres -89.5 + r lie in [south, north].
  const int south = std::min(lat1, lat2), north = std::max(lat1, lat2);
  if (south == north)
    refuse_box("no cell centre lies between latitudes " + d(lat1) + " and " + d(lat2) +
               " (cells are centred at half degrees: -B ...," + d(south) + "," + d(south + 1) +
               " holds the row at " + d(south) + ".5)");
  // Longitudes: the cells centred from lon1 + 0.5 eastwards, `count` of them.
  const int turn = ((lon2 - lon1) % kCols + kCols) % kCols;
  const int count = turn == 0 ? kCols : turn;
  const int from_greenwich = ((lon1 % kCols) + kCols) % kCols; // column of the first cell
  const int from_date_line = (from_greenwich + kCols / 2) % kCols;
  int first;
  if (from_greenwich + count <= kCols) {
    first = from_greenwich;
    p.swap = 0;
  } else if (from_date_line + count <= kCols) {
    first = from_date_line;
    p.swap = 1;
  } else if (count == kCols) {
    refuse_box("the whole globe from longitude " + d(lon1) +
               " is no window of the grid, which starts at Greenwich or at the date line: "
               "-B 0,360,... or -B -180,180,...");
  } else {
    refuse_box("the cells from longitude " + d(lon1) + " east to " + d(lon2) +
               " cross both Greenwich and the date line, so no one window holds them: make "
               "two runs split at 0 or 180 degrees, or take the whole globe with -B 0,360,...");
  }
  p.i1 = first + 1;
  p.i2 = first + count;
  p.idel = stride;
  p.j1 = south + 90 + 1; // the row centred at south + 0.5
  p.j2 = north + 90;     // the row centred at north - 0.5
  p.jdel = stride;
}

void set_data_file(RunParameters &p, const char *value) {
  p.data_file = text_value('o', value);
  if (!p.ctl_named)
    p.ctl_file = derived_ctl_name(p.data_file); // its length is tested once -c had its say
}

void out(std::string_view text) { put_text(stdout, text); }

// The letter as typed when it is printable, else its byte in hex.
std::string shown_letter(int letter) {
  if (letter > 0x20 && letter < 0x7F)
    return std::string(1, static_cast<char>(letter));
  const char digits[] = "0123456789abcdef";
  return std::string{'\\', 'x', digits[(letter >> 4) & 15], digits[letter & 15]};
}

// The scanner has printed its own line. A value missing at the end of the command line
// leaves nothing to convert anyway; an unknown letter would convert what was not asked for.
void refuse_unknown_letter(const OptionScan &scan) {
  int letter = scan.optopt;
  const char *entry = letter == ':' || letter == 0 ? nullptr : std::strchr(kOptions, letter);
  if (entry != nullptr && entry[1] == ':')
    return;
  fatal("unknown option -" + shown_letter(letter) +
        ": nothing converted (seaslab --help shows the options)");
}

// The help of --help: usage()'s text with the options usage() does not show in its USAGE
// line and, after its own lines, laid out as they are.
constexpr std::string_view kUsageLine =
    " seaslab [-v] [-g] [-s] [-a] [-d path] [-m m1,m2] [-y y1,y2] [-i i1,i2,idel] [-j "
    "j1,j2,jdel] [-X x1,x2,dx] [-Y y1,y2,dy] [-o fname] [-c fname] nc_file_name(s)\n";
constexpr std::string_view kFullUsageLines =
    " seaslab [-v] [-g] [-s] [-a] [-d path] [-m m1,m2] [-y y1,y2] [-i i1,i2,idel] [-j "
    "j1,j2,jdel] [-X x1,x2,dx] [-Y y1,y2,dy] [-B lon1,lon2,lat1,lat2[,stride]] [-o fname] [-c "
    "fname] [-n FILE] [-f] nc_file_name(s)\n"
    " seaslab -l [-d path] nc_file_name(s)\n";
constexpr std::string_view kExtraOptionsHelp =
    " -l               list what each file holds (format, points, clm and\n"
    "                  anom with their months and years, scale and offset,\n"
    "                  the years of anom that hold only zeros) and convert\n"
    "                  nothing\n"
    " -B lon1,lon2,lat1,lat2[,stride]\n"
    "                  the cells whose centres lie in the box, as cdo\n"
    "                  sellonlatbox takes it; longitudes -180 to 360, a\n"
    "                  box across 0 or 180 included, every stride-th\n"
    "                  cell (Nino-3.4: -B 190,240,-5,5)\n"
    " -n FILE          write the window as one CF netCDF file FILE instead\n"
    "                  of the GrADS pair (not with -a)\n"
    " -f               write the full field, climatology plus anomaly, of\n"
    "                  each month of the years of -y (the file needs clm\n"
    "                  and anom)\n";

std::string full_help() {
  std::string help(help_text());
  help.replace(help.find(kUsageLine), kUsageLine.size(), kFullUsageLines);
  return help + std::string(kExtraOptionsHelp);
}

// Help and version, asked for as the only argument, are answers and end the run with 0.
void answer_help_or_version(const char *arg) {
  std::string answer;
  if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0)
    answer = full_help();
  else if (std::strcmp(arg, "--version") == 0)
    answer = "seaslab 1.1\n";
  else
    return;
  if (!put_text(stdout, answer) || std::fflush(stdout) != 0)
    standard_output_fatal(errno);
  std::exit(kExitSuccess);
}

void print_echo(const RunParameters &p) {
  auto n = [](int v) { return std::to_string(v); };
  out("PARAMETERS:\n\n");
  out("  OSMA directory: " + p.directory + "\n");
  if (p.netcdf_file.empty()) {
    out("      GrADS data file: " + p.data_file + "\n");
    out("   GrADS control file: " + p.ctl_file + "\n");
  } else { // the one file the run writes in place of the pair
    out("          netCDF file: " + p.netcdf_file + "\n");
  }
  out("      Range of months: " + n(p.m1) + " " + n(p.m2) + "\n");
  out("       Range of years: " + n(p.y1) + " " + n(p.y2) + "\n");
  out("          Zonal range: " + n(p.i1) + " " + n(p.i2) + " " + n(p.idel) + "\n");
  out("     Meridional range: " + n(p.j1) + " " + n(p.j2) + " " + n(p.jdel) + "\n");
  out("         VERBOSE mode: " + n(p.verbose) + " \n");
  out("           DEBUG mode: " + n(p.debug) + " \n");
  out("            SWAP mode: " + n(p.swap) + " \n");
  if (p.full_field)
    out("      FULL FIELD mode: " + n(p.full_field) + " \n");
}

// Options that cannot share a run, refused as the second of them is read: -B sets the whole
// window and the swap, so -X, -Y, -i, -j and -s would undo part of it; -l converts nothing,
// so only -d (where the files are) goes with it.
class OptionCombination {
public:
  void take(int letter) {
    if (letter == 'B' && window_ != 0)
      refuse_pair(window_);
    if (letter != 'B' && std::strchr("XYijs", letter) != nullptr) {
      if (box_)
        refuse_pair(letter);
      window_ = window_ != 0 ? window_ : static_cast<char>(letter);
    }
    box_ = box_ || letter == 'B';
    if (letter == 'l' && conversion_ != 0)
      refuse_listing(conversion_);
    if (letter != 'l' && std::strchr("dVGSA", letter) == nullptr) {
      if (list_)
        refuse_listing(static_cast<char>(letter));
      conversion_ = conversion_ != 0 ? conversion_ : static_cast<char>(letter);
    }
    list_ = list_ || letter == 'l';
  }

private:
  [[noreturn]] static void refuse_pair(int letter) {
    fatal(std::string("-B and -") + static_cast<char>(letter) +
          (letter == 's' ? " do not go together: -B swaps the grid itself where the box needs it"
                         : " both set the window: give one of them (-B sets the longitudes, the "
                           "latitudes and the swap)"));
  }
  [[noreturn]] static void refuse_listing(char letter) {
    fatal(std::string("-l lists the files and converts nothing: -") + letter +
          " does not go with it (-d does)");
  }

  char window_ = 0, conversion_ = 0;
  bool box_ = false, list_ = false;
};

// getopt stops at the first operand, so an option typed after a file would be taken for
// another file; after an explicit "--" such names are files on purpose.
void refuse_options_among_files(int argc, char *argv[], int first, const char *last_value) {
  bool double_dash =
      first > 1 && std::strcmp(argv[first - 1], "--") == 0 && last_value != argv[first - 1];
  if (double_dash)
    return;
  for (int k = first + 1; k < argc; ++k)
    if (argv[k][0] == '-' && argv[k][1] != '\0')
      fatal("" + shown_name(argv[k]) + " stands after the file " + shown_name(argv[first]) +
            ": options come before the files (a file whose name "
            "begins with - is named as " +
            shown_name(std::string("./") + argv[k]) + ")");
}

} // namespace

int parse_options(int argc, char *argv[], RunParameters &p, const HostConventions &host) {
  if (argc == 2)
    answer_help_or_version(argv[1]);
  OptionScan scan;
  int letter;
  OptionCombination combination;
  const char *last_value = nullptr;
  while ((letter = host_getopt(argc, argv, kOptions, scan, host)) != -1) {
    const char *value = scan.optarg;
    last_value = value;
    if (letter != '?')
      combination.take(letter);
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
    case 'n':
      p.netcdf_file = text_value('n', value);
      if (p.netcdf_file.empty()) // an empty name would quietly write the GrADS pair
        refuse_option('n', "needs a file name");
      break;
    case 'm': set_months(p, value, host); break;
    case 'y': set_years(p, value, host); break;
    case 'i': {
      auto n = number_list('i', value, 3, "i1,i2,idel", host);
      set_range(p.i1, p.i2, p.idel, n, kCols, "zonal range", n, kZonalFix);
      break;
    }
    case 'j': {
      auto n = number_list('j', value, 3, "j1,j2,jdel", host);
      set_range(p.j1, p.j2, p.jdel, n, kRows, "meridional range", n, kMeridionalFix);
      break;
    }
    case 'X': set_longitudes(p, value, host); break;
    case 'Y': set_latitudes(p, value, host); break;
    case 'B': set_box(p, value); break;
    case 'l': p.list = 1; break;
    case 'f': p.full_field = 1; break;
    case '?': refuse_unknown_letter(scan); break;
    default: break; // -V, -G, -S, -A take a value and change nothing
    }
  }
  refuse_options_among_files(argc, argv, scan.optind, last_value);
  refuse_uncountable_steps(p);
  // -y may follow -f: only the final years can say.
  if (p.full_field && p.y1 == 0 && p.y2 == 0)
    refuse_option('f', "adds the climatology to the anomalies of the years of -y, and the run "
                       "asks for the climatology alone: give -y y1,y2 (seaslab -l FILE shows "
                       "the years a file holds)");
  if (!p.ctl_named && p.ctl_file.size() > kNameMax)
    refuse_option('o', "control file name " + shown_name(p.ctl_file) + " longer than " +
                           std::to_string(kNameMax) + " characters");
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

void logo() { put_text(stderr, "\nseaslab - ver 1.1 May 96\n\n"); }

std::string_view help_text() {
  return "PURPOSE:\n\n   Utility to convert OSMA files in compact NetCDF format to a\nGrADS "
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
         " -c fname         output GrADS control file name (default: osma.ctl)\n\n";
}

void usage() { put_text(stderr, help_text()); }

std::string ctl_name_note(const RunParameters &p, const HostConventions &host) {
  if (p.ctl_named || p.list || !p.netcdf_file.empty())
    return {};
  std::string_view data(p.data_file);
  size_t directory_end = data.find_last_of(host.backslash_separates ? "/\\" : "/");
  size_t cut = derived_ctl_name(data).size() - 4; // where the derived name cut the data name
  if (directory_end == std::string_view::npos || cut >= directory_end)
    return {};
  return "note: the control file is " + p.ctl_file + ": the name made from -o " + p.data_file +
         " ends before its first dot, which stands in a directory name (-c "
         "names the control file otherwise)";
}

namespace {

// An argument as a shell would take it back.
std::string shell_word(std::string_view arg) {
  bool plain = !arg.empty() && std::all_of(arg.begin(), arg.end(), [](char c) {
    return ascii_letter(c) || ascii_digit(c) || std::strchr("_-+=.,/:@%", c) != nullptr;
  });
  if (plain)
    return std::string(arg);
  std::string word = "'";
  for (char c : arg)
    word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

std::string utc_now() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  gmtime_r(&now, &t);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

} // namespace

std::string history_line(int argc, char *argv[]) {
  std::string program = argv[0];
  size_t slash = program.find_last_of('/');
  std::string line = utc_now() + ": " + shell_word(program.substr(slash + 1));
  for (int k = 1; k < argc; ++k)
    line += " " + shell_word(argv[k]);
  return line;
}
