// The data file writer and the zonal swap on either byte order: data bytes and "%10.3e" lines.
//
// Built natively and for a big-endian processor (the PowerPC build): every expected byte is
// written here, so the same table tells whether the Unix build writes its own machine's order
// and the DOS build little-endian on both.
#include "grads_data.h"

#include "harness.h"
#include "outputs.h"
#include "unique_fd.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>

namespace {

constexpr bool kBigEndian = std::endian::native == std::endian::big;
#ifdef SEASLAB_EXPECT_BIG_ENDIAN
// Else the cross build would pass the tables below as a second little-endian run.
static_assert(kBigEndian, "the cross build is meant for a big-endian processor");
#endif

std::string big_endian_bytes(std::uint32_t bits) {
  return {static_cast<char>(bits >> 24), static_cast<char>(bits >> 16),
          static_cast<char>(bits >> 8), static_cast<char>(bits)};
}
std::string little_endian_bytes(std::uint32_t bits) {
  return {static_cast<char>(bits), static_cast<char>(bits >> 8), static_cast<char>(bits >> 16),
          static_cast<char>(bits >> 24)};
}

// The field as the program writes it: binary to the bare descriptor, text through a stream
// of the host.
std::string field_bytes(const FieldGrid &grid, const RunParameters &p,
                        const HostConventions &host) {
  return harness::written([&](int fd) {
    if (p.ascii) {
      File text(open_text_stream(fd, host));
      write_field(grid, window_of(p), text.get(), p.data_file, host);
      close_output(std::move(text), p.data_file);
    } else {
      UniqueFd binary(fd);
      write_field(grid, window_of(p), binary.get(), p.data_file, host);
      close_output(std::move(binary), p.data_file);
    }
  });
}

RunParameters window(int i1, int i2, int idel, int j1, int j2, int jdel) {
  RunParameters p;
  p.i1 = i1, p.i2 = i2, p.idel = idel;
  p.j1 = j1, p.j2 = j2, p.jdel = jdel;
  return p;
}

// Every cell a different float, exact, so that a wrong cell or a lost bit shows.
float cell_value(int row, int col) { return static_cast<float>(row * 1000 + col) + 0.5f; }

void fill(FieldGrid &grid, float (*value)(int row, int col)) {
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kCols; ++c)
      grid[r][c] = value(r, c);
}

// The missing value, in the two directions a window can leave the grid (straight from a row,
// or gathered by a stride).

TEST(DataBytes, MissingValueInEachHostsOrder) {
  FieldGrid grid;
  ASSERT_TRUE(grid.allocate());
  fill(grid, [](int, int) { return kMissing; });
  const std::string big("\xD0\x15\x02\xF9", 4), little("\xF9\x02\x15\xD0", 4);
  struct Case {
    const HostConventions &host;
    int idel;
    std::string one;
  } cases[] = {
      {kUnixHost, 1, kBigEndian ? big : little},
      {kUnixHost, 2, kBigEndian ? big : little},
      {kDosHost, 1, little},
      {kDosHost, 2, little},
  };
  for (const Case &c : cases) {
    RunParameters p = window(1, 5, c.idel, 7, 8, 1);
    // Columns 1 to 5 by the stride, rows 7 and 8.
    const int cells = (c.idel == 1 ? 5 : 3) * 2;
    std::string want;
    for (int k = 0; k < cells; ++k)
      want += c.one;
    EXPECT_EQ(field_bytes(grid, p, c.host), want)
        << "DOS " << c.host.little_endian_data << ", stride " << c.idel;
  }
}

// A window of the grid, swapped to start at the date line or not, byte by byte.

struct Cells {
  bool swap;
  int i1, i2, idel, j1, j2, jdel;
};

void PrintTo(const Cells &w, std::ostream *os) {
  *os << (w.swap ? "swapped " : "") << "i " << w.i1 << ".." << w.i2 << " step " << w.idel << ", j "
      << w.j1 << ".." << w.j2 << " step " << w.jdel;
}

class DataWindow : public testing::TestWithParam<Cells> {};

TEST_P(DataWindow, HoldsTheCellsInTheHostsOrder) {
  const Cells &w = GetParam();
  FieldGrid grid;
  ASSERT_TRUE(grid.allocate());
  fill(grid, cell_value);
  if (w.swap)
    xswap(grid);
  RunParameters p = window(w.i1, w.i2, w.idel, w.j1, w.j2, w.jdel);
  std::string unix_want, dos_want;
  for (int j = w.j1; j <= w.j2; j += w.jdel)
    for (int i = w.i1; i <= w.i2; i += w.idel) {
      int col = w.swap ? (i - 1 + 180) % 360 : i - 1;
      std::uint32_t bits = std::bit_cast<std::uint32_t>(cell_value(j - 1, col));
      unix_want += kBigEndian ? big_endian_bytes(bits) : little_endian_bytes(bits);
      dos_want += little_endian_bytes(bits);
    }
  EXPECT_EQ(field_bytes(grid, p, kUnixHost), unix_want);
  EXPECT_EQ(field_bytes(grid, p, kDosHost), dos_want);
}

INSTANTIATE_TEST_SUITE_P(Windows, DataWindow,
                         testing::Values(Cells{true, 10, 21, 3, 5, 9, 2},
                                         Cells{true, 175, 190, 5, 1, 180, 60},
                                         Cells{true, 358, 360, 1, 178, 180, 1},
                                         Cells{false, 10, 21, 3, 5, 9, 2},
                                         Cells{false, 1, 360, 359, 180, 180, 1}));

// ASCII lines: "%10.3e" of every value of the window, whatever the byte order.

// Values of every sign and several exponents, land here and there.
float mixed_value(int row, int col) {
  if ((row + col) % 7 == 0)
    return kMissing;
  const float scales[] = {1.0e-3f, 0.1f, 1.0f, 10.0f, 1.0e4f};
  return static_cast<float>(row * kCols + col - 30000) * 0.0137f * scales[col % 5];
}

// printf's line for v, with the DOS library's three exponent digits and line end.
std::string printf_line(float v, const HostConventions &host) {
  char text[32];
  std::snprintf(text, sizeof text, "%10.3e", v);
  std::string line = text;
  if (host.three_digit_exponent) {
    size_t digits = line.find('e') + 2;
    if (line.size() - digits < 3)
      line.insert(digits, "0");
    if (line.size() > 10 && line[0] == ' ')
      line.erase(0, 1); // the extra digit takes the place of a blank
  }
  return line + (host.crlf_text ? "\r\n" : "\n");
}

class AsciiWindow : public testing::TestWithParam<Cells> {};

TEST_P(AsciiWindow, OneLinePerCellOfTheWindow) {
  const Cells &w = GetParam();
  FieldGrid grid;
  ASSERT_TRUE(grid.allocate());
  fill(grid, mixed_value);
  RunParameters p = window(w.i1, w.i2, w.idel, w.j1, w.j2, w.jdel);
  p.ascii = 1;
  // The Unix host first, then the DOS host, then the Unix host again, then Unix line ends
  // with three exponent digits: lines formatted for one exponent convention are never
  // reused for the other, whatever else the hosts share.
  const HostConventions three_digits = [] {
    HostConventions host = kUnixHost;
    host.three_digit_exponent = true;
    return host;
  }();
  for (const HostConventions *host : {&kUnixHost, &kDosHost, &kUnixHost, &three_digits}) {
    if (!has_text_streams(*host))
      continue;
    std::string want;
    for (int j = w.j1; j <= w.j2; j += w.jdel)
      for (int i = w.i1; i <= w.i2; i += w.idel)
        want += printf_line(mixed_value(j - 1, i - 1), *host);
    EXPECT_EQ(field_bytes(grid, p, *host), want) << "DOS " << host->crlf_text;
  }
  if (!has_text_streams(kDosHost))
    GTEST_SKIP() << harness::kWithoutDosHost;
}

// Windows where one more step of the stride lands on the last index: a loop bound off by one
// takes another column or row.
INSTANTIATE_TEST_SUITE_P(Windows, AsciiWindow,
                         testing::Values(Cells{false, 10, 21, 3, 5, 8, 2},
                                         Cells{false, 10, 20, 1, 5, 7, 3},
                                         Cells{false, 340, 359, 4, 170, 180, 5},
                                         Cells{false, 1, 360, 1, 90, 90, 1}));

TEST(AsciiLines, MissingValueAndExponents) {
  FieldGrid grid;
  ASSERT_TRUE(grid.allocate());
  fill(grid, [](int row, int) { return row == 0 ? kMissing : row == 1 ? 28.51f : -2.5e-5f; });
  RunParameters p = window(1, 1, 1, 1, 3, 1);
  p.ascii = 1;
  EXPECT_EQ(field_bytes(grid, p, kUnixHost), "-1.000e+10\n 2.851e+01\n-2.500e-05\n");
  if (!has_text_streams(kDosHost))
    GTEST_SKIP() << harness::kWithoutDosHost;
  EXPECT_EQ(field_bytes(grid, p, kDosHost), "-1.000e+010\r\n2.851e+001\r\n-2.500e-005\r\n");
}

} // namespace
