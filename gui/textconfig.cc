// The text configuration interface on the console. Its menus are not built yet: this
// answers the simulation's questions on the console and starts the simulation at once.
#include <cstdio>
#include <cstring>

#include "framework/param.h"
#include "framework/siminterface.h"
#include "gui/host_gui.h"

namespace {

// One line of console input without its newline; false at end of input.
bool read_answer(char* buf, size_t len) {
  if (!fgets(buf, int(len), stdin)) return false;
  buf[strcspn(buf, "\r\n")] = 0;
  return true;
}

int ask_log_question(kv_sim_event_t* ev) {
  int level = int(ev->a.num & 0xff);
  fprintf(stderr, "========================================================================\n");
  fprintf(stderr, "Event type: %s\n", kv_siminterface->log_level_name(level));
  fprintf(stderr, "Device: %s\n", ev->b.text ? ev->b.text : "");
  fprintf(stderr, "Message: %s\n\n", ev->c.text ? ev->c.text : "");
  fprintf(stderr, "A %s has occurred.  Do you want to:\n", kv_siminterface->log_level_name(level));
  fprintf(stderr, "  cont       - continue execution\n");
  fprintf(stderr, "  alwayscont - continue execution, and don't ask again.\n");
  fprintf(stderr, "               This affects only %s events from device %s\n",
          kv_siminterface->log_level_name(level), ev->b.text ? ev->b.text : "");
  fprintf(stderr, "  die        - stop execution now\n");
  fprintf(stderr, "  abort      - dump core\n");
#if KV_DEBUGGER
  fprintf(stderr, "  debug      - continue and return to debugger\n");
#endif
  for (;;) {
    fprintf(stderr, "Choose one of the actions above: [die] ");
    char buf[64];
    if (!read_answer(buf, sizeof(buf))) return LOG_ANSWER_DIE;
    if (!*buf || !strcmp(buf, "die")) return LOG_ANSWER_DIE;
    if (!strcmp(buf, "cont")) return LOG_ANSWER_CONTINUE;
    if (!strcmp(buf, "alwayscont")) return LOG_ANSWER_ALWAYS;
    if (!strcmp(buf, "abort")) return LOG_ANSWER_DUMP_CORE;
#if KV_DEBUGGER
    if (!strcmp(buf, "debug")) return LOG_ANSWER_DEBUGGER;
#endif
  }
}

kv_sim_event_t* text_event_handler(void* arg, kv_sim_event_t* ev) {
  switch (ev->code) {
    case KV_EVENT_LOG_QUESTION:
      ev->retcode = ask_log_question(ev);
      return ev;
    case KV_EVENT_HEARTBEAT:
      ev->retcode = 0;
      return ev;
    case KV_EVENT_PARAM_QUESTION:
      // Without the menus a value cannot be edited here: the question is cancelled.
      ev->retcode = -1;
      return ev;
    case KV_EVENT_NEXT_DEBUG_COMMAND:
      ev->retcode = -1;
      return ev;
    case KV_EVENT_DEBUG_OUTPUT:
    case KV_EVENT_REFRESH:
      delete ev;
      return nullptr;
    default:
      ev->retcode = -1;
      return ev;
  }
}

int text_config_callback(void* arg, int command) {
  if (command == CONFIG_UI_START) return kv_siminterface->start_simulation(0, nullptr);
  return 0;
}

}  // namespace

void register_textconfig() {
  kv_siminterface->install_config_ui("textconfig", text_config_callback, nullptr);
  kv_siminterface->install_event_handler(text_event_handler, nullptr);
}

void register_win32config() {
  kv_interface_log->log_panic("the win32 configuration dialogs are not available on this host");
}
