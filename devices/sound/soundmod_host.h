// The host's sound module, type "default": the cards' wave data played through the
// host's audio output, recording from its input and MIDI sent to its sequencer (all
// through host/host_audio.h). On an output that plays in real time the card can run
// ahead of the host by up to 62 packets of a 64-slot ring; a full ring is reported
// through `wave_out_ready`, which never waits, and the cards hold their DMA while it is
// busy, as a real card's DAC holds it. An output that takes data at its own pace (SDL's
// disk or dummy driver) keeps everything it is given and never holds the card, so that
// a run whose sound goes to a file is the same in every run.
// The host devices are opened when first used, by rate, width and channels; when the
// host has none the module says once what failed and goes on silent.
#pragma once

#include "devices/sound/soundmod.h"

struct host_wave_out_t;
struct host_wave_in_t;
struct host_midi_out_t;

class kv_host_sound_module_c : public kv_sound_module_c {
 public:
  explicit kv_host_sound_module_c(logfunctions* card);
  ~kv_host_sound_module_c() override;

  int module_type() override { return 3; }
  int wave_out_ready() override;
  int midi_out_ready() override { return KV_SOUND_OK; }
  int midi_out_open(const char* device) override;
  int midi_out_send(u32 delta_time, u8 command, int length, const u8* data) override;
  int midi_out_close() override;
  int openwaveoutput(const char* device) override;
  int startwaveplayback(int frequency, int bits, int stereo, int format) override;
  int sendwavepacket(int length, const u8* data) override;
  int stopwaveplayback() override;
  int closewaveoutput() override;
  int wave_in_open(const char* device, sound_record_fn handler) override;
  int wave_in_start(int frequency, int bits, int stereo, int format) override;
  int wave_in_get_packet(int length, u8* buffer) override;
  int wave_in_stop() override;
  int wave_in_close() override;

  static constexpr int kWaveBufferCount = 64;
  static constexpr int kWaveBufferSize = 8256;
  static constexpr int kSysexBufferSize = 256;

  // The ring, modulo 64: slots from `tail_full` up to `head` hold packets, those up to
  // `tail_play` are with the host.
  int head = 0, tail_full = 0, tail_play = 0;
  int wave_ready = 1, format_changed = 0;
  // Tests: count every output as one that plays in real time.
  bool pace_any_output = false;

 private:
  struct wave_format_t {
    int frequency = -1, bits = -1, stereo = -1, format = -1;
    bool same(int f, int b, int s, int c) const {
      return frequency == f && bits == b && stereo == s && format == c;
    }
  };
  int play();
  void take_back();
  bool open_output();
  void close_output();
  void close_input();

  u8* slots;  // 64 slots of kWaveBufferSize bytes
  int slot_length[kWaveBufferCount] = {};
  wave_format_t playback, record;
  host_wave_out_t* wave_out = nullptr;
  // Bytes handed to the host since the output opened, and those of the slots taken
  // back; what the host still holds is the difference less its queue.
  u64 bytes_sent = 0, bytes_taken_back = 0;
  bool wave_out_failed = false;
  // The output plays in real time: slots are free only once it has played them.
  bool output_paces = false;
  host_wave_in_t* wave_in = nullptr;
  bool wave_in_failed = false;
  host_midi_out_t* midi_out = nullptr;
  u8 sysex[kSysexBufferSize + 2];
};
