// The flag instructions the core needs to run guest code: carry, direction and interrupt
// flags, PUSHF and POPF (without the virtual-8086 VME rules, which refuse at IOPL < 3).
#include "cpu/cpu.h"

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

static bool iopl_allows(const kv_processor_c* cpu) {
  return cpu->cpu_mode == KV_MODE_IA32_REAL || cpu->cpl() <= ((cpu->EFLAGS >> 12) & 3);
}

KV_HANDLER(CLI) {
  if (!iopl_allows(cpu)) {
    cpu->log.log_error("CLI: IOPL < CPL in protected mode");
    cpu->exception(13, 0);
  }
  cpu->EFLAGS &= ~u32(KV_EFLAGS_IF);
  cpu->update_interrupt_mask();
  return KV_NEXT_INSTR(i);
}

// STI: an interrupt waiting since before STI is taken after the next instruction.
KV_HANDLER(STI) {
  if (!iopl_allows(cpu)) {
    cpu->log.log_error("STI: CPL > IOPL in protected mode");
    cpu->exception(13, 0);
  }
  if (!(cpu->EFLAGS & KV_EFLAGS_IF)) {
    cpu->EFLAGS |= KV_EFLAGS_IF;
    cpu->set_interrupt_shadow(1);
    cpu->update_interrupt_mask();
  }
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(PUSHF_Fw) {
  if (cpu->cpu_mode == KV_MODE_IA32_V8086 && ((cpu->EFLAGS >> 12) & 3) < 3) cpu->exception(13, 0);
  cpu->push_16(u16(cpu->fold_eflags()));
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(PUSHF_Fd) {
  if (cpu->cpu_mode == KV_MODE_IA32_V8086 && ((cpu->EFLAGS >> 12) & 3) < 3) cpu->exception(13, 0);
  cpu->push_32(cpu->fold_eflags() & 0x00FCFFFFu);
  return KV_NEXT_INSTR(i);
}

static u32 popf_change_mask(const kv_processor_c* cpu) {
  u32 change = 0x254DD5u & ~u32(KV_EFLAGS_RF);
  if (iopl_allows(cpu)) change |= KV_EFLAGS_IF;
  if (cpu->cpu_mode == KV_MODE_IA32_REAL || cpu->cpl() == 0) change |= KV_EFLAGS_IOPL;
  return change;
}

KV_HANDLER(POPF_Fw) {
  if (cpu->cpu_mode == KV_MODE_IA32_V8086 && ((cpu->EFLAGS >> 12) & 3) < 3) cpu->exception(13, 0);
  u16 v = cpu->pop_16();
  cpu->store_eflags_masked(v, popf_change_mask(cpu) & 0xFFFF);
  return kv_end_trace(cpu);
}

KV_HANDLER(POPF_Fd) {
  if (cpu->cpu_mode == KV_MODE_IA32_V8086 && ((cpu->EFLAGS >> 12) & 3) < 3) cpu->exception(13, 0);
  u32 v = cpu->pop_32();
  cpu->store_eflags_masked(v, popf_change_mask(cpu));
  return kv_end_trace(cpu);
}
