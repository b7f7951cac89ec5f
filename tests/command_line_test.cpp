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
  // The two hosts have separate results because the same text may be refused by one and accepted
  // by the other: "2147483648" does not fit a 32-bit int, yet its low 16 bits are a plain 0.
  std::optional<int> unix_value, dos_value; // nullopt: refused
};

TEST(ConvertNumber, ReadsAsAtoiIntoTheHostsInt) {
  // The DOS column follows from the low 16 bits taken as a signed number. 65537 is 65536 + 1 and
  // gives 1; 32768 has only the top bit set and gives -32768; 99999999999 leaves 59391, which is
  // above 32767 and so reads as 59391 - 65536 = -6145. The lowest int is spelled -2147483647 - 1
  // because the literal 2147483648 does not fit an int.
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
      // No row expects 12345, so a conversion that reports success without storing a number fails
      // the comparison below.
      int value = 12345;
      bool ok = convert_number(c.field, dos ? kDosHost : kUnixHost, value);
      EXPECT_EQ(ok, want.has_value()) << '"' << c.field << "\" DOS " << dos;
      // The value is compared only when a number was both expected and delivered: want must hold a
      // value before it is dereferenced, and a refusal makes no promise here about what value
      // contains.
      if (ok && want) {
        EXPECT_EQ(value, *want) << '"' << c.field << "\" DOS " << dos;
      }
    }
  }
}

// The whole option scan, with refusals as exceptions.

struct Refused {
  std::string message;
};

// Refusals must come back to the test instead of ending the process, so the hook leaves
// parse_options by throwing Refused, and parse catches it. Tests that call parse therefore have to
// use this fixture.
class ParseOptions : public testing::Test {
protected:
  void SetUp() override {
    set_fatal_hook([](int status, std::string_view message) {
      // EXPECT rather than ASSERT: a failed ASSERT would return from the hook, and the throw below
      // would never happen.
      EXPECT_EQ(status, 1);
      // The message is copied into a string because a string_view does not own its characters,
      // which may be gone once the stack unwinds.
      throw Refused{std::string(message)};
    });
  }
  // The hook is process-wide state, so it is removed after each test; otherwise a later test
  // outside this fixture would get Refused exceptions.
  void TearDown() override { set_fatal_hook(nullptr); }
};

// The parameters after the options, or the refusal's message.
struct Outcome {
  RunParameters p;
  // Empty means the options were accepted. After a refusal p may hold whatever was set before the
  // throw, so readers look at refusal first.
  std::string refusal;
};

// Runs the scan on a complete command line: the program name in front, the given options, and one
// operand behind them. The list is taken by value because it is extended here and because argv
// needs writable characters.
Outcome parse(std::vector<std::string> args, const HostConventions &host) {
  args.insert(args.begin(), "seaslab");
  args.push_back("sst.nc");
  std::vector<char *> argv;
  // The pointers are taken only after both insertions, since growing the vector can move the
  // strings and leave earlier pointers dangling.
  for (std::string &a : args)
    argv.push_back(a.data());
  // As in main, argv ends with a null pointer that the count does not include; the count passed
  // below is args.size(), not argv.size().
  argv.push_back(nullptr);
  Outcome o;
  try {
    int first = parse_options(static_cast<int>(args.size()), argv.data(), o.p, host);
    // The result must be the index of the first operand. With "-m" and "1,12" there are 4 strings,
    // so sst.nc is at index 3, and an option that took too many or too few arguments would show
    // here.
    EXPECT_EQ(first, static_cast<int>(args.size()) - 1);
  } catch (const Refused &r) {
    o.refusal = r.message;
  }
  return o;
}

// What the options leave of the window, the months and years, as the echo shows them.
std::string settings(const RunParameters &p) {
  // The fields are joined into one string so that a row checks them all at once, including those
  // its option should have left alone.
  auto n = [](int v) { return std::to_string(v); };
  return "m " + n(p.m1) + " " + n(p.m2) + " y " + n(p.y1) + " " + n(p.y2) + " i " + n(p.i1) + " " +
         n(p.i2) + " " + n(p.idel) + " j " + n(p.j1) + " " + n(p.j2) + " " + n(p.jdel) + " swap " +
         n(p.swap);
}

struct Row {
  std::vector<std::string> args;
  const char *unix_result, *dos_result; // settings, or the refusal
};

const char *const kDefault = "m 1 12 y 0 0 i 1 360 1 j 1 180 1 swap 0";

// Degrees become cell numbers by an offset: -X -10,10,1 gives columns -10 + 180 = 170 and 10 + 180
// = 190 with swap set, and -Y 0,30,1 gives rows 90 and 120. A first edge of -180 or -90 would give
// cell 0, below the first cell, and is refused. On DOS the cut to 16 bits comes first: -65537
// becomes -1, hence column 179. A field holding only a blank is not empty and reads as 0, hence
// the months "0 5".
TEST_F(ParseOptions, ListsAndDegreesOnBothHosts) {
  const Row rows[] = {
      {{}, kDefault, kDefault},
      // Number lists: empty fields skipped, numbers after the last needed ignored.
      {{"-m", "1,,12"}, kDefault, kDefault},
      {{"-m", ",3,,4,"},
       "m 3 4 y 0 0 i 1 360 1 j 1 180 1 swap 0",
       "m 3 4 y 0 0 i 1 360 1 j 1 180 1 swap 0"},
      {{"-m", "5,6,7"},
       "m 5 6 y 0 0 i 1 360 1 j 1 180 1 swap 0",
       "m 5 6 y 0 0 i 1 360 1 j 1 180 1 swap 0"},
      {{"-m", " ,5"},
       "seaslab: invalid range of months: 0 5",
       "seaslab: invalid range of months: 0 5"},
      {{"-m", "3"},
       "seaslab: option -m: needs 2 numbers, as in -m m1,m2, got \"3\"",
       "seaslab: option -m: needs 2 numbers, as in -m m1,m2, got \"3\""},
      {{"-y", "45,"},
       "seaslab: option -y: needs 2 numbers, as in -y y1,y2, got \"45,\"",
       "seaslab: option -y: needs 2 numbers, as in -y y1,y2, got \"45,\""},
      {{"-y", "50,52"},
       "m 1 12 y 50 52 i 1 360 1 j 1 180 1 swap 0",
       "m 1 12 y 50 52 i 1 360 1 j 1 180 1 swap 0"},
      {{"-i", ",,10,,20,,2,,"},
       "m 1 12 y 0 0 i 10 20 2 j 1 180 1 swap 0",
       "m 1 12 y 0 0 i 10 20 2 j 1 180 1 swap 0"},
      {{"-i", "1,2"},
       "seaslab: option -i: needs 3 numbers, as in -i i1,i2,idel, got \"1,2\"",
       "seaslab: option -i: needs 3 numbers, as in -i i1,i2,idel, got \"1,2\""},
      {{"-j", "5,7,2"},
       "m 1 12 y 0 0 i 1 360 1 j 5 7 2 swap 0",
       "m 1 12 y 0 0 i 1 360 1 j 5 7 2 swap 0"},
      {{"-j", ",,"},
       "seaslab: option -j: needs 3 numbers, as in -j j1,j2,jdel, got \",,\"",
       "seaslab: option -j: needs 3 numbers, as in -j j1,j2,jdel, got \",,\""},
      {{"-X", "1,2"},
       "seaslab: option -X: needs 3 numbers, as in -X x1,x2,dx, got \"1,2\"",
       "seaslab: option -X: needs 3 numbers, as in -X x1,x2,dx, got \"1,2\""},
      {{"-Y", ""},
       "seaslab: option -Y: needs 3 numbers, as in -Y y1,y2,dy, got \"\"",
       "seaslab: option -Y: needs 3 numbers, as in -Y y1,y2,dy, got \"\""},
      // Degrees: longitudes by eastern edges, from the date line when the first is negative.
      {{"-X", "-179,180,1"},
       "m 1 12 y 0 0 i 1 360 1 j 1 180 1 swap 1",
       "m 1 12 y 0 0 i 1 360 1 j 1 180 1 swap 1"},
      {{"-X", "-10,10,1"},
       "m 1 12 y 0 0 i 170 190 1 j 1 180 1 swap 1",
       "m 1 12 y 0 0 i 170 190 1 j 1 180 1 swap 1"},
      {{"-X", "1,360,2"},
       "m 1 12 y 0 0 i 1 360 2 j 1 180 1 swap 0",
       "m 1 12 y 0 0 i 1 360 2 j 1 180 1 swap 0"},
      {{"-s", "-X", "10,20,1"},
       "m 1 12 y 0 0 i 10 20 1 j 1 180 1 swap 0",
       "m 1 12 y 0 0 i 10 20 1 j 1 180 1 swap 0"},
      {{"-X", "0,10,1"},
       "seaslab: invalid longitudinal range: 0 10 1",
       "seaslab: invalid longitudinal range: 0 10 1"},
      {{"-X", "-180,10,1"},
       "seaslab: invalid longitudinal range: -180 10 1",
       "seaslab: invalid longitudinal range: -180 10 1"},
      // Latitudes by northern edges.
      {{"-Y", "-89,90,1"}, kDefault, kDefault},
      {{"-Y", "0,30,1"},
       "m 1 12 y 0 0 i 1 360 1 j 90 120 1 swap 0",
       "m 1 12 y 0 0 i 1 360 1 j 90 120 1 swap 0"},
      {{"-Y", "-90,0,1"},
       "seaslab: invalid latitudinal range: -90 0 1",
       "seaslab: invalid latitudinal range: -90 0 1"},
      // DOS reads every number into 16 bits before any range is tested.
      {{"-m", "65537,65548"},
       "seaslab: invalid range of months: 65537 65548",
       "m 1 12 y 0 0 i 1 360 1 j 1 180 1 swap 0"},
      {{"-m", "4294967297,12"},
       "seaslab: option -m: number out of range: 4294967297",
       "m 1 12 y 0 0 i 1 360 1 j 1 180 1 swap 0"},
      {{"-m", "32768,1"},
       "seaslab: invalid range of months: 32768 1",
       "seaslab: invalid range of months: -32768 1"},
      {{"-i", "65537,65896,1"},
       "seaslab: invalid zonal range: 65537 65896 1",
       "m 1 12 y 0 0 i 1 360 1 j 1 180 1 swap 0"},
      {{"-y", "99999999999,1"},
       "seaslab: option -y: number out of range: 99999999999",
       "seaslab: invalid range of years: -6145 1"},
      {{"-X", "-65537,180,1"},
       "seaslab: invalid longitudinal range: -65537 180 1",
       "m 1 12 y 0 0 i 179 360 1 j 1 180 1 swap 1"},
      {{"-Y", "-65625,90,1"},
       "seaslab: invalid latitudinal range: -65625 90 1",
       "m 1 12 y 0 0 i 1 360 1 j 1 180 1 swap 0"},
      {{"-j", "1,180,-65535"},
       "seaslab: invalid meridional range: 1 180 -65535",
       "m 1 12 y 0 0 i 1 360 1 j 1 180 1 swap 0"},
  };
  for (const Row &row : rows) {
    std::string shown;
    // The options are joined only to label a failure, since one test runs all the rows.
    for (const std::string &a : row.args)
      shown += a + " ";
    for (bool dos : {false, true}) {
      Outcome o = parse(row.args, dos ? kDosHost : kUnixHost);
      // Refusals and settings share one string, so a row that expects settings also fails, with
      // the message shown, when the options are refused.
      std::string got = o.refusal.empty() ? settings(o.p) : o.refusal;
      EXPECT_EQ(got, dos ? row.dos_result : row.unix_result) << shown << "DOS " << dos;
    }
  }
}

} // namespace
