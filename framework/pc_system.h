// The PC system: emulated time and the board-level signals that are no device of their own.
//
// Time is counted in ticks, one per emulated instruction. Every component that must act
// later registers a timer in a fixed table of 64 entries; entry 0 is a null timer that
// fires every 0xFFFFFFFF ticks, so the distance to the next event always fits the 32-bit
// countdown. The clock counts that countdown down and does all its work only when it
// reaches zero. The object also carries the INTR line to the bootstrap processor, the DMA
// hold request, the A20 gate with its address mask, and the machine's soft and hard reset.
// There is exactly one object, `kv_pc_services`; everything runs on the simulation thread.
#pragma once

#include <vector>

#include "framework/build_options.h"
#include "framework/logio.h"
#include "framework/types.h"

#define KV_PC_TIMER_SLOTS 64
// What a timer-id variable holds while its owner has no timer; registration also answers
// it when the table is full.
#define KV_NO_TIMER 10000

enum { KV_RESET_KIND_SOFT = 10, KV_RESET_KIND_HARD = 11 };

typedef void (*kv_timer_callback_t)(void* owner);

class kv_list_c;
class kv_restore_plan_c;

// One slot of a timer table. The PC system's timers count ticks; the virtual timers,
// which keep the same slots, count microseconds of virtual time.
struct pc_timer_t {
  u32 inUse;
  u64 period;      // ticks (virtual microseconds)
  u64 timeToFire;  // absolute time at which the timer is due
  u32 active;
  u32 continuous;  // re-armed after firing
  kv_timer_callback_t handler;
  void* owner;
  char id[32];

  // Takes the slot for a new timer, due `interval` after `now`; the identifier is cut
  // to the slot's room.
  void take(u64 interval, u64 now, bool is_active, bool is_continuous, kv_timer_callback_t callback,
            void* callback_owner, const char* identifier);
};

// What the board needs of the CPUs. The CPU component fills this in as it creates its
// processors (CPU 0, the bootstrap processor, first). With no CPU attached the board's
// signals only change the board's own state.
struct kv_cpu_links_t {
  unsigned count;
  void (*tlb_flush_all)(unsigned cpu);
  void (*tlb_invlpg)(unsigned cpu, u64 laddr);
  void (*reset_cpu)(unsigned cpu, unsigned kind);
  void (*intr_line)(unsigned cpu, bool high);
  // Makes the CPU look at its asynchronous events at the next instruction boundary.
  void (*raise_async_event)(unsigned cpu);
  // Marks that a debugger time breakpoint was reached.
  void (*time_breakpoint_reached)(unsigned cpu);
  // Tells the CPU that the next timer event came nearer than the countdown it last read.
  void (*countdown_shortened)(unsigned cpu);
};
extern kv_cpu_links_t kv_cpu_links;

class kv_pc_system_c {
 public:
  kv_pc_system_c();
  kv_pc_system_c(const kv_pc_system_c&) = delete;
  kv_pc_system_c& operator=(const kv_pc_system_c&) = delete;

  void start_pc_system(u32 ips);

  // Timers. Ids are table indexes; a period of 0 becomes 1 tick.
  int timer_register_usec(void* owner, kv_timer_callback_t handler, u32 usec, bool continuous, bool active,
                          const char* identifier);
  int timer_register_ticks(void* owner, kv_timer_callback_t handler, u64 ticks, bool continuous, bool active,
                           const char* identifier);
  // usec 0 keeps the entry's stored period.
  void timer_arm_usec(int id, u32 usec, bool continuous);
  void timer_arm_ticks(int id, u64 ticks, bool continuous);
  void timer_disarm(int id);
  bool unregisterTimer(int id);
  // A timer that measures a device's work (a character sent, a seek) rather than time:
  // on a clock that follows the host it counts the CPUs' instructions while they run,
  // as every timer does otherwise, so that a guest that polls the device is not held
  // to the host's time. While the CPUs wait halted it runs with the host's time.
  void mark_work_timer(int id);

  // The clock. tick_one runs after every instruction in kelvodbg: a decrement and a test.
  void tick_one() {
    if (KV_UNLIKELY(--currCountdown == 0)) countdown_expired();
  }
  // kelvodbg runs this after every instruction: the common case, no timer due, is a
  // compare and a subtraction, with the loop over due timers out of line.
  void tick_many(u32 n) {
    if (KV_LIKELY(n < currCountdown)) {
      currCountdown -= n;
      return;
    }
    tick_many_expiring(n);
  }
  // The current tick: the elapsed part of the countdown is a 32-bit difference; on a
  // clock that follows the host, the host's time.
  u64 current_tick() const {
    take_owed_ticks();
    if (KV_UNLIKELY(host_paced)) return paced_tick();
    return counted_tick();
  }
  // The tick the clock shows, without the ticks a CPU running ahead still owes it: for
  // readers on other threads, which must not change the clock.
  u64 clock_tick() const { return KV_UNLIKELY(host_paced) ? paced_tick_now() : counted_tick(); }
#if !KV_HANDLER_CHAINING
  // Set while kelvodbg's CPU runs ahead of the countdown, through a trace that no timer
  // falls due in: whatever reads or sets the clock calls it first, and it takes the
  // CPU's ticks off the countdown (and clears itself).
  void (*catch_up)() = nullptr;
  bool owes_ticks() const { return catch_up != nullptr; }
  void take_owed_ticks() const {
    if (KV_UNLIKELY(owes_ticks())) catch_up();
  }
#else
  bool owes_ticks() const { return false; }
  void take_owed_ticks() const {}
#endif
  u64 time_in_usec() const;
  u64 time_in_usec_unique();
  u64 usec_to_ticks(u32 usec) const;

  // A clock that follows the host ("clock: sync=realtime" or "both"). Every tick the
  // guest can see (the time-stamp counter, the APIC timer, the PM timer, the due time of
  // every timer) then comes from the host's monotonic clock at "cpu.ips" ticks a second,
  // however many instructions the CPUs run in that second. The countdown becomes an
  // estimate, in instructions at the rate measured while the CPUs run, of the distance
  // to the next timer; when it runs out the clock is read from the host, and what is due
  // fires. A machine whose CPUs are halted waits for its next timer in host time.
  void follow_host_clock(bool on);
  bool follows_host() const { return host_paced; }
  // With every CPU halted and nothing else to do: waits in host time until the next
  // timer falls due or a host event comes (a signal, a watched descriptor), then lets
  // the countdown run out, which fires whatever fell due.
  void wait_for_next_event();
  // The guest's time stands still while a dialog or the debugger's prompt holds the
  // simulation (the calls nest), under every clock setting: on a clock that follows
  // the host the fields the saved state holds show the paused clock, and whatever
  // else compares the guest's time with the host's leaves the time held out
  // (host_held_usec, the holds' total so far, the one under way included).
  void pause_host_clock();
  void resume_host_clock();
  u64 host_held_usec() const;
  // After a restore the clock goes on from the restored tick.
  void resume_after_restore();

  // Board signals.
  void assert_intr();
  void deassert_intr();
  void set_dma_hold_request(u32 value);
  void set_enable_a20(u32 value);
  bool a20_enabled();
  void flush_all_tlbs();
  void invalidate_page_all_cpus(u64 laddr);
  void Reset(unsigned type);
  // Requests carried out by the simulation loop between instructions: the instruction
  // that asks completes, no later one runs first, and the CPUs leave their traces at once.
  // A hard reset asked with a soft one pending wins; host work (a signal to act on) only
  // makes the loop stop by.
  void request_reset(unsigned type);
  void request_host_service();
  // Ends the run at the next instruction boundary (the power button, ACPI soft-off, the
  // shutdown port): the kill request, and the first CPU leaves its loop to see it.
  void request_stop();
  // The reset kind asked for, cleared as it is taken; 0 when none is pending.
  unsigned take_reset_request();
  void system_exit();
  void declare_pc_system_state();

  static void null_timer_handler(void* owner);
  static void benchmark_expired(void* owner);
  // Refuses a saved clock that could not go on.
  static bool check_restored_clock(void* owner, kv_list_c* list, const kv_restore_plan_c& plan);
#if KV_DEBUGGER
  static void time_breakpoint_hit(void* owner);
#endif

  logfunctions* kv_assert_module() { return &log; }

  logfunctions log;
  pc_timer_t timer[KV_PC_TIMER_SLOTS] = {};
  u32 numTimers = 0;
  u32 firing_timer = 0;
  u32 currCountdown = 0;
  u32 currCountdownPeriod = 0;
  u64 ticksTotal = 0;
  u64 lastTimeUsec = 0;
  u64 usecSinceLast = 0;
  double instr_per_usec = 1.0;
  u32 HRQ = 0;
  u32 enable_a20 = 1;
  u64 a20_mask = ~u64(0);
  u32 kill_request = 0;
  // Bits of what the simulation loop must do before the next instruction.
  enum : u32 { KV_LOOP_RESET_SOFT = 1, KV_LOOP_RESET_HARD = 2, KV_LOOP_HOST_SERVICE = 4 };
  u32 loop_request = 0;

 private:
  u64 counted_tick() const { return ticksTotal + u64(u32(currCountdownPeriod - currCountdown)); }
  // The host-paced tick, never below an earlier answer; paced_tick_now for other threads.
  u64 paced_tick() const;
  u64 paced_tick_now() const;
  // The countdown, in instructions, for a distance in ticks at the measured rate.
  u32 paced_countdown(u64 ticks) const;
  // The host-paced end of a countdown: reads the clock and measures the rate.
  u64 paced_expiry();
  // About a millisecond, in ticks.
  u64 paced_window() const;
  // How far behind a late timer may fall and still keep its phase: 50 ms, in ticks.
  u64 paced_catch_up_window() const { return paced_window() * 50; }
  u64 paced_rearm(const pc_timer_t& t, u64 now) const;

  bool host_paced = false;
  u64 host_anchor_ns = 0;  // host time at which the clock showed host_anchor_tick
  u64 host_anchor_tick = 0;
  u64 ticks_per_ns_q40 = 0;  // "cpu.ips" / 10^9, in 24.40 fixed point
  mutable u64 last_paced_tick = 0;
  unsigned pause_depth = 0;
  u64 paused_at_ns = 0;
  u64 held_ns = 0;
  // The instructions a CPU runs per tick, measured over windows of a millisecond of
  // running, that is without the halted waits.
  double insns_per_tick = 1.0;
  u64 rate_insns = 0, rate_ticks = 0;
  u64 rate_base_tick = 0;         // the tick at which the countdown was last loaded
  bool countdown_waited = false;  // the CPUs waited halted since the countdown was loaded
  bool skip_rate_sample = false;
  u64 watch_poll_tick = 0;
  u64 work_timers = 0;  // bit per timer id
  bool host_waiting = false;

  void countdown_expired();
  void tick_many_expiring(u32 n);
  bool valid_id(int id) const { return unsigned(id) < KV_PC_TIMER_SLOTS; }
  // Ends the running countdown early when the timer just armed is due before it ends;
  // a work timer's period is in instructions already.
  void shorten_countdown(u64 period, bool work = false);
  bool is_work_timer(int id) const { return (work_timers >> id & 1) != 0; }
  // The tick of the work timers' time line, and their move to the host-paced one.
  u64 work_tick();
  void rebase_work_timers(u64 now);
  void tlb_flush_every_cpu();
  void stop_every_cpu();
};

extern kv_pc_system_c kv_pc_services;

// Holds the guest's clocks for its lifetime (a stand-still of the simulation).
class kv_clock_hold_c {
 public:
  kv_clock_hold_c() { kv_pc_services.pause_host_clock(); }
  ~kv_clock_hold_c() { kv_pc_services.resume_host_clock(); }
  kv_clock_hold_c(const kv_clock_hold_c&) = delete;
  kv_clock_hold_c& operator=(const kv_clock_hold_c&) = delete;
};

// The current tick of `kv_pc_services`, for readers that need a plain function.
u64 kv_current_tick();

// The saved state of one timer-table entry: a list named by its index under `timers`.
void declare_timer_entry_state(kv_list_c* timers, unsigned index, u32* in_use, u64* period, u64* time_to_fire,
                               u32* active, u32* continuous);
// For the checks of a restore: what it would leave in a number of a state list (the
// folder's value, else the present one), and the active entries of a saved timer table
// (the list "timer" of `list`).
s64 restored_number(kv_list_c* list, const char* name, const kv_restore_plan_c& plan);
struct restored_timer_t {
  const char* name;
  bool continuous;
  u64 period;
  u64 time_to_fire;
};
std::vector<restored_timer_t> restored_active_timers(kv_list_c* list, const kv_restore_plan_c& plan);
