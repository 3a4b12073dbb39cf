// Host time.
#pragma once

#include "framework/types.h"

// Microseconds of the host's monotonic clock; never goes backwards and does not
// overflow for centuries of uptime.
u64 host_monotonic_usec();
// The same clock in nanoseconds.
u64 host_monotonic_nsec();
// The host's wall clock: microseconds since 1970 (UTC).
u64 host_wall_usec();
// Sleeps the calling thread for the given number of microseconds.
void host_sleep_usec(u64 usec);
