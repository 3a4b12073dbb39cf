/*
 * Emulates one-shot axis timing without any timer callback. A port write records the time and
 * raises the axis bits; each later read polls the host joystick, compares the elapsed time with
 * the current delays and drops the bits that have expired. Both handlers share `port`,
 * `write_usec` and the two timer flags, and both stop early while the device is disabled.
 */
#include "devices/input/gameport.h"

#include "devices/bus/device_registry.h"
#include "framework/param.h"
#include "framework/pc_system.h"
#include "framework/plugin.h"
#include "framework/siminterface.h"

bool (*kv_gameport_c::poll_joystick)(host_joystick_state_t*) = host_joystick_poll;

KV_DEVICE_DECLARE(gameport, kv_gameport_c, gameport, KV_DEVICE_AS_LOADED)

kv_gameport_c::kv_gameport_c() { log.set_log_name_and_tag("gameport", "GAME"); }

kv_gameport_c::~kv_gameport_c() { KV_LOG_DEBUG(&log, "Exit"); }

void kv_gameport_c::init() {
  // All eight ports behave alike.
  device_registry.add_port_reader_range(this, read_handler, 0x200, 0x207, "Gameport", KV_IO_WIDTH_BYTE);
  device_registry.add_port_writer_range(this, write_handler, 0x200, 0x207, "Gameport", KV_IO_WIDTH_BYTE);
  // This overrides an earlier `set_enabled(false)`, so disabling has to follow init.
  enabled = 1;
  port = 0xF0;
  write_usec = 0;
  timer_x = timer_y = 0;
  host_joystick_state_t state;
  // One poll decides presence; reads do not poll again unless it succeeded.
  joystick_present = poll_joystick(&state) ? 1 : -1;
}

void kv_gameport_c::declare_state() {
  kv_list_c* list = state_list("gameport", "Gameport State");
  if (!list) return;
  KV_STATE_FLAG(list, enabled);
  KV_STATE_NUM(list, port, 16);
  KV_STATE_NUM(list, delay_x);
  KV_STATE_NUM(list, delay_y);
  KV_STATE_FLAG(list, timer_x);
  KV_STATE_FLAG(list, timer_y);
  KV_STATE_NUM(list, write_usec);
}

void kv_gameport_c::set_enabled(bool flag) { enabled = flag; }

void kv_gameport_c::poll() {
  host_joystick_state_t js;
  if (!poll_joystick(&js)) return;  // a failed poll keeps the last buttons and delays
  // Buttons are active low: pressing one clears its bit.
  port = u8(js.button1 ? (port & ~0x10) : (port | 0x10));
  port = u8(js.button2 ? (port & ~0x20) : (port | 0x20));
  // Position 0 gives 25 microseconds, and 65535 or more gives 1092 + 25 = 1117.
  delay_x = u16((js.x > 65535 ? 65535 : js.x) / 60 + 25);
  delay_y = u16((js.y > 65535 ? 65535 : js.y) / 60 + 25);
}

u32 kv_gameport_c::read_handler(void* owner, u32 address, unsigned len) {
  kv_gameport_c* self = static_cast<kv_gameport_c*>(owner);
  if (!self->enabled) {
    KV_LOG_DEBUG(&self->log, "read: gameport disabled");
    return 0xFF;
  }
  if (self->joystick_present != 1) {
    KV_LOG_DEBUG(&self->log, "read: joystick not present");
    // No one-shot expires on this path, so axis bits raised by a write stay at 1.
    return self->port;
  }
  self->poll();
  u64 elapsed = kv_pc_services.time_in_usec() - self->write_usec;
  // Clearing the flag keeps a later, longer delay from mattering until the next write.
  if (self->timer_x && elapsed >= self->delay_x) {
    self->port &= 0xFE;
    self->timer_x = 0;
  }
  if (self->timer_y && elapsed >= self->delay_y) {
    self->port &= 0xFD;
    self->timer_y = 0;
  }
  return self->port;
}

void kv_gameport_c::write_handler(void* owner, u32 address, u32 value, unsigned len) {
  kv_gameport_c* self = static_cast<kv_gameport_c*>(owner);
  if (!self->enabled) {
    KV_LOG_DEBUG(&self->log, "write: gameport disabled");
    return;
  }
  self->write_usec = kv_pc_services.time_in_usec();
  self->timer_x = self->timer_y = 1;
  // Reads clear only bits 0 and 1, so bits 2 and 3 stay set from here on.
  self->port |= 0x0F;
}
