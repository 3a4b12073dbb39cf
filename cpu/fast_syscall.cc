// The fast system calls SYSENTER, SYSEXIT, SYSCALL and SYSRET, which switch privilege by
// loading CS and SS with fixed flat descriptors built from the SYSENTER and SYSCALL MSRs
// instead of reading descriptor tables; and in kelvodbg SWAPGS and the FS/GS base
// instructions. kelvo has the 32-bit paths only.
#include "cpu/cpu.h"

namespace {

inline bool canonical(u64 v) { return u64(s64(v << 16) >> 16) == v; }

bool in_long_mode(const kv_processor_c* cpu) { return kv_build::x86_64 && (cpu->EFER & KV_EFER_LMA); }

// A flat segment: base 0, limit 4 GB with G set, present, accessed; code segments
// execute/read (type 11), data segments read/write (type 3). The selector's RPL is the
// descriptor's DPL.
void load_flat(kv_processor_c* cpu, unsigned seg, u16 selector, bool code, bool d_b, bool l) {
  seg_register_t& r = cpu->sregs[seg];
  kv_processor_c::split_selector(selector, &r.selector);
  seg_descriptor_t& c = r.cache;
  // The fast-access bits come from the first access check, as for any other load, so a
  // write through the code segment still faults.
  c.valid = KV_SEG_VALID_CACHE;
  c.p = true;
  c.dpl = selector & 3;
  c.segment = true;
  c.type = code ? 11 : 3;
  c.u.segment.base = 0;
  c.u.segment.limit_scaled = 0xFFFFFFFFu;
  c.u.segment.granularity = true;
  c.u.segment.d_b = d_b;
  c.u.segment.l = l;
  c.u.segment.avl = false;
}

void load_code(kv_processor_c* cpu, u16 selector, bool long64) {
  load_flat(cpu, KV_SEG_REG_CS, selector, true, !long64, long64);
  cpu->change_cpu_mode();
}

void load_stack(kv_processor_c* cpu, u16 selector) {
  load_flat(cpu, KV_SEG_REG_SS, selector, false, true, false);
  cpu->stack_window_size = 0;
}

void clear_flags(kv_processor_c* cpu, u32 bits) {
  cpu->EFLAGS &= ~bits;
  if (bits & KV_EFLAGS_IF) cpu->update_interrupt_mask();
}

}  // namespace

KV_HANDLER(SYSENTER) {
  (void)i;
  const u32 cs = cpu->msr.sysenter_cs_msr & 0xFFFC;
  if (cpu->cpu_mode == KV_MODE_IA32_REAL) {
    cpu->log.log_error("SYSENTER not recognized in real mode !");
    cpu->exception(13, 0);
  }
  if (!cs) {
    cpu->log.log_error("SYSENTER with zero sysenter_cs_msr !");
    cpu->exception(13, 0);
  }
  const bool lm = in_long_mode(cpu);
  if (lm && !canonical(cpu->msr.sysenter_eip_msr)) {
    cpu->log.log_error("SYSENTER with non-canonical SYSENTER_EIP_MSR !");
    cpu->exception(13, 0);
  }
  if (lm && !canonical(cpu->msr.sysenter_esp_msr)) {
    cpu->log.log_error("SYSENTER with non-canonical SYSENTER_ESP_MSR !");
    cpu->exception(13, 0);
  }
  cpu->invalidate_fetch_window();
  if (!lm && (cpu->EFLAGS & KV_EFLAGS_VM)) {
    cpu->EFLAGS &= ~u32(KV_EFLAGS_VM);
    cpu->change_cpu_mode();
  }
  clear_flags(cpu, KV_EFLAGS_IF | KV_EFLAGS_RF);
  load_code(cpu, u16(cs), lm);
  cpu->set_alignment_check_mask(0);
  load_stack(cpu, u16(cs + 8));
  if (lm) {
    cpu->gen_reg[KV_RSP] = kv_reg_t(cpu->msr.sysenter_esp_msr);
    cpu->RIP() = kv_reg_t(cpu->msr.sysenter_eip_msr);
  } else {
    cpu->gen_reg[KV_ESP] = u32(cpu->msr.sysenter_esp_msr);
    cpu->RIP() = u32(cpu->msr.sysenter_eip_msr);
  }
  return kv_end_trace(cpu);
}

KV_HANDLER(SYSEXIT) {
  const u32 cs = cpu->msr.sysenter_cs_msr & 0xFFFC;
  if (cpu->cpu_mode == KV_MODE_IA32_REAL || cpu->cpl() != 0) {
    cpu->log.log_error("SYSEXIT from real mode or with CPL<>0 !");
    cpu->exception(13, 0);
  }
  if (!cs) {
    cpu->log.log_error("SYSEXIT with zero sysenter_cs_msr !");
    cpu->exception(13, 0);
  }
#if KV_SUPPORT_X86_64
  if (i->os64L()) {
    if (!canonical(cpu->gen_reg[KV_RDX])) {
      cpu->log.log_error("SYSEXIT with non-canonical RDX (RIP) pointer !");
      cpu->exception(13, 0);
    }
    if (!canonical(cpu->gen_reg[KV_RCX])) {
      cpu->log.log_error("SYSEXIT with non-canonical RCX (RSP) pointer !");
      cpu->exception(13, 0);
    }
    cpu->invalidate_fetch_window();
    load_code(cpu, u16((cs + 32) | 3), true);
    cpu->gen_reg[KV_RSP] = cpu->gen_reg[KV_RCX];
    cpu->RIP() = cpu->gen_reg[KV_RDX];
    cpu->recompute_alignment_check();
    load_stack(cpu, u16((cs + 40) | 3));
    return kv_end_trace(cpu);
  }
#else
  (void)i;
#endif
  cpu->invalidate_fetch_window();
  load_code(cpu, u16((cs + 16) | 3), false);
  cpu->gen_reg[KV_ESP] = cpu->get_reg32(KV_ECX);
  cpu->RIP() = cpu->get_reg32(KV_EDX);
  cpu->recompute_alignment_check();
  load_stack(cpu, u16((cs + 24) | 3));
  return kv_end_trace(cpu);
}

// SYSCALL and SYSRET in every mode (the 64-bit opcodes share these handlers).
KV_HANDLER(SYSCALL_LEGACY) {
  (void)i;
  KV_LOG_DEBUG(&cpu->log, "Execute SYSCALL instruction");
  if (!(cpu->EFER & KV_EFER_SCE)) cpu->exception(6, 0);
  cpu->invalidate_fetch_window();
  const u16 cs = u16((cpu->msr.star >> 32) & 0xFFFC);
#if KV_SUPPORT_X86_64
  if (in_long_mode(cpu)) {
    const bool from64 = cpu->cpu_mode == KV_MODE_LONG_64;
    cpu->gen_reg[KV_RCX] = cpu->RIP();
    cpu->gen_reg[KV_R11] = cpu->fold_eflags() & ~u32(KV_EFLAGS_RF);
    load_code(cpu, cs, true);
    load_stack(cpu, u16(cs + 8));
    cpu->RIP() = from64 ? cpu->msr.lstar : cpu->msr.cstar;
    cpu->store_eflags(cpu->fold_eflags() & ~cpu->msr.fmask & ~u32(KV_EFLAGS_RF));
    // A SYSCALL whose mask clears TF takes no single step into the kernel: the trap the
    // flag armed for this instruction is dropped with it.
    if (!(cpu->EFLAGS & KV_EFLAGS_TF)) cpu->debug_trap &= ~u32(0x4000);
    cpu->change_cpu_mode();
    cpu->update_interrupt_mask();
    return kv_end_trace(cpu);
  }
#endif
  cpu->set_reg32(KV_ECX, u32(cpu->RIP()));
  clear_flags(cpu, KV_EFLAGS_VM | KV_EFLAGS_IF | KV_EFLAGS_RF);
  load_code(cpu, cs, false);
  load_stack(cpu, u16(cs + 8));
  cpu->RIP() = u32(cpu->msr.star);
  cpu->change_cpu_mode();
  cpu->update_interrupt_mask();
  return kv_end_trace(cpu);
}

KV_HANDLER(SYSRET_LEGACY) {
  (void)i;
  KV_LOG_DEBUG(&cpu->log, "Execute SYSRET instruction");
  if (!(cpu->EFER & KV_EFER_SCE)) cpu->exception(6, 0);
  if (cpu->cpu_mode <= KV_MODE_IA32_V8086 || cpu->cpl() != 0) {
    cpu->log.log_error("SYSRET: priveledge check failed, generate #GP(0)");
    cpu->exception(13, 0);
  }
  const u16 base = u16(cpu->msr.star >> 48);
#if KV_SUPPORT_X86_64
  if (cpu->cpu_mode == KV_MODE_LONG_64 && i->os64L() && !canonical(cpu->gen_reg[KV_RCX])) {
    cpu->log.log_error("SYSRET: canonical failure for RCX (RIP)");
    cpu->exception(13, 0);
  }
#endif
  cpu->invalidate_fetch_window();
  const bool lm = in_long_mode(cpu);
#if KV_SUPPORT_X86_64
  if (cpu->cpu_mode == KV_MODE_LONG_64 && i->os64L()) {
    load_code(cpu, u16((base + 16) | 3), true);
    cpu->RIP() = cpu->gen_reg[KV_RCX];
  } else
#endif
  {
    load_code(cpu, u16(base | 3), false);
    cpu->RIP() = cpu->get_reg32(KV_ECX);
  }
  // RFLAGS from R11 without RF and VM; a TF it sets single-steps the first user
  // instruction (store_eflags arms the trap for the next boundary).
  if (lm)
    cpu->store_eflags((u32(cpu->gen_reg[KV_R11]) & 0x3C7FD7u) | 0x2);
  else
    cpu->EFLAGS |= KV_EFLAGS_IF;
  load_stack(cpu, u16((base + 8) | 3));
  cpu->change_cpu_mode();
  cpu->recompute_alignment_check();
  cpu->update_interrupt_mask();
  return kv_end_trace(cpu);
}

#if KV_SUPPORT_X86_64
KV_HANDLER(SWAPGS) {
  if (cpu->cpl() != 0) cpu->exception(13, 0);
  u64& base = cpu->sregs[KV_SEG_REG_GS].cache.u.segment.base;
  const u64 t = base;
  base = cpu->msr.kernelgsbase;
  cpu->msr.kernelgsbase = t;
  kv_update_flat_bits(cpu->sregs[KV_SEG_REG_GS].cache);
  return KV_NEXT_INSTR(i);
}

namespace {

u64& segment_base(kv_processor_c* cpu, unsigned seg, const char* who) {
  if (!(cpu->CR4 & KV_CR4_FSGSBASE)) {
    KV_LOG_DEBUG(&cpu->log, "%s: CR4.FSGSBASE is clear, #UD", who);
    cpu->exception(6, 0);
  }
  return cpu->sregs[seg].cache.u.segment.base;
}

const kv_decoded_insn_t* read_base(kv_processor_c* cpu, const kv_decoded_insn_t* i, unsigned seg,
                                   const char* who) {
  u64 base = segment_base(cpu, seg, who);
  if (i->os64L())
    cpu->gen_reg[i->dst] = base;
  else
    cpu->set_reg32(i->dst, u32(base));
  return KV_NEXT_INSTR(i);
}

const kv_decoded_insn_t* write_base(kv_processor_c* cpu, const kv_decoded_insn_t* i, unsigned seg,
                                    const char* who) {
  u64& base = segment_base(cpu, seg, who);
  u64 v = i->os64L() ? u64(cpu->gen_reg[i->dst]) : u64(cpu->get_reg32(i->dst));
  if (!canonical(v)) {
    cpu->log.log_error("%s: canonical failure !", who);
    cpu->exception(13, 0);
  }
  base = v;
  kv_update_flat_bits(cpu->sregs[seg].cache);
  return KV_NEXT_INSTR(i);
}

}  // namespace

KV_HANDLER(RDFSBASE) { return read_base(cpu, i, KV_SEG_REG_FS, "RDFSBASE"); }
KV_HANDLER(RDGSBASE) { return read_base(cpu, i, KV_SEG_REG_GS, "RDGSBASE"); }
KV_HANDLER(WRFSBASE) { return write_base(cpu, i, KV_SEG_REG_FS, "WRFSBASE"); }
KV_HANDLER(WRGSBASE) { return write_base(cpu, i, KV_SEG_REG_GS, "WRGSBASE"); }
#endif
