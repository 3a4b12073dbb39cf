// The stack in 64-bit mode: PUSH and POP of 64-bit registers, memory operands, the
// immediate and FS/GS, ENTER and LEAVE. RSP moves in 64-bit arithmetic, and as at the
// other widths a push writes (a pop reads) before RSP changes.
#include "cpu/cpu.h"

#if KV_SUPPORT_X86_64

void kv_processor_c::push_64(u64 v) {
  const u64 off = gen_reg[KV_RSP] - 8;
  stack_write_qword(off, v);
  gen_reg[KV_RSP] = off;
}

u64 kv_processor_c::pop_64() {
  const u64 v = stack_read_qword(gen_reg[KV_RSP]);
  gen_reg[KV_RSP] += 8;
  return v;
}

KV_HANDLER(PUSH_RRX) {
  cpu->push_64(cpu->gen_reg[i->dst]);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(PUSH_Eq_mem) {
  cpu->push_64(cpu->read_virtual_qword_64(i->seg, kv_effective_address(cpu, i)));
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(PUSH64_Id) {
  cpu->push_64(u64(s64(s32(i->imm))));
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(POP_RRX) {
  const u64 v = cpu->pop_64();
  cpu->gen_reg[i->dst] = v;
  return KV_NEXT_INSTR(i);
}

// The address is resolved after the pop, so one that uses RSP sees its new value; a
// faulting store puts RSP back.
KV_HANDLER(POP_Eq_mem) {
  cpu->fault_restore_rsp = cpu->gen_reg[KV_RSP];
  cpu->fault_restore_rsp_valid = 1;
  const u64 v = cpu->pop_64();
  cpu->write_virtual_qword_64(i->seg, kv_effective_address(cpu, i), v);
  cpu->fault_restore_rsp_valid = 0;
  return KV_NEXT_INSTR(i);
}

#define KV_SREG_STACK64(SEG, S)                                 \
  KV_HANDLER(PUSH64_##S) {                                      \
    cpu->push_64(cpu->sregs[SEG].selector.value);               \
    return KV_NEXT_INSTR(i);                                    \
  }                                                             \
  /* Loaded before RSP moves: a refused selector leaves RSP. */ \
  KV_HANDLER(POP64_##S) {                                       \
    const u16 sel = cpu->stack_read_word(cpu->gen_reg[KV_RSP]); \
    cpu->load_seg_reg(SEG, sel);                                \
    cpu->gen_reg[KV_RSP] += 8;                                  \
    return KV_NEXT_INSTR(i);                                    \
  }

KV_SREG_STACK64(KV_SEG_REG_FS, FS)
KV_SREG_STACK64(KV_SEG_REG_GS, GS)

// ENTER at every operand size of 64-bit mode: RSP changes only at the end, after the
// stack top has been probed for a write, so no saved RSP is needed.
KV_HANDLER(ENTER64_IwIb) {
  const u64 frame_size = u16(i->imm);
  const unsigned level = i->disp & 0x1F;
  const u64 frame = cpu->gen_reg[KV_RSP] - 8;
  cpu->stack_write_qword(frame, cpu->gen_reg[KV_RBP]);
  u64 low = frame;
  if (level > 0) {
    u64 bp = cpu->gen_reg[KV_RBP];
    for (unsigned k = 1; k < level; k++) {
      bp -= 8;
      low -= 8;
      cpu->stack_write_qword(low, cpu->stack_read_qword(bp));
    }
    low -= 8;
    cpu->stack_write_qword(low, frame);
  }
  const u64 top = low - frame_size;
  cpu->read_RMW_virtual_qword_64(KV_SEG_REG_SS, top);
  cpu->gen_reg[KV_RSP] = top;
  cpu->gen_reg[KV_RBP] = frame;
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(LEAVE64) {
  const u64 rbp = cpu->gen_reg[KV_RBP];
  const u64 v = cpu->stack_read_qword(rbp);
  cpu->gen_reg[KV_RSP] = rbp + 8;
  cpu->gen_reg[KV_RBP] = v;
  return KV_NEXT_INSTR(i);
}

#endif  // KV_SUPPORT_X86_64
