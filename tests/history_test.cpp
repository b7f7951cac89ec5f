// The history line of -n in process, each command taken back by a shell.
#include "history.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace {

// The history line of -n: the time in UTC, then the command as a shell takes it back.
TEST(HistoryLine, TheTimeInUtcAndEveryArgumentAsAShellTakesItBack) {
  struct Case {
    std::vector<std::string> argv;
    std::string command; // after the time and ": "
  };
  const Case cases[] = {
      {{"/usr/bin/seaslab", "-m", "1,2", "-n", "out.nc", "sst.nc"},
       "seaslab -m 1,2 -n out.nc sst.nc"},
      {{"seaslab", "-d", "a b/", "-n", "x y.nc", "sst.nc"}, "seaslab -d 'a b/' -n 'x y.nc' sst.nc"},
      {{"seaslab", "-d", "it's/", "sst.nc"}, "seaslab -d 'it'\\''s/' sst.nc"},
      {{"seaslab", "'", "''"}, "seaslab ''\\''' ''\\'''\\'''"},
      {{"seaslab", "", "-d", ""}, "seaslab '' -d ''"},
      {{"seaslab", "a\tb", "c\nd", "$HOME", "*.nc", "a;b", "\"q\"", "back\\slash", "~x", "!"},
       "seaslab 'a\tb' 'c\nd' '$HOME' '*.nc' 'a;b' '\"q\"' 'back\\slash' '~x' '!'"},
      {{"./bin/my prog", "-v"}, "'my prog' -v"},
      {{"seaslab", "x=1,2:3@4%5+6_7.8/9-0"}, "seaslab x=1,2:3@4%5+6_7.8/9-0"},
  };
  for (const Case &c : cases) {
    std::vector<char *> argv;
    for (const std::string &arg : c.argv)
      argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    const std::time_t before = std::time(nullptr);
    const std::string line = history_line(static_cast<int>(c.argv.size()), argv.data());
    const std::time_t after = std::time(nullptr);
    const size_t colon = line.find(": ");
    ASSERT_NE(colon, std::string::npos) << line;
    EXPECT_EQ(line.substr(colon + 2), c.command);
    // The time, as strftime gives it for a moment of the call.
    bool at_a_moment_of_the_call = false;
    for (std::time_t t = before; t <= after; ++t) {
      std::tm utc{};
      gmtime_r(&t, &utc);
      char text[32];
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
      at_a_moment_of_the_call = at_a_moment_of_the_call || line.substr(0, colon) == text;
    }
    EXPECT_TRUE(at_a_moment_of_the_call) << line;
    // A shell takes the words back to the arguments (the program's name by its last part).
    harness::Result words = harness::run("/bin/sh", {"-c", "printf '%s\\n' " + c.command}, "/");
    std::string expected;
    for (size_t k = 0; k < c.argv.size(); ++k)
      expected += (k == 0 ? c.argv[0].substr(c.argv[0].rfind('/') + 1) : c.argv[k]) + "\n";
    EXPECT_EQ(words.out, expected) << c.command;
  }
}

} // namespace
