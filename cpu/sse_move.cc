// SSE data movement: full-width, scalar and half-register moves between XMM registers and
// memory, MOVD/MOVQ with the general registers, the sign-mask extractions, the byte-masked
// store MASKMOVDQU and the SSE4.1 sign and zero extensions.
//
// The store forms are decoded with src1 = ModRM.reg and, in register form, dst = ModRM.rm,
// so one register-form handler serves the load and the store direction. A load writes no
// register before its read has returned; a store changes no register.
#include "cpu/sse_ops.h"

namespace {

inline const kv_decoded_insn_t* load16(kv_processor_c* cpu, const kv_decoded_insn_t* i, bool aligned) {
  kv_xmm_t v;
  simd_read_xmm(cpu, i->seg, kv_effective_address(cpu, i), v.b, aligned);
  xmm_put(cpu, i->dst, v);
  return KV_NEXT_INSTR(i);
}

inline const kv_decoded_insn_t* store16(kv_processor_c* cpu, const kv_decoded_insn_t* i, bool aligned) {
  const kv_xmm_t v = xmm_get(cpu, i->src1);
  simd_write_xmm(cpu, i->seg, kv_effective_address(cpu, i), v.b, aligned);
  return KV_NEXT_INSTR(i);
}

// Qword k of dst := v, the other qword kept.
inline const kv_decoded_insn_t* set_qword(kv_processor_c* cpu, const kv_decoded_insn_t* i, unsigned k,
                                          u64 v) {
  kv_xmm_t r = xmm_get(cpu, i->dst);
  r.put<u64>(k, v);
  xmm_put(cpu, i->dst, r);
  return KV_NEXT_INSTR(i);
}

// The VEX.128 twins (VMOVSS, VMOVSD, VMOVD, VMOVQ loads) also zero bits 128-255.
inline const kv_decoded_insn_t* set_zero_extended(kv_processor_c* cpu, const kv_decoded_insn_t* i, u64 v) {
  xmm_put(cpu, i->dst, kv_xmm_t::of(v, 0));
#if KV_SUPPORT_VEX_XOP
  if (i->vex_vl()) std::memset(cpu->vmm[i->dst].bytes + 16, 0, 16);
#endif
  return KV_NEXT_INSTR(i);
}

// Element k of the result is element k of the source's low bytes, widened.
template <typename S, typename D>
inline const kv_decoded_insn_t* extend(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  const kv_xmm_t s = xmm_get(cpu, i->src1);
  kv_xmm_t r;
  for (unsigned k = 0; k < 16 / sizeof(D); k++) r.put<D>(k, D(s.e<S>(k)));
  xmm_put_vex(cpu, i, i->dst, r);
  return KV_NEXT_INSTR(i);
}

}  // namespace

// ---- full-width moves
KV_HANDLER(MOVUPS_VpsWps_mem) { return load16(cpu, i, false); }
KV_HANDLER(MOVAPS_VpsWps_mem) { return load16(cpu, i, true); }
KV_HANDLER(MOVUPS_WpsVps_mem) { return store16(cpu, i, false); }
KV_HANDLER(MOVAPS_WpsVps_mem) { return store16(cpu, i, true); }
KV_HANDLER(MOVUPS_VpsWps_reg) {
  xmm_put(cpu, i->dst, xmm_get(cpu, i->src1));
  return KV_NEXT_INSTR(i);
}

// ---- scalar moves
KV_HANDLER(MOVSS_VssWss_reg) {
  kv_xmm_t r = xmm_get(cpu, i->dst);
  r.put<u32>(0, xmm_get(cpu, i->src1).e<u32>(0));
  xmm_put(cpu, i->dst, r);
  return KV_NEXT_INSTR(i);
}
KV_HANDLER(MOVSS_VssWss_mem) {
  return set_zero_extended(cpu, i, kv_mem_read<u32>(cpu, i->seg, kv_effective_address(cpu, i)));
}
KV_HANDLER(MOVSS_WssVss_mem) {
  kv_mem_write<u32>(cpu, i->seg, kv_effective_address(cpu, i), xmm_get(cpu, i->src1).e<u32>(0));
  return KV_NEXT_INSTR(i);
}
KV_HANDLER(MOVSD_VsdWsd_reg) { return set_qword(cpu, i, 0, xmm_get(cpu, i->src1).q(0)); }
KV_HANDLER(MOVSD_VsdWsd_mem) {
  return set_zero_extended(cpu, i, kv_mem_read<u64>(cpu, i->seg, kv_effective_address(cpu, i)));
}
KV_HANDLER(MOVQ_VqWq_reg) { return set_zero_extended(cpu, i, xmm_get(cpu, i->src1).q(0)); }

// ---- half-register moves
KV_HANDLER(MOVLPS_MqVps) {
  kv_mem_write<u64>(cpu, i->seg, kv_effective_address(cpu, i), xmm_get(cpu, i->src1).q(0));
  return KV_NEXT_INSTR(i);
}
KV_HANDLER(MOVHPS_MqVps) {
  kv_mem_write<u64>(cpu, i->seg, kv_effective_address(cpu, i), xmm_get(cpu, i->src1).q(1));
  return KV_NEXT_INSTR(i);
}
KV_HANDLER(MOVLPS_VpsMq_mem) {
  return set_qword(cpu, i, 0, kv_mem_read<u64>(cpu, i->seg, kv_effective_address(cpu, i)));
}
KV_HANDLER(MOVHPS_VpsMq_mem) {
  return set_qword(cpu, i, 1, kv_mem_read<u64>(cpu, i->seg, kv_effective_address(cpu, i)));
}
// MOVHLPS and MOVLHPS, the register forms of MOVLPS and MOVHPS.
KV_HANDLER(MOVLPS_VpsMq_reg) { return set_qword(cpu, i, 0, xmm_get(cpu, i->src1).q(1)); }
KV_HANDLER(MOVHPS_VpsMq_reg) { return set_qword(cpu, i, 1, xmm_get(cpu, i->src1).q(0)); }

// ---- duplicating moves (memory forms through fetch_mem_sd and fetch_mem_xmm)
KV_HANDLER(MOVDDUP_VpdWq) {
  const u64 v = xmm_get(cpu, i->src1).q(0);
  xmm_put(cpu, i->dst, kv_xmm_t::of(v, v));
  return KV_NEXT_INSTR(i);
}
KV_HANDLER(MOVSLDUP_VpsWps) {
  const kv_xmm_t s = xmm_get(cpu, i->src1);
  kv_xmm_t r;
  for (unsigned k = 0; k < 4; k++) r.put<u32>(k, s.e<u32>(k & 2));
  xmm_put(cpu, i->dst, r);
  return KV_NEXT_INSTR(i);
}
KV_HANDLER(MOVSHDUP_VpsWps) {
  const kv_xmm_t s = xmm_get(cpu, i->src1);
  kv_xmm_t r;
  for (unsigned k = 0; k < 4; k++) r.put<u32>(k, s.e<u32>(k | 1));
  xmm_put(cpu, i->dst, r);
  return KV_NEXT_INSTR(i);
}

// ---- MOVD and MOVQ with the general registers
KV_HANDLER(MOVD_VdqEd_reg) { return set_zero_extended(cpu, i, u32(cpu->gen_reg[i->src1])); }
KV_HANDLER(MOVD_EdVd_reg) {
  cpu->gen_reg[i->dst] = xmm_get(cpu, i->src1).e<u32>(0);
  return KV_NEXT_INSTR(i);
}
#if KV_SUPPORT_X86_64
KV_HANDLER(MOVQ_VdqEq_reg) { return set_zero_extended(cpu, i, cpu->gen_reg[i->src1]); }
KV_HANDLER(MOVQ_EqVq_reg) {
  cpu->gen_reg[i->dst] = xmm_get(cpu, i->src1).q(0);
  return KV_NEXT_INSTR(i);
}
#endif

// ---- crossings with the MMX registers: a pending unmasked x87 error comes first (#MF, or
// IRQ 13 after which the move still runs), then the x87 unit turns to MMX use. The SSE
// gate has already tested CR0.EM and CR0.TS.
KV_HANDLER(MOVDQ2Q_PqVRq) {
  check_pending_fpu_error(cpu);
  const u64 v = xmm_get(cpu, i->src1).q(0);
  enter_mmx_mode(cpu);
  mmx_set(cpu, i->dst, v);
  return KV_NEXT_INSTR(i);
}
KV_HANDLER(MOVQ2DQ_VdqQq) {
  check_pending_fpu_error(cpu);
  const u64 v = mmx_get(cpu, i->src1);
  enter_mmx_mode(cpu);
  return set_zero_extended(cpu, i, v);
}

// ---- sign masks, zero-extended into the general register
KV_HANDLER(MOVMSKPS_GdVRps) {
  cpu->gen_reg[i->dst] = kv_sse::sign_mask<u32>(xmm_get(cpu, i->src1));
  return KV_NEXT_INSTR(i);
}
KV_HANDLER(MOVMSKPD_GdVRpd) {
  cpu->gen_reg[i->dst] = kv_sse::sign_mask<u64>(xmm_get(cpu, i->src1));
  return KV_NEXT_INSTR(i);
}
KV_HANDLER(PMOVMSKB_GdUdq) {
  cpu->gen_reg[i->dst] = kv_sse::sign_mask<u8>(xmm_get(cpu, i->src1));
  return KV_NEXT_INSTR(i);
}

// ---- MASKMOVDQU: the bytes of src1 whose mask byte in src2 has bit 7 set go to
// seg:(E/R)DI. Both qwords are first read for writing, so that a fault of either comes
// before any byte is written; then only the selected bytes are stored, one by one, so
// that the unselected ones are never rewritten (device memory such as VGA planes or MMIO
// registers would see a write the program never made).
KV_HANDLER(MASKMOVDQU_VdqUdq) {
  const kv_xmm_t data = xmm_get(cpu, i->src1), mask = xmm_get(cpu, i->src2);
  const u64 amask = address_size_masks[i->address_size()];
  const kv_address_t lo = kv_address_t(cpu->gen_reg[KV_EDI] & amask), hi = kv_address_t((lo + 8) & amask);
  kv_mem_read_rmw<u64>(cpu, i->seg, lo);
  kv_mem_read_rmw<u64>(cpu, i->seg, hi);
  for (unsigned k = 0; k < 16; k++) {
    if (!(mask.b[k] & 0x80)) continue;
    const kv_address_t ea = kv_address_t(((k < 8 ? lo : hi) + (k & 7)) & amask);
    kv_mem_write<u8>(cpu, i->seg, ea, data.b[k]);
  }
  return KV_NEXT_INSTR(i);
}

// ---- sign and zero extensions (memory forms through the loader of their width)
KV_HANDLER(PMOVSXBW_VdqWq) { return extend<s8, s16>(cpu, i); }
KV_HANDLER(PMOVSXBD_VdqWd) { return extend<s8, s32>(cpu, i); }
KV_HANDLER(PMOVSXBQ_VdqWw) { return extend<s8, s64>(cpu, i); }
KV_HANDLER(PMOVSXWD_VdqWq) { return extend<s16, s32>(cpu, i); }
KV_HANDLER(PMOVSXWQ_VdqWd) { return extend<s16, s64>(cpu, i); }
KV_HANDLER(PMOVSXDQ_VdqWq) { return extend<s32, s64>(cpu, i); }
KV_HANDLER(PMOVZXBW_VdqWq) { return extend<u8, u16>(cpu, i); }
KV_HANDLER(PMOVZXBD_VdqWd) { return extend<u8, u32>(cpu, i); }
KV_HANDLER(PMOVZXBQ_VdqWw) { return extend<u8, u64>(cpu, i); }
KV_HANDLER(PMOVZXWD_VdqWq) { return extend<u16, u32>(cpu, i); }
KV_HANDLER(PMOVZXWQ_VdqWd) { return extend<u16, u64>(cpu, i); }
KV_HANDLER(PMOVZXDQ_VdqWq) { return extend<u32, u64>(cpu, i); }
