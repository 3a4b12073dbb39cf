// TestFloat-style operands: boundary exponents (zero/denormal, the smallest normals,
// around 1.0, the largest finite values, infinity/NaN) crossed with boundary fraction
// patterns (0, 1, all ones, the quiet bit, runs of ones), plus pairs built so that the
// result lands one ulp around overflow, underflow and rounding ties.
#pragma once

#include <random>

#include "fpu/softfloat.h"

namespace kv_test {

struct ieee_layout {
  int width, frac_bits, exp_max, bias;
};
inline constexpr ieee_layout kHalf{16, 10, 0x1F, 15};
inline constexpr ieee_layout kSingle{32, 23, 0xFF, 127};
inline constexpr ieee_layout kDouble{64, 52, 0x7FF, 1023};
inline constexpr ieee_layout kQuadHigh{64, 48, 0x7FFF, 16383};  // the `hi` word of a quad

class operand_gen {
 public:
  explicit operand_gen(u64 seed) : rng_(seed) {}

  u64 bits(int n) { return n >= 64 ? rng_() : rng_() & (((u64)1 << n) - 1); }
  bool chance(int percent) { return (int)(rng_() % 100) < percent; }
  int pick(int n) { return (int)(rng_() % (u64)n); }

  // A value of the layout, from the boundary classes.
  u64 ieee(const ieee_layout& f);
  // A second operand whose exponent relates to the first one's (cancellation, ties,
  // products and quotients near the ends of the range).
  u64 ieee_partner(const ieee_layout& f, u64 first);
  // A third operand for a fused multiply-add near the product a*b.
  u64 ieee_addend(const ieee_layout& f, u64 a, u64 b);

  extended80_t extended();
  extended80_t extended_partner(extended80_t first);
  quad128_t quad();
  quad128_t quad_partner(quad128_t first);
  s64 integer(int width);

 private:
  u64 fraction(int frac_bits);
  int exponent(const ieee_layout& f);
  std::mt19937_64 rng_;
};

}  // namespace kv_test
