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

// By kv_resolver_id; a build without long mode has no 64-bit forms to name.
const kv_resolver_fn kv_resolvers[KV_RESOLVE_COUNT] = {
    nullptr,
    &kv_processor_c::ea_base_index16,
    &kv_processor_c::ea_base32,
    &kv_processor_c::ea_base_index32,
#if KV_SUPPORT_X86_64
    &kv_processor_c::ea_base64,
    &kv_processor_c::ea_base_index64,
#else
    nullptr,
    nullptr,
#endif
};

static inline void set_tmp_low(kv_processor_c* cpu, u64 value, unsigned bytes) {
  kv_reg_t mask = bytes >= sizeof(kv_reg_t) ? ~kv_reg_t(0) : ((kv_reg_t(1) << (bytes * 8)) - 1);
  cpu->gen_reg[KV_TMP_REG] = (cpu->gen_reg[KV_TMP_REG] & ~mask) | (kv_reg_t(value) & mask);
}

// The operand at the record's segment and an effective address, by the family of the
// current mode.
template <typename T>
static inline T read_operand(kv_processor_c* cpu, unsigned seg, kv_address_t ea) {
#if KV_SUPPORT_X86_64
  if (KV_LONG64(cpu)) {
    if constexpr (sizeof(T) == 1)
      return cpu->read_virtual_byte_64(seg, ea);
    else if constexpr (sizeof(T) == 2)
      return cpu->read_virtual_word_64(seg, ea);
    else if constexpr (sizeof(T) == 4)
      return cpu->read_virtual_dword_64(seg, ea);
    else
      return cpu->read_virtual_qword_64(seg, ea);
  }
#endif
  return cpu->read_virtual_32<T>(seg, u32(ea));
}

// The general-register loaders fill only the bytes of the operand's width.
template <typename T>
static inline const kv_decoded_insn_t* load_tmp(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  set_tmp_low(cpu, read_operand<T>(cpu, i->seg, kv_effective_address(cpu, i)), sizeof(T));
#if KV_HANDLER_CHAINING
  // A device read may have raised an event, which the register form's step would not see.
  if (KV_UNLIKELY(cpu->async_event)) return cpu->run_alone(i, i->execute2);
#endif
  return i->execute2(cpu, i);
}

// The fast form tries the call-free path and hands a miss to the slow form.
template <unsigned F, typename T, kv_handler_fn kSlow>
static inline const kv_decoded_insn_t* load_tmp_fast(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  T v;
  if (KV_UNLIKELY(!kv_mem_try_read<T>(cpu, i->seg, kv_effective_address_of<F>(cpu, i), &v)))
    return kSlow(cpu, i);
  set_tmp_low(cpu, v, sizeof(T));
  return i->execute2(cpu, i);
}

KV_SLOW_PATH KV_HANDLER(fetch_mem_byte_slow) { return load_tmp<u8>(cpu, i); }
KV_SLOW_PATH KV_HANDLER(fetch_mem_word_slow) { return load_tmp<u16>(cpu, i); }
KV_SLOW_PATH KV_HANDLER(fetch_mem_dword_slow) { return load_tmp<u32>(cpu, i); }
KV_HANDLER_EA_FORMS(fetch_mem_byte, load_tmp_fast, u8, &fetch_mem_byte_slow)
KV_HANDLER_EA_FORMS(fetch_mem_word, load_tmp_fast, u16, &fetch_mem_word_slow)
KV_HANDLER_EA_FORMS(fetch_mem_dword, load_tmp_fast, u32, &fetch_mem_dword_slow)
#if KV_SUPPORT_X86_64
KV_HANDLER(fetch_mem_qword) { return load_tmp<u64>(cpu, i); }
#endif

// The register stores' slow forms (MOV Eb,Gb and its wider forms).
KV_SLOW_PATH KV_HANDLER(store_reg_byte_slow) {
  kv_mem_write<u8>(cpu, i->seg, kv_effective_address(cpu, i), cpu->get_reg8(i->src1, i));
  return KV_NEXT_INSTR(i);
}

KV_SLOW_PATH KV_HANDLER(store_reg_word_slow) {
  kv_mem_write<u16>(cpu, i->seg, kv_effective_address(cpu, i), cpu->get_reg16(i->src1));
  return KV_NEXT_INSTR(i);
}

KV_SLOW_PATH KV_HANDLER(store_reg_dword_slow) {
  kv_mem_write<u32>(cpu, i->seg, kv_effective_address(cpu, i), cpu->get_reg32(i->src1));
  return KV_NEXT_INSTR(i);
}

// The vector loaders fill only the bytes of the operand's width.
template <typename T>
static inline const kv_decoded_insn_t* load_vec(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  T v = read_operand<T>(cpu, i->seg, kv_effective_address(cpu, i));
  std::memcpy(cpu->vmm[KV_TMP_REG].bytes, &v, sizeof(T));
  return i->execute2(cpu, i);
}

KV_HANDLER(fetch_mem_byte_vec) { return load_vec<u8>(cpu, i); }
KV_HANDLER(fetch_mem_word_vec) { return load_vec<u16>(cpu, i); }
KV_HANDLER(fetch_mem_ss) { return load_vec<u32>(cpu, i); }
KV_HANDLER(fetch_mem_sd) { return load_vec<u64>(cpu, i); }

// MXCSR bit 17, the misaligned-SSE mode, lifts the 16-byte alignment rule.
KV_HANDLER(fetch_mem_xmm) {
  kv_address_t ea = kv_effective_address(cpu, i);
  u8* dst = cpu->vmm[KV_TMP_REG].bytes;
  bool misaligned_ok = cpu->mxcsr & (1u << 17);
#if KV_SUPPORT_X86_64
  if (KV_LONG64(cpu)) {
    if (misaligned_ok)
      cpu->read_virtual_xmmword_64(i->seg, ea, dst);
    else
      cpu->read_virtual_xmmword_aligned_64(i->seg, ea, dst);
    return i->execute2(cpu, i);
  }
#endif
  if (misaligned_ok)
    cpu->read_virtual_xmmword_32(i->seg, u32(ea), dst);
  else
    cpu->read_virtual_xmmword_aligned_32(i->seg, u32(ea), dst);
  return i->execute2(cpu, i);
}

KV_HANDLER(fetch_mem_xmm_unaligned) {
  kv_address_t ea = kv_effective_address(cpu, i);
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
  kv_address_t ea = kv_effective_address(cpu, i);
  u8* dst = cpu->vmm[KV_TMP_REG].bytes;
  if (i->vex_vl() == 2) {
    if (KV_LONG64(cpu))
      cpu->read_virtual_ymmword_64(i->seg, ea, dst);
    else
      cpu->read_virtual_ymmword_32(i->seg, u32(ea), dst);
  } else {
    if (KV_LONG64(cpu))
      cpu->read_virtual_xmmword_64(i->seg, ea, dst);
    else
      cpu->read_virtual_xmmword_32(i->seg, u32(ea), dst);
  }
  return i->execute2(cpu, i);
}
#endif
