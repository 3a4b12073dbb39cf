#include "framework/virtual_timer.h"

#include <cstdio>

#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/siminterface.h"
#include "framework/utility.h"
#include "host/host_clock.h"
#include "host/host_signal.h"

kv_virtual_timer_c kv_virtual_timers;
kv_slowdown_pacer_c kv_slowdown_pacer;

// Choices of "clock_cmos.clock_sync".
enum {
  KV_CLOCK_SYNC_NONE = 0,
  KV_CLOCK_SYNC_REALTIME = 1,
  KV_CLOCK_SYNC_SLOWDOWN = 2,
  KV_CLOCK_SYNC_BOTH = 3
};

// The null timer keeps the next virtual event within this distance.
static const u64 kv_max_virtual_period = 0x7FFFFFFF;

static int configured_clock_sync() {
  return int(kv_param_enum(KV_PARAM_CLOCK_CMOS_CLOCK_SYNC, KV_CLOCK_SYNC_NONE));
}

kv_virtual_timer_c::kv_virtual_timer_c(kv_pc_system_c* clock) : host_clock(host_clock_usec), clock_(clock) {
  log.set_log_name_and_tag("virt_timer", "VTIME");
  clear_virtual_timers();
}

void kv_virtual_timer_c::null_timer_handler(void* owner) {}

void kv_virtual_timer_c::clear_virtual_timers() {
  numTimers = 0;
  current_timers_time = 0;
  timers_next_event_time = kv_max_virtual_period;
  last_sequential_time = 0;
  in_timer_handler = 0;
  virtual_next_event_time = kv_max_virtual_period;
  current_virtual_time = 0;
  started = 0;
}

// ---------------------------------------------------------------------------------
// Re-arming "Virtual Timer"

void kv_virtual_timer_c::rearm_clock_timer_usec(u32 period) {
  clock_->timer_disarm(int(clock_timer_id));
  clock_->timer_arm_usec(int(clock_timer_id), period, false);
}

// Converts the distance to the next virtual event into emulated microseconds at the
// measured emulation speed.
void kv_virtual_timer_c::rearm_clock_timer() {
  if (!started) return;
  clock_->timer_disarm(int(clock_timer_id));
  KV_ASSERT(virtual_next_event_time);
  // The product is taken in 128 bits: a wild rate measurement must not wrap it.
  unsigned __int128 product = (unsigned __int128)virtual_next_event_time * usec_per_second;
  u64 period = u64(product / (ticks_per_second ? ticks_per_second : 1));
  if (period > kv_max_virtual_period) period = kv_max_virtual_period;
  if (period == 0) period = 1;
  clock_->timer_arm_usec(int(clock_timer_id), u32(period), false);
}

void kv_virtual_timer_c::note_new_event(u64 useconds) {
  if (useconds < timers_next_event_time) {
    timers_next_event_time = useconds;
    virtual_next_event_time = current_timers_time + useconds - current_virtual_time;
    rearm_clock_timer();
  }
}

// ---------------------------------------------------------------------------------
// The table

int kv_virtual_timer_c::vtimer_register(void* owner, kv_timer_callback_t handler, u32 useconds,
                                        bool continuous, bool active, const char* identifier) {
  KV_ASSERT((!active) || (useconds > 0));
  // A zero period would make the table's next event distance 0 and stall the clock.
  if (useconds == 0) useconds = 1;
  unsigned i = 0;
  while (i < numTimers && timer[i].inUse) i++;
  if (i >= KV_MAX_VIRTUAL_TIMERS) {
    log.log_panic("virtual timer table full: no slot for timer '%s'", identifier ? identifier : "");
    return KV_NO_TIMER;
  }
  if (i == numTimers) {
    numTimers++;
    KV_ASSERT(numTimers < KV_MAX_VIRTUAL_TIMERS);
  }
  timer[i].take(useconds, current_timers_time, active, continuous, handler, owner, identifier);
  note_new_event(useconds);
  return int(i);
}

void kv_virtual_timer_c::vtimer_arm(int timer_index, u32 useconds, bool continuous) {
  KV_ASSERT(timer_index < KV_MAX_VIRTUAL_TIMERS);
  if (unsigned(timer_index) >= KV_MAX_VIRTUAL_TIMERS) return;
  KV_ASSERT(timer[timer_index].inUse);
  KV_ASSERT(useconds > 0);
  if (useconds == 0) useconds = 1;
  virtual_timer_t& t = timer[timer_index];
  t.period = useconds;
  t.timeToFire = current_timers_time + useconds;
  t.active = 1;
  t.continuous = continuous;
  note_new_event(useconds);
}

void kv_virtual_timer_c::vtimer_disarm(int timer_index) {
  KV_ASSERT(timer_index < KV_MAX_VIRTUAL_TIMERS);
  if (unsigned(timer_index) >= KV_MAX_VIRTUAL_TIMERS) return;
  timer[timer_index].active = 0;
}

void kv_virtual_timer_c::advance_timers(u64 time_passed) {
  KV_ASSERT(time_passed <= timers_next_event_time);
  KV_ASSERT(!in_timer_handler);
  timers_next_event_time -= time_passed;
  current_timers_time += time_passed;
  if (time_passed < timers_next_event_time) return;

  // Each due handler runs right after its own entry was re-armed or deactivated.
  in_timer_handler = 1;
  for (unsigned i = 0; i < numTimers && i < KV_MAX_VIRTUAL_TIMERS; i++) {
    virtual_timer_t& t = timer[i];
    if (!t.inUse || !t.active) continue;
    KV_ASSERT(current_timers_time <= timer[i].timeToFire);
    if (t.timeToFire != current_timers_time) continue;
    if (t.continuous)
      t.timeToFire += t.period;
    else
      t.active = 0;
    if (t.handler) t.handler(t.owner);
  }
  in_timer_handler = 0;

  u64 earliest = current_timers_time + kv_max_virtual_period;
  for (unsigned i = 0; i < numTimers && i < KV_MAX_VIRTUAL_TIMERS; i++)
    if (timer[i].inUse && timer[i].active && timer[i].timeToFire < earliest) earliest = timer[i].timeToFire;
  timers_next_event_time = earliest - current_timers_time;
  virtual_next_event_time = timers_next_event_time + current_timers_time - current_virtual_time;
  rearm_clock_timer();
}

void kv_virtual_timer_c::move_virtual_clock(u64 time_passed) {
  KV_ASSERT(time_passed <= virtual_next_event_time);
  current_virtual_time += time_passed;
  virtual_next_event_time -= time_passed;
  if (current_virtual_time > current_timers_time) advance_timers(current_virtual_time - current_timers_time);
}

// ---------------------------------------------------------------------------------
// Following the host

void kv_virtual_timer_c::sync_with_host_clock(void* owner) {
  static_cast<kv_virtual_timer_c*>(owner)->sync_now();
}

void kv_virtual_timer_c::sync_now() {
  if (!realtime_mode || clock_is_host) {
    // Virtual time is the PC system's time, one event at a time. Where that follows the
    // host already, bounding it once more by the guest's progress would only hold it
    // back: a sync that came late let virtual time make up at most a quarter of its lag
    // a period, so on a busy host the interval timer ran slow and the guest's jiffies
    // with it.
    u64 now = clock_->time_in_usec();
    u64 delta = now > current_virtual_time ? now - current_virtual_time : 0;
    if (delta) {
      while (delta > virtual_next_event_time) {
        u64 step = virtual_next_event_time;
        // Only a damaged table has no distance to its next event; the run ends anyway.
        if (KV_UNLIKELY(step == 0) || KV_UNLIKELY(host_termination_pending())) return;
        move_virtual_clock(step);
        delta -= step;
      }
      move_virtual_clock(delta);
    }
    if (!started) return;
    u64 next = virtual_next_event_time;
    u32 period;
    if (next <= 2)
      period = 1;
    else if (next <= 0x80000001ull)
      period = u32(next - 2);
    else
      period = u32(kv_max_virtual_period);
    rearm_clock_timer_usec(period);
    return;
  }

  u64 du = clock_->time_in_usec() - last_usec;
  if (du != 0) {
    u64 dr = host_usec() - last_real_time - realtime_pause_usec;
    u64 real = dr + total_real_usec;
    u64 emulated = du + stored_delta;
    if (dr != 0) {
      last_realtime_delta = dr;
      last_realtime_ticks = total_ticks;
    }
    ticks_per_second = 1000000;
    u64 behind = 0;
    u64 advance = 0;
    if (real >= total_ticks) {
      behind = real - total_ticks;
      // Virtual time may run at most about ips / 1,000,000 times faster than emulated time.
      advance = emulated * 1000000 / (1000000000000ull / emulated_ips + 1);
      if (advance > virtual_next_event_time) advance = virtual_next_event_time;
      if (advance > behind) advance = behind;
    }
    if ((total_ticks - last_realtime_ticks) + behind > u64(1.25 * double(last_realtime_delta)))
      ticks_per_second = 1250000;
    if (advance > 0) {
      last_real_time += dr;
      total_real_usec = real;
      last_system_usec += emulated;
      emulated = 0;
      total_ticks += advance;
    }
    stored_delta = emulated;
    if (dr != 0) {
      u64 em = emulated + last_system_usec;
      u64 rate = (em - em_last_realtime) * 1000000 / dr;
      em_last_realtime = em;
      long double ups = static_cast<long double>(usec_per_second);
      long double r = static_cast<long double>(rate);
      if (rate > usec_per_second)
        usec_per_second = u64(0.8L * ups + static_cast<long double>(1.0 - 0.8) * r);
      else
        usec_per_second = u64(0.5L * ups + 0.5L * r);
    }
    move_virtual_clock(advance);
  }
  last_usec += du;
  rearm_clock_timer();
}

// The host's time, without the time the simulation stood still: a stay in a dialog is
// no time the guest must make up.
static u64 without_holds(u64 host, const kv_pc_system_c* clock) {
  const u64 held = clock->host_held_usec();
  return host > held ? host - held : 0;
}

u64 kv_virtual_timer_c::host_usec() const {
  return clock_is_host ? clock_->time_in_usec() : without_holds(host_clock(), clock_);
}

u64 kv_virtual_timer_c::virtual_time_now() {
  if (!in_timer_handler) sync_now();
  return current_timers_time;
}

u64 kv_virtual_timer_c::virtual_time_unique() {
  KV_ASSERT(timers_next_event_time > 0);
  KV_ASSERT(!in_timer_handler);
  if (current_timers_time <= last_sequential_time && timers_next_event_time > 0 && !in_timer_handler)
    advance_timers(1);
  // Remembered on every answer, so that two calls within one microsecond differ.
  last_sequential_time = current_timers_time;
  return current_timers_time;
}

u32 kv_virtual_timer_c::remember_realtime_gap() {
  if (!realtime_mode) return 0;
  realtime_pause_usec = host_usec() - last_real_time;
  return u32(realtime_pause_usec);
}

// ---------------------------------------------------------------------------------
// Start, shutdown and saved state

void kv_virtual_timer_c::start_virtual_timers() {
  start_virtual_timers(configured_clock_sync(), u32(kv_param_num(KV_PARAM_CPU_IPS, 4000000)));
}

void kv_virtual_timer_c::start_virtual_timers(int clock_sync, u32 ips) {
  realtime_mode = (clock_sync == KV_CLOCK_SYNC_REALTIME || clock_sync == KV_CLOCK_SYNC_BOTH);
  if (realtime_mode) KV_LOG_INFO(&log, "using 'realtime pit' synchronization method");
  // A PC-system clock that follows the host already is the host's clock, and it stands
  // still while the simulation is held (a dialog, the debugger's prompt).
  clock_is_host = realtime_mode && clock_->follows_host();
  emulated_ips = ips ? ips : 1;
  vtimer_register(this, null_timer_handler, u32(kv_max_virtual_period), true, true, "Null Timer");
  int id = clock_->timer_register_usec(this, sync_with_host_clock, u32(virtual_next_event_time), false, true,
                                       "Virtual Timer");
  clock_timer_id = u32(id);
  last_real_time = host_usec();
  total_real_usec = last_realtime_delta = realtime_pause_usec = 0;
  last_usec = stored_delta = last_system_usec = em_last_realtime = 0;
  total_ticks = last_realtime_ticks = 0;
  usec_per_second = ticks_per_second = 1000000;
  started = 1;
}

void kv_virtual_timer_c::declare_virtual_timer_state() {
  kv_list_c* root = kv_siminterface ? kv_siminterface->state_root() : nullptr;
  if (!root) return;
  kv_list_c* list = new kv_list_c(root, "virt_timer", "Virtual Timer State");
  list->set_restore_check(this, check_restored_timers);
  kv_list_c* timers = new kv_list_c(list, "timer");
  for (unsigned i = 0; i < numTimers && i < KV_MAX_VIRTUAL_TIMERS; i++)
    declare_timer_entry_state(timers, i, &timer[i].inUse, &timer[i].period, &timer[i].timeToFire,
                              &timer[i].active, &timer[i].continuous);
  struct {
    const char* name;
    u64* field;
  } values[] = {
      {"current_timers_time", &current_timers_time},
      {"timers_next_event_time", &timers_next_event_time},
      {"last_sequential_time", &last_sequential_time},
      {"virtual_next_event_time", &virtual_next_event_time},
      {"current_virtual_time", &current_virtual_time},
      {"last_real_time", &last_real_time},
      {"total_real_usec", &total_real_usec},
      {"last_realtime_delta", &last_realtime_delta},
      {"last_usec", &last_usec},
      {"usec_per_second", &usec_per_second},
      {"stored_delta", &stored_delta},
      {"last_system_usec", &last_system_usec},
      {"em_last_realtime", &em_last_realtime},
      {"total_ticks", &total_ticks},
      {"last_realtime_ticks", &last_realtime_ticks},
      {"ticks_per_second", &ticks_per_second},
  };
  for (auto& v : values) new kv_shadow_num_c(list, v.name, v.field);
}

// A saved table that the clock could not go on from is refused before anything is
// stored. The clock steps from event to event: a distance of 0 to the next one, a virtual
// clock ahead of the table's, distances that disagree, or an active timer due before
// the table's next event (which it would step over) would hold it where it is for ever,
// or lose the timer. A continuous timer with period 0 is due again the moment it fired.
bool kv_virtual_timer_c::check_restored_timers(void* owner, kv_list_c* list, const kv_restore_plan_c& plan) {
  kv_virtual_timer_c* vt = static_cast<kv_virtual_timer_c*>(owner);
  auto value = [&](const char* name) { return u64(restored_number(list, name, plan)); };
  const u64 timers_time = value("current_timers_time"), timers_next = value("timers_next_event_time");
  const u64 virtual_time = value("current_virtual_time"), virtual_next = value("virtual_next_event_time");
  auto refuse = [&](const char* field, u64 v, const char* why) {
    vt->log.log_error("restored virt_timer.%s = %" FMT_U64 " %s", field, v, why);
    return false;
  };
  if (timers_next == 0 || timers_next > kv_max_virtual_period)
    return refuse("timers_next_event_time", timers_next, "is no distance to a next event");
  if (virtual_next == 0)
    return refuse("virtual_next_event_time", virtual_next, "is no distance to a next event");
  if (virtual_time > timers_time)
    return refuse("current_timers_time", timers_time, "lies behind current_virtual_time");
  if (virtual_time + virtual_next != timers_time + timers_next)
    return refuse("virtual_next_event_time", virtual_next, "does not reach the table's next event");
  for (const restored_timer_t& t : restored_active_timers(list, plan)) {
    if (t.continuous && t.period == 0) {
      vt->log.log_error("restored virtual timer %s is active and continuous with period 0", t.name);
      return false;
    }
    if (t.time_to_fire < timers_time + timers_next) {
      vt->log.log_error("restored virtual timer %s is due at %" FMT_U64
                        ", before the table's next event at %" FMT_U64,
                        t.name, t.time_to_fire, timers_time + timers_next);
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------
// Slowdown pacer

kv_slowdown_pacer_c::kv_slowdown_pacer_c(kv_pc_system_c* clock)
    : host_clock(host_clock_usec), host_sleep(host_sleep_usec), clock_(clock) {
  log.set_log_name_and_tag("slowdown_timer", "STIME");
}

// The pacer compares whole host seconds, so it reacts only to a lead of a second or more.
// The time the simulation stood still is left out: the guest, which stood still with
// it, is not behind the host by that time and must not run on unpaced to make it up.
u64 kv_slowdown_pacer_c::host_whole_seconds_usec() const {
  return without_holds(host_clock(), clock_) / 1000000 * 1000000;
}

void kv_slowdown_pacer_c::start_pacer() { start_pacer(configured_clock_sync()); }

void kv_slowdown_pacer_c::start_pacer(int clock_sync) {
  if (clock_sync != KV_CLOCK_SYNC_SLOWDOWN && clock_sync != KV_CLOCK_SYNC_BOTH) return;
  KV_LOG_INFO(&log, "using 'slowdown' timer synchronization method");
  max_multiplier = 1.5f;
  quantum_usec = 1000;
  host_start_usec = s64(host_whole_seconds_usec());
  emu_start_usec = clock_->time_in_usec();
  last_pace_usec = 0;
  if (pacer_timer_id == KV_NO_TIMER)
    pacer_timer_id = u32(clock_->timer_register_usec(this, pace_host, 100, true, true, "slowdown_timer"));
  clock_->timer_disarm(int(pacer_timer_id));
  clock_->timer_arm_usec(int(pacer_timer_id), u32(quantum_usec), false);
}

void kv_slowdown_pacer_c::pace_host(void* owner) {
  kv_slowdown_pacer_c* p = static_cast<kv_slowdown_pacer_c*>(owner);
  u64 emulated = p->clock_->time_in_usec() - p->emu_start_usec;
  u64 wanted = p->last_pace_usec + p->quantum_usec;
  u64 host = p->host_whole_seconds_usec() - u64(p->host_start_usec);
  u64 now = host > wanted ? host : wanted;
  p->clock_->timer_disarm(int(p->pacer_timer_id));
  // Behind the host: give the emulation longer quanta to catch up.
  u64 period = emulated < host ? u64(double(p->quantum_usec) * double(p->max_multiplier)) : p->quantum_usec;
  p->clock_->timer_arm_usec(int(p->pacer_timer_id), u32(period), false);
  if (wanted > host + 1000000) p->host_sleep(p->quantum_usec);
  p->last_pace_usec = now;
}

void kv_slowdown_pacer_c::release_pacer_timer() { pacer_timer_id = KV_NO_TIMER; }

void kv_slowdown_pacer_c::resync_pacer() { emu_start_usec = clock_->time_in_usec(); }
