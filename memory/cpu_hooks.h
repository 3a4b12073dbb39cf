// What guest memory needs of the CPUs, in one place.
//
// Writes must reach the CPUs' decoded-instruction caches and their MONITOR lines, an
// evicted block must not be held by any TLB, and SMRAM is routed by the accessing CPU's
// system-management flag. The machine start-up fills this record once the CPUs exist;
// with nothing filled in there is no CPU, so nothing is watched, held or
// stamped and no CPU is in system management mode.
#pragma once

#include "framework/types.h"

class kv_processor_c;

struct kv_mem_cpu_hooks_t {
  unsigned count;  // CPUs attached, CPU 0 first
  bool (*in_smm)(const kv_processor_c* cpu);
  // True when one of the CPU's TLB entries points into the host range [begin, end).
  bool (*tlb_holds_host_range)(unsigned cpu, const u8* begin, const u8* end);
  // True when [addr, addr + len) meets the line armed by the CPU's MONITOR.
  bool (*monitor_range_hit)(unsigned cpu, u64 addr, u64 len);
  // A guest write to [addr, addr + len): the CPU leaves a matching MWAIT wait.
  void (*monitor_write_notify)(unsigned cpu, u64 addr, u64 len);
  // Drops, in every CPU's trace cache, the decoded instructions of the page of `addr`
  // that lie in the 128-byte chunks of `mask`.
  void (*invalidate_traces_on_write)(u64 addr, u32 mask);
  // One u32 per 4 KB physical page, bit i set while chunk i holds decoded instructions.
  // The table has a power of two of entries and wraps: higher page bits are ignored, as
  // the CPU ignores them when it stamps.
  u32* page_write_stamps;
  u64 stamp_pages;
};

extern kv_mem_cpu_hooks_t kv_mem_cpu_hooks;

inline bool cpu_hook_in_smm(const kv_processor_c* cpu) {
  return cpu && kv_mem_cpu_hooks.in_smm && kv_mem_cpu_hooks.in_smm(cpu);
}

inline bool cpu_hook_any_tlb_holds(const u8* begin, const u8* end) {
  if (!kv_mem_cpu_hooks.tlb_holds_host_range) return false;
  for (unsigned i = 0; i < kv_mem_cpu_hooks.count; i++)
    if (kv_mem_cpu_hooks.tlb_holds_host_range(i, begin, end)) return true;
  return false;
}

inline bool cpu_hook_any_monitor_hit(u64 addr, u64 len) {
  if (!kv_mem_cpu_hooks.monitor_range_hit) return false;
  for (unsigned i = 0; i < kv_mem_cpu_hooks.count; i++)
    if (kv_mem_cpu_hooks.monitor_range_hit(i, addr, len)) return true;
  return false;
}

inline void cpu_hook_notify_write(u64 addr, u64 len) {
  if (!kv_mem_cpu_hooks.monitor_write_notify) return;
  for (unsigned i = 0; i < kv_mem_cpu_hooks.count; i++) kv_mem_cpu_hooks.monitor_write_notify(i, addr, len);
}

// The stamp word of the page of `addr`, or null while no CPU stamps pages.
inline u32* cpu_hook_page_stamps(u64 addr) {
  if (!kv_mem_cpu_hooks.page_write_stamps || !kv_mem_cpu_hooks.stamp_pages) return nullptr;
  return &kv_mem_cpu_hooks.page_write_stamps[(addr >> 12) & (kv_mem_cpu_hooks.stamp_pages - 1)];
}

inline void cpu_hook_invalidate_traces(u64 addr, u32 mask) {
  if (kv_mem_cpu_hooks.invalidate_traces_on_write) kv_mem_cpu_hooks.invalidate_traces_on_write(addr, mask);
}
