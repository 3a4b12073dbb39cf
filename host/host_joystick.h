// The host's first joystick, read as a position poll: two axes in 0..65535 (32767 is
// the centre) and the first two buttons.
#pragma once

#include "framework/types.h"

struct host_joystick_state_t {
  u32 x, y;  // 0..65535
  bool button1, button2;
};

// Answers false when there is no first joystick (or it stopped answering); the state is
// then left as it was. Never blocks.
bool host_joystick_poll(host_joystick_state_t* state);
