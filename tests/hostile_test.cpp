// Inputs that are not readable compact files: one clear line, the right status, no damage.
#include "e2e.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

using e2e::Workspace;
using fixture::CompactFile;

namespace {

using Maker = std::function<void(const Workspace &)>;

// A standard file with anomalies for two years, changed by edit.
Maker compact(std::function<void(CompactFile &)> edit, int points = fixture::kOceanPoints) {
  return [=](const Workspace &ws) {
    CompactFile f = fixture::standard_file(points, 2);
    edit(f);
    ws.write("in.nc", f);
  };
}

Maker bytes(std::string content) {
  return [=](const Workspace &ws) {
    std::FILE *f = std::fopen((ws / "in.nc").c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  };
}

// A well-formed file cut to its first `keep` bytes, or to its size less `drop`.
Maker truncated(std::function<void(CompactFile &)> edit, long keep, long drop = 0) {
  return [=](const Workspace &ws) {
    compact(edit)(ws);
    std::string whole = ws.text("in.nc");
    long size = keep > 0 ? keep : static_cast<long>(whole.size()) - drop;
    ASSERT_EQ(truncate((ws / "in.nc").c_str(), size), 0);
  };
}

void nothing(CompactFile &) {}

// Bytes in the big-endian fields of a classic header.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
std::string cdf_name(const std::string &name) {
  return be32(static_cast<std::uint32_t>(name.size())) + name +
         std::string((4 - name.size() % 4) % 4, '\0');
}

// A CDF-1 file: one record dimension, a record variable "clm", and a second record variable
// whose other dimension id lies far beyond the one dimension there is.
std::string cdf1_with_wild_dimension_id() {
  const std::string absent = be32(0) + be32(0);
  std::string header = "CDF\x01" + be32(1);
  header += be32(0x0A) + be32(1) + cdf_name("t") + be32(0); // t = UNLIMITED
  header += absent;                                         // no global attributes
  header += be32(0x0B) + be32(2);
  header += cdf_name("clm") + be32(1) + be32(0) + absent + be32(3) + be32(4) + be32(136);
  header +=
      cdf_name("b") + be32(2) + be32(0) + be32(100000000) + absent + be32(3) + be32(4) + be32(140);
  return header + std::string(136 - header.size(), '\0');
}

// A file kept among the fuzzer's finds.
Maker found(const std::string &name) {
  return [=](const Workspace &ws) {
    bytes(harness::read_file(std::string(FUZZ_DIR) + "/" + name))(ws);
  };
}

// The 8 bytes that make the library open a file as HDF5.
const std::string kHdf5Signature("\x89HDF\r\n\x1a\n", 8);

// Overwrites bytes of in.nc at offset.
Maker patched(Maker make, long offset, std::string with) {
  return [=](const Workspace &ws) {
    make(ws);
    std::FILE *f = std::fopen((ws / "in.nc").c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, offset, SEEK_SET);
    std::fwrite(with.data(), 1, with.size(), f);
    std::fclose(f);
  };
}

// Where a refusal comes: before any output is touched, or in the reader once the
// descriptor is written.
enum class Stage { before_outputs, while_reading };

struct Hostile {
  std::string what;
  Maker make;
  std::vector<std::string> options;
  int status;
  std::string err; // whole stderr, or its start when it ends in "..."
  Stage stage = Stage::while_reading;
  std::vector<std::string> operands = {"in.nc"};
};

// The regular files of the workspace, in every directory, and their contents.
std::map<std::string, std::string> contents(const Workspace &ws) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> files;
  for (const auto &entry : fs::recursive_directory_iterator(ws.dir.path()))
    if (entry.is_regular_file() && !entry.is_symlink())
      files[fs::relative(entry.path(), ws.dir.path()).string()] =
          ws.text(fs::relative(entry.path(), ws.dir.path()).string());
  return files;
}

class HostileInput : public testing::TestWithParam<Hostile> {};

TEST_P(HostileInput, EndsWithOneClearLine) {
  const Hostile &c = GetParam();
  Workspace ws;
  try {
    c.make(ws);
  } catch (const fixture::FormatNotBuilt &e) {
    GTEST_SKIP() << c.what << ": " << e.what();
  }
  auto before = contents(ws);
  std::vector<std::string> args = c.options;
  args.insert(args.end(), c.operands.begin(), c.operands.end());
  auto r = ws.run(args);
  EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
  if (c.err.size() > 3 && c.err.compare(c.err.size() - 3, 3, "...") == 0) {
    std::string start = c.err.substr(0, c.err.size() - 3);
    EXPECT_EQ(r.err.substr(0, start.size()), start) << c.what;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  } else {
    EXPECT_EQ(r.err, c.err) << c.what;
  }
  // Every file that was there is untouched.
  auto after = contents(ws);
  for (const auto &[name, content] : before)
    EXPECT_TRUE(after.count(name) && after[name] == content) << c.what << ": " << name;
  if (c.stage == Stage::before_outputs) {
    EXPECT_EQ(after.size(), before.size()) << c.what << ": an output was left behind";
  } else {
    // The descriptor is whole; no field was written.
    EXPECT_NE(ws.text("osma.ctl").find("ENDVARS\n"), std::string::npos) << c.what;
    EXPECT_EQ(ws.text("osma.dat"), "") << c.what;
  }
}

// The stored name "clm" (length 3, one byte of padding) given a length of 4: "clm\\0",
// which the library still finds as "clm".
Maker clm_name_with_nul(Maker make) {
  return [=](const Workspace &ws) {
    make(ws);
    std::string bytes = ws.text("in.nc");
    size_t at = bytes.find(be32(3) + std::string("clm\0", 4));
    ASSERT_NE(at, std::string::npos);
    patched([](const Workspace &) {}, static_cast<long>(at), be32(4))(ws);
  };
}

// Links and other names for files, made beside a standard in.nc.
Maker with_links(std::function<void(const Workspace &)> links) {
  return [=](const Workspace &ws) {
    compact(nothing)(ws);
    links(ws);
  };
}

void months_as_records(CompactFile &f) {
  f.months_unlimited = true;
  f.anom.present = false;
}

void no_anomalies(CompactFile &f) { f.anom.present = false; }

const std::string kTruncated = "get_osma: in.nc: truncated file: ...";
const std::string kNotClassic =
    "get_osma: in.nc: not a classic netCDF file (nccopy -k classic converts it)\n";
const std::string kBlank =
    "seaslab: file name begins with a blank or a control character: \" in.nc\"\n";
const std::string kCorrupt = "get_osma: in.nc: corrupt or truncated netCDF header\n";
// The library's own lines: the routine and what it was given are ours to rely on, the words
// after them change between netCDF versions.
const std::string kLibraryOpen = "ncopen: filename \"in.nc\": ...";
const std::string kNotFound = "ncvarid: ...";
const std::string kNoAttribute = "ncattget: ...";
const std::string kReadPastEnd = "ncvarget: ...";

std::string not_short(const char *var, int rank) {
  return "get_osma: in.nc: variable \"" + std::string(var) + "\" is not a " + std::to_string(rank) +
         "-dimensional short\n";
}

std::string not_float(const char *attribute) {
  return "get_osma: in.nc: attribute \"" + std::string(attribute) + "\" is not one float\n";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Files, HostileInput,
    testing::Values(
        // Not netCDF, or not whole.
        Hostile{"text", bytes("hello, world\n"), {}, 3, kLibraryOpen},
        Hostile{"empty", bytes(""), {}, 3, kLibraryOpen},
        Hostile{"magic only", bytes("CDF\x01"), {}, 1, kCorrupt},
        Hostile{"cut in the header", truncated(nothing, 100), {}, 1, kCorrupt},
        // 13 bytes whose counts would make the library allocate gigabytes.
        Hostile{"absurd counts", bytes(std::string("CDF\x01\0\0_\0\0\0\0\x0aP", 13)), {}, 1,
                kCorrupt},
        Hostile{"unknown version", bytes(std::string("CDF\x03\0\0\0\0\0\0\0\0", 12)), {}, 3,
                kLibraryOpen},
        Hostile{"cut in the data", truncated(nothing, 1000000), {}, 1, kTruncated},
        Hostile{"last byte missing", truncated(nothing, 0, 1), {"-y", "46,46"}, 1,
                "get_osma: in.nc: truncated file: 3204807 bytes, variable \"anom\" needs "
                "3204808\n"},
        Hostile{"cut CDF-2", truncated([](CompactFile &f) { f.format = NC_64BIT_OFFSET; }, 0, 4),
                {"-y", "45,45"}, 1, kTruncated},
        Hostile{"cut CDF-5", truncated([](CompactFile &f) { f.format = NC_64BIT_DATA; }, 0, 4),
                {"-y", "45,45"}, 1, kTruncated},
        Hostile{"cut record variable",
                truncated([](CompactFile &f) { f.months_unlimited = true; f.anom.present = false; },
                          0, 2),
                {}, 1, kTruncated},
        // What the check must see as the library does.
        Hostile{"dimension id far out of range", bytes(cdf1_with_wild_dimension_id()), {}, 1,
                kCorrupt},
        Hostile{"streaming record count", patched(compact(months_as_records), 4, be32(0xFFFFFFFF)),
                {}, 1, kTruncated},
        Hostile{"name with a trailing NUL", clm_name_with_nul(truncated(no_anomalies, 0, 4)), {}, 1,
                kTruncated},
        // Files that kill or hang the library itself never reach it.
        Hostile{"type 12 (SIGFPE in ncopen)", found("library/sigfpe-type12.nc"), {}, 1, kCorrupt},
        Hostile{"corrupt HDF5 heap (endless loop)", found("library/hang-hdf5.nc"), {}, 1,
                kNotClassic},
        // netCDF-4 is HDF5, with storage in other files: never handed to the library.
        Hostile{"netCDF-4", compact([](CompactFile &f) { f.format = NC_NETCDF4; }), {}, 1,
                kNotClassic},
        Hostile{"cut netCDF-4", truncated([](CompactFile &f) { f.format = NC_NETCDF4; }, 0, 4000),
                {}, 1, kNotClassic},
        Hostile{"HDF5 after a user block", bytes(std::string(512, '\0') + kHdf5Signature), {}, 1,
                kNotClassic},
        Hostile{"HDF5 signature at 2048",
                bytes(std::string(2048, 'x') + kHdf5Signature + std::string(100, 'x')), {}, 1,
                kNotClassic},
        Hostile{"HDF5 signature where the library does not look",
                bytes(std::string(1000, 'x') + kHdf5Signature + std::string(100, 'x')), {}, 3,
                kLibraryOpen},
        // Names the library would read as another file.
        Hostile{"leading blank", compact(nothing), {}, 1, kBlank, Stage::before_outputs,
                {" in.nc"}},
        Hostile{"leading blank naming an output", compact(nothing), {"-o", "in.nc", "-c", "k.ctl"},
                1, kBlank, Stage::before_outputs, {" in.nc"}},
        Hostile{"newline in a file name", compact(nothing), {}, 1,
                "seaslab: file name holds a control character: \"in\\x0a.nc\"\n",
                Stage::before_outputs, {"in\n.nc"}},
        // Outputs that are other names of each other or of an input.
        Hostile{"outputs through a directory link",
                with_links([](const Workspace &ws) {
                  ASSERT_EQ(mkdir((ws / "real").c_str(), 0755), 0);
                  ASSERT_EQ(symlink("real", (ws / "L").c_str()), 0);
                }),
                {"-o", "L/x.dat", "-c", "real/x.dat"}, 1,
                "seaslab: the data file and the control file are the same file: L/x.dat\n",
                Stage::before_outputs},
        Hostile{"descriptor a dangling link to the data file",
                with_links([](const Workspace &ws) {
                  ASSERT_EQ(symlink("x.dat", (ws / "x.ctl").c_str()), 0);
                }),
                {"-o", "x.dat", "-c", "x.ctl"}, 1,
                "seaslab: the data file and the control file are the same file: x.dat\n",
                Stage::before_outputs},
        Hostile{"data file a hard link to the input",
                with_links([](const Workspace &ws) {
                  ASSERT_EQ(link((ws / "in.nc").c_str(), (ws / "out.dat").c_str()), 0);
                }),
                {"-o", "out.dat"}, 1, "seaslab: output file out.dat is also an input file\n",
                Stage::before_outputs},
        Hostile{"descriptor a link to the input",
                with_links([](const Workspace &ws) {
                  ASSERT_EQ(symlink("in.nc", (ws / "alias.ctl").c_str()), 0);
                }),
                {"-c", "alias.ctl"}, 1, "seaslab: output file alias.ctl is also an input file\n",
                Stage::before_outputs},
        // Variables missing.
        Hostile{"no lon", compact([](CompactFile &f) { f.lon.present = false; }), {}, 3, kNotFound},
        Hostile{"no lat", compact([](CompactFile &f) { f.lat.present = false; }), {}, 3, kNotFound},
        Hostile{"no clm", compact([](CompactFile &f) { f.clm.present = false; }), {}, 3, kNotFound},
        Hostile{"no anom", compact([](CompactFile &f) { f.anom.present = false; }),
                {"-y", "45,45"}, 3, kNotFound},
        // Attributes missing.
        Hostile{"no scale_factor", compact([](CompactFile &f) { f.clm.has_scale = false; }), {}, 3,
                kNoAttribute},
        Hostile{"no add_offset", compact([](CompactFile &f) { f.anom.has_offset = false; }),
                {"-y", "45,45"}, 3, kNoAttribute},
        // Variables of another type or rank.
        Hostile{"lon int", compact([](CompactFile &f) { f.lon.type = NC_INT; }), {}, 1,
                not_short("lon", 1)},
        Hostile{"lat float", compact([](CompactFile &f) { f.lat.type = NC_FLOAT; }), {}, 1,
                not_short("lat", 1)},
        Hostile{"lon double", compact([](CompactFile &f) { f.lon.type = NC_DOUBLE; }), {}, 1,
                not_short("lon", 1)},
        Hostile{"clm int", compact([](CompactFile &f) { f.clm.type = NC_INT; }), {}, 1,
                not_short("clm", 2)},
        Hostile{"anom double", compact([](CompactFile &f) { f.anom.type = NC_DOUBLE; }),
                {"-y", "45,45"}, 1, not_short("anom", 3)},
        Hostile{"lon 2-D", compact([](CompactFile &f) { f.lon.extra_rank = 1; }), {}, 1,
                not_short("lon", 1)},
        Hostile{"clm 1-D", compact([](CompactFile &f) { f.clm.drop_leading_dim = true; }), {}, 1,
                not_short("clm", 2)},
        Hostile{"clm 3-D", compact([](CompactFile &f) { f.clm.extra_rank = 1; }), {}, 1,
                not_short("clm", 2)},
        Hostile{"anom 2-D", compact([](CompactFile &f) { f.anom.drop_leading_dim = true; }),
                {"-y", "45,45"}, 1, not_short("anom", 3)},
        Hostile{"anom 4-D", compact([](CompactFile &f) { f.anom.extra_rank = 1; }),
                {"-y", "45,45"}, 1, not_short("anom", 3)},
        // Attributes of another type or length.
        Hostile{"scale double", compact([](CompactFile &f) { f.clm.scale_type = NC_DOUBLE; }), {},
                1, not_float("clm:scale_factor")},
        Hostile{"offset short", compact([](CompactFile &f) { f.clm.offset_type = NC_SHORT; }), {},
                1, not_float("clm:add_offset")},
        Hostile{"scale of two", compact([](CompactFile &f) { f.anom.scale_length = 2; }),
                {"-y", "45,45"}, 1, not_float("anom:scale_factor")},
        Hostile{"offset of none", compact([](CompactFile &f) { f.clm.offset_length = 0; }), {}, 1,
                not_float("clm:add_offset")},
        // Dimensions too short for the run.
        Hostile{"42163 points", compact(nothing, fixture::kOceanPoints - 1), {}, 3, kReadPastEnd},
        Hostile{"3 months", compact([](CompactFile &f) { f.months = 3; }), {"-m", "4,4"}, 3,
                kReadPastEnd},
        Hostile{"2 years", compact(nothing), {"-y", "47,47"}, 3, kReadPastEnd}));
// clang-format on

// Things that are not files at all are refused before the library sees them:
// it would block forever on a FIFO.
TEST(HostileInput, NotARegularFileIsRefusedBeforeTheLibrary) {
  Workspace ws;
  ASSERT_EQ(mkdir((ws / "dir.nc").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((ws / "fifo.nc").c_str(), 0644), 0);
  for (std::string name : {"dir.nc", "fifo.nc", "/dev/zero", "/dev/null"}) {
    auto r = ws.run({name});
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.err, "get_osma: " + name + ": not a regular file\n");
  }
}

// What the fuzzer found: each ends with one line and an exit status, never a signal.
TEST(HostileInput, FuzzerFindingsEndCleanly) {
  int seen = 0;
  for (const std::string &name : harness::list_dir(FUZZ_DIR)) {
    if (name.size() < 3 || name.substr(name.size() - 3) != ".nc")
      continue;
    ++seen;
    Workspace ws;
    auto r = ws.run({std::string(FUZZ_DIR) + "/" + name});
    EXPECT_TRUE(r.status == 1 || r.status == 3) << name << ": " << r.status;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << name << ": " << r.err;
  }
  EXPECT_GT(seen, 0);
}

} // namespace

namespace {

// A whole file and a cut one are renamed into place in turn while runs read that path: a run
// converts the whole file exactly, or refuses with one line; it never converts a file that
// was not checked (the cut one reads as zeros past its end).
TEST(HostileInput, AFileReplacedDuringARunIsNeverReadUnchecked) {
  Workspace ws;
  CompactFile f = fixture::standard_file();
  ws.write("whole.nc", f);
  ws.write("cut.nc", f);
  ASSERT_EQ(truncate((ws / "cut.nc").c_str(), 4096), 0); // its header, none of its data
  std::vector<float> twelve;
  for (int month = 1; month <= 12; ++month)
    e2e::append(twelve, e2e::expected_grid(f, month, 0));
  // Names made before the thread starts: it must not allocate while runs fork.
  const std::string whole = ws / "whole.nc", cut = ws / "cut.nc", next = ws / "next.nc",
                    in = ws / "in.nc";
  ASSERT_EQ(link(whole.c_str(), in.c_str()), 0);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (long k = 1; !stop; ++k) {
      // Each step may fail when the other side of the race got there first: no matter.
      (void)!link(k % 2 ? cut.c_str() : whole.c_str(), next.c_str());
      rename(next.c_str(), in.c_str());
      unlink(next.c_str()); // left there when in.nc was already that file
    }
  });
  int converted = 0;
  for (int run = 0; run < 100; ++run) {
    auto r = ws.run({"in.nc"});
    std::vector<float> written = ws.floats();
    std::vector<float> prefix(twelve.begin(),
                              twelve.begin() + std::min(written.size(), twelve.size()));
    EXPECT_TRUE(e2e::same_bits(written, prefix)) << "run " << run << ": " << r.err;
    if (r.status == 0) {
      ++converted;
      EXPECT_EQ(written.size(), twelve.size());
    } else {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(r.err.rfind("get_osma: in.nc: ", 0), 0u) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
  }
  stop = true;
  swapper.join();
  RecordProperty("converted", converted);
}

} // namespace
