// The transcendental kernels, and the instructions built on the series kernels, against
// MPFR in their architectural domains: random operands by binade and near each reduction
// boundary, the error of each 80-bit result measured in units in the last place of the
// exact value. The host's own x87 is never the reference.
//
// The trigonometric kernels reduce by the x87's 66-bit pi/2 (P), so their reference is
// the function at x + n (pi/2 - P), n being the quadrant count the reduction takes: the
// exact value of what the reduction leaves.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
// mpfr.h declares its intmax_t functions only after <cstdint>.
#include <mpfr.h>

#include "fpu/x87.h"
#include "fpu/x87_kernels.h"
#include "tests/fpu_x87/x87_runner.h"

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

constexpr int kSamples = 10000;

// The exact value each kernel approximates, for operands x (ST(0)) and y (ST(1)).
enum kernel_kind { KV_F2XM1, KV_FYL2X, KV_FYL2XP1, KV_FSIN, KV_FCOS, KV_FPTAN, KV_FPATAN };

// x + n (pi/2 - P) for the quadrant count n the reduction takes: the exact argument whose
// sine, cosine and tangent the reduced kernels compute. In [pi/2, 2) the reduction
// subtracts only the 64-bit part of P, once, and keeps the quadrant unrounded (the chip's
// shortcut); in [1, pi/2) it rounds the quadrant up to 1 with the whole of P.
void reduced_reference_argument(mpfr_ptr out, extended80_t x) {
  big p, n, t;
  to_mpfr(out, x);
  mpfr_set_uj_2exp(p, 0xC90FDAA22168C234ull, -63, MPFR_RNDN);
  if ((x.exp & 0x7FFF) == 0x3FFF && mpfr_cmpabs(out, p) >= 0) {
    mpfr_set_si(n, mpfr_sgn(out) < 0 ? -1 : 1, MPFR_RNDN);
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
      if (k == KV_FSIN)
        mpfr_sin(out, a, MPFR_RNDN);
      else if (k == KV_FCOS)
        mpfr_cos(out, a, MPFR_RNDN);
      else
        mpfr_tan(out, a, MPFR_RNDN);
      break;
    case KV_FPATAN: mpfr_atan2(out, b, a, MPFR_RNDN); break;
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

// How a case draws its operands. Binades are log-uniform over [2^lo, 2^hi); the other
// shapes crowd the samples where the kernels switch between argument reductions.
enum operand_shape {
  KV_BINADES,   // |v| in binades [lo, hi)
  KV_NEAR,      // v = c (1 + d), d of either sign, |d| in binades [lo, hi)
  KV_BELOW,     // v = c (1 - d), d in binades [lo, hi)
  KV_RELATIVE,  // y only: |y| = |x| 2^k (1 + random), k in [lo, hi)
  KV_TWIN,      // y only: |y| = |x| with the significand's low lo bits random
};

struct shape {
  operand_shape kind;
  int lo, hi;
  bool any_sign;
  extended80_t c{};
  bool negative = false;  // always negative
};

struct accuracy_case {
  const char* what;
  kernel_kind kind;
  shape x, y;
  double bound;  // ulp
};

extended80_t draw(operand_source& src, const shape& s, extended80_t x) {
  fp_control_t ctl = control();
  extended80_t v{};
  switch (s.kind) {
    case KV_BINADES: v = src.in_binades(s.lo, s.hi, false); break;
    case KV_NEAR:
    case KV_BELOW: {
      extended80_t d = extended_mul(s.c, src.in_binades(s.lo, s.hi, s.kind == KV_NEAR), ctl);
      v = extended_sub(s.c, d, ctl);
      break;
    }
    case KV_RELATIVE:
      v = {src.next() | 0x8000000000000000ull,
           u16((x.exp & 0x7FFF) + s.lo + int(src.next() % u64(s.hi - s.lo)))};
      break;
    case KV_TWIN: {
      const u64 low = (1ull << s.lo) - 1;
      v = {(x.fraction & ~low) | (src.next() & low), u16(x.exp & 0x7FFF)};
      break;
    }
  }
  if (s.negative || (s.any_sign && (src.next() & 1))) v.exp ^= 0x8000;
  return v;
}

constexpr double kSingle = 1.0, kDouble = 1.5;
constexpr shape kNoY = {KV_BINADES, 0, 1, false}, kAnyY = {KV_BINADES, -8, 8, true};
// The arctangent's x. The whole range keeps y/x a normal number.
constexpr shape kWideX = {KV_BINADES, -40, 40, false}, kHalfRange = {KV_BINADES, -8000, 8000, false};
constexpr shape kWideNegX = {KV_BINADES, -40, 40, false, {}, true};
constexpr shape kHalfRangeNeg = {KV_BINADES, -8000, 8000, false, {}, true};

// Every path of the four series kernels over its architectural domain, with the samples
// crowded near each reduction boundary: the result is the correctly rounded value within
// half an ulp plus what the series and the quad arithmetic leave (well below 1/1000).
TEST(X87Accuracy, KernelsAgainstMpfr) {
  constexpr extended80_t one = {0x8000000000000000ull, 0x3FFF}, eighth = {0x8000000000000000ull, 0x3FFC};
  constexpr extended80_t sqrt2 = {0xB504F333F9DE6484ull, 0x3FFF},
                         half_sqrt2 = {0xB504F333F9DE6484ull, 0x3FFE};
  constexpr extended80_t sqrt2_minus_1 = {0xD413CCCFE7799211ull, 0x3FFD};
  constexpr extended80_t minus_1_plus_half_sqrt2 = {0x95F619980C4336F7ull, 0xBFFD};
  constexpr extended80_t quarter = {0x8000000000000000ull, 0x3FFD},
                         three_quarters = {0xC000000000000000ull, 0x3FFE};
  constexpr extended80_t four = {0x8000000000000000ull, 0x4001},
                         four_thirds = {0xAAAAAAAAAAAAAAABull, 0x3FFF};
  constexpr shape kNearOne = {KV_NEAR, -64, -48, false, one};
  const accuracy_case cases[] = {
      {"f2xm1 |x| < 1", KV_F2XM1, {KV_BINADES, -70, 0, true}, kNoY, kSingle},
      {"f2xm1 |x| just below 1", KV_F2XM1, {KV_BELOW, -64, -1, true, one}, kNoY, kSingle},
      {"f2xm1 |x| near 2^-68", KV_F2XM1, {KV_BINADES, -70, -66, true}, kNoY, kSingle},
      {"fyl2x x near 1", KV_FYL2X, {KV_NEAR, -64, -1, false, one}, kAnyY, kSingle},
      {"fyl2x x near sqrt 2", KV_FYL2X, {KV_NEAR, -64, -3, false, sqrt2}, kAnyY, kSingle},
      {"fyl2x x near sqrt(2)/2", KV_FYL2X, {KV_NEAR, -64, -3, false, half_sqrt2}, kAnyY, kSingle},
      {"fyl2x x in [1/4, 4)", KV_FYL2X, {KV_BINADES, -2, 2, false}, kAnyY, kSingle},
      {"fyl2x whole range", KV_FYL2X, {KV_BINADES, -16382, 16384, false}, kAnyY, kSingle},
      {"fyl2xp1 |x| < 1/2", KV_FYL2XP1, {KV_BINADES, -80, -1, true}, kAnyY, kSingle},
      {"fyl2xp1 |x| near 1/8", KV_FYL2XP1, {KV_NEAR, -64, -3, true, eighth}, kAnyY, kSingle},
      {"fyl2xp1 |x| near 2^-70", KV_FYL2XP1, {KV_BINADES, -72, -68, true}, kAnyY, kSingle},
      {"fyl2xp1 x near sqrt 2 - 1", KV_FYL2XP1, {KV_NEAR, -64, -3, false, sqrt2_minus_1}, kAnyY, kSingle},
      {"fyl2xp1 x near sqrt(2)/2 - 1",
       KV_FYL2XP1,
       {KV_NEAR, -64, -3, false, minus_1_plus_half_sqrt2},
       kAnyY,
       kSingle},
      {"fyl2xp1 x > 1/2", KV_FYL2XP1, {KV_BINADES, -1, 64, false}, kAnyY, kSingle},
      {"fyl2xp1 -1 < x < -1/2",
       KV_FYL2XP1,
       {KV_BELOW, -64, -1, false, {0x8000000000000000ull, 0xBFFF}},
       kAnyY,
       kSingle},
      {"fsin", KV_FSIN, {KV_BINADES, -70, 63, true}, kNoY, kSingle},
      {"fcos", KV_FCOS, {KV_BINADES, -70, 63, true}, kNoY, kSingle},
      {"fptan", KV_FPTAN, {KV_BINADES, -70, 63, true}, kNoY, kSingle},
      {"fpatan x > 0, |y/x| in [2^-4, 2^4)", KV_FPATAN, kWideX, {KV_RELATIVE, -4, 4, true}, kSingle},
      {"fpatan x > 0, |y| near |x|", KV_FPATAN, kWideX, {KV_TWIN, 12, 0, true}, kSingle},
      {"fpatan x > 0, |y/x| near 2^-39", KV_FPATAN, kWideX, {KV_RELATIVE, -42, -36, true}, kSingle},
      {"fpatan x > 0, |x/y| near 2^-39", KV_FPATAN, kWideX, {KV_RELATIVE, 36, 42, true}, kSingle},
      {"fpatan x > 0, whole range", KV_FPATAN, kHalfRange, {KV_BINADES, -8000, 8000, true}, kSingle},
      {"fpatan x near 1, |y/x| near 1/4", KV_FPATAN, kNearOne, {KV_NEAR, -64, -3, true, quarter}, kSingle},
      {"fpatan x near 1, |y/x| near 3/4",
       KV_FPATAN,
       kNearOne,
       {KV_NEAR, -64, -3, true, three_quarters},
       kSingle},
      {"fpatan x near 1, |x/y| near 1/4", KV_FPATAN, kNearOne, {KV_NEAR, -64, -3, true, four}, kSingle},
      {"fpatan x near 1, |x/y| near 3/4",
       KV_FPATAN,
       kNearOne,
       {KV_NEAR, -64, -3, true, four_thirds},
       kSingle},
      // A negative x adds pi to a result already rounded: up to two roundings.
      {"fpatan x < 0, |y/x| in [2^-4, 2^4)", KV_FPATAN, kWideNegX, {KV_RELATIVE, -4, 4, true}, kDouble},
      {"fpatan x < 0, |y| near |x|", KV_FPATAN, kWideNegX, {KV_TWIN, 12, 0, true}, kDouble},
      {"fpatan x < 0, whole range", KV_FPATAN, kHalfRangeNeg, {KV_BINADES, -8000, 8000, true}, kDouble},
  };
  for (const accuracy_case& c : cases) {
    operand_source src;
    worst_case w;
    big ref;
    for (int k = 0; k < kSamples; k++) {
      const extended80_t x = draw(src, c.x, {});
      const extended80_t y = draw(src, c.y, x);
      reference(c.kind, x, y, ref);
      w.note(ulp_error(kernel(c.kind, x, y), ref), x, y);
    }
    EXPECT_LE(w.err, c.bound) << c.what << ": " << describe(w);
  }
}

// F2XM1, FYL2X, FYL2XP1 and FPATAN as guest instructions in this program, with the
// precision control at 24 bits, which they ignore: ST(0) of the FNSAVE image afterwards.
TEST(X87Accuracy, InstructionsAgainstMpfr) {
  x87_test::forms f;
  ASSERT_TRUE(f.load(KV_TEST_DATA_DIR "/transcendental.bin"));
  struct instruction_case {
    const char* name;
    kernel_kind kind;
    shape x, y;
    double bound;
  };
  const instruction_case cases[] = {
      {"f2xm1", KV_F2XM1, {KV_BINADES, -70, 0, true}, kNoY, kSingle},
      {"fyl2x", KV_FYL2X, {KV_BINADES, -16382, 16384, false}, kAnyY, kSingle},
      {"fyl2xp1", KV_FYL2XP1, {KV_BINADES, -80, -1, true}, kAnyY, kSingle},
      {"fpatan", KV_FPATAN, kWideX, {KV_RELATIVE, -4, 4, true}, kSingle},
      {"fpatan", KV_FPATAN, kWideNegX, {KV_RELATIVE, -4, 4, true}, kDouble},
  };
  static u8 data[x87_test::kDataSize];
  for (const instruction_case& c : cases) {
    unsigned index = 0;
    while (index < f.names.size() && f.names[index] != c.name) index++;
    ASSERT_LT(index, f.names.size()) << c.name;
    operand_source src;
    worst_case w;
    big ref;
    for (int k = 0; k < 1000; k++) {
      const extended80_t x = draw(src, c.x, {});
      const extended80_t y = draw(src, c.y, x);
      std::memset(data, 0, sizeof data);
      x87_test::build_image(data, 0x007F, 2, {x, y});
      x87_test::outcome out;
      x87_test::run_emulated(f, index, data, out);
      ASSERT_LT(out.exception, 0) << c.name;
      reference(c.kind, x, y, ref);
      w.note(ulp_error(x87_test::saved_register(out.data, 0), ref), x, y);
    }
    EXPECT_LE(w.err, c.bound) << c.name << ": " << describe(w);
  }
}

}  // namespace
