// The VEX-encoded floating-point instructions of kelvodbg, 128 and 256 bits: arithmetic,
// horizontal forms, the 32-predicate compares, ROUND, VDPPS, VTESTPS/VTESTPD, the
// conversions and the half-precision conversions (F16C). VCOMISS and kin, VCVT(T)SS2SI
// and kin and VDPPD run the legacy handlers; the estimates are in cpu/sse_estimate.cc.
//
// Three-operand forms: dst (ModRM.reg), src1 (VEX.vvvv) the first operand, src2 (ModRM.rm
// or the temporary register) the second. Two-operand forms take src1 (ModRM.rm). The
// packed forms process VEX.L + 1 lanes and zero bits 128-255 for VEX.128; the scalar forms
// take element 0 of src2, copy the rest of bits 0-127 from src1 and zero bits 128-255.
#include "cpu/simd_fp.h"

#if KV_SUPPORT_VEX_XOP

using namespace kv_sse;

namespace {
template <typename T>
using R = fp_routines<T>;
}  // namespace

// ---- arithmetic
#define KV_AVX_FP_ARITH(OP, NAME_PS, NAME_SS, NAME_PD, NAME_SD)                     \
  KV_HANDLER(NAME_PS) { return avx_fp_packed(cpu, i, fp_packed<u32, R<u32>::OP>); } \
  KV_HANDLER(NAME_SS) { return avx_fp_scalar(cpu, i, fp_scalar<u32, R<u32>::OP>); } \
  KV_HANDLER(NAME_PD) { return avx_fp_packed(cpu, i, fp_packed<u64, R<u64>::OP>); } \
  KV_HANDLER(NAME_SD) { return avx_fp_scalar(cpu, i, fp_scalar<u64, R<u64>::OP>); }
KV_AVX_FP_ARITH(add, VADDPS_VpsHpsWps, VADDSS_VssHpsWss, VADDPD_VpdHpdWpd, VADDSD_VsdHpdWsd)
KV_AVX_FP_ARITH(sub, VSUBPS_VpsHpsWps, VSUBSS_VssHpsWss, VSUBPD_VpdHpdWpd, VSUBSD_VsdHpdWsd)
KV_AVX_FP_ARITH(mul, VMULPS_VpsHpsWps, VMULSS_VssHpsWss, VMULPD_VpdHpdWpd, VMULSD_VsdHpdWsd)
KV_AVX_FP_ARITH(div, VDIVPS_VpsHpsWps, VDIVSS_VssHpsWss, VDIVPD_VpdHpdWpd, VDIVSD_VsdHpdWsd)
KV_AVX_FP_ARITH(min, VMINPS_VpsHpsWps, VMINSS_VssHpsWss, VMINPD_VpdHpdWpd, VMINSD_VsdHpdWsd)
KV_AVX_FP_ARITH(max, VMAXPS_VpsHpsWps, VMAXSS_VssHpsWss, VMAXPD_VpdHpdWpd, VMAXSD_VsdHpdWsd)
#undef KV_AVX_FP_ARITH
KV_HANDLER(VSQRTPS_VpsWps) { return avx_fp_unary(cpu, i, fp_packed<u32, R<u32>::sqrt>); }
KV_HANDLER(VSQRTPD_VpdWpd) { return avx_fp_unary(cpu, i, fp_packed<u64, R<u64>::sqrt>); }
KV_HANDLER(VSQRTSS_VssHpsWss) { return avx_fp_scalar(cpu, i, fp_scalar<u32, R<u32>::sqrt>); }
KV_HANDLER(VSQRTSD_VsdHpdWsd) { return avx_fp_scalar(cpu, i, fp_scalar<u64, R<u64>::sqrt>); }

// ---- horizontal and alternating, lane by lane
KV_HANDLER(VHADDPS_VpsHpsWps) { return avx_fp_packed(cpu, i, fp_horizontal<u32, R<u32>::add>); }
KV_HANDLER(VHSUBPS_VpsHpsWps) { return avx_fp_packed(cpu, i, fp_horizontal<u32, R<u32>::sub>); }
KV_HANDLER(VHADDPD_VpdHpdWpd) { return avx_fp_packed(cpu, i, fp_horizontal<u64, R<u64>::add>); }
KV_HANDLER(VHSUBPD_VpdHpdWpd) { return avx_fp_packed(cpu, i, fp_horizontal<u64, R<u64>::sub>); }
KV_HANDLER(VADDSUBPS_VpsHpsWps) { return avx_fp_packed(cpu, i, fp_addsub<u32>); }
KV_HANDLER(VADDSUBPD_VpdHpdWpd) { return avx_fp_packed(cpu, i, fp_addsub<u64>); }

// ---- compares: the predicate is imm8 bits 4:0
KV_SIMD_FP_IMM(VCMPPS_VpsHpsWpsIb, avx_fp_packed,
               fp_compare<u32>(a, b, c, avx_cmp_single_table[imm & 0x1F], 4))
KV_SIMD_FP_IMM(VCMPPD_VpdHpdWpdIb, avx_fp_packed,
               fp_compare<u64>(a, b, c, avx_cmp_double_table[imm & 0x1F], 2))
KV_SIMD_FP_IMM(VCMPSS_VssHpsWssIb, avx_fp_scalar,
               fp_compare<u32>(a, b, c, avx_cmp_single_table[imm & 0x1F], 1))
KV_SIMD_FP_IMM(VCMPSD_VsdHpdWsdIb, avx_fp_scalar,
               fp_compare<u64>(a, b, c, avx_cmp_double_table[imm & 0x1F], 1))

// ---- rounding
KV_SIMD_FP_IMM(VROUNDPS_VpsWpsIb, avx_fp_unary, fp_round<u32>(a, b, c, imm, 4))
KV_SIMD_FP_IMM(VROUNDPD_VpdWpdIb, avx_fp_unary, fp_round<u64>(a, b, c, imm, 2))
KV_SIMD_FP_IMM(VROUNDSS_VssHpsWssIb, avx_fp_scalar, fp_round<u32>(a, b, c, imm, 1))
KV_SIMD_FP_IMM(VROUNDSD_VsdHpdWsdIb, avx_fp_scalar, fp_round<u64>(a, b, c, imm, 1))

// ---- dot product, each lane on its own with the same immediate
// The exceptions come step by step over both lanes: all products, then the first sums,
// then the last ones; a step after an unmasked flag adds nothing.
KV_HANDLER(VDPPS_VpsHpsWpsIb) {
  const unsigned imm = i->imm & 0xFF, lanes = i->vex_vl();
  const kv_ymm_t a = ymm_get(cpu, i->src1), b = ymm_get(cpu, i->src2);
  fp_control_t c = simd_fp_control(cpu);
  u32 p[2][4] = {}, t[2] = {}, u[2] = {}, s[2] = {};
  for (unsigned l = 0; l < lanes; l++)
    for (unsigned k = 0; k < 4; k++)
      if ((imm >> (4 + k)) & 1) p[l][k] = single_mul(a.lane[l].e<u32>(k), b.lane[l].e<u32>(k), c);
  if (!fp_unmasked_so_far(c))
    for (unsigned l = 0; l < lanes; l++) {
      t[l] = single_add(p[l][0], p[l][1], c);
      u[l] = single_add(p[l][2], p[l][3], c);
    }
  if (!fp_unmasked_so_far(c))
    for (unsigned l = 0; l < lanes; l++) s[l] = single_add(t[l], u[l], c);
  cpu->check_simd_fp_exceptions(c.flags);
  kv_ymm_t r{};
  for (unsigned l = 0; l < 2; l++)
    for (unsigned k = 0; k < 4; k++) r.lane[l].put<u32>(k, (imm >> k) & 1 ? s[l] : 0);
  ymm_put(cpu, i->dst, r, lanes);
  return KV_NEXT_INSTR(i);
}

// ---- sign tests: ZF when no element is negative in both, CF when none is negative in
// the source alone; no record, no MXCSR change
namespace {
template <typename T>
const kv_decoded_insn_t* sign_test(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  const kv_ymm_t x = ymm_get(cpu, i->dst), y = ymm_get(cpu, i->src1);
  constexpr T sign = T(1) << (8 * sizeof(T) - 1);
  T both = 0, src_only = 0;
  for (unsigned l = 0; l < i->vex_vl(); l++)
    for (unsigned k = 0; k < lanes<T>(); k++) {
      const T a = x.lane[l].e<T>(k), b = y.lane[l].e<T>(k);
      both |= a & b & sign;
      src_only |= ~a & b & sign;
    }
  cpu->put_status_flags((both ? 0u : u32(KV_EFLAGS_ZF)) | (src_only ? 0u : u32(KV_EFLAGS_CF)));
  return KV_NEXT_INSTR(i);
}
}  // namespace
KV_HANDLER(VTESTPS_VpsWps) { return sign_test<u32>(cpu, i); }
KV_HANDLER(VTESTPD_VpdWpd) { return sign_test<u64>(cpu, i); }

// ---- conversions within a lane
KV_HANDLER(VCVTDQ2PS_VpsWdq) {
  return avx_fp_unary(cpu, i, [](const kv_xmm_t&, const kv_xmm_t& s, fp_control_t& c) {
    kv_xmm_t r;
    for (unsigned k = 0; k < 4; k++) r.put<u32>(k, int32_to_single(s.e<s32>(k), c));
    return r;
  });
}
namespace {
template <s32 (*F)(u32, fp_control_t&)>
kv_xmm_t singles_to_int32(const kv_xmm_t&, const kv_xmm_t& s, fp_control_t& c) {
  kv_xmm_t r;
  for (unsigned k = 0; k < 4; k++) r.put<s32>(k, F(s.e<u32>(k), c));
  return r;
}

// Elements of a width-changing conversion: the source is bits 0 to 128 * lanes of src1
// seen as `n` elements of S, the result `n` elements of D from bit 0 of the destination,
// zero beyond. `Exact` conversions raise nothing and skip the merge.
template <typename S, typename D, typename F>
const kv_decoded_insn_t* convert_width(kv_processor_c* cpu, const kv_decoded_insn_t* i, unsigned n, F f) {
  const kv_vec_reg_t s = cpu->vmm[i->src1];
  fp_control_t c = simd_fp_control(cpu);
  kv_vec_reg_t r;
  std::memset(&r, 0, sizeof r);
  for (unsigned k = 0; k < n; k++) {
    S v;
    std::memcpy(&v, s.bytes + k * sizeof(S), sizeof(S));
    const D d = f(v, c);
    std::memcpy(r.bytes + k * sizeof(D), &d, sizeof(D));
  }
  cpu->check_simd_fp_exceptions(c.flags);
  cpu->vmm[i->dst] = r;
  return KV_NEXT_INSTR(i);
}
}  // namespace
KV_HANDLER(VCVTPS2DQ_VdqWps) { return avx_fp_unary(cpu, i, singles_to_int32<single_to_int32>); }
KV_HANDLER(VCVTTPS2DQ_VdqWps) { return avx_fp_unary(cpu, i, singles_to_int32<single_to_int32_trunc>); }

// ---- conversions that change the width: VEX.256 widens lane 0 of the source into both
// lanes, or narrows both lanes into lane 0
KV_HANDLER(V128_VCVTPS2PD_VpdWps) {
  return convert_width<u32, u64>(cpu, i, 2 * i->vex_vl(), single_to_double);
}
KV_HANDLER(V128_VCVTDQ2PD_VpdWq) {
  return convert_width<s32, u64>(cpu, i, 2 * i->vex_vl(),
                                 [](s32 v, fp_control_t&) { return int32_to_double(v); });
}
KV_HANDLER(VCVTPD2PS_VpsWpd) { return convert_width<u64, u32>(cpu, i, 2 * i->vex_vl(), double_to_single); }
KV_HANDLER(VCVTPD2DQ_VqWpd) { return convert_width<u64, s32>(cpu, i, 2 * i->vex_vl(), double_to_int32); }
KV_HANDLER(VCVTTPD2DQ_VqWpd) {
  return convert_width<u64, s32>(cpu, i, 2 * i->vex_vl(), double_to_int32_trunc);
}

// ---- scalar conversions
KV_HANDLER(VCVTSS2SD_VsdWss) {
  return avx_fp_scalar(cpu, i, [](kv_xmm_t a, const kv_xmm_t& b, fp_control_t& c) {
    a.put<u64>(0, single_to_double(b.e<u32>(0), c));
    return a;
  });
}
KV_HANDLER(VCVTSD2SS_VssWsd) {
  return avx_fp_scalar(cpu, i, [](kv_xmm_t a, const kv_xmm_t& b, fp_control_t& c) {
    a.put<u32>(0, double_to_single(b.e<u64>(0), c));
    return a;
  });
}
// The integer source is general register src2 (or the temporary one of a loader).
KV_HANDLER(VCVTSI2SS_VssEd) {
  const s32 v = s32(cpu->get_reg32(i->src2));
  return avx_fp_frame(cpu, i, i->src1, i->src1, 1, [v](kv_xmm_t a, const kv_xmm_t&, fp_control_t& c) {
    a.put<u32>(0, int32_to_single(v, c));
    return a;
  });
}
KV_HANDLER(VCVTSI2SS_VssEq) {
  const s64 v = s64(cpu->gen_reg[i->src2]);
  return avx_fp_frame(cpu, i, i->src1, i->src1, 1, [v](kv_xmm_t a, const kv_xmm_t&, fp_control_t& c) {
    a.put<u32>(0, int64_to_single(v, c));
    return a;
  });
}
KV_HANDLER(VCVTSI2SD_VsdEd) {
  const s32 v = s32(cpu->get_reg32(i->src2));
  return avx_fp_frame(cpu, i, i->src1, i->src1, 1, [v](kv_xmm_t a, const kv_xmm_t&, fp_control_t&) {
    a.put<u64>(0, int32_to_double(v));
    return a;
  });
}
KV_HANDLER(VCVTSI2SD_VsdEq) {
  const s64 v = s64(cpu->gen_reg[i->src2]);
  return avx_fp_frame(cpu, i, i->src1, i->src1, 1, [v](kv_xmm_t a, const kv_xmm_t&, fp_control_t& c) {
    a.put<u64>(0, int64_to_double(v, c));
    return a;
  });
}

// ---- half precision (F16C)

// MXCSR.DAZ does not apply to half-precision sources, and a half denormal never reports
// the denormal flag.
KV_HANDLER(V128_VCVTPH2PS_VpsWps) {
  const kv_vec_reg_t s = cpu->vmm[i->src1];
  fp_control_t c = simd_fp_control(cpu);
  c.denormals_are_zero = 0;
  kv_vec_reg_t r;
  std::memset(&r, 0, sizeof r);
  for (unsigned k = 0; k < 4 * i->vex_vl(); k++) r.dwords[k] = half_to_single(s.words[k], c);
  c.flags &= ~KV_FPE_DENORMAL;
  cpu->check_simd_fp_exceptions(c.flags);
  cpu->vmm[i->dst] = r;
  return KV_NEXT_INSTR(i);
}

// Both slots: dst is ModRM.rm (register form), src1 the source. MXCSR.FZ does not apply;
// imm8 bit 2 clear puts bits 1:0 in place of MXCSR.RC. The merge comes before any write.
KV_HANDLER(VCVTPS2PH_WpsVpsIb) {
  const kv_vec_reg_t s = cpu->vmm[i->src1];
  const unsigned imm = i->imm & 0xFF, n = 4 * i->vex_vl();
  fp_control_t c = simd_fp_control(cpu);
  c.flush_to_zero = 0;
  if (!(imm & 4)) c.rounding = imm & 3;
  u16 h[8] = {};
  for (unsigned k = 0; k < n; k++) h[k] = single_to_half(s.dwords[k], c);
  cpu->check_simd_fp_exceptions(c.flags);
  if (i->is_register_form()) {
    kv_vec_reg_t r;
    std::memset(&r, 0, sizeof r);
    std::memcpy(r.bytes, h, 2 * n);
    cpu->vmm[i->dst] = r;
    return KV_NEXT_INSTR(i);
  }
  const kv_address_t ea = kv_effective_address(cpu, i);
  if (n == 4) {
    u64 v;
    std::memcpy(&v, h, 8);
    x87_write<u64>(cpu, i->seg, ea, v);
  } else {
    simd_write_xmm(cpu, i->seg, ea, h, false);
  }
  return KV_NEXT_INSTR(i);
}

#endif  // KV_SUPPORT_VEX_XOP
