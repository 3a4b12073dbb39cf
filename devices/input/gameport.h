// The PC game port at 0x200-0x207 with one joystick: two axes timed by one-shots after a
// write, and two buttons, from the host's first joystick.
#pragma once

#include "devices/bus/iface.h"
#include "framework/types.h"
#include "host/host_joystick.h"

class kv_gameport_c : public kv_gameport_iface_c {
 public:
  kv_gameport_c();
  ~kv_gameport_c() override;

  void init() override;
  void reset(unsigned kind) override {}
  void declare_state() override;
  void set_enabled(bool enabled) override;

  static u32 read_handler(void* owner, u32 port, unsigned len);
  static void write_handler(void* owner, u32 port, u32 value, unsigned len);

  u32 enabled = 0;
  int joystick_present = -1;
  u8 port = 0xF0;                // bits 0-3 axis one-shots (1 = timing), bits 4-7 buttons (0 = pressed)
  u16 delay_x = 0, delay_y = 0;  // one-shot lengths, microseconds
  u32 timer_x = 0, timer_y = 0;
  u64 write_usec = 0;

  // The host joystick; tests replace it.
  static bool (*poll_joystick)(host_joystick_state_t* state);

 private:
  void poll();
};

KV_DEVICE_EXTERN(gameport, kv_gameport_c)
