// The outputs unit in process: which outputs are refused as an input or as each other,
// through every kind of name, and what a refusal leaves behind.
#include "outputs.h"

#include "fatal.h"
#include "harness.h"
#include "messages.h"
#include "refusals.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Turns the run's end into an exception for the length of a test.
class OutputsRefused : public testing::Test {
  RefusalsThrow hook_;
};

void make_file(const std::string &path, const std::string &content) {
  std::FILE *f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fputs(content.c_str(), f);
  std::fclose(f);
}

struct Identity {
  std::string what;
  std::function<void(const harness::TempDir &)> setup; // in.nc is always there
  std::vector<std::string> inputs;                     // relative to the directory
  std::string data, ctl;                               // the outputs
  std::string refused_as;                              // the output named, empty if accepted
};

void PrintTo(const Identity &c, std::ostream *os) { *os << c.what; }

class OutputIdentity : public OutputsRefused, public testing::WithParamInterface<Identity> {};

// Which files an identity check must see through: a missing input before the one that is an
// output, an input or output named through a file or directory link, a hard link. Whatever
// the check lets through, the run would truncate an input it is about to read.
TEST_P(OutputIdentity, RefusesAnOutputThatIsAnInput) {
  const Identity &c = GetParam();
  harness::TempDir dir;
  make_file(dir / "in.nc", "input bytes");
  if (c.setup)
    c.setup(dir);
  Inputs inputs;
  for (const std::string &input : c.inputs)
    inputs.push_back(Input{input.rfind("/", 0) == 0 ? input : dir / input, "", "", {}});
  auto full = [&](const std::string &name) { return name.rfind("/", 0) == 0 ? name : dir / name; };
  bool ctl_existed = harness::exists(full(c.ctl)), data_existed = harness::exists(full(c.data));
  Output ctl(full(c.ctl), "control file"), data(full(c.data), "data file");
  ASSERT_TRUE(ctl.is_open() && data.is_open());
  std::string refusal;
  try {
    refuse_unsafe_outputs({&ctl, &data}, inputs, ConsoleUse::stderr_only);
  } catch (const Refused &e) {
    refusal = e.what();
  }
  if (c.refused_as.empty()) {
    EXPECT_EQ(refusal, "");
  } else {
    EXPECT_EQ(refusal, messages::output_is_input(full(c.refused_as)));
    // What this run created is gone; what was there is as it was.
    EXPECT_EQ(harness::exists(full(c.ctl)), ctl_existed) << c.ctl;
    EXPECT_EQ(harness::exists(full(c.data)), data_existed) << c.data;
  }
  EXPECT_EQ(harness::read_file(dir / "in.nc"), "input bytes");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Names, OutputIdentity,
    testing::Values(
        Identity{"the input itself", nullptr, {"in.nc"}, "in.nc", "x.ctl", "in.nc"},
        Identity{"a missing input, then the one that is the data file", nullptr,
                 {"missing.nc", "in.nc"}, "in.nc", "x.ctl", "in.nc"},
        Identity{"a missing input, then the one that is the descriptor", nullptr,
                 {"missing.nc", "gone/x.nc", "in.nc"}, "x.dat", "in.nc", "in.nc"},
        Identity{"the input named through a link",
                 [](const harness::TempDir &d) { ASSERT_EQ(0, symlink("in.nc", (d / "alias.nc").c_str())); },
                 {"alias.nc"}, "in.nc", "x.ctl", "in.nc"},
        Identity{"the output named through a link",
                 [](const harness::TempDir &d) { ASSERT_EQ(0, symlink("in.nc", (d / "alias.dat").c_str())); },
                 {"in.nc"}, "alias.dat", "x.ctl", "alias.dat"},
        Identity{"the input through a link to a link",
                 [](const harness::TempDir &d) {
                   ASSERT_EQ(0, symlink("in.nc", (d / "a.nc").c_str()));
                   ASSERT_EQ(0, symlink("a.nc", (d / "b.nc").c_str()));
                 },
                 {"b.nc"}, "x.dat", "in.nc", "in.nc"},
        Identity{"the input through a directory link",
                 [](const harness::TempDir &d) { ASSERT_EQ(0, symlink(".", (d / "here").c_str())); },
                 {"here/in.nc"}, "in.nc", "x.ctl", "in.nc"},
        Identity{"a hard link of the input",
                 [](const harness::TempDir &d) {
                   ASSERT_EQ(0, link((d / "in.nc").c_str(), (d / "hard.dat").c_str()));
                 },
                 {"in.nc"}, "hard.dat", "x.ctl", "hard.dat"},
        Identity{"other files", [](const harness::TempDir &d) { make_file(d / "x.dat", "old"); },
                 {"missing.nc", "in.nc"}, "x.dat", "x.ctl", ""},
        // Devices are no one's data: /dev/null may be input and both outputs at once.
        Identity{"the null device everywhere", nullptr, {"/dev/null"}, "/dev/null", "/dev/null",
                 ""}));
// clang-format on

// Files are one where device and inode agree: a file of another device with the same inode
// number (each file system counts its own) is another file.
TEST(OutputFile, TheInodeNumberOnAnotherDeviceIsAnotherFile) {
  harness::TempDir dir;
  make_file(dir / "x.dat", "old");
  Output data(dir / "x.dat", "data file");
  ASSERT_TRUE(data.is_open());
  struct stat st;
  ASSERT_EQ(stat((dir / "x.dat").c_str(), &st), 0);
  EXPECT_TRUE(data.same_file_as(st));
  st.st_dev ^= 1;
  EXPECT_FALSE(data.same_file_as(st));
}

// Two outputs that are one file: by the same name, through a link, or a dangling link that
// the first open made real.
TEST_F(OutputsRefused, OutputsThatAreOneFileAreRefusedAndWhatWasMadeGoes) {
  harness::TempDir dir;
  ASSERT_EQ(symlink("x.dat", (dir / "x.ctl").c_str()), 0); // dangling
  Output ctl(dir / "x.ctl", "control file"), data(dir / "x.dat", "data file");
  std::string refusal;
  try {
    refuse_unsafe_outputs({&ctl, &data}, Inputs{}, ConsoleUse::stderr_only);
  } catch (const Refused &e) {
    refusal = e.what();
  }
  EXPECT_EQ(refusal, "seaslab: the data file and the control file are the same file: \"" +
                         (dir / "x.dat") + "\"");
  EXPECT_FALSE(harness::exists(dir / "x.dat")); // made through the link by this run
  struct stat st;
  EXPECT_EQ(lstat((dir / "x.ctl").c_str(), &st), 0); // the user's link stays
}

// A pipe, device or socket is written in place; a link or a file another user puts under its
// name between the look and the opening is not what the run empties and writes.
std::string swapped_directory;
bool swap_for_a_hard_link = false;
void swap_name(const std::string &name) {
  const std::string precious = swapped_directory + "/precious";
  ASSERT_EQ(unlink(name.c_str()), 0);
  if (swap_for_a_hard_link) {
    ASSERT_EQ(link(precious.c_str(), name.c_str()), 0);
  } else {
    ASSERT_EQ(symlink(precious.c_str(), name.c_str()), 0);
  }
}

TEST(DirectOutputs, ANameSwappedBeforeTheOpeningIsNotWritten) {
  for (bool hard : {false, true}) {
    harness::TempDir dir;
    make_file(dir / "precious", "precious");
    ASSERT_EQ(mkfifo((dir / "out.dat").c_str(), 0600), 0);
    swapped_directory = dir.path();
    swap_for_a_hard_link = hard;
    set_direct_output_hook(swap_name);
    Output data(dir / "out.dat", "data file");
    set_direct_output_hook(nullptr);
    EXPECT_FALSE(data.is_open()) << hard;
    EXPECT_FALSE(data.replaced()) << hard;
    EXPECT_EQ(harness::read_file(dir / "precious"), "precious") << hard;
  }
}

} // namespace
