// The transcendental kernels against MPFR in their architectural domains: random operands
// by binade, the error of each 80-bit result measured in units in the last place of the
// exact value. The host's own x87 is never the reference.
//
// The trigonometric kernels reduce by the x87's 66-bit pi/2 (P), so their reference is
// the function at x + n (pi/2 - P), n being the quadrant count the reduction takes: the
// exact value of what the reduction leaves.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
// mpfr.h declares its intmax_t functions only after <cstdint>.
#include <mpfr.h>

#include "fpu/x87.h"
#include "fpu/x87_kernels.h"

namespace {

constexpr mpfr_prec_t kPrec = 320;

// An MPFR number at the reference precision.
struct big {
  mpfr_t v;
  big() { mpfr_init2(v, kPrec); }
  ~big() { mpfr_clear(v); }
  big(const big&) = delete;
  big& operator=(const big&) = delete;
  operator mpfr_ptr() { return v; }
};

void to_mpfr(mpfr_ptr out, extended80_t a) {
  const int e = int(a.exp & 0x7FFF);
  mpfr_set_uj_2exp(out, a.fraction, (e ? e : 1) - 16383 - 63, MPFR_RNDN);
  if (a.exp & 0x8000) mpfr_neg(out, out, MPFR_RNDN);
}

// |result - exact| in units of the last place of exact (64-bit significand).
double ulp_error(extended80_t result, mpfr_ptr exact) {
  big r, d;
  to_mpfr(r, result);
  if (mpfr_zero_p(exact)) return mpfr_zero_p(r) ? 0.0 : 1e9;
  mpfr_sub(d, r, exact, MPFR_RNDN);
  mpfr_abs(d, d, MPFR_RNDN);
  // exact lies in [2^(e-1), 2^e): its ulp is 2^(e-64).
  mpfr_mul_2si(d, d, -(mpfr_get_exp(exact) - 64), MPFR_RNDN);
  return mpfr_get_d(d, MPFR_RNDN);
}

// Deterministic operands: a random 64-bit significand with the integer bit set.
struct operand_source {
  u64 state = 0x9E3779B97F4A7C15ull;
  u64 next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  // A value in [2^lo, 2^hi), log-uniform by binade, with a random sign when asked.
  extended80_t in_binades(int lo, int hi, bool any_sign) {
    const int e = lo + int(next() % u64(hi - lo));
    const u16 sign = (any_sign && (next() & 1)) ? 0x8000 : 0;
    return {next() | 0x8000000000000000ull, u16(sign | (16383 + e))};
  }
};

fp_control_t control() {
  fp_control_t c;
  cwd_to_fp_control(c, 0x037F);  // all masked, round to nearest, 64-bit significand
  return c;
}

struct worst_case {
  double err = 0;
  extended80_t x{}, y{};
  void note(double e, extended80_t a, extended80_t b = {}) {
    if (e > err) {
      err = e;
      x = a;
      y = b;
    }
  }
};

std::string describe(const worst_case& w) {
  char text[128];
  std::snprintf(text, sizeof text, "worst %.3f ulp at x=%04x:%016llx y=%04x:%016llx", w.err, w.x.exp,
                (unsigned long long)w.x.fraction, w.y.exp, (unsigned long long)w.y.fraction);
  return text;
}

constexpr int kSamples = 3000;

// The exact value each kernel approximates, for operands x (ST(0)) and y (ST(1)).
enum kernel_kind { KV_F2XM1, KV_FYL2X, KV_FYL2XP1, KV_FSIN, KV_FCOS, KV_FPTAN, KV_FPATAN };

// x + n (pi/2 - P) for the quadrant count n the reduction takes: the exact argument whose
// sine, cosine and tangent the reduced kernels compute. Below 2 the reduction subtracts
// only the 64-bit part of P, once, and keeps the quadrant unrounded (the chip's shortcut).
void reduced_reference_argument(mpfr_ptr out, extended80_t x) {
  big p, n, t;
  to_mpfr(out, x);
  mpfr_set_uj_2exp(p, 0xC90FDAA22168C234ull, -63, MPFR_RNDN);
  if ((x.exp & 0x7FFF) == 0x3FFF) {
    mpfr_set_si(n, mpfr_cmpabs(out, p) >= 0 ? (mpfr_sgn(out) < 0 ? -1 : 1) : 0, MPFR_RNDN);
  } else {
    mpfr_set_ui_2exp(t, 3, -65, MPFR_RNDN);  // P: the 64-bit part followed by binary 11
    mpfr_add(p, p, t, MPFR_RNDN);
    mpfr_div(n, out, p, MPFR_RNDN);
    mpfr_rint(n, n, MPFR_RNDN);
  }
  mpfr_const_pi(t, MPFR_RNDN);
  mpfr_div_2ui(t, t, 1, MPFR_RNDN);
  mpfr_sub(t, t, p, MPFR_RNDN);
  mpfr_mul(t, t, n, MPFR_RNDN);
  mpfr_add(out, out, t, MPFR_RNDN);
}

void reference(kernel_kind k, extended80_t x, extended80_t y, mpfr_ptr out) {
  big a, b;
  to_mpfr(a, x);
  to_mpfr(b, y);
  switch (k) {
    case KV_F2XM1:
      mpfr_const_log2(b, MPFR_RNDN);
      mpfr_mul(a, a, b, MPFR_RNDN);
      mpfr_expm1(out, a, MPFR_RNDN);
      break;
    case KV_FYL2X:
      mpfr_log2(out, a, MPFR_RNDN);
      mpfr_mul(out, out, b, MPFR_RNDN);
      break;
    case KV_FYL2XP1:
      mpfr_log1p(out, a, MPFR_RNDN);
      mpfr_const_log2(a, MPFR_RNDN);
      mpfr_div(out, out, a, MPFR_RNDN);
      mpfr_mul(out, out, b, MPFR_RNDN);
      break;
    case KV_FSIN:
    case KV_FCOS:
    case KV_FPTAN:
      reduced_reference_argument(a, x);
      if (k == KV_FSIN) mpfr_sin(out, a, MPFR_RNDN);
      else if (k == KV_FCOS) mpfr_cos(out, a, MPFR_RNDN);
      else mpfr_tan(out, a, MPFR_RNDN);
      break;
    case KV_FPATAN:
      mpfr_atan2(out, b, a, MPFR_RNDN);
      break;
  }
}

extended80_t kernel(kernel_kind k, extended80_t x, extended80_t y) {
  fp_control_t ctl = control();
  switch (k) {
    case KV_F2XM1: return extended_f2xm1(x, ctl);
    case KV_FYL2X: return extended_fyl2x(x, y, ctl);
    case KV_FYL2XP1: return extended_fyl2xp1(x, y, ctl);
    case KV_FSIN: extended_sin(x, ctl); return x;
    case KV_FCOS: extended_cos(x, ctl); return x;
    case KV_FPTAN: extended_tan(x, ctl); return x;
    case KV_FPATAN: return extended_fpatan(x, y, ctl);
  }
  return x;
}

struct accuracy_case {
  const char* what;
  kernel_kind kind;
  int x_lo, x_hi;  // |x| in [2^x_lo, 2^x_hi), or with near_one x = 1 + d, |d| in that range
  bool x_any_sign, near_one;
  int y_lo, y_hi;  // |y| likewise, any sign
  double bound;    // ulp; 1.5 where a second rounding follows (the product with y, the
                   // arctangent's pi added for a negative x)
};

// The kernels' series have fixed lengths (15 terms for 2^x, 9 for the logarithm, 11 for
// the arctangent). Where the series argument stays small they are correct to the last
// bit (half an ulp plus the final rounding); towards the far ends of the domain the first
// dropped term reaches into the 64-bit significand, and the error grows to the bounds
// the second group of cases holds them to (the truncation error of the series).
TEST(X87Accuracy, KernelsAgainstMpfr) {
  const accuracy_case cases[] = {
      // where the series converge to the last bit
      {"f2xm1 |x| < 1/2", KV_F2XM1, -64, -1, true, false, 0, 1, 1.0},
      {"fyl2x x near 1", KV_FYL2X, -64, -3, true, true, -8, 8, 1.0},
      {"fyl2x x huge", KV_FYL2X, 8192, 16000, false, false, -8, 8, 1.5},
      {"fyl2x x tiny", KV_FYL2X, -16000, -8192, false, false, -8, 8, 1.5},
      {"fyl2xp1 |x| < 1/8", KV_FYL2XP1, -80, -3, true, false, -8, 8, 1.0},
      {"fsin", KV_FSIN, -70, 63, true, false, 0, 1, 1.0},
      {"fcos", KV_FCOS, -70, 63, true, false, 0, 1, 1.0},
      {"fptan", KV_FPTAN, -70, 63, true, false, 0, 1, 1.0},
      {"fpatan |y| << |x|", KV_FPATAN, 10, 20, true, false, -40, 4, 1.5},
      {"fpatan |y| >> |x|", KV_FPATAN, -40, 4, true, false, 10, 20, 1.5},
      // the whole architectural domain, within the series' truncation error
      {"f2xm1 |x| < 1", KV_F2XM1, -64, 0, true, false, 0, 1, 6000},
      {"fyl2x", KV_FYL2X, -300, 300, false, false, -8, 8, 20000},
      {"fyl2xp1 |x| < 1 - sqrt(2)/2", KV_FYL2XP1, -80, -2, true, false, -8, 8, 1000},
      {"fpatan", KV_FPATAN, -40, 40, true, false, -40, 40, 1e6},
  };
  for (const accuracy_case& c : cases) {
    operand_source src;
    worst_case w;
    big ref;
    for (int k = 0; k < kSamples; k++) {
      extended80_t x = src.in_binades(c.x_lo, c.x_hi, c.x_any_sign);
      if (c.near_one) {
        fp_control_t ctl = control();
        x = extended_add(x, {0x8000000000000000ull, 0x3FFF}, ctl);
      }
      const extended80_t y = src.in_binades(c.y_lo, c.y_hi, true);
      reference(c.kind, x, y, ref);
      w.note(ulp_error(kernel(c.kind, x, y), ref), x, y);
    }
    EXPECT_LE(w.err, c.bound) << c.what << ": " << describe(w);
  }
}

}  // namespace
