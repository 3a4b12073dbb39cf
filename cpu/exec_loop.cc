// The execution loop, the fetch window and the REP drivers.
//
// kelvodbg runs every record from the loop: it counts the instruction and ticks the
// clock after each one (through a trace that no timer falls due in, it settles the
// clock where the trace ends, or where something reads the clock), and asks the
// debugger after each one while a stop is armed.
// kelvo runs a trace as a chain: each handler goes on into the next record itself, as
// its last call, and a link goes on into the next trace the same way; the clock
// advances at the trace ends that the loop would have seen. GCC makes those last calls
// jumps at -O2, which keeps the host stack flat; where one stays a call, a link that
// finds the stack too deep hands its record back to the small dispatch loop below
// (run_chain) instead, so the stack stays bounded at any optimisation level.
//
// Chaining is what makes kelvo several times as fast as kelvodbg on the CPU benchmark
// (the README's speed section has the figures).
#include <csetjmp>
#include <cstring>

#include "cpu/cpu_services.h"
#include "cpu/fused.h"
#include "cpu/trace_cache.h"
#include "framework/pc_system.h"
#if KV_DEBUGGER
#include "framework/debug_guard.h"
#endif

// The dispatch loop of a handler chain: every handler returns the next record or null.
// In kelvo the handlers mostly go on into the next record themselves, down to the
// chain's stack floor.
static inline void run_chain(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
#if KV_HANDLER_CHAINING
  cpu->chain_stack_floor = kv_host_stack_pointer() - KV_CHAIN_STACK_ALLOWANCE;
#endif
  while (i) i = i->execute1(cpu, i);
}

// A CPU begins a turn: a spin that began in an earlier turn has had its turn end since.
static inline void note_turn_begins(kv_processor_c* cpu) {
  if (cpu->spin_waiting) cpu->spin_waiting = 1;
}

// A countdown that is never above 1, for boards that share none: every tick goes
// through the clock's call.
static u32 no_shared_countdown = 0;

u32* kv_processor_c::shared_clock_countdown() {
  u32* p = tick_countdown();
  return p ? p : &no_shared_countdown;
}

void kv_processor_c::advance_clock_to_icount() {
  if (!kv_cpus_take_turns) {
#if KV_HANDLER_CHAINING
    if (clock_step_in_place()) return;
#endif
    u64 n = icount - icount_last_sync;
    if (n) tick_n(n);
#if KV_HANDLER_CHAINING
    link_deadline = icount + ticks_to_next_event();
#endif
  }
  icount_last_sync = icount;
}

// Whether TLB entry e maps the page of laddr and grants execution at the current privilege.
static inline bool grants_execute(const kv_processor_c* cpu, const tlb_entry_t& e, u64 laddr) {
  return u64(e.lpf) == (laddr & ~u64(0xFFF)) && (e.accessBits & (0x10u << cpu->user_privilege));
}

// The fetch window on the whole page of the TLB entry e at RIP (the linear address of
// the code's page).
static inline void set_page_window(kv_processor_c* cpu, const tlb_entry_t& e, u64 rip) {
  cpu->fetch_window_bias = (rip & 0xFFF) - rip;
  cpu->fetch_window_size = 4096;
  cpu->EFLAGS &= ~u32(KV_EFLAGS_RF);
  cpu->fetch_window_host = e.host_page;
  cpu->fetch_window_paddr = e.ppf & ~u64(0xFFF);
}

// prefetch's work for a code segment with base 0 and a limit of 4 GB, where the window is
// the whole page and needs no limit test, and a TLB entry that grants execution: the
// lookups and links that cross pages (calls and returns above all) take it without the
// calls. 64-bit code has neither base nor limit, and needs no canonical test: a TLB hit
// names a page that a walk translated. False leaves it all to prefetch (a walk, a fault,
// virtual-8086 or VME state, a segment with a base or a limit).
static inline bool prefetch_flat(kv_processor_c* cpu) {
#if KV_SUPPORT_X86_64
  if (cpu->cpu_mode == KV_MODE_LONG_64) {
    const u64 rip = cpu->RIP();
    const tlb_entry_t& e = cpu->TLB[cpu->tlb_index(rip)];
    if (!grants_execute(cpu, e, rip) || !e.host_page) return false;
    set_page_window(cpu, e, rip);
    return true;
  }
#endif
  const seg_descriptor_t& cs = cpu->sregs[KV_SEG_REG_CS].cache;
  if (cs.u.segment.base != 0 || cs.u.segment.limit_scaled != 0xFFFFFFFFu) return false;
  if (cpu->EFLAGS & (KV_EFLAGS_VIF | KV_EFLAGS_VM)) return false;
  const u32 eip = u32(cpu->RIP());
  const tlb_entry_t& e = cpu->TLB[cpu->tlb_index(eip)];
  if (!grants_execute(cpu, e, eip) || !e.host_page) return false;
  cpu->RIP() = eip;
  set_page_window(cpu, e, eip);
  return true;
}

trace_entry_t* kv_processor_c::trace_lookup() {
#if KV_DEBUGGER
  if (KV_UNLIKELY(DR7 & 0xFF)) code_breakpoint_boundary();  // before prefetch clears RF
#endif
  if (!fetch_window_valid() && !prefetch_flat(this)) prefetch();
  u64 paddr = fetch_window_paddr + (fetch_window_bias + u64(RIP()));
  if (KV_UNLIKELY(!trace_cache)) ensure_trace_cache();
  trace_entry_t* e = kv_trace_probe(this, paddr);
  if (KV_LIKELY(e != nullptr)) return e;
  e = find_cached_trace(paddr);
  return e ? e : build_trace(paddr);
}

void kv_processor_c::prefetch() {
  u32 eip = u32(RIP());
#if KV_SUPPORT_X86_64
  if (cpu_mode == KV_MODE_LONG_64) {
    u64 rip = RIP();
    if (u64(s64(rip << 16) >> 16) != rip) {
      log.log_error("prefetch: #GP(0): RIP crossed canonical boundary");
      exception(13, 0);
    }
    fetch_window_size = 4096;
    fetch_window_bias = (rip & 0xFFF) - rip;
    // The instruction a fault restarted has passed its breakpoint check: RF goes, as in
    // every other mode, so later breakpoints fire and later frames do not carry it.
    EFLAGS &= ~u32(KV_EFLAGS_RF);
    u64 paddr;
    u8* host = fetch_host_page(rip, &paddr);
    fetch_window_paddr = paddr & ~u64(0xFFF);
    fetch_window_host = host;
    if (!host) goto no_host;
    return;
  }
#endif
  if (cpl() == 3 && (EFLAGS & KV_EFLAGS_VIF) && (EFLAGS & KV_EFLAGS_VIP) &&
      (((EFLAGS & KV_EFLAGS_VM) && (CR4 & KV_CR4_VME)) || (CR4 & KV_CR4_PVI))) {
    log.log_error("prefetch: inconsistent VME state");
    exception(13, 0);
  }
  RIP() = eip;
  {
    const seg_descriptor_t& cs = sregs[KV_SEG_REG_CS].cache;
    u32 laddr = u32(cs.u.segment.base) + eip;
    fetch_window_bias = u64(laddr & 0xFFF) - u64(eip);
    u32 limit = cs.u.segment.limit_scaled;
    if (eip > limit) {
      log.log_error("prefetch: EIP [%08x] > CS.limit [%08x]", eip, limit);
      exception(13, 0);
    }
    // The window never reaches past the CS limit, so the decoder cannot read beyond it.
    u64 size = u64(limit) - eip + (laddr & 0xFFF) + 1;
    fetch_window_size = size > 4096 ? 4096 : u32(size);
    EFLAGS &= ~u32(KV_EFLAGS_RF);
    u64 paddr;
    fetch_window_host = fetch_host_page(laddr, &paddr);
    fetch_window_paddr = paddr & ~u64(0xFFF);
  }
  if (fetch_window_host) return;
#if KV_SUPPORT_X86_64
no_host :
#endif
  // No host pointer: the code lies in device memory (a frame buffer, a ROM behind its
  // device) or on the APIC page. A real CPU fetches it through the bus, uncached; here
  // too, slowly, and a place where nothing answers gives what the bus gives there.
  fetch_window_host = device_code_window();
}

// The code page of a linear address: the TLB entry when it grants execution at the current
// privilege and has a host pointer, else a walk (which may raise #PF).
u8* kv_processor_c::fetch_host_page(u64 laddr, u64* paddr) {
  tlb_entry_t& e = TLB[tlb_index(laddr)];
  if (grants_execute(this, e, laddr)) {
    *paddr = e.ppf | (laddr & 0xFFF);
    return e.host_page;
  }
  *paddr = translate_for_access(&e, laddr, user_privilege, KV_EXECUTE);
  return e.host_page;
}

u64 kv_processor_c::translate_for_execute(u64 laddr) {
  return translate_for_access(&TLB[tlb_index(laddr)], laddr, user_privilege, KV_EXECUTE);
}

#if !KV_HANDLER_CHAINING
// What may arm the debugger while the loop runs trace after trace (the rest of
// debugger_may_stop changes only between runs): a break caught, or a stop request.
static inline bool debugger_stop_raised(const kv_processor_c* cpu) {
  return (cpu->dbg_break_kind | cpu->dbg_magic_break) != 0 ||
         kv_dbg_guard.interrupt_requested.load(std::memory_order_relaxed) != 0;
}

// Whether the debugger has anything to look at after an instruction: a break caught, a
// stop request, the instruction-count guard, the 'show' reports or a breakpoint table.
// Inline, since kelvodbg asks after every instruction and the answer is almost always no.
static inline bool debugger_may_stop(const kv_processor_c* cpu) {
  return debugger_stop_raised(cpu) || cpu->dbg_guard_icount != 0 ||
         (kv_dbg_guard.guard_for & (KV_GUARD_SHOW | KV_GUARD_BP_TABLES)) != 0;
}

// One record as the loop runs it: RIP past the instruction, the handler, the count.
static inline void run_record(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  cpu->RIP() += i->ilen;
  i->execute1(cpu, i);
  cpu->prev_rip = cpu->RIP();
  cpu->icount++;
}

// kelvodbg: the count at which the running CPU's loop began, which with several CPUs is
// the start of its turn.
static u64 turn_begin_icount;

// kelvodbg's quiet clock. Through a trace shorter than the countdown no timer can fall
// due, so the loop counts only icount there and leaves the countdown alone: the ticks
// since icount_last_sync are owed to the clock. The PC system takes them (catch_up)
// before anything reads or sets the clock, so the guest sees the very same clock at
// every instruction as with a tick after each one.
static kv_processor_c* quiet_cpu;

// The clock is read or set inside a quiet trace: it takes the ticks of the instructions
// before this one (fewer than the countdown), and the trace goes on ticking each one,
// since the countdown may be about to change.
static void quiet_catch_up() {
  kv_processor_c* cpu = quiet_cpu;
  kv_pc_services.catch_up = nullptr;
  cpu->clock_step_in_place();
  cpu->async_event |= KV_ASYNC_CLOCK_CAUGHT_UP;
}

// The quiet clock ends after a record that saw async_event nonzero: the ticks owed go to
// the clock, through the clock's step when one falls due (the record may have brought a
// timer nearer). True when it did.
static inline bool end_quiet_clock(kv_processor_c* cpu) {
  kv_pc_services.catch_up = nullptr;
  cpu->async_event &= ~KV_ASYNC_CLOCK_CAUGHT_UP;
  if (KV_LIKELY(cpu->clock_step_in_place())) return false;
  cpu->advance_clock_to_icount();
  return true;
}

// kelvodbg's trace lookup at RIP with its common case inline: the fetch window holds RIP,
// no code breakpoint is armed, and the trace is in its hash entry.
static inline const trace_entry_t* next_trace(kv_processor_c* cpu) {
  if (KV_LIKELY(!(cpu->DR7 & 0xFF) && cpu->fetch_window_valid() && cpu->trace_cache)) {
    const u64 paddr = cpu->fetch_window_paddr + (cpu->fetch_window_bias + u64(cpu->RIP()));
    if (const trace_entry_t* e = kv_trace_probe(cpu, paddr)) return e;
  }
  return cpu->trace_lookup();
}

// After the lookup at the target of a taken direct near branch, branch keeps the trace
// found when the target lies in the branch's own page (the fetch window holds both): the
// target's physical address is then fixed by the branch's, whatever CS's base, and the
// branch checked it against CS's limit. The trace epoch moves on whenever the records
// may go stale. In kelvodbg the guest sees the same at every instruction whichever trace
// of an address runs, so the link need not follow later builds.
__attribute__((noinline)) static void link_direct_branch(kv_processor_c* cpu, const kv_decoded_insn_t* branch,
                                                         const trace_entry_t* e) {
  const u64 target = cpu->RIP();
  const u64 disp = cpu->cpu_mode == KV_MODE_LONG_64 ? u64(s64(s32(branch->imm))) : u64(branch->imm);
  u64 branch_end = target - disp;
  if (cpu->cpu_mode != KV_MODE_LONG_64) branch_end = u32(branch_end);
  if (!cpu->fetch_window_valid() || cpu->fetch_window_bias + (branch_end - 1) >= cpu->fetch_window_size)
    return;
  auto* b = const_cast<kv_decoded_insn_t*>(branch);
  b->link_first = e->first;
  b->link_tlen = u8(e->tlen);
  b->link_epoch = cpu->trace_epoch;
}
#endif

// The records of one trace. kelvo starts the handler chain, and in the execution loop
// advances the clock after it; kelvodbg runs every record itself, and in the execution
// loop ticks the clock (with one CPU) and asks the debugger after each one. True when the
// debugger asks the loop to stop.
// kTraced: kelvodbg's instruction trace, which shows each instruction before it runs (the
// test is made once a trace, not once an instruction).
// kelvodbg's common case, no debugger stop armed when the loop comes here, runs trace
// after trace here while nothing asks the loop: it asks the debugger only when something
// is raised during a trace (a watch point, a magic or time breakpoint all raise an event
// to end the trace, and a timer that fires takes the clock's slow path), and a stop
// request from the console or the kill request is seen at the next trace. Its ticks that
// fire no timer decrement the shared countdown in place, as the clock's own step would,
// or go through the quiet clock above, so the guest sees the very same clock at every
// instruction.
// kelvodbg keeps it out of execution_loop, whose setjmp would make GCC keep the loop's
// values in memory across every handler call.
template <bool kInLoop, bool kTraced = false>
#if KV_HANDLER_CHAINING
static inline
#else
__attribute__((noinline)) static
#endif
    bool
    run_trace(kv_processor_c* cpu, const trace_entry_t* e) {
#if KV_HANDLER_CHAINING
  const kv_decoded_insn_t* first = e->first;
  if (KV_UNLIKELY(cpu->async_event)) first = cpu->one_instruction_copy(first);
  run_chain(cpu, cpu->enter_chain(first));
  cpu->sync_chain();  // a handler that handed back null without counting itself
  if (kInLoop && !kv_cpus_take_turns) cpu->advance_clock_to_icount();
#else
  if (kInLoop && !kTraced && KV_LIKELY(!debugger_may_stop(cpu))) {
    u32* const countdown = !kv_cpus_take_turns ? cpu->clock_countdown : &no_shared_countdown;
    // One record: 0 to go on, 1 when the trace ends here, 2 when the debugger stops.
    auto step = [ cpu, countdown ](const kv_decoded_insn_t* i) __attribute__((always_inline))->int {
      run_record(cpu, i);
      bool timer_due = false;
      if (KV_LIKELY(*countdown > 1)) {
        --*countdown;
        cpu->icount_last_sync = cpu->icount;
      } else {
        cpu->advance_clock_to_icount();
        timer_due = true;
      }
      if (KV_UNLIKELY(timer_due || cpu->async_event)) {
        if (debugger_may_stop(cpu) && cpu->debugger_after_instruction()) return 2;
        if (cpu->async_event) return 1;
      }
      return 0;
    };
    // One record of a quiet trace: true when it raised an event or caught the clock up.
    auto quiet_step = [cpu](const kv_decoded_insn_t* i) __attribute__((always_inline))->bool {
      run_record(cpu, i);
      return cpu->async_event != 0;
    };
    // The records from i on with the quiet clock, up to the one that sees async_event
    // nonzero: the record after it. The trace's end record raises the trace's end.
    auto run_quiet =
        [ cpu,
          quiet_step ](const kv_decoded_insn_t* i) __attribute__((always_inline))->const kv_decoded_insn_t* {
      for (;; i += 4) {
        if (quiet_step(i)) return i + 1;
        if (quiet_step(i + 1)) return i + 2;
        if (quiet_step(i + 2)) return i + 3;
        if (quiet_step(i + 3)) return i + 4;
      }
    };
    quiet_cpu = cpu;
    const kv_decoded_insn_t* first = e->first;
    u32 tlen = e->tlen;
    for (;;) {
      const kv_decoded_insn_t* i = first;
      const kv_decoded_insn_t* end = i + tlen;
      // With several CPUs the countdown is 0: every tick goes through the clock's call.
      if (*countdown > tlen) {
        // The clock is settled here. Trace after trace runs with the quiet clock while
        // each one ends short of the countdown: the ticks owed pile up across them and
        // are settled once, where the quiet run ends.
        const u64 quiet_end = cpu->icount + *countdown;
        kv_pc_services.catch_up = quiet_catch_up;
        for (;;) {
          i = run_quiet(i);
          // The records' own test of async_event is all the value they carry out: the
          // checks below read it again, which keeps it out of a register in every step.
          __asm__ volatile("" ::: "memory");
          // The common end: the trace ran to its end, or a taken branch ended it with
          // nothing else raised (no breakpoint that ends the trace, no stop request, the
          // clock not read). No timer is due then; only a timer sets the kill request
          // without an event.
          if (KV_LIKELY((cpu->async_event & ~KV_ASYNC_DIRECT_BRANCH) == KV_ASYNC_END_TRACE &&
                        !(cpu->dbg_break_kind | cpu->dbg_magic_break))) {
            // The event stays raised: the debugger stops after this instruction.
            if (KV_UNLIKELY(kv_dbg_guard.interrupt_requested.load(std::memory_order_relaxed))) break;
            const bool direct = cpu->async_event & KV_ASYNC_DIRECT_BRANCH;
            cpu->async_event = 0;
            // A direct branch within its page goes on by its link while no code
            // breakpoint asks the lookup to look at the target.
            const kv_decoded_insn_t* branch = i - 1;
            if (direct && branch->link_tlen && branch->link_epoch == cpu->trace_epoch && !(cpu->DR7 & 0xFF)) {
              first = branch->link_first;
              tlen = branch->link_tlen;
              i = first;
              end = i + tlen;
              if (KV_LIKELY(cpu->icount + tlen < quiet_end)) continue;
              i = nullptr;
              break;
            }
            // A lookup that emptied the cache may have built over the branch's records.
            const u32 epoch = cpu->trace_epoch;
            e = next_trace(cpu);
            if (direct && cpu->trace_epoch == epoch) link_direct_branch(cpu, branch, e);
            first = i = e->first;
            tlen = e->tlen;
            end = i + tlen;
            if (KV_LIKELY(!cpu->async_event) && KV_LIKELY(cpu->icount + tlen < quiet_end)) continue;
            i = nullptr;
          }
          break;
        }
        // The next trace would reach the countdown, or its lookup raised something (read
        // the clock, hit a watchpoint): it starts over with the clock settled, and what
        // was raised ends it after its first instruction, as during any trace.
        if (!i) {
          if (end_quiet_clock(cpu)) return false;
          continue;
        }
        if (i > end) i = end;  // the end record raised it: the trace's records have all run
        if (end_quiet_clock(cpu) || cpu->async_event) {
          if (debugger_may_stop(cpu) && cpu->debugger_after_instruction()) return true;
          if (cpu->async_event & ~KV_ASYNC_TRACE_ENDS) return false;
          // A handler that wants the next instruction looked up: the trace ends here.
          if (cpu->async_event) {
            cpu->async_event = 0;
            i = end;
          }
        }
      }
      // Four call sites in turn: each predicts its own share of the trace's records,
      // which a single indirect call for all of them predicts worse.
      for (; end - i >= 4; i += 4) {
        if (int r = step(i)) return r == 2;
        if (int r = step(i + 1)) return r == 2;
        if (int r = step(i + 2)) return r == 2;
        if (int r = step(i + 3)) return r == 2;
      }
      for (; i != end; i++)
        if (int r = step(i)) return r == 2;
      if (kill_requested() || kv_dbg_guard.interrupt_requested.load(std::memory_order_relaxed)) return false;
      e = next_trace(cpu);
      first = e->first;
      tlen = e->tlen;
    }
  }
  const kv_decoded_insn_t* end = e->first + e->tlen;
  for (const kv_decoded_insn_t* i = e->first; i != end; i++) {
#if KV_DEBUGGER
    if (kTraced && i->execute1 != &kv_processor_c::lock_gate) kv_dbg_trace_instruction(cpu);
#endif
    run_record(cpu, i);
    if (kInLoop) {
      cpu->advance_clock_to_icount();
      if (KV_UNLIKELY(debugger_may_stop(cpu)) && cpu->debugger_after_instruction()) return true;
    }
    if (cpu->async_event) break;
  }
#endif
  return false;
}

void kv_processor_c::execution_loop() {
#if KV_DEBUGGER
  dbg_break_kind = dbg_magic_break = dbg_stop_reason = 0;
#endif
#if !KV_HANDLER_CHAINING
  turn_begin_icount = icount;
  note_turn_begins(this);
#endif
  if (setjmp(exception_jump)) {
    // A guest exception ended the instruction: it counts like a completed one.
    sync_chain();
#if !KV_HANDLER_CHAINING
    // It may end a quiet trace: the clock's step below takes the ticks owed.
    kv_pc_services.catch_up = nullptr;
    async_event &= ~KV_ASYNC_CLOCK_CAUGHT_UP;
#endif
    icount++;
    advance_clock_to_icount();
#if KV_DEBUGGER
    if (debugger_after_instruction()) return;
#endif
  }
  if (kill_requested()) return;
  fault_restore_rsp_valid = 0;
  prev_rip = RIP();
  link_deadline = 0;
  for (;;) {
    if (async_event) {
      if (service_async_events()) return;
#if KV_DEBUGGER
      // An event's own accesses (an interrupt's stack frame, the SMM state save) may hit
      // a watchpoint: the stop comes before the first instruction of its handler.
      if (dbg_break_kind && debugger_after_instruction()) return;
#endif
    }
    if (kill_requested()) return;
    trace_entry_t* e = trace_lookup();
    for (;;) {
#if KV_DEBUGGER
      if (KV_UNLIKELY(dbg_trace_instructions) ? run_trace<true, true>(this, e) : run_trace<true>(this, e))
        return;
#else
      if (run_trace<true>(this, e)) return;
#endif
      if (async_event) {
        async_event &= ~KV_ASYNC_TRACE_ENDS;
        break;
      }
      // A timer (the benchmark's end among them) may set the kill request without an
      // event for this CPU: a guest that spins must still stop.
      if (kill_requested()) return;
      e = trace_lookup();
    }
  }
}

// One turn of a CPU among several, without clock ticks (the scheduler advances the clock
// for the whole pass) and without the debugger's test. In kelvo the turn goes on through
// the links of its traces until it has run "cpu.quantum" instructions (a trace holds at
// most that many), and ends early before a locked instruction that is not its first, at
// the end of a trace that ran a PAUSE, or where a trace is yet to be built; kelvodbg runs
// one trace.
u32 kv_processor_c::run_one_trace() {
  if (setjmp(exception_jump)) {
    sync_chain();
    icount++;
    return async_event &= ~KV_ASYNC_TRACE_ENDS;
  }
  if (async_event) {
    if (u32 r = service_async_events()) return r;
  }
  fault_restore_rsp_valid = 0;
  prev_rip = RIP();
  link_deadline = kv_cpus_take_turns ? icount + kv_cpu_quantum : 0;
  note_turn_begins(this);
  run_trace<false>(this, trace_lookup());
  return async_event &= ~KV_ASYNC_TRACE_ENDS;
}

#if !KV_HANDLER_CHAINING

bool kv_processor_c::debugger_after_instruction() {
  if (dbg_break_kind) {
    u64 now = icount;
    switch (dbg_break_kind) {
      case 1:
        log.log_info("[%" FMT_S64 "] Caught read watch point", s64(now));
        dbg_stop_reason = 2;
        break;
      case 2:
        log.log_info("[%" FMT_S64 "] Caught write watch point", s64(now));
        dbg_stop_reason = 3;
        break;
      case 3:
        log.log_info("[%" FMT_S64 "] Caught time breakpoint", s64(now));
        dbg_stop_reason = 1;
        break;
      default: log.log_panic("Weird break point condition"); return false;
    }
    return true;
  }
  if (dbg_magic_break) {
    log.log_info("[%" FMT_S64 "] Stopped on MAGIC BREAKPOINT", s64(icount));
    dbg_stop_reason = 4;
    return true;
  }
  // The debugger's instruction-count guard.
  if (dbg_guard_icount && icount >= dbg_guard_icount) return true;
  if (kv_dbg_guard.interrupt_requested.load(std::memory_order_relaxed)) return true;
  // The 'show' reports and the breakpoint tables share one test.
  if (KV_LIKELY(!(kv_dbg_guard.guard_for & (KV_GUARD_SHOW | KV_GUARD_BP_TABLES)))) return false;
  if (kv_dbg_show_mask) kv_dbg_note_branch_events();
  if (kv_dbg_guard.guard_for & KV_GUARD_BP_TABLES) return kv_dbg_check_breakpoints(this);
  return false;
}

namespace {

// One iteration of a REP string instruction per call; a count left over brings the
// instruction back (RIP at its start) with in_repeat set. kUntilZf: CMPS and SCAS, whose
// REPE (3) goes on while ZF is set and REPNE (2) while it is clear.
template <bool kUntilZf>
inline void rep_one_iteration(kv_processor_c* cpu, kv_processor_c::rep_body_fn body,
                              const kv_decoded_insn_t* i) {
  if (!(i->rep_prefix() & 2)) {
    body(cpu, i);
    return;
  }
  cpu->in_repeat = 0;
  const unsigned size = i->address_size();
  u64 count = size == 0   ? (cpu->gen_reg[KV_ECX] & 0xFFFF)
              : size == 1 ? (cpu->gen_reg[KV_ECX] & 0xFFFFFFFFu)
                          : u64(cpu->gen_reg[KV_RCX]);
  if (count == 0) return;
  body(cpu, i);
  count--;
  if (size == 0)
    cpu->set_reg16(KV_ECX, u16(count));
  else if (size == 1)
    cpu->gen_reg[KV_ECX] = kv_reg_t(u32(count));
  else
    cpu->gen_reg[KV_RCX] = kv_reg_t(count);
  if (count == 0) return;
  if (kUntilZf && (i->rep_prefix() == 3) != cpu->get_ZF()) return;
  cpu->RIP() = cpu->prev_rip;
  cpu->async_event |= KV_ASYNC_END_TRACE;
  cpu->in_repeat = 1;
}

}  // namespace

void kv_processor_c::run_rep_iterations(rep_body_fn body, const kv_decoded_insn_t* i) {
  rep_one_iteration<false>(this, body, i);
}

void kv_processor_c::run_rep_iterations_zf(rep_body_fn body, const kv_decoded_insn_t* i) {
  rep_one_iteration<true>(this, body, i);
}

#else  // kelvo

// The link after a taken branch when the inline part did not find it. A link goes on
// into the next trace unless an event is pending or the clock has a timer due. The
// countdown is read at each clock update, not at each link (the out-of-line call cost a
// fifth of a link): link_deadline is the icount at which the countdown last read runs
// out. Whatever brings a timer nearer without a clock update here zeroes it (a shorter
// timer armed, a string step or an idle wait ticking the clock), and the next link reads
// the countdown again. While several CPUs take turns it is where the turn's quantum ends
// instead, and the clock is not read at all.
//
// branch_eip is where a direct branch of 32-bit code starts (else KV_NOT_DIRECT): when
// the fetch window holds both it and its target, the link is marked as one within the
// page (KV_SAME_PAGE_LINK), which link_direct_branch follows without the window's test.
// A 32-bit target is the branch's linear address plus its displacement, whatever the
// segment base, so it stays at the same physical place while the branch's page does.
const kv_decoded_insn_t* kv_processor_c::link_next_trace_slow(const kv_decoded_insn_t* i, u64 branch_eip) {
  if (async_event) return nullptr;
  if (icount >= link_deadline) {
    if (kv_cpus_take_turns) return nullptr;  // the turn has run its quantum
    const u32 left = ticks_to_next_event();
    if (icount - icount_last_sync >= left) return nullptr;
    link_deadline = icount_last_sync + left;
  }
  if (!fetch_window_valid()) return link_next_trace_synced(i);
  u64 paddr = fetch_window_paddr + (fetch_window_bias + u64(RIP()));
  const bool same_page = branch_eip != KV_NOT_DIRECT && fetch_window_bias + branch_eip < fetch_window_size;
  const kv_decoded_insn_t* t;
  if (i->link_target && i->link_epoch == trace_epoch &&
      (i->link_paddr == paddr || (same_page && i->link_paddr == KV_SAME_PAGE_LINK))) {
    t = i->link_target;
  } else {
    trace_entry_t* e = find_cached_trace(paddr);
    if (!e) return nullptr;
    t = e->first;
    i->link_target = t;
    i->link_epoch = trace_epoch;
  }
  i->link_paddr = same_page ? KV_SAME_PAGE_LINK : paddr;
  return enter_chain(t);
}

// The clock brought up to date at a synced end, as the loop would: false when the chain
// must go back to the loop for a pending event or a stop request. Whatever asks the loop
// to stop or reset raises an event, except a timer (the benchmark's end), so the request
// itself is read only when a timer was due.
static inline bool clock_synced_for_link(kv_processor_c* cpu) {
  if (!cpu->clock_step_in_place()) {
    cpu->advance_clock_to_icount();
    if (kill_requested()) return false;
  }
  return !cpu->async_event;
}

// The way on from a trace end that used to go back to the dispatch loop (a near return,
// a time-stamp read, the end record, a branch to another page), doing what the loop
// would: the clock catches up, a pending event or stop request goes back to the loop,
// the fetch window moves, and the next trace is the one the loop's lookup would find
// (not a branch link, which may name an older trace of the same address, cut
// elsewhere): the guest then sees its timers at the very same instructions. A trace that
// is not cached yet is built by the loop.
//
// Record `end` keeps the trace that the lookup found after it, valid while nothing in
// the trace cache has changed since and RIP is at the same physical address, which
// saves the hash probe's cache miss on most of these ends. A branch to another page
// keeps it in the fields of its branch link, where the tag bit on the address tells the
// two apart: a record whose target moves between pages (an indirect jump) must never
// take one kind for the other, as a branch link is checked against the trace epoch alone.
constexpr u64 KV_SYNCED_LINK_TAG = u64(1) << 63;

// A turn among several CPUs goes on while it has instructions of its quantum left: the
// scheduler advances the clock for the whole pass.
static inline bool turn_goes_on(const kv_processor_c* cpu) {
  return !cpu->async_event && cpu->icount < cpu->link_deadline;
}

const kv_decoded_insn_t* kv_processor_c::link_next_trace_synced(const kv_decoded_insn_t* end) {
  if (kv_cpus_take_turns ? !turn_goes_on(this) : !clock_synced_for_link(this)) return nullptr;
  return synced_lookup(end);
}

// The same where the next instruction is the one after end (the end record, a
// time-stamp read), by sequential_link; kv_link_next_sequential (cpu/cpu.h) takes the
// common case inline.
const kv_decoded_insn_t* kv_processor_c::link_next_sequential(const kv_decoded_insn_t* end) {
  if (kv_cpus_take_turns ? !turn_goes_on(this) : !clock_synced_for_link(this)) return nullptr;
  return sequential_link(end);
}

// The way on once the clock is up to date, when the link within the page does not hold.
const kv_decoded_insn_t* kv_processor_c::sequential_lookup(const kv_decoded_insn_t* end) {
  const bool same_page = fetch_window_valid() && sregs[KV_SEG_REG_CS].cache.u.segment.d_b;
  const kv_decoded_insn_t* t = synced_lookup(end);
  if (t && same_page) end->link_paddr = KV_SAME_PAGE_LINK;
  return t;
}

// The synced ends' lookup once the clock is up to date.
const kv_decoded_insn_t* kv_processor_c::synced_lookup(const kv_decoded_insn_t* end) {
  if (!fetch_window_valid() && !prefetch_flat(this)) prefetch();
  const u64 paddr = fetch_window_paddr + (fetch_window_bias + u64(RIP()));
  const kv_decoded_insn_t* t = end->link_target;
  if (!t || end->link_epoch != lookup_epoch || end->link_paddr != (paddr | KV_SYNCED_LINK_TAG)) {
    trace_entry_t* e = kv_trace_probe(this, paddr);
    if (KV_UNLIKELY(!e)) e = find_cached_trace(paddr);
    if (!e) return nullptr;
    t = e->first;
    end->link_target = t;
    end->link_paddr = paddr | KV_SYNCED_LINK_TAG;
    end->link_epoch = lookup_epoch;
  }
  return enter_chain(t);
}

// The end of one_insn: the instruction before it retired.
static const kv_decoded_insn_t* stop_after_one(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  cpu->chain_retire(i, 0);
  return nullptr;
}

const kv_decoded_insn_t* kv_processor_c::one_instruction_copy(const kv_decoded_insn_t* first) {
  // The gate before a locked instruction is no instruction: the one to run is after it.
  if (first->execute1 == &kv_processor_c::lock_gate) first++;
  one_insn[0] = *first;
  one_insn[0].execute1 = kv_flags_live_form(first->execute1);
  std::memset(&one_insn[1], 0, sizeof(one_insn[1]));
  one_insn[1].execute1 = &stop_after_one;
  one_insn[1].ia_opcode = KV_INSERTED_OPCODE;
  one_insn[1].end_offset = first->end_offset;  // the step to it leaves RIP as it is
  return &one_insn[0];
}

// Handler f finishes record i's instruction from the copy, where the chain stops after
// it. The count and start address are made exact first: the chain counts from the copy.
const kv_decoded_insn_t* kv_processor_c::run_alone(const kv_decoded_insn_t* i, kv_handler_fn f) {
  sync_chain();
  const kv_decoded_insn_t* c = one_instruction_copy(i);
  chain_first = chain_insn = c;
  return f(this, c);
}

// A pending event ends the chain after record i, with the count and start address
// exact for the loop.
const kv_decoded_insn_t* kv_processor_c::chain_stop(const kv_decoded_insn_t* i) {
  chain_retire(i);
  return nullptr;
}

// The records from chain_first up to the one that runs now retired one instruction each,
// and the one that runs now starts its length before its end: the chain goes on from there.
void kv_processor_c::sync_chain_slow() {
  icount += u64(chain_insn - chain_first);
  prev_rip = trace_rip + chain_insn->end_offset - chain_insn->ilen;
  chain_first = chain_insn;
}

namespace {

// The REP drivers of kelvo iterate inside the call and only give way to events; the
// clock catches up every 31 iterations so that timers are not held back by long strings.
// kUntilZf: CMPS and SCAS, whose REPE (3) goes on while ZF is set and REPNE (2) while it
// is clear.
template <bool kUntilZf>
inline void rep_all_iterations(kv_processor_c* cpu, kv_processor_c::rep_body_fn body,
                               const kv_decoded_insn_t* i) {
  if (!(i->rep_prefix() & 2)) {
    body(cpu, i);
    return;
  }
  cpu->sync_chain();  // the count and the start address, for the clock and a rewind
  const unsigned size = i->address_size();
  for (bool first = true;; first = false) {
    u32 count = size == 0 ? u32(cpu->gen_reg[KV_ECX] & 0xFFFF) : u32(cpu->gen_reg[KV_ECX]);
    if (count == 0) return;
    body(cpu, i);
    if (!kUntilZf) {
      // A fast step has taken all but one of its elements off the count already.
      count = size == 0 ? u32(cpu->gen_reg[KV_ECX] & 0xFFFF) : u32(cpu->gen_reg[KV_ECX]);
    }
    count--;
    if (size == 0)
      cpu->set_reg16(KV_ECX, u16(count));
    else
      cpu->gen_reg[KV_ECX] = count;
    if (!first) {
      cpu->icount++;
      if (!kv_cpus_take_turns && cpu->icount - cpu->icount_last_sync > 30) cpu->advance_clock_to_icount();
    }
    if (count == 0) return;
    if (kUntilZf && (i->rep_prefix() == 3) != cpu->get_ZF()) return;
    if (cpu->async_event) {
      cpu->RIP() = cpu->prev_rip;
      cpu->async_event |= KV_ASYNC_END_TRACE;
      return;
    }
  }
}

}  // namespace

void kv_processor_c::run_rep_iterations(rep_body_fn body, const kv_decoded_insn_t* i) {
  rep_all_iterations<false>(this, body, i);
}

void kv_processor_c::run_rep_iterations_zf(rep_body_fn body, const kv_decoded_insn_t* i) {
  rep_all_iterations<true>(this, body, i);
}

#endif

// The turns given up before locked instructions. locked_runs counts the locked
// instructions run past a gate; yield_mark is, for each CPU that gives up its turns at
// its gate, one more than that count when it began to (0 while it does not).
static u64 locked_runs;
static u64 yield_mark[KV_MAX_CPUS];

// Whether a CPU at its locked instruction, first of its turn, gives the turn to another
// CPU that spins: until one of the others has run a locked instruction (the spinning one
// has then made its attempt), within a few turns that each spin has to give. Few enough
// that a CPU spinning for a flag, which no locked instruction of the others sets free,
// slows them only briefly; and a spinning CPU's failed attempt, which begins its spin
// anew, does not hold back the holder's release.
static bool turn_given_to_spinner(const kv_processor_c* cpu) {
  u64& mark = yield_mark[cpu->cpu_id];
  if (mark && mark != locked_runs + 1) return false;
  for (unsigned k = 0; k < kv_cpu_count; k++) {
    kv_processor_c* c = kv_cpu_table[k];
    if (c != cpu && c->spin_waiting && c->spin_yields_left) {
      c->spin_yields_left--;
      mark = locked_runs + 1;
      return true;
    }
  }
  return false;
}

// Whether the locked instruction after a gate runs in this turn: as the turn's first
// instruction unless the turn goes to a spinning CPU, later only for a CPU whose spin
// began in an earlier turn (it found the lock free in the turn that ended since).
static bool lock_gate_opens(kv_processor_c* cpu, bool first) {
  if (first ? turn_given_to_spinner(cpu) : cpu->spin_waiting != 1) return false;
  cpu->spin_waiting = 0;
  yield_mark[cpu->cpu_id] = 0;
  locked_runs++;
  return true;
}

// With several CPUs the trace builder puts this record before each locked instruction (a
// LOCK prefix, XCHG with memory). While the CPUs take turns a locked
// instruction begins a turn: the turn before it ends at the gate. A CPU that releases a
// lock and takes it back at once, as spin locks do, has thus let go of it where its turn
// ends, whatever the phase of its loop against the quantum, and each other CPU has its
// turn before the lock can be taken back. That is not yet enough where the others spin:
// a spinning CPU that finds the lock free ends its turn at its own gate, and the releaser
// would take the lock back first, every time. So a CPU whose spin began in an earlier
// turn goes past its gate anywhere in its turn, and the releaser gives its turns to a
// spinning CPU before its locked instruction, a few at most for each spin. The record is
// no instruction: the count goes on from the locked one.
KV_HANDLER(lock_gate) {
#if KV_HANDLER_CHAINING
  cpu->chain_retire(i, 0);
  if (cpu->async_event) return nullptr;
  // The turn's first instruction: link_deadline is a quantum ahead of where the turn
  // began.
  if (kv_cpus_take_turns && !lock_gate_opens(cpu, cpu->icount + kv_cpu_quantum == cpu->link_deadline))
    return nullptr;
  ++i;
  cpu->chain_first = cpu->chain_insn = i;
  cpu->RIP() = cpu->trace_rip + i->end_offset;
  return i->execute1(cpu, i);
#else
  // kelvodbg's loop counted the record as an instruction. A closed gate ends the turn
  // through the instruction-count guard, which bounds every turn among several CPUs.
  (void)i;
  const bool first = cpu->icount == turn_begin_icount;
  cpu->icount--;
  if (kv_cpus_take_turns && kv_turns_end_at_gates && !lock_gate_opens(cpu, first))
    cpu->dbg_guard_icount = cpu->icount + 1;
  return nullptr;
#endif
}

// A trace that runs to its end (a branch not taken, a full trace, the end of the page)
// goes on as the dispatch loop would go on.
KV_HANDLER(end_of_trace) {
#if KV_HANDLER_CHAINING
  cpu->chain_retire(i, 0);
  return kv_go_on_into(cpu, kv_link_next_sequential(cpu, i));
#else
  // kelvodbg's quiet loop runs it after the trace's last instruction; it is no instruction.
  (void)i;
  cpu->icount--;
  cpu->async_event |= KV_ASYNC_END_TRACE;
  return nullptr;
#endif
}
