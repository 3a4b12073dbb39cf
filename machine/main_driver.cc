// The entry, the top-level driver and the process-wide services beside them.
#include "machine/main_driver.h"

#include <clocale>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <string>

#include "devices/bus/device_registry.h"
#include "framework/cmdline.h"
#include "framework/debug_hooks.h"
#include "framework/logio.h"
#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "gui/host_gui.h"
#include "gui/rfb_gui.h"
#include "gui/win32_gui.h"
#include "host/host_console.h"
#include "host/host_file.h"
#include "host/host_paths.h"
#include "host/host_signal.h"
#include "host/host_thread.h"
#include "kv_build_info.h"
#include "machine/board.h"
#include "machine/machine_cpus.h"
#include "machine/sim_control.h"

// The banner's date and time are those of the build itself.
#define KV_BUILD_DATE __DATE__
#define KV_BUILD_TIME __TIME__

int kv_argc = 0;
char** kv_argv = nullptr;

// Constructed before main: the log sink comes into being with it.

static jmp_buf quit_context;
static u64 ips_last_ticks = 0;
static u64 ips_report_count = 0;

int kv_main(int argc, char** argv) {
  kv_argc = argc;
  kv_argv = argv;
  host_mark_simulation_thread();
  bool release = false;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "-noconsole")) {
      release = true;
      break;
    }
  }
  // A log, a port's transcript or a socket whose reader went away is a write error to
  // report, not the end of the run.
  signal(SIGPIPE, SIG_IGN);
  if (release)
    host_release_console();
  else
    host_set_console_title("Kelvo for Windows - Console");
  return run_emulator();
}

int run_emulator() {
  setlocale(LC_ALL, "");
  kv_install_machine_links();
  create_siminterface();
  if (setjmp(quit_context) == 0) {
    kv_siminterface->set_quit_jump_buffer(&quit_context);
    kv_log_start_refusals = true;
    if (load_command_line(kv_argc, kv_argv) < 0) {
      kv_siminterface->set_quit_jump_buffer(nullptr);
      return 0;
    }
    // The start menu asks its own questions, after what the start logged so far (why
    // the menu came, for one); the machine's start is refused again.
    kv_log_start_refusals = false;
    if (kv_param_num(KV_PARAM_GENERAL_START_MODE, KV_START_RUN) != KV_START_QUICK) kv_log_sink()->end_hold();
    kv_enum_param_c* ci = kv_siminterface->get_param_enum(KV_PARAM_GENERAL_CONFIG_INTERFACE, nullptr);
    const char* name = ci ? ci->get_selected() : "";
    if (!strcmp(name, "textconfig"))
      register_textconfig();
    else if (!strcmp(name, "win32config"))
      register_win32config();
    else
      kv_general_log->log_panic("unsupported configuration interface '%s'", name);
    if (ci) ci->enable(false);
    if (kv_siminterface->run_config_ui(nullptr, CONFIG_UI_START) == 1)
      kv_general_log->log_panic("Kelvo needed the text console, but it was not usable");
  }
  kv_siminterface->set_quit_jump_buffer(nullptr);
  if (!user_quit_requested && host_console_closes_on_exit()) {
    fprintf(stderr, "\nKelvo is exiting. Press ENTER when you're ready to close this window.\n");
    char buf[16];
    if (!fgets(buf, sizeof(buf), stdin)) clearerr(stdin);
  }
  return kv_siminterface->quit_code();
}

// Whether the configuration is the default machine of the installation folder, read
// because no other configuration was there.
static bool running_shipped_default() {
  if (!config_file_path) return false;
  std::string shipped = std::string(host_install_folder()) + "/kelvorc.txt";
  if (shipped == config_file_path) return true;
  // The kelvorc.txt at the top of a checkout is the very file the build folder ships
  // (its kelvorc.txt links there): found in the current folder, it is still the default
  // machine.
  const int fd = host_file_open(shipped.c_str(), KV_OPEN_RDONLY);
  if (fd < 0) return false;
  const bool same = host_path_is_open_file(config_file_path, fd);
  host_file_close(fd);
  return same;
}

bool load_display_library() {
  if (kv_gui) return true;
  const char* name = kv_param_choice(KV_PARAM_DISPLAY_DISPLAY_LIBRARY, "");
  if (!strcmp(name, "nogui")) install_nogui_gui(nullptr, kv_optional_plugin_kind, 0, nullptr);
  if (!strcmp(name, "rfb")) install_rfb_gui(nullptr, kv_optional_plugin_kind, 0, nullptr);
  if (!strcmp(name, "win32")) {
    // Without a window system there is nothing to show the window on: the run ends here,
    // unless the machine is the default one shipped with the program, which is meant to
    // run anywhere and then runs without a display.
    char why[160];
    if (!win32_display_available(why, sizeof(why))) {
      if (running_shipped_default()) {
        KV_LOG_INFO(kv_general_log,
                    "display library 'win32' cannot open its window (%s): the default machine "
                    "runs without a display",
                    why);
        install_nogui_gui(nullptr, kv_optional_plugin_kind, 0, nullptr);
        return true;
      }
      kv_general_log->set_action(LOG_LEVEL_PANIC, ACT_FATAL);
      kv_general_log->log_panic("display library 'win32' cannot open its window: %s", why);
    }
    install_windows_gui(nullptr, kv_optional_plugin_kind, 0, nullptr);
  }
  if (!kv_gui)
    kv_general_log->log_panic("failed assertion \"%s\" at %s:%d\n", "kv_gui != NULL",
                              kv_source_basename(__FILE__), __LINE__);
  return true;
}

void after_restore_all() {
  kv_pc_services.resume_after_restore();
  kv_cpus_after_restore();
  device_registry.registry_after_restore();
}

void stop_request() { kv_pc_services.request_stop(); }

void reset_debug_state() {
#if KV_DEBUGGER
  kv_dbg_reset_input();
#endif
  memset(&kv_dbg, 0, sizeof(kv_dbg));
}

void show_ips_report() {
  u64 ticks = kv_pc_services.current_tick();
  u64 delta = ticks - ips_last_ticks;
  if (delta == 0) return;
  if (kv_gui) kv_gui->show_speed(u32(delta));
  ips_last_ticks = ticks;
  ips_report_count++;
  if (kv_dbg.print_timestamps) {
    printf("IPS: %u\taverage = %u\t\t(%us)\n", u32(delta), u32(ticks / ips_report_count),
           u32(ips_report_count));
    fflush(stdout);
  }
}

namespace {

// SIGTERM and SIGHUP (and a Ctrl-C nobody can answer) end the run as a power-off does:
// the CPU loop stops at this boundary and the shutdown closes every image.
void end_run_on_signal(int sig) {
  KV_LOG_INFO(kv_general_log, "signal %d: ending the simulation", sig);
  user_quit_requested = 1;
  stop_request();
}

// Ctrl-C opens the run-time menu, where the user can change media, save the machine's
// state, go on or quit. With nobody to answer (standard input at its end) the run ends.
void runtime_menu_on_interrupt() {
  KV_LOG_INFO(kv_general_log, "Ctrl-C detected in signal handler.");
  const int answer = kv_siminterface->run_config_ui(nullptr, CONFIG_UI_RUNTIME);
  // A Ctrl-C typed while the menu was open belonged to the menu. A SIGTERM or SIGHUP that
  // ended its wait is still pending, and ends the run next.
  host_forget_signal(SIGINT);
  if (answer < 0 && !kv_pc_services.kill_request && !host_signal_pending()) end_run_on_signal(SIGINT);
}

}  // namespace

void kv_signal_handler(int sig) {
  if (!kv_siminterface->on_simulation_thread()) {
    kv_general_log->log_info(
        "kv_signal_handler: ignored sig %d because it wasn't called from the simulator thread", sig);
    return;
  }
  if (sig == SIGALRM)
    show_ips_report();
  else if (sig == SIGINT)
    runtime_menu_on_interrupt();
  else if (sig == SIGTERM || sig == SIGHUP)
    end_run_on_signal(sig);
  else
    kv_general_log->log_panic("SIGNAL %u caught", unsigned(sig));
}

void kv_service_host_signals() {
  for (int sig; (sig = host_take_pending_signal()) != 0;) kv_signal_handler(sig);
}

void kv_center_print(FILE* stream, const char* text, unsigned width) {
  size_t len = strlen(text);
  if (len > width) {
    kv_general_log->log_panic("kv_center_print: line is too long: '%s'", text);
  } else {
    for (size_t i = 0; i < (width - len) / 2; i++) fputc(' ', stream);
  }
  fputs(text, stream);
}

void print_banner(FILE* stream) {
  static const char rule[] = "========================================================================\n";
  char line[256];
  fputs(rule, stream);
  snprintf(line, sizeof(line), "Kelvo x86 Emulator %s\n", KV_VERSION_TEXT);
  kv_center_print(stream, line, 72);
  snprintf(line, sizeof(line), "%s\n", KV_BUILD_TEXT);
  kv_center_print(stream, line, 72);
  snprintf(line, sizeof(line), "Compiled on %s at %s\n", KV_BUILD_DATE, KV_BUILD_TIME);
  kv_center_print(stream, line, 72);
  fputs(rule, stream);
  fflush(stream);
}

#if KV_DEBUGGER
void dump_param_tree(kv_parameter_c* param, int depth) {
  for (int i = 0; i < depth; i++) kv_dbg_print_text("  ");
  if (!param) {
    kv_dbg_print_text("NULL pointer\n");
    return;
  }
  const char* name = param->get_name();
  switch (param->get_type()) {
    case KVT_NUMBER: {
      kv_number_param_c* n = static_cast<kv_number_param_c*>(param);
      if (n->get_base() == 10)
        kv_dbg_print_text("%s = %" FMT_S64 " (number)\n", name, n->get_value64());
      else
        kv_dbg_print_text("%s = 0x%" FMT_X64 " (hex number)\n", name, u64(n->get_value64()));
      break;
    }
    case KVT_BOOL:
      kv_dbg_print_text("%s = %s (boolean)\n", name,
                        static_cast<kv_bool_param_c*>(param)->get_value() ? "true" : "false");
      break;
    case KVT_ENUM:
      kv_dbg_print_text("%s = '%s' (enum)\n", name, static_cast<kv_enum_param_c*>(param)->get_selected());
      break;
    case KVT_STRING: {
      kv_string_param_c* s = static_cast<kv_string_param_c*>(param);
      char value[512];
      s->format_value(value, sizeof(value));
      if (s->get_options() & KV_STR_RAW_BYTES)
        kv_dbg_print_text("%s = '%s' (raw byte string)\n", name, value);
      else
        kv_dbg_print_text("%s = '%s' (string)\n", name, value);
      break;
    }
    case KVT_DATA:
      kv_dbg_print_text("%s = 'size=%d' (binary data)\n", name,
                        static_cast<kv_data_param_c*>(param)->get_size());
      break;
    case KVT_LIST: {
      kv_list_c* list = static_cast<kv_list_c*>(param);
      kv_dbg_print_text("%s = \n", name);
      for (int i = 0; i < list->get_size(); i++) dump_param_tree(list->child_at(i), depth + 1);
      break;
    }
    default: kv_dbg_print_text("%s (unknown parameter type)\n", name); break;
  }
}
#endif
