// The frame that every SSE and AVX floating-point handler shares.
//
// An operation is written once as a lane function: it maps two 128-bit lanes (the first
// and the second operand) to the result lane, passing each element through the software
// floating point with the instruction's one record, so the flags of all elements
// accumulate. The legacy frame applies it to (dst, src1) and writes bits 0-127; the VEX
// frame applies it to (src1, src2) for every lane of the vector length and writes all 256
// bits, the upper lane zero for VEX.128. Both merge the flags into MXCSR first and write
// nothing when that raises the SIMD floating-point exception: a faulting instruction
// leaves its destination as it was.
#pragma once

#include "cpu/avx_ops.h"
#include "cpu/sse_ops.h"
#include "fpu/softfloat.h"

// The instruction's record from MXCSR.
inline fp_control_t simd_fp_control(const kv_processor_c* cpu) {
  fp_control_t c;
  mxcsr_to_fp_control(c, cpu->mxcsr);
  c.precision = 0;
  return c;
}

namespace kv_sse {

// The element routines under one name per precision, for the templates below.
template <typename T>
struct fp_routines;
template <>
struct fp_routines<u32> {
  static u32 add(u32 a, u32 b, fp_control_t& c) { return single_add(a, b, c); }
  static u32 sub(u32 a, u32 b, fp_control_t& c) { return single_sub(a, b, c); }
  static u32 mul(u32 a, u32 b, fp_control_t& c) { return single_mul(a, b, c); }
  static u32 div(u32 a, u32 b, fp_control_t& c) { return single_div(a, b, c); }
  static u32 min(u32 a, u32 b, fp_control_t& c) { return single_min(a, b, c); }
  static u32 max(u32 a, u32 b, fp_control_t& c) { return single_max(a, b, c); }
  static u32 sqrt(u32, u32 b, fp_control_t& c) { return single_sqrt(b, c); }
  static u32 round(u32 a, fp_control_t& c) { return single_round_integral(a, c); }
  static int compare(u32 a, u32 b, fp_control_t& c) { return single_compare(a, b, c); }
  static int compare_quiet(u32 a, u32 b, fp_control_t& c) { return single_compare_quiet(a, b, c); }
};
template <>
struct fp_routines<u64> {
  static u64 add(u64 a, u64 b, fp_control_t& c) { return double_add(a, b, c); }
  static u64 sub(u64 a, u64 b, fp_control_t& c) { return double_sub(a, b, c); }
  static u64 mul(u64 a, u64 b, fp_control_t& c) { return double_mul(a, b, c); }
  static u64 div(u64 a, u64 b, fp_control_t& c) { return double_div(a, b, c); }
  static u64 min(u64 a, u64 b, fp_control_t& c) { return double_min(a, b, c); }
  static u64 max(u64 a, u64 b, fp_control_t& c) { return double_max(a, b, c); }
  static u64 sqrt(u64, u64 b, fp_control_t& c) { return double_sqrt(b, c); }
  static u64 round(u64 a, fp_control_t& c) { return double_round_integral(a, c); }
  static int compare(u64 a, u64 b, fp_control_t& c) { return double_compare(a, b, c); }
  static int compare_quiet(u64 a, u64 b, fp_control_t& c) { return double_compare_quiet(a, b, c); }
};

// ---- lane functions

// Every element: op(a_k, b_k).
template <typename T, T (*Op)(T, T, fp_control_t&)>
inline kv_xmm_t fp_packed(const kv_xmm_t& a, const kv_xmm_t& b, fp_control_t& c) {
  kv_xmm_t r;
  for (unsigned k = 0; k < lanes<T>(); k++) r.put<T>(k, Op(a.e<T>(k), b.e<T>(k), c));
  return r;
}

// Element 0 := op(a_0, b_0); the rest of the lane is a's.
template <typename T, T (*Op)(T, T, fp_control_t&)>
inline kv_xmm_t fp_scalar(const kv_xmm_t& a, const kv_xmm_t& b, fp_control_t& c) {
  kv_xmm_t r = a;
  r.put<T>(0, Op(a.e<T>(0), b.e<T>(0), c));
  return r;
}

// HADD/HSUB: pairs of a, then pairs of b, in that computing order.
template <typename T, T (*Op)(T, T, fp_control_t&)>
inline kv_xmm_t fp_horizontal(const kv_xmm_t& a, const kv_xmm_t& b, fp_control_t& c) {
  kv_xmm_t r;
  constexpr unsigned half = lanes<T>() / 2;
  for (unsigned k = 0; k < half; k++) r.put<T>(k, Op(a.e<T>(2 * k), a.e<T>(2 * k + 1), c));
  for (unsigned k = 0; k < half; k++) r.put<T>(half + k, Op(b.e<T>(2 * k), b.e<T>(2 * k + 1), c));
  return r;
}

// ADDSUB: even elements subtract, odd ones add.
template <typename T>
inline kv_xmm_t fp_addsub(const kv_xmm_t& a, const kv_xmm_t& b, fp_control_t& c) {
  kv_xmm_t r;
  for (unsigned k = 0; k < lanes<T>(); k++)
    r.put<T>(k, (k & 1) ? fp_routines<T>::add(a.e<T>(k), b.e<T>(k), c)
                        : fp_routines<T>::sub(a.e<T>(k), b.e<T>(k), c));
  return r;
}

// All ones where the predicate holds; `count` elements (all of the lane, or 1 for the
// scalar forms, whose other elements stay a's).
template <typename T, typename P>
inline kv_xmm_t fp_compare(const kv_xmm_t& a, const kv_xmm_t& b, fp_control_t& c, P pred, unsigned count) {
  kv_xmm_t r = a;
  for (unsigned k = 0; k < count; k++) r.put<T>(k, pred(a.e<T>(k), b.e<T>(k), c) ? T(~T(0)) : T(0));
  return r;
}

// ROUND*: imm8 bit 2 clear replaces the rounding by bits 1:0; bit 3 keeps the inexact
// flag out of MXCSR. `count` as for the compares; the source is b.
template <typename T>
inline kv_xmm_t fp_round(const kv_xmm_t& a, const kv_xmm_t& b, fp_control_t& c, unsigned imm,
                         unsigned count) {
  fp_control_t rc = c;
  rc.flags = 0;
  if (!(imm & 4)) rc.rounding = imm & 3;
  kv_xmm_t r = a;
  for (unsigned k = 0; k < count; k++) r.put<T>(k, fp_routines<T>::round(b.e<T>(k), rc));
  if (imm & 8) rc.flags &= ~KV_FPE_INEXACT;
  c.flags |= rc.flags;
  return r;
}

// An unmasked flag so far: the processor reports the dot products' exceptions step by
// step (the products, then each level of sums), so a later step adds no flags.
inline bool fp_unmasked_so_far(const fp_control_t& c) { return c.flags & ~c.masks & 0x3F; }

// DPPS on one lane: products only where imm bit 4+i is set, three sums always.
inline kv_xmm_t fp_dpps(const kv_xmm_t& a, const kv_xmm_t& b, fp_control_t& c, unsigned imm) {
  kv_xmm_t r = kv_xmm_t::zero();
  u32 p[4];
  for (unsigned k = 0; k < 4; k++) p[k] = (imm >> (4 + k)) & 1 ? single_mul(a.e<u32>(k), b.e<u32>(k), c) : 0;
  if (fp_unmasked_so_far(c)) return r;
  const u32 t = single_add(p[0], p[1], c), u = single_add(p[2], p[3], c);
  if (fp_unmasked_so_far(c)) return r;
  const u32 s = single_add(t, u, c);
  for (unsigned k = 0; k < 4; k++) r.put<u32>(k, (imm >> k) & 1 ? s : 0);
  return r;
}

}  // namespace kv_sse

// ---- frames

// A handler whose lane function reads imm8: EXPR computes the lane from a, b, c and imm.
#define KV_SIMD_FP_IMM(NAME, FRAME, EXPR)                                                                \
  KV_HANDLER(NAME) {                                                                                     \
    const unsigned imm = i->imm & 0xFF;                                                                  \
    return FRAME(cpu, i, [imm](const kv_xmm_t& a, const kv_xmm_t& b, fp_control_t& c) { return EXPR; }); \
  }

// Legacy: dst := lane(dst, src1); bits 128-255 untouched.
template <typename L>
inline const kv_decoded_insn_t* sse_fp_frame(kv_processor_c* cpu, const kv_decoded_insn_t* i, L lane) {
  const kv_xmm_t a = xmm_get(cpu, i->dst), b = xmm_get(cpu, i->src1);
  fp_control_t c = simd_fp_control(cpu);
  const kv_xmm_t r = lane(a, b, c);
  cpu->check_simd_fp_exceptions(c.flags);
  xmm_put(cpu, i->dst, r);
  return KV_NEXT_INSTR(i);
}

#if KV_SUPPORT_VEX_XOP
// VEX: dst := lane(a, b) per lane of `lanes` (1 or 2), computed whole before the merge.
template <typename L>
inline const kv_decoded_insn_t* avx_fp_frame(kv_processor_c* cpu, const kv_decoded_insn_t* i, unsigned a_reg,
                                             unsigned b_reg, unsigned lanes, L lane) {
  const kv_ymm_t a = ymm_get(cpu, a_reg), b = ymm_get(cpu, b_reg);
  fp_control_t c = simd_fp_control(cpu);
  kv_ymm_t r{};
  r.lane[1] = kv_xmm_t::zero();
  for (unsigned l = 0; l < lanes; l++) r.lane[l] = lane(a.lane[l], b.lane[l], c);
  cpu->check_simd_fp_exceptions(c.flags);
  ymm_put(cpu, i->dst, r, lanes);
  return KV_NEXT_INSTR(i);
}
// The three-operand packed forms (src1, src2 over VEX.L's lanes) and the scalar forms
// (lane 0 only, whatever VEX.L says).
template <typename L>
inline const kv_decoded_insn_t* avx_fp_packed(kv_processor_c* cpu, const kv_decoded_insn_t* i, L lane) {
  return avx_fp_frame(cpu, i, i->src1, i->src2, i->vex_vl(), lane);
}
template <typename L>
inline const kv_decoded_insn_t* avx_fp_scalar(kv_processor_c* cpu, const kv_decoded_insn_t* i, L lane) {
  return avx_fp_frame(cpu, i, i->src1, i->src2, 1, lane);
}
// The two-operand packed forms: the one source is src1.
template <typename L>
inline const kv_decoded_insn_t* avx_fp_unary(kv_processor_c* cpu, const kv_decoded_insn_t* i, L lane) {
  return avx_fp_frame(cpu, i, i->src1, i->src1, i->vex_vl(), lane);
}
#endif

// The estimates (cpu/sse_estimate.cc): table lookups that neither read nor write MXCSR.
extern const u16 (&rcp_estimate_table)[2048];
extern const u16 (&rsqrt_estimate_table_odd)[1024];
extern const u16 (&rsqrt_estimate_table_even)[1024];
u32 single_rcp_estimate(u32 x);
u32 single_rsqrt_estimate(u32 x);
