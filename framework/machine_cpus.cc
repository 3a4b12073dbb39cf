// The framework's side of the emulated processors.
//
// The CPU core can decode and trace-cache instructions, but most instruction families
// do not execute yet. Until they do, the simulation loop runs every CPU as a processor
// that is halted: time passes in the same steps of 10 ticks as for a halted CPU, and the
// board's requests to it (DMA hold, interrupt line, stop) are answered at each step, so
// that start-up, timers, benchmarks and shutdown run end to end.
#include "framework/machine_cpus.h"

#include "cpu/cpu.h"
#include "cpu/icache.h"
#include "devices/device_registry.h"
#include "framework/main_driver.h"
#include "framework/pc_system.h"
#include "memory/cpu_hooks.h"

namespace {

void link_tlb_flush_all(unsigned cpu) {
  if (cpu < kv_cpu_count) kv_cpu_table[cpu]->invalidate_fetch_window();
}

void link_tlb_invlpg(unsigned cpu, u64 laddr) {
  if (cpu < kv_cpu_count) kv_cpu_table[cpu]->invalidate_fetch_window();
}

void link_reset_cpu(unsigned cpu, unsigned kind) {
  if (cpu < kv_cpu_count) kv_cpu_table[cpu]->reset_registers();
}

void link_intr_line(unsigned cpu, bool high) {
  if (cpu >= kv_cpu_count) return;
  kv_processor_c* c = kv_cpu_table[cpu];
  if (high) {
    c->pending_event |= KV_PEND_INTR;
    if (!(c->event_mask & KV_PEND_INTR)) c->async_event = 1;
  } else {
    c->pending_event &= ~u32(KV_PEND_INTR);
  }
}

void link_raise_async_event(unsigned cpu) {
  if (cpu < kv_cpu_count) kv_cpu_table[cpu]->async_event = 1;
}

bool mem_in_smm(const kv_processor_c* cpu) { return cpu->in_smm != 0; }

bool mem_tlb_holds(unsigned cpu, const u8* begin, const u8* end) {
  // The fetch window is the only host pointer a CPU keeps until paging has its TLB.
  if (cpu >= kv_cpu_count) return false;
  const u8* host = kv_cpu_table[cpu]->fetch_window_host;
  return host && host >= begin && host < end;
}

bool mem_monitor_hit(unsigned cpu, u64 addr, u64 len) { return false; }
void mem_monitor_notify(unsigned cpu, u64 addr, u64 len) {}

}  // namespace

void kv_create_cpu(unsigned id) {
  kv_cpu_table[id] = new kv_processor_c(id);
  kv_cpu_count = id + 1;
}

void kv_attach_cpus_to_board() {
  kv_cpu_links.count = kv_cpu_count;
  kv_cpu_links.tlb_flush_all = link_tlb_flush_all;
  kv_cpu_links.tlb_invlpg = link_tlb_invlpg;
  kv_cpu_links.reset_cpu = link_reset_cpu;
  kv_cpu_links.intr_line = link_intr_line;
  kv_cpu_links.raise_async_event = link_raise_async_event;

  kv_init_page_write_stamps();
  kv_mem_cpu_hooks.count = kv_cpu_count;
  kv_mem_cpu_hooks.in_smm = mem_in_smm;
  kv_mem_cpu_hooks.tlb_holds_host_range = mem_tlb_holds;
  kv_mem_cpu_hooks.monitor_range_hit = mem_monitor_hit;
  kv_mem_cpu_hooks.monitor_write_notify = mem_monitor_notify;
  kv_mem_cpu_hooks.invalidate_traces_on_write = invalidate_traces_on_write;
  kv_mem_cpu_hooks.page_write_stamps = page_write_stamps;
  kv_mem_cpu_hooks.stamp_pages = u64(1) << 20;
}

void kv_cpus_after_restore() {
  for (unsigned i = 0; i < kv_cpu_count; i++) kv_cpu_table[i]->change_cpu_mode();
}

void kv_cpus_exit_state_dump() {
  for (unsigned i = 0; i < kv_cpu_count; i++) {
    kv_processor_c* c = kv_cpu_table[i];
    KV_LOG_INFO(&c->log, "CPU is in %s mode (icount=%" FMT_U64 ")",
                (c->CR0 & KV_CR0_PE) ? "protected" : "real", c->icount);
  }
}

void kv_cpu_stop_at_boundary() {
  if (kv_cpu_count) kv_cpu_table[0]->async_event = 1;
}

void kv_run_cpu_loop() {
  while (!kv_pc_services.kill_request) {
    if (kv_pc_services.HRQ) device_registry.active_dma->raise_HLDA();
    kv_pc_services.tick_many(10);
    kv_service_host_signals();
  }
}
