// Unsigned and signed multiplication at 8, 16 and 32 bits: one host multiply gives the
// exact double-width product, whose low half sets SF, ZF and PF and whose fit in the
// kept width decides CF and OF. A memory source arrives in the temporary register
// through the shared loaders, so these are register forms only.
#include "cpu/cpu.h"

KV_HANDLER(MUL_ALEb) {
  const u32 p = u32(u8(cpu->gen_reg[KV_EAX])) * cpu->get_reg8(i->src1, i);
  cpu->set_reg16(KV_EAX, u16(p));
  cpu->set_flags_mul<8>(u8(p), (p >> 8) != 0);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(IMUL_ALEb) {
  const s32 p = s32(s8(cpu->gen_reg[KV_EAX])) * s8(cpu->get_reg8(i->src1, i));
  cpu->set_reg16(KV_EAX, u16(p));
  cpu->set_flags_mul<8>(u8(p), p != s8(p));
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(MUL_AXEw) {
  const u32 p = u32(cpu->get_reg16(KV_EAX)) * cpu->get_reg16(i->src1);
  cpu->set_reg16(KV_EAX, u16(p));
  cpu->set_reg16(KV_EDX, u16(p >> 16));
  cpu->set_flags_mul<16>(u16(p), (p >> 16) != 0);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(IMUL_AXEw) {
  const s32 p = s32(s16(cpu->get_reg16(KV_EAX))) * s16(cpu->get_reg16(i->src1));
  cpu->set_reg16(KV_EAX, u16(p));
  cpu->set_reg16(KV_EDX, u16(u32(p) >> 16));
  cpu->set_flags_mul<16>(u16(p), p != s16(p));
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(MUL_EAXEd) {
  const u64 p = u64(cpu->get_reg32(KV_EAX)) * cpu->get_reg32(i->src1);
  cpu->set_reg32(KV_EAX, u32(p));
  cpu->set_reg32(KV_EDX, u32(p >> 32));
  cpu->set_flags_mul<32>(u32(p), (p >> 32) != 0);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(IMUL_EAXEd) {
  const s64 p = s64(s32(cpu->get_reg32(KV_EAX))) * s32(cpu->get_reg32(i->src1));
  cpu->set_reg32(KV_EAX, u32(p));
  cpu->set_reg32(KV_EDX, u32(u64(p) >> 32));
  cpu->set_flags_mul<32>(u32(p), p != s32(p));
  return KV_NEXT_INSTR(i);
}

namespace {

inline void imul16_into(kv_processor_c* cpu, unsigned dst, u16 a, u16 b) {
  const s32 p = s32(s16(a)) * s16(b);
  cpu->set_reg16(dst, u16(p));
  cpu->set_flags_mul<16>(u16(p), p != s16(p));
}

inline void imul32_into(kv_processor_c* cpu, unsigned dst, u32 a, u32 b) {
  const s64 p = s64(s32(a)) * s32(b);
  cpu->set_reg32(dst, u32(p));
  cpu->set_flags_mul<32>(u32(p), p != s32(p));
}

}  // namespace

KV_HANDLER(IMUL_GwEw) {
  imul16_into(cpu, i->dst, cpu->get_reg16(i->dst), cpu->get_reg16(i->src1));
  return KV_NEXT_INSTR_QUIET(i);
}

KV_HANDLER(IMUL_GwEwIw) {
  imul16_into(cpu, i->dst, cpu->get_reg16(i->src1), u16(i->imm));
  return KV_NEXT_INSTR_QUIET(i);
}

KV_HANDLER(IMUL_GdEd) {
  imul32_into(cpu, i->dst, cpu->get_reg32(i->dst), cpu->get_reg32(i->src1));
  return KV_NEXT_INSTR_QUIET(i);
}

KV_HANDLER(IMUL_GdEdId) {
  imul32_into(cpu, i->dst, cpu->get_reg32(i->src1), i->imm);
  return KV_NEXT_INSTR_QUIET(i);
}
