// What the debugger's commands do to the machine: running the CPUs (continue and step),
// the stop report, the register and memory accessors the expressions use, and for the
// inspection commands that are not built yet a stub that says so.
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
#include "memory/guest_memory.h"

#if KV_DEBUGGER

namespace {

unsigned current_cpu = 0;

kv_processor_c* cpu_now() { return kv_cpu_count ? kv_cpu_table[current_cpu] : nullptr; }

}  // namespace

kv_disassembler_c& kv_dbg_disassembler() {
  static kv_disassembler_c d;
  return d;
}

unsigned kv_dbg_read_linear_of(kv_processor_c* c, u64 laddr, unsigned len, u8* buf) {
  unsigned done = 0;
  while (done < len) {
    unsigned n = 0x1000 - unsigned(laddr & 0xFFF);
    if (n > len - done) n = len - done;
    u64 phy;
    if (!c->translate_for_debugger(laddr, &phy, false) || !kv_dbg_read_physical(phy, n, buf + done)) break;
    laddr += n;
    done += n;
  }
  return done;
}

namespace {

// Whether the last run of a CPU ended for a reset or host signal, now carried out.
bool last_run_served_request = false;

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

void print_address(const kv_dbg_found_t& f) {
  const kv_processor_c* c = cpu_now();
  if (c->cpu_mode == KV_MODE_LONG_64)
    kv_dbg_print_text("0x%04x:%016" FMT_X64 " (0x%016" FMT_X64 ")", f.cs, f.rip, f.laddr);
  else if (c->cpu_mode == KV_MODE_IA32_REAL || c->cpu_mode == KV_MODE_IA32_V8086)
    kv_dbg_print_text("%04x:%04x (0x%08x)", f.cs, unsigned(f.rip), unsigned(f.laddr));
  else
    kv_dbg_print_text("%04x:%08x (0x%08x)", f.cs, unsigned(f.rip), unsigned(f.laddr));
}

}  // namespace

int kv_dbg_current_cpu() { return int(current_cpu); }
void kv_dbg_set_current_cpu(unsigned n) { current_cpu = n; }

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
      u64 most = 0;
      for (unsigned n = 0; n < kv_cpu_count; n++) {
        kv_processor_c* c = kv_cpu_table[n];
        const u64 before = c->icount;
        if (run_one(c, before + 5)) stopping = int(n);
        if (c->icount - before > most) most = c->icount - before;
      }
      advance_clock(most ? most : 1);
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
  if (cpu == -1 && kv_cpu_count > 1) {
    for (u64 turn = 0; turn < count; turn++) {
      bool stop = false;
      for (unsigned n = 0; n < kv_cpu_count; n++) {
        kv_dbg_guard.interrupt_requested = 0;
        kv_processor_c* c = kv_cpu_table[n];
        if (run_one(c, c->icount + 1)) stop = true;
      }
      advance_clock(1);
      if (stop) break;
    }
  } else {
    kv_processor_c* c = kv_cpu_table[cpu < 0 ? 0 : cpu];
    kv_dbg_guard.interrupt_requested = 0;
    const u64 target = c->icount + count;
    // A run that left its loop only for a reset goes on to the count asked for.
    while (!run_one(c, target) && last_run_served_request && c->icount < target &&
           !kv_dbg_guard.interrupt_requested && !kv_pc_services.kill_request) {}
  }
  kv_dbg_guard.interrupt_requested = 0;
  print_guard_results();
}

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
    for (unsigned n = 0; n < kv_cpu_count; n++) kv_dbg_print_current_instruction(int(n));
    return;
  }
  kv_processor_c* c = kv_cpu_table[cpu];
  kv_dbg_refresh_found(c);
  const kv_dbg_found_t& f = kv_dbg_cpu_state[cpu].found;
  u64 phy;
  if (!c->translate_for_debugger(f.laddr, &phy, false)) {
    kv_dbg_print_text("(%u).[%" FMT_S64 "] ??? (physical address not available)\n", unsigned(cpu),
                      s64(kv_current_tick()));
    return;
  }
  const bool real = c->cpu_mode == KV_MODE_IA32_REAL || c->cpu_mode == KV_MODE_IA32_V8086;
  const char* sym = real ? kv_dbg_symbolic_address_16(u32(f.rip), f.cs)
                         : kv_dbg_symbolic_address(u32(c->CR3 >> 12), u32(f.rip),
                                                   u32(c->sregs[KV_SEG_REG_CS].cache.u.segment.base));
  if (real)
    kv_dbg_print_text("(%u) [0x%012" FMT_X64 "] %04x:%04x (%s): ", unsigned(cpu), phy, f.cs, unsigned(f.rip),
                      sym);
  else
    kv_dbg_print_text("(%u) [0x%012" FMT_X64 "] %04x:%016" FMT_X64 " (%s): ", unsigned(cpu), phy, f.cs, f.rip,
                      sym);
  // The bytes that can be read (an instruction may end on a page that is not mapped: the
  // disassembler then says it is cut short).
  u8 bytes[16];
  const unsigned avail = kv_dbg_read_linear_of(c, f.laddr, sizeof(bytes), bytes);
  const bool is_64 = c->cpu_mode == KV_MODE_LONG_64;
  const bool is_32 = c->sregs[KV_SEG_REG_CS].cache.u.segment.d_b != 0;
  const u64 cs_base = is_64 ? 0 : c->sregs[KV_SEG_REG_CS].cache.u.segment.base;
  char text[256];
  const unsigned len =
      kv_dbg_disassembler().disassemble_one(is_32, is_64, cs_base, f.rip, bytes, avail, text, sizeof(text));
  kv_dbg_print_text("%-25s ; ", text);
  for (unsigned k = 0; k < len && k < avail; k++) kv_dbg_print_text("%02x", bytes[k]);
  kv_dbg_print_text("\n");
}

// ---- the commands that the inspection work will fill

void kv_dbg_not_built(const char* command) {
  kv_dbg_print_text("Error: '%s' is not available in this debugger yet.\n", command);
}

void kv_dbg_step_over_command() { kv_dbg_not_built("next"); }
void kv_dbg_trace_command(bool) { kv_dbg_not_built("trace"); }
void kv_dbg_trace_reg_command(bool) { kv_dbg_not_built("trace-reg"); }
void kv_dbg_trace_mem_command(bool) { kv_dbg_not_built("trace-mem"); }
void kv_dbg_show_command(const char*) { kv_dbg_not_built("show"); }
void kv_dbg_set_report_switches(u32) { kv_dbg_not_built("doit"); }
void kv_dbg_set_auto_disassemble(bool on) { kv_dbg_auto_disassemble = on; }
void kv_dbg_instrument(const char*) { kv_dbg_print_text("Error: instrumentation not enabled.\n"); }

#endif  // KV_DEBUGGER
