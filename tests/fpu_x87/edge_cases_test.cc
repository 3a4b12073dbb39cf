// The kernels' exact edge cases, and the pending-error delivery with CR0.NE set.
#include <gtest/gtest.h>

#include "cpu/trace_cache.h"
#include "fpu/x87.h"
#include "fpu/x87_kernels.h"
#include "tests/cpu/test_board.h"

namespace {

// Takes the sign and exponent word first, although the struct holds the fraction first. The sign
// is bit 15, the bias is 0x3FFF and the integer bit is explicit, so 1.0 is X(0x3FFF,
// 0x8000000000000000) and -2.0 is X(0xC000, 0x8000000000000000).
constexpr extended80_t X(u16 exp, u64 fraction) { return {fraction, exp}; }
// Cannot match a real expectation, because the comparison masks the flags to their low six bits.
constexpr u32 kNoCheck = 0xFFFFFFFFu;

// Masks all six exceptions, with 64-bit precision and rounding to nearest. Callers take a fresh
// one per kernel call, since the flags are read from it afterwards.
fp_control_t control() {
  fp_control_t c;
  cwd_to_fp_control(c, 0x037F);
  return c;
}

// x is the kernel's first argument: the number whose logarithm is taken, or the divisor of the
// arctangent. The fpatan labels name y first, so "fpatan 1 -1" has x = -1 and y = 1 and expects
// 3*pi/4.
struct binary_case {
  const char* what;
  extended80_t (*kernel)(extended80_t, extended80_t, fp_control_t&);
  extended80_t x, y, result;
  u32 flags;
};

TEST(X87Kernels, EdgeCases) {
  const extended80_t one = X(0x3FFF, 0x8000000000000000ull), eight = X(0x4002, 0x8000000000000000ull);
  // FYL2X of 8 gives exactly 3 and still reports inexact, while log2(1) * -5 gives -0 with no
  // flag. A zero of either sign has logarithm -infinity with divide-by-zero. FYL2XP1 of -3, where
  // x + 1 is negative, hands back -3 with inexact alone and no NaN.
  const binary_case cases[] = {
      {"fyl2x 8 1", extended_fyl2x, eight, one, X(0x4000, 0xC000000000000000ull), KV_FPE_INEXACT},
      {"fyl2x 1 -5", extended_fyl2x, one, X(0xC001, 0xA000000000000000ull), X(0x8000, 0), 0},
      {"fyl2x +0 2", extended_fyl2x, X(0, 0), X(0x4000, 0x8000000000000000ull),
       X(0xFFFF, 0x8000000000000000ull), KV_FPE_DIVZERO},
      {"fyl2x -0 2", extended_fyl2x, X(0x8000, 0), X(0x4000, 0x8000000000000000ull),
       X(0xFFFF, 0x8000000000000000ull), KV_FPE_DIVZERO},
      {"fyl2x -1", extended_fyl2x, X(0xBFFF, 0x8000000000000000ull), one, default_nan_extended,
       KV_FPE_INVALID},
      {"fyl2xp1 -3", extended_fyl2xp1, X(0xC000, 0xC000000000000000ull), one,
       X(0xC000, 0xC000000000000000ull), KV_FPE_INEXACT},
      {"fpatan 1 -1", extended_fpatan, X(0xBFFF, 0x8000000000000000ull), one,
       X(0x4000, 0x96CBE3F9990E91A8ull), KV_FPE_INEXACT},
      {"fpatan -0 -0", extended_fpatan, X(0x8000, 0), X(0x8000, 0), X(0xC000, 0xC90FDAA22168C235ull),
       kNoCheck},
      {"fpatan +inf -inf", extended_fpatan, X(0xFFFF, 0x8000000000000000ull),
       X(0x7FFF, 0x8000000000000000ull), X(0x4000, 0x96CBE3F9990E91A8ull), kNoCheck},
      {"fpatan 1 +0", extended_fpatan, X(0, 0), one, X(0x3FFF, 0xC90FDAA22168C235ull), kNoCheck},
      {"fpatan -1 +inf", extended_fpatan, X(0x7FFF, 0x8000000000000000ull), X(0xBFFF, 0x8000000000000000ull),
       X(0x8000, 0), kNoCheck},
  };
  for (const binary_case& c : cases) {
    fp_control_t ctl = control();
    const extended80_t r = c.kernel(c.x, c.y, ctl);
    EXPECT_EQ(r.exp, c.result.exp) << c.what;
    EXPECT_EQ(r.fraction, c.result.fraction) << c.what;
    if (c.flags != kNoCheck) {
      EXPECT_EQ(ctl.flags & 0x3F, c.flags) << c.what;
    }
  }
}

// FYL2XP1 from 1/8 up takes the logarithm of x + 1; where that sum is an 80-bit number the
// result is FYL2X's, bit for bit.
TEST(X87Kernels, LogOfOnePlusXIsLogOfTheSum) {
  struct {
    extended80_t x, sum;
  } cases[] = {
      {X(0x3FFE, 0x8000000000000000ull), X(0x3FFF, 0xC000000000000000ull)},  // 0.5 + 1 = 1.5
      {X(0x3FFC, 0x8000000000000000ull), X(0x3FFF, 0x9000000000000000ull)},  // 1/8
      {X(0xBFFD, 0xA000000000000000ull), X(0x3FFE, 0xB000000000000000ull)},  // -5/16
      {X(0x4010, 0x8000000000000000ull), X(0x4010, 0x8000400000000000ull)},  // 2^17
  };
  // Not a power of two, so the product has to be rounded too, and a kernel that rounded the
  // logarithm early would show it.
  const extended80_t y = X(0xC000, 0xD000000000000000ull);  // -3.25
  for (auto& c : cases) {
    fp_control_t a = control(), b = control();
    const extended80_t r = extended_fyl2xp1(c.x, y, a), expected = extended_fyl2x(c.sum, y, b);
    EXPECT_EQ(r.exp, expected.exp);
    EXPECT_EQ(r.fraction, expected.fraction);
    EXPECT_EQ(a.flags, b.flags);
  }
}

// Outside -1 to 1 the operand comes back as it was, so 2 gives 2 and not 3. Minus infinity gives
// exactly -1 without flags, and a signalling NaN is made quiet by setting bit 62.
TEST(X87Kernels, TwoToTheXMinusOne) {
  struct {
    extended80_t x, r;
    u32 flags;
  } cases[] = {
      {X(0xBFFF, 0x8000000000000000ull), X(0xBFFE, 0x8000000000000000ull), KV_FPE_INEXACT},
      {X(0x4000, 0x8000000000000000ull), X(0x4000, 0x8000000000000000ull), KV_FPE_INEXACT},
      {X(0xFFFF, 0x8000000000000000ull), X(0xBFFF, 0x8000000000000000ull), 0},
      {X(0x7FFF, 0x8000000000000001ull), X(0x7FFF, 0xC000000000000001ull), KV_FPE_INVALID},
      // sqrt(2) - 1 to 64 bits.
      {X(0x3FFE, 0x8000000000000000ull), X(0x3FFD, 0xD413CCCFE7799211ull), KV_FPE_INEXACT},
  };
  for (auto& c : cases) {
    fp_control_t ctl = control();
    const extended80_t r = extended_f2xm1(c.x, ctl);
    EXPECT_EQ(r.exp, c.r.exp);
    EXPECT_EQ(r.fraction, c.r.fraction);
    EXPECT_EQ(ctl.flags & 0x3F, c.flags);
  }
}

TEST(X87Kernels, SineCosineAndRange) {
  fp_control_t ctl = control();
  // 2^63 is the first magnitude out of range: the kernel answers -1, leaves the operand alone and
  // raises nothing.
  extended80_t big = X(0x403E, 0x8000000000000000ull);
  EXPECT_EQ(extended_sin(big, ctl), -1);
  EXPECT_EQ(big.exp, 0x403E);
  EXPECT_EQ(ctl.flags, 0u);
  extended80_t d = X(0, 0x1234);
  ctl = control();
  extended_cos(d, ctl);
  EXPECT_EQ(d.exp, 0x3FFF);
  EXPECT_EQ(ctl.flags & 0x3F, u32(KV_FPE_DENORMAL | KV_FPE_INEXACT));
  // The kernels work in place, so the cosine has overwritten d with 1.0. The sine of so small a
  // number is the number itself, which adds underflow.
  d = X(0, 0x1234);
  ctl = control();
  extended_sin(d, ctl);
  EXPECT_EQ(d.fraction, 0x1234u);
  EXPECT_EQ(ctl.flags & 0x3F, u32(KV_FPE_DENORMAL | KV_FPE_INEXACT | KV_FPE_UNDERFLOW));
}

// FPREM1 rounds the quotient to nearest, ties to even: 5/2 = 2.5 becomes 2 and 7/2 = 3.5 becomes
// 4. FPREM truncates, so 7/2 gives 3. Each remainder is 1 or -1, which is why one fraction fits
// all rows.
TEST(X87Kernels, PartialRemainderQuotients) {
  struct {
    bool nearest;
    u16 a_exp;
    u64 a;
    u16 r_exp;
    u64 quotient;
  } cases[] = {
      {true, 0x4001, 0xA000000000000000ull, 0x3FFF, 2},   // 5 rem1 2 = +1, q 2
      {true, 0x4001, 0xE000000000000000ull, 0xBFFF, 4},   // 7 rem1 2 = -1, q 4
      {false, 0x4001, 0xE000000000000000ull, 0x3FFF, 3},  // 7 rem 2 = +1, q 3
  };
  for (auto& c : cases) {
    fp_control_t ctl = control();
    extended80_t r;
    u64 q;
    const extended80_t two = X(0x4000, 0x8000000000000000ull);
    const int code = c.nearest ? extended_fprem1(X(c.a_exp, c.a), two, r, q, ctl)
                               : extended_fprem(X(c.a_exp, c.a), two, r, q, ctl);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(r.exp, c.r_exp);
    EXPECT_EQ(r.fraction, 0x8000000000000000ull);
    EXPECT_EQ(q, c.quotient);
  }
  fp_control_t ctl = control();
  extended80_t r;
  u64 q;
  // 2^100 by 3: the exponents differ by 99, too much for one step, so the answer 1 reports a
  // partial remainder.
  EXPECT_EQ(extended_fprem(X(0x4063, 0x8000000000000000ull), X(0x4000, 0xC000000000000000ull), r, q, ctl), 1);
}

TEST(X87Kernels, CoefficientTables) {
  // Entry 5 is 1/6! = 1/720 in quadruple precision, its last digit rounded up from 6 to 7. Entry 1
  // of the sine table is -1/6.
  EXPECT_EQ(exp_coefficients[5].hi, 0x3FF56C16C16C16C1ull);
  EXPECT_EQ(exp_coefficients[5].lo, 0x6C16C16C16C16C17ull);
  EXPECT_EQ(sin_coefficients[1].hi, 0xBFFC555555555555ull);
}

TEST(X87Frame, ReportingRules) {
  kv_init_page_write_stamps();
  test_board::make_cpus(1, true, true);
  kv_processor_c* cpu = test_board::cpus[0];
  x87_init(cpu->x87);
  cpu->x87.cwd = 0x037D;  // DE unmasked
  // An unmasked denormal operand stops the instruction before it computes, so the inexact flag is
  // dropped from both the answer and the status word.
  EXPECT_EQ(fpu_report_exceptions(cpu, KV_FPE_DENORMAL | KV_FPE_INEXACT, false), u32(KV_FPE_DENORMAL));
  EXPECT_EQ(cpu->x87.swd & 0x3F, KV_SW_DE);
  // Status flags are sticky, so each rule starts from a new x87_init.
  x87_init(cpu->x87);
  fpu_report_exceptions(cpu, KV_FPE_DIVZERO | KV_FPE_DENORMAL, false);
  EXPECT_EQ(cpu->x87.swd & 0x3F, KV_SW_ZE);
  // An unmasked overflow on a store: nothing written, C1 clear, PE only if already set.
  x87_init(cpu->x87);
  cpu->x87.cwd = 0x0377;
  EXPECT_NE(fpu_report_exceptions(cpu, KV_FPE_OVERFLOW | KV_FPE_INEXACT | KV_FPE_ROUNDED_UP, true), 0u);
  EXPECT_EQ(cpu->x87.swd & (KV_SW_C1 | KV_SW_PE), 0);
  x87_init(cpu->x87);
  cpu->x87.cwd = 0x0377;
  // With a register as destination the same overflow answers 0, as a result is still to be
  // written.
  EXPECT_EQ(fpu_report_exceptions(cpu, KV_FPE_OVERFLOW | KV_FPE_INEXACT, false), 0u);
  test_board::destroy_cpus();
}

}  // namespace
