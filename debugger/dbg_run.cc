// Run control: continue, step and step over, the stop report after a run, the current
// instruction's line, tracing, the 'show' mask, and the hooks through which the CPU
// reports its exceptions, interrupts, halts, branches and memory accesses.
#include <cstring>

#include "cpu/cpu.h"
#include "debugger/dbg_commands.h"
#include "debugger/dbg_internal.h"
#include "debugger/disasm.h"
#include "framework/debug_guard.h"
#include "framework/debug_hooks.h"
#include "framework/logio.h"
#include "framework/machine_links.h"
#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"

#if KV_DEBUGGER

namespace {

enum : u32 {
  KV_SHOW_CALL = 0x3,
  KV_SHOW_SOFTINT = 0x4,
  KV_SHOW_IRET = 0x8,
  KV_SHOW_EXTINT = 0x10,
  KV_SHOW_MODE = 0x20,
};

// What the branch-event report saw last: a change of either is reported.
u64 last_cr3 = 0;
int last_mode = -1;

// Whether the last run of a CPU ended for a reset or host signal, now carried out.
bool last_run_served_request = false;

const char* const exception_names[20] = {"(#DE) divide by zero",
                                         "(#DB) debug break",
                                         "(#NMI)",
                                         "(#BP) breakpoint match",
                                         "(#OF) overflow",
                                         "(#BR) boundary check",
                                         "(#UD) undefined opcode",
                                         "(#NM) device not available",
                                         "(#DF) double fault",
                                         "(#CO) coprocessor overrun",
                                         "(#TS) invalid TSS",
                                         "(#NP) segment not present",
                                         "(#SS) stack fault",
                                         "(#GP) general protection fault",
                                         "(#PF) page fault",
                                         "(#RESERVED)",
                                         "(#MF) floating point error",
                                         "(#AC) alignment check",
                                         "(#MC) machine check",
                                         "(#XF) SIMD floating point exception"};

const char* const phys_access_names[23] = {
    "",           "PDPTR0",     "PDPTR1",        "PDPTR2",         "PDPTR3",
    "PTE",        "PDE",        "PDPTE",         "PML4E",          "EPT PTE",
    "EPT PDE",    "EPT PDPTE",  "EPT PML4E",     "VMCS",           "SHADOW_VMCS",
    "MSR BITMAP", "I/O BITMAP", "VMREAD BITMAP", "VMWRITE BITMAP", "VMX LDMSR",
    "VMX STMSR",  "VAPIC",      "SMRAM"};

kv_processor_c* current() { return kv_cpu_count ? kv_cpu_table[kv_dbg_current_cpu()] : nullptr; }

void set_running(bool on) {
  if (auto* p = dynamic_cast<kv_bool_param_c*>(kv_siminterface->lookup_param(KV_PARAM_GENERAL_DEBUG_RUNNING)))
    p->set_value(on);
  kv_siminterface->refresh_config_ui();
}

bool stopped_for_user(const kv_processor_c* c) {
  return kv_dbg_cpu_state[c->cpu_id].found.kind ||
         (c->dbg_stop_reason != KV_DBG_STOP_NONE && c->dbg_stop_reason != KV_DBG_STOP_IDLE);
}

// The clock of a machine with several CPUs, which the debugger advances for them.
void advance_clock(u64 ticks) {
  while (ticks > 0) {
    u32 n = ticks > 0x7FFFFFFF ? 0x7FFFFFFF : u32(ticks);
    kv_pc_services.tick_many(n);
    ticks -= n;
  }
}

// With several CPUs the debugger advances the clock between the CPUs' turns, so a time
// breakpoint reached there would be cleared unseen when CPU 0's loop starts again: it
// stops the run after the turn instead.
bool time_breakpoint_after_turn() {
  kv_processor_c* c = kv_cpu_table[0];
  if (c->dbg_break_kind != 3) return false;
  c->dbg_break_kind = 0;
  c->dbg_stop_reason = KV_DBG_STOP_TIMEBP;
  c->log.log_info("[%" FMT_S64 "] Caught time breakpoint", s64(kv_current_tick()));
  return true;
}

// One CPU until it stops: true when it stopped for the user. A reset or a host signal
// that was asked for during the run (the CPU leaves its loop for them) is carried out at
// the boundary where it stopped, as the machine's own loop does.
bool run_one(kv_processor_c* c, u64 limit) {
  c->dbg_guard_icount = limit;
  kv_dbg_cpu_state[c->cpu_id].found.kind = 0;
  c->execution_loop();
  c->dbg_guard_icount = 0;
  last_run_served_request = kv_pc_services.loop_request != 0;
  if (last_run_served_request && kv_machine_links.service_loop_requests)
    kv_machine_links.service_loop_requests();
  return stopped_for_user(c);
}

// A CPU's address as the stop report and the branch events show it, in the format of the
// current CPU's mode.
void print_address(const kv_dbg_found_t& f) {
  const kv_processor_c* c = current();
  if (c->cpu_mode == KV_MODE_LONG_64)
    kv_dbg_print_text("0x%04x:%016" FMT_X64 " (0x%016" FMT_X64 ")", f.cs, f.rip, f.laddr);
  else if (c->cpu_mode == KV_MODE_IA32_REAL || c->cpu_mode == KV_MODE_IA32_V8086)
    kv_dbg_print_text("%04x:%04x (0x%08x)", f.cs, unsigned(f.rip), unsigned(f.laddr));
  else
    kv_dbg_print_text("%04x:%08x (0x%08x)", f.cs, unsigned(f.rip), unsigned(f.laddr));
}

// The current instruction of one CPU; `ticks` adds the trace form's tick count.
void print_instruction(unsigned cpu, bool ticks) {
  kv_processor_c* c = kv_cpu_table[cpu];
  kv_dbg_refresh_found(c);
  const kv_dbg_found_t& f = kv_dbg_cpu_state[cpu].found;
  u64 phy;
  if (!c->translate_for_debugger(f.laddr, &phy, false)) {
    kv_dbg_print_text("(%u).[%" FMT_S64 "] ??? (physical address not available)\n", cpu,
                      s64(kv_current_tick()));
    return;
  }
  // The bytes that can be read (an instruction may end on a page that is not mapped: the
  // disassembler then says it is cut short).
  u8 bytes[16];
  const unsigned avail = kv_dbg_read_linear_of(c, f.laddr, sizeof(bytes), bytes);
  const bool is_64 = f.code_size & 2;
  const u64 cs_base = is_64 ? 0 : c->sregs[KV_SEG_REG_CS].cache.u.segment.base;
  char text[256];
  const unsigned len = kv_dbg_disassembler().disassemble_one(f.code_size & 1, is_64, cs_base, f.rip, bytes,
                                                             avail, text, sizeof(text));
  if (kv_dbg_cpu_state[cpu].trace_reg) kv_dbg_info_registers();
  if (ticks)
    kv_dbg_print_text("(%u).[%" FMT_S64 "] ", cpu, s64(kv_current_tick()));
  else
    kv_dbg_print_text("(%u) ", cpu);
  const bool real = c->cpu_mode == KV_MODE_IA32_REAL || c->cpu_mode == KV_MODE_IA32_V8086;
  if (real)
    kv_dbg_print_text("[0x%012" FMT_X64 "] %04x:%04x (%s): ", phy, f.cs, unsigned(f.rip),
                      kv_dbg_symbolic_address_16(u32(f.rip), f.cs));
  else
    kv_dbg_print_text("[0x%012" FMT_X64 "] %04x:%016" FMT_X64 " (%s): ", phy, f.cs, f.rip,
                      kv_dbg_symbolic_address(u32(c->CR3 >> 12), u32(f.rip),
                                              u32(c->sregs[KV_SEG_REG_CS].cache.u.segment.base)));
  // The line is built whole: the output routine cuts at 1024 bytes, and the log gets it in
  // one piece.
  char line[25 + 256 + 3 + 2 * 16 + 2];
  int n = snprintf(line, sizeof(line), "%-25s ; ", text);
  for (unsigned k = 0; k < len && k < avail && n + 3 < int(sizeof(line)); k++)
    n += snprintf(line + n, sizeof(line) - size_t(n), "%02x", bytes[k]);
  kv_dbg_print_text("%s\n", line);
}

// The data of a memory-trace line, by the access's length.
void print_access_data(unsigned len, const void* data) {
  const u8* b = static_cast<const u8*>(data);
  auto dword = [b](unsigned k) {
    return unsigned(b[4 * k] | b[4 * k + 1] << 8 | b[4 * k + 2] << 16 | u32(b[4 * k + 3]) << 24);
  };
  switch (len) {
    case 1: kv_dbg_print_text(": 0x%02X", b[0]); return;
    case 2: kv_dbg_print_text(": 0x%04X", unsigned(b[0] | b[1] << 8)); return;
    case 4: kv_dbg_print_text(": 0x%08X", dword(0)); return;
    case 8: kv_dbg_print_text(": 0x%08X 0x%08X", dword(1), dword(0)); return;
    case 16:
      kv_dbg_print_text(": 0x%08X 0x%08X 0x%08X 0x%08X", dword(3), dword(2), dword(1), dword(0));
      return;
    case 32:
      kv_dbg_print_text(": 0x%08X 0x%08X 0x%08X 0x%08X 0x%08X 0x%08X 0x%08X 0x%08X", dword(7), dword(6),
                        dword(5), dword(4), dword(3), dword(2), dword(1), dword(0));
      return;
    default:
      for (unsigned k = len; k-- > 0;) kv_dbg_print_text(" %02x", b[k]);
  }
}

void note_linear_access(kv_processor_c* cpu, u64 laddr, u64 paddr, unsigned len, unsigned pl, unsigned kind,
                        const void* data) {
  kv_dbg_watch_check(cpu, paddr, len, kind);
  if (!kv_dbg_cpu_state[cpu->cpu_id].trace_mem) return;
  kv_dbg_print_text("[CPU%d %s]: LIN 0x%016" FMT_X64 " PHY 0x%012" FMT_X64 " (len=%d, pl=%d)",
                    int(cpu->cpu_id), (kind & 1) ? "WR" : "RD", laddr, paddr, int(len), int(pl));
  print_access_data(len, data);
  kv_dbg_print_text("\n");
}

void note_physical_access(kv_processor_c* cpu, u64 paddr, unsigned len, unsigned kind, unsigned what,
                          const void* data) {
  kv_dbg_watch_check(cpu, paddr, len, kind);
  if (!kv_dbg_cpu_state[cpu->cpu_id].trace_mem) return;
  kv_dbg_print_text("[CPU%d %s]: PHY 0x%012" FMT_X64 " (len=%d)", int(cpu->cpu_id), (kind & 1) ? "WR" : "RD",
                    paddr, int(len));
  print_access_data(len, data);
  if (what && what < 23)
    kv_dbg_print_text("\t; %s\n", phys_access_names[what]);
  else
    kv_dbg_print_text("\n");
}

void note_exception(kv_processor_c* cpu, unsigned vector, u32 error_code) {
  const kv_processor_c* c = current();
  if (!(c && kv_dbg_cpu_state[c->cpu_id].trace) && !kv_dbg.exceptions) return;
  if (vector < 20)
    kv_dbg_print_text("CPU %d: Exception 0x%02x - %s occured (error_code=0x%04x)\n", int(cpu->cpu_id), vector,
                      exception_names[vector], unsigned(error_code));
  else
    kv_dbg_print_text("CPU %d: Exception 0x%02x occured (error_code=0x%04x)\n", int(cpu->cpu_id), vector,
                      unsigned(error_code));
}

void note_interrupt(kv_processor_c* cpu, unsigned vector, u32 error_code) {
  const kv_processor_c* c = current();
  if (!(c && kv_dbg_cpu_state[c->cpu_id].trace) && !kv_dbg.interrupts) return;
  kv_dbg_print_text("CPU %d: Interrupt 0x%02x occured (error_code=0x%04x)\n", int(cpu->cpu_id), vector,
                    unsigned(error_code));
}

void note_halt(kv_processor_c* cpu) {
  const kv_processor_c* c = current();
  if (c && kv_dbg_cpu_state[c->cpu_id].trace) kv_dbg_print_text("CPU %d: HALTED\n", int(cpu->cpu_id));
}

void note_branch_events() {
  kv_processor_c* c = current();
  if (!c) return;
  kv_dbg_cpu_state_t& s = kv_dbg_cpu_state[c->cpu_id];
  const u64 ticks = kv_current_tick();
  if (kv_dbg_show_mask & KV_SHOW_MODE) {
    if (last_mode >= 0 && c->cpu_mode != unsigned(last_mode))
      kv_dbg_print_text("%011" FMT_U64 ": switched from '%s' to '%s'\n", ticks,
                        cpu_mode_name(unsigned(last_mode)), cpu_mode_name(c->cpu_mode));
    if (last_mode >= 0 && c->CR3 != last_cr3)
      kv_dbg_print_text("%011" FMT_U64 ": address space switched. CR3: 0x%012" FMT_X64 "\n", ticks,
                        u64(c->CR3));
  }
  kv_dbg_refresh_found(c);
  auto event = [&](const char* what) {
    kv_dbg_print_text("%011" FMT_U64 ": %s", ticks, what);
    print_address(s.found);
    kv_dbg_print_text("\n");
  };
  if ((kv_dbg_show_mask & KV_SHOW_SOFTINT) && (s.show_events & KV_SHOW_EVENT_SOFTINT)) event("softint ");
  if ((kv_dbg_show_mask & KV_SHOW_EXTINT) && (s.show_events & 0x14) == KV_SHOW_EVENT_EXTINT)
    event("exception (not softint) ");
  if ((kv_dbg_show_mask & KV_SHOW_IRET) && (s.show_events & KV_SHOW_EVENT_IRET)) event("iret ");
  if ((kv_dbg_show_mask & KV_SHOW_CALL) && (s.show_events & KV_SHOW_EVENT_CALL)) {
    kv_dbg_print_text("%011" FMT_U64 ": call ", ticks);
    print_address(s.found);
    u64 phy;
    if (c->translate_for_debugger(s.found.laddr, &phy, false))
      kv_dbg_print_text(" (phy: 0x%012" FMT_X64 ") %s\n", phy,
                        kv_dbg_symbolic_address(u32(c->CR3 >> 12), u32(s.found.rip),
                                                u32(c->sregs[KV_SEG_REG_CS].cache.u.segment.base)));
    else
      kv_dbg_print_text(" phys not valid\n");
  }
  s.show_events = 0;
  last_cr3 = c->CR3;
  last_mode = int(c->cpu_mode);
}

// Every memory hook applies to a page while any watchpoint is set or a CPU traces its
// accesses; the CPUs drop the host pointers they hold so that the slow paths see them.
void refresh_memory_hooks() {
  u32 on = kv_dbg_watchpoint_count();
  for (unsigned n = 0; n < kv_cpu_count; n++) on += kv_dbg_cpu_state[n].trace_mem;
  kv_dbg_mem_hooks = on;
  for (unsigned n = 0; n < kv_cpu_count; n++) kv_cpu_table[n]->tlb_flush_all();
}

bool page_hooked(const kv_processor_c* cpu, u64 ppf) {
  return kv_dbg_cpu_state[cpu->cpu_id].trace_mem || kv_dbg_watchpoint_on_page(ppf);
}

void trace_switch(const char* what, u32 kv_dbg_cpu_state_t::*field, bool on) {
  const int cpu = kv_dbg_current_cpu();
  kv_dbg_cpu_state[cpu].*field = on;
  if (kv_processor_c* c = current()) c->dbg_trace_instructions = kv_dbg_cpu_state[cpu].trace;
  kv_dbg_print_text("%s %s for CPU%d\n", what, on ? "enabled" : "disabled", cpu);
}

}  // namespace

void kv_dbg_memory_hooks_changed() { refresh_memory_hooks(); }

void kv_dbg_install_run_links() {
  kv_dbg_links.page_hooked = page_hooked;
  kv_dbg_links.linear_access = note_linear_access;
  kv_dbg_links.physical_access = note_physical_access;
  kv_dbg_links.trace_instruction = [](kv_processor_c* cpu) { kv_dbg_trace_instruction(int(cpu->cpu_id)); };
  kv_dbg_links.note_exception = note_exception;
  kv_dbg_links.note_interrupt = note_interrupt;
  kv_dbg_links.note_halt = note_halt;
  kv_dbg_links.note_branch_events = note_branch_events;
}

void kv_dbg_continue_command() {
  if (!kv_cpu_count) return;
  for (;;) {
    set_running(true);
    kv_siminterface->change_display_mode(KV_DISPLAY_SIM_MODE);
    kv_dbg_guard.interrupt_requested = 0;
    int stopping = -1;
    while (!kv_dbg_guard.interrupt_requested && !kv_pc_services.kill_request && stopping < 0) {
      if (kv_cpu_count == 1) {
        kv_dbg_guard.guard_for &= ~KV_GUARD_ICOUNT;
        if (run_one(kv_cpu_table[0], 0)) stopping = 0;
        continue;
      }
      // One turn: at most five instructions a CPU, then the clock by the most any ran.
      kv_dbg_guard.guard_for |= KV_GUARD_ICOUNT;
      u64 most = 0;
      for (unsigned n = 0; n < kv_cpu_count; n++) {
        kv_processor_c* c = kv_cpu_table[n];
        const u64 before = c->icount;
        if (run_one(c, before + 5)) stopping = int(n);
        if (c->icount - before > most) most = c->icount - before;
      }
      advance_clock(most ? most : 1);
      if (time_breakpoint_after_turn()) stopping = 0;
    }
    set_running(false);
    // The signal handler itself only sets the request word; the log line comes here.
    if (stopping < 0 && kv_dbg_guard.interrupt_requested)
      kv_general_log->log_info("Ctrl-C detected in signal handler.");
    // The request that ended the run has been served; left set, it would read as a
    // Ctrl-C at the prompt.
    kv_dbg_guard.interrupt_requested = 0;
    if (!user_quit_requested) kv_siminterface->redraw_guest_screen();
    print_guard_results();
    if (!(kv_dbg_watch_continue && stopping >= 0)) return;
    const u8 why = kv_cpu_table[stopping]->dbg_stop_reason;
    if (why != KV_DBG_STOP_READ_WATCH && why != KV_DBG_STOP_WRITE_WATCH) return;
  }
}

void stepN(int cpu, u64 count) {
  if (cpu != -1 && (cpu < 0 || unsigned(cpu) >= kv_cpu_count)) {
    kv_dbg_print_text("Error: stepN: unknown cpu=%d\n", cpu);
    return;
  }
  if (count == 0) {
    kv_dbg_print_text("Error: stepN: count=0\n");
    return;
  }
  kv_siminterface->change_display_mode(KV_DISPLAY_SIM_MODE);
  kv_dbg_guard.guard_for |= KV_GUARD_ICOUNT;
  if (cpu == -1 && kv_cpu_count > 1) {
    for (u64 turn = 0; turn < count; turn++) {
      bool stop = false;
      for (unsigned n = 0; n < kv_cpu_count; n++) {
        kv_dbg_guard.interrupt_requested = 0;
        kv_processor_c* c = kv_cpu_table[n];
        if (run_one(c, c->icount + 1)) stop = true;
      }
      advance_clock(1);
      if (time_breakpoint_after_turn() || stop) break;
    }
  } else {
    kv_processor_c* c = kv_cpu_table[cpu < 0 ? 0 : cpu];
    kv_dbg_guard.interrupt_requested = 0;
    const u64 target = c->icount + count;
    // A run that left its loop only for a reset goes on to the count asked for.
    while (!run_one(c, target) && last_run_served_request && c->icount < target &&
           !kv_dbg_guard.interrupt_requested && !kv_pc_services.kill_request) {}
  }
  kv_dbg_guard.guard_for &= ~KV_GUARD_ICOUNT;
  kv_dbg_guard.interrupt_requested = 0;
  print_guard_results();
}

void kv_dbg_step_over_command() {
  kv_processor_c* c = current();
  if (!c) return;
  kv_dbg_refresh_found(c);
  const kv_dbg_found_t& f = kv_dbg_cpu_state[c->cpu_id].found;
  u8 bytes[16];
  // The read says itself why it failed.
  if (!kv_dbg_read_linear(f.laddr, sizeof(bytes), bytes)) return;
  const bool is_64 = f.code_size & 2;
  const u64 cs_base = is_64 ? 0 : c->sregs[KV_SEG_REG_CS].cache.u.segment.base;
  char text[256];
  const disasm_insn_t insn = kv_dbg_disassembler().decode(f.code_size & 1, is_64, cs_base, f.rip, bytes,
                                                          sizeof(bytes), text, sizeof(text));
  const u32 op = insn.opcode;
  // Branches that do not come back are simply stepped.
  const bool single = (op >= 0x70 && op <= 0x7F) || (op >= 0x180 && op <= 0x18F) || op == 0xC2 ||
                      op == 0xC3 || op == 0xCA || op == 0xCB || op == 0xCF || op == 0xE3 || op == 0xE9 ||
                      op == 0xEA || op == 0xEB || (op == 0xFF && (insn.nnn & 7) >= 4 && (insn.nnn & 7) <= 5);
  if (single) {
    stepN(kv_dbg_current_cpu(), 1);
    return;
  }
  if (kv_dbg_lbreak(2, f.laddr + insn.length) < 0) {
    kv_dbg_print_text("kv_dbg_step_over_command:: Failed to set lbreakpoint !\n");
    return;
  }
  kv_dbg_continue_command();
  for (u32 i = 0; i < kv_dbg_guard.num_linear; i++) {
    if (kv_dbg_guard.lin[i].number != 0) continue;
    memmove(&kv_dbg_guard.lin[i], &kv_dbg_guard.lin[i + 1],
            (kv_dbg_guard.num_linear - i - 1) * sizeof(lbreak_entry_t));
    kv_dbg_guard.num_linear--;
    break;
  }
  kv_dbg_recompute_guard();
}

void kv_dbg_trace_command(bool on) { trace_switch("Tracing", &kv_dbg_cpu_state_t::trace, on); }
void kv_dbg_trace_reg_command(bool on) {
  trace_switch("Register-Tracing", &kv_dbg_cpu_state_t::trace_reg, on);
}
void kv_dbg_trace_mem_command(bool on) {
  trace_switch("Memory-Tracing", &kv_dbg_cpu_state_t::trace_mem, on);
  refresh_memory_hooks();
}

void kv_dbg_show_command(const char* arg) {
  struct toggle_t {
    const char* word;
    u32 bits;
    const char* what;
  };
  static const toggle_t toggles[] = {{"mode", KV_SHOW_MODE, "show mode switch"},
                                     {"extint", KV_SHOW_EXTINT, "show external interrupts"},
                                     {"softint", KV_SHOW_SOFTINT, "show software interrupts"},
                                     {"iret", KV_SHOW_IRET, "show iret"},
                                     {"call", KV_SHOW_CALL, "show calls/returns"}};
  if (arg) {
    bool known = false;
    for (const toggle_t& t : toggles) {
      if (strcmp(arg, t.word)) continue;
      kv_dbg_show_mask ^= t.bits;
      kv_dbg_print_text("%s: %s\n", t.what, (kv_dbg_show_mask & t.bits) ? "ON" : "OFF");
      known = true;
    }
    if (!strcmp(arg, "int")) {
      const u32 bits = KV_SHOW_SOFTINT | KV_SHOW_EXTINT | KV_SHOW_IRET;
      if (kv_dbg_show_mask & bits)
        kv_dbg_show_mask &= ~bits;
      else
        kv_dbg_show_mask |= bits;
      kv_dbg_print_text("show interrupts tracing (extint/softint/iret): %s\n",
                        (kv_dbg_show_mask & bits) ? "ON" : "OFF");
      known = true;
    } else if (!strcmp(arg, "off")) {
      kv_dbg_show_mask = 0;
      kv_dbg_print_text("Disable all show flags\n");
      known = true;
    } else if (!strcmp(arg, "dbg-all") || !strcmp(arg, "dbg-none")) {
      const bool all = arg[4] == 'a';
      kv_dbg.interrupts = kv_dbg.exceptions = all;
      kv_dbg_print_text(all ? "Turned ON all kv_dbg flags\n" : "Turned OFF all kv_dbg flags\n");
      return;
    }
    if (!known) {
      kv_dbg_print_text(
          "Unrecognized arg: %s (only 'mode', 'int', 'softint', 'extint', 'iret', 'call', 'off', 'dbg-all' "
          "and "
          "'dbg-none' are valid)\n",
          arg);
      return;
    }
  }
  if (kv_dbg_show_mask)
    kv_dbg_guard.guard_for |= KV_GUARD_SHOW;
  else
    kv_dbg_guard.guard_for &= ~KV_GUARD_SHOW;
  if (!kv_dbg_show_mask) {
    kv_dbg_print_text("show mask is: 0\n");
  } else {
    char text[64] = "show mask is:";
    if (kv_dbg_show_mask & KV_SHOW_CALL) strcat(text, " call");
    if (kv_dbg_show_mask & KV_SHOW_SOFTINT) strcat(text, " softint");
    if (kv_dbg_show_mask & KV_SHOW_EXTINT) strcat(text, " extint");
    if (kv_dbg_show_mask & KV_SHOW_IRET) strcat(text, " iret");
    if (kv_dbg_show_mask & KV_SHOW_MODE) strcat(text, " mode");
    kv_dbg_print_text("%s\n", text);
  }
  // The mode and address space that the branch events compare against start here.
  if (kv_processor_c* c = current()) {
    last_cr3 = c->CR3;
    last_mode = int(c->cpu_mode);
  }
}

void kv_dbg_set_report_switches(u32 value) { kv_dbg.interrupts = kv_dbg.exceptions = value; }

void print_guard_results() {
  for (unsigned i = 0; i < kv_cpu_count; i++) {
    kv_processor_c* c = kv_cpu_table[i];
    kv_dbg_refresh_found(c);
    const kv_dbg_found_t& f = kv_dbg_cpu_state[i].found;
    if (f.kind == KV_GUARD_VIR_BP) {
      kv_dbg_print_text("(%u) Breakpoint %u, in ", i, kv_dbg_guard.vir[f.index].number);
      print_address(f);
      kv_dbg_print_text("\n");
    } else if ((f.kind == KV_GUARD_LIN_BP && kv_dbg_guard.lin[f.index].number) || f.kind == KV_GUARD_PHY_BP) {
      const u32 number =
          f.kind == KV_GUARD_LIN_BP ? kv_dbg_guard.lin[f.index].number : kv_dbg_guard.phy[f.index].number;
      kv_dbg_print_text("(%u) Breakpoint %u, 0x%016" FMT_X64 " in ?? ()\n", i, number, f.laddr);
    }
    switch (c->dbg_stop_reason) {
      case KV_DBG_STOP_NONE:
      case KV_DBG_STOP_IDLE: break;
      case KV_DBG_STOP_TIMEBP: kv_dbg_print_text("(%u) Caught time breakpoint\n", i); break;
      case KV_DBG_STOP_READ_WATCH:
        kv_dbg_print_text("(%u) Caught read watch point at 0x%012" FMT_X64 "\n", i,
                          kv_dbg_cpu_state[i].watch_addr);
        break;
      case KV_DBG_STOP_WRITE_WATCH:
        kv_dbg_print_text("(%u) Caught write watch point at 0x%012" FMT_X64 "\n", i,
                          kv_dbg_cpu_state[i].watch_addr);
        break;
      case KV_DBG_STOP_MAGIC: kv_dbg_print_text("(%u) Magic breakpoint\n", i); break;
      case KV_DBG_STOP_MODE_SWITCH:
        kv_dbg_print_text("(%u) Caught mode switch breakpoint switching to '%s'\n", i,
                          cpu_mode_name(c->cpu_mode));
        break;
      case KV_DBG_STOP_VMEXIT: kv_dbg_print_text("(%u) Caught VMEXIT breakpoint\n", i); break;
      default:
        kv_dbg_print_text("Error: (%u) print_guard_results: guard_found ? (stop reason %u)\n", i,
                          c->dbg_stop_reason);
    }
    if (kv_dbg_auto_disassemble) {
      if (i == 0) kv_dbg_print_text("Next at t=%" FMT_S64 "\n", s64(kv_current_tick()));
      kv_dbg_print_current_instruction(int(i));
    }
  }
}

void kv_dbg_print_current_instruction(int cpu) {
  if (cpu < 0) {
    for (unsigned n = 0; n < kv_cpu_count; n++) print_instruction(n, false);
    return;
  }
  if (unsigned(cpu) < kv_cpu_count) print_instruction(unsigned(cpu), false);
}

void kv_dbg_trace_instruction(int cpu) {
  if (cpu < 0) {
    for (unsigned n = 0; n < kv_cpu_count; n++) print_instruction(n, true);
    return;
  }
  if (unsigned(cpu) < kv_cpu_count) print_instruction(unsigned(cpu), true);
}

#endif  // KV_DEBUGGER
