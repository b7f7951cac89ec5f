// The command line in process: option numbers as each host reads them, number lists and
// degree sums, and the refusals, turned into exceptions by the fatal hook.
#include "seaslab.h"

#include <gtest/gtest.h>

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

struct Refused {
  std::string message;
};

class ParseOptions : public testing::Test {
protected:
  void SetUp() override {
    set_fatal_hook([](int status, std::string_view message) {
      EXPECT_EQ(status, 1);
      throw Refused{std::string(message)};
    });
  }
  void TearDown() override { set_fatal_hook(nullptr); }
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
  return changed.empty() ? "defaults" : changed;
}

struct Row {
  std::vector<std::string> args;
  std::string unix_result;                       // the settings changed, or the refusal
  std::optional<std::string> dos = std::nullopt; // where seaslab-dos differs
};

// The line after each range refusal: what the option takes.
const std::string kMonthsFix =
    "\nseaslab: -m takes m1 <= m2 from 1 (January) to 12 (December): -m 6,8 is June to August";
const std::string kYearsFix =
    "\nseaslab: -y takes 0,0 for the climatology, or the anomalies of the years y1 <= y2 counted "
    "from 1900, from 45 (1945) on: -y 82,83 is 1982 to 1983 (seaslab -l FILE shows the years a "
    "file holds)";
const std::string kZonalFix =
    "\nseaslab: -i takes i1 <= i2 from 1 to 360 and a stride idel from 1 to 360; index i is the "
    "cell centred at i - 0.5 degrees east (at i - 180.5 with -s), so -i 1,360,1 is the whole "
    "globe";
const std::string kMeridionalFix =
    "\nseaslab: -j takes j1 <= j2 from 1 to 180 and a stride jdel from 1 to 180; index j is the "
    "cell centred at j - 90.5 degrees north, so -j 1,180,1 is every latitude";
const std::string kLongitudesFix =
    "\nseaslab: -X takes x1 <= x2 from 1 to 360, or from -179 to 180 with a negative x1 (the grid "
    "then starts at the date line), and a stride dx from 1 to 360; a number names the cell whose "
    "eastern edge it is, so -X 1,360,1 (or -B 0,360,-90,90) is the whole globe";
const std::string kLatitudesFix =
    "\nseaslab: -Y takes y1 <= y2 from -89 to 90 and a stride dy from 1 to 180; a number names "
    "the cell whose northern edge it is, so -Y -89,90,1 (or -B 0,360,-90,90) is every latitude";

const std::string k80(80, 'x');
const std::string k76(76, 'a');
// DOS keeps 178957015 as its low 16 bits, a year before 45.
const std::string kDosYears178957015 = "seaslab: invalid range of years: 45 -21801" + kYearsFix;
const std::string kUnknown = ": nothing converted (seaslab without arguments shows the options)";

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
      {{"-y", "45,178957014"}, "y 45 178957014", "seaslab: invalid range of years: 45 -21802" + kYearsFix},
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
      {{"-m", "65537,65548"}, "seaslab: invalid range of months: 65537 65548" + kMonthsFix, "defaults"},
      {{"-m", "32768,1"},
       "seaslab: invalid range of months: 32768 1" + kMonthsFix,
       "seaslab: invalid range of months: -32768 1" + kMonthsFix},
      {{"-i", "65537,65896,1"}, "seaslab: invalid zonal range: 65537 65896 1" + kZonalFix, "defaults"},
      {{"-y", "99999999999,1"},
       "seaslab: option -y: number out of range: 99999999999",
       "seaslab: invalid range of years: -6145 1" + kYearsFix},
      {{"-X", "-65537,180,1"},
       "seaslab: invalid longitudinal range: -65537 180 1" + kLongitudesFix,
       "i 179 360 1 swap"},
      {{"-Y", "-65625,90,1"}, "seaslab: invalid latitudinal range: -65625 90 1" + kLatitudesFix, "defaults"},
      {{"-j", "1,180,-65535"}, "seaslab: invalid meridional range: 1 180 -65535" + kMeridionalFix, "defaults"},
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
      {{"-d", k80}, "seaslab: option -d: name longer than 79 characters"},
      {{"-o", k80}, "seaslab: option -o: name longer than 79 characters"},
      {{"-c", k80}, "seaslab: option -c: name longer than 79 characters"},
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
      // The first refusal wins; later options are not looked at.
      {{"-m", "12,1", "-y", "0,85"}, "seaslab: invalid range of months: 12 1" + kMonthsFix},
      {{"-m", "12,1", "-q"}, "seaslab: invalid range of months: 12 1" + kMonthsFix},
      // An unknown letter ends the scan, wherever it stands; its value-looking neighbours
      // never become settings or operands.
      {{"-x", "-80,-20,1"}, "seaslab: unknown option -x" + kUnknown},
      {{"-x", "100,120,1"}, "seaslab: unknown option -x" + kUnknown},
      {{"-vq", "-m", "1,2"}, "seaslab: unknown option -q" + kUnknown},
      {{"-m", "1,2", "-h"}, "seaslab: unknown option -h" + kUnknown},
      {{"--version", "-v"}, "seaslab: unknown option --" + kUnknown},
      {{"-:"}, "seaslab: unknown option -:" + kUnknown},
      // A scan abandoned inside a group of letters leaves nothing to the next one.
      {{"-qs"}, "seaslab: unknown option -q" + kUnknown},
      {{}, "defaults"},
      {{"-\x01"}, "seaslab: unknown option -\\x01" + kUnknown},
      // -S takes a value, so a mistyped -S -X makes -X its value and the longitudes a group of
      // unknown letters.
      {{"-S", "-X", "-179,-70,1"}, "seaslab: unknown option -1" + kUnknown},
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

// The note on the time axis: a season (more than one month, fewer than twelve) over more
// than one year; one month over years is declared yearly, whole years are months in a row.
TEST(TimeAxisNote, OnlyForASeasonOverSeveralYears) {
  struct Case {
    int m1, m2, y1, y2;
    bool noted;
  };
  const Case cases[] = {
      {6, 8, 80, 82, true},   {1, 11, 45, 46, true}, {2, 12, 45, 46, true},
      {1, 2, 45, 46, true},   {6, 8, 80, 80, false}, {6, 6, 80, 82, false},
      {1, 12, 80, 82, false}, {6, 8, 0, 0, false},   {1, 12, 0, 0, false},
  };
  for (const Case &c : cases) {
    RunParameters p;
    p.m1 = c.m1;
    p.m2 = c.m2;
    p.y1 = c.y1;
    p.y2 = c.y2;
    std::string note = time_axis_note(p);
    EXPECT_EQ(!note.empty(), c.noted) << c.m1 << "," << c.m2 << " " << c.y1 << "," << c.y2;
  }
  RunParameters p;
  p.m1 = 6;
  p.m2 = 8;
  p.y1 = 80;
  p.y2 = 82;
  EXPECT_EQ(time_axis_note(p),
            "seaslab: note: the descriptor's time axis counts months in a row; the data file "
            "holds months 6 to 8 of each year from 80 to 82, so every time stamp after the first "
            "year is wrong (convert whole years and pick the months by date, with set time in "
            "GrADS or cdo selmon; or make one run per month)\n");
}

} // namespace
