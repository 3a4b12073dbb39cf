// Single- and double-precision arithmetic (the SSE/AVX element operations). Both widths
// share one set of templates over the format description; only the wide multiply and
// divide kernels differ by width.
#include "fpu/softfloat_bits.h"

namespace kv_sf {
namespace {

// The high word of the double-width product with the low word folded into bit 0.
inline u32 mul_high_jam(u32 a, u32 b) {
  u64 p = (u64)a * b;
  return (u32)(p >> 32) | (u32)((u32)p != 0);
}
inline u64 mul_high_jam(u64 a, u64 b) {
  u64 hi, lo;
  mul64_to_128(a, b, hi, lo);
  return hi | (u64)(lo != 0);
}

// (a << width) / b with a < b, bit 0 set when the remainder is nonzero.
inline u32 div_wide_jam(u32 a, u32 b) {
  u64 n = (u64)a << 32;
  u64 q = n / b;
  return (u32)q | (u32)(n - q * b != 0);
}
inline u64 div_wide_jam(u64 a, u64 b) {
  u64 r0, r1;
  u64 q = div128_by64(a, 0, b, r0, r1);
  return q | (u64)((r0 | r1) != 0);
}

template <class F>
using bits_t = typename F::bits;

template <class F>
constexpr int clz_bits(bits_t<F> a) {
  return clz64((u64)a) - (64 - F::width);
}

template <class F>
bits_t<F> normalize_round_pack(int sign, int exp, bits_t<F> sig, fp_control_t& ctl) {
  int shift = clz_bits<F>(sig) - 1;
  return round_pack<F>(sign, exp - shift, (bits_t<F>)(sig << shift), ctl);
}

// Exponent and significand (hidden bit included) of a finite nonzero operand; a denormal
// is normalised so that its leading 1 sits at the hidden position.
template <class F>
void unpack(bits_t<F> a, int& exp, bits_t<F>& sig) {
  using fl = fields<F>;
  exp = fl::exp(a);
  sig = fl::frac(a);
  if (exp == 0) {
    int shift = clz_bits<F>(sig) - (F::width - 1 - F::frac_bits);
    sig = (bits_t<F>)(sig << shift);
    exp = 1 - shift;
  } else {
    sig |= fl::hidden;
  }
}

template <class F>
bits_t<F> add_magnitudes(bits_t<F> a, bits_t<F> b, int sign, fp_control_t& ctl) {
  using bits = bits_t<F>;
  using fl = fields<F>;
  constexpr int extra = F::round_bits - 1;
  constexpr bits hidden = (bits)((bits)1 << (F::frac_bits + extra));
  a = fl::prepare(a, ctl);
  b = fl::prepare(b, ctl);
  int ae = fl::exp(a), be = fl::exp(b);
  if (ae == F::exp_max || be == F::exp_max) {
    if (fl::is_nan(a) || fl::is_nan(b)) return propagate_nan<F>(a, b, ctl);
    if (ae == F::exp_max) {
      if (fl::is_denormal(b)) ctl.flags |= KV_FPE_DENORMAL;
      return a;
    }
    if (fl::is_denormal(a)) ctl.flags |= KV_FPE_DENORMAL;
    return fl::pack(sign, F::exp_max, 0);
  }
  if (fl::is_denormal(a) || fl::is_denormal(b)) ctl.flags |= KV_FPE_DENORMAL;
  bits as = fl::frac(a), bs = fl::frac(b);
  if (ae == 0 && be == 0) {
    // Two denormals (or zeros): the sum is exact; it may carry into the normal range.
    bits sum = (bits)(as + bs);
    if (sum != 0 && sum < fl::hidden) {
      if (ctl.flush_to_zero) {
        ctl.flags |= KV_FPE_UNDERFLOW | KV_FPE_INEXACT;
        return fl::pack(sign, 0, 0);
      }
      if (!(ctl.masks & KV_FPE_UNDERFLOW)) ctl.flags |= KV_FPE_UNDERFLOW;
    }
    return fl::pack(sign, 0, sum);
  }
  as = (bits)(as << extra);
  bs = (bits)(bs << extra);
  int diff = ae - be, ze;
  bits zs;
  if (diff == 0) {
    zs = (bits)((hidden << 1) + as + bs);
    return round_pack<F>(sign, ae, zs, ctl);
  }
  if (diff > 0) {
    if (be == 0)
      --diff;
    else
      bs |= hidden;
    bs = (bits)shift_right_jam64(bs, diff);
    as |= hidden;
    ze = ae;
  } else {
    if (ae == 0)
      ++diff;
    else
      as |= hidden;
    as = (bits)shift_right_jam64(as, -diff);
    bs |= hidden;
    ze = be;
  }
  zs = (bits)((bits)(as + bs) << 1);
  --ze;
  if (zs >> (F::width - 1)) {
    zs = (bits)(as + bs);
    ++ze;
  }
  return round_pack<F>(sign, ze, zs, ctl);
}

template <class F>
bits_t<F> sub_magnitudes(bits_t<F> a, bits_t<F> b, int sign, fp_control_t& ctl) {
  using bits = bits_t<F>;
  using fl = fields<F>;
  constexpr bits hidden = (bits)((bits)1 << (F::frac_bits + F::round_bits));
  a = fl::prepare(a, ctl);
  b = fl::prepare(b, ctl);
  int ae = fl::exp(a), be = fl::exp(b);
  if (ae == F::exp_max || be == F::exp_max) {
    if (fl::is_nan(a) || fl::is_nan(b)) return propagate_nan<F>(a, b, ctl);
    if (ae == F::exp_max) {
      if (be == F::exp_max) {
        ctl.flags |= KV_FPE_INVALID;
        return F::default_nan;
      }
      if (fl::is_denormal(b)) ctl.flags |= KV_FPE_DENORMAL;
      return a;
    }
    if (fl::is_denormal(a)) ctl.flags |= KV_FPE_DENORMAL;
    return fl::pack(sign ^ 1, F::exp_max, 0);
  }
  if (fl::is_denormal(a) || fl::is_denormal(b)) ctl.flags |= KV_FPE_DENORMAL;
  bits as = (bits)(fl::frac(a) << F::round_bits), bs = (bits)(fl::frac(b) << F::round_bits);
  int diff = ae - be, ze;
  bits zs;
  if (diff == 0) {
    if (ae == 0) ae = be = 1;
    if (as == bs) return fl::pack(ctl.rounding == KV_ROUND_DOWN, 0, 0);
    if (as > bs) {
      zs = (bits)(as - bs);
    } else {
      zs = (bits)(bs - as);
      sign ^= 1;
    }
    ze = ae;
  } else if (diff > 0) {
    if (be == 0)
      --diff;
    else
      bs |= hidden;
    bs = (bits)shift_right_jam64(bs, diff);
    as |= hidden;
    zs = (bits)(as - bs);
    ze = ae;
  } else {
    if (ae == 0)
      ++diff;
    else
      as |= hidden;
    as = (bits)shift_right_jam64(as, -diff);
    bs |= hidden;
    zs = (bits)(bs - as);
    ze = be;
    sign ^= 1;
  }
  return normalize_round_pack<F>(sign, ze - 1, zs, ctl);
}

template <class F>
bits_t<F> add(bits_t<F> a, bits_t<F> b, fp_control_t& ctl) {
  using fl = fields<F>;
  int sa = fl::sign(a);
  return sa == fl::sign(b) ? add_magnitudes<F>(a, b, sa, ctl) : sub_magnitudes<F>(a, b, sa, ctl);
}

template <class F>
bits_t<F> sub(bits_t<F> a, bits_t<F> b, fp_control_t& ctl) {
  using fl = fields<F>;
  int sa = fl::sign(a);
  return sa == fl::sign(b) ? sub_magnitudes<F>(a, b, sa, ctl) : add_magnitudes<F>(a, b, sa, ctl);
}

template <class F>
bits_t<F> mul(bits_t<F> a, bits_t<F> b, fp_control_t& ctl) {
  using bits = bits_t<F>;
  using fl = fields<F>;
  a = fl::prepare(a, ctl);
  b = fl::prepare(b, ctl);
  int s = fl::sign(a) ^ fl::sign(b);
  if (fl::is_nan(a) || fl::is_nan(b)) return propagate_nan<F>(a, b, ctl);
  if (fl::is_inf(a) || fl::is_inf(b)) {
    if (fl::is_zero(a) || fl::is_zero(b)) {
      ctl.flags |= KV_FPE_INVALID;
      return F::default_nan;
    }
    if (fl::is_denormal(a) || fl::is_denormal(b)) ctl.flags |= KV_FPE_DENORMAL;
    return fl::pack(s, F::exp_max, 0);
  }
  if (fl::is_denormal(a) || fl::is_denormal(b)) ctl.flags |= KV_FPE_DENORMAL;
  if (fl::is_zero(a) || fl::is_zero(b)) return fl::pack(s, 0, 0);
  int ae, be;
  bits as, bs;
  unpack<F>(a, ae, as);
  unpack<F>(b, be, bs);
  as = (bits)(as << F::round_bits);
  bs = (bits)(bs << (F::round_bits + 1));
  int ze = ae + be - F::bias;
  bits zs = mul_high_jam(as, bs);
  if (!((zs >> (F::width - 2)) & 1)) {
    zs = (bits)(zs << 1);
    --ze;
  }
  return round_pack<F>(s, ze, zs, ctl);
}

template <class F>
bits_t<F> div(bits_t<F> a, bits_t<F> b, fp_control_t& ctl) {
  using bits = bits_t<F>;
  using fl = fields<F>;
  a = fl::prepare(a, ctl);
  b = fl::prepare(b, ctl);
  int s = fl::sign(a) ^ fl::sign(b);
  if (fl::is_nan(a) || fl::is_nan(b)) return propagate_nan<F>(a, b, ctl);
  if (fl::is_inf(a)) {
    if (fl::is_inf(b)) {
      ctl.flags |= KV_FPE_INVALID;
      return F::default_nan;
    }
    if (fl::is_denormal(b)) ctl.flags |= KV_FPE_DENORMAL;
    return fl::pack(s, F::exp_max, 0);
  }
  if (fl::is_inf(b)) {
    if (fl::is_denormal(a)) ctl.flags |= KV_FPE_DENORMAL;
    return fl::pack(s, 0, 0);
  }
  if (fl::is_zero(b)) {
    if (fl::is_zero(a)) {
      ctl.flags |= KV_FPE_INVALID;
      return F::default_nan;
    }
    ctl.flags |= KV_FPE_DIVZERO;
    return fl::pack(s, F::exp_max, 0);
  }
  if (fl::is_denormal(a) || fl::is_denormal(b)) ctl.flags |= KV_FPE_DENORMAL;
  if (fl::is_zero(a)) return fl::pack(s, 0, 0);
  int ae, be;
  bits as, bs;
  unpack<F>(a, ae, as);
  unpack<F>(b, be, bs);
  as = (bits)(as << F::round_bits);
  bs = (bits)(bs << (F::round_bits + 1));
  int ze = ae - be + F::bias - 2;
  if (bs <= (bits)(as + as)) {
    as >>= 1;
    ++ze;
  }
  return round_pack<F>(s, ze, div_wide_jam(as, bs), ctl);
}

template <class F>
bits_t<F> sqrt(bits_t<F> a, fp_control_t& ctl) {
  using bits = bits_t<F>;
  using fl = fields<F>;
  a = fl::prepare(a, ctl);
  if (fl::is_nan(a)) return propagate_nan<F>(a, a, ctl);
  if (fl::is_zero(a)) return a;
  if (fl::sign(a)) {
    ctl.flags |= KV_FPE_INVALID;
    return F::default_nan;
  }
  if (fl::is_inf(a)) return a;
  if (fl::is_denormal(a)) ctl.flags |= KV_FPE_DENORMAL;
  int e;
  bits sig;
  unpack<F>(a, e, sig);
  u64 hi, lo;
  sqrt_significand(e - F::bias + 0x3FFF, (u64)sig << (63 - F::frac_bits), hi, lo);
  int ze = ((e - F::bias) >> 1) + F::bias;
  constexpr int drop = 64 - (F::width - 1);
  bits zs = (bits)(shift_right_jam64(hi, drop) | (u64)(lo != 0));
  return round_pack<F>(0, ze - 1, zs, ctl);
}

template <class F>
bits_t<F> round_integral(bits_t<F> a, fp_control_t& ctl) {
  using bits = bits_t<F>;
  using fl = fields<F>;
  a = fl::prepare(a, ctl);
  int e = fl::exp(a), s = fl::sign(a);
  if (e >= F::bias + F::frac_bits) {
    if (fl::is_nan(a)) return propagate_nan<F>(a, a, ctl);
    return a;
  }
  if (e < F::bias) {
    if (fl::is_zero(a)) return a;
    ctl.flags |= KV_FPE_INEXACT;
    const bits one = fl::pack(0, F::bias, 0);
    switch (ctl.rounding) {
      case KV_ROUND_DOWN: return s ? fl::pack(1, F::bias, 0) : 0;
      case KV_ROUND_UP: return s ? fl::sign_bit : one;
      case KV_ROUND_NEAREST:
        if (e == F::bias - 1 && fl::frac(a)) return fl::pack(s, F::bias, 0);
        return fl::pack(s, 0, 0);
      default: return fl::pack(s, 0, 0);
    }
  }
  const bits last = (bits)((bits)1 << (F::bias + F::frac_bits - e));
  const bits round_mask = (bits)(last - 1);
  bits z = a;
  if (ctl.rounding == KV_ROUND_NEAREST) {
    z = (bits)(z + (last >> 1));
    if ((z & round_mask) == 0) z &= (bits)~last;
  } else if (round_increments(ctl.rounding, s)) {
    z = (bits)(z + round_mask);
  }
  z &= (bits)~round_mask;
  if (z != a) ctl.flags |= KV_FPE_INEXACT;
  return z;
}

template <class F>
bits_t<F> fraction_part(bits_t<F> a, fp_control_t& ctl) {
  using bits = bits_t<F>;
  using fl = fields<F>;
  const bits zero = fl::pack(ctl.rounding == KV_ROUND_DOWN, 0, 0);
  a = fl::prepare(a, ctl);
  int e = fl::exp(a), s = fl::sign(a);
  if (fl::is_nan(a)) return propagate_nan<F>(a, a, ctl);
  if (fl::is_inf(a)) {
    ctl.flags |= KV_FPE_INVALID;
    return F::default_nan;
  }
  if (fl::is_zero(a)) return zero;
  if (e >= F::bias + F::frac_bits) return zero;
  if (e >= F::bias) {
    bits f = (bits)((fl::frac(a) | fl::hidden) & (((bits)1 << (F::bias + F::frac_bits - e)) - 1));
    if (f == 0) return zero;
    return normalize_round_pack<F>(s, e - 1, (bits)(f << F::round_bits), ctl);
  }
  if (e != 0) return a;
  ctl.flags |= KV_FPE_DENORMAL;
  if (!(ctl.masks & KV_FPE_UNDERFLOW)) ctl.flags |= KV_FPE_UNDERFLOW;
  if (ctl.flush_to_zero) {
    ctl.flags |= KV_FPE_UNDERFLOW | KV_FPE_INEXACT;
    return fl::pack(s, 0, 0);
  }
  return a;
}

template <class F>
int classify(bits_t<F> a) {
  using fl = fields<F>;
  if (fl::is_nan(a)) return KV_CLASS_NAN;
  if (fl::is_inf(a)) return fl::sign(a) ? KV_CLASS_NEG_INF : KV_CLASS_POS_INF;
  if (fl::exp(a) != 0) return KV_CLASS_NORMAL;
  return fl::frac(a) ? KV_CLASS_DENORMAL : KV_CLASS_ZERO;
}

}  // namespace
}  // namespace kv_sf

using namespace kv_sf;

u32 single_add(u32 a, u32 b, fp_control_t& c) { return add<single_format>(a, b, c); }
u32 single_sub(u32 a, u32 b, fp_control_t& c) { return sub<single_format>(a, b, c); }
u32 single_add_magnitudes(u32 a, u32 b, int sign, fp_control_t& c) {
  return add_magnitudes<single_format>(a, b, sign, c);
}
u32 single_sub_magnitudes(u32 a, u32 b, int sign, fp_control_t& c) {
  return sub_magnitudes<single_format>(a, b, sign, c);
}
u32 single_mul(u32 a, u32 b, fp_control_t& c) { return mul<single_format>(a, b, c); }
u32 single_div(u32 a, u32 b, fp_control_t& c) { return div<single_format>(a, b, c); }
u32 single_sqrt(u32 a, fp_control_t& c) { return sqrt<single_format>(a, c); }
u32 single_round_integral(u32 a, fp_control_t& c) { return round_integral<single_format>(a, c); }
u32 single_fraction_part(u32 a, fp_control_t& c) { return fraction_part<single_format>(a, c); }
int single_class(u32 a) { return classify<single_format>(a); }

u64 double_add(u64 a, u64 b, fp_control_t& c) { return add<double_format>(a, b, c); }
u64 double_sub(u64 a, u64 b, fp_control_t& c) { return sub<double_format>(a, b, c); }
u64 double_add_magnitudes(u64 a, u64 b, int sign, fp_control_t& c) {
  return add_magnitudes<double_format>(a, b, sign, c);
}
u64 double_sub_magnitudes(u64 a, u64 b, int sign, fp_control_t& c) {
  return sub_magnitudes<double_format>(a, b, sign, c);
}
u64 double_mul(u64 a, u64 b, fp_control_t& c) { return mul<double_format>(a, b, c); }
u64 double_div(u64 a, u64 b, fp_control_t& c) { return div<double_format>(a, b, c); }
u64 double_sqrt(u64 a, fp_control_t& c) { return sqrt<double_format>(a, c); }
u64 double_round_integral(u64 a, fp_control_t& c) { return round_integral<double_format>(a, c); }
u64 double_fraction_part(u64 a, fp_control_t& c) { return fraction_part<double_format>(a, c); }
