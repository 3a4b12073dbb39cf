// The floating-point members of XOP (kelvodbg): VFRCZ, the fractional part of every
// element under MXCSR, and the two-source permutes VPERMIL2PS and VPERMIL2PD, which pick
// elements within each 128-bit lane and may zero them.
#include "cpu/simd_fp.h"

#if KV_SUPPORT_VEX_XOP

using namespace kv_sse;

namespace {

inline u32 fraction(u32 v, fp_control_t& c) { return single_fraction_part(v, c); }
inline u64 fraction(u64 v, fp_control_t& c) { return double_fraction_part(v, c); }

// Packed: VL lanes; scalar: element 0, everything else of the destination zero.
template <typename T>
kv_xmm_t fraction_lane(const kv_xmm_t&, const kv_xmm_t& s, fp_control_t& c) {
  kv_xmm_t r;
  for (unsigned k = 0; k < lanes<T>(); k++) r.put<T>(k, fraction(s.e<T>(k), c));
  return r;
}
template <typename T>
kv_xmm_t fraction_scalar(const kv_xmm_t&, const kv_xmm_t& s, fp_control_t& c) {
  kv_xmm_t r = kv_xmm_t::zero();
  r.put<T>(0, fraction(s.e<T>(0), c));
  return r;
}

// Element k of each lane from selector element k of src3: zero when M2Z (imm8 bits 1-0)
// is 2 or 3 and the match bit (3) differs from M2Z bit 0; else element `index` of the
// same lane of src1 (selector bit 2 clear) or src2 (set): the selector's low three bits
// index the eight singles of src2:src1 in a lane, as for VPPERM.
template <typename T>
const kv_decoded_insn_t* permute_two(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  const kv_ymm_t a = ymm_get(cpu, i->src1), b = ymm_get(cpu, i->src2), sel = ymm_get(cpu, i->src3);
  const unsigned m2z = i->imm & 3, lanes_n = i->vex_vl();
  kv_ymm_t r{};
  for (unsigned l = 0; l < lanes_n; l++)
    for (unsigned k = 0; k < lanes<T>(); k++) {
      const u32 s = u32(sel.lane[l].e<T>(k));
      const unsigned index = sizeof(T) == 4 ? (s & 3) : ((s >> 1) & 1);
      const bool zero = (m2z & 2) && ((s >> 3) & 1) != (m2z & 1);
      r.lane[l].put<T>(k, zero ? T(0) : ((s & 4) ? b : a).lane[l].e<T>(index));
    }
  ymm_put(cpu, i->dst, r, lanes_n);
  return KV_NEXT_INSTR(i);
}

}  // namespace

KV_HANDLER(VFRCZPS_VpsWps) { return avx_fp_unary(cpu, i, fraction_lane<u32>); }
KV_HANDLER(VFRCZPD_VpdWpd) { return avx_fp_unary(cpu, i, fraction_lane<u64>); }
KV_HANDLER(VFRCZSS_VssWss) { return avx_fp_frame(cpu, i, i->src1, i->src1, 1, fraction_scalar<u32>); }
KV_HANDLER(VFRCZSD_VsdWsd) { return avx_fp_frame(cpu, i, i->src1, i->src1, 1, fraction_scalar<u64>); }

KV_HANDLER(VPERMIL2PS_VdqHdqWdqIb) { return permute_two<u32>(cpu, i); }
KV_HANDLER(VPERMIL2PD_VdqHdqWdqIb) { return permute_two<u64>(cpu, i); }

#endif
