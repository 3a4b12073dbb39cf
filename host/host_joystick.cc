/*
 * Adds up the joystick driver's change events into a state kept between polls; the device is
 * opened at the first poll, and a failed open or a read error is final for the process.
 */
#include "host/host_joystick.h"

#include <fcntl.h>
#include <linux/joystick.h>
#include <unistd.h>

#include <cerrno>

namespace {
int js_fd = -2;  // -2 not tried yet, -1 none
host_joystick_state_t js_state = {32767, 32767, false, false};

// Shifts the signed range up: -32768 gives 0, 0 gives 32768, 32767 gives 65535.
u32 axis_position(s16 value) { return u32(s32(value) + 32768) > 65535 ? 65535 : u32(s32(value) + 32768); }
}  // namespace

bool host_joystick_poll(host_joystick_state_t* state) {
  if (js_fd == -2) js_fd = open("/dev/input/js0", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (js_fd < 0) return false;
  js_event ev;
  ssize_t n;
  // The driver reports changes as events; the position is what they add up to.
  while ((n = read(js_fd, &ev, sizeof(ev))) == sizeof(ev)) {
    // The driver marks the starting values it reports after opening with JS_EVENT_INIT; they are
    // applied like changes.
    unsigned type = ev.type & ~JS_EVENT_INIT;
    if (type == JS_EVENT_AXIS) {
      if (ev.number == 0) js_state.x = axis_position(ev.value);
      if (ev.number == 1) js_state.y = axis_position(ev.value);
    } else if (type == JS_EVENT_BUTTON) {
      if (ev.number == 0) js_state.button1 = ev.value != 0;
      if (ev.number == 1) js_state.button2 = ev.value != 0;
    }
  }
  if (n < 0 && errno != EAGAIN && errno != EINTR) {
    close(js_fd);
    js_fd = -1;
    return false;
  }
  *state = js_state;
  return true;
}
