// The instructions that read or write EFLAGS bits directly: SAHF, LAHF, the carry,
// direction and interrupt flags, PUSHF and POPF in three sizes, SALC, STAC and CLAC,
// with the privilege rules of protected mode, of virtual-8086 mode and of the virtual
// interrupt flag (CR4.VME in virtual-8086 mode, CR4.PVI at CPL 3).
#include "cpu/cpu.h"

namespace {

inline unsigned iopl(const kv_processor_c* cpu) { return (cpu->EFLAGS >> 12) & 3; }
inline bool protected_modes(const kv_processor_c* cpu) { return cpu->cpu_mode >= KV_MODE_IA32_PROTECTED; }
inline bool v8086(const kv_processor_c* cpu) { return cpu->cpu_mode == KV_MODE_IA32_V8086; }

// CLI and STI at CPL 3 work on VIF instead of IF when protected-mode virtual interrupts
// are on and IOPL does not let the code touch IF.
inline bool pvi_applies(const kv_processor_c* cpu) {
  return protected_modes(cpu) && (cpu->CR4 & KV_CR4_PVI) && cpu->cpl() == 3 && iopl(cpu) < 3;
}

// The POPF change masks of the cases that do not fault: at CPL 0 (and in real mode)
// IOPL changes, IF only when CPL <= IOPL; POPFD never changes VM, VIF or VIP. The wide
// mask adds AC, ID and RF.
u32 popf_change_mask(const kv_processor_c* cpu) {
  if (cpu->cpu_mode == KV_MODE_IA32_REAL || (protected_modes(cpu) && cpu->cpl() == 0)) return 0x257FD5u;
  if (protected_modes(cpu) && iopl(cpu) < cpu->cpl()) return 0x254DD5u;
  return 0x254FD5u;
}

// RF reads as clear after POPF whatever the popped value holds: a popped RF would make
// the next instruction skip its code breakpoints.
inline void popf_store(kv_processor_c* cpu, u32 value, u32 mask) {
  cpu->store_eflags_masked(value & ~u32(KV_EFLAGS_RF), mask);
}

}  // namespace

// ---- the arithmetic flags through AH, and SALC

KV_HANDLER(SAHF) {
  const u32 ah = u32(cpu->gen_reg[KV_EAX] >> 8) & 0xFF;
  cpu->set_arith_flags((ah & 0xD5) | (cpu->get_OF() ? u32(KV_EFLAGS_OF) : 0u));
  return KV_NEXT_INSTR(i);
}

// AH is bits 8-15 of RAX in every mode, with or without REX.
KV_HANDLER(LAHF) {
  const kv_reg_t ah = kv_reg_t(cpu->fold_eflags() & 0xFF) << 8;
  cpu->gen_reg[KV_EAX] = (cpu->gen_reg[KV_EAX] & ~kv_reg_t(0xFF00)) | ah;
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(SALC) {
  cpu->gen_reg[KV_EAX] = (cpu->gen_reg[KV_EAX] & ~kv_reg_t(0xFF)) | (cpu->get_CF() ? 0xFF : 0);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(CLC) {
  cpu->set_CF(false);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(STC) {
  cpu->set_CF(true);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(CMC) {
  cpu->set_CF(!cpu->get_CF());
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(CLD) {
  cpu->EFLAGS &= ~u32(KV_EFLAGS_DF);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(STD) {
  cpu->EFLAGS |= KV_EFLAGS_DF;
  return KV_NEXT_INSTR(i);
}

// ---- AC for supervisor access to user pages

static void set_ac(kv_processor_c* cpu, bool on, const char* message) {
  if (cpu->cpl() != 0) {
    cpu->log.log_error("%s", message);
    cpu->exception(6, 0);
  }
  if (on)
    cpu->EFLAGS |= KV_EFLAGS_AC;
  else
    cpu->EFLAGS &= ~u32(KV_EFLAGS_AC);
  cpu->recompute_alignment_check();
}

KV_HANDLER(STAC) {
  set_ac(cpu, true, "STAC is not recognized when CPL != 0");
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(CLAC) {
  set_ac(cpu, false, "CLAC is not recognized when CPL != 0");
  return KV_NEXT_INSTR(i);
}

// ---- the interrupt flag

KV_HANDLER(CLI) {
  if (pvi_applies(cpu)) {
    cpu->EFLAGS &= ~u32(KV_EFLAGS_VIF);
    return KV_NEXT_INSTR(i);
  }
  if (protected_modes(cpu) && iopl(cpu) < cpu->cpl()) {
    KV_LOG_DEBUG(&cpu->log, "CLI: IOPL < CPL in protected mode");
    cpu->exception(13, 0);
  }
  if (v8086(cpu) && iopl(cpu) < 3) {
    if (!(cpu->CR4 & KV_CR4_VME)) {
      KV_LOG_DEBUG(&cpu->log, "CLI: IOPL != 3 in v8086 mode");
      cpu->exception(13, 0);
    }
    cpu->EFLAGS &= ~u32(KV_EFLAGS_VIF);
    return KV_NEXT_INSTR(i);
  }
  cpu->EFLAGS &= ~u32(KV_EFLAGS_IF);
  cpu->update_interrupt_mask();
  return KV_NEXT_INSTR(i);
}

// STI: an interrupt waiting since before STI is taken after the next instruction; an STI
// that finds IF already set starts no new shadow. Setting VIF while VIP says an interrupt
// is waiting faults, so that the monitor can deliver it.
KV_HANDLER(STI) {
  if (pvi_applies(cpu)) {
    if (cpu->EFLAGS & KV_EFLAGS_VIP) {
      KV_LOG_DEBUG(&cpu->log, "STI: #GP(0) in VME mode");
      cpu->exception(13, 0);
    }
    cpu->EFLAGS |= KV_EFLAGS_VIF;
    return KV_NEXT_INSTR(i);
  }
  if (protected_modes(cpu) && iopl(cpu) < cpu->cpl()) {
    KV_LOG_DEBUG(&cpu->log, "STI: CPL > IOPL in protected mode");
    cpu->exception(13, 0);
  }
  if (v8086(cpu) && iopl(cpu) < 3) {
    if (!(cpu->CR4 & KV_CR4_VME) || (cpu->EFLAGS & KV_EFLAGS_VIP)) {
      KV_LOG_DEBUG(&cpu->log, "STI: IOPL != 3 in v8086 mode");
      cpu->exception(13, 0);
    }
    cpu->EFLAGS |= KV_EFLAGS_VIF;
    return KV_NEXT_INSTR(i);
  }
  if (!(cpu->EFLAGS & KV_EFLAGS_IF)) {
    cpu->EFLAGS |= KV_EFLAGS_IF;
    cpu->update_interrupt_mask();
    cpu->set_interrupt_shadow(1);
  }
  return KV_NEXT_INSTR(i);
}

// ---- PUSHF and POPF

// In virtual-8086 mode with VME and IOPL < 3 the pushed word shows IOPL 3 and VIF in
// place of IF, which is what a real-mode program expects to see.
KV_HANDLER(PUSHF_Fw) {
  u16 v = u16(cpu->fold_eflags());
  if (v8086(cpu) && iopl(cpu) < 3) {
    if (!(cpu->CR4 & KV_CR4_VME)) {
      KV_LOG_DEBUG(&cpu->log, "PUSHFW: #GP(0) in v8086 (no VME) mode");
      cpu->exception(13, 0);
    }
    v = u16((v & ~u32(KV_EFLAGS_IF)) | KV_EFLAGS_IOPL |
            ((cpu->EFLAGS & KV_EFLAGS_VIF) ? u32(KV_EFLAGS_IF) : 0u));
  }
  cpu->push_16(v);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(PUSHF_Fd) {
  if (v8086(cpu) && iopl(cpu) < 3) {
    KV_LOG_DEBUG(&cpu->log, "PUSHFD: #GP(0) in v8086 mode");
    cpu->exception(13, 0);
  }
  cpu->push_32(cpu->fold_eflags() & 0x00FCFFFFu);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(POPF_Fw) {
  u32 mask = popf_change_mask(cpu) & 0xFFFF;
  const bool vme = v8086(cpu) && iopl(cpu) < 3;
  if (vme && !(cpu->CR4 & KV_CR4_VME)) {
    KV_LOG_DEBUG(&cpu->log, "POPFW: #GP(0) in v8086 (no VME) mode");
    cpu->exception(13, 0);
  }
  cpu->fault_restore_rsp = cpu->gen_reg[KV_ESP];
  cpu->fault_restore_rsp_valid = 1;
  u32 v = cpu->pop_16();
  if (vme) {
    // IF stays; the popped IF goes to VIF, unless it would enable a waiting interrupt
    // or the popped word sets TF.
    if (((v & KV_EFLAGS_IF) && (cpu->EFLAGS & KV_EFLAGS_VIP)) || (v & KV_EFLAGS_TF)) {
      cpu->log.log_error("POPFW: #GP(0) in VME mode");
      cpu->exception(13, 0);
    }
    mask = 0x84DD5u;
    if (v & KV_EFLAGS_IF) v |= KV_EFLAGS_VIF;
  }
  popf_store(cpu, v, mask);
  cpu->fault_restore_rsp_valid = 0;
  return kv_end_trace(cpu);
}

KV_HANDLER(POPF_Fd) {
  if (v8086(cpu) && iopl(cpu) < 3) {
    cpu->log.log_error("POPFD: #GP(0) in v8086 mode");
    cpu->exception(13, 0);
  }
  cpu->fault_restore_rsp = cpu->gen_reg[KV_ESP];
  cpu->fault_restore_rsp_valid = 1;
  const u32 v = cpu->pop_32();
  popf_store(cpu, v, popf_change_mask(cpu));
  cpu->fault_restore_rsp_valid = 0;
  return kv_end_trace(cpu);
}

#if KV_SUPPORT_X86_64
// 64-bit mode only: RSP moves by 8, and the pushed value is PUSHFD's.
KV_HANDLER(PUSHF_Fq) {
  const u64 v = cpu->fold_eflags() & 0x00FCFFFFu;
  cpu->stack_write_qword(cpu->gen_reg[KV_RSP] - 8, v);
  cpu->gen_reg[KV_RSP] -= 8;
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(POPF_Fq) {
  const u64 v = cpu->stack_read_qword(cpu->gen_reg[KV_RSP]);
  cpu->gen_reg[KV_RSP] += 8;
  popf_store(cpu, u32(v), popf_change_mask(cpu));
  return kv_end_trace(cpu);
}
#endif
