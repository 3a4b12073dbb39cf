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
};
// One per CPU the machine can hold (the CPU's KV_MAX_CPUS).
enum : unsigned { KV_DBG_CPU_SLOTS = 255 };
extern kv_dbg_cpu_state_t kv_dbg_cpu_state[KV_DBG_CPU_SLOTS];

class kv_processor_c;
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
