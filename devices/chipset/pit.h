// The board's interval timer: the 8254 chip tied to emulated time.
//
// Ports 0x40-0x43 reach the chip's counters and control word, port 0x61 is system
// control port B (speaker gate and data, refresh toggle, counter 2's output). The
// counters run at 1,193,181 Hz of virtual time. The chip is never clocked from the
// simulation loop: it is advanced by the elapsed virtual time when the guest touches a
// port and when a one-shot virtual timer expires at the chip's next pending change.
// Counter 0's output drives IRQ 0.
#pragma once

#include "devices/bus/device_model.h"
#include "devices/chipset/pit8254.h"
#include "framework/types.h"

// Input clock for time keeping, and the rounder one used for frequencies shown to the
// user and given to the speaker.
#define KV_PIT_CLOCK_HZ 1193181u
#define KV_PIT_DISPLAY_HZ 1193180u

class kv_pit_c : public kv_device_model_c {
 public:
  kv_pit_c();
  ~kv_pit_c() override;

  void init() override;
  void reset(unsigned kind) override;
  void declare_state() override;
#if KV_DEBUGGER
  void show_info(int argc, char* argv[]) override;
#endif

  static u32 read_handler(void* owner, u32 port, unsigned len);
  static void write_handler(void* owner, u32 port, u32 value, unsigned len);
  static void pit_timer_event(void* owner);

  pit82c54 chip;
  u32 speaker_data_on = 0;
  u32 speaker_active = 0;
  u64 last_usec = 0;
  u32 last_next_event_time = 0;
  u64 total_ticks = 0;
  u64 total_usec = 0;
  int timer_id = 10000;

 private:
  u32 read(u32 port);
  void write(u32 port, u32 value);
  void update();
  void catch_up(u64 now);
  void advance_by_usec(u32 elapsed);
  void rearm_timer(bool from_init);
  void log_timer_state(bool from_init);
};

KV_DEVICE_EXTERN(pit, kv_pit_c)
