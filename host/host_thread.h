// Identity of the simulation thread.
#pragma once

// Records the calling thread as the simulation thread.
void host_mark_simulation_thread();
// Whether the calling thread is the recorded simulation thread (true before any is
// recorded, since everything then runs on the main thread).
bool host_on_simulation_thread();
