// seaslab-dos: the DOS host's conventions reproduced on this host.
#include "e2e.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

using e2e::crlf;
using e2e::Workspace;
using fixture::CompactFile;

namespace {

// Runs the DOS-convention program on fixture files and compares its console text, exit status and
// output files with what that host would give. Each test builds its own workspace, writes its
// input there and passes this program to run(); a run without it uses the Unix build, which serves
// as the contrast. Expected numbers come from the integer arithmetic below, so the program's own
// unpacking is not used to check itself.
const std::string dos = e2e::seaslab_dos();

// The value the DOS build stores: product and sum in x87 extended precision, one rounding.
// The exact sum, an integer times a power of two, is computed in integers: for the fixtures'
// scale and offset it fits 63 bits, so x87's 64-bit register holds it unrounded and the store
// to float is the one rounding (that of the integer's conversion).
e2e::Grid extended_field(const CompactFile &f, const fixture::PackedVariable &packed,
                         size_t first) {
  // Splits x into an integer of at most 24 bits and a power of two, with no rounding: 1.0f gives
  // 8388608 and exponent -23. Zero gives 0 and -24.
  auto digits = [](float x, int &exponent) {
    auto n = static_cast<std::int64_t>(std::ldexp(std::frexp(x, &exponent), 24));
    exponent -= 24;
    return n;
  };
  int scale_exponent = 0, offset_exponent = 0;
  std::int64_t scale_digits = digits(packed.scale, scale_exponent);
  std::int64_t offset_digits = digits(packed.offset, offset_exponent);
  // A zero offset has no meaningful exponent, so it must not pull the common base down and widen
  // the scale's shift.
  int base = offset_digits == 0 ? scale_exponent : std::min(scale_exponent, offset_exponent);
  int scale_shift = scale_exponent - base, offset_shift = offset_exponent - base;
  e2e::Grid grid(360 * 180, e2e::kMissing);
  // A 16-bit value times 24 digits shifted by 23 stays within 2^62, and so does an offset shifted
  // by 38, so their sum fits. Scale 0.1 with offset 1e-8 has exponents -27 and -50, a shift of
  // exactly 23.
  if (scale_shift > 23 || offset_shift > 38) {
    ADD_FAILURE() << "the exact sum of this fixture does not fit 63 bits";
    return grid;
  }
  for (int k = 0; k < fixture::kOceanPoints; ++k) {
    std::int64_t v = packed.values[first + static_cast<size_t>(k)];
    std::int64_t exact = v * scale_digits * (std::int64_t{1} << scale_shift) +
                         offset_digits * (std::int64_t{1} << offset_shift);
    // Coordinates count from 1 and latitude rows hold 360 cells, so lat 2, lon 1 is index 360.
    // Cells without an ocean point keep the missing value.
    grid[(f.lat.values[k] - 1) * 360 + (f.lon.values[k] - 1)] =
        std::ldexp(static_cast<float>(exact), base);
  }
  return grid;
}

e2e::Grid extended_grid(const CompactFile &f, int month) {
  return extended_field(f, f.clm, static_cast<size_t>(month - 1) * f.points);
}

TEST(Dos, ConsoleLinesEndInCrLf) {
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file());
  auto r = ws.run({"-g", "-m", "1,1", "sst.nc"}, dos);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, crlf(e2e::kBanner));
  // Searching backwards from position 0 can match only there, so this tests the start of the
  // output.
  EXPECT_EQ(r.out.rfind("PARAMETERS:\r\n\r\n  OSMA directory: \r\n", 0), 0u);
  EXPECT_NE(r.out.find("        NetCDF File 1: sst.nc\r\n\r\n [] reading sst.nc for 1/0\r\n"),
            std::string::npos);
  EXPECT_EQ(r.out.substr(r.out.size() - 4), "\r\n\r\n"); // the end of the debug map
  // No bare line feed anywhere.
  for (size_t at = r.out.find('\n'); at != std::string::npos; at = r.out.find('\n', at + 1))
    ASSERT_EQ(r.out[at - 1], '\r') << at;

  // The whole of stderr is compared, so the refusal must come without the banner.
  auto refused = ws.run({"-m", "0,1", "sst.nc"}, dos);
  EXPECT_EQ(refused.err,
            e2e::crlf("seaslab: invalid range of months: 0 1\n" + messages::kMonthsFix + "\n"));
  auto unopened = ws.run({"-o", "no/dir.dat", "sst.nc"}, dos);
  EXPECT_EQ(unopened.out, e2e::crlf(messages::kOutputsUnopened));
}

TEST(Dos, DescriptorLinesEndInCrLf) {
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file());
  ASSERT_EQ(ws.run({"-m", "1,1", "-i", "1,1,1", "sst.nc"}, dos).status, 0);
  EXPECT_EQ(ws.text("osma.ctl"), crlf("DSET    ^osma.dat\n"
                                      "TITLE   OSMA Analyzed fields\n"
                                      "UNDEF  -1.E10\n"
                                      "XDEF    1 LINEAR  0.500000 1.000000\n"
                                      "YDEF    180 LINEAR  -89.500000 1.000000\n"
                                      "ZDEF    1 LEVELS  0\n"
                                      "TDEF    1 LINEAR 15jan1900  1mo\n"
                                      "VARS    1\n"
                                      "sst 0  0  sst.nc\n"
                                      "ENDVARS\n"));
}

TEST(Dos, AsciiHasThreeExponentDigitsAndCrLf) {
  Workspace ws;
  CompactFile f = fixture::standard_file();
  f.clm.values[0] = 2851; // 28.51 with scale 0.01 and offset 0
  f.clm.offset = 0.0f;
  ws.write("sst.nc", f);
  ASSERT_EQ(ws.run({"-a", "-m", "1,1", "sst.nc"}, dos).status, 0);
  std::string want;
  for (float v : extended_grid(f, 1)) {
    char line[32];
    std::snprintf(line, sizeof line, "%.3e", v);
    std::string text = line;
    size_t e = text.find('e');
    // The local C library may print two exponent digits: 2.851e+01 has two after the sign, and a
    // zero goes in before them to give 2.851e+001.
    if (text.size() - e - 2 < 3)
      text.insert(e + 2, "0");
    while (text.size() < 10)
      text.insert(0, " ");
    want += text + "\r\n";
  }
  std::string got = ws.text("osma.dat");
  EXPECT_EQ(got, want);
  int k = (f.lat.values[0] - 1) * 360 + (f.lon.values[0] - 1);
  // Lines take 12 bytes only while values print in ten characters. A missing value prints in
  // eleven, so land before this cell would shift the offset.
  EXPECT_EQ(got.substr(12 * k, 12), "2.851e+001\r\n");
  EXPECT_NE(got.find("-1.000e+010\r\n"), std::string::npos);
}

TEST(Dos, DebugMapHasThreeExponentDigits) {
  Workspace ws;
  CompactFile f = fixture::standard_file();
  // Only the first month's points are set, which is all that the run below reads.
  for (int k = 0; k < fixture::kOceanPoints; ++k)
    f.clm.values[k] = 1; // 1e-7 everywhere: "%5.2g" chooses the exponent form
  f.clm.scale = 1e-7f;
  f.clm.offset = 0.0f;
  ws.write("sst.nc", f);
  auto r = ws.run({"-g", "-m", "1,1", "sst.nc"}, dos);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("1e-007 "), std::string::npos);
  EXPECT_EQ(r.out.find("1e-07 "), std::string::npos);
}

TEST(Dos, UnpackingRoundsOnceFromExtendedPrecision) {
  Workspace ws;
  CompactFile f = fixture::standard_file();
  // The offset exceeds the scale's last bit, 2^-27, so it can tip a product over a halfway point.
  // A stored 19 gives 255013687 units of 2^-27, 7/16 of a float step above a float; the offset
  // adds 1.34 units and passes 8/16, so one rounding goes up, while rounding the product first
  // goes down.
  f.clm.scale = 0.1f;
  f.clm.offset = 1.0e-8f;
  ws.write("sst.nc", f);
  ASSERT_EQ(ws.run({"-m", "1,1", "sst.nc"}, dos).status, 0);
  EXPECT_TRUE(
      e2e::same_bits(harness::read_little_endian_floats(ws / "osma.dat"), extended_grid(f, 1)));
  ASSERT_EQ(ws.run({"-m", "1,1", "sst.nc"}).status, 0);
  // Shows that the fixture tells the two builds apart; otherwise the match above would prove
  // little.
  EXPECT_FALSE(e2e::same_bits(ws.floats(), extended_grid(f, 1))); // the Unix build differs
}

// -f: each field unpacked as the DOS build unpacks it, then one float addition.
TEST(Dos, FullFieldAddsTheFieldsUnpackedOnce) {
  Workspace ws;
  CompactFile f = fixture::standard_file(fixture::kOceanPoints, 2);
  f.clm.scale = 0.1f;
  f.clm.offset = 1.0e-8f;
  f.anom.scale = 0.01f;
  f.anom.offset = -3.0e-8f;
  ws.write("sst.nc", f);
  const int month = 2, year = 46;
  const e2e::Grid climatology = extended_grid(f, month);
  // Anomalies are stored by year from 45, then month, so this field starts at (1 * months + 1) *
  // points.
  e2e::Grid sum = extended_field(
      f, f.anom, (static_cast<size_t>(year - 45) * f.months + (month - 1)) * f.points);
  for (size_t k = 0; k < sum.size(); ++k) {
    // The volatile store forces the sum to float, even where the compiler would keep extra
    // precision.
    volatile float added = climatology[k] + sum[k];
    // Land is recognised by its exact bits and stays missing; adding two missing values would give
    // about -2e10.
    bool land = std::bit_cast<std::uint32_t>(climatology[k]) == e2e::kMissingBits;
    sum[k] = land ? e2e::kMissing : added;
  }
  ASSERT_EQ(ws.run({"-f", "-m", "2,2", "-y", "46,46", "sst.nc"}, dos).status, 0);
  EXPECT_TRUE(e2e::same_bits(harness::read_little_endian_floats(ws / "osma.dat"), sum));
  ASSERT_EQ(ws.run({"-f", "-m", "2,2", "-y", "46,46", "sst.nc"}).status, 0);
  EXPECT_FALSE(e2e::same_bits(ws.floats(), sum)); // the Unix build differs
}

TEST(Dos, DataFloatsAreLittleEndian) {
  Workspace ws;
  ws.write("sst.nc", fixture::standard_file());
  ASSERT_EQ(ws.run({"-m", "1,1", "-i", "2,2,1", "-j", "1,1,1", "sst.nc"}, dos).status, 0);
  // The missing value's bits are 0xD01502F9, stored lowest byte first. Comparing the whole file
  // also rules out any extra bytes around the float.
  EXPECT_EQ(ws.text("osma.dat"), std::string("\xF9\x02\x15\xD0", 4)); // cell 1 is land
}

// The in-process table holds every wrap; this shows the program reads its options so.
TEST(Dos, OptionNumbersKeepTheirLow16Bits) {
  Workspace ws;
  // Modulo 65536 these become months 1 to 12 and longitudes 1 to 360. With no input file the run
  // ends in status 1, but -v still prints the parameters as read.
  auto r = ws.run({"-v", "-m", "65537,65548", "-i", "65537,65896,1"}, dos);
  EXPECT_EQ(r.status, 1);
  // The blanks at the ends of some lines are part of the expected text; an editor that strips them
  // breaks the test.
  EXPECT_EQ(r.out, crlf(R"(PARAMETERS:

  OSMA directory: 
      GrADS data file: osma.dat
   GrADS control file: osma.ctl
      Range of months: 1 12
       Range of years: 0 0
          Zonal range: 1 360 1
     Meridional range: 1 180 1
         VERBOSE mode: 1 
           DEBUG mode: 0 
            SWAP mode: 0 
)"));
  EXPECT_EQ(r.err, crlf(e2e::kBanner + messages::kNoFiles));
}

TEST(Dos, BackslashSeparatesPathComponents) {
  Workspace ws;
  ws.write("data\\sst.nc", fixture::standard_file()); // one name on this machine
  auto r = ws.run({"-m", "1,1", "data\\sst.nc"}, dos);
  EXPECT_EQ(r.status, 0) << r.err;
  // The descriptor must keep the path as it was given, backslash included.
  EXPECT_NE(ws.text("osma.ctl").find("sst 0  0  data\\sst.nc\r\n"), std::string::npos);
}

} // namespace
