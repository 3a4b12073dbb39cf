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
#include "framework/siminterface.h"

kv_dbg_links_t kv_dbg_links = {};

u32 kv_dbg_a20_switch = 0;
u32 kv_dbg_io_report = 0;
u32 kv_dbg_event_reports = 0;
u32 kv_dbg_synchronous_dma = 0;
u64 kv_timebp_ticks[KV_MAX_TIME_BREAKPOINTS];
int kv_timebp_count = 0;
int kv_timebp_timer = -1;

kv_dbg_guard_t kv_dbg_guard;
kv_dbg_cpu_state_t kv_dbg_cpu_state[KV_DBG_CPU_SLOTS];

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

void kv_dbg_note_irq(unsigned vector, unsigned line) {}
void kv_dbg_note_dma(u64 addr, unsigned len, unsigned write, u32 value) {}
void kv_dbg_note_a20(unsigned state) {}
void kv_dbg_note_port_io(unsigned port, unsigned len, unsigned write, u32 value) {}

#endif  // KV_DEBUGGER
