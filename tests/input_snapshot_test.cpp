// The reader's snapshot in process: which names it refuses as URLs, what the copy the library
// opens holds, and which versions of a file it takes.
#include "input_snapshot.h"

#include "compact_fixture.h"
#include "fatal.h"
#include "harness.h"
#include "refusals.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The refusal of a snapshot of path with the given plan, or empty when it was made.
std::string refusal(const char *path, const CheckedInput::Plan &plan,
                    const struct stat *expected = nullptr) {
  RefusalsThrow hook;
  try {
    CheckedInput input(path, plan, MemoryFile::of_run(path), expected);
  } catch (const Refused &r) {
    return r.message;
  }
  return "";
}

std::vector<PlannedRead> no_reads(const ClassicHeader &) { return {}; }

// netCDF-C takes "[" first, or a scheme (a letter, then letters, digits, "+", "-", ".") and
// "://", for a URL.
TEST(Snapshot, NamesTheLibraryReadsAsURLs) {
  const std::pair<const char *, bool> cases[] = {
      {"[mode=nczarr]sst.nc", true},
      {"http://host/sst.nc", true},
      {"file:///sst.nc", true},
      {"s3+x.y-z://b/k", true},
      {"A1://x", true},
      {"sst.nc", false},
      {"./http://x", false},
      {"1http://x", false},
      {"", false},
      {"http:/x", false},
      {"ht tp://x", false},
      {"data/[x]", false},
  };
  for (auto [name, url] : cases)
    EXPECT_EQ(names_a_url(name), url) << name;
  EXPECT_EQ(refusal("http://host/sst.nc", no_reads),
            "get_osma: http://host/sst.nc: not a local file (the netCDF library would read the "
            "name as a URL)");
}

// The copy has the input's size and holds its header and the planned reads' bytes, zeros
// elsewhere: a byte the library was not meant to read is not there to read.
TEST(Snapshot, TheCopyHoldsTheHeaderAndThePlannedBytesOnly) {
  harness::TempDir dir;
  const std::string path = dir / "sst.nc";
  fixture::write_compact(path, fixture::standard_file());
  const std::string bytes = harness::read_file(path);
  RefusalsThrow hook;
  MemoryFile &memory = MemoryFile::of_run(path.c_str());
  const std::uint64_t points = fixture::kOceanPoints;
  CheckedInput input(
      path.c_str(),
      [&](const ClassicHeader &) {
        return std::vector<PlannedRead>{{"lat", {0}, {points}}};
      },
      memory);
  const ClassicVariable *lat = find_variable(input.header(), "lat");
  ASSERT_NE(lat, nullptr);
  const std::uint64_t lat_end = lat->begin + 2 * points;
  std::string copy(bytes.size() + 1, '\x55');
  ASSERT_EQ(pread(memory.fd(), copy.data(), copy.size(), 0), static_cast<ssize_t>(bytes.size()));
  copy.resize(bytes.size());
  std::string want(bytes.size(), '\0');
  want.replace(0, input.header().size, bytes.substr(0, input.header().size));
  want.replace(lat->begin, lat_end - lat->begin, bytes.substr(lat->begin, lat_end - lat->begin));
  EXPECT_TRUE(copy == want);
}

// /proc/self/fd/N of the reader's own memory file names no file of the user's (in the
// shell that started the run, N was not open): it is what it would be without that file.
TEST(Snapshot, TheMemoryFileNamedAsAnInputIsNoSuchFile) {
  harness::TempDir dir;
  const std::string path = dir / "sst.nc";
  fixture::write_compact(path, fixture::standard_file());
  EXPECT_EQ(refusal(path.c_str(), no_reads), "");
  const std::string own = "/proc/self/fd/" + std::to_string(MemoryFile::of_run("").fd());
  EXPECT_EQ(refusal(own.c_str(), no_reads),
            "ncopen: filename \"" + own + "\": " + std::strerror(ENOENT));
}

// A version of the file other than the one expected is refused, however little changed: the
// same bytes written back over it are another version.
TEST(Snapshot, OnlyTheExpectedVersionIsTaken) {
  harness::TempDir dir;
  const std::string path = dir / "sst.nc";
  fixture::write_compact(path, fixture::standard_file());
  struct stat first;
  ASSERT_EQ(stat(path.c_str(), &first), 0);
  EXPECT_EQ(refusal(path.c_str(), no_reads, &first), "");
  const std::string bytes = harness::read_file(path);
  struct stat now;
  // The change time moves at the next tick of the file system's clock.
  for (int tries = 0; tries < 1000; ++tries) {
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    close(fd);
    ASSERT_EQ(stat(path.c_str(), &now), 0);
    if (!same_version(now, first))
      break;
    usleep(1000);
  }
  ASSERT_FALSE(same_version(now, first));
  EXPECT_EQ(refusal(path.c_str(), no_reads, &first),
            "get_osma: " + path + ": changed while it was read");
  EXPECT_EQ(refusal(path.c_str(), no_reads, &now), "");
}

} // namespace
