// Quadruple precision: the intermediates of the x87 transcendental kernels. Results always
// round to nearest, ties to even, with neither scaling nor flush to zero.
#include "fpu/softfloat_bits.h"

using namespace kv_sf;

namespace {

constexpr u64 kFrac0 = 0xFFFFFFFFFFFFull;
constexpr u64 kHidden0 = 0x1000000000000ull;
constexpr u64 kQuiet0 = 0x800000000000ull;

int q_exp(quad128_t a) { return (int)((a.hi >> 48) & 0x7FFF); }
int q_sign(quad128_t a) { return (int)(a.hi >> 63); }
u64 q_frac0(quad128_t a) { return a.hi & kFrac0; }
bool q_nan(quad128_t a) { return q_exp(a) == 0x7FFF && (q_frac0(a) | a.lo); }
bool q_inf(quad128_t a) { return q_exp(a) == 0x7FFF && !(q_frac0(a) | a.lo); }
bool q_zero(quad128_t a) { return q_exp(a) == 0 && !(q_frac0(a) | a.lo); }
bool q_denormal(quad128_t a) { return q_exp(a) == 0 && (q_frac0(a) | a.lo); }
quad128_t q_pack(int sign, int exp, u64 f0, u64 f1) {
  return {f1, ((u64)sign << 63) + ((u64)exp << 48) + f0};
}
quad128_t q_invalid(fp_control_t& ctl) {
  ctl.flags |= KV_FPE_INVALID;
  return {0, 0xFFFF800000000000ull};
}

void shift128_extra_right_jamming(u64 a0, u64 a1, u64 a2, int count, u64& z0, u64& z1, u64& z2) {
  // Only the short counts the quad routines use (1 to 63).
  z2 = (a1 << (64 - count)) | (u64)(a2 != 0);
  z1 = (a0 << (64 - count)) | (a1 >> count);
  z0 = a0 >> count;
}

// The 63 fraction bits below the 80-bit integer bit, as the top of a quad fraction.
void fraction63_to_quad(u64 f63, u64& f0, u64& f1) {
  f0 = f63 >> 15;
  f1 = f63 << 49;
}

}  // namespace

quad128_t extended_to_quad(extended80_t a, fp_control_t& ctl) {
  const int s = ext_sign(a), e = ext_exp(a);
  const u64 f63 = a.fraction & 0x7FFFFFFFFFFFFFFFull;
  u64 f0, f1;
  fraction63_to_quad(f63, f0, f1);
  if (ext_nan(a)) {
    if (ext_snan(a)) ctl.flags |= KV_FPE_INVALID;
    return q_pack(s, 0x7FFF, f0 | kQuiet0, f1);
  }
  if (ext_inf(a)) return q_pack(s, 0x7FFF, 0, 0);
  return q_pack(s, e, f0, f1);
}

extended80_t quad_to_extended(quad128_t a, fp_control_t& ctl) {
  const int s = q_sign(a);
  int e = q_exp(a);
  if (q_nan(a)) {
    if (!(a.hi & kQuiet0)) ctl.flags |= KV_FPE_INVALID;
    u64 f63 = (q_frac0(a) << 15) | (a.lo >> 49);
    return ext_pack(s, 0x7FFF, 0xC000000000000000ull | f63);
  }
  if (q_inf(a)) return ext_infinity(s);
  if (q_zero(a)) return ext_pack(s, 0, 0);
  u64 f0 = q_frac0(a), f1 = a.lo;
  if (e == 0) {
    ctl.flags |= KV_FPE_DENORMAL;
    s32 ne;
    normalize_quad_subnormal(f0, f1, ne, f0, f1);
    e = ne;
  } else {
    f0 |= kHidden0;
  }
  u64 hi, lo;
  shift128_left(f0, f1, 15, hi, lo);
  return round_pack_extended(80, s, e, hi, lo, ctl);
}

quad128_t int64_to_quad(s64 a) {
  if (a == 0) return {0, 0};
  const int s = a < 0;
  const u64 mag = s ? 0 - (u64)a : (u64)a;
  const int top = 63 - clz64(mag);
  u64 f0, f1;
  shift128_left(0, mag, 112 - top, f0, f1);
  return q_pack(s, 16383 + top - 1, f0, f1);  // the leading 1 at bit 48 adds one
}

quad128_t quad_add_magnitudes(quad128_t a, quad128_t b, int sign, fp_control_t& ctl) {
  if (q_nan(a) || q_nan(b)) return quad_propagate_nan(a, b, ctl);
  if (q_inf(a)) return a;
  if (q_inf(b)) return q_pack(sign, 0x7FFF, 0, 0);
  int ae = q_exp(a), be = q_exp(b);
  u64 a0 = q_frac0(a), a1 = a.lo, b0 = q_frac0(b), b1 = b.lo, z0, z1, z2 = 0;
  int diff = ae - be, ze;
  if (diff == 0) {
    add128(a0, a1, b0, b1, z0, z1);
    if (ae == 0) return q_pack(sign, 0, z0, z1);
    z0 |= 2 * kHidden0;
    ze = ae;
    shift128_extra_right_jamming(z0, z1, z2, 1, z0, z1, z2);
    return round_pack_quad(sign, ze, z0, z1, z2, ctl);
  }
  if (diff < 0) {
    std::swap(a0, b0);
    std::swap(a1, b1);
    std::swap(ae, be);
    diff = -diff;
  }
  if (be == 0)
    --diff;
  else
    b0 |= kHidden0;
  u64 w0 = b0, w1 = b1, w2 = 0;
  shift192_right_jamming(w0, w1, w2, diff);
  z2 = w2;
  a0 |= kHidden0;
  add128(a0, a1, w0, w1, z0, z1);
  ze = ae - 1;
  if (z0 >= 2 * kHidden0) {
    ++ze;
    shift128_extra_right_jamming(z0, z1, z2, 1, z0, z1, z2);
  }
  return round_pack_quad(sign, ze, z0, z1, z2, ctl);
}

quad128_t quad_sub_magnitudes(quad128_t a, quad128_t b, int sign, fp_control_t& ctl) {
  if (q_nan(a) || q_nan(b)) return quad_propagate_nan(a, b, ctl);
  if (q_inf(a)) return q_inf(b) ? q_invalid(ctl) : a;
  if (q_inf(b)) return q_pack(sign ^ 1, 0x7FFF, 0, 0);
  int ae = q_exp(a), be = q_exp(b);
  u64 a0, a1, b0, b1, z0, z1;
  shift128_left(q_frac0(a), a.lo, 14, a0, a1);
  shift128_left(q_frac0(b), b.lo, 14, b0, b1);
  const u64 hidden = 0x4000000000000000ull;
  int diff = ae - be, ze;
  if (diff == 0) {
    if (ae == 0) ae = be = 1;
    if (a0 == b0 && a1 == b1) return {0, 0};  // +0 whatever the rounding mode
    if (lt128(a0, a1, b0, b1)) {
      std::swap(a0, b0);
      std::swap(a1, b1);
      sign ^= 1;
    }
    sub128(a0, a1, b0, b1, z0, z1);
    ze = ae;
  } else {
    if (diff < 0) {
      std::swap(a0, b0);
      std::swap(a1, b1);
      std::swap(ae, be);
      diff = -diff;
      sign ^= 1;
    }
    if (be == 0)
      --diff;
    else
      b0 |= hidden;
    shift128_right_jamming(b0, b1, diff, b0, b1);
    a0 |= hidden;
    sub128(a0, a1, b0, b1, z0, z1);
    ze = ae;
  }
  return normalize_round_pack_quad(sign, ze - 1 - 14, z0, z1, ctl);
}

quad128_t quad_add(quad128_t a, quad128_t b, fp_control_t& ctl) {
  int sa = q_sign(a);
  return sa == q_sign(b) ? quad_add_magnitudes(a, b, sa, ctl) : quad_sub_magnitudes(a, b, sa, ctl);
}

quad128_t quad_sub(quad128_t a, quad128_t b, fp_control_t& ctl) {
  int sa = q_sign(a);
  return sa == q_sign(b) ? quad_sub_magnitudes(a, b, sa, ctl) : quad_add_magnitudes(a, b, sa, ctl);
}

namespace {

// Significand with its hidden bit; a denormal normalised.
void q_unpack(quad128_t a, s32& e, u64& f0, u64& f1) {
  e = q_exp(a);
  f0 = q_frac0(a);
  f1 = a.lo;
  if (e == 0) {
    normalize_quad_subnormal(f0, f1, e, f0, f1);
  } else {
    f0 |= kHidden0;
  }
}

}  // namespace

quad128_t quad_mul(quad128_t a, quad128_t b, fp_control_t& ctl) {
  const int s = q_sign(a) ^ q_sign(b);
  if (q_nan(a) || q_nan(b)) return quad_propagate_nan(a, b, ctl);
  if (q_inf(a) || q_inf(b)) {
    if (q_zero(a) || q_zero(b)) return q_invalid(ctl);
    return q_pack(s, 0x7FFF, 0, 0);
  }
  if (q_zero(a) || q_zero(b)) return q_pack(s, 0, 0, 0);
  if (q_denormal(a) || q_denormal(b)) ctl.flags |= KV_FPE_DENORMAL;
  s32 ea, eb;
  u64 a0, a1, b0, b1, z0, z1, z2, z3;
  q_unpack(a, ea, a0, a1);
  q_unpack(b, eb, b0, b1);
  s32 ze = ea + eb - 0x4000;
  // b's hidden bit would land at bit 64 of its shifted word: its share of the product
  // (a itself, 64 places up) is added separately.
  shift128_left(b0 & kFrac0, b1, 16, b0, b1);
  mul128_to_256(a0, a1, b0, b1, z0, z1, z2, z3);
  add128(z0, z1, a0, a1, z0, z1);
  z2 |= (u64)(z3 != 0);
  if (z0 >= 2 * kHidden0) {
    shift128_extra_right_jamming(z0, z1, z2, 1, z0, z1, z2);
    ++ze;
  }
  return round_pack_quad(s, ze, z0, z1, z2, ctl);
}

quad128_t quad_div(quad128_t a, quad128_t b, fp_control_t& ctl) {
  const int s = q_sign(a) ^ q_sign(b);
  if (q_nan(a) || q_nan(b)) return quad_propagate_nan(a, b, ctl);
  if (q_inf(a)) return q_inf(b) ? q_invalid(ctl) : q_pack(s, 0x7FFF, 0, 0);
  if (q_inf(b)) return q_pack(s, 0, 0, 0);
  if (q_zero(b)) {
    if (q_zero(a)) return q_invalid(ctl);
    ctl.flags |= KV_FPE_DIVZERO;
    return q_pack(s, 0x7FFF, 0, 0);
  }
  if (q_zero(a)) return q_pack(s, 0, 0, 0);
  if (q_denormal(a) || q_denormal(b)) ctl.flags |= KV_FPE_DENORMAL;
  s32 ea, eb;
  u64 a0, a1, b0, b1;
  q_unpack(a, ea, a0, a1);
  q_unpack(b, eb, b0, b1);
  s32 ze = ea - eb + 0x3FFD;
  shift128_left(a0, a1, 15, a0, a1);
  shift128_left(b0, b1, 15, b0, b1);
  if (le128(b0, b1, a0, a1)) {
    shift128_right(a0, a1, 1, a0, a1);
    ++ze;
  }
  u64 t0, t1, t2, t3, r0, r1, r2, r3;
  u64 q0 = estimate_quotient_128_by_64(a0, a1, b0);
  mul128_by64_to_192(b0, b1, q0, t0, t1, t2);
  sub192(a0, a1, 0, t0, t1, t2, r0, r1, r2);
  while ((s64)r0 < 0) {
    --q0;
    add192(r0, r1, r2, 0, b0, b1, r0, r1, r2);
  }
  u64 q1 = estimate_quotient_128_by_64(r1, r2, b0);
  if ((q1 & 0x3FFF) <= 4) {
    mul128_by64_to_192(b0, b1, q1, t1, t2, t3);
    sub192(r1, r2, 0, t1, t2, t3, r1, r2, r3);
    while ((s64)r1 < 0) {
      --q1;
      add192(r1, r2, r3, 0, b0, b1, r1, r2, r3);
    }
    q1 |= (u64)((r1 | r2 | r3) != 0);
  }
  u64 z0, z1, z2;
  shift128_extra_right_jamming(q0, q1, 0, 15, z0, z1, z2);
  return round_pack_quad(s, ze, z0, z1, z2, ctl);
}

extended80_t extended_mul_quad(extended80_t a, quad128_t b, fp_control_t& ctl) {
  if (ext_unsupported(a)) return ext_invalid(ctl);
  const int s = ext_sign(a) ^ q_sign(b);
  if (ext_nan(a) || q_nan(b)) {
    if (!q_nan(b)) return extended_propagate_nan(a, a, ctl);
    extended80_t xb = quad_to_extended(b, ctl);
    return extended_propagate_nan(a, xb, ctl);
  }
  if (ext_inf(a)) {
    if (q_zero(b)) return ext_invalid(ctl);
    if (q_denormal(b)) ctl.flags |= KV_FPE_DENORMAL;
    return ext_infinity(s);
  }
  if (q_inf(b)) {
    if (ext_zero(a)) return ext_invalid(ctl);
    if (ext_denormal(a)) ctl.flags |= KV_FPE_DENORMAL;
    return ext_infinity(s);
  }
  if (ext_zero(a)) {
    if (q_denormal(b)) ctl.flags |= KV_FPE_DENORMAL;
    return ext_pack(s, 0, 0);
  }
  s32 ea = ext_exp(a);
  u64 sa = a.fraction;
  if (ea == 0) {
    ctl.flags |= KV_FPE_DENORMAL;
    normalize_extended_subnormal(sa, ea, sa);
  }
  if (q_zero(b)) return ext_pack(s, 0, 0);
  if (q_denormal(b)) ctl.flags |= KV_FPE_DENORMAL;
  s32 eb;
  u64 b0, b1;
  q_unpack(b, eb, b0, b1);
  shift128_left(b0, b1, 15, b0, b1);
  // The top 128 bits of the 192-bit product; the lowest word is dropped, without a
  // sticky bit.
  u64 z0, z1, z2;
  mul128_by64_to_192(b0, b1, sa, z0, z1, z2);
  (void)z2;
  s32 exp = ea + eb - 0x3FFE;
  if (!(z0 >> 63)) {
    shift128_left(z0, z1, 1, z0, z1);
    --exp;
  }
  return round_pack_extended(ctl.precision, s, exp, z0, z1, ctl);
}
