// The wait of a simulation whose CPUs are all halted: it sleeps until the host time at
// which its next timer falls due, and wakes early for a host event. Host events are a
// signal (its handler wakes the wait, whatever thread it runs on) and the descriptors it
// watches, such as a network interface that has a frame for the guest: their owners are
// called on the waiting thread as soon as they can be read.
#pragma once

#include "framework/types.h"

// Sleeps at most `usec` microseconds; returns early once a host event came. The owners of
// the watched descriptors that can be read are called before it returns.
void host_wait_for_event(u64 usec);
// Calls the owners of the watched descriptors that can be read now, without waiting.
void host_poll_watched();
// Ends the wait at once, or the next one if none runs. Safe in a signal handler.
void host_wake_waiter();
// Makes the wake-up ready before a signal handler may need it.
void host_wait_prepare();

typedef void (*host_ready_fn)(void* owner);
// Watches `fd` for reading: `ready` (owner) runs on the waiting thread whenever the wait
// finds it readable. Answers a watch id, or -1 when no more can be watched (the owner
// then has to poll by itself). A descriptor that reports an error or a hang-up is no
// longer watched, so that it cannot keep the wait from sleeping.
int host_watch_readable(int fd, host_ready_fn ready, void* owner);
void host_unwatch(int id);
// Whether any descriptor is watched.
bool host_watching();
