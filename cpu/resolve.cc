// Effective-address resolvers and the shared memory-operand loaders.
//
// A loader resolves the address, reads the operand at its width into the temporary
// register, then runs the instruction's register-form handler, which finds the operand
// there because the decoder named KV_TMP_REG in every rm operand field.
#include <cstring>

#include "cpu/cpu.h"

kv_address_t kv_processor_c::ea_base_index16(const kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  return u16(cpu->gen_reg[i->sib_base] + cpu->gen_reg[i->sib_index] + i->disp);
}

kv_address_t kv_processor_c::ea_base32(const kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  return u32(cpu->gen_reg[i->sib_base] + i->disp);
}

kv_address_t kv_processor_c::ea_base_index32(const kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  return u32(cpu->gen_reg[i->sib_base] + (u32(cpu->gen_reg[i->sib_index]) << i->sib_scale) + i->disp);
}

#if KV_SUPPORT_X86_64
kv_address_t kv_processor_c::ea_base64(const kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  return cpu->gen_reg[i->sib_base] + u64(s64(s32(i->disp)));
}

kv_address_t kv_processor_c::ea_base_index64(const kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  return cpu->gen_reg[i->sib_base] + (cpu->gen_reg[i->sib_index] << i->sib_scale) + u64(s64(s32(i->disp)));
}
#define KV_LONG64(cpu) ((cpu)->cpu_mode == KV_MODE_LONG_64)
#else
#define KV_LONG64(cpu) false
#endif

static inline void set_tmp_low(kv_processor_c* cpu, u64 value, unsigned bytes) {
  kv_reg_t mask = bytes >= sizeof(kv_reg_t) ? ~kv_reg_t(0) : ((kv_reg_t(1) << (bytes * 8)) - 1);
  cpu->gen_reg[KV_TMP_REG] = (cpu->gen_reg[KV_TMP_REG] & ~mask) | (kv_reg_t(value) & mask);
}

KV_HANDLER(fetch_mem_byte) {
  kv_address_t ea = i->resolve_addr(cpu, i);
#if KV_SUPPORT_X86_64
  u8 v = KV_LONG64(cpu) ? cpu->read_virtual_byte_64(i->seg, ea) : cpu->read_virtual_byte_32(i->seg, u32(ea));
#else
  u8 v = cpu->read_virtual_byte_32(i->seg, ea);
#endif
  set_tmp_low(cpu, v, 1);
  return i->execute2(cpu, i);
}

KV_HANDLER(fetch_mem_word) {
  kv_address_t ea = i->resolve_addr(cpu, i);
#if KV_SUPPORT_X86_64
  u16 v = KV_LONG64(cpu) ? cpu->read_virtual_word_64(i->seg, ea) : cpu->read_virtual_word_32(i->seg, u32(ea));
#else
  u16 v = cpu->read_virtual_word_32(i->seg, ea);
#endif
  set_tmp_low(cpu, v, 2);
  return i->execute2(cpu, i);
}

KV_HANDLER(fetch_mem_dword) {
  kv_address_t ea = i->resolve_addr(cpu, i);
#if KV_SUPPORT_X86_64
  u32 v = KV_LONG64(cpu) ? cpu->read_virtual_dword_64(i->seg, ea) : cpu->read_virtual_dword_32(i->seg, u32(ea));
#else
  u32 v = cpu->read_virtual_dword_32(i->seg, ea);
#endif
  set_tmp_low(cpu, v, 4);
  return i->execute2(cpu, i);
}

#if KV_SUPPORT_X86_64
KV_HANDLER(fetch_mem_qword) {
  kv_address_t ea = i->resolve_addr(cpu, i);
  cpu->gen_reg[KV_TMP_REG] = cpu->read_virtual_qword_64(i->seg, ea);
  return i->execute2(cpu, i);
}
#endif

// The vector loaders fill only the bytes of the operand's width.
template <unsigned N>
static inline void load_vec(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  kv_address_t ea = i->resolve_addr(cpu, i);
  u8* dst = cpu->vmm[KV_TMP_REG].bytes;
#if KV_SUPPORT_X86_64
  if (KV_LONG64(cpu)) {
    if constexpr (N == 1) dst[0] = cpu->read_virtual_byte_64(i->seg, ea);
    else if constexpr (N == 2) { u16 v = cpu->read_virtual_word_64(i->seg, ea); std::memcpy(dst, &v, 2); }
    else if constexpr (N == 4) { u32 v = cpu->read_virtual_dword_64(i->seg, ea); std::memcpy(dst, &v, 4); }
    else { u64 v = cpu->read_virtual_qword_64(i->seg, ea); std::memcpy(dst, &v, 8); }
    return;
  }
#endif
  u32 off = u32(ea);
  if constexpr (N == 1) dst[0] = cpu->read_virtual_byte_32(i->seg, off);
  else if constexpr (N == 2) { u16 v = cpu->read_virtual_word_32(i->seg, off); std::memcpy(dst, &v, 2); }
  else if constexpr (N == 4) { u32 v = cpu->read_virtual_dword_32(i->seg, off); std::memcpy(dst, &v, 4); }
  else { u64 v = cpu->read_virtual_qword_32(i->seg, off); std::memcpy(dst, &v, 8); }
}

KV_HANDLER(fetch_mem_byte_vec) { load_vec<1>(cpu, i); return i->execute2(cpu, i); }
KV_HANDLER(fetch_mem_word_vec) { load_vec<2>(cpu, i); return i->execute2(cpu, i); }
KV_HANDLER(fetch_mem_ss) { load_vec<4>(cpu, i); return i->execute2(cpu, i); }
KV_HANDLER(fetch_mem_sd) { load_vec<8>(cpu, i); return i->execute2(cpu, i); }

// MXCSR bit 17, the misaligned-SSE mode, lifts the 16-byte alignment rule.
KV_HANDLER(fetch_mem_xmm) {
  kv_address_t ea = i->resolve_addr(cpu, i);
  u8* dst = cpu->vmm[KV_TMP_REG].bytes;
  bool misaligned_ok = cpu->mxcsr & (1u << 17);
#if KV_SUPPORT_X86_64
  if (KV_LONG64(cpu)) {
    if (misaligned_ok) cpu->read_virtual_xmmword_64(i->seg, ea, dst);
    else cpu->read_virtual_xmmword_aligned_64(i->seg, ea, dst);
    return i->execute2(cpu, i);
  }
#endif
  if (misaligned_ok) cpu->read_virtual_xmmword_32(i->seg, u32(ea), dst);
  else cpu->read_virtual_xmmword_aligned_32(i->seg, u32(ea), dst);
  return i->execute2(cpu, i);
}

KV_HANDLER(fetch_mem_xmm_unaligned) {
  kv_address_t ea = i->resolve_addr(cpu, i);
  u8* dst = cpu->vmm[KV_TMP_REG].bytes;
#if KV_SUPPORT_X86_64
  if (KV_LONG64(cpu)) {
    cpu->read_virtual_xmmword_64(i->seg, ea, dst);
    return i->execute2(cpu, i);
  }
#endif
  cpu->read_virtual_xmmword_32(i->seg, u32(ea), dst);
  return i->execute2(cpu, i);
}

#if KV_SUPPORT_X86_64
KV_HANDLER(fetch_mem_ymm) {
  kv_address_t ea = i->resolve_addr(cpu, i);
  u8* dst = cpu->vmm[KV_TMP_REG].bytes;
  if (i->vex_vl() == 2) {
    if (KV_LONG64(cpu)) cpu->read_virtual_ymmword_64(i->seg, ea, dst);
    else cpu->read_virtual_ymmword_32(i->seg, u32(ea), dst);
  } else {
    if (KV_LONG64(cpu)) cpu->read_virtual_xmmword_64(i->seg, ea, dst);
    else cpu->read_virtual_xmmword_32(i->seg, u32(ea), dst);
  }
  return i->execute2(cpu, i);
}
#endif
