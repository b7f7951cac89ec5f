// What the host supplies or dictates: the option scanner, text streams, number formatting,
// the rounding of unpacked values and the byte order of the data file.
//
// Every function here whose result depends on the host takes its conventions explicitly;
// only each program's entry point picks one (main.cpp, main_dos.cpp).
#pragma once

#include <sys/uio.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// What differs between the Unix build and the DOS-conventions build.
struct HostConventions {
  bool crlf_text;            // text files and console lines end in CR LF
  bool three_digit_exponent; // "%e"/"%g" print at least three exponent digits
  bool short_option_numbers; // option numbers keep their low 16 bits, signed
  bool extended_unpack;      // unpacking rounds once, from x87 extended precision
  bool little_endian_data;   // data file floats are little-endian on any processor
  bool backslash_separates;  // "\" separates path components, as "/" does
  bool own_option_scanner;   // the program's own getopt and its diagnostics
};

inline constexpr HostConventions kUnixHost{false, false, false, false, false, false, false};
inline constexpr HostConventions kDosHost{true, true, true, true, true, true, true};

// --- Option scanning ---

// Position of a scan over argv, as getopt's optind and optarg.
struct OptionScan {
  int optind = 1;
  const char *optarg = nullptr;
  int optopt = 0;             // the letter of the last '?': unknown, or its value missing
  const char *next = nullptr; // rest of a group of letters (-vs)
  bool started = false;       // the C library's scanner has been reset for this scan
};
// POSIX getopt without reordering, with the DOS host library's diagnostics on stderr.
int own_getopt(int argc, char *const argv[], const char *optstring, OptionScan &scan);
// The host's scanner: the C library's in POSIX mode, or the program's own.
int host_getopt(int argc, char *const argv[], const char *optstring, OptionScan &scan,
                const HostConventions &host);
// A decimal field read as atoi reads it, into the host's int (16 bits wrap on DOS);
// false when it does not fit a 32-bit int.
bool convert_number(std::string_view field, const HostConventions &host, int &value);

// --- Text streams ---

// Whether this build makes the host's text streams: the CR LF ones need the C library's
// fopencookie or funopen, and seaslab-dos is built only where one of them is.
bool has_text_streams(const HostConventions &host);
// A stream that writes text to fd in the host's line ends; nullptr on failure.
std::FILE *open_text_stream(int fd, const HostConventions &host);
// Makes stdout and stderr text streams of the host (CR LF on DOS); stderr stays unbuffered.
void use_host_console(const HostConventions &host);
// The system's writev, or a stand-in that writes less at a time (the tests' seam).
using WritevFunction = ssize_t (*)(int fd, const iovec *pieces, int count);
// Writes every byte of the pieces to fd, resuming after a partial write and an interrupted
// one; false on an error, with errno set (EIO where nothing was written without a reason).
bool write_all(int fd, iovec *pieces, int count, WritevFunction writev_function = ::writev);
// Writes every byte of text; false on a write error.
bool put_text(std::FILE *f, std::string_view text);

// --- Number formatting, in the C locale whatever the environment ---

// printf "%10.3e" of v with the host's exponent digits, at out (room for 24); returns the length.
int format_e10_3(char *out, double v, const HostConventions &host);
// printf "%5.2g" of v, with the host's exponent digits.
std::string format_g5_2(double v, const HostConventions &host);
// printf "%f" of v.
std::string format_f(double v);

// --- Unpacking ---

// The unpacking arithmetic is IEEE single and double, each operation rounded once (no x87
// registers, no fused multiply-add: -ffp-contract=off).
static_assert(FLT_EVAL_METHOD == 0,
              "float and double arithmetic must round to their own precision");

// v * scale + offset as the DOS build's x87 unit gives it: the exact sum rounded to a 64-bit
// significand, then to float. long double is that type only on x86, so this computes it in
// double, the same bits on every processor:
// - a 16-bit integer times a float has at most 39 significant bits: the product is exact;
// - TwoSum gives sum + error = the exact sum. Unless sum lies exactly half-way between two
//   floats, every float half-way point is at least a whole unit of sum away, on the same side
//   as the exact sum and x87's rounding of it: all round to the float nearest sum;
// - at a half-way point, x87 keeps error only if it exceeds half its 64-bit unit (2^-12 of
//   sum's unit: sum's 64-bit significand is even, so a tie stays at sum); kept, it decides
//   the side, else the float rounding ties to even.
inline float x87_unpack(short v, float scale, float offset) {
  double product = static_cast<double>(v) * scale;
  double sum = product + offset;
  double back = sum - product;
  double error = (product - (sum - back)) + (offset - back);
  float nearest = static_cast<float>(sum);
  if (error == 0 || !std::isfinite(sum))
    return nearest;
  // The float on the other side of sum, and the value of nearest (2^128 for a sum that
  // rounds past the largest float).
  float other;
  double nearest_value = nearest;
  if (std::isinf(nearest)) {
    other = std::copysign(FLT_MAX, nearest);
    nearest_value = std::copysign(0x1p128, sum);
  } else {
    bool upwards = sum > nearest;
    auto bits = std::bit_cast<std::uint32_t>(nearest);
    if (sum == nearest)
      return nearest;
    if ((bits & 0x7FFFFFFFu) == 0)
      other = std::bit_cast<float>(upwards ? 0x00000001u : 0x80000001u);
    else
      other = std::bit_cast<float>(upwards == (nearest > 0) ? bits + 1 : bits - 1);
  }
  if (nearest_value + other != 2 * sum)
    return nearest; // not half-way
  double unit =
      std::bit_cast<double>(std::bit_cast<std::uint64_t>(std::fabs(sum)) + 1) - std::fabs(sum);
  if (std::fabs(error) <= unit * 0x1p-12)
    return nearest;
  return (error > 0) == (other > nearest_value) ? other : nearest;
}

// v x scale + offset in single precision: the product rounded, then the sum.
inline float two_roundings_unpack(short v, float scale, float offset) {
  float product = static_cast<float>(v) * scale;
  return product + offset;
}
