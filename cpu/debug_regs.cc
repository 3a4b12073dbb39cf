// The debug registers: MOV to and from DR0-DR7 (DR4 and DR5 alias DR6 and DR7 unless
// CR4.DE), and in kelvodbg the hardware-breakpoint matcher behind DR7's code, data and
// I/O breakpoints. kelvo stores the registers by the same rules but never matches them.
//
// Breakpoints cost nothing on the fast paths: pages holding a data breakpoint get no
// fast-access bits in the TLB, so only the slow paths look here, and a code page with an
// instruction breakpoint keeps KV_PEND_CODE_BREAKPOINT pending, which sends every
// instruction boundary on that page through the event check.
#include "cpu/cpu.h"

namespace {

// DR7 bits 8-15 keep only LE, GE, bit 11 and GD; bit 10 always reads 1.
constexpr u32 kDr7Kept = 0xFFFF00FFu | 0x2B00u;
constexpr u32 kDr6Writable = 0xE00F;
constexpr u32 kDebugTrapEnabled = 0x1000;  // a matched breakpoint is enabled in DR7

// Bytes covered minus one, by a breakpoint's LEN field.
constexpr u64 kLenMask[4] = {0, 1, 7, 3};

u64 breakpoint_address(const kv_processor_c* cpu, unsigned n) {
  switch (n) {
    case 0: return cpu->DR0;
    case 1: return cpu->DR1;
    case 2: return cpu->DR2;
    default: return cpu->DR3;
  }
}

u64& breakpoint_register(kv_processor_c* cpu, unsigned n) {
  switch (n) {
    case 0: return cpu->DR0;
    case 1: return cpu->DR1;
    case 2: return cpu->DR2;
    default: return cpu->DR3;
  }
}

// A VMX guest's access may exit first (the exit test keeps the #UD and #GP ahead of it).
void guest_dr_access(kv_processor_c* cpu, bool read, unsigned index, unsigned reg) {
#if KV_SUPPORT_VMX
  if (cpu->in_vmx_guest) cpu->vmexit_for_dr_access(read, index, reg);
#endif
  (void)cpu, (void)read, (void)index, (void)reg;
}

// The checks both directions of a debug-register access share, in their order: DR4/DR5
// with CR4.DE (#UD), the 64-bit index range (#UD), general detect (#DB), CPL (#GP), the
// 32-bit index range (#UD).
void debug_register_access_checks(kv_processor_c* cpu, unsigned index, bool form64, const char* who) {
  if ((cpu->CR4 & KV_CR4_DE) && (index == 4 || index == 5)) {
    cpu->log.log_error("%s: access to DR4/DR5 causes #UD", who);
    cpu->exception(6, 0);
  }
  if (form64 && index > 7) {
    cpu->log.log_error("%s: #UD - register index out of range", who);
    cpu->exception(6, 0);
  }
  if (cpu->DR7 & 0x2000) {
    // The general-detect fault reports BD alone: a single step or breakpoint that a
    // MOV SS held back for this instruction is lost with it.
    cpu->log.log_error("%s: DR7 GD bit is set", who);
    cpu->debug_trap = 0x2000;
    cpu->exception(1, 0);
  }
  if (cpu->cpl() != 0) {
    cpu->log.log_error("%s: %s", who, form64 ? "#GP(0) if CPL is not 0" : "CPL!=0 not in real mode");
    cpu->exception(13, 0);
  }
  if (!form64 && index > 7) {
    cpu->log.log_error("%s: #UD - register index out of range", who);
    cpu->exception(6, 0);
  }
}

// An instruction breakpoint with a length is kept as written, with a note; the 32-bit
// form names the value written, the 64-bit form the value stored.
void write_dr7(kv_processor_c* cpu, u32 value, bool form64, const char* who) {
  cpu->DR7 = (value & kDr7Kept) | 0x400;
  for (unsigned n = 0; n < 4; n++) {
    const u32 rw = (cpu->DR7 >> (16 + 4 * n)) & 3, len = (cpu->DR7 >> (18 + 4 * n)) & 3;
    if (rw == 0 && len != 0) {
      cpu->log.log_error("%s: write of 0x%08x, R/W=00b LEN!=00b", who, form64 ? cpu->DR7 : value);
      break;
    }
  }
#if KV_DEBUGGER
  // Without enabled breakpoints no trace start looks at the code pages any more.
  if (!(cpu->DR7 & 0xFF)) cpu->pending_event &= ~u32(KV_PEND_CODE_BREAKPOINT);
#endif
  // Pages that now hold data breakpoints must lose their fast paths.
  cpu->tlb_flush_all();
}

void write_debug_register(kv_processor_c* cpu, unsigned index, unsigned reg, u64 value, bool form64,
                          const char* who) {
  guest_dr_access(cpu, false, index, reg);
  debug_register_access_checks(cpu, index, form64, who);
  cpu->invalidate_fetch_window();
  if (index == 5 || index == 7) {
    if (form64 && (value >> 32)) {
      cpu->log.log_error("%s: attempt to set upper part of DR7", who);
      cpu->exception(13, 0);
    }
    write_dr7(cpu, u32(value), form64, who);
  } else if (index == 4 || index == 6) {
    if (form64 && (value >> 32)) {
      cpu->log.log_error("%s: attempt to set upper part of DR6", who);
      cpu->exception(13, 0);
    }
    cpu->DR6 = (cpu->DR6 & 0xFFFF0FF0u) | (u32(value) & kDr6Writable);
  } else {
    breakpoint_register(cpu, index) = value;
    cpu->TLB_invlpg(value);
  }
}

u64 read_debug_register(kv_processor_c* cpu, unsigned index, unsigned reg, bool form64, const char* who) {
  guest_dr_access(cpu, true, index, reg);
  debug_register_access_checks(cpu, index, form64, who);
  if (index == 4 || index == 6) return cpu->DR6;
  if (index == 5 || index == 7) return cpu->DR7;
  return breakpoint_address(cpu, index);
}

}  // namespace

// The debug register is ModRM.reg, the general register ModRM.rm.
KV_HANDLER(MOV_DdRd) {
  write_debug_register(cpu, i->dst, i->src1, cpu->get_reg32(i->src1), false, "MOV_DdRd");
  return kv_end_trace(cpu);
}

KV_HANDLER(MOV_RdDd) {
  cpu->set_reg32(i->dst, u32(read_debug_register(cpu, i->src1, i->dst, false, "MOV_RdDd")));
  return KV_NEXT_INSTR(i);
}

#if KV_SUPPORT_X86_64
KV_HANDLER(MOV_DqRq) {
  write_debug_register(cpu, i->dst, i->src1, cpu->gen_reg[i->src1], true, "MOV_DqRq");
  return kv_end_trace(cpu);
}

KV_HANDLER(MOV_RqDq) {
  cpu->gen_reg[i->dst] = read_debug_register(cpu, i->src1, i->dst, true, "MOV_RqDq");
  return KV_NEXT_INSTR(i);
}
#endif

// ---- the breakpoint matcher

u32 kv_processor_c::match_breakpoints(u64 laddr, unsigned len, unsigned type_a, unsigned type_b) const {
  u32 hit = 0;
  const u64 last = laddr + len - 1;
  for (unsigned n = 0; n < 4; n++) {
    const unsigned rw = (DR7 >> (16 + 4 * n)) & 3;
    if (rw != type_a && rw != type_b) continue;
    const u64 m = kLenMask[(DR7 >> (18 + 4 * n)) & 3];
    const u64 start = breakpoint_address(this, n) & ~m;
    if (laddr <= start + m && last >= start) {
      hit |= 1u << n;
      if ((DR7 >> (2 * n)) & 3) hit |= kDebugTrapEnabled;
    }
  }
  return hit;
}

bool kv_processor_c::breakpoint_on_page(u64 laddr, unsigned type_a, unsigned type_b) const {
  for (unsigned n = 0; n < 4; n++) {
    const unsigned rw = (DR7 >> (16 + 4 * n)) & 3;
    if ((rw == type_a || rw == type_b) && ((breakpoint_address(this, n) ^ laddr) & ~u64(0xFFF)) == 0)
      return true;
  }
  return false;
}

u32 kv_processor_c::check_code_breakpoints(u64 laddr) const {
  if ((EFLAGS & KV_EFLAGS_RF) || in_repeat || !(DR7 & 0xFF)) return 0;
  return match_breakpoints(laddr, 1, 0, 0);
}

void kv_processor_c::check_data_breakpoints(u64 laddr, unsigned len, bool write) {
#if KV_DEBUGGER
  if (!(DR7 & 0xFF)) return;
  u32 hit = match_breakpoints(laddr, len, 3, write ? 1 : 3);
  if (!hit) return;
  debug_trap |= hit;
  if (debug_trap & kDebugTrapEnabled) {
    log.log_error("#DB: Code/Data breakpoint hit - report debug trap on next instruction");
    async_event = 1;
  }
#else
  (void)laddr;
  (void)len;
  (void)write;
#endif
}

void kv_processor_c::check_io_breakpoints(u16 port, unsigned len) {
#if KV_DEBUGGER
  if (!(CR4 & KV_CR4_DE) || !(DR7 & 0xFF)) return;
  u32 hit = match_breakpoints(port, len, 2, 2);
  if (!hit) return;
  debug_trap |= hit;
  if (debug_trap & kDebugTrapEnabled) {
    log.log_error("#DB: I/O breakpoint hit - report debug trap on next instruction");
    async_event = 1;
  }
#else
  (void)port;
  (void)len;
#endif
}

// At the start of every trace while DR7 enables a breakpoint (kelvodbg). A code page
// with an instruction breakpoint keeps the event check on, so that every instruction on
// it starts a trace of its own and comes through here; RF set by the #DB handler's IRET
// lets the instruction run once (the fetch window's refill clears RF afterwards).
void kv_processor_c::code_breakpoint_boundary() {
#if KV_DEBUGGER
  u64 laddr = RIP();
  if (cpu_mode != KV_MODE_LONG_64) laddr = u32(u32(sregs[KV_SEG_REG_CS].cache.u.segment.base) + u32(laddr));
  if (breakpoint_on_page(laddr, 0, 0)) {
    pending_event |= KV_PEND_CODE_BREAKPOINT;
    if (!(event_mask & KV_PEND_CODE_BREAKPOINT)) async_event = 1;
  } else {
    pending_event &= ~u32(KV_PEND_CODE_BREAKPOINT);
  }
  if (prev_rip != RIP() || in_interrupt_shadow(2)) return;
  u32 hit = check_code_breakpoints(laddr);
  if (hit & kDebugTrapEnabled) {
    log.log_error("#DB: x86 code breakpoint catched");
    debug_trap |= hit;
    exception(1, 0);
  }
#endif
}
