// The framework's view of the emulated processors: creating them, resetting them, and
// running them in the simulation loop. The CPU core's own object lives in cpu/.
#pragma once

#include "framework/types.h"

// Creates CPU `id` from the "cpu" and "cpuid" parameters and declares its state.
void kv_create_cpu(unsigned id);
// Binds guest memory's and the PC system's hooks to the created CPUs.
void kv_attach_cpus_to_board();
void kv_cpus_after_restore();
void kv_cpus_exit_state_dump();
// `kelvo`'s simulation loop: runs the CPUs until the PC system's kill request is set.
void kv_run_cpu_loop();
// What the loop does between instructions when the PC system asks: the reset that a
// device or the header bar requested, then the host signals recorded since.
void kv_service_loop_requests();
