#include "host/host_audio.h"

#include <SDL.h>
#include <alsa/asoundlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

void set_reason(char* why, size_t why_size, const char* what, const char* detail) {
  if (why && why_size)
    snprintf(why, why_size, "%s: %s", what, detail && detail[0] ? detail : "unknown error");
}

// Each open holds one reference on SDL's audio subsystem, so that SDL is started only
// when a card first plays or records and stopped when the last device closes.
bool audio_subsystem_up(char* why, size_t why_size) {
  // The program's own signal handling stays in force: SDL's would turn Ctrl-C into a
  // quit event nobody reads.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) return true;
  set_reason(why, why_size, "no host audio driver", SDL_GetError());
  return false;
}

SDL_AudioDeviceID open_device(int iscapture, int frequency, int bits, int channels,
                              SDL_AudioCallback callback, void* user, SDL_AudioSpec* have, char* why,
                              size_t why_size) {
  if (!audio_subsystem_up(why, why_size)) return 0;
  SDL_AudioSpec want;
  SDL_zero(want);
  want.freq = frequency;
  want.format = bits == 16 ? AUDIO_S16LSB : AUDIO_U8;
  want.channels = Uint8(channels);
  want.samples = 1024;
  want.callback = callback;  // none: SDL's own queue
  want.userdata = user;
  SDL_AudioDeviceID id = SDL_OpenAudioDevice(nullptr, iscapture, &want, have, 0);
  if (!id) {
    char what[96];
    snprintf(what, sizeof what, "cannot open the host's audio %s (%d Hz, %d bits, %d channels)",
             iscapture ? "input" : "output", frequency, bits, channels);
    set_reason(why, why_size, what, SDL_GetError());
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return 0;
  }
  return id;
}

void close_device(SDL_AudioDeviceID id) {
  SDL_CloseAudioDevice(id);
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

}  // namespace

// The played bytes wait in a queue of our own, which the device's thread takes a period at
// a time. A device that plays in real time plays silence while a lead builds up; one
// that takes sound at its own pace (a file) waits in its thread for each whole period,
// so that what it writes is the cards' stream byte for byte however slow the host was.
struct host_wave_out_t {
  SDL_AudioDeviceID id = 0;
  bool realtime = false;
  u8 silence = 0;
  std::mutex lock;
  std::condition_variable more;
  std::vector<u8> queue;
  size_t start = 0;  // bytes of `queue` before this are played
  bool draining = false, closing = false;
  size_t lead_bytes = 0;  // in real time: a fifth of a second, whole periods
  bool playing = false;   // in real time: the lead was reached, periods go out
  int held = 0;           // periods of silence played while bytes waited

  size_t queued() const { return queue.size() - start; }
};

namespace {

void SDLCALL play_period(void* user, Uint8* stream, int length) {
  auto* out = static_cast<host_wave_out_t*>(user);
  size_t want = size_t(length);
  std::unique_lock<std::mutex> hold(out->lock);
  size_t take = 0;
  if (!out->realtime) {
    out->more.wait(hold, [&] { return out->queued() >= want || out->draining || out->closing; });
    take = std::min(want, out->queued());
  } else {
    // A card that keeps time with the host delivers its packets at the rate the device
    // plays them, never ahead: the device starts (and starts again after running dry)
    // only once a lead is queued, which then takes up the card's lateness. A card whose
    // packets never add up to the lead is played after the periods of waiting it would
    // have taken.
    const int lead_periods = int((out->lead_bytes + want - 1) / want);
    if (!out->playing && (out->queued() >= out->lead_bytes || out->draining ||
                          (out->held >= lead_periods && out->queued() > 0)))
      out->playing = true;
    if (out->playing && out->queued() < want && !out->draining && out->held < lead_periods) {
      out->playing = false;
      out->held = 0;
    }
    if (out->playing) {
      take = std::min(want, out->queued());
      out->held = 0;
    } else if (out->queued() > 0) {
      out->held++;
    }
  }
  if (out->closing) take = 0;
  if (take) memcpy(stream, out->queue.data() + out->start, take);
  memset(stream + take, out->silence, want - take);
  out->start += take;
  if (out->start == out->queue.size()) {
    out->queue.clear();
    out->start = 0;
  }
}

}  // namespace

struct host_wave_in_t {
  SDL_AudioDeviceID id;
};

host_wave_out_t* host_wave_out_open(int frequency, int bits, int channels, char* why, size_t why_size) {
  auto* out = new host_wave_out_t;
  SDL_AudioSpec have;
  out->id = open_device(0, frequency, bits, channels, play_period, out, &have, why, why_size);
  if (!out->id) {
    delete out;
    return nullptr;
  }
  const char* driver = SDL_GetCurrentAudioDriver();
  out->realtime = !driver || (strcmp(driver, "disk") != 0 && strcmp(driver, "dummy") != 0);
  out->silence = have.silence;
  // A fifth of a second takes up a host that lets the process wait for a scheduler's
  // slice or two; a game's sound lags by no more.
  const size_t frame = size_t(channels) * (bits == 16 ? 2 : 1), period = have.samples * frame;
  const size_t fifth = size_t(frequency) * frame / 5;
  out->lead_bytes = period ? (fifth + period - 1) / period * period : fifth;
  SDL_PauseAudioDevice(out->id, 0);
  return out;
}

bool host_wave_out_queue(host_wave_out_t* out, const void* data, u32 length) {
  if (!out) return false;
  {
    std::lock_guard<std::mutex> hold(out->lock);
    // What is played goes before the new bytes once it is most of the queue.
    if (out->start > out->queue.size() / 2) {
      out->queue.erase(out->queue.begin(), out->queue.begin() + long(out->start));
      out->start = 0;
    }
    const u8* bytes = static_cast<const u8*>(data);
    out->queue.insert(out->queue.end(), bytes, bytes + length);
    out->draining = false;
  }
  out->more.notify_one();
  return true;
}

u32 host_wave_out_queued(host_wave_out_t* out) {
  if (!out) return 0;
  std::lock_guard<std::mutex> hold(out->lock);
  return u32(out->queued());
}

bool host_wave_out_realtime(host_wave_out_t* out) { return out && out->realtime; }

void host_wave_out_drain(host_wave_out_t* out, u32 stall_ms) {
  if (!out) return;
  {
    // The last period goes out as it is, its rest silence.
    std::lock_guard<std::mutex> hold(out->lock);
    out->draining = true;
  }
  out->more.notify_one();
  // The device takes the queue at its own pace: wait while it goes down, and give up
  // only when it has stopped moving.
  u32 queued = host_wave_out_queued(out), still = 0;
  while (queued > 0 && still < stall_ms) {
    SDL_Delay(5);
    u32 now = host_wave_out_queued(out);
    still = now < queued ? 0 : still + 5;
    queued = now;
  }
  // What the device took last is still in its own buffer: give it one period to play.
  SDL_Delay(50);
}

void host_wave_out_close(host_wave_out_t* out) {
  if (!out) return;
  {
    // A device thread waiting for a period must let go before SDL stops it.
    std::lock_guard<std::mutex> hold(out->lock);
    out->closing = true;
  }
  out->more.notify_one();
  close_device(out->id);
  delete out;
}

host_wave_in_t* host_wave_in_open(int frequency, int bits, int channels, char* why, size_t why_size) {
  SDL_AudioSpec have;
  SDL_AudioDeviceID id = open_device(1, frequency, bits, channels, nullptr, nullptr, &have, why, why_size);
  if (id) SDL_PauseAudioDevice(id, 0);
  return id ? new host_wave_in_t{id} : nullptr;
}

u32 host_wave_in_read(host_wave_in_t* in, void* buffer, u32 length) {
  return in ? SDL_DequeueAudio(in->id, buffer, length) : 0;
}

void host_wave_in_close(host_wave_in_t* in) {
  if (!in) return;
  close_device(in->id);
  delete in;
}

struct host_midi_out_t {
  snd_seq_t* seq;
  int port;
  snd_midi_event_t* encoder;
};

host_midi_out_t* host_midi_out_open(const char* address, char* why, size_t why_size) {
  snd_seq_t* seq = nullptr;
  int err = snd_seq_open(&seq, "default", SND_SEQ_OPEN_OUTPUT, SND_SEQ_NONBLOCK);
  if (err < 0) {
    set_reason(why, why_size, "cannot open the ALSA sequencer", snd_strerror(err));
    return nullptr;
  }
  snd_seq_set_client_name(seq, "kelvo");
  int port =
      snd_seq_create_simple_port(seq, "kelvo MIDI out", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                 SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  snd_midi_event_t* encoder = nullptr;
  if (port < 0 || (err = snd_midi_event_new(256, &encoder)) < 0) {
    set_reason(why, why_size, "cannot create the ALSA sequencer port", snd_strerror(port < 0 ? port : err));
    snd_seq_close(seq);
    return nullptr;
  }
  if (address && address[0]) {
    snd_seq_addr_t dest;
    if ((err = snd_seq_parse_address(seq, &dest, address)) < 0 ||
        (err = snd_seq_connect_to(seq, port, dest.client, dest.port)) < 0) {
      char what[160];
      snprintf(what, sizeof what, "cannot connect to the MIDI port '%s'", address);
      set_reason(why, why_size, what, snd_strerror(err));
      snd_midi_event_free(encoder);
      snd_seq_close(seq);
      return nullptr;
    }
  }
  return new host_midi_out_t{seq, port, encoder};
}

namespace {

bool send_encoded(host_midi_out_t* out, const u8* message, int length) {
  snd_seq_event_t ev;
  snd_midi_event_reset_encode(out->encoder);
  for (int i = 0; i < length; i++) {
    snd_seq_ev_clear(&ev);
    if (snd_midi_event_encode_byte(out->encoder, message[i], &ev) == 1) {
      snd_seq_ev_set_source(&ev, out->port);
      snd_seq_ev_set_subs(&ev);
      snd_seq_ev_set_direct(&ev);
      if (snd_seq_event_output_direct(out->seq, &ev) < 0) return false;
    }
  }
  return true;
}

}  // namespace

bool host_midi_out_short(host_midi_out_t* out, const u8* message, int length) {
  return out && length > 0 && length <= 3 && send_encoded(out, message, length);
}

bool host_midi_out_sysex(host_midi_out_t* out, const u8* message, int length) {
  if (!out || length <= 0) return false;
  snd_seq_event_t ev;
  snd_seq_ev_clear(&ev);
  snd_seq_ev_set_source(&ev, out->port);
  snd_seq_ev_set_subs(&ev);
  snd_seq_ev_set_direct(&ev);
  snd_seq_ev_set_sysex(&ev, unsigned(length), const_cast<u8*>(message));
  return snd_seq_event_output_direct(out->seq, &ev) >= 0;
}

void host_midi_out_close(host_midi_out_t* out) {
  if (!out) return;
  snd_seq_drain_output(out->seq);
  snd_midi_event_free(out->encoder);
  snd_seq_close(out->seq);
  delete out;
}
