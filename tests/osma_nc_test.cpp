// The reader in process: its refusals end a call without leaking what the call held.
#include "compact_fixture.h"
#include "fatal.h"
#include "harness.h"
#include "osma_nc.h"
#include "refusals.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace {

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
  // The first call starts the library and makes the run's memory image, which stay.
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

// The probe reads the last field of every input before any output; the conversion opens the
// name again for every field. A name that leads to another file by then (a new version moved
// into place) is refused, not converted into a data file of two files' fields.
TEST(Reader, AnInputReplacedAfterTheProbeIsRefused) {
  struct Case {
    const char *what;
    bool replace;
    std::string refusal; // empty: the field is read
  };
  harness::TempDir dir;
  const std::string path = dir / "sst.nc", next = dir / "next.nc";
  for (const Case &c :
       {Case{"untouched", false, ""},
        Case{"replaced", true, "get_osma: " + path + ": changed while it was read"}}) {
    fixture::write_compact(path, fixture::standard_file());
    RefusalsThrow hook;
    Probe probe = probe_osma(window_of(RunParameters{}), false, path.c_str());
    if (c.replace) {
      fixture::CompactFile other = fixture::standard_file();
      other.clm.scale = 0.5f;
      fixture::write_compact(next, other);
      ASSERT_EQ(std::rename(next.c_str(), path.c_str()), 0);
    }
    FieldGrid grid;
    ASSERT_TRUE(grid.allocate());
    std::string message;
    try {
      get_osma(1, 0, path.c_str(), grid, kUnixHost, &probe);
    } catch (const Refused &r) {
      message = r.message;
    }
    EXPECT_EQ(message, c.refusal) << c.what;
  }
}

// The scatter tests a chunk's bounds once, then places its points without a test: one point
// past a single bound, anywhere in a chunk of good ones, must send the chunk down the tested
// path (under ASan a missed bound is a write outside the grid).
TEST(Reader, OnePointOutOfTheGridIsSkippedWhereverItStands) {
  struct Bad {
    const char *what;
    bool latitude; // else longitude
    short value;
  };
  const std::vector<Bad> bounds = {{"lat 0", true, 0},      {"lat 181", true, 181},
                                   {"lat -1", true, -1},    {"lon 0", false, 0},
                                   {"lon 361", false, 361}, {"lon -32768", false, -32768}};
  // The first point of a chunk, one inside a group of eight, the last of the groups and the
  // last of the chunk (10541 = 1317 * 8 + 5), in the second and the last chunk.
  const std::vector<int> positions = {kChunkPoints, kChunkPoints + 8 * 600 + 3,
                                      2 * kChunkPoints - 6, 2 * kChunkPoints - 1, kOceanPoints - 1};
  harness::TempDir dir;
  FieldGrid grid;
  ASSERT_TRUE(grid.allocate());
  for (const Bad &bad : bounds)
    for (int at : positions) {
      fixture::CompactFile f = fixture::standard_file();
      (bad.latitude ? f.lat.values : f.lon.values)[at] = bad.value;
      std::string path = dir / "in.nc";
      fixture::write_compact(path, f);
      get_osma(2, 0, path.c_str(), grid, kUnixHost);
      int wrong = 0;
      std::vector<float> expected(kRows * kCols, kMissing);
      for (int k = 0; k < kOceanPoints; ++k) {
        int lon = f.lon.values[k], lat = f.lat.values[k];
        if (lon < 1 || lon > kCols || lat < 1 || lat > kRows)
          continue;
        volatile float product = static_cast<float>(f.clm.values[kOceanPoints + k]) * f.clm.scale;
        expected[(lat - 1) * kCols + (lon - 1)] = product + f.clm.offset;
      }
      for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kCols; ++c)
          wrong += std::bit_cast<std::uint32_t>(grid[r][c]) !=
                   std::bit_cast<std::uint32_t>(expected[r * kCols + c]);
      EXPECT_EQ(wrong, 0) << bad.what << " at point " << at;
    }
}

} // namespace
