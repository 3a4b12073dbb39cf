// The text configuration interface: the start menu, the options menu and the run-time
// menu on the console, and the console answers to the simulation's questions.
#include <cstdio>
#include <cstring>
#include <string>

#include "framework/console_prompts.h"
#include "framework/logio.h"
#include "framework/machine_links.h"
#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/plugin.h"
#include "framework/siminterface.h"
#include "gui/host_gui.h"

#if KV_DEBUGGER
#include "framework/debug_hooks.h"
#endif

enum { KV_CI_MAIN_MENU = 1, KV_CI_OPTIONS_MENU = 2, KV_CI_RUNTIME_MENU = 9, KV_CI_N_MENUS = 10 };

int text_config_menu(int menu);

namespace {

const char* const log_question_choices[] = {"cont", "alwayscont", "die", "abort",
#if KV_DEBUGGER
                                            "debug"
#endif
};
const int n_log_question_choices = int(sizeof(log_question_choices) / sizeof(log_question_choices[0]));
const char* const log_action_choices[] = {"ignore", "report", "ask", "fatal", "no change"};

const char main_menu_format[] =
    "------------------------------\n"
    "Kelvo Configuration: Main Menu\n"
    "------------------------------\n"
    "\n"
    "This is the Kelvo Configuration Interface, where you can describe the\n"
    "machine that you want to simulate.  Kelvo has already searched for a\n"
    "configuration file (typically called kelvorc.txt) and loaded it if it\n"
    "could be found.  When you are satisfied with the configuration, go\n"
    "ahead and start the simulation.\n"
    "\n"
    "You can also start kelvo with the -q option to skip these menus.\n"
    "\n"
    "1. Restore factory default configuration\n"
    "2. Read options from...\n"
    "3. Edit options\n"
    "4. Save options to...\n"
    "5. Restore the Kelvo state from...\n"
    "6. Begin simulation\n"
    "7. Quit now\n"
    "\n"
    "Please choose one: [%d] ";

// The options menu, one row per entry in the order shown. A row that names features is
// shown only when the build holds one of them, so the menu offers no card that does not
// exist; its number is its place among the rows shown.
enum { KV_OPT_PARAMS, KV_OPT_PLUGINS, KV_OPT_LOG_ALL, KV_OPT_LOG_MODULES };
struct options_row_t {
  const char* title;
  int kind;
  const char* list;         // the parameter list of a KV_OPT_PARAMS row
  const char* features[2];  // shown when one of these is built (none: always)
};
const options_row_t options_rows[] = {
    {"Optional plugin control", KV_OPT_PLUGINS, nullptr, {}},
    {"Logfile options", KV_OPT_PARAMS, "log", {}},
    {"Log options for all devices", KV_OPT_LOG_ALL, nullptr, {}},
    {"Log options for individual devices", KV_OPT_LOG_MODULES, nullptr, {}},
    {"CPU options", KV_OPT_PARAMS, "cpu", {}},
    {"CPUID options", KV_OPT_PARAMS, "cpuid", {}},
    {"Memory options", KV_OPT_PARAMS, "memory", {}},
    {"Clock & CMOS options", KV_OPT_PARAMS, "clock_cmos", {}},
    {"PCI options", KV_OPT_PARAMS, "pci", {}},
    {"Kelvo Display & Interface options", KV_OPT_PARAMS, "display", {}},
    {"Keyboard & Mouse options", KV_OPT_PARAMS, "keyboard_mouse", {}},
    {"Disk & Boot options", KV_OPT_PARAMS, "menu.disk", {}},
    {"Serial / Parallel / USB options", KV_OPT_PARAMS, "ports", {"usb_uhci", "usb_xhci"}},
    {"Network card options", KV_OPT_PARAMS, "network", {"ne2k", "e1000"}},
    {"Sound card options", KV_OPT_PARAMS, "sound", {"sb16", "es1370"}},
    {"Other options", KV_OPT_PARAMS, "misc", {}},
};
constexpr int n_options_rows = int(sizeof(options_rows) / sizeof(options_rows[0]));

bool row_shown(const options_row_t& row) {
  if (!row.features[0]) return true;
  for (const char* f : row.features)
    if (f && kv_feature_built(f)) return true;
  return false;
}

// The serial and parallel ports are always there; without a USB controller their row
// does not offer USB.
const char* row_title(const options_row_t& row) {
  if (row.list && !strcmp(row.list, "ports") && !row_shown(row)) return "Serial / Parallel options";
  return row.title;
}

const char runtime_menu_format[] =
    "---------------------\n"
    "Kelvo Runtime Options\n"
    "---------------------\n"
    "1. Floppy disk 0: %s\n"
    "2. Floppy disk 1: %s\n"
    "3. 1st CDROM: %s\n"
    "4. 2nd CDROM: %s\n"
    "5. 3rd CDROM: %s\n"
    "6. 4th CDROM: %s\n"
    "7. Save the Kelvo state to...\n"
    "8. Log options for all devices\n"
    "9. Log options for individual devices\n"
    "10. Instruction tracing: off (doesn't exist yet)\n"
    "11. %s\n"
    "12. Misc runtime options\n"
    "13. Continue simulation\n"
    "14. Quit now\n"
    "\n"
    "Please choose one:  [13] ";

void set_num(const char* path, s64 v) {
  if (kv_number_param_c* p = kv_siminterface->get_param_num(path, nullptr)) p->set_value(v);
}

bool action_allowed(int level, int action) {
  if (level <= LOG_LEVEL_INFO) return action == ACT_IGNORE || action == ACT_REPORT;
  if (level == LOG_LEVEL_PANIC) return action != ACT_IGNORE;
  return true;
}

void print_log_settings() {
  printf("Current log settings:\n");
  printf("                 Debug      Info       Error       Panic\n");
  printf("ID    Device     Action     Action     Action      Action\n");
  printf("----  ---------  ---------  ---------  ----------  ----------\n");
  for (int i = 0; i < kv_siminterface->log_module_count(); i++) {
    const char* tag = kv_siminterface->log_module_tag(i);
    if (!tag || !strcmp(tag, "[     ]")) continue;
    printf("%3d.  %s ", i, tag);
    for (int j = 0; j < kv_siminterface->log_level_count(); j++)
      printf("%10s ", kv_siminterface->log_action_name(kv_siminterface->query_log_action(i, j)));
    printf("\n");
  }
}

void edit_log_options_all() {
  print_log_settings();
  for (int level = 0; level < kv_siminterface->log_level_count(); level++) {
    char format[128];
    snprintf(format, sizeof(format), "Enter action for %s event on all devices: [no change] ",
             kv_siminterface->log_level_name(level));
    int action;
    if (prompt_choice(format, "", 5, log_action_choices, 4, &action) < 0) return;
    if (action == 4) continue;
    if (action_allowed(level, action)) {
      kv_siminterface->change_default_action(level, action);
      kv_siminterface->change_log_action(-1, level, action);
    } else {
      printf("Event type '%s' does not support log action '%s'.\n", kv_siminterface->log_level_name(level),
             log_action_choices[action]);
    }
  }
}

int edit_log_options_per_module() {
  for (;;) {
    print_log_settings();
    s32 id;
    if (prompt_signed("Enter the ID of the device to edit, or -1 to return: [-1] ", "", -1,
                      kv_siminterface->log_module_count() - 1, -1, &id) < 0 ||
        id < 0)
      return 0;
    printf("Editing log options for the device %s\n", kv_siminterface->log_module_tag(id));
    for (int level = 0; level < kv_siminterface->log_level_count(); level++) {
      int current = kv_siminterface->query_log_action(id, level);
      char format[128];
      snprintf(format, sizeof(format), "Enter action for %s event: [%s] ",
               kv_siminterface->log_level_name(level), kv_siminterface->log_action_name(current));
      int action;
      if (prompt_choice(format, "", 4, log_action_choices, current, &action) < 0) return -1;
      if (action_allowed(level, action))
        kv_siminterface->change_log_action(id, level, action);
      else
        printf("Event type '%s' does not support log action '%s'.\n", kv_siminterface->log_level_name(level),
               log_action_choices[action]);
    }
  }
}

// A line of input for a file or plugin name; false at the end of input.
bool read_name(char* buf, size_t size) {
  fflush(stdout);
  if (!fgets(buf, int(size), stdin)) return false;
  buf[strcspn(buf, "\r\n")] = 0;
  return true;
}

void default_config_name(char* buf, int size) {
  if (kv_siminterface->find_default_config_file(buf, size) < 0) snprintf(buf, size_t(size), "none");
}

int ask_read_config() {
  char dflt[512], name[512];
  default_config_name(dflt, sizeof(dflt));
  for (;;) {
    printf("\nWhat is the configuration file name?\nTo cancel, type 'none'. [%s] ", dflt);
    if (!read_name(name, sizeof(name)) || name[0] == '?') return -1;
    if (!*name) snprintf(name, sizeof(name), "%s", dflt);
    if (!strcmp(name, "none")) return -1;
    if (kv_siminterface->load_config_file(name) >= 0) return 0;
    printf("The file '%s' could not be found.\n", name);
  }
}

int ask_save_config() {
  char dflt[512], name[512];
  default_config_name(dflt, sizeof(dflt));
  // The default machine shipped beside the program is read when the current folder has
  // none; a save goes to the current folder unless the user names another place.
  if (strchr(dflt, '/')) snprintf(dflt, sizeof(dflt), "kelvorc.txt");
  for (;;) {
    printf("Save configuration to what file?  To cancel, type 'none'.\n[%s] ", dflt);
    if (!read_name(name, sizeof(name)) || name[0] == '?') return -1;
    if (!*name) snprintf(name, sizeof(name), "%s", dflt);
    if (!strcmp(name, "none")) return 0;
    int result = kv_siminterface->save_config_file(name, 0);
    if (result >= 0) {
      printf("Wrote configuration to '%s'.\n", name);
      return 0;
    }
    if (result != -2) continue;
    // The name goes in as a value, never as part of the format.
    std::string question = "Configuration file '";
    for (const char* c = name; *c; c++) question += (*c == '%') ? "%%" : std::string(1, *c);
    question += "' already exists.  Overwrite it? [%s] ";
    int overwrite;
    if (prompt_yes_no(question.c_str(), "", 0, &overwrite) < 0) return -1;
    if (!overwrite) continue;
    if (kv_siminterface->save_config_file(name, 1) >= 0) {
      printf("Overwriting existing configuration '%s'.\n", name);
      return 0;
    }
    printf("Write failed to '%s'.\n", name);
  }
}

void plugin_control_menu() {
  for (;;) {
    u32 choice;
    if (prompt_menu_number("\n-----------------------\nOptional plugin control\n"
                           "-----------------------\n0. Return to previous menu\n"
                           "1. Load optional plugin\n2. Unload optional plugin\n\n"
                           "Please choose one:  [0] ",
                           0, 2, 0, &choice) < 0 ||
        choice == 0)
      return;
    kv_parameter_c* lp = kv_siminterface->lookup_param(KV_PARAM_GENERAL_PLUGIN_CTRL, nullptr);
    kv_list_c* list = (lp && lp->get_type() == KVT_LIST) ? static_cast<kv_list_c*>(lp) : nullptr;
    if (list && list->get_size() > 0) {
      printf("\nCurrently loaded plugins:");
      for (int i = 0; i < list->get_size(); i++) printf("%s %s", i ? "," : "", list->child_at(i)->get_name());
      printf("\n");
    } else {
      printf("\nNo optional plugins loaded\n");
    }
    printf(choice == 1 ? "\nEnter the name of the plugin to load.\nTo cancel, type 'none'. [%s] "
                       : "\nEnter the name of the plugin to unload.\nTo cancel, type 'none'. [%s] ",
           "none");
    char name[512];
    if (!read_name(name, sizeof(name)) || name[0] == '?')
      name[0] = 0;
    else if (!*name || !strcmp(name, "none"))
      continue;
    int load = choice == 1 ? 1 : 0;
    if (kv_siminterface->control_optional_plugin(name, load) == 0)
      printf(load ? "\nPlugin already loaded.\n" : "\nNo plugin unloaded.\n");
  }
}

// The status text of one removable drive in the run-time menu, at most 127 characters.
void floppy_status(int drive, char* out, size_t size) {
  char path[64];
  snprintf(path, sizeof(path), "floppy.%d.devtype", drive);
  if (kv_param_num(path, 0) == 0) {
    snprintf(out, size, "(not present)");
    return;
  }
  char p_path[64], t_path[64], s_path[64];
  snprintf(p_path, sizeof(p_path), "floppy.%d.path", drive);
  snprintf(t_path, sizeof(t_path), "floppy.%d.type", drive);
  snprintf(s_path, sizeof(s_path), "floppy.%d.status", drive);
  const char* image = kv_param_string(p_path, "");
  if (!*image) {
    snprintf(out, size, "none");
    return;
  }
  snprintf(out, size, "%s, size=%s, %s", image, kv_param_choice(t_path, ""), kv_param_choice(s_path, ""));
}

void cdrom_status(int n, char* out, size_t size) {
  kv_list_c* list = nullptr;
  int position = 0;
  if (!kv_siminterface->nth_cdrom_options(n, &list, &position) || !list) {
    snprintf(out, size, "(not present)");
    return;
  }
  snprintf(out, size, "(%s on ata%d) %s, %s", (position & 1) ? "slave" : "master", position / 2,
           kv_param_string("path", "", list), kv_param_choice("status", "", list));
}

bool usb_built() { return kv_feature_built("usb_uhci") || kv_feature_built("usb_xhci"); }

void format_runtime_menu(char* buf, size_t size) {
  char st[6][128];
  floppy_status(0, st[0], sizeof(st[0]));
  floppy_status(1, st[1], sizeof(st[1]));
  for (int n = 0; n < 4; n++) cdrom_status(n, st[2 + n], sizeof(st[2 + n]));
  // The entry keeps its number without a USB controller, so the numbers after it do not
  // move, but offers nothing.
  snprintf(buf, size, runtime_menu_format, st[0], st[1], st[2], st[3], st[4], st[5],
           usb_built() ? "USB runtime options" : "(no USB in this build)");
}

void begin_and_quit() { config_ui_begin_and_quit(); }

int main_menu() {
  for (;;) {
    s64 mode = kv_param_num(KV_PARAM_GENERAL_START_MODE, 0);
    u32 dflt = mode == KV_START_LOAD ? 2 : mode == KV_START_EDIT ? 3 : 6;
    u32 choice;
    if (prompt_menu_number(main_menu_format, 1, 7, dflt, &choice) < 0) return -1;
    switch (choice) {
      case 1:
        printf("I reset all options back to their factory defaults.\n\n");
        kv_siminterface->restore_default_values();
        set_num(KV_PARAM_GENERAL_START_MODE, KV_START_EDIT);
        break;
      case 2:
        kv_siminterface->restore_default_values();
        if (ask_read_config() >= 0) set_num(KV_PARAM_GENERAL_START_MODE, KV_START_RUN);
        break;
      case 3:
        if (text_config_menu(KV_CI_OPTIONS_MENU) < 0) return -1;
        set_num(KV_PARAM_GENERAL_START_MODE, KV_START_RUN);
        break;
      case 4: ask_save_config(); break;
      case 5: {
        char path[512];
        int r = prompt_text(
            "\nWhat is the path to restore the Kelvo state from?\n"
            "To cancel, type 'none'. [%s] ",
            "none", path, sizeof(path));
        if (r < 0 || !strcmp(path, "none")) break;
        set_num(KV_PARAM_GENERAL_RESTORE, 1);
        if (kv_string_param_c* rp = kv_siminterface->get_param_string(KV_PARAM_GENERAL_RESTORE_PATH, nullptr))
          rp->set_text(path);
        begin_and_quit();
        break;
      }
      case 6: begin_and_quit(); break;
      case 7:
        // The user asked to quit: no closing prompt, and no failure.
        user_quit_requested = 1;
        kv_siminterface->quit_sim(0);
        break;
    }
  }
}

int options_menu() {
  // The rows shown, by their menu number (from 1).
  const options_row_t* shown[n_options_rows + 1] = {};
  std::string menu =
      "------------------\nKelvo Options Menu\n------------------\n0. Return to previous menu\n";
  int count = 0;
  for (const options_row_t& row : options_rows) {
    bool ports = row.list && !strcmp(row.list, "ports");
    if (!ports && !row_shown(row)) continue;
    shown[++count] = &row;
    menu += std::to_string(count) + ". " + row_title(row) + "\n";
  }
  menu += "\nPlease choose one: [0] ";
  for (;;) {
    u32 choice;
    if (prompt_menu_number(menu.c_str(), 0, u32(count), 0, &choice) < 0) return -1;
    if (choice == 0) return 0;
    const options_row_t* row = shown[choice];
    if (row->kind == KV_OPT_PLUGINS)
      plugin_control_menu();
    else if (row->kind == KV_OPT_LOG_ALL)
      edit_log_options_all();
    else if (row->kind == KV_OPT_LOG_MODULES)
      edit_log_options_per_module();
    else
      do_param_menu(row->list);
  }
}

// The machine's state into a folder the user names (made when it is missing); the
// simulation goes on after it and the folder restores with -r.
void ask_save_state() {
  char folder[512];
  int r = prompt_text(
      "\nWhat is the folder to save the Kelvo state to? A missing folder is made.\n"
      "To cancel, type 'none'. [%s] ",
      "none", folder, sizeof(folder));
  if (r < 0 || !strcmp(folder, "none")) return;
  if (kv_siminterface->save_state_folder(folder))
    printf("Saved the Kelvo state to '%s'.\n", folder);
  else
    printf("The Kelvo state could not be saved to '%s': %s.\n", folder, kv_siminterface->state_save_error());
}

int runtime_menu() {
  for (;;) {
    // Room for the six status texts at their full length: nothing is ever cut.
    char text[1280];
    format_runtime_menu(text, sizeof(text));
    fputs(text, stdout);
    u32 choice;
    // The composed menu is printed as it stands; the prompt only supplies the number.
    if (prompt_menu_number("", 1, 14, 13, &choice) < 0) return -1;
    switch (choice) {
      case 1:
      case 2:
        if (kv_param_num(choice == 1 ? "floppy.0.devtype" : "floppy.1.devtype", 0) != 0)
          do_param_menu(choice == 1 ? KV_PARAM_FLOPPY_0 : KV_PARAM_FLOPPY_1);
        break;
      case 3:
      case 4:
      case 5:
      case 6: {
        kv_list_c* list = nullptr;
        if (kv_siminterface->nth_cdrom_options(int(choice) - 3, &list, nullptr) && list) {
          char path[81];
          list->full_path(path, sizeof(path));
          do_param_menu(path);
        }
        break;
      }
      case 7: ask_save_state(); break;
      case 8: edit_log_options_all(); break;
      case 9: edit_log_options_per_module(); break;
      case 10: printf("ERROR: choice %d not implemented\n", 10); break;
      case 11:
        if (usb_built()) do_param_menu(KV_PARAM_MENU_RUNTIME_USB);
        break;
      case 12: do_param_menu(KV_PARAM_MENU_RUNTIME_MISC); break;
      case 13:
        kv_siminterface->apply_runtime_options();
        printf("Continuing simulation\n");
        return 0;
      case 14:
        printf("You chose quit on the configuration interface.\n");
        user_quit_requested = 1;
        config_ui_end_simulation();
        return -1;
    }
  }
}

int ask_log_question(kv_sim_event_t* ev) {
  // Standard input that can give no answer (the null device, a closed terminal): the
  // message already logged is all there is to say, and the run ends on it.
  if (!kv_siminterface->text_console_usable()) return LOG_ANSWER_NO_HANDLER;
  int level = int(ev->a.num & 0xff);
  const char* level_name = kv_siminterface->log_level_name(level);
  const char* tag = ev->b.text ? ev->b.text : "";
  printf("\a========================================================================\n");
  printf("Event type: %s\n", level_name);
  printf("Device: %s\n", tag);
  printf("Message: %s\n\n", ev->c.text ? ev->c.text : "");
  printf("A %s has occurred.  Do you want to:\n", level_name);
  printf("  cont       - continue execution\n");
  printf("  alwayscont - continue execution, and don't ask again.\n");
  printf("               This affects only %s events from device %s\n", level_name, tag);
  printf("  die        - stop execution now\n");
  printf("  abort      - dump core %s\n", "");
#if KV_DEBUGGER
  printf("  debug      - continue and return to kelvo debugger\n");
#endif
  int choice;
  int r = prompt_choice("Choose one of the actions above: [%s] ", "", n_log_question_choices,
                        log_question_choices, 2, &choice);
  fflush(stdout);
  // With no one left to answer (end of input), the run ends as when no interface asks.
  return r < 0 ? LOG_ANSWER_NO_HANDLER : choice;
}

kv_sim_event_t* textconfig_event_handler(void* arg, kv_sim_event_t* ev) {
  ev->retcode = -1;
  switch (ev->code) {
    case KV_EVENT_PARAM_QUESTION:
      ev->retcode = ev->a.param ? ev->a.param->menu_ask(stdin, stdout) : -1;
      break;
    case KV_EVENT_HEARTBEAT: ev->retcode = 0; break;
    case KV_EVENT_LOG_QUESTION: ev->retcode = ask_log_question(ev); break;
    case KV_EVENT_DEBUG_OUTPUT:
    case KV_EVENT_REFRESH:
      // Asynchronous records belong to the handler.
      delete ev;
      return nullptr;
    default: printf("Control panel: notify callback called with event type %04x\n", ev->code); break;
  }
  return ev;
}

int textconfig_entry(void* arg, int command) {
  if (command == CONFIG_UI_START) {
    kv_siminterface->install_event_handler(textconfig_event_handler, nullptr);
    if (kv_param_num(KV_PARAM_GENERAL_START_MODE, 0) == KV_START_QUICK) begin_and_quit();
    if (!kv_siminterface->text_console_usable()) return 1;
    // The input ended before the user chose anything: no machine ran, and a script
    // that fed the menu learns so from the exit status.
    if (text_config_menu(KV_CI_MAIN_MENU) < 0) {
      fprintf(stderr, "Kelvo is exiting: the input ended before a choice was made in the menu.\n");
      kv_siminterface->quit_sim(1);
    }
    return 0;
  }
  // -1 tells the caller that nobody is there to answer (the input ended).
  if (command == CONFIG_UI_RUNTIME) return text_config_menu(KV_CI_RUNTIME_MENU) < 0 ? -1 : 0;
  return 0;
}

}  // namespace

int text_config_menu(int menu) {
  KV_RT_ASSERT(menu >= 0 && menu < KV_CI_N_MENUS);
  switch (menu) {
    case KV_CI_MAIN_MENU: return main_menu();
    case KV_CI_OPTIONS_MENU: return options_menu();
    case KV_CI_RUNTIME_MENU: return runtime_menu();
    default: printf("Unknown config interface menu type.\n"); return -1;
  }
}

void register_textconfig() { kv_siminterface->install_config_ui("textconfig", textconfig_entry, nullptr); }

// A simulation that ran to its end (the guest powered off, a benchmark finished) is a
// success; only a start that failed ends with code 1.
void config_ui_begin_and_quit() {
  int result = kv_siminterface->start_simulation(kv_machine_links.argc, kv_machine_links.argv);
  kv_siminterface->quit_sim(result == 0 ? 0 : 1);
}

// "Quit" at run time: the user's own end of the run, which succeeds as a power-off does.
void config_ui_end_simulation() {
#if KV_DEBUGGER
  kv_dbg_shutdown(0);
#else
  if (kv_machine_links.shutdown_simulation) kv_machine_links.shutdown_simulation();
  kv_siminterface->quit_sim(0);
#endif
}
