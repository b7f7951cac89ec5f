// The DOS build's unpacking sum, computed in integers: x87 extended precision exists only on
// x86 (long double is double-double on PowerPC, binary128 on s390x), and its bits must be the
// same on every host.
#include "host.h"
#include "uint128.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

namespace {

// A finite nonzero double as sign, 53-bit integer significand and exponent.
struct Term {
  bool negative;
  std::uint64_t significand;
  int exponent; // value = significand * 2^exponent
};

Term split(double x) {
  int exponent = 0;
  double fraction = std::frexp(std::fabs(x), &exponent);
  return {std::signbit(x), static_cast<std::uint64_t>(std::ldexp(fraction, 53)), exponent - 53};
}

// n without its low `drop` bits, rounded to nearest, ties to even.
Uint128 rounded_shift(Uint128 n, int drop) {
  if (drop <= 0)
    return n;
  if (drop > 128)
    return {};
  Uint128 kept = n >> drop;
  Uint128 rest = n - (kept << drop);
  Uint128 half = Uint128{1} << (drop - 1);
  if (rest > half || (rest == half && (kept.low() & 1) != 0))
    kept += 1;
  return kept;
}

constexpr int kExtendedDigits = 64; // x87's significand, with its explicit leading bit
constexpr int kFloatDigits = 24;
constexpr int kFloatLeastExponent = -149; // of the smallest subnormal float

} // namespace

float x87_sum_to_float(double product, double offset) {
  double plain = product + offset;
  if (!std::isfinite(plain) || product == 0 || offset == 0)
    return static_cast<float>(plain); // exact, or no finite digits to round

  Term a = split(product), b = split(offset);
  if (a.exponent < b.exponent)
    std::swap(a, b);
  int shift = a.exponent - b.exponent;
  // More than 70 bits below the larger term's lowest bit, the smaller one lies under both
  // roundings' last digit and half-way point: only its sign matters, so a one stands for it.
  if (shift > 70) {
    b.significand = 1;
    shift = 70;
  }
  Uint128 larger = Uint128{a.significand} << shift, smaller = b.significand;
  bool negative = a.negative;
  Uint128 exact;
  if (a.negative == b.negative)
    exact = larger + smaller;
  else if (larger >= smaller)
    exact = larger - smaller;
  else {
    exact = smaller - larger;
    negative = b.negative;
  }
  int exponent = a.exponent - shift; // the exact sum is exact * 2^exponent, never 0 here

  // The x87 register: 64 significant bits (its exponent range holds every such sum).
  int excess = bit_width(exact) - kExtendedDigits;
  if (excess > 0) {
    exact = rounded_shift(exact, excess);
    exponent += excess;
  }
  // The store to float: 24 significant bits, fewer in the subnormal range.
  int top = exponent + bit_width(exact) - 1;
  int last = std::max(top - (kFloatDigits - 1), kFloatLeastExponent);
  if (last > exponent) {
    exact = rounded_shift(exact, last - exponent);
    exponent = last;
  }
  // At most 2^24 now: exact in a float; ldexp gives infinity past the largest float.
  float magnitude = std::ldexp(static_cast<float>(exact.low()), exponent);
  return negative ? -magnitude : magnitude;
}
