// The 128-bit integer of the header check's size arithmetic, against values worked out by hand.
#include "uint128.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

constexpr std::uint64_t kMax = UINT64_MAX;

TEST(Uint128, ArithmeticCarriesBetweenTheHalves) {
  struct Case {
    const char *what;
    // Expected value, high half first: {4, 24} stands for 4 * 2^64 + 24, which is (2^63 + 3) * 8 =
    // 2^66 + 24.
    Uint128 got, high_low;
  } cases[] = {
      {"(2^64-1)^2 = 2^128 - 2^65 + 1", Uint128{kMax} * Uint128{kMax}, Uint128{kMax - 1, 1}},
      {"2^32 * 2^32", Uint128{1ull << 32} * Uint128{1ull << 32}, Uint128{1, 0}},
      {"(2^63+3) * 8", Uint128{(1ull << 63) + 3} * Uint128{8}, Uint128{4, 24}},
      {"carry into the high half", Uint128{kMax} + Uint128{1}, Uint128{1, 0}},
      {"borrow from the high half", Uint128{1, 0} - Uint128{1}, Uint128{0, kMax}},
      {"wraps modulo 2^128", Uint128{kMax, kMax} + Uint128{2}, Uint128{0, 1}},
      {"high half times a 64-bit value", Uint128{3, 0} * Uint128{5}, Uint128{15, 0}},
      {"(2^100 + 7) / 4", (Uint128{1ull << 36, 0} + Uint128{7}) / Uint128{4},
       Uint128{1ull << 34, 1}},
      {"(2^128-1) / (2^64+1) = 2^64-1", Uint128{kMax, kMax} / Uint128{1, 1}, Uint128{0, kMax}},
      {"64-bit division", Uint128{1000} / Uint128{7}, Uint128{142}},
  };
  for (const Case &c : cases) {
    // The halves are checked separately, so a failure tells a lost carry or borrow (high) from a
    // wrong low word.
    EXPECT_EQ(c.got.high(), c.high_low.high()) << c.what;
    EXPECT_EQ(c.got.low(), c.high_low.low()) << c.what;
  }
}

TEST(Uint128, ComparesHighHalfFirst) {
  // Here and in the next line the low halves are ordered opposite to the high ones, so comparing
  // low halves first would fail.
  EXPECT_LT(Uint128(kMax), Uint128(1, 0));
  EXPECT_GT(Uint128(1, 0), Uint128(0, kMax));
  // With equal high halves the low half decides.
  EXPECT_LT(Uint128(1, 1), Uint128(1, 2));
  EXPECT_LE(Uint128(1, 2), Uint128(1, 2));
  // The cast drops the 7 * 2^64, leaving the value modulo 2^64.
  EXPECT_EQ(static_cast<std::uint64_t>(Uint128(7, 9)), 9u); // the low half, as a cast would give
}

} // namespace
