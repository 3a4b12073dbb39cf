/*
 * Keeps arriving signals as bits of one atomic word: the handler sets a bit and wakes the waiter,
 * and ordinary code later tests, takes or drops bits. Repeats of a signal before it is taken merge
 * into one.
 */
#include "host/host_signal.h"

#include <signal.h>

#include <atomic>

#include "host/host_wait.h"

static std::atomic<unsigned long> pending_signals{0};

static void record_signal(int sig) {
  if (sig > 0 && sig < 64) pending_signals.fetch_or(1ul << sig, std::memory_order_relaxed);
  // A machine whose CPUs are halted sleeps until its next timer: it acts on the signal now.
  host_wake_waiter();
}

void host_catch_signal(int sig, bool catch_it, bool interrupt_reads) {
  if (catch_it) host_wait_prepare();
  struct sigaction sa = {};
  sa.sa_handler = catch_it ? record_signal : SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = interrupt_reads ? 0 : SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

void host_forget_signal(int sig) {
  if (sig > 0 && sig < 64) pending_signals.fetch_and(~(1ul << sig), std::memory_order_relaxed);
}

bool host_signal_pending() { return pending_signals.load(std::memory_order_relaxed) != 0; }

bool host_termination_pending() {
  return (pending_signals.load(std::memory_order_relaxed) & (1ul << SIGTERM | 1ul << SIGHUP)) != 0;
}

int host_take_pending_signal() {
  unsigned long bits = pending_signals.load(std::memory_order_relaxed);
  while (bits) {
    int sig = __builtin_ctzl(bits);
    // A failed exchange reloads `bits`, so a signal that arrives meanwhile is kept and the lowest
    // bit is chosen again; with 2 and 15 pending, 2 comes out first.
    if (pending_signals.compare_exchange_weak(bits, bits & ~(1ul << sig))) return sig;
  }
  return 0;
}
