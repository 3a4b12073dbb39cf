// Turning the configuration into a running machine and taking it down again.
#pragma once

#include "framework/types.h"

class kv_host_gui_c;

// Set by every path on which the user, the guest or a benchmark ends the simulation;
// suppresses the closing "Press ENTER" prompt.
extern u32 user_quit_requested;
// The one display front end; null until a front end is installed.
extern kv_host_gui_c* kv_gui;
// The APIC model's limits, read by the local and I/O APICs.
extern u32 kv_apic_xapic;
extern u32 kv_apic_id_mask;

// Starts the simulation from the configuration interface; returns when it ends.
int enter_simulation(int argc, char* argv[]);
// Builds, resets (and in a restore run reloads) the configured hardware.
void kv_init_hardware();
// Releases what the running machine holds: 0 after an orderly shutdown, 1 when the
// hardware was never started.
int shutdown_simulation();

// The plugin kind the display front ends are installed with.
inline constexpr int kv_optional_plugin_kind = 103;
