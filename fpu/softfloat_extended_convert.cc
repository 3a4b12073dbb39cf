// Conversions between the x87 80-bit format and the integer, single and double memory
// formats (FILD/FIST/FISTTP, FLD/FST m32/m64), the round-to-integer of FRNDINT and the
// special-operand step of the arithmetic with a single or double memory operand.
#include "fpu/softfloat_bits.h"

using namespace kv_sf;

extended80_t int32_to_extended(s32 a) {
  if (a == 0) return {0, 0};
  int s = a < 0;
  u32 mag = s ? 0 - (u32)a : (u32)a;
  int z = clz32(mag);
  return ext_pack(s, 0x401E - z, (u64)mag << (32 + z));
}

extended80_t int64_to_extended(s64 a) {
  if (a == 0) return {0, 0};
  int s = a < 0;
  u64 mag = s ? 0 - (u64)a : (u64)a;
  int z = clz64(mag);
  return ext_pack(s, 0x403E - z, mag << z);
}

namespace {

// The widening loads: exact, a signalling NaN quieted with invalid.
template <class F>
extended80_t ieee_to_extended(typename F::bits a, fp_control_t& ctl) {
  using fl = fields<F>;
  constexpr int align = 63 - F::frac_bits;
  const int s = fl::sign(a), e = fl::exp(a);
  const u64 f = fl::frac(a);
  if (e == F::exp_max) {
    if (f == 0) return ext_infinity(s);
    if (!(f & fl::quiet)) ctl.flags |= KV_FPE_INVALID;
    return ext_pack(s, 0x7FFF, 0xC000000000000000ull | (f << align));
  }
  if (e == 0) {
    if (f == 0) return ext_pack(s, 0, 0);
    ctl.flags |= KV_FPE_DENORMAL;
    int shift = clz64(f) - align;
    return ext_pack(s, 0x3FFF - F::bias + 1 - shift, (f << shift) << align);
  }
  return ext_pack(s, e + 0x3FFF - F::bias, (f | fl::hidden) << align);
}

// The narrowing stores: rounded by the record's rounding mode; an 80-bit denormal
// simply underflows in the packing.
template <class F>
typename F::bits extended_to_ieee(extended80_t a, fp_control_t& ctl) {
  using fl = fields<F>;
  if (ext_unsupported(a)) {
    ctl.flags |= KV_FPE_INVALID;
    return F::default_nan;
  }
  const int s = ext_sign(a), e = ext_exp(a);
  if (e == 0x7FFF) {
    if ((a.fraction << 1) == 0) return fl::pack(s, F::exp_max, 0);
    if (!(a.fraction & 0x4000000000000000ull)) ctl.flags |= KV_FPE_INVALID;
    return (typename F::bits)(fl::pack(s, F::exp_max, 0) | fl::quiet |
                              (((a.fraction << 1) >> (64 - F::frac_bits)) & fl::frac_mask));
  }
  constexpr int drop = 64 - (F::width - 1);
  u64 sig = shift_right_jam64(a.fraction, drop);
  int exp = (sig == 0 && e == 0) ? 0 : e - (0x3FFF - F::bias + 1);
  return round_pack<F>(s, exp, (typename F::bits)sig, ctl);
}

}  // namespace

extended80_t single_to_extended(u32 a, fp_control_t& ctl) { return ieee_to_extended<single_format>(a, ctl); }

extended80_t double_to_extended(u64 a, fp_control_t& ctl) { return ieee_to_extended<double_format>(a, ctl); }

u32 extended_to_single(extended80_t a, fp_control_t& ctl) { return extended_to_ieee<single_format>(a, ctl); }

u64 extended_to_double(extended80_t a, fp_control_t& ctl) { return extended_to_ieee<double_format>(a, ctl); }

s32 extended_to_int32(extended80_t a, fp_control_t& ctl) {
  if (ext_unsupported(a)) {
    ctl.flags |= KV_FPE_INVALID;
    return (s32)KV_INT32_INDEFINITE;
  }
  const int e = ext_exp(a);
  const int s = ext_nan(a) ? 0 : ext_sign(a);
  int shift = 0x4037 - e;
  if (shift < 1) shift = 1;
  return round_pack_int32(s, shift_right_jam64(a.fraction, shift), ctl);
}

s32 extended_to_int32_trunc(extended80_t a, fp_control_t& ctl) {
  const int e = ext_exp(a), s = ext_sign(a);
  if (ext_unsupported(a) || e > 0x401E) {
    ctl.flags |= KV_FPE_INVALID;
    return (s32)KV_INT32_INDEFINITE;
  }
  if (e < 0x3FFF) {
    if (!ext_zero(a)) ctl.flags |= KV_FPE_INEXACT;
    return 0;
  }
  const int shift = 0x403E - e;
  u32 whole = (u32)(a.fraction >> shift);
  u32 r = s ? 0 - whole : whole;
  if (r && (int)(r >> 31) != s) {
    ctl.flags |= KV_FPE_INVALID;
    return (s32)KV_INT32_INDEFINITE;
  }
  if (a.fraction << (64 - shift)) ctl.flags |= KV_FPE_INEXACT;
  return (s32)r;
}

s64 extended_to_int64(extended80_t a, fp_control_t& ctl) {
  const int k = 0x403E - ext_exp(a);
  if (ext_unsupported(a) || k < 0) {
    ctl.flags |= KV_FPE_INVALID;
    return (s64)KV_INT64_INDEFINITE;
  }
  const int s = ext_sign(a);
  const u64 sig = a.fraction;
  if (k == 0) return round_pack_int64(s, sig, 0, ctl);
  if (k < 64) return round_pack_int64(s, sig >> k, sig << (64 - k), ctl);
  if (k == 64) return round_pack_int64(s, 0, sig, ctl);
  return round_pack_int64(s, 0, sig != 0, ctl);
}

s64 extended_to_int64_trunc(extended80_t a, fp_control_t& ctl) {
  const int e = ext_exp(a), s = ext_sign(a);
  if (ext_unsupported(a)) {
    ctl.flags |= KV_FPE_INVALID;
    return (s64)KV_INT64_INDEFINITE;
  }
  if (e > 0x403D) {
    if (!(a.exp == 0xC03E && a.fraction == 0x8000000000000000ull)) ctl.flags |= KV_FPE_INVALID;
    return (s64)KV_INT64_INDEFINITE;
  }
  if (e < 0x3FFF) {
    if (!ext_zero(a)) ctl.flags |= KV_FPE_INEXACT;
    return 0;
  }
  const int shift = 0x403E - e;
  u64 whole = a.fraction >> shift;
  if (a.fraction << (64 - shift)) ctl.flags |= KV_FPE_INEXACT;
  return s ? (s64)(0 - whole) : (s64)whole;
}

// A value outside the 16-bit range reports only the invalid operation: an inexact flag
// the 32-bit conversion raised is dropped. Flags raised before the call are kept.
s16 extended_to_int16(extended80_t a, fp_control_t& ctl) {
  if (ext_unsupported(a)) {
    ctl.flags |= KV_FPE_INVALID;
    return INT16_MIN;
  }
  const u32 before = ctl.flags;
  s32 r = extended_to_int32(a, ctl);
  if (r < INT16_MIN || r > INT16_MAX) {
    ctl.flags = before | KV_FPE_INVALID;
    return INT16_MIN;
  }
  return (s16)r;
}

s16 extended_to_int16_trunc(extended80_t a, fp_control_t& ctl) {
  if (ext_unsupported(a)) {
    ctl.flags |= KV_FPE_INVALID;
    return INT16_MIN;
  }
  const u32 before = ctl.flags;
  s32 r = extended_to_int32_trunc(a, ctl);
  if (r < INT16_MIN || r > INT16_MAX) {
    ctl.flags = before | KV_FPE_INVALID;
    return INT16_MIN;
  }
  return (s16)r;
}

extended80_t extended_round_to_int(extended80_t a, fp_control_t& ctl) {
  if (ext_unsupported(a)) return ext_invalid(ctl);
  const int e = ext_exp(a), s = ext_sign(a);
  if (e > 0x403D) {
    if (ext_nan(a)) return extended_propagate_nan(a, a, ctl);
    return a;
  }
  if (e < 0x3FFF) {
    if (ext_zero(a)) return a;
    if (e == 0) ctl.flags |= KV_FPE_DENORMAL;
    ctl.flags |= KV_FPE_INEXACT;
    const extended80_t one = ext_pack(s, 0x3FFF, 0x8000000000000000ull);
    switch (ctl.rounding) {
      case KV_ROUND_DOWN:
        if (!s) return ext_pack(0, 0, 0);
        ctl.flags |= KV_FPE_ROUNDED_UP;
        return one;
      case KV_ROUND_UP:
        if (s) return ext_pack(1, 0, 0);
        ctl.flags |= KV_FPE_ROUNDED_UP;
        return one;
      case KV_ROUND_NEAREST:
        if (e == 0x3FFE && (a.fraction << 1)) {
          ctl.flags |= KV_FPE_ROUNDED_UP;
          return one;
        }
        return ext_pack(s, 0, 0);
      default: return ext_pack(s, 0, 0);
    }
  }
  const u64 unit = (u64)1 << (0x403E - e);
  const u64 below = unit - 1;
  u64 sig = a.fraction;
  int exp = e;
  bool carried = false;
  if (ctl.rounding == KV_ROUND_NEAREST) {
    sig += unit >> 1;
    carried = sig < a.fraction;
    if ((sig & below) == 0) sig &= ~unit;
  } else if (round_increments(ctl.rounding, s)) {
    sig += below;
    carried = sig < a.fraction;
  }
  sig &= ~below;
  if (carried) {
    sig = 0x8000000000000000ull;
    ++exp;
  }
  if (sig != a.fraction || exp != e) {
    ctl.flags |= KV_FPE_INEXACT;
    if (carried || sig > a.fraction) ctl.flags |= KV_FPE_ROUNDED_UP;
  }
  return ext_pack(s, exp, sig);
}

namespace {

template <class F>
extended80_t propagate_mixed_nan(extended80_t a, bool a_nan, typename F::bits b, bool b_nan,
                                 fp_control_t& ctl) {
  using fl = fields<F>;
  const bool a_snan = a_nan && ext_snan(a);
  const bool b_snan = b_nan && fl::is_snan(b);
  if (a_snan || b_snan) ctl.flags |= KV_FPE_INVALID;
  extended80_t qa = a;
  qa.fraction |= 0xC000000000000000ull;
  // A NaN ST(0) against a number: the memory operand is not even widened, so a denormal
  // there raises nothing.
  if (a_nan && !b_nan) return qa;
  extended80_t qb = ieee_to_extended<F>(b, ctl);
  int cmp = qa.fraction > qb.fraction ? 1 : (qa.fraction < qb.fraction ? -1 : 0);
  return choose_nan(a_nan, a_snan, b_nan, b_snan, cmp, ext_sign(a), fl::sign(b)) ? qb : qa;
}

template <class F>
bool mixed_nan_result(extended80_t a, typename F::bits b, extended80_t& result, fp_control_t& ctl) {
  if (ext_unsupported(a)) {
    result = ext_invalid(ctl);
    return true;
  }
  bool a_nan = ext_nan(a), b_nan = fields<F>::is_nan(b);
  if (!a_nan && !b_nan) return false;
  result = propagate_mixed_nan<F>(a, a_nan, b, b_nan, ctl);
  return true;
}

}  // namespace

bool extended_single_nan_result(extended80_t a, u32 b, extended80_t& result, fp_control_t& ctl) {
  return mixed_nan_result<single_format>(a, b, result, ctl);
}

bool extended_double_nan_result(extended80_t a, u64 b, extended80_t& result, fp_control_t& ctl) {
  return mixed_nan_result<double_format>(a, b, result, ctl);
}

extended80_t propagate_extended_single_nan(extended80_t a, bool a_is_nan, u32 b, bool b_is_nan,
                                           fp_control_t& ctl) {
  return propagate_mixed_nan<single_format>(a, a_is_nan, b, b_is_nan, ctl);
}

extended80_t propagate_extended_double_nan(extended80_t a, bool a_is_nan, u64 b, bool b_is_nan,
                                           fp_control_t& ctl) {
  return propagate_mixed_nan<double_format>(a, a_is_nan, b, b_is_nan, ctl);
}
