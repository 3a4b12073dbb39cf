// The VEX integer shifts, shuffles, blends and absolute values of kelvodbg: the shifts by
// a register count, by an immediate and by a count per element (AVX2), the byte shifts of
// whole lanes, VPABS, VPSHUFHW/LW, VPSHUFB, VMPSADBW and VPBLENDW.
//
// Each handler serves its VEX.128 form and its VEX.256 (AVX2) form and applies the legacy
// element rule (cpu/sse_ops.h) to each 128-bit lane on its own: no byte moves between
// lanes, and the VEX.128 form leaves bits 128-255 of the destination zero (per_lane,
// cpu/avx_ops.h). Operands: dst = ModRM.reg, src1 = VEX.vvvv, src2 = ModRM.rm, except
// the shifts by an immediate, which write the VEX.vvvv register from ModRM.rm (a register
// only; the memory form is #UD), and the one-source forms (VPABS, VPSHUFHW/LW), which read
// ModRM.rm as src1.
#include "cpu/avx_ops.h"

#if KV_SUPPORT_VEX_XOP

using namespace kv_sse;

namespace {

// The register and memory count is the whole low qword of src2, the same for both lanes;
// the memory form reads 16 bytes for either length. shift(a, count) is the legacy rule.
template <kv_xmm_t (*shift)(const kv_xmm_t&, u64)>
const kv_decoded_insn_t* shift_by_register(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  const u64 count = cpu->vmm[i->src2].qwords[0];
  return per_lane(cpu, i, i->src1, i->src1,
                  [count](const kv_xmm_t& a, const kv_xmm_t&, unsigned) { return shift(a, count); });
}

template <kv_xmm_t (*shift)(const kv_xmm_t&, u64)>
const kv_decoded_insn_t* shift_by_immediate(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  const u64 count = i->imm & 0xFF;
  return per_lane(cpu, i, i->src1, i->src1,
                  [count](const kv_xmm_t& a, const kv_xmm_t&, unsigned) { return shift(a, count); });
}

// The byte shifts of each lane; a count above 15 clears the lane.
kv_xmm_t lane_bytes_right(const kv_xmm_t& a, u64 n) {
  return n > 15 ? kv_xmm_t::zero() : byte_shift_right(a, unsigned(n));
}
kv_xmm_t lane_bytes_left(const kv_xmm_t& a, u64 n) {
  return n > 15 ? kv_xmm_t::zero() : byte_shift_left(a, unsigned(n));
}

// Element k of src1 shifted by element k of src2, an unsigned count of the element's width:
// a count at or above the width leaves zero, or the sign for the arithmetic shift.
template <typename T, typename F>
const kv_decoded_insn_t* shift_per_element(kv_processor_c* cpu, const kv_decoded_insn_t* i, F f) {
  return per_lane(cpu, i, i->src1, i->src2,
                  [f](const kv_xmm_t& a, const kv_xmm_t& b, unsigned) { return map2<T>(a, b, f); });
}
template <typename T>
T left_or_zero(T x, T c) {
  return c >= 8 * sizeof(T) ? T(0) : T(x << c);
}
template <typename T>
T right_or_zero(T x, T c) {
  return c >= 8 * sizeof(T) ? T(0) : T(x >> c);
}
u32 right_arith(u32 x, u32 c) { return u32(s32(x) >> (c > 31 ? 31 : c)); }

template <typename T>
const kv_decoded_insn_t* abs_lanes(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  return per_lane(cpu, i, i->src1, i->src1,
                  [](const kv_xmm_t& a, const kv_xmm_t&, unsigned) { return map1<T>(a, abs_of<T>); });
}

const kv_decoded_insn_t* shuffle_word_half(kv_processor_c* cpu, const kv_decoded_insn_t* i, unsigned base) {
  const unsigned imm = i->imm & 0xFF;
  return per_lane(cpu, i, i->src1, i->src1, [imm, base](const kv_xmm_t& a, const kv_xmm_t&, unsigned) {
    return shuffle_words(a, imm, base);
  });
}

}  // namespace

// ---- shifts by the low qword of a register or memory count
KV_HANDLER(V128_VPSRLW_VdqHdqWdq) { return shift_by_register<shift_right<u16>>(cpu, i); }
KV_HANDLER(V128_VPSRLD_VdqHdqWdq) { return shift_by_register<shift_right<u32>>(cpu, i); }
KV_HANDLER(V128_VPSRLQ_VdqHdqWdq) { return shift_by_register<shift_right<u64>>(cpu, i); }
KV_HANDLER(V128_VPSRAW_VdqHdqWdq) { return shift_by_register<shift_right_arith<s16>>(cpu, i); }
KV_HANDLER(V128_VPSRAD_VdqHdqWdq) { return shift_by_register<shift_right_arith<s32>>(cpu, i); }
KV_HANDLER(V128_VPSLLW_VdqHdqWdq) { return shift_by_register<shift_left<u16>>(cpu, i); }
KV_HANDLER(V128_VPSLLD_VdqHdqWdq) { return shift_by_register<shift_left<u32>>(cpu, i); }
KV_HANDLER(V128_VPSLLQ_VdqHdqWdq) { return shift_by_register<shift_left<u64>>(cpu, i); }

// ---- shifts by an immediate, and the byte shifts of each lane
KV_HANDLER(V128_VPSRLW_UdqIb) { return shift_by_immediate<shift_right<u16>>(cpu, i); }
KV_HANDLER(V128_VPSRLD_UdqIb) { return shift_by_immediate<shift_right<u32>>(cpu, i); }
KV_HANDLER(V128_VPSRLQ_UdqIb) { return shift_by_immediate<shift_right<u64>>(cpu, i); }
KV_HANDLER(V128_VPSRAW_UdqIb) { return shift_by_immediate<shift_right_arith<s16>>(cpu, i); }
KV_HANDLER(V128_VPSRAD_UdqIb) { return shift_by_immediate<shift_right_arith<s32>>(cpu, i); }
KV_HANDLER(V128_VPSLLW_UdqIb) { return shift_by_immediate<shift_left<u16>>(cpu, i); }
KV_HANDLER(V128_VPSLLD_UdqIb) { return shift_by_immediate<shift_left<u32>>(cpu, i); }
KV_HANDLER(V128_VPSLLQ_UdqIb) { return shift_by_immediate<shift_left<u64>>(cpu, i); }
KV_HANDLER(V128_VPSRLDQ_UdqIb) { return shift_by_immediate<lane_bytes_right>(cpu, i); }
KV_HANDLER(V128_VPSLLDQ_UdqIb) { return shift_by_immediate<lane_bytes_left>(cpu, i); }

// ---- shifts by a count per element (AVX2, one identifier for both lengths)
KV_HANDLER(VPSLLVD_VdqHdqWdq) { return shift_per_element<u32>(cpu, i, left_or_zero<u32>); }
KV_HANDLER(VPSLLVQ_VdqHdqWdq) { return shift_per_element<u64>(cpu, i, left_or_zero<u64>); }
KV_HANDLER(VPSRLVD_VdqHdqWdq) { return shift_per_element<u32>(cpu, i, right_or_zero<u32>); }
KV_HANDLER(VPSRLVQ_VdqHdqWdq) { return shift_per_element<u64>(cpu, i, right_or_zero<u64>); }
KV_HANDLER(VPSRAVD_VdqHdqWdq) { return shift_per_element<u32>(cpu, i, right_arith); }

// ---- absolute values; the most negative value stays itself
KV_HANDLER(V128_VPABSB_VdqWdq) { return abs_lanes<s8>(cpu, i); }
KV_HANDLER(V128_VPABSW_VdqWdq) { return abs_lanes<s16>(cpu, i); }
KV_HANDLER(V128_VPABSD_VdqWdq) { return abs_lanes<s32>(cpu, i); }

// ---- shuffles: the same immediate or the lane's own index bytes for each lane
KV_HANDLER(V128_VPSHUFLW_VdqWdqIb) { return shuffle_word_half(cpu, i, 0); }
KV_HANDLER(V128_VPSHUFHW_VdqWdqIb) { return shuffle_word_half(cpu, i, 4); }
KV_HANDLER(V128_VPSHUFB_VdqHdqWdq) {
  return per_lane(cpu, i, i->src1, i->src2,
                  [](const kv_xmm_t& a, const kv_xmm_t& b, unsigned) { return shuffle_bytes(a, b); });
}

// ---- VMPSADBW: lane 0 takes its block and window offsets from imm8 bits 2:0, lane 1
// from bits 5:3; VPBLENDW: the same eight immediate bits choose the words of both lanes
KV_HANDLER(V128_VMPSADBW_VdqWdqIb) {
  const unsigned imm = i->imm & 0xFF;
  return per_lane(cpu, i, i->src1, i->src2, [imm](const kv_xmm_t& a, const kv_xmm_t& b, unsigned l) {
    return mpsadbw(a, b, l ? imm >> 3 : imm);
  });
}
KV_HANDLER(V128_VPBLENDW_VdqHdqWdqIb) {
  const unsigned imm = i->imm & 0xFF;
  return per_lane(cpu, i, i->src1, i->src2,
                  [imm](const kv_xmm_t& a, const kv_xmm_t& b, unsigned) { return blend<u16>(a, b, imm); });
}

#endif  // KV_SUPPORT_VEX_XOP
