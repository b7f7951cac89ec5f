// The GrADS writers on either byte order: data bytes, "%10.3e" lines, the descriptor text.
//
// Built natively and for a big-endian processor (the PowerPC build): every expected byte is
// written here, so the same table tells whether the Unix build writes its own machine's order
// and the DOS build little-endian on both.
#include "seaslab.h"

#include <gtest/gtest.h>

#include <unistd.h>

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

// What write() leaves in a file through the stream the program would open for it: a text
// stream of the host, or a plain binary one. write() owns the stream and closes it.
template <typename Write> std::string written(bool text, const HostConventions &host, Write write) {
  std::FILE *scratch = std::tmpfile();
  int fd = dup(fileno(scratch));
  write(File(text ? open_text_stream(fd, host) : fdopen(fd, "wb")));
  std::string bytes(static_cast<size_t>(lseek(fileno(scratch), 0, SEEK_END)), '\0');
  EXPECT_EQ(pread(fileno(scratch), bytes.data(), bytes.size(), 0),
            static_cast<ssize_t>(bytes.size()));
  std::fclose(scratch);
  return bytes;
}

std::string field_bytes(const FieldGrid &grid, const RunParameters &p,
                        const HostConventions &host) {
  return written(p.ascii, host, [&](File data) {
    write_field(grid, p, data.get(), host);
    close_output(std::move(data), p.data_file);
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
    std::string want;
    for (int k = 0; k < window_nx(p) * window_ny(p); ++k)
      want += c.one;
    EXPECT_EQ(field_bytes(grid, p, c.host), want)
        << "DOS " << c.host.little_endian_data << ", stride " << c.idel;
  }
}

// A window of the grid, swapped to start at the date line or not, byte by byte.

struct Window {
  bool swap;
  int i1, i2, idel, j1, j2, jdel;
};

void PrintTo(const Window &w, std::ostream *os) {
  *os << (w.swap ? "swapped " : "") << "i " << w.i1 << ".." << w.i2 << " step " << w.idel << ", j "
      << w.j1 << ".." << w.j2 << " step " << w.jdel;
}

class DataWindow : public testing::TestWithParam<Window> {};

TEST_P(DataWindow, HoldsTheCellsInTheHostsOrder) {
  const Window &w = GetParam();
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
                         testing::Values(Window{true, 10, 21, 3, 5, 9, 2},
                                         Window{true, 175, 190, 5, 1, 180, 60},
                                         Window{true, 358, 360, 1, 178, 180, 1},
                                         Window{false, 10, 21, 3, 5, 9, 2},
                                         Window{false, 1, 360, 359, 180, 180, 1}));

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

class AsciiWindow : public testing::TestWithParam<Window> {};

TEST_P(AsciiWindow, OneLinePerCellOfTheWindow) {
  const Window &w = GetParam();
  FieldGrid grid;
  ASSERT_TRUE(grid.allocate());
  fill(grid, mixed_value);
  RunParameters p = window(w.i1, w.i2, w.idel, w.j1, w.j2, w.jdel);
  p.ascii = 1;
  // The Unix host first, then the DOS host, then the Unix host again: lines of one host are
  // never reused for the other.
  for (const HostConventions *host : {&kUnixHost, &kDosHost, &kUnixHost}) {
    std::string want;
    for (int j = w.j1; j <= w.j2; j += w.jdel)
      for (int i = w.i1; i <= w.i2; i += w.idel)
        want += printf_line(mixed_value(j - 1, i - 1), *host);
    EXPECT_EQ(field_bytes(grid, p, *host), want) << "DOS " << host->crlf_text;
  }
}

// Windows where one more step of the stride lands on the last index: a loop bound off by one
// takes another column or row.
INSTANTIATE_TEST_SUITE_P(Windows, AsciiWindow,
                         testing::Values(Window{false, 10, 21, 3, 5, 8, 2},
                                         Window{false, 10, 20, 1, 5, 7, 3},
                                         Window{false, 340, 359, 4, 170, 180, 5},
                                         Window{false, 1, 360, 1, 90, 90, 1}));

TEST(AsciiLines, MissingValueAndExponents) {
  FieldGrid grid;
  ASSERT_TRUE(grid.allocate());
  fill(grid, [](int row, int) { return row == 0 ? kMissing : row == 1 ? 28.51f : -2.5e-5f; });
  RunParameters p = window(1, 1, 1, 1, 3, 1);
  p.ascii = 1;
  EXPECT_EQ(field_bytes(grid, p, kUnixHost), "-1.000e+10\n 2.851e+01\n-2.500e-05\n");
  EXPECT_EQ(field_bytes(grid, p, kDosHost), "-1.000e+010\r\n2.851e+001\r\n-2.500e-005\r\n");
}

// The descriptor: text only, the same on every processor.

TEST(Descriptor, TextOfASwappedStridedWindow) {
  RunParameters p = window(170, 190, 2, 90, 120, 3);
  p.swap = 1;
  p.m1 = 6, p.m2 = 8, p.y1 = 50, p.y2 = 52;
  p.nfiles = 2;
  p.paths[0] = "data/air_t.nc", p.varnames[0] = "air_t";
  p.paths[1] = "sst.nc", p.varnames[1] = "sst";
  const std::string text = "DSET    ^osma.dat\n"
                           "TITLE   OSMA Analyzed fields\n"
                           "UNDEF  -1.E10\n"
                           "XDEF    11 LINEAR  -10.500000 2.000000\n"
                           "YDEF    11 LINEAR  -0.500000 3.000000\n"
                           "ZDEF    1 LEVELS  0\n"
                           "TDEF    9 LINEAR 15jun1950  1mo\n"
                           "VARS    2\n"
                           "airt 0  0  data/air_t.nc\n"
                           "sst 0  0  sst.nc\n"
                           "ENDVARS\n";
  std::string crlf_text;
  for (char c : text)
    crlf_text += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(written(true, kUnixHost, [&](File ctl) { write_ctl(p, std::move(ctl)); }), text);
  EXPECT_EQ(written(true, kDosHost, [&](File ctl) { write_ctl(p, std::move(ctl)); }), crlf_text);
}

TEST(Descriptor, OneMonthOfSeveralYearsStepsByYears) {
  RunParameters p;
  p.m1 = p.m2 = 7, p.y1 = 50, p.y2 = 52;
  p.i1 = 360, p.j1 = 180;
  std::string text = written(true, kUnixHost, [&](File ctl) { write_ctl(p, std::move(ctl)); });
  EXPECT_NE(text.find("\nXDEF    1 LINEAR  359.500000 1.000000\n"
                      "YDEF    1 LINEAR  89.500000 1.000000\n"
                      "ZDEF    1 LEVELS  0\n"
                      "TDEF    3 LINEAR 15jul1950  1yr\n"
                      "VARS    0\n"),
            std::string::npos)
      << text;
}

} // namespace
