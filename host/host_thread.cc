/*
 * Stores the thread's identity before raising the flag with release order, so a reader that sees
 * the flag also sees the identity.
 */
#include "host/host_thread.h"

#include <pthread.h>

#include <atomic>

static std::atomic<bool> recorded{false};
static pthread_t simulation_thread;

void host_mark_simulation_thread() {
  simulation_thread = pthread_self();
  recorded.store(true, std::memory_order_release);
}

bool host_on_simulation_thread() {
  if (!recorded.load(std::memory_order_acquire)) return true;
  return pthread_equal(simulation_thread, pthread_self()) != 0;
}
