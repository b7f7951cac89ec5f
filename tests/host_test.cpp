// Unit tests of the host seam: number formatting, the option scanner, unpacking, whole writes.
#include "host.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

std::string printf_string(const char *format, double v) {
  char text[512];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

std::string e10_3(double v, const HostConventions &host = kUnixHost) {
  char text[32];
  int length = format_e10_3(text, v, host);
  return std::string(text, length);
}

// Values that stress the formatting: signs, ties, rounding carries, every float exponent.
std::vector<double> hard_values() {
  std::vector<double> values = {0.0,
                                -0.0,
                                1.0,
                                -1.0,
                                28.51,
                                -1.0e10,
                                static_cast<double>(std::bit_cast<float>(0xD01502F9u)),
                                9.9995,
                                9.9994999,
                                1.0005,
                                1.00049999,
                                0.00012345,
                                -2.5e-5,
                                1.25,
                                0.125,
                                99.95,
                                999.5,
                                0.995,
                                9.5,
                                95.0,
                                1e100,
                                -1e-100,
                                5e-324,
                                std::numeric_limits<double>::max(),
                                std::numeric_limits<float>::max(),
                                std::numeric_limits<float>::min(),
                                std::numeric_limits<float>::denorm_min(),
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN(),
                                -std::numeric_limits<double>::quiet_NaN()};
  for (int e = -149; e <= 127; ++e) {
    values.push_back(std::ldexp(1.0, e));
    values.push_back(-std::ldexp(1.5, e));
    values.push_back(std::ldexp(1.9999999, e));
  }
  for (int e = -45; e <= 38; ++e)
    values.push_back(static_cast<float>(std::pow(10.0, e)));
  return values;
}

// Formatting against the C library, in the C locale the program never leaves.

TEST(Format, E10_3MatchesPrintfOnHardValues) {
  for (double v : hard_values())
    ASSERT_EQ(e10_3(v), printf_string("%10.3e", v)) << v;
}

TEST(Format, E10_3MatchesPrintfOnRandomFloats) {
  std::mt19937 random(42);
  for (int k = 0; k < 1000000; ++k) {
    float f = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
    ASSERT_EQ(e10_3(f), printf_string("%10.3e", f)) << f;
  }
}

TEST(Format, G5_2MatchesPrintf) {
  for (double v : hard_values())
    ASSERT_EQ(format_g5_2(v, kUnixHost), printf_string("%5.2g", v)) << v;
  std::mt19937 random(7);
  for (int k = 0; k < 200000; ++k) {
    float f = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
    ASSERT_EQ(format_g5_2(f, kUnixHost), printf_string("%5.2g", f)) << f;
  }
}

TEST(Format, FMatchesPrintf) {
  for (double v : {0.5, -179.5, 1.0, 2.0, 180.5, -29.5, 360.0, 1e-7, 123456.0078125})
    EXPECT_EQ(format_f(v), printf_string("%f", v)) << v;
}

TEST(Format, DosHostPrintsThreeExponentDigits) {
  struct Case {
    double v;
    const char *e10_3, *g5_2;
  } cases[] = {
      {28.51, "2.851e+001", "   29"},        {-1.0e10, "-1.000e+010", "-1e+010"},
      {0.0, "0.000e+000", "    0"},          {1e100, "1.000e+100", "1e+100"},
      {-2.5e-5, "-2.500e-005", "-2.5e-005"}, {0.5, "5.000e-001", "  0.5"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(e10_3(c.v, kDosHost), c.e10_3);
    EXPECT_EQ(format_g5_2(c.v, kDosHost), c.g5_2);
  }
}

// Text line ends.

// What write() puts through the host's text stream, as the file holds it.
template <typename Write>
std::string through_text_stream(const HostConventions &host, Write write) {
  std::FILE *scratch = std::tmpfile();
  std::FILE *text = open_text_stream(dup(fileno(scratch)), host);
  write(text);
  EXPECT_EQ(std::fclose(text), 0);
  std::string bytes(static_cast<size_t>(lseek(fileno(scratch), 0, SEEK_END)), '\0');
  EXPECT_EQ(pread(fileno(scratch), bytes.data(), bytes.size(), 0),
            static_cast<ssize_t>(bytes.size()));
  std::fclose(scratch);
  return bytes;
}

TEST(Text, LineEndsAreTheHosts) {
  if (!has_text_streams(kDosHost))
    GTEST_SKIP() << harness::kWithoutDosHost;
  auto lines = [](std::FILE *f) { put_text(f, "a\n\nb\nc"); };
  EXPECT_EQ(through_text_stream(kDosHost, lines), "a\r\n\r\nb\r\nc");
  EXPECT_EQ(through_text_stream(kUnixHost, lines), "a\n\nb\nc");
  // A stream's buffer boundary never splits or doubles a line end.
  std::string many(100000, '\n');
  std::string text = through_text_stream(kDosHost, [&](std::FILE *f) { put_text(f, many); });
  std::string expected;
  for (size_t k = 0; k < many.size(); ++k)
    expected += "\r\n";
  EXPECT_EQ(text, expected);
}

// A build that cannot make the DOS host's streams gives it none, never one of Unix line ends.
TEST(Text, NoDosStreamWhereTheBuildCannotMakeOne) {
  if (has_text_streams(kDosHost))
    GTEST_SKIP() << "this build makes the DOS host's streams: Text.LineEndsAreTheHosts";
  int fd = dup(STDERR_FILENO);
  ASSERT_GE(fd, 0);
  std::FILE *text = open_text_stream(fd, kDosHost);
  EXPECT_EQ(text, nullptr);
  if (text != nullptr)
    std::fclose(text);
  else
    close(fd);
}

// The own option scanner against the C library's, in POSIX mode.

struct Scan {
  std::vector<std::string> seen; // letter and value of each option
  int first_operand;
};

template <typename Next> Scan scan_all(std::vector<std::string> args, Next next) {
  std::vector<char *> argv;
  for (std::string &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  Scan s{};
  int letter;
  const char *value = nullptr;
  while ((letter = next(static_cast<int>(args.size()), argv.data(), value, s.first_operand)) != -1)
    s.seen.push_back(std::string(1, static_cast<char>(letter)) + "=" + (value ? value : "-"));
  return s;
}

Scan scan_with_libc(const std::vector<std::string> &args) {
  optind = 0; // glibc: full reinitialisation
  opterr = 0;
  return scan_all(args, [](int argc, char **argv, const char *&value, int &index) {
    int letter = getopt(argc, argv, "+vV:gG:sS:aA:d:o:c:m:y:i:j:X:Y:");
    value = optarg;
    index = optind;
    return letter;
  });
}

Scan scan_with_own(const std::vector<std::string> &args) {
  OptionScan scan;
  std::FILE *saved = stderr;
  stderr = std::fopen("/dev/null", "w"); // diagnostics are tested apart
  Scan s = scan_all(args, [&](int argc, char **argv, const char *&value, int &index) {
    int letter = own_getopt(argc, argv, "vV:gG:sS:aA:d:o:c:m:y:i:j:X:Y:", scan);
    value = scan.optarg;
    index = scan.optind;
    return letter;
  });
  std::fclose(stderr);
  stderr = saved;
  return s;
}

TEST(OwnScanner, AgreesWithThePosixScanner) {
  const std::vector<std::vector<std::string>> cases = {
      // Plain options and operands.
      {"p"},
      {"p", "a.nc"},
      {"p", "-v", "a.nc"},
      {"p", "-v", "-s", "-a", "a.nc", "b.nc"},
      // Grouped letters and values.
      {"p", "-vsa", "a.nc"},
      {"p", "-vm1,6", "a.nc"},
      {"p", "-m1,6", "-y", "45,50", "a.nc"},
      {"p", "-vm", "3,4", "x"},
      {"p", "-d", "-v", "a.nc"},
      // Where scanning stops.
      {"p", "a.nc", "-v"},
      {"p", "-v", "-", "-s"},
      {"p", "-v", "--", "-s"},
      {"p", "--", "--"},
      {"p", "-v", "--", "a.nc"},
      // Unknown letters and missing values.
      {"p", "-q", "a.nc"},
      {"p", "-vqs", "a.nc"},
      {"p", "-:", "a.nc"},
      {"p", "-v", "-m"},
      {"p", "-vm"},
      {"p", "-V", "3", "sst.nc"},
      {"p", "-o", "", "a.nc"},
  };
  for (const auto &args : cases) {
    Scan libc = scan_with_libc(args), own = scan_with_own(args);
    std::string shown;
    for (const auto &a : args)
      shown += a + " ";
    EXPECT_EQ(own.seen, libc.seen) << shown;
    EXPECT_EQ(own.first_operand, libc.first_operand) << shown;
  }
}

// The scanner's diagnostics on a DOS console.
std::string own_diagnostic(std::vector<std::string> args) {
  return through_text_stream(kDosHost, [&](std::FILE *console) {
    std::FILE *saved = stderr;
    stderr = console;
    std::vector<char *> argv;
    for (std::string &a : args)
      argv.push_back(a.data());
    OptionScan scan;
    while (own_getopt(static_cast<int>(argv.size()), argv.data(), "vm:", scan) != -1) {
    }
    stderr = saved;
  });
}

TEST(OwnScanner, DiagnosticsNameTheProgramAsPassed) {
  if (!has_text_streams(kDosHost))
    GTEST_SKIP() << harness::kWithoutDosHost;
  EXPECT_EQ(own_diagnostic({"C:\\BIN\\SEASLAB.EXE", "-q", "a.nc"}),
            "C:\\BIN\\SEASLAB.EXE: unknown option, -q\r\n");
  EXPECT_EQ(own_diagnostic({"seaslab", "-v", "-m"}), "seaslab: argument missing for -m\r\n");
}

// Unpacking.

TEST(Unpack, UnixRoundsProductAndSumToFloat) {
  std::mt19937 random(3);
  for (int k = 0; k < 100000; ++k) {
    short v = static_cast<short>(random());
    float scale = std::ldexp(static_cast<float>(random() % 100000) + 1, -20);
    float offset = static_cast<float>(random() % 4000) / 7.0f;
    volatile float product = static_cast<float>(v) * scale;
    volatile float sum = product + offset;
    ASSERT_EQ(two_roundings_unpack(v, scale, offset), sum);
  }
}

// The DOS build's single rounding, as an x86 processor's x87 unit gives it: the bits were
// taken once on x86-64 from static_cast<float>(static_cast<long double>(v) * scale + offset),
// which is the exact sum rounded to a 64-bit significand, then to float. "Two roundings" is the
// Unix result and "exact once" the exact sum rounded straight to float, where they differ.
TEST(Unpack, DosGivesX87ExtendedPrecisionBitsOnEveryHost) {
  struct Case {
    short v;
    std::uint32_t scale, offset, bits;
    const char *why;
  };
  const Case cases[] = {
      // 3 * 0x3F2AAAAE is exactly half-way between two floats; the offset decides.
      {3, 0x3F2AAAAE, 0x15F79688, 0x40000002,
       "1e-25 vanishes in 64 bits: tie to even (exact once: ...03)"},
      {3, 0x3F2AAAAE, 0x95F79688, 0x40000002, "-1e-25 vanishes too"},
      {3, 0x3F2AAAAE, 0x20000000, 0x40000002, "2^-63, half a 64-bit unit: tie to even twice"},
      {3, 0x3F2AAAAE, 0x20000040, 0x40000003,
       "just over half a 64-bit unit: up (two roundings: ...02)"},
      {3, 0x3F2AAAAE, 0x20800000, 0x40000003, "one 64-bit unit: up (two roundings: ...02)"},
      {-2264, 0x37BE3380, 0x9428F95C, 0xBD5242EE, "x87's two roundings (exact once: ...EF)"},
      {3840, 0x3CCB8808, 0x9B1C2D1D, 0x42BECF88, "x87's two roundings (exact once: ...87)"},
      {-152, 0x34914C18, 0x975BDCB4, 0xB82C8A5C, "x87's two roundings (exact once: ...5D)"},
      {9414, 0x3A39616F, 0xB5D855A4, 0x40D508A4, "once (two roundings: ...A5)"},
      {3003, 0x394EFAF4, 0x389A971B, 0x3F17C471, "once (two roundings: ...72)"},
      {18279, 0x3935FE53, 0x36C3A98F, 0x404B0B22, "once (two roundings: ...21)"},
      {-20000, 0x3A83126F, 0x41A00000, 0xB57F0000,
       "0.001f * -20000 + 20: the product's error survives (two roundings: 0)"},
      {28510, 0x3A83126F, 0x00000000, 0x41E4147C, "no offset"},
      {-32768, 0x3A83126F, 0x41A00000, 0xC14C49BC, "most negative stored value"},
      {0, 0x3A83126F, 0xBFC00000, 0xBFC00000, "zero stored value gives the offset"},
      {0, 0xBA83126F, 0x80000000, 0x80000000, "-0 + -0 stays -0"},
      {32767, 0x7F7FFFFF, 0x7F7FFFFF, 0x7F800000, "past the largest float"},
      {1, 0x7F7FFFFF, 0x73000000, 0x7F800000, "half a unit past the largest float"},
      // 31 * 0x7D042108 is exactly half-way between the largest float and 2^128.
      {31, 0x7D042108, 0x8DA24260, 0x7F800000, "-1e-30 vanishes in 64 bits: infinity"},
      {31, 0x7D042108, 0xDF800000, 0x7F7FFFFF, "-2^64 stays in 64 bits: the largest float"},
      {31, 0x7D042108, 0xDF000000, 0x7F800000, "-2^63, half a 64-bit unit: infinity"},
      {-3, 0x00000001, 0x00000005, 0x00000002, "subnormal"},
      {1, 0x00000002, 0x00000000, 0x00000002, "smallest subnormals"},
  };
  auto as_float = [](std::uint32_t bits) { return std::bit_cast<float>(bits); };
  for (const Case &c : cases)
    EXPECT_EQ(std::bit_cast<std::uint32_t>(x87_unpack(c.v, as_float(c.scale), as_float(c.offset))),
              c.bits)
        << c.v << " * " << std::hex << c.scale << " + " << c.offset << ": " << c.why;
}

// Where a double holds the sum exactly, both builds' results follow from it: the DOS build
// rounds it once, the Unix build rounds product and sum; where it does not, the DOS result is
// one of the two floats around the sum.
TEST(Unpack, DosRoundsTheSumOnce) {
  std::mt19937 random(5);
  int differ = 0;
  for (int k = 0; k < 100000; ++k) {
    short v = static_cast<short>(random());
    float scale = std::ldexp(static_cast<float>(random() % 100000) + 1, -20);
    float offset = static_cast<float>(random() % 4000) / 7.0f;
    double product = static_cast<double>(v) * scale; // exact: at most 39 significant bits
    double sum = product + offset;
    float dos = x87_unpack(v, scale, offset);
    if (sum - product == offset && sum - offset == product)
      ASSERT_EQ(dos, static_cast<float>(sum)) << v << " " << scale << " " << offset;
    else
      ASSERT_LE(std::fabs(dos - sum), std::fabs(std::nextafter(dos, sum) - dos)) << v;
    differ += dos != two_roundings_unpack(v, scale, offset);
  }
  EXPECT_GT(differ, 0); // the two builds really do differ in the last bit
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
