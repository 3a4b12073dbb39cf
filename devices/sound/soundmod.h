// The sound-module layer. Sound cards never touch the host's audio themselves: they
// play wave data, send MIDI and record through a `kv_sound_module_c` that the control
// object `kv_soundmod_c` makes on request. The base class is a complete module, the
// "dummy": it accepts everything, plays nothing and records silence paced by a
// PC-system timer. The control object also plays the PC speaker's beep as a square
// wave through the newest module, block by block from a PC-system timer, so that it
// runs on the simulation thread like every other caller of the module.
#pragma once

#include "devices/bus/iface.h"
#include "framework/logio.h"
#include "framework/types.h"

#define KV_SOUND_OK 0
#define KV_SOUND_ERR 1

// The card's answer to a record-timer expiry: it takes `length` bytes with
// `wave_in_get_packet`.
typedef u32 (*sound_record_fn)(logfunctions* device, s32 length);

class kv_sound_module_c {
 public:
  explicit kv_sound_module_c(logfunctions* card);
  virtual ~kv_sound_module_c();
  kv_sound_module_c(const kv_sound_module_c&) = delete;
  kv_sound_module_c& operator=(const kv_sound_module_c&) = delete;

  // 0 for the dummy; a module that plays in real time answers 3.
  virtual int module_type() { return 0; }
  virtual int wave_out_ready() { return KV_SOUND_OK; }
  virtual int midi_out_ready() { return KV_SOUND_OK; }
  virtual int midi_out_open(const char* device) { return KV_SOUND_OK; }
  virtual int midi_out_send(u32 delta_time, u8 command, int length, const u8* data) { return KV_SOUND_OK; }
  virtual int midi_out_close() { return KV_SOUND_OK; }
  virtual int openwaveoutput(const char* device) { return KV_SOUND_OK; }
  // `format` is the card's code for the sample encoding.
  virtual int startwaveplayback(int frequency, int bits, int stereo, int format) { return KV_SOUND_OK; }
  virtual int sendwavepacket(int length, const u8* data) { return KV_SOUND_OK; }
  virtual int stopwaveplayback() { return KV_SOUND_OK; }
  virtual int closewaveoutput() { return KV_SOUND_OK; }
  virtual int wave_in_open(const char* device, sound_record_fn handler);
  virtual int wave_in_start(int frequency, int bits, int stereo, int format);
  virtual int wave_in_get_packet(int length, u8* buffer);
  virtual int wave_in_stop();
  virtual int wave_in_close();

  logfunctions own_log;
  logfunctions* device;
  int record_timer;
  int record_bytes = 0;
  sound_record_fn record_handler = nullptr;

 private:
  static void record_timer_handler(void* owner);
};

class kv_soundmod_c : public kv_soundmod_ctl_iface_c {
 public:
  kv_soundmod_c();
  ~kv_soundmod_c() override;

  // "dummy" builds the silent module, "default" the host's; an unknown type
  // answers null with an error on the "SOUND" log.
  kv_sound_module_c* init_module(const char* type, logfunctions* device) override;
  bool start_beep(float frequency) override;
  bool stop_beep() override;
  // A card deletes its module: the control object forgets it and ends a beep on it.
  void module_gone(kv_sound_module_c* module);

  kv_sound_module_c* current_module = nullptr;

  // The beep: unsigned 8-bit mono at 44,100 Hz between the levels 0x40 and 0, each
  // lasting the half-period, continuous across the 4,410-byte blocks (a tenth of a
  // second each).
  static constexpr int kBeepBlock = 4410;
  bool beep_running = false;
  s32 beep_half_period = 0;  // samples
  u64 beep_samples = 0;      // written since the beep started
  u8 beep_level = 0x40;
  kv_sound_module_c* beep_module = nullptr;
  int beep_timer = 10000;  // KV_NO_TIMER

 private:
  void send_beep_block();
  void end_beep();
  static void beep_timer_handler(void* owner);
};

KV_DEVICE_EXTERN(soundmod_ctl, kv_soundmod_c)
