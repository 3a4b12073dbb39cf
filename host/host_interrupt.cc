#include "host/host_interrupt.h"

#include <signal.h>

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

int host_interrupt_signal() { return SIGINT; }
