// The command line end to end: what a process shows of it on each host (streams, status, the
// files left as they were), the echo, the answers to -h, --help and --version.
// The value of every option, refused or accepted, is the in-process table's
// (options_test.cpp).
#include "e2e.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netcdf.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>

using e2e::crlf;
using e2e::kBanner;
using e2e::Workspace;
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

// Every file of the run directory and its bytes.
using Files = std::map<std::string, std::string>;

Files files_in(const Workspace &ws) {
  Files files;
  for (const std::string &name : harness::list_dir(ws.dir.path()))
    files[name] = ws.text(name);
  return files;
}

void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream file(path, std::ios::binary);
  file << bytes;
  ASSERT_TRUE(file.flush()) << path;
}

// A directory a mistaken run could damage: an input and the outputs of an earlier run.
void prepare(const Workspace &ws) {
  ws.write("sst.nc", fixture::standard_file(16));
  write_file(ws / "osma.ctl", "an earlier descriptor\n");
  write_file(ws / "osma.dat", std::string("\x01\x02\x03\x04", 4));
}

const std::string kBareCall = reference("bare_call.stderr");
// Asked for, the help names the options added since the bare call's text in its USAGE line
// too, and goes on with their lines.
const std::string kHelp = reference("help.stdout");
const std::string kMonthsFixLine =
    "seaslab: -m takes m1 <= m2 from 1 (January) to 12 (December): -m 6,8 is June to August\n";
const std::string kYearsFixLine =
    "seaslab: -y takes 0,0 for the climatology, or the anomalies of the years y1 <= y2 counted "
    "from 1900, from 45 (1945) on: -y 82,83 is 1982 to 1983 (seaslab -l FILE shows the years a "
    "file holds)\n";
const std::string kUnknown = ": nothing converted (seaslab --help shows the options)\n";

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
        Answer{{"-x", "-80,-20,1", "sst.nc"}, "", "seaslab: unknown option -x" + kUnknown, 1, 'x'},
        Answer{{"-v", "-x", "100,120,1", "sst.nc"}, "", "seaslab: unknown option -x" + kUnknown, 1,
               'x'},
        Answer{{"-v", "-S", "-X", "-179,-70,1", "sst.nc"}, "",
               "seaslab: unknown option -1" + kUnknown, 1, '1'},
        Answer{{"--version", "sst.nc"}, "", "seaslab: unknown option --" + kUnknown, 1, '-'},
        Answer{{"-h", "sst.nc"}, "", "seaslab: unknown option -h" + kUnknown, 1, 'h'},
        // A value missing at the end: the scanner's line, the echo, and no operand.
        Answer{{"-v", "-m"}, kDefaultEcho, kBanner + "seaslab: no files specified\n", 1, 'm', true},
        // An invalid value: one line on stderr, no echo.
        Answer{{"-v", "-m", "0,1", "sst.nc"}, "",
               "seaslab: invalid range of months: 0 1\n" + kMonthsFixLine, 1},
        // Twelve months of years up to 178957015 are more time steps than 32 bits count.
        Answer{{"-y", "45,178957015", "sst.nc"}, "",
               "seaslab: option -y: year out of range: 178957015\n", 1, 0, false,
               "seaslab: invalid range of years: 45 -21801\n" + kYearsFixLine},
        // The echo comes after the last option, so also on a run without operands.
        Answer{{"-v"}, kDefaultEcho, kBanner + "seaslab: no files specified\n", 1},
        Answer{{"-m", "2,3"}, "", "seaslab: no files specified\n", 1},
        // -f's line only where it is given, after the lines every echo has.
        Answer{{"-v", "-f", "-y", "82,83"}, reference("echo_full_field.stdout"),
               kBanner + "seaslab: no files specified\n", 1},
        Answer{{"-g", "-s", "-d", "/cd/data/", "-o", "out.dat", "-m", "5,6", "-y", "45,46", "-i",
                "1,360,360", "-j", "5,5,180"},
               reference("echo_every_option.stdout"),
               kBanner + "seaslab: no files specified\n", 1}));
// clang-format on

TEST(CommandLine, HelpToAFullDiskIsAnError) {
  for (const std::string &exe : e2e::programs()) {
    auto r = harness::run(
        "/bin/sh", {"-c", "exec " + harness::shell_command(exe) + " --help > /dev/full"}, "/");
    EXPECT_EQ(r.status, 1) << exe;
    EXPECT_EQ(r.err.rfind("seaslab: error writing standard output: ", 0), 0u) << r.err;
  }
}

// A season over several years keeps its descriptor as it is and says so once, on stderr;
// the run succeeds.
TEST(CommandLine, SeasonOverYearsIsNotedOnce) {
  struct Case {
    std::vector<std::string> args;
    std::string tdef, note; // the note's start
  };
  const Case cases[] = {
      {{"-m", "6,8", "-y", "45,46"},
       "TDEF    6 LINEAR 15jun1945  1mo",
       "seaslab: note: the descriptor's time axis counts months in a row; the data file holds "
       "months 6 to 8 of each year from 45 to 46, "},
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
      // The note's words are the in-process table's; here: its start, one line, once.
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

std::string crlf_on(const std::string &exe, const std::string &text) {
  return exe == e2e::seaslab_dos() ? crlf(text) : text;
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

// -l: one block per file on stdout, nothing written; a file a conversion would refuse gets
// that refusal and the next file is still listed; the status is the first refusal's.

// Adds text attributes to a variable of a file written by the fixture.
void add_text_attribute(const std::string &path, const char *var, const char *name,
                        const std::string &value) {
  int ncid, varid;
  ASSERT_EQ(nc_open(path.c_str(), NC_WRITE, &ncid), NC_NOERR);
  ASSERT_EQ(nc_redef(ncid), NC_NOERR);
  ASSERT_EQ(nc_inq_varid(ncid, var, &varid), NC_NOERR);
  ASSERT_EQ(nc_put_att_text(ncid, varid, name, value.size(), value.data()), NC_NOERR);
  ASSERT_EQ(nc_close(ncid), NC_NOERR);
}

const std::string kSstBlock = "sst.nc: netCDF classic (CDF-1), 42164 points\n"
                              "  clm: months 1-12, scale_factor 0.01, add_offset 15\n"
                              "  anom: none\n";

TEST(ListOption, OneBlockPerFileAndNoFileWritten) {
  for (const std::string &exe : e2e::programs()) {
    SCOPED_TRACE(exe);
    Workspace ws;
    ws.write("sst.nc", fixture::standard_file());
    CompactFile uwnd = fixture::standard_file(fixture::kOceanPoints, 3);
    uwnd.format = NC_64BIT_OFFSET;
    ws.write("uwnd.nc", uwnd);
    add_text_attribute(ws / "uwnd.nc", "clm", "units", "m/s");
    add_text_attribute(ws / "uwnd.nc", "clm", "long_name", "zonal wind");
    add_text_attribute(ws / "uwnd.nc", "anom", "long_name", "zonal wind \"anomaly\"\n");
    ASSERT_EQ(mkdir((ws / "d").c_str(), 0755), 0);
    ws.write("d/at.nc", fixture::standard_file());
    // Months past the twelfth a run can ask for are cut off: the listing reads none of them.
    for (bool anomalies : {false, true}) {
      CompactFile longer = fixture::standard_file(fixture::kOceanPoints, anomalies ? 1 : 0);
      longer.months = 14;
      longer.clm.values.resize(size_t{14} * fixture::kOceanPoints, 7);
      if (anomalies)
        longer.anom.values.resize(size_t{14} * fixture::kOceanPoints, 7);
      const std::string name = anomalies ? "anom14.nc" : "clm14.nc";
      ws.write(name, longer);
      struct stat st;
      ASSERT_EQ(stat((ws / name).c_str(), &st), 0);
      ASSERT_EQ(truncate((ws / name).c_str(), st.st_size - 2 * 2 * fixture::kOceanPoints), 0);
    }
    // Of two attributes of one name, the first is shown, as the library reads it.
    CompactFile twice = fixture::standard_file();
    twice.clm.text_attributes = {{"units", "degC"}, {"unitX", "K"}};
    ws.write("twice.nc", twice);
    std::string bytes = ws.text("twice.nc");
    ASSERT_NE(bytes.find("unitX"), std::string::npos);
    bytes.replace(bytes.find("unitX"), 5, "units");
    std::ofstream(ws / "twice.nc", std::ios::binary) << bytes;
    Files before = files_in(ws);
    auto r = ws.run(
        {"-d", "", "-l", "sst.nc", "uwnd.nc", "d/at.nc", "clm14.nc", "anom14.nc", "twice.nc"}, exe);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              crlf_on(exe, kSstBlock + "uwnd.nc: netCDF 64-bit offset (CDF-2), 42164 points\n"
                                       "  clm: months 1-12, scale_factor 0.01, add_offset 15\n"
                                       "       long_name \"zonal wind\", units \"m/s\"\n"
                                       "  anom: 1945-1947 (-y 45,47), months 1-12, scale_factor "
                                       "0.001, add_offset -0.5\n"
                                       "        long_name \"zonal wind \\\"anomaly\\\"\\x0a\"\n"
                                       "d/at.nc: netCDF classic (CDF-1), 42164 points\n"
                                       "  clm: months 1-12, scale_factor 0.01, add_offset 15\n"
                                       "  anom: none\n"
                                       "clm14.nc: netCDF classic (CDF-1), 42164 points\n"
                                       "  clm: months 1-14, scale_factor 0.01, add_offset 15\n"
                                       "  anom: none\n"
                                       "anom14.nc: netCDF classic (CDF-1), 42164 points\n"
                                       "  clm: months 1-14, scale_factor 0.01, add_offset 15\n"
                                       "  anom: 1945-1945 (-y 45,45), months 1-14, scale_factor "
                                       "0.001, add_offset -0.5\n"
                                       "twice.nc: netCDF classic (CDF-1), 42164 points\n"
                                       "  clm: months 1-12, scale_factor 0.01, add_offset 15\n"
                                       "       units \"degC\"\n"
                                       "  anom: none\n"));
    EXPECT_EQ(files_in(ws), before);
  }
}

// The years of anom whose values, as the host unpacks them, are all zero: every month a run
// can ask for and every point it reads, and only those. 500 x 0.001 - 0.5 is zero in two
// float roundings, 2.4e-8 in one (the DOS build's).
TEST(ListOption, NamesTheYearsOfAnomThatHoldOnlyZeros) {
  Workspace ws;
  CompactFile f = fixture::standard_file(fixture::kOceanPoints + 1, 5);
  f.months = 13; // the thirteenth month no run can ask for
  f.clm.values.assign(static_cast<size_t>(f.months) * f.points, 7);
  f.anom.values.assign(static_cast<size_t>(f.years) * f.months * f.points, 500);
  auto at = [&](int year, int month, int point) -> short & {
    return f.anom.values[(static_cast<size_t>(year) * f.months + month) * f.points + point];
  };
  for (int year = 0; year < f.years; ++year) {
    at(year, 12, 5) = 1;                    // month 13
    at(year, 0, fixture::kOceanPoints) = 1; // past the points read
  }
  at(1, 3, 100) = 0;                          // 1946: one value of April is -0.5
  at(2, 11, fixture::kOceanPoints - 1) = 501; // 1947: the last value a run reads
  ws.write("uwnd.nc", f);
  const std::string head = "uwnd.nc: netCDF classic (CDF-1), 42165 points\n"
                           "  clm: months 1-13, scale_factor 0.01, add_offset 15\n"
                           "  anom: 1945-1949 (-y 45,49), months 1-13, scale_factor 0.001, "
                           "add_offset -0.5\n";
  auto r = ws.run({"-l", "uwnd.nc"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, head + "        years holding only zeros: 1945, 1948-1949\n");
  if (!e2e::seaslab_dos().empty()) {
    auto dos = ws.run({"-l", "uwnd.nc"}, e2e::seaslab_dos());
    EXPECT_EQ(dos.status, 0) << dos.err;
    EXPECT_EQ(dos.out, crlf(head));
  }
  // Stored zeros are zeros on both hosts.
  f.anom.offset = 0.0f;
  f.anom.values.assign(f.anom.values.size(), 0);
  at(0, 0, 0) = 3;
  ws.write("uwnd.nc", f);
  const std::string zeros = "uwnd.nc: netCDF classic (CDF-1), 42165 points\n"
                            "  clm: months 1-13, scale_factor 0.01, add_offset 15\n"
                            "  anom: 1945-1949 (-y 45,49), months 1-13, scale_factor 0.001, "
                            "add_offset 0\n"
                            "        years holding only zeros: 1946-1949\n";
  for (const std::string &exe : e2e::programs()) {
    auto z = ws.run({"-l", "uwnd.nc"}, exe);
    EXPECT_EQ(z.status, 0) << z.err;
    EXPECT_EQ(z.out, crlf_on(exe, zeros));
  }
}

TEST(ListOption, RefusedFilesGetTheConversionsRefusalAndTheNextIsListed) {
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file());
  CompactFile cut = fixture::standard_file(fixture::kOceanPoints, 2);
  ws.write("cut.nc", cut);
  struct stat st;
  ASSERT_EQ(stat((ws / "cut.nc").c_str(), &st), 0);
  ASSERT_EQ(truncate((ws / "cut.nc").c_str(), st.st_size - 2), 0);
  write_file(ws / "bad.nc", "not netCDF at all");
  CompactFile no_lon = fixture::standard_file();
  no_lon.lon.present = false;
  ws.write("nolon.nc", no_lon);
  CompactFile float_clm = fixture::standard_file();
  float_clm.clm.type = NC_FLOAT;
  ws.write("float.nc", float_clm);
  ws.write("few.nc", fixture::standard_file(16));
  CompactFile no_field = fixture::standard_file();
  no_field.clm.present = false;
  ws.write("nofield.nc", no_field);
  Files before = files_in(ws);
  // Names the rules of file names refuse: too long, a leading blank, no variable name.
  const std::string long_name = std::string(77, 'n') + ".nc";
  auto r = ws.run({"-l", "cut.nc", "sst.nc", "bad.nc", "missing.nc", "nolon.nc", "float.nc",
                   "few.nc", "nofield.nc", long_name, " sst.nc", "...", "sst.nc"});
  EXPECT_EQ(r.status, 1); // cut.nc's, the first refusal
  EXPECT_EQ(r.out, kSstBlock + kSstBlock);
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = r.err.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(r.err.substr(at, end + 1 - at));
  ASSERT_EQ(lines.size(), 13u) << r.err;
  EXPECT_EQ(lines[0], "get_osma: cut.nc: truncated file: " + std::to_string(st.st_size - 2) +
                          " bytes, variable \"anom\" needs " + std::to_string(st.st_size) + "\n");
  EXPECT_TRUE(e2e::library_line(lines[1], "ncopen: filename \"bad.nc\": ")) << lines[1];
  EXPECT_TRUE(e2e::library_line(lines[2], "ncopen: filename \"missing.nc\": ")) << lines[2];
  EXPECT_EQ(lines[3], "seaslab: nolon.nc: not a compact OSMA file: no variable \"lon\"\n");
  EXPECT_TRUE(e2e::library_line(lines[4], "ncvarid: ")) << lines[4];
  EXPECT_EQ(lines[5], "get_osma: float.nc: variable \"clm\" is not a 2-dimensional short\n");
  EXPECT_EQ(lines[6], "seaslab: few.nc: \"lon\" holds 16 points; the run reads 42164\n");
  EXPECT_TRUE(e2e::library_line(lines[7], "ncvarget: ")) << lines[7];
  // A file of neither field is told so, and refused as a default run would be: nothing listed.
  EXPECT_EQ(lines[8],
            "seaslab: nofield.nc: not a compact OSMA file: neither \"clm\" nor \"anom\"\n");
  EXPECT_TRUE(e2e::library_line(lines[9], "ncvarid: ")) << lines[9];
  EXPECT_EQ(lines[10], "seaslab: file name longer than 79 characters: \"" + long_name + "\"\n");
  EXPECT_EQ(lines[11],
            "seaslab: file name begins with a blank or a control character: \" sst.nc\"\n");
  EXPECT_EQ(lines[12], "seaslab: no variable name in file name \"...\"\n");
  EXPECT_EQ(files_in(ws), before);
  // The same refusals as a conversion of the file gives.
  auto converted = ws.run({"-y", "46,46", "cut.nc"});
  EXPECT_EQ(converted.status, 1);
  EXPECT_EQ(converted.err, lines[0]);
  // Alone, a file refused in the library's words ends with the library's status.
  EXPECT_EQ(ws.run({"-l", "bad.nc"}).status, 3);
  // A name refused is a refusal like any other: the status is the first refusal's.
  auto named_first = ws.run({"-l", "sst.nc", long_name, "bad.nc", "sst.nc"});
  EXPECT_EQ(named_first.status, 1);
  EXPECT_EQ(named_first.out, kSstBlock + kSstBlock);
  EXPECT_EQ(ws.run({"-l", "bad.nc", long_name}).status, 3);
}

// A caller that ignores SIGCHLD (as some services and wrappers leave it) would have the
// listing's children reaped before it waits for them: every file is listed all the same.
TEST(ListOption, EveryFileIsListedWhereTheCallerIgnoresChildren) {
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file());
  auto r = harness::run(e2e::seaslab(), {"-l", "sst.nc", "sst.nc", "sst.nc"}, ws.dir.path(), {},
                        {SIGCHLD});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, kSstBlock + kSstBlock + kSstBlock);
}

// The listing is all -l writes: where stdout cannot take it, one line says so, status 1,
// however many files there are.
TEST(ListOption, AListingThatCannotBeWrittenEndsWithOneLine) {
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file());
  const std::string files = " -l sst.nc sst.nc sst.nc";
  struct Case {
    const char *what;
    harness::Result r;
    int error;
  } cases[] = {
      {"stdout closed",
       harness::run(e2e::seaslab(), {"-l", "sst.nc", "sst.nc", "sst.nc"}, ws.dir.path(),
                    {STDOUT_FILENO}),
       EBADF},
      {"stdout a full device",
       harness::run(
           "/bin/sh",
           {"-c", "exec " + harness::shell_command(e2e::seaslab()) + files + " >/dev/full"},
           ws.dir.path()),
       ENOSPC},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.r.status, 1) << c.what;
    EXPECT_EQ(c.r.err, "seaslab: error writing standard output: " +
                           std::string(std::strerror(c.error)) + "\n")
        << c.what;
    EXPECT_EQ(c.r.out, "") << c.what;
  }
}

// A block larger than a pipe holds (64 KiB): the long_name and units of both fields at
// their longest, every byte a control character, shown as four. It is listed whole, and the
// next file after it. (timeout only ends a hang; nothing here depends on how long it takes.)
TEST(ListOption, ABlockLargerThanAPipeHoldsIsListedWhole) {
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file());
  CompactFile big = fixture::standard_file(fixture::kOceanPoints, 1);
  const std::string controls(4096, '\x01');
  std::string shown;
  for (size_t k = 0; k < controls.size(); ++k)
    shown += "\\x01";
  big.clm.text_attributes = {{"long_name", controls}, {"units", controls}};
  big.anom.text_attributes = big.clm.text_attributes;
  ws.write("big.nc", big);
  auto r = harness::run(
      "/bin/sh",
      {"-c", "exec timeout 120 " + harness::shell_command(e2e::seaslab()) + " -l big.nc sst.nc"},
      ws.dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string attributes = "long_name \"" + shown + "\", units \"" + shown + "\"\n";
  const std::string block = "big.nc: netCDF classic (CDF-1), 42164 points\n"
                            "  clm: months 1-12, scale_factor 0.01, add_offset 15\n"
                            "       " +
                            attributes +
                            "  anom: 1945-1945 (-y 45,45), months 1-12, scale_factor 0.001, "
                            "add_offset -0.5\n"
                            "        " +
                            attributes;
  ASSERT_GT(block.size(), 64u << 10);
  EXPECT_TRUE(r.out == block + kSstBlock) << r.out.size() << " bytes: " << r.err;
}

// A reader of the listing that has gone (seaslab -l ... | head -1): the listing ends by
// SIGPIPE, as a filter does, without a line per file that it "ended by signal 13".
TEST(ListOption, AReaderThatHasGoneEndsTheListingQuietly) {
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file());
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]); // the reader is gone before the first block is written
  harness::Setup setup;
  setup.defaulted = {SIGPIPE};
  setup.out_fd = ends[1];
  harness::Result r = harness::run_set_up(e2e::seaslab(), {"-l", "sst.nc", "sst.nc", "sst.nc"},
                                          ws.dir.path(), setup);
  close(ends[1]);
  EXPECT_EQ(r.signal, SIGPIPE) << r.status;
  EXPECT_EQ(r.err, "");
}

// A descriptor name derived from -o sub.dir/jan.dat is sub.ctl, as always; the run says so.
TEST(DerivedControlName, CutAtADotInADirectoryIsNoted) {
  for (const std::string &exe : e2e::programs()) {
    Workspace ws;
    ws.write("sst.nc", fixture::standard_file());
    ASSERT_EQ(mkdir((ws / "sub.dir").c_str(), 0755), 0);
    auto r = ws.run({"-m", "1,1", "-o", "sub.dir/jan.dat", "sst.nc"}, exe);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, crlf_on(exe, "seaslab: note: the control file is sub.ctl: the name made "
                                  "from -o sub.dir/jan.dat ends before its first dot, which "
                                  "stands in a directory name (-c names the control file "
                                  "otherwise)\n"));
    EXPECT_EQ(ws.text("sub.ctl").rfind(crlf_on(exe, "DSET    ^sub.dir/jan.dat\n"), 0), 0u);
    EXPECT_EQ(ws.text("sub.dir/jan.dat").size(), 360u * 180 * 4);
    auto named = ws.run({"-m", "1,1", "-o", "sub.dir/jan.dat", "-c", "jan.ctl", "sst.nc"}, exe);
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(named.err, "");
  }
}

} // namespace
