// A test-only harness: runs a whole machine from its command line for a number of
// emulated ticks and then presses the header bar's snapshot button, as a user would,
// before the machine shuts down. The snapshot ("snapshot.txt" or "snapshot.bmp") lands
// in the current folder.
//
//   display_snapshot_run <ticks> [kelvo options, e.g. -q -f machine.rc]
//
// With KV_SNAPSHOT_WHEN=FILE:TEXT in the environment the button is pressed as soon as
// FILE (the guest's serial line, say) holds TEXT, looked at every 10 million ticks; the
// ticks are then the limit after which the run ends without a snapshot.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "devices/bus/device_registry.h"
#include "framework/cmdline.h"
#include "framework/logio.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "gui/host_gui.h"
#include "host/host_thread.h"
#include "machine/board.h"
#include "machine/main_driver.h"
#include "machine/sim_control.h"

namespace {

u64 snapshot_ticks = 0;
jmp_buf quit_point;
std::string wait_file, wait_text;

// The run ends right after the snapshot, the way a fatal message ends it: through the
// simulator interface's quit point.
void take_snapshot(void*) {
  kv_host_gui_c::snapshot_button();
  user_quit_requested = 1;
  kv_siminterface->quit_sim(0);
}

void give_up(void*) {
  fprintf(stderr, "snapshot harness: '%s' never appeared in %s\n", wait_text.c_str(), wait_file.c_str());
  user_quit_requested = 1;
  kv_siminterface->quit_sim(0);
}

void look_for_text(void* owner) {
  FILE* f = fopen(wait_file.c_str(), "rb");
  if (!f) return;
  std::string text;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof(buf), f)) > 0;) text.append(buf, n);
  fclose(f);
  if (text.find(wait_text) != std::string::npos) take_snapshot(owner);
}

// The headless front end with one addition for the harness: once the hardware is
// ready, a one-shot timer presses the snapshot button after the given ticks.
class harness_gui_c : public kv_host_gui_c {
 public:
  harness_gui_c() { log_.set_log_name_and_tag("harness", "HRNS"); }
  void on_hardware_ready() override {
    if (wait_file.empty()) {
      kv_pc_services.timer_register_ticks(this, take_snapshot, snapshot_ticks, false, true, "snapshot");
      return;
    }
    kv_pc_services.timer_register_ticks(this, look_for_text, 10000000, true, true, "snapshot");
    kv_pc_services.timer_register_ticks(this, give_up, snapshot_ticks, false, true, "snapshot limit");
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s ticks [options]\n", argv[0]);
    return 2;
  }
  snapshot_ticks = strtoull(argv[1], nullptr, 0);
  if (const char* when = getenv("KV_SNAPSHOT_WHEN")) {
    const std::string w = when;
    const size_t colon = w.find(':');
    if (colon != std::string::npos) {
      wait_file = w.substr(0, colon);
      wait_text = w.substr(colon + 1);
    }
  }
  std::vector<char*> args;
  args.push_back(argv[0]);
  for (int i = 2; i < argc; i++) args.push_back(argv[i]);
  args.push_back(nullptr);
  kv_argc = int(args.size()) - 1;
  kv_argv = args.data();
  host_mark_simulation_thread();
  kv_install_machine_links();
  create_siminterface();
  if (setjmp(quit_point) == 0) {
    kv_siminterface->set_quit_jump_buffer(&quit_point);
    if (load_command_line(kv_argc, kv_argv) < 0) return 1;
    kv_gui = new harness_gui_c();
    enter_simulation(kv_argc, kv_argv);
  }
  return 0;
}
