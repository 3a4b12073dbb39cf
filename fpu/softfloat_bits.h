// Integer primitives and format descriptions shared by the software floating point.
// 128- and 192-bit quantities are pairs or triples of u64 words, most significant first,
// so the code does not depend on a compiler's 128-bit integer type.
#pragma once

#include <utility>

#include "fpu/softfloat.h"

namespace kv_sf {

inline int clz32(u32 a) {
  int shift = 0;
  if (a < 0x10000) {
    shift = 16;
    a <<= 16;
  }
  if (a < 0x1000000) {
    shift += 8;
    a <<= 8;
  }
  return shift + (int)leading_zero_table[a >> 24];
}

inline int clz64(u64 a) {
  int shift = 0;
  if ((a >> 32) == 0) {
    shift = 32;
  } else {
    a >>= 32;
  }
  return shift + clz32((u32)a);
}

inline u32 shift_right_jam32(u32 a, int count) {
  if (count == 0) return a;
  if (count < 32) return (a >> count) | (u32)((a << (-count & 31)) != 0);
  return a != 0;
}

inline u64 shift_right_jam64(u64 a, int count) {
  if (count == 0) return a;
  if (count < 64) return (a >> count) | (u64)((a << (-count & 63)) != 0);
  return a != 0;
}

inline void add128(u64 a0, u64 a1, u64 b0, u64 b1, u64& z0, u64& z1) {
  u64 lo = a1 + b1;
  z0 = a0 + b0 + (lo < a1);
  z1 = lo;
}

inline void sub128(u64 a0, u64 a1, u64 b0, u64 b1, u64& z0, u64& z1) {
  z0 = a0 - b0 - (a1 < b1);
  z1 = a1 - b1;
}

inline bool lt128(u64 a0, u64 a1, u64 b0, u64 b1) { return a0 < b0 || (a0 == b0 && a1 < b1); }
inline bool le128(u64 a0, u64 a1, u64 b0, u64 b1) { return a0 < b0 || (a0 == b0 && a1 <= b1); }

inline void shift128_left(u64 a0, u64 a1, int count, u64& z0, u64& z1) {
  if (count == 0) {
    z0 = a0;
    z1 = a1;
  } else if (count < 64) {
    z0 = (a0 << count) | (a1 >> (64 - count));
    z1 = a1 << count;
  } else {
    z0 = count < 128 ? a1 << (count - 64) : 0;
    z1 = 0;
  }
}

inline void shift128_right(u64 a0, u64 a1, int count, u64& z0, u64& z1) {
  if (count == 0) {
    z0 = a0;
    z1 = a1;
  } else if (count < 64) {
    z1 = (a1 >> count) | (a0 << (64 - count));
    z0 = a0 >> count;
  } else {
    z1 = count < 128 ? a0 >> (count - 64) : 0;
    z0 = 0;
  }
}

inline void mul64_to_128(u64 a, u64 b, u64& z0, u64& z1) {
  u64 a_hi = a >> 32, a_lo = (u32)a, b_hi = b >> 32, b_lo = (u32)b;
  u64 lo = a_lo * b_lo;
  u64 mid1 = a_lo * b_hi;
  u64 mid2 = a_hi * b_lo;
  u64 hi = a_hi * b_hi;
  u64 mid = mid1 + mid2;
  hi += (u64)(mid < mid1) << 32;
  hi += mid >> 32;
  mid <<= 32;
  lo += mid;
  hi += lo < mid;
  z0 = hi;
  z1 = lo;
}

// 128 x 64 -> 192 bits.
inline void mul128_by64_to_192(u64 a0, u64 a1, u64 b, u64& z0, u64& z1, u64& z2) {
  u64 p0, p1, q0, q1;
  mul64_to_128(a1, b, p0, p1);
  mul64_to_128(a0, b, q0, q1);
  z2 = p1;
  add128(q0, q1, 0, p0, z0, z1);
}

// 128 x 128 -> 256 bits.
inline void mul128_to_256(u64 a0, u64 a1, u64 b0, u64 b1, u64& z0, u64& z1, u64& z2, u64& z3) {
  u64 m0, m1, m2, n0, n1, n2;
  mul128_by64_to_192(a0, a1, b1, m0, m1, m2);  // a * b1
  mul128_by64_to_192(a0, a1, b0, n0, n1, n2);  // a * b0, shifted 64 left
  z3 = m2;
  u64 t1 = m1 + n2;
  u64 c1 = t1 < m1;
  u64 t0 = m0 + n1;
  u64 c0 = t0 < m0;
  t0 += c1;
  c0 += t0 < c1;
  z2 = t1;
  z1 = t0;
  z0 = n0 + c0;
}

inline void add192(u64 a0, u64 a1, u64 a2, u64 b0, u64 b1, u64 b2, u64& z0, u64& z1, u64& z2) {
  u64 r2 = a2 + b2;
  u64 c2 = r2 < a2;
  u64 r1 = a1 + b1;
  u64 c1 = r1 < a1;
  r1 += c2;
  c1 += r1 < c2;
  z0 = a0 + b0 + c1;
  z1 = r1;
  z2 = r2;
}

inline void sub192(u64 a0, u64 a1, u64 a2, u64 b0, u64 b1, u64 b2, u64& z0, u64& z1, u64& z2) {
  u64 r2 = a2 - b2;
  u64 br2 = a2 < b2;
  u64 r1 = a1 - b1;
  u64 br1 = a1 < b1;
  br1 += r1 < br2;
  r1 -= br2;
  z0 = a0 - b0 - br1;
  z1 = r1;
  z2 = r2;
}

// Three words shifted right with every bit shifted out or-ed into bit 0 of w2.
inline void shift192_right_jamming(u64& w0, u64& w1, u64& w2, int count) {
  if (count <= 0) return;
  u64 sticky = 0;
  while (count >= 64) {
    sticky |= w2;
    w2 = w1;
    w1 = w0;
    w0 = 0;
    count -= 64;
    if (count >= 64 && (w0 | w1 | w2) == 0) break;
  }
  if (count > 0 && count < 64) {
    sticky |= w2 << (64 - count);
    w2 = (w2 >> count) | (w1 << (64 - count));
    w1 = (w1 >> count) | (w0 << (64 - count));
    w0 >>= count;
  }
  w2 |= (sticky != 0);
}

// Exact quotient of a 128-bit dividend by a 64-bit divisor with its top bit set, the
// dividend's high word below the divisor; the remainder is returned in rem0:rem1.
inline u64 div128_by64(u64 a0, u64 a1, u64 b, u64& rem0, u64& rem1) {
  u64 q = estimate_quotient_128_by_64(a0, a1, b);
  u64 t0, t1;
  mul64_to_128(q, b, t0, t1);
  sub128(a0, a1, t0, t1, rem0, rem1);
  while ((s64)rem0 < 0) {
    --q;
    add128(rem0, rem1, 0, b, rem0, rem1);
  }
  while (rem0 != 0 || rem1 >= b) {
    ++q;
    sub128(rem0, rem1, 0, b, rem0, rem1);
  }
  return q;
}

// The square root kernel of the 80-bit format, shared by every precision: S is a
// significand with bit 63 set, `exp` its biased exponent in the 80-bit bias (only the
// parity is used). Returns the 128-bit root (bit 127 set), exact up to a sticky bit 0.
void sqrt_significand(s32 exp, u64 S, u64& hi, u64& lo);

// Round-increment selection shared by every rounding routine.
inline bool round_increments(u32 rounding, int sign) {
  return rounding == (sign ? KV_ROUND_DOWN : KV_ROUND_UP);
}

// Descriptions of the IEEE interchange formats that share one set of templates.
struct half_format {
  using bits = u16;
  static constexpr int width = 16, frac_bits = 10, round_bits = 4;
  static constexpr int exp_max = 0x1F, bias = 15;
  static constexpr int overflow_exp = 0x1D, underflow_scale = 0;
  static constexpr bits max_finite = 0x7BFF, infinity = 0x7C00, default_nan = 0x7E00;
  static constexpr bool rounded_up = false;
};
struct single_format {
  using bits = u32;
  static constexpr int width = 32, frac_bits = 23, round_bits = 7;
  static constexpr int exp_max = 0xFF, bias = 127;
  static constexpr int overflow_exp = 0xFD, underflow_scale = 192;
  static constexpr bits max_finite = 0x7F7FFFFF, infinity = 0x7F800000, default_nan = KV_SINGLE_DEFAULT_NAN;
  static constexpr bool rounded_up = true;
};
struct double_format {
  using bits = u64;
  static constexpr int width = 64, frac_bits = 52, round_bits = 10;
  static constexpr int exp_max = 0x7FF, bias = 1023;
  static constexpr int overflow_exp = 0x7FD, underflow_scale = 1536;
  static constexpr bits max_finite = 0x7FEFFFFFFFFFFFFFull, infinity = 0x7FF0000000000000ull,
                        default_nan = KV_DOUBLE_DEFAULT_NAN;
  static constexpr bool rounded_up = true;
};

template <class F>
struct fields {
  using bits = typename F::bits;
  static constexpr bits frac_mask = (bits)(((u64)1 << F::frac_bits) - 1);
  static constexpr bits hidden = (bits)((u64)1 << F::frac_bits);
  static constexpr bits quiet = (bits)((u64)1 << (F::frac_bits - 1));
  static constexpr bits sign_bit = (bits)((u64)1 << (F::width - 1));
  static int sign(bits a) { return (int)(a >> (F::width - 1)); }
  static int exp(bits a) { return (int)((a >> F::frac_bits) & F::exp_max); }
  static bits frac(bits a) { return a & frac_mask; }
  static bits pack(int s, int e, bits f) {
    return (bits)(((bits)s << (F::width - 1)) + ((bits)e << F::frac_bits) + f);
  }
  static bool is_nan(bits a) { return exp(a) == F::exp_max && frac(a) != 0; }
  static bool is_snan(bits a) { return is_nan(a) && !(a & quiet); }
  static bool is_inf(bits a) { return exp(a) == F::exp_max && frac(a) == 0; }
  static bool is_denormal(bits a) { return exp(a) == 0 && frac(a) != 0; }
  static bool is_zero(bits a) { return (a & ~sign_bit) == 0; }
  // DAZ: a denormal operand reads as a zero of its sign.
  static bits prepare(bits a, const fp_control_t& ctl) {
    if (ctl.denormals_are_zero && is_denormal(a)) return a & sign_bit;
    return a;
  }
};

// nan_rule 0, and the 80-bit and quad selection: the quiet NaN wins over a signalling one,
// between two of a kind the larger significand (sig_cmp > 0: a's), then the positive one,
// then b. Returns 0 for a, 1 for b.
int choose_nan(bool a_nan, bool a_snan, bool b_nan, bool b_snan, int sig_cmp, bool a_neg, bool b_neg);

// 80-bit classes.
inline int ext_exp(extended80_t a) { return a.exp & 0x7FFF; }
inline int ext_sign(extended80_t a) { return a.exp >> 15; }
inline bool ext_unsupported(extended80_t a) { return ext_exp(a) != 0 && !(a.fraction >> 63); }
inline bool ext_nan(extended80_t a) { return ext_exp(a) == 0x7FFF && (a.fraction << 1) != 0; }
inline bool ext_snan(extended80_t a) { return ext_nan(a) && !(a.fraction & 0x4000000000000000ull); }
inline bool ext_inf(extended80_t a) { return ext_exp(a) == 0x7FFF && (a.fraction << 1) == 0; }
inline bool ext_zero(extended80_t a) { return ext_exp(a) == 0 && a.fraction == 0; }
inline bool ext_denormal(extended80_t a) { return ext_exp(a) == 0 && a.fraction != 0; }
inline extended80_t ext_pack(int sign, int exp, u64 fraction) {
  return {fraction, (u16)((sign << 15) | exp)};
}
inline extended80_t ext_infinity(int sign) { return ext_pack(sign, 0x7FFF, 0x8000000000000000ull); }
inline extended80_t ext_invalid(fp_control_t& ctl) {
  ctl.flags |= KV_FPE_INVALID;
  return default_nan_extended;
}

template <class F>
typename F::bits round_pack(int sign, int exp, typename F::bits sig, fp_control_t& ctl);
template <class F>
typename F::bits propagate_nan(typename F::bits a, typename F::bits b, fp_control_t& ctl);

}  // namespace kv_sf
