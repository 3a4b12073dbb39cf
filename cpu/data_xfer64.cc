// Data movement in 64-bit mode: the qword moves and their stack-segment variants, the
// dword moves of 64-bit mode, MOV r64,imm64, the accumulator moves with a 64-bit offset,
// LEA, the extensions into 64-bit registers, XCHG and CMOVcc at 64 bits. The memory
// forms use the _64 access family only.
#include "cpu/cpu.h"

#if KV_SUPPORT_X86_64

KV_HANDLER(MOV_GqEq_reg) {
  // gen_reg is accessed directly here because a qword move replaces the whole register and no
  // upper part has to be kept or cleared.
  cpu->gen_reg[i->dst] = cpu->gen_reg[i->src1];
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(MOV_GqEq_mem) {
  // The value is held in a local until the read has returned, so MOV RAX,[RAX] that faults still
  // has its address in RAX when it is run again.
  const u64 v = cpu->read_virtual_qword_64(i->seg, kv_effective_address(cpu, i));
  cpu->gen_reg[i->dst] = v;
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(MOV_EqGq_mem) {
  cpu->write_virtual_qword_64(i->seg, kv_effective_address(cpu, i), cpu->gen_reg[i->src1]);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(MOV_GqEq_mem_ss) {
  // The stack accessor takes an offset but no segment, so i->seg is ignored and the record must be
  // one whose operand lies in SS.
  const u64 v = cpu->stack_read_qword(kv_effective_address(cpu, i));
  cpu->gen_reg[i->dst] = v;
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(MOV_EqGq_mem_ss) {
  cpu->stack_write_qword(kv_effective_address(cpu, i), cpu->gen_reg[i->src1]);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(MOV64_GdEd_mem) {
  const u32 v = cpu->read_virtual_dword_64(i->seg, kv_effective_address(cpu, i));
  // set_reg32 is used instead of a plain assignment to gen_reg since the operand is a dword; in
  // 64-bit mode x86 clears bits 63-32 on such a load.
  cpu->set_reg32(i->dst, v);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(MOV64_EdGd_mem) {
  cpu->write_virtual_dword_64(i->seg, kv_effective_address(cpu, i), cpu->get_reg32(i->src1));
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(MOV_EqId_reg) {
  // x86 sign-extends this 32-bit immediate. Going through s32 first makes bit 31 the sign:
  // 0xFFFFFFFF becomes 0xFFFFFFFFFFFFFFFF, where a direct cast to u64 would give
  // 0x00000000FFFFFFFF.
  cpu->gen_reg[i->dst] = u64(s64(s32(i->imm)));
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(MOV_EqId_mem) {
  cpu->write_virtual_qword_64(i->seg, kv_effective_address(cpu, i), u64(s64(s32(i->imm))));
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(MOV_RRXIq) {
  // Here the immediate has all 64 bits, so it comes from imm64() and needs no extension.
  cpu->gen_reg[i->dst] = i->imm64();
  return KV_NEXT_INSTR(i);
}

// ---- the accumulator and a 64-bit memory offset (a 32-bit one with a 67 prefix, which
// the decoder zero-extended)

KV_HANDLER(MOV_ALOq) {
  // In this group imm64() is the address of the operand, not its value. The data always passes
  // through register 0.
  cpu->set_reg8(KV_AL, cpu->read_virtual_byte_64(i->seg, i->imm64()), i);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(MOV_AXOq) {
  cpu->set_reg16(KV_EAX, cpu->read_virtual_word_64(i->seg, i->imm64()));
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(MOV_EAXOq) {
  cpu->set_reg32(KV_EAX, cpu->read_virtual_dword_64(i->seg, i->imm64()));
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(MOV_RAXOq) {
  // The full register is replaced, so the assignment is direct, while the byte, word and dword
  // loads above go through the accessors for their sizes.
  cpu->gen_reg[KV_RAX] = cpu->read_virtual_qword_64(i->seg, i->imm64());
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(MOV_OqAL) {
  // The casts in the four stores choose how much of RAX is written: 1, 2, 4 or 8 bytes from the
  // low end.
  cpu->write_virtual_byte_64(i->seg, i->imm64(), u8(cpu->gen_reg[KV_RAX]));
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(MOV_OqAX) {
  cpu->write_virtual_word_64(i->seg, i->imm64(), u16(cpu->gen_reg[KV_RAX]));
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(MOV_OqEAX) {
  cpu->write_virtual_dword_64(i->seg, i->imm64(), u32(cpu->gen_reg[KV_RAX]));
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(MOV_OqRAX) {
  cpu->write_virtual_qword_64(i->seg, i->imm64(), cpu->gen_reg[KV_RAX]);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(LEA_GqM) {
  cpu->gen_reg[i->dst] = kv_effective_address(cpu, i);
  return KV_NEXT_INSTR(i);
}

// ---- zero and sign extension into a 64-bit register

#define KV_EXTEND64(NAME, T, READ, EXPR)                                               \
  KV_HANDLER(NAME##_reg) {                                                             \
    const T s = T(READ);                                                               \
    cpu->gen_reg[i->dst] = EXPR;                                                       \
    return KV_NEXT_INSTR(i);                                                           \
  }                                                                                    \
  KV_HANDLER(NAME##_mem) {                                                             \
    T s;                                                                               \
    cpu->read_slow_64(i->seg, kv_effective_address(cpu, i), sizeof(T), &s, KV_READ, false); \
    cpu->gen_reg[i->dst] = EXPR;                                                       \
    return KV_NEXT_INSTR(i);                                                           \
  }

// T sets both the width of the memory read and the cut applied to a register source. The byte
// forms need get_reg8, since the source may be a high byte such as AH. A source byte of 0x80
// becomes 0x80 with MOVZX and 0xFFFFFFFFFFFFFF80 with MOVSX, where the inner signed cast supplies
// the sign.
KV_EXTEND64(MOVZX_GqEb, u8, cpu->get_reg8(i->src1, i), u64(s))
KV_EXTEND64(MOVZX_GqEw, u16, cpu->gen_reg[i->src1], u64(s))
KV_EXTEND64(MOVSX_GqEb, u8, cpu->get_reg8(i->src1, i), u64(s64(s8(s))))
KV_EXTEND64(MOVSX_GqEw, u16, cpu->gen_reg[i->src1], u64(s64(s16(s))))
KV_EXTEND64(MOVSX_GqEd, u32, cpu->gen_reg[i->src1], u64(s64(s32(s))))

// ---- exchange

KV_HANDLER(XCHG_EqGq_reg) {
  const u64 a = cpu->gen_reg[i->dst];
  cpu->gen_reg[i->dst] = cpu->gen_reg[i->src1];
  cpu->gen_reg[i->src1] = a;
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(XCHG_EqGq_mem) {
  // This read opens the access that rmw_writeback_qword finishes without being given an address,
  // so nothing may access memory between them. src1 has to keep its old value until the
  // write-back, because that is the value being stored.
  const u64 old = cpu->read_RMW_virtual_qword_64(i->seg, kv_effective_address(cpu, i));
  cpu->rmw_writeback_qword(cpu->gen_reg[i->src1]);
  cpu->gen_reg[i->src1] = old;
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(XCHG_RRXRAX) {
  // Unlike the 32-bit form this needs no test for register 0: a full-width swap of RAX with itself
  // leaves all 64 bits as they were.
  const u64 a = cpu->gen_reg[KV_RAX];
  cpu->gen_reg[KV_RAX] = cpu->gen_reg[i->dst];
  cpu->gen_reg[i->dst] = a;
  return KV_NEXT_INSTR(i);
}

// ---- conditional moves: a failed condition leaves the 64-bit destination untouched.

#define KV_CMOV64(CC, COND)                                 \
  KV_HANDLER(CMOV##CC##_GqEq) {                             \
    if (COND) cpu->gen_reg[i->dst] = cpu->gen_reg[i->src1]; \
    return KV_NEXT_INSTR(i);                                \
  }

#include "cpu/conditions.inc"
// No write is needed on a false condition, in contrast to the 32-bit CMOVcc, because a qword move
// has no upper half to clear.
KV_CONDITIONS(KV_CMOV64)

#endif  // KV_SUPPORT_X86_64
