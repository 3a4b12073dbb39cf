#include "host/host_interrupt.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "host/host_wait.h"

namespace {

std::atomic<void (*)(int)> interrupt_handler{nullptr};

// The caller's handler, then the wake-up of a machine that sleeps with its CPUs halted.
void interrupt_trampoline(int sig) {
  if (void (*h)(int) = interrupt_handler.load(std::memory_order_relaxed)) h(sig);
  host_wake_waiter();
}

}  // namespace

void host_catch_interrupt(void (*handler)(int sig)) {
  interrupt_handler.store(handler, std::memory_order_relaxed);
  if (handler) host_wait_prepare();
  struct sigaction sa = {};
  sa.sa_handler = handler ? interrupt_trampoline : SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a console read must end when the user interrupts it
  sigaction(SIGINT, &sa, nullptr);
}

void host_unbuffer_console() {
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
}

bool host_wait_console_input(bool (*interrupted)()) {
  for (;;) {
    if (interrupted()) return false;
    // Bytes that the C library has read ahead are not on the descriptor any more.
    if (stdin->_IO_read_ptr < stdin->_IO_read_end) return true;
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    // The interrupt ends poll early (EINTR); the timeout covers one that came just before.
    if (poll(&p, 1, 50) > 0) return true;
  }
}

int host_interrupt_signal() { return SIGINT; }
