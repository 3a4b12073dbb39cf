// The AVX2 rearrangements of kelvodbg without arithmetic: the element broadcasts, the
// sign and zero extensions to 256 bits, VPALIGNR in both lengths, and the permutes that
// cross the lane boundary (VPERMD/VPERMPS by a vector of indices, VPERMQ/VPERMPD by the
// immediate).
//
// A memory source reaches these handlers through a shared loader in the temporary
// register. The result is built from copies of the sources, so the destination may be
// any of them; a VEX.128 form leaves bits 128-255 of the destination zero.
#include "cpu/avx_ops.h"

#if KV_SUPPORT_VEX_XOP

using namespace kv_sse;

namespace {

// The lowest element of src1 copied into every element of VEX.L + 1 lanes. The
// floating-point broadcasts copy bit patterns.
template <typename T>
const kv_decoded_insn_t* broadcast(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  T e;
  std::memcpy(&e, cpu->vmm[i->src1].bytes, sizeof e);
  kv_ymm_t r;
  for (unsigned k = 0; k < lanes<T>(); k++) r.lane[0].put<T>(k, e);
  r.lane[1] = r.lane[0];
  ymm_put(cpu, i->dst, r, i->vex_vl());
  return KV_NEXT_INSTR(i);
}

// Element k of the 256-bit result is element k of src1's low bytes, widened from S to D.
template <typename S, typename D>
const kv_decoded_insn_t* extend256(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  S s[32 / sizeof(D)];
  std::memcpy(s, cpu->vmm[i->src1].bytes, sizeof s);
  kv_ymm_t r;
  constexpr unsigned per = lanes<D>();
  for (unsigned k = 0; k < 2 * per; k++) r.lane[k / per].put<D>(k % per, D(s[k]));
  ymm_put(cpu, i->dst, r, 2);
  return KV_NEXT_INSTR(i);
}

}  // namespace

// ---- broadcasts; the doubleword and quadword handlers also serve the floating-point
// broadcasts from memory (AVX) and from a register (AVX2)
KV_HANDLER(VPBROADCASTB_VdqWb) { return broadcast<u8>(cpu, i); }
KV_HANDLER(VPBROADCASTW_VdqWw) { return broadcast<u16>(cpu, i); }
KV_HANDLER(VBROADCASTSS_VpsMss) { return broadcast<u32>(cpu, i); }
KV_HANDLER(V256_VBROADCASTSD_VpdMsd) { return broadcast<u64>(cpu, i); }

// ---- sign and zero extensions with 256-bit results
KV_HANDLER(VPMOVSXBW256_VdqWdq) { return extend256<s8, s16>(cpu, i); }
KV_HANDLER(VPMOVSXBD256_VdqWq) { return extend256<s8, s32>(cpu, i); }
KV_HANDLER(VPMOVSXBQ256_VdqWd) { return extend256<s8, s64>(cpu, i); }
KV_HANDLER(VPMOVSXWD256_VdqWdq) { return extend256<s16, s32>(cpu, i); }
KV_HANDLER(VPMOVSXWQ256_VdqWq) { return extend256<s16, s64>(cpu, i); }
KV_HANDLER(VPMOVSXDQ256_VdqWdq) { return extend256<s32, s64>(cpu, i); }
KV_HANDLER(VPMOVZXBW256_VdqWdq) { return extend256<u8, u16>(cpu, i); }
KV_HANDLER(VPMOVZXBD256_VdqWq) { return extend256<u8, u32>(cpu, i); }
KV_HANDLER(VPMOVZXBQ256_VdqWd) { return extend256<u8, u64>(cpu, i); }
KV_HANDLER(VPMOVZXWD256_VdqWdq) { return extend256<u16, u32>(cpu, i); }
KV_HANDLER(VPMOVZXWQ256_VdqWq) { return extend256<u16, u64>(cpu, i); }
KV_HANDLER(VPMOVZXDQ256_VdqWdq) { return extend256<u32, u64>(cpu, i); }

// ---- VPALIGNR: in each lane, src1's lane above src2's shifted right by imm8 bytes
KV_HANDLER(V128_VPALIGNR_VdqHdqWdqIb) {
  const unsigned imm = i->imm & 0xFF;
  return per_lane(cpu, i, i->src1, i->src2,
                  [imm](const kv_xmm_t& a, const kv_xmm_t& b, unsigned) { return align_right(a, b, imm); });
}

// ---- permutes across the lanes (256 bits only)
// Doubleword k := doubleword (index k AND 7) of the table; the indices are in src1
// (VEX.vvvv), the table in src2.
KV_HANDLER(V256_VPERMD_VdqHdqWdq) {
  u32 index[8], table[8], r[8];
  std::memcpy(index, cpu->vmm[i->src1].bytes, 32);
  std::memcpy(table, cpu->vmm[i->src2].bytes, 32);
  for (unsigned k = 0; k < 8; k++) r[k] = table[index[k] & 7];
  std::memcpy(cpu->vmm[i->dst].bytes, r, 32);
  return KV_NEXT_INSTR(i);
}
// Quadword k := quadword (imm8 bits 2k+1:2k) of src1.
KV_HANDLER(V256_VPERMQ_VdqWdqIb) {
  const unsigned imm = i->imm & 0xFF;
  u64 s[4], r[4];
  std::memcpy(s, cpu->vmm[i->src1].bytes, 32);
  for (unsigned k = 0; k < 4; k++) r[k] = s[(imm >> (2 * k)) & 3];
  std::memcpy(cpu->vmm[i->dst].bytes, r, 32);
  return KV_NEXT_INSTR(i);
}

#endif  // KV_SUPPORT_VEX_XOP
