// Element inserts and extracts between XMM registers, general registers and memory
// (PINSRB/W/D/Q, PEXTRB/W/D/Q, INSERTPS, EXTRACTPS) and SSE4a's bit-field EXTRQ and
// INSERTQ.
//
// An extract to a general register writes the element zero-extended to the whole
// register in every mode; to memory it stores exactly the element's bytes. An insert
// takes its base vector from src1 (ModRM.reg for the legacy encodings), the value from
// src2 or memory, and writes dst. The operand size picks the qword forms (REX.W).
#include "cpu/sse_ops.h"

namespace {

template <typename T>
inline T element(const kv_xmm_t& v, unsigned imm) {
  return v.e<T>(imm & (16 / sizeof(T) - 1));
}

// The extract's element of XMM src1, a qword one with a 64-bit operand size when `q` allows.
template <typename T>
inline u64 extracted(const kv_processor_c* cpu, const kv_decoded_insn_t* i, bool q) {
#if KV_SUPPORT_X86_64
  if (q && i->os64L()) return element<u64>(xmm_get(cpu, i->src1), i->imm);
#else
  (void)q;
#endif
  return element<T>(xmm_get(cpu, i->src1), i->imm);
}

template <typename T>
inline const kv_decoded_insn_t* extract_reg(kv_processor_c* cpu, const kv_decoded_insn_t* i, bool q) {
  cpu->gen_reg[i->dst] = kv_reg_t(extracted<T>(cpu, i, q));
  return KV_NEXT_INSTR(i);
}

template <typename T>
inline const kv_decoded_insn_t* extract_mem(kv_processor_c* cpu, const kv_decoded_insn_t* i, bool q) {
  const kv_address_t ea = kv_effective_address(cpu, i);
#if KV_SUPPORT_X86_64
  // The qword form exists in 64-bit mode only.
  if (q && i->os64L()) {
    cpu->write_virtual_qword_64(i->seg, ea, element<u64>(xmm_get(cpu, i->src1), i->imm));
    return KV_NEXT_INSTR(i);
  }
#endif
  kv_mem_write<T>(cpu, i->seg, ea, T(extracted<T>(cpu, i, false)));
  (void)q;
  return KV_NEXT_INSTR(i);
}

template <typename T>
inline const kv_decoded_insn_t* insert(kv_processor_c* cpu, const kv_decoded_insn_t* i, T v) {
  kv_xmm_t r = xmm_get(cpu, i->src1);
  r.put<T>(i->imm & (16 / sizeof(T) - 1), v);
  xmm_put_vex(cpu, i, i->dst, r);
  return KV_NEXT_INSTR(i);
}

template <typename T>
inline const kv_decoded_insn_t* insert_gpr_or_qword(kv_processor_c* cpu, const kv_decoded_insn_t* i,
                                                    bool from_mem) {
#if KV_SUPPORT_X86_64
  if (i->os64L())
    return insert<u64>(
        cpu, i,
        from_mem ? cpu->read_virtual_qword_64(i->seg, kv_effective_address(cpu, i)) : cpu->gen_reg[i->src2]);
#endif
  return insert<T>(
      cpu, i, from_mem ? kv_mem_read<T>(cpu, i->seg, kv_effective_address(cpu, i)) : T(cpu->gen_reg[i->src2]));
}

}  // namespace

KV_HANDLER(PEXTRB_EbdVdqIb_reg) { return extract_reg<u8>(cpu, i, false); }
KV_HANDLER(PEXTRB_EbdVdqIb_mem) { return extract_mem<u8>(cpu, i, false); }
KV_HANDLER(PEXTRW_EwdVdqIb_reg) { return extract_reg<u16>(cpu, i, false); }
KV_HANDLER(PEXTRW_EwdVdqIb_mem) { return extract_mem<u16>(cpu, i, false); }
KV_HANDLER(PEXTRW_GdUdqIb) { return extract_reg<u16>(cpu, i, false); }
KV_HANDLER(PEXTRD_EdVdqIb_reg) { return extract_reg<u32>(cpu, i, true); }
KV_HANDLER(PEXTRD_EdVdqIb_mem) { return extract_mem<u32>(cpu, i, true); }
KV_HANDLER(EXTRACTPS_EdVpsIb_reg) { return extract_reg<u32>(cpu, i, false); }
KV_HANDLER(EXTRACTPS_EdVpsIb_mem) { return extract_mem<u32>(cpu, i, false); }

// The inserted byte is the low byte of the general register, never AH..BH.
KV_HANDLER(PINSRB_VdqEbIb_reg) { return insert<u8>(cpu, i, u8(cpu->gen_reg[i->src2])); }
KV_HANDLER(PINSRB_VdqEbIb_mem) {
  return insert<u8>(cpu, i, kv_mem_read<u8>(cpu, i->seg, kv_effective_address(cpu, i)));
}
// The memory form comes through fetch_mem_word, into the temporary general register.
KV_HANDLER(PINSRW_VdqEwIb) { return insert<u16>(cpu, i, u16(cpu->gen_reg[i->src2])); }
KV_HANDLER(PINSRD_VdqEdIb_reg) { return insert_gpr_or_qword<u32>(cpu, i, false); }
KV_HANDLER(PINSRD_VdqEdIb_mem) { return insert_gpr_or_qword<u32>(cpu, i, true); }

// The register form takes dword imm8[7:6] of src2; the memory form (through fetch_mem_ss)
// the 4 bytes read. Then dword imm8[5:4] is replaced and the dwords of imm8[3:0] cleared.
KV_HANDLER(INSERTPS_VpsWssIb) {
  const unsigned imm = i->imm & 0xFF;
  const u32 v = xmm_get(cpu, i->src2).e<u32>(i->is_register_form() ? imm >> 6 : 0);
  kv_xmm_t r = xmm_get(cpu, i->src1);
  r.put<u32>((imm >> 4) & 3, v);
  for (unsigned k = 0; k < 4; k++)
    if (imm & (1u << k)) r.put<u32>(k, 0);
  xmm_put_vex(cpu, i, i->dst, r);
  return KV_NEXT_INSTR(i);
}

// ---- SSE4a bit fields; q1 of the destination keeps its value
KV_HANDLER(EXTRQ_UdqIbIb) {
  kv_xmm_t r = xmm_get(cpu, i->dst);
  r.put<u64>(0, kv_sse::extract_field(r.q(0), i->imm, i->disp));
  xmm_put(cpu, i->dst, r);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(EXTRQ_VdqUq) {
  const u64 control = xmm_get(cpu, i->src1).q(0);
  kv_xmm_t r = xmm_get(cpu, i->dst);
  r.put<u64>(0, kv_sse::extract_field(r.q(0), unsigned(control), unsigned(control >> 8)));
  xmm_put(cpu, i->dst, r);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(INSERTQ_VdqUqIbIb) {
  const kv_xmm_t s = xmm_get(cpu, i->src1);
  kv_xmm_t r = xmm_get(cpu, i->dst);
  r.put<u64>(0, kv_sse::insert_field(r.q(0), s.q(0), i->imm, i->disp));
  xmm_put(cpu, i->dst, r);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(INSERTQ_VdqUdq) {
  const kv_xmm_t s = xmm_get(cpu, i->src1);
  kv_xmm_t r = xmm_get(cpu, i->dst);
  r.put<u64>(0, kv_sse::insert_field(r.q(0), s.q(0), unsigned(s.q(1)), unsigned(s.q(1) >> 8)));
  xmm_put(cpu, i->dst, r);
  return KV_NEXT_INSTR(i);
}
