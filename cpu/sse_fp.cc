// The legacy SSE to SSE4.1 floating-point arithmetic on XMM registers: ADD, SUB, MUL, DIV,
// SQRT, MIN, MAX (packed and scalar), the horizontal and alternating forms, the compares
// with a predicate and into EFLAGS, ROUND and the dot products. The conversions are in
// cpu/sse_fp_convert.cc, the estimates in cpu/sse_estimate.cc.
//
// Two-operand forms: dst (ModRM.reg) is the destination and the first operand, src1
// (ModRM.rm, or the temporary register after a loader) the second. Every element goes
// through the software floating point (cpu/simd_fp.h has the frame).
#include "cpu/simd_fp.h"

using namespace kv_sse;

namespace {

template <typename T>
using R = fp_routines<T>;

#define KV_SSE_FP(NAME, LANE) \
  KV_HANDLER(NAME) { return sse_fp_frame(cpu, i, LANE); }

}  // namespace

// ---- arithmetic; MIN and MAX pass the destination element first
#define KV_SSE_FP_ARITH(OP, NAME_PS, NAME_SS, NAME_PD, NAME_SD) \
  KV_SSE_FP(NAME_PS, (fp_packed<u32, R<u32>::OP>))              \
  KV_SSE_FP(NAME_SS, (fp_scalar<u32, R<u32>::OP>))              \
  KV_SSE_FP(NAME_PD, (fp_packed<u64, R<u64>::OP>))              \
  KV_SSE_FP(NAME_SD, (fp_scalar<u64, R<u64>::OP>))
KV_SSE_FP_ARITH(add, ADDPS_VpsWps, ADDSS_VssWss, ADDPD_VpdWpd, ADDSD_VsdWsd)
KV_SSE_FP_ARITH(sub, SUBPS_VpsWps, SUBSS_VssWss, SUBPD_VpdWpd, SUBSD_VsdWsd)
KV_SSE_FP_ARITH(mul, MULPS_VpsWps, MULSS_VssWss, MULPD_VpdWpd, MULSD_VsdWsd)
KV_SSE_FP_ARITH(div, DIVPS_VpsWps, DIVSS_VssWss, DIVPD_VpdWpd, DIVSD_VsdWsd)
KV_SSE_FP_ARITH(min, MINPS_VpsWps, MINSS_VssWss, MINPD_VpdWpd, MINSD_VsdWsd)
KV_SSE_FP_ARITH(max, MAXPS_VpsWps, MAXSS_VssWss, MAXPD_VpdWpd, MAXSD_VsdWsd)
KV_SSE_FP_ARITH(sqrt, SQRTPS_VpsWps, SQRTSS_VssWss, SQRTPD_VpdWpd, SQRTSD_VsdWsd)
#undef KV_SSE_FP_ARITH

// ---- horizontal and alternating
KV_SSE_FP(HADDPS_VpsWps, (fp_horizontal<u32, R<u32>::add>))
KV_SSE_FP(HSUBPS_VpsWps, (fp_horizontal<u32, R<u32>::sub>))
KV_SSE_FP(HADDPD_VpdWpd, (fp_horizontal<u64, R<u64>::add>))
KV_SSE_FP(HSUBPD_VpdWpd, (fp_horizontal<u64, R<u64>::sub>))
KV_SSE_FP(ADDSUBPS_VpsWps, fp_addsub<u32>)
KV_SSE_FP(ADDSUBPD_VpdWpd, fp_addsub<u64>)

// ---- compares with a predicate: imm8 bits 3-7 are ignored
KV_SIMD_FP_IMM(CMPPS_VpsWpsIb, sse_fp_frame, fp_compare<u32>(a, b, c, sse_cmp_single_table[imm & 7], 4))
KV_SIMD_FP_IMM(CMPSS_VssWssIb, sse_fp_frame, fp_compare<u32>(a, b, c, sse_cmp_single_table[imm & 7], 1))
KV_SIMD_FP_IMM(CMPPD_VpdWpdIb, sse_fp_frame, fp_compare<u64>(a, b, c, sse_cmp_double_table[imm & 7], 2))
KV_SIMD_FP_IMM(CMPSD_VsdWsdIb, sse_fp_frame, fp_compare<u64>(a, b, c, sse_cmp_double_table[imm & 7], 1))

// ---- compares into EFLAGS (also the VEX forms: they write no vector register)
namespace {
template <typename T, bool Quiet>
const kv_decoded_insn_t* compare_to_eflags(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  const T a = xmm_get(cpu, i->dst).e<T>(0), b = xmm_get(cpu, i->src1).e<T>(0);
  fp_control_t c = simd_fp_control(cpu);
  const int rel = Quiet ? R<T>::compare_quiet(a, b, c) : R<T>::compare(a, b, c);
  cpu->check_simd_fp_exceptions(c.flags);
  write_eflags(cpu, rel);
  return KV_NEXT_INSTR(i);
}
}  // namespace

KV_HANDLER(UCOMISS_VssWss) { return compare_to_eflags<u32, true>(cpu, i); }
KV_HANDLER(COMISS_VpsWps) { return compare_to_eflags<u32, false>(cpu, i); }
KV_HANDLER(UCOMISD_VsdWsd) { return compare_to_eflags<u64, true>(cpu, i); }
KV_HANDLER(COMISD_VpdWpd) { return compare_to_eflags<u64, false>(cpu, i); }

// ---- rounding to an integral value
KV_SIMD_FP_IMM(ROUNDPS_VpsWpsIb, sse_fp_frame, fp_round<u32>(a, b, c, imm, 4))
KV_SIMD_FP_IMM(ROUNDPD_VpdWpdIb, sse_fp_frame, fp_round<u64>(a, b, c, imm, 2))
KV_SIMD_FP_IMM(ROUNDSS_VssWssIb, sse_fp_frame, fp_round<u32>(a, b, c, imm, 1))
KV_SIMD_FP_IMM(ROUNDSD_VsdWsdIb, sse_fp_frame, fp_round<u64>(a, b, c, imm, 1))

// ---- dot products
KV_SIMD_FP_IMM(DPPS_VpsWpsIb, sse_fp_frame, fp_dpps(a, b, c, imm))

// Decoded with src1 = the first operand and src2 = the second, so that VDPPD (src1 =
// VEX.vvvv) shares it; the VEX.128 form zeroes the upper lane.
KV_HANDLER(DPPD_VpdWpdIb) {
  const unsigned imm = i->imm & 0xFF;
  const kv_xmm_t a = xmm_get(cpu, i->src1), b = xmm_get(cpu, i->src2);
  fp_control_t c = simd_fp_control(cpu);
  const u64 p0 = (imm & 0x10) ? double_mul(a.q(0), b.q(0), c) : 0;
  const u64 p1 = (imm & 0x20) ? double_mul(a.q(1), b.q(1), c) : 0;
  const u64 s = fp_unmasked_so_far(c) ? 0 : double_add(p0, p1, c);
  cpu->check_simd_fp_exceptions(c.flags);
  xmm_put(cpu, i->dst, kv_xmm_t::of((imm & 1) ? s : 0, (imm & 2) ? s : 0));
#if KV_SUPPORT_VEX_XOP
  if (i->vex_vl() == 1) std::memset(cpu->vmm[i->dst].bytes + 16, 0, 16);
#endif
  return KV_NEXT_INSTR(i);
}
