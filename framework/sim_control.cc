#include "framework/sim_control.h"

#include "framework/logio.h"
#include "framework/siminterface.h"

u32 user_quit_requested = 0;
kv_host_gui_c* kv_gui = nullptr;
void (*kv_after_restore_hook)() = nullptr;
void (*kv_stop_request_hook)() = nullptr;

int enter_simulation(int argc, char* argv[]) {
  user_quit_requested = 0;
  // The machine itself (memory, CPUs, devices) is not assembled yet: the run ends here.
  kv_interface_log->log_info("no machine to run yet: the simulation ends at once");
  return 0;
}

void shutdown_simulation() {
  if (!kv_siminterface || !kv_siminterface->init_finished()) return;
  kv_siminterface->set_init_finished(0);
}
