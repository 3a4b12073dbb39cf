#include "host/host_interrupt.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

void host_catch_interrupt(void (*handler)(int sig)) {
  struct sigaction sa = {};
  sa.sa_handler = handler ? handler : SIG_DFL;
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
