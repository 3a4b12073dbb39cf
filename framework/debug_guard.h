// The debugger's stop conditions, which the CPU tests after every instruction: the
// breakpoint tables, the interrupt request (Ctrl-C and every stop request) and the
// per-CPU found record that tells the stop report what matched. The records live low
// (framework/debug_hooks.cc) so that the CPU reads them without linking the debugger;
// the debugger fills them.
#pragma once

#include <atomic>

#include "framework/debug_hooks.h"
#include "framework/types.h"

enum : u32 {
  KV_GUARD_VIR_BP = 0x1,
  KV_GUARD_LIN_BP = 0x2,
  KV_GUARD_PHY_BP = 0x4,
  KV_GUARD_ICOUNT = 0x10,
  KV_GUARD_BP_TABLES = KV_GUARD_VIR_BP | KV_GUARD_LIN_BP | KV_GUARD_PHY_BP,
  // Set while a 'show' report is on, so that the check looks at the branch events.
  KV_GUARD_SHOW = 0x20,
};

enum { KV_DBG_MAX_VIR_BPOINTS = 16, KV_DBG_MAX_LIN_BPOINTS = 16, KV_DBG_MAX_PHY_BPOINTS = 16 };

// Why a CPU's loop stopped (its dbg_stop_reason).
enum : u8 {
  KV_DBG_STOP_NONE = 0,
  KV_DBG_STOP_TIMEBP = 1,
  KV_DBG_STOP_READ_WATCH = 2,
  KV_DBG_STOP_WRITE_WATCH = 3,
  KV_DBG_STOP_MAGIC = 4,
  KV_DBG_STOP_MODE_SWITCH = 5,
  KV_DBG_STOP_VMEXIT = 6,
  KV_DBG_STOP_IDLE = 7,
};

struct vbreak_entry_t {
  u64 selector;
  u64 offset;
  u32 number;
  u32 enabled;
};
struct lbreak_entry_t {
  u64 addr;
  u32 number;
  u32 enabled;
};
struct pbreak_entry_t {
  u64 addr;
  u32 number;
  u32 enabled;
};

struct kv_dbg_guard_t {
  u32 guard_for;
  u32 num_virtual;
  vbreak_entry_t vir[KV_DBG_MAX_VIR_BPOINTS];
  u32 num_linear;
  lbreak_entry_t lin[KV_DBG_MAX_LIN_BPOINTS];
  u32 num_physical;
  pbreak_entry_t phy[KV_DBG_MAX_PHY_BPOINTS];
  // Written by the SIGINT handler as well: an atomic word, read after every instruction.
  std::atomic<u32> interrupt_requested;
  u32 report_irq, report_a20, report_io, report_dma;
  u32 async_irq, async_dma;
};
extern kv_dbg_guard_t kv_dbg_guard;

// What the per-instruction check found where a CPU stopped, and the CPU's breaks.
struct kv_dbg_found_t {
  u32 kind;  // 0, or the KV_GUARD_*_BP bit of the table that matched
  u32 index;
  u32 cs;
  u64 rip;
  u64 laddr;
  u32 code_size;  // bit 0: 32-bit code segment, bit 1: 64-bit mode
};
struct kv_dbg_cpu_state_t {
  kv_dbg_found_t found;
  u64 watch_addr;
  u32 mode_break, vmexit_break;
  u32 trace, trace_reg, trace_mem;
  u32 show_events;  // KV_SHOW_EVENT_* since the last instruction
};
// The branch events a CPU notes for the 'show' reports.
enum : u32 {
  KV_SHOW_EVENT_CALL = 0x1,
  KV_SHOW_EVENT_RET = 0x2,
  KV_SHOW_EVENT_SOFTINT = 0x4,
  KV_SHOW_EVENT_IRET = 0x8,
  KV_SHOW_EVENT_EXTINT = 0x10,
};
// One per CPU the machine can hold (the CPU's KV_MAX_CPUS).
enum : unsigned { KV_DBG_CPU_SLOTS = 255 };
extern kv_dbg_cpu_state_t kv_dbg_cpu_state[KV_DBG_CPU_SLOTS];

class kv_processor_c;

#if KV_DEBUGGER
// The 'show' reports that are on; the CPU's per-instruction check reports the branch
// events while it is nonzero.
extern u32 kv_dbg_show_mask;
// Nonzero while a watchpoint is set or a CPU traces its memory accesses. The CPU then
// gives the pages concerned no host pointer in its TLB, so that every data access to
// them takes the slow paths, which report it here; with it zero they cost one test.
extern u32 kv_dbg_mem_hooks;
#endif

// Whether the data accesses of a physical page must go through the slow paths.
inline bool kv_dbg_page_hooked(const kv_processor_c* cpu, u64 ppf) {
#if KV_DEBUGGER
  return KV_UNLIKELY(kv_dbg_mem_hooks != 0) && kv_dbg_links.page_hooked(cpu, ppf);
#else
  (void)cpu;
  (void)ppf;
  return false;
#endif
}

// One data access of the CPU at a linear address, after it has moved the bytes (kind:
// KV_READ 0, KV_WRITE 1, KV_RW 3; bit 0 a write).
inline void kv_dbg_note_linear_access(kv_processor_c* cpu, u64 laddr, u64 paddr, unsigned len, unsigned pl,
                                      unsigned kind, const void* data) {
#if KV_DEBUGGER
  if (KV_UNLIKELY(kv_dbg_mem_hooks != 0)) kv_dbg_links.linear_access(cpu, laddr, paddr, len, pl, kind, data);
#else
  (void)cpu, (void)laddr, (void)paddr, (void)len, (void)pl, (void)kind, (void)data;
#endif
}

// One access of the CPU's own to a physical address (the page walks, the EPT walks, the
// SMM state save); `what` names the structure (KV_PHY_ACCESS_*), 0 for none.
enum : unsigned {
  KV_PHY_ACCESS_NONE = 0,
  KV_PHY_ACCESS_PDPTR0 = 1,
  KV_PHY_ACCESS_PTE = 5,
  KV_PHY_ACCESS_PDE = 6,
  KV_PHY_ACCESS_PDPTE = 7,
  KV_PHY_ACCESS_PML4E = 8,
  KV_PHY_ACCESS_EPT_PTE = 9,  // + level: 10 EPT PDE, 11 EPT PDPTE, 12 EPT PML4E
  KV_PHY_ACCESS_SMRAM = 22,   // one 4-byte slot of the SMM state-save area
};
inline void kv_dbg_note_physical_access(kv_processor_c* cpu, u64 paddr, unsigned len, unsigned kind,
                                        unsigned what, const void* data) {
#if KV_DEBUGGER
  if (KV_UNLIKELY(kv_dbg_mem_hooks != 0)) kv_dbg_links.physical_access(cpu, paddr, len, kind, what, data);
#else
  (void)cpu, (void)paddr, (void)len, (void)kind, (void)what, (void)data;
#endif
}

// The CPU's reports to the debugger; each does nothing visible unless its switch is on.
#if KV_DEBUGGER
inline void kv_dbg_trace_instruction(kv_processor_c* cpu) {
  if (kv_dbg_links.trace_instruction) kv_dbg_links.trace_instruction(cpu);
}
inline void kv_dbg_note_exception(kv_processor_c* cpu, unsigned vector, u32 error_code) {
  if (kv_dbg_links.note_exception) kv_dbg_links.note_exception(cpu, vector, error_code);
}
inline void kv_dbg_note_interrupt(kv_processor_c* cpu, unsigned vector, u32 error_code) {
  if (kv_dbg_links.note_interrupt) kv_dbg_links.note_interrupt(cpu, vector, error_code);
}
inline void kv_dbg_note_halt(kv_processor_c* cpu) {
  if (kv_dbg_links.note_halt) kv_dbg_links.note_halt(cpu);
}
// A branch event of a CPU for the 'show' reports, noted only while one of them is on.
inline void kv_dbg_note_show_event(unsigned cpu, u32 event) {
  if (KV_UNLIKELY(kv_dbg_show_mask != 0)) kv_dbg_cpu_state[cpu].show_events |= event;
}
inline void kv_dbg_note_branch_events() {
  if (kv_dbg_links.note_branch_events) kv_dbg_links.note_branch_events();
}
#endif

// The breakpoint tables' part of the per-instruction check (called only when one of the
// table bits is set, and only the debugger sets them): true when the CPU must stop.
#if KV_DEBUGGER
inline bool kv_dbg_check_breakpoints(kv_processor_c* cpu) {
  return kv_dbg_links.check_breakpoints && kv_dbg_links.check_breakpoints(cpu);
}
#endif
// Refreshes the CPU's found record from its registers.
void kv_dbg_refresh_found(kv_processor_c* cpu);
// The watchpoint test of one memory access (kind bit 0: a write).
void kv_dbg_watch_check(kv_processor_c* cpu, u64 paddr, u32 len, unsigned kind);
// Clears the guard record: no breakpoints, no request, the asynchronous switches on.
void kv_dbg_reset_guard();
// Each of the three table bits := whether its table holds an entry.
void kv_dbg_recompute_guard();
