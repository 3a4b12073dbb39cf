#include "host/host_beep.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>

void host_sleep_ms(u32 ms) {
  timespec t = {time_t(ms / 1000), long(ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) < 0 && errno == EINTR) {}
}

bool host_beep(u32 frequency, u32 duration_ms) {
  // A console bell has no pitch or length and would let the emulation disturb the
  // user's terminal; the tone is only timed.
  (void)frequency;
  host_sleep_ms(duration_ms);
  return false;
}

namespace {
struct detached_call_t {
  void (*fn)(void*);
  void* arg;
};

void* run_call(void* p) {
  detached_call_t call = *static_cast<detached_call_t*>(p);
  delete static_cast<detached_call_t*>(p);
  call.fn(call.arg);
  return nullptr;
}
}  // namespace

bool host_run_detached(void (*fn)(void*), void* arg) {
  detached_call_t* call = new detached_call_t{fn, arg};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, run_call, call);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete call;
    return false;
  }
  return true;
}
