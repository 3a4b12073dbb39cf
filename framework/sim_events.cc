// Events and questions to the user: the framework never shows a dialog itself; it
// hands an event record to the handler of the active configuration interface.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "framework/machine_links.h"
#include "framework/param.h"
#include "framework/pc_system.h"
#include "framework/sim_services.h"
#include "framework/siminterface_impl.h"
#include "host/host_file.h"

#if KV_DEBUGGER
#include "framework/debug_hooks.h"
#endif

kv_sim_services_t kv_services = {};
kv_machine_links_t kv_machine_links = {};

// Heartbeats between two refreshes of the configuration interface.
static int heartbeat_count = 0;

void kv_siminterface_impl_c::install_event_handler(kvevent_callback handler, void* arg) {
  event_handler_ = handler;
  event_arg_ = arg;
}

void kv_siminterface_impl_c::current_event_handler(kvevent_callback* handler, void** arg) {
  *handler = event_handler_;
  *arg = event_arg_;
}

kv_sim_event_t* kv_siminterface_impl_c::send_event(kv_sim_event_t* event) {
  if (event_handler_) return event_handler_(event_arg_, event);
  kv_interface_log->log_error("notify called, but no kvevent_callback function is registered");
  return nullptr;
}

int kv_siminterface_impl_c::log_msg(const char* tag, int level, const char* message) {
  // Before a configuration interface has started (a line of the configuration refused)
  // nobody can be asked; the message itself has been written already.
  if (!event_handler_) return LOG_ANSWER_NO_HANDLER;
  kv_sim_event_t ev = {};
  ev.code = KV_EVENT_LOG_QUESTION;
  ev.retcode = LOG_ANSWER_NO_HANDLER;
  ev.a.num = u32(level);
  ev.b.text = tag;
  ev.c.text = message;
  send_event(&ev);
  return ev.retcode;
}

int kv_siminterface_impl_c::query_user_param(kv_parameter_c* param) {
  KV_ASSERT(param != NULL);
  kv_sim_event_t ev = {};
  ev.code = KV_EVENT_PARAM_QUESTION;
  ev.retcode = -1;
  ev.a.param = param;
  send_event(&ev);
  return ev.retcode;
}

int kv_siminterface_impl_c::query_user_param_by_name(const char* path) {
  kv_parameter_c* paramptr = lookup_param(path, nullptr);
  KV_ASSERT(paramptr != NULL);
  return query_user_param(paramptr);
}

int kv_siminterface_impl_c::query_user_file_name(char* buffer, int length, const char* prompt,
                                                 const char* initial, int options) {
  kv_filename_param_c param(nullptr, "filename", prompt, "", initial, length);
  param.set_options(param.get_options() | u32(options));
  int ret = query_user_param(&param);
  if (ret >= 0 && length > 0) {
    param.copy_text(buffer, length);
  }
  return ret;
}

int kv_siminterface_impl_c::query_user_yes_no(const char* title, const char* text, int dflt) {
  kv_bool_param_c param(nullptr, "yes_no", title, text, dflt);
  // The title and text are filled in as they stand: a '%' in them (a file name, say)
  // must not become a directive. Only the final "%s" is left for the interface to
  // fill with the current answer.
  char prompt[512];
  size_t used = 0;
  for (const char* part : {title, "\n\n", text}) {
    size_t n = strlen(part);
    for (size_t i = 0; i < n && used + 2 < sizeof(prompt) - 6; i++) {
      if (part[i] == '%') prompt[used++] = '%';
      prompt[used++] = part[i];
    }
  }
  memcpy(prompt + used, " [%s] ", 7);
  param.set_prompt_format(prompt);
  int ret = query_user_param(&param);
  return ret >= 0 ? int(param.get_value()) : ret;
}

void kv_siminterface_impl_c::heartbeat() {
  kv_sim_event_t ev = {};
  ev.code = KV_EVENT_HEARTBEAT;
  send_event(&ev);
  if (ev.retcode < 0) {
    kv_interface_log->log_info("Kelvo thread has been asked to quit.");
#if KV_DEBUGGER
    kv_dbg_shutdown(0);
#else
    if (kv_machine_links.shutdown_simulation) kv_machine_links.shutdown_simulation();
    quit_sim(0);
#endif
    return;
  }
  if (++heartbeat_count >= 50) {
    heartbeat_count = 0;
    refresh_config_ui();
  }
}

void kv_siminterface_impl_c::refresh_config_ui() {
  if (!debugger_window_) return;
  kv_sim_event_t* ev = new kv_sim_event_t();
  ev->code = KV_EVENT_REFRESH;
  send_event(ev);
}

#if KV_DEBUGGER
void kv_siminterface_impl_c::request_debugger_break() { kv_dbg_request_stop(); }

void kv_siminterface_impl_c::debug_interpret_cmd(const char* text) {
  if (on_simulation_thread())
    kv_dbg_run_command_line(text);
  else
    fputs("ERROR: debug_interpret_cmd called but not from sim_thread\n", stderr);
}

const char* kv_siminterface_impl_c::wait_debugger_command() {
  KV_LOG_DEBUG(kv_interface_log, "asking for next debug command");
  kv_sim_event_t ev = {};
  ev.code = KV_EVENT_NEXT_DEBUG_COMMAND;
  ev.retcode = -1;
  send_event(&ev);
  KV_LOG_DEBUG(kv_interface_log, "received next debug command: '%s'", ev.a.text ? ev.a.text : "");
  return ev.retcode >= 0 ? ev.a.text : nullptr;
}

void kv_siminterface_impl_c::debugger_output(const char* text) {
  if (debugger_window_) {
    kv_sim_event_t* ev = new kv_sim_event_t();
    ev->code = KV_EVENT_DEBUG_OUTPUT;
    ev->c.text = text;
    send_event(ev);
  } else {
    fputs(text, stdout);
  }
}
#endif

void kv_siminterface_impl_c::change_display_mode(int mode) {
  // While a dialog, a question or the debugger's prompt holds the simulation, a clock
  // that follows the host stands still: the guest does not see the time the user took.
  // The two modes alternate without nesting (the debugger asks for the configuration mode
  // at every prompt), so a flag tells whether this pause is on.
  static bool held = false;
  if (mode == KV_DISPLAY_CONFIG_MODE && !held) {
    held = true;
    kv_pc_services.pause_host_clock();
  } else if (mode == KV_DISPLAY_SIM_MODE && held) {
    held = false;
    kv_pc_services.resume_host_clock();
  }
  if (kv_machine_links.front_end_display_mode) kv_machine_links.front_end_display_mode(mode);
}

int kv_siminterface_impl_c::make_disk_image_file(const char* path, u64 sectors, int overwrite) {
  // One open both tests for an existing file and creates the new one, so nothing can
  // slip in between.
  int flags = KV_OPEN_WRONLY | KV_OPEN_CREAT | (overwrite ? KV_OPEN_TRUNC : KV_OPEN_EXCL);
  int fd = host_file_open(path, flags, 0644);
  if (fd < 0) return (!overwrite && errno == EEXIST) ? -1 : -2;
  // The file is as long as the disk; its blocks stay unallocated until written.
  u64 size = sectors * 512;
  bool ok = size == 0 || (host_file_write_at(fd, size - 1, "", 1) == 1 && host_file_truncate(fd, size));
  host_file_close(fd);
  return ok ? 0 : -3;
}
