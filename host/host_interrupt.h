// The interactive interrupt (Ctrl-C) for a program that reads commands from the console.
// The handler is installed without SA_RESTART: a read that is waiting on the console ends
// with an error (EINTR) instead of waiting on, so the reader can notice the interrupt.
#pragma once

// Installs `handler` for SIGINT (null restores the default). The handler runs in signal
// context: it may only touch atomics and call async-signal-safe functions.
void host_catch_interrupt(void (*handler)(int sig));
// Makes standard output and standard error unbuffered.
void host_unbuffer_console();
// Waits until standard input has something to read (in its stream's buffer or on its
// descriptor: a line, the end of input or an error) or `interrupted` answers true, which it is asked every
// few milliseconds; true when there is input. An interrupt that comes just before a read would otherwise
// leave the read waiting.
bool host_wait_console_input(bool (*interrupted)());
// The number of the interactive interrupt signal.
int host_interrupt_signal();
