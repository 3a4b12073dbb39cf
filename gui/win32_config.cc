// The desktop configuration interface: its dialogs and its answers to the simulation.
#include "gui/win32_config.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "framework/build_options.h"
#include "framework/logio.h"
#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/plugin.h"
#include "framework/siminterface.h"
#include "gui/host_gui.h"

// Shows the configuration as forms: each dialog class fills a host_form_t in its constructor, and
// run_form drives it through changed, activated and response until one of the last two returns
// true. win32config_entry opens the start or run-time menu, whose sections lead to the other
// dialogs, while win32config_event_handler answers questions raised by the simulation. The
// settings live behind kv_siminterface; dialogs copy them into form items and mostly write them
// back on OK, though plugin loading acts at once. Item enums and row tables are plain indexes, so
// their orders must agree.
const config_section_t start_menu_sections[15] = {
    {"Plugin Control", "#plugins"},
    {"Logfile", "log"},
    {"Log Options", "#logopts"},
    {"CPU", "cpu"},
    {"CPUID", "cpuid"},
    {"Memory", "memory"},
    {"Clock & CMOS", "clock_cmos"},
    {"PCI", "pci"},
    {"Display & Interface", "display"},
    {"Keyboard & Mouse", "keyboard_mouse"},
    {"Disk & Boot", "menu.disk_win32"},
    {"Serial / Parallel / USB", "ports"},
    {"Network card", "network"},
    {"Sound card", "sound"},
    {"Other", "misc"},
};
// The selected row indexes this table directly. A target starting with '#' picks a dialog of its
// own; any other names a parameter list.
const config_section_t runtime_menu_sections[4] = {
    {"CD-ROM", "menu.runtime.cdrom"},
    {"USB", "menu.runtime.usb"},
    {"Misc", "menu.runtime.misc"},
    {"Log Options", "#logopts"},
};

// Sizes in sectors, in the same row order as floppy_media_types: 1.44M is 2880 sectors of 512
// bytes, or 1474560 bytes. The -1 rows, "none" and "auto", have no size, so no image can be
// created for them.
const int floppy_type_sectors[10] = {-1, 2400, 2880, 5760, 1440, 720, 320, 360, 640, -1};

namespace {

// A row number is the drive's type value less that parameter's minimum, so reordering the names
// would change which medium gets stored.
const char* const floppy_media_types[10] = {"none", "1.2M", "1.44M", "2.88M", "720K",
                                            "360K", "160K", "180K",  "320K",  "auto"};
// Indexed by the drive's devtype value, 0 to 5.
const char* const floppy_drive_types[6] = {"none",       "5.25\" 360K", "5.25\" 1.2M",
                                           "3.5\" 720K", "3.5\" 1.44M", "3.5\" 2.88M"};
// The row number is returned as the answer to the log question, so this order is part of the
// contract. The debugger row comes last and its absence moves no other row.
const char* const log_answers[] = {"Continue", "Continue and don't ask again", "Kill simulation",
                                   "Abort (dump core)",
#if KV_DEBUGGER
                                   "Continue and return to debugger"
#endif
};
// Indexed by log action number. The last entry, 4, is no action but marks a level to be left
// alone.
const char* const log_action_rows[5] = {"ignore", "log", "ask user", "end simulation", "no change"};

// The parent is the index of a group in the form's items, or -1 for an item outside the groups. A
// group carries its text as a label.
host_form_item_t make_item(int kind, int parent, const char* text, bool same_row = false) {
  host_form_item_t item;
  item.kind = kind;
  item.parent = parent;
  if (kind == HOST_FORM_GROUP)
    item.label = text;
  else
    item.text = text;
  item.same_row = same_row;
  return item;
}

host_form_item_t labelled(int kind, const char* label) {
  host_form_item_t item;
  item.kind = kind;
  item.label = label;
  return item;
}

// Falls back to the parameter's name when the label is null or empty.
const char* name_or_label(kv_parameter_c* p) {
  const char* label = p->get_label();
  return (label && *label) ? label : p->get_name();
}

// A number, bool or choice of the drive's list; null when the drive has none (a CD-ROM
// drive has no medium type), without the error a typed lookup would log.
kv_number_param_c* drive_number(kv_list_c* drive, const char* name) {
  kv_parameter_c* p = drive ? kv_siminterface->lookup_param(name, drive) : nullptr;
  if (!p) return nullptr;
  // The cast below is unchecked, so the type must be tested first; a string or list parameter
  // counts as missing.
  u8 type = p->get_type();
  return (type == KVT_NUMBER || type == KVT_BOOL || type == KVT_ENUM) ? static_cast<kv_number_param_c*>(p)
                                                                      : nullptr;
}

// A missing parameter reads as 0, so callers cannot tell it from a stored 0.
s64 drive_value(kv_list_c* drive, const char* name) {
  kv_number_param_c* p = drive_number(drive, name);
  return p ? p->get_value64() : 0;
}

void warn(const char* text) { kv_dialog_ui.message_box("Warning", text, HOST_MSG_WARNING, true); }

// The optional devices whose parameter lists a start-menu section shows. A device's list
// is made when the device is brought in, as a configuration line naming it does; one the
// user leaves disabled takes itself out again at the start.
struct section_devices_t {
  // Compared with the target of a start menu section; the two strings must stay equal.
  const char* target;
  const char* devices[2];
};
const section_devices_t section_devices[] = {
    {"ports", {"usb_uhci", "usb_xhci"}},
    {"network", {"ne2k", "e1000"}},
    {"sound", {"sb16", "es1370"}},
};

// Must run before the section's list is looked up, since the devices add what it shows. Devices
// not in the build are skipped, and a target without an entry does nothing.
void bring_in_section_devices(const char* target) {
  for (const section_devices_t& s : section_devices) {
    if (strcmp(s.target, target) != 0) continue;
    for (const char* device : s.devices)
      if (kv_feature_built(device)) kv_siminterface->control_optional_plugin(device, 1);
  }
}

// ---------------------------------------------------------------------------------
// Optional plugins

class plugin_dialog_c : public host_form_handler_c {
 public:
  // Indexes into form.items, so the constructor must push the items in this order.
  enum { PLUGINS = 0, NAME, LOAD, UNLOAD };
  plugin_dialog_c() {
    form.title = "Optional Plugin Control";
    form.items.push_back(make_item(HOST_FORM_LIST, -1, ""));
    form.items.push_back(labelled(HOST_FORM_ENTRY, ""));
    form.items[NAME].same_row = true;
    form.items.push_back(make_item(HOST_FORM_BUTTON, -1, "Load"));
    form.items.push_back(make_item(HOST_FORM_BUTTON, -1, "Unload", true));
    // Both start disabled because no name is typed and no row is selected yet; changed() enables
    // them.
    form.items[LOAD].enabled = form.items[UNLOAD].enabled = false;
    form.buttons = {{"OK", KV_DLG_OK}};
    form.default_response = KV_DLG_OK;
    // With no such parameter, or one that is not a list, the dialog opens with no rows.
    kv_parameter_c* lp = kv_siminterface->lookup_param(KV_PARAM_GENERAL_PLUGIN_CTRL, nullptr);
    if (lp && lp->get_type() == KVT_LIST) {
      auto* list = static_cast<kv_list_c*>(lp);
      for (int i = 0; i < list->get_size(); i++)
        form.items[PLUGINS].rows.push_back(list->child_at(i)->get_name());
    }
  }
  host_form_t form;
  void changed(host_form_t&, int item) override {
    if (item == NAME) form.items[LOAD].enabled = !form.items[NAME].text.empty();
    if (item == PLUGINS) form.items[UNLOAD].enabled = form.items[PLUGINS].selected >= 0;
  }
  // Loads and unloads immediately, so closing the dialog undoes nothing. The result is false
  // throughout, which keeps the dialog open for further changes.
  bool activated(host_form_t&, int item) override {
    host_form_item_t& list = form.items[PLUGINS];
    if (item == LOAD) {
      // At most 17 characters of the typed name are used, and the new row shows the same shortened
      // name.
      std::string name = form.items[NAME].text.substr(0, 17);
      if (kv_siminterface->control_optional_plugin(name.c_str(), 1)) {
        std::string text = "Plugin '" + name + "' loaded";
        kv_dialog_ui.message_box("Plugin Control", text.c_str(), HOST_MSG_INFO, true);
        list.rows.push_back(name);
        // While a form is open, code that changes an item's rows, selection, text or check mark
        // raises its revision as well.
        list.revision++;
      }
    } else if (item == UNLOAD && list.selected >= 0 && list.selected < int(list.rows.size())) {
      std::string name = list.rows[size_t(list.selected)];
      if (kv_siminterface->control_optional_plugin(name.c_str(), 0)) {
        std::string text = "Plugin '" + name + "' unloaded";
        kv_dialog_ui.message_box("Plugin Control", text.c_str(), HOST_MSG_INFO, true);
        list.rows.erase(list.rows.begin() + list.selected);
        // After the erase the old index would point at the following plugin, so the selection is
        // cleared and Unload disabled until another row is picked.
        list.selected = -1;
        list.revision++;
        form.items[UNLOAD].enabled = false;
      }
    }
    return false;
  }
  bool response(host_form_t&, int response) override {
    form.result = response == KV_DLG_OK ? 1 : 0;
    return true;
  }
};

// ---------------------------------------------------------------------------------
// The questions

class log_event_dialog_c : public host_form_handler_c {
 public:
  // Must match the order in which the constructor lists the items.
  enum { DEVICE = 0, MESSAGE, ANSWERS };
  explicit log_event_dialog_c(kv_sim_event_t* ev) {
    // The low byte of the event's number is the log level; the remaining bits are masked off.
    const char* level = kv_siminterface->log_level_name(int(ev->a.num & 0xff));
    form.title = level ? level : "Event";
    host_form_item_t device = labelled(HOST_FORM_ENTRY, "Device");
    device.text = ev->b.text ? ev->b.text : "";
    device.read_only = true;
    host_form_item_t message = labelled(HOST_FORM_ENTRY, "Message");
    message.text = ev->c.text ? ev->c.text : "";
    message.read_only = true;
    host_form_item_t answers = make_item(HOST_FORM_LIST, -1, "");
    answers.rows.assign(std::begin(log_answers), std::end(log_answers));
    // The preselected row ends the simulation, so pressing OK without choosing does the same as
    // Cancel.
    answers.selected = LOG_ANSWER_DIE;
    form.items = {device, message, answers};
    form.focus = ANSWERS;
    form.buttons = {{"OK", KV_DLG_OK}, {"Cancel", KV_DLG_CANCEL}};
    form.default_response = KV_DLG_OK;
  }
  host_form_t form;
  // A double click (or Enter) on an answer chooses it.
  bool activated(host_form_t& f, int item) override { return item == ANSWERS && response(f, KV_DLG_OK); }
  bool response(host_form_t&, int response) override {
    int row = form.items[ANSWERS].selected;
    // Cancel, or OK without a selected row, counts as the answer to stop, so the simulation gets a
    // valid answer and never a negative one.
    form.result = (response == KV_DLG_OK && row >= 0) ? row : int(LOG_ANSWER_DIE);
    return true;
  }
};

class string_dialog_c : public host_form_handler_c {
 public:
  explicit string_dialog_c(kv_string_param_c* p) : param_(p) {
    form.title = name_or_label(p);
    host_form_item_t entry = labelled(HOST_FORM_ENTRY, "");
    entry.text = p->get_text() ? p->get_text() : "";
    // One byte is kept for the closing zero: a maximum size of 512 allows 511 characters. Sizes of
    // 1 or less still give a limit of 1.
    entry.max_length = p->get_maxsize() > 1 ? p->get_maxsize() - 1 : 1;
    form.items = {entry};
    form.focus = 0;
    form.buttons = {{"OK", KV_DLG_OK}, {"Cancel", KV_DLG_CANCEL}};
    form.default_response = KV_DLG_OK;
  }
  host_form_t form;
  // Gives 1 after OK and -1 otherwise; the parameter is written only on OK.
  bool response(host_form_t&, int response) override {
    form.result = -1;
    if (response == KV_DLG_OK) {
      // Cuts the text to the limit once more, so it holds whatever length the entry delivers.
      param_->set_text(form.items[0].text.substr(0, size_t(form.items[0].max_length)).c_str());
      form.result = 1;
    }
    return true;
  }

 private:
  // Borrowed from the caller, so it must outlive the dialog.
  kv_string_param_c* param_;
};

// Picks the dialog by parameter type. The result becomes the event's retcode, where a negative
// value means that nothing was chosen or the list has no usable path.
int ask_param(kv_parameter_c* p) {
  switch (p->get_type()) {
    case KVT_STRING: {
      auto* s = static_cast<kv_string_param_c*>(p);
      u32 options = s->get_options();
      // Strings that are not file names get the plain text entry.
      if (!(options & KV_STR_FILE_NAME)) {
        string_dialog_c d(s);
        return kv_dialog_ui.run_form(d.form, d);
      }
      // A folder (one to save into may be new) is chosen as a file is.
      if (options & KV_STR_FOLDER) return choose_file(s, nullptr) > 0 ? 0 : -1;
      // A file name inside a list is treated as a drive's medium, because the media dialog reads
      // and writes its neighbours in that list. One without a parent gets only the file chooser.
      if (s->get_parent()) {
        media_dialog_c d(s);
        return kv_dialog_ui.run_form(d.form, d);
      }
      return choose_file(s, nullptr);
    }
    case KVT_LIST: {
      // The list the question names, whichever drive or menu it is.
      char path[512];
      if (p->full_path(path, sizeof(path)) <= 0) return -1;
      return show_param_dialog(path);
    }
    case KVT_BOOL: {
      auto* b = static_cast<kv_number_param_c*>(p);
      const char* description = b->get_description();
      int yes = kv_dialog_ui.message_box(name_or_label(b), description ? description : "", HOST_MSG_QUESTION,
                                         b->get_value() == 1);
      // Either answer is stored and 0 returned, so this question has no cancel.
      b->set_value(yes ? 1 : 0);
      return 0;
    }
    // Other types are not asked about and count as answered.
    default: return 0;
  }
}

void quit_from_runtime() {
  // Set first, because the next call goes on to end the run.
  user_quit_requested = 1;
  config_ui_end_simulation();
}

}  // namespace

// ---------------------------------------------------------------------------------
// Start and run-time menu

start_menu_dialog_c::start_menu_dialog_c(int mode) : mode_(mode) {
  bool runtime = mode != 0;
  form.title = runtime ? "Kelvo Runtime Menu" : "Kelvo Start Menu";
  // The parent numbers are positions in this same list: group 0 holds items 1 to 4, group 5 holds
  // the section list at 6, and group 7 holds items 8 to 10. Inserting an item shifts them and the
  // item enum alike.
  form.items = {
      make_item(HOST_FORM_GROUP, -1, "Configuration"),
      make_item(HOST_FORM_BUTTON, 0, "L&oad"),
      make_item(HOST_FORM_BUTTON, 0, "&Save"),
      make_item(HOST_FORM_BUTTON, 0, "&Edit"),
      make_item(HOST_FORM_BUTTON, 0, "Rese&t"),
      make_item(HOST_FORM_GROUP, -1, "Edit Options", true),
      make_item(HOST_FORM_LIST, 5, ""),
      make_item(HOST_FORM_GROUP, -1, "Simulation", true),
      make_item(HOST_FORM_BUTTON, 7, runtime ? "&Continue" : "Sta&rt"),
      make_item(HOST_FORM_BUTTON, 7, "Restore St&ate"),
      make_item(HOST_FORM_BUTTON, 7, "&Quit"),
  };
  // Stays off until changed() sees a selected section.
  form.items[EDIT].enabled = false;
  if (runtime) {
    // These three replace the configuration or choose what to start from, so they are offered only
    // before the start. Save remains available at run time.
    form.items[LOAD].enabled = form.items[RESET].enabled = form.items[RESTORE].enabled = false;
    for (const config_section_t& s : runtime_menu_sections) form.items[SECTIONS].rows.push_back(s.label);
    form.focus = START;
  } else {
    for (const config_section_t& s : start_menu_sections) form.items[SECTIONS].rows.push_back(s.label);
    form.focus = kv_param_num(KV_PARAM_GENERAL_START_MODE, 0) == KV_START_LOAD ? LOAD : START;
  }
}

void start_menu_dialog_c::changed(host_form_t&, int item) {
  if (item == SECTIONS) form.items[EDIT].enabled = form.items[SECTIONS].selected >= 0;
}

// Opens the dialog for the selected row; a double click arrives here too, so the row is checked
// again instead of relying on the disabled button.
void start_menu_dialog_c::edit() {
  int row = form.items[SECTIONS].selected;
  const config_section_t* sections = mode_ ? runtime_menu_sections : start_menu_sections;
  // Must follow the sizes of the two section tables, as it bounds the index below.
  int count = mode_ ? 4 : 15;
  if (row < 0 || row >= count) return;
  const char* target = sections[row].target;
  if (!strcmp(target, "#logopts")) {
    // The mode doubles as the per-device flag: the run-time menu opens the log options for one
    // device, the start menu for all.
    log_options_dialog_c d(mode_);
    kv_dialog_ui.run_form(d.form, d);
  } else if (!strcmp(target, "#plugins")) {
    plugin_dialog_c d;
    kv_dialog_ui.run_form(d.form, d);
  } else if (target[0] == '#') {
    warn("Unknown keyword");
  } else {
    // Devices are brought in only before the start; at run time the lists are shown as they stand.
    if (!mode_) bring_in_section_devices(target);
    kv_parameter_c* p = kv_siminterface->lookup_param(target, nullptr);
    // The type is tested before the cast, and a missing or empty list gets a warning instead of an
    // empty dialog.
    if (p && p->get_type() == KVT_LIST && static_cast<kv_list_c*>(p)->get_size() > 0)
      show_param_dialog(target);
    else
      warn("Nothing to configure in this section");
  }
}

bool start_menu_dialog_c::activated(host_form_t&, int item) {
  switch (item) {
    case SECTIONS:  // a double click
    case EDIT: edit(); return false;
    case LOAD:
    case SAVE: {
      bool save = item == SAVE;
      // A temporary parameter without a parent, used only to carry the title, default name and
      // chosen path through choose_file.
      kv_filename_param_c rc(nullptr, "rcfile", save ? "Save Kelvo Config File" : "Load Kelvo Config File",
                             "", "kelvorc.kvrc", 512);
      if (save) rc.set_options(KV_STR_SAVE_DIALOG);
      if (choose_file(&rc, nullptr) > 0) {
        if (save) {
          // The 1 allows an existing file to be overwritten.
          kv_siminterface->save_config_file(rc.get_text(), 1);
        } else {
          // Defaults come first, so options the file does not mention do not keep their earlier
          // values.
          kv_siminterface->restore_default_values();
          kv_siminterface->load_config_file(rc.get_text());
        }
      }
      return false;
    }
    case RESET:
      if (kv_dialog_ui.message_box("Reset Configuration",
                                   "Reset all options back to their factory defaults ?", HOST_MSG_QUESTION,
                                   true))
        kv_siminterface->restore_default_values();
      return false;
    case RESTORE: {
      std::string folder;
      // On cancel the menu stays open and no restore parameter has been touched.
      if (browse_for_folder("Restore Kelvo state from...", folder) != 0) return false;
      if (kv_number_param_c* r = kv_siminterface->get_param_num(KV_PARAM_GENERAL_RESTORE, nullptr))
        r->set_value(1);
      if (kv_string_param_c* rp = kv_siminterface->get_param_string(KV_PARAM_GENERAL_RESTORE_PATH, nullptr))
        rp->set_text(folder.c_str());
      // Same result as Start: the caller begins the simulation with the restore parameters already
      // set.
      form.result = 1;
      return true;
    }
    case START:
      // Edits made in the run-time menu must be applied before the simulation goes on.
      if (mode_) kv_siminterface->apply_runtime_options();
      form.result = 1;
      return true;
    case QUIT:
      // win32config_entry reads this flag after the start menu closes, to end with exit code 0
      // instead of 1.
      user_quit_requested = 1;
      form.result = -1;
      return true;
    default: return false;
  }
}

bool start_menu_dialog_c::response(host_form_t&, int) {
  // Escape or the close box: the run goes on at run time, and nothing starts before it.
  if (mode_) {
    form.result = 1;
  } else {
    user_quit_requested = 1;
    form.result = -1;
  }
  return true;
}

// ---------------------------------------------------------------------------------
// Log options

log_options_dialog_c::log_options_dialog_c(int per_module) : per_module_(per_module) {
  form.title = "Log Options";
  host_form_item_t modules = make_item(HOST_FORM_LIST, -1, "");
  // Keeps each name with its module number, since sorting separates row order from module order.
  std::vector<std::pair<std::string, int>> names;
  for (int i = 0; i < kv_siminterface->log_module_count(); i++) {
    const char* name = kv_siminterface->log_module_name(i);
    // Modules with no name or the name "?" get no row.
    if (!name || !strcmp(name, "?")) continue;
    names.push_back({std::string(name).substr(0, 31), i});
  }
  // Sorted by name as a reader looks for it, regardless of letter case.
  auto folded = [](std::string text) {
    // tolower is undefined for negative values other than EOF, so the character is made unsigned
    // first.
    for (char& c : text) c = char(tolower(static_cast<unsigned char>(c)));
    return text;
  };
  // Names that differ only in letter case, or not at all, keep their module order.
  std::stable_sort(names.begin(), names.end(),
                   [&](const auto& a, const auto& b) { return folded(a.first) < folded(b.first); });
  for (const auto& n : names) {
    modules.rows.push_back(n.first);
    // Filled in step with the rows, so that a row number leads back to its module.
    module_of_row_.push_back(n.second);
  }
  form.items.push_back(modules);
  const char* labels[4] = {"Debug events", "Info events", "Error events", "Panic events"};
  // The combos are pushed in level order, which makes LEVEL_COMBO + level the index of a level's
  // item.
  for (int level = 0; level < 4; level++) {
    host_form_item_t combo = labelled(HOST_FORM_COMBO, labels[level]);
    combo.parent = -1;
    form.items.push_back(combo);
  }
  host_form_item_t check = make_item(HOST_FORM_CHECK, -1, "Specify log options per device");
  check.checked = per_module != 0;
  form.items.push_back(check);
  form.buttons = {{"OK", KV_DLG_OK}, {"Cancel", KV_DLG_CANCEL}, {"Apply", KV_DLG_APPLY}};
  form.default_response = KV_DLG_OK;
  // Per-device mode needs at least one listed device; without one the dialog falls back to all
  // devices and clears the check mark.
  if (per_module_ && !module_of_row_.empty()) {
    form.items[MODULES].selected = 0;
    fill_module(module_of_row_[0]);
  } else {
    per_module_ = 0;
    form.items[PER_MODULE].checked = false;
    fill_all();
  }
}

// Combo rows are not action numbers, because levels leave some actions out: the first PANIC row is
// action 1. No selection or a row out of range gives 4, so nothing is changed.
int log_options_dialog_c::row_action(int level, int row) const {
  const std::vector<int>& actions = combo_actions_[level];
  return row >= 0 && row < int(actions.size()) ? actions[size_t(row)] : 4;
}

// The rows each level offers: DEBUG and INFO can only be ignored or logged, a PANIC is
// never ignored.
void log_options_dialog_c::fill_combo(int level, bool no_change, int action) {
  host_form_item_t& combo = form.items[size_t(LEVEL_COMBO + level)];
  std::vector<int>& actions = combo_actions_[level];
  actions.clear();
  for (int a = 0; a < 4; a++) {
    if (level <= LOG_LEVEL_INFO && a >= 2) continue;
    if (level == LOG_LEVEL_PANIC && a == 0) continue;
    actions.push_back(a);
  }
  // With this row a DEBUG combo holds actions 0, 1 and 4, so row 2 means no change.
  if (no_change) actions.push_back(4);
  combo.rows.clear();
  // If the current action is not among those offered, nothing is selected and apply() leaves that
  // level alone.
  combo.selected = -1;
  for (size_t r = 0; r < actions.size(); r++) {
    combo.rows.push_back(log_action_rows[actions[r]]);
    if (actions[r] == action) combo.selected = int(r);
  }
  combo.revision++;
}

// Shows for each level the action that all modules share, or "no change" where they differ:
// actions 1, 1 and 2 give 4.
void log_options_dialog_c::fill_all() {
  int count = kv_siminterface->log_module_count();
  for (int level = 0; level < 4; level++) {
    int common = kv_siminterface->query_log_action(0, level);
    for (int m = 1; m < count; m++)
      if (kv_siminterface->query_log_action(m, level) != common) common = 4;
    fill_combo(level, true, common);
  }
  host_form_item_t& list = form.items[MODULES];
  // The combos now speak for all devices, so a selected device would mean nothing.
  list.enabled = false;
  list.selected = -1;
  list.revision++;
}

// One module has one known action per level, so the combos need no "no change" row.
void log_options_dialog_c::fill_module(int module) {
  for (int level = 0; level < 4; level++)
    fill_combo(level, false, kv_siminterface->query_log_action(module, level));
  form.items[MODULES].enabled = true;
}

void log_options_dialog_c::changed(host_form_t&, int item) {
  host_form_item_t& list = form.items[MODULES];
  if (item == MODULES) {
    if (list.selected >= 0 && list.selected < int(module_of_row_.size()))
      fill_module(module_of_row_[size_t(list.selected)]);
  } else if (item >= LEVEL_COMBO && item < LEVEL_COMBO + 4) {
    // The first edit locks the check box and the device list. Switching either would refill the
    // combos and lose the edit, so they stay locked until apply() enables them.
    if (!changed_) {
      form.items[PER_MODULE].enabled = false;
      if (per_module_) list.enabled = false;
      changed_ = true;
    }
  } else if (item == PER_MODULE) {
    // The check mark has no effect when there are no devices to list.
    per_module_ = form.items[PER_MODULE].checked && !module_of_row_.empty();
    if (per_module_) {
      list.selected = 0;
      list.revision++;
      fill_module(module_of_row_[0]);
    } else {
      fill_all();
    }
  }
}

// Writes the combos to the selected module or to all of them, then lifts the lock set by the first
// edit.
void log_options_dialog_c::apply() {
  if (per_module_) {
    int row = form.items[MODULES].selected;
    if (row >= 0 && row < int(module_of_row_.size())) {
      for (int level = 0; level < 4; level++) {
        int a = row_action(level, form.items[size_t(LEVEL_COMBO + level)].selected);
        // Action 4 means no change and must not reach the log settings.
        if (a < 4) kv_siminterface->change_log_action(module_of_row_[size_t(row)], level, a);
      }
    }
    form.items[MODULES].enabled = true;
  } else {
    for (int level = 0; level < 4; level++) {
      int a = row_action(level, form.items[size_t(LEVEL_COMBO + level)].selected);
      if (a > 3) continue;
      kv_siminterface->change_default_action(level, a);
      // Module -1 stands for all modules; the default action is changed along with them.
      kv_siminterface->change_log_action(-1, level, a);
    }
  }
  form.items[PER_MODULE].enabled = true;
}

// Apply keeps the dialog open and clears changed_, so a following OK does not write again and the
// next edit locks the controls anew. Cancel drops pending edits but does not take back what Apply
// wrote.
bool log_options_dialog_c::response(host_form_t&, int response) {
  if (response == KV_DLG_APPLY) {
    apply();
    changed_ = false;
    return false;
  }
  if (response == KV_DLG_OK) {
    if (changed_) apply();
    form.result = 1;
  } else {
    form.result = 0;
  }
  return true;
}

// ---------------------------------------------------------------------------------
// Removable media

media_dialog_c::media_dialog_c(kv_string_param_c* path) : path_(path) {
  kv_list_c* drive = path->get_parent();
  form.title = name_or_label(path);
  host_form_item_t devtype = labelled(HOST_FORM_ENTRY, "Device Type");
  devtype.read_only = true;
  // Checked against the table's six entries before it is used as an index; other values show an
  // empty text.
  int dt = int(drive_value(drive, "devtype"));
  devtype.text = dt >= 0 && dt < 6 ? floppy_drive_types[dt] : "";
  host_form_item_t entry = labelled(HOST_FORM_ENTRY, "Path");
  const char* text = path->get_text() ? path->get_text() : "";
  // The stored word "none" means no medium and is shown as an empty entry; response() turns an
  // empty entry back into it.
  if (*text && strcmp(text, "none")) entry.text = text;
  host_form_item_t browse = make_item(HOST_FORM_BUTTON, -1, "Browse...", true);
  host_form_item_t type = labelled(HOST_FORM_COMBO, "Media Type");
  type.rows.assign(std::begin(floppy_media_types), std::end(floppy_media_types));
  // Rows count from the parameter's minimum, so a value two above it selects row 2, "1.44M". A
  // drive without a type keeps the item's initial selection.
  if (kv_number_param_c* t = drive_number(drive, "type"))
    type.selected = int(t->get_value64() - t->get_min());
  host_form_item_t inserted = make_item(HOST_FORM_CHECK, -1, "Inserted");
  inserted.checked = drive_value(drive, "status") == 1;
  host_form_item_t read_only = make_item(HOST_FORM_CHECK, -1, "Write Protection", true);
  read_only.checked = drive_value(drive, "readonly") != 0;
  host_form_item_t note = make_item(HOST_FORM_TEXT, -1, "Clicking OK signals a media change for this drive.");
  host_form_item_t create = make_item(HOST_FORM_BUTTON, -1, "Create Image");
  // The order must match the item indexes used by changed(), activated() and response().
  form.items = {devtype, entry, browse, type, inserted, read_only, note, create};
  form.buttons = {{"OK", KV_DLG_OK}, {"Cancel", KV_DLG_CANCEL}};
  form.default_response = KV_DLG_OK;
}

// Only media types with a positive sector count can be created, which leaves out "none" and
// "auto".
void media_dialog_c::changed(host_form_t&, int item) {
  if (item != MEDIA_TYPE) return;
  int row = form.items[MEDIA_TYPE].selected;
  form.items[CREATE].enabled = row >= 0 && row < 10 && floppy_type_sectors[row] > 0;
}

// Returns false for every item, so browsing or creating an image never closes the dialog; the
// drive's settings are written in response().
bool media_dialog_c::activated(host_form_t&, int item) {
  host_form_item_t& entry = form.items[PATH];
  if (item == BROWSE) {
    // At most 259 characters of the typed path are offered to the chooser as its starting name.
    std::string name = entry.text.substr(0, 259);
    if (choose_file(path_, &name) > 0) {
      entry.text = name;
      entry.revision++;
      form.items[INSERTED].checked = true;
      form.items[INSERTED].revision++;
      form.items[MEDIA_TYPE].selected = 9;  // "auto"
      form.items[MEDIA_TYPE].revision++;
      // The type was just set to "auto", which has no size, so there is nothing to create.
      form.items[CREATE].enabled = false;
    }
  } else if (item == CREATE) {
    int row = form.items[MEDIA_TYPE].selected;
    // A row without a size passes -1, which create_floppy_image reports as invalid.
    int sectors = row >= 0 && row < 10 ? floppy_type_sectors[row] : -1;
    // The name is used as typed: a host path keeps its '/'.
    if (create_floppy_image(sectors, entry.text.c_str()) == 1) {
      std::string text =
          std::string("Created a ") + floppy_media_types[row] + " disk image called " + entry.text;
      kv_dialog_ui.message_box("Image created", text.c_str(), HOST_MSG_INFO, true);
    }
  }
  return false;
}

// Writes the drive's parameters on OK only; Cancel gives -1 and leaves them alone.
bool media_dialog_c::response(host_form_t&, int response) {
  form.result = -1;
  if (response != KV_DLG_OK) return true;
  kv_list_c* drive = path_->get_parent();
  // Each of these may be null, as drives differ in what they hold, so each write below checks
  // first.
  kv_number_param_c* status = drive_number(drive, "status");
  kv_number_param_c* readonly = drive_number(drive, "readonly");
  kv_number_param_c* type = drive_number(drive, "type");
  // Ejected first and inserted last: that pair is what tells the drive its medium changed.
  if (status) status->set_value(0);
  std::string text = form.items[PATH].text;
  // A path counts only with Inserted checked: "a.img" unchecked is stored as "none", and the drive
  // stays empty.
  std::string path = form.items[INSERTED].checked && !text.empty() ? text : "none";
  if (readonly) readonly->set_value(form.items[READ_ONLY].checked ? 1 : 0);
  path_->set_text(path.c_str());
  if (type && form.items[MEDIA_TYPE].selected >= 0)
    type->set_value(type->get_min() + form.items[MEDIA_TYPE].selected);
  // By now path, type and write protection are set. With "a.img" inserted the status goes 0 then
  // 1; with "none" it stays 0.
  if (status && path != "none") status->set_value(1);
  form.result = 1;
  return true;
}

// ---------------------------------------------------------------------------------
// Files and folders

int create_floppy_image(int sectors, const char* name) {
  // Returns 1 once the image is made and 0 otherwise; bad arguments are reported before any file
  // is touched.
  if (sectors <= 0) {
    kv_dialog_ui.message_box("Invalid size", "The disk size is invalid.", HOST_MSG_ERROR, true);
    return 0;
  }
  if (!name || !*name) {
    kv_dialog_ui.message_box("Bad filename", "You must type a file name for the new disk image.",
                             HOST_MSG_ERROR, true);
    return 0;
  }
  // The 0 asks not to overwrite. An existing file then gives -1, and only after the user agrees is
  // the call repeated with 1.
  int r = kv_siminterface->make_disk_image_file(name, u64(sectors), 0);
  if (r == -1) {
    if (!kv_dialog_ui.message_box("File exists", "File exists.  Do you want to overwrite it?",
                                  HOST_MSG_QUESTION, true))
      return 0;
    r = kv_siminterface->make_disk_image_file(name, u64(sectors), 1);
  }
  // Tests the result of whichever attempt came last, so a failed overwrite is reported too.
  if (r == -2) {
    kv_dialog_ui.message_box(
        "Failed", "I could not create the disk image. Check for permission problems or available disk space.",
        HOST_MSG_ERROR, true);
    return 0;
  }
  return 1;
}

// Returns 0 with the folder in path, or -1. A cancel leaves path unchanged, while an empty choice
// clears it.
int browse_for_folder(const char* title, std::string& path) {
  std::string chosen;
  if (kv_dialog_ui.choose_file(HOST_CHOOSE_FOLDER, title, "", chosen, {}) <= 0) return -1;
  path = chosen;
  return path.empty() ? -1 : 0;
}

// ---------------------------------------------------------------------------------
// The interface

kv_sim_event_t* win32config_event_handler(void*, kv_sim_event_t* ev) {
  // Stands as the answer for any event that no case below handles.
  ev->retcode = -1;
  switch (ev->code) {
    case KV_EVENT_HEARTBEAT: ev->retcode = 0; break;
    case KV_EVENT_LOG_QUESTION: {
      log_event_dialog_c d(ev);
      // The selected row is the answer code itself, so no translation is needed.
      ev->retcode = kv_dialog_ui.run_form(d.form, d);
      break;
    }
    case KV_EVENT_PARAM_QUESTION: ev->retcode = ev->a.param ? ask_param(ev->a.param) : -1; break;
    case KV_EVENT_DEBUG_OUTPUT:
    case KV_EVENT_REFRESH:
      // Asynchronous records belong to the handler.
      delete ev;
      // The event no longer exists, so the caller must not get its pointer back.
      return nullptr;
    default: break;
  }
  return ev;
}

// Serves two commands: the start menu before the simulation and the run-time menu during it. At
// run time -1 tells the caller that the user quit, and 0 that the run goes on.
int win32config_entry(void*, int command) {
  if (command == CONFIG_UI_START) {
    // Installed before anything starts, so that questions raised during the start already find
    // this handler.
    kv_siminterface->install_event_handler(win32config_event_handler, nullptr);
    // A quick start goes straight to the simulation without showing the menu.
    if (kv_param_num(KV_PARAM_GENERAL_START_MODE, 0) == KV_START_QUICK) config_ui_begin_and_quit();
    start_menu_dialog_c d(0);
    // The start menu gives 1 for Start and for Restore State; Quit and the close box give -1.
    if (kv_dialog_ui.run_form(d.form, d) == 1) config_ui_begin_and_quit();
    // "Quit" (or the close box) is the user's choice, no failure.
    kv_siminterface->quit_sim(user_quit_requested ? 0 : 1);
    return 0;
  }
  if (command == CONFIG_UI_RUNTIME) {
    start_menu_dialog_c d(1);
    // Only Quit gives a negative result here, since the close box counts as Continue.
    if (kv_dialog_ui.run_form(d.form, d) < 0) {
      quit_from_runtime();
      return -1;
    }
  }
  return 0;
}

// Installs the interface only when dialogs can be opened; otherwise it prints the reason and ends
// with exit code 1 before any menu is needed.
void register_win32config() {
  std::string why;
  if (!host_dialogs_available(&why)) {
    fprintf(stderr,
            "Kelvo is exiting: the configuration interface 'win32config' cannot open its dialogs: %s.\n",
            why.c_str());
    user_quit_requested = 1;
    kv_siminterface->quit_sim(1);
    return;
  }
  kv_siminterface->install_config_ui("win32config", win32config_entry, nullptr);
}
