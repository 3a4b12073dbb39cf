// Binds guest memory and the CPU core together: guest memory's hooks reach the CPUs.
#include "cpu/cpu.h"
#include "cpu/icache.h"
#include "memory/cpu_hooks.h"

namespace {

bool cpu_in_smm(const kv_processor_c* cpu) { return cpu->in_smm != 0; }

// The CPU keeps no TLB of host pointers yet; the one host pointer it holds across
// instructions is its fetch window's, so that is what keeps a block resident.
bool cpu_holds_host_range(unsigned i, const u8* begin, const u8* end) {
  const kv_processor_c* cpu = kv_cpu_table[i];
  return cpu && cpu->fetch_window_host >= begin && cpu->fetch_window_host < end;
}

}  // namespace

void kv_mem_attach_cpus() {
  kv_init_page_write_stamps();
  kv_mem_cpu_hooks.count = kv_cpu_count;
  kv_mem_cpu_hooks.in_smm = cpu_in_smm;
  kv_mem_cpu_hooks.tlb_holds_host_range = cpu_holds_host_range;
  // No MONITOR/MWAIT in the CPU yet: nothing is watched and nobody waits.
  kv_mem_cpu_hooks.monitor_range_hit = nullptr;
  kv_mem_cpu_hooks.monitor_write_notify = nullptr;
  kv_mem_cpu_hooks.invalidate_traces_on_write = invalidate_traces_on_write;
  kv_mem_cpu_hooks.page_write_stamps = page_write_stamps;
  kv_mem_cpu_hooks.stamp_pages = KV_WRITE_STAMP_PAGES;
}
