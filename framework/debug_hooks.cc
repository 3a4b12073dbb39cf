// The debugger's switch record exists in both programs: kelvo clears it at start-up and
// never sets a switch, so the reports behind it stay off. In kelvodbg this file also holds
// the debugger's records that the lower layers read and the calls they make of it.
#include "framework/debug_hooks.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

kv_dbg_switches_t kv_dbg;

#if KV_DEBUGGER

#include "framework/debug_guard.h"
#include "framework/machine_links.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"

kv_dbg_links_t kv_dbg_links = {};

u32 kv_dbg_mem_hooks = 0;
u32 kv_dbg_show_mask = 0;

u32& kv_dbg_a20_switch = kv_dbg_guard.report_a20;
u32& kv_dbg_io_report = kv_dbg_guard.report_io;
u32& kv_dbg_event_reports = kv_dbg_guard.report_irq;
u32 kv_dbg_synchronous_dma = 0;
u32 kv_dbg_dma_batch_capacity = 1;
u64 kv_timebp_ticks[KV_MAX_TIME_BREAKPOINTS];
int kv_timebp_count = 0;
int kv_timebp_timer = -1;

kv_dbg_guard_t kv_dbg_guard;
kv_dbg_cpu_state_t kv_dbg_cpu_state[KV_DBG_CPU_SLOTS];
// Interrupts and DMA grants run as they come until the debugger's start says otherwise
// (a machine that runs without the command loop never gets there).
static const bool guard_asynchronous = (kv_dbg_guard.async_irq = kv_dbg_guard.async_dma = 1, true);

namespace {

struct info_device_t {
  const char* name;
  kv_device_model_c* device;
};
// Devices may be destroyed during exit, after the statics of this file: the list is never
// freed.
std::vector<info_device_t>& info_devices = *new std::vector<info_device_t>;

}  // namespace

int kv_dbg_shutdown(int exit_code) {
  if (kv_dbg_links.shutdown) return kv_dbg_links.shutdown(exit_code);
  // No debugger: the run ends as kelvo's does.
  if (kv_machine_links.shutdown_simulation) kv_machine_links.shutdown_simulation();
  if (kv_siminterface) kv_siminterface->quit_sim(exit_code);
  return 0;
}

void kv_dbg_request_stop() { kv_dbg_guard.interrupt_requested.store(1, std::memory_order_relaxed); }

void kv_dbg_run_command_line(const char* text) {
  if (kv_dbg_links.run_command_line) kv_dbg_links.run_command_line(text);
}

void kv_dbg_push_command_file(const char* path) {
  if (kv_dbg_links.push_command_file) kv_dbg_links.push_command_file(path);
}

int kv_dbg_load_symbol_file(const char* path, int global, u64 offset) {
  return kv_dbg_links.load_symbol_file ? kv_dbg_links.load_symbol_file(path, global, offset) : -1;
}

void kv_dbg_print_text(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  if (kv_dbg_links.log_text) kv_dbg_links.log_text(buf);
  kv_siminterface->debugger_output(buf);
}

bool kv_dbg_add_info_device(const char* name, kv_device_model_c* device) {
  for (const info_device_t& d : info_devices)
    if (!strcmp(d.name, name)) return false;
  info_devices.push_back({name, device});
  return true;
}

const char* kv_dbg_info_device_name(unsigned n) { return n < info_devices.size() ? info_devices[n].name : nullptr; }

bool kv_dbg_find_info_device(const char* name, kv_device_model_c** device) {
  for (const info_device_t& d : info_devices) {
    if (strcmp(d.name, name)) continue;
    *device = d.device;
    return true;
  }
  return false;
}

void kv_dbg_forget_info_device(const kv_device_model_c* device) {
  std::erase_if(info_devices, [device](const info_device_t& d) { return d.device == device; });
}

void kv_dbg_note_irq(unsigned vector, unsigned line) {
  if (kv_dbg_guard.report_irq)
    kv_dbg_print_text("event at t=%" FMT_S64 " IRQ irq=%u vec=%x\n", s64(kv_current_tick()), line, vector);
}

void kv_dbg_note_a20(unsigned state) {
  if (kv_dbg_guard.report_a20)
    kv_dbg_print_text("event at t=%" FMT_S64 " A20 val=%u\n", s64(kv_current_tick()), state);
}

void kv_dbg_note_port_io(unsigned port, unsigned len, unsigned write, u32 value) {
  if (kv_dbg_guard.report_io)
    kv_dbg_print_text("event at t=%" FMT_S64 " IO addr=0x%x size=%u op=%s val=0x%x\n", s64(kv_current_tick()),
                      port, len, write ? "write" : "read", value);
}

namespace {

struct dma_record_t {
  u64 addr;
  u32 size, write, value;
  u64 ticks;
};
dma_record_t dma_batch[KV_DBG_DMA_BATCH_SIZE];
u32 dma_count = 0;

// The batch's fatal states end the program the debugger's way.
void dma_batch_fails(const char* what) {
  kv_dbg_print_text("%s: DMA batch %s.\n", "kv_dbg_note_dma", what);
  kv_dbg_shutdown(1);
}

}  // namespace

void kv_dbg_dma_batch_reset() {
  dma_count = 0;
  kv_dbg_dma_batch_capacity = 1;
}

void kv_dbg_dma_batch_flush() {
  if (kv_dbg_guard.report_dma && dma_count) {
    // A record that continues the one before it (same size and direction, the next
    // address) only adds its value to that line.
    for (u32 k = 0; k < dma_count; k++) {
      const dma_record_t& r = dma_batch[k];
      const dma_record_t* p = k ? &dma_batch[k - 1] : nullptr;
      if (p && p->size == r.size && p->write == r.write && p->addr + p->size == r.addr) {
        kv_dbg_print_text(" 0x%x", r.value);
        continue;
      }
      if (k) kv_dbg_print_text("\n");
      kv_dbg_print_text("event at t=%" FMT_S64 " DMA addr=0x%x size=%u op=%s val=0x%x", s64(r.ticks),
                        u32(r.addr), r.size, r.write ? "write" : "read", r.value);
    }
    kv_dbg_print_text("\n");
  }
  dma_count = 0;
}

void kv_dbg_note_dma(u64 addr, unsigned len, unsigned write, u32 value) {
  if (kv_dbg_dma_batch_capacity == 0) return dma_batch_fails("this_many=0");
  if (dma_count >= kv_dbg_dma_batch_capacity) return dma_batch_fails("Q was not flushed");
  if (dma_count >= KV_DBG_DMA_BATCH_SIZE) return dma_batch_fails("buffer overrun");
  dma_batch[dma_count++] = {addr, u32(len), u32(write), value, kv_current_tick()};
  if (dma_count >= kv_dbg_dma_batch_capacity) kv_dbg_dma_batch_flush();
}

#endif  // KV_DEBUGGER
