// Fused multiply-add of kelvodbg: the three-operand VEX forms (FMA3, orders 132, 213 and
// 231) and the four-operand forms (FMA4, the fourth register in imm8 bits 7-4).
//
// The decoder places the operands of every form into the same three slots: src1 and src2
// are the factors, src3 the addend. So one handler serves all operand orders of one
// operation, and the packed FMA4 opcodes share it too. Each element is rounded once, by
// the software floating point's fused operation, under MXCSR; the flags of all elements
// accumulate in one record and an unmasked one leaves the destination as it was.
#include "cpu/simd_fp.h"

#if KV_SUPPORT_VEX_XOP

using namespace kv_sse;

namespace {

inline u32 fused(u32 a, u32 b, u32 c, u32 negate, fp_control_t& ctl) {
  return single_fused_muladd(a, b, c, negate, ctl);
}
inline u64 fused(u64 a, u64 b, u64 c, u32 negate, fp_control_t& ctl) {
  return double_fused_muladd(a, b, c, negate, ctl);
}

constexpr u32 kSub = KV_FMA_NEGATE_ADDEND, kNeg = KV_FMA_NEGATE_PRODUCT;

// Every element of VEX.L + 1 lanes; even elements take the negation bits `Even`, odd ones
// `Odd` (they differ only for the alternating forms).
template <typename T, u32 Even, u32 Odd>
const kv_decoded_insn_t* fma_packed(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  const kv_ymm_t a = ymm_get(cpu, i->src1), b = ymm_get(cpu, i->src2), c = ymm_get(cpu, i->src3);
  const unsigned vl = i->vex_vl();
  fp_control_t ctl = simd_fp_control(cpu);
  kv_ymm_t r{};
  for (unsigned l = 0; l < vl; l++)
    for (unsigned k = 0; k < lanes<T>(); k++)
      r.lane[l].put<T>(
          k, fused(a.lane[l].e<T>(k), b.lane[l].e<T>(k), c.lane[l].e<T>(k), (k & 1) ? Odd : Even, ctl));
  cpu->check_simd_fp_exceptions(ctl.flags);
  ymm_put(cpu, i->dst, r, vl);
  return KV_NEXT_INSTR(i);
}

// Element 0 only. The three-operand forms keep the rest of the destination's bits 0-127;
// the four-operand forms (`Clear`) keep nothing. Bits 128-255 become zero in both.
template <typename T, u32 Negate, bool Clear>
const kv_decoded_insn_t* fma_scalar(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  const T a = xmm_get(cpu, i->src1).e<T>(0), b = xmm_get(cpu, i->src2).e<T>(0),
          c = xmm_get(cpu, i->src3).e<T>(0);
  fp_control_t ctl = simd_fp_control(cpu);
  const T v = fused(a, b, c, Negate, ctl);
  cpu->check_simd_fp_exceptions(ctl.flags);
  kv_ymm_t r{};
  r.lane[0] = Clear ? kv_xmm_t::zero() : xmm_get(cpu, i->dst);
  r.lane[0].put<T>(0, v);
  ymm_put(cpu, i->dst, r, 1);
  return KV_NEXT_INSTR(i);
}

}  // namespace

// ---- packed, all operand orders and FMA4
KV_HANDLER(VFMADD132PS_VpsHpsWps) { return fma_packed<u32, 0, 0>(cpu, i); }
KV_HANDLER(VFMADD132PD_VpdHpdWpd) { return fma_packed<u64, 0, 0>(cpu, i); }
KV_HANDLER(VFMSUB132PS_VpsHpsWps) { return fma_packed<u32, kSub, kSub>(cpu, i); }
KV_HANDLER(VFMSUB132PD_VpdHpdWpd) { return fma_packed<u64, kSub, kSub>(cpu, i); }
KV_HANDLER(VFNMADD132PS_VpsHpsWps) { return fma_packed<u32, kNeg, kNeg>(cpu, i); }
KV_HANDLER(VFNMADD132PD_VpdHpdWpd) { return fma_packed<u64, kNeg, kNeg>(cpu, i); }
KV_HANDLER(VFNMSUB132PS_VpsHpsWps) { return fma_packed<u32, kNeg | kSub, kNeg | kSub>(cpu, i); }
KV_HANDLER(VFNMSUB132PD_VpdHpdWpd) { return fma_packed<u64, kNeg | kSub, kNeg | kSub>(cpu, i); }
KV_HANDLER(VFMADDSUB132PS_VpsHpsWps) { return fma_packed<u32, kSub, 0>(cpu, i); }
KV_HANDLER(VFMADDSUB132PD_VpdHpdWpd) { return fma_packed<u64, kSub, 0>(cpu, i); }
KV_HANDLER(VFMSUBADD132PS_VpsHpsWps) { return fma_packed<u32, 0, kSub>(cpu, i); }
KV_HANDLER(VFMSUBADD132PD_VpdHpdWpd) { return fma_packed<u64, 0, kSub>(cpu, i); }

// ---- scalar, three operands
KV_HANDLER(VFMADD132SS_VpsHssWss) { return fma_scalar<u32, 0, false>(cpu, i); }
KV_HANDLER(VFMADD132SD_VpdHsdWsd) { return fma_scalar<u64, 0, false>(cpu, i); }
KV_HANDLER(VFMSUB132SS_VpsHssWss) { return fma_scalar<u32, kSub, false>(cpu, i); }
KV_HANDLER(VFMSUB132SD_VpdHsdWsd) { return fma_scalar<u64, kSub, false>(cpu, i); }
KV_HANDLER(VFNMADD132SS_VpsHssWss) { return fma_scalar<u32, kNeg, false>(cpu, i); }
KV_HANDLER(VFNMADD132SD_VpdHsdWsd) { return fma_scalar<u64, kNeg, false>(cpu, i); }
KV_HANDLER(VFNMSUB132SS_VpsHssWss) { return fma_scalar<u32, kNeg | kSub, false>(cpu, i); }
KV_HANDLER(VFNMSUB132SD_VpdHsdWsd) { return fma_scalar<u64, kNeg | kSub, false>(cpu, i); }

// ---- scalar, four operands
KV_HANDLER(VFMADDSS_VssHssWssVIb) { return fma_scalar<u32, 0, true>(cpu, i); }
KV_HANDLER(VFMADDSD_VsdHsdWsdVIb) { return fma_scalar<u64, 0, true>(cpu, i); }
KV_HANDLER(VFMSUBSS_VssHssWssVIb) { return fma_scalar<u32, kSub, true>(cpu, i); }
KV_HANDLER(VFMSUBSD_VsdHsdWsdVIb) { return fma_scalar<u64, kSub, true>(cpu, i); }
KV_HANDLER(VFNMADDSS_VssHssWssVIb) { return fma_scalar<u32, kNeg, true>(cpu, i); }
KV_HANDLER(VFNMADDSD_VsdHsdWsdVIb) { return fma_scalar<u64, kNeg, true>(cpu, i); }
KV_HANDLER(VFNMSUBSS_VssHssWssVIb) { return fma_scalar<u32, kNeg | kSub, true>(cpu, i); }
KV_HANDLER(VFNMSUBSD_VsdHsdWsdVIb) { return fma_scalar<u64, kNeg | kSub, true>(cpu, i); }

#endif
