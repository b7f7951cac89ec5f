// The GrADS writers on either byte order: data bytes, "%10.3e" lines, the descriptor text.
//
// Built natively and for a big-endian processor (the PowerPC build): every expected byte is
// written here, so the same table tells whether the Unix build writes its own machine's order
// and the DOS build little-endian on both.
#include "outputs.h"
#include "seaslab.h"
#include "unique_fd.h"

#include <gtest/gtest.h>

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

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

// What write(fd) leaves in a file; write owns the descriptor and closes it.
template <typename Write> std::string written(Write write) {
  std::FILE *scratch = std::tmpfile();
  write(dup(fileno(scratch)));
  std::string bytes(static_cast<size_t>(lseek(fileno(scratch), 0, SEEK_END)), '\0');
  EXPECT_EQ(pread(fileno(scratch), bytes.data(), bytes.size(), 0),
            static_cast<ssize_t>(bytes.size()));
  std::fclose(scratch);
  return bytes;
}

// The field as the program writes it: binary to the bare descriptor, text through a stream
// of the host.
std::string field_bytes(const FieldGrid &grid, const RunParameters &p,
                        const HostConventions &host) {
  return written([&](int fd) {
    if (p.ascii) {
      File text(open_text_stream(fd, host));
      write_field(grid, p, text.get(), host);
      close_output(std::move(text), p.data_file);
    } else {
      UniqueFd binary(fd);
      write_field(grid, p, binary.get(), host);
      close_output(std::move(binary), p.data_file);
    }
  });
}

std::string descriptor_text(const RunParameters &p, const HostConventions &host) {
  return written([&](int fd) { write_ctl(p, File(open_text_stream(fd, host))); });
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
  // The Unix host first, then the DOS host, then the Unix host again, then Unix line ends
  // with three exponent digits: lines formatted for one exponent convention are never
  // reused for the other, whatever else the hosts share.
  const HostConventions three_digits = [] {
    HostConventions host = kUnixHost;
    host.three_digit_exponent = true;
    return host;
  }();
  for (const HostConventions *host : {&kUnixHost, &kDosHost, &kUnixHost, &three_digits}) {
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
  EXPECT_EQ(descriptor_text(p, kUnixHost), text);
  EXPECT_EQ(descriptor_text(p, kDosHost), crlf_text);
}

TEST(Descriptor, OneMonthOfSeveralYearsStepsByYears) {
  RunParameters p;
  p.m1 = p.m2 = 7, p.y1 = 50, p.y2 = 52;
  p.i1 = 360, p.j1 = 180;
  std::string text = descriptor_text(p, kUnixHost);
  EXPECT_NE(text.find("\nXDEF    1 LINEAR  359.500000 1.000000\n"
                      "YDEF    1 LINEAR  89.500000 1.000000\n"
                      "ZDEF    1 LEVELS  0\n"
                      "TDEF    3 LINEAR 15jul1950  1yr\n"
                      "VARS    0\n"),
            std::string::npos)
      << text;
}

// Every year the analysis has, 1945 to 1993, month by month: 49 x 12 steps on one axis.
TEST(Descriptor, EveryYearOfTheAnalysisOnOneAxis) {
  RunParameters p;
  p.y1 = 45, p.y2 = 93;
  p.j1 = p.j2 = 1;
  std::string text = descriptor_text(p, kUnixHost);
  EXPECT_NE(text.find("\nTDEF    588 LINEAR 15jan1945  1mo\n"), std::string::npos) << text;
}

// write_all through a stand-in writev that takes at most a few bytes a call, is interrupted
// now and then, or fails: every byte must arrive once, in order.

struct ShortWrites {
  size_t most;         // bytes taken per call at most
  int interrupt_every; // every n-th call fails with EINTR (0: never)
  long fail_after;     // calls before a failure with fail_errno (-1: never)
  int fail_errno;      // 0: the failing call returns 0, as a writev that writes nothing
};

ShortWrites writes_now;
std::string arrived;
long calls = 0;

ssize_t short_writev(int, const iovec *pieces, int count) {
  ++calls;
  if (count > IOV_MAX) {
    errno = EINVAL; // as the kernel refuses it
    return -1;
  }
  if (writes_now.fail_after >= 0 && calls > writes_now.fail_after) {
    errno = writes_now.fail_errno;
    return writes_now.fail_errno == 0 ? 0 : -1;
  }
  if (writes_now.interrupt_every > 0 && calls % writes_now.interrupt_every == 0) {
    errno = EINTR;
    return -1;
  }
  size_t taken = 0;
  for (int k = 0; k < count && taken < writes_now.most; ++k) {
    size_t part = std::min(pieces[k].iov_len, writes_now.most - taken);
    arrived.append(static_cast<const char *>(pieces[k].iov_base), part);
    taken += part;
  }
  return static_cast<ssize_t>(taken);
}

struct Resume {
  std::vector<size_t> sizes; // of the pieces
  ShortWrites writes;
  bool whole; // write_all succeeds
  int reason; // errno on failure
};

class WriteAll : public testing::TestWithParam<Resume> {};

TEST_P(WriteAll, ResumesWhereTheLastWriteStopped) {
  const Resume &c = GetParam();
  std::vector<std::string> texts;
  std::string want;
  for (size_t k = 0; k < c.sizes.size(); ++k) {
    texts.emplace_back(c.sizes[k], static_cast<char>('a' + k % 26));
    want += texts.back();
  }
  std::vector<iovec> pieces;
  for (std::string &text : texts)
    pieces.push_back({text.data(), text.size()});
  writes_now = c.writes;
  arrived.clear();
  calls = 0;
  errno = 0;
  bool whole = write_all(-1, pieces.data(), static_cast<int>(pieces.size()), short_writev);
  EXPECT_EQ(whole, c.whole);
  if (c.whole)
    EXPECT_EQ(arrived, want);
  else
    EXPECT_EQ(errno, c.reason);
  EXPECT_EQ(want.compare(0, arrived.size(), arrived), 0) << "bytes out of order or twice";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Pieces, WriteAll,
    testing::Values(
        Resume{{3, 5, 7}, {1, 0, -1, 0}, true, 0},              // a byte a call
        Resume{{3, 5, 7}, {4, 0, -1, 0}, true, 0},              // cuts inside pieces
        Resume{{3, 5, 7}, {8, 0, -1, 0}, true, 0},              // stops on a piece's end
        Resume{{3, 5, 7}, {2, 2, -1, 0}, true, 0},              // every other call interrupted
        Resume{{0, 4, 0, 0, 4}, {3, 0, -1, 0}, true, 0},        // empty pieces
        Resume{std::vector<size_t>(2500, 1), {4096, 0, -1, 0}, true, 0}, // more than IOV_MAX
        Resume{{3, 5, 7}, {4, 0, 2, ENOSPC}, false, ENOSPC},    // a full disk after two calls
        Resume{{3, 5, 7}, {4, 0, 1, 0}, false, EIO}));          // nothing written, no reason
// clang-format on

} // namespace
