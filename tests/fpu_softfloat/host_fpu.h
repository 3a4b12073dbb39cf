// The host CPU as the oracle of the software floating point: each call runs one
// instruction through inline assembly (so the compiler can neither fold nor reorder it)
// under a given MXCSR or x87 control word and reports the result and the flags.
//
// An unmasked SSE exception traps on the host; the SIGFPE handler captures MXCSR from the
// signal context and the call reports `trapped`. x87 exceptions are deferred, so the x87
// calls read the status word and the register stack with non-waiting instructions and
// never trap.
#pragma once

#include "fpu/softfloat.h"

namespace kv_host {

struct sse_result {
  u64 value;
  u32 mxcsr;
  bool trapped;
};

// Scalar SSE/AVX operations on the low element.
enum class sse_op {
  add_ss,
  sub_ss,
  mul_ss,
  div_ss,
  sqrt_ss,
  min_ss,
  max_ss,
  add_sd,
  sub_sd,
  mul_sd,
  div_sd,
  sqrt_sd,
  min_sd,
  max_sd,
  comi_ss,
  ucomi_ss,
  comi_sd,
  ucomi_sd,  // value: the KV_REL_ code as EFLAGS give it
  cvt_ss2sd,
  cvt_sd2ss,
  cvt_ss2si32,
  cvt_ss2si64,
  cvtt_ss2si32,
  cvtt_ss2si64,
  cvt_sd2si32,
  cvt_sd2si64,
  cvtt_sd2si32,
  cvtt_sd2si64,
  cvt_si32_2ss,
  cvt_si64_2ss,
  cvt_si32_2sd,
  cvt_si64_2sd,
  round_ss,
  round_sd,  // by MXCSR.RC, precision exception reported
  cvt_ph2ps,
  cvt_ps2ph,  // by MXCSR.RC
  fmadd_ss,
  fmsub_ss,
  fnmadd_ss,
  fnmsub_ss,
  fmadd_sd,
  fmsub_sd,
  fnmadd_sd,
  fnmsub_sd,
};

sse_result host_sse(sse_op op, u64 a, u64 b, u64 c, u32 mxcsr);
// VCMPSS / VCMPSD with immediate 0-31; value 1 when the predicate holds.
sse_result host_cmp_ss(int imm, u32 a, u32 b, u32 mxcsr);
sse_result host_cmp_sd(int imm, u64 a, u64 b, u32 mxcsr);

struct x87_result {
  extended80_t st0, st1;
  u64 mem;  // memory destination of the stores (pre-filled with a sentinel)
  u16 sw;   // status word after the instruction
};

enum class x87_op {
  add,
  sub,
  mul,
  div,
  sqrt,
  scale,
  xtract,
  rndint,
  com,
  ucom,
  ld_m32,
  ld_m64,  // the loaded value is the low bits of `mem_in`
  add_m32,
  mul_m64,  // ST(0) op memory operand `mem_in`
  st_m32,
  st_m64,
  ist_m16,
  ist_m32,
  ist_m64,
  istt_m16,
  istt_m32,
  istt_m64,
};

inline constexpr u64 kMemSentinel = 0x5A5A5A5A5A5A5A5Aull;

x87_result host_x87(x87_op op, extended80_t a, extended80_t b, u64 mem_in, u16 cw);

// Quad oracle through the compiler's __float128 (rounds to nearest); `flags` receives
// the KV_FPE_ bits the host library raised.
enum class quad_op { add, sub, mul, div };
quad128_t host_quad(quad_op op, quad128_t a, quad128_t b, u32& flags);
// long double <-> __float128 at the rounding mode `rounding`.
quad128_t host_extended_to_quad(extended80_t a, u32& flags);
extended80_t host_quad_to_extended(quad128_t a, u32 rounding, u32& flags);

}  // namespace kv_host
