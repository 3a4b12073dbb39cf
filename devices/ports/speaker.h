// The PC speaker: tones from the interval timer's port 0x61 go to the sound module's
// beep generator, or, without one, to the display front end and the host's system beep,
// which plays each tone after it ended, for as long as it lasted.
#pragma once

#include <cstddef>

#include "devices/bus/iface.h"
#include "framework/types.h"

class kv_speaker_c : public kv_speaker_iface_c {
 public:
  kv_speaker_c();
  ~kv_speaker_c() override;

  void init() override;
  void reset(unsigned kind) override;
  void start_beep(float frequency) override;
  void stop_beep() override;
  void tell_host_output();

  float beep_frequency = 0;  // Hz, 0 when silent
  bool output_chosen = false;
  u64 beep_start_usec = 0;
  bool host_output_told = false;  // the log said that the host has no sound output

  // The host beep of the system-beep fallback, and the opening and closing of its
  // output; tests replace them to observe the beeps.
  static void (*play_host_beep)(u32 frequency, u32 duration_ms);
  static bool (*open_host_beep)(char* why, size_t why_size);
  static void (*close_host_beep)();
};

KV_DEVICE_EXTERN(speaker, kv_speaker_c)
