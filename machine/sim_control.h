// Turning the configuration into a running machine and taking it down again.
#pragma once

#include "framework/types.h"

// Starts the simulation from the configuration interface; returns when it ends.
int enter_simulation(int argc, char* argv[]);
// Builds, resets (and in a restore run reloads) the configured hardware.
void kv_init_hardware();
// Releases what the running machine holds: 0 after an orderly shutdown, 1 when the
// hardware was never started.
int shutdown_simulation();

// The plugin kind the display front ends are installed with.
inline constexpr int kv_optional_plugin_kind = 103;
