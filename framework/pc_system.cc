#include "framework/pc_system.h"

#include <cstdio>
#include <cstring>
#include <thread>

#include "framework/debug_hooks.h"
#include "framework/machine_links.h"
#include "framework/param.h"
#include "framework/siminterface.h"
#include "host/host_clock.h"
#include "host/host_signal.h"
#include "host/host_wait.h"

kv_cpu_links_t kv_cpu_links = {};
kv_pc_system_c kv_pc_services;

u64 kv_current_tick() { return kv_pc_services.current_tick(); }

// The thread the simulation runs on: only it may bring the clock up to date.
static std::thread::id sim_thread;

// The log's time stamps and its limit on repeated lines may be asked from any thread.
static u64 kv_logged_tick() {
  if (kv_pc_services.owes_ticks() && std::this_thread::get_id() == sim_thread)
    return kv_pc_services.current_tick();
  return kv_pc_services.clock_tick();
}
static bool kv_guest_usec(u64* usec) {
  *usec = u64(static_cast<long double>(kv_logged_tick()) /
              static_cast<long double>(kv_pc_services.instr_per_usec));
  return true;
}

static const u64 kv_unused_timer_time = 0x7FFFFFFFFFFFFFFFull;

kv_pc_system_c::kv_pc_system_c() {
  log.set_log_name_and_tag("pc_system", "SYS");
  pc_timer_t& null_timer = timer[0];
  null_timer.inUse = 1;
  null_timer.period = 0xFFFFFFFFu;
  null_timer.timeToFire = 0xFFFFFFFFu;
  null_timer.active = 1;
  null_timer.continuous = 1;
  null_timer.handler = null_timer_handler;
  null_timer.owner = &kv_pc_services;
  strcpy(null_timer.id, "null timer");
  numTimers = 1;
  ticksTotal = 0;
  currCountdown = currCountdownPeriod = 0xFFFFFFFFu;
  logstream::tick_source = kv_logged_tick;
}

void kv_pc_system_c::null_timer_handler(void* owner) {}

void kv_pc_system_c::start_pc_system(u32 ips) {
  sim_thread = std::this_thread::get_id();
  ticksTotal = 0;
  timer[0].timeToFire = 0xFFFFFFFFu;
  currCountdown = currCountdownPeriod = 0xFFFFFFFFu;
  lastTimeUsec = usecSinceLast = 0;
  firing_timer = 0;
  HRQ = 0;
  kill_request = 0;
  loop_request = 0;
  // A new machine counts instructions until it is told to follow the host.
  host_paced = false;
  work_timers = 0;
  // No instructions per second would make every conversion divide by zero.
  instr_per_usec = double(ips ? ips : 1) / 1000000.0;
  // From here on, lines that a guest repeats are bounded by its clock.
  logstream::guest_usec_source = kv_guest_usec;
  KV_LOG_DEBUG(&log, "ips = %u", ips);
}

// ---------------------------------------------------------------------------------
// Timers

u64 kv_pc_system_c::usec_to_ticks(u32 usec) const {
  return u64(static_cast<long double>(usec) * static_cast<long double>(instr_per_usec));
}

void kv_pc_system_c::shorten_countdown(u64 period, bool work) {
  take_owed_ticks();
  if (KV_UNLIKELY(host_paced) && !work) period = paced_countdown(period);
  if (period < (u64(1) << 32) && period < currCountdown) {
    currCountdownPeriod += u32(period) - currCountdown;
    currCountdown = u32(period);
    // A CPU inside a chain of traces holds the countdown it read at its last clock update.
    if (kv_cpu_links.countdown_shortened)
      for (unsigned i = 0; i < kv_cpu_links.count; i++) kv_cpu_links.countdown_shortened(i);
  }
}

void pc_timer_t::take(u64 interval, u64 now, bool is_active, bool is_continuous, kv_timer_callback_t callback,
                      void* callback_owner, const char* identifier) {
  inUse = 1;
  period = interval;
  timeToFire = now + interval;
  active = is_active;
  continuous = is_continuous;
  handler = callback;
  owner = callback_owner;
  memset(id, 0, sizeof(id));
  if (identifier) strncpy(id, identifier, sizeof(id));
  id[sizeof(id) - 1] = 0;
}

int kv_pc_system_c::timer_register_ticks(void* owner, kv_timer_callback_t handler, u64 ticks, bool continuous,
                                         bool active, const char* identifier) {
  if (ticks == 0) ticks = 1;
  unsigned id;
  if (numTimers <= 1 || !timer[1].inUse) {
    id = 1;
  } else {
    for (id = 2; id < numTimers; id++)
      if (!timer[id].inUse) break;
  }
  if (id >= KV_PC_TIMER_SLOTS) {
    // The table has room for the timers of every device of the machine; running out
    // means a component registers timers repeatedly.
    log.log_panic("timer table full: no slot for timer '%s'", identifier ? identifier : "");
    return KV_NO_TIMER;
  }
  pc_timer_t& t = timer[id];
  t.take(ticks, current_tick(), active, continuous, handler, owner, identifier);
  if (active) shorten_countdown(ticks);
  KV_LOG_DEBUG(&log, "timer id %d registered for '%s'", int(id), t.id);
  if (id == numTimers) numTimers = id + 1;
  return int(id);
}

int kv_pc_system_c::timer_register_usec(void* owner, kv_timer_callback_t handler, u32 usec, bool continuous,
                                        bool active, const char* identifier) {
  return timer_register_ticks(owner, handler, usec_to_ticks(usec), continuous, active, identifier);
}

// Ids come only from registration. One outside the table (the answer of a refused
// registration, whose panic already told the story) is ignored rather than trusted.
void kv_pc_system_c::timer_arm_ticks(int id, u64 ticks, bool continuous) {
  if (!valid_id(id)) return;
  if (ticks == 0) ticks = 1;
  pc_timer_t& t = timer[id];
  const bool work = KV_UNLIKELY(host_paced) && is_work_timer(id);
  const u64 now = work ? work_tick() : current_tick();
  u64 base = now;
  // On a clock that follows the host a handler runs a little after its due time. One
  // that arms its own timer again (a sound card setting each period anew) counts from
  // that due time, or its device would run slow by the lateness of every period.
  if (KV_UNLIKELY(host_paced) && !work && id != 0 && firing_timer == unsigned(id)) {
    const u64 due = t.continuous ? t.timeToFire - t.period : t.timeToFire;
    if (due <= now && due + paced_catch_up_window() >= now) base = due;
  }
  t.period = ticks;
  t.timeToFire = base + ticks;
  t.active = 1;
  t.continuous = continuous;
  shorten_countdown(t.timeToFire > now ? t.timeToFire - now : 1, work);
}

void kv_pc_system_c::mark_work_timer(int id) {
  if (valid_id(id)) work_timers |= u64(1) << id;
}

void kv_pc_system_c::timer_arm_usec(int id, u32 usec, bool continuous) {
  if (!valid_id(id)) return;
  timer_arm_ticks(id, usec ? usec_to_ticks(usec) : timer[id].period, continuous);
}

void kv_pc_system_c::timer_disarm(int id) {
  if (valid_id(id)) timer[id].active = 0;
}

bool kv_pc_system_c::unregisterTimer(int id) {
  if (!valid_id(id)) return false;
  pc_timer_t& t = timer[id];
  if (t.active) {
    log.log_panic("unregisterTimer: timer '%s' is still active!", t.id);
    return false;
  }
  t.inUse = 0;
  work_timers &= ~(u64(1) << id);
  t.period = kv_unused_timer_time;
  t.timeToFire = kv_unused_timer_time;
  t.continuous = 0;
  t.handler = nullptr;
  t.owner = nullptr;
  memset(t.id, 0, sizeof(t.id));
  if (numTimers == unsigned(id) + 1) numTimers = id;
  return true;
}

// ---------------------------------------------------------------------------------
// The clock

void kv_pc_system_c::tick_many_expiring(u32 n) {
  while (n >= currCountdown) {
    n -= currCountdown;
    currCountdown = 0;
    countdown_expired();
    // Timers that fall due every tick (a damaged state) make this loop long; a request
    // to end the run does not wait for it. The ticks left do not matter any more.
    if (KV_UNLIKELY(host_termination_pending())) return;
  }
  currCountdown -= n;
}

void kv_pc_system_c::countdown_expired() {
  u64 now;
  if (KV_UNLIKELY(host_paced)) {
    now = paced_expiry();
  } else {
    ticksTotal += currCountdownPeriod;
    now = ticksTotal;
  }
  bool due[KV_PC_TIMER_SLOTS];
  u64 next = ~u64(0);
  u64 next_work = ~u64(0);  // on a clock that follows the host, of the work timers
  const unsigned n = numTimers < KV_PC_TIMER_SLOTS ? numTimers : KV_PC_TIMER_SLOTS;
  // Every due timer is re-armed or deactivated before the first handler runs, so each
  // handler sees the new countdown.
  for (unsigned i = 0; i < n; i++) {
    pc_timer_t& t = timer[i];
    due[i] = false;
    if (!t.active) continue;
    // An entry the countdown has passed is overdue, not lost: it fires now.
    u64& nearest = KV_UNLIKELY(work_timers >> i & 1) && host_paced ? next_work : next;
    if (t.timeToFire <= now) {
      due[i] = true;
      if (t.continuous) {
        t.timeToFire = KV_UNLIKELY(host_paced) ? paced_rearm(t, now) : now + t.period;
        if (t.timeToFire < nearest) nearest = t.timeToFire;
      } else {
        t.active = 0;
      }
    } else if (t.timeToFire < nearest) {
      nearest = t.timeToFire;
    }
  }
  if (KV_UNLIKELY(host_paced)) {
    // The work timers' distance is in instructions already. A timer making up for
    // lateness may be due again at once.
    u32 c = paced_countdown(next > now ? next - now : 0);
    if (next_work < now + c) c = next_work > now ? u32(next_work - now) : 1;
    currCountdownPeriod = currCountdown = c;
  } else {
    currCountdownPeriod = currCountdown = u32(next - now);
    // Only a damaged table can give no distance at all; a countdown of 0 would stop the clock.
    if (KV_UNLIKELY(currCountdown == 0)) currCountdownPeriod = currCountdown = 1;
  }
  for (unsigned i = 0; i < n && i < numTimers; i++) {
    if (!due[i]) continue;
    firing_timer = i;
    if (timer[i].handler) timer[i].handler(timer[i].owner);
    firing_timer = 0;
  }
  // A host signal (Ctrl-C, a request to end) was only recorded by its handler. The
  // board's 1000 us timer brings the clock here often whatever the guest does (spinning,
  // halted, inside a long string instruction), so this is where the simulation notices.
  if (KV_UNLIKELY(host_signal_pending()) && !(loop_request & KV_LOOP_HOST_SERVICE)) request_host_service();
  // A busy guest does not wait halted, where a frame for it would wake the machine: its
  // watched descriptors are looked at here, about once a millisecond.
  if (KV_UNLIKELY(host_paced) && host_watching() && now - watch_poll_tick > paced_window()) {
    watch_poll_tick = now;
    host_poll_watched();
  }
}

// ---------------------------------------------------------------------------------
// A clock that follows the host

u64 kv_pc_system_c::paced_window() const { return u64(instr_per_usec * 1000.0) + 1; }

// A timer's handler runs when the countdown has run out after its due time, a little
// late by however far the estimate of the CPUs' speed overshot. A periodic timer re-armed
// from that moment would run slow by the sum of it (a sound card's DMA, and its tone
// with it): it keeps its phase instead, and fires again at once where it is a whole
// period behind. Behind by more than a catch-up window (the
// host stopped the process) it starts afresh from now, its lost periods dropped.
u64 kv_pc_system_c::paced_rearm(const pc_timer_t& t, u64 now) const {
  const u64 due = t.timeToFire + t.period;
  return due + paced_catch_up_window() >= now ? due : now + t.period;
}

u64 kv_pc_system_c::paced_tick_now() const {
  const u64 ns = pause_depth ? paused_at_ns : host_monotonic_nsec();
  const u64 since = ns > host_anchor_ns ? ns - host_anchor_ns : 0;
  return host_anchor_tick + u64(((unsigned __int128)since * ticks_per_ns_q40) >> 40);
}

u64 kv_pc_system_c::paced_tick() const {
  const u64 t = paced_tick_now();
  if (t > last_paced_tick) last_paced_tick = t;
  return last_paced_tick;
}

u32 kv_pc_system_c::paced_countdown(u64 ticks) const {
  const double n = double(ticks) * insns_per_tick;
  if (n < 1.0) return 1;
  return n >= 4294967295.0 ? 0xFFFFFFFFu : u32(n);
}

u64 kv_pc_system_c::work_tick() {
  take_owed_ticks();
  if (host_waiting) return paced_tick();
  return rate_base_tick + u32(currCountdownPeriod - currCountdown);
}

// The work timers' due times move to the host-paced time line, where the work clock
// shows the same tick: it has run on by the instructions since rate_base_tick, or, when
// the CPUs waited halted, with the host's time.
void kv_pc_system_c::rebase_work_timers(u64 now) {
  const u64 work_now = countdown_waited ? now : rate_base_tick + u32(currCountdownPeriod - currCountdown);
  if (work_now == now) return;
  const unsigned n = numTimers < KV_PC_TIMER_SLOTS ? numTimers : KV_PC_TIMER_SLOTS;
  for (u64 mask = work_timers; mask;) {
    const unsigned i = unsigned(__builtin_ctzll(mask));
    mask &= mask - 1;
    if (i >= n || !timer[i].active) continue;
    u64& due = timer[i].timeToFire;
    due = due > work_now ? now + (due - work_now) : now;
  }
}

u64 kv_pc_system_c::paced_expiry() {
  const u64 now = paced_tick();
  if (work_timers) rebase_work_timers(now);
  // The instructions run since the countdown was loaded against the ticks they took. A
  // countdown in which the CPUs waited halted says nothing of their speed.
  if (!countdown_waited && !skip_rate_sample) {
    rate_insns += currCountdownPeriod;
    rate_ticks += now - rate_base_tick;
    if (rate_ticks >= paced_window()) {
      const double measured = double(rate_insns) / double(rate_ticks);
      double r = 0.5 * insns_per_tick + 0.5 * measured;
      insns_per_tick = r < 1e-4 ? 1e-4 : r > 1e4 ? 1e4 : r;
      rate_insns = rate_ticks = 0;
    }
  } else {
    rate_insns = rate_ticks = 0;
  }
  countdown_waited = skip_rate_sample = false;
  rate_base_tick = now;
  ticksTotal = now;
  return now;
}

void kv_pc_system_c::follow_host_clock(bool on) {
  if (on == host_paced) return;
  if (!on) {
    // Counting instructions again, from the tick the host gave last.
    ticksTotal = paced_tick();
    if (work_timers) rebase_work_timers(ticksTotal);
    currCountdownPeriod = currCountdown;
    host_paced = false;
    return;
  }
  const u64 ips = u64(instr_per_usec * 1000000.0 + 0.5);
  ticks_per_ns_q40 = u64(((unsigned __int128)ips << 40) / 1000000000u);
  host_anchor_tick = last_paced_tick = rate_base_tick = watch_poll_tick = counted_tick();
  // A hold under way (the start menu's) goes on: the clock starts from here when it ends.
  host_anchor_ns = host_monotonic_nsec();
  insns_per_tick = 1.0;
  rate_insns = rate_ticks = 0;
  skip_rate_sample = true;
  host_paced = true;
}

void kv_pc_system_c::wait_for_next_event() {
  take_owed_ticks();
  if (host_paced) {
    const u64 now = paced_tick();
    // From here on the work timers run with the host's time, like the others.
    if (work_timers) rebase_work_timers(now);
    currCountdownPeriod = currCountdown;
    rate_base_tick = now;
    countdown_waited = true;
    u64 due = ~u64(0);
    const unsigned n = numTimers < KV_PC_TIMER_SLOTS ? numTimers : KV_PC_TIMER_SLOTS;
    for (unsigned i = 0; i < n; i++)
      if (timer[i].active && timer[i].timeToFire < due) due = timer[i].timeToFire;
    if (due > now) {
      // Rounded up, since a wait that ends a little early only begins again. The bound
      // is a safety net: a signal or a watched descriptor ends the wait anyway.
      long double usec = static_cast<long double>(due - now) / static_cast<long double>(instr_per_usec);
      u64 wait = usec >= 100000.0L ? 100000 : u64(usec) + 1;
      host_waiting = true;
      host_wait_for_event(wait);
      host_waiting = false;
    }
  }
  tick_many(currCountdown);
}

void kv_pc_system_c::pause_host_clock() {
  if (pause_depth++) return;
  take_owed_ticks();
  paused_at_ns = host_monotonic_nsec();
  if (!host_paced) return;
  const u64 now = paced_tick();
  // What the saved state holds now reads as the paused clock, the work timers' due
  // times included; the countdown goes on from where it is, and its part before the
  // pause is left out of the rate.
  if (work_timers) rebase_work_timers(now);
  ticksTotal = rate_base_tick = now;
  currCountdownPeriod = currCountdown;
  skip_rate_sample = true;
}

void kv_pc_system_c::resume_host_clock() {
  if (!pause_depth) return;
  if (pause_depth > 1) {
    pause_depth--;
    return;
  }
  const u64 ns = host_monotonic_nsec();
  if (host_paced) host_anchor_tick = paced_tick();
  pause_depth = 0;
  held_ns += ns - paused_at_ns;
  host_anchor_ns = ns;
}

u64 kv_pc_system_c::host_held_usec() const {
  return (held_ns + (pause_depth ? host_monotonic_nsec() - paused_at_ns : 0)) / 1000u;
}

void kv_pc_system_c::resume_after_restore() {
  if (!host_paced) return;
  // The restored tick may lie before the one the clock showed: it starts again there.
  host_anchor_tick = last_paced_tick = rate_base_tick = watch_poll_tick = counted_tick();
  host_anchor_ns = host_monotonic_nsec();
  skip_rate_sample = true;
}

u64 kv_pc_system_c::time_in_usec() const {
  return u64(static_cast<long double>(current_tick()) / static_cast<long double>(instr_per_usec));
}

u64 kv_pc_system_c::time_in_usec_unique() {
  u64 t = time_in_usec();
  if (t != lastTimeUsec) {
    u64 d = t - lastTimeUsec;
    lastTimeUsec = t;
    if (d >= usecSinceLast)
      usecSinceLast = 0;
    else
      usecSinceLast -= d;
  }
  usecSinceLast++;
  return t + usecSinceLast;
}

// ---------------------------------------------------------------------------------
// Board signals

void kv_pc_system_c::assert_intr() {
  if (kv_dbg.interrupts) KV_LOG_INFO(&log, "pc_system: Setting INTR=1 on bootstrap processor %d", 0);
  if (kv_cpu_links.count && kv_cpu_links.intr_line) kv_cpu_links.intr_line(0, true);
}

void kv_pc_system_c::deassert_intr() {
  if (kv_dbg.interrupts) KV_LOG_INFO(&log, "pc_system: Setting INTR=0 on bootstrap processor %d", 0);
  if (kv_cpu_links.count && kv_cpu_links.intr_line) kv_cpu_links.intr_line(0, false);
}

void kv_pc_system_c::set_dma_hold_request(u32 value) {
  HRQ = value;
  if (value && kv_cpu_links.count && kv_cpu_links.raise_async_event) kv_cpu_links.raise_async_event(0);
}

void kv_pc_system_c::tlb_flush_every_cpu() {
  if (!kv_cpu_links.tlb_flush_all) return;
  for (unsigned i = 0; i < kv_cpu_links.count; i++) kv_cpu_links.tlb_flush_all(i);
}

void kv_pc_system_c::set_enable_a20(u32 value) {
  u32 old = enable_a20;
  if (value) {
    a20_mask = ~u64(0);
    enable_a20 = 1;
  } else {
    a20_mask = ~(u64(1) << 20);
    enable_a20 = 0;
  }
#if KV_DEBUGGER
  if (kv_dbg_a20_switch) kv_dbg_note_a20(enable_a20);
#endif
  KV_LOG_DEBUG(&log, "A20: set() = %u", enable_a20);
  if (old != enable_a20) tlb_flush_every_cpu();
}

bool kv_pc_system_c::a20_enabled() {
  KV_LOG_DEBUG(&log, "A20: get() = %u", enable_a20);
  return enable_a20 != 0;
}

void kv_pc_system_c::flush_all_tlbs() { tlb_flush_every_cpu(); }

void kv_pc_system_c::invalidate_page_all_cpus(u64 laddr) {
  if (!kv_cpu_links.tlb_invlpg) return;
  for (unsigned i = 0; i < kv_cpu_links.count; i++) kv_cpu_links.tlb_invlpg(i, laddr);
}

void kv_pc_system_c::Reset(unsigned type) {
  KV_LOG_INFO(&log, "kv_pc_system_c::Reset(%s) called", type == KV_RESET_KIND_HARD ? "HARDWARE" : "SOFTWARE");
  set_enable_a20(1);
  if (kv_cpu_links.reset_cpu)
    for (unsigned i = 0; i < kv_cpu_links.count; i++) kv_cpu_links.reset_cpu(i, type);
  // A soft reset reaches only the CPUs; a hard one resets every device too.
  if (type == KV_RESET_KIND_HARD && kv_machine_links.reset_devices)
    kv_machine_links.reset_devices(KV_RESET_KIND_HARD);
}

void kv_pc_system_c::stop_every_cpu() {
  if (!kv_cpu_links.raise_async_event) return;
  for (unsigned i = 0; i < kv_cpu_links.count; i++) kv_cpu_links.raise_async_event(i);
}

void kv_pc_system_c::request_reset(unsigned type) {
  loop_request |= type == KV_RESET_KIND_HARD ? KV_LOOP_RESET_HARD : KV_LOOP_RESET_SOFT;
  stop_every_cpu();
}

void kv_pc_system_c::request_stop() {
  kill_request = 1;
  if (kv_cpu_links.count && kv_cpu_links.raise_async_event) kv_cpu_links.raise_async_event(0);
}

void kv_pc_system_c::request_host_service() {
  loop_request |= KV_LOOP_HOST_SERVICE;
  stop_every_cpu();
}

unsigned kv_pc_system_c::take_reset_request() {
  const u32 asked = loop_request & (KV_LOOP_RESET_SOFT | KV_LOOP_RESET_HARD);
  loop_request &= ~asked;
  if (asked & KV_LOOP_RESET_HARD) return KV_RESET_KIND_HARD;
  return asked ? unsigned(KV_RESET_KIND_SOFT) : 0;
}

void kv_pc_system_c::system_exit() {
  // Entries 0 and 1 stay; every later registration starts again from entry 2.
  numTimers = 2;
  if (kv_machine_links.shutdown_devices) kv_machine_links.shutdown_devices();
  if (kv_machine_links.front_end_exit) kv_machine_links.front_end_exit();
}

void kv_pc_system_c::declare_pc_system_state() {
  kv_list_c* root = kv_siminterface ? kv_siminterface->state_root() : nullptr;
  if (!root) return;
  kv_list_c* list = new kv_list_c(root, "pc_system", "PC System State");
  list->set_restore_check(this, check_restored_clock);
  new kv_shadow_flag_c(list, "enable_a20", &enable_a20);
  new kv_shadow_num_c(list, "a20_mask", &a20_mask, 16);
  new kv_shadow_num_c(list, "currCountdown", &currCountdown);
  new kv_shadow_num_c(list, "currCountdownPeriod", &currCountdownPeriod);
  new kv_shadow_num_c(list, "ticksTotal", &ticksTotal);
  new kv_shadow_num_c(list, "lastTimeUsec", &lastTimeUsec);
  new kv_shadow_num_c(list, "usecSinceLast", &usecSinceLast);
  new kv_shadow_flag_c(list, "HRQ", &HRQ);
  kv_list_c* timers = new kv_list_c(list, "timer");
  for (unsigned i = 0; i < numTimers && i < KV_PC_TIMER_SLOTS; i++)
    declare_timer_entry_state(timers, i, &timer[i].inUse, &timer[i].period, &timer[i].timeToFire,
                              &timer[i].active, &timer[i].continuous);
}

// A saved countdown of 0, or one longer than its period, and a continuous timer with
// period 0 (due again at the tick it fired) would keep the clock at one tick.
bool kv_pc_system_c::check_restored_clock(void* owner, kv_list_c* list, const kv_restore_plan_c& plan) {
  kv_pc_system_c* sys = static_cast<kv_pc_system_c*>(owner);
  const u64 countdown = u64(restored_number(list, "currCountdown", plan));
  const u64 period = u64(restored_number(list, "currCountdownPeriod", plan));
  if (countdown == 0 || countdown > period) {
    sys->log.log_error("restored pc_system.currCountdown = %" FMT_U64
                       " is no countdown of its period %" FMT_U64,
                       countdown, period);
    return false;
  }
  for (const restored_timer_t& t : restored_active_timers(list, plan))
    if (t.continuous && t.period == 0) {
      sys->log.log_error("restored timer %s is active and continuous with period 0", t.name);
      return false;
    }
  return true;
}

s64 restored_number(kv_list_c* list, const char* name, const kv_restore_plan_c& plan) {
  kv_parameter_c* p = list ? list->child_named(name) : nullptr;
  s64 v = 0;
  if (!p || p->get_type() == KVT_LIST || plan.number(p, &v)) return v;
  return static_cast<kv_number_param_c*>(p)->get_value64();
}

std::vector<restored_timer_t> restored_active_timers(kv_list_c* list, const kv_restore_plan_c& plan) {
  std::vector<restored_timer_t> active;
  kv_parameter_c* table = list ? list->child_named("timer") : nullptr;
  if (!table || table->get_type() != KVT_LIST) return active;
  kv_list_c* timers = static_cast<kv_list_c*>(table);
  for (int i = 0; i < timers->get_size(); i++) {
    kv_parameter_c* child = timers->child_at(i);
    if (child->get_type() != KVT_LIST) continue;
    kv_list_c* entry = static_cast<kv_list_c*>(child);
    if (!restored_number(entry, "inUse", plan) || !restored_number(entry, "active", plan)) continue;
    active.push_back({entry->get_name(), restored_number(entry, "continuous", plan) != 0,
                      u64(restored_number(entry, "period", plan)),
                      u64(restored_number(entry, "timeToFire", plan))});
  }
  return active;
}

void declare_timer_entry_state(kv_list_c* timers, unsigned index, u32* in_use, u64* period, u64* time_to_fire,
                               u32* active, u32* continuous) {
  char name[12];
  snprintf(name, sizeof(name), "%u", index);
  kv_list_c* entry = new kv_list_c(timers, name);
  new kv_shadow_flag_c(entry, "inUse", in_use);
  new kv_shadow_num_c(entry, "period", period);
  new kv_shadow_num_c(entry, "timeToFire", time_to_fire);
  new kv_shadow_flag_c(entry, "active", active);
  new kv_shadow_flag_c(entry, "continuous", continuous);
}

void kv_pc_system_c::benchmark_expired(void* owner) {
  user_quit_requested = 1;
  static_cast<kv_pc_system_c*>(owner)->kill_request = 1;
}

#if KV_DEBUGGER
void kv_pc_system_c::time_breakpoint_hit(void* owner) {
  kv_pc_system_c* sys = static_cast<kv_pc_system_c*>(owner);
  if (kv_cpu_links.count && kv_cpu_links.time_breakpoint_reached) kv_cpu_links.time_breakpoint_reached(0);
  KV_LOG_DEBUG(&sys->log, "Time breakpoint triggered");
  if (kv_timebp_count > 1) {
    u64 now = sys->current_tick();
    u64 next = kv_timebp_ticks[1];
    sys->timer_arm_ticks(kv_timebp_timer, next > now ? next - now : 1, false);
  }
  if (kv_timebp_count > 0) {
    kv_timebp_count--;
    for (int i = 0; i < kv_timebp_count && i + 1 < KV_MAX_TIME_BREAKPOINTS; i++)
      kv_timebp_ticks[i] = kv_timebp_ticks[i + 1];
  }
}
#endif
