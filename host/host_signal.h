// Host signals. A handler may not log, print or allocate: it only records the signal,
// and the simulation thread acts on it at its next poll.
#pragma once

// Installs the recording handler for the signal (or restores the default with false).
// With `interrupt_reads` a blocking read the signal lands in (a console prompt waiting for
// its line) ends with an error instead of going on, so that the signal is acted on.
void host_catch_signal(int sig, bool catch_it, bool interrupt_reads = false);
// The lowest pending recorded signal, cleared as it is taken; 0 when none is pending.
int host_take_pending_signal();
// Whether any recorded signal is waiting (cheap enough for a polling loop).
bool host_signal_pending();
// Whether a request to end the run (SIGTERM, SIGHUP) is waiting: a loop whose length a
// saved or guest value sets ends early for it.
bool host_termination_pending();
// Drops a recorded signal that is no longer to be acted on.
void host_forget_signal(int sig);
