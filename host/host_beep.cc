#include "host/host_beep.h"

#include <SDL.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/host_audio.h"

void host_sleep_ms(u32 ms) {
  timespec t = {time_t(ms / 1000), long(ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) < 0 && errno == EINTR) {}
}

namespace {

constexpr int kBeepRate = 44100;
constexpr s16 kBeepLevel = 0x2000;  // a quarter of full scale, as loud as a card's beep
constexpr u32 kServerLatencyMs = 250;
constexpr u32 kStallMs = 3000;

// The output stays open once it was opened: a beep is heard as soon as it is queued,
// and SDL's file driver writes every beep of the run into one file.
std::mutex beep_output_lock;
std::mutex beep_play_lock;  // held while a beep plays
bool beep_output_tried = false;
host_wave_out_t* beep_output = nullptr;
std::string beep_output_why;

}  // namespace

bool host_beep_open(char* why, size_t why_size) {
  std::lock_guard<std::mutex> hold(beep_output_lock);
  if (!beep_output_tried) {
    beep_output_tried = true;
    char reason[256] = "";
    beep_output = host_wave_out_open(kBeepRate, 16, 1, reason, sizeof reason);
    if (!beep_output) beep_output_why = reason;
  }
  if (!beep_output && why && why_size) snprintf(why, why_size, "%s", beep_output_why.c_str());
  return beep_output != nullptr;
}

void host_beep_close() {
  std::unique_lock<std::mutex> playing(beep_play_lock, std::try_to_lock);
  if (!playing.owns_lock()) return;
  std::lock_guard<std::mutex> hold(beep_output_lock);
  // A sound server plays what it was handed in its own time, and drops what it holds
  // still when its client goes.
  if (beep_output && host_wave_out_realtime(beep_output)) host_sleep_ms(kServerLatencyMs);
  host_wave_out_close(beep_output);
  beep_output = nullptr;
  beep_output_tried = false;
}

bool host_beep(u32 frequency, u32 duration_ms) {
  std::lock_guard<std::mutex> playing(beep_play_lock);
  if (!host_beep_open(nullptr, 0) || frequency == 0 || duration_ms == 0) {
    host_sleep_ms(duration_ms);
    return false;
  }
  // A square wave that changes level every half period, counted on the whole tone so
  // that periods of a frequency that does not divide the rate keep their average length.
  // It goes out a tenth of a second at a time, a few tenths ahead of the device, so that
  // a tone of any length takes little memory.
  // A device that takes nothing for kStallMs has stopped: the rest of the tone is dropped.
  // A sound server's first stream can wait a second or two before it takes anything.
  const u64 total = u64(kBeepRate) * duration_ms / 1000, block = kBeepRate / 10;
  const u32 ahead = u32(3 * block * sizeof(s16));
  std::vector<s16> samples(block);
  const auto began = std::chrono::steady_clock::now();
  u32 still = 0;
  for (u64 at = 0; at < total && still < kStallMs; at += block) {
    const size_t n = size_t(std::min(block, total - at));
    for (size_t i = 0; i < n; i++)
      samples[i] = ((at + i) * 2 * frequency / kBeepRate) % 2 ? s16(-kBeepLevel) : kBeepLevel;
    for (u32 queued = host_wave_out_queued(beep_output); queued > ahead && still < kStallMs;) {
      host_sleep_ms(10);
      const u32 now = host_wave_out_queued(beep_output);
      still = now < queued ? 0 : still + 10;
      queued = now;
    }
    host_wave_out_queue(beep_output, samples.data(), u32(n * sizeof(s16)));
  }
  // The device plays the queue in its own time; the beep lasts until it has, and at
  // least its length (a sound server takes the queue ahead of playing it).
  host_wave_out_drain(beep_output, kStallMs);
  std::this_thread::sleep_until(began + std::chrono::milliseconds(duration_ms));
  return true;
}

namespace {
struct detached_call_t {
  void (*fn)(void*);
  void* arg;
};

int run_call(void* p) {
  detached_call_t call = *static_cast<detached_call_t*>(p);
  delete static_cast<detached_call_t*>(p);
  call.fn(call.arg);
  return 0;
}
}  // namespace

// An SDL thread, not a bare one: these threads call into SDL's audio, and SDL frees what
// it keeps per thread (its error text among it) only when a thread of its own ends.
bool host_run_detached(void (*fn)(void*), void* arg) {
  detached_call_t* call = new detached_call_t{fn, arg};
  SDL_Thread* thread = SDL_CreateThread(run_call, "kelvo beep", call);
  if (!thread) {
    delete call;
    return false;
  }
  SDL_DetachThread(thread);
  return true;
}
