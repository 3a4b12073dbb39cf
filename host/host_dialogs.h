// Modal dialogs on the desktop (GTK 3): a form of labelled controls laid out at run time,
// message boxes and the file and folder choosers.
//
// A form is plain data: the caller fills `host_form_t`, the view builds one widget per
// item, writes what the user does back into the item before it tells the handler, and
// after every handler call shows the items' enabled and visible flags again and pushes
// the values of the items whose `revision` the handler raised. So all behaviour stays
// with the caller, which a test drives without a display. Everything here runs on the
// thread that called it; the dialogs block it until they close.
#pragma once

#include <string>
#include <vector>

#include "framework/types.h"

enum host_form_kind_t {
  HOST_FORM_GROUP,   // a framed box that holds the items naming it as parent
  HOST_FORM_TABS,    // a notebook; its children are groups, one page each
  HOST_FORM_SCROLL,  // a group whose rows scroll inside a window of fixed height
  HOST_FORM_TEXT,    // a static text
  HOST_FORM_CHECK,   // a check button
  HOST_FORM_COMBO,   // a drop-down list of `rows`, `selected` the row shown
  HOST_FORM_ENTRY,   // a one-line text
  HOST_FORM_SPIN,    // a number between `min` and `max` with up-down arrows
  HOST_FORM_BUTTON,  // a push button
  HOST_FORM_LIST     // a list of `rows`; a double click activates it
};

struct host_form_item_t {
  int kind = HOST_FORM_TEXT;
  int parent = -1;    // the index of the group holding it; -1 for the dialog itself
  std::string label;  // shown before the control in its row; a group's or page's title
  std::string text;   // an entry's text, a button's or check button's text
  std::vector<std::string> rows;
  int selected = -1;  // the combo's or list's row; a notebook's page
  bool checked = false;
  s64 value = 0, min = 0, max = 0;  // a spin button
  bool enabled = true, visible = true;
  bool same_row = false;  // placed after the previous item of its group, not below it
  bool read_only = false;
  std::string accept;  // an entry takes only these characters when not empty
  int max_length = 0;  // of an entry's text (0: any)
  std::string tooltip;
  u32 revision = 0;  // raised by the caller when it changed the value shown
};

struct host_form_button_t {
  std::string text;
  int response;
};

struct host_form_t {
  std::string title;
  std::vector<host_form_item_t> items;
  std::vector<host_form_button_t> buttons;  // along the bottom, left to right
  int default_response = 0;                 // the button Enter presses
  int focus = -1;                           // the item that has the focus at first
  int result = -1;                          // what the dialog answers when it closes
};

// The dialog's behaviour: the view calls it after each user action.
class host_form_handler_c {
 public:
  virtual ~host_form_handler_c() {}
  // The user changed item `index`; its new value is in the form already.
  virtual void changed(host_form_t& form, int index) {}
  // A button was pressed or a list row double-clicked; true closes with `form.result`.
  virtual bool activated(host_form_t& form, int index) { return false; }
  // A bottom button, or HOST_FORM_CLOSED for Escape and the close box; true closes with
  // `form.result`.
  virtual bool response(host_form_t& form, int response) { return true; }
};

enum { HOST_FORM_CLOSED = -1000 };

// Whether the desktop can show dialogs; when not, `why` says so in one line.
bool host_dialogs_available(std::string* why);

// Runs the form until the handler closes it; answers `form.result`.
int host_run_form(host_form_t& form, host_form_handler_c& handler);

enum { HOST_MSG_INFO, HOST_MSG_WARNING, HOST_MSG_ERROR, HOST_MSG_QUESTION };
// A message box; a question has Yes and No and answers 1 for Yes, else 0.
int host_message_box(const char* title, const char* text, int kind, bool default_yes = true);

struct host_file_filter_t {
  std::string name;     // "Disk image files (*.img)"
  std::string pattern;  // "*.img"
};
// HOST_CHOOSE_NEW_FOLDER: a folder to save into, which the user may type or make.
enum { HOST_CHOOSE_OPEN, HOST_CHOOSE_SAVE, HOST_CHOOSE_FOLDER, HOST_CHOOSE_NEW_FOLDER };
// A file or folder chooser starting at `name` (or in `folder` when it names no folder,
// else in the current folder); the save form asks before it overwrites a file. 1 with
// the choice in `name`, -1 when the user cancelled (`name` unchanged).
int host_choose_file(int mode, const char* title, const std::string& folder, std::string& name,
                     const std::vector<host_file_filter_t>& filters);

// Whether an entry with `accept` takes the typed character.
inline bool host_form_accepts(const std::string& accept, char c) {
  return accept.empty() || accept.find(c) != std::string::npos;
}
