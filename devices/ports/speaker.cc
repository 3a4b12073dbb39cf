#include "devices/ports/speaker.h"

#include <atomic>

#include "devices/bus/device_registry.h"
#include "framework/pc_system.h"
#include "framework/plugin.h"
#include "gui/host_gui.h"
#include "host/host_beep.h"

// One host beep at a time, process-wide; a waiting beep polls every 10 milliseconds.
static std::atomic<bool> host_beep_playing{false};

struct host_beep_request_t {
  u32 frequency;
  u32 duration_ms;
};

static void default_host_beep(u32 frequency, u32 duration_ms) { host_beep(frequency, duration_ms); }
void (*kv_speaker_c::play_host_beep)(u32, u32) = default_host_beep;

static void host_beep_thread(void* arg) {
  host_beep_request_t req = *static_cast<host_beep_request_t*>(arg);
  delete static_cast<host_beep_request_t*>(arg);
  bool expected = false;
  while (!host_beep_playing.compare_exchange_weak(expected, true)) {
    expected = false;
    host_sleep_ms(10);
  }
  kv_speaker_c::play_host_beep(req.frequency, req.duration_ms);
  host_beep_playing = false;
}

KV_DEVICE_DECLARE(speaker, kv_speaker_c, speaker, KV_DEVICE_AS_LOADED)

kv_speaker_c::kv_speaker_c() { log.set_log_name_and_tag("speaker", "SPEAK"); }

kv_speaker_c::~kv_speaker_c() { KV_LOG_DEBUG(&log, "Exit"); }

void kv_speaker_c::init() { output_chosen = false; }

void kv_speaker_c::reset(unsigned kind) {
  if (!output_chosen) {
    output_chosen = true;
    if (device_registry.active_soundmod_ctl->stop_beep()) {
      KV_LOG_INFO(&log, "Using lowlevel sound support for output");
      return;
    }
    KV_LOG_INFO(&log, "Using system beep for output");
  }
  stop_beep();
}

void kv_speaker_c::start_beep(float frequency) {
  beep_frequency = frequency;
  if (device_registry.active_soundmod_ctl->start_beep(frequency)) return;
  beep_start_usec = kv_pc_services.time_in_usec();
  if (kv_gui) kv_gui->gui_beep_on(frequency);
}

void kv_speaker_c::stop_beep() {
  if (device_registry.active_soundmod_ctl->stop_beep()) return;
  if (beep_frequency == 0) return;
  u64 elapsed = kv_pc_services.time_in_usec() - beep_start_usec;
  host_beep_request_t* req = new host_beep_request_t{u32(beep_frequency), u32(elapsed / 1000)};
  // The emulation never waits for a host beep.
  if (!host_run_detached(host_beep_thread, req)) delete req;
  if (kv_gui) kv_gui->gui_beep_off();
  beep_frequency = 0;
}
