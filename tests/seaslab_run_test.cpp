// The driver's own refusals and failures: messages, streams, exit statuses, files left.
#include "e2e.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netcdf_meta.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <regex>

using e2e::kBanner;
using e2e::Workspace;
using fixture::CompactFile;
using harness::list_dir;

namespace {

std::vector<std::string> operands(int count, const std::string &name) {
  return std::vector<std::string>(count, name);
}

struct Refusal {
  std::vector<std::string> args;
  std::string err;
  std::vector<std::string> inputs = {"sst.nc"}; // made beforehand, never read
};

class DriverRefuses : public testing::TestWithParam<Refusal> {};

TEST_P(DriverRefuses, WithOneLineAndStatusOneBeforeAnyFile) {
  Workspace ws;
  std::vector<std::string> inputs = GetParam().inputs;
  for (const std::string &input : inputs)
    ws.write(input, fixture::standard_file());
  auto r = ws.run(GetParam().args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, GetParam().err);
  EXPECT_EQ(r.out, "");
  std::sort(inputs.begin(), inputs.end());
  EXPECT_EQ(list_dir(ws.dir.path()), inputs);
}

const std::string k80(80, 'a');
const std::string k79(79, 'b');

using messages::quoted;

std::string unusable(const std::string &name, const std::string &path) {
  return "seaslab: variable name " + quoted(name) + " of " + quoted(path) +
         ": GrADS reads only names of letters and digits that begin with a letter; give the "
         "file such a name (a symbolic link will do)\n";
}

std::string seen_as_one(const std::string &first, const std::string &second,
                        const std::string &key) {
  return "seaslab: " + quoted(first) + " and " + quoted(second) +
         " give variables GrADS sees as one, " + quoted(key) +
         " (it lowercases names and keeps 15 characters): give one of the files another name (a "
         "symbolic link will do)\n";
}

std::string coordinate(const std::string &name, const std::string &path,
                       const std::string &grads_name) {
  return "seaslab: variable name " + quoted(name) + " of " + quoted(path) +
         ": GrADS shows its own " + grads_name +
         " grid under that name, not the field; give the file another name (a symbolic link will "
         "do)\n";
}

using messages::blank_in_dset;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Operands, DriverRefuses,
    testing::Values(
        // Counts.
        Refusal{{"-m", "1,2"}, messages::kNoFiles},
        Refusal{operands(51, "sst.nc"), "seaslab: cannot handle more than 50 files\n"},
        // Names that do not fit, shown escaped like every name.
        Refusal{{k80 + ".nc"},
                messages::kNameTooLong + "\"" + k80 + ".nc\"\n"},
        Refusal{{std::string(79, 'c') + "\x1b"},
                messages::kNameTooLong + "\"" + std::string(79, 'c') +
                    "\\x1b\"\n"},
        Refusal{{"-d", "dir/", k79},
                messages::kPathTooLong + "\"dir/" + k79 + "\"\n"},
        Refusal{{"-d", std::string(79, 'd'), "s"},
                messages::kPathTooLong + "\"" + std::string(79, 'd') + "s\"\n"},
        Refusal{{"-d", std::string(80, 'd'), "s"},
                messages::option_name_too_long('d') + "\n"},
        Refusal{{"-o", std::string(80, 'o'), "sst.nc"},
                messages::option_name_too_long('o') + "\n"},
        Refusal{{"-c", std::string(80, 'c'), "sst.nc"},
                messages::option_name_too_long('c') + "\n"},
        // Operands without a variable name.
        Refusal{{"sst.nc", "..."}, messages::no_variable_name("...") + "\n"},
        Refusal{{"--", ""}, messages::no_variable_name("") + "\n"},
        Refusal{{"data/"}, messages::no_variable_name("data/") + "\n"},
        Refusal{{"__.nc"}, messages::no_variable_name("__.nc") + "\n"},
        // Outputs that would destroy an input or each other.
        Refusal{{"-o", "sst.nc", "sst.nc"},
                messages::output_is_input("sst.nc") + "\n"},
        Refusal{{"-c", "./sst.nc", "sst.nc"},
                messages::output_is_input("./sst.nc") + "\n"},
        Refusal{{"-o", "x", "-c", "x", "sst.nc"},
                messages::same_files("x") + "\n"},
        // Descriptors GrADS would misread: a blank ends the DSET name.
        Refusal{{"-o", "my data.dat", "sst.nc"}, blank_in_dset("^my data.dat")},
        Refusal{{"-o", "sub dir/x.dat", "-c", "x.ctl", "sst.nc"}, blank_in_dset("^sub dir/x.dat")},
        // Variable names GrADS cannot open or use.
        Refusal{{"1sst.nc"}, unusable("1sst", "1sst.nc"), {"1sst.nc"}},
        Refusal{{"a b.nc"}, unusable("a b", "a b.nc"), {"a b.nc"}},
        Refusal{{"sst-anom.nc"}, unusable("sst-anom", "sst-anom.nc"), {"sst-anom.nc"}},
        Refusal{{"s+t.nc"}, unusable("s+t", "s+t.nc"), {"s+t.nc"}},
        Refusal{{"\xc3\xa9t\xc3\xa9.nc"}, unusable("\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9.nc"),
                {"\xc3\xa9t\xc3\xa9.nc"}},
        Refusal{{"sst.nc", "_9.nc"}, unusable("9", "_9.nc"), {"sst.nc", "_9.nc"}},
        // Names under which GrADS shows its own coordinates, whatever the file holds.
        Refusal{{"LAT.nc"}, coordinate("LAT", "LAT.nc", "lat"), {"LAT.nc"}},
        Refusal{{"sst.nc", "l_on.nc"}, coordinate("lon", "l_on.nc", "lon"), {"sst.nc", "l_on.nc"}},
        Refusal{{"lev.nc"}, coordinate("lev", "lev.nc", "lev"), {"lev.nc"}},
        // Two inputs GrADS would see as one variable.
        Refusal{{"SST.nc", "sst.nc"}, seen_as_one("SST.nc", "sst.nc", "sst"),
                {"SST.nc", "sst.nc"}},
        Refusal{{"sst.nc", "sst.nc"}, seen_as_one("sst.nc", "sst.nc", "sst")},
        Refusal{{"-d", "d/", "s_st.nc", "sst.nc"}, seen_as_one("d/s_st.nc", "d/sst.nc", "sst"),
                {}},
        Refusal{{"abcdefghijklmnoX.nc", "ABCDEFGHIJKLMNOy.nc"},
                seen_as_one("abcdefghijklmnoX.nc", "ABCDEFGHIJKLMNOy.nc", "abcdefghijklmno"),
                {"abcdefghijklmnoX.nc", "ABCDEFGHIJKLMNOy.nc"}}));
// clang-format on

// Names at the limits and next to the refused ones run to the end.
struct Accepted {
  std::vector<std::string> args;
  std::vector<std::string> inputs;  // made beforehand
  std::vector<std::string> outputs; // the data file, the descriptor
  std::string vars;                 // the descriptor's variable lines
};

class DriverAccepts : public testing::TestWithParam<Accepted> {};

TEST_P(DriverAccepts, AndConverts) {
  const Accepted &c = GetParam();
  Workspace ws;
  mkdir((ws / "sub").c_str(), 0755);
  CompactFile f = fixture::standard_file();
  for (const std::string &input : c.inputs)
    ws.write(input, f);
  std::vector<std::string> args = {"-m", "1,1", "-i", "1,360,90", "-j", "1,180,90"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  auto r = ws.run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ws.floats(c.outputs[0]).size(), c.inputs.size() * 4 * 2);
  std::string ctl = ws.text(c.outputs[1]);
  EXPECT_NE(ctl.find("\n" + c.vars + "ENDVARS\n"), std::string::npos) << ctl;
}

const std::string k75(75, 'e');

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Names, DriverAccepts,
    testing::Values(
        // 79 characters fit everywhere.
        Accepted{{"-o", k75 + ".dat", "s.nc"}, {"s.nc"}, {k75 + ".dat", k75 + ".ctl"},
                 "s 0  0  s.nc\n"},
        Accepted{{"-c", std::string(79, 'c'), "s.nc"}, {"s.nc"}, {"osma.dat", std::string(79, 'c')},
                 "s 0  0  s.nc\n"},
        Accepted{{"-d", "sub/", std::string(72, 'w') + ".nc"},
                 {"sub/" + std::string(72, 'w') + ".nc"}, {"osma.dat", "osma.ctl"},
                 std::string(72, 'w') + " 0  0  sub/" + std::string(72, 'w') + ".nc\n"},
        Accepted{{std::string(76, 'f') + ".nc"}, {std::string(76, 'f') + ".nc"},
                 {"osma.dat", "osma.ctl"}, std::string(76, 'f') + " 0  0  " + std::string(76, 'f') +
                 ".nc\n"},
        // Names GrADS reads: a letter, then letters and digits; underscores are left out.
        Accepted{{"a1.nc", "_b.nc", "x_2y.nc"}, {"a1.nc", "_b.nc", "x_2y.nc"},
                 {"osma.dat", "osma.ctl"}, "a1 0  0  a1.nc\nb 0  0  _b.nc\nx2y 0  0  x_2y.nc\n"},
        // Names GrADS tells apart: within its first 15 characters, lowercased.
        Accepted{{"abcdefghijklmnX.nc", "abcdefghijklmnY.nc"},
                 {"abcdefghijklmnX.nc", "abcdefghijklmnY.nc"}, {"osma.dat", "osma.ctl"},
                 "abcdefghijklmnX 0  0  abcdefghijklmnX.nc\n"
                 "abcdefghijklmnY 0  0  abcdefghijklmnY.nc\n"},
        Accepted{{"SST1.nc", "sst2.nc"}, {"SST1.nc", "sst2.nc"}, {"osma.dat", "osma.ctl"},
                 "SST1 0  0  SST1.nc\nsst2 0  0  sst2.nc\n"}));
// clang-format on

TEST(Driver, FiftyOperandsAreAccepted) {
  Workspace ws;
  CompactFile f = fixture::standard_file();
  std::vector<std::string> args = {"-m", "1,1", "-i", "1,360,90", "-j", "1,180,90"};
  for (int k = 1; k <= 50; ++k) {
    std::string name = "f" + std::to_string(k) + ".nc"; // GrADS tells them apart
    ws.write(name, f);
    args.push_back(name);
  }
  auto r = ws.run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ws.floats().size(), 50u * 4 * 2);
}

// Every input is tried before the outputs exist: a missing second input costs no field of the
// first, and leaves no pair that looks whole.
TEST(Driver, MissingInputEndsTheRunBeforeAnyOutput) {
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file());
  auto r = ws.run({"-m", "1,2", "sst.nc", "gone.nc"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, messages::library_open("gone.nc") + std::strerror(ENOENT) + "\n");
  EXPECT_EQ(list_dir(ws.dir.path()), std::vector<std::string>{"sst.nc"});
}

// Runs through the shell, for its redirections, beside a standard sst.nc: the streams, the
// status and every regular file of the workspace before and after.
struct OutputsRow {
  std::string what;
  std::string command; // "SEASLAB" stands for the program, "ARGS" for a one-month run
  std::map<std::string, std::string> before; // files made first (sst.nc is always there)
  int status;
  std::string out, err;
  std::map<std::string, std::string> after; // every regular file but sst.nc, see expand()
  std::vector<std::string> dirs = {};
  std::vector<std::pair<std::string, std::string>> links = {}; // name, target
};

void PrintTo(const OutputsRow &row, std::ostream *os) { *os << row.what; }

// The regular files under a directory, by their names relative to it, and their contents.
std::map<std::string, std::string> regular_files(const std::string &dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> files;
  for (const auto &entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file() && !entry.is_symlink())
      files[fs::relative(entry.path(), dir).string()] = harness::read_file(entry.path().string());
  return files;
}

const std::string kOneMonth = "-m 1,1 -i 1,360,90 -j 1,180,90";

// Expected contents: "@field" is the one month's window as floats, "@ctl TARGET" a
// descriptor whose DSET line names TARGET, "@" in it standing for the workspace.
std::string expand(const std::string &want, const Workspace &ws, const CompactFile &f) {
  if (want == "@field") {
    std::vector<float> w = e2e::window(e2e::expected_grid(f, 1, 0), 1, 360, 90, 1, 180, 90);
    return std::string(reinterpret_cast<const char *>(w.data()), w.size() * sizeof(float));
  }
  if (want.rfind("@ctl ", 0) == 0) {
    std::string target = want.substr(5);
    if (target[0] == '@') // the workspace by its real name, as TMPDIR may be a link
      target = std::filesystem::canonical(ws.dir.path()).string() + target.substr(1);
    return "DSET    " + target + "\n";
  }
  return want;
}

class DriverOutputs : public testing::TestWithParam<OutputsRow> {};

TEST_P(DriverOutputs, LeaveEveryFileAsTheRowSays) {
  const OutputsRow &row = GetParam();
  Workspace ws;
  CompactFile f = fixture::standard_file();
  ws.write("sst.nc", f);
  const std::string input = ws.text("sst.nc");
  for (const std::string &dir : row.dirs)
    ASSERT_EQ(mkdir((ws / dir).c_str(), 0755), 0);
  for (const auto &[name, target] : row.links)
    ASSERT_EQ(symlink(target.c_str(), (ws / name).c_str()), 0);
  for (const auto &[name, content] : row.before) {
    std::FILE *file = std::fopen((ws / name).c_str(), "wb");
    std::fputs(content.c_str(), file);
    std::fclose(file);
  }
  std::string command = row.command;
  command.replace(command.find("SEASLAB"), 7, harness::shell_command(e2e::seaslab()));
  if (size_t at = command.find("ARGS"); at != std::string::npos)
    command.replace(at, 4, kOneMonth);
  auto r = harness::run("/bin/sh", {"-c", command}, ws.dir.path());
  // "@" in the streams is the workspace, by its real name.
  auto here = [&](std::string text) {
    if (size_t at = text.find('@'); at != std::string::npos)
      text.replace(at, 1, std::filesystem::canonical(ws.dir.path()).string());
    return text;
  };
  EXPECT_EQ(r.status, row.status) << r.err;
  EXPECT_EQ(r.out, here(row.out));
  EXPECT_EQ(r.err, here(row.err));
  auto after = regular_files(ws.dir.path());
  EXPECT_EQ(after["sst.nc"], input);
  after.erase("sst.nc");
  std::map<std::string, std::string> want;
  for (const auto &[name, content] : row.after)
    want[name] = expand(content, ws, f);
  // A descriptor is compared by its first line; the rest has its own tests.
  for (auto &[name, content] : after)
    if (want.count(name) && row.after.at(name).rfind("@ctl", 0) == 0)
      content = content.substr(0, content.find('\n') + 1);
  EXPECT_EQ(after, want);
}

const std::string kCannotOpen = messages::kOutputsUnopened;

std::string cannot_open(const std::string &name, int reason) {
  return messages::cannot_open(name) + std::strerror(reason) + "\n";
}

std::string console(const std::string &name, bool standard_output) {
  return messages::output_is_console(name, standard_output);
}

// Fifty inputs of long names, all links to sst.nc: the longest echo a run prints.
OutputsRow longest_echo_into_the_data_file() {
  OutputsRow row{"the longest echo into the data file",
                 "SEASLAB -v ARGS",
                 {{"osma.dat", "old data"}},
                 1,
                 "",
                 kBanner + console("osma.dat", true),
                 {{"osma.dat", "old data"}}};
  for (int k = 10; k < 60; ++k) {
    std::string name = "f" + std::to_string(k) + std::string(73, 'x') + ".nc"; // 79 characters
    row.links.push_back({name, "sst.nc"});
    row.command += " " + name;
  }
  row.command += " 1<>osma.dat";
  return row;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Opening, DriverOutputs,
    testing::Values(
        // One output cannot be opened: what this run created goes, what was there stays.
        OutputsRow{"descriptor in a missing directory", "SEASLAB -c nodir/x.ctl sst.nc", {}, 1,
                   kCannotOpen, cannot_open("nodir/x.ctl", ENOENT), {}},
        OutputsRow{"the same, beside an old data file", "SEASLAB -c nodir/x.ctl sst.nc",
                   {{"osma.dat", "old data"}}, 1, kCannotOpen, cannot_open("nodir/x.ctl", ENOENT),
                   {{"osma.dat", "old data"}}},
        OutputsRow{"data file in a missing directory", "SEASLAB -o nodir/x.dat -c x.ctl sst.nc",
                   {}, 1, kCannotOpen, cannot_open("nodir/x.dat", ENOENT), {}},
        OutputsRow{"descriptor a directory", "SEASLAB -c ctl -o out.dat sst.nc", {}, 1,
                   kCannotOpen, cannot_open("ctl", EISDIR), {}, {"ctl"}},
        OutputsRow{"data file made through a dangling link", "SEASLAB -o link.dat -c no/x.ctl sst.nc",
                   {}, 1, kCannotOpen, cannot_open("no/x.ctl", ENOENT), {}, {},
                   {{"link.dat", "target.dat"}}},
        OutputsRow{"neither", "SEASLAB -o no/such/dir.dat sst.nc", {{"osma.ctl", "old"}}, 1,
                   kCannotOpen,
                   cannot_open("no/such/dir.ctl", ENOENT) + cannot_open("no/such/dir.dat", ENOENT),
                   {{"osma.ctl", "old"}}},
        OutputsRow{"empty names", "SEASLAB -o '' -c '' sst.nc", {}, 1, kCannotOpen,
                   cannot_open("", ENOENT) + cannot_open("", ENOENT), {}},
        // Console streams that are outputs: refused where the run writes to them.
        OutputsRow{"echo into the data file", "SEASLAB -v ARGS sst.nc 1<>osma.dat",
                   {{"osma.dat", "old data"}}, 1, "", kBanner + console("osma.dat", true),
                   {{"osma.dat", "old data"}}},
        longest_echo_into_the_data_file(),
        OutputsRow{"echo into the descriptor", "SEASLAB -g ARGS sst.nc 1<>osma.ctl",
                   {{"osma.ctl", "old"}}, 1, "", kBanner + console("osma.ctl", true), {{"osma.ctl", "old"}}},
        // The echo would overwrite the header of the file being read.
        OutputsRow{"echo into an input", "SEASLAB -v ARGS sst.nc 1<>sst.nc", {}, 1, "",
                   kBanner + messages::input_is_stdout("sst.nc") + "\n", {}},
        OutputsRow{"the same with -n", "SEASLAB -v -n o.nc ARGS sst.nc 1<>sst.nc", {}, 1, "",
                   kBanner + messages::input_is_stdout("sst.nc") + "\n", {}},
        // The refusal's own line on stdout would overwrite the input's header: it goes to stderr.
        OutputsRow{"an unopened output with stdout an input",
                   "SEASLAB -c nodir/x.ctl ARGS sst.nc 1<>sst.nc", {}, 1, "",
                   cannot_open("nodir/x.ctl", ENOENT) + kCannotOpen, {}},
        OutputsRow{"stdout the data file without -v", "SEASLAB ARGS sst.nc 1<>osma.dat",
                   {{"osma.dat", "old data"}}, 0, "", "",
                   {{"osma.dat", "@field"}, {"osma.ctl", "@ctl ^osma.dat"}}},
        // The refusal itself goes where stderr points; nothing is truncated.
        OutputsRow{"stderr the descriptor", "SEASLAB ARGS sst.nc 2<>osma.ctl", {{"osma.ctl", "old"}},
                   1, "", "", {{"osma.ctl", console("osma.ctl", false)}}},
        OutputsRow{"stderr the data file through /dev/stderr",
                   "SEASLAB -o /dev/stderr -c x.ctl ARGS sst.nc 2>>e.dat", {{"e.dat", ""}}, 1, "", "",
                   {{"e.dat", console("/dev/stderr", false)}}},
        OutputsRow{"-o /dev/stdout > f.dat", "SEASLAB -o /dev/stdout -c x.ctl ARGS sst.nc > f.dat",
                   {}, 0, "", "", {{"f.dat", "@field"}, {"x.ctl", "@ctl /dev/stdout"}}},
        OutputsRow{"the same with -v", "SEASLAB -v -o /dev/stdout -c x.ctl ARGS sst.nc > f.dat",
                   {}, 1, "", kBanner + console("/dev/stdout", true), {{"f.dat", ""}}},
        // A pipe is one stream too: what two writers put into it reaches its reader mixed.
        OutputsRow{"both outputs one pipe",
                   "mkfifo p && { cat p > f.dat & } && SEASLAB -o /dev/stdout -c /dev/stdout ARGS "
                   "sst.nc > p; s=$?; wait; exit $s",
                   {}, 1, "", "seaslab: the data file and the control file are the same file: "
                   "\"/dev/stdout\"\n", {{"f.dat", ""}}},
        OutputsRow{"-v with the data file a pipe on stdout",
                   "mkfifo p && { cat p > f.dat & } && SEASLAB -v -o /dev/stdout -c x.ctl ARGS "
                   "sst.nc > p; s=$?; wait; exit $s",
                   {}, 1, "", kBanner + console("/dev/stdout", true), {{"f.dat", ""}}},
        OutputsRow{"the data file a pipe on stdout without -v",
                   "mkfifo p && { cat p > f.dat & } && SEASLAB -o /dev/stdout -c x.ctl ARGS "
                   "sst.nc > p; s=$?; wait; exit $s",
                   {}, 0, "", "", {{"f.dat", "@field"}, {"x.ctl", "@ctl /dev/stdout"}}},
        // A descriptor that is no file of its directory names the data file in full.
        OutputsRow{"-c /dev/stdout > f.ctl", "SEASLAB -c /dev/stdout ARGS sst.nc > f.ctl", {}, 0, "",
                   "", {{"f.ctl", "@ctl @/osma.dat"}, {"osma.dat", "@field"}}},
        OutputsRow{"-c /dev/stdout in a directory with a blank",
                   "cd 'my dir' && SEASLAB -c /dev/stdout ARGS ../sst.nc > f.ctl", {}, 1, "",
                   messages::blank_in_dset_directory("@/my dir/osma.dat"),
                   {{"my dir/f.ctl", ""}}, {"my dir"}},
        // The check sees the DSET line the descriptor will get, through a link yet to be made.
        OutputsRow{"descriptor a dangling link, the data file's directory with a blank",
                   "cd 'my dir' && SEASLAB -o x.dat -c link.ctl ARGS ../sst.nc", {}, 1, "",
                   messages::blank_in_dset_directory("@/my dir/x.dat"),
                   {}, {"my dir", "sub"}, {{"my dir/link.ctl", "../sub/x.ctl"}}},
        // script(1) gives the run a terminal, which prints the descriptor's lines in CR LF.
        OutputsRow{"-c /dev/tty",
                   "script -qec \"SEASLAB -c /dev/tty ARGS sst.nc\" /dev/null </dev/null | head -1",
                   {}, 0, "DSET    @/osma.dat\r\n", "", {{"osma.dat", "@field"}}},
        OutputsRow{"-c /dev/stdout into a pipe", "SEASLAB -c /dev/stdout ARGS sst.nc | cat > f.ctl",
                   {}, 0, "", "", {{"f.ctl", "@ctl @/osma.dat"}, {"osma.dat", "@field"}}},
        OutputsRow{"descriptor a link into another directory", "SEASLAB -c x.ctl ARGS sst.nc",
                   {{"sub/x.ctl", "old"}}, 0, "", "", {{"osma.dat", "@field"}, {"sub/x.ctl", "@ctl @/osma.dat"}}, {"sub"},
                   {{"x.ctl", "sub/x.ctl"}}},
        OutputsRow{"descriptor a dangling link into another directory",
                   "SEASLAB -c x.ctl ARGS sst.nc", {}, 0, "", "",
                   {{"osma.dat", "@field"}, {"sub/x.ctl", "@ctl @/osma.dat"}}, {"sub"},
                   {{"x.ctl", "sub/x.ctl"}}},
        // The temporary beside a target whose name is near the system's limit is named
        // shorter, not refused as too long a name.
        OutputsRow{"data file a link to a name of 250 bytes", "SEASLAB -o l.dat -c x.ctl ARGS sst.nc",
                   {{std::string(246, 'a') + ".dat", "old data"}}, 0, "", "",
                   {{std::string(246, 'a') + ".dat", "@field"}, {"x.ctl", "@ctl ^l.dat"}}, {},
                   {{"l.dat", std::string(246, 'a') + ".dat"}}}));
// clang-format on

// With the console's descriptors closed, a run still succeeds: they are taken by /dev/null
// opened for writing, so the echo and the messages have somewhere to go, and no output can
// take their numbers.
TEST(Driver, ClosedStandardStreamsInARunThatSucceeds) {
  CompactFile f = fixture::standard_file();
  const std::vector<std::vector<int>> closings = {{1}, {2}, {0, 1, 2}};
  for (const auto &closed : closings) {
    Workspace ws;
    ws.write("sst.nc", f);
    auto r = harness::run(e2e::seaslab(), {"-g", "-m", "1,2", "sst.nc"}, ws.dir.path(), closed);
    EXPECT_EQ(r.status, 0) << closed.size() << ": " << r.err;
    std::vector<float> want = e2e::expected_grid(f, 1, 0);
    e2e::append(want, e2e::expected_grid(f, 2, 0));
    EXPECT_TRUE(e2e::same_bits(ws.floats(), want)) << closed.size();
    EXPECT_EQ(ws.text("osma.ctl").rfind("DSET    ^osma.dat\n", 0), 0u) << closed.size();
  }
}

// Only regular files can be the same file: a device may serve as both outputs.
TEST(Driver, NullDeviceServesAsBothOutputs) {
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file());
  auto r = ws.run({"-m", "1,1", "-o", "/dev/null", "-c", "/dev/null", "sst.nc"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// With the console's descriptors closed, the outputs must not take their numbers: the echo,
// the progress lines, the map and the season note on stderr would land in the data file or
// the descriptor.
// Every file is the one a run with the console open writes.
TEST(Driver, ClosedStandardStreamsNeverReachTheOutputs) {
  struct Run {
    std::vector<std::string> args;
    CompactFile input;
    std::vector<float> data;
  };
  CompactFile f = fixture::standard_file();
  std::vector<float> two_months = e2e::expected_grid(f, 1, 0);
  e2e::append(two_months, e2e::expected_grid(f, 2, 0));
  // A season over two years: the time-axis note goes to stderr once the outputs are open.
  // Without "clm" the input's header (248 bytes) is shorter than the note, so a note written
  // into the reader's copy would reach the longitudes, which are copied once per file.
  CompactFile anomalies = fixture::standard_file(fixture::kOceanPoints, 2);
  anomalies.clm.present = false;
  std::vector<float> two_seasons;
  for (int year : {45, 46})
    for (int month : {1, 2})
      e2e::append(two_seasons, e2e::expected_grid(anomalies, month, year));
  const std::vector<Run> runs = {
      {{"-g", "-m", "1,2", "sst.nc"}, f, two_months},
      {{"-v", "-y", "45,46", "-m", "1,2", "sst.nc"}, anomalies, two_seasons}};
  const std::vector<std::vector<int>> closings = {{0}, {1}, {2}, {0, 1, 2}};
  for (const Run &run : runs) {
    Workspace open;
    open.write("sst.nc", run.input);
    auto console = harness::run(e2e::seaslab(), run.args, open.dir.path());
    ASSERT_EQ(console.status, 0) << console.err;
    EXPECT_EQ(console.err.find("seaslab: note: ") != std::string::npos, run.args[1] == "-y");
    for (const auto &closed : closings) {
      std::string what = run.args[1] + " " + run.args[2] + ", " + std::to_string(closed.front()) +
                         (closed.size() > 1 ? " to 2" : "") + " closed";
      Workspace ws;
      ws.write("sst.nc", run.input);
      auto r = harness::run(e2e::seaslab(), run.args, ws.dir.path(), closed);
      EXPECT_EQ(r.status, 0) << what;
      EXPECT_TRUE(e2e::same_bits(ws.floats(), run.data)) << what;
      EXPECT_EQ(ws.text("osma.ctl").rfind("DSET    ^osma.dat\n", 0), 0u) << what;
      EXPECT_TRUE(regular_files(ws.dir.path()) == regular_files(open.dir.path())) << what;
    }
  }
}

struct FullDisk {
  std::vector<std::string> args;
  std::string name;
  // Where verbose: the fields read before the error, one " [] reading" line each. The
  // first field's write fails, and the run ends there, not when a buffer fills later.
  int fields_read = -1;
};

void PrintTo(const FullDisk &disk, std::ostream *os) {
  for (const std::string &arg : disk.args)
    *os << arg << " ";
}

class DriverFullDisk : public testing::TestWithParam<FullDisk> {};

TEST_P(DriverFullDisk, IsAnErrorNeverASuccess) {
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file());
  std::vector<std::string> args = GetParam().args;
  args.push_back("sst.nc");
  auto r = ws.run(args);
  EXPECT_EQ(r.status, 1);
  const bool verbose = GetParam().fields_read >= 0;
  EXPECT_EQ(r.err, (verbose ? e2e::kBanner : "") + "seaslab: error writing \"" + GetParam().name +
                       "\": " + std::strerror(ENOSPC) + "\n");
  if (verbose) {
    int read = 0;
    for (size_t at = 0; (at = r.out.find(" [] reading ", at)) != std::string::npos; ++at)
      ++read;
    EXPECT_EQ(read, GetParam().fields_read) << r.out;
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Outputs, DriverFullDisk,
    testing::Values(FullDisk{{"-c", "/dev/full"}, "/dev/full"},
                    FullDisk{{"-o", "/dev/full", "-c", "x.ctl"}, "/dev/full"},
                    FullDisk{{"-a", "-m", "1,1", "-o", "/dev/full", "-c", "x.ctl"}, "/dev/full"},
                    // One ASCII line a field: each field goes out as it ends.
                    FullDisk{{"-v", "-a", "-i", "1,1,1", "-j", "1,1,1", "-o", "/dev/full", "-c",
                              "x.ctl"}, "/dev/full", 1},
                    FullDisk{{"-v", "-i", "1,1,1", "-j", "1,1,1", "-o", "/dev/full", "-c",
                              "x.ctl"}, "/dev/full", 1}));
// clang-format on

// A file size limit (ulimit -f) smaller than the data file would end the run by SIGXFSZ with
// its outputs emptied; the size is known before, so the run is refused before any file is
// touched. The limit is in bytes (prlimit) and lets the reader copy the 1.2 MB input.
TEST(Driver, FileSizeLimitBelowTheDataFileIsRefusedBeforeAnyOutput) {
  struct Case {
    const char *what;
    std::vector<std::string> args;
    unsigned long limit;
    std::uint64_t bytes; // what the data file takes: 4 bytes a value, or 11 an ASCII line
    bool refused;
    bool limit_at_input = false; // the limit is the size of the input instead
  } cases[] = {
      {"binary, exactly at the limit", {"-m", "1,5"}, 1296000, 5 * 360 * 180 * 4, false},
      {"binary, one byte over", {"-m", "1,5"}, 1295999, 5 * 360 * 180 * 4, true},
      {"ASCII, exactly at the limit", {"-a", "-m", "1,2"}, 1425600, 2 * 360 * 180 * 11, false},
      {"ASCII, one byte over", {"-a", "-m", "1,2"}, 1425599, 2 * 360 * 180 * 11, true},
      {"a device takes anything", {"-o", "/dev/null", "-c", "x.ctl"}, 1200000, 0, false},
      // Every input adds its fields.
      {"two inputs, exactly at the limit",
       {"-m", "1,3", "air.nc"},
       1555200,
       2 * 3 * 360 * 180 * 4,
       false},
      {"two inputs, one byte over", {"-m", "1,3", "air.nc"}, 1555199, 2 * 3 * 360 * 180 * 4, true},
      // The reader's copy of the input may be as large as the limit.
      {"the input exactly at the limit", {"-m", "1,1"}, 0, 360 * 180 * 4, false, true},
  };
  for (const Case &c : cases) {
    Workspace ws;
    ws.write("sst.nc", fixture::standard_file());
    ws.write("air.nc", fixture::standard_file());
    std::ofstream(ws / "osma.dat") << "an earlier data file";
    auto before = regular_files(ws.dir.path());
    const unsigned long limit = c.limit_at_input ? ws.text("sst.nc").size() : c.limit;
    std::string command = "exec prlimit --fsize=" + std::to_string(limit) + " " +
                          harness::shell_command(e2e::seaslab());
    for (const std::string &arg : c.args)
      command += " " + arg;
    auto r = harness::run("/bin/sh", {"-c", command + " sst.nc"}, ws.dir.path());
    if (c.refused) {
      EXPECT_EQ(r.status, 1) << c.what;
      EXPECT_EQ(r.err, "seaslab: the data file \"osma.dat\" would take " + std::to_string(c.bytes) +
                           " bytes, more than the file size limit (ulimit -f) of " +
                           std::to_string(limit) + " lets the run write\n")
          << c.what;
      EXPECT_EQ(regular_files(ws.dir.path()), before) << c.what;
    } else {
      EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
      EXPECT_EQ(r.err, "") << c.what;
      if (c.bytes != 0) {
        EXPECT_EQ(ws.text("osma.dat").size(), c.bytes) << c.what;
      }
    }
  }
}

// A stack limit (ulimit -s) the libraries overflow is refused at the start with one line,
// before any file is touched: with 32 KiB runs died of SIGSEGV, and an -n run left its
// temporary, since the handler that removes it has no stack to run on. At the floor the run
// completes.
TEST(Driver, AStackLimitTooSmallForTheLibrariesIsRefusedAtTheStart) {
  if (harness::emulated(e2e::seaslab()))
    GTEST_SKIP() << "under QEMU the stack limit holds the emulator's stack, not the program's";
  struct Case {
    std::vector<std::string> args;
    long kib;
    bool refused;
  };
  const Case cases[] = {
      {{"-n", "out.nc", "-m", "1,12"}, 32, true},
      {{"-m", "1,12"}, 32, true},
      {{"-f", "-y", "45,45", "-m", "1,1"}, 32, true},
      {{"-l"}, 32, true},
      {{"-n", "out.nc", "-m", "1,12"}, 255, true},
      {{"-n", "out.nc", "-m", "1,1"}, 256, false},
      {{"-m", "1,1"}, 256, false},
  };
  for (const Case &c : cases) {
    Workspace ws;
    ws.write("sst.nc", fixture::standard_file(fixture::kOceanPoints, 1));
    std::string command =
        "ulimit -s " + std::to_string(c.kib) + " && exec " + harness::shell_command(e2e::seaslab());
    for (const std::string &arg : c.args)
      command += " " + arg;
    const std::string what = command;
    auto r = harness::run("/bin/sh", {"-c", command + " sst.nc"}, ws.dir.path());
    if (c.refused) {
      EXPECT_EQ(r.status, 1) << what << ": " << r.err;
      EXPECT_EQ(r.out, "") << what;
      EXPECT_EQ(harness::from_first_line_of(r.err, "seaslab: "),
                messages::kStackLimit + std::to_string(c.kib * 1024) +
                    " bytes leaves the netCDF and HDF5 libraries too little room: the run needs " +
                    std::to_string(256 * 1024) + " bytes\n")
          << what;
      EXPECT_EQ(list_dir(ws.dir.path()), std::vector<std::string>{"sst.nc"}) << what;
    } else {
      EXPECT_EQ(r.status, 0) << what << ": " << r.err;
      EXPECT_EQ(r.err, "") << what;
    }
  }
}

TEST(Driver, FullStandardOutputIsAnError) {
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file());
  // The shell redirects; the program sees a stdout that fails at its flush.
  auto r = harness::run(
      "/bin/sh", {"-c", harness::shell_command(e2e::seaslab()) + " -v -m 1,1 sst.nc >/dev/full"},
      ws.dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.substr(r.err.find("seaslab: ")),
            messages::kStandardOutput + std::strerror(ENOSPC) + "\n");
}

// The variable names and paths of the input list, seen in the descriptor.
TEST(Driver, VariableNameComesFromTheLastPathComponent) {
  Workspace ws;
  ASSERT_EQ(mkdir((ws / "data").c_str(), 0755), 0);
  ws.write("data/sst.nc", fixture::standard_file());
  ws.write("sst.nc", fixture::standard_file());
  ws.write("at.nc", fixture::standard_file());
  auto r = ws.run({"-m", "1,1", "-i", "1,1,1", "-j", "1,1,1", "data/sst.nc", "./at.nc"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string ctl = ws.text("osma.ctl");
  EXPECT_NE(ctl.find("\nsst 0  0  data/sst.nc\nat 0  0  ./at.nc\n"), std::string::npos) << ctl;

  r = ws.run({"-d", "data/", "-m", "1,1", "-i", "1,1,1", "-j", "1,1,1", "sst.nc"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(ws.text("osma.ctl").find("\nsst 0  0  data/sst.nc\n"), std::string::npos);
}

TEST(Driver, DirectoryPrefixIsWrittenWithoutASeparator) {
  Workspace ws;
  ws.write("datasst.nc", fixture::standard_file());
  auto r = ws.run({"-d", "data", "-m", "1,1", "sst.nc"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(ws.text("osma.ctl").find("\nsst 0  0  datasst.nc\n"), std::string::npos);
}

// -d data without its ending /: where the joined name is no file and the name in data/ is one,
// the failure to open it says what -d takes; for the listing too.
TEST(Driver, DirectoryWithoutItsSeparatorIsNamedWhereTheFileIsInIt) {
  const std::string kNote =
      "seaslab: -d takes a directory ending in /: -d \"data/\" reads \"data/sst.nc\"\n";
  struct Case {
    const char *what;
    std::vector<std::string> args;
    bool in_directory, joined; // data/sst.nc, datasst.nc
    int status;
    bool noted;
  } cases[] = {
      {"in the directory only", {"-d", "data", "-m", "1,1", "sst.nc"}, true, false, 3, true},
      {"listed", {"-d", "data", "-l", "sst.nc"}, true, false, 3, true},
      {"the joined name is a file", {"-d", "data", "-m", "1,1", "sst.nc"}, true, true, 0, false},
      {"nowhere", {"-d", "data", "-m", "1,1", "sst.nc"}, false, false, 3, false},
      {"with its /", {"-d", "data/", "-m", "1,1", "sst.nc"}, false, false, 3, false},
  };
  for (const Case &c : cases) {
    Workspace ws;
    ASSERT_EQ(mkdir((ws / "data").c_str(), 0755), 0);
    if (c.in_directory)
      ws.write("data/sst.nc", fixture::standard_file());
    if (c.joined)
      ws.write("datasst.nc", fixture::standard_file());
    auto r = ws.run(c.args);
    EXPECT_EQ(r.status, c.status) << c.what << r.err;
    if (c.status == 0)
      continue;
    const std::string opened = c.args[1] + (c.args[1] == "data" ? "sst.nc" : "sst.nc");
    const std::string library = r.err.substr(0, r.err.find('\n') + 1);
    EXPECT_TRUE(e2e::library_line(library, messages::library_open(opened))) << c.what;
    EXPECT_EQ(r.err.substr(library.size()), c.noted ? kNote : "") << c.what;
    EXPECT_FALSE(ws.has("osma.ctl") || ws.has("osma.dat")) << c.what;
  }
}

// A window that holds no ocean point converts: every value is land, and one line says so.
TEST(Driver, AWindowOfLandAloneConvertsWithANote) {
  Workspace ws;
  // -B 0,20,15,30: columns 1 to 20, rows 106 to 120; the points there are moved east.
  CompactFile f = fixture::standard_file(fixture::kOceanPoints, 1);
  for (int k = 0; k < f.points; ++k)
    if (f.lon.values[k] <= 20 && f.lat.values[k] >= 106 && f.lat.values[k] <= 120)
      f.lon.values[k] = static_cast<short>(f.lon.values[k] + 100);
  ws.write("sst.nc", f);
  ws.write("air.nc", f);
  const std::string kNote = "seaslab: note: the window holds no ocean point: every value written "
                            "is land (-1.E10)\n";
  for (const std::vector<std::string> &outputs :
       {std::vector<std::string>{}, std::vector<std::string>{"-n", "land.nc"}}) {
    std::vector<std::string> args = {"-B", "0,20,15,30", "-m", "1,2", "-y", "45,45"};
    args.insert(args.end(), outputs.begin(), outputs.end());
    args.insert(args.end(), {"sst.nc", "air.nc"});
    auto r = ws.run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, kNote);
  }
  EXPECT_TRUE(e2e::same_bits(ws.floats(), std::vector<float>(4 * 20 * 15, e2e::kMissing)));
  // One cell of ocean in one field of one file is no window of land.
  f.lon.values[0] = 1;
  f.lat.values[0] = 110;
  ws.write("air.nc", f);
  auto r = ws.run({"-B", "0,20,15,30", "-m", "2,2", "-y", "45,45", "sst.nc", "air.nc"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// --- Runs cut short: every older output stays as it was, and no temporary is left ---

constexpr const char *kOlderCtl = "DSET    ^osma.dat\nTITLE   an earlier run\n";
constexpr const char *kOlderData = "earlier fields";

// An older pair and forty inputs (links to one two-year file) of a run long enough to be
// caught while it writes: 960 small windows.
struct LongRun {
  Workspace ws;
  std::vector<std::string> args = {"-y", "45,46", "-i", "1,360,4", "-j", "1,180,4"};
  LongRun() {
    ws.write("a.nc", fixture::standard_file(fixture::kOceanPoints, 2));
    for (int k = 0; k < 40; ++k) {
      std::string name = "v" + std::to_string(k) + ".nc";
      EXPECT_EQ(symlink("a.nc", (ws / name).c_str()), 0);
      args.push_back(name);
    }
    std::ofstream(ws / "osma.ctl") << kOlderCtl;
    std::ofstream(ws / "osma.dat") << kOlderData;
  }
  // Until the run writes: its temporary is there, or the older data file was changed.
  bool wait_for_writing(const harness::Started &started) const {
    return harness::wait_until(started, [&] {
      if (harness::holds_unnamed_file(started.pid, ws.dir.path()))
        return true;
      for (const std::string &name : list_dir(ws.dir.path()))
        if (name.rfind(".osma.dat.", 0) == 0)
          return true;
      return ws.text("osma.dat") != kOlderData;
    });
  }
  void expect_older_pair(const std::string &what) const {
    EXPECT_EQ(ws.text("osma.ctl"), kOlderCtl) << what;
    EXPECT_EQ(ws.text("osma.dat"), kOlderData) << what;
  }
};

bool crash_signal(int s) { return s == SIGSEGV || s == SIGBUS || s == SIGABRT; }

// A crash signal is the sanitizer's to report, and QEMU's own to use.
bool crash_signals_reach_the_program() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#else
  return !harness::emulated(e2e::seaslab());
#endif
}

// Every signal whose default ends the process: the older pair stays and, where the run could
// catch it, nothing of the run's is left, unnamed temporaries or (the fallback) named ones.
TEST(DriverInterrupted, BySignalLeavesTheOlderPair) {
  std::vector<int> signals = {SIGINT,  SIGTERM,   SIGHUP,   SIGKILL,   SIGSEGV, SIGBUS,
                              SIGABRT, SIGPWR,    SIGIO,    SIGVTALRM, SIGPROF, SIGSYS,
                              SIGTRAP, SIGSTKFLT, SIGRTMIN, SIGRTMAX};
  for (const std::string &exe : {e2e::seaslab(), std::string(SEASLAB_FALLBACKS_EXE)})
    for (int s : signals) {
      const bool crash = crash_signal(s) || s == SIGSYS || s == SIGTRAP;
      if (crash && !crash_signals_reach_the_program())
        continue;
      if (s >= SIGRTMIN && harness::emulated(exe))
        continue; // QEMU keeps real-time signals of its own
      LongRun run;
      auto listing = list_dir(run.ws.dir.path());
      harness::Started started = harness::start(exe, run.args, run.ws.dir.path());
      ASSERT_TRUE(run.wait_for_writing(started)) << "the run ended before it was seen writing";
      kill(started.pid, s);
      harness::Result r = harness::finish(started);
      EXPECT_EQ(r.status, 128 + s) << exe << ": " << strsignal(s) << ": " << r.err;
      run.expect_older_pair(strsignal(s));
      // Nothing runs on SIGKILL: only unnamed temporaries leave nothing.
      if (s != SIGKILL || (exe == e2e::seaslab() && SEASLAB_HAVE_O_TMPFILE)) {
        EXPECT_EQ(list_dir(run.ws.dir.path()), listing) << exe << ": " << strsignal(s);
      }
    }
}

// Two runs writing one pair: the first is stopped while it writes, the second completes;
// the first, let go, finds the older outputs it checked replaced and is refused. The pair is
// the second run's, whole, with or without an older pair before.
TEST(DriverInterrupted, ASecondRunWritingThePairLeavesAPairThatBelongsTogether) {
  for (bool older : {true, false}) {
    LongRun run;
    if (!older) {
      ASSERT_EQ(unlink((run.ws / "osma.ctl").c_str()), 0);
      ASSERT_EQ(unlink((run.ws / "osma.dat").c_str()), 0);
    }
    harness::Started first = harness::start(e2e::seaslab(), run.args, run.ws.dir.path());
    ASSERT_TRUE(harness::wait_until(first, [&] {
      for (const std::string &name : list_dir(run.ws.dir.path()))
        if (name.rfind(".osma.dat.", 0) == 0)
          return true;
      return harness::holds_unnamed_file(first.pid, run.ws.dir.path());
    }));
    kill(first.pid, SIGSTOP);
    harness::Result second = run.ws.run({"-m", "1,1", "-i", "190,240,1", "-j", "85,95,1", "v0.nc"});
    EXPECT_EQ(second.status, 0) << second.err;
    kill(first.pid, SIGCONT);
    harness::Result r = harness::finish(first);
    EXPECT_EQ(r.status, 1) << r.err;
    // Stopped before or after it saw the older data file: either output is found changed.
    auto changed = [](const char *name) {
      return "seaslab: \"" + std::string(name) +
             "\" changed while the run was writing (another run?): no output was put in place\n";
    };
    EXPECT_TRUE(r.err == changed("osma.dat") || r.err == changed("osma.ctl")) << r.err;
    EXPECT_EQ(run.ws.text("osma.dat").size(), 51u * 11 * 4) << older;
    EXPECT_NE(run.ws.text("osma.ctl").find("XDEF    51 LINEAR"), std::string::npos) << older;
  }
}

// Under nohup and the like, a signal the caller ignores stays ignored: the run completes.
TEST(DriverInterrupted, IgnoredSignalsEndNothing) {
  LongRun run;
  const std::vector<int> ignored = {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGALRM};
  harness::Started started = harness::start(e2e::seaslab(), run.args, run.ws.dir.path(), ignored);
  ASSERT_TRUE(run.wait_for_writing(started));
  for (int s : ignored)
    kill(started.pid, s);
  harness::Result r = harness::finish(started);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(run.ws.text("osma.dat").size(), 40u * 24 * 90 * 45 * 4);
  EXPECT_EQ(run.ws.text("osma.ctl").rfind("DSET    ^osma.dat\n", 0), 0u);
}

// An input rewritten in place while the run reads it, same size, its modification time put
// back (as cp -p, touch -r, rsync --inplace -t do): refused, not converted into a mixture.
TEST(DriverInterrupted, AnInputRewrittenWithItsTimesPutBack) {
  LongRun run;
  auto listing = list_dir(run.ws.dir.path());
  harness::Started started = harness::start(e2e::seaslab(), run.args, run.ws.dir.path());
  ASSERT_TRUE(run.wait_for_writing(started));
  kill(started.pid, SIGSTOP);
  const std::string input = run.ws / "a.nc";
  // To the nanosecond, by whatever name the system's stat gives the time.
  const auto modified = std::filesystem::last_write_time(input);
  std::string bytes = run.ws.text("a.nc");
  for (size_t k = bytes.size() - 4000; k < bytes.size(); ++k)
    bytes[k] = static_cast<char>(bytes[k] ^ 0x5A); // values of the second year
  int fd = open(input.c_str(), O_WRONLY);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  close(fd);
  std::filesystem::last_write_time(input, modified);
  ASSERT_EQ(std::filesystem::last_write_time(input), modified);
  kill(started.pid, SIGCONT);
  harness::Result r = harness::finish(started);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err.rfind("get_osma: v", 0), 0u) << r.err;
  const std::string tail = ": changed while it was read\n";
  EXPECT_TRUE(r.err.size() > tail.size() &&
              r.err.compare(r.err.size() - tail.size(), tail.size(), tail) == 0)
      << r.err;
  run.expect_older_pair("rewritten input");
  EXPECT_EQ(list_dir(run.ws.dir.path()), listing);
}

// Runs a shell script in a mount namespace of the test's own, with a tmpfs of `size` at
// "fs" (gone with the namespace); 77 where none can be made here.
harness::Result in_own_tmpfs(const Workspace &ws, const std::string &size,
                             const std::string &script, const std::string &exe = e2e::seaslab()) {
  EXPECT_EQ(mkdir((ws / "fs").c_str(), 0755), 0);
  std::string program = harness::shell_command(exe);
  std::string body = script;
  for (size_t at; (at = body.find("SEASLAB")) != std::string::npos;)
    body.replace(at, 7, program);
  return harness::run("/usr/bin/unshare",
                      {"-m", "/bin/sh", "-c",
                       "mount -t tmpfs -o size=" + size + " tmpfs fs || exit 77; cd fs; " + body},
                      ws.dir.path());
}

// The disk fills while the run writes: a write error, and the older pair as it was.
TEST(DriverInterrupted, AFullDiskLeavesTheOlderPair) {
  LongRun run;
  harness::Result r = in_own_tmpfs(
      run.ws, "64m",
      "mv ../osma.ctl ../osma.dat . && { SEASLAB " +
          [&] {
            std::string args;
            for (const std::string &a : run.args)
              args += " " + (a.rfind("v", 0) == 0 ? "../" + a : a);
            return args;
          }() +
          " 2> ../err & } && pid=$! && "
          "until ls -A | grep -q '^[.]osma[.]dat[.]' || ls -l /proc/$pid/fd | grep -q "
          "'/#.*(deleted)' "
          "|| ! kill -0 $pid; do sleep 0.001; done; "
          "kill -STOP $pid; "
          "cat /dev/zero > filler 2>/dev/null; kill -CONT $pid; wait $pid; echo status $?; "
          "rm filler; cat ../err; ls -A; cat osma.ctl osma.dat");
  if (r.status == 77)
    GTEST_SKIP() << "no mount namespace with a tmpfs here: " << r.err;
  // The descriptor is written first; a slow run may be stopped before it is.
  auto full = [&](const char *name) {
    return std::string("status 1\nseaslab: error writing \"") + name +
           "\": " + std::strerror(ENOSPC) + "\nosma.ctl\nosma.dat\n" + kOlderCtl + kOlderData;
  };
  EXPECT_TRUE(r.out == full("osma.dat") || r.out == full("osma.ctl")) << r.out;
}

// Room for the new data file, but not beside the older one, which stays until the run
// completes: refused before anything is written, saying how much is free and needed.
TEST(DriverInterrupted, NoRoomBesideTheOlderFileIsRefusedFirst) {
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file());
  // 200 pages; the older data file takes 150, the new one 259200 bytes (64 pages).
  harness::Result r = in_own_tmpfs(
      ws, "800k",
      "head -c 614400 /dev/zero > osma.dat; SEASLAB -m 1,1 ../sst.nc; echo status $?; "
      "ls -A; wc -c < osma.dat; rm osma.dat; SEASLAB -m 1,1 ../sst.nc; echo status $?");
  if (r.status == 77)
    GTEST_SKIP() << "no mount namespace with a tmpfs here: " << r.err;
  EXPECT_EQ(r.out, "status 1\nosma.dat\n614400\nstatus 0\n");
  const std::string head = "seaslab: the data file \"osma.dat\" takes 259200 bytes, and its file "
                           "system has ";
  const std::string tail = " bytes free: the older file stays in place until the run completes\n";
  EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
  EXPECT_TRUE(r.err.size() > tail.size() &&
              r.err.compare(r.err.size() - tail.size(), tail.size(), tail) == 0)
      << r.err;
}

// As nobody, in a working directory whose parents nobody may search (the tmpfs root of the
// test's namespace, under the workspace's 0700 directory): the pair of a plain run needs no
// absolute name, and the run completes.
TEST(DriverOutputsRefused, NoneForAWorkingDirectoryWithUnsearchableParents) {
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file());
  harness::ReachableCopy seaslab(e2e::seaslab()); // nobody runs it
  ASSERT_EQ(chmod(ws.dir.path().c_str(), 0700), 0);
  harness::Result r = in_own_tmpfs(
      ws, "4m",
      "cp ../sst.nc . && { setpriv --reuid=65534 --regid=65534 --clear-groups true || exit 77; } "
      "&& " +
          e2e::kAsNobody +
          "SEASLAB -m 1,1 -o jan.dat sst.nc 2>&1; echo status $?; head -1 jan.ctl; "
          "wc -c < jan.dat",
      seaslab.path());
  if (r.status == 77)
    GTEST_SKIP() << "no mount namespace with a tmpfs, or no setpriv, here: " << r.err;
  EXPECT_EQ(r.out, "status 0\nDSET    ^jan.dat\n259200\n");
}

// An older file the user may write, in a directory that takes no new file: the run says
// that the temporary cannot be made there, not that the file cannot be opened. The user is
// nobody, whom the system does not let write the directory (the tmpfs root, the working
// directory).
TEST(DriverOutputsRefused, ADirectoryThatTakesNoTemporaryIsNamed) {
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file());
  harness::ReachableCopy seaslab(e2e::seaslab()); // nobody runs it
  harness::Result r = in_own_tmpfs(
      ws, "4m",
      std::string("cp ../sst.nc . && echo old > osma.dat && chmod 666 osma.dat && chmod 555 . && "
                  "{ setpriv --reuid=65534 --regid=65534 --clear-groups true || exit 77; } && ") +
          e2e::kAsNobody + "SEASLAB -m 1,1 sst.nc 2>&1; echo status $?; ls -A; cat osma.dat",
      seaslab.path());
  if (r.status == 77)
    GTEST_SKIP() << "no mount namespace with a tmpfs, or no setpriv, here: " << r.err;
  EXPECT_EQ(r.out, messages::cannot_open("osma.ctl") + std::string(std::strerror(EACCES)) +
                       "\nseaslab: cannot create a temporary file beside \"osma.dat\" in \".\": " +
                       std::strerror(EACCES) + "\n" + kCannotOpen +
                       "status 1\nosma.dat\nsst.nc\nold\n");
}

// A directory others may write and search but not read (a drop box, mode 0733) takes the
// outputs as the shell's redirection does: the temporary is made and renamed there without
// reading the directory. Likewise FILE of -n.
TEST(DriverOutputsRefused, NoneForADirectoryThatMayNotBeRead) {
#if !SEASLAB_HAVE_O_PATH
  GTEST_SKIP() << "needs O_PATH to open a directory that may not be read";
#endif
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file());
  harness::ReachableCopy seaslab(e2e::seaslab()); // nobody runs it
  harness::Result r = in_own_tmpfs(
      ws, "4m",
      std::string("cp ../sst.nc . && mkdir -m 0733 box && "
                  "{ setpriv --reuid=65534 --regid=65534 --clear-groups true || exit 77; } && ") +
          e2e::kAsNobody + "SEASLAB -m 1,1 -o box/x.dat -c x.ctl sst.nc 2>&1; echo status $?; " +
          e2e::kAsNobody +
          "SEASLAB -m 1,1 -n box/x.nc sst.nc 2>&1; echo status $?; ls -A box; wc -c < box/x.dat",
      seaslab.path());
  if (r.status == 77)
    GTEST_SKIP() << "no mount namespace with a tmpfs, or no setpriv, here: " << r.err;
  EXPECT_EQ(r.out, "status 0\nstatus 0\nx.dat\nx.nc\n259200\n");
}

// A file bound onto an output's name (a container's volume of one file) is a mount point,
// which no rename replaces: refused before any file is touched, not after the data file
// went into place beside the older descriptor. Likewise FILE of -n.
TEST(DriverOutputsRefused, AMountPointBeforeAnyFileIsTouched) {
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file());
  harness::Result r = in_own_tmpfs(
      ws, "4m",
      "echo old descriptor > osma.ctl && echo old data > osma.dat && echo bound > bound && "
      "mount --bind bound osma.ctl && cp osma.ctl n.nc && mount --bind bound n.nc && "
      "SEASLAB -m 1,1 ../sst.nc 2>&1; echo status $?; SEASLAB -m 1,1 -n n.nc ../sst.nc 2>&1; "
      "echo status $?; ls -A; cat osma.ctl osma.dat n.nc");
  if (r.status == 77)
    GTEST_SKIP() << "no mount namespace with a tmpfs here: " << r.err;
  const std::string busy = std::strerror(EBUSY);
  const std::string after = "status 1\nbound\nn.nc\nosma.ctl\nosma.dat\nbound\nold data\nbound\n";
#if SEASLAB_HAVE_STATX
  EXPECT_EQ(r.out, messages::cannot_open("osma.ctl") + busy + "\n" + kCannotOpen +
                       "status 1\nseaslab: cannot create \"n.nc\": " + busy + "\n" + after);
#else
  // Without statx's STATX_ATTR_MOUNT_ROOT a file bound within its own file system is found
  // at the rename, and the data file that went in first is put back.
  auto rename_line = [&](const std::string &base) {
    return "seaslab: cannot rename \"./." + base + "\\.[A-Za-z0-9]{6}\" to \"" + base +
           "\": " + busy + ": no output was put in place\n";
  };
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex(rename_line("osma\\.ctl") + "status 1\n" + rename_line("n\\.nc") + after)))
      << r.out;
#endif
}

// The DOS host's ASCII lines take 12 bytes, or 13 for a negative value: a file size limit
// between the two counts lets the run start, and the write past it fails with a line.
TEST(DriverInterrupted, AWritePastTheFileSizeLimitEndsWithALine) {
  if (e2e::seaslab_dos().empty())
    GTEST_SKIP() << harness::kWithoutDosHost;
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file());
  ASSERT_EQ(
      ws.run({"-a", "-m", "1,1", "-o", "full.dat", "-c", "full.ctl", "sst.nc"}, e2e::seaslab_dos())
          .status,
      0);
  const std::uint64_t counted = 360 * 180 * 12, written = ws.text("full.dat").size();
  ASSERT_LT(counted, written); // the missing value, -1.000e+010, takes 13
  std::ofstream(ws / "osma.ctl") << kOlderCtl;
  std::ofstream(ws / "osma.dat") << kOlderData;
  auto listing = list_dir(ws.dir.path());
  auto r = harness::run("/bin/sh",
                        {"-c", "exec prlimit --fsize=" + std::to_string((counted + written) / 2) +
                                   ":unlimited " + harness::shell_command(e2e::seaslab_dos()) +
                                   " -a -m 1,1 sst.nc"},
                        ws.dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, e2e::crlf(std::string("seaslab: error writing \"osma.dat\": ") +
                             std::strerror(EFBIG) + "\n"));
  EXPECT_EQ(ws.text("osma.ctl"), kOlderCtl);
  EXPECT_EQ(ws.text("osma.dat"), kOlderData);
  EXPECT_EQ(list_dir(ws.dir.path()), listing);
}

// The reader's private copy of an input is no output: a file size limit below the input's
// size still lets a run through whose reads lie within it.
TEST(DriverInterrupted, AOnePointRunUnderAFileSizeLimitBelowTheInput) {
  Workspace ws;
  CompactFile f = fixture::standard_file(fixture::kOceanPoints, 10);
  ws.write("big.nc", f);
  ASSERT_GT(ws.text("big.nc").size(), 4000000u);
  auto r =
      harness::run("/bin/sh",
                   {"-c", "exec prlimit --fsize=2000000 " + harness::shell_command(e2e::seaslab()) +
                              " -y 45,45 -m 1,1 -i 1,1,1 -j 1,1,1 big.nc"},
                   ws.dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(e2e::same_bits(ws.floats(), {e2e::expected_grid(f, 1, 45)[0]}));
  // A soft limit below even the bytes read, the hard one above: the copy goes up to the hard.
  r = harness::run("/bin/sh",
                   {"-c", "exec prlimit --fsize=100000:unlimited " +
                              harness::shell_command(e2e::seaslab()) +
                              " -y 45,45 -m 1,1 -i 1,1,1 -j 1,1,1 big.nc"},
                   ws.dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(e2e::same_bits(ws.floats(), {e2e::expected_grid(f, 1, 45)[0]}));
}

// Where there is no /dev/null to take a closed standard stream, another descriptor of no
// file of the run does; the run never aborts. A regular file under the name (a container's
// /dev/null made by a redirection after it was removed) is no null device: the console's
// lines never land in it.
struct NoNullDevice {
  const char *name;
  std::string dev; // what /dev, a tmpfs of its own, holds
};

class ClosedStreams : public testing::TestWithParam<NoNullDevice> {};

TEST_P(ClosedStreams, WithoutTheNullDevice) {
  Workspace ws;
  CompactFile f = fixture::standard_file();
  ws.write("sst.nc", f);
  std::string program = harness::shell_command(e2e::seaslab());
  auto r = harness::run("/usr/bin/unshare",
                        {"-m", "/bin/sh", "-c",
                         "mount -t tmpfs tmpfs /dev || exit 77; " + GetParam().dev + program +
                             " -g -m 1,1 sst.nc <&- >&-; echo status $?; ls -A /dev; "
                             "[ ! -e /dev/null ] || cat /dev/null"},
                        ws.dir.path());
  if (r.status == 77)
    GTEST_SKIP() << "no mount namespace here: " << r.err;
  const std::string listed = GetParam().dev.empty() ? "" : "null\n";
  EXPECT_EQ(r.out, "status 0\n" + listed) << r.err;
  EXPECT_TRUE(e2e::same_bits(ws.floats(), e2e::expected_grid(f, 1, 0)));
}

INSTANTIATE_TEST_SUITE_P(DriverInterrupted, ClosedStreams,
                         testing::Values(NoNullDevice{"NoDevNull", ""},
                                         NoNullDevice{"DevNullARegularFile", ": > /dev/null && "}),
                         [](const testing::TestParamInfo<NoNullDevice> &info) {
                           return std::string(info.param.name);
                         });

} // namespace

// The echo a refusal drops (stdout is an input) goes nowhere near a regular file under the
// name /dev/null: a build without __fpurge flushes it into a sink put under stdout.
TEST(DriverInterrupted, ADroppedEchoNeverLandsInARegularFileNamedDevNull) {
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file());
  const std::string input = ws.text("sst.nc");
  auto r = harness::run("/usr/bin/unshare",
                        {"-m", "/bin/sh", "-c",
                         "mount -t tmpfs tmpfs /dev || exit 77; : > /dev/null; " +
                             harness::shell_command(e2e::seaslab()) +
                             " -v -m 1,1 sst.nc >> sst.nc; echo status $?; wc -c < /dev/null"},
                        ws.dir.path());
  if (r.status == 77)
    GTEST_SKIP() << "no mount namespace here: " << r.err;
  EXPECT_EQ(r.out, "status 1\n0\n") << r.err;
  EXPECT_EQ(ws.text("sst.nc"), input);
}

// --- The commit: what a run refuses before it touches any file, and what it leaves ---

namespace commit_rows {

const std::string kNobody = e2e::kAsNobody;

struct Row {
  const char *name;
  // Run in a tmpfs of its own holding sst.nc and uwnd.nc; SEASLAB is the program.
  std::string script;
  std::string out;          // what the script prints, stderr of the run included
  bool native_only = false; // QEMU needs more of what the row takes away
};

class DriverCommit : public testing::TestWithParam<Row> {};

TEST_P(DriverCommit, RefusesOrWritesAsTheRowSays) {
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file());
  ws.write("uwnd.nc", fixture::standard_file());
  if (GetParam().native_only && harness::emulated(e2e::seaslab()))
    GTEST_SKIP() << "the emulator itself needs what the row takes away";
  ASSERT_EQ(chmod(ws.dir.path().c_str(), 0711), 0); // nobody resolves the descriptor's DSET
  harness::ReachableCopy seaslab(e2e::seaslab());   // nobody runs it
  harness::Result r = in_own_tmpfs(ws, "8m",
                                   "cp ../sst.nc ../uwnd.nc . && cp sst.nc sst.copy && { " +
                                       kNobody + "true || exit 77; } && " + GetParam().script,
                                   seaslab.path());
  if (r.status == 77)
    GTEST_SKIP() << "no mount namespace with a tmpfs, or no setpriv, here: " << r.err;
  EXPECT_EQ(r.out, GetParam().out) << r.err;
}

const std::string kPerm = std::strerror(EPERM);

INSTANTIATE_TEST_SUITE_P(
    Classes, DriverCommit,
    testing::Values(
        // A rename over another's file in a sticky directory fails: refused before the data
        // file goes in beside the older descriptor.
        Row{"StickyDirectoryAnothersDescriptor",
            "mkdir -m 1777 shared && echo old data > shared/osma.dat && chown 65534 "
            "shared/osma.dat && echo old ctl > shared/osma.ctl && chmod 666 shared/osma.ctl && " +
                kNobody +
                "SEASLAB -m 1,1 -o shared/osma.dat sst.nc 2>&1; echo status $?; ls -A shared; "
                "cat shared/osma.ctl shared/osma.dat",
            "seaslab: cannot replace \"shared/osma.ctl\": it is another user's file in "
            "\"shared\", a sticky directory, where only its owner may replace it\nstatus 1\n"
            "osma.ctl\nosma.dat\nold ctl\nold data\n"},
        // The new file would be the user's group's: a group the older file gave nothing.
        Row{"GroupThatCannotBeKept",
            "chmod 777 . && echo old > osma.dat && chown 65534:0 osma.dat && chmod 660 osma.dat "
            "&& " +
                kNobody +
                "SEASLAB -m 1,1 sst.nc 2>&1; echo status $?; ls -A; stat -c '%a %u %g' osma.dat; "
                "cat osma.dat",
            "seaslab: cannot replace \"osma.dat\": the new file would belong to group 65534, "
            "not to the older file's group 0, and give it access the older file did not\n"
            "status 1\nosma.dat\nsst.copy\nsst.nc\nuwnd.nc\n660 65534 0\nold\n"},
        // A link another user planted in a sticky directory others may write, leading where
        // only root may write: the kernel would not follow it for the shell's `>`.
        Row{"PlantedLink",
            "mkdir -m 1777 tmp && mkdir safe && echo precious > safe/f && ln -s ../safe/f "
            "tmp/out.dat && chown -h 65534 tmp/out.dat && SEASLAB -m 1,1 -o tmp/out.dat -c x.ctl "
            "sst.nc 2>&1; echo status $?; ls -A . tmp; cat safe/f",
            messages::cannot_open("tmp/out.dat") +
                "a link in a sticky directory that others may "
                "write, owned by neither this user nor the directory's owner, is not followed\n" +
                kCannotOpen +
                "status 1\n.:\nsafe\nsst.copy\nsst.nc\ntmp\nuwnd.nc\n\ntmp:\nout.dat\nprecious\n"},
        // The same link as a directory of the output's name: the kernel's rule holds for
        // every link of a path.
        Row{"PlantedLinkToADirectory",
            "mkdir -m 1777 tmp && mkdir safe && echo precious > safe/f && ln -s ../safe tmp/evil "
            "&& chown -h 65534 tmp/evil && SEASLAB -m 1,1 -o tmp/evil/f -c x.ctl sst.nc 2>&1; "
            "echo status $?; SEASLAB -m 1,1 -n tmp/evil/f sst.nc 2>&1; echo status $?; ls -A . "
            "safe; cat safe/f",
            messages::cannot_open("tmp/evil/f") +
                "a link in a sticky directory that others may "
                "write, owned by neither this user nor the directory's owner, is not followed\n" +
                kCannotOpen +
                "status 1\nseaslab: cannot create \"tmp/evil/f\": a link in a sticky directory "
                "that others may write, owned by neither this user nor the directory's owner, is "
                "not followed\nstatus 1\n.:\nsafe\nsst.copy\nsst.nc\ntmp\nuwnd.nc\n\nsafe:\nf\n"
                "precious\n"},
        // -n taken for a flag: the compact file named first stays the source data it is.
        Row{"CompactFileAsNetcdfOutput",
            "SEASLAB -n sst.nc uwnd.nc 2>&1; echo status $?; cmp sst.nc sst.copy && echo same; "
            "ln -s sst.nc link.nc && SEASLAB -m 1,1 -n link.nc uwnd.nc 2>&1; echo status $?; "
            "SEASLAB -m 1,1 -o sst.nc uwnd.nc 2>&1; echo status $?; cmp sst.nc sst.copy && echo "
            "same; ls -A",
            "seaslab: output file \"sst.nc\" is a compact file (it holds \"clm\"), which the run "
            "would replace: name another file\nstatus 1\nsame\nseaslab: output file \"link.nc\" "
            "is a compact file (it holds \"clm\"), which the run would replace: name another "
            "file\nstatus 1\nseaslab: output file \"sst.nc\" is a compact file (it holds \"clm\"), "
            "which the run would replace: name another file\nstatus 1\nsame\nlink.nc\nsst.copy\n"
            "sst.nc\nuwnd.nc\n"},
        // A descriptor the caller closed names nothing: not one of the run's own files.
        Row{"ClosedDescriptor",
            "SEASLAB -m 1,1 -o /dev/fd/5 -c x.ctl sst.nc 5>&- 2>&1; echo status $?; SEASLAB -m 1,1 "
            "-o /proc/self/fd/3 -c x.ctl sst.nc 3>&- 2>&1; echo status $?; SEASLAB -m 1,1 -c "
            "/dev/fd/4 sst.nc 4</dev/null 2>&1; echo status $?; ls -A",
            "seaslab: output file \"/dev/fd/5\" names descriptor 5, which is not open\nstatus 1\n"
            "seaslab: output file \"/proc/self/fd/3\" names descriptor 3, which is not open\n"
            "status 1\nseaslab: output file \"/dev/fd/4\" names descriptor 4, which is not open "
            "for writing\nstatus 1\nsst.copy\nsst.nc\nuwnd.nc\n"},
        // A standard descriptor the caller closed is closed to the run too, though the
        // driver keeps its number taken.
        Row{"ClosedStandardDescriptor",
            "SEASLAB -m 1,1 -o /dev/stdout -c z.ctl sst.nc 2>&1 >&-; echo status $?; SEASLAB -m "
            "1,1 -o /dev/fd/0 -c y.ctl sst.nc <&- 2>&1; echo status $?; ls -A",
            "seaslab: output file \"/dev/stdout\" names descriptor 1, which is not open\nstatus "
            "1\nseaslab: output file \"/dev/fd/0\" names descriptor 0, which is not open\nstatus "
            "1\nsst.copy\nsst.nc\nuwnd.nc\n"},
        // A directory reached through a descriptor is the one inherited: a closed one is not
        // the directory the run opened for its other output.
        Row{"ClosedDescriptorAsADirectory",
            "mkdir b && SEASLAB -m 1,1 -o /proc/self/fd/3/x.dat -c b/x.ctl sst.nc 3>&- 2>&1; "
            "echo status $?; SEASLAB -m 1,1 -c /dev/fd/4/x.ctl -o b/y.dat sst.nc 4>&- 2>&1; echo "
            "status $?; SEASLAB -m 1,1 -o /dev/fd/3/z.dat -c b/z.ctl sst.nc 3<b 2>&1; echo status "
            "$?; ls -A . b",
            "seaslab: output file \"/proc/self/fd/3/x.dat\" names descriptor 3, which is not "
            "open\nstatus 1\nseaslab: output file \"/dev/fd/4/x.ctl\" names descriptor 4, which "
            "is not open\nstatus 1\nstatus 0\n.:\nb\nsst.copy\nsst.nc\nuwnd.nc\n\nb:\nz.ctl\n"
            "z.dat\n"},
        // stdout appended to is written where it stands; a refusal's line goes to stderr.
        Row{"StandardOutputAppended",
            "echo before > f.dat && SEASLAB -m 1,1 -o /dev/stdout -c x.ctl sst.nc >> f.dat; echo "
            "status $?; wc -c < f.dat; head -c 7 f.dat; SEASLAB -m 1,1 -o /dev/stdout -c "
            "none/x.ctl sst.nc >> f.dat 2>err; echo status $?; wc -c < f.dat; cat err",
            "status 0\n259207\nbefore\nstatus 1\n259207\nseaslab: cannot open \"none/x.ctl\": " +
                std::string(std::strerror(ENOENT)) + "\n" + kCannotOpen},
        // -n makes its file itself: the umask leaves the run able to write it, and the
        // system's reason is said.
        Row{"NetcdfUnderUmask222",
            "chmod 777 . && umask 222 && " + kNobody +
                "SEASLAB -m 1,1 -n out.nc sst.nc 2>&1; echo status $?; stat -c %a out.nc; " +
                kNobody + "SEASLAB -m 1,1 sst.nc 2>&1; echo status $?; stat -c %a osma.dat",
            "status 0\n444\nstatus 0\n444\n"},
        // The gaps: faults seeded by hand that no row caught before.
        Row{"ReadOnlyOlderFileOfAUser",
            "chmod 777 . && echo old > osma.dat && chown 65534 osma.dat && chmod 444 osma.dat && " +
                kNobody + "SEASLAB -m 1,1 sst.nc 2>&1; echo status $?; ls -A; cat osma.dat",
            messages::cannot_open("osma.dat") + std::string(std::strerror(EACCES)) + "\n" +
                kCannotOpen + "status 1\nosma.dat\nsst.copy\nsst.nc\nuwnd.nc\nold\n"},
        Row{"OneBaseNameInTwoDirectories",
            "mkdir a b && SEASLAB -m 1,1 -o a/x.dat -c b/x.dat sst.nc 2>&1; echo status $?; ls -A "
            "a b; wc -c < a/x.dat; head -1 b/x.dat | cut -c1-9",
            "status 0\na:\nx.dat\n\nb:\nx.dat\n259200\nDSET    ^\n"},
        Row{"EchoKeptWhenTheRefusalIsAboutStderr",
            "SEASLAB -v -m 1,1 sst.nc 2>osma.dat >echo.txt; echo status $?; cat osma.dat; grep -c "
            "'NetCDF File 1: sst.nc' echo.txt",
            "status 1\n" + kBanner + messages::output_is_console("osma.dat", false) + "1\n"},
        // Root may fill the blocks kept for it; data that fills the free space exactly fits.
        Row{"DataThatExactlyFillsTheFreeSpace",
            "dd if=/dev/zero of=filler bs=4096 count=$(( $(stat -f -c %a .) - 1 )) 2>/dev/null; "
            "SEASLAB -m 1,1 -i 1,256,1 -j 1,4,1 -o x.dat -c ../x.ctl sst.nc 2>&1; echo status $?; "
            "wc -c < x.dat",
            "status 0\n4096\n"},
        Row{"RootMayUseTheReservedBlocks",
            "truncate -s 3M img && mkfs.ext4 -q -F -m 50 img && mkdir e && { mount -o loop img e "
            "|| exit 77; } && cd e && b=$(stat -f -c %S .) && dd if=/dev/zero of=filler bs=$b "
            "count=$(( $(stat -f -c %f .) - 524288 / b )) 2>/dev/null; [ $(stat -f -c %a .) -eq 0 "
            "] && echo none available; SEASLAB -m 1,1 -o x.dat -c ../x.ctl ../sst.nc 2>&1; echo "
            "status $?; wc -c < x.dat",
            "none available\nstatus 0\n259200\n"},
        Row{"NoRoomSaysTheOlderFileStaysOnlyWhereThereIsOne",
            "dd if=/dev/zero of=filler bs=4096 count=$(( $(stat -f -c %a .) - 16 )) 2>/dev/null; "
            "SEASLAB -m 1,1 sst.nc 2>err; echo status $?; grep -c 'older file stays' err; echo old "
            "> osma.dat; SEASLAB -m 1,1 sst.nc 2>err; echo status $?; grep -c 'older file stays' "
            "err; ls -A",
            "status 1\n0\nstatus 1\n1\nerr\nfiller\nosma.dat\nsst.copy\nsst.nc\nuwnd.nc\n"},
        Row{"StandardOutputOnAnInputThroughALink",
            "ln -s sst.nc l.nc && SEASLAB -v -m 1,1 l.nc 1<>sst.nc 2>err; echo status $?; cmp "
            "sst.nc sst.copy && echo same; cat err; ls -A",
            "status 1\nsame\n" + kBanner + messages::input_is_stdout("l.nc") +
                "\nerr\nl.nc\nsst.copy\nsst.nc\nuwnd.nc\n"},
        // The kernel follows 40 links in a row, and so does the program; the 41st is refused.
        Row{"FortyLinksInARow",
            "echo old > x.dat && ln -s x.dat l41 && for i in $(seq 40 -1 1); do ln -s l$((i+1)) "
            "l$i; done && SEASLAB -m 1,1 -o l2 -c x.ctl sst.nc 2>&1; echo status $?; wc -c < "
            "x.dat; SEASLAB -m 1,1 -o l1 -c y.ctl sst.nc 2>&1; echo status $?; ls -A | grep -c "
            "'^l'",
            "status 0\n259200\nseaslab: cannot open \"l1\": " + std::string(std::strerror(ELOOP)) +
                "\n" + kCannotOpen + "status 1\n41\n"},
        Row{"NetcdfWithoutFreeInodes",
            "mkdir full && mount -t tmpfs -o size=1m,nr_inodes=1 tmpfs full && SEASLAB -m 1,1 -n "
            "full/out.nc sst.nc 2>&1; echo status $?; ls -A full",
            messages::cannot_create("full/out.nc") + std::string(std::strerror(ENOSPC)) +
                "\nstatus 1\n"},
        Row{"NetcdfUnderUlimitN5",
            "sh -c 'ulimit -n 5; SEASLAB -m 1,1 -n out.nc sst.nc' 2>&1; echo status $?; ls -A",
            messages::cannot_create("out.nc") + std::string(std::strerror(EMFILE)) +
                "\nstatus 1\nsst.copy\nsst.nc\nuwnd.nc\n",
            true},
        Row{"NetcdfOnAReadOnlyFileSystem",
            "mount -o remount,ro . && SEASLAB -m 1,1 -n out.nc sst.nc 2>&1; echo status $?; ls -A",
            messages::cannot_create("out.nc") + std::string(std::strerror(EROFS)) +
                "\nstatus 1\nsst.copy\nsst.nc\nuwnd.nc\n"}),
    [](const testing::TestParamInfo<Row> &info) { return info.param.name; });

} // namespace commit_rows
