#include "host/host_wait.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <ctime>

namespace {

// Written by host_wake_waiter (from signal handlers too), read by the wait.
std::atomic<int> wake_fd{-1};

struct watch_t {
  int fd = -1;
  host_ready_fn ready = nullptr;
  void* owner = nullptr;
  bool broken = false;  // reported an error or a hang-up: kept until its owner lets go
};
const int kMaxWatches = 16;
watch_t watches[kMaxWatches];
int watch_count = 0;

int wake_descriptor() {
  int fd = wake_fd.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  int expected = -1;
  if (fd >= 0 && !wake_fd.compare_exchange_strong(expected, fd)) {
    close(fd);
    fd = expected;
  }
  return fd;
}

// One poll of the wake-up and the watched descriptors, `timeout` null for no limit.
void wait_once(const struct timespec* timeout) {
  struct pollfd p[kMaxWatches + 1];
  int slot[kMaxWatches + 1];
  int n = 0;
  const int wake = wake_descriptor();
  p[n++] = {wake, POLLIN, 0};
  for (int i = 0; i < kMaxWatches; i++) {
    if (watches[i].fd < 0 || watches[i].broken) continue;
    slot[n] = i;
    p[n++] = {watches[i].fd, POLLIN, 0};
  }
  if (ppoll(p, nfds_t(n), timeout, nullptr) <= 0) return;  // the time is up, or a signal came
  if (p[0].revents) {
    u64 count;
    while (read(wake, &count, sizeof(count)) > 0) {}
  }
  for (int k = 1; k < n; k++) {
    if (!p[k].revents) continue;
    // An owner may let its watch go, or take another, from its call.
    const watch_t w = watches[slot[k]];
    if (w.fd != p[k].fd) continue;
    if (p[k].revents & (POLLERR | POLLHUP | POLLNVAL)) watches[slot[k]].broken = true;
    // The owner takes what it can read (or learns of the error when it reads).
    w.ready(w.owner);
  }
}

}  // namespace

void host_wait_prepare() { wake_descriptor(); }

void host_wait_for_event(u64 usec) {
  struct timespec t;
  t.tv_sec = time_t(usec / 1000000u);
  t.tv_nsec = long(usec % 1000000u) * 1000;
  wait_once(&t);
}

void host_poll_watched() {
  if (!watch_count) return;
  struct timespec now = {0, 0};
  wait_once(&now);
}

void host_wake_waiter() {
  const int fd = wake_fd.load(std::memory_order_acquire);
  if (fd < 0) return;
  const int saved = errno;
  const u64 one = 1;
  ssize_t ignored = write(fd, &one, sizeof(one));
  (void)ignored;
  errno = saved;
}

int host_watch_readable(int fd, host_ready_fn ready, void* owner) {
  if (fd < 0 || !ready) return -1;
  for (int i = 0; i < kMaxWatches; i++) {
    if (watches[i].fd >= 0) continue;
    watches[i] = {fd, ready, owner};
    watch_count++;
    return i;
  }
  return -1;
}

void host_unwatch(int id) {
  if (id < 0 || id >= kMaxWatches || watches[id].fd < 0) return;
  watches[id] = {};
  watch_count--;
}

bool host_watching() { return watch_count != 0; }
