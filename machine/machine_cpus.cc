// The framework's side of the emulated processors: creation, the links through which the
// board reaches them (TLB flushes, INTR, reset), the hooks guest memory asks of them, and
// kelvo's simulation loop.
#include "machine/machine_cpus.h"

#include "cpu/cpu.h"
#include "cpu/cpuid_model.h"
#include "cpu/trace_cache.h"
#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "machine/main_driver.h"
#include "memory/cpu_hooks.h"

namespace {

void link_tlb_flush_all(unsigned cpu) {
  if (cpu < kv_cpu_count) kv_cpu_table[cpu]->tlb_flush_all();
}

void link_tlb_invlpg(unsigned cpu, u64 laddr) {
  if (cpu < kv_cpu_count) kv_cpu_table[cpu]->TLB_invlpg(laddr);
}

void link_reset_cpu(unsigned cpu, unsigned kind) {
  if (cpu < kv_cpu_count) kv_cpu_table[cpu]->reset(kind);
}

void link_intr_line(unsigned cpu, bool high) {
  if (cpu >= kv_cpu_count) return;
  if (high)
    kv_cpu_table[cpu]->intr_line_high();
  else
    kv_cpu_table[cpu]->intr_line_low();
}

void link_raise_async_event(unsigned cpu) {
  if (cpu >= kv_cpu_count) return;
  kv_cpu_table[cpu]->async_event |= 1;
  kv_cpu_table[cpu]->note_outside_event();
}

void link_countdown_shortened(unsigned cpu) {
  if (cpu < kv_cpu_count) kv_cpu_table[cpu]->link_deadline = 0;
}

bool mem_in_smm(const kv_processor_c* cpu) { return cpu->in_smm != 0; }

bool mem_tlb_holds(unsigned cpu, const u8* begin, const u8* end) {
  return cpu < kv_cpu_count && kv_cpu_table[cpu]->tlb_holds_host_range(begin, end);
}

bool mem_monitor_hit(unsigned cpu, u64 addr, u64 len) {
  return cpu < kv_cpu_count && kv_cpu_table[cpu]->monitor_range_hit(addr, len);
}
void mem_monitor_notify(unsigned cpu, u64 addr, u64 len) {
  if (cpu < kv_cpu_count) kv_cpu_table[cpu]->monitor_write_notify(addr, len);
}

}  // namespace

void kv_create_cpu(unsigned id) {
  kv_processor_c* c = new kv_processor_c(id);
  // The model fixes the feature masks and filters the handler table by them.
  if (!kv_attach_cpu_model(c))
    c->log.log_panic("CPU model selected by cpu.model is not available in this build");
  kv_setup_cpu_msrs(c);
  c->report_sanity_passed();
  c->build_state_tree();
  kv_cpu_table[id] = c;
  kv_cpu_count = id + 1;
}

void kv_attach_cpus_to_board() {
  kv_cpu_links.count = kv_cpu_count;
  kv_cpu_links.tlb_flush_all = link_tlb_flush_all;
  kv_cpu_links.tlb_invlpg = link_tlb_invlpg;
  kv_cpu_links.reset_cpu = link_reset_cpu;
  kv_cpu_links.intr_line = link_intr_line;
  kv_cpu_links.raise_async_event = link_raise_async_event;
  kv_cpu_links.countdown_shortened = link_countdown_shortened;

  kv_init_page_write_stamps();
  // "cpu.quantum" bounds the traces of several CPUs and is kelvo's turn of a halted CPU.
  const s64 quantum = kv_param_num(KV_PARAM_CPU_QUANTUM, 16);
  kv_cpu_quantum = unsigned(quantum < 1 ? 1 : quantum > 32 ? 32 : quantum);
  kv_cpus_take_turns = kv_cpu_count > 1;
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
  for (unsigned i = 0; i < kv_cpu_count; i++) kv_cpu_table[i]->resume_after_restore();
}

void kv_cpus_exit_state_dump() {
  log_dump_scope whole;
  for (unsigned i = 0; i < kv_cpu_count; i++) kv_cpu_table[i]->log_cpu_state();
}

void kv_service_loop_requests() {
  if (unsigned kind = kv_pc_services.take_reset_request()) kv_pc_services.Reset(kind);
  kv_pc_services.loop_request = 0;
  kv_service_host_signals();
}

namespace {

// Every CPU waited the whole turn (halted, or for its start-up IPI): on a clock that
// follows the host the machine sleeps until its next timer instead of taking turns that
// run nothing. A DMA transfer in progress wants its grants turn by turn.
inline bool wait_for_idle_machine() {
  if (!kv_pc_services.follows_host() || kv_pc_services.HRQ) return false;
  kv_pc_services.wait_for_next_event();
  return true;
}

// A request made during a CPU's turn is carried out before any other CPU runs.
inline bool service_requests_after_turn() {
  if (kv_pc_services.loop_request) kv_service_loop_requests();
  return kv_pc_services.kill_request != 0;
}

// The one CPU that does not wait runs as a one-CPU machine runs: kelvo's traces chained
// without end of turn, kelvodbg's clock ticked in place, the clock advanced by its own
// instructions (the waiting CPUs share that time, as they share every pass). It gives
// way when an event comes to another CPU, when it waits itself, and for the loop's
// requests. The waiting CPUs thus cost nothing.
void run_alone(kv_processor_c* c) {
  kv_lone_cpu = c;
  kv_lone_cpu_give_way = 0;
  kv_cpus_take_turns = 0;
  c->icount_last_sync = c->icount;
  c->execution_loop();
  c->advance_clock_to_icount();
  kv_cpus_take_turns = 1;
  kv_lone_cpu = nullptr;
  kv_lone_cpu_give_way = 0;
}

// Every CPU waits and only a timer can wake one: each pass up to the one in which the
// next timer falls due would run nothing and advance the clock by `step`, so the clock
// takes those passes at once. A DMA transfer wants its grants pass by pass.
void skip_idle_passes(u32 step) {
  if (kv_pc_services.HRQ || kv_pc_services.loop_request) return;
  const u32 left = kv_pc_services.currCountdown;
  if (left > step) kv_pc_services.tick_many((left - 1) / step * step);
}

// The end of a pass in which `running` CPUs were left running (the last of them
// `runner`): when every other CPU waits for an event, the one still running runs alone;
// when all of them wait, the passes that would run nothing go by at once (a clock that
// follows the host has slept through them already). A CPU that stopped in its turn
// (HLT, MWAIT) may have an event pending already, and then does not wait.
void after_pass(unsigned running, unsigned runner, u32 idle_step) {
  if (service_requests_after_turn() || running > 1) return;
  for (unsigned k = 0; k < kv_cpu_count; k++)
    if (!(running && k == runner) && !kv_cpu_table[k]->waits_for_event()) return;
  if (running) {
    run_alone(kv_cpu_table[runner]);
    service_requests_after_turn();
  } else if (!kv_pc_services.follows_host()) {
    skip_idle_passes(idle_step);
  }
}

#if !KV_DEBUGGER

// kelvo with several CPUs: passes of one turn each (a turn runs at most about
// "cpu.quantum" instructions); a waiting CPU counts as a whole quantum, and the clock
// advances by the average of the pass, the remainder carried into the next. When all
// CPUs but one wait, that one runs alone until an event comes to another.
void run_trace_turns() {
  const u32 quantum = kv_cpu_quantum;
  u32 total = 0;
  while (!kv_pc_services.kill_request) {
    unsigned running = 0, runner = 0;
    bool all_waiting = true;
    for (unsigned k = 0; k < kv_cpu_count; k++) {
      kv_processor_c* c = kv_cpu_table[k];
      c->icount_last_sync = c->icount;
      c->run_one_trace();
      u32 executed = u32(c->icount) - u32(c->icount_last_sync);
      if (executed) all_waiting = false;
      total += executed ? executed : quantum;
      if (c->activity_state == KV_ACT_ACTIVE) {
        running++;
        runner = k;
      }
      if (service_requests_after_turn() && k + 1 < kv_cpu_count) return;
    }
    if (all_waiting && wait_for_idle_machine()) {
      total = 0;
    } else {
      u32 avg = total / kv_cpu_count;
      kv_pc_services.tick_many(avg);
      total %= kv_cpu_count;
    }
    after_pass(running, runner, quantum);
  }
}
#else
// kelvodbg with several CPUs: turns of at most five instructions each, bounded by the
// instruction-count guard of the execution loop; the clock advances by the largest count
// any CPU executed in the turn (1 when none ran). When all CPUs but one wait, that one
// runs alone until an event comes to another.
void run_instruction_turns() {
  kv_turns_end_at_gates = 1;
  while (!kv_pc_services.kill_request) {
    u64 most = 0;
    unsigned running = 0, runner = 0;
    for (unsigned k = 0; k < kv_cpu_count; k++) {
      kv_processor_c* c = kv_cpu_table[k];
      // A CPU that waits with nothing to wake it would only find that out in its loop; a
      // DMA hold asks the waiting CPUs for its grant.
      if (c->waits_for_event() && !kv_pc_services.HRQ) continue;
      const u64 before = c->icount;
      c->dbg_guard_icount = before + 5;
      c->execution_loop();
      c->dbg_guard_icount = 0;
      if (c->icount - before > most) most = c->icount - before;
      if (c->activity_state == KV_ACT_ACTIVE) {
        running++;
        runner = k;
      }
      if (service_requests_after_turn()) break;
    }
    if (kv_pc_services.kill_request) break;
    if (most || !wait_for_idle_machine()) kv_pc_services.tick_many(u32(most ? most : 1));
    after_pass(running, runner, 1);
  }
  kv_turns_end_at_gates = 0;
}
#endif

}  // namespace

void kv_run_cpu_loop() {
  if (kv_cpu_count == 1) {
    // The CPU's own loop advances the clock.
    while (!kv_pc_services.kill_request) {
      kv_cpu_table[0]->execution_loop();
      kv_service_loop_requests();
    }
  } else {
#if KV_DEBUGGER
    run_instruction_turns();
#else
    run_trace_turns();
#endif
  }
#if KV_DEBUGGER
  // The run ends here, not in a debugger command: this is kelvodbg's exit, which shows
  // every CPU's state as kelvo's shutdown does.
  kv_cpus_exit_state_dump();
#endif
}
