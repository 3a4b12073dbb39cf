#include "host/host_clock.h"

#include <time.h>

u64 host_monotonic_nsec() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return u64(ts.tv_sec) * 1000000000u + u64(ts.tv_nsec);
}

u64 host_monotonic_usec() { return host_monotonic_nsec() / 1000u; }

u64 host_wall_usec() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return u64(ts.tv_sec) * 1000000u + u64(ts.tv_nsec) / 1000u;
}

void host_sleep_usec(u64 usec) {
  struct timespec ts;
  ts.tv_sec = time_t(usec / 1000000u);
  ts.tv_nsec = long(usec % 1000000u) * 1000;
  while (nanosleep(&ts, &ts) != 0) {}
}
