// The debugger's entry, exit and output. The command language itself is not built yet:
// until it is, kelvodbg runs the simulation exactly as kelvo does.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "debugger/debugger.h"
#include "framework/logio.h"
#include "framework/sim_control.h"
#include "framework/siminterface.h"

// The plain build has no debugger; its switch record lives with the top-level driver.
#if KV_DEBUGGER

u32 kv_dbg_a20_switch = 0;
u32 kv_dbg_io_report = 0;
u32 kv_dbg_event_reports = 0;
u32 kv_dbg_synchronous_dma = 0;
u64 kv_timebp_ticks[KV_MAX_TIME_BREAKPOINTS];
int kv_timebp_count = 0;
int kv_timebp_timer = -1;

static bool shutdown_done = false;
static volatile u32 stop_requested = 0;
static FILE* dbg_log_file = nullptr;

struct debug_info_t {
  std::string name;
  kv_device_model_c* device;
};
// Devices may be destroyed during exit, after the statics of this file: the list is never freed.
static std::vector<debug_info_t>& info_devices = *new std::vector<debug_info_t>;

void kv_dbg_start() {}

void kv_dbg_shutdown(int exit_code) {
  if (shutdown_done) return;
  shutdown_done = true;
  // A fatal error can end a machine that was never given the general log (a test board).
  if (kv_general_log) KV_LOG_DEBUG(kv_general_log, "dbg: before exit");
  shutdown_simulation();
  kv_siminterface->quit_sim(exit_code);
}

void kv_dbg_request_stop() { stop_requested = 1; }

void kv_dbg_run_command_line(const char* text) {
  kv_dbg_print_text("debugger commands are not available in this build yet: %s\n", text);
}

void kv_dbg_reset_input() {}

void kv_dbg_push_command_file(const char* path) {}

void kv_dbg_print_text(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  if (dbg_log_file) {
    fputs(buf, dbg_log_file);
    fflush(dbg_log_file);
  }
  kv_siminterface->debugger_output(buf);
}

bool kv_dbg_add_info_device(const char* name, kv_device_model_c* device) {
  for (const debug_info_t& d : info_devices)
    if (d.name == name) return false;
  info_devices.push_back({name, device});
  return true;
}

void kv_dbg_forget_info_device(const kv_device_model_c* device) {
  std::erase_if(info_devices, [device](const debug_info_t& d) { return d.device == device; });
}

void kv_dbg_note_irq(unsigned vector, unsigned line) {}
void kv_dbg_note_dma(u64 addr, unsigned len, unsigned write, u32 value) {}
void kv_dbg_note_a20(unsigned state) {}
void kv_dbg_note_port_io(unsigned port, unsigned len, unsigned write, u32 value) {}

struct symbol_entry_t {
  u64 addr;
  std::string name;
  bool global;
};
static std::vector<symbol_entry_t> symbols;

int kv_dbg_load_symbol_file(const char* path, int global, u64 offset) {
  std::string name(path);
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
    name = name.substr(1, name.size() - 2);
  FILE* f = fopen(name.c_str(), "r");
  if (!f) {
    kv_dbg_print_text("Could not open symbol file '%s'\n", name.c_str());
    return -1;
  }
  char line[512];
  int lineno = 0;
  int result = 0;
  while (fgets(line, sizeof(line), f)) {
    lineno++;
    char* p = line;
    while (*p == ' ' || *p == '\t') p++;
    if (*p == '\n' || *p == '\r' || *p == 0) continue;
    char* end;
    unsigned long long addr = strtoull(p, &end, 16);
    if (end == p || (*end != ' ' && *end != '\t' && *end != '\n' && *end != '\r' && *end)) {
      line[strcspn(line, "\r\n")] = 0;
      kv_dbg_print_text("%s:%d: syntax error near '%s'\n", name.c_str(), lineno, p);
      result = -1;
      break;
    }
    while (*end == ' ' || *end == '\t') end++;
    end[strcspn(end, "\r\n")] = 0;
    if (!*end) {
      kv_dbg_print_text("%s:%d: missing symbol name\n", name.c_str(), lineno);
      result = -1;
      break;
    }
    symbols.push_back({u64(addr) + offset, end, global != 0});
  }
  fclose(f);
  return result;
}

#endif  // KV_DEBUGGER
