// Conversions among single, double and the signed integers (CVTSI2SS, CVTSS2SI,
// CVTTSD2SI, CVTSS2SD, CVTSD2SS and their packed forms).
#include "fpu/softfloat_bits.h"

namespace kv_sf {
namespace {

// Significand with its hidden bit and the exponent a denormal stands at (1).
template <class F>
void split(typename F::bits a, int& exp, u64& sig) {
  using fl = fields<F>;
  exp = fl::exp(a);
  sig = fl::frac(a);
  if (exp) {
    sig |= fl::hidden;
  } else {
    exp = 1;
  }
}

template <class F>
s32 to_int32(typename F::bits a, fp_control_t& ctl) {
  using fl = fields<F>;
  a = fl::prepare(a, ctl);
  // The limit is 32, not 31, so that -2^31 gets through; magnitudes from 2^31 up to 2^32 are left
  // to round_pack_int32.
  if (fl::exp(a) == F::exp_max || fl::exp(a) - F::bias >= 32) {
    ctl.flags |= KV_FPE_INVALID;
    return (s32)KV_INT32_INDEFINITE;
  }
  int e;
  u64 sig;
  split<F>(a, e, sig);
  // round_pack_int32 takes the magnitude with 7 fraction bits. For 2.5f the exponent field is 128
  // and the shift -15, so 0xA00000 becomes 320, which is 2.5 * 128. Jamming keeps lost nonzero
  // bits visible to the rounding.
  int shift = e - F::bias - F::frac_bits + 7;
  u64 mag = shift > 0 ? sig << shift : shift_right_jam64(sig, -shift);
  return round_pack_int32(fl::sign(a), mag, ctl);
}

template <class F>
s64 to_int64(typename F::bits a, fp_control_t& ctl) {
  using fl = fields<F>;
  a = fl::prepare(a, ctl);
  if (fl::exp(a) == F::exp_max || fl::exp(a) - F::bias >= 64) {
    ctl.flags |= KV_FPE_INVALID;
    return (s64)KV_INT64_INDEFINITE;
  }
  int e;
  u64 sig;
  split<F>(a, e, sig);
  // Splits the value into a 64-bit integer part and a 64-bit binary fraction. For 2.5f, k is -22:
  // whole is 2 and fraction is 2^63, one half.
  int k = e - F::bias - F::frac_bits;
  u64 whole, fraction;
  if (k >= 0) {
    whole = sig << k;
    fraction = 0;
  } else if (-k < 64) {
    whole = sig >> -k;
    fraction = sig << (64 + k);
  } else if (k == -64) {
    // The significand is exactly the fraction word here; the branch above would shift right by 64,
    // which is undefined.
    whole = 0;
    fraction = sig;
  } else {
    whole = 0;
    fraction = shift_right_jam64(sig, -k - 64);
  }
  return round_pack_int64(fl::sign(a), whole, fraction, ctl);
}

// Truncating conversion to a signed integer of `width` bits.
template <class F, int width>
s64 to_int_trunc(typename F::bits a, fp_control_t& ctl) {
  using fl = fields<F>;
  const u64 indefinite = (u64)1 << (width - 1);
  a = fl::prepare(a, ctl);
  int e = fl::exp(a), s = fl::sign(a);
  // Magnitudes below 1 truncate to 0. Leaving here also keeps k at -frac_bits or above, so the
  // shifts further down stay under 64.
  if (e < F::bias) {
    if (!fl::is_zero(a)) ctl.flags |= KV_FPE_INEXACT;
    return 0;
  }
  if (e == F::exp_max || e - F::bias >= width) {
    ctl.flags |= KV_FPE_INVALID;
    // The 32-bit pattern is sign-extended, so the caller's cast to s32 yields 0x80000000.
    return (s64)(width == 64 ? indefinite : (u64)(s64)(s32)(u32)indefinite);
  }
  u64 sig = fl::frac(a) | fl::hidden;
  int k = e - F::bias - F::frac_bits;
  u64 mag = k >= 0 ? sig << k : sig >> -k;
  bool lost = k < 0 && (sig << (64 + k)) != 0;
  // A magnitude of 2^31 at width 32 is accepted when negative and rejected when positive. The test
  // sees the truncated magnitude, so the double -2147483648.5 gives -2^31 and inexact.
  if (mag >= indefinite && !(s && mag == indefinite)) {
    ctl.flags |= KV_FPE_INVALID;
    return (s64)(width == 64 ? indefinite : (u64)(s64)(s32)(u32)indefinite);
  }
  if (lost) ctl.flags |= KV_FPE_INEXACT;
  return s ? (s64)(0 - mag) : (s64)mag;
}

}  // namespace
}  // namespace kv_sf

using namespace kv_sf;

u32 int32_to_single(s32 a, fp_control_t& ctl) {
  if (a == 0) return 0;
  // -2^31 is exact and returned as a constant, since negating it as an s32 would overflow.
  if (a == INT32_MIN) return 0xCF000000u;
  int s = a < 0;
  u32 mag = s ? (u32)-a : (u32)a;
  return normalize_round_pack_single(s, 0x9C, mag, ctl);
}

u32 int64_to_single(s64 a, fp_control_t& ctl) {
  if (a == 0) return 0;
  int s = a < 0;
  u64 mag = s ? 0 - (u64)a : (u64)a;
  int top = 63 - clz64(mag);
  // Adding the leading 1 at bit 23 carries into the exponent field, hence 126 rather than 127 as
  // the base. For a = 1, top is 0 and the sum is 0x3F800000.
  if (top < 24) {
    // Exact: leading 1 to the hidden position.
    return ((u32)s << 31) + ((u32)(126 + top) << 23) + (u32)(mag << (23 - top));
  }
  int shift = top - 30;
  u32 sig = (u32)(shift > 0 ? shift_right_jam64(mag, shift) : mag << -shift);
  return round_pack_single(s, (s16)(126 + top), sig, ctl);
}

// Needs no control word: 32 bits fit in the 53-bit significand, so nothing is rounded.
u64 int32_to_double(s32 a) {
  if (a == 0) return 0;
  int s = a < 0;
  u64 mag = s ? 0 - (u64)(s64)a : (u64)a;
  int top = 63 - clz64(mag);
  return ((u64)s << 63) + ((u64)(1022 + top) << 52) + (mag << (52 - top));
}

u64 int64_to_double(s64 a, fp_control_t& ctl) {
  if (a == 0) return 0;
  // 2^63 is the one magnitude that reaches bit 63, while 0x43C, or 1022 + 62, goes with a leading
  // 1 at bit 62.
  if (a == INT64_MIN) return 0xC3E0000000000000ull;
  int s = a < 0;
  u64 mag = s ? 0 - (u64)a : (u64)a;
  return normalize_round_pack_double(s, 0x43C, mag, ctl);
}

s32 single_to_int32(u32 a, fp_control_t& c) { return to_int32<single_format>(a, c); }
s64 single_to_int64(u32 a, fp_control_t& c) { return to_int64<single_format>(a, c); }
s32 double_to_int32(u64 a, fp_control_t& c) { return to_int32<double_format>(a, c); }
s64 double_to_int64(u64 a, fp_control_t& c) { return to_int64<double_format>(a, c); }
s32 single_to_int32_trunc(u32 a, fp_control_t& c) { return (s32)to_int_trunc<single_format, 32>(a, c); }
s64 single_to_int64_trunc(u32 a, fp_control_t& c) { return to_int_trunc<single_format, 64>(a, c); }
s32 double_to_int32_trunc(u64 a, fp_control_t& c) { return (s32)to_int_trunc<double_format, 32>(a, c); }
s64 double_to_int64_trunc(u64 a, fp_control_t& c) { return to_int_trunc<double_format, 64>(a, c); }

u64 single_to_double(u32 a, fp_control_t& ctl) {
  using fl = fields<single_format>;
  a = fl::prepare(a, ctl);
  u64 s = (u64)fl::sign(a) << 63;
  int e = fl::exp(a);
  u32 f = fl::frac(a);
  if (e == 0xFF) {
    if (f == 0) return s | 0x7FF0000000000000ull;
    if (!(f & fl::quiet)) ctl.flags |= KV_FPE_INVALID;
    return s | 0x7FF8000000000000ull | ((u64)f << 29);
  }
  if (e == 0) {
    if (f == 0) return s;
    ctl.flags |= KV_FPE_DENORMAL;
    s16 ne;
    u32 nf;
    normalize_single_subnormal(f, ne, nf);
    // 0x380 is the bias difference, 1023 - 127. The smallest denormal has ne = -22 and lands at
    // 874, so every one becomes a normal double without rounding.
    return s + ((u64)(ne + 0x380) << 52) + ((u64)(nf & 0x7FFFFF) << 29);
  }
  return s + ((u64)(e + 0x380) << 52) + ((u64)f << 29);
}

u32 double_to_single(u64 a, fp_control_t& ctl) {
  using fl = fields<double_format>;
  a = fl::prepare(a, ctl);
  int s = fl::sign(a);
  int e = fl::exp(a);
  u64 f = fl::frac(a);
  if (e == 0x7FF) {
    if (f == 0) return ((u32)s << 31) | 0x7F800000u;
    if (!(f & fl::quiet)) ctl.flags |= KV_FPE_INVALID;
    // The low 29 payload bits are dropped; the forced quiet bit keeps the result a NaN even if the
    // rest is zero.
    return ((u32)s << 31) | 0x7FC00000u | (u32)(f >> 29);
  }
  if (e == 0) {
    if (f == 0) return (u32)s << 31;
    ctl.flags |= KV_FPE_DENORMAL;
  }
  // A double denormal lies far below the single range; treating it as if its hidden bit
  // were set changes nothing but the position of its (sticky) bits.
  u32 sig = (u32)shift_right_jam64(f, 22) | 0x40000000u;
  // 0x381 is the bias difference plus one, because the leading 1 at bit 30 adds one to the
  // exponent when packed. For 1.0 the argument is 1023 - 897 = 126.
  return round_pack_single(s, (s16)(e - 0x381), sig, ctl);
}
