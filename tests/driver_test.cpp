// The driver's own refusals and failures: messages, streams, exit statuses, files left.
#include "e2e.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netcdf_meta.h>
#include <sys/stat.h>
#include <unistd.h>

using e2e::Workspace;
using fixture::CompactFile;
using harness::list_dir;

namespace {

const std::string kBanner = "\nseaslab - ver 1.1 May 96\n\n";

// Repeating one name is enough for the limit on the number of operands, since the same file may be
// named more than once.
std::vector<std::string> operands(int count, const std::string &name) {
  return std::vector<std::string>(count, name);
}

TEST(Driver, BareCallPrintsBannerAndHelpAndTouchesNothing) {
  Workspace ws;
  auto r = ws.run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The 11 is the length of "PURPOSE:", two newlines and a space, so the comparison covers the
  // banner and the start of the help that must follow it directly.
  EXPECT_EQ(r.err.substr(0, kBanner.size() + 11), kBanner + "PURPOSE:\n\n ");
  EXPECT_NE(r.err.find(" -c fname         output GrADS control file name (default: osma.ctl)\n\n"),
            std::string::npos);
  // The workspace starts empty, so an empty listing shows that not even the default outputs were
  // created.
  EXPECT_TRUE(list_dir(ws.dir.path()).empty());
}

struct Refusal {
  std::vector<std::string> args;
  std::string err;
};

class DriverRefuses : public testing::TestWithParam<Refusal> {};

// Each refusal must be the whole of the error output and must come before the outputs are opened;
// a descriptor or data file created too early would appear in the directory listing.
TEST_P(DriverRefuses, WithOneLineAndStatusOneBeforeAnyFile) {
  Workspace ws;
  // The file has to exist for the cases where an output names an input, such as ./sst.nc against
  // sst.nc. It is never read, so 16 points will do.
  ws.write("sst.nc", fixture::standard_file(16)); // never read
  auto r = ws.run(GetParam().args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, GetParam().err);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(list_dir(ws.dir.path()), std::vector<std::string>{"sst.nc"});
}

// Both lengths lie around the limit of 79. k80 is too long as a name by itself, while k79 fits and
// becomes too long only with "dir/" in front, 83 characters in all, which shows that the joined
// path is tested separately.
const std::string k80(80, 'a');
const std::string k79(79, 'b');

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Operands, DriverRefuses,
    testing::Values(
        // Counts.
        Refusal{{"-m", "1,2"}, "seaslab: no files specified\n"},
        Refusal{operands(51, "sst.nc"), "seaslab: cannot handle more than 50 files\n"},
        // Names that do not fit.
        Refusal{{k80 + ".nc"},
                "seaslab: file name longer than 79 characters: " + k80 + ".nc\n"},
        Refusal{{"-d", "dir/", k79},
                "seaslab: path longer than 79 characters: dir/" + k79 + "\n"},
        // Operands without a variable name.
        Refusal{{"sst.nc", "..."}, "seaslab: no variable name in file name \"...\"\n"},
        Refusal{{"--", ""}, "seaslab: no variable name in file name \"\"\n"},
        Refusal{{"data/"}, "seaslab: no variable name in file name \"data/\"\n"},
        Refusal{{"__.nc"}, "seaslab: no variable name in file name \"__.nc\"\n"},
        // Outputs that would destroy an input or each other.
        Refusal{{"-o", "sst.nc", "sst.nc"}, "seaslab: output file sst.nc is also an input file\n"},
        Refusal{{"-c", "./sst.nc", "sst.nc"},
                "seaslab: output file ./sst.nc is also an input file\n"},
        Refusal{{"-o", "x", "-c", "x", "sst.nc"},
                "seaslab: the data file and the control file are the same file: x\n"}));
// clang-format on

TEST(Driver, FiftyOperandsAreAccepted) {
  Workspace ws;
  CompactFile f = fixture::standard_file();
  ws.write("sst.nc", f);
  // The steps of 90 keep the output small: columns 1, 91, 181 and 271 and rows 1 and 91 give 4 * 2
  // values for each operand, 400 for the fifty.
  std::vector<std::string> args = {"-m", "1,1", "-i", "1,360,90", "-j", "1,180,90"};
  auto files = operands(50, "sst.nc");
  args.insert(args.end(), files.begin(), files.end());
  auto r = ws.run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ws.floats().size(), 50u * 4 * 2);
}

TEST(Driver, MissingInputEndsWithTheLibraryErrorAfterTheDescriptor) {
  Workspace ws;
  auto r = ws.run({"nowhere.nc"});
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(e2e::library_line(r.err, "ncopen: filename \"nowhere.nc\": ")) << r.err;
  // The descriptor is complete and the data file exists but is empty, so both outputs were opened
  // and the descriptor written before the missing input was noticed.
  EXPECT_NE(ws.text("osma.ctl").find("ENDVARS\n"), std::string::npos);
  EXPECT_TRUE(ws.has("osma.dat"));
  EXPECT_EQ(ws.text("osma.dat"), "");
}

// A remote operand goes to the library as before; libcurl, which the program leaves to start
// itself, must still be able to try the transfer. Port 1 on the loopback refuses at once.
TEST(Driver, UrlOperandStillReachesTheLibraryAndCurl) {
#if !NC_HAS_DAP2
  GTEST_SKIP() << "this netCDF library is built without DAP (the static one of a cross build)";
#endif
  Workspace ws;
  // Proxy settings are removed because curl would otherwise contact the proxy instead of the
  // refusing port. With exec the program replaces the shell, so the status is the program's own.
  auto r = harness::run("/bin/sh",
                        {"-c", "unset http_proxy HTTP_PROXY all_proxy ALL_PROXY; exec " +
                                   harness::shell_command(e2e::seaslab()) +
                                   " http://127.0.0.1:1/sst.nc"},
                        ws.dir.path());
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("curl error"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("ncopen: filename \"http://127.0.0.1:1/sst.nc\""), std::string::npos)
      << r.err;
}

TEST(Driver, FailureMidRunKeepsTheWholeFieldsWrittenBefore) {
  Workspace ws;
  CompactFile f = fixture::standard_file();
  ws.write("sst.nc", f);
  // Fields are written month by month, going through the operands within each month. The first
  // month of sst.nc is therefore on disk when gone.nc fails, and its second month is never
  // reached: exactly one field is expected.
  auto r = ws.run({"-m", "1,2", "sst.nc", "gone.nc"});
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(e2e::same_bits(ws.floats(), e2e::expected_grid(f, 1, 0)));
}

TEST(Driver, OutputThatCannotBeOpenedIsReportedOnStdout) {
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file(16));
  // A directory in the place of the control file makes opening it for writing fail whatever the
  // user's permissions, even for root.
  ASSERT_EQ(mkdir((ws / "ctl").c_str(), 0755), 0);
  auto r = ws.run({"-c", "ctl", "-o", "out.dat", "sst.nc"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "seaslab: error opening output GrADS files\n");
  EXPECT_EQ(r.err, "seaslab: cannot open ctl: Is a directory\n");
  EXPECT_TRUE(ws.has("out.dat")); // opened before the result was tested
  EXPECT_EQ(ws.text("out.dat"), "");

  // Without -c the control file's name is derived from the data file's, here no/such/dir.ctl. Both
  // failures are reported, so the second open is tried even after the first has failed.
  r = ws.run({"-o", "no/such/dir.dat", "sst.nc"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "seaslab: error opening output GrADS files\n");
  EXPECT_EQ(r.err, "seaslab: cannot open no/such/dir.ctl: No such file or directory\n"
                   "seaslab: cannot open no/such/dir.dat: No such file or directory\n");

  r = ws.run({"-o", "", "-c", "", "sst.nc"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "seaslab: error opening output GrADS files\n");
  EXPECT_EQ(r.err, "seaslab: cannot open : No such file or directory\n"
                   "seaslab: cannot open : No such file or directory\n");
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
// the progress lines and the library's message would land in the data file.
TEST(Driver, ClosedStandardStreamsNeverReachTheOutputs) {
  CompactFile f = fixture::standard_file();
  // An open takes the lowest free descriptor, so with 1 closed at the start the first file opened
  // would become standard output unless the program prevents it. The last set closes all three at
  // once.
  const std::vector<std::vector<int>> closings = {{1}, {2}, {0, 1, 2}};
  for (const auto &closed : closings) {
    Workspace ws;
    ws.write("sst.nc", f);
    // The missing second operand makes the library print its error message too, so that this text
    // also has a chance to land in an output.
    auto r = harness::run(e2e::seaslab(), {"-g", "-m", "1,2", "sst.nc", "gone.nc"}, ws.dir.path(),
                          closed);
    EXPECT_EQ(r.status, 3) << closed.size();
    // A bitwise match of the whole data file leaves no room for stray text before, between or
    // after the values.
    EXPECT_TRUE(e2e::same_bits(ws.floats(), e2e::expected_grid(f, 1, 0))) << closed.size();
    // Searching backwards from position 0 can match only at the start, so this tests that the
    // descriptor begins with its own first line.
    EXPECT_EQ(ws.text("osma.ctl").rfind("DSET    ^osma.dat\n", 0), 0u) << closed.size();
  }
}

struct FullDisk {
  std::vector<std::string> args;
  std::string name;
};

// /dev/full can be opened like any file, but writes to it fail with "No space left on device". The
// failure thus appears only when data is written or flushed, and the program has to check for it
// there.
class DriverFullDisk : public testing::TestWithParam<FullDisk> {};

TEST_P(DriverFullDisk, IsAnErrorNeverASuccess) {
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file());
  std::vector<std::string> args = GetParam().args;
  args.push_back("sst.nc");
  auto r = ws.run(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "seaslab: error writing " + GetParam().name + ": No space left on device\n");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Outputs, DriverFullDisk,
    testing::Values(FullDisk{{"-c", "/dev/full"}, "/dev/full"},
                    FullDisk{{"-o", "/dev/full", "-c", "x.ctl"}, "/dev/full"},
                    FullDisk{{"-a", "-m", "1,1", "-o", "/dev/full", "-c", "x.ctl"}, "/dev/full"}));
// clang-format on

// A file size limit cuts a field's write short: the rest is retried, the refusal reported.
TEST(Driver, FileSizeLimitMidFieldIsAnError) {
  Workspace ws;
  CompactFile f = fixture::standard_file();
  ws.write("sst.nc", f);
  // The ignored XFSZ signal stays ignored across exec, so a write beyond the limit fails with
  // "File too large" instead of killing the program.
  auto r = harness::run("/bin/sh",
                        {"-c", "ulimit -f 1000 && trap '' XFSZ && exec " +
                                   harness::shell_command(e2e::seaslab()) + " sst.nc"},
                        ws.dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "seaslab: error writing osma.dat: File too large\n");
  std::vector<float> written = ws.floats();
  const size_t field = fixture::kRows * fixture::kCols;
  // Shells count ulimit -f in blocks of 512 or 1024 bytes, so 1000 blocks are 512000 or 1024000
  // bytes. The file must reach the limit exactly, which shows that the rest of a shortened write
  // was tried again.
  ASSERT_TRUE(written.size() == 512000 / 4 || written.size() == 1024000 / 4) << written.size();
  // Only whole fields are compared. One takes 64800 * 4 = 259200 bytes, so the smaller limit holds
  // one and the larger three; the cut field after them is not looked at.
  for (size_t m = 0; (m + 1) * field <= written.size(); ++m)
    EXPECT_TRUE(e2e::same_bits(
        std::vector<float>(written.begin() + m * field, written.begin() + (m + 1) * field),
        e2e::expected_grid(f, static_cast<int>(m) + 1, 0)))
        << "month " << m + 1;
}

TEST(Driver, FullStandardOutputIsAnError) {
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file());
  // The shell redirects; the program sees a stdout that fails at its flush.
  auto r = harness::run(
      "/bin/sh", {"-c", harness::shell_command(e2e::seaslab()) + " -v -m 1,1 sst.nc >/dev/full"},
      ws.dir.path());
  EXPECT_EQ(r.status, 1);
  // Other text may come before the message, so the comparison starts at the program's prefix. If
  // the prefix is missing, substr throws and the test fails.
  EXPECT_EQ(r.err.substr(r.err.find("seaslab: ")),
            "seaslab: error writing standard output: No space left on device\n");
}

// The variable names and paths of the input list, seen in the descriptor.
TEST(Driver, VariableNameComesFromTheLastPathComponent) {
  Workspace ws;
  ASSERT_EQ(mkdir((ws / "data").c_str(), 0755), 0);
  ws.write("data/sst.nc", fixture::standard_file());
  ws.write("sst.nc", fixture::standard_file());
  // A window of one cell keeps the run small; what matters is the descriptor, where both paths
  // must give the variable name sst while each path is kept as typed.
  auto r = ws.run({"-m", "1,1", "-i", "1,1,1", "-j", "1,1,1", "data/sst.nc", "./sst.nc"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string ctl = ws.text("osma.ctl");
  EXPECT_NE(ctl.find("\nsst 0  0  data/sst.nc\nsst 0  0  ./sst.nc\n"), std::string::npos) << ctl;

  // The prefix from -d is joined to the operand before the path is listed, so the line matches
  // that of the operand data/sst.nc above.
  r = ws.run({"-d", "data/", "-m", "1,1", "-i", "1,1,1", "-j", "1,1,1", "sst.nc"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(ws.text("osma.ctl").find("\nsst 0  0  data/sst.nc\n"), std::string::npos);
}

TEST(Driver, DirectoryPrefixIsWrittenWithoutASeparator) {
  Workspace ws;
  // The input lies in the workspace itself under the joined name, with no directory called data,
  // so the run can succeed only if the prefix is put in front of the operand unchanged.
  ws.write("datasst.nc", fixture::standard_file());
  auto r = ws.run({"-d", "data", "-m", "1,1", "sst.nc"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(ws.text("osma.ctl").find("\nsst 0  0  datasst.nc\n"), std::string::npos);
}

} // namespace
