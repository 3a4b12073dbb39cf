/*
 * Paces recording and the speaker beep with PC-system timers, and hands out the modules that sound
 * cards play through. `wave_in_open` registers the record timer, `wave_in_start` sets its block
 * size and period, and each expiry calls the card's handler if there is one. The control object
 * holds pointers it does not own: the newest module and the one a beep runs on. A module's
 * destructor has `module_gone` clear those that point to it, so neither outlives its object.
 */
#include "devices/sound/soundmod.h"

#include <cstring>

#include "devices/bus/device_registry.h"
#include "devices/sound/soundmod_host.h"
#include "framework/pc_system.h"
#include "framework/plugin.h"

// ---- the dummy module ----

kv_sound_module_c::kv_sound_module_c(logfunctions* card) : device(card), record_timer(KV_NO_TIMER) {}

kv_sound_module_c::~kv_sound_module_c() {
  // The timer was registered with this object as its owner, so it must go first.
  if (record_timer != KV_NO_TIMER) {
    kv_pc_services.timer_disarm(record_timer);
    kv_pc_services.unregisterTimer(record_timer);
  }
  if (soundmod_ctl_model()) soundmod_ctl_model()->module_gone(this);
}

void kv_sound_module_c::record_timer_handler(void* owner) {
  kv_sound_module_c* self = static_cast<kv_sound_module_c*>(owner);
  if (self->record_handler) self->record_handler(self->device, self->record_bytes);
}

int kv_sound_module_c::wave_in_open(const char* device_name, sound_record_fn handler) {
  record_handler = handler;
  // A later open only swaps the handler. If no handler was ever given there is no timer, and
  // `wave_in_start` succeeds without recording.
  if (handler && record_timer == KV_NO_TIMER)
    record_timer = kv_pc_services.timer_register_usec(this, record_timer_handler, 1, true, false, "soundmod");
  return KV_SOUND_OK;
}

int kv_sound_module_c::wave_in_start(int frequency, int bits, int stereo, int format) {
  if (record_timer == KV_NO_TIMER) return KV_SOUND_OK;
  // A rate of 0 would divide by zero below; such a start records nothing.
  if (frequency <= 0) return KV_SOUND_ERR;
  int shift = (bits == 16 ? 1 : 0) + (stereo ? 1 : 0);
  // A tenth of a second, capped at 8192 bytes: 8000 Hz 8-bit mono gives 800, while 22,050 Hz
  // 16-bit stereo gives 8820 and is cut. Rates under 10 Hz give 0, hence the minimum of 1.
  u64 bytes = u64(frequency / 10) << shift;
  if (bytes > 8192) bytes = 8192;
  if (bytes == 0) bytes = 1;
  record_bytes = int(bytes);
  // Derived from the capped size, so the data rate holds: 8192 bytes at 88,200 bytes a second make
  // 92,879 microseconds. The product can pass 32 bits.
  u64 period = bytes * 1000000u / (u64(frequency) << shift);
  kv_pc_services.timer_arm_usec(record_timer, period ? u32(period) : 1, true);
  return KV_SOUND_OK;
}

int kv_sound_module_c::wave_in_get_packet(int length, u8* buffer) {
  if (length > 0 && buffer) memset(buffer, 0, size_t(length));
  return KV_SOUND_OK;
}

int kv_sound_module_c::wave_in_stop() {
  if (record_timer != KV_NO_TIMER) kv_pc_services.timer_disarm(record_timer);
  return KV_SOUND_OK;
}

int kv_sound_module_c::wave_in_close() { return wave_in_stop(); }

// ---- the control object ----

KV_DEVICE_DECLARE(soundmod_ctl, kv_soundmod_c, soundmod_ctl,
                  KV_PLUGIN_CORE | KV_DEVICE_UNLISTED | KV_DEVICE_ONCE)

kv_soundmod_c::kv_soundmod_c() { log.set_log_name_and_tag("sound", "SOUND"); }

kv_soundmod_c::~kv_soundmod_c() {
  if (beep_timer != KV_NO_TIMER) {
    kv_pc_services.timer_disarm(beep_timer);
    kv_pc_services.unregisterTimer(beep_timer);
  }
}

kv_sound_module_c* kv_soundmod_c::init_module(const char* type, logfunctions* device) {
  if (type && !strcmp(type, "dummy")) {
    current_module = new kv_sound_module_c(device);
    return current_module;
  }
  if (type && !strcmp(type, "default")) {
    current_module = new kv_host_sound_module_c(device);
    return current_module;
  }
  // The caller owns what it gets: handing back the module of another card would have
  // it deleted twice.
  KV_LOG_ERROR(&log, "unknown sound module type '%s'", type ? type : "(null)");
  return nullptr;
}

void kv_soundmod_c::module_gone(kv_sound_module_c* module) {
  if (beep_module == module) {
    // Cleared first so that `end_beep` makes no call on a module already being destroyed.
    beep_module = nullptr;
    end_beep();
  }
  if (current_module == module) current_module = nullptr;
}

bool kv_soundmod_c::start_beep(float frequency) {
  if (!current_module) return false;
  KV_LOG_DEBUG(&log, "Beep ON (frequency=%.2f)", double(frequency));
  // A beep already running keeps its tone and its module.
  if (beep_running) return true;
  beep_module = current_module;
  beep_module->startwaveplayback(44100, 8, 0, 0);
  // 1000 Hz gives 22.05, truncated to 22 samples per level.
  beep_half_period = frequency > 0 ? s32(44100.0 / double(frequency) * 0.5) : 0;
  beep_samples = 0;
  beep_level = 0x40;
  if (beep_half_period <= 0) {
    // Above 22,050 Hz no square wave fits: nothing is played.
    beep_module->stopwaveplayback();
    beep_module = nullptr;
    return true;
  }
  beep_running = true;
  if (beep_timer == KV_NO_TIMER)
    beep_timer =
        kv_pc_services.timer_register_usec(this, beep_timer_handler, 100000, true, false, "soundmod.beep");
  send_beep_block();
  kv_pc_services.timer_arm_usec(beep_timer, 100000, true);
  return true;
}

void kv_soundmod_c::send_beep_block() {
  u8 block[kBeepBlock];
  s32 half = beep_half_period;
  for (int i = 0; i < kBeepBlock; i++) {
    block[i] = beep_level;
    // The count runs on across blocks, which keeps the phase: with a half-period of 22 the level
    // flips after samples 22, 44 and so on, wherever a block ends. `half` must be above 0, which
    // `start_beep` ensures before it sends a block.
    if (++beep_samples % u64(half) == 0) beep_level = beep_level ? 0x00 : 0x40;
  }
  beep_module->sendwavepacket(kBeepBlock, block);
}

void kv_soundmod_c::beep_timer_handler(void* owner) {
  kv_soundmod_c* self = static_cast<kv_soundmod_c*>(owner);
  if (self->beep_running && self->beep_module) self->send_beep_block();
}

void kv_soundmod_c::end_beep() {
  if (beep_timer != KV_NO_TIMER) kv_pc_services.timer_disarm(beep_timer);
  if (beep_running && beep_module) beep_module->stopwaveplayback();
  beep_running = false;
  beep_half_period = 0;
  beep_module = nullptr;
}

bool kv_soundmod_c::stop_beep() {
  if (!current_module) return false;
  KV_LOG_DEBUG(&log, "Beep OFF");
  end_beep();
  return true;
}
