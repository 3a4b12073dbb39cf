// The desktop configuration interface ("win32config"): the start menu before the
// simulation, the same dialog as the run-time menu, the log options, the optional
// plugins, and the answers to the simulation's questions, all as modal dialogs on the
// simulation thread. Each dialog's behaviour is a form handler here; the desktop only
// shows it (host/host_dialogs.h), and tests drive the handlers without a display.
#pragma once

#include "gui/param_dialog_model.h"

struct kv_sim_event_t;
class kv_string_param_c;

// Rows of the start and run-time menus: a label and a target, either the dotted path
// of a parameter list or a '#' name of a dialog of this interface.
struct config_section_t {
  const char* label;
  const char* target;
};
extern const config_section_t start_menu_sections[15];
extern const config_section_t runtime_menu_sections[4];

// The start menu (mode 0) or the run-time menu (mode 1).
class start_menu_dialog_c : public host_form_handler_c {
 public:
  explicit start_menu_dialog_c(int mode);
  host_form_t form;
  enum { LOAD = 1, SAVE, EDIT, RESET, SECTIONS = 6, START = 8, RESTORE, QUIT };
  bool activated(host_form_t& form, int item) override;
  void changed(host_form_t& form, int item) override;
  bool response(host_form_t& form, int response) override;

 private:
  void edit();
  int mode_;
};

// The log options for all modules (per_module 0) or for one module at a time.
class log_options_dialog_c : public host_form_handler_c {
 public:
  explicit log_options_dialog_c(int per_module);
  host_form_t form;
  enum { MODULES = 0, LEVEL_COMBO = 1, PER_MODULE = 5 };  // LEVEL_COMBO + level
  void changed(host_form_t& form, int item) override;
  bool response(host_form_t& form, int response) override;
  // The action of a combo's row (0 ignore .. 3 end simulation, 4 no change).
  int row_action(int level, int row) const;

 private:
  void fill_all();
  void fill_module(int module);
  void fill_combo(int level, bool no_change, int action);
  void apply();
  std::vector<int> module_of_row_;
  std::vector<int> combo_actions_[4];
  int per_module_;
  bool changed_ = false;
};

// The removable-medium dialog of a drive's "path" parameter.
class media_dialog_c : public host_form_handler_c {
 public:
  explicit media_dialog_c(kv_string_param_c* path);
  host_form_t form;
  enum { DEVTYPE = 0, PATH, BROWSE, MEDIA_TYPE, INSERTED, READ_ONLY, NOTE, CREATE };
  void changed(host_form_t& form, int item) override;
  bool activated(host_form_t& form, int item) override;
  bool response(host_form_t& form, int response) override;

 private:
  kv_string_param_c* path_;
};

// The image size in sectors of each floppy medium type, -1 where none can be made.
extern const int floppy_type_sectors[10];

// 1 when an empty floppy image of `sectors` was created at `name`, else 0 (after saying
// why in a message box).
int create_floppy_image(int sectors, const char* name);
// A folder chosen by the user into `path`: 0, or -1 when none was chosen.
int browse_for_folder(const char* title, std::string& path);

kv_sim_event_t* win32config_event_handler(void* arg, kv_sim_event_t* event);
int win32config_entry(void* arg, int command);
