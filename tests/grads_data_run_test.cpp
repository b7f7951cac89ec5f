// The data file of a run, value for value, against fields computed from the fixture.
#include "e2e.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <netcdf_meta.h>
#include <sys/stat.h>
#include <unistd.h>

using e2e::append;
using e2e::expected_grid;
using e2e::same_bits;
using e2e::window;
using e2e::Workspace;
using fixture::CompactFile;

namespace {

CompactFile second_variable() {
  CompactFile f = fixture::standard_file();
  f.clm.scale = 0.05f;
  f.clm.offset = -3.0f;
  for (short &v : f.clm.values)
    v = static_cast<short>(-(v / 2));
  return f;
}

// Converts month `month` of the climatology of f alone and compares every bit with the fixture.
void expect_exact_month(const CompactFile &f, int month) {
  Workspace ws;
  ws.write("sst.nc", f);
  std::string m = std::to_string(month) + "," + std::to_string(month);
  auto r = ws.run({"-m", m, "sst.nc"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_bits(ws.floats(), expected_grid(f, month, 0)));
}

// Default run.

TEST(Convert, DefaultRunWritesTwelveWholeFieldsOfTheClimatology) {
  Workspace ws;
  CompactFile sst = fixture::standard_file();
  ws.write("sst.nc", sst);
  auto r = ws.run({"sst.nc"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  std::vector<float> want;
  for (int m = 1; m <= 12; ++m)
    append(want, expected_grid(sst, m, 0));
  auto got = ws.floats();
  ASSERT_EQ(got.size(), 12u * 360 * 180);
  EXPECT_TRUE(same_bits(got, want));
}

TEST(Convert, MonthsAreOutermostAndFilesInnermost) {
  Workspace ws;
  CompactFile a = fixture::standard_file(), b = second_variable();
  ws.write("a.nc", a);
  ws.write("b.nc", b);
  auto r = ws.run({"a.nc", "b.nc"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<float> want;
  for (int m = 1; m <= 12; ++m) {
    append(want, expected_grid(a, m, 0));
    append(want, expected_grid(b, m, 0));
  }
  EXPECT_TRUE(same_bits(ws.floats(), want));
}

TEST(Convert, MissingCellsHoldTheExactMissingPattern) {
  Workspace ws;
  CompactFile f = fixture::standard_file();
  ws.write("sst.nc", f);
  ASSERT_EQ(ws.run({"-m", "1,1", "sst.nc"}).status, 0);
  std::string bytes = ws.text("osma.dat");
  // Every cell that no point names, in the host's byte order (the Unix conventions' order).
  std::vector<bool> named(64800, false);
  for (int k = 0; k < fixture::kOceanPoints; ++k)
    named[fixture::standard_cell(k)] = true;
  int land = 0;
  for (int cell = 0; cell < 64800; ++cell)
    if (!named[cell]) {
      ++land;
      std::uint32_t bits = 0;
      std::memcpy(&bits, bytes.data() + 4 * cell, 4);
      ASSERT_EQ(bits, e2e::kMissingBits) << "cell " << cell;
    }
  EXPECT_EQ(land, 64800 - fixture::kOceanPoints);
}

// Unpacking edge values.

TEST(Convert, ZeroGivesTheOffsetAndMostNegativeIsAnOrdinaryValue) {
  Workspace ws;
  CompactFile f = fixture::standard_file();
  f.clm.values[0] = 0;
  f.clm.values[1] = -32768;
  f.clm.values[2] = 32767;
  ws.write("sst.nc", f);
  ASSERT_EQ(ws.run({"-m", "1,1", "sst.nc"}).status, 0);
  auto got = ws.floats();
  auto at = [&](int k) { return got[(f.lat.values[k] - 1) * 360 + (f.lon.values[k] - 1)]; };
  EXPECT_EQ(at(0), f.clm.offset);
  EXPECT_EQ(at(1), static_cast<float>(-32768.0f * f.clm.scale) + f.clm.offset);
  EXPECT_EQ(at(2), static_cast<float>(32767.0f * f.clm.scale) + f.clm.offset);
}

TEST(Convert, TwoRoundingsNotOne) {
  // With these attributes many of the 42164 values differ in the last bit between
  // rounding the product and the sum each to float and rounding only once.
  CompactFile f = fixture::standard_file();
  f.clm.scale = 0.1f;
  f.clm.offset = 1.0e-8f;
  expect_exact_month(f, 1);
}

// Points and cells.

TEST(Convert, LaterPointWinsOnADuplicateCell) {
  Workspace ws;
  CompactFile f = fixture::standard_file();
  // Point 30000 (third chunk) names the cell of point 5 (first chunk).
  f.lon.values[30000] = f.lon.values[5];
  f.lat.values[30000] = f.lat.values[5];
  f.clm.values[5] = 111;
  f.clm.values[30000] = 222;
  // Neighbours in one chunk, close enough to be placed together: 41 and 42 name the cell of
  // 40, so 42 wins there.
  for (int k : {41, 42}) {
    f.lon.values[k] = f.lon.values[40];
    f.lat.values[k] = f.lat.values[40];
  }
  ws.write("sst.nc", f);
  ASSERT_EQ(ws.run({"-m", "1,1", "sst.nc"}).status, 0);
  auto got = ws.floats();
  float cell = got[(f.lat.values[5] - 1) * 360 + (f.lon.values[5] - 1)];
  EXPECT_EQ(cell, static_cast<float>(222.0f * f.clm.scale) + f.clm.offset);
  float neighbour = got[(f.lat.values[40] - 1) * 360 + (f.lon.values[40] - 1)];
  EXPECT_EQ(neighbour, static_cast<float>(f.clm.values[42] * f.clm.scale) + f.clm.offset);
  EXPECT_TRUE(same_bits(got, expected_grid(f, 1, 0)));
}

TEST(Convert, PointsOutsideTheGridAreSkipped) {
  CompactFile f = fixture::standard_file();
  const short bad[][2] = {{0, 1}, {361, 1}, {1, 0}, {1, 181}, {-1, 5}, {5, -32768}, {32767, 1}};
  int k = 100;
  for (auto &b : bad) {
    f.lon.values[k] = b[0];
    f.lat.values[k] = b[1];
    k += 4000;
  }
  expect_exact_month(f, 1);
}

TEST(Convert, PointsBeyondTheFirst42164AreIgnored) {
  expect_exact_month(fixture::standard_file(fixture::kOceanPoints + 500), 2);
}

TEST(Convert, EachFieldStartsFromAnEmptyGridEvenAfterASwap) {
  // b names fewer cells than a: nothing a left in the grid, swapped or not, may show in b.
  Workspace ws;
  CompactFile a = fixture::standard_file();
  CompactFile b = fixture::standard_file();
  for (int k = 0; k < 1000; ++k)
    b.lon.values[k] = 0; // skipped: these cells stay missing in b
  ws.write("a.nc", a);
  ws.write("b.nc", b);
  ASSERT_EQ(ws.run({"-s", "-m", "1,1", "a.nc", "b.nc"}).status, 0);
  std::vector<float> want = e2e::swapped(expected_grid(a, 1, 0));
  append(want, e2e::swapped(expected_grid(b, 1, 0)));
  EXPECT_TRUE(same_bits(ws.floats(), want));
}

// Anomalies.

TEST(Convert, AnomalyYearsAreOutermostThenMonthsThenFiles) {
  Workspace ws;
  CompactFile a = fixture::standard_file(fixture::kOceanPoints, 3);
  CompactFile b = fixture::standard_file(fixture::kOceanPoints, 3);
  b.anom.offset = 7.0f;
  ws.write("a.nc", a);
  ws.write("b.nc", b);
  auto r = ws.run({"-y", "46,47", "-m", "11,12", "a.nc", "b.nc"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<float> want;
  for (int y = 46; y <= 47; ++y)
    for (int m = 11; m <= 12; ++m) {
      append(want, expected_grid(a, m, y));
      append(want, expected_grid(b, m, y));
    }
  EXPECT_TRUE(same_bits(ws.floats(), want));
}

TEST(Convert, ClimatologyAndAnomalyUseTheirOwnAttributes) {
  Workspace ws;
  CompactFile f = fixture::standard_file(fixture::kOceanPoints, 1);
  f.clm.scale = 0.5f;
  f.clm.offset = 100.0f;
  f.anom.scale = 0.25f;
  f.anom.offset = -100.0f;
  ws.write("sst.nc", f);
  ASSERT_EQ(ws.run({"-m", "12,12", "sst.nc"}).status, 0);
  EXPECT_TRUE(same_bits(ws.floats(), expected_grid(f, 12, 0)));
  ASSERT_EQ(ws.run({"-m", "12,12", "-y", "45,45", "sst.nc"}).status, 0);
  EXPECT_TRUE(same_bits(ws.floats(), expected_grid(f, 12, 45)));
}

TEST(Convert, ClimatologyRunNeedsNoAnomalyVariable) {
  Workspace ws;
  CompactFile f = fixture::standard_file();
  ASSERT_FALSE(f.anom.present);
  ws.write("sst.nc", f);
  EXPECT_EQ(ws.run({"-m", "3,3", "sst.nc"}).status, 0);
}

TEST(Convert, EveryClassicFormatConvertsAlike) {
  struct Format {
    const char *what;
    int mode;
    bool months_unlimited;
  } formats[] = {{"classic", 0, false},
                 {"64-bit offset", NC_64BIT_OFFSET, false},
                 {"CDF-5", NC_64BIT_DATA, false},
                 {"record months", 0, true},
                 {"CDF-5 record months", NC_64BIT_DATA, true}};
  for (const Format &format : formats) {
    if (!NC_HAS_CDF5 && format.mode == NC_64BIT_DATA)
      continue; // a 32-bit size_t: this library has no CDF-5 (the library refuses it there)
    Workspace ws;
    CompactFile f = fixture::standard_file(fixture::kOceanPoints, format.months_unlimited ? 0 : 2);
    f.format = format.mode;
    f.months_unlimited = format.months_unlimited;
    ws.write("sst.nc", f);
    auto r = ws.run({"-m", "4,5", "sst.nc"});
    ASSERT_EQ(r.status, 0) << format.what << ": " << r.err;
    std::vector<float> want = expected_grid(f, 4, 0);
    append(want, expected_grid(f, 5, 0));
    EXPECT_TRUE(same_bits(ws.floats(), want)) << format.what;
    if (f.anom.present) {
      ASSERT_EQ(ws.run({"-m", "12,12", "-y", "46,46", "sst.nc"}).status, 0) << format.what;
      EXPECT_TRUE(same_bits(ws.floats(), expected_grid(f, 12, 46))) << format.what;
    }
  }
}

// Windows, strides and the swap.

struct WindowCase {
  std::vector<std::string> options;
  bool swap;
  int i1, i2, idel, j1, j2, jdel;
};

class ConvertWindow : public testing::TestWithParam<WindowCase> {};

TEST_P(ConvertWindow, WritesExactlyTheSelectedCells) {
  const WindowCase &c = GetParam();
  Workspace ws;
  CompactFile f = fixture::standard_file();
  ws.write("sst.nc", f);
  std::vector<std::string> args = c.options;
  args.insert(args.end(), {"-m", "5,6", "sst.nc"});
  auto r = ws.run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<float> want;
  for (int m = 5; m <= 6; ++m) {
    e2e::Grid g = expected_grid(f, m, 0);
    if (c.swap)
      g = e2e::swapped(g);
    append(want, window(g, c.i1, c.i2, c.idel, c.j1, c.j2, c.jdel));
  }
  EXPECT_TRUE(same_bits(ws.floats(), want));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Windows, ConvertWindow,
    testing::Values(
        // Index windows and strides.
        WindowCase{{"-i", "1,360,7"}, false, 1, 360, 7, 1, 180, 1},
        WindowCase{{"-i", "10,10,1", "-j", "20,20,1"}, false, 10, 10, 1, 20, 20, 1},
        WindowCase{{"-i", "5,50,100", "-j", "3,9,50"}, false, 5, 50, 100, 3, 9, 50},
        WindowCase{{"-i", "1,360,360", "-j", "1,180,180"}, false, 1, 360, 360, 1, 180, 180},
        WindowCase{{"-j", "61,120,3"}, false, 1, 360, 1, 61, 120, 3},
        // The swap, by -s and by negative longitudes.
        WindowCase{{"-s"}, true, 1, 360, 1, 1, 180, 1},
        WindowCase{{"-s", "-i", "1,360,2", "-j", "61,120,1"}, true, 1, 360, 2, 61, 120, 1},
        WindowCase{{"-s", "-i", "170,190,1"}, true, 170, 190, 1, 1, 180, 1},
        WindowCase{{"-X", "-179,180,1"}, true, 1, 360, 1, 1, 180, 1},
        WindowCase{{"-s", "-X", "10,20,1"}, false, 10, 20, 1, 1, 180, 1},
        WindowCase{{"-X", "10,20,1", "-s"}, true, 10, 20, 1, 1, 180, 1},
        // Latitudes.
        WindowCase{{"-Y", "0,30,1"}, false, 1, 360, 1, 90, 120, 1},
        WindowCase{{"-Y", "-89,90,5", "-X", "1,360,5"}, false, 1, 360, 5, 1, 180, 5}));
// clang-format on

} // namespace

// Inputs whose data lie past 4 GiB (sparse files: the padding is a hole). Offsets, sizes and
// the check's arithmetic are 64-bit on every host, a 32-bit one included: the fields come out
// exactly, and a cut one is refused with the true sizes.
TEST(Convert, DataPast4GiBIsReadOrRefusedWithTheTrueSizes) {
  struct Case {
    const char *what;
    int format;
    int cut; // bytes taken off the end
  } cases[] = {{"CDF-2", NC_64BIT_OFFSET, 0},
               {"CDF-2 cut", NC_64BIT_OFFSET, 2},
               {"CDF-5", NC_64BIT_DATA, 0},
               {"CDF-5 cut", NC_64BIT_DATA, 2}};
  for (const Case &c : cases) {
    if (!NC_HAS_CDF5 && c.format == NC_64BIT_DATA)
      continue; // a 32-bit size_t: this library has no CDF-5
    Workspace ws;
    CompactFile f = fixture::standard_file();
    f.format = c.format;
    f.padding_gib = 5;
    ws.write("sst.nc", f);
    struct stat written {};
    ASSERT_EQ(stat((ws / "sst.nc").c_str(), &written), 0);
    std::uint64_t size = static_cast<std::uint64_t>(written.st_size);
    ASSERT_GT(size, std::uint64_t{5} << 30) << c.what;
    ASSERT_EQ(truncate((ws / "sst.nc").c_str(), static_cast<off_t>(size - c.cut)), 0);
    // March lies whole in either file: only what a run reads needs to be there.
    auto r = ws.run({"-m", "3,3", "sst.nc"});
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
    EXPECT_TRUE(same_bits(ws.floats(), expected_grid(f, 3, 0))) << c.what;
    if (c.cut != 0) {
      // clm is the last variable: its December ends where the whole file did.
      r = ws.run({"-m", "12,12", "sst.nc"});
      EXPECT_EQ(r.status, 1) << c.what;
      EXPECT_EQ(r.err, "get_osma: sst.nc: truncated file: " + std::to_string(size - c.cut) +
                           " bytes, variable \"clm\" needs " + std::to_string(size) + "\n")
          << c.what;
    }
  }
}
