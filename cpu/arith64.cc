// Arithmetic and logic on 64-bit operands (kelvodbg, 64-bit mode only): the operations
// and operand shapes of the narrower widths at w = 64, CMPXCHG16B and the accumulator
// sign extensions. The E,I and RAX,I forms sign-extend their 32-bit immediate.
#include "cpu/alu.h"

#if KV_SUPPORT_X86_64

using namespace kv_alu;

// The register form carries the G,E name: it serves both directions, the decoder having
// put the destination in dst.
#define KV_ALU64(NAME, OP)                                      \
  KV_HANDLER(NAME##_GqEq_reg) {                                 \
    alu_reg<64, OP>(cpu, i, reg_read<64>(cpu, i->src1, i));     \
    return KV_NEXT_INSTR(i);                                    \
  }                                                             \
  KV_HANDLER(NAME##_EqGq_mem) {                                 \
    alu_mem_dst<64, OP>(cpu, i, reg_read<64>(cpu, i->src1, i)); \
    return KV_NEXT_INSTR(i);                                    \
  }                                                             \
  KV_HANDLER(NAME##_GqEq_mem) {                                 \
    alu_mem_src<64, OP>(cpu, i);                                \
    return KV_NEXT_INSTR(i);                                    \
  }                                                             \
  KV_HANDLER(NAME##_EqId_mem) {                                 \
    alu_mem_dst<64, OP>(cpu, i, imm_value<64>(i));              \
    return KV_NEXT_INSTR(i);                                    \
  }                                                             \
  KV_HANDLER(NAME##_RAXId) {                                    \
    alu_reg<64, OP>(cpu, i, imm_value<64>(i));                  \
    return KV_NEXT_INSTR(i);                                    \
  }

KV_ALU64(ADD, OP_ADD)
KV_ALU64(OR, OP_OR)
KV_ALU64(ADC, OP_ADC)
KV_ALU64(SBB, OP_SBB)
KV_ALU64(AND, OP_AND)
KV_ALU64(SUB, OP_SUB)
KV_ALU64(XOR, OP_XOR)
KV_ALU64(CMP, OP_CMP)

KV_HANDLER(TEST_EqGq_reg) {
  alu_reg<64, OP_TEST>(cpu, i, reg_read<64>(cpu, i->src1, i));
  return KV_NEXT_INSTR(i);
}
KV_HANDLER(TEST_EqGq_mem) {
  alu_mem_dst<64, OP_TEST>(cpu, i, reg_read<64>(cpu, i->src1, i));
  return KV_NEXT_INSTR(i);
}
KV_HANDLER(TEST_EqId_mem) {
  alu_mem_dst<64, OP_TEST>(cpu, i, imm_value<64>(i));
  return KV_NEXT_INSTR(i);
}
KV_HANDLER(TEST_RAXId) {
  alu_reg<64, OP_TEST>(cpu, i, imm_value<64>(i));
  return KV_NEXT_INSTR(i);
}

#define KV_UNARY64(NAME, OP)   \
  KV_HANDLER(NAME##_Eq_reg) {  \
    unary_reg<64, OP>(cpu, i); \
    return KV_NEXT_INSTR(i);   \
  }                            \
  KV_HANDLER(NAME##_Eq_mem) {  \
    unary_mem<64, OP>(cpu, i); \
    return KV_NEXT_INSTR(i);   \
  }

KV_UNARY64(INC, OP_INC)
KV_UNARY64(DEC, OP_DEC)
KV_UNARY64(NEG, OP_NEG)
KV_UNARY64(NOT, OP_NOT)

KV_HANDLER(XADD_EqGq_reg) {
  xadd_reg<64>(cpu, i);
  return KV_NEXT_INSTR(i);
}
KV_HANDLER(XADD_EqGq_mem) {
  xadd_mem<64>(cpu, i);
  return KV_NEXT_INSTR(i);
}
KV_HANDLER(CMPXCHG_EqGq_reg) {
  cmpxchg_reg<64>(cpu, i);
  return KV_NEXT_INSTR(i);
}
KV_HANDLER(CMPXCHG_EqGq_mem) {
  cmpxchg_mem<64>(cpu, i);
  return KV_NEXT_INSTR(i);
}

// The alignment test comes before any read, on the linear address: only FS and GS have a
// base in 64-bit mode. Both quadwords are read for write; a mismatch writes nothing.
KV_HANDLER(CMPXCHG16B) {
  const u64 ea = kv_effective_address(cpu, i);
  u64 laddr = ea;
  if (i->seg == KV_SEG_REG_FS || i->seg == KV_SEG_REG_GS) laddr += cpu->sregs[i->seg].cache.u.segment.base;
  if (laddr & 15) {
    cpu->log.log_error("CMPXCHG16B: not aligned memory location (#GP)");
    cpu->exception(13, 0);
  }
  const u64 lo = cpu->read_RMW_virtual_qword_64(i->seg, ea);
  const u64 hi = cpu->read_RMW_virtual_qword_64(i->seg, (ea + 8) & address_size_masks[i->address_size()]);
  if (lo == cpu->gen_reg[KV_RAX] && hi == cpu->gen_reg[KV_RDX]) {
    cpu->rmw_writeback_qword(cpu->gen_reg[KV_RCX]);
    cpu->write_virtual_qword_64(i->seg, ea, cpu->gen_reg[KV_RBX]);
    cpu->set_ZF(true);
  } else {
    cpu->gen_reg[KV_RAX] = lo;
    cpu->gen_reg[KV_RDX] = hi;
    cpu->set_ZF(false);
  }
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(CDQE) {
  cpu->gen_reg[KV_RAX] = u64(s64(s32(cpu->gen_reg[KV_RAX])));
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(CQO) {
  cpu->gen_reg[KV_RDX] = (cpu->gen_reg[KV_RAX] >> 63) ? ~u64(0) : 0;
  return KV_NEXT_INSTR(i);
}

#endif  // KV_SUPPORT_X86_64
