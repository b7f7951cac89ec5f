// The command line in process: option numbers as each host reads them, number lists and
// degree sums, and the refusals, turned into exceptions by the fatal hook.
#include "fatal.h"
#include "harness.h"
#include "messages.h"
#include "names.h"
#include "options.h"
#include "refusals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace {

// Option numbers.

struct Number {
  const char *field;
  std::optional<int> unix_value, dos_value; // nullopt: refused
};

TEST(ConvertNumber, ReadsAsAtoiIntoTheHostsInt) {
  const Number cases[] = {
      // A field as atoi reads it: blanks, a sign, digits up to the first other character.
      {"12", 12, 12},
      {"  \t7", 7, 7},
      {"+6x", 6, 6},
      {"-3", -3, -3},
      {"1.5", 1, 1},
      {"x", 0, 0},
      {"", 0, 0},
      {"- 5", 0, 0},
      {"+-5", 0, 0},
      {"12 34", 12, 12},
      {"0000000000000000000042", 42, 42},
      // The limits of a 32-bit int; DOS keeps the low 16 bits of every number.
      {"2147483647", 2147483647, -1},
      {"-2147483648", -2147483647 - 1, 0},
      {"2147483648", std::nullopt, 0},
      {"-2147483649", std::nullopt, -1},
      {"99999999999999999999", std::nullopt, -1},
      {"32767", 32767, 32767},
      {"32768", 32768, -32768},
      {"-32768", -32768, -32768},
      {"-32769", -32769, 32767},
      {"65535", 65535, -1},
      {"65536", 65536, 0},
      {"65537", 65537, 1},
      {"-65537", -65537, -1},
      {"99999999999", std::nullopt, 59391 - 65536},
  };
  for (const Number &c : cases) {
    for (bool dos : {false, true}) {
      std::optional<int> want = dos ? c.dos_value : c.unix_value;
      int value = 12345;
      bool ok = convert_number(c.field, dos ? kDosHost : kUnixHost, value);
      EXPECT_EQ(ok, want.has_value()) << '"' << c.field << "\" DOS " << dos;
      if (ok && want) {
        EXPECT_EQ(value, *want) << '"' << c.field << "\" DOS " << dos;
      }
    }
  }
}

// The whole option scan, with refusals as exceptions. The scanners' own lines go to this
// process's standard error; the end-to-end table shows them.

class ParseOptions : public testing::Test {
  RefusalsThrow hook_;
};

// The parameters after the options, or the refusal's message.
struct Outcome {
  RunParameters p;
  std::string refusal;
};

Outcome parse(std::vector<std::string> args, const HostConventions &host) {
  args.insert(args.begin(), "seaslab");
  args.push_back("sst.nc");
  std::vector<char *> argv;
  for (std::string &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  Outcome o;
  try {
    int first = parse_options(static_cast<int>(args.size()), argv.data(), o.p, host);
    EXPECT_EQ(first, static_cast<int>(args.size()) - 1);
  } catch (const Refused &r) {
    EXPECT_EQ(r.status, kExitFailure);
    o.refusal = r.message;
  }
  return o;
}

// What the options changed, member by member against the defaults, as "name value" pieces:
// a row names only what its options change.
std::string settings(const RunParameters &p) {
  const RunParameters d;
  std::string changed;
  auto add = [&](bool differs, const std::string &piece) {
    if (differs)
      changed += (changed.empty() ? "" : " ") + piece;
  };
  auto n = [](int v) { return std::to_string(v); };
  add(p.directory != d.directory, "dir " + p.directory);
  add(p.data_file != d.data_file, "data " + p.data_file);
  add(p.ctl_file != d.ctl_file, "ctl " + p.ctl_file);
  add(p.m1 != d.m1 || p.m2 != d.m2, "m " + n(p.m1) + " " + n(p.m2));
  add(p.y1 != d.y1 || p.y2 != d.y2, "y " + n(p.y1) + " " + n(p.y2));
  add(p.i1 != d.i1 || p.i2 != d.i2 || p.idel != d.idel,
      "i " + n(p.i1) + " " + n(p.i2) + " " + n(p.idel));
  add(p.j1 != d.j1 || p.j2 != d.j2 || p.jdel != d.jdel,
      "j " + n(p.j1) + " " + n(p.j2) + " " + n(p.jdel));
  add(p.verbose != d.verbose, "verbose");
  add(p.debug != d.debug, "debug");
  add(p.swap != d.swap, "swap");
  add(p.ascii != d.ascii, "ascii");
  add(p.full_field != d.full_field, "full");
  add(p.list != d.list, "list");
  return changed.empty() ? "defaults" : changed;
}

struct Row {
  std::vector<std::string> args;
  std::string unix_result;                       // the settings changed, or the refusal
  std::optional<std::string> dos = std::nullopt; // where seaslab-dos differs
};

// The line after each range refusal: what the option takes.
const std::string kMonthsFix = "\n" + messages::kMonthsFix;
const std::string kYearsFix = "\n" + messages::kYearsFix;
const std::string kZonalFix = "\n" + messages::kZonalFix;
const std::string kMeridionalFix = "\n" + messages::kMeridionalFix;
const std::string kLongitudesFix = "\n" + messages::kLongitudesFix;
const std::string kLatitudesFix = "\n" + messages::kLatitudesFix;

const std::string k80(80, 'x');
const std::string k76(76, 'a');
// DOS keeps 178957015 as its low 16 bits, a year before 45.
const std::string kDosYears178957015 = "seaslab: invalid range of years: 45 -21801" + kYearsFix;
const std::string kFullFieldClimatology =
    "seaslab: option -f: adds the climatology to the anomalies of the years of -y, and the run "
    "asks for the climatology alone: give -y y1,y2 (seaslab -l FILE shows the years a file "
    "holds)";

TEST_F(ParseOptions, SettingsAndRefusalsOnBothHosts) {
  const Row rows[] = {
      {{}, "defaults"},
      // Number lists: empty fields skipped, numbers after the last needed ignored, each read
      // as atoi reads it.
      {{"-m", "1,,12"}, "defaults"},
      {{"-m", ",3,,4,"}, "m 3 4"},
      {{"-m", "5,6,7"}, "m 5 6"},
      {{"-m", " 2.5,+6x,junk"}, "m 2 6"},
      {{"-m1,3"}, "m 1 3"},
      {{"-i", ",,10,,20,,2,,"}, "i 10 20 2"},
      {{"-m", " ,5"}, "seaslab: invalid range of months: 0 5" + kMonthsFix},
      {{"-m", "x,3"}, "seaslab: invalid range of months: 0 3" + kMonthsFix},
      // Too few numbers, the value quoted back.
      {{"-m", "3"}, "seaslab: option -m: needs 2 numbers, as in -m m1,m2, got \"3\""},
      {{"-y", "45,"}, "seaslab: option -y: needs 2 numbers, as in -y y1,y2, got \"45,\""},
      {{"-y", ",45,"}, "seaslab: option -y: needs 2 numbers, as in -y y1,y2, got \",45,\""},
      {{"-i", "1,2"}, "seaslab: option -i: needs 3 numbers, as in -i i1,i2,idel, got \"1,2\""},
      {{"-j", ",,"}, "seaslab: option -j: needs 3 numbers, as in -j j1,j2,jdel, got \",,\""},
      {{"-X", "1,2"}, "seaslab: option -X: needs 3 numbers, as in -X x1,x2,dx, got \"1,2\""},
      {{"-Y", ""}, "seaslab: option -Y: needs 3 numbers, as in -Y y1,y2,dy, got \"\""},
      {{"-ion"}, "seaslab: option -i: needs 3 numbers, as in -i i1,i2,idel, got \"on\""},
      // Months.
      {{"-m", "5,5"}, "m 5 5"},
      {{"-m", "12,1"}, "seaslab: invalid range of months: 12 1" + kMonthsFix},
      {{"-m", "0,12"}, "seaslab: invalid range of months: 0 12" + kMonthsFix},
      {{"-m", "1,13"}, "seaslab: invalid range of months: 1 13" + kMonthsFix},
      {{"-m", "-2147483648,1"},
       "seaslab: invalid range of months: -2147483648 1" + kMonthsFix,
       "seaslab: invalid range of months: 0 1" + kMonthsFix},
      // Years: 0,0 or from 45 on, no upper bound but what 32 bits can count.
      {{"-y", "0,0"}, "defaults"},
      {{"-y", "45,45"}, "y 45 45"},
      {{"-y", "95,120"}, "y 95 120"},
      {{"-y", "0,85"}, "seaslab: invalid range of years: 0 85" + kYearsFix},
      {{"-y", "44,50"}, "seaslab: invalid range of years: 44 50" + kYearsFix},
      {{"-y", "90,85"}, "seaslab: invalid range of years: 90 85" + kYearsFix},
      {{"-y", "-1,-1"}, "seaslab: invalid range of years: -1 -1" + kYearsFix},
      // The time steps, (y2 - y1 + 1) months of each year, must fit 32 bits whatever the order
      // of -m and -y; the calendar year y2 + 1900 too.
      {{"-y", "45,178957014"},
       "y 45 178957014",
       "seaslab: invalid range of years: 45 -21802" + kYearsFix},
      {{"-y", "45,178957015"},
       "seaslab: option -y: year out of range: 178957015",
       "seaslab: invalid range of years: 45 -21801" + kYearsFix},
      {{"-m", "1,1", "-y", "45,178957015"}, "m 1 1 y 45 178957015", kDosYears178957015},
      {{"-y", "45,178957015", "-m", "1,1"}, "m 1 1 y 45 178957015", kDosYears178957015},
      {{"-y", "45,178957015", "-m", "1,2"}, "m 1 2 y 45 178957015", kDosYears178957015},
      {{"-m", "1,1", "-y", "45,178957015", "-m", "1,12"},
       "seaslab: option -y: year out of range: 178957015",
       kDosYears178957015},
      {{"-m", "1,2", "-y", "45,1073741867"},
       "m 1 2 y 45 1073741867",
       "seaslab: invalid range of years: 45 43" + kYearsFix},
      {{"-m", "1,2", "-y", "45,1073741868"},
       "seaslab: option -y: year out of range: 1073741868",
       "seaslab: invalid range of years: 45 44" + kYearsFix},
      {{"-m", "1,1", "-y", "45,2147481747"},
       "m 1 1 y 45 2147481747",
       "seaslab: invalid range of years: 45 -1901" + kYearsFix},
      {{"-m", "1,1", "-y", "45,2147481748"},
       "seaslab: option -y: year out of range: 2147481748",
       "seaslab: invalid range of years: 45 -1900" + kYearsFix},
      {{"-y", "45,2147483647"},
       "seaslab: option -y: year out of range: 2147483647",
       "seaslab: invalid range of years: 45 -1" + kYearsFix},
      // Indices and strides: a stride may exceed its range.
      {{"-i", "1,360,360", "-j", "5,5,180"}, "i 1 360 360 j 5 5 180"},
      {{"-j", "5,7,2"}, "j 5 7 2"},
      {{"-i", "10,5,1"}, "seaslab: invalid zonal range: 10 5 1" + kZonalFix},
      {{"-i", "1,361,1"}, "seaslab: invalid zonal range: 1 361 1" + kZonalFix},
      {{"-i", "1,360,0"}, "seaslab: invalid zonal range: 1 360 0" + kZonalFix},
      {{"-i", "1,360,361"}, "seaslab: invalid zonal range: 1 360 361" + kZonalFix},
      {{"-j", "0,10,1"}, "seaslab: invalid meridional range: 0 10 1" + kMeridionalFix},
      {{"-j", "1,181,1"}, "seaslab: invalid meridional range: 1 181 1" + kMeridionalFix},
      {{"-j", "1,180,181"}, "seaslab: invalid meridional range: 1 180 181" + kMeridionalFix},
      // Longitudes by eastern edges, from the date line when the first is negative: column
      // x + 180 of the swapped grid, else column x; the message shows the numbers as typed.
      {{"-X", "-179,180,1"}, "swap"},
      {{"-X", "-10,10,1"}, "i 170 190 1 swap"},
      {{"-X", "-80,-20,1"}, "i 100 160 1 swap"},
      {{"-X", "121,290,1"}, "i 121 290 1"},
      {{"-X", "1,360,2"}, "i 1 360 2"},
      {{"-s", "-X", "10,20,1"}, "i 10 20 1"},
      {{"-X", "10,20,1", "-s"}, "i 10 20 1 swap"},
      {{"-X", "0,10,1"}, "seaslab: invalid longitudinal range: 0 10 1" + kLongitudesFix},
      {{"-X", "-180,10,1"}, "seaslab: invalid longitudinal range: -180 10 1" + kLongitudesFix},
      {{"-X", "1,361,1"}, "seaslab: invalid longitudinal range: 1 361 1" + kLongitudesFix},
      {{"-X", "-10,-20,1"}, "seaslab: invalid longitudinal range: -10 -20 1" + kLongitudesFix},
      {{"-X", "2147483647,1,1"},
       "seaslab: invalid longitudinal range: 2147483647 1 1" + kLongitudesFix,
       "i 179 181 1 swap"},
      // Latitudes by northern edges: row y + 90.
      {{"-Y", "-89,90,1"}, "defaults"},
      {{"-Y", "0,30,2"}, "j 90 120 2"},
      {{"-Y", "-29,30,1"}, "j 61 120 1"},
      {{"-Y", "-90,0,1"}, "seaslab: invalid latitudinal range: -90 0 1" + kLatitudesFix},
      {{"-Y", "0,91,1"}, "seaslab: invalid latitudinal range: 0 91 1" + kLatitudesFix},
      {{"-Y", "-89,90,0"}, "seaslab: invalid latitudinal range: -89 90 0" + kLatitudesFix},
      // Numbers beyond 32 bits are refused on Unix; DOS keeps the low 16 bits of every number
      // before any range is tested.
      {{"-m", "4294967297,12"}, "seaslab: option -m: number out of range: 4294967297", "defaults"},
      {{"-i", "1,2147483648,1"},
       "seaslab: option -i: number out of range: 2147483648",
       "seaslab: invalid zonal range: 1 0 1" + kZonalFix},
      {{"-y", "-99999999999,1"},
       "seaslab: option -y: number out of range: -99999999999",
       "seaslab: invalid range of years: 6145 1" + kYearsFix},
      {{"-m", "65537,65548"},
       "seaslab: invalid range of months: 65537 65548" + kMonthsFix,
       "defaults"},
      {{"-m", "32768,1"},
       "seaslab: invalid range of months: 32768 1" + kMonthsFix,
       "seaslab: invalid range of months: -32768 1" + kMonthsFix},
      {{"-i", "65537,65896,1"},
       "seaslab: invalid zonal range: 65537 65896 1" + kZonalFix,
       "defaults"},
      {{"-y", "99999999999,1"},
       "seaslab: option -y: number out of range: 99999999999",
       "seaslab: invalid range of years: -6145 1" + kYearsFix},
      {{"-X", "-65537,180,1"},
       "seaslab: invalid longitudinal range: -65537 180 1" + kLongitudesFix,
       "i 179 360 1 swap"},
      {{"-Y", "-65625,90,1"},
       "seaslab: invalid latitudinal range: -65625 90 1" + kLatitudesFix,
       "defaults"},
      {{"-j", "1,180,-65535"},
       "seaslab: invalid meridional range: 1 180 -65535" + kMeridionalFix,
       "defaults"},
      // Names and the derived descriptor name.
      {{"-d", "/cd/data/", "-o", "out.dat"}, "dir /cd/data/ data out.dat ctl out.ctl"},
      {{"-o", "run.new.dat"}, "data run.new.dat ctl run.ctl"},
      {{"-o", "./run/out.dat"}, "data ./run/out.dat ctl ./run/out.ctl"},
      {{"-o", "data.d/out.dat"}, "data data.d/out.dat ctl data.ctl"},
      {{"-o", "out"}, "data out ctl out.ctl"},
      {{"-o", "..."}, "data ... ctl ....ctl"},
      {{"-c", "my.ctl", "-o", "out.dat"}, "data out.dat ctl my.ctl"},
      {{"-o", "out.dat", "-c", "my.ctl"}, "data out.dat ctl my.ctl"},
      {{"-o", "a.dat", "-o", "b"}, "data b ctl b.ctl"},
      {{"-d", std::string(79, 'd')}, "dir " + std::string(79, 'd')},
      {{"-d", k80}, messages::option_name_too_long('d')},
      {{"-o", k80}, messages::option_name_too_long('o')},
      {{"-c", k80}, messages::option_name_too_long('c')},
      {{"-o", k76 + ".d"},
       "seaslab: option -o: control file name \"" + k76 + ".ctl\" longer than 79 characters"},
      // A derived name too long for its entry does not matter once -c replaces it.
      {{"-o", k76 + ".d", "-c", "x.ctl"}, "data " + k76 + ".d ctl x.ctl"},
      // Names the library or the descriptor would read as another name.
      {{"-o", " keep.nc"},
       "seaslab: option -o: name begins with a blank or a control character: \" keep.nc\""},
      {{"-c", "\tx.ctl"},
       "seaslab: option -c: name begins with a blank or a control character: \"\\x09x.ctl\""},
      {{"-d", "\x01"
              "data/"},
       "seaslab: option -d: name begins with a blank or a control character: \"\\x01data/\""},
      {{"-c", "x\nOPTIONS yrev\n.ctl"},
       "seaslab: option -c: name holds a control character: \"x\\x0aOPTIONS yrev\\x0a.ctl\""},
      {{"-o", "x\x7f.dat"}, "seaslab: option -o: name holds a control character: \"x\\x7f.dat\""},
      // Flags, and the options that take a value and change nothing.
      {{"-v"}, "verbose"},
      {{"-g"}, "verbose debug"},
      {{"-sa"}, "swap ascii"},
      {{"-V", "3", "-G", "x", "-S", "1", "-A", "-m"}, "defaults"},
      // -f adds the climatology to the anomalies of -y, which may come before or after it.
      {{"-f", "-y", "82,83"}, "y 82 83 full"},
      {{"-y", "82,83", "-fa"}, "y 82 83 ascii full"},
      {{"-f"}, kFullFieldClimatology},
      {{"-y", "82,83", "-f", "-y", "0,0"}, kFullFieldClimatology},
      {{"-f", "-l"},
       "seaslab: -l lists the files and converts nothing: -f does not go with it "
       "(-d does)"},
      {{"-l", "-f"},
       "seaslab: -l lists the files and converts nothing: -f does not go with it "
       "(-d does)"},
      // The first refusal wins; later options are not looked at.
      {{"-m", "12,1", "-y", "0,85"}, "seaslab: invalid range of months: 12 1" + kMonthsFix},
      {{"-m", "12,1", "-q"}, "seaslab: invalid range of months: 12 1" + kMonthsFix},
      // An unknown letter ends the scan, wherever it stands; its value-looking neighbours
      // never become settings or operands.
      {{"-x", "-80,-20,1"}, messages::unknown_option("x")},
      {{"-x", "100,120,1"}, messages::unknown_option("x")},
      {{"-vq", "-m", "1,2"}, messages::unknown_option("q")},
      {{"-m", "1,2", "-h"}, messages::unknown_option("h")},
      {{"--version", "-v"}, messages::unknown_option("-")},
      {{"-:"}, messages::unknown_option(":")},
      // A scan abandoned inside a group of letters leaves nothing to the next one.
      {{"-qs"}, messages::unknown_option("q")},
      {{}, "defaults"},
      {{"-\x01"}, messages::unknown_option("\\x01")},
      // A blank or DEL as the letter would look like nothing on the console.
      {{"- "}, messages::unknown_option("\\x20")},
      {{"-\x7f"}, messages::unknown_option("\\x7f")},
      // -S takes a value, so a mistyped -S -X makes -X its value and the longitudes a group of
      // unknown letters.
      {{"-S", "-X", "-179,-70,1"}, messages::unknown_option("1")},
  };
  for (const Row &row : rows) {
    std::string shown;
    for (const std::string &a : row.args)
      shown += a + " ";
    for (bool dos : {false, true}) {
      Outcome o = parse(row.args, dos ? kDosHost : kUnixHost);
      std::string got = o.refusal.empty() ? settings(o.p) : o.refusal;
      EXPECT_EQ(got, dos && row.dos ? *row.dos : row.unix_result) << shown << "DOS " << dos;
    }
  }
}

// A value missing at the end of the command line costs the scanner's line only: the run
// then has no operand, which the driver refuses.
TEST_F(ParseOptions, ValueMissingAtTheEndIsLeftToTheOperandCount) {
  for (const HostConventions *host : {&kUnixHost, &kDosHost}) {
    std::vector<std::string> args = {"seaslab", "-s", "-m"};
    std::vector<char *> argv;
    for (std::string &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    RunParameters p;
    EXPECT_EQ(parse_options(3, argv.data(), p, *host), 3);
    EXPECT_EQ(settings(p), "swap");
  }
}

// -B: the cells whose centres lie in the box, edges included, as cdo sellonlatbox selects
// them (the end-to-end test compares with cdo itself).

TEST_F(ParseOptions, BoxSelectsTheCellsCentredInside) {
  const std::string kNo = "seaslab: option -B: ";
  const Row rows[] = {
      // Nino-3.4: 190.5 E to 239.5 E, 4.5 S to 4.5 N, the very window of -X 191,240,1 -Y -4,5,1.
      {{"-B", "190,240,-5,5"}, "i 191 240 1 j 86 95 1"},
      {{"-X", "191,240,1", "-Y", "-4,5,1"}, "i 191 240 1 j 86 95 1"},
      // Across Greenwich: the grid from the date line, whose column 1 is centred at 179.5 W.
      {{"-B", "-10,10,-5,5"}, "i 171 190 1 j 86 95 1 swap"},
      {{"-B", "359,1,0,1"}, "i 180 181 1 j 91 91 1 swap"},
      // Across the date line, and west longitudes: the grid from Greenwich, as cdo gives them.
      {{"-B", "170,-170,-5,5"}, "i 171 190 1 j 86 95 1"},
      {{"-B", "-80,-20,0,1"}, "i 281 340 1 j 91 91 1"},
      {{"-B", "-180,-170,0,1"}, "i 181 190 1 j 91 91 1"},
      // lon2 is taken east of lon1 by (lon2 - lon1) mod 360 degrees; latitudes in either order.
      {{"-B", "5,-5,3,-3"}, "i 6 355 1 j 88 93 1"},
      {{"-B", "-180,360,0,1"}, "i 181 360 1 j 91 91 1"},
      {{"-B", "20,-160,0,1"}, "i 21 200 1 j 91 91 1"},
      // The whole globe from Greenwich or from the date line.
      {{"-B", "0,360,-90,90"}, "defaults"},
      {{"-B", "360,0,90,-90"}, "defaults"},
      {{"-B", "-180,180,-90,90"}, "swap"},
      {{"-B", "180,-180,-90,90"}, "swap"},
      {{"-B", "0,1,-90,-89"}, "i 1 1 1 j 1 1 1"},
      {{"-B", "359,360,89,90"}, "i 360 360 1 j 180 180 1"},
      // A step in both directions; a later -B replaces an earlier one.
      {{"-B", "190,240,-5,5,2"}, "i 191 240 2 j 86 95 2"},
      {{"-B", "0,360,-90,90,180"}, "i 1 360 180 j 1 180 180"},
      {{"-B", "-10,10,-5,5", "-B", "+0,1,0,1"}, "i 1 1 1 j 91 91 1"},
      {{"-v", "-B", "190,240,-5,5", "-m", "12,12"}, "m 12 12 i 191 240 1 j 86 95 1 verbose"},
      // Refused, saying why: no cell centre inside, no one window, numbers out of range.
      {{"-B", "10,10,0,1"},
       kNo + "no cell centre lies between longitudes 10 and 10 (cells are centred at half "
             "degrees: -B 0,360,... is the whole globe)"},
      {{"-B", "0,1,5,5"},
       kNo + "no cell centre lies between latitudes 5 and 5 (cells are centred at half degrees: "
             "-B ...,5,6 holds the row at 5.5)"},
      {{"-B", "-100,200,0,3"},
       kNo + "the cells from longitude -100 east to 200 cross both Greenwich and the date line, "
             "so no one window holds them: make two runs split at 0 or 180 degrees, or take the "
             "whole globe with -B 0,360,..."},
      {{"-B", "-10,350,0,1"},
       kNo + "the whole globe from longitude -10 is no window of the grid, which starts at "
             "Greenwich or at the date line: -B 0,360,... or -B -180,180,..."},
      {{"-B", "0,361,0,1"}, kNo + "longitude 361 outside -180 to 360"},
      // Not cut to 16 bits by seaslab-dos (65726 would be 190): -B is no option of its build.
      {{"-B", "65726,240,-5,5"}, kNo + "longitude 65726 outside -180 to 360"},
      {{"-B", "-181,0,0,1"}, kNo + "longitude -181 outside -180 to 360"},
      {{"-B", "0,1,-91,0"}, kNo + "latitude -91 outside -90 to 90"},
      {{"-B", "0,1,0,1,0"}, kNo + "stride 0 outside 1 to 180"},
      {{"-B", "0,1,0,1,181"}, kNo + "stride 181 outside 1 to 180"},
      {{"-B", "0,1,0,99999999999"}, kNo + "latitude 99999999999 outside -90 to 90"},
      {{"-B", "0,-0360,0,1"}, kNo + "longitude -0360 outside -180 to 360"},
      {{"-B", "0,+0360,0,1"}, "j 91 91 1"},
      // Whole numbers only, four or five of them: a box is too easily mistyped to guess.
      {{"-B", "1.5,2,0,1"},
       kNo + "needs 4 or 5 whole numbers, as in -B 190,240,-5,5 or -B 190,240,-5,5,2, got "
             "\"1.5,2,0,1\""},
      {{"-B", "1,2,3"},
       kNo + "needs 4 or 5 whole numbers, as in -B 190,240,-5,5 or -B 190,240,-5,5,2, got "
             "\"1,2,3\""},
      {{"-B", "1,2,3,4,5,6"},
       kNo + "needs 4 or 5 whole numbers, as in -B 190,240,-5,5 or -B 190,240,-5,5,2, got "
             "\"1,2,3,4,5,6\""},
      {{"-B", "1,,2,3,4"},
       kNo + "needs 4 or 5 whole numbers, as in -B 190,240,-5,5 or -B 190,240,-5,5,2, got "
             "\"1,,2,3,4\""},
      {{"-B", "1,2,3,4,"},
       kNo + "needs 4 or 5 whole numbers, as in -B 190,240,-5,5 or -B 190,240,-5,5,2, got "
             "\"1,2,3,4,\""},
      // Empty fields are refused, not skipped as in the other number lists: of four or five
      // numbers, the one left out could be any.
      {{"-B", ",190,240,-5,5"},
       kNo + "needs 4 or 5 whole numbers, as in -B 190,240,-5,5 or -B 190,240,-5,5,2, got "
             "\",190,240,-5,5\""},
      {{"-B", "190,240,-5,,2"},
       kNo + "needs 4 or 5 whole numbers, as in -B 190,240,-5,5 or -B 190,240,-5,5,2, got "
             "\"190,240,-5,,2\""},
      {{"-B", " 1,2,3,4"},
       kNo + "needs 4 or 5 whole numbers, as in -B 190,240,-5,5 or -B 190,240,-5,5,2, got "
             "\" 1,2,3,4\""},
      // -B sets the whole window and the swap: what would undo part of it is refused, in
      // either order.
      {{"-X", "1,10,1", "-B", "0,1,0,1"},
       "seaslab: -B and -X both set the window: give one of them (-B sets the longitudes, the "
       "latitudes and the swap)"},
      {{"-B", "0,1,0,1", "-Y", "0,1,1"},
       "seaslab: -B and -Y both set the window: give one of them (-B sets the longitudes, the "
       "latitudes and the swap)"},
      {{"-i", "1,2,1", "-B", "0,1,0,1"},
       "seaslab: -B and -i both set the window: give one of them (-B sets the longitudes, the "
       "latitudes and the swap)"},
      {{"-B", "0,1,0,1", "-j", "1,2,1"},
       "seaslab: -B and -j both set the window: give one of them (-B sets the longitudes, the "
       "latitudes and the swap)"},
      {{"-s", "-B", "0,1,0,1"},
       "seaslab: -B and -s do not go together: -B swaps the grid itself where the box needs it"},
      {{"-B", "0,1,0,1", "-vs"},
       "seaslab: -B and -s do not go together: -B swaps the grid itself where the box needs it"},
  };
  for (const Row &row : rows) {
    std::string shown;
    for (const std::string &a : row.args)
      shown += a + " ";
    for (bool dos : {false, true}) {
      Outcome o = parse(row.args, dos ? kDosHost : kUnixHost);
      std::string got = o.refusal.empty() ? settings(o.p) : o.refusal;
      EXPECT_EQ(got, row.unix_result) << shown << "DOS " << dos;
    }
  }
}

// Every box of whole degrees against the selection as cdo describes it: a cell is taken
// when its centre, turned by whole turns, lies from lon1 to lon1 + ((lon2 - lon1) mod 360,
// or 360 when that is 0) and from the lower latitude to the higher. The window's cells are
// placed by the grid's geography: column i centred at i - 0.5 E, or i - 180.5 E swapped.
TEST_F(ParseOptions, BoxWindowHoldsExactlyTheCellsCdoSelects) {
  int windows = 0, refused = 0;
  for (int lon1 = -180; lon1 <= 360; lon1 += 7)
    for (int lon2 = -180; lon2 <= 360; lon2 += 11) {
      const int lat1 = (lon1 * 7 + lon2) % 91, lat2 = (lon2 * 3 - lon1) % 91;
      Outcome o = parse({"-B", std::to_string(lon1) + "," + std::to_string(lon2) + "," +
                                   std::to_string(lat1) + "," + std::to_string(lat2)},
                        kUnixHost);
      double span = lon2 == lon1 ? 0 : std::fmod(std::fmod(lon2 - lon1, 360.0) + 360.0, 360.0);
      if (lon2 != lon1 && span == 0)
        span = 360;
      std::vector<double> want_lon, got_lon;
      for (double x = lon1 + 0.5; x < lon1 + span; x += 1)
        want_lon.push_back(std::fmod(x + 720.0, 360.0));
      std::vector<double> want_lat, got_lat;
      for (double y = -89.5; y < 90; y += 1)
        if (y >= std::min(lat1, lat2) && y <= std::max(lat1, lat2))
          want_lat.push_back(y);
      if (!o.refusal.empty()) {
        ++refused;
        // Refused only when there is nothing to take or no one window holds it: cells on
        // both sides of Greenwich (0.5 and 359.5) and of the date line (179.5 and 180.5).
        auto has = [&](double x) {
          return std::find(want_lon.begin(), want_lon.end(), x) != want_lon.end();
        };
        bool empty = want_lon.empty() || want_lat.empty();
        bool no_window = has(0.5) && has(359.5) && has(179.5) && has(180.5) &&
                         !(want_lon.front() == 0.5 || want_lon.front() == 180.5);
        EXPECT_TRUE(empty || no_window) << lon1 << "," << lon2 << " " << o.refusal;
        continue;
      }
      ++windows;
      for (int i = o.p.i1; i <= o.p.i2; ++i)
        got_lon.push_back(std::fmod((o.p.swap ? i - 180.5 : i - 0.5) + 360.0, 360.0));
      for (int j = o.p.j1; j <= o.p.j2; ++j)
        got_lat.push_back(j - 90.5);
      EXPECT_EQ(got_lon, want_lon) << lon1 << "," << lon2;
      EXPECT_EQ(got_lat, want_lat) << lat1 << "," << lat2;
    }
  EXPECT_GT(windows, 1000);
  EXPECT_GT(refused, 100);
}

// -l lists and converts nothing: only -d says where the files are.
TEST_F(ParseOptions, ListTakesOnlyTheDirectory) {
  struct Case {
    std::vector<std::string> args;
    std::string refusal; // empty: accepted, as a listing
  };
  const Case cases[] = {
      {{"-l"}, ""},
      {{"-d", "data/", "-l"}, ""},
      {{"-l", "-V", "3"}, ""},
      {{"-l", "-o", "x.dat"},
       "seaslab: -l lists the files and converts nothing: -o does not go with it (-d does)"},
      {{"-m", "1,2", "-l"},
       "seaslab: -l lists the files and converts nothing: -m does not go with it (-d does)"},
      {{"-lv"},
       "seaslab: -l lists the files and converts nothing: -v does not go with it (-d does)"},
      {{"-l", "-B", "0,1,0,1"},
       "seaslab: -l lists the files and converts nothing: -B does not go with it (-d does)"},
      {{"-n", "x.nc", "-l"},
       "seaslab: -l lists the files and converts nothing: -n does not go with it (-d does)"},
  };
  for (const Case &c : cases) {
    Outcome o = parse(c.args, kUnixHost);
    EXPECT_EQ(o.refusal, c.refusal) << c.args[0];
    if (c.refusal.empty()) {
      EXPECT_EQ(o.p.list, 1) << c.args[0];
    }
  }
}

// The scanner stops at the first operand: an option typed after a file is refused, not
// taken for another file; after an explicit "--" names that begin with - are files.
TEST_F(ParseOptions, OptionsAfterTheFilesAreRefused) {
  struct Case {
    std::vector<std::string> argv; // after the program name
    std::string refusal;           // empty: accepted
  };
  const Case cases[] = {
      {{"uwnd.nc", "-y", "82,83"},
       "seaslab: \"-y\" stands after the file \"uwnd.nc\": options come before the files (a "
       "file whose name begins with - is named as \"./-y\")"},
      {{"-v", "a.nc", "b.nc", "-B190,240,-5,5"},
       "seaslab: \"-B190,240,-5,5\" stands after the file \"a.nc\": options come before the "
       "files (a file whose name begins with - is named as \"./-B190,240,-5,5\")"},
      {{"-", "-v"},
       "seaslab: \"-v\" stands after the file \"-\": options come before the files (a file "
       "whose name begins with - is named as \"./-v\")"},
      {{"-o", "--", "a.nc", "-v"},
       "seaslab: \"-v\" stands after the file \"a.nc\": options come before the files (a file "
       "whose name begins with - is named as \"./-v\")"},
      {{"a.nc", "b.nc", "-"}, ""},
      {{"a.nc", "./-y"}, ""},
      {{"--", "a.nc", "-y"}, ""},
      {{"-v", "--", "-a.nc", "-y"}, ""},
  };
  for (const Case &c : cases)
    for (const HostConventions *host : {&kUnixHost, &kDosHost}) {
      std::vector<std::string> args = c.argv;
      args.insert(args.begin(), "seaslab");
      std::vector<char *> argv;
      for (std::string &a : args)
        argv.push_back(a.data());
      argv.push_back(nullptr);
      RunParameters p;
      std::string refusal;
      try {
        parse_options(static_cast<int>(args.size()), argv.data(), p, *host);
      } catch (const Refused &r) {
        EXPECT_EQ(r.status, kExitFailure);
        refusal = r.message;
      }
      EXPECT_EQ(refusal, c.refusal) << c.argv[0] << " " << c.argv[1];
    }
}

} // namespace
