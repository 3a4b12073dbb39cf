// The debugger window in kelvodbg: the machine behind the window's model (the CPUs'
// state parameters, guest memory, the core's breakpoint tables), the event handler that
// hands the core's command requests and output to the window, and the window's opening.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "cpu/cpu.h"
#include "debugger/dbg_commands.h"
#include "debugger/dbg_inspect.h"
#include "debugger/dbg_internal.h"
#include "debugger/dbgwin_model.h"
#include "framework/debug_guard.h"
#include "framework/debug_hooks.h"
#include "framework/logio.h"
#include "framework/param.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "memory/guest_memory.h"

#if KV_DEBUGGER

bool kv_dbg_del_vbreak(u32 number);
bool kv_dbg_del_lbreak(u32 number);
bool kv_dbg_del_pbreak(u32 number);

namespace {

// The parameter names of the register slots, relative to a CPU's state list.
const char* slot_name(unsigned slot, char* buf, size_t size) {
  static const char* const general[17] = {"RAX", "RBX", "RCX", "RDX", "RSI", "RDI", "RBP", "RSP", "RIP",
                                          "R8",  "R9",  "R10", "R11", "R12", "R13", "R14", "R15"};
  static const char* const fixed[] = {"CS.selector", "DS.selector", "ES.selector", "SS.selector",
                                      "FS.selector", "GS.selector", "GDTR.base",   "IDTR.base",
                                      "LDTR.base",   "TR.base",     "CR0",         "CR2",
                                      "CR3",         "CR4",         "MSR.EFER"};
  static const char* const debug[6] = {"DR0", "DR1", "DR2", "DR3", "DR6", "DR7"};
  if (slot <= 16) return general[slot];
  if (slot == 17) return "EFLAGS";
  if (slot >= 27 && slot <= 41) return fixed[slot - 27];
  if (slot >= 42 && slot <= 49)
    std::snprintf(buf, size, "FPU.st%u.fraction", slot - 42);
  else if (slot >= 50 && slot <= 65)
    std::snprintf(buf, size, "SSE.xmm%02u_0", slot - 50);
  else if (slot >= 66 && slot <= 71)
    return debug[slot - 66];
  else if (slot == 72)
    return "GDTR.limit";
  else if (slot == 73)
    return "IDTR.limit";
  else if (slot >= 74 && slot <= 81)
    std::snprintf(buf, size, "FPU.st%u.exp", slot - 74);
  else if (slot >= 82 && slot <= 97)
    std::snprintf(buf, size, "SSE.xmm%02u_1", slot - 82);
  else
    return nullptr;
  return buf;
}

class machine_target_c : public kv_dbgwin_target_c {
 public:
  // Looks the register parameters up once; every refresh reads them through the pointers.
  void bind() {
    slots_.assign(kv_cpu_count, std::vector<kv_number_param_c*>(KV_DBGWIN_SLOTS, nullptr));
    sse_.assign(kv_cpu_count, false);
    for (unsigned n = kv_cpu_count; n-- > 0;) {
      char path[32];
      std::snprintf(path, sizeof path, "kelvo.cpu%u", n);
      kv_parameter_c* list = kv_siminterface->lookup_param(path, kv_param_root);
      if (!list) continue;
      sse_[n] = kv_siminterface->lookup_param("SSE", list) != nullptr;
      for (unsigned s = 0; s < KV_DBGWIN_SLOTS; s++) {
        char buf[32];
        const char* name = slot_name(s, buf, sizeof buf);
        if (!name || (((s >= 50 && s <= 65) || s >= 82) && !sse_[n])) continue;
        slots_[n][s] = kv_siminterface->get_param_num(name, list);
      }
    }
  }

  unsigned cpu_count() override { return kv_cpu_count; }
  kv_processor_c* cpu(unsigned n) { return n < kv_cpu_count ? kv_cpu_table[n] : nullptr; }
  unsigned cpu_mode(unsigned n) override { return cpu(n) ? cpu(n)->cpu_mode : 0; }
  bool cs_default_32(unsigned n) override {
    return cpu(n) && cpu(n)->sregs[KV_SEG_REG_CS].cache.u.segment.d_b;
  }
  u64 cs_base(unsigned n) override { return cpu(n) ? cpu(n)->sregs[KV_SEG_REG_CS].cache.u.segment.base : 0; }
  u64 ss_base(unsigned n) override { return cpu(n) ? cpu(n)->sregs[KV_SEG_REG_SS].cache.u.segment.base : 0; }
  bool get_slot(unsigned n, unsigned slot, u64* value) override {
    kv_number_param_c* p = n < slots_.size() && slot < KV_DBGWIN_SLOTS ? slots_[n][slot] : nullptr;
    if (!p) return false;
    *value = u64(p->get_value64());
    return true;
  }
  bool set_slot(unsigned n, unsigned slot, u64 value) override {
    kv_number_param_c* p = n < slots_.size() && slot < KV_DBGWIN_SLOTS ? slots_[n][slot] : nullptr;
    if (!p) return false;
    p->set_value(s64(value));
    return true;
  }
  bool has_sse(unsigned n) override { return n < sse_.size() && sse_[n]; }
  bool read_linear(unsigned n, u64 laddr, unsigned len, u8* buf) override {
    return cpu(n) && kv_dbg_read_linear_quiet(cpu(n), laddr, len, buf) == len;
  }
  bool read_physical(unsigned n, u64 paddr, unsigned len, u8* buf) override {
    return cpu(n) && guest_memory.debugReadPhysical(cpu(n), paddr, len, buf);
  }
  bool write_physical(unsigned n, u64 paddr, unsigned len, const u8* buf) override {
    return cpu(n) && guest_memory.debugWritePhysical(paddr, len, buf);
  }
  bool translate(unsigned n, u64 laddr, u64* paddr) override {
    return cpu(n) && cpu(n)->translate_for_debugger(laddr, paddr, false);
  }
  u64 ticks() override { return kv_current_tick(); }
  std::vector<kv_dbgwin_breakpoint_t> breakpoints(int kind) override {
    std::vector<kv_dbgwin_breakpoint_t> out;
    if (kind == 0)
      for (u32 i = 0; i < kv_dbg_guard.num_linear; i++)
        out.push_back(
            {kv_dbg_guard.lin[i].addr, kv_dbg_guard.lin[i].number, kv_dbg_guard.lin[i].enabled != 0});
    else if (kind == 1)
      for (u32 i = 0; i < kv_dbg_guard.num_physical; i++)
        out.push_back(
            {kv_dbg_guard.phy[i].addr, kv_dbg_guard.phy[i].number, kv_dbg_guard.phy[i].enabled != 0});
    else
      for (u32 i = 0; i < kv_dbg_guard.num_virtual; i++)
        out.push_back({kv_dbg_guard.vir[i].offset, kv_dbg_guard.vir[i].number,
                       kv_dbg_guard.vir[i].enabled != 0, kv_dbg_guard.vir[i].selector});
    return out;
  }
  int add_linear_breakpoint(u64 laddr) override { return kv_dbg_lbreak(0, laddr); }
  bool delete_breakpoint(int kind, u32 number) override {
    const bool found = kind == 0   ? kv_dbg_del_lbreak(number)
                       : kind == 1 ? kv_dbg_del_pbreak(number)
                                   : kv_dbg_del_vbreak(number);
    kv_dbg_recompute_guard();
    return found;
  }
  std::vector<kv_dbgwin_watch_t> watchpoints(int type) override {
    u64 addr[16];
    u32 len[16];
    const int n = kv_dbg_watch_entries(type, addr, len);
    std::vector<kv_dbgwin_watch_t> out;
    for (int i = 0; i < n; i++) out.push_back({addr[i], len[i]});
    return out;
  }
  void set_watchpoints(int type, const std::vector<kv_dbgwin_watch_t>& table) override {
    u64 addr[16];
    u32 len[16];
    int n = 0;
    for (const kv_dbgwin_watch_t& w : table)
      if (n < 16) {
        addr[n] = w.addr;
        len[n++] = w.len;
      }
    kv_dbg_set_watch_entries(type, addr, len, n);
  }
  bool mode_break(unsigned n) override { return n < KV_DBG_CPU_SLOTS && kv_dbg_cpu_state[n].mode_break; }
  void set_mode_break(unsigned n, bool on) override {
    if (n < KV_DBG_CPU_SLOTS) kv_dbg_cpu_state[n].mode_break = on;
  }
  kv_list_c* param_root() override { return kv_param_root; }
  void step(unsigned n) override { stepN(int(n), 1); }
  void request_break() override { kv_siminterface->request_debugger_break(); }
  void request_quit() override {
    user_quit_requested = 1;
    kv_siminterface->request_debugger_break();
  }
  void redraw_guest_screen() override { kv_siminterface->redraw_guest_screen(); }
  void shutdown() override { kv_dbg_shutdown(0); }

 private:
  std::vector<std::vector<kv_number_param_c*>> slots_;
  std::vector<bool> sse_;
};

machine_target_c window_target;
kv_dbgwin_c* window_model = nullptr;
host_dbgwin_view_c* window_view = nullptr;
kvevent_callback saved_handler = nullptr;
void* saved_arg = nullptr;

kv_sim_event_t* debugger_window_event_handler(void* arg, kv_sim_event_t* event) {
  switch (event->code) {
    case KV_EVENT_NEXT_DEBUG_COMMAND:
      event->a.text = window_model->wait_for_command();
      event->retcode = event->a.text ? 1 : -1;
      return event;
    case KV_EVENT_DEBUG_OUTPUT:
      if (event->c.text) window_model->debugger_output(event->c.text);
      return event;
    default: return saved_handler ? saved_handler(saved_arg, event) : event;
  }
}

}  // namespace

bool kv_dbgwin_open() {
  if (window_model) return true;
  std::string why;
  if (!host_dbgwin_available(&why)) {
    kv_general_log->log_error(
        "the debugger window cannot be shown (%s): the debugger reads its commands from the console",
        why.c_str());
    return false;
  }
  window_target.bind();
  // The window may report before the model exists: the forwarder drops those reports.
  struct forward_c : host_dbgwin_handler_c {
    std::atomic<kv_dbgwin_c*> model{nullptr};
    void menu_command(int c) override {
      if (model) model.load()->menu_command(c);
    }
    bool key(int k, bool a, bool s, bool c) override { return model && model.load()->key(k, a, s, c); }
    void input_entered(const std::string& t) override {
      if (model) model.load()->input_entered(t);
    }
    void clicked(int p, int r, int c, bool ctrl) override {
      if (model) model.load()->clicked(p, r, c, ctrl);
    }
    void double_clicked(int p, int r, int c, bool s, bool a) override {
      if (model) model.load()->double_clicked(p, r, c, s, a);
    }
    void button(int i) override {
      if (model) model.load()->button(i);
    }
    void timer() override {
      if (model) model.load()->timer();
    }
    void close_requested() override {
      if (model) model.load()->close_requested();
    }
  };
  static forward_c forward;
  window_view = host_dbgwin_open(kv_dbgwin_c::setup(), &forward, &why);
  if (!window_view) {
    kv_general_log->log_error(
        "the debugger window cannot be shown (%s): the debugger reads its commands from the console",
        why.c_str());
    return false;
  }
  window_model = new kv_dbgwin_c(&window_target, window_view);
  forward.model = window_model;
  kv_siminterface->current_event_handler(&saved_handler, &saved_arg);
  kv_siminterface->install_event_handler(debugger_window_event_handler, nullptr);
  kv_general_log->log_info("debugger window opened");
  return true;
}

#endif  // KV_DEBUGGER
