// The reader's snapshot in process: which names it refuses as URLs, what the copy the library
// opens holds, and which versions of a file it takes.
#include "input_snapshot.h"

#include "compact_fixture.h"
#include "fatal.h"
#include "file_identity.h"
#include "harness.h"
#include "refusals.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netcdf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The refusal of a snapshot of path with the given plan, or empty when it was made.
std::string refusal(const char *path, const CheckedInput::Plan &plan,
                    const struct stat *expected = nullptr) {
  RefusalsThrow hook;
  try {
    CheckedInput input(path, plan, MemoryImage::of_run(path), expected);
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

// The image holds the compacted header and the planned bytes, zeros elsewhere, also after
// an image of other reads: a byte the library was not meant to read is not there to read.
// The library, handed the image, reads the file's values of the planned read.
TEST(Snapshot, TheImageHoldsTheHeaderAndThePlannedBytesOnly) {
  harness::TempDir dir;
  const std::string path = dir / "sst.nc";
  fixture::CompactFile f = fixture::standard_file(fixture::kOceanPoints, 2);
  fixture::write_compact(path, f);
  const std::string bytes = harness::read_file(path);
  RefusalsThrow hook;
  MemoryImage &image = MemoryImage::of_run(path.c_str());
  const std::uint64_t points = fixture::kOceanPoints;
  // First the last month of anomalies, whose image is the larger one.
  CheckedInput(
      path.c_str(),
      [&](const ClassicHeader &) {
        return std::vector<PlannedRead>{{"lon", {0}, {points}},
                                        {"anom", {1, 11, 0}, {1, 1, points}}};
      },
      image);
  CheckedInput input(
      path.c_str(),
      [&](const ClassicHeader &) {
        return std::vector<PlannedRead>{{"lat", {0}, {points}}};
      },
      image);
  ASSERT_LE(image.size(), bytes.size());
  const std::string copy(reinterpret_cast<const char *>(image.data()), image.size());
  ParsedHeader layout =
      parse_classic_header(std::span(image.data(), static_cast<std::size_t>(image.size())));
  ASSERT_EQ(layout.status, HeaderStatus::complete);
  const ClassicVariable *lat = find_variable(layout.header, "lat");
  ASSERT_NE(lat, nullptr);
  const ClassicVariable *file_lat = find_variable(input.header(), "lat");
  const std::uint64_t h = layout.header.size, length = 2 * points;
  EXPECT_TRUE(copy.substr(lat->begin, length) == bytes.substr(file_lat->begin, length));
  std::string rest = copy.substr(h);
  rest.replace(lat->begin - h, length, std::string(length, '\0'));
  EXPECT_EQ(rest.find_first_not_of('\0'), std::string::npos);

  int ncid = input.open_in_library();
  int lat_id;
  ASSERT_EQ(nc_inq_varid(ncid, "lat", &lat_id), NC_NOERR);
  std::vector<short> values(points);
  ASSERT_EQ(nc_get_var_short(ncid, lat_id, values.data()), NC_NOERR);
  EXPECT_EQ(values, f.lat.values);
  nc_close(ncid);
}

// Image after image of other reads, of other sizes and places, each holds past its header
// no more bytes other than zeros than its own reads bring: whatever the memory under the
// image (pages given back, or zeroed where they cannot be), nothing of an earlier read is
// left to read.
TEST(Snapshot, NoImageHoldsTheBytesOfAnEarlierOne) {
  harness::TempDir dir;
  const std::string path = dir / "sst.nc";
  fixture::write_compact(path, fixture::standard_file(fixture::kOceanPoints, 2));
  RefusalsThrow hook;
  MemoryImage &image = MemoryImage::of_run(path.c_str());
  const std::uint64_t points = fixture::kOceanPoints;
  const std::vector<std::vector<PlannedRead>> plans = {
      {{"lon", {0}, {points}}, {"anom", {1, 11, 0}, {1, 1, points}}},
      {{"lat", {0}, {points}}},
      {{"anom", {0, 3, 0}, {1, 1, points}}},
      {{"lon", {0}, {points}}, {"lat", {0}, {points}}, {"anom", {1, 11, 0}, {1, 1, points}}},
      {{"anom", {1, 0, 0}, {1, 1, points}}},
      {},
  };
  for (std::size_t k = 0; k < plans.size(); ++k) {
    CheckedInput input(
        path.c_str(), [&](const ClassicHeader &) { return plans[k]; }, image);
    ParsedHeader layout =
        parse_classic_header(std::span(image.data(), static_cast<std::size_t>(image.size())));
    ASSERT_EQ(layout.status, HeaderStatus::complete) << k;
    const std::uint8_t *rest = image.data() + layout.header.size;
    const std::uint64_t others = static_cast<std::uint64_t>(
        std::count_if(rest, image.data() + image.size(), [](std::uint8_t b) { return b != 0; }));
    EXPECT_LE(others, plans[k].size() * points * sizeof(short)) << "image " << k;
  }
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

// The times a version holds are the file's own: the modification time as set, the change
// time as the clock stood when it was set.
TEST(Snapshot, AVersionHoldsTheFilesTimes) {
  harness::TempDir dir;
  const std::string path = dir / "sst.nc";
  fixture::write_compact(path, fixture::standard_file());
  const struct timespec set[2] = {{1000000000, 123456789}, {1000000000, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), set, 0), 0);
  const std::time_t clock = std::time(nullptr);
  struct stat s;
  ASSERT_EQ(stat(path.c_str(), &s), 0);
  EXPECT_EQ(modified_time(s).tv_sec, 1000000000);
  EXPECT_EQ(modified_time(s).tv_nsec, 987654321);
  EXPECT_NEAR(static_cast<double>(changed_time(s).tv_sec), static_cast<double>(clock), 5.0);
}

// Each part of a version tells it from another: on a file system of coarse time stamps a
// write within the same tick changes the size alone.
TEST(Snapshot, EveryPartOfAVersionCounts) {
  harness::TempDir dir;
  const std::string path = dir / "sst.nc";
  fixture::write_compact(path, fixture::standard_file());
  struct stat first;
  ASSERT_EQ(stat(path.c_str(), &first), 0);
  const std::pair<const char *, void (*)(struct stat &)> changes[] = {
      {"size", [](struct stat &s) { s.st_size += 1; }},
      {"modification seconds", [](struct stat &s) { modified_time(s).tv_sec += 1; }},
      {"modification nanoseconds", [](struct stat &s) { modified_time(s).tv_nsec ^= 1; }},
      {"change seconds", [](struct stat &s) { changed_time(s).tv_sec += 1; }},
      {"change nanoseconds", [](struct stat &s) { changed_time(s).tv_nsec ^= 1; }},
      {"inode", [](struct stat &s) { s.st_ino += 1; }},
      {"device", [](struct stat &s) { s.st_dev += 1; }},
  };
  EXPECT_TRUE(same_version(first, first));
  for (auto [what, change] : changes) {
    struct stat other = first;
    change(other);
    EXPECT_FALSE(same_version(first, other)) << what;
    EXPECT_EQ(refusal(path.c_str(), no_reads, &other),
              "get_osma: " + path + ": changed while it was read")
        << what;
  }
}

// A write to the file after it was looked at and before its data are copied is seen after
// the copy, whether it changes the size or only the time stamps. The plan, which the check
// calls between the two, makes the write.
TEST(Snapshot, AWriteBetweenTheLookAndTheCopyIsRefused) {
  harness::TempDir dir;
  const std::string path = dir / "sst.nc";
  const std::uint64_t points = fixture::kOceanPoints;
  for (bool append : {false, true}) {
    fixture::write_compact(path, fixture::standard_file());
    // Time stamps of long ago: a write now moves them, whatever the clock's tick.
    const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    const std::string bytes = harness::read_file(path);
    auto write_meanwhile = [&](const ClassicHeader &h) {
      int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
      EXPECT_GE(fd, 0);
      // The same byte over the last of "lat", or one more at the end.
      const ClassicVariable *lat = find_variable(h, "lat");
      off_t at = append ? static_cast<off_t>(bytes.size())
                        : static_cast<off_t>(lat->begin + 2 * points - 1);
      char byte = append ? '\0' : bytes[static_cast<std::size_t>(at)];
      EXPECT_EQ(pwrite(fd, &byte, 1, at), 1);
      close(fd);
      return std::vector<PlannedRead>{{"lat", {0}, {points}}};
    };
    EXPECT_EQ(refusal(path.c_str(), write_meanwhile),
              "get_osma: " + path + ": changed while it was read")
        << (append ? "appended" : "rewritten in place");
  }
}

} // namespace

namespace {

// Reads the whole of the 1-D short record variable `name` through the library.
std::vector<short> library_values(int ncid, const char *name, std::size_t records) {
  int id;
  std::vector<short> values(records, -1);
  EXPECT_EQ(nc_inq_varid(ncid, name, &id), NC_NOERR) << name;
  const std::size_t start = 0;
  EXPECT_EQ(nc_get_vara_short(ncid, id, &start, &records, values.data()), NC_NOERR) << name;
  return values;
}

// A read over many records touches one slice per record, each at its own place in the
// file's record and in the image's, whose records are shorter where a variable stands in by
// one byte. The library, handed the image, reads what it reads from the file: the records of
// "lon" and "lat" interleaved with a wider variable, or with a gap the header leaves between
// them (the library steps records by the sum of the sizes, not by where they begin).
TEST(Snapshot, AReadOverManyRecordsTakesEachRecordsSlice) {
  struct Case {
    const char *what;
    nc_type between;   // a record variable between "lon" and "lat", or NC_NAT
    std::size_t width; // its values a record
    std::uint64_t gap; // bytes added to where "lat" begins
    std::size_t records;
  };
  // Records of over 1 MiB, and more records than a read of 1 MiB holds, are read otherwise.
  const Case cases[] = {
      {"adjacent", NC_NAT, 1, 0, 7},
      {"a double between", NC_DOUBLE, 1, 0, 7},
      {"a byte between", NC_BYTE, 1, 0, 7},
      {"a gap before lat", NC_NAT, 1, 4, 7},
      {"a double and a gap", NC_DOUBLE, 1, 8, 7},
      {"records of over 1 MiB", NC_DOUBLE, 140000, 0, 5},
      {"more records than a block", NC_DOUBLE, 1, 4, 70001},
  };
  for (const Case &c : cases) {
    const std::size_t records = c.records;
    harness::TempDir dir;
    const std::string path = dir / "rec.nc";
    int ncid, rec, lon, lat, mid, dims[2];
    ASSERT_EQ(nc_create(path.c_str(), NC_CLOBBER, &ncid), NC_NOERR);
    ASSERT_EQ(nc_def_dim(ncid, "rec", NC_UNLIMITED, &rec), NC_NOERR);
    dims[0] = rec;
    ASSERT_EQ(nc_def_dim(ncid, "width", c.width, &dims[1]), NC_NOERR);
    ASSERT_EQ(nc_def_var(ncid, "lon", NC_SHORT, 1, &rec, &lon), NC_NOERR);
    if (c.between != NC_NAT) {
      ASSERT_EQ(nc_def_var(ncid, "mid", c.between, 2, dims, &mid), NC_NOERR);
    }
    ASSERT_EQ(nc_def_var(ncid, "lat", NC_SHORT, 1, &rec, &lat), NC_NOERR);
    ASSERT_EQ(nc_enddef(ncid), NC_NOERR);
    std::vector<short> lons(records + 2), lats(records + 2);
    for (std::size_t r = 0; r < lons.size(); ++r) {
      lons[r] = static_cast<short>(100 + r);
      lats[r] = static_cast<short>(-200 - static_cast<int>(r));
    }
    const std::size_t start = 0, count = lons.size();
    ASSERT_EQ(nc_put_vara_short(ncid, lon, &start, &count, lons.data()), NC_NOERR);
    ASSERT_EQ(nc_put_vara_short(ncid, lat, &start, &count, lats.data()), NC_NOERR);
    ASSERT_EQ(nc_close(ncid), NC_NOERR);
    if (c.gap > 0) {
      std::string bytes = harness::read_file(path);
      ParsedHeader parsed = parse_classic_header(
          std::span(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()));
      ASSERT_EQ(parsed.status, HeaderStatus::complete);
      const ClassicVariable *v = find_variable(parsed.header, "lat");
      const std::uint64_t begin = v->begin + c.gap;
      for (int k = 0; k < 4; ++k)
        bytes[v->begin_at + k] = static_cast<char>(begin >> (8 * (3 - k)));
      int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
      close(fd);
    }
    ASSERT_EQ(nc_open(path.c_str(), NC_NOWRITE, &ncid), NC_NOERR) << c.what;
    const std::vector<short> file_lon = library_values(ncid, "lon", records);
    const std::vector<short> file_lat = library_values(ncid, "lat", records);
    nc_close(ncid);

    RefusalsThrow hook;
    try {
      CheckedInput input(
          path.c_str(),
          [&](const ClassicHeader &) {
            return std::vector<PlannedRead>{{"lon", {0}, {records}}, {"lat", {0}, {records}}};
          },
          MemoryImage::of_run(path.c_str()));
      ncid = input.open_in_library();
    } catch (const Refused &r) {
      ADD_FAILURE() << c.what << ": " << r.message;
      continue;
    }
    EXPECT_EQ(library_values(ncid, "lon", records), file_lon) << c.what;
    EXPECT_EQ(library_values(ncid, "lat", records), file_lat) << c.what;
    nc_close(ncid);
  }
}

} // namespace
