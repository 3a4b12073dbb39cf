// The parameter dialog: one parameter list of the tree laid out at run time as a form
// (host/host_dialogs.h), every parameter a labelled control chosen by its type, nested
// lists as frames or notebook pages, a long list scrolling. "OK" writes the controls
// back, "Cancel" drops every change, and changing a control enables or disables the
// parameters that depend on it. Also the file chooser every file-name parameter uses.
//
// All of the behaviour is here and acts on the form's items; the desktop view only
// shows them. The dialog runs modally on the simulation thread.
#pragma once

#include <string>
#include <vector>

#include "host/host_dialogs.h"

class kv_parameter_c;
class kv_list_c;
class kv_string_param_c;

// What the dialogs show on: the desktop's by default. Tests put scripted answers here.
struct kv_dialog_ui_t {
  int (*run_form)(host_form_t& form, host_form_handler_c& handler);
  int (*message_box)(const char* title, const char* text, int kind, bool default_yes);
  int (*choose_file)(int mode, const char* title, const std::string& folder, std::string& name,
                     const std::vector<host_file_filter_t>& filters);
};
extern kv_dialog_ui_t kv_dialog_ui;

// The bottom buttons of the dialogs.
enum { KV_DLG_OK = 1, KV_DLG_CANCEL = 2, KV_DLG_APPLY = 3 };

// Characters a hexadecimal number field takes.
extern const char kv_hex_field_chars[];

class param_dialog_c : public host_form_handler_c {
 public:
  // Lays out the list at the dotted path; false when the path names no list.
  bool open(const char* path);

  host_form_t form;

  // A shown parameter's index (the dialog's list is 0, its children start at 1), -1
  // when it is not in the dialog; the items of an index (-1: none).
  int index_of(const kv_parameter_c* param) const;
  int value_item(int index) const;
  int browse_item(int index) const;
  // The value item of the parameter at a path below the dialog's list.
  int item_for(const char* path) const;

  void changed(host_form_t& form, int item) override;
  bool activated(host_form_t& form, int item) override;
  bool response(host_form_t& form, int response) override;

 private:
  struct range_t {
    kv_list_c* list;
    int own;    // the list's own index
    int first;  // the index of its first child
  };
  struct slot_t {
    kv_parameter_c* param = nullptr;
    int value = -1, browse = -1;
    bool modified = false;
  };

  void build(kv_list_c* list, int own, int parent_item, bool hidden, bool as_page);
  void add_control(kv_list_c* list, kv_parameter_c* p, int n, int container, bool hidden);
  void read_back(kv_list_c* list);
  std::string refuse_number_field();
  void update_dependents(kv_parameter_c* p, bool enable);
  void enable_controls(kv_parameter_c* p, bool enable);
  int first_of(const kv_list_c* list) const;
  int add_item(const host_form_item_t& item, int n);

  kv_list_c* list_ = nullptr;
  std::vector<range_t> ranges_;
  std::vector<slot_t> slots_;    // by index
  std::vector<int> item_index_;  // by item: the parameter index it shows
  int next_id_ = 1;
};

// Runs the dialog of the list at the path: 1 after "OK", -1 after "Cancel" or closing.
int show_param_dialog(const char* path);

// Offers a file (or folder) for a text parameter, starting at `buffer` when given, else
// at the parameter's value. Above 0 when one was chosen, stored in `buffer` or else in
// the parameter; -1 when the user cancelled, which leaves both as they were.
int choose_file(kv_string_param_c* param, std::string* buffer);
