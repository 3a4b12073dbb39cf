// The transcendental kernels and partial remainders of the x87 (fpu/x87_kernels.cc).
// Pure functions of their operands and the record, like the rest of the software
// floating point; the handlers set the record's precision to 80 bits where it applies.
#pragma once

#include "fpu/softfloat.h"

// Terms of each power series (the lengths of the coefficient tables below).
constexpr unsigned kExpTerms = 20, kLogTerms = 14, kTrigTerms = 11, kAtanTerms = 20;

extern const quad128_t exp_coefficients[kExpTerms];
extern const quad128_t log_coefficients[kLogTerms];
extern const quad128_t sin_coefficients[kTrigTerms];
extern const quad128_t cos_coefficients[kTrigTerms];
extern const quad128_t atan_coefficients[kAtanTerms];

quad128_t eval_poly(quad128_t t, const quad128_t* c, unsigned n, fp_control_t& ctl);
quad128_t eval_even_poly(quad128_t t, const quad128_t* c, unsigned n, fp_control_t& ctl);
quad128_t eval_odd_poly(quad128_t t, const quad128_t* c, unsigned n, fp_control_t& ctl);

extended80_t extended_f2xm1(extended80_t x, fp_control_t& ctl);
extended80_t extended_fyl2x(extended80_t x, extended80_t y, fp_control_t& ctl);
extended80_t extended_fyl2xp1(extended80_t x, extended80_t y, fp_control_t& ctl);
// 0, or -1 when |x| is 2^63 or more (nothing written). Either output may be null.
int extended_sincos(extended80_t x, extended80_t* sin_out, extended80_t* cos_out, fp_control_t& ctl);
int extended_sin(extended80_t& x, fp_control_t& ctl);
int extended_cos(extended80_t& x, fp_control_t& ctl);
int extended_tan(extended80_t& x, fp_control_t& ctl);
extended80_t extended_fpatan(extended80_t x, extended80_t y, fp_control_t& ctl);
// 0 complete, 1 incomplete (partial remainder), -1 special result (rem holds a NaN).
int extended_fprem(extended80_t a, extended80_t b, extended80_t& rem, u64& quotient, fp_control_t& ctl);
int extended_fprem1(extended80_t a, extended80_t b, extended80_t& rem, u64& quotient, fp_control_t& ctl);

// x = n pi/2 + z for an exponent difference d in [-1, 62]: returns n mod 4 (of the
// magnitude), replaces sig:cont by |z| x 2^127 and toggles sign when z changed sign.
unsigned reduce_trig_argument(int d, u64& sig, u64& cont, unsigned& sign);
// floor(dividend x 2^n / divisor) for a divisor with bit 63 set; dividend becomes the
// remainder (high: its bits above 64, always 0 here).
u64 remainder_quotient_step(u64 divisor, int n, u64& dividend, u64& high);
