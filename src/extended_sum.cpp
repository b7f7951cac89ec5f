// The DOS build's unpacking sum, computed in integers: x87 extended precision exists only on
// x86 (long double is double-double on PowerPC, binary128 on s390x), and its bits must be the
// same on every host.
#include "host.h"
#include "uint128.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>

namespace {

// A finite nonzero double as sign, integer significand (53 bits when normal) and exponent.
struct Term {
  bool negative;
  std::uint64_t significand;
  int exponent; // value = significand * 2^exponent
};

Term split(double x) {
  auto bits = std::bit_cast<std::uint64_t>(x);
  auto biased = static_cast<int>(bits >> 52 & 0x7FF);
  std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  bool negative = bits >> 63 != 0;
  if (biased == 0) // subnormal: no implicit leading bit
    return {negative, fraction, -1074};
  return {negative, fraction | std::uint64_t{1} << 52, biased - 1075};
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

// The float next to x upwards or downwards (x finite).
float neighbour(float x, bool upwards) {
  auto bits = std::bit_cast<std::uint32_t>(x);
  if ((bits & 0x7FFFFFFFu) == 0)
    return std::bit_cast<float>(upwards ? 0x00000001u : 0x80000001u);
  bool away_from_zero = upwards == ((bits >> 31) == 0);
  return std::bit_cast<float>(away_from_zero ? bits + 1 : bits - 1);
}

constexpr int kExtendedDigits = 64; // x87's significand, with its explicit leading bit
constexpr int kFloatDigits = 24;
constexpr int kFloatLeastExponent = -149; // of the smallest subnormal float

} // namespace

float x87_sum_to_float(double product, double offset) {
  double plain = product + offset;
  if (!std::isfinite(plain) || product == 0 || offset == 0)
    return static_cast<float>(plain); // exact, or no finite digits to round

  // The double sum is the exact one within half its last unit. Unless it lies exactly half-way
  // between two floats, every float half-way point is at least a whole unit away from it, on
  // the same side as from the exact sum and from x87's 64-bit rounding of it, which all three
  // round to the same float then. Only a sum at a half-way point needs its lost digits.
  float nearest = static_cast<float>(plain);
  if (std::isfinite(nearest)) {
    double beyond = plain - static_cast<double>(nearest); // exact: the two are that close
    if (beyond == 0)
      return nearest;
    float other = neighbour(nearest, beyond > 0);
    if (static_cast<double>(nearest) + static_cast<double>(other) != 2 * plain)
      return nearest;
  }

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
