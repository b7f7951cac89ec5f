// The classic header check against files ncgen and the library wrote, and against headers
// made byte by byte to show each way a header can lie.
#include "classic_check.h"
#include "classic_layout.h"

#include <gtest/gtest.h>
#include <netcdf.h>
#include <netcdf_mem.h>
#include <netcdf_meta.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const char *status_name(HeaderStatus s) {
  switch (s) {
  case HeaderStatus::complete: return "complete";
  case HeaderStatus::incomplete: return "incomplete";
  case HeaderStatus::corrupt: return "corrupt";
  }
  return "?";
}

// ---- Files the library wrote ----

// Data ends from the fixtures' CDL: ncgen writes every record, so the file ends with the last
// record; the record variables placed last are a multiple of 4 bytes, so no padding follows.
struct ValidCase {
  const char *fixture;
  const char *variable;
  std::function<std::uint64_t(std::uint64_t file_size)> end;
};

const std::vector<ValidCase> kValidCases = {
    // clm: 3 records of 5 shorts, alone, so unpadded (10 bytes a record); lon (10 bytes,
    // padded to 12) just before the records.
    {"one_record", "clm", [](std::uint64_t size) { return size; }},
    {"one_record", "lon", [](std::uint64_t size) { return size - 3 * 10 - 12 + 10; }},
    // A record: flag 3 -> 4, anom 6 -> 8, label 5 -> 8, when 8: 28 bytes; 4 records; lat
    // (6 bytes, padded to 8) just before them.
    {"mixed_records", "when", [](std::uint64_t size) { return size; }},
    {"mixed_records", "flag", [](std::uint64_t size) { return size - 4 * 28 + 3 * 28 + 3; }},
    {"mixed_records", "anom", [](std::uint64_t size) { return size - 4 * 28 + 4 + 3 * 28 + 6; }},
    {"mixed_records", "label", [](std::uint64_t size) { return size - 4 * 28 + 12 + 3 * 28 + 5; }},
    {"mixed_records", "lat", [](std::uint64_t size) { return size - 4 * 28 - 8 + 6; }},
    // lat: 7 shorts (14, padded to 16), then lon: 7 floats.
    {"attributes", "lon", [](std::uint64_t size) { return size; }},
    {"attributes", "lat", [](std::uint64_t size) { return size - 28 - 16 + 14; }},
    // clm, 2 shorts, the last of 401 fixed variables; v399 (2 ints) just before it.
    {"many_variables", "clm", [](std::uint64_t size) { return size; }},
    {"many_variables", "v399", [](std::uint64_t size) { return size - 4; }},
    {"many_variables", "absent", [](std::uint64_t) { return 0; }},
};

// A record: ub 3 -> 4, us 6 -> 8, clm 6 -> 8, u64 8: 28 bytes; 2 records; before them
// ui (12 bytes) then big (24).
const std::vector<ValidCase> kCdf5Cases = {
    {"cdf5_types", "u64", [](std::uint64_t size) { return size; }},
    {"cdf5_types", "clm", [](std::uint64_t size) { return size - 2 * 28 + 12 + 28 + 6; }},
    {"cdf5_types", "ub", [](std::uint64_t size) { return size - 2 * 28 + 28 + 3; }},
    {"cdf5_types", "big", [](std::uint64_t size) { return size - 2 * 28; }},
    {"cdf5_types", "ui", [](std::uint64_t size) { return size - 2 * 28 - 24; }},
};

void expect_valid(const ValidCase &c, const char *kind) {
  std::string path = std::string(CDL_NC_DIR) + "/" + c.fixture + "-" + kind + ".nc";
  Bytes bytes = read_file(path);
  ASSERT_FALSE(bytes.empty()) << path;
  ParsedHeader parsed = parse_classic_header(bytes);
  ASSERT_EQ(parsed.status, HeaderStatus::complete) << path;
  EXPECT_EQ(parsed.header.version, kind[0] == 'c' ? 1 : kind[7] == 'o' ? 2 : 5) << path;
  EXPECT_EQ(classic_data_end(parsed.header, c.variable), c.end(bytes.size()))
      << path << " " << c.variable;
}

TEST(ClassicCheck, FilesNcgenWrote) {
  for (const char *kind : {"classic", "64-bit-offset", "64-bit-data"})
    for (const ValidCase &c : kValidCases)
      expect_valid(c, kind);
  for (const ValidCase &c : kCdf5Cases)
    expect_valid(c, "64-bit-data");
}

// A variable's text attributes are kept, in order, without their padding; numbers and the
// global attributes are not.
TEST(ClassicCheck, TextAttributesOfEachVariable) {
  for (const char *kind : {"classic", "64-bit-offset", "64-bit-data"}) {
    std::string path = std::string(CDL_NC_DIR) + "/attributes-" + kind + ".nc";
    ParsedHeader parsed = parse_classic_header(read_file(path));
    ASSERT_EQ(parsed.status, HeaderStatus::complete) << path;
    ASSERT_EQ(parsed.header.variables.size(), 2u) << path;
    const ClassicVariable &lat = parsed.header.variables[0], &lon = parsed.header.variables[1];
    ASSERT_EQ(lat.text_attributes.size(), 1u) << path;
    EXPECT_EQ(lat.text_attributes[0].name, "c") << path;
    EXPECT_EQ(lat.text_attributes[0].value, "odd") << path;
    EXPECT_TRUE(lon.text_attributes.empty()) << path;
  }
}

// one_record's header, counted by hand: magic and numrecs 8; the dimension list 8 + "time"
// 12 + "point" 16; no global attributes 8; the variable list 8; clm 96 (two float attributes
// of 28 each); lon 36: 192 bytes. CDF-2 adds 4 to each of the two offsets; CDF-5 widens
// every count and length too.
TEST(ClassicCheck, EveryCutInsideTheHeaderAsksForMore) {
  for (auto [kind, header_size] :
       {std::pair{"classic", 192}, {"64-bit-offset", 200}, {"64-bit-data", 292}}) {
    Bytes bytes = read_file(std::string(CDL_NC_DIR) + "/one_record-" + kind + ".nc");
    ASSERT_GT(bytes.size(), static_cast<std::size_t>(header_size)) << kind;
    for (int cut = 0; cut < header_size; ++cut)
      ASSERT_EQ(parse_classic_header(std::span(bytes).first(cut)).status, HeaderStatus::incomplete)
          << kind << " cut at " << cut;
    ParsedHeader whole = parse_classic_header(std::span(bytes).first(header_size));
    ASSERT_EQ(whole.status, HeaderStatus::complete) << kind;
    EXPECT_EQ(whole.header.size, static_cast<std::uint64_t>(header_size)) << kind;
  }
}

// Free space after the header and aligned data, as nc__enddef leaves them: the variables
// begin at 4096 (data) and 8192 (records), far past the header's end.
TEST(ClassicCheck, HeaderFollowedByFreeSpace) {
  char path[] = "/tmp/seaslab-enddef-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  int ncid, time, point, lon, clm;
  ASSERT_EQ(nc_create(path, NC_CLOBBER | NC_64BIT_OFFSET, &ncid), NC_NOERR);
  nc_def_dim(ncid, "time", NC_UNLIMITED, &time);
  nc_def_dim(ncid, "point", 5, &point);
  nc_def_var(ncid, "lon", NC_SHORT, 1, &point, &lon);
  int dims[2] = {time, point};
  nc_def_var(ncid, "clm", NC_SHORT, 2, dims, &clm);
  ASSERT_EQ(nc__enddef(ncid, 3000, 4096, 0, 4096), NC_NOERR);
  short values[15] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  nc_put_var_short(ncid, lon, values);
  size_t start[2] = {0, 0}, count[2] = {3, 5};
  nc_put_vara_short(ncid, clm, start, count, values);
  ASSERT_EQ(nc_close(ncid), NC_NOERR);
  Bytes bytes = read_file(path);
  unlink(path);

  ParsedHeader parsed = parse_classic_header(bytes);
  ASSERT_EQ(parsed.status, HeaderStatus::complete);
  EXPECT_LT(parsed.header.size, 4096u - 3000u);
  EXPECT_EQ(classic_data_end(parsed.header, "lon"), 4096u + 10u);
  EXPECT_EQ(classic_data_end(parsed.header, "clm"), 8192u + 3u * 10u);
  EXPECT_EQ(parsed.header.numrecs, 3u);
}

// ---- Headers made byte by byte ----

class Builder {
public:
  explicit Builder(int version) : version_(version) {}
  Builder &u32(std::uint64_t v) { return put(v, 4); }
  Builder &non_neg(std::uint64_t v) { return put(v, version_ == 5 ? 8 : 4); }
  Builder &offset(std::uint64_t v) { return put(v, version_ == 1 ? 4 : 8); }
  Builder &name(std::string_view s) {
    non_neg(s.size());
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    bytes_.resize((bytes_.size() + 3) / 4 * 4, 0);
    return *this;
  }
  Builder &absent() { return u32(0).non_neg(0); }
  // One attribute of `count` values of a type of this size.
  Builder &attribute(std::string_view n, std::uint32_t type, std::uint64_t count, int size) {
    name(n).u32(type).non_neg(count);
    // An absurd count is judged before its values: a few bytes of them do.
    bytes_.resize(bytes_.size() + std::min<std::uint64_t>((count * size + 3) / 4 * 4, 64), 0);
    return *this;
  }
  const Bytes &bytes() const { return bytes_; }

private:
  Builder &put(std::uint64_t v, int width) {
    for (int k = width - 1; k >= 0; --k)
      bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
    return *this;
  }
  int version_;
  Bytes bytes_;
};

struct Dim {
  std::string name;
  std::uint64_t length;
};

struct Var {
  std::string name;
  std::vector<std::uint64_t> ids;
  std::uint32_t type = 3;            // NC_SHORT unless said
  std::uint64_t after_header = 0;    // begin: the end of the header plus this
  std::optional<std::uint64_t> at{}; // or exactly this
  std::uint32_t attribute_type = 0;  // with one attribute of this type (0: none)...
  std::uint64_t attribute_count = 1; // ...of this many values
  std::uint64_t attributes = 1;      // ...repeated this many times
};

struct Made {
  Bytes bytes;
  std::uint64_t header_size;
};

// A whole file: the header, then data_bytes of zeros.
Made make(int version, std::uint64_t numrecs, const std::vector<Dim> &dims,
          const std::vector<Var> &vars, std::uint64_t data_bytes = 64,
          std::uint64_t global_attributes = 0) {
  auto build = [&](std::uint64_t header_size) {
    Builder b(version);
    b.u32(0x43444600u | static_cast<std::uint32_t>(version)).non_neg(numrecs);
    if (dims.empty())
      b.absent();
    else
      b.u32(0x0A).non_neg(dims.size());
    for (const Dim &d : dims)
      b.name(d.name).non_neg(d.length);
    if (global_attributes == 0)
      b.absent();
    else
      b.u32(0x0C).non_neg(global_attributes);
    for (std::uint64_t k = 0; k < global_attributes; ++k)
      b.attribute("g", 1, 1, 1);
    b.u32(0x0B).non_neg(vars.size());
    for (const Var &v : vars) {
      b.name(v.name).non_neg(v.ids.size());
      for (std::uint64_t id : v.ids)
        b.non_neg(id);
      if (v.attribute_type == 0)
        b.absent();
      else
        b.u32(0x0C).non_neg(v.attributes);
      for (std::uint64_t k = 0; v.attribute_type != 0 && k < v.attributes; ++k)
        b.attribute("a", v.attribute_type, v.attribute_count, 1);
      b.u32(v.type).non_neg(0).offset(v.at.value_or(header_size + v.after_header));
    }
    return b.bytes();
  };
  std::uint64_t header_size = build(0).size();
  Bytes bytes = build(header_size);
  bytes.resize(bytes.size() + data_bytes, 0);
  return {bytes, header_size};
}

// The first bytes of a header, then raw fields.
Bytes raw(int version, std::initializer_list<std::pair<std::uint64_t, int>> fields,
          std::size_t tail = 64) {
  Builder b(version);
  b.u32(0x43444600u | static_cast<std::uint32_t>(version));
  for (auto [value, width] : fields)
    width == 4 ? b.u32(value) : b.non_neg(value);
  Bytes bytes = b.bytes();
  bytes.resize(bytes.size() + tail, 0);
  return bytes;
}

constexpr int kNonNeg = 0; // a field of the version's NON_NEG width

struct Case {
  const char *what;
  Made made;
  HeaderStatus status;
  const char *variable = nullptr;
  std::function<std::uint64_t(std::uint64_t header_size)> end = nullptr;
};

const std::vector<Dim> kTimePoint = {{"time", 0}, {"point", 2}};
constexpr std::uint64_t k32 = 0xFFFFFFFFu;

std::vector<Case> made_cases() {
  using S = HeaderStatus;
  return {
      // The reader crashed on this: the id was looked up while sizing the records of clm.
      {"a dimension id out of range on another record variable",
       make(1, 1, kTimePoint,
            {{.name = "clm", .ids = {0, 1}},
             {.name = "bad", .ids = {0, 100000000}, .after_header = 4}}),
       S::corrupt},
      {"a dimension id out of range", make(1, 0, kTimePoint, {{.name = "clm", .ids = {2}}}),
       S::corrupt},
      {"a dimension id out of range on a variable not looked for",
       make(2, 0, kTimePoint,
            {{.name = "clm", .ids = {1}}, {.name = "x", .ids = {1, 7}, .after_header = 8}}),
       S::corrupt},

      // The library reads the streaming count as a count: 2^32 - 1 records of 4 bytes.
      {"streaming record count, CDF-1",
       make(1, k32, kTimePoint, {{.name = "clm", .ids = {0, 1}}}, 4), S::complete, "clm",
       [](std::uint64_t h) { return h + k32 * 4; }},
      {"streaming record count, two record variables padded",
       make(2, k32, {{"time", 0}, {"point", 3}},
            {{.name = "clm", .ids = {0, 1}},
             {.name = "flag", .ids = {0}, .type = 1, .after_header = 8}},
            4),
       S::complete, "clm", [](std::uint64_t h) { return h + (k32 - 1) * (8 + 4) + 6; }},
      {"streaming record count, CDF-5",
       make(5, UINT64_MAX, kTimePoint, {{.name = "clm", .ids = {0, 1}}}, 4), S::complete, "clm",
       [](std::uint64_t) { return UINT64_MAX; }},
      {"no records yet", make(1, 0, kTimePoint, {{.name = "clm", .ids = {0, 1}}}, 0), S::complete,
       "clm", [](std::uint64_t) { return 0; }},

      // The library looks names up as C strings.
      {"a name with a trailing NUL",
       make(1, 0, kTimePoint, {{.name = std::string("clm\0", 4), .ids = {1}}}), S::complete, "clm",
       [](std::uint64_t h) { return h + 4; }},
      {"two names that resolve alike, the later one ending last",
       make(1, 0, kTimePoint,
            {{.name = "clm", .ids = {1}},
             {.name = std::string("clm\0junk", 8), .ids = {1}, .type = 4, .after_header = 4}}),
       S::complete, "clm", [](std::uint64_t h) { return h + 4 + 8; }},
      {"a name that is only NULs",
       make(1, 0, kTimePoint, {{.name = std::string("\0\0", 2), .ids = {1}}}), S::complete, "",
       [](std::uint64_t h) { return h + 4; }},

      // Types: NC_STRING (12) makes the library divide by zero; 7..11 are CDF-5's.
      {"variable of type 12", make(1, 0, kTimePoint, {{.name = "v", .ids = {1}, .type = 12}}),
       S::corrupt},
      {"variable of type 0", make(1, 0, kTimePoint, {{.name = "v", .ids = {1}, .type = 0}}),
       S::corrupt},
      {"attribute of type 12",
       make(5, 0, kTimePoint, {{.name = "v", .ids = {1}, .attribute_type = 12}}), S::corrupt},
      {"CDF-5 type ubyte in CDF-1", make(1, 0, kTimePoint, {{.name = "v", .ids = {1}, .type = 7}}),
       S::corrupt},
      {"CDF-5 type int64 in CDF-2", make(2, 0, kTimePoint, {{.name = "v", .ids = {1}, .type = 10}}),
       S::corrupt},
      {"CDF-5 attribute type uint64 in CDF-1",
       make(1, 0, kTimePoint, {{.name = "v", .ids = {1}, .attribute_type = 11}}), S::corrupt},
      {"int64 in CDF-5", make(5, 0, kTimePoint, {{.name = "v", .ids = {1}, .type = 10}}),
       S::complete, "v", [](std::uint64_t h) { return h + 2 * 8; }},

      // Counts and lengths.
      {"a dimension count far beyond the bytes",
       {raw(1, {{0, 4}, {0x0A, 4}, {0x7FFFFFFF, 4}}), 0},
       S::corrupt},
      {"a CDF-5 variable count far beyond the bytes",
       {raw(5, {{0, kNonNeg},
                {0, 4},
                {0, kNonNeg},
                {0, 4},
                {0, kNonNeg},
                {0x0B, 4},
                {std::uint64_t{1} << 40, kNonNeg}}),
        0},
       S::corrupt},
      {"an attribute of 2^31 - 1 doubles",
       make(1, 0, kTimePoint,
            {{.name = "v", .ids = {1}, .attribute_type = 6, .attribute_count = 0x7FFFFFFF}}),
       S::corrupt},
      // 2^61 doubles take 2^64 bytes: a size that wrapped to 0 would skip nothing, and the
      // zeros after it would end the header as one without variables.
      {"a CDF-5 global attribute of 2^61 doubles",
       {raw(5, {{0, kNonNeg},
                {0, 4},
                {0, kNonNeg},
                {0x0C, 4},
                {1, kNonNeg},
                {1, kNonNeg},
                {0x67000000, 4},
                {6, 4},
                {std::uint64_t{1} << 61, kNonNeg}}),
        0},
       S::corrupt},
      {"a dimension count beyond the bytes, but one a header could have",
       {raw(1, {{0, 4}, {0x0A, 4}, {3, 4}, {1, 4}, {0x64000000, 4}, {5, 4}}, 0), 0},
       S::incomplete},
      {"a rank beyond NC_MAX_VAR_DIMS",
       {raw(1, {{0, 4},
                {0, 4},
                {0, 4},
                {0, 4},
                {0, 4},
                {0x0B, 4},
                {1, 4},
                {1, 4},
                {0x76000000, 4},
                {1025, 4}}),
        0},
       S::corrupt},
      {"an empty name", make(1, 0, kTimePoint, {{.name = "", .ids = {1}}}), S::corrupt},
      {"a name longer than NC_MAX_NAME",
       make(1, 0, kTimePoint, {{.name = std::string(257, 'n'), .ids = {1}}}), S::corrupt},
      {"a name of NC_MAX_NAME",
       make(1, 0, kTimePoint, {{.name = std::string(256, 'n'), .ids = {1}}}), S::complete},
      {"a name length of 2^32 - 1", {raw(1, {{0, 4}, {0x0A, 4}, {1, 4}, {k32, 4}}), 0}, S::corrupt},
      {"a variable larger than any offset",
       make(2, 0, {{"a", k32}, {"b", k32}, {"c", k32}},
            {{.name = "v", .ids = {0, 1, 2}, .type = 6}}),
       S::corrupt},

      // Sizes past what the format's offsets step over: only the last of its kind (the
      // library's open refuses the rest, NC_EVARSIZE).
      {"CDF-2: a fixed variable over 4 GiB, then another",
       make(2, 0, {{"big", 2500000000u}, {"point", 2}},
            {{.name = "a", .ids = {0}, .type = 6},
             {.name = "b", .ids = {1}, .after_header = 20000000000u}}),
       S::corrupt},
      {"CDF-2: a fixed variable over 4 GiB, last",
       make(2, 0, {{"big", 2500000000u}, {"point", 2}},
            {{.name = "b", .ids = {1}}, {.name = "a", .ids = {0}, .type = 6, .after_header = 4}}),
       S::complete, "a", [](std::uint64_t h) { return h + 4 + 20000000000u; }},
      {"CDF-2: a fixed variable of 4 GiB - 3 bytes, then another",
       make(2, 0, {{"big", k32 - 3}, {"point", 2}},
            {{.name = "a", .ids = {0}, .type = 1},
             {.name = "b", .ids = {1}, .after_header = k32 + 1}}),
       S::complete},
      {"CDF-2: a fixed variable of 4 GiB - 2 bytes, then another",
       make(2, 0, {{"big", k32 - 2}, {"point", 2}},
            {{.name = "a", .ids = {0}, .type = 1},
             {.name = "b", .ids = {1}, .after_header = k32 + 2}}),
       S::corrupt},
      // CDF-5 allows no variable past its limit, not even the last one.
      {"CDF-5: a variable of 2^63 - 4 bytes",
       make(5, 0, {{"big", (std::uint64_t{1} << 63) - 4}}, {{.name = "a", .ids = {0}, .type = 1}}),
       S::complete, "a", [](std::uint64_t h) { return h + (std::uint64_t{1} << 63) - 4; }},
      {"CDF-5: a variable of 2^63 - 3 bytes",
       make(5, 0, {{"big", (std::uint64_t{1} << 63) - 3}}, {{.name = "a", .ids = {0}, .type = 1}}),
       S::corrupt},
      {"CDF-2: a fixed variable over 4 GiB, last, and records",
       make(2, 1, {{"time", 0}, {"big", 2500000000u}},
            {{.name = "a", .ids = {1}, .type = 6},
             {.name = "r", .ids = {0}, .after_header = 20000000000u}}),
       S::corrupt},
      {"CDF-2: a record over 4 GiB, then another record variable",
       make(2, 1, {{"time", 0}, {"big", 2500000000u}},
            {{.name = "r", .ids = {0, 1}, .type = 6},
             {.name = "s", .ids = {0}, .after_header = 20000000000u}}),
       S::corrupt},
      {"CDF-2: a record over 4 GiB, the last record variable",
       make(
           2, 1, {{"time", 0}, {"big", 2500000000u}},
           {{.name = "s", .ids = {0}}, {.name = "r", .ids = {0, 1}, .type = 6, .after_header = 4}}),
       S::complete},
      {"CDF-1: a fixed variable over 2 GiB, last",
       make(1, 0, {{"big", 1500000000u}}, {{.name = "a", .ids = {0}}}), S::complete},

      // Dimensions.
      {"two record dimensions", make(1, 1, {{"t", 0}, {"u", 0}}, {{.name = "v", .ids = {0}}}),
       S::corrupt},
      {"the record dimension not first", make(1, 1, kTimePoint, {{.name = "v", .ids = {1, 0}}}),
       S::corrupt},

      // Tags.
      {"the dimension list tagged as variables",
       {raw(1, {{0, 4}, {0x0B, 4}, {1, 4}, {1, 4}, {0x61000000, 4}, {1, 4}}), 0},
       S::corrupt},
      {"ABSENT with a count",
       {raw(1, {{0, 4}, {0, 4}, {1, 4}, {1, 4}, {0x61000000, 4}}), 0},
       S::corrupt},

      // Offsets.
      {"data inside the header", make(1, 0, kTimePoint, {{.name = "v", .ids = {1}, .at = 20}}),
       S::corrupt},
      {"data overlapping the variable before",
       make(1, 0, kTimePoint,
            {{.name = "a", .ids = {1}, .type = 6}, {.name = "b", .ids = {1}, .after_header = 8}}),
       S::corrupt},
      {"records before the fixed data",
       make(
           1, 1, kTimePoint,
           {{.name = "r", .ids = {0, 1}}, {.name = "f", .ids = {1}, .type = 6, .after_header = 8}}),
       S::corrupt},
      {"a negative CDF-1 offset",
       make(1, 0, kTimePoint, {{.name = "v", .ids = {1}, .at = 0x80000000u}}), S::corrupt},
      {"a negative CDF-2 offset",
       make(2, 0, kTimePoint, {{.name = "v", .ids = {1}, .at = std::uint64_t{1} << 63}}),
       S::corrupt},
      {"fixed data ending past the file",
       make(2, 0, {{"point", 1000}}, {{.name = "lat", .ids = {0}, .after_header = 4}}, 8),
       S::complete, "lat", [](std::uint64_t h) { return h + 4 + 2000; }},

      // Magic.
      {"version 3", {raw(3, {{0, 4}, {0, 4}, {0, 4}}), 0}, S::corrupt},
      {"not CDF at all", {Bytes{'X', 'D', 'F', 1, 0, 0, 0, 0}, 0}, S::corrupt},
      {"the first 2 bytes of the magic", {Bytes{'C', 'D'}, 0}, S::incomplete},
      {"nothing", {Bytes{}, 0}, S::incomplete},
  };
}

TEST(ClassicCheck, HeadersMadeByHand) {
  for (const Case &c : made_cases()) {
    ParsedHeader parsed = parse_classic_header(c.made.bytes);
    EXPECT_EQ(parsed.status, c.status)
        << c.what << ": " << status_name(parsed.status) << ", expected " << status_name(c.status);
    if (c.variable != nullptr && parsed.status == HeaderStatus::complete) {
      EXPECT_EQ(classic_data_end(parsed.header, c.variable), c.end(c.made.header_size)) << c.what;
    }
  }
}

// The largest header, in both layouts of its fields: one that ends at 64 MiB is complete, one
// a step (4 bytes) longer is corrupt, however many bytes follow it.
TEST(ClassicCheck, HeaderSizeLimitOnBothSides) {
  constexpr std::uint64_t kLimit = std::uint64_t{64} << 20;
  // A header of `size` bytes, then 64 of data: a global text attribute takes what the rest
  // leaves. Its text is never read, so it stays unwritten (and the pages untouched).
  struct Header {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size;
  };
  auto header_of = [](int version, std::uint64_t size) {
    auto before_text = [&](std::uint64_t text) {
      Builder b(version);
      b.u32(0x43444600u | static_cast<std::uint32_t>(version)).non_neg(0);
      b.u32(0x0A).non_neg(1).name("point").non_neg(2);
      b.u32(0x0C).non_neg(1).name("history").u32(2).non_neg(text);
      return b.bytes();
    };
    Builder after(version);
    after.u32(0x0B).non_neg(1).name("v").non_neg(1).non_neg(0).absent();
    after.u32(3).non_neg(4).offset(size);
    const Bytes head = before_text(size - before_text(0).size() - after.bytes().size());
    const std::size_t whole = static_cast<std::size_t>(size) + 64;
    Header h{std::make_unique_for_overwrite<std::uint8_t[]>(whole), whole};
    std::copy(head.begin(), head.end(), h.bytes.get());
    std::copy(after.bytes().begin(), after.bytes().end(),
              h.bytes.get() + size - after.bytes().size());
    std::fill_n(h.bytes.get() + size, 64, 0);
    return h;
  };
  for (int version : {2, 5})
    for (std::uint64_t size : {kLimit, kLimit + 4}) {
      Header h = header_of(version, size);
      ParsedHeader parsed = parse_classic_header({h.bytes.get(), h.size});
      if (size == kLimit) {
        EXPECT_EQ(parsed.status, HeaderStatus::complete) << "CDF-" << version << ", " << size;
        EXPECT_EQ(parsed.header.size, size) << "CDF-" << version;
      } else {
        EXPECT_EQ(parsed.status, HeaderStatus::corrupt) << "CDF-" << version << ", " << size;
      }
    }
}

// What fuzzing found in the whole program, and the file that crashed the reader; each is a
// classic header with a fault.
TEST(ClassicCheck, FuzzerFindings) {
  const std::vector<std::pair<const char *, HeaderStatus>> cases = {
      {"header-1.nc", HeaderStatus::corrupt},           // rank 0xFFFFFF03
      {"header-2.nc", HeaderStatus::corrupt},           // a dimension name of 2^32 - 1 bytes
      {"header-3.nc", HeaderStatus::corrupt},           // a dimension name of 2^32 - 1 bytes
      {"header-4.nc", HeaderStatus::corrupt},           // 0x23232323 dimensions
      {"header-5.nc", HeaderStatus::corrupt},           // rank 0x63000000, read from a shifted name
      {"header-6.nc", HeaderStatus::corrupt},           // 0x7A000000 dimensions
      {"header-7.nc", HeaderStatus::corrupt},           // clm's rank read from its attribute name
      {"header-8.nc", HeaderStatus::corrupt},           // 0x5D010003 dimensions
      {"header-9.nc", HeaderStatus::corrupt},           // rank 0x6F00FA01
      {"header-10.nc", HeaderStatus::corrupt},          // 0x8B8B8B8B variables
      {"header-11.nc", HeaderStatus::corrupt},          // an empty name, then a rank of 0xA4B40000
      {"header-12.nc", HeaderStatus::corrupt},          // CDF-5: a second clm begins at offset -1
      {"header-13.nc", HeaderStatus::corrupt},          // 0x41380000 dimensions
      {"header-14.nc", HeaderStatus::corrupt},          // CDF-5: anom's rank 0x636C6D00 ("clm")
      {"header-13-bytes.nc", HeaderStatus::incomplete}, // ends inside the dimension count
      {"library/sigfpe-type12.nc", HeaderStatus::corrupt}, // variable of type 12
      // The reader crashed on it: lat lists dimension id 100000000.
      {"header-15.nc", HeaderStatus::corrupt},
  };
  for (const auto &[name, status] : cases) {
    Bytes bytes = read_file(std::string(FUZZ_DIR) + "/" + name);
    ASSERT_FALSE(bytes.empty()) << name;
    EXPECT_EQ(parse_classic_header(bytes).status, status) << name;
  }
}

TEST(ClassicCheck, Hdf5Signature) {
  Bytes signature = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n', 0};
  EXPECT_TRUE(has_hdf5_signature(signature));
  EXPECT_FALSE(has_hdf5_signature(std::span(signature).first(7)));
  signature[7] = '\r';
  EXPECT_FALSE(has_hdf5_signature(signature));
  EXPECT_FALSE(has_classic_magic(Bytes{'C', 'D', 'F'}));
  EXPECT_TRUE(has_classic_magic(Bytes{'C', 'D', 'F', 5}));
  EXPECT_FALSE(has_classic_magic(Bytes{'C', 'D', 'F', 3}));

  // An 8-byte signature at offset k fits when k + 8 <= size.
  const std::vector<std::pair<std::uint64_t, std::vector<std::uint64_t>>> offsets = {
      {0, {}},
      {7, {}},
      {8, {0}},
      {519, {0}},
      {520, {0, 512}},
      {4103, {0, 512, 1024, 2048}},
      {4104, {0, 512, 1024, 2048, 4096}},
  };
  for (const auto &[size, expected] : offsets) {
    EXPECT_EQ(hdf5_signature_offsets(size), expected) << size;
  }
  std::vector<std::uint64_t> largest = hdf5_signature_offsets(UINT64_MAX);
  EXPECT_EQ(largest.size(), 1u + 55u); // 0, then 2^9 .. 2^63
  EXPECT_EQ(largest.back(), std::uint64_t{1} << 63);
}

// The classic format's limits, on both sides: a header at a limit is complete, one past it
// corrupt, and the refusal names the count.
TEST(ClassicCheck, FormatLimitsOnBothSides) {
  auto dimensions = [](std::size_t n) {
    std::vector<Dim> dims = {{"point", 2}};
    for (std::size_t k = 1; k < n; ++k)
      dims.push_back({"d" + std::to_string(k), 1});
    return dims;
  };
  auto scalars = [](std::size_t n) {
    std::vector<Var> vars;
    for (std::size_t k = 0; k < n; ++k)
      vars.push_back({.name = "v" + std::to_string(k), .ids = {}, .after_header = 4 * k});
    return vars;
  };
  const std::vector<Var> one = {{.name = "v", .ids = {0}}};
  struct Limit {
    const char *what;
    Made made;
    std::string limit; // empty: complete
  };
  const std::vector<Limit> cases = {
      {"1024 dimensions", make(1, 0, dimensions(1024), one), ""},
      {"1025 dimensions", make(1, 0, dimensions(1025), one),
       "1025 dimensions, more than the 1024 a classic file may hold"},
      {"8192 variables", make(2, 0, dimensions(1), scalars(8192), 4 * 8192), ""},
      {"8193 variables", make(2, 0, dimensions(1), scalars(8193), 4 * 8193),
       "8193 variables, more than the 8192 a classic file may hold"},
      {"8192 attributes of a variable",
       make(1, 0, dimensions(1),
            {{.name = "v", .ids = {0}, .attribute_type = 1, .attributes = 8192}}),
       ""},
      {"8193 attributes of a variable",
       make(1, 0, dimensions(1),
            {{.name = "v", .ids = {0}, .attribute_type = 1, .attributes = 8193}}),
       "8193 attributes of one variable, more than the 8192 a classic file may hold"},
      {"8192 global attributes", make(5, 0, dimensions(1), one, 64, 8192), ""},
      {"8193 global attributes", make(5, 0, dimensions(1), one, 64, 8193),
       "8193 global attributes, more than the 8192 a classic file may hold"},
      // NC_MAX_VAR_DIMS: a rank of 1024 (dimension 1, of length 1, again and again) is whole.
      {"rank 1024",
       make(1, 0, dimensions(2), {{.name = "v", .ids = std::vector<std::uint64_t>(1024, 1)}}), ""},
  };
  for (const Limit &c : cases) {
    ParsedHeader parsed = parse_classic_header(c.made.bytes);
    EXPECT_EQ(parsed.status, c.limit.empty() ? HeaderStatus::complete : HeaderStatus::corrupt)
        << c.what << ": " << status_name(parsed.status);
    EXPECT_EQ(parsed.limit, c.limit) << c.what;
  }
  Made rank_1025 =
      make(1, 0, dimensions(2), {{.name = "v", .ids = std::vector<std::uint64_t>(1025, 1)}});
  EXPECT_EQ(parse_classic_header(rank_1025.bytes).status, HeaderStatus::corrupt);
}

// Layouts the library computes (NC_computeshapes): every fixed variable padded to 4 bytes
// before the next begins, a record the padded sum of its variables.
TEST(ClassicCheck, PaddingAndRecordSizes) {
  using S = HeaderStatus;
  const std::vector<Dim> three = {{"t", 0}, {"three", 3}, {"huge", std::uint64_t{1} << 59}};
  const std::vector<Dim> small = {{"t", 0}, {"three", 3}};
  struct Layout {
    const char *what;
    Made made;
    S status;
  };
  const std::vector<Layout> cases = {
      // "a": three bytes, padded to 4; "b" may begin 4 bytes after it, not 3.
      {"the next variable after the padding",
       make(1, 0, small,
            {{.name = "a", .ids = {1}, .type = 1}, {.name = "b", .ids = {1}, .after_header = 4}}),
       S::complete},
      {"the next variable inside the padding",
       make(1, 0, small,
            {{.name = "a", .ids = {1}, .type = 1}, {.name = "b", .ids = {1}, .after_header = 3}}),
       S::corrupt},
      // Records of 2^62 bytes each fit an offset; two of them in one record do not.
      {"one record variable of 2^62 bytes a record",
       make(5, 1, three, {{.name = "r", .ids = {0, 2}, .type = 6}}), S::complete},
      {"two record variables of 2^62 bytes a record",
       make(5, 1, three,
            {{.name = "r", .ids = {0, 2}, .type = 6},
             {.name = "s", .ids = {0, 2}, .type = 6, .after_header = std::uint64_t{1} << 62}}),
       S::corrupt},
  };
  for (const Layout &c : cases)
    EXPECT_EQ(parse_classic_header(c.made.bytes).status, c.status) << c.what;
}

// The bytes one hyperslab read touches, from the layout counted by hand.
TEST(ClassicCheck, ReadRanges) {
  // clm [month 12][point 5] shorts; a record of flag [t][three] bytes (3, padded to 4) and
  // rec [t][point] shorts (10, padded to 12): 16 bytes, 4 records.
  const std::vector<Dim> dims = {{"t", 0}, {"month", 12}, {"point", 5}, {"three", 3}};
  const std::vector<Var> vars = {{.name = "clm", .ids = {1, 2}},
                                 {.name = "flag", .ids = {0, 3}, .type = 1, .after_header = 120},
                                 {.name = "rec", .ids = {0, 2}, .after_header = 124}};
  Made made = make(1, 4, dims, vars, 200);
  ParsedHeader parsed = parse_classic_header(made.bytes);
  ASSERT_EQ(parsed.status, HeaderStatus::complete);
  const std::uint64_t h = made.header_size;
  using Index = std::vector<std::uint64_t>;
  struct Read {
    const char *what;
    const char *name;
    std::uint32_t type;
    Index start, count;
    std::vector<ByteRange> ranges;
  };
  const std::vector<Read> reads = {
      {"clm, month 3, points 1 to 4",
       "clm",
       3,
       {3, 1},
       {1, 4},
       {{h + (3 * 5 + 1) * 2, h + (3 * 5 + 5) * 2}}},
      {"clm, the last month whole", "clm", 3, {11, 0}, {1, 5}, {{h + 110, h + 120}}},
      {"clm, a month past the dimension", "clm", 3, {12, 0}, {1, 5}, {}},
      {"clm, points past the dimension", "clm", 3, {0, 1}, {1, 5}, {}},
      {"clm, no values", "clm", 3, {0, 0}, {1, 0}, {}},
      {"clm read as an int", "clm", 4, {0, 0}, {1, 5}, {}},
      {"clm of the wrong rank", "clm", 3, {0}, {5}, {}},
      {"rec, record 2", "rec", 3, {2, 0}, {1, 5}, {{h + 124 + 2 * 16, h + 124 + 2 * 16 + 10}}},
      {"rec, the last record", "rec", 3, {3, 2}, {1, 3}, {{h + 124 + 48 + 4, h + 124 + 48 + 10}}},
      {"rec, a record past the count", "rec", 3, {4, 0}, {1, 5}, {}},
      {"no such variable", "anom", 3, {0, 0}, {1, 5}, {}},
  };
  for (const Read &r : reads) {
    std::vector<ByteRange> got =
        classic_read_ranges(parsed.header, r.name, r.type, r.start, r.count);
    EXPECT_EQ(got, r.ranges) << r.what;
  }
}

} // namespace

namespace {

// A compacted copy of a file that the library wrote, with one variable kept and its data
// copied to the places the compacted header gives them: the library, handed it in memory,
// finds every variable of the file under its id and name, with its type and rank, and reads
// the kept one's values as it reads them from the file.
TEST(ClassicCheck, ACompactedCopyReadsAsTheFile) {
  for (const char *fixture : {"one_record", "mixed_records", "attributes", "many_variables"})
    for (const std::string kind : {"classic", "64-bit-offset", "64-bit-data"}) {
      if (!NC_HAS_CDF5 && kind == "64-bit-data")
        continue; // a 32-bit size_t: this library has no CDF-5
      const std::string path = std::string(CDL_NC_DIR) + "/" + fixture + "-" + kind + ".nc";
      const Bytes file = read_file(path);
      ParsedHeader parsed = parse_classic_header(file);
      ASSERT_EQ(parsed.status, HeaderStatus::complete) << path;
      const ClassicHeader &h = parsed.header;
      int file_id;
      ASSERT_EQ(nc_open(path.c_str(), NC_NOWRITE, &file_id), NC_NOERR) << path;
      for (std::size_t k = 0; k < h.variables.size(); ++k) {
        const std::string what = path + ", " + h.variables[k].name + " kept";
        std::vector<bool> kept(h.variables.size());
        kept[k] = true;
        Bytes compacted = file;
        compacted.resize(static_cast<std::size_t>(compact_classic_header(compacted, h, kept)));
        ParsedHeader layout = parse_classic_header(compacted);
        ASSERT_EQ(layout.status, HeaderStatus::complete) << what;
        // Every record (or the whole of a fixed variable) at its place in the copy.
        const ClassicVariable &v = h.variables[k];
        const bool records = is_record(v);
        std::vector<std::uint64_t> start(v.shape.size()), count(v.shape.begin(), v.shape.end());
        Bytes image = compacted;
        image.resize(compacted.size() + 4096);
        for (std::uint64_t r = 0; r < (records ? h.numrecs : 1); ++r) {
          if (records) {
            start[0] = r;
            count[0] = 1;
          }
          auto from = classic_read_range(h, k, v.type, start, count);
          auto to = classic_read_range(layout.header, k, v.type, start, count);
          ASSERT_TRUE(from && to) << what;
          ASSERT_EQ(to->end - to->begin, from->end - from->begin) << what;
          EXPECT_LE(to->end, from->end) << what;
          if (image.size() < to->end)
            image.resize(to->end);
          std::copy(file.begin() + static_cast<std::ptrdiff_t>(from->begin),
                    file.begin() + static_cast<std::ptrdiff_t>(from->end),
                    image.begin() + static_cast<std::ptrdiff_t>(to->begin));
        }
        int id;
        ASSERT_EQ(nc_open_mem("compacted", NC_NOWRITE, image.size(), image.data(), &id), NC_NOERR)
            << what;
        int nvars = 0, ngatts = -1;
        ASSERT_EQ(nc_inq(id, nullptr, &nvars, &ngatts, nullptr), NC_NOERR);
        EXPECT_EQ(nvars, static_cast<int>(h.variables.size())) << what;
        EXPECT_EQ(ngatts, 0) << what;
        for (int j = 0; j < nvars; ++j) {
          char name[NC_MAX_NAME + 1], file_name[NC_MAX_NAME + 1];
          ASSERT_EQ(nc_inq_varname(id, j, name), NC_NOERR);
          ASSERT_EQ(nc_inq_varname(file_id, j, file_name), NC_NOERR);
          EXPECT_STREQ(name, file_name) << what;
          int found = -1;
          ASSERT_EQ(nc_inq_varid(id, name, &found), NC_NOERR);
          int file_found = -1;
          ASSERT_EQ(nc_inq_varid(file_id, name, &file_found), NC_NOERR);
          EXPECT_EQ(found, file_found) << what << ": " << name;
        }
        nc_type type, file_type;
        int ndims, file_ndims, natts, file_natts;
        ASSERT_EQ(nc_inq_var(id, static_cast<int>(k), nullptr, &type, &ndims, nullptr, &natts),
                  NC_NOERR);
        ASSERT_EQ(nc_inq_var(file_id, static_cast<int>(k), nullptr, &file_type, &file_ndims,
                             nullptr, &file_natts),
                  NC_NOERR);
        EXPECT_EQ(type, file_type) << what;
        EXPECT_EQ(ndims, file_ndims) << what;
        EXPECT_EQ(natts, file_natts) << what;
        std::size_t length = 1;
        int dimids[NC_MAX_VAR_DIMS];
        ASSERT_EQ(nc_inq_vardimid(file_id, static_cast<int>(k), dimids), NC_NOERR);
        for (int d = 0; d < file_ndims; ++d) {
          std::size_t n;
          ASSERT_EQ(nc_inq_dimlen(file_id, dimids[d], &n), NC_NOERR);
          length *= n;
        }
        std::vector<double> got(length + 1), want(length + 1);
        if (file_type != NC_CHAR) {
          ASSERT_EQ(nc_get_var_double(id, static_cast<int>(k), got.data()), NC_NOERR) << what;
          ASSERT_EQ(nc_get_var_double(file_id, static_cast<int>(k), want.data()), NC_NOERR);
          EXPECT_EQ(got, want) << what;
        }
        nc_close(id);
      }
      nc_close(file_id);
    }
}

} // namespace
