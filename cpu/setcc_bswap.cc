// SETcc, BSWAP and MOVBE: the byte-order and condition-to-byte instructions. None of
// them changes the flags.
#include "cpu/cpu.h"

// ---- SETcc: the byte 1 when the condition holds, else 0

#define KV_SETCC(CC, COND)                                                  \
  KV_HANDLER(SET##CC##_Eb_reg) {                                            \
    cpu->set_reg8(i->dst, (COND) ? 1 : 0, i);                               \
    return KV_NEXT_INSTR_QUIET(i);                                          \
  }                                                                         \
  KV_HANDLER(SET##CC##_Eb_mem) {                                            \
    kv_mem_write<u8>(cpu, i->seg, kv_effective_address(cpu, i), (COND) ? 1 : 0); \
    return KV_NEXT_INSTR(i);                                                \
  }

#include "cpu/conditions.inc"
KV_CONDITIONS(KV_SETCC)

// ---- BSWAP

KV_HANDLER(BSWAP_ERX) {
  cpu->set_reg32(i->dst, __builtin_bswap32(cpu->get_reg32(i->dst)));
  return KV_NEXT_INSTR_QUIET(i);
}

// The 16-bit form is undefined on real processors; this one clears the low word, as the
// common ones do, and says so.
KV_HANDLER(BSWAP_RX) {
  cpu->log.log_error("BSWAP with 16-bit opsize: undefined behavior !");
  cpu->set_reg16(i->dst, 0);
  return KV_NEXT_INSTR(i);
}

#if KV_SUPPORT_X86_64
KV_HANDLER(BSWAP_RRX) {
  cpu->gen_reg[i->dst] = __builtin_bswap64(cpu->gen_reg[i->dst]);
  return KV_NEXT_INSTR(i);
}
#endif

// ---- MOVBE: memory forms only (the register forms decode to #UD). A load writes the
// register only after the read has succeeded; a store takes the register first.

template <typename T>
inline T byte_reversed(T v) {
  if constexpr (sizeof(T) == 2)
    return __builtin_bswap16(v);
  else if constexpr (sizeof(T) == 4)
    return __builtin_bswap32(v);
  else
    return __builtin_bswap64(v);
}

KV_HANDLER(MOVBE_GwMw) {
  cpu->set_reg16(i->dst, byte_reversed(kv_mem_read<u16>(cpu, i->seg, kv_effective_address(cpu, i))));
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(MOVBE_GdMd) {
  cpu->set_reg32(i->dst, byte_reversed(kv_mem_read<u32>(cpu, i->seg, kv_effective_address(cpu, i))));
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(MOVBE_MwGw) {
  const u16 v = byte_reversed(cpu->get_reg16(i->src1));
  kv_mem_write<u16>(cpu, i->seg, kv_effective_address(cpu, i), v);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(MOVBE_MdGd) {
  const u32 v = byte_reversed(cpu->get_reg32(i->src1));
  kv_mem_write<u32>(cpu, i->seg, kv_effective_address(cpu, i), v);
  return KV_NEXT_INSTR(i);
}

#if KV_SUPPORT_X86_64
KV_HANDLER(MOVBE_GqMq) {
  cpu->gen_reg[i->dst] = byte_reversed(kv_mem_read<u64>(cpu, i->seg, kv_effective_address(cpu, i)));
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(MOVBE_MqGq) {
  const u64 v = byte_reversed(u64(cpu->gen_reg[i->src1]));
  cpu->write_virtual_qword_64(i->seg, kv_effective_address(cpu, i), v);
  return KV_NEXT_INSTR(i);
}
#endif
