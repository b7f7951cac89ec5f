// An unsigned 128-bit integer from two 64-bit halves, for size arithmetic that must not wrap
// on any processor: GCC's unsigned __int128 exists only on 64-bit targets.
//
// Arithmetic is modulo 2^128, as the built-in type's; a product of two 64-bit values and a
// sum of a few of them are exact.
#pragma once

#include <cstdint>

class Uint128 {
public:
  constexpr Uint128() = default;
  constexpr Uint128(std::uint64_t low) : low_(low) {} // NOLINT: converts as the built-in does
  constexpr Uint128(std::uint64_t high, std::uint64_t low) : high_(high), low_(low) {}

  constexpr std::uint64_t high() const { return high_; }
  constexpr std::uint64_t low() const { return low_; }
  // The low 64 bits, as a cast of the built-in type gives.
  constexpr explicit operator std::uint64_t() const { return low_; }

  friend constexpr bool operator==(Uint128 a, Uint128 b) = default;
  friend constexpr bool operator<(Uint128 a, Uint128 b) {
    return a.high_ != b.high_ ? a.high_ < b.high_ : a.low_ < b.low_;
  }
  friend constexpr bool operator>(Uint128 a, Uint128 b) { return b < a; }
  friend constexpr bool operator<=(Uint128 a, Uint128 b) { return !(b < a); }
  friend constexpr bool operator>=(Uint128 a, Uint128 b) { return !(a < b); }

  friend constexpr Uint128 operator+(Uint128 a, Uint128 b) {
    std::uint64_t low = a.low_ + b.low_;
    return {a.high_ + b.high_ + (low < a.low_ ? 1 : 0), low};
  }
  friend constexpr Uint128 operator-(Uint128 a, Uint128 b) {
    return {a.high_ - b.high_ - (a.low_ < b.low_ ? 1 : 0), a.low_ - b.low_};
  }
  friend constexpr Uint128 operator*(Uint128 a, Uint128 b) {
    Uint128 product = wide_product(a.low_, b.low_);
    product.high_ += a.high_ * b.low_ + a.low_ * b.high_;
    return product;
  }
  // Long division, one bit at a time past 64 bits; a divisor of 0 gives 0 (never used).
  friend constexpr Uint128 operator/(Uint128 a, Uint128 b) {
    if (b == Uint128{})
      return {};
    if (a.high_ == 0 && b.high_ == 0)
      return a.low_ / b.low_;
    Uint128 quotient, remainder;
    for (int bit = 127; bit >= 0; --bit) {
      remainder = remainder.shifted_left() + Uint128{a.bit(bit)};
      quotient = quotient.shifted_left();
      if (remainder >= b) {
        remainder = remainder - b;
        quotient.low_ |= 1;
      }
    }
    return quotient;
  }
  Uint128 &operator+=(Uint128 b) { return *this = *this + b; }
  Uint128 &operator*=(Uint128 b) { return *this = *this * b; }

private:
  // The exact product of two 64-bit values, from 32-bit halves.
  static constexpr Uint128 wide_product(std::uint64_t a, std::uint64_t b) {
    constexpr std::uint64_t kHalf = 0xFFFFFFFFu;
    std::uint64_t a0 = a & kHalf, a1 = a >> 32, b0 = b & kHalf, b1 = b >> 32;
    std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    std::uint64_t middle = (p00 >> 32) + (p01 & kHalf) + (p10 & kHalf);
    return {p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32), (middle << 32) | (p00 & kHalf)};
  }
  constexpr Uint128 shifted_left() const { return {high_ << 1 | low_ >> 63, low_ << 1}; }
  constexpr std::uint64_t bit(int n) const { return (n >= 64 ? high_ >> (n - 64) : low_ >> n) & 1; }

  std::uint64_t high_ = 0, low_ = 0;
};
