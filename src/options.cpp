// The command line: options and their tests, and the echo.
#include "options.h"

#include "fatal.h"
#include "names.h"
#include "texts.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Help and version, asked for as the only argument, are answers and end the run with 0.
void answer_help_or_version(const char *arg) {
  std::string answer;
  if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0)
    answer = help_text();
  else if (std::strcmp(arg, "--version") == 0)
    answer = version_text();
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
