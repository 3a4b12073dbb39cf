// Process-wide run state shared by the start-up, the simulation loop and the quit paths.
#pragma once

#include "framework/types.h"

class kv_host_gui_c;

// Set by every path on which the user, the guest or a benchmark ends the simulation;
// suppresses the closing "Press ENTER" prompt.
extern u32 user_quit_requested;
// The one display front end; null until a front end is installed.
extern kv_host_gui_c* kv_gui;

// Starts the simulation from the configuration interface; returns when it ends.
int enter_simulation(int argc, char* argv[]);
// Releases what the running machine holds; does nothing before initialisation finished.
void shutdown_simulation();

// The plugin kind the display front ends are installed with.
inline constexpr int kv_optional_plugin_kind = 103;

// Filled in by the components that exist once the machine is assembled: the CPUs'
// and devices' after-restore pass, and the request that ends the simulation loop.
extern void (*kv_after_restore_hook)();
extern void (*kv_stop_request_hook)();
