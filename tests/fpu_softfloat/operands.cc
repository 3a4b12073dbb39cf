/*
 * Draws operands from weighted classes that favour boundary encodings. A first operand is
 * assembled from separately drawn sign, exponent and fraction; a partner or addend usually has its
 * exponent recomputed from the earlier operands, so those must exist first. All draws advance one
 * shared generator, so adding, removing or reordering a draw changes the operands that follow for
 * the same seed.
 */
#include "tests/fpu_softfloat/operands.h"

namespace kv_test {

u64 operand_gen::fraction(int n) {
  const u64 all = n >= 64 ? ~0ull : (((u64)1 << n) - 1);
  switch (pick(12)) {
    case 0: return 0;
    case 1: return 1;
    case 2: return all;
    case 3: return (u64)1 << (n - 1);  // quiet bit only
    case 4: return ((u64)1 << (n - 1)) | 1;
    case 5: return all >> 1;       // signalling, every other bit set
    case 6: return all - bits(3);  // one ulp or so below the top
    case 7: return bits(3) + 1;    // just above zero
    case 8: {                      // a run of ones
      int lo = pick(n), hi = lo + pick(n - lo);
      // A run of 64 ones needs its own arm because shifting a u64 by 64 is undefined. With lo = 3
      // and hi = 5 the run is 7 << 3 = 0x38.
      u64 run = (hi - lo + 1 >= 64) ? ~0ull : ((((u64)1 << (hi - lo + 1)) - 1) << lo);
      return run & all;
    }
    case 9: return (u64)1 << pick(n);  // a single bit: exact halves
    default: return bits(n);
  }
}

int operand_gen::exponent(const ieee_layout& f) {
  switch (pick(14)) {
    case 0:
    case 1: return 0;
    case 2: return 1;
    case 3: return 2;
    case 4: return f.bias - 1;
    case 5: return f.bias;
    case 6: return f.bias + 1;
    case 7: return f.exp_max - 1;
    case 8: return f.exp_max - 2;
    case 9: return f.exp_max;
    case 10: return 1 + pick(f.frac_bits + 2);  // near the denormal range
    case 11: return f.bias + pick(2 * f.frac_bits) - f.frac_bits;
    default: return 1 + pick(f.exp_max - 1);
  }
}

u64 operand_gen::ieee(const ieee_layout& f) {
  u64 s = bits(1);
  u64 e = (u64)exponent(f);
  return (s << (f.width - 1)) | (e << f.frac_bits) | fraction(f.frac_bits);
}

static u64 with_exponent(const ieee_layout& f, u64 v, int e) {
  // Clamping keeps an out-of-range request encodable: below 0 it gives a zero or denormal, above
  // exp_max an infinity or NaN, depending on the fraction kept from v.
  if (e < 0) e = 0;
  if (e > f.exp_max) e = f.exp_max;
  u64 frac_mask = ((u64)1 << f.frac_bits) - 1;
  return (v & ((u64)1 << (f.width - 1))) | ((u64)e << f.frac_bits) | (v & frac_mask);
}

u64 operand_gen::ieee_partner(const ieee_layout& f, u64 first) {
  int ea = (int)((first >> f.frac_bits) & f.exp_max);
  u64 b = ieee(f);
  switch (pick(6)) {
    case 0: return b;
    case 1: {  // close exponents: cancellation, carries and half-ulp ties
      static const int kDelta[] = {0, 1, -1, 2, -2};
      int d = chance(50) ? kDelta[pick(5)] : (f.frac_bits + pick(4) - 1) * (chance(50) ? 1 : -1);
      return with_exponent(f, b, ea + d);
    }
    case 2:  // product near overflow
      // Solves ea + eb - bias = exp_max - 1 for eb, give or take one. For single with ea = 200, eb
      // is 180 to 182 and the product's biased exponent 253 to 255.
      return with_exponent(f, b, f.exp_max - 1 + f.bias - ea + pick(3) - 1);
    case 3:  // product near underflow
      return with_exponent(f, b, f.bias - ea + pick(f.frac_bits + 3) - f.frac_bits - 1);
    case 4:  // quotient near the ends
      // The quotient's biased exponent is ea - eb + bias: the first arm makes it exp_max - 1 or
      // exp_max, the second 2 down to 1 - frac_bits.
      return with_exponent(
          f, b,
          chance(50) ? ea - (f.exp_max - 1 - f.bias) - pick(2) : ea + f.bias - 1 + pick(f.frac_bits + 2) - 1);
    default: {  // nearly the same value
      u64 d = bits(2);
      return chance(50) ? first + d : first - d;
    }
  }
}

u64 operand_gen::ieee_addend(const ieee_layout& f, u64 a, u64 b) {
  u64 c = ieee(f);
  if (chance(50)) return c;
  int ea = (int)((a >> f.frac_bits) & f.exp_max), eb = (int)((b >> f.frac_bits) & f.exp_max);
  int ep = ea + eb - f.bias;
  // The addend's exponent lies between frac_bits + 3 below the product's and frac_bits + 2 above
  // it, -26 to +25 for single, unless clamped.
  return with_exponent(f, c, ep + pick(2 * f.frac_bits + 6) - f.frac_bits - 3);
}

extended80_t operand_gen::extended() {
  static constexpr ieee_layout kExt{80, 63, 0x7FFF, 16383};
  extended80_t r;
  int e = exponent(kExt);
  u64 frac = fraction(63);
  // This format stores its integer bit, normally set exactly when the exponent is nonzero.
  bool j = e != 0;
  if (chance(6)) j = !j;  // unnormals, pseudo-infinities, pseudo-NaNs, pseudo-denormals
  r.fraction = frac | ((u64)j << 63);
  r.exp = (u16)((bits(1) << 15) | (u64)e);
  return r;
}

extended80_t operand_gen::extended_partner(extended80_t first) {
  extended80_t b = extended();
  int ea = first.exp & 0x7FFF;
  int e;
  switch (pick(6)) {
    case 0: return b;
    case 1: e = ea + pick(5) - 2; break;
    case 2: e = ea + (chance(50) ? 1 : -1) * (60 + pick(8)); break;
    case 3: e = 0x7FFE + 16383 - ea + pick(3) - 1; break;
    case 4: e = 16383 - ea - pick(70); break;
    default:
      b = first;
      b.fraction += bits(2) - 1;
      return b;
  }
  if (e < 0) e = 0;
  if (e > 0x7FFF) e = 0x7FFF;
  b.exp = (u16)((b.exp & 0x8000) | e);
  // The new exponent may be nonzero where the old one was 0, so the integer bit is set again; the
  // 3 percent left alone can stay unnormal.
  if (e != 0 && !chance(3)) b.fraction |= 0x8000000000000000ull;
  return b;
}

quad128_t operand_gen::quad() {
  quad128_t q;
  q.hi = ieee(kQuadHigh);
  u64 lo_pattern = fraction(64);
  // A zero high fraction keeps the patterned low word, which can be 0, so exact powers of two,
  // zeros and infinities still occur.
  q.lo = chance(50) ? lo_pattern : ((q.hi & 0xFFFFFFFFFFFFull) ? bits(64) : lo_pattern);
  return q;
}

quad128_t operand_gen::quad_partner(quad128_t first) {
  quad128_t b = quad();
  u64 e = (first.hi >> 48) & 0x7FFF;
  switch (pick(4)) {
    case 0: return b;
    case 1: e = e + pick(5) - 2; break;
    case 2: e = e + 112 + pick(4) - 1; break;
    default: e = 0x7FFE + 16383 - e; break;
  }
  // e is unsigned, so a negative result has wrapped to a huge value; this test must precede the
  // upper clamp, which would turn it into 0x7FFF.
  if ((s64)e < 0) e = 0;
  if (e > 0x7FFF) e = 0x7FFF;
  b.hi = (b.hi & 0x8000FFFFFFFFFFFFull) | (e << 48);
  return b;
}

s64 operand_gen::integer(int width) {
  u64 v;
  switch (pick(6)) {
    case 0: v = bits(pick(width) + 1); break;
    case 1: v = (u64)1 << pick(width); break;
    case 2: v = ((u64)1 << pick(width)) - 1; break;
    default: v = bits(width); break;
  }
  if (chance(50)) v = 0 - v;
  return width == 32 ? (s64)(s32)(u32)v : (s64)v;
}

}  // namespace kv_test
