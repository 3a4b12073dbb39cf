#include "devices/ports/speaker.h"

#include <atomic>
#include <cstring>

#include "devices/bus/device_registry.h"
#include "framework/pc_system.h"
#include "framework/plugin.h"
#include "gui/host_gui.h"
#include "host/host_beep.h"

// One host beep at a time, process-wide; a waiting beep polls every 10 milliseconds.
static std::atomic<bool> host_beep_playing{false};
// Beeps started and not yet played to their end. A guest that gates the speaker faster
// than the host can play its tones loses the tones past this many, instead of piling up
// threads without end.
static std::atomic<int> host_beeps_pending{0};
constexpr int kMostPendingBeeps = 8;
constexpr int kBeepsAtExitMs = 5000;

struct host_beep_request_t {
  u32 frequency;
  u32 duration_ms;
};

static void default_host_beep(u32 frequency, u32 duration_ms) { host_beep(frequency, duration_ms); }
void (*kv_speaker_c::play_host_beep)(u32, u32) = default_host_beep;
bool (*kv_speaker_c::open_host_beep)(char*, size_t) = host_beep_open;
void (*kv_speaker_c::close_host_beep)() = host_beep_close;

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
  host_beeps_pending--;
}

// The host's output is opened at the first tone, on a thread of its own: a sound server
// may take a good part of a second to answer, and on a clock that follows the host the
// guest would see the simulation thread's wait as a jump of its time. The simulation
// thread tells what was found.
enum { HOST_OUTPUT_UNKNOWN, HOST_OUTPUT_OPENING, HOST_OUTPUT_THERE, HOST_OUTPUT_MISSING };
static std::atomic<int> host_output{HOST_OUTPUT_UNKNOWN};
static char host_output_why[256];

static void open_host_output(void*) {
  char why[sizeof host_output_why] = "";
  const bool there = kv_speaker_c::open_host_beep(why, sizeof why);
  memcpy(host_output_why, why, sizeof why);
  host_output = there ? HOST_OUTPUT_THERE : HOST_OUTPUT_MISSING;
}

KV_DEVICE_DECLARE(speaker, kv_speaker_c, speaker, KV_DEVICE_AS_LOADED)

kv_speaker_c::kv_speaker_c() { log.set_log_name_and_tag("speaker", "SPEAK"); }

// A tone that the guest ended just before the machine stops is still heard: the beeps
// that wait or play are given a few seconds to end (silent ones are not waited for).
kv_speaker_c::~kv_speaker_c() {
  for (int waited = 0;
       host_output != HOST_OUTPUT_MISSING && host_beeps_pending > 0 && waited < kBeepsAtExitMs; waited += 10)
    host_sleep_ms(10);
  if (host_output == HOST_OUTPUT_THERE) close_host_beep();
  tell_host_output();
  KV_LOG_DEBUG(&log, "Exit");
}

void kv_speaker_c::init() {
  output_chosen = false;
  host_output_told = false;
}

void kv_speaker_c::tell_host_output() {
  if (host_output_told || host_output != HOST_OUTPUT_MISSING) return;
  host_output_told = true;
  KV_LOG_INFO(&log, "no host sound output, the beep is silent: %s", host_output_why);
}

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
  int unknown = HOST_OUTPUT_UNKNOWN;
  if (host_output.compare_exchange_strong(unknown, HOST_OUTPUT_OPENING) &&
      !host_run_detached(open_host_output, nullptr))
    open_host_output(nullptr);
  tell_host_output();
  beep_start_usec = kv_pc_services.time_in_usec();
  if (kv_gui) kv_gui->gui_beep_on(frequency);
}

void kv_speaker_c::stop_beep() {
  if (device_registry.active_soundmod_ctl->stop_beep()) return;
  tell_host_output();
  if (beep_frequency == 0) return;
  u64 elapsed = kv_pc_services.time_in_usec() - beep_start_usec;
  // The emulation never waits for a host beep.
  if (host_beeps_pending < kMostPendingBeeps) {
    host_beeps_pending++;
    host_beep_request_t* req = new host_beep_request_t{u32(beep_frequency), u32(elapsed / 1000)};
    if (!host_run_detached(host_beep_thread, req)) {
      delete req;
      host_beeps_pending--;
    }
  }
  if (kv_gui) kv_gui->gui_beep_off();
  beep_frequency = 0;
}
