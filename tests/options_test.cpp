// The command line end to end: refusals, accepted values as the echo shows them, texts.
#include "e2e.h"

#include <gtest/gtest.h>

#include <cstdio>

using e2e::Workspace;
using fixture::CompactFile;
using harness::list_dir;

namespace {

const std::string kBanner = "\nseaslab - ver 1.1 May 96\n\n";

// The fields of the parameter echo, the defaults of a run with -v; a row names only the fields
// its options change.
struct Echo {
  std::string dir = "", data = "osma.dat", ctl = "osma.ctl";
  std::string months = "1 12", years = "0 0", zonal = "1 360 1", meridional = "1 180 1";
  int verbose = 1, debug = 0, swap = 0;
};

std::string echo(const Echo &e) {
  return "PARAMETERS:\n\n  OSMA directory: " + e.dir + "\n      GrADS data file: " + e.data +
         "\n   GrADS control file: " + e.ctl + "\n      Range of months: " + e.months +
         "\n       Range of years: " + e.years + "\n          Zonal range: " + e.zonal +
         "\n     Meridional range: " + e.meridional +
         "\n         VERBOSE mode: " + std::to_string(e.verbose) +
         " \n           DEBUG mode: " + std::to_string(e.debug) +
         " \n            SWAP mode: " + std::to_string(e.swap) + " \n";
}

const std::string kDefaultEcho = echo({});

// Refusals: one message line, status 1, no echo, no file.

struct Refusal {
  std::vector<std::string> args;
  std::string message;
};

class OptionRefused : public testing::TestWithParam<Refusal> {};

TEST_P(OptionRefused, EndsTheRunAtOnce) {
  Workspace ws;
  std::vector<std::string> args = GetParam().args;
  args.insert(args.begin(), "-v"); // the echo would come after the last option
  args.push_back("sst.nc");
  auto r = ws.run(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "seaslab: " + GetParam().message + "\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(list_dir(ws.dir.path()).empty());
}

const std::string k80(80, 'x');

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Ranges, OptionRefused,
    testing::Values(
        // Months.
        Refusal{{"-m", "12,1"}, "invalid range of months: 12 1"},
        Refusal{{"-m", "0,12"}, "invalid range of months: 0 12"},
        Refusal{{"-m", "1,13"}, "invalid range of months: 1 13"},
        Refusal{{"-m", "x,3"}, "invalid range of months: 0 3"},
        // Years.
        Refusal{{"-y", "0,85"}, "invalid range of years: 0 85"},
        Refusal{{"-y", "44,50"}, "invalid range of years: 44 50"},
        Refusal{{"-y", "90,85"}, "invalid range of years: 90 85"},
        Refusal{{"-y", "-1,-1"}, "invalid range of years: -1 -1"},
        // Indices.
        Refusal{{"-i", "10,5,1"}, "invalid zonal range: 10 5 1"},
        Refusal{{"-i", "1,361,1"}, "invalid zonal range: 1 361 1"},
        Refusal{{"-i", "1,360,0"}, "invalid zonal range: 1 360 0"},
        Refusal{{"-i", "1,360,361"}, "invalid zonal range: 1 360 361"},
        Refusal{{"-j", "0,10,1"}, "invalid meridional range: 0 10 1"},
        Refusal{{"-j", "1,181,1"}, "invalid meridional range: 1 181 1"},
        Refusal{{"-j", "1,180,181"}, "invalid meridional range: 1 180 181"},
        // Degrees: the message shows the numbers as typed.
        Refusal{{"-X", "0,10,1"}, "invalid longitudinal range: 0 10 1"},
        Refusal{{"-X", "-180,10,1"}, "invalid longitudinal range: -180 10 1"},
        Refusal{{"-X", "1,361,1"}, "invalid longitudinal range: 1 361 1"},
        Refusal{{"-X", "-10,-20,1"}, "invalid longitudinal range: -10 -20 1"},
        Refusal{{"-X", "2147483647,1,1"}, "invalid longitudinal range: 2147483647 1 1"},
        Refusal{{"-Y", "-90,0,1"}, "invalid latitudinal range: -90 0 1"},
        Refusal{{"-Y", "0,91,1"}, "invalid latitudinal range: 0 91 1"},
        Refusal{{"-Y", "-89,90,0"}, "invalid latitudinal range: -89 90 0"},
        // The first invalid option wins; later ones are not looked at.
        Refusal{{"-m", "12,1", "-y", "0,85"}, "invalid range of months: 12 1"}));
// clang-format on

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Values, OptionRefused,
    testing::Values(
        // Too few numbers.
        Refusal{{"-m", "3"}, "option -m: needs 2 numbers, as in -m m1,m2, got \"3\""},
        Refusal{{"-y", ",45,"}, "option -y: needs 2 numbers, as in -y y1,y2, got \",45,\""},
        Refusal{{"-i", "1,2"}, "option -i: needs 3 numbers, as in -i i1,i2,idel, got \"1,2\""},
        Refusal{{"-j", ""}, "option -j: needs 3 numbers, as in -j j1,j2,jdel, got \"\""},
        Refusal{{"-X", "1,2"}, "option -X: needs 3 numbers, as in -X x1,x2,dx, got \"1,2\""},
        Refusal{{"-Y", ",,,"}, "option -Y: needs 3 numbers, as in -Y y1,y2,dy, got \",,,\""},
        // Numbers beyond 32 bits are never wrapped.
        Refusal{{"-m", "4294967297,12"}, "option -m: number out of range: 4294967297"},
        Refusal{{"-i", "1,2147483648,1"}, "option -i: number out of range: 2147483648"},
        Refusal{{"-y", "-99999999999,1"}, "option -y: number out of range: -99999999999"},
        Refusal{{"-m", "-2147483648,1"}, "invalid range of months: -2147483648 1"},
        // Names that do not fit.
        Refusal{{"-d", k80}, "option -d: name longer than 79 characters"},
        Refusal{{"-o", k80}, "option -o: name longer than 79 characters"},
        Refusal{{"-c", k80}, "option -c: name longer than 79 characters"},
        Refusal{{"-o", std::string(76, 'a') + ".d"},
                "option -o: control file name " + std::string(76, 'a') +
                    ".ctl longer than 79 characters"},
        // A word taken for the numbers is quoted back.
        Refusal{{"-ion", "x.nc"}, "option -i: needs 3 numbers, as in -i i1,i2,idel, got \"on\""},
        // Years whose time steps or calendar year overflow 32 bits.
        Refusal{{"-y", "45,2147483647"}, "option -y: year out of range: 2147483647"},
        Refusal{{"-y", "45,2147481748"}, "option -y: year out of range: 2147481748"},
        Refusal{{"-y", "45,178957015"}, "option -y: year out of range: 178957015"},
        // Names the library or the descriptor would read as another name.
        Refusal{{"-o", " keep.nc"},
                "option -o: name begins with a blank or a control character: \" keep.nc\""},
        Refusal{{"-c", "\tx.ctl"},
                "option -c: name begins with a blank or a control character: \"\\x09x.ctl\""},
        Refusal{{"-d", "\x01" "data/"},
                "option -d: name begins with a blank or a control character: \"\\x01data/\""},
        Refusal{{"-c", "x\nOPTIONS yrev\n.ctl"},
                "option -c: name holds a control character: \"x\\x0aOPTIONS yrev\\x0a.ctl\""},
        Refusal{{"-o", "x\x7f.dat"}, "option -o: name holds a control character: \"x\\x7f.dat\""}));
// clang-format on

// Accepted values, as the echo shows them.

struct Accepted {
  std::vector<std::string> args;
  std::string echo;
};

class OptionAccepted : public testing::TestWithParam<Accepted> {};

TEST_P(OptionAccepted, ShowsInTheEcho) {
  Workspace ws;
  std::vector<std::string> args = GetParam().args;
  args.insert(args.begin(), "-v");
  auto r = ws.run(args);
  EXPECT_EQ(r.out, GetParam().echo);
  EXPECT_EQ(r.err, kBanner + "seaslab: no files specified\n");
  EXPECT_EQ(r.status, 1);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Echo, OptionAccepted,
    testing::Values(
        Accepted{{}, kDefaultEcho},
        // Number lists.
        Accepted{{"-m", "5,5"}, echo({.months = "5 5"})},
        Accepted{{"-m", "1,,12"}, kDefaultEcho},
        Accepted{{"-m", ",3,,4,"}, echo({.months = "3 4"})},
        Accepted{{"-m", " 2.5,+6x,junk"}, echo({.months = "2 6"})},
        Accepted{{"-m1,3"}, echo({.months = "1 3"})},
        Accepted{{"-y", "45,45"}, echo({.years = "45 45"})},
        Accepted{{"-y", "95,120"}, echo({.years = "95 120"})},
        Accepted{{"-i", "1,360,360", "-j", "5,5,180"},
                 echo({.zonal = "1 360 360", .meridional = "5 5 180"})},
        // Degrees and the swap.
        Accepted{{"-X", "-179,180,1"}, echo({.swap = 1})},
        Accepted{{"-X", "-10,10,1"}, echo({.zonal = "170 190 1", .swap = 1})},
        Accepted{{"-s", "-X", "10,20,1"}, echo({.zonal = "10 20 1"})},
        Accepted{{"-X", "10,20,1", "-s"}, echo({.zonal = "10 20 1", .swap = 1})},
        Accepted{{"-Y", "-89,90,1"}, kDefaultEcho},
        Accepted{{"-Y", "0,30,2"}, echo({.meridional = "90 120 2"})},
        // Names.
        Accepted{{"-d", "/cd/data/", "-o", "out.dat"},
                 echo({.dir = "/cd/data/", .data = "out.dat", .ctl = "out.ctl"})},
        Accepted{{"-o", "run.new.dat"}, echo({.data = "run.new.dat", .ctl = "run.ctl"})},
        Accepted{{"-o", "./run/out.dat"}, echo({.data = "./run/out.dat", .ctl = "./run/out.ctl"})},
        Accepted{{"-o", "data.d/out.dat"}, echo({.data = "data.d/out.dat", .ctl = "data.ctl"})},
        Accepted{{"-c", "my.ctl", "-o", "out.dat"}, echo({.data = "out.dat", .ctl = "my.ctl"})},
        Accepted{{"-o", "out.dat", "-c", "my.ctl"}, echo({.data = "out.dat", .ctl = "my.ctl"})},
        Accepted{{"-o", "a.dat", "-o", "b"}, echo({.data = "b", .ctl = "b.ctl"})},
        // A derived name too long for its entry does not matter once -c replaces it.
        Accepted{{"-o", std::string(76, 'a') + ".d", "-c", "x.ctl"},
                 echo({.data = std::string(76, 'a') + ".d", .ctl = "x.ctl"})},
        // The last year whose twelve months a run can still count in 32 bits.
        Accepted{{"-y", "45,178957014"}, echo({.years = "45 178957014"})},
        // Flags and the ignored options.
        Accepted{{"-g"}, echo({.debug = 1})},
        Accepted{{"-sa"}, echo({.swap = 1})},
        Accepted{{"-V", "3", "-G", "x", "-S", "1", "-A", "-m"}, kDefaultEcho}));
// clang-format on

TEST(Options, EchoIsNotPrintedWithoutVerbose) {
  Workspace ws;
  auto r = ws.run({"-m", "2,3"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "seaslab: no files specified\n");
}

TEST(Options, IgnoredOptionConsumesItsValue) {
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file());
  auto r = ws.run({"-V", "3", "-m", "1,1", "sst.nc"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(ws.text("osma.ctl").find("\nVARS    1\nsst 0  0  sst.nc\n"), std::string::npos);
}

// The scanner.

TEST(Options, OptionsAfterTheFirstOperandAreOperands) {
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file());
  ws.write("-v", fixture::standard_file());
  auto r = ws.run({"-m", "1,1", "sst.nc", "-v"});
  EXPECT_EQ(r.status, 0) << r.err; // "-v" is an input file
  EXPECT_EQ(r.out, "");
  EXPECT_NE(ws.text("osma.ctl").find("VARS    2\nsst 0  0  sst.nc\n-v 0  0  -v\n"),
            std::string::npos);
}

TEST(Options, UnknownLetterCostsOnlyTheDiagnostic) {
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file());
  auto r = ws.run({"-q", "-m", "1,1", "sst.nc"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, e2e::seaslab() + ": invalid option -- 'q'\n");
  EXPECT_EQ(ws.floats().size(), 360u * 180);
}

TEST(Options, MissingValueAtTheEndCostsOnlyTheDiagnostic) {
  Workspace ws;
  auto r = ws.run({"-v", "-m"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, e2e::seaslab() + ": option requires an argument -- 'm'\n" + kBanner +
                       "seaslab: no files specified\n");
  EXPECT_EQ(r.out, kDefaultEcho);
}

TEST(Options, BareCallPrintsBannerAndHelpText) {
  Workspace ws;
  auto r = ws.run({});
  EXPECT_EQ(r.err, harness::read_file(REF_DIR "/bare_call.stderr"));
  EXPECT_EQ(r.out, "");
}

// Verbose progress and the debug map.

TEST(Options, VerboseRunListsFilesAndEveryRead) {
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file(fixture::kOceanPoints, 2));
  ws.write("datasst.nc", fixture::standard_file(fixture::kOceanPoints, 2));
  auto r = ws.run({"-v", "-y", "45,46", "-m", "11,12", "-d", "data", "sst.nc"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, echo({.dir = "data", .months = "11 12", .years = "45 46"}) +
                       "        NetCDF File 1: datasst.nc\n\n"
                       " [] reading datasst.nc for 11/45\n [] reading datasst.nc for 12/45\n"
                       " [] reading datasst.nc for 11/46\n [] reading datasst.nc for 12/46\n");
  EXPECT_EQ(r.err, kBanner);
}

std::string expected_map(const e2e::Grid &g) {
  std::string map;
  for (int r = 179; r >= 0; r -= 5) {
    map += "\n ";
    for (int c = 0; c < 360; c += 32) {
      float v = g[r * 360 + c];
      char entry[32];
      std::snprintf(entry, sizeof entry, "%5.2g ", v);
      map += v == -1.0e10f ? "  L   " : entry;
    }
  }
  return map + "\n\n";
}

TEST(Options, DebugMapShowsTheSwappedGridOfEveryField) {
  Workspace ws;
  CompactFile f = fixture::standard_file();
  ws.write("sst.nc", f);
  auto r = ws.run({"-g", "-s", "-m", "2,3", "-i", "5,6,1", "sst.nc"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string want = echo({.months = "2 3", .zonal = "5 6 1", .debug = 1, .swap = 1}) +
                     "        NetCDF File 1: sst.nc\n\n" + " [] reading sst.nc for 2/0\n" +
                     expected_map(e2e::swapped(e2e::expected_grid(f, 2, 0))) +
                     " [] reading sst.nc for 3/0\n" +
                     expected_map(e2e::swapped(e2e::expected_grid(f, 3, 0)));
  EXPECT_EQ(r.out, want);
}

TEST(Options, DebugMapOfAnAllMissingFieldIsAllLand) {
  Workspace ws;
  CompactFile f = fixture::standard_file();
  for (short &lat : f.lat.values)
    lat = 0; // every point skipped
  ws.write("sst.nc", f);
  auto r = ws.run({"-g", "-m", "1,1", "sst.nc"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string line = "\n ";
  for (int k = 0; k < 12; ++k)
    line += "  L   ";
  std::string map;
  for (int k = 0; k < 36; ++k)
    map += line;
  EXPECT_NE(r.out.find(map + "\n\n"), std::string::npos);
}

// ASCII output.

TEST(Options, AsciiWritesOnePrintfLinePerValue) {
  Workspace ws;
  CompactFile f = fixture::standard_file();
  f.clm.offset = -150.0f; // negative values too
  ws.write("sst.nc", f);
  auto r = ws.run({"-a", "-m", "7,8", "-i", "1,360,3", "-j", "2,180,4", "sst.nc"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string want;
  bool saw_missing = false, saw_negative = false;
  for (int m = 7; m <= 8; ++m)
    for (float v : e2e::window(e2e::expected_grid(f, m, 0), 1, 360, 3, 2, 180, 4)) {
      char line[32];
      std::snprintf(line, sizeof line, "%10.3e\n", v);
      want += line;
      saw_missing |= v == -1.0e10f;
      saw_negative |= v < 0 && v != -1.0e10f;
    }
  EXPECT_TRUE(saw_missing && saw_negative);
  EXPECT_EQ(ws.text("osma.dat"), want);
  EXPECT_NE(want.find("-1.000e+10\n"), std::string::npos);
}

} // namespace
