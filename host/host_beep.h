// The host's system beep. This host has no beeper the emulator may drive, so a beep is
// a timed wait of its length: callers that serialise beeps see the same timing.
#pragma once

#include "framework/types.h"

// Plays a tone of `frequency` Hz for `duration_ms` milliseconds; blocks for its length.
// Answers false where the host cannot sound it (here always: the wait still happens).
bool host_beep(u32 frequency, u32 duration_ms);
// Runs `fn(arg)` on a short-lived detached thread; false when none could be started.
bool host_run_detached(void (*fn)(void*), void* arg);
void host_sleep_ms(u32 ms);
