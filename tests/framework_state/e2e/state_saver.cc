// Runs the whole machine from a configuration, as kelvo does, and saves its state to a
// folder after a given number of emulated milliseconds, as the header bar's save button
// would; then ends the run. The front ends this build has cannot ask for a folder, so the
// tests that restore a running machine in a new kelvo process get their folder from here.
//   kv_state_saver <folder> <milliseconds> <kelvo arguments...>
#include <clocale>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include "framework/cmdline.h"
#include "framework/logio.h"
#include "framework/siminterface.h"
#include "host/host_thread.h"
#include "machine/board.h"
#include "machine/main_driver.h"

namespace {

const char* folder = nullptr;
long milliseconds = 0;
long beats = 0;
int saved = -1;

kv_sim_event_t* saver_events(void*, kv_sim_event_t* ev) {
  ev->retcode = -1;
  switch (ev->code) {
    case KV_EVENT_HEARTBEAT:
      ev->retcode = 0;
      if (++beats == milliseconds) {
        saved = kv_siminterface->save_state_folder(folder);
        std::fprintf(stderr, "state saved to %s: %d\n", folder, saved);
        ev->retcode = -1;  // the run ends here
      }
      break;
    case KV_EVENT_LOG_QUESTION: ev->retcode = LOG_ANSWER_DIE; break;
    default: break;
  }
  return ev;
}

int saver_entry(void*, int command) {
  if (command != CONFIG_UI_START) return 0;
  kv_siminterface->install_event_handler(saver_events, nullptr);
  int result = kv_siminterface->start_simulation(kv_argc, kv_argv);
  kv_siminterface->quit_sim(result == 0 ? 0 : 1);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s folder milliseconds kelvo-arguments...\n", argv[0]);
    return 2;
  }
  folder = argv[1];
  milliseconds = std::strtol(argv[2], nullptr, 10);
  argv[2] = argv[0];
  kv_argc = argc - 2;
  kv_argv = argv + 2;
  host_mark_simulation_thread();
  std::setlocale(LC_ALL, "");
  kv_install_machine_links();
  create_siminterface();
  static jmp_buf quit_context;
  if (setjmp(quit_context) == 0) {
    kv_siminterface->set_quit_jump_buffer(&quit_context);
    if (load_command_line(kv_argc, kv_argv) < 0) return 2;
    // In the place of the configured interface (the text menus by default).
    kv_siminterface->install_config_ui("textconfig", saver_entry, nullptr);
    kv_siminterface->run_config_ui(nullptr, CONFIG_UI_START);
  }
  kv_siminterface->set_quit_jump_buffer(nullptr);
  std::fflush(stdout);
  return saved == 1 ? 0 : 1;
}
