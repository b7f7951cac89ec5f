// The reader in process: its refusals end a call without leaking what the call held.
#include "compact_fixture.h"
#include "harness.h"
#include "seaslab.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace {

struct Refused {
  std::string message;
};

[[noreturn]] void throw_refusal(int, std::string_view message) {
  throw Refused{std::string(message)};
}

// Sets the fatal hook for the length of a test.
struct RefusalsThrow {
  RefusalsThrow() { set_fatal_hook(throw_refusal); }
  ~RefusalsThrow() { set_fatal_hook(nullptr); }
};

long open_descriptors() {
  long count = 0;
  for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

TEST(Reader, TenThousandRefusalsLeaveTheDescriptorsAsTheyWere) {
  harness::TempDir dir;
  std::string path = dir / "cut.nc";
  fixture::write_compact(path, fixture::standard_file());
  ASSERT_EQ(truncate(path.c_str(), 100000), 0);
  RefusalsThrow hook;
  FieldGrid grid;
  ASSERT_TRUE(grid.allocate());
  // The first call makes the run's memory file, which stays.
  try {
    get_osma(1, 0, path.c_str(), grid, kUnixHost);
  } catch (const Refused &) {
  }
  long before = open_descriptors();
  int refused = 0;
  for (int k = 0; k < 10000; ++k) {
    try {
      get_osma(1, 0, path.c_str(), grid, kUnixHost);
    } catch (const Refused &r) {
      refused += r.message.rfind("get_osma: " + path + ": truncated file: ", 0) == 0;
    }
  }
  EXPECT_EQ(refused, 10000);
  EXPECT_EQ(open_descriptors(), before);
}

} // namespace
