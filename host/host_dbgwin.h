// The debugger's window on the desktop (GTK 3): three panes of rows and cells, a tree
// over the third, an output text, an input line, a status line of four parts, buttons,
// a menu and modal prompts. The view is plain data and draws what its owner hands it;
// every user action goes back to the owner's handler, which decides what it means. So
// the behaviour stays with the owner, and a test drives the owner with a view of its own.
//
// The window runs a thread of its own (the window system's loop). The drawing calls may
// come from any thread: they copy what they are given and the window's thread shows it.
// The handler runs on the window's thread; `ask` and `choose_font` are called from the
// handler only, and block it until the dialog closes. `message` is a modal box that may
// be asked for from any thread: it runs on the window's thread and returns once the user
// closed it, so its caller must hold nothing the window's handler needs meanwhile.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "framework/types.h"

enum { HOST_DBGWIN_REGS, HOST_DBGWIN_ASM, HOST_DBGWIN_DATA, HOST_DBGWIN_PANES };

// Colours are 0x00BBGGRR.
struct host_dbgwin_row_t {
  std::vector<std::string> cells;
  u32 fg = 0x000000, bg = 0xFFFFFF;
  int font = 0;  // of the cell `font_cell`: 0 plain, 1 bold, 2 italic, 3 bold italic
  int font_cell = -1;
  std::vector<u32> cell_fg, cell_bg;  // per cell when not empty
  bool selected = false;
};

struct host_dbgwin_pane_t {
  std::vector<std::string> titles;
  std::vector<int> widths;  // per column: 0 hidden, -1 sized to the contents
  std::vector<host_dbgwin_row_t> rows;
  int scroll_to = -1;  // the row to bring into view
};

struct host_dbgwin_tree_item_t {
  std::string text;
  int depth;
};

struct host_dbgwin_menu_item_t {
  int popup;         // its index in `host_dbgwin_setup_t::popups`
  int command;       // 0: a separator
  std::string text;  // the item's text; a tab and the key name follow when it has a key
  bool check = false;
  int subpopup = -1;  // the item stands in a submenu with this title (index in `popups`)
};

struct host_dbgwin_setup_t {
  std::string title;
  std::vector<std::string> popups;
  std::vector<host_dbgwin_menu_item_t> items;
  std::vector<std::string> buttons;  // along the top; clicked(index)
  std::vector<int> button_commands;
  std::vector<std::string> pane_titles[HOST_DBGWIN_PANES];
  int status_parts = 4;
};

// Keys as the handler gets them: a character for the letters (lower case) and digits,
// else one of these.
enum : int {
  HOST_DBGKEY_ENTER = 0x100,
  HOST_DBGKEY_ESC,
  HOST_DBGKEY_UP,
  HOST_DBGKEY_DOWN,
  HOST_DBGKEY_PAGE_UP,
  HOST_DBGKEY_PAGE_DOWN,
  HOST_DBGKEY_F1 = 0x120,  // F1 + n - 1 is Fn
};

class host_dbgwin_handler_c {
 public:
  virtual ~host_dbgwin_handler_c() {}
  virtual void menu_command(int command) = 0;
  // A key pressed anywhere in the window; true when it was taken (else the input line
  // gets it).
  virtual bool key(int key, bool alt, bool shift, bool ctrl) = 0;
  // Enter in the input line, with its text.
  virtual void input_entered(const std::string& text) = 0;
  virtual void clicked(int pane, int row, int column, bool ctrl) = 0;
  virtual void double_clicked(int pane, int row, int column, bool shift, bool alt) = 0;
  virtual void button(int index) = 0;
  virtual void timer() = 0;  // every 500 milliseconds
  virtual void close_requested() = 0;
};

class host_dbgwin_view_c {
 public:
  virtual ~host_dbgwin_view_c() {}
  virtual void show_pane(int pane, const host_dbgwin_pane_t& contents) = 0;
  virtual void select_rows(int pane, const std::vector<int>& rows) = 0;
  // The tree over the data pane; hidden when `visible` is false.
  virtual void show_tree(bool visible, const std::vector<host_dbgwin_tree_item_t>& items) = 0;
  virtual void show_output(const std::string& text) = 0;  // scrolled to its end
  virtual void show_status(int part, const std::string& text) = 0;
  virtual void set_input(const std::string& text) = 0;  // the caret at its end
  virtual void set_menu_item(int command, bool enabled, bool checked) = 0;
  virtual void set_parts_shown(bool buttons, bool input_output) = 0;
  virtual void set_cpu_buttons(const std::vector<std::string>& labels) = 0;  // none for one CPU
  virtual void set_focus() = 0;
  virtual void message(const std::string& title, const std::string& text) = 0;
  virtual bool ask(const std::string& title, const std::string& prompt, std::string& text) = 0;
  virtual bool choose_font() = 0;
  virtual void close() = 0;
};

// A separator between two panes, as the user drags it: every pane keeps at least four
// character widths, and a drag that leaves those limits is cancelled. `widths` are the
// panes' widths by position from the left; separator 0 stands after the left pane, 1
// after the middle one; x is measured from the left edge of the panes.
struct host_dbgwin_separator_drag_t {
  int separator;
  int low, high;                  // where x may go, fixed at the press
  int widths[HOST_DBGWIN_PANES];  // as at the press
};
host_dbgwin_separator_drag_t host_dbgwin_separator_press(int separator, const int* widths, int char_width);
// The widths with the separator at x; false, and the widths as at the press, when x is
// outside the limits (the drag is over).
bool host_dbgwin_separator_move(const host_dbgwin_separator_drag_t& drag, int x, int* widths);

// Whether the desktop can show the window; when not, `why` says so in one line.
bool host_dbgwin_available(std::string* why);
// Opens the window and starts its thread; null (with `why`) when it cannot be shown.
// The handler's `cpu_button` clicks come as button(buttons.size() + n).
host_dbgwin_view_c* host_dbgwin_open(const host_dbgwin_setup_t& setup, host_dbgwin_handler_c* handler,
                                     std::string* why);

// While the window's thread runs, the toolkit belongs to it: the desktop dialogs that
// another thread asks for run there, and the caller waits for them. False when the
// caller may use the toolkit itself (no window, or on the window's thread).
bool host_dbgwin_run_on_window_thread(const std::function<void()>& fn);
