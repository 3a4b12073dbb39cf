// Fused multiply-add of three single or three double operands with one rounding
// (FMA3/FMA4). The exact product and the addend meet in a 128-bit fixed-point frame.
#include "fpu/softfloat_bits.h"

#if KV_SUPPORT_VEX_XOP

namespace kv_sf {
namespace {

// Position of the leading bit of both operands in the 128-bit frame; bits above it
// take the carry of an addition.
constexpr int kLead = 125;

int msb128(u64 hi, u64 lo) { return hi ? 127 - clz64(hi) : 63 - clz64(lo); }

template <class F>
typename F::bits fused_muladd(typename F::bits a, typename F::bits b, typename F::bits c, u32 negate,
                              fp_control_t& ctl) {
  using bits = typename F::bits;
  using fl = fields<F>;
  if (fl::is_nan(a) || fl::is_nan(b) || fl::is_nan(c)) {
    if (fl::is_snan(a) || fl::is_snan(b) || fl::is_snan(c)) ctl.flags |= KV_FPE_INVALID;
    bits first = fl::is_nan(a) ? a : fl::is_nan(b) ? b : c;
    return first | fl::quiet;
  }
  a = fl::prepare(a, ctl);
  b = fl::prepare(b, ctl);
  c = fl::prepare(c, ctl);
  int pn = fl::sign(a) ^ fl::sign(b) ^ ((negate & KV_FMA_NEGATE_PRODUCT) ? 1 : 0);
  int cn = fl::sign(c) ^ ((negate & KV_FMA_NEGATE_ADDEND) ? 1 : 0);
  bool a_inf = fl::is_inf(a), b_inf = fl::is_inf(b);
  bool a_zero = fl::is_zero(a), b_zero = fl::is_zero(b);
  bool ab_denormal = fl::is_denormal(a) || fl::is_denormal(b);
  if ((a_inf && b_zero) || (b_inf && a_zero)) {
    ctl.flags |= KV_FPE_INVALID;
    return F::default_nan;
  }
  bool product_inf = a_inf || b_inf;
  if (fl::is_inf(c)) {
    if (product_inf && pn != cn) {
      ctl.flags |= KV_FPE_INVALID;
      return F::default_nan;
    }
    if (ab_denormal) ctl.flags |= KV_FPE_DENORMAL;
    return fl::pack(cn, F::exp_max, 0);
  }
  if (product_inf) {
    if (ab_denormal || fl::is_denormal(c)) ctl.flags |= KV_FPE_DENORMAL;
    return fl::pack(pn, F::exp_max, 0);
  }
  const bits c_signed = (bits)((c & ~fl::sign_bit) | ((bits)cn << (F::width - 1)));
  if (a_zero || b_zero) {
    if (fl::is_zero(c)) return fl::pack(pn == cn ? pn : ctl.rounding == KV_ROUND_DOWN, 0, 0);
    if (fl::is_denormal(c)) {
      ctl.flags |= KV_FPE_DENORMAL;
      if (ctl.flush_to_zero) {
        ctl.flags |= KV_FPE_UNDERFLOW | KV_FPE_INEXACT;
        return fl::pack(cn, 0, 0);
      }
      // The exact result is tiny: an unmasked underflow reports it, as every other
      // tiny result does (the sum of two denormals, the rounding routines).
      if (!(ctl.masks & KV_FPE_UNDERFLOW)) ctl.flags |= KV_FPE_UNDERFLOW;
    }
    return c_signed;
  }
  if (ab_denormal) {
    if (fl::is_denormal(a)) ctl.flags |= KV_FPE_DENORMAL;
    if (fl::is_denormal(b)) ctl.flags |= KV_FPE_DENORMAL;
  }

  // Unbiased exponents of the leading bits, significands with their leading 1 at
  // frac_bits (a denormal normalised).
  auto unpack = [](bits v, int& e, u64& sig) {
    e = fl::exp(v);
    sig = fl::frac(v);
    if (e == 0) {
      int shift = clz64(sig) - (63 - F::frac_bits);
      sig <<= shift;
      e = 1 - shift;
    } else {
      sig |= fl::hidden;
    }
    e -= F::bias;
  };
  int ea, eb;
  u64 sa, sb;
  unpack(a, ea, sa);
  unpack(b, eb, sb);
  u64 p0, p1;
  mul64_to_128(sa, sb, p0, p1);
  int pm = msb128(p0, p1);
  int ep = ea + eb + pm - 2 * F::frac_bits;
  shift128_left(p0, p1, kLead - pm, p0, p1);

  u64 r0 = p0, r1 = p1;
  int er = ep, sign = pn;
  if (!fl::is_zero(c)) {
    if (fl::is_denormal(c)) ctl.flags |= KV_FPE_DENORMAL;
    int ec;
    u64 sc, c0, c1;
    unpack(c, ec, sc);
    shift128_left(0, sc, kLead - F::frac_bits, c0, c1);
    if (ec > ep) {
      shift128_right_jamming(p0, p1, ec - ep, p0, p1);
      er = ec;
    } else if (ep > ec) {
      shift128_right_jamming(c0, c1, ep - ec, c0, c1);
    }
    if (pn == cn) {
      add128(p0, p1, c0, c1, r0, r1);
    } else if (lt128(p0, p1, c0, c1)) {
      sub128(c0, c1, p0, p1, r0, r1);
      sign = cn;
    } else {
      sub128(p0, p1, c0, c1, r0, r1);
    }
    if ((r0 | r1) == 0) return fl::pack(ctl.rounding == KV_ROUND_DOWN, 0, 0);
  }
  int m = msb128(r0, r1);
  int biased = er - kLead + m + F::bias;
  constexpr int top = F::width - 2;
  u64 sig;
  if (m > top) {
    shift128_right_jamming(r0, r1, m - top, r0, r1);
    sig = r1;
  } else {
    sig = r1 << (top - m);
  }
  // Exponents beyond the format's range still fit round_pack's argument and end in its
  // overflow or tiny paths.
  if (biased > 4 * F::exp_max) biased = 4 * F::exp_max;
  if (biased < -4 * F::exp_max) biased = -4 * F::exp_max;
  return round_pack<F>(sign, biased - 1, (bits)sig, ctl);
}

}  // namespace
}  // namespace kv_sf

using namespace kv_sf;

u32 single_fused_muladd(u32 a, u32 b, u32 c, u32 negate, fp_control_t& ctl) {
  return fused_muladd<single_format>(a, b, c, negate, ctl);
}

u64 double_fused_muladd(u64 a, u64 b, u64 c, u32 negate, fp_control_t& ctl) {
  return fused_muladd<double_format>(a, b, c, negate, ctl);
}

#endif
