// Inputs that are not readable compact files: one clear line, the right status, no damage.
#include "e2e.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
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

// Where a refusal comes: before any output is touched, or in the reader once the run writes
// its temporaries; either way no output is left.
enum class Stage { before_outputs, while_reading };

struct Hostile {
  std::string what;
  Maker make;
  std::vector<std::string> options;
  int status;
  std::string err; // whole stderr, or its start when it ends in "..." (then one more line)
  Stage stage = Stage::before_outputs;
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

// Outputs an earlier run left: a refused run must leave them as they were.
void earlier_outputs(const Workspace &ws) {
  std::FILE *ctl = std::fopen((ws / "osma.ctl").c_str(), "wb");
  std::FILE *data = std::fopen((ws / "osma.dat").c_str(), "wb");
  ASSERT_TRUE(ctl != nullptr && data != nullptr);
  std::fputs("DSET    ^osma.dat\nTITLE   an earlier run\n", ctl);
  std::fputs("earlier fields", data);
  std::fclose(ctl);
  std::fclose(data);
}

TEST_P(HostileInput, EndsWithClearLines) {
  const Hostile &c = GetParam();
  Workspace ws;
  try {
    c.make(ws);
  } catch (const fixture::FormatNotBuilt &e) {
    GTEST_SKIP() << c.what << ": " << e.what();
  }
  if (c.stage == Stage::before_outputs)
    earlier_outputs(ws);
  auto before = contents(ws);
  std::vector<std::string> args = c.options;
  args.insert(args.end(), c.operands.begin(), c.operands.end());
  auto r = ws.run(args);
  EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
  EXPECT_EQ(r.out, "") << c.what;
  if (c.err.size() > 3 && c.err.compare(c.err.size() - 3, 3, "...") == 0) {
    std::string start = c.err.substr(0, c.err.size() - 3);
    EXPECT_EQ(r.err.substr(0, start.size()), start) << c.what;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'),
              std::count(start.begin(), start.end(), '\n') + 1)
        << r.err;
  } else {
    EXPECT_EQ(r.err, c.err) << c.what;
  }
  // Every file that was there is untouched.
  auto after = contents(ws);
  for (const auto &[name, content] : before)
    EXPECT_TRUE(after.count(name) && after[name] == content) << c.what << ": " << name;
  // Also a refusal while reading leaves no output: nothing is in place before the run ends.
  EXPECT_EQ(after.size(), before.size()) << c.what << ": an output was left behind";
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

// "lat"'s data made to begin 2 bytes after "lon"'s, inside it (CDF-1: the header's variable
// entry is name, rank, one dimension id, no attributes, type, size, then the offset).
Maker lat_overlapping_lon() {
  return [](const Workspace &ws) {
    compact(nothing)(ws);
    std::string bytes = ws.text("in.nc");
    size_t lon = bytes.find(be32(3) + std::string("lon\0", 4));
    size_t lat = bytes.find(be32(3) + std::string("lat\0", 4));
    ASSERT_TRUE(lon != std::string::npos && lat != std::string::npos);
    ASSERT_EQ(bytes.substr(lon + 16, 8), std::string(8, '\0')); // no attributes
    ASSERT_EQ(bytes.substr(lat + 16, 8), std::string(8, '\0'));
    std::string lon_begin = bytes.substr(lon + 32, 4);
    std::uint32_t begin = 0;
    for (unsigned char c : lon_begin)
      begin = begin << 8 | c;
    patched([](const Workspace &) {}, static_cast<long>(lat + 32), be32(begin + 2))(ws);
  };
}

// Two variables named "clm": the standard one of 12 months, then "anom" made 2-D and renamed
// "clm" over the year dimension (2 long). The library looks a name up to the later one.
Maker a_later_clm_of_two_months() {
  return [](const Workspace &ws) {
    compact([](CompactFile &f) { f.anom.drop_leading_dim = true; })(ws);
    std::string bytes = ws.text("in.nc");
    // Name, rank 2, dimension ids month (1) and point (0).
    const std::string entry = be32(4) + "anom" + be32(2) + be32(1) + be32(0);
    size_t at = bytes.find(entry);
    ASSERT_NE(at, std::string::npos);
    patched([](const Workspace &) {}, static_cast<long>(at),
            be32(3) + std::string("clm\0", 4) + be32(2) + be32(2) + be32(0))(ws);
  };
}

// Links and other names for files, made beside a standard in.nc.
Maker with_links(std::function<void(const Workspace &)> links) {
  return [=](const Workspace &ws) {
    compact(nothing)(ws);
    links(ws);
  };
}

// A file of /sys: its size says 4096 bytes, it holds a few, and it never changes meanwhile.
const std::string kShortPseudoFile = "/sys/devices/system/cpu/online";
Maker short_pseudo_file() {
  return [](const Workspace &) {
    struct stat st;
    if (stat(kShortPseudoFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 4096)
      throw fixture::FormatNotBuilt(kShortPseudoFile + " is not here as a 4096-byte file");
  };
}

void months_as_records(CompactFile &f) {
  f.months_unlimited = true;
  f.anom.present = false;
}

void no_anomalies(CompactFile &f) { f.anom.present = false; }

void three_months_as_records(CompactFile &f) {
  months_as_records(f);
  f.months = 3;
}

const std::string kTruncated = "get_osma: in.nc: truncated file: ...";
std::string not_local(const std::string &name) {
  return "get_osma: " + name +
         ": not a local file (the netCDF library would read the name as a URL)\n";
}
const std::string kNotClassic =
    "get_osma: in.nc: not a classic netCDF file (nccopy -k classic converts it)\n";
const std::string kBlank = messages::kBlankName + "\" in.nc\"\n";
const std::string kCorrupt = "get_osma: in.nc: corrupt or truncated netCDF header\n";
// The library's own lines: the routine and what it was given are ours to rely on, the words
// after them change between netCDF versions.
const std::string kLibraryOpen = messages::library_open("in.nc") + "...";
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
                {"-y", "45,46"}, 1, kTruncated},
        Hostile{"cut CDF-5", truncated([](CompactFile &f) { f.format = NC_64BIT_DATA; }, 0, 4),
                {"-y", "46,46"}, 1, kTruncated},
        Hostile{"cut record variable",
                truncated([](CompactFile &f) { f.months_unlimited = true; f.anom.present = false; },
                          0, 2),
                {}, 1, kTruncated},
        Hostile{"record file 1000 bytes short, its last month asked for",
                truncated(months_as_records, 0, 1000), {"-m", "12,12"}, 1,
                "get_osma: in.nc: truncated file: ..."},
        // What the check must see as the library does.
        Hostile{"dimension id far out of range", bytes(cdf1_with_wild_dimension_id()), {}, 1,
                kCorrupt},
        // Taken literally, as the library takes it: a record past the file's end is refused.
        Hostile{"streaming record count, a month past the end",
                patched(compact(three_months_as_records), 4, be32(0xFFFFFFFF)), {"-m", "4,4"}, 1,
                kTruncated},
        Hostile{"name with a trailing NUL", clm_name_with_nul(truncated(no_anomalies, 0, 4)), {}, 1,
                kTruncated},
        // The library refuses this itself, but it reads the compacted copy, laid out anew:
        // the check refuses it, naming the file.
        Hostile{"variables overlapping", lat_overlapping_lon(), {}, 1, kCorrupt},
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
                messages::same_files("L/x.dat") + "\n",
                Stage::before_outputs},
        Hostile{"descriptor a dangling link to the data file",
                with_links([](const Workspace &ws) {
                  ASSERT_EQ(symlink("x.dat", (ws / "x.ctl").c_str()), 0);
                }),
                {"-o", "x.dat", "-c", "x.ctl"}, 1,
                messages::same_files("x.dat") + "\n",
                Stage::before_outputs},
        Hostile{"data file a hard link to the input",
                with_links([](const Workspace &ws) {
                  ASSERT_EQ(link((ws / "in.nc").c_str(), (ws / "out.dat").c_str()), 0);
                }),
                {"-o", "out.dat"}, 1, messages::output_is_input("out.dat") + "\n",
                Stage::before_outputs},
        Hostile{"descriptor a link to the input",
                with_links([](const Workspace &ws) {
                  ASSERT_EQ(symlink("in.nc", (ws / "alias.ctl").c_str()), 0);
                }),
                {"-c", "alias.ctl"}, 1, messages::output_is_input("alias.ctl") + "\n",
                Stage::before_outputs},
        Hostile{"input named through a link, data file the file itself",
                with_links([](const Workspace &ws) {
                  ASSERT_EQ(symlink("in.nc", (ws / "alias.nc").c_str()), 0);
                }),
                {"-o", "in.nc", "-c", "k.ctl"}, 1,
                messages::output_is_input("in.nc") + "\n", Stage::before_outputs,
                {"alias.nc"}},
        Hostile{"input through a directory link, descriptor through the real directory",
                [](const Workspace &ws) {
                  ASSERT_EQ(mkdir((ws / "real").c_str(), 0755), 0);
                  ws.write("real/in.nc", fixture::standard_file(fixture::kOceanPoints, 2));
                  ASSERT_EQ(symlink("real", (ws / "L").c_str()), 0);
                },
                {"-c", "real/in.nc"}, 1,
                messages::output_is_input("real/in.nc") + "\n",
                Stage::before_outputs, {"L/in.nc"}},
        // Descriptors GrADS would misread.
        Hostile{"a blank in the data file name", compact(nothing), {"-o", "my data.dat"}, 1,
                messages::blank_in_dset("^my data.dat"),
                Stage::before_outputs},
        Hostile{"a variable name GrADS cannot use", with_links([](const Workspace &ws) {
                  ASSERT_EQ(symlink("in.nc", (ws / "in-2.nc").c_str()), 0);
                }),
                {}, 1, "seaslab: variable name \"in-2\" of \"in-2.nc\": ...",
                Stage::before_outputs, {"in-2.nc"}},
        // Variables missing: our line says which, the library's follows. A file without the
        // variables of every compact file is no compact file, and the line says so.
        Hostile{"no lon", compact([](CompactFile &f) { f.lon.present = false; }), {}, 3,
                "seaslab: in.nc: not a compact OSMA file: no variable \"lon\"\n" + kNotFound},
        Hostile{"no lat", compact([](CompactFile &f) { f.lat.present = false; }), {}, 3,
                "seaslab: in.nc: not a compact OSMA file: no variable \"lat\"\n" + kNotFound},
        Hostile{"no lon, no lat", compact([](CompactFile &f) {
                  f.lon.present = f.lat.present = false;
                }),
                {"-f", "-y", "45,45"}, 3,
                "seaslab: in.nc: not a compact OSMA file: no variables \"lon\" and \"lat\"\n" +
                    kNotFound},
        Hostile{"neither clm nor anom", compact([](CompactFile &f) {
                  f.clm.present = f.anom.present = false;
                }),
                {}, 3,
                "seaslab: in.nc: not a compact OSMA file: neither \"clm\" nor \"anom\"\n" +
                    kNotFound},
        Hostile{"no clm", compact([](CompactFile &f) { f.clm.present = false; }), {}, 3,
                "seaslab: in.nc: no variable \"clm\"; the run asks for the climatology (no -y)\n" +
                    kNotFound},
        Hostile{"no anom", compact([](CompactFile &f) { f.anom.present = false; }),
                {"-y", "45,45"}, 3,
                "seaslab: in.nc: no variable \"anom\"; the run asks for the anomalies of 45 to 45\n" +
                    kNotFound},
        // -f reads both, the climatology first.
        Hostile{"-f, no clm", compact([](CompactFile &f) { f.clm.present = false; }),
                {"-f", "-y", "45,45"}, 3,
                "seaslab: in.nc: no variable \"clm\"; -f adds the climatology to the anomalies\n" +
                    kNotFound},
        Hostile{"-f, no anom", compact([](CompactFile &f) { f.anom.present = false; }),
                {"-f", "-y", "45,45"}, 3,
                "seaslab: in.nc: no variable \"anom\"; the run asks for the anomalies of 45 to 45\n" +
                    kNotFound},
        Hostile{"-f, anom of fewer years", compact(nothing), {"-f", "-y", "45,47"}, 3,
                "seaslab: in.nc: \"anom\" holds the years 45 to 46; the run asks for 45 to 47\n" +
                    kReadPastEnd},
        // One line says all that a file lacks of a compact file's.
        Hostile{"no lat, no clm, no anom", compact([](CompactFile &f) {
                  f.lat.present = f.clm.present = f.anom.present = false;
                }),
                {"-y", "45,45"}, 3,
                "seaslab: in.nc: not a compact OSMA file: no variable \"lat\", neither \"clm\" "
                "nor \"anom\"\n" +
                    kNotFound},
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
        // Dimensions too short for the run: our line says what the file holds, the library's
        // follows.
        Hostile{"42163 points", compact(nothing, fixture::kOceanPoints - 1), {}, 3,
                "seaslab: in.nc: \"lon\" holds 42163 points; the run reads 42164\n" + kReadPastEnd},
        Hostile{"3 months", compact([](CompactFile &f) { f.months = 3; }), {"-m", "2,4"}, 3,
                "seaslab: in.nc: \"clm\" holds the months 1 to 3; the run asks for 2 to 4\n" +
                    kReadPastEnd},
        Hostile{"3 months as records", compact(three_months_as_records), {"-m", "4,4"}, 3,
                "seaslab: in.nc: \"clm\" holds the months 1 to 3; the run asks for 4 to 4\n" +
                    kReadPastEnd},
        Hostile{"two variables named clm, the later of 2 months", a_later_clm_of_two_months(),
                {"-m", "3,3"}, 3,
                "seaslab: in.nc: \"clm\" holds the months 1 to 2; the run asks for 3 to 3\n" +
                    kReadPastEnd},
        // The library numbers the variables as the file does (anom is the fourth), though
        // it reads a copy without the ones the run does not read.
        Hostile{"2 years", compact(nothing), {"-y", "45,47"}, 3,
                "seaslab: in.nc: \"anom\" holds the years 45 to 46; the run asks for 45 to 47\n"
                "ncvarget: ncid 65536; varid 3: ..."},
        Hostile{"years written in full", compact(nothing), {"-y", "1982,1983"}, 3,
                "seaslab: in.nc: \"anom\" holds the years 45 to 46; the run asks for 1982 to 1983 "
                "(years count from 1900: 82 is 1982)\n" +
                    kReadPastEnd},
        Hostile{"years written in full from 1900", compact(nothing), {"-y", "1900,1900"}, 3,
                "seaslab: in.nc: \"anom\" holds the years 45 to 46; the run asks for 1900 to 1900 "
                "(years count from 1900: 0 is 1900)\n" +
                    kReadPastEnd},
        // The library is never handed a user's name: what it would report, we report.
        Hostile{"missing file", compact(nothing), {}, 3,
                messages::library_open("gone.nc") + std::strerror(ENOENT) + "\n",
                Stage::before_outputs, {"in.nc", "gone.nc"}},
        Hostile{"a file shorter than its size, not changed", short_pseudo_file(), {}, 3,
                messages::library_open(kShortPseudoFile) + nc_strerror(NC_ENOTNC) +
                    "\n",
                Stage::before_outputs, {kShortPseudoFile}},
        Hostile{"missing directory", compact(nothing), {"-d", "nowhere/"}, 3,
                messages::library_open("nowhere/in.nc") + std::strerror(ENOENT) +
                    "\n"},
        Hostile{"an NCZarr fragment without a scheme is a file name", compact(nothing), {}, 3,
                messages::library_open("in.nc#mode=nczarr,file") +
                    std::string(std::strerror(ENOENT)) + "\n",
                Stage::before_outputs, {"in.nc#mode=nczarr,file"}},
        // Names the library would take for URLs: stores, servers, files through DAP.
        Hostile{"http URL", compact(nothing), {}, 1, not_local("http://127.0.0.1:1/in.nc"),
                Stage::before_outputs, {"http://127.0.0.1:1/in.nc"}},
        Hostile{"https URL", compact(nothing), {}, 1, not_local("https://example.invalid/in.nc"),
                Stage::before_outputs, {"https://example.invalid/in.nc"}},
        Hostile{"file URL to an NCZarr store", compact(nothing), {}, 1,
                not_local("file:///z.zarr#mode=nczarr,file"), Stage::before_outputs,
                {"file:///z.zarr#mode=nczarr,file"}},
        Hostile{"s3 URL", compact(nothing), {}, 1, not_local("s3://bucket/in.nc"),
                Stage::before_outputs, {"s3://bucket/in.nc"}},
        Hostile{"scheme of letters, digits and +-.", compact(nothing), {}, 1,
                not_local("dap4+x.y-z://h/in.nc"), Stage::before_outputs, {"dap4+x.y-z://h/in.nc"}},
        Hostile{"a URL made of the directory and the name", compact(nothing), {"-d", "file://"},
                1, not_local("file://in.nc"), Stage::before_outputs, {"in.nc"}},
        Hostile{"leading [ (DAP client parameters)", compact(nothing), {"-d", "[log]"}, 1,
                not_local("[log]in.nc"), Stage::before_outputs, {"in.nc"}},
        Hostile{"leading [ before a URL", compact(nothing), {}, 1,
                not_local("[mode=dap2]file:///in.nc"), Stage::before_outputs,
                {"[mode=dap2]file:///in.nc"}}));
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
    found(name)(ws); // as in.nc: "header-1" would be refused for its variable name
    auto r = ws.run({"in.nc"});
    EXPECT_TRUE(r.status == 1 || r.status == 3) << name << ": " << r.status;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << name << ": " << r.err;
  }
  EXPECT_GT(seen, 0);
}

} // namespace

namespace {

// The offset of the type of the variable "clm" in the fixture's header: after its name, its
// dimensions and its two attributes, add_offset last (one float).
long clm_type_offset(const std::string &bytes) {
  size_t name = bytes.find(be32(3) + std::string("clm\0", 4));
  size_t offset = bytes.find(be32(10) + std::string("add_offset\0\0", 12), name);
  if (name == std::string::npos || offset == std::string::npos)
    return -1;
  return static_cast<long>(offset + 16 + 4 + 4 + 4);
}

// How the file named in.nc is changed while runs read it, again and again until stopped.
enum class Change { rename_cut_file_into_place, rewrite_header_in_place };

struct Race {
  const char *what;
  Change change;
};

class RacingInput : public testing::TestWithParam<Race> {};

// While in.nc changes under the runs, a run converts the whole file exactly, or refuses with
// one line before any output; it never converts a file that was not checked (a cut one reads
// as zeros past its end; a variable of type 12 kills the library with SIGFPE). The runs go on
// until both outcomes were seen, so the test cannot pass without racing.
TEST_P(RacingInput, NeverReachesTheLibraryUnchecked) {
  Workspace ws;
  CompactFile f = fixture::standard_file();
  ws.write("whole.nc", f);
  ws.write("cut.nc", f);
  ASSERT_EQ(truncate((ws / "cut.nc").c_str(), 4096), 0); // its header, none of its data
  std::string good = ws.text("whole.nc");
  long type_at = clm_type_offset(good);
  ASSERT_GT(type_at, 0);
  std::vector<float> twelve;
  for (int month = 1; month <= 12; ++month)
    e2e::append(twelve, e2e::expected_grid(f, month, 0));
  // Names made before the thread starts: it must not allocate while runs fork.
  const std::string whole = ws / "whole.nc", cut = ws / "cut.nc", next = ws / "next.nc",
                    in = ws / "in.nc";
  ASSERT_EQ(link(whole.c_str(), in.c_str()), 0);
  const std::string type12 = be32(12), type_short = be32(3);
  int rewrite = open(in.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(rewrite, 0);
  std::atomic<bool> stop{false};
  const Change change = GetParam().change;
  // The bad state lasts 3 ms, the good one long enough for some runs to fall wholly inside
  // it: 30 ms (a run takes about 15), doubled while none does (slower builds, busy machines).
  std::atomic<int> good_ms{30};
  std::thread changer([&] {
    for (long k = 1; !stop; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(k % 2 ? good_ms.load() : 3));
      if (change == Change::rename_cut_file_into_place) {
        (void)!link(k % 2 ? cut.c_str() : whole.c_str(), next.c_str());
        rename(next.c_str(), in.c_str());
        unlink(next.c_str()); // left there when in.nc was already that file
      } else {
        const std::string &type = k % 2 ? type12 : type_short;
        if (pwrite(rewrite, type.data(), 4, type_at) != 4)
          return;
      }
    }
  });
  int converted = 0, refused = 0, runs = 0;
  for (; runs < 1000 && (converted < 3 || refused < 3); ++runs) {
    if (converted >= 3)
      good_ms = 30; // and now the refusals
    else if (runs % 10 == 9 && good_ms < 4000)
      good_ms = good_ms * 2;
    unlink((ws / "osma.dat").c_str());
    auto r = ws.run({"in.nc"});
    std::vector<float> written = ws.floats();
    std::vector<float> prefix(twelve.begin(),
                              twelve.begin() + std::min(written.size(), twelve.size()));
    EXPECT_TRUE(e2e::same_bits(written, prefix)) << "run " << runs << ": " << r.err;
    if (r.status == 0) {
      ++converted;
      EXPECT_EQ(written.size(), twelve.size());
    } else {
      ++refused;
      EXPECT_TRUE(written.empty()) << "a refused run left fields in place";
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(r.err.rfind("get_osma: in.nc: ", 0), 0u) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
  }
  stop = true;
  changer.join();
  close(rewrite);
  EXPECT_GE(converted, 3) << runs << " runs";
  EXPECT_GE(refused, 3) << runs << " runs";
  RecordProperty("runs", runs);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, RacingInput,
    testing::Values(Race{"a cut file renamed into place", Change::rename_cut_file_into_place},
                    Race{"the header rewritten in place", Change::rewrite_header_in_place}),
    [](const testing::TestParamInfo<Race> &info) {
      return info.param.change == Change::rename_cut_file_into_place ? "Rename" : "RewriteInPlace";
    });

// What the process is allowed, set by the shell before the program starts.
struct Limited {
  std::string what;
  std::string limit; // the shell's ulimit arguments; {blocks}: in.nc's size in 512 bytes
  Maker make;
  int status;
  std::string err; // {size} stands for the size of in.nc
};

class LimitedProcess : public testing::TestWithParam<Limited> {};

// A standard file with a 40 MB global attribute: its header takes 40 MB to read.
Maker huge_header() {
  return [](const Workspace &ws) {
    compact(nothing)(ws);
    int ncid;
    ASSERT_EQ(nc_open((ws / "in.nc").c_str(), NC_WRITE, &ncid), NC_NOERR);
    ASSERT_EQ(nc_redef(ncid), NC_NOERR);
    std::string text(40 << 20, 'x');
    ASSERT_EQ(nc_put_att_text(ncid, NC_GLOBAL, "history", text.size(), text.data()), NC_NOERR);
    ASSERT_EQ(nc_close(ncid), NC_NOERR);
  };
}

// One month of climatology alone, its data last, padded by a global attribute to a size of
// whole 512-byte blocks: the run's one field read ends at the file's last byte.
Maker sized_to_blocks() {
  return [](const Workspace &ws) {
    CompactFile f = fixture::standard_file(fixture::kOceanPoints, 0);
    f.months = 1;
    f.clm.values.resize(fixture::kOceanPoints);
    auto write = [&](std::size_t padding) {
      ws.write("in.nc", f);
      int ncid;
      ASSERT_EQ(nc_open((ws / "in.nc").c_str(), NC_WRITE, &ncid), NC_NOERR);
      ASSERT_EQ(nc_redef(ncid), NC_NOERR);
      std::string text(padding, 'x');
      ASSERT_EQ(nc_put_att_text(ncid, NC_GLOBAL, "padding", text.size(), text.data()), NC_NOERR);
      ASSERT_EQ(nc_close(ncid), NC_NOERR);
    };
    write(4);
    std::size_t size = ws.text("in.nc").size();
    write(4 + (512 - size % 512) % 512);
    ASSERT_EQ(ws.text("in.nc").size() % 512, 0u);
  };
}

TEST_P(LimitedProcess, EndsWithTheLinesBeforeAnyOutput) {
  const Limited &c = GetParam();
  Workspace ws;
  c.make(ws);
  earlier_outputs(ws);
  auto before = contents(ws);
  std::string limit = c.limit;
  if (size_t at = limit.find("{blocks}"); at != std::string::npos)
    limit.replace(at, 8, std::to_string(ws.text("in.nc").size() / 512));
  // One value of one month: the data file fits any limit the rows set, the input need not.
  auto run = [&](const std::string &operand) {
    return harness::run("/bin/sh",
                        {"-c", "ulimit " + limit + " && exec " +
                                   harness::shell_command(e2e::seaslab()) +
                                   " -m 1,1 -i 1,1,1 -j 1,1,1 " + operand},
                        ws.dir.path());
  };
  if (c.limit.rfind("-v", 0) == 0) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than ulimit -v leaves";
#endif
    // Under QEMU the limit bounds the emulator's own address space, and QEMU alone asks for
    // more (its code buffer) than the limit leaves: the program's own use is not seen.
    if (harness::emulated(e2e::seaslab()))
      GTEST_SKIP() << "ulimit -v limits QEMU's address space, not the emulated program's";
    // The limit must leave room for a run of an ordinary file, or it shows nothing.
    Workspace control;
    compact(nothing)(control);
    auto ordinary =
        harness::run("/bin/sh",
                     {"-c", "ulimit " + c.limit + " && exec " +
                                harness::shell_command(e2e::seaslab()) + " -m 1,1 in.nc"},
                     control.dir.path());
    if (ordinary.status != 0)
      GTEST_SKIP() << "ulimit " << c.limit
                   << " leaves this build no room for any run: " << ordinary.err;
  }
  auto r = run("in.nc");
  EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
  std::string err = c.err;
  if (size_t at = err.find("{size}"); at != std::string::npos)
    err.replace(at, 6, std::to_string(ws.text("in.nc").size()));
  EXPECT_EQ(r.err, err) << c.what;
  if (c.status == 0) {
    EXPECT_EQ(ws.floats().size(), 1u) << c.what;
  } else {
    EXPECT_EQ(contents(ws), before) << c.what;
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Limits, LimitedProcess,
    testing::Values(
        // The header's 40 MB do not fit where the program and its libraries already take
        // most of the address space.
        Limited{"address space", "-v 100000", huge_header(), 1, messages::kReaderOutOfMemory},
        // The reader's copy is memory, not a file: the file size limit (ulimit -f) holds for
        // the outputs alone, however far into the input the run reads (here in "lat"), up
        // to a read that ends exactly at the hard limit, which ulimit sets too. (dash counts
        // 512-byte blocks.)
        Limited{"reads past the file size limit", "-f 100", compact(nothing), 0, ""},
        Limited{"a read that ends exactly at the hard file size limit", "-f {blocks}",
                sized_to_blocks(), 0, ""}));
// clang-format on

// Address-space limits just above what the program needs to load: its first allocations
// (the reserve that the out-of-memory line is written from) fail there. Each limit ends with
// our line or the library's, never with the C++ runtime's abort (SIGABRT), which a bad_alloc
// thrown with no memory left for it, or left uncaught, ends in.
// (The libraries have their own failures in this band, before main and in HDF5's start in
// the library's first open: they are not ours to catch, and not what this test looks for.)
TEST(HostileInput, NoAddressSpaceLimitEndsInTheRuntimesAbort) {
  if (std::string why = harness::address_space_untestable(e2e::seaslab()); !why.empty())
    GTEST_SKIP() << why;
  Workspace ws;
  compact(nothing)(ws);
  auto run = [&](long kib) {
    return harness::run_under_address_space_kib(e2e::seaslab(), kib, "-m 1,1 in.nc", ws.dir.path());
  };
  // From the lowest limit at which the program loads, every 8 KiB of the MiB above it.
  const long high = harness::lowest_loading_limit_kib(run);
  if (high == 0)
    GTEST_SKIP() << "the program does not load within 1 GiB";
  for (long kib = high; kib < high + 1024; kib += 8) {
    auto r = run(kib);
    EXPECT_NE(r.status, 128 + SIGABRT) << kib << " KiB: " << r.err;
    // Our line ends a run we end: the refusal of a limit too tight for the libraries, or
    // memory running out past it; a library's start may have printed one before main.
    if (r.status == 1) {
      EXPECT_TRUE(r.err.ends_with(messages::kOutOfMemory) ||
                  r.err.ends_with(messages::kReaderOutOfMemory) ||
                  r.err.find(messages::kAddressSpace) != std::string::npos)
          << kib << " KiB: " << r.err;
    }
  }
}

// A valid input whose "clm" carries a 59 MB attribute, which the library allocates at its
// open: under the address space limits from the lowest at which the run converts down, the
// run ends with our line where our own copy finds no room, and where the library's open
// finds none, with the library's words for the user's file, status 3; never a line that
// names another file or speaks of an id the open never gave.
TEST(HostileInput, ALibraryOpenOutOfMemoryNamesTheUsersFile) {
  if (std::string why = harness::address_space_untestable(e2e::seaslab()); !why.empty())
    GTEST_SKIP() << why;
  Workspace ws;
  compact(nothing)(ws);
  int ncid, clm;
  ASSERT_EQ(nc_open((ws / "in.nc").c_str(), NC_WRITE, &ncid), NC_NOERR);
  ASSERT_EQ(nc_inq_varid(ncid, "clm", &clm), NC_NOERR);
  ASSERT_EQ(nc_redef(ncid), NC_NOERR);
  std::string text(59 << 20, 'x');
  ASSERT_EQ(nc_put_att_text(ncid, clm, "comment", text.size(), text.data()), NC_NOERR);
  ASSERT_EQ(nc_close(ncid), NC_NOERR);
  auto run = [&](long kib) {
    return harness::run_under_address_space_kib(e2e::seaslab(), kib,
                                                "-m 1,1 -i 1,1,1 -j 1,1,1 in.nc", ws.dir.path());
  };
  long low = 64 << 10, high = 1 << 20; // KiB: fails at low, converts at high
  if (run(high).status != 0)
    GTEST_SKIP() << "the run does not convert within 1 GiB";
  while (high - low > 64) {
    long middle = (low + high) / 2;
    (run(middle).status == 0 ? high : low) = middle;
  }
  // The library's open takes the attribute's 59 MB beside the image, which holds them too:
  // a band of limits below the lowest that converts, as wide as the attribute, leaves the
  // image room and the library none.
  int library_refusals = 0;
  for (long below : {64, 1024, 8192, 32768}) {
    auto r = run(high - below);
    if (r.status == 3) {
      ++library_refusals;
      EXPECT_TRUE(e2e::library_line(r.err, messages::library_open("in.nc")))
          << below << ": " << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 1) << below << " KiB below: " << r.err;
    EXPECT_TRUE(r.err == messages::kReaderOutOfMemory || r.err == messages::kOutOfMemory ||
                r.err.find(messages::kAddressSpace) != std::string::npos)
        << below << " KiB below: " << r.err;
  }
  EXPECT_GT(library_refusals, 0) << "no limit left the library's open short of memory";
}

// The library's configuration files are not read: as FIFOs in the working directory and in
// HOME (its rc files, and the AWS profile it loads for S3) they would block its first open
// for ever.
TEST(HostileInput, TheLibraryReadsNoConfigurationFile) {
  Workspace ws;
  CompactFile f = fixture::standard_file();
  ws.write("in.nc", f);
  ASSERT_EQ(mkdir((ws / "home").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((ws / "home/.aws").c_str(), 0755), 0);
  for (const char *fifo : {"./.ncrc", "./.daprc", "./.dodsrc", "home/.ncrc", "home/.daprc",
                           "home/.dodsrc", "home/.aws/credentials", "home/.aws/config"}) {
    ASSERT_EQ(mkfifo((ws / fifo).c_str(), 0644), 0) << fifo;
  }
  // timeout only ends a hang; nothing here depends on how long the run takes.
  auto r = harness::run("/bin/sh",
                        {"-c", "HOME='" + (ws / "home") + "' exec timeout 120 " +
                                   harness::shell_command(e2e::seaslab()) + " -m 1,1 in.nc"},
                        ws.dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(e2e::same_bits(ws.floats(), e2e::expected_grid(f, 1, 0)));
}

// A cut file is refused only where a slice the run reads lies past its end: the months whole
// in a record file missing its last 1000 bytes convert exactly.
TEST(HostileInput, ACutFileConvertsWhereTheRunReadsOnlyWholeData) {
  Workspace ws;
  CompactFile f = fixture::standard_file();
  months_as_records(f);
  ws.write("in.nc", f);
  std::string whole = ws.text("in.nc");
  ASSERT_EQ(truncate((ws / "in.nc").c_str(), static_cast<off_t>(whole.size() - 1000)), 0);
  auto r = ws.run({"-m", "1,11", "in.nc"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<float> expected;
  for (int month = 1; month <= 11; ++month)
    e2e::append(expected, e2e::expected_grid(f, month, 0));
  EXPECT_TRUE(e2e::same_bits(ws.floats(), expected));
}

// The library is handed the input in memory, never by a name: a run converts where no /proc
// is mounted.
TEST(HostileInput, WithoutProcTheRunConverts) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer itself needs /proc";
#endif
  Workspace ws;
  CompactFile f = fixture::standard_file();
  ws.write("in.nc", f);
  const std::string hide_proc = "unshare -m sh -c 'umount -l /proc && ";
  auto can = harness::run("/bin/sh", {"-c", hide_proc + "echo hidden'"}, ws.dir.path());
  if (can.out != "hidden\n")
    GTEST_SKIP() << "cannot hide /proc here (unshare -m needs privileges): " << can.err;
  auto r = harness::run(
      "/bin/sh",
      {"-c", hide_proc + "exec " + harness::shell_command(e2e::seaslab()) + " -m 2,2 in.nc'"},
      ws.dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(e2e::same_bits(ws.floats(), e2e::expected_grid(f, 2, 0)));
}

// The classic format's limits: 1024 dimensions, 8192 variables, 8192 attributes of one
// variable and 8192 global ones. A header at a limit converts; one past it is refused,
// naming the count, before any output.
struct Crowded {
  const char *what;
  int dimensions, variables, attributes_of_lon, global_attributes; // in all, 0: as made
  const char *refusal;                                             // empty: accepted
};

class CrowdedHeader : public testing::TestWithParam<Crowded> {};

TEST_P(CrowdedHeader, IsAcceptedUpToTheFormatsLimit) {
  const Crowded &c = GetParam();
  Workspace ws;
  CompactFile f = fixture::standard_file();
  ws.write("in.nc", f);
  int ncid, dims, vars, globals, of_lon, lon;
  ASSERT_EQ(nc_open((ws / "in.nc").c_str(), NC_WRITE, &ncid), NC_NOERR);
  ASSERT_EQ(nc_inq(ncid, &dims, &vars, &globals, nullptr), NC_NOERR);
  ASSERT_EQ(nc_inq_varid(ncid, "lon", &lon), NC_NOERR);
  ASSERT_EQ(nc_inq_varnatts(ncid, lon, &of_lon), NC_NOERR);
  ASSERT_EQ(nc_redef(ncid), NC_NOERR);
  signed char one = 1;
  for (int k = dims; k < c.dimensions; ++k) {
    int id;
    ASSERT_EQ(nc_def_dim(ncid, ("d" + std::to_string(k)).c_str(), 1, &id), NC_NOERR);
  }
  for (int k = vars; k < c.variables; ++k) {
    int id;
    ASSERT_EQ(nc_def_var(ncid, ("v" + std::to_string(k)).c_str(), NC_BYTE, 0, nullptr, &id),
              NC_NOERR);
  }
  for (int k = of_lon; k < c.attributes_of_lon; ++k)
    ASSERT_EQ(nc_put_att_schar(ncid, lon, ("a" + std::to_string(k)).c_str(), NC_BYTE, 1, &one),
              NC_NOERR);
  for (int k = globals; k < c.global_attributes; ++k)
    ASSERT_EQ(
        nc_put_att_schar(ncid, NC_GLOBAL, ("g" + std::to_string(k)).c_str(), NC_BYTE, 1, &one),
        NC_NOERR);
  ASSERT_EQ(nc_close(ncid), NC_NOERR);
  earlier_outputs(ws);
  auto before = contents(ws);
  auto r = ws.run({"-m", "1,1", "in.nc"});
  if (std::string(c.refusal).empty()) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(e2e::same_bits(ws.floats(), e2e::expected_grid(f, 1, 0)));
  } else {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "get_osma: in.nc: " + std::string(c.refusal) + "\n");
    EXPECT_EQ(contents(ws), before);
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Limits, CrowdedHeader,
    testing::Values(
        Crowded{"1024 dimensions", 1024, 0, 0, 0, ""},
        Crowded{"1025 dimensions", 1025, 0, 0, 0,
                "1025 dimensions, more than the 1024 a classic file may hold"},
        Crowded{"8192 variables", 0, 8192, 0, 0, ""},
        Crowded{"8193 variables", 0, 8193, 0, 0,
                "8193 variables, more than the 8192 a classic file may hold"},
        Crowded{"8192 attributes of lon", 0, 0, 8192, 0, ""},
        Crowded{"8193 attributes of lon", 0, 0, 8193, 0,
                "8193 attributes of one variable, more than the 8192 a classic file may hold"},
        Crowded{"8192 global attributes", 0, 0, 0, 8192, ""},
        Crowded{"8193 global attributes", 0, 0, 0, 8193,
                "8193 global attributes, more than the 8192 a classic file may hold"}));
// clang-format on

} // namespace
