// Extended-precision (80-bit) arithmetic: the x87 add, subtract, multiply, divide,
// square root, FXTRACT, FSCALE, classification and compares. Encodings the x87 does not
// support (unnormals, pseudo-infinities, pseudo-NaNs) are rejected before anything else;
// denormal operands raise the denormal flag and are computed with at full precision.
#include "fpu/softfloat_bits.h"

using namespace kv_sf;

namespace {

// Exponent and significand of a finite nonzero operand, a denormal normalised (a
// pseudo-denormal thus reads as exponent 1).
void ext_unpack(extended80_t a, s32& exp, u64& sig) {
  exp = ext_exp(a);
  sig = a.fraction;
  // The exponent may go below 1: a fraction of 1 shifts by 63 and reads as -62. Zero has no
  // leading 1 to find, so callers screen it out first.
  if (exp == 0) normalize_extended_subnormal(sig, exp, sig);
}

// A NaN operand in a two-operand routine, after both were screened for support.
bool either_nan(extended80_t a, extended80_t b) { return ext_nan(a) || ext_nan(b); }

}  // namespace

// Adds magnitudes and gives a finite result the sign passed in, not one read from the operands, as
// extended_sub also comes here with signs that differ.
extended80_t extended_add_magnitudes(extended80_t a, extended80_t b, int sign, fp_control_t& ctl) {
  if (ext_unsupported(a) || ext_unsupported(b)) return ext_invalid(ctl);
  if (ext_exp(a) == 0x7FFF) {
    if (either_nan(a, b)) return extended_propagate_nan(a, b, ctl);
    if (ext_denormal(b)) ctl.flags |= KV_FPE_DENORMAL;
    return a;
  }
  if (ext_exp(b) == 0x7FFF) {
    if (ext_nan(b)) return extended_propagate_nan(a, b, ctl);
    if (ext_denormal(a)) ctl.flags |= KV_FPE_DENORMAL;
    // Built from `sign` because b's own sign is the opposite one when called for a subtraction.
    return ext_infinity(sign);
  }
  if (ext_zero(a) && ext_zero(b)) return round_pack_extended(ctl.precision, sign, 0, 0, 0, ctl);
  if (ext_denormal(a) || ext_denormal(b)) ctl.flags |= KV_FPE_DENORMAL;
  s32 ea, eb;
  u64 sa, sb;
  if (ext_zero(a)) {
    ext_unpack(b, eb, sb);
    // A lone nonzero operand still passes through rounding, since ctl.precision may be narrower
    // than its significand.
    return round_pack_extended(ctl.precision, sign, eb, sb, 0, ctl);
  }
  ext_unpack(a, ea, sa);
  if (ext_zero(b)) return round_pack_extended(ctl.precision, sign, ea, sa, 0, ctl);
  ext_unpack(b, eb, sb);
  if (ea < eb) {
    std::swap(ea, eb);
    std::swap(sa, sb);
  }
  const int diff = ea - eb;
  u64 lo;
  // lo receives the bits of sb shifted out. Distance 0 has its own case because a shift by 64 is
  // undefined; past 64, the nonzero sb is reduced to a sticky 1.
  if (diff == 0) {
    lo = 0;
  } else if (diff < 64) {
    lo = sb << (64 - diff);
    sb >>= diff;
  } else {
    lo = diff == 64 ? sb : 1;
    sb = 0;
  }
  u64 hi = sa + sb;
  s32 exp = ea;
  // Equal exponents are certain to carry, as both significands have bit 63 set; otherwise a
  // wrapped sum shows as hi < sa. For 1 + 1, hi wraps to 0, becomes 0x8000000000000000 and exp
  // rises by one. The bit pushed out heads lo, with the rest kept as sticky.
  if (diff == 0 || hi < sa) {
    lo = ((hi & 1) << 63) | (u64)(lo != 0);
    hi = (hi >> 1) | 0x8000000000000000ull;
    ++exp;
  }
  return round_pack_extended(ctl.precision, sign, exp, hi, lo, ctl);
}

extended80_t extended_sub_magnitudes(extended80_t a, extended80_t b, int sign, fp_control_t& ctl) {
  if (ext_unsupported(a) || ext_unsupported(b)) return ext_invalid(ctl);
  if (ext_exp(a) == 0x7FFF) {
    if (either_nan(a, b)) return extended_propagate_nan(a, b, ctl);
    if (ext_inf(b)) return ext_invalid(ctl);
    if (ext_denormal(b)) ctl.flags |= KV_FPE_DENORMAL;
    return a;
  }
  if (ext_exp(b) == 0x7FFF) {
    if (ext_nan(b)) return extended_propagate_nan(a, b, ctl);
    if (ext_denormal(a)) ctl.flags |= KV_FPE_DENORMAL;
    return ext_infinity(sign ^ 1);
  }
  // An exact zero difference is +0, except when rounding down, where it is -0.
  const int zero_sign = ctl.rounding == KV_ROUND_DOWN;
  if (ext_zero(a) && ext_zero(b)) return ext_pack(zero_sign, 0, 0);
  if (ext_denormal(a) || ext_denormal(b)) ctl.flags |= KV_FPE_DENORMAL;
  s32 ea, eb;
  u64 sa, sb;
  if (ext_zero(a)) {
    ext_unpack(b, eb, sb);
    return round_pack_extended(ctl.precision, sign ^ 1, eb, sb, 0, ctl);
  }
  ext_unpack(a, ea, sa);
  if (ext_zero(b)) return round_pack_extended(ctl.precision, sign, ea, sa, 0, ctl);
  ext_unpack(b, eb, sb);
  // The larger magnitude goes first so that the subtraction cannot borrow out of the top; swapping
  // turns a - b into -(b - a), hence the sign flip.
  if (ea < eb || (ea == eb && sa < sb)) {
    std::swap(ea, eb);
    std::swap(sa, sb);
    sign ^= 1;
  } else if (ea == eb && sa == sb) {
    return ext_pack(zero_sign, 0, 0);
  }
  u64 bh, bl, hi, lo;
  shift128_right_jamming(sb, 0, ea - eb, bh, bl);
  sub128(sa, 0, bh, bl, hi, lo);
  return normalize_round_pack_extended(ctl.precision, sign, ea, hi, lo, ctl);
}

extended80_t extended_add(extended80_t a, extended80_t b, fp_control_t& ctl) {
  int sa = ext_sign(a);
  return sa == ext_sign(b) ? extended_add_magnitudes(a, b, sa, ctl) : extended_sub_magnitudes(a, b, sa, ctl);
}

// Chooses by signs instead of negating b, so a NaN b reaches extended_propagate_nan with its sign
// intact. For 1 - (-2) the signs differ and the magnitudes add to 3.
extended80_t extended_sub(extended80_t a, extended80_t b, fp_control_t& ctl) {
  int sa = ext_sign(a);
  return sa == ext_sign(b) ? extended_sub_magnitudes(a, b, sa, ctl) : extended_add_magnitudes(a, b, sa, ctl);
}

extended80_t extended_mul(extended80_t a, extended80_t b, fp_control_t& ctl) {
  if (ext_unsupported(a) || ext_unsupported(b)) return ext_invalid(ctl);
  if (either_nan(a, b)) return extended_propagate_nan(a, b, ctl);
  const int s = ext_sign(a) ^ ext_sign(b);
  if (ext_inf(a) || ext_inf(b)) {
    if (ext_zero(a) || ext_zero(b)) return ext_invalid(ctl);
    if (ext_denormal(a) || ext_denormal(b)) ctl.flags |= KV_FPE_DENORMAL;
    return ext_infinity(s);
  }
  // Set before the zero return, so a denormal times zero still raises the flag.
  if (ext_denormal(a) || ext_denormal(b)) ctl.flags |= KV_FPE_DENORMAL;
  if (ext_zero(a) || ext_zero(b)) return ext_pack(s, 0, 0);
  s32 ea, eb;
  u64 sa, sb, hi, lo;
  ext_unpack(a, ea, sa);
  ext_unpack(b, eb, sb);
  mul64_to_128(sa, sb, hi, lo);
  // Exponent for a significand product of 2 or more. For 1 * 1 it is 0x4000, hi is 2^62, and the
  // shift below brings it to 0x3FFF. One shift is enough, since the 128-bit product is at least
  // 2^126.
  s32 exp = ea + eb - 0x3FFE;
  if (!(hi >> 63)) {
    shift128_left(hi, lo, 1, hi, lo);
    --exp;
  }
  return round_pack_extended(ctl.precision, s, exp, hi, lo, ctl);
}

extended80_t extended_div(extended80_t a, extended80_t b, fp_control_t& ctl) {
  if (ext_unsupported(a) || ext_unsupported(b)) return ext_invalid(ctl);
  if (either_nan(a, b)) return extended_propagate_nan(a, b, ctl);
  const int s = ext_sign(a) ^ ext_sign(b);
  if (ext_inf(a)) {
    if (ext_inf(b)) return ext_invalid(ctl);
    if (ext_denormal(b)) ctl.flags |= KV_FPE_DENORMAL;
    return ext_infinity(s);
  }
  if (ext_inf(b)) {
    if (ext_denormal(a)) ctl.flags |= KV_FPE_DENORMAL;
    return ext_pack(s, 0, 0);
  }
  // Comes after the infinities, so infinity over zero raises no divide-by-zero flag, and before
  // the denormal test, so a denormal over zero raises divide-by-zero alone.
  if (ext_zero(b)) {
    if (ext_zero(a)) return ext_invalid(ctl);
    ctl.flags |= KV_FPE_DIVZERO;
    return ext_infinity(s);
  }
  if (ext_denormal(a) || ext_denormal(b)) ctl.flags |= KV_FPE_DENORMAL;
  if (ext_zero(a)) return ext_pack(s, 0, 0);
  s32 ea, eb;
  u64 sa, sb;
  ext_unpack(a, ea, sa);
  ext_unpack(b, eb, sb);
  s32 exp;
  u64 r0, r1;
  // div128_by64 needs the high word below the divisor, so a significand that is not smaller is
  // halved and the exponent raised. Either way the quotient is at least one half and below 1,
  // which sets bit 63 of q1. For 1 / 1, q1 is 2^63 and exp 0x3FFF.
  if (sa < sb) {
    exp = ea - eb + 0x3FFE;
    r0 = sa;
    r1 = 0;
  } else {
    exp = ea - eb + 0x3FFF;
    r0 = sa >> 1;
    r1 = sa << 63;
  }
  // Both quotient digits exact: the second from the first digit's remainder, with the
  // final remainder as the sticky bit.
  u64 q1 = div128_by64(r0, r1, sb, r0, r1);
  // The first remainder is below sb, so it fits in r1 and can serve as the next high word.
  u64 q2 = div128_by64(r1, 0, sb, r0, r1);
  q2 |= (u64)((r0 | r1) != 0);
  return round_pack_extended(ctl.precision, s, exp, q1, q2, ctl);
}

extended80_t extended_sqrt(extended80_t a, fp_control_t& ctl) {
  if (ext_unsupported(a)) return ext_invalid(ctl);
  if (ext_nan(a)) return extended_propagate_nan(a, a, ctl);
  // Zero leaves before the sign test, so the root of -0 is -0.
  if (ext_zero(a)) return a;
  if (ext_sign(a)) return ext_invalid(ctl);
  if (ext_inf(a)) return a;
  if (ext_denormal(a)) ctl.flags |= KV_FPE_DENORMAL;
  s32 e;
  u64 sig, hi, lo;
  ext_unpack(a, e, sig);
  sqrt_significand(e, sig, hi, lo);
  // The shift rounds the halved exponent down, and the kernel accounts for the parity: 4 has e =
  // 0x4001 and gives 0x4000, while 2 has 0x4000 and gives 0x3FFF.
  return round_pack_extended(ctl.precision, 0, ((e - 0x3FFF) >> 1) + 0x3FFF, hi, lo, ctl);
}

// For a finite nonzero a, the signed significand scaled to at least 1 and below 2 replaces a, and
// the unbiased exponent is returned. For -12 they are -1.5 and 3.
extended80_t extended_extract(extended80_t& a, fp_control_t& ctl) {
  if (ext_unsupported(a)) {
    a = ext_invalid(ctl);
    return a;
  }
  if (ext_nan(a)) {
    a = extended_propagate_nan(a, a, ctl);
    return a;
  }
  if (ext_inf(a)) return ext_infinity(0);
  if (ext_zero(a)) {
    ctl.flags |= KV_FPE_DIVZERO;
    return ext_infinity(1);
  }
  if (ext_denormal(a)) ctl.flags |= KV_FPE_DENORMAL;
  s32 e;
  u64 sig;
  ext_unpack(a, e, sig);
  a = ext_pack(ext_sign(a), 0x3FFF, sig);
  return int32_to_extended(e - 0x3FFF);
}

extended80_t extended_scale(extended80_t a, extended80_t b, fp_control_t& ctl) {
  if (ext_unsupported(a) || ext_unsupported(b)) return ext_invalid(ctl);
  if (either_nan(a, b)) return extended_propagate_nan(a, b, ctl);
  const int sa = ext_sign(a), sb = ext_sign(b);
  if (ext_inf(b)) {
    // Zero scaled up without limit and infinity scaled down without limit have no defined value,
    // hence invalid.
    if (ext_zero(a) && !sb) return ext_invalid(ctl);
    if (ext_inf(a) && sb) return ext_invalid(ctl);
    if (ext_denormal(a)) ctl.flags |= KV_FPE_DENORMAL;
    if (ext_zero(a) || ext_inf(a)) return a;
    return sb ? ext_pack(sa, 0, 0) : ext_infinity(sa);
  }
  if (ext_denormal(a) || ext_denormal(b)) ctl.flags |= KV_FPE_DENORMAL;
  const int eb = ext_exp(b);
  if (ext_zero(a) || ext_inf(a)) return a;
  s32 ea;
  u64 sig;
  ext_unpack(a, ea, sig);
  // The scale is truncated toward zero, so a |b| below 1 counts as 0.
  if (eb < 0x3FFF) {
    // A scale of zero: a normal stays as it is, a denormal is rounded again.
    if (ext_exp(a) != 0) return a;
    return normalize_round_pack_extended(80, sa, ea, sig, 0, ctl);
  }
  // From 2^16 on every scale leaves the range, masked or re-biased; a scale of 2^16
  // stands for all of them, so an unmasked response sees how far out the result is.
  s32 n = eb < 0x400F ? (s32)(b.fraction >> (0x403E - eb)) : 0x10000;
  // n is the integer part of |b|: for b = 3, eb is 0x4000 and 0xC000000000000000 >> 62 is 3. The
  // exponent alone moves, and the precision passed is 80 whatever ctl.precision holds.
  return round_pack_extended(80, sa, ea + (sb ? -n : n), sig, 0, ctl);
}

int extended_class(extended80_t a) {
  if (ext_zero(a)) return KV_CLASS_ZERO;
  if (ext_denormal(a)) return KV_CLASS_DENORMAL;
  // Must precede ext_inf, which ignores bit 63 and would accept a pseudo-infinity.
  if (ext_unsupported(a) || ext_nan(a)) return KV_CLASS_NAN;
  if (ext_inf(a)) return ext_sign(a) ? KV_CLASS_NEG_INF : KV_CLASS_POS_INF;
  return KV_CLASS_NORMAL;
}

static int extended_compare_common(extended80_t a, extended80_t b, bool quiet, fp_control_t& ctl) {
  int ca = extended_class(a), cb = extended_class(b);
  if (ca == KV_CLASS_NAN || cb == KV_CLASS_NAN) {
    // Unsupported encodings count as signalling, so they raise invalid in the quiet compare too.
    bool signalling = ext_unsupported(a) || ext_unsupported(b) || ext_snan(a) || ext_snan(b);
    if (!quiet || signalling) ctl.flags |= KV_FPE_INVALID;
    return KV_REL_UNORDERED;
  }
  if (ca == KV_CLASS_DENORMAL || cb == KV_CLASS_DENORMAL) ctl.flags |= KV_FPE_DENORMAL;
  const int sa = ext_sign(a), sb = ext_sign(b);
  if (ca == KV_CLASS_ZERO) {
    if (cb == KV_CLASS_ZERO) return KV_REL_EQUAL;
    return sb ? KV_REL_GREATER : KV_REL_LESS;
  }
  if (cb == KV_CLASS_ZERO || sa != sb) return sa ? KV_REL_LESS : KV_REL_GREATER;
  s32 ea, eb;
  u64 ma, mb;
  if (ca == KV_CLASS_POS_INF || ca == KV_CLASS_NEG_INF) {
    ea = 0x7FFF;
    ma = a.fraction;
  } else {
    // Unpacking gives a pseudo-denormal exponent 1, so it equals the normal number with the same
    // fraction.
    ext_unpack(a, ea, ma);
  }
  if (cb == KV_CLASS_POS_INF || cb == KV_CLASS_NEG_INF) {
    eb = 0x7FFF;
    mb = b.fraction;
  } else {
    ext_unpack(b, eb, mb);
  }
  if (ea == eb && ma == mb) return KV_REL_EQUAL;
  bool a_larger = ea > eb || (ea == eb && ma > mb);
  // Magnitude order is reversed for negatives: for -3 against -2, a is larger in magnitude, so the
  // result is less.
  return (a_larger != (sa != 0)) ? KV_REL_GREATER : KV_REL_LESS;
}

int extended_compare(extended80_t a, extended80_t b, fp_control_t& ctl) {
  return extended_compare_common(a, b, false, ctl);
}

int extended_compare_quiet(extended80_t a, extended80_t b, fp_control_t& ctl) {
  return extended_compare_common(a, b, true, ctl);
}
