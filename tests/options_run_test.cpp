// The command line end to end: what a process shows of it on each host (streams, status, the
// files left as they were), the echo, the answers to -h, --help and --version.
// The value of every option, refused or accepted, is the in-process table's
// (options_test.cpp).
#include "e2e.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <optional>

using e2e::crlf;
using e2e::crlf_on;
using e2e::Files;
using e2e::files_in;
using e2e::kBanner;
using e2e::Workspace;
using e2e::write_file;
using fixture::CompactFile;

namespace {

// A whole text the program shows, as kept under tests/ref; a missing file is no text at all.
std::string reference(const std::string &name) {
  std::string text = harness::read_file(REF_DIR "/" + name);
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

// The parameter echo of -v, -g or both: one reference a set of options.
const std::string kDefaultEcho = reference("echo_defaults.stdout");

// A directory a mistaken run could damage: an input and the outputs of an earlier run.
void prepare(const Workspace &ws) {
  ws.write("sst.nc", fixture::standard_file(16));
  write_file(ws / "osma.ctl", "an earlier descriptor\n");
  write_file(ws / "osma.dat", std::string("\x01\x02\x03\x04", 4));
}

const std::string kBareCall = kBanner + e2e::program_text("usage.txt");
// Asked for, the help names the options added since the bare call's text in its USAGE line
// too, and goes on with their lines.
const std::string kHelp = e2e::program_text("help.txt");
const std::string kMonthsFixLine = messages::kMonthsFix + "\n";
const std::string kYearsFixLine = messages::kYearsFix + "\n";

// A run that converts nothing: what it prints, its status, and every file as it was. The
// scanner's own line comes first where `letter` is set: the C library's, checked by its
// frame (the program's path as invoked, the letter quoted), or seaslab-dos's own, exactly.
struct Answer {
  std::vector<std::string> args;
  std::string out, err;
  int status;
  char letter = 0;      // the scanner reports this letter first
  bool missing = false; // ... as a value missing at the end, not as an unknown letter
  std::optional<std::string> dos_err = std::nullopt; // where seaslab-dos says otherwise
};

class CommandLine : public testing::TestWithParam<Answer> {};

TEST_P(CommandLine, AnswersAndLeavesEveryFileAsItWas) {
  const Answer &a = GetParam();
  for (bool dos : e2e::dos_hosts()) {
    SCOPED_TRACE(dos ? "seaslab-dos" : "seaslab");
    Workspace ws;
    prepare(ws);
    Files before = files_in(ws);
    std::string exe = dos ? e2e::seaslab_dos() : e2e::seaslab();
    auto r = ws.run(a.args, exe);
    EXPECT_EQ(r.status, a.status);
    EXPECT_EQ(r.out, dos ? crlf(a.out) : a.out);
    std::string err = r.err;
    if (a.letter != 0) {
      size_t end = err.find('\n') + 1;
      std::string line = err.substr(0, end);
      err.erase(0, end);
      if (dos) {
        EXPECT_EQ(line, exe + (a.missing ? ": argument missing for -" : ": unknown option, -") +
                            a.letter + "\r\n");
      } else {
        EXPECT_EQ(line.rfind(exe + ": ", 0), 0u) << line;
        EXPECT_EQ(line.substr(line.size() - 5), std::string(" '") + a.letter + "'\n") << line;
      }
    }
    EXPECT_EQ(err, dos ? crlf(a.dos_err.value_or(a.err)) : a.err);
    EXPECT_EQ(files_in(ws), before);
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Process, CommandLine,
    testing::Values(
        // Without arguments: the banner and the help text, as they always were.
        Answer{{}, "", kBareCall, 1},
        // Asked for, alone: the answer on stdout.
        Answer{{"-h"}, kHelp, "", 0},
        Answer{{"--help"}, kHelp, "", 0},
        Answer{{"--version"}, "seaslab 1.1\n", "", 0},
        // Mistyped options end the run before any file is touched, verbose or not.
        Answer{{"-x", "-80,-20,1", "sst.nc"}, "", messages::unknown_option("x") + "\n", 1, 'x'},
        Answer{{"-v", "-x", "100,120,1", "sst.nc"}, "", messages::unknown_option("x") + "\n", 1,
               'x'},
        Answer{{"-v", "-S", "-X", "-179,-70,1", "sst.nc"}, "",
               messages::unknown_option("1") + "\n", 1, '1'},
        Answer{{"--version", "sst.nc"}, "", messages::unknown_option("-") + "\n", 1, '-'},
        Answer{{"-h", "sst.nc"}, "", messages::unknown_option("h") + "\n", 1, 'h'},
        // A value missing at the end: the scanner's line, the echo, and no operand.
        Answer{{"-v", "-m"}, kDefaultEcho, kBanner + messages::kNoFiles, 1, 'm', true},
        // An invalid value: one line on stderr, no echo.
        Answer{{"-v", "-m", "0,1", "sst.nc"}, "",
               "seaslab: invalid range of months: 0 1\n" + kMonthsFixLine, 1},
        // Twelve months of years up to 178957015 are more time steps than 32 bits count.
        Answer{{"-y", "45,178957015", "sst.nc"}, "",
               "seaslab: option -y: year out of range: 178957015\n", 1, 0, false,
               "seaslab: invalid range of years: 45 -21801\n" + kYearsFixLine},
        // The echo comes after the last option, so also on a run without operands.
        Answer{{"-v"}, kDefaultEcho, kBanner + messages::kNoFiles, 1},
        Answer{{"-m", "2,3"}, "", messages::kNoFiles, 1},
        // -f's line only where it is given, after the lines every echo has.
        Answer{{"-v", "-f", "-y", "82,83"}, reference("echo_full_field.stdout"),
               kBanner + messages::kNoFiles, 1},
        Answer{{"-g", "-s", "-d", "/cd/data/", "-o", "out.dat", "-m", "5,6", "-y", "45,46", "-i",
                "1,360,360", "-j", "5,5,180"},
               reference("echo_every_option.stdout"),
               kBanner + messages::kNoFiles, 1}));
// clang-format on

TEST(CommandLine, HelpToAFullDiskIsAnError) {
  for (const std::string &exe : e2e::programs()) {
    auto r = harness::run(
        "/bin/sh", {"-c", "exec " + harness::shell_command(exe) + " --help > /dev/full"}, "/");
    EXPECT_EQ(r.status, 1) << exe;
    EXPECT_EQ(r.err.rfind(messages::kStandardOutput, 0), 0u) << r.err;
  }
}

// A season over several years keeps its descriptor as it is and says so once, on stderr;
// the run succeeds.
TEST(CommandLine, SeasonOverYearsIsNotedOnce) {
  struct Case {
    std::vector<std::string> args;
    std::string tdef, note; // the note's line, without its end
  };
  const Case cases[] = {
      {{"-m", "6,8", "-y", "45,46"},
       "TDEF    6 LINEAR 15jun1945  1mo",
       messages::kProgram + messages::time_axis_note(6, 8, 45, 46)},
      {{"-m", "6,6", "-y", "45,46"}, "TDEF    2 LINEAR 15jun1945  1yr", ""},
      {{"-m", "1,12", "-y", "45,46"}, "TDEF    24 LINEAR 15jan1945  1mo", ""},
  };
  for (const Case &c : cases)
    for (bool dos : e2e::dos_hosts()) {
      Workspace ws;
      ws.write("sst.nc", fixture::standard_file(fixture::kOceanPoints, 2));
      std::vector<std::string> args = c.args;
      args.push_back("sst.nc");
      auto r = ws.run(args, dos ? e2e::seaslab_dos() : e2e::seaslab());
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "");
      // The note's words, one line, once.
      std::string eol = dos ? "\r\n" : "\n";
      if (c.note.empty()) {
        EXPECT_EQ(r.err, "");
      } else {
        EXPECT_EQ(r.err.rfind(c.note, 0), 0u) << r.err;
        EXPECT_EQ(r.err.find(eol), r.err.size() - eol.size()) << r.err;
      }
      size_t fields = c.tdef.find(" 6 ") != std::string::npos   ? 6
                      : c.tdef.find(" 2 ") != std::string::npos ? 2
                                                                : 24;
      EXPECT_EQ(ws.text("osma.dat").size(), fields * 360 * 180 * 4); // one per declared step
      std::string ctl = ws.text("osma.ctl");
      EXPECT_NE(ctl.find(c.tdef + (dos ? "\r\n" : "\n")), std::string::npos) << ctl;
    }
}

// --help is the bare call's text with the options added since: its lines but the usage line
// stand first, in order; the usage lines name every option the bare call's does, and more;
// the added options' lines follow, each an option or the continuation of one.
TEST(CommandLine, HelpIsTheBareCallsTextWithTheOptionsAddedSince) {
  auto lines_of = [](const std::string &text) {
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(text.substr(at, end - at));
    return lines;
  };
  auto usage_line = [](const std::string &line) { return line.rfind(" seaslab ", 0) == 0; };
  const std::vector<std::string> bare = lines_of(e2e::program_text("usage.txt"));
  const std::vector<std::string> help = lines_of(kHelp);
  ASSERT_EQ(std::count_if(bare.begin(), bare.end(), usage_line), 1);
  const std::string old_usage = *std::find_if(bare.begin(), bare.end(), usage_line);
  std::string new_usage;
  std::vector<std::string> rest;
  for (const std::string &line : help)
    if (usage_line(line))
      new_usage += line + "\n";
    else
      rest.push_back(line);
  for (size_t at = old_usage.find('['); at != std::string::npos; at = old_usage.find('[', at + 1))
    EXPECT_NE(new_usage.find(old_usage.substr(at, old_usage.find(']', at) + 1 - at)),
              std::string::npos)
        << old_usage.substr(at);
  EXPECT_GT(new_usage.size(), old_usage.size() + 1);
  ASSERT_GT(rest.size(), bare.size() - 1);
  size_t k = 0;
  for (const std::string &line : bare) {
    if (!usage_line(line)) {
      EXPECT_EQ(rest[k++], line);
    }
  }
  for (; k < rest.size(); ++k)
    EXPECT_TRUE(rest[k].rfind(" -", 0) == 0 || rest[k].rfind(std::string(18, ' '), 0) == 0)
        << rest[k];
}

// The scanner stops at the first operand on both hosts.
TEST(CommandLine, OptionsAfterTheFirstOperandAreOperands) {
  for (const std::string &exe : e2e::programs()) {
    Workspace ws;
    ws.write("sst.nc", fixture::standard_file());
    auto r = ws.run({"sst.nc", "-v"}, exe);
    EXPECT_EQ(r.status, 1) << exe; // "-v" would be an input file: refused as a misplaced option
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, crlf_on(exe, "seaslab: \"-v\" stands after the file \"sst.nc\": options "
                                  "come before the files (a file whose name begins with - is "
                                  "named as \"./-v\")\n"));
    EXPECT_FALSE(ws.has("osma.ctl"));
    // After "--" the scanner is told that what follows are files: the name rules decide.
    r = ws.run({"--", "sst.nc", "-v"}, exe);
    EXPECT_EQ(r.status, 1) << exe;
    EXPECT_EQ(r.err.rfind("seaslab: variable name \"-v\" of \"-v\": ", 0), 0u) << r.err;
    EXPECT_FALSE(ws.has("osma.ctl"));
  }
}

// Verbose progress and the debug map.

TEST(Options, VerboseRunListsFilesAndEveryRead) {
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file(fixture::kOceanPoints, 2));
  ws.write("datasst.nc", fixture::standard_file(fixture::kOceanPoints, 2));
  auto r = ws.run({"-v", "-y", "45,46", "-m", "11,12", "-d", "data", "sst.nc"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, reference("echo_verbose_run.stdout") +
                       "        NetCDF File 1: datasst.nc\n\n"
                       " [] reading datasst.nc for 11/45\n [] reading datasst.nc for 12/45\n"
                       " [] reading datasst.nc for 11/46\n [] reading datasst.nc for 12/46\n");
  // Two months of two years: the note on the time axis follows the banner.
  EXPECT_EQ(r.err.rfind(kBanner + "seaslab: note: ", 0), 0u) << r.err;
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
  std::string want =
      reference("echo_debug_run.stdout") + "        NetCDF File 1: sst.nc\n\n" +
      " [] reading sst.nc for 2/0\n" + expected_map(e2e::swapped(e2e::expected_grid(f, 2, 0))) +
      " [] reading sst.nc for 3/0\n" + expected_map(e2e::swapped(e2e::expected_grid(f, 3, 0)));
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

// -B: Nino-3.4 by the edges of its box writes the very bytes of the run by eastern and
// northern cell edges, the echo included, on both hosts.
TEST(BoxOption, Nino34IsTheRunOfItsCellEdges) {
  for (const std::string &exe : e2e::programs()) {
    SCOPED_TRACE(exe);
    Files written[2];
    std::string echoed[2];
    const std::vector<std::string> windows[2] = {{"-B", "190,240,-5,5"},
                                                 {"-X", "191,240,1", "-Y", "-4,5,1"}};
    for (int k = 0; k < 2; ++k) {
      Workspace ws;
      ws.write("uwnd.nc", fixture::standard_file(fixture::kOceanPoints, 2));
      std::vector<std::string> args = windows[k];
      for (const char *more : {"-v", "-y", "45,46", "-m", "12,12", "uwnd.nc"})
        args.push_back(more);
      auto r = ws.run(args, exe);
      ASSERT_EQ(r.status, 0) << r.err;
      echoed[k] = r.out;
      written[k] = files_in(ws);
    }
    EXPECT_EQ(echoed[0], echoed[1]);
    EXPECT_EQ(written[0], written[1]);
    std::string ctl = written[0]["osma.ctl"];
    std::string eol = exe == e2e::seaslab_dos() ? "\r\n" : "\n";
    EXPECT_NE(ctl.find("XDEF    50 LINEAR  190.500000 1.000000" + eol), std::string::npos) << ctl;
    EXPECT_NE(ctl.find("YDEF    10 LINEAR  -4.500000 1.000000" + eol), std::string::npos) << ctl;
    EXPECT_EQ(written[0]["osma.dat"].size(), 2u * 50 * 10 * 4);
  }
}

// A box refused on its value touches no file, as every invalid option.
TEST(BoxOption, RefusedBeforeAnyFileIsTouched) {
  Workspace ws;
  prepare(ws);
  Files before = files_in(ws);
  auto r = ws.run({"-B", "-100,200,0,3", "sst.nc"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("seaslab: option -B: the cells from longitude -100 east to 200 cross "
                        "both Greenwich and the date line",
                        0),
            0u)
      << r.err;
  EXPECT_EQ(files_in(ws), before);
}

// A descriptor name derived from -o sub.dir/jan.dat is sub.ctl, as always; the run says so.
TEST(DerivedControlName, CutAtADotInADirectoryIsNoted) {
  for (const std::string &exe : e2e::programs()) {
    Workspace ws;
    ws.write("sst.nc", fixture::standard_file());
    ASSERT_EQ(mkdir((ws / "sub.dir").c_str(), 0755), 0);
    auto r = ws.run({"-m", "1,1", "-o", "sub.dir/jan.dat", "sst.nc"}, exe);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              crlf_on(exe, messages::kProgram +
                               messages::ctl_name_note("sub.ctl", "sub.dir/jan.dat") + "\n"));
    EXPECT_EQ(ws.text("sub.ctl").rfind(crlf_on(exe, "DSET    ^sub.dir/jan.dat\n"), 0), 0u);
    EXPECT_EQ(ws.text("sub.dir/jan.dat").size(), 360u * 180 * 4);
    auto named = ws.run({"-m", "1,1", "-o", "sub.dir/jan.dat", "-c", "jan.ctl", "sst.nc"}, exe);
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(named.err, "");
  }
}

} // namespace
