/*
 * Plays the cards' wave packets on the host through a ring of slots, and wraps its recording and
 * MIDI devices. `sendwavepacket` copies a packet into the slot at `head`, `play` opens the output
 * if needed and queues everything up to `head`, and `take_back` moves `tail_full` over the slots
 * the host has finished with and sets `wave_ready` again. Around the ring the indices thus keep
 * the order `tail_full`, `tail_play`, `head`. A format change is only noted by
 * `startwaveplayback`; the next `play` acts on it. Recording takes its timer from the base class
 * and adds the host's data.
 */
#include "devices/sound/soundmod_host.h"

#include <cstring>

#include "framework/pc_system.h"
#include "host/host_audio.h"
#include "host/host_clock.h"

namespace {

int ring_next(int i) { return (i + 1) % kv_host_sound_module_c::kWaveBufferCount; }

// The rate a host that refused one is asked for next.
int fallback_frequency(int frequency) {
  // For example, 12,000 Hz falls back to 11,025, 16,000 to 22,050 and 48,000 to 44,100.
  if (frequency <= 15599) return 11025;
  if (frequency <= 31199) return 22050;
  return 44100;
}

}  // namespace

kv_host_sound_module_c::kv_host_sound_module_c(logfunctions* card)
    : kv_sound_module_c(card), slots(new u8[size_t(kWaveBufferCount) * kWaveBufferSize]) {
  KV_LOG_INFO(device, "Sound output module 'host' initialized");
}

kv_host_sound_module_c::~kv_host_sound_module_c() {
  close_output();
  close_input();
  if (midi_out) host_midi_out_close(midi_out);
  delete[] slots;
}

// ---- wave output ----

int kv_host_sound_module_c::openwaveoutput(const char* name) {
  KV_LOG_DEBUG(device, "openwaveoutput(%s)", name ? name : "");
  head = tail_full = tail_play = 0;
  format_changed = 0;
  return KV_SOUND_OK;
}

int kv_host_sound_module_c::startwaveplayback(int frequency, int bits, int stereo, int format) {
  KV_LOG_DEBUG(device, "startwaveplayback(%d, %d, %d, %x)", frequency, bits, stereo, format);
  if (!playback.same(frequency, bits, stereo, format)) {
    playback = {frequency, bits, stereo, format};
    format_changed = 1;
  }
  return KV_SOUND_OK;
}

int kv_host_sound_module_c::sendwavepacket(int length, const u8* data) {
  KV_LOG_DEBUG(device, "sendwavepacket(%d, %p)", length, static_cast<const void*>(data));
  if (length < 0) length = 0;
  if (length > kWaveBufferSize) {
    KV_LOG_ERROR(device, "wave packet of %d bytes cut to %d", length, kWaveBufferSize);
    length = kWaveBufferSize;
  }
  if (length && data) memcpy(slots + size_t(head) * kWaveBufferSize, data, size_t(length));
  slot_length[head] = length;
  int next = ring_next(head);
  // At most 62 slots are held. With `tail_full` at 0 and `head` at 61 the packet is taken, `head`
  // becomes 62 and the test below reports a stall; one more packet then finds slot 0 two steps
  // ahead and is refused. `head` stays put in that case, so the next packet overwrites the refused
  // bytes.
  if (ring_next(next) == tail_full) {
    KV_LOG_ERROR(device, "Output buffer overflow! Not played. Iswaveready was %d", wave_ready);
    wave_ready = 0;
    return KV_SOUND_ERR;
  }
  head = next;
  if (tail_full == ring_next(ring_next(head))) {
    KV_LOG_DEBUG(device, "Buffer status: Head %d, TailFull %d, TailPlay %d. Stall.", head, tail_full,
                 tail_play);
    wave_ready = 0;
  }
  play();
  return KV_SOUND_OK;
}

void kv_host_sound_module_c::take_back() {
  // The host plays its queue in order: every slot whose bytes have all left the queue
  // is done.
  u64 played = wave_out && output_paces ? bytes_sent - host_wave_out_queued(wave_out) : bytes_sent;
  // Bytes are compared, not packets: with three slots of 1000 bytes sent and 1500 still queued,
  // 1500 are played, so one slot is freed and the next waits for its other 500. Without pacing,
  // all that was sent counts as played. Stopping at `tail_play` protects packets not yet handed
  // over.
  while (tail_full != tail_play && played - bytes_taken_back >= u64(slot_length[tail_full])) {
    KV_LOG_DEBUG(device, "Buffer %d done.", tail_full);
    bytes_taken_back += u64(slot_length[tail_full]);
    tail_full = ring_next(tail_full);
  }
  if (tail_full != ring_next(ring_next(head))) {
    KV_LOG_DEBUG(device, "Buffer status: Head %d, TailFull %d, TailPlay %d. Ready.", head, tail_full,
                 tail_play);
    wave_ready = 1;
  }
}

bool kv_host_sound_module_c::open_output() {
  char why[256] = "";
  int frequency = playback.frequency, bits = playback.bits == 16 ? 16 : 8;
  int channels = playback.stereo ? 2 : 1;
  wave_out = host_wave_out_open(frequency, bits, channels, why, sizeof why);
  if (!wave_out) {
    int second = fallback_frequency(frequency);
    KV_LOG_DEBUG(device, "Couldn't open wave device (%s), trying frequency %d", why, second);
    wave_out = host_wave_out_open(second, bits, channels, why, sizeof why);
  }
  if (!wave_out) {
    KV_LOG_DEBUG(device, "Couldn't open wave device again (%s), trying 11KHz, mono, 8bit", why);
    wave_out = host_wave_out_open(11025, 8, 1, why, sizeof why);
  }
  if (!wave_out) {
    // Said once: the guest goes on and its sound is dropped from now on.
    KV_LOG_ERROR(device, "no sound output: %s; wave output goes on silent", why);
    wave_out_failed = true;
    return false;
  }
  bytes_sent = bytes_taken_back = 0;
  format_changed = 0;
  output_paces = pace_any_output || host_wave_out_realtime(wave_out);
  return true;
}

void kv_host_sound_module_c::close_output() {
  if (!wave_out) return;
  host_wave_out_close(wave_out);
  wave_out = nullptr;
  // The slots the old output held are given up, while those from `tail_play` to `head` wait for
  // the next output.
  tail_full = tail_play;
  bytes_sent = bytes_taken_back = 0;
}

int kv_host_sound_module_c::play() {
  // Closing leaves the pending packets in the ring, and the open below uses the new format for
  // them.
  if (format_changed && wave_out) close_output();
  take_back();
  if (tail_play == head) return KV_SOUND_OK;
  if (wave_out_failed) {
    // Dropping the pending packets and reporting ready keeps the card going without an output.
    tail_full = tail_play = head;
    wave_ready = 1;
    return KV_SOUND_ERR;
  }
  if (!wave_out && !open_output()) {
    tail_full = tail_play = head;
    wave_ready = 1;
    return KV_SOUND_ERR;
  }
  while (tail_play != head) {
    KV_LOG_DEBUG(device, "Playing buffer %d", tail_play);
    if (!host_wave_out_queue(wave_out, slots + size_t(tail_play) * kWaveBufferSize,
                             u32(slot_length[tail_play])))
      KV_LOG_ERROR(device, "the host refused %d bytes of sound", slot_length[tail_play]);
    // Counted even when refused, since `take_back` would otherwise wait for bytes that never play.
    bytes_sent += u64(slot_length[tail_play]);
    tail_play = ring_next(tail_play);
  }
  return KV_SOUND_OK;
}

int kv_host_sound_module_c::wave_out_ready() {
  if (wave_ready) return KV_SOUND_OK;
  take_back();
  // An output that plays in real time frees a slot within a packet's time: the wait is
  // here, so that the guest's clock waits with the card's DMA. A card that only skipped
  // its ticks would leave the guest's time running on, and its driver would give the
  // card up as dead. Given up when the output has stopped taking sound.
  if (!wave_ready && wave_out && output_paces) {
    u32 queued = host_wave_out_queued(wave_out), still_ms = 0;
    // `still_ms` counts the sleeps in a row during which the queue did not shrink, and progress
    // resets it. A slow output can therefore hold the caller for longer than 250 sleeps in all, a
    // stuck one only for about that many.
    while (!wave_ready && still_ms < 250) {
      host_sleep_usec(1000);
      take_back();
      u32 now = host_wave_out_queued(wave_out);
      still_ms = now < queued ? 0 : still_ms + 1;
      queued = now;
    }
  }
  return wave_ready ? KV_SOUND_OK : KV_SOUND_ERR;
}

int kv_host_sound_module_c::stopwaveplayback() {
  KV_LOG_DEBUG(device, "stopwaveplayback()");
  return KV_SOUND_OK;
}

int kv_host_sound_module_c::closewaveoutput() {
  KV_LOG_DEBUG(device, "closewaveoutput");
  if (!wave_out) return KV_SOUND_OK;
  // What the card played last still sounds: wait for the host to play it, unless the
  // host has stopped taking it.
  host_wave_out_drain(wave_out, 2000);
  close_output();
  head = tail_full = tail_play = 0;
  // The next packet opens a new output with the format still stored in `playback`, so no change
  // needs to stay noted.
  format_changed = 0;
  return KV_SOUND_OK;
}

// ---- wave input ----

int kv_host_sound_module_c::wave_in_open(const char* name, sound_record_fn handler) {
  return kv_sound_module_c::wave_in_open(name, handler);
}

void kv_host_sound_module_c::close_input() {
  if (wave_in) host_wave_in_close(wave_in);
  wave_in = nullptr;
}

int kv_host_sound_module_c::wave_in_start(int frequency, int bits, int stereo, int format) {
  int result = kv_sound_module_c::wave_in_start(frequency, bits, stereo, format);
  if (result != KV_SOUND_OK) return result;
  // An input open in this format is reused, as `wave_in_stop` leaves it open.
  if (record.same(frequency, bits, stereo, format) && (wave_in || wave_in_failed)) return KV_SOUND_OK;
  // Stored even when no input can be opened, because `wave_in_get_packet` chooses its silence by
  // these bits.
  record = {frequency, bits, stereo, format};
  close_input();
  if (wave_in_failed) return KV_SOUND_OK;
  char why[256] = "";
  wave_in = host_wave_in_open(frequency, bits == 16 ? 16 : 8, stereo ? 2 : 1, why, sizeof why);
  if (!wave_in) {
    KV_LOG_ERROR(device, "no sound input: %s; recording goes on with silence", why);
    wave_in_failed = true;
  }
  return KV_SOUND_OK;
}

int kv_host_sound_module_c::wave_in_get_packet(int length, u8* buffer) {
  if (length <= 0 || !buffer) return KV_SOUND_OK;
  u32 got = wave_in ? host_wave_in_read(wave_in, buffer, u32(length)) : 0;
  // The host is behind: the rest is silence, in the recorded encoding.
  u8 silence = record.bits == 16 ? 0x00 : 0x80;
  // With 800 bytes wanted and 300 read, 500 are filled; without an input the whole buffer is.
  if (got < u32(length)) memset(buffer + got, silence, size_t(u32(length) - got));
  return KV_SOUND_OK;
}

int kv_host_sound_module_c::wave_in_stop() { return kv_sound_module_c::wave_in_stop(); }

int kv_host_sound_module_c::wave_in_close() {
  wave_in_stop();
  close_input();
  return KV_SOUND_OK;
}

// ---- MIDI ----

int kv_host_sound_module_c::midi_out_open(const char* name) {
  if (midi_out) return KV_SOUND_OK;
  char why[256] = "";
  midi_out = host_midi_out_open(name, why, sizeof why);
  if (!midi_out) {
    KV_LOG_ERROR(device, "no MIDI output: %s; MIDI goes on silent", why);
    return KV_SOUND_ERR;
  }
  KV_LOG_DEBUG(device, "MIDI output open");
  return KV_SOUND_OK;
}

int kv_host_sound_module_c::midi_out_send(u32 delta_time, u8 command, int length, const u8* data) {
  if (!midi_out) return KV_SOUND_ERR;
  if (length < 0) length = 0;
  if (command == 0xF0 || command == 0xF7 || length > 3) {
    KV_LOG_DEBUG(device, "SYSEX started, length %d", length);
    // The host wants the whole message, framed by 0xF0 and 0xF7.
    int n = 0;
    sysex[n++] = 0xF0;
    // The bound keeps room for the closing byte: the body ends at index 256 at the latest, and
    // 0xF7 then takes index 257, the last of the 258. A longer body is cut to 256 bytes. Framing
    // bytes within the data are skipped so that they are not sent twice.
    for (int i = 0; i < length && n < kSysexBufferSize + 1; i++)
      if (data[i] != 0xF0 && data[i] != 0xF7) sysex[n++] = data[i];
    sysex[n++] = 0xF7;
    if (!host_midi_out_sysex(midi_out, sysex, n)) {
      KV_LOG_ERROR(device, "the host refused a system-exclusive message of %d bytes", n);
      return KV_SOUND_ERR;
    }
    return KV_SOUND_OK;
  }
  u8 message[3] = {command, 0, 0};
  for (int i = 0; i < length && i < 2; i++) message[1 + i] = data[i];
  // The command byte counts too: length 2 sends three bytes, length 0 just the command. For 0x90,
  // 0x3C, 0x40 the line below logs 403c90.
  bool ok = host_midi_out_short(midi_out, message, 1 + (length < 2 ? length : 2));
  KV_LOG_DEBUG(device, "midiOutShortMsg(%x) = %d",
               u32(command) | u32(message[1]) << 8 | u32(message[2]) << 16, ok ? 0 : 1);
  return ok ? KV_SOUND_OK : KV_SOUND_ERR;
}

int kv_host_sound_module_c::midi_out_close() {
  if (!midi_out) return KV_SOUND_ERR;
  host_midi_out_close(midi_out);
  // Null makes later sends fail and keeps the destructor from closing the device again.
  midi_out = nullptr;
  return KV_SOUND_OK;
}
