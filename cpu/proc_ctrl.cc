// Processor control: the mode and the SSE/AVX state gates derived from CR0, CR4, EFER,
// EFLAGS and CS; the time-stamp counter; and the handlers of UD2, the NOP family, PAUSE,
// INVD, WBINVD, CLFLUSH, RDPMC, RDTSC, RDTSCP, MONITOR and MWAIT with MONITOR's memory
// hooks.
#include "cpu/cpu.h"
#include "cpu/trace_cache.h"
#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#if KV_DEBUGGER
#include "framework/debug_guard.h"
#include "framework/debug_hooks.h"
#endif

namespace {

const char* const mode_activated[] = {"real mode", "v8086 mode", "protected mode", "compatibility mode",
                                      "long mode"};

bool has_isa(const kv_processor_c* cpu, unsigned b) { return (cpu->isa_extension_mask >> b) & 1; }

// "cpu.mwait_is_nop", read once per process.
bool mwait_is_nop() {
  static const int value = [] { return kv_param_bool(KV_PARAM_CPU_MWAIT_IS_NOP, false) ? 1 : 0; }();
  return value != 0;
}

// The linear address of a MONITOR or CLFLUSH operand after the segment checks; each
// failure is #SS(0) for SS and #GP(0) otherwise.
u64 checked_line_address(kv_processor_c* cpu, unsigned seg, u64 offset, const char* who) {
  const unsigned vector = kv_processor_c::segment_fault_vector(seg);
#if KV_SUPPORT_X86_64
  if (cpu->cpu_mode == KV_MODE_LONG_64) {
    u64 laddr = offset;
    if (seg == KV_SEG_REG_FS || seg == KV_SEG_REG_GS) laddr += cpu->sregs[seg].cache.u.segment.base;
    if (u64(s64(laddr << 16) >> 16) != laddr) {
      cpu->log.log_error("%s: non-canonical access !", who);
      cpu->exception(vector, 0);
    }
    return laddr;
  }
#endif
  const seg_descriptor_t& c = cpu->sregs[seg].cache;
  const u32 off = u32(offset);
  if (c.valid & KV_SEG_READ_FAST) {
    if (off > c.u.segment.limit_scaled) {
      cpu->log.log_error("%s: segment limit violation", who);
      cpu->exception(vector, 0);
    }
  } else if (!cpu->execute_virtual_checks(seg, off, 1)) {
    cpu->log.log_error("%s: segment limit violation", who);
    cpu->exception(vector, 0);
  }
  return u32(u32(c.u.segment.base) + off);
}

u64 translate_data_read(kv_processor_c* cpu, u64 laddr) {
  return cpu->translate_for_access(&cpu->TLB[kv_processor_c::tlb_index(laddr)], laddr, cpu->user_privilege,
                                   KV_READ);
}

void write_tsc(kv_processor_c* cpu, u64 tsc, bool with_aux) {
  cpu->set_reg32(KV_EAX, u32(tsc));
  cpu->set_reg32(KV_EDX, u32(tsc >> 32));
#if KV_SUPPORT_X86_64
  if (with_aux) cpu->set_reg32(KV_ECX, cpu->msr.tsc_aux);
#else
  if (with_aux) cpu->set_reg32(KV_ECX, 0);  // the 32-bit processor has no TSC_AUX MSR
#endif
}

void require_tsc_allowed(kv_processor_c* cpu, const char* who) {
  if ((cpu->CR4 & KV_CR4_TSD) && cpu->cpl() != 0) {
    cpu->log.log_error("%s: not allowed to use instruction !", who);
    cpu->exception(13, 0);
  }
}

}  // namespace

// ---- the mode and the gates

void kv_processor_c::change_cpu_mode() {
  const u32 old_mode = cpu_mode;
  seg_register_t& cs = sregs[KV_SEG_REG_CS];
  if (EFER & KV_EFER_LMA) {
    if (!(CR0 & KV_CR0_PE)) log.log_panic("change_cpu_mode: EFER.LMA is set when CR0.PE=0 !");
    if (kv_build::x86_64 && cs.cache.u.segment.l) {
      cpu_mode = KV_MODE_LONG_64;
    } else {
      cpu_mode = KV_MODE_LONG_COMPAT;
      RIP() = kv_reg_t(u32(RIP()));
      gen_reg[KV_ESP] = kv_reg_t(u32(gen_reg[KV_ESP]));
    }
    stack_window_size = 0;
  } else if (CR0 & KV_CR0_PE) {
    if (EFLAGS & KV_EFLAGS_VM) {
      cpu_mode = KV_MODE_IA32_V8086;
      cs.selector.rpl = 3;
    } else {
      cpu_mode = KV_MODE_IA32_PROTECTED;
    }
  } else {
    cpu_mode = KV_MODE_IA32_REAL;
    // Real mode runs with whatever base and limit CS has, as a present read/execute
    // code segment at CPL 0.
    cs.cache.p = true;
    cs.cache.segment = true;
    cs.cache.type = 3;
    cs.selector.rpl = 0;
  }
  user_privilege = cpl() == 3;
  recompute_alignment_check();
  recompute_avx_gate();  // also folds the mode into the fetch-mode bits
  invalidate_fetch_window();
  if (old_mode != cpu_mode && cpu_mode <= KV_MODE_LONG_64)
    KV_LOG_DEBUG(&log, "%s activated", mode_activated[cpu_mode]);
#if KV_DEBUGGER
  if (old_mode != cpu_mode && kv_dbg_cpu_state[cpu_id].mode_break) {
    dbg_stop_reason = KV_DBG_STOP_MODE_SWITCH;
    kv_dbg_request_stop();
  }
#endif
}

void kv_processor_c::recompute_sse_gate() {
  sse_gate_open = !(CR0 & (KV_CR0_EM | KV_CR0_TS)) && (CR4 & KV_CR4_OSFXSR);
  update_fetch_mode_mask();
}

void kv_processor_c::recompute_avx_gate() {
  avx_gate_open = !(CR0 & KV_CR0_TS) && cpu_mode >= KV_MODE_IA32_PROTECTED && (CR4 & KV_CR4_OSXSAVE) &&
                  (XCR0 & 0x6) == 0x6;
  update_fetch_mode_mask();
}

// Everything derived from the registers at once, after state arrives from elsewhere
// (reset, a restored state, SMM entry and RSM).
void kv_processor_c::refresh_after_context_change() {
  tlb_flush_all();
  invalidate_fetch_window();
  stack_window_size = 0;
  update_interrupt_mask();
  recompute_alignment_check();
  change_cpu_mode();
  recompute_sse_gate();
  recompute_avx_gate();
}

// ---- the time-stamp counter: ticks since its last reset

u64 kv_processor_c::get_TSC() const {
  u64 t = kv_pc_services.current_tick() - tsc_last_reset;
#if KV_SUPPORT_X86_64
  t += tsc_offset;
#endif
  return t;
}

void kv_processor_c::set_TSC(u64 value) { tsc_last_reset = kv_current_tick() - value; }

// ---- the handlers

KV_HANDLER(NOP) { return KV_NEXT_INSTR(i); }

// PREFETCHh of memory: not even the address is computed, so nothing can fault.
KV_HANDLER(PREFETCH_mem) { return KV_NEXT_INSTR(i); }

KV_HANDLER(PAUSE) {
#if KV_SUPPORT_VMX
  if (cpu->in_vmx_guest) cpu->vmexit_for_pause();
#endif
  // A CPU that spins gives the rest of its turn to the others once the spin loop's trace
  // ends: its next turn then starts at the loop's head (a locked attempt on the lock, in
  // most loops), so it tries once in every turn. From its first PAUSE on it waits, and
  // the others give it a few turns to take the lock once it is released (lock_gate).
  if (kv_cpus_take_turns) {
    cpu->link_deadline = 0;
    if (!cpu->spin_waiting) cpu->spin_yields_left = 4;
    cpu->spin_waiting = 2;  // in this turn
  }
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(UndefinedOpcode) {
  (void)i;
  KV_LOG_DEBUG(&cpu->log, "UndefinedOpcode: generate #UD exception");
  cpu->exception(6, 0);
}

KV_HANDLER(INVD) {
  (void)i;
  if (cpu->cpl() != 0) {
    cpu->log.log_error("INVD: priveledge check failed, generate #GP(0)");
    cpu->exception(13, 0);
  }
#if KV_SUPPORT_VMX
  if (cpu->in_vmx_guest) cpu->perform_vmexit(KV_VMX_EXIT_INVD, 0);
#endif
  cpu->invalidate_fetch_window();
  KV_LOG_DEBUG(&cpu->log, "INVD: Flush internal caches !");
  flush_all_trace_caches();
  return kv_end_trace(cpu);
}

KV_HANDLER(WBINVD) {
  if (cpu->cpl() != 0) {
    cpu->log.log_error("WBINVD: priveledge check failed, generate #GP(0)");
    cpu->exception(13, 0);
  }
#if KV_SUPPORT_VMX
  if (cpu->in_vmx_guest) cpu->vmexit_on_control(0, KV_VMX_PROC2_WBINVD_EXITING, KV_VMX_EXIT_WBINVD, 0);
#endif
  KV_LOG_DEBUG(&cpu->log, "WBINVD: WB-Invalidate internal caches !");
  return KV_NEXT_INSTR(i);
}

// CLFLUSH has nothing to flush; it still faults as a one-byte read would and hits data
// breakpoints.
KV_HANDLER(CLFLUSH) {
  u64 laddr = checked_line_address(cpu, i->seg, kv_effective_address(cpu, i), "CLFLUSH");
  translate_data_read(cpu, laddr);
  cpu->check_data_breakpoints(laddr, 1, false);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(RDPMC) {
  if (!(cpu->CR4 & KV_CR4_PCE) && cpu->cpl() != 0) {
    cpu->log.log_error("RDPMC: not allowed to use instruction !");
    cpu->exception(13, 0);
  }
  const u32 ecx = cpu->get_reg32(KV_ECX);
  // A model with counters reads its own; the others answer 0 for the counter numbers
  // of their generation.
  const bool counters = cpu->msr.pmu.kind != KV_PMU_NONE;
  u64 value = 0;
  const bool exists = counters                     ? read_performance_counter(cpu, ecx, &value)
                      : has_isa(cpu, KV_ISA_SSE2) ? (ecx & 0x7FFFFFFFu) <= 17
                                                  : ecx < 2;
#if KV_SUPPORT_VMX
  if (cpu->in_vmx_guest) cpu->vmexit_for_rdpmc();
#endif
  if (!exists) cpu->exception(13, 0);
  cpu->set_reg32(KV_EAX, u32(value));
  cpu->set_reg32(KV_EDX, u32(value >> 32));
  if (!counters) cpu->log.log_error("RDPMC: Performance Counters Support not implemented yet");
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(RDTSC) {
  require_tsc_allowed(cpu, "RDTSC");
#if KV_SUPPORT_VMX
  if (cpu->in_vmx_guest) cpu->vmexit_for_rdtsc();
#endif
  u64 tsc = cpu->get_TSC();
  write_tsc(cpu, tsc, false);
  KV_LOG_DEBUG(&cpu->log, "RDTSC: ticks 0x%08x:%08x", u32(tsc >> 32), u32(tsc));
  return kv_end_trace_linked<true>(cpu, i);
}

KV_HANDLER(RDTSCP) {
  require_tsc_allowed(cpu, "RDTSCP");
#if KV_SUPPORT_VMX
  if (cpu->in_vmx_guest) cpu->vmexit_for_rdtscp();
#endif
  write_tsc(cpu, cpu->get_TSC(), true);
  return kv_end_trace_linked<true>(cpu, i);
}

KV_HANDLER(MONITOR) {
  if (cpu->cpl() != 0) cpu->exception(6, 0);
#if KV_SUPPORT_VMX
  if (cpu->in_vmx_guest) cpu->vmexit_on_control(KV_VMX_PROC_MONITOR_EXITING, 0, KV_VMX_EXIT_MONITOR, 0);
#endif
  KV_LOG_DEBUG(&cpu->log, "MONITOR instruction executed EAX = 0x%08x", cpu->get_reg32(KV_EAX));
  if (cpu->gen_reg[KV_RCX]) {
    cpu->log.log_error("MONITOR: no optional extensions supported");
    cpu->exception(13, 0);
  }
  const u64 offset = cpu->gen_reg[KV_RAX] & address_size_masks[i->address_size()];
  const u64 laddr = checked_line_address(cpu, i->seg, offset, "MONITOR");
  const u64 paddr = translate_data_read(cpu, laddr);
  // Writes to the page must take the slow path that reports them to monitor_write_notify.
  // The other CPUs' own monitors stay armed: a CPU waiting in MWAIT for a write to its
  // line would otherwise sleep on to its next interrupt.
  for (unsigned k = 0; k < kv_cpu_count; k++) {
    kv_processor_c* c = kv_cpu_table[k];
    if (!c) continue;
    const u32 keep = c->armed;
    c->TLB_invlpg(laddr);
    c->armed = keep;
  }
  cpu->monitor_addr = paddr & ~u64(0x3F);
  cpu->armed = 1;
  KV_LOG_DEBUG(&cpu->log, "MONITOR for phys_addr=0x%012" FMT_X64, cpu->monitor_addr);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(MWAIT) {
  if (cpu->cpl() != 0) {
    KV_LOG_DEBUG(&cpu->log, "MWAIT instruction not recognized when CPL != 0");
    cpu->exception(6, 0);
  }
#if KV_SUPPORT_VMX
  if (cpu->in_vmx_guest) cpu->vmexit_on_control(KV_VMX_PROC_MWAIT_EXITING, 0, KV_VMX_EXIT_MWAIT, cpu->armed ? 1 : 0);
#endif
  const u64 rcx = cpu->gen_reg[KV_RCX];
  KV_LOG_DEBUG(&cpu->log, "MWAIT instruction executed ECX = 0x%08x", u32(rcx));
  if (rcx >= 2) {
    cpu->log.log_error("MWAIT: incorrect optional extensions in RCX");
    cpu->exception(13, 0);
  }
  if (!cpu->armed) {
    KV_LOG_DEBUG(&cpu->log, "MWAIT: the MONITOR was not armed or already triggered");
    return kv_end_trace(cpu);
  }
  if (mwait_is_nop()) return kv_end_trace(cpu);
  cpu->activity_state = (rcx & 1) ? KV_ACT_MWAIT_INHIBIT : KV_ACT_MWAIT;
  cpu->async_event = 1;
  return kv_end_trace(cpu);
}

// ---- MONITOR's hooks in guest memory: the armed 64-byte line

bool kv_processor_c::monitor_range_hit(u64 paddr, u64 len) const {
  return armed && paddr < monitor_addr + 64 && paddr + len > monitor_addr;
}

void kv_processor_c::monitor_write_notify(u64 paddr, u64 len) {
  if (!monitor_range_hit(paddr, len)) return;
  if (activity_state == KV_ACT_MWAIT || activity_state == KV_ACT_MWAIT_INHIBIT) {
    activity_state = KV_ACT_ACTIVE;
    note_outside_event();
  }
  armed = 0;
}
