// The debugger's start, its command loop with the stack of input sources (the console
// and nested command files), the one output routine and its log, Ctrl-C, the exit
// routines and the registry of devices for 'info device'.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cpu/cpu.h"
#include "debugger/dbg_commands.h"
#include "debugger/dbg_internal.h"
#include "debugger/dbg_lexer.h"
#include "debugger/dbg_parser.h"
#include "framework/debug_guard.h"
#include "framework/debug_hooks.h"
#include "framework/logio.h"
#include "framework/machine_links.h"
#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "host/host_console.h"
#include "host/host_interrupt.h"
#include "host/host_signal.h"

// The plain build has no debugger; its switch record lives with the top-level driver.
#if KV_DEBUGGER

int kv_dbg_exiting = 0;
u32 kv_dbg_watch_continue = 0;
u32 kv_dbg_auto_disassemble = 1;

namespace {

enum { KV_DBG_INPUT_STACK_SIZE = 10, KV_DBG_LINE_SIZE = 512 };

struct dbg_input_source_t {
  FILE* fp;
  char name[256];
  int lineno;
};
dbg_input_source_t kv_dbg_input_stack[KV_DBG_INPUT_STACK_SIZE];
int input_top = 0;

char current_line[KV_DBG_LINE_SIZE];
char previous_line[KV_DBG_LINE_SIZE];

FILE* kv_dbg_log_file = nullptr;

void copy_name(char* dst, const char* src) { snprintf(dst, 256, "%s", src); }

// The "%s:" field of the input messages: the command file being read, else the program.
const char* source_label() {
  const char* n = kv_dbg_input_stack[input_top].name;
  return *n ? n : "kelvodbg";
}

// Opens and pushes a command file; false (after its message) when it cannot be.
bool push_file(const char* path) {
  if (input_top >= KV_DBG_INPUT_STACK_SIZE - 1) {
    kv_dbg_print_text("%s: source files nested too deeply\n", source_label());
    return false;
  }
  FILE* fp = fopen(path, "r");
  if (!fp) {
    kv_dbg_print_text("%s: can not open file '%s' for reading.\n", source_label(), path);
    return false;
  }
  dbg_input_source_t& s = kv_dbg_input_stack[++input_top];
  s.fp = fp;
  copy_name(s.name, path);
  s.lineno = 0;
  return true;
}

void kv_debug_ctrlc_handler(int sig) {
  // Only an atomic store here: the logging that the interrupt deserves is done by the
  // command loop and the run that it ends.
  (void)sig;
  kv_dbg_guard.interrupt_requested.store(1, std::memory_order_relaxed);
}

bool interrupt_pending() { return kv_dbg_guard.interrupt_requested.load(std::memory_order_relaxed) != 0; }

// The console wait also ends for a recorded host signal: SIGTERM and SIGHUP end the
// session at the prompt as they end a run, the orderly way.
bool console_wait_ends() { return interrupt_pending() || host_signal_pending(); }

// Acts on recorded host signals; true when one of them asked the run to end.
bool host_signal_ends_session() {
  if (!host_signal_pending()) return user_quit_requested != 0;
  if (kv_machine_links.service_host_signals) kv_machine_links.service_host_signals();
  return user_quit_requested != 0;
}

const char* first_non_blank(const char* p) {
  while (*p == ' ' || *p == '\t') p++;
  return p;
}

void run_parser_on(const char* text) {
  kv_lexer_set_input(text);
  kvparse();
}

void command_loop() {
  for (;;) {
    kv_siminterface->refresh_config_ui();
    kv_siminterface->change_display_mode(KV_DISPLAY_CONFIG_MODE);
    if (kv_bool_param_c* mouse =
            kv_siminterface->get_param_bool(KV_PARAM_KEYBOARD_MOUSE_MOUSE_ENABLED, nullptr))
      mouse->set_value(0);
    // A SIGTERM or SIGHUP that stopped the last command's run ends the session too.
    const char* line = host_signal_ends_session() ? nullptr : kv_dbg_get_command_line();
    if (!line) {
      kv_dbg_quit_command();
      return;
    }
    kv_dbg_interpret_line(line);
  }
}

}  // namespace

void kv_dbg_reset_input() {
  input_top = 0;
  kv_dbg_input_stack[0].fp = stdin;
  kv_dbg_input_stack[0].name[0] = 0;
  kv_dbg_input_stack[0].lineno = 0;
}

static void dbg_push_command_file(const char* path) {
  if (kv_general_log) kv_general_log->log_info("debugger using rc file '%s'.", path);
  copy_name(kv_dbg_input_stack[0].name, path);
  push_file(path);
}

const char* kv_dbg_get_command_line() {
  for (;;) {
    dbg_input_source_t& s = kv_dbg_input_stack[input_top];
    s.lineno++;
    const bool console = input_top == 0;
    bool got = false;
    if (console && kv_siminterface->debugger_window_enabled()) {
      if (const char* text = kv_siminterface->wait_debugger_command()) {
        // Cut so that the text, a newline and the terminator fit.
        snprintf(current_line, sizeof(current_line), "%.*s\n", int(sizeof(current_line) - 2), text);
        delete[] text;
        got = true;
      } else if (kv_dbg_guard.interrupt_requested) {
        current_line[0] = '\n';
        current_line[1] = 0;
        kv_dbg_guard.interrupt_requested = 0;
        got = true;
      } else {
        return nullptr;
      }
    } else {
      if (console) kv_dbg_print_text("<kelvo:%d> ", s.lineno);
      memcpy(previous_line, current_line, sizeof(previous_line));
      errno = 0;
      const bool waited = !console || s.fp != stdin || host_wait_console_input(console_wait_ends);
      if (!waited && !interrupt_pending()) {
        if (host_signal_ends_session()) return nullptr;
        s.lineno--;
        continue;
      }
      if (waited && fgets(current_line, sizeof(current_line), s.fp)) {
        got = true;
      } else if (waited && feof(s.fp)) {
        if (!console) {
          fclose(s.fp);
          s.fp = nullptr;
          input_top--;
          continue;
        }
        return nullptr;
      } else if (kv_dbg_guard.interrupt_requested) {
        // Ctrl-C while the console waited: the read ends with an empty line.
        clearerr(s.fp);
        kv_general_log->log_info("Ctrl-C detected in signal handler.");
        current_line[0] = '\n';
        current_line[1] = 0;
        kv_dbg_guard.interrupt_requested = 0;
        got = true;
      } else {
        kv_dbg_print_text("fgets() returned ERROR.\n");
        kv_dbg_print_text("debugger interrupt request was %u\n", kv_dbg_guard.interrupt_requested.load());
        kv_dbg_exit(1);
        return nullptr;
      }
    }
    if (got) {
      // A last line without its newline still ends its command.
      size_t n = strlen(current_line);
      if (n && current_line[n - 1] != '\n' && n + 1 < sizeof(current_line)) strcpy(current_line + n, "\n");
      if (kv_dbg_log_file) {
        fputs(current_line, kv_dbg_log_file);
        fflush(kv_dbg_log_file);
      }
      return first_non_blank(current_line);
    }
  }
}

void kv_dbg_interpret_line(const char* line) {
  if (*line == '\n' || *line == '\r' || *line == 0) {
    const char* prev = first_non_blank(previous_line);
    if (*prev == 0 || *prev == '\n') return;
    memcpy(current_line, previous_line, sizeof(current_line));
    line = first_non_blank(current_line);
  }
  if (!strncmp(line, "source", 6) && (line[6] == ' ' || line[6] == '\t')) {
    std::string name = first_non_blank(line + 7);
    if (!name.empty() && name.back() == '\n') name.pop_back();
    bool ok;
    if (name.empty()) {
      kv_dbg_print_text("%s: no filename given to 'source' command.\n", source_label());
      ok = false;
    } else {
      ok = push_file(name.c_str());
    }
    if (!ok && input_top > 0 && !kv_dbg_exiting) {
      kv_dbg_print_text("%s: ERROR in source file causes exit.\n", source_label());
      kv_dbg_exit(1);
    }
    return;
  }
  run_parser_on(line);
}

int kverror(const char* message) {
  const dbg_input_source_t& s = kv_dbg_input_stack[input_top];
  kv_dbg_print_text("%s:%d: %s at '%s'\n", s.name, s.lineno, message, kv_token_value.scanned.c_str());
  if (input_top > 0 && !kv_dbg_exiting) {
    kv_dbg_print_text("%s: ERROR in source file causes exit\n", source_label());
    kv_dbg_exit(1);
  }
  return 0;
}

void kv_dbg_reset_settings() {
  kv_dbg_reset_guard();
  kv_dbg_exiting = 0;
  kv_dbg_auto_disassemble = 1;
  kv_lexer_reset_condition();
  previous_line[0] = current_line[0] = 0;
}

void kv_dbg_start() {
  host_unbuffer_console();
  kv_dbg_reset_settings();

  const char* name = kv_param_string(KV_PARAM_LOG_DEBUGGER_FILENAME, "");
  if (name[0] && strcmp(name, "-")) {
    kv_dbg_log_file = fopen(name, "w");
    if (kv_dbg_log_file)
      kv_general_log->log_info("Using debugger log file %s", name);
    else
      kv_general_log->log_panic("Can not open debugger log file '%s'", name);
  }
  if (kv_list_c* general = dynamic_cast<kv_list_c*>(kv_siminterface->lookup_param("general"))) {
    if (auto* running =
            dynamic_cast<kv_bool_param_c*>(kv_siminterface->lookup_param(KV_PARAM_GENERAL_DEBUG_RUNNING)))
      running->set_value(0);
    else
      new kv_bool_param_c(general, "debug_running", "Simulation is running", "", 0);
  }

  bool window = kv_siminterface->debugger_window_enabled();
  // Without a desktop for the window the console keeps the command loop.
  if (window && !kv_dbgwin_open()) {
    kv_siminterface->enable_debugger_window(0);
    window = false;
  }
  // Nobody can ever type a command (standard input is the null device) and no command file
  // was given: the machine runs as in kelvo, so that scripted runs of the program work.
  if (!window && input_top == 0 && !host_console_can_answer()) {
    kv_general_log->log_info("no debugger input: the machine runs without the debugger's command loop");
    return;
  }
  if (!window) {
    host_catch_interrupt(kv_debug_ctrlc_handler);
    kv_general_log->log_info("set SIGINT handler to kv_debug_ctrlc_handler");
  }
  for (unsigned n = 0; n < kv_cpu_count; n++) kv_dbg_refresh_found(kv_cpu_table[n]);
  kv_dbg_print_text("Next at t=%" FMT_S64 "\n", s64(kv_current_tick()));
  kv_dbg_print_current_instruction(-1);
  command_loop();
}

void kv_dbg_exit(int code) { dbg_shutdown(code); }

int dbg_shutdown(int exit_code) {
  if (kv_dbg_exiting) return 0;
  kv_dbg_exiting = 1;
  // A fatal error can end a machine that was never given the general log (a test board).
  if (kv_general_log) KV_LOG_DEBUG(kv_general_log, "dbg: before exit");
  if (kv_siminterface->init_finished() && kv_machine_links.exit_state_dump)
    kv_machine_links.exit_state_dump();
  if (kv_machine_links.shutdown_simulation) kv_machine_links.shutdown_simulation();
  kv_siminterface->quit_sim(exit_code);
  return 0;
}

void kv_dbg_quit_command() {
  if (kv_general_log) kv_general_log->log_info("dbg: Quit");
  if (kv_dbg_exiting) return;
  user_quit_requested = 1;
  dbg_shutdown(0);
  if (kv_general_log) kv_general_log->log_panic("kv_dbg_quit_command should not return, but it did");
}

void kv_dbg_install_links() {
  kv_dbg_links.shutdown = dbg_shutdown;
  kv_dbg_links.run_command_line = [](const char* text) { run_parser_on(text); };
  kv_dbg_links.push_command_file = dbg_push_command_file;
  kv_dbg_links.load_symbol_file = dbg_load_symbol_file;
  kv_dbg_links.check_breakpoints = dbg_check_breakpoints;
  kv_dbg_install_run_links();
  kv_dbg_links.log_text = [](const char* text) {
    if (!kv_dbg_log_file) return;
    fputs(text, kv_dbg_log_file);
    fflush(kv_dbg_log_file);
  };
}

#endif  // KV_DEBUGGER
