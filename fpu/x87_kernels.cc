// The numerical cores of the x87 transcendental instructions and of FPREM/FPREM1.
//
// Every kernel settles its special operands itself and computes the rest in quadruple
// precision by short power series, then rounds once to the 80-bit format. The handlers
// (fpu/x87_transcendental.cc) own the stack, the condition codes and the flag merge.
#include "fpu/x87_kernels.h"

#include "fpu/softfloat_bits.h"

using namespace kv_sf;

static constexpr quad128_t Q(u64 hi, u64 lo) { return {lo, hi}; }

// The power-series coefficients, each correctly rounded to nearest, lowest order first,
// as printed by tools/gen_x87_coefficients.py (exact rational arithmetic). The lengths
// hold each series' truncation error below 2^-75 of its value over the whole argument
// range the kernel feeds it: |t| <= ln 2 for 2^x - 1, |u| <= (sqrt 2 - 1)/(sqrt 2 + 1)
// for the logarithm, |u| <= 0.287 for the arctangent. Shorter series reach thousands of
// ulps at the far ends of those ranges, where a real x87 is within one.
const quad128_t exp_coefficients[kExpTerms] = {
    Q(0x3FFF000000000000ull, 0x0000000000000000ull),  // 1/1
    Q(0x3FFE000000000000ull, 0x0000000000000000ull),  // 1/2
    Q(0x3FFC555555555555ull, 0x5555555555555555ull),  // 1/6
    Q(0x3FFA555555555555ull, 0x5555555555555555ull),  // 1/24
    Q(0x3FF8111111111111ull, 0x1111111111111111ull),  // 1/120
    Q(0x3FF56C16C16C16C1ull, 0x6C16C16C16C16C17ull),  // 1/720
    Q(0x3FF2A01A01A01A01ull, 0xA01A01A01A01A01Aull),  // 1/5040
    Q(0x3FEFA01A01A01A01ull, 0xA01A01A01A01A01Aull),  // 1/40320
    Q(0x3FEC71DE3A556C73ull, 0x38FAAC1C88E50017ull),  // 1/362880
    Q(0x3FE927E4FB7789F5ull, 0xC72EF016D3EA6679ull),  // 1/3628800
    Q(0x3FE5AE64567F544Eull, 0x38FE747E4B837DC7ull),  // 1/39916800
    Q(0x3FE21EED8EFF8D89ull, 0x7B544DA987ACFE85ull),  // 1/479001600
    Q(0x3FDE6124613A86D0ull, 0x97CA38331D23AF68ull),  // 1/6227020800
    Q(0x3FDA93974A8C07C9ull, 0xD20BADF145DFA3E5ull),  // 1/87178291200
    Q(0x3FD6AE7F3E733B81ull, 0xF11D8656B0EE8CB0ull),  // 1/1307674368000
    Q(0x3FD2AE7F3E733B81ull, 0xF11D8656B0EE8CB0ull),  // 1/20922789888000
    Q(0x3FCE952C77030AD4ull, 0xA6B2605197771B00ull),  // 1/355687428096000
    Q(0x3FCA6827863B97D9ull, 0x77BB004886A2C2ABull),  // 1/6402373705728000
    Q(0x3FC62F49B4681415ull, 0x724CA1EC3B7B9675ull),  // 1/121645100408832000
    Q(0x3FC1E542BA402022ull, 0x507A9CAD2BF8F0BBull),  // 1/2432902008176640000
};
const quad128_t log_coefficients[kLogTerms] = {
    Q(0x3FFF000000000000ull, 0x0000000000000000ull),  // 1/1
    Q(0x3FFD555555555555ull, 0x5555555555555555ull),  // 1/3
    Q(0x3FFC999999999999ull, 0x999999999999999Aull),  // 1/5
    Q(0x3FFC249249249249ull, 0x2492492492492492ull),  // 1/7
    Q(0x3FFBC71C71C71C71ull, 0xC71C71C71C71C71Cull),  // 1/9
    Q(0x3FFB745D1745D174ull, 0x5D1745D1745D1746ull),  // 1/11
    Q(0x3FFB3B13B13B13B1ull, 0x3B13B13B13B13B14ull),  // 1/13
    Q(0x3FFB111111111111ull, 0x1111111111111111ull),  // 1/15
    Q(0x3FFAE1E1E1E1E1E1ull, 0xE1E1E1E1E1E1E1E2ull),  // 1/17
    Q(0x3FFAAF286BCA1AF2ull, 0x86BCA1AF286BCA1Bull),  // 1/19
    Q(0x3FFA861861861861ull, 0x8618618618618618ull),  // 1/21
    Q(0x3FFA642C8590B216ull, 0x42C8590B21642C86ull),  // 1/23
    Q(0x3FFA47AE147AE147ull, 0xAE147AE147AE147Bull),  // 1/25
    Q(0x3FFA2F684BDA12F6ull, 0x84BDA12F684BDA13ull),  // 1/27
};
const quad128_t sin_coefficients[kTrigTerms] = {
    Q(0x3FFF000000000000ull, 0x0000000000000000ull),  // 1/1
    Q(0xBFFC555555555555ull, 0x5555555555555555ull),  // -1/6
    Q(0x3FF8111111111111ull, 0x1111111111111111ull),  // 1/120
    Q(0xBFF2A01A01A01A01ull, 0xA01A01A01A01A01Aull),  // -1/5040
    Q(0x3FEC71DE3A556C73ull, 0x38FAAC1C88E50017ull),  // 1/362880
    Q(0xBFE5AE64567F544Eull, 0x38FE747E4B837DC7ull),  // -1/39916800
    Q(0x3FDE6124613A86D0ull, 0x97CA38331D23AF68ull),  // 1/6227020800
    Q(0xBFD6AE7F3E733B81ull, 0xF11D8656B0EE8CB0ull),  // -1/1307674368000
    Q(0x3FCE952C77030AD4ull, 0xA6B2605197771B00ull),  // 1/355687428096000
    Q(0xBFC62F49B4681415ull, 0x724CA1EC3B7B9675ull),  // -1/121645100408832000
    Q(0x3FBD71B8EF6DCF57ull, 0x18BEF146FCEE6E45ull),  // 1/51090942171709440000
};
const quad128_t cos_coefficients[kTrigTerms] = {
    Q(0x3FFF000000000000ull, 0x0000000000000000ull),  // 1/1
    Q(0xBFFE000000000000ull, 0x0000000000000000ull),  // -1/2
    Q(0x3FFA555555555555ull, 0x5555555555555555ull),  // 1/24
    Q(0xBFF56C16C16C16C1ull, 0x6C16C16C16C16C17ull),  // -1/720
    Q(0x3FEFA01A01A01A01ull, 0xA01A01A01A01A01Aull),  // 1/40320
    Q(0xBFE927E4FB7789F5ull, 0xC72EF016D3EA6679ull),  // -1/3628800
    Q(0x3FE21EED8EFF8D89ull, 0x7B544DA987ACFE85ull),  // 1/479001600
    Q(0xBFDA93974A8C07C9ull, 0xD20BADF145DFA3E5ull),  // -1/87178291200
    Q(0x3FD2AE7F3E733B81ull, 0xF11D8656B0EE8CB0ull),  // 1/20922789888000
    Q(0xBFCA6827863B97D9ull, 0x77BB004886A2C2ABull),  // -1/6402373705728000
    Q(0x3FC1E542BA402022ull, 0x507A9CAD2BF8F0BBull),  // 1/2432902008176640000
};
const quad128_t atan_coefficients[kAtanTerms] = {
    Q(0x3FFF000000000000ull, 0x0000000000000000ull),  // 1/1
    Q(0xBFFD555555555555ull, 0x5555555555555555ull),  // -1/3
    Q(0x3FFC999999999999ull, 0x999999999999999Aull),  // 1/5
    Q(0xBFFC249249249249ull, 0x2492492492492492ull),  // -1/7
    Q(0x3FFBC71C71C71C71ull, 0xC71C71C71C71C71Cull),  // 1/9
    Q(0xBFFB745D1745D174ull, 0x5D1745D1745D1746ull),  // -1/11
    Q(0x3FFB3B13B13B13B1ull, 0x3B13B13B13B13B14ull),  // 1/13
    Q(0xBFFB111111111111ull, 0x1111111111111111ull),  // -1/15
    Q(0x3FFAE1E1E1E1E1E1ull, 0xE1E1E1E1E1E1E1E2ull),  // 1/17
    Q(0xBFFAAF286BCA1AF2ull, 0x86BCA1AF286BCA1Bull),  // -1/19
    Q(0x3FFA861861861861ull, 0x8618618618618618ull),  // 1/21
    Q(0xBFFA642C8590B216ull, 0x42C8590B21642C86ull),  // -1/23
    Q(0x3FFA47AE147AE147ull, 0xAE147AE147AE147Bull),  // 1/25
    Q(0xBFFA2F684BDA12F6ull, 0x84BDA12F684BDA13ull),  // -1/27
    Q(0x3FFA1A7B9611A7B9ull, 0x611A7B9611A7B961ull),  // 1/29
    Q(0xBFFA084210842108ull, 0x4210842108421084ull),  // -1/31
    Q(0x3FF9F07C1F07C1F0ull, 0x7C1F07C1F07C1F08ull),  // 1/33
    Q(0xBFF9D41D41D41D41ull, 0xD41D41D41D41D41Dull),  // -1/35
    Q(0x3FF9BACF914C1BACull, 0xF914C1BACF914C1Cull),  // 1/37
    Q(0xBFF9A41A41A41A41ull, 0xA41A41A41A41A41Aull),  // -1/39
};

namespace {

const quad128_t kQuadLn2 = Q(0x3FFE62E42FEFA39Eull, 0xF35793C7673007E6ull);
const quad128_t kQuadOne = Q(0x3FFF000000000000ull, 0);
const quad128_t kQuadTwo = Q(0x4000000000000000ull, 0);
const quad128_t kQuadTwoOverLn2 = Q(0x400071547652B82Full, 0xE1777D0FFDA0D23Aull);
const quad128_t kQuadSqrt3 = Q(0x3FFFBB67AE8584CAull, 0xA73B25742D7078B8ull);
// pi/6, pi/4 and pi/2 lie slightly above the correctly rounded values in their last
// bits; the arctangent's results depend on exactly these patterns.
const quad128_t kQuadPi6 = Q(0x3FFE0C152382D736ull, 0x58465BB32E0F580Full);
const quad128_t kQuadPi4 = Q(0x3FFE921FB54442D1ull, 0x8469898CC5170416ull);
const quad128_t kQuadPi2 = Q(0x3FFF921FB54442D1ull, 0x8469898CC5170416ull);
const quad128_t kQuadThreeQuarters = Q(0x3FFE800000000000ull, 0);
const extended80_t kExtPi = {0xC90FDAA22168C235ull, 0x4000};
const extended80_t kExtOne = {0x8000000000000000ull, 0x3FFF};
const extended80_t kExtMinusOne = {0x8000000000000000ull, 0xBFFF};
const extended80_t kExtMinusHalf = {0x8000000000000000ull, 0xBFFE};

// Fixed-point multipliers: ln 2 x 2^128 and log2(e) x 2^127 as 128-bit words (66
// significant bits).
constexpr u64 kLn2Mul0 = 0xB17217F7D1CF79ABull, kLn2Mul1 = 0xC000000000000000ull;
constexpr u64 kLog2eMul0 = 0xB8AA3B295C17F0BBull, kLog2eMul1 = 0xC000000000000000ull;
// The reduction modulus pi/2 x 2^127 and its half.
constexpr u64 kPio2_0 = 0xC90FDAA22168C234ull, kPio2_1 = 0xC000000000000000ull;
constexpr u64 kPio4_0 = 0x6487ED5110B4611Aull, kPio4_1 = 0x6000000000000000ull;
constexpr u64 kSqrt2Sig = 0xB504F333F9DE6484ull;

bool q_is_below(quad128_t a, quad128_t b) {  // both positive
  return lt128(a.hi, a.lo, b.hi, b.lo);
}
unsigned q_exponent(quad128_t a) { return unsigned((a.hi >> 48) & 0x7FFF); }
quad128_t q_abs(quad128_t a) { return {a.lo, a.hi & 0x7FFFFFFFFFFFFFFFull}; }

// A finite nonzero value split into exponent and significand with bit 63 set.
void unpack_normalized(extended80_t a, s32& e, u64& sig) {
  e = ext_exp(a);
  sig = a.fraction;
  if (e == 0) normalize_extended_subnormal(a.fraction, e, sig);
}

extended80_t quiet(extended80_t a, fp_control_t& ctl) {
  if (ext_snan(a)) ctl.flags |= KV_FPE_INVALID;
  a.fraction |= 0xC000000000000000ull;
  return a;
}

extended80_t with_sign(extended80_t a, unsigned sign) {
  a.exp = u16((a.exp & 0x7FFF) | (sign << 15));
  return a;
}

extended80_t signed_zero(unsigned sign) { return {0, u16(sign << 15)}; }

// pi, pi/2, pi/4 (exponent 0x4000, 0x3FFF, 0x3FFE) and 3pi/4 from their 128-bit forms.
extended80_t pi_constant(int exp, unsigned sign, fp_control_t& ctl) {
  return round_pack_extended(80, int(sign), exp, 0xC90FDAA22168C234ull, 0xC000000000000000ull, ctl);
}
extended80_t three_pi_over_4(unsigned sign, fp_control_t& ctl) {
  return round_pack_extended(80, int(sign), 0x4000, 0x96CBE3F9990E91A7ull, 0x9000000000000000ull, ctl);
}

// x -> the quad value of its magnitude (x finite nonzero, any encoding).
quad128_t quad_of_magnitude(s32 e, u64 sig) {
  fp_control_t scratch{};
  return normalize_round_pack_quad(0, e + 48, 0, sig, scratch);
}

}  // namespace

quad128_t eval_poly(quad128_t t, const quad128_t* c, unsigned n, fp_control_t& ctl) {
  quad128_t r = c[n - 1];
  for (unsigned k = n - 1; k-- > 0;) r = quad_add(quad_mul(r, t, ctl), c[k], ctl);
  return r;
}

quad128_t eval_even_poly(quad128_t t, const quad128_t* c, unsigned n, fp_control_t& ctl) {
  return eval_poly(quad_mul(t, t, ctl), c, n, ctl);
}

quad128_t eval_odd_poly(quad128_t t, const quad128_t* c, unsigned n, fp_control_t& ctl) {
  return quad_mul(t, eval_even_poly(t, c, n, ctl), ctl);
}

// ---- 2^x - 1

extended80_t extended_f2xm1(extended80_t x, fp_control_t& ctl) {
  if (ext_unsupported(x)) return ext_invalid(ctl);
  if (ext_nan(x)) return quiet(x, ctl);
  if (ext_zero(x)) return x;
  if (ext_inf(x)) return ext_sign(x) ? kExtMinusOne : x;
  const int e = ext_exp(x);
  if (e == 0) ctl.flags |= KV_FPE_DENORMAL;
  ctl.flags |= KV_FPE_INEXACT;
  if (e < 0x3FFF - 68) {
    // Tiny: x ln 2 with the 66-bit multiplier, the top 128 bits of the product.
    s32 ex;
    u64 sig;
    unpack_normalized(x, ex, sig);
    u64 z0, z1, z2;
    mul128_by64_to_192(kLn2Mul0, kLn2Mul1, sig, z0, z1, z2);
    if (!(z0 >> 63)) {
      shift128_left(z0, z1, 1, z0, z1);
      ex--;
    }
    return round_pack_extended(80, ext_sign(x), ex, z0, z1, ctl);
  }
  if (e < 0x3FFF) {
    fp_control_t q{};
    const quad128_t t = quad_mul(extended_to_quad(x, q), kQuadLn2, q);
    const quad128_t p = eval_poly(t, exp_coefficients, kExpTerms, q);
    return quad_to_extended(quad_mul(p, t, q), ctl);
  }
  if (x.exp == 0xBFFF && x.fraction == 0x8000000000000000ull) return kExtMinusHalf;
  return x;
}

// ---- y log2(x)

// 2 atanh(u) / ln 2: log2((1 + u) / (1 - u)).
static quad128_t log2_series(quad128_t u, fp_control_t& q) {
  return quad_mul(eval_odd_poly(u, log_coefficients, kLogTerms, q), kQuadTwoOverLn2, q);
}

// log2(2^k m) for m in [sqrt(2)/2, sqrt 2).
static quad128_t log2_reduced(quad128_t m, s64 k) {
  fp_control_t q{};
  const quad128_t u = quad_div(quad_sub(m, kQuadOne, q), quad_add(m, kQuadOne, q), q);
  return quad_add(log2_series(u, q), int64_to_quad(k), q);
}

// log2(x) in quad for positive finite x (normalized to e and sig).
static quad128_t quad_log2(s32 e, u64 sig) {
  fp_control_t q{};
  const int mexp = sig >= kSqrt2Sig ? 0x3FFE : 0x3FFF;
  return log2_reduced(extended_to_quad(ext_pack(0, mexp, sig), q), s64(e) - mexp);
}

// The same for a positive normal quad, split by the top 64 bits of its significand so
// that a value an 80-bit number holds exactly takes the same path as above.
static quad128_t quad_log2(quad128_t x) {
  const u64 fraction = x.hi & 0x0000FFFFFFFFFFFFull;
  const u64 top = 0x8000000000000000ull | (fraction << 15) | (x.lo >> 49);
  const u64 mexp = top >= kSqrt2Sig ? 0x3FFE : 0x3FFF;
  return log2_reduced({x.lo, fraction | (mexp << 48)}, s64(q_exponent(x)) - s64(mexp));
}

extended80_t extended_fyl2x(extended80_t x, extended80_t y, fp_control_t& ctl) {
  if (ext_unsupported(x) || ext_unsupported(y)) return ext_invalid(ctl);
  if (ext_nan(x) || ext_nan(y)) return extended_propagate_nan(x, y, ctl);
  const unsigned sy = ext_sign(y);
  if (ext_sign(x) && !ext_zero(x)) return ext_invalid(ctl);
  if (ext_zero(x)) {
    if (ext_zero(y)) return ext_invalid(ctl);
    if (!ext_inf(y)) ctl.flags |= KV_FPE_DIVZERO;
    return ext_infinity(!sy);
  }
  if (ext_denormal(x) || ext_denormal(y)) ctl.flags |= KV_FPE_DENORMAL;
  if (ext_inf(x)) {
    if (ext_zero(y)) return ext_invalid(ctl);
    return ext_infinity(sy);
  }
  s32 ex;
  u64 sx;
  unpack_normalized(x, ex, sx);
  const bool one = ex == 0x3FFF && sx == 0x8000000000000000ull;
  const bool below_one = ex < 0x3FFF;
  if (one) {
    if (ext_inf(y)) return ext_invalid(ctl);
    return signed_zero(sy);
  }
  if (ext_inf(y)) return ext_infinity(below_one ? !sy : sy);
  if (ext_zero(y)) return signed_zero(below_one ? !sy : sy);
  ctl.flags |= KV_FPE_INEXACT;
  return extended_mul_quad(y, quad_log2(ex, sx), ctl);
}

// ---- y log2(x + 1)

extended80_t extended_fyl2xp1(extended80_t x, extended80_t y, fp_control_t& ctl) {
  if (ext_unsupported(x) || ext_unsupported(y)) return ext_invalid(ctl);
  if (ext_nan(x) || ext_nan(y)) return extended_propagate_nan(x, y, ctl);
  const unsigned s = ext_sign(x) ^ ext_sign(y);
  if (ext_inf(x)) {
    if (ext_sign(x) || ext_zero(y)) return ext_invalid(ctl);
    if (ext_denormal(y)) ctl.flags |= KV_FPE_DENORMAL;
    return ext_infinity(ext_sign(y));
  }
  if (ext_zero(x)) {
    if (ext_inf(y)) return ext_invalid(ctl);
    if (ext_denormal(y)) ctl.flags |= KV_FPE_DENORMAL;
    return signed_zero(s);
  }
  if (ext_denormal(x) || ext_denormal(y)) ctl.flags |= KV_FPE_DENORMAL;
  if (ext_zero(y)) return signed_zero(s);
  if (ext_inf(y)) return ext_infinity(s);
  ctl.flags |= KV_FPE_INEXACT;
  s32 ex, ey;
  u64 sx, sy;
  unpack_normalized(x, ex, sx);
  unpack_normalized(y, ey, sy);
  if (ext_sign(x) && ex >= 0x3FFF) return x;  // x <= -1: outside the domain
  if (ex > 0x3FFB) {
    // log2(x + 1) with x + 1 formed in quad, where it is exact for |x| below 2^49:
    // rounded to 80 bits first, it would cost up to 8 ulps of the result near |x| = 1/8.
    // Where x + 1 fits in 80 bits, this is exactly the logarithm extended_fyl2x takes.
    fp_control_t q{};
    return extended_mul_quad(y, quad_log2(quad_add(extended_to_quad(x, q), kQuadOne, q)), ctl);
  }
  if (ex <= 0x3FB8) {
    // Tiny: y x log2(e) in fixed point, the top 128 bits of each product.
    u64 w0, w1, w2;
    mul128_by64_to_192(kLog2eMul0, kLog2eMul1, sx, w0, w1, w2);
    s32 e = ex + ey - 0x3FFF;
    if (w0 >> 63)
      e++;
    else
      shift128_left(w0, w1, 1, w0, w1);
    u64 t0, t1, t2;
    mul128_by64_to_192(w0, w1, sy, t0, t1, t2);
    if (t0 >> 63)
      e++;
    else
      shift128_left(t0, t1, 1, t0, t1);
    return round_pack_extended(80, int(s), e, t0, t1, ctl);
  }
  fp_control_t q{};
  const quad128_t X = extended_to_quad(ext_pack(ext_sign(x), ex, sx), q);
  const quad128_t u = quad_div(X, quad_add(X, kQuadTwo, q), q);
  return extended_mul_quad(y, log2_series(u, q), ctl);
}

// ---- sine, cosine, tangent

unsigned reduce_trig_argument(int d, u64& sig, u64& cont, unsigned& sign) {
  // The remainder as a 128-bit fixed-point value in units of 2^-127.
  u64 r0, r1, q = 0;
  if (d == -1) {
    r0 = sig >> 1;
    r1 = sig << 63;
  } else if (d == 0) {
    // One subtraction of the 64-bit part of pi/2 only, and then no rounding of the
    // quadrant: the chip's own shortcut for arguments in [pi/2, 2).
    if (sig >= kPio2_0) {
      sig -= kPio2_0;
      cont = 0;
      return 1;
    }
    r0 = sig;
    r1 = 0;
  } else {
    r0 = sig;
    r1 = 0;
    if (!lt128(r0, r1, kPio2_0, kPio2_1)) {
      sub128(r0, r1, kPio2_0, kPio2_1, r0, r1);
      q = 1;
    }
    for (int k = 0; k < d; k++) {
      const bool carry = r0 >> 63;
      shift128_left(r0, r1, 1, r0, r1);
      q <<= 1;
      if (carry || !lt128(r0, r1, kPio2_0, kPio2_1)) {
        sub128(r0, r1, kPio2_0, kPio2_1, r0, r1);
        q |= 1;
      }
    }
  }
  if (lt128(kPio4_0, kPio4_1, r0, r1) || (r0 == kPio4_0 && r1 == kPio4_1 && (q & 1))) {
    q++;
    sub128(kPio2_0, kPio2_1, r0, r1, r0, r1);
    sign ^= 1;
  }
  // Back to the operand's scale: the remainder is at most pi/4, below 2^127.
  sig = r0;
  cont = r1;
  return unsigned(q & 3);
}

namespace {

// The reduced argument: quadrant n (mod 4) and |z| as a quad; false when z is zero.
struct reduced_t {
  unsigned n;
  unsigned z_sign;
  quad128_t z;
  bool zero;
};

reduced_t reduce(extended80_t x) {
  reduced_t r{};
  s32 e;
  u64 sig;
  unpack_normalized(x, e, sig);
  r.z_sign = ext_sign(x);
  const int d = e - 0x3FFF;
  fp_control_t scratch{};
  if (d < -1) {
    r.z = quad_of_magnitude(e, sig);
    return r;
  }
  u64 cont = 0;
  unsigned sign = r.z_sign;
  unsigned q = reduce_trig_argument(d, sig, cont, sign);
  r.n = r.z_sign ? (4 - q) & 3 : q;
  r.z_sign = sign;
  if (!sig && !cont) {
    r.zero = true;
    return r;
  }
  // sig:cont is |z| x 2^127.
  r.z = normalize_round_pack_quad(0, 16494 - 127, sig, cont, scratch);
  return r;
}

enum trig_special { TRIG_COMPUTE, TRIG_DONE, TRIG_OUT_OF_RANGE };

// The special operands shared by the sine, cosine and tangent: `small` receives the
// result that equals x itself (zero, denormal, tiny), `nan` a NaN result for both.
trig_special trig_specials(extended80_t x, bool sine_like, extended80_t& small, extended80_t& nan, bool& tiny,
                           fp_control_t& ctl) {
  tiny = false;
  if (ext_unsupported(x) || ext_inf(x)) {
    nan = ext_invalid(ctl);
    return TRIG_DONE;
  }
  if (ext_nan(x)) {
    nan = quiet(x, ctl);
    return TRIG_DONE;
  }
  tiny = true;
  small = x;
  if (ext_zero(x)) return TRIG_DONE;
  const int e = ext_exp(x);
  if (e == 0) {
    ctl.flags |= KV_FPE_DENORMAL | KV_FPE_INEXACT;
    if (x.fraction >> 63)
      small.exp = u16((x.exp & 0x8000) | 1);  // pseudo-denormal
    else if (sine_like)
      ctl.flags |= KV_FPE_UNDERFLOW;
    return TRIG_DONE;
  }
  if (e < 0x3FFF - 67) {
    ctl.flags |= KV_FPE_INEXACT;
    return TRIG_DONE;
  }
  tiny = false;
  if (e >= 0x3FFF + 63) return TRIG_OUT_OF_RANGE;
  ctl.flags |= KV_FPE_INEXACT;
  return TRIG_COMPUTE;
}

extended80_t to_extended_signed(quad128_t magnitude, unsigned sign, fp_control_t& ctl) {
  return with_sign(quad_to_extended(magnitude, ctl), sign);
}

}  // namespace

int extended_sincos(extended80_t x, extended80_t* sin_out, extended80_t* cos_out, fp_control_t& ctl) {
  extended80_t small{}, nan{};
  bool tiny;
  switch (trig_specials(x, sin_out != nullptr, small, nan, tiny, ctl)) {
    case TRIG_OUT_OF_RANGE: return -1;
    case TRIG_DONE:
      if (sin_out) *sin_out = tiny ? small : nan;
      if (cos_out) *cos_out = tiny ? kExtOne : nan;
      return 0;
    case TRIG_COMPUTE: break;
  }
  const reduced_t r = reduce(x);
  fp_control_t q{};
  quad128_t s{}, c = kQuadOne;
  if (!r.zero) {
    s = eval_odd_poly(r.z, sin_coefficients, kTrigTerms, q);
    c = eval_even_poly(r.z, cos_coefficients, kTrigTerms, q);
  }
  // sin(n pi/2 + z) by the quadrant; the cosine is the sine one quadrant on.
  auto value = [&](unsigned n) {
    if (n & 1) return to_extended_signed(c, (n & 3) == 3, ctl);
    return to_extended_signed(s, r.z_sign ^ ((n & 3) == 2), ctl);
  };
  if (sin_out) *sin_out = value(r.n);
  if (cos_out) *cos_out = value(r.n + 1);
  return 0;
}

int extended_sin(extended80_t& x, fp_control_t& ctl) { return extended_sincos(x, &x, nullptr, ctl); }
int extended_cos(extended80_t& x, fp_control_t& ctl) { return extended_sincos(x, nullptr, &x, ctl); }

int extended_tan(extended80_t& x, fp_control_t& ctl) {
  extended80_t small{}, nan{};
  bool tiny;
  switch (trig_specials(x, true, small, nan, tiny, ctl)) {
    case TRIG_OUT_OF_RANGE: return -1;
    case TRIG_DONE: x = tiny ? small : nan; return 0;
    case TRIG_COMPUTE: break;
  }
  const reduced_t r = reduce(x);
  fp_control_t q{};
  quad128_t s{}, c = kQuadOne;
  if (!r.zero) {
    s = eval_odd_poly(r.z, sin_coefficients, kTrigTerms, q);
    c = eval_even_poly(r.z, cos_coefficients, kTrigTerms, q);
  }
  const bool odd = r.n & 1;
  const quad128_t t = odd ? quad_div(c, s, q) : quad_div(s, c, q);
  x = to_extended_signed(t, r.z_sign ^ unsigned(odd), ctl);
  return 0;
}

// ---- the two-argument arctangent

extended80_t extended_fpatan(extended80_t x, extended80_t y, fp_control_t& ctl) {
  if (ext_unsupported(x) || ext_unsupported(y)) return ext_invalid(ctl);
  if (ext_nan(x) || ext_nan(y)) return extended_propagate_nan(x, y, ctl);
  if (ext_denormal(x) || ext_denormal(y)) ctl.flags |= KV_FPE_DENORMAL;
  const unsigned sx = ext_sign(x), sy = ext_sign(y);
  if (ext_inf(x)) {
    if (ext_inf(y)) return sx ? three_pi_over_4(sy, ctl) : pi_constant(0x3FFE, sy, ctl);
    return sx ? pi_constant(0x4000, sy, ctl) : signed_zero(sy);
  }
  if (ext_inf(y)) return pi_constant(0x3FFF, sy, ctl);
  if (ext_zero(y)) return sx ? pi_constant(0x4000, sy, ctl) : signed_zero(sy);
  if (ext_zero(x)) return pi_constant(0x3FFF, sy, ctl);
  ctl.flags |= KV_FPE_INEXACT;
  s32 ex, ey;
  u64 mx, my;
  unpack_normalized(x, ex, mx);
  unpack_normalized(y, ey, my);
  if (ex == ey && mx == my) return sx ? three_pi_over_4(sy, ctl) : pi_constant(0x3FFE, sy, ctl);
  fp_control_t q{};
  const quad128_t X = quad_of_magnitude(ex, mx), Y = quad_of_magnitude(ey, my);
  const bool swapped = !q_is_below(Y, X);
  const quad128_t t = swapped ? quad_div(X, Y, q) : quad_div(Y, X, q);
  quad128_t a;
  if (q_exponent(t) < 0x3FD8) {
    a = t;
  } else if (q_exponent(t) < 0x3FFD) {
    a = eval_odd_poly(t, atan_coefficients, kAtanTerms, q);
  } else if (q_is_below(t, kQuadThreeQuarters)) {
    const quad128_t u =
        quad_div(quad_sub(quad_mul(t, kQuadSqrt3, q), kQuadOne, q), quad_add(t, kQuadSqrt3, q), q);
    a = quad_add(eval_odd_poly(u, atan_coefficients, kAtanTerms, q), kQuadPi6, q);
  } else {
    const quad128_t u = quad_div(quad_sub(t, kQuadOne, q), quad_add(t, kQuadOne, q), q);
    a = quad_add(eval_odd_poly(u, atan_coefficients, kAtanTerms, q), kQuadPi4, q);
  }
  if (swapped) a = quad_sub(kQuadPi2, a, q);
  const extended80_t r = with_sign(quad_to_extended(q_abs(a), ctl), sx ^ sy);
  if (!sx) return r;
  return sy ? extended_sub(r, kExtPi, ctl) : extended_add(r, kExtPi, ctl);
}

// ---- partial remainders

u64 remainder_quotient_step(u64 divisor, int n, u64& dividend, u64& high) {
  u64 r = dividend, q = 0;
  if (r >= divisor) {
    r -= divisor;
    q = 1;
  }
  for (int k = 0; k < n; k++) {
    const bool carry = r >> 63;
    r <<= 1;
    q <<= 1;
    if (carry || r >= divisor) {
      r -= divisor;
      q |= 1;
    }
  }
  dividend = r;
  high = 0;
  return q;
}

static int partial_remainder(extended80_t a, extended80_t b, extended80_t& rem, u64& quotient, bool nearest,
                             fp_control_t& ctl) {
  quotient = 0;
  if (ext_unsupported(a) || ext_unsupported(b)) {
    rem = ext_invalid(ctl);
    return -1;
  }
  if (ext_nan(a) || ext_nan(b)) {
    rem = extended_propagate_nan(a, b, ctl);
    return -1;
  }
  if (ext_inf(a) || ext_zero(b)) {
    rem = ext_invalid(ctl);
    return -1;
  }
  if (ext_denormal(a) || ext_denormal(b)) ctl.flags |= KV_FPE_DENORMAL;
  // A pseudo-denormal dividend comes back normalised, a true denormal unchanged.
  extended80_t a_out = a;
  if (ext_exp(a) == 0 && (a.fraction >> 63)) a_out.exp = u16((a.exp & 0x8000) | 1);
  if (ext_zero(a) || ext_inf(b)) {
    rem = a_out;
    return 0;
  }
  s32 ea, eb;
  u64 sa, sb;
  unpack_normalized(a, ea, sa);
  unpack_normalized(b, eb, sb);
  unsigned sign = ext_sign(a);
  const int d = ea - eb;
  if (d > 63) {
    const int n = 32 + (d % 32);
    u64 r = sa, high;
    remainder_quotient_step(sb, n, r, high);
    rem = r ? normalize_round_pack_extended(80, int(sign), ea - n, r, 0, ctl) : signed_zero(sign);
    return 1;
  }
  if (d < -1) {
    rem = a_out;
    return 0;
  }
  u64 r0, r1 = 0, q = 0;
  if (d == -1) {
    r0 = sa >> 1;
    r1 = sa << 63;
  } else {
    r0 = sa;
    u64 high;
    q = remainder_quotient_step(sb, d, r0, high);
  }
  if (nearest) {
    const u64 h0 = sb >> 1, h1 = sb << 63;
    if (lt128(h0, h1, r0, r1) || (r0 == h0 && r1 == h1 && (q & 1))) {
      q++;
      sub128(sb, 0, r0, r1, r0, r1);
      sign ^= 1;
    }
  }
  quotient = q;
  rem = (r0 | r1) ? normalize_round_pack_extended(80, int(sign), eb, r0, r1, ctl) : signed_zero(sign);
  return 0;
}

int extended_fprem(extended80_t a, extended80_t b, extended80_t& rem, u64& quotient, fp_control_t& ctl) {
  return partial_remainder(a, b, rem, quotient, false, ctl);
}

int extended_fprem1(extended80_t a, extended80_t b, extended80_t& rem, u64& quotient, fp_control_t& ctl) {
  return partial_remainder(a, b, rem, quotient, true, ctl);
}
