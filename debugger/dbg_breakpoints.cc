// Breakpoints, watchpoints, time breakpoints and the mode-switch and VM-exit breaks: the
// tables of the guard record and the commands that fill them.
#include <cstring>

#include "cpu/cpu.h"
#include "debugger/dbg_commands.h"
#include "debugger/dbg_internal.h"
#include "framework/debug_guard.h"
#include "framework/debug_hooks.h"
#include "framework/logio.h"
#include "framework/pc_system.h"

#if KV_DEBUGGER

static_assert(unsigned(KV_DBG_CPU_SLOTS) >= unsigned(KV_MAX_CPUS), "a found record for every CPU");

namespace {

struct watchpoint_t {
  u64 addr;
  u32 len;
};
enum { KV_DBG_MAX_WATCHPOINTS = 16 };
// The watchpoint tables outlive a restart of the debugger; they start empty with the process.
watchpoint_t read_watch[KV_DBG_MAX_WATCHPOINTS], write_watch[KV_DBG_MAX_WATCHPOINTS];
int num_read_watch = 0, num_write_watch = 0;

u32 next_bpoint_number = 1;

// One table's insertion: the entry appended enabled with the next number (0 for the
// temporary breakpoint of 'next', which takes no number).
template <typename E, typename F>
int insert(E* table, u32* count, int max, u32 bit, const char* kind, const char* macro, bool numbered,
           F fill) {
  if (*count >= u32(max)) {
    kv_dbg_print_text("Error: no more %s breakpoint slots left.\n", kind);
    kv_dbg_print_text("Error: see KV_DBG_MAX_%s_BPOINTS.\n", macro);
    return -1;
  }
  E& e = table[(*count)++];
  fill(e);
  e.number = numbered ? next_bpoint_number++ : 0;
  e.enabled = 1;
  kv_dbg_guard.guard_for |= bit;
  return int(e.number);
}

template <typename E>
bool remove_number(E* table, u32* count, u32 number) {
  for (u32 i = 0; i < *count; i++) {
    if (table[i].number != number) continue;
    memmove(&table[i], &table[i + 1], (*count - i - 1) * sizeof(E));
    (*count)--;
    return true;
  }
  return false;
}

template <typename E>
bool set_enabled(E* table, u32 count, u32 number, bool enable) {
  for (u32 i = 0; i < count; i++) {
    if (table[i].number == number) {
      table[i].enabled = enable;
      return true;
    }
  }
  return false;
}

// The clock's time-breakpoint timer reached its first entry: CPU 0 stops after its
// current instruction.
void time_breakpoint_reached(unsigned cpu) {
  if (cpu < kv_cpu_count) {
    kv_cpu_table[cpu]->dbg_break_kind = 3;
    kv_cpu_table[cpu]->async_event |= KV_ASYNC_END_TRACE;  // the trace asks the debugger
  }
}

}  // namespace

void kv_dbg_reset_guard() {
  kv_dbg_guard.guard_for = 0;
  kv_dbg_guard.num_virtual = kv_dbg_guard.num_linear = kv_dbg_guard.num_physical = 0;
  memset(kv_dbg_guard.vir, 0, sizeof(kv_dbg_guard.vir));
  memset(kv_dbg_guard.lin, 0, sizeof(kv_dbg_guard.lin));
  memset(kv_dbg_guard.phy, 0, sizeof(kv_dbg_guard.phy));
  kv_dbg_guard.interrupt_requested = 0;
  kv_dbg_guard.report_irq = kv_dbg_guard.report_a20 = kv_dbg_guard.report_io = kv_dbg_guard.report_dma = 0;
  kv_dbg_guard.async_irq = kv_dbg_guard.async_dma = 1;
  next_bpoint_number = 1;
}

void kv_dbg_recompute_guard() {
  u32 g = kv_dbg_guard.guard_for & ~KV_GUARD_BP_TABLES;
  if (kv_dbg_guard.num_virtual) g |= KV_GUARD_VIR_BP;
  if (kv_dbg_guard.num_linear) g |= KV_GUARD_LIN_BP;
  if (kv_dbg_guard.num_physical) g |= KV_GUARD_PHY_BP;
  kv_dbg_guard.guard_for = g;
}

int kv_dbg_vbreak(u64 selector, u64 offset) {
  return insert(kv_dbg_guard.vir, &kv_dbg_guard.num_virtual, KV_DBG_MAX_VIR_BPOINTS, KV_GUARD_VIR_BP,
                "virtual", "VIR", true, [&](vbreak_entry_t& e) {
                  e.selector = selector;
                  e.offset = offset;
                });
}

int kv_dbg_lbreak(int kind, u64 laddr) {
  if (kind == 1) {
    kv_dbg_print_text("Error: lbreak of this kind not implemented yet.\n");
    return -1;
  }
  return insert(kv_dbg_guard.lin, &kv_dbg_guard.num_linear, KV_DBG_MAX_LIN_BPOINTS, KV_GUARD_LIN_BP, "linear",
                "LIN", kind != 2, [&](lbreak_entry_t& e) { e.addr = laddr; });
}

int kv_dbg_pbreak(int kind, u64 paddr) {
  if (kind == 1) {
    kv_dbg_print_text("Error: pbreak of this kind not implemented yet.\n");
    return -1;
  }
  return insert(kv_dbg_guard.phy, &kv_dbg_guard.num_physical, KV_DBG_MAX_PHY_BPOINTS, KV_GUARD_PHY_BP,
                "physical", "PHY", true, [&](pbreak_entry_t& e) { e.addr = paddr; });
}

bool kv_dbg_del_vbreak(u32 number) {
  return remove_number(kv_dbg_guard.vir, &kv_dbg_guard.num_virtual, number);
}
bool kv_dbg_del_lbreak(u32 number) {
  return remove_number(kv_dbg_guard.lin, &kv_dbg_guard.num_linear, number);
}
bool kv_dbg_del_pbreak(u32 number) {
  return remove_number(kv_dbg_guard.phy, &kv_dbg_guard.num_physical, number);
}

void kv_dbg_del_breakpoint(u32 number) {
  if (!kv_dbg_del_vbreak(number) && !kv_dbg_del_lbreak(number) && !kv_dbg_del_pbreak(number))
    kv_dbg_print_text("Error: breakpoint %u not found.\n", number);
  kv_dbg_recompute_guard();
}

void kv_dbg_en_dis_breakpoint(u32 number, bool enable) {
  if (!set_enabled(kv_dbg_guard.vir, kv_dbg_guard.num_virtual, number, enable) &&
      !set_enabled(kv_dbg_guard.lin, kv_dbg_guard.num_linear, number, enable) &&
      !set_enabled(kv_dbg_guard.phy, kv_dbg_guard.num_physical, number, enable))
    kv_dbg_print_text("Error: breakpoint %u not found.\n", number);
  kv_dbg_recompute_guard();
}

void kv_dbg_list_breakpoints() {
  kv_dbg_print_text("Num Type           Disp Enb Address\n");
  for (u32 i = 0; i < kv_dbg_guard.num_virtual; i++) {
    const vbreak_entry_t& e = kv_dbg_guard.vir[i];
    kv_dbg_print_text("%3u vbreakpoint    keep %s0x%04x:%016" FMT_X64 "\n", e.number,
                      e.enabled ? "y   " : "n   ", unsigned(e.selector), e.offset);
  }
  for (u32 i = 0; i < kv_dbg_guard.num_linear; i++) {
    const lbreak_entry_t& e = kv_dbg_guard.lin[i];
    kv_dbg_print_text("%3u lbreakpoint    keep %s0x%016" FMT_X64 "\n", e.number, e.enabled ? "y   " : "n   ",
                      e.addr);
  }
  for (u32 i = 0; i < kv_dbg_guard.num_physical; i++) {
    const pbreak_entry_t& e = kv_dbg_guard.phy[i];
    kv_dbg_print_text("%3u pbreakpoint    keep %s0x%012" FMT_X64 "\n", e.number, e.enabled ? "y   " : "n   ",
                      e.addr);
  }
}

void kv_dbg_watch(int type, u64 paddr, u32 len) {
  if (type != 0 && type != 1) {
    kv_dbg_print_text("kv_dbg_watch: broken watchpoint type");
    return;
  }
  // A length of 0 would wrap into a range that matches every access.
  if (len == 0) {
    kv_dbg_print_text("Error: a watchpoint needs a length of at least 1\n");
    return;
  }
  const char* what = type ? "write" : "read";
  watchpoint_t* table = type ? write_watch : read_watch;
  int* count = type ? &num_write_watch : &num_read_watch;
  if (*count >= KV_DBG_MAX_WATCHPOINTS) {
    kv_dbg_print_text("Too many %s watchpoints (%d)\n", what, KV_DBG_MAX_WATCHPOINTS);
    return;
  }
  table[(*count)++] = {paddr, len};
  kv_dbg_memory_hooks_changed();
  kv_dbg_print_text("%s watchpoint at 0x%012" FMT_X64 " len=%d inserted\n", what, paddr, int(len));
}

void kv_dbg_unwatch_all() {
  num_read_watch = num_write_watch = 0;
  kv_dbg_memory_hooks_changed();
  kv_dbg_print_text("All watchpoints removed\n");
}

void kv_dbg_unwatch(u64 paddr) {
  for (int type = 0; type < 2; type++) {
    watchpoint_t* table = type ? write_watch : read_watch;
    int* count = type ? &num_write_watch : &num_read_watch;
    for (int i = 0; i < *count; i++) {
      if (table[i].addr != paddr) continue;
      memmove(&table[i], &table[i + 1], (*count - i - 1) * sizeof(watchpoint_t));
      (*count)--;
      kv_dbg_print_text("%s watchpoint at 0x%012" FMT_X64 " removed\n", type ? "write" : "read", paddr);
      break;
    }
  }
  kv_dbg_memory_hooks_changed();
}

int kv_dbg_watch_entries(int type, u64* addr, u32* len) {
  const watchpoint_t* table = type ? write_watch : read_watch;
  const int count = type ? num_write_watch : num_read_watch;
  for (int i = 0; i < count; i++) {
    addr[i] = table[i].addr;
    len[i] = table[i].len;
  }
  return count;
}

void kv_dbg_set_watch_entries(int type, const u64* addr, const u32* len, int count) {
  watchpoint_t* table = type ? write_watch : read_watch;
  int& n = type ? num_write_watch : num_read_watch;
  n = count < KV_DBG_MAX_WATCHPOINTS ? count : KV_DBG_MAX_WATCHPOINTS;
  for (int i = 0; i < n; i++) table[i] = {addr[i], len[i]};
  kv_dbg_memory_hooks_changed();
}

u32 kv_dbg_watchpoint_count() { return u32(num_read_watch + num_write_watch); }

bool kv_dbg_watchpoint_on_page(u64 ppf) {
  const u64 first = ppf & ~u64(0xFFF), last = first + 0xFFF;
  for (int type = 0; type < 2; type++) {
    const watchpoint_t* table = type ? write_watch : read_watch;
    const int count = type ? num_write_watch : num_read_watch;
    for (int i = 0; i < count; i++)
      if (table[i].addr <= last && table[i].addr + table[i].len - 1 >= first) return true;
  }
  return false;
}

void kv_dbg_list_watchpoints() {
  for (int type = 0; type < 2; type++) {
    const watchpoint_t* table = type ? write_watch : read_watch;
    int count = type ? num_write_watch : num_read_watch;
    for (int i = 0; i < count; i++) {
      u8 b[2];
      const char* kind = type ? "wr" : "rd";
      if (kv_dbg_read_physical(table[i].addr, 2, b))
        kv_dbg_print_text("%s 0x%012" FMT_X64 " len=%d\t\t(%04x)\n", kind, table[i].addr, int(table[i].len),
                          unsigned(b[0] | b[1] << 8));
      else
        kv_dbg_print_text("%s 0x%012" FMT_X64 " len=%d\t\t(read error)\n", kind, table[i].addr,
                          int(table[i].len));
    }
  }
}

void kv_dbg_watchpoint_continue(bool go_on) {
  kv_dbg_watch_continue = go_on;
  kv_dbg_print_text(go_on ? "Will not stop on watch points (they will still be logged)\n"
                          : "Will stop on watch points\n");
}

void kv_dbg_watch_check(kv_processor_c* cpu, u64 paddr, u32 len, unsigned kind) {
  const bool write = kind & 1;
  const watchpoint_t* table = write ? write_watch : read_watch;
  const int count = write ? num_write_watch : num_read_watch;
  if (!count || !len) return;
  const u64 last = paddr + len - 1;
  for (int i = 0; i < count; i++) {
    const u64 first = table[i].addr, end = table[i].addr + table[i].len - 1;
    if (paddr <= end && first <= last) {
      kv_dbg_cpu_state[cpu->cpu_id].watch_addr = paddr;
      cpu->dbg_break_kind = write ? 2 : 1;
      cpu->async_event |= KV_ASYNC_END_TRACE;  // the trace asks the debugger after this one
      return;
    }
  }
}

// The list of time breakpoints (ascending) and its timer belong to the PC system's clock,
// whose timer handler takes the first entry off when it fires.
void kv_dbg_time_breakpoint(bool absolute, u64 value) {
  const u64 now = kv_current_tick();
  const u64 target = absolute ? value : now + value;
  const u64 delta = target - now;
  u64* list = kv_timebp_ticks;
  int& count = kv_timebp_count;
  if (target <= now) {
    kv_dbg_print_text("Request for time break point in the past. I can't let you do that.\n");
    return;
  }
  if (count >= KV_MAX_TIME_BREAKPOINTS) {
    kv_dbg_print_text("Too many time break points\n");
    return;
  }
  kv_cpu_links.time_breakpoint_reached = time_breakpoint_reached;
  if (kv_timebp_timer < 0) {
    list[0] = target;
    count = 1;
    kv_timebp_timer = kv_pc_services.timer_register_ticks(
        &kv_pc_services, kv_pc_system_c::time_breakpoint_hit, delta, false, true, "debug.timebp");
  } else if (count == 0 || target < list[0]) {
    memmove(&list[1], &list[0], count * sizeof(u64));
    list[0] = target;
    count++;
    kv_pc_services.timer_arm_ticks(kv_timebp_timer, delta, false);
  } else {
    int at = 1;
    while (at < count && list[at] < target) at++;
    if (at < count && list[at] == target) {
      kv_dbg_print_text("Time breakpoint not inserted (duplicate)\n");
      return;
    }
    memmove(&list[at + 1], &list[at], (count - at) * sizeof(u64));
    list[at] = target;
    count++;
  }
  kv_dbg_print_text("Time breakpoint inserted. Delta = %" FMT_U64 "\n", delta);
}

void kv_dbg_modebp_toggle() {
  u32& b = kv_dbg_cpu_state[kv_dbg_current_cpu()].mode_break;
  b = !b;
  kv_dbg_print_text("mode switch break %s\n", b ? "enabled" : "disabled");
}

void kv_dbg_vmexitbp_toggle() {
  u32& b = kv_dbg_cpu_state[kv_dbg_current_cpu()].vmexit_break;
  b = !b;
  kv_dbg_print_text("vmexit switch break %s\n", b ? "enabled" : "disabled");
}

void kv_dbg_refresh_found(kv_processor_c* cpu) {
  kv_dbg_found_t& f = kv_dbg_cpu_state[cpu->cpu_id].found;
  const seg_register_t& cs = cpu->sregs[KV_SEG_REG_CS];
  f.cs = cs.selector.value;
  f.rip = cpu->RIP();
  const bool long64 = cpu->cpu_mode == KV_MODE_LONG_64;
  f.laddr = long64 ? f.rip : f.rip + u32(cs.cache.u.segment.base);
  f.code_size = (cs.cache.u.segment.d_b ? 1 : 0) | (long64 ? 2 : 0);
}

bool dbg_check_breakpoints(kv_processor_c* cpu) {
  kv_dbg_refresh_found(cpu);
  kv_dbg_found_t& f = kv_dbg_cpu_state[cpu->cpu_id].found;
  const u32 g = kv_dbg_guard.guard_for;
  if (g & KV_GUARD_VIR_BP) {
    for (u32 i = 0; i < kv_dbg_guard.num_virtual; i++) {
      const vbreak_entry_t& e = kv_dbg_guard.vir[i];
      if (e.enabled && u16(e.selector) == f.cs && e.offset == f.rip) {
        f.kind = KV_GUARD_VIR_BP;
        f.index = i;
        return true;
      }
    }
  }
  if (g & KV_GUARD_LIN_BP) {
    for (u32 i = 0; i < kv_dbg_guard.num_linear; i++) {
      const lbreak_entry_t& e = kv_dbg_guard.lin[i];
      if (e.enabled && e.addr == f.laddr) {
        f.kind = KV_GUARD_LIN_BP;
        f.index = i;
        return true;
      }
    }
  }
  if (g & KV_GUARD_PHY_BP) {
    u64 phy;
    if (cpu->translate_for_debugger(f.laddr, &phy, false)) {
      for (u32 i = 0; i < kv_dbg_guard.num_physical; i++) {
        const pbreak_entry_t& e = kv_dbg_guard.phy[i];
        if (e.enabled && e.addr == phy) {
          f.kind = KV_GUARD_PHY_BP;
          f.index = i;
          return true;
        }
      }
    }
  }
  return false;
}

#endif  // KV_DEBUGGER
