// Virtual timers and the slowdown pacer: keeping the emulated machine in step with the
// host's wall clock ("clock_cmos.clock_sync": none 0, realtime 1, slowdown 2, both 3).
//
// The virtual-timer service keeps a second table whose periods are microseconds of
// virtual time. Virtual time normally follows emulated time; in real-time mode it follows
// the host's monotonic clock, bounded by the emulated progress. The whole table is driven
// by one PC-system timer, "Virtual Timer", re-armed for the next virtual event after every
// change. The slowdown pacer is one PC-system timer whose handler sleeps the simulation
// thread whenever emulated time runs more than a second ahead of the host.
#pragma once

#include "framework/logio.h"
#include "framework/pc_system.h"
#include "framework/types.h"

#define KV_MAX_VIRTUAL_TIMERS 32

// A virtual timer's slot: period and due time in virtual microseconds.
typedef pc_timer_t virtual_timer_t;

class kv_list_c;
class kv_restore_plan_c;

class kv_virtual_timer_c {
 public:
  explicit kv_virtual_timer_c(kv_pc_system_c* clock = &kv_pc_services);
  virtual ~kv_virtual_timer_c() {}
  kv_virtual_timer_c(const kv_virtual_timer_c&) = delete;
  kv_virtual_timer_c& operator=(const kv_virtual_timer_c&) = delete;

  // Answers the index, or KV_NO_TIMER when the table is full.
  int vtimer_register(void* owner, kv_timer_callback_t handler, u32 useconds, bool continuous, bool active,
                      const char* identifier);
  void vtimer_arm(int timer_index, u32 useconds, bool continuous);
  void vtimer_disarm(int timer_index);
  u64 virtual_time_now();
  u64 virtual_time_unique();
  u32 remember_realtime_gap();

  // Reads "clock_cmos.clock_sync" and "cpu.ips" and starts with them.
  void start_virtual_timers();
  void start_virtual_timers(int clock_sync, u32 ips);
  void clear_virtual_timers();
  void declare_virtual_timer_state();

  // The handler of "Virtual Timer"; its owner is the service.
  static void sync_with_host_clock(void* owner);
  static void null_timer_handler(void* owner);
  // Refuses a saved timer table that the clock could not go on from.
  static bool check_restored_timers(void* owner, kv_list_c* list, const kv_restore_plan_c& plan);

  logfunctions* kv_assert_module() { return &log; }

  logfunctions log;
  virtual_timer_t timer[KV_MAX_VIRTUAL_TIMERS] = {};
  u32 numTimers = 0;
  u64 current_timers_time = 0;
  u64 timers_next_event_time = 0;
  u64 last_sequential_time = 0;
  u32 in_timer_handler = 0;
  u64 virtual_next_event_time = 0;
  u64 current_virtual_time = 0;
  u64 last_real_time = 0;
  u64 total_real_usec = 0;
  u64 last_realtime_delta = 0;
  u64 realtime_pause_usec = 0;
  u64 last_usec = 0;
  u64 usec_per_second = 1000000;
  u64 stored_delta = 0;
  u64 last_system_usec = 0;
  u64 em_last_realtime = 0;
  u64 total_ticks = 0;
  u64 last_realtime_ticks = 0;
  u64 ticks_per_second = 1000000;
  u64 emulated_ips = 1;
  u32 started = 0;
  u32 clock_timer_id = KV_NO_TIMER;
  u32 realtime_mode = 0;

  // The host clock real-time mode follows; replaceable so that tests can hold it still.
  u64 (*host_clock)();
  // Real-time mode on a PC-system clock that follows the host: its time is the host's.
  bool clock_is_host = false;

 private:
  void sync_now();
  u64 host_usec() const;
  void advance_timers(u64 time_passed);
  void move_virtual_clock(u64 time_passed);
  void rearm_clock_timer();
  void rearm_clock_timer_usec(u32 period);
  // Step shared by registration and arming: the new entry may be the next event.
  void note_new_event(u64 useconds);

  kv_pc_system_c* clock_;
};

class kv_slowdown_pacer_c {
 public:
  explicit kv_slowdown_pacer_c(kv_pc_system_c* clock = &kv_pc_services);
  ~kv_slowdown_pacer_c() {}
  kv_slowdown_pacer_c(const kv_slowdown_pacer_c&) = delete;
  kv_slowdown_pacer_c& operator=(const kv_slowdown_pacer_c&) = delete;

  // Reads "clock_cmos.clock_sync"; the pacer runs only with "slowdown" or "both".
  void start_pacer();
  void start_pacer(int clock_sync);
  void release_pacer_timer();
  void resync_pacer();
  static void pace_host(void* owner);

  logfunctions log;
  s64 host_start_usec = 0;
  u64 emu_start_usec = 0;
  u64 last_pace_usec = 0;
  u32 pacer_timer_id = KV_NO_TIMER;
  float max_multiplier = 1.5f;
  u64 quantum_usec = 1000;

  // Host facilities, replaceable so that tests can pace without sleeping.
  u64 (*host_clock)();
  void (*host_sleep)(u64 usec);

 private:
  u64 host_whole_seconds_usec() const;

  kv_pc_system_c* clock_;
};

extern kv_virtual_timer_c kv_virtual_timers;
extern kv_slowdown_pacer_c kv_slowdown_pacer;
