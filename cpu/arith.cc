// Arithmetic and logic at 8, 16 and 32 bits: one operation table crossed with the
// operand shapes (register, read-modify-write memory, register-destination memory,
// compare-only memory, accumulator or group immediate). Each handler is one instance of
// that product; every read comes before the first write, so a faulting instruction
// leaves no trace.
#include "cpu/alu.h"

using namespace kv_alu;

#define KV_ALU_WIDTH(NAME, OP, W, EG, GE, EI, ACC)                       \
  KV_HANDLER(NAME##_##EG##_reg) {                                        \
    alu_reg<W, OP>(cpu, i, reg_read<W>(cpu, i->src1, i));                \
    return KV_NEXT_INSTR_QUIET(i);                                       \
  }                                                                      \
  KV_HANDLER_EA_FORMS(NAME##_##EG##_mem, alu_mem_dst_step, W, OP, false) \
  KV_HANDLER_EA_FORMS(NAME##_##EI##_mem, alu_mem_dst_step, W, OP, true)  \
  KV_HANDLER(NAME##_##ACC) {                                             \
    alu_reg<W, OP>(cpu, i, imm_value<W>(i));                             \
    return KV_NEXT_INSTR_QUIET(i);                                       \
  }

#define KV_ALU_GE(NAME, OP, W, GE) KV_HANDLER_EA_FORMS(NAME##_##GE##_mem, alu_mem_src_step, W, OP)

#define KV_ALU_FAMILY(NAME, OP)                       \
  KV_ALU_WIDTH(NAME, OP, 8, EbGb, GbEb, EbIb, ALIb)   \
  KV_ALU_WIDTH(NAME, OP, 16, EwGw, GwEw, EwIw, AXIw)  \
  KV_ALU_WIDTH(NAME, OP, 32, EdGd, GdEd, EdId, EAXId) \
  KV_ALU_GE(NAME, OP, 8, GbEb)                        \
  KV_ALU_GE(NAME, OP, 16, GwEw)                       \
  KV_ALU_GE(NAME, OP, 32, GdEd)

KV_ALU_FAMILY(ADD, OP_ADD)
KV_ALU_FAMILY(OR, OP_OR)
KV_ALU_FAMILY(ADC, OP_ADC)
KV_ALU_FAMILY(SBB, OP_SBB)
KV_ALU_FAMILY(AND, OP_AND)
KV_ALU_FAMILY(SUB, OP_SUB)
KV_ALU_FAMILY(XOR, OP_XOR)
KV_ALU_FAMILY(CMP, OP_CMP)
KV_ALU_WIDTH(TEST, OP_TEST, 8, EbGb, GbEb, EbIb, ALIb)
KV_ALU_WIDTH(TEST, OP_TEST, 16, EwGw, GwEw, EwIw, AXIw)
KV_ALU_WIDTH(TEST, OP_TEST, 32, EdGd, GdEd, EdId, EAXId)

// ---- unary members

#define KV_UNARY_WIDTH(NAME, OP, W, E) \
  KV_HANDLER(NAME##_##E##_reg) {       \
    unary_reg<W, OP>(cpu, i);          \
    return KV_NEXT_INSTR_QUIET(i);     \
  }                                    \
  KV_HANDLER_EA_FORMS(NAME##_##E##_mem, unary_mem_step, W, OP)

#define KV_UNARY_FAMILY(NAME, OP)  \
  KV_UNARY_WIDTH(NAME, OP, 8, Eb)  \
  KV_UNARY_WIDTH(NAME, OP, 16, Ew) \
  KV_UNARY_WIDTH(NAME, OP, 32, Ed)

KV_UNARY_FAMILY(INC, OP_INC)
KV_UNARY_FAMILY(DEC, OP_DEC)
KV_UNARY_FAMILY(NEG, OP_NEG)
KV_UNARY_FAMILY(NOT, OP_NOT)

// ---- exchange-and-add and compare-and-exchange

#define KV_XADD_WIDTH(W, EG)       \
  KV_HANDLER(XADD_##EG##_reg) {    \
    xadd_reg<W>(cpu, i);           \
    return KV_NEXT_INSTR(i);       \
  }                                \
  KV_HANDLER(XADD_##EG##_mem) {    \
    xadd_mem<W>(cpu, i);           \
    return KV_NEXT_INSTR(i);       \
  }                                \
  KV_HANDLER(CMPXCHG_##EG##_reg) { \
    cmpxchg_reg<W>(cpu, i);        \
    return KV_NEXT_INSTR(i);       \
  }                                \
  KV_HANDLER(CMPXCHG_##EG##_mem) { \
    cmpxchg_mem<W>(cpu, i);        \
    return KV_NEXT_INSTR(i);       \
  }

KV_XADD_WIDTH(8, EbGb)
KV_XADD_WIDTH(16, EwGw)
KV_XADD_WIDTH(32, EdGd)

KV_HANDLER(CMPXCHG8B) {
  kv_address_t ea = kv_effective_address(cpu, i);
  u64 v = kv_mem_read_rmw<u64>(cpu, i->seg, ea);
  u64 cmp = (u64(cpu->get_reg32(KV_EDX)) << 32) | cpu->get_reg32(KV_EAX);
  if (v == cmp) {
    cpu->rmw_writeback<u64>((u64(cpu->get_reg32(KV_ECX)) << 32) | cpu->get_reg32(KV_EBX));
    cpu->set_ZF(true);
  } else {
    cpu->set_reg32(KV_EAX, u32(v));
    cpu->set_reg32(KV_EDX, u32(v >> 32));
    cpu->set_ZF(false);
  }
  return KV_NEXT_INSTR(i);
}

// ---- sign extension within the accumulator

KV_HANDLER(CBW) {
  cpu->set_reg16(KV_EAX, u16(s16(s8(cpu->gen_reg[KV_EAX]))));
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(CWDE) {
  cpu->set_reg32(KV_EAX, u32(s32(s16(cpu->gen_reg[KV_EAX]))));
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(CWD) {
  cpu->set_reg16(KV_EDX, (cpu->gen_reg[KV_EAX] & 0x8000) ? 0xFFFF : 0);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(CDQ) {
  cpu->set_reg32(KV_EDX, (cpu->gen_reg[KV_EAX] & 0x80000000u) ? 0xFFFFFFFFu : 0);
  return KV_NEXT_INSTR(i);
}
