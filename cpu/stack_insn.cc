// PUSH, POP, PUSHA, POPA, ENTER and LEAVE at 16 and 32 bits. A push writes before the
// stack pointer moves and a pop reads before it does, so a faulting one leaves the stack
// pointer unchanged; the few that move it earlier record it for the fault path.
#include "cpu/cpu.h"

KV_HANDLER(PUSH_Ew_reg) {
  cpu->push_16(cpu->get_reg16(i->dst));
  return KV_NEXT_INSTR(i);
}

KV_SLOW_PATH static const kv_decoded_insn_t* push_ed_reg_slow(kv_processor_c* cpu,
                                                              const kv_decoded_insn_t* i) {
  cpu->push_32(cpu->get_reg32(i->dst));
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(PUSH_Ed_reg) {
  if (KV_UNLIKELY(!kv_access::try_push_32(cpu, cpu->get_reg32(i->dst)))) return push_ed_reg_slow(cpu, i);
  return KV_NEXT_INSTR_QUIET(i);
}

KV_HANDLER(PUSH_Ew_mem) {
  cpu->push_16(kv_mem_read<u16>(cpu, i->seg, kv_effective_address(cpu, i)));
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(PUSH_Ed_mem) {
  cpu->push_32(cpu->read_virtual_dword_32(i->seg, u32(kv_effective_address(cpu, i))));
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(PUSH_Iw) {
  cpu->push_16(u16(i->imm));
  return KV_NEXT_INSTR(i);
}

KV_SLOW_PATH static const kv_decoded_insn_t* push_id_slow(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  cpu->push_32(i->imm);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(PUSH_Id) {
  if (KV_UNLIKELY(!kv_access::try_push_32(cpu, i->imm))) return push_id_slow(cpu, i);
  return KV_NEXT_INSTR_QUIET(i);
}

KV_HANDLER(POP_Ew_reg) {
  u16 v = cpu->pop_16();
  cpu->set_reg16(i->dst, v);
  return KV_NEXT_INSTR(i);
}

KV_SLOW_PATH static const kv_decoded_insn_t* pop_ed_reg_slow(kv_processor_c* cpu,
                                                             const kv_decoded_insn_t* i) {
  u32 v = cpu->pop_32();
  cpu->set_reg32(i->dst, v);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(POP_Ed_reg) {
  u32 v;
  if (KV_UNLIKELY(!kv_access::try_pop_32(cpu, &v))) return pop_ed_reg_slow(cpu, i);
  cpu->set_reg32(i->dst, v);
  return KV_NEXT_INSTR_QUIET(i);
}

// The address is resolved after the pop, so one that uses the stack pointer sees its new
// value; a faulting store puts the stack pointer back.
KV_HANDLER(POP_Ew_mem) {
  cpu->fault_restore_rsp = cpu->gen_reg[KV_ESP];
  cpu->fault_restore_rsp_valid = 1;
  u16 v = cpu->pop_16();
  kv_mem_write<u16>(cpu, i->seg, kv_effective_address(cpu, i), v);
  cpu->fault_restore_rsp_valid = 0;
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(POP_Ed_mem) {
  cpu->fault_restore_rsp = cpu->gen_reg[KV_ESP];
  cpu->fault_restore_rsp_valid = 1;
  u32 v = cpu->pop_32();
  cpu->write_virtual_dword_32(i->seg, u32(kv_effective_address(cpu, i)), v);
  cpu->fault_restore_rsp_valid = 0;
  return KV_NEXT_INSTR(i);
}

// ---- segment registers, one handler per register

#define KV_SREG_STACK(SEG, S)                                       \
  KV_HANDLER(PUSH16_##S) {                                          \
    cpu->push_16(cpu->sregs[SEG].selector.value);                   \
    return KV_NEXT_INSTR(i);                                        \
  }                                                                 \
  /* The slot moves by 4, but only the selector word is written. */ \
  KV_HANDLER(PUSH32_##S) {                                          \
    u64 off = cpu->stack_offset(-4);                                \
    cpu->stack_write_word(off, cpu->sregs[SEG].selector.value);     \
    cpu->set_stack_pointer(off);                                    \
    return KV_NEXT_INSTR(i);                                        \
  }

KV_SREG_STACK(KV_SEG_REG_CS, CS)
KV_SREG_STACK(KV_SEG_REG_DS, DS)
KV_SREG_STACK(KV_SEG_REG_ES, ES)
KV_SREG_STACK(KV_SEG_REG_FS, FS)
KV_SREG_STACK(KV_SEG_REG_GS, GS)
KV_SREG_STACK(KV_SEG_REG_SS, SS)

// Both pops move the stack pointer before the load, by the size of the stack the selector
// was read from (the old SS), and a faulting load puts it back: POP SS with a 32-bit
// operand on a 16-bit stack moves SP alone, whatever size the new SS has. The 32-bit
// form's slot is 4 bytes, of which only the selector word is read.
#define KV_SREG_POP(SEG, S)                                 \
  KV_HANDLER(POP16_##S) {                                   \
    cpu->fault_restore_rsp = cpu->gen_reg[KV_ESP];          \
    cpu->fault_restore_rsp_valid = 1;                       \
    u16 sel = cpu->pop_16();                                \
    cpu->load_seg_reg(SEG, sel);                            \
    cpu->fault_restore_rsp_valid = 0;                       \
    if (SEG == KV_SEG_REG_SS) cpu->set_interrupt_shadow(3); \
    return KV_NEXT_INSTR(i);                                \
  }                                                         \
  KV_HANDLER(POP32_##S) {                                   \
    cpu->fault_restore_rsp = cpu->gen_reg[KV_ESP];          \
    cpu->fault_restore_rsp_valid = 1;                       \
    u16 sel = cpu->stack_read_word(cpu->stack_offset(0));   \
    cpu->set_stack_pointer(cpu->stack_offset(4));           \
    cpu->load_seg_reg(SEG, sel);                            \
    cpu->fault_restore_rsp_valid = 0;                       \
    if (SEG == KV_SEG_REG_SS) cpu->set_interrupt_shadow(3); \
    return KV_NEXT_INSTR(i);                                \
  }

KV_SREG_POP(KV_SEG_REG_DS, DS)
KV_SREG_POP(KV_SEG_REG_ES, ES)
KV_SREG_POP(KV_SEG_REG_FS, FS)
KV_SREG_POP(KV_SEG_REG_GS, GS)
KV_SREG_POP(KV_SEG_REG_SS, SS)

// ---- PUSHA and POPA: all writes (reads) before the stack pointer changes.

KV_HANDLER(PUSHAD16) {
  u16 sp = cpu->get_reg16(KV_ESP);
  for (unsigned r = 0; r < 8; r++)
    cpu->stack_write_word(cpu->stack_offset(-2 * s32(r + 1)), r == KV_ESP ? sp : cpu->get_reg16(r));
  cpu->set_stack_pointer(cpu->stack_offset(-16));
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(PUSHAD32) {
  u32 esp = cpu->get_reg32(KV_ESP);
  for (unsigned r = 0; r < 8; r++)
    cpu->stack_write_dword(cpu->stack_offset(-4 * s32(r + 1)), r == KV_ESP ? esp : cpu->get_reg32(r));
  cpu->set_stack_pointer(cpu->stack_offset(-32));
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(POPAD16) {
  u16 v[8];
  for (unsigned k = 0; k < 8; k++)
    if (k != 3) v[7 - k] = cpu->stack_read_word(cpu->stack_offset(2 * s32(k)));
  cpu->set_stack_pointer(cpu->stack_offset(16));
  for (unsigned r = 0; r < 8; r++)
    if (r != KV_ESP) cpu->set_reg16(r, v[r]);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(POPAD32) {
  u32 v[8];
  for (unsigned k = 0; k < 8; k++)
    if (k != 3) v[7 - k] = cpu->stack_read_dword(cpu->stack_offset(4 * s32(k)));
  cpu->set_stack_pointer(cpu->stack_offset(32));
  for (unsigned r = 0; r < 8; r++)
    if (r != KV_ESP) cpu->set_reg32(r, v[r]);
  return KV_NEXT_INSTR(i);
}

// ---- ENTER and LEAVE

template <unsigned SIZE>
static void enter(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  const u16 frame_size = u16(i->imm);
  const unsigned level = i->disp & 0x1F;
  const bool big = cpu->stack32();
  cpu->fault_restore_rsp = cpu->gen_reg[KV_ESP];
  cpu->fault_restore_rsp_valid = 1;
  if (SIZE == 2)
    cpu->push_16(cpu->get_reg16(KV_EBP));
  else
    cpu->push_32(cpu->get_reg32(KV_EBP));
  u32 frame = big ? cpu->get_reg32(KV_ESP) : cpu->get_reg16(KV_ESP);
  if (level > 0) {
    u32 bp = big ? cpu->get_reg32(KV_EBP) : cpu->get_reg16(KV_EBP);
    for (unsigned k = 1; k < level; k++) {
      bp = big ? bp - SIZE : u16(bp - SIZE);
      if (SIZE == 2)
        cpu->push_16(cpu->stack_read_word(bp));
      else
        cpu->push_32(cpu->stack_read_dword(bp));
    }
    if (SIZE == 2)
      cpu->push_16(u16(frame));
    else
      cpu->push_32(frame);
  }
  u64 top = cpu->stack_offset(-s32(frame_size));
  // A stack top that cannot be written faults now; nothing is written back.
  if (SIZE == 2)
    cpu->read_RMW_virtual_word_32(KV_SEG_REG_SS, u32(top));
  else
    cpu->read_RMW_virtual_dword_32(KV_SEG_REG_SS, u32(top));
  cpu->set_stack_pointer(top);
  cpu->fault_restore_rsp_valid = 0;
  if (SIZE == 2)
    cpu->set_reg16(KV_EBP, u16(frame));
  else
    cpu->set_reg32(KV_EBP, frame);
}

KV_HANDLER(ENTER16_IwIb) {
  enter<2>(cpu, i);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(ENTER32_IwIb) {
  enter<4>(cpu, i);
  return KV_NEXT_INSTR(i);
}

static inline void assert_not_long64(kv_processor_c* cpu, int line) {
#if KV_MODULE_ASSERTIONS
  if (cpu->cpu_mode == KV_MODE_LONG_64)
    cpu->log.log_panic("failed assertion \"%s\" at %s:%d\n", "KV_CPU_THIS_PTR cpu_mode != KV_MODE_LONG_64",
                       "stack32", line);
#else
  (void)cpu;
  (void)line;
#endif
}

KV_HANDLER(LEAVE16) {
  assert_not_long64(cpu, __LINE__);
  if (cpu->stack32()) {
    u32 ebp = cpu->get_reg32(KV_EBP);
    u16 v = cpu->stack_read_word(ebp);
    cpu->set_reg32(KV_ESP, ebp + 2);
    cpu->set_reg16(KV_EBP, v);
  } else {
    u16 bp = cpu->get_reg16(KV_EBP);
    u16 v = cpu->stack_read_word(bp);
    cpu->set_reg16(KV_ESP, u16(bp + 2));
    cpu->set_reg16(KV_EBP, v);
  }
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(LEAVE32) {
  assert_not_long64(cpu, __LINE__);
  if (cpu->stack32()) {
    u32 ebp = cpu->get_reg32(KV_EBP);
    u32 v = cpu->stack_read_dword(ebp);
    cpu->set_reg32(KV_ESP, ebp + 4);
    cpu->set_reg32(KV_EBP, v);
  } else {
    u16 bp = cpu->get_reg16(KV_EBP);
    u32 v = cpu->stack_read_dword(bp);
    cpu->set_reg16(KV_ESP, u16(bp + 4));
    cpu->set_reg32(KV_EBP, v);
  }
  return KV_NEXT_INSTR(i);
}
