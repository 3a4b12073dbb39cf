// The host's system beep: a square wave of the tone's frequency and length through the
// host's sound output (SDL's audio, the output the sound cards play through). Where the
// host has no output device the beep is a timed wait of its length, so that callers
// that serialise beeps see the same timing.
#pragma once

#include <cstddef>

#include "framework/types.h"

// Opens the beep's sound output, once for the process; false, with the reason in `why`,
// where there is none. Later calls answer the same at once, until `host_beep_close`.
bool host_beep_open(char* why, size_t why_size);
// Closes the output once the sound it was given has been heard (a sound server may hold
// some of it still); a beep still playing keeps it open. A later beep opens it again.
void host_beep_close();
// Plays a tone of `frequency` Hz for `duration_ms` milliseconds; blocks for its length.
// Answers false where the host cannot sound it (the wait still happens).
bool host_beep(u32 frequency, u32 duration_ms);
// Runs `fn(arg)` on a short-lived detached thread; false when none could be started.
bool host_run_detached(void (*fn)(void*), void* arg);
void host_sleep_ms(u32 ms);
