// The simulator interface: parameter lookup, log-module control, quitting, the
// configuration interface and the add-on keywords.
#include "framework/siminterface_impl.h"

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "framework/config_checks.h"
#include "framework/machine_links.h"
#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/pc_system.h"
#include "framework/sim_services.h"

// This pointer, the parameter root and the interface log stay null until create_siminterface has
// run. Code below uses them without a check, so that call has to come first.
kv_siminterface_c* kv_siminterface = nullptr;
u32 user_quit_requested = 0;
kv_list_c* kv_param_root = nullptr;
logfunctions* kv_interface_log = nullptr;

// Each object is created only while its pointer is null, so a repeated call keeps the existing
// loggers, interface and parameter tree. The loggers come first so that they already exist while
// the other two are constructed.
void create_siminterface() {
  // Framework code without a module of its own logs here from the very start.
  if (!kv_general_log) kv_general_log = new logfunctions();
  if (!kv_interface_log) {
    kv_interface_log = new logfunctions();
    kv_interface_log->set_log_name_and_tag("siminterface", "CTRL");
  }
  if (!kv_siminterface) kv_siminterface = new kv_siminterface_impl_c();
  // The root is where a lookup with a null base starts, so its own name is not part of a path:
  // "ata.0.master" begins with a child of this list.
  if (!kv_param_root) kv_param_root = new kv_list_c(nullptr, "kelvo", "list of top level kelvo parameters");
}

kv_siminterface_impl_c::kv_siminterface_impl_c() {}

// The device lines are forgotten even when no reset service is installed.
void kv_siminterface_impl_c::restore_default_values() {
  if (kv_services.reset_param_tree) kv_services.reset_param_tree();
  config_forget_device_lines();
}

// ---------------------------------------------------------------------------------
// Parameter lookup

static kv_parameter_c* find_param(const char* full_name, const char* rest, kv_parameter_c* base) {
  // The extra byte holds the terminating zero of the longest accepted component.
  char component[KV_PATH_COMPONENT_MAX + 1];
  // Each call handles one component and recurses on the text after the dot. For "ata.0.master"
  // rest is first the whole path, then "0.master", then "master", while base moves from the root
  // to the "ata" list and on to its "0" list. full_name stays whole for the messages.
  const char* dot = strchr(rest, '.');
  size_t len = dot ? size_t(dot - rest) : strlen(rest);
  if (len > KV_PATH_COMPONENT_MAX) {
    // No parameter has a name this long; refuse rather than cut, so a cut name cannot
    // match a shorter one.
    kv_interface_log->log_error("find_param: component of parameter name '%s' is too long", full_name);
    return nullptr;
  }
  memcpy(component, rest, len);
  component[len] = 0;
  // An empty path, a doubled dot or a trailing dot ends up here. If the panic's log action lets
  // the run continue, the lookup below is skipped and the result is null.
  if (len == 0)
    kv_interface_log->log_panic("find_param: found empty component in parameter name '%s'", full_name);
  // This catches a path that goes on below a leaf, such as a number. It has to precede the
  // static_cast, which checks nothing itself.
  if (base->get_type() != KVT_LIST) {
    kv_interface_log->log_panic("find_param: base was not a list!");
    return nullptr;
  }
  kv_list_c* list = static_cast<kv_list_c*>(base);
  KV_LOG_DEBUG(kv_interface_log, "searching for component '%s' in list '%s'", component, list->get_name());
  kv_parameter_c* child = len ? list->child_named(component) : nullptr;
  // A missing child gives null without a message, so callers can probe for optional parameters;
  // the typed getters add the error themselves.
  if (!child) return nullptr;
  if (!dot) return child;
  return find_param(full_name, dot + 1, child);
}

// A null base means the root. The path "." names the base itself and is handled before find_param,
// which would split it into empty components and panic.
kv_parameter_c* kv_siminterface_impl_c::lookup_param(const char* path, kv_parameter_c* base) {
  if (!base) base = kv_param_root;
  if (!strcmp(path, ".")) return base;
  return find_param(path, path, base);
}

namespace {

// A parameter at `path` whose type is one of `types` (zero-terminated), or null after
// the getter's error naming what was missing.
kv_parameter_c* typed_param(kv_siminterface_c* si, const char* getter, const char* kind, const char* path,
                            kv_parameter_c* base, const u8* types) {
  kv_parameter_c* p = si->lookup_param(path, base);
  if (!p) {
    kv_interface_log->log_error("%s(%s) could not find a parameter", getter, path);
    return nullptr;
  }
  for (; *types; types++)
    if (p->get_type() == *types) return p;
  kv_interface_log->log_error("%s(%s) could not find %s parameter with that name", getter, path, kind);
  return nullptr;
}

// A bool or an enum also passes as a number. get_param_num casts whatever is accepted to
// kv_number_param_c, so a type may be added here only if its class derives from that one. The
// closing 0 ends the loop in typed_param.
const u8 number_types[] = {KVT_NUMBER, KVT_BOOL, KVT_ENUM, 0};
const u8 string_types[] = {KVT_STRING, 0};
const u8 bool_types[] = {KVT_BOOL, 0};
const u8 enum_types[] = {KVT_ENUM, 0};

}  // namespace

// Casting null gives null, so a missing or wrongly typed parameter reaches the caller as null with
// the error already logged. The other typed getters behave alike.
kv_number_param_c* kv_siminterface_impl_c::get_param_num(const char* path, kv_parameter_c* base) {
  return static_cast<kv_number_param_c*>(
      typed_param(this, "get_param_num", "an integer", path, base, number_types));
}

kv_string_param_c* kv_siminterface_impl_c::get_param_string(const char* path, kv_parameter_c* base) {
  return static_cast<kv_string_param_c*>(
      typed_param(this, "get_param_string", "a string", path, base, string_types));
}

kv_bool_param_c* kv_siminterface_impl_c::get_param_bool(const char* path, kv_parameter_c* base) {
  return static_cast<kv_bool_param_c*>(typed_param(this, "get_param_bool", "a bool", path, base, bool_types));
}

kv_enum_param_c* kv_siminterface_impl_c::get_param_enum(const char* path, kv_parameter_c* base) {
  return static_cast<kv_enum_param_c*>(typed_param(this, "get_param_enum", "a enum", path, base, enum_types));
}

// ---------------------------------------------------------------------------------
// Log modules

int kv_siminterface_impl_c::log_module_count() { return kv_log_sink()->module_count(); }

const char* kv_siminterface_impl_c::log_module_name(int index) {
  logfunctions* m = kv_log_sink()->module(index);
  return m ? m->log_name() : nullptr;
}

// Names are compared without regard to case and the first match wins. The -1 for an unknown name
// must not be passed on to change_log_action, where a negative module means all modules.
int kv_siminterface_impl_c::log_module_index(const char* name) {
  logstream* sink = kv_log_sink();
  for (int i = 0; i < sink->module_count(); i++)
    if (!strcasecmp(sink->module(i)->log_name(), name)) return i;
  return -1;
}

const char* kv_siminterface_impl_c::log_module_tag(int index) {
  logfunctions* m = kv_log_sink()->module(index);
  return m ? m->log_tag() : nullptr;
}

// The level must be in range, while a module the sink does not have is answered with -1.
int kv_siminterface_impl_c::query_log_action(int module, int level) {
  KV_RT_ASSERT(level >= 0 && level < N_LOGLEV);
  logfunctions* m = kv_log_sink()->module(module);
  return m ? m->action(level) : -1;
}

void kv_siminterface_impl_c::change_log_action(int module, int level, int action) {
  KV_RT_ASSERT(level >= 0 && level < N_LOGLEV);
  // A negative module number sets the action for the whole sink; a number without a module is
  // ignored further down.
  if (module < 0) {
    kv_log_sink()->set_action_for_all(level, action);
    return;
  }
  logfunctions* m = kv_log_sink()->module(module);
  if (m) m->set_action(level, action);
}

int kv_siminterface_impl_c::query_default_action(int level) {
  KV_RT_ASSERT(level >= 0 && level < N_LOGLEV);
  return default_log_actions[level];
}

// Both values are checked before the write because the level indexes the array and the action is
// stored for later use. Only the table entry changes here; no module is visited.
void kv_siminterface_impl_c::change_default_action(int level, int action) {
  KV_RT_ASSERT(level >= 0 && level < N_LOGLEV);
  KV_RT_ASSERT(action >= 0 && action < N_ACT);
  default_log_actions[level] = action;
}

const char* kv_siminterface_impl_c::log_action_name(int action) { return log_action_name_of(action); }

// ---------------------------------------------------------------------------------
// Quitting

void kv_siminterface_impl_c::quit_sim(int code) {
  // A message of the quit itself may end the run through its log action, which comes
  // back here: the second entry ends the run without a word.
  const bool first = !quitting_;
  // Set before the first message is logged, since that message may already lead back into this
  // method.
  quitting_ = true;
  if (first) kv_interface_log->log_info("quit_sim called with exit code %d", code);
  // Stored before the jump below, which carries only the fixed value 1 and not the exit code.
  exit_code_ = code;
  kv_log_sink()->close_log_file();
  // With a jump target set, the process lives on after the quit. The flag is cleared first so that
  // a later quit counts as a first entry again and logs its message.
  if (quit_jump_) {
    quitting_ = false;
    longjmp(*quit_jump_, 1);
  }
  // Only a first entry with code 0 gets this far with a message. Should the panic's action call
  // quit_sim again, first is false there and the run goes straight to exit.
  if (code == 0 && first) kv_interface_log->log_panic("Quit simulation command");
  exit(code);
}

// ---------------------------------------------------------------------------------
// Configuration files and texts

int kv_siminterface_impl_c::find_default_config_file(char* buffer, int length) {
  // Returns 0 with the path copied, or -1 with the buffer untouched when there is no service, no
  // room or no file found.
  if (!kv_services.find_config_file || length <= 0) return -1;
  char* found = kv_services.find_config_file();
  if (!found) return -1;
  // strncpy writes no terminator when the text fills the buffer, so the last byte is set by hand.
  // With a length of 100, a path of 300 characters is cut to its first 99.
  strncpy(buffer, found, size_t(length));
  buffer[length - 1] = 0;
  // The found path belongs to this method and is released only after the copy.
  free(found);
  return 0;
}

// The reader's own result is passed on; -1 also stands for having no reader installed.
int kv_siminterface_impl_c::load_config_file(const char* path) {
  return kv_services.read_config_file ? kv_services.read_config_file(path) : -1;
}

int kv_siminterface_impl_c::save_config_file(const char* path, int overwrite) {
  return kv_services.write_config_file ? kv_services.write_config_file(path, overwrite) : -1;
}

// Copies a string parameter into the caller's buffer, cut to fit and terminated. The result is 0
// in every case, also when length leaves no room and the buffer is not touched.
int kv_siminterface_impl_c::copy_text_param(const char* path, char* buffer, int length) {
  if (length <= 0) return 0;
  buffer[0] = 0;
  strncpy(buffer, kv_param_string(path, ""), size_t(length));
  buffer[length - 1] = 0;
  return 0;
}

int kv_siminterface_impl_c::log_file_name(char* buffer, int length) {
  return copy_text_param(KV_PARAM_LOG_FILENAME, buffer, length);
}
int kv_siminterface_impl_c::log_prefix_format(char* buffer, int length) {
  return copy_text_param(KV_PARAM_LOG_PREFIX, buffer, length);
}
int kv_siminterface_impl_c::debugger_log_file_name(char* buffer, int length) {
  return copy_text_param(KV_PARAM_LOG_DEBUGGER_FILENAME, buffer, length);
}

// When the path names no string parameter, the getter logs the error and the new text is dropped.
static void set_text_param(const char* path, const char* text) {
  kv_string_param_c* s = kv_siminterface->get_param_string(path, nullptr);
  if (s) s->set_text(text);
}
void kv_siminterface_impl_c::change_log_file_name(const char* text) {
  set_text_param(KV_PARAM_LOG_FILENAME, text);
}
void kv_siminterface_impl_c::change_log_prefix_format(const char* text) {
  set_text_param(KV_PARAM_LOG_PREFIX, text);
}
void kv_siminterface_impl_c::change_debugger_log_file_name(const char* text) {
  set_text_param(KV_PARAM_LOG_DEBUGGER_FILENAME, text);
}

// ---------------------------------------------------------------------------------
// Disks and PCI slots

static const char* const ata_drive_names[2] = {"master", "slave"};

// Channel 1, drive 0 gives the path "ata.1.master.type". It uses lookup_param and not
// get_param_enum, so that probing a channel or drive without parameters logs no error; the answer
// is then -1. The drive must be 0 or 1, as it indexes the name table.
static int ata_drive_type(int channel, int drive) {
  char path[64];
  snprintf(path, sizeof(path), "ata.%d.%s.type", channel, ata_drive_names[drive]);
  kv_parameter_c* p = kv_siminterface->lookup_param(path, nullptr);
  if (!p || p->get_type() != KVT_ENUM) return -1;
  return static_cast<kv_enum_param_c*>(p)->get_value();
}

static kv_list_c* ata_drive_list(int channel, int drive) {
  char path[64];
  snprintf(path, sizeof(path), "ata.%d.%s", channel, ata_drive_names[drive]);
  kv_parameter_c* p = kv_siminterface->lookup_param(path, nullptr);
  return (p && p->get_type() == KVT_LIST) ? static_cast<kv_list_c*>(p) : nullptr;
}

// Counts CD-ROM drives from 0, master before slave and channel by channel. With CD-ROMs at
// ata.0.slave and ata.1.master, n = 1 passes the first, which lowers n to 0, and returns the
// second with drive index 1 * 2 + 0 = 2. When there are too few, the result is 0 and the outputs
// keep their values.
int kv_siminterface_impl_c::nth_cdrom_options(int n, kv_list_c** out, int* drive_index) {
  for (int channel = 0; channel < 4; channel++) {
    for (int drive = 0; drive < 2; drive++) {
      if (ata_drive_type(channel, drive) != ATA_DEVICE_CDROM) continue;
      if (n > 0) {
        n--;
        continue;
      }
      *out = ata_drive_list(channel, drive);
      // The caller may pass null when it has no use for the index.
      if (drive_index) *drive_index = channel * 2 + drive;
      return 1;
    }
  }
  return 0;
}

// Returns the parameter list of the first matching drive, in the same order as nth_cdrom_options,
// but passes over channels whose "enabled" switch is off, missing or not a bool.
kv_list_c* kv_siminterface_impl_c::first_ata_device_of_type(int kind) {
  for (int channel = 0; channel < 4; channel++) {
    char path[64];
    snprintf(path, sizeof(path), "ata.%d.resources.enabled", channel);
    kv_parameter_c* en = lookup_param(path, nullptr);
    if (!en || en->get_type() != KVT_BOOL || !static_cast<kv_bool_param_c*>(en)->get_value()) continue;
    for (int drive = 0; drive < 2; drive++)
      if (ata_drive_type(channel, drive) == kind) return ata_drive_list(channel, drive);
  }
  return nullptr;
}

kv_list_c* kv_siminterface_impl_c::first_cdrom_drive() { return first_ata_device_of_type(ATA_DEVICE_CDROM); }
kv_list_c* kv_siminterface_impl_c::first_hard_disk() { return first_ata_device_of_type(ATA_DEVICE_DISK); }

// The number is the position in the table, from 0 for "flat" to 11 for "vpc", so inserting or
// reordering names changes the numbers of those that follow. The comparison respects case, and an
// unknown mode gives -1.
int kv_siminterface_impl_c::disk_image_mode_number(const char* mode) {
  static const char* const modes[] = {"flat",    "concat",   "external", "dll",      "sparse", "vmware3",
                                      "vmware4", "undoable", "growing",  "volatile", "vvfat",  "vpc"};
  for (int i = 0; i < int(sizeof(modes) / sizeof(modes[0])); i++)
    if (!strcmp(mode, modes[i])) return i;
  return -1;
}

int kv_siminterface_impl_c::device_in_pci_slot(const char* name) {
  // With the PCI bus disabled the slot settings do not count, whatever they name.
  if (!kv_param_bool(KV_PARAM_PCI_ENABLED, false)) return 0;
  for (int slot = 1; slot <= 5; slot++) {
    char path[32];
    snprintf(path, sizeof(path), "pci.slot.%d", slot);
    const char* text = kv_param_string(path, "");
    // The test for text keeps an unused slot from matching an empty name.
    if (*text && !strcmp(text, name)) return 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------------
// The display

void kv_siminterface_impl_c::redraw_guest_screen() {
  // Requests that come before initialization has finished are dropped.
  if (init_done_ && kv_services.refresh_display) kv_services.refresh_display();
}

void kv_siminterface_impl_c::poll_display_events() {
  if (kv_machine_links.front_end_poll) kv_machine_links.front_end_poll();
}

// ---------------------------------------------------------------------------------
// The configuration interface and run-time options

void kv_siminterface_impl_c::install_config_ui(const char* name, config_interface_callback_t callback,
                                               void* arg) {
  // The name is kept by pointer, so the text must outlive the interface. There is room for one
  // interface: a second call replaces the first.
  ui_name_ = name;
  ui_callback_ = callback;
  ui_arg_ = arg;
}

// Returns the callback's result, or -1 when no interface is installed or the configured one is not
// the installed one.
int kv_siminterface_impl_c::run_config_ui(const char* ignored, int command) {
  const char* chosen = kv_param_choice(KV_PARAM_GENERAL_CONFIG_INTERFACE, "");
  if (!ui_callback_) {
    kv_interface_log->log_panic("no configuration interface was loaded");
    return -1;
  }
  if (!ui_name_ || strcmp(chosen, ui_name_)) {
    kv_interface_log->log_panic(
        "siminterface does not support loading one configuration interface and then calling "
        "another");
    return -1;
  }
  // Set before the callback runs, because debugger_window_ decides whether debugger output and
  // refreshes are sent as events to the interface while it is active.
  wx_kind_ = debugger_window_ = !strcmp(chosen, "wx") ? 1 : 0;
  // A run-time menu holds the guest's clocks for its whole stay, whatever a dialog within
  // it does with the display mode. The start menu runs the simulation itself, which
  // ends the start's hold as it begins.
  std::optional<kv_clock_hold_c> hold;
  // The hold is released when this method returns, so it still stands when the display mode is
  // switched back below.
  if (command != CONFIG_UI_START) hold.emplace();
  change_display_mode(KV_DISPLAY_CONFIG_MODE);
  int result = ui_callback_(ui_arg_, command);
  change_display_mode(KV_DISPLAY_SIM_MODE);
  return result;
}

int kv_siminterface_impl_c::start_simulation(int argc, char* argv[]) {
  return kv_machine_links.enter_simulation ? kv_machine_links.enter_simulation(argc, argv) : -1;
}

// Entries are appended, so handlers later run in the order they were added. Nothing looks for
// duplicates: a handler added twice runs twice. Returns 1 on success and 0 when memory runs out.
int kv_siminterface_impl_c::add_runtime_option_handler(void* arg, rt_option_handler_t handler) {
  rt_conf_entry_t* entry = new (std::nothrow) rt_conf_entry_t{arg, handler, nullptr};
  if (!entry) {
    kv_interface_log->log_panic("can't allocate rt_conf_entry_t");
    return 0;
  }
  // Walking the links instead of the entries lets an empty list be extended like any other.
  rt_conf_entry_t** tail = &rt_options_;
  while (*tail) tail = &(*tail)->next;
  *tail = entry;
  return 1;
}

void kv_siminterface_impl_c::apply_runtime_options() {
  // The next pointer is read after the handler returns, so an entry that a handler appends still
  // runs in this pass. The front end is told only after all handlers have finished.
  for (rt_conf_entry_t* e = rt_options_; e; e = e->next) e->handler(e->arg);
  if (kv_machine_links.front_end_media_changed) kv_machine_links.front_end_media_changed();
  if (kv_services.remember_realtime_gap) kv_services.remember_realtime_gap();
}

// ---------------------------------------------------------------------------------
// Add-on keywords

int kv_siminterface_impl_c::add_addon_option(const char* keyword, addon_parser_t parser,
                                             addon_saver_t saver) {
  // The keyword is kept by pointer and must stay valid as long as the entry is listed.
  addon_option_t* entry = new (std::nothrow) addon_option_t{keyword, parser, saver, nullptr};
  if (!entry) {
    kv_interface_log->log_panic("can't allocate addon_option_t");
    return 0;
  }
  addon_option_t** tail = &addons_;
  // One walk finds both a duplicate and the end of the list. If the keyword is already there, the
  // older entry stays in force, the new one is discarded and the result is 0.
  for (; *tail; tail = &(*tail)->next) {
    if (!strcmp((*tail)->keyword, keyword)) {
      delete entry;
      return 0;
    }
  }
  *tail = entry;
  return 1;
}

int kv_siminterface_impl_c::remove_addon_option(const char* keyword) {
  // link is the address of the pointer leading to the entry, so removing the first entry updates
  // addons_ itself.
  for (addon_option_t** link = &addons_; *link; link = &(*link)->next) {
    if (!strcmp((*link)->keyword, keyword)) {
      addon_option_t* gone = *link;
      *link = gone->next;
      delete gone;
      return 1;
    }
  }
  return 0;
}

// An entry without a parser counts as known too, although dispatch_addon_option passes over it.
int kv_siminterface_impl_c::addon_option_known(const char* keyword) {
  for (addon_option_t* e = addons_; e; e = e->next)
    if (!strcmp(e->keyword, keyword)) return 1;
  return 0;
}

int kv_siminterface_impl_c::dispatch_addon_option(const char* context, int count, char* params[]) {
  // The count is checked before params[0], the keyword, is read. Otherwise the parser's own result
  // is returned, and -1 tells that no entry took the line.
  if (!addons_ || count <= 0) return -1;
  for (addon_option_t* e = addons_; e; e = e->next)
    if (!strcmp(e->keyword, params[0]) && e->parser) return e->parser(context, count, params);
  return -1;
}

// Savers write in the order their keywords were added; entries without one are skipped.
int kv_siminterface_impl_c::write_addon_options(FILE* fp) {
  for (addon_option_t* e = addons_; e; e = e->next)
    if (e->saver) e->saver(fp);
  return 0;
}

// ---------------------------------------------------------------------------------
// The save/restore list

kv_list_c* kv_siminterface_impl_c::state_root() {
  // The save/restore list is a child of the parameter root and bears the same name as the root.
  // The result is null until create_state_root has made it.
  kv_parameter_c* p = kv_param_root ? kv_param_root->child_named("kelvo") : nullptr;
  return (p && p->get_type() == KVT_LIST) ? static_cast<kv_list_c*>(p) : nullptr;
}

void kv_siminterface_impl_c::create_state_root() {
  // The pointer need not be kept: the list gets the root as its parent and is found again by name
  // through state_root. The test makes repeated calls harmless.
  if (!state_root()) new kv_list_c(kv_param_root, "kelvo", "subtree for save/restore");
}

// Only the children go; the list itself stays for the next registration.
void kv_siminterface_impl_c::clear_state_root() {
  if (kv_list_c* sr = state_root()) sr->remove_all();
}

// ---------------------------------------------------------------------------------
// Optional plugins

int kv_siminterface_impl_c::control_optional_plugin(const char* name, int load) {
  // The list holds one bool per optional plugin, named after it. The name "*" applies the list's
  // entries of the requested value; any other name loads or unloads that one plugin. For a single
  // plugin, 1 means its state was changed and 0 that it already was as wanted or could not be
  // loaded.
  kv_parameter_c* lp = lookup_param(KV_PARAM_GENERAL_PLUGIN_CTRL, nullptr);
  kv_list_c* list = (lp && lp->get_type() == KVT_LIST) ? static_cast<kv_list_c*>(lp) : nullptr;
  if (!strcmp(name, "*")) {
    if (!list) return 1;
    if (!load) {
      // With a = 0, b = 1 and c = 0, index 0 removes a, b moves into its place and is kept, and
      // index 1 then removes c.
      for (int i = 0; i < list->get_size();) {
        kv_parameter_c* entry = list->child_at(i);
        if (static_cast<kv_bool_param_c*>(entry)->get_value() == 0)
          control_optional_plugin(entry->get_name(), 0);  // removes it: same index again
        else
          i++;
      }
    } else {
      // This pass can step on every time, since loading a plugin that is already listed neither
      // adds nor removes an entry.
      for (int i = 0; i < list->get_size(); i++) {
        kv_parameter_c* entry = list->child_at(i);
        // The value is compared with load itself, so loading through "*" needs load to be exactly
        // 1.
        if (static_cast<kv_bool_param_c*>(entry)->get_value() == load)
          control_optional_plugin(entry->get_name(), load);
      }
    }
    return 1;
  }
  int present = kv_machine_links.device_is_present ? kv_machine_links.device_is_present(name) : 0;
  // Both sides are reduced to truth values, so any nonzero load counts as a request to load.
  if ((load != 0) == (present != 0)) {
    // Unloading an absent plugin still drops its entry. The "*" loop above depends on this: if the
    // entry stayed, it would visit the same index forever.
    if (!load && !present && list) list->remove_child(name);
    return 0;
  }
  if (!load) {
    if (kv_machine_links.unload_device) kv_machine_links.unload_device(name);
    // The name may be the text of the very entry removed here, when the call comes from the "*"
    // loop, so this is its last use.
    if (list) list->remove_child(name);
    return 1;
  }
  if (!kv_machine_links.load_device || !kv_machine_links.load_device(name)) {
    kv_interface_log->log_panic("optional plugin '%s' not found", name);
    return 0;
  }
  // A plugin loaded by name is recorded with value 1, so the list shows it as loaded; an existing
  // entry keeps its value.
  if (list && !list->child_named(name)) new kv_bool_param_c(list, name, "", "", 1);
  return 1;
}

// ---------------------------------------------------------------------------------
// Helpers of the configuration language, offered to devices

kv_list_c* kv_siminterface_impl_c::make_nic_params(int card, const char* name) {
  // Without the service there is no list to hand out, and the caller gets null.
  return kv_services.make_nic_param_list ? kv_services.make_nic_param_list(card, name) : nullptr;
}
kv_list_c* kv_siminterface_impl_c::make_usb_params(kv_list_c* parent, const char* name, int ports) {
  return kv_services.make_usb_param_list ? kv_services.make_usb_param_list(parent, name, ports) : nullptr;
}
int kv_siminterface_impl_c::parse_list_options(const char* context, const char* text, kv_list_c* list) {
  return kv_services.apply_list_option ? kv_services.apply_list_option(context, text, list) : -1;
}
// This one calls the configuration code directly and not through kv_services, so it does not
// depend on the services being installed.
int kv_siminterface_impl_c::apply_device_option(const char* context, const char* keyword, const char* text,
                                                kv_list_c* list) {
  return config_apply_line_option(context, keyword, text, list);
}
int kv_siminterface_impl_c::parse_nic_options(const char* context, const char* text, kv_list_c* list) {
  return kv_services.apply_nic_options ? kv_services.apply_nic_options(context, text, list) : -1;
}
// As with the other option helpers, -1 is the answer when the service is not installed; otherwise
// its result is passed through unchanged.
int kv_siminterface_impl_c::parse_usb_options(const char* context, int is_options, const char* text,
                                              int ports, kv_list_c* list) {
  return kv_services.parse_usb_port_option
             ? kv_services.parse_usb_port_option(context, is_options, text, ports, list)
             : -1;
}
int kv_siminterface_impl_c::write_list_options(FILE* fp, kv_list_c* list, const char* keyword,
                                               int multiline) {
  return kv_services.write_param_list ? kv_services.write_param_list(fp, list, keyword, multiline) : -1;
}
int kv_siminterface_impl_c::write_usb_port_options(FILE* fp, int ports, kv_list_c* list) {
  return kv_services.print_usb_port_options ? kv_services.print_usb_port_options(fp, ports, list) : -1;
}
