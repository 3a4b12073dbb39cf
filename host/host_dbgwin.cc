// The debugger window on GTK 3. Its own thread runs the toolkit's loop; the drawing calls
// of other threads are queued and carried out there.
#include "host/host_dbgwin.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

namespace {

std::atomic<bool> ui_running{false};
std::thread::id ui_thread;

// A pane's list: per column its text, then per column foreground and background, then
// the font weight and style of the font cell.
struct pane_view_t {
  GtkWidget* tree = nullptr;
  GtkWidget* scroller = nullptr;
  GtkListStore* store = nullptr;
  std::vector<GtkTreeViewColumn*> columns;
  int n = 0;
};

void name_widget(GtkWidget* w, const char* name);

class gtk_dbgwin_c : public host_dbgwin_view_c {
 public:
  gtk_dbgwin_c(const host_dbgwin_setup_t& setup, host_dbgwin_handler_c* handler)
      : setup_(setup), handler_(handler) {}

  bool start(std::string* why);

  void show_pane(int pane, const host_dbgwin_pane_t& contents) override {
    post([this, pane, contents] { apply_pane(pane, contents); });
  }
  void select_rows(int pane, const std::vector<int>& rows) override {
    post([this, pane, rows] { apply_selection(pane, rows); });
  }
  void show_tree(bool visible, const std::vector<host_dbgwin_tree_item_t>& items) override {
    post([this, visible, items] { apply_tree(visible, items); });
  }
  void show_output(const std::string& text) override {
    post([this, text] {
      GtkTextBuffer* b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(output_));
      gtk_text_buffer_set_text(b, text.c_str(), int(text.size()));
      GtkTextIter end;
      gtk_text_buffer_get_end_iter(b, &end);
      gtk_text_buffer_move_mark(b, end_mark_, &end);
      gtk_text_view_scroll_mark_onscreen(GTK_TEXT_VIEW(output_), end_mark_);
    });
  }
  void show_status(int part, const std::string& text) override {
    post([this, part, text] {
      if (part >= 0 && part < int(status_.size()))
        gtk_label_set_text(GTK_LABEL(status_[size_t(part)]), text.c_str());
    });
  }
  void set_input(const std::string& text) override {
    post([this, text] {
      gtk_entry_set_text(GTK_ENTRY(input_), text.c_str());
      gtk_editable_set_position(GTK_EDITABLE(input_), -1);
    });
  }
  void set_menu_item(int command, bool enabled, bool checked) override {
    post([this, command, enabled, checked] {
      for (size_t i = 0; i < items_.size(); i++) {
        if (setup_.items[i].command != command || !items_[i]) continue;
        gtk_widget_set_sensitive(items_[i], enabled);
        if (GTK_IS_CHECK_MENU_ITEM(items_[i])) {
          pushing_ = true;
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(items_[i]), checked);
          pushing_ = false;
        }
      }
    });
  }
  void set_parts_shown(bool buttons, bool input_output) override {
    post([this, buttons, input_output] {
      gtk_widget_set_visible(buttons_, buttons);
      gtk_widget_set_visible(io_box_, input_output);
    });
  }
  void set_cpu_buttons(const std::vector<std::string>& labels) override {
    post([this, labels] {
      GList* children = gtk_container_get_children(GTK_CONTAINER(cpu_box_));
      for (GList* c = children; c; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
      g_list_free(children);
      for (size_t n = 0; n < labels.size(); n++) {
        GtkWidget* b = gtk_button_new_with_label(labels[n].c_str());
        g_object_set_data(G_OBJECT(b), "kv-index", GINT_TO_POINTER(int(setup_.buttons.size() + n)));
        g_signal_connect(b, "clicked", G_CALLBACK(on_button), this);
        gtk_box_pack_start(GTK_BOX(cpu_box_), b, TRUE, TRUE, 0);
      }
      gtk_widget_set_visible(cpu_box_, !labels.empty());
      gtk_widget_show_all(cpu_box_);
    });
  }
  void set_focus() override {
    post([this] { gtk_widget_grab_focus(input_); });
  }
  void message(const std::string& title, const std::string& text) override {
    auto show = [this, &title, &text] {
      drain(this);  // what was drawn before the box shows first
      GtkWidget* d = gtk_message_dialog_new(GTK_WINDOW(window_),
                                            GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text.c_str());
      gtk_window_set_title(GTK_WINDOW(d), title.c_str());
      gtk_dialog_run(GTK_DIALOG(d));
      gtk_widget_destroy(d);
    };
    // From another thread the caller waits while the window's thread runs the box.
    if (!host_dbgwin_run_on_window_thread(show)) show();
  }
  bool ask(const std::string& title, const std::string& prompt, std::string& text) override;
  bool choose_font() override;
  void close() override {
    post([this] { gtk_widget_destroy(window_); });
  }

 private:
  void post(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> hold(queue_lock_);
      queue_.push_back(std::move(fn));
      if (drain_scheduled_) return;
      drain_scheduled_ = true;
    }
    g_idle_add(drain, this);
  }
  static gboolean drain(gpointer self) {
    auto* w = static_cast<gtk_dbgwin_c*>(self);
    std::vector<std::function<void()>> todo;
    {
      std::lock_guard<std::mutex> hold(w->queue_lock_);
      todo.swap(w->queue_);
      w->drain_scheduled_ = false;
    }
    for (auto& fn : todo) fn();
    return G_SOURCE_REMOVE;
  }

  void build();
  GtkWidget* build_menu();
  GtkWidget* build_pane(int pane);
  void apply_pane(int pane, const host_dbgwin_pane_t& contents);
  void apply_selection(int pane, const std::vector<int>& rows);
  void apply_tree(bool visible, const std::vector<host_dbgwin_tree_item_t>& items);
  void apply_font(const char* description);

  // The three panes side by side in `order_`, each keeping its width when they move.
  GtkWidget* pane_widget(int pane) const {
    return pane == HOST_DBGWIN_DATA ? data_stack_ : panes_[pane].scroller;
  }
  int char_width() const;
  void pane_widths(int* widths) const;
  void set_pane_widths(const int* widths);
  static void on_panes_allocated(GtkWidget*, GdkRectangle* a, gpointer self);
  void place_panes(const int* widths);
  void move_pane(int from, int to);
  int pane_at(double x_root, double y_root) const;
  int measure_columns(int pane, const host_dbgwin_pane_t& contents);
  void request_fit(int pane);
  static gboolean fit_panes(gpointer self);
  void end_mouse();
  void drag_separator_to(double x, double y, bool released);
  static void on_separator_begin(GtkGestureDrag* g, double x, double y, gpointer self);
  static void on_separator_update(GtkGestureDrag* g, double dx, double dy, gpointer self);
  static void on_separator_end(GtkGestureDrag* g, double dx, double dy, gpointer self);
  static void on_menu(GtkMenuItem* item, gpointer self);
  static void on_button(GtkButton* b, gpointer self);
  static gboolean on_key(GtkWidget*, GdkEventKey* e, gpointer self);
  static gboolean on_press(GtkWidget* w, GdkEventButton* e, gpointer self);
  static gboolean on_motion(GtkWidget* w, GdkEventMotion* e, gpointer self);
  static gboolean on_release(GtkWidget* w, GdkEventButton* e, gpointer self);
  static gboolean on_timer(gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_activate(GtkEntry* e, gpointer self);

  host_dbgwin_setup_t setup_;
  host_dbgwin_handler_c* handler_;
  std::mutex queue_lock_;
  std::vector<std::function<void()>> queue_;
  bool drain_scheduled_ = false;

  GtkWidget* window_ = nullptr;
  GtkWidget* buttons_ = nullptr;
  GtkWidget* cpu_box_ = nullptr;
  GtkWidget* io_box_ = nullptr;
  GtkWidget* output_ = nullptr;
  GtkWidget* input_ = nullptr;
  GtkWidget* data_stack_ = nullptr;
  GtkWidget* tree_ = nullptr;
  GtkTreeStore* tree_store_ = nullptr;
  GtkTextMark* end_mark_ = nullptr;
  GtkCssProvider* font_css_ = nullptr;
  std::vector<GtkWidget*> status_;
  std::vector<GtkWidget*> items_;
  pane_view_t panes_[HOST_DBGWIN_PANES];
  bool pushing_ = false;

  // The panes: left | (middle | right), the panes by position from the left, and the
  // widest content a pane was widened for (a width the user chose stands until the
  // content needs more than that).
  GtkWidget* outer_ = nullptr;
  GtkWidget* inner_ = nullptr;
  GtkWidget* tree_scroller_ = nullptr;
  int order_[HOST_DBGWIN_PANES] = {HOST_DBGWIN_REGS, HOST_DBGWIN_ASM, HOST_DBGWIN_DATA};
  int need_[HOST_DBGWIN_PANES] = {}, fitted_[HOST_DBGWIN_PANES] = {};
  bool fit_due_[HOST_DBGWIN_PANES] = {};
  bool fit_scheduled_ = false;
  int panes_width_ = 0, rescale_from_ = 0;
  bool rescale_scheduled_ = false;

  // The left button: a press inside a pane is a click when released where it was, and a
  // move of the pane once the pointer went further or the button was held long enough.
  enum { MOUSE_UP, MOUSE_PRESSED, MOUSE_MOVING } mouse_ = MOUSE_UP;
  int press_pane_ = -1, press_row_ = -1, press_column_ = -1;
  bool press_ctrl_ = false, press_clicks_ = false;
  double press_x_ = 0, press_y_ = 0;
  guint32 press_time_ = 0;
  GdkWindow* press_window_ = nullptr;

  // A separator being dragged, where the press was (in the window): the toolkit's own
  // separator drag never starts.
  GtkGesture* separator_gesture_ = nullptr;
  bool separator_dragging_ = false;
  host_dbgwin_separator_drag_t separator_drag_ = {};
  double separator_x_ = 0, separator_y_ = 0;
};

// Where a widget's allocation starts on the screen.
void root_origin(GtkWidget* w, int* x, int* y) {
  gdk_window_get_origin(gtk_widget_get_window(w), x, y);
  if (!gtk_widget_get_has_window(w)) {
    GtkAllocation a;
    gtk_widget_get_allocation(w, &a);
    *x += a.x;
    *y += a.y;
  }
}

void name_widget(GtkWidget* w, const char* name) {
  gtk_widget_set_name(w, name);
  atk_object_set_name(gtk_widget_get_accessible(w), name);
}

std::string colour_text(u32 bgr) {
  char t[16];
  std::snprintf(t, sizeof t, "#%02x%02x%02x", bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF);
  return t;
}

// "Ctrl+F7" as the toolkit writes an accelerator.
bool parse_key_name(const std::string& name, guint* key, GdkModifierType* mods) {
  std::string accel, rest = name;
  while (!rest.empty() && rest.back() == ' ') rest.pop_back();
  const std::pair<const char*, const char*> prefixes[] = {
      {"Ctrl+", "<Control>"}, {"Shift+", "<Shift>"}, {"Alt+", "<Alt>"}};
  for (bool again = true; again;) {
    again = false;
    for (const auto& p : prefixes)
      if (rest.compare(0, strlen(p.first), p.first) == 0) {
        accel += p.second;
        rest = rest.substr(strlen(p.first));
        again = true;
      }
  }
  if (rest == "Esc") rest = "Escape";
  if (rest.size() == 1) rest[0] = char(g_ascii_tolower(rest[0]));
  accel += rest;
  gtk_accelerator_parse(accel.c_str(), key, mods);
  return *key != 0;
}

GtkWidget* gtk_dbgwin_c::build_menu() {
  GtkWidget* bar = gtk_menu_bar_new();
  std::vector<GtkWidget*> menus;
  for (size_t p = 0; p < setup_.popups.size(); p++) menus.push_back(gtk_menu_new());
  std::vector<bool> attached(setup_.popups.size(), false);
  items_.assign(setup_.items.size(), nullptr);
  for (size_t i = 0; i < setup_.items.size(); i++) {
    const host_dbgwin_menu_item_t& m = setup_.items[i];
    GtkWidget* menu = menus[size_t(m.popup)];
    if (m.subpopup >= 0 && !attached[size_t(m.subpopup)]) {
      // The submenu stands in the Options menu where its first item comes.
      attached[size_t(m.subpopup)] = true;
      GtkWidget* holder = gtk_menu_item_new_with_label(setup_.popups[size_t(m.subpopup)].c_str());
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(holder), menus[size_t(m.subpopup)]);
      gtk_menu_shell_append(GTK_MENU_SHELL(menus[2]), holder);
      attached[size_t(m.popup)] = true;
    }
    if (!m.command) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      continue;
    }
    const size_t tab = m.text.find('\t');
    const std::string label = m.text.substr(0, tab);
    GtkWidget* item = m.check ? gtk_check_menu_item_new_with_label(label.c_str())
                              : gtk_menu_item_new_with_label(label.c_str());
    if (tab != std::string::npos) {
      guint key = 0;
      GdkModifierType mods = GdkModifierType(0);
      if (parse_key_name(m.text.substr(tab + 1), &key, &mods))
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item))), key, mods);
    }
    g_object_set_data(G_OBJECT(item), "kv-command", GINT_TO_POINTER(m.command));
    g_signal_connect(item, "activate", G_CALLBACK(on_menu), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    items_[i] = item;
  }
  for (size_t p = 0; p < setup_.popups.size(); p++) {
    if (p == 4) continue;  // the submenu
    GtkWidget* top = gtk_menu_item_new_with_label(setup_.popups[p].c_str());
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menus[p]);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

GtkWidget* gtk_dbgwin_c::build_pane(int pane) {
  pane_view_t& v = panes_[pane];
  const std::vector<std::string>& titles = setup_.pane_titles[pane];
  v.n = int(titles.size());
  std::vector<GType> types(size_t(3 * v.n + 2), G_TYPE_STRING);
  types[size_t(3 * v.n)] = G_TYPE_INT;
  types[size_t(3 * v.n + 1)] = G_TYPE_INT;
  v.store = gtk_list_store_newv(gint(types.size()), types.data());
  v.tree = gtk_tree_view_new_with_model(GTK_TREE_MODEL(v.store));
  // Named for the desktop's accessibility tools (screen readers, scripted runs).
  name_widget(v.tree, pane == HOST_DBGWIN_REGS  ? "registers"
                      : pane == HOST_DBGWIN_ASM ? "disassembly"
                                                : "data");
  gtk_tree_selection_set_mode(gtk_tree_view_get_selection(GTK_TREE_VIEW(v.tree)), GTK_SELECTION_MULTIPLE);
  for (int c = 0; c < v.n; c++) {
    GtkCellRenderer* r = gtk_cell_renderer_text_new();
    GtkTreeViewColumn* col =
        gtk_tree_view_column_new_with_attributes(titles[size_t(c)].c_str(), r, "text", c, "foreground",
                                                 v.n + c, "cell-background", 2 * v.n + c, nullptr);
    if (pane == HOST_DBGWIN_ASM && c == 2) {
      gtk_tree_view_column_add_attribute(col, r, "weight", 3 * v.n);
      gtk_tree_view_column_add_attribute(col, r, "style", 3 * v.n + 1);
    }
    // An instruction's bytes give way to its mnemonic: the column shows six of them and
    // ends the longer ones with an ellipsis (the cell's text stays whole).
    if (pane == HOST_DBGWIN_ASM && c == 1) g_object_set(r, "ellipsize", PANGO_ELLIPSIZE_END, nullptr);
    gtk_tree_view_column_set_sizing(
        col, pane == HOST_DBGWIN_ASM && c == 1 ? GTK_TREE_VIEW_COLUMN_FIXED : GTK_TREE_VIEW_COLUMN_AUTOSIZE);
    gtk_tree_view_column_set_resizable(col, TRUE);
    g_object_set_data(G_OBJECT(col), "kv-column", GINT_TO_POINTER(c));
    gtk_tree_view_append_column(GTK_TREE_VIEW(v.tree), col);
    v.columns.push_back(col);
  }
  // The last, wide column takes what the pane has left.
  gtk_tree_view_column_set_expand(v.columns.back(), TRUE);
  g_object_set_data(G_OBJECT(v.tree), "kv-pane", GINT_TO_POINTER(pane));
  g_object_set_data(G_OBJECT(v.tree), "kv-clicks", GINT_TO_POINTER(1));
  gtk_widget_add_events(v.tree, GDK_BUTTON_MOTION_MASK | GDK_BUTTON_RELEASE_MASK);
  g_signal_connect(v.tree, "button-press-event", G_CALLBACK(on_press), this);
  g_signal_connect(v.tree, "motion-notify-event", G_CALLBACK(on_motion), this);
  g_signal_connect(v.tree, "button-release-event", G_CALLBACK(on_release), this);
  v.scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_container_add(GTK_CONTAINER(v.scroller), v.tree);
  return v.scroller;
}

void gtk_dbgwin_c::build() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), setup_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), 1100, 720);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key), this);
  GtkWidget* vbox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), vbox);
  gtk_box_pack_start(GTK_BOX(vbox), build_menu(), FALSE, FALSE, 0);

  buttons_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_box_set_homogeneous(GTK_BOX(buttons_), TRUE);
  for (size_t i = 0; i < setup_.buttons.size(); i++) {
    GtkWidget* b = gtk_button_new_with_label(setup_.buttons[i].c_str());
    g_object_set_data(G_OBJECT(b), "kv-index", GINT_TO_POINTER(int(i)));
    g_signal_connect(b, "clicked", G_CALLBACK(on_button), this);
    gtk_widget_set_can_focus(b, FALSE);
    gtk_box_pack_start(GTK_BOX(buttons_), b, TRUE, TRUE, 0);
  }
  gtk_box_pack_start(GTK_BOX(vbox), buttons_, FALSE, FALSE, 0);
  cpu_box_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_box_set_homogeneous(GTK_BOX(cpu_box_), TRUE);
  gtk_box_pack_start(GTK_BOX(vbox), cpu_box_, FALSE, FALSE, 0);

  // The three panes side by side, 5 : 7 : 8, with separators the user drags.
  outer_ = gtk_paned_new(GTK_ORIENTATION_HORIZONTAL);
  inner_ = gtk_paned_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_paned_pack2(GTK_PANED(outer_), inner_, TRUE, TRUE);
  build_pane(HOST_DBGWIN_REGS);
  build_pane(HOST_DBGWIN_ASM);
  data_stack_ = gtk_stack_new();
  gtk_stack_add_named(GTK_STACK(data_stack_), build_pane(HOST_DBGWIN_DATA), "list");
  tree_store_ = gtk_tree_store_new(1, G_TYPE_STRING);
  tree_ = gtk_tree_view_new_with_model(GTK_TREE_MODEL(tree_store_));
  name_widget(tree_, "parameters");
  gtk_tree_view_set_headers_visible(GTK_TREE_VIEW(tree_), FALSE);
  gtk_tree_view_append_column(
      GTK_TREE_VIEW(tree_),
      gtk_tree_view_column_new_with_attributes("", gtk_cell_renderer_text_new(), "text", 0, nullptr));
  gtk_tree_view_set_activate_on_single_click(GTK_TREE_VIEW(tree_), TRUE);
  // The tree stands for the data pane when the pane moves; its clicks are its own.
  g_object_set_data(G_OBJECT(tree_), "kv-pane", GINT_TO_POINTER(HOST_DBGWIN_DATA));
  gtk_widget_add_events(tree_, GDK_BUTTON_MOTION_MASK | GDK_BUTTON_RELEASE_MASK);
  g_signal_connect(tree_, "button-press-event", G_CALLBACK(on_press), this);
  g_signal_connect(tree_, "motion-notify-event", G_CALLBACK(on_motion), this);
  g_signal_connect(tree_, "button-release-event", G_CALLBACK(on_release), this);
  g_signal_connect(tree_, "row-activated",
                   G_CALLBACK(+[](GtkTreeView* t, GtkTreePath* path, GtkTreeViewColumn*, gpointer) {
                     if (gtk_tree_view_row_expanded(t, path))
                       gtk_tree_view_collapse_row(t, path);
                     else
                       gtk_tree_view_expand_row(t, path, FALSE);
                   }),
                   nullptr);
  tree_scroller_ = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_container_add(GTK_CONTAINER(tree_scroller_), tree_);
  gtk_stack_add_named(GTK_STACK(data_stack_), tree_scroller_, "tree");
  const int widths[HOST_DBGWIN_PANES] = {1100 * 5 / 20, 1100 * 7 / 20, 1100 * 8 / 20};
  place_panes(widths);
  g_signal_connect(outer_, "size-allocate", G_CALLBACK(on_panes_allocated), this);
  separator_gesture_ = gtk_gesture_drag_new(window_);
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(separator_gesture_), 1);
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(separator_gesture_), GTK_PHASE_CAPTURE);
  g_signal_connect(separator_gesture_, "drag-begin", G_CALLBACK(on_separator_begin), this);
  g_signal_connect(separator_gesture_, "drag-update", G_CALLBACK(on_separator_update), this);
  g_signal_connect(separator_gesture_, "drag-end", G_CALLBACK(on_separator_end), this);
  gtk_box_pack_start(GTK_BOX(vbox), outer_, TRUE, TRUE, 0);

  io_box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  output_ = gtk_text_view_new();
  name_widget(output_, "output");
  gtk_text_view_set_editable(GTK_TEXT_VIEW(output_), FALSE);
  gtk_text_view_set_monospace(GTK_TEXT_VIEW(output_), TRUE);
  GtkTextIter end;
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(output_));
  gtk_text_buffer_get_end_iter(buffer, &end);
  end_mark_ = gtk_text_buffer_create_mark(buffer, "end", &end, FALSE);
  GtkWidget* out_scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_widget_set_size_request(out_scroller, -1, 150);
  gtk_container_add(GTK_CONTAINER(out_scroller), output_);
  gtk_box_pack_start(GTK_BOX(io_box_), out_scroller, TRUE, TRUE, 0);
  input_ = gtk_entry_new();
  name_widget(input_, "input");
  gtk_entry_set_max_length(GTK_ENTRY(input_), 199);
  g_signal_connect(input_, "activate", G_CALLBACK(on_activate), this);
  gtk_box_pack_start(GTK_BOX(io_box_), input_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(vbox), io_box_, FALSE, TRUE, 0);

  GtkWidget* status = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  for (int i = 0; i < setup_.status_parts; i++) {
    GtkWidget* l = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(l), 0);
    char name[24];
    std::snprintf(name, sizeof name, "status%d", i);
    name_widget(l, name);
    GtkWidget* frame = gtk_frame_new(nullptr);
    gtk_container_add(GTK_CONTAINER(frame), l);
    gtk_box_pack_start(GTK_BOX(status), frame, i == setup_.status_parts - 1, TRUE, 0);
    status_.push_back(l);
  }
  gtk_box_pack_start(GTK_BOX(vbox), status, FALSE, FALSE, 0);
  gtk_widget_show_all(window_);
  gtk_widget_hide(cpu_box_);
  g_timeout_add(500, on_timer, this);
}

void gtk_dbgwin_c::apply_pane(int pane, const host_dbgwin_pane_t& contents) {
  pane_view_t& v = panes_[pane];
  for (int c = 0; c < v.n; c++) {
    if (size_t(c) < contents.titles.size())
      gtk_tree_view_column_set_title(v.columns[size_t(c)], contents.titles[size_t(c)].c_str());
    const int w = size_t(c) < contents.widths.size() ? contents.widths[size_t(c)] : -1;
    gtk_tree_view_column_set_visible(v.columns[size_t(c)], w != 0);
  }
  // A pane of as many rows as before is updated in place, so that it keeps its scroll
  // position; else the store is detached while it is filled, which is much quicker.
  const bool same =
      gtk_tree_model_iter_n_children(GTK_TREE_MODEL(v.store), nullptr) == int(contents.rows.size());
  if (!same) {
    g_object_ref(v.store);
    gtk_tree_view_set_model(GTK_TREE_VIEW(v.tree), nullptr);
    gtk_list_store_clear(v.store);
  }
  std::vector<int> selected;
  std::vector<std::string> texts(size_t(3 * v.n));
  std::vector<GValue> values(size_t(3 * v.n + 2));
  std::vector<gint> ids(values.size());
  for (size_t k = 0; k < ids.size(); k++) ids[k] = gint(k);
  GtkTreeIter it;
  bool have = same && gtk_tree_model_get_iter_first(GTK_TREE_MODEL(v.store), &it);
  for (size_t r = 0; r < contents.rows.size(); r++) {
    const host_dbgwin_row_t& row = contents.rows[r];
    if (!same) gtk_list_store_append(v.store, &it);
    for (int c = 0; c < v.n; c++) {
      texts[size_t(c)] = size_t(c) < row.cells.size() ? row.cells[size_t(c)] : "";
      texts[size_t(v.n + c)] = colour_text(size_t(c) < row.cell_fg.size() ? row.cell_fg[size_t(c)] : row.fg);
      texts[size_t(2 * v.n + c)] =
          colour_text(size_t(c) < row.cell_bg.size() ? row.cell_bg[size_t(c)] : row.bg);
    }
    for (size_t k = 0; k < texts.size(); k++) {
      values[k] = G_VALUE_INIT;
      g_value_init(&values[k], G_TYPE_STRING);
      g_value_set_string(&values[k], texts[k].c_str());
    }
    const bool bold = row.font == 1 || row.font == 3, italic = row.font == 2 || row.font == 3;
    values[texts.size()] = G_VALUE_INIT;
    g_value_init(&values[texts.size()], G_TYPE_INT);
    g_value_set_int(&values[texts.size()], bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    values[texts.size() + 1] = G_VALUE_INIT;
    g_value_init(&values[texts.size() + 1], G_TYPE_INT);
    g_value_set_int(&values[texts.size() + 1], italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    gtk_list_store_set_valuesv(v.store, &it, ids.data(), values.data(), gint(values.size()));
    for (GValue& val : values) g_value_unset(&val);
    if (row.selected) selected.push_back(int(r));
    if (same) have = gtk_tree_model_iter_next(GTK_TREE_MODEL(v.store), &it);
  }
  (void)have;
  if (!same) {
    gtk_tree_view_set_model(GTK_TREE_VIEW(v.tree), GTK_TREE_MODEL(v.store));
    g_object_unref(v.store);
  }
  if (pane != HOST_DBGWIN_DATA) need_[pane] = measure_columns(pane, contents);
  gtk_tree_view_columns_autosize(GTK_TREE_VIEW(v.tree));
  apply_selection(pane, selected);
  if (contents.scroll_to >= 0 && size_t(contents.scroll_to) < contents.rows.size()) {
    // Scrolled only when the row is above the rows shown or among their last six, so
    // that it then stands a few rows below the top.
    GtkTreePath *first = nullptr, *last = nullptr;
    bool inside = false;
    if (same && gtk_tree_view_get_visible_range(GTK_TREE_VIEW(v.tree), &first, &last)) {
      const int top = gtk_tree_path_get_indices(first)[0], bottom = gtk_tree_path_get_indices(last)[0];
      inside = contents.scroll_to >= top && contents.scroll_to <= bottom - 6;
    }
    if (first) gtk_tree_path_free(first);
    if (last) gtk_tree_path_free(last);
    if (!inside) {
      GtkTreePath* path = gtk_tree_path_new_from_indices(contents.scroll_to, -1);
      gtk_tree_view_scroll_to_cell(GTK_TREE_VIEW(v.tree), path, nullptr, TRUE, 0.1f, 0);
      gtk_tree_path_free(path);
    }
  }
  if (pane == HOST_DBGWIN_DATA)
    gtk_stack_set_visible_child_name(GTK_STACK(data_stack_), "list");
  else
    request_fit(pane);
}

// The width a pane needs to show its columns whole, measured from the texts themselves:
// the toolkit measures its rows a few at a time, and a busy machine would see a part of
// them. The disassembly's bytes column is set here: as wide as its widest text, up to
// six bytes' worth.
int gtk_dbgwin_c::measure_columns(int pane, const host_dbgwin_pane_t& contents) {
  pane_view_t& v = panes_[pane];
  gint separator = 0, xpad = 0;
  gtk_widget_style_get(v.tree, "horizontal-separator", &separator, nullptr);
  GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(v.columns[0]));
  if (cells) g_object_get(cells->data, "xpad", &xpad, nullptr);
  g_list_free(cells);
  PangoLayout* l = gtk_widget_create_pango_layout(v.tree, "(15) 000000000000");
  int bytes_most, h;
  pango_layout_get_pixel_size(l, &bytes_most, &h);
  int need = 4;  // the frame
  for (int c = 0; c < v.n; c++) {
    if (!gtk_tree_view_column_get_visible(v.columns[size_t(c)])) continue;
    // The widest text is among the longest ones.
    size_t longest = 0;
    for (const host_dbgwin_row_t& row : contents.rows)
      if (size_t(c) < row.cells.size()) longest = std::max(longest, row.cells[size_t(c)].size());
    int widest = 0;
    for (const host_dbgwin_row_t& row : contents.rows) {
      if (size_t(c) >= row.cells.size() || 4 * row.cells[size_t(c)].size() < 3 * longest) continue;
      PangoAttrList* attrs = pango_attr_list_new();
      if (c == row.font_cell && (row.font == 1 || row.font == 3))
        pango_attr_list_insert(attrs, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
      if (c == row.font_cell && (row.font == 2 || row.font == 3))
        pango_attr_list_insert(attrs, pango_attr_style_new(PANGO_STYLE_ITALIC));
      pango_layout_set_attributes(l, attrs);
      pango_attr_list_unref(attrs);
      pango_layout_set_text(l, row.cells[size_t(c)].c_str(), -1);
      int w;
      pango_layout_get_pixel_size(l, &w, &h);
      widest = std::max(widest, w);
    }
    int cell = widest + 2 * xpad + separator;
    if (pane == HOST_DBGWIN_ASM && c == 1) {
      cell = std::min(widest, bytes_most) + 2 * xpad + separator;
      gtk_tree_view_column_set_fixed_width(v.columns[1], cell);
    }
    int header_min = 0, header = 0;
    gtk_widget_get_preferred_width(gtk_tree_view_column_get_button(v.columns[size_t(c)]), &header_min,
                                   &header);
    need += std::max(cell, header);
  }
  g_object_unref(l);
  GtkScrolledWindow* sw = GTK_SCROLLED_WINDOW(v.scroller);
  if (!gtk_scrolled_window_get_overlay_scrolling(sw)) {
    int bar_min, bar;
    gtk_widget_get_preferred_width(gtk_scrolled_window_get_vscrollbar(sw), &bar_min, &bar);
    need += bar;
  }
  return need;
}

int gtk_dbgwin_c::char_width() const {
  PangoContext* pc = gtk_widget_get_pango_context(panes_[HOST_DBGWIN_REGS].tree);
  PangoFontMetrics* m = pango_context_get_metrics(pc, pango_context_get_font_description(pc), nullptr);
  const int cw = pango_font_metrics_get_approximate_char_width(m) / PANGO_SCALE;
  pango_font_metrics_unref(m);
  return cw > 0 ? cw : 8;
}

void gtk_dbgwin_c::pane_widths(int* widths) const {
  for (int p = 0; p < HOST_DBGWIN_PANES; p++) widths[p] = gtk_widget_get_allocated_width(pane_widget(p));
}

void gtk_dbgwin_c::set_pane_widths(const int* widths) {
  gtk_paned_set_position(GTK_PANED(outer_), widths[order_[0]]);
  gtk_paned_set_position(GTK_PANED(inner_), widths[order_[1]]);
}

// A new width of the window is shared among the panes in their old proportion. The
// separators keep their positions while the toolkit lays out (only the right pane
// resizes), and are moved afterwards.
void gtk_dbgwin_c::on_panes_allocated(GtkWidget*, GdkRectangle* a, gpointer self) {
  auto* w = static_cast<gtk_dbgwin_c*>(self);
  const int old = w->panes_width_;
  if (a->width == old || a->width <= 150) return;
  w->panes_width_ = a->width;
  if (old <= 150 || w->rescale_scheduled_) return;
  w->rescale_scheduled_ = true;
  w->rescale_from_ = old;
  g_idle_add(
      +[](gpointer self) -> gboolean {
        auto* w = static_cast<gtk_dbgwin_c*>(self);
        w->rescale_scheduled_ = false;
        int widths[HOST_DBGWIN_PANES];
        w->pane_widths(widths);
        const int now = gtk_widget_get_allocated_width(w->outer_);
        for (int k = 0; k < 2; k++) widths[w->order_[k]] = widths[w->order_[k]] * now / w->rescale_from_;
        w->set_pane_widths(widths);
        return G_SOURCE_REMOVE;
      },
      w);
}

// Packs the panes in `order_`: the left one into the outer separator's left side, the
// other two either side of the inner one. Only the middle pane has a frame.
void gtk_dbgwin_c::place_panes(const int* widths) {
  GtkWidget* w[HOST_DBGWIN_PANES];
  for (int p = 0; p < HOST_DBGWIN_PANES; p++) {
    w[p] = GTK_WIDGET(g_object_ref(pane_widget(p)));
    if (GtkWidget* parent = gtk_widget_get_parent(w[p])) gtk_container_remove(GTK_CONTAINER(parent), w[p]);
  }
  gtk_paned_pack1(GTK_PANED(outer_), w[order_[0]], FALSE, TRUE);
  gtk_paned_pack1(GTK_PANED(inner_), w[order_[1]], FALSE, TRUE);
  gtk_paned_pack2(GTK_PANED(inner_), w[order_[2]], TRUE, TRUE);
  for (int k = 0; k < HOST_DBGWIN_PANES; k++) {
    const GtkShadowType shadow = k == 1 ? GTK_SHADOW_IN : GTK_SHADOW_NONE;
    const int p = order_[k];
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(panes_[p].scroller), shadow);
    if (p == HOST_DBGWIN_DATA)
      gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(tree_scroller_), shadow);
  }
  for (GtkWidget* x : w) g_object_unref(x);
  set_pane_widths(widths);
}

// The pane at position `from` goes to position `to`; the panes between shift one place
// towards where it was (neighbours change places).
void gtk_dbgwin_c::move_pane(int from, int to) {
  int widths[HOST_DBGWIN_PANES];
  pane_widths(widths);
  const int moving = order_[from];
  for (int k = from; k < to; k++) order_[k] = order_[k + 1];
  for (int k = from; k > to; k--) order_[k] = order_[k - 1];
  order_[to] = moving;
  place_panes(widths);
}

int gtk_dbgwin_c::pane_at(double x_root, double y_root) const {
  int ox, oy;
  root_origin(outer_, &ox, &oy);
  for (int p = 0; p < HOST_DBGWIN_PANES; p++) {
    int x, y;
    GtkWidget* w = pane_widget(p);
    if (!gtk_widget_translate_coordinates(outer_, w, int(x_root) - ox, int(y_root) - oy, &x, &y)) continue;
    if (x >= 0 && y >= 0 && x < gtk_widget_get_allocated_width(w) && y < gtk_widget_get_allocated_height(w))
      return p;
  }
  return -1;
}

// The register and disassembly panes are widened to show their columns whole, once the
// panes are laid out; the data pane gives the width and keeps a fifth of the whole (its
// dump scrolls sideways).
void gtk_dbgwin_c::request_fit(int pane) {
  fit_due_[pane] = true;
  if (fit_scheduled_) return;
  fit_scheduled_ = true;
  g_timeout_add(50, fit_panes, this);
}

gboolean gtk_dbgwin_c::fit_panes(gpointer self) {
  auto* w = static_cast<gtk_dbgwin_c*>(self);
  int widths[HOST_DBGWIN_PANES];
  w->pane_widths(widths);
  const int total = widths[0] + widths[1] + widths[2];
  if (total < 100) return G_SOURCE_CONTINUE;  // not laid out yet
  w->fit_scheduled_ = false;
  bool changed = false;
  for (int pane : {HOST_DBGWIN_REGS, HOST_DBGWIN_ASM}) {
    if (!w->fit_due_[pane]) continue;
    w->fit_due_[pane] = false;
    const int need = w->need_[pane];
    if (need <= w->fitted_[pane]) continue;
    w->fitted_[pane] = need;
    const int give = std::min(need - widths[pane], widths[HOST_DBGWIN_DATA] - total / 5);
    if (give <= 0) continue;
    widths[HOST_DBGWIN_DATA] -= give;
    widths[pane] += give;
    changed = true;
  }
  if (changed) w->set_pane_widths(widths);
  return G_SOURCE_REMOVE;
}

void gtk_dbgwin_c::apply_selection(int pane, const std::vector<int>& rows) {
  GtkTreeSelection* sel = gtk_tree_view_get_selection(GTK_TREE_VIEW(panes_[pane].tree));
  gtk_tree_selection_unselect_all(sel);
  for (int r : rows) {
    GtkTreePath* path = gtk_tree_path_new_from_indices(r, -1);
    gtk_tree_selection_select_path(sel, path);
    gtk_tree_path_free(path);
  }
}

void gtk_dbgwin_c::apply_tree(bool visible, const std::vector<host_dbgwin_tree_item_t>& items) {
  gtk_tree_store_clear(tree_store_);
  std::vector<GtkTreeIter> parents;
  for (const host_dbgwin_tree_item_t& item : items) {
    GtkTreeIter it;
    parents.resize(size_t(item.depth));
    gtk_tree_store_append(tree_store_, &it, parents.empty() ? nullptr : &parents.back());
    gtk_tree_store_set(tree_store_, &it, 0, item.text.c_str(), -1);
    parents.push_back(it);
  }
  if (!items.empty()) {
    GtkTreePath* root = gtk_tree_path_new_first();
    gtk_tree_view_expand_row(GTK_TREE_VIEW(tree_), root, FALSE);
    gtk_tree_path_free(root);
  }
  gtk_stack_set_visible_child_name(GTK_STACK(data_stack_), visible ? "tree" : "list");
}

bool gtk_dbgwin_c::ask(const std::string& title, const std::string& prompt, std::string& text) {
  drain(this);  // what the handler drew before it asks shows first
  GtkWidget* d = gtk_dialog_new_with_buttons(title.c_str(), GTK_WINDOW(window_), GTK_DIALOG_MODAL, "_OK",
                                             GTK_RESPONSE_OK, "_Cancel", GTK_RESPONSE_CANCEL, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
  GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(d));
  GtkWidget* label = gtk_label_new(prompt.c_str());
  GtkWidget* entry = gtk_entry_new();
  name_widget(entry, "answer");
  gtk_entry_set_max_length(GTK_ENTRY(entry), 99);
  gtk_entry_set_text(GTK_ENTRY(entry), text.c_str());
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  gtk_entry_set_width_chars(GTK_ENTRY(entry), 50);
  gtk_box_pack_start(GTK_BOX(area), label, FALSE, FALSE, 6);
  gtk_box_pack_start(GTK_BOX(area), entry, FALSE, FALSE, 6);
  gtk_widget_show_all(d);
  const bool ok = gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_OK;
  if (ok) text = std::string(gtk_entry_get_text(GTK_ENTRY(entry))).substr(0, 99);
  gtk_widget_destroy(d);
  return ok;
}

void gtk_dbgwin_c::apply_font(const char* description) {
  PangoFontDescription* fd = pango_font_description_from_string(description);
  const char* family = pango_font_description_get_family(fd);
  const int size = pango_font_description_get_size(fd) / PANGO_SCALE;
  char css[256];
  std::snprintf(css, sizeof css, "treeview, entry, label { font-family: \"%s\"; font-size: %dpt; }",
                family ? family : "Sans", size > 0 ? size : 10);
  pango_font_description_free(fd);
  if (!font_css_) {
    font_css_ = gtk_css_provider_new();
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(font_css_),
                                              GTK_STYLE_PROVIDER_PRIORITY_USER);
  }
  gtk_css_provider_load_from_data(font_css_, css, -1, nullptr);
}

bool gtk_dbgwin_c::choose_font() {
  GtkWidget* d = gtk_font_chooser_dialog_new("Font", GTK_WINDOW(window_));
  const bool ok = gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_OK;
  if (ok) {
    gchar* font = gtk_font_chooser_get_font(GTK_FONT_CHOOSER(d));
    if (font) apply_font(font);
    g_free(font);
  }
  gtk_widget_destroy(d);
  return ok;
}

void gtk_dbgwin_c::on_menu(GtkMenuItem* item, gpointer self) {
  auto* w = static_cast<gtk_dbgwin_c*>(self);
  if (w->pushing_) return;
  const int command = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "kv-command"));
  if (GTK_IS_CHECK_MENU_ITEM(item)) {
    // The model decides the check mark; undo the toolkit's own flip.
    w->pushing_ = true;
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item),
                                   !gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)));
    w->pushing_ = false;
  }
  w->handler_->menu_command(command);
}

void gtk_dbgwin_c::on_button(GtkButton* b, gpointer self) {
  static_cast<gtk_dbgwin_c*>(self)->handler_->button(
      GPOINTER_TO_INT(g_object_get_data(G_OBJECT(b), "kv-index")));
}

void gtk_dbgwin_c::on_activate(GtkEntry* e, gpointer self) {
  auto* w = static_cast<gtk_dbgwin_c*>(self);
  w->handler_->input_entered(gtk_entry_get_text(e));
}

gboolean gtk_dbgwin_c::on_key(GtkWidget*, GdkEventKey* e, gpointer self) {
  auto* w = static_cast<gtk_dbgwin_c*>(self);
  const bool ctrl = e->state & GDK_CONTROL_MASK, shift = e->state & GDK_SHIFT_MASK,
             alt = e->state & GDK_MOD1_MASK;
  int key = -1;
  const guint k = gdk_keyval_to_lower(e->keyval);
  if (k >= GDK_KEY_F1 && k <= GDK_KEY_F12)
    key = HOST_DBGKEY_F1 + int(k - GDK_KEY_F1);
  else if (k == GDK_KEY_Escape)
    key = HOST_DBGKEY_ESC;
  else if (k == GDK_KEY_Up)
    key = HOST_DBGKEY_UP;
  else if (k == GDK_KEY_Down)
    key = HOST_DBGKEY_DOWN;
  else if (k == GDK_KEY_Page_Up)
    key = HOST_DBGKEY_PAGE_UP;
  else if (k == GDK_KEY_Page_Down)
    key = HOST_DBGKEY_PAGE_DOWN;
  else if (k == GDK_KEY_Return || k == GDK_KEY_KP_Enter) {
    w->handler_->input_entered(gtk_entry_get_text(GTK_ENTRY(w->input_)));
    return TRUE;
  } else if ((ctrl || alt) && k < 128 && g_ascii_isalnum(char(k)))
    key = int(k);
  if (key >= 0 && w->handler_->key(key, alt, shift, ctrl)) return TRUE;
  // Typing anywhere goes to the input line.
  if (!gtk_widget_has_focus(w->input_) && e->keyval < 128 && !ctrl && !alt &&
      g_ascii_isprint(char(e->keyval))) {
    gtk_widget_grab_focus(w->input_);
    gtk_editable_set_position(GTK_EDITABLE(w->input_), -1);
  }
  return FALSE;
}

gboolean gtk_dbgwin_c::on_press(GtkWidget* tree, GdkEventButton* e, gpointer self) {
  auto* w = static_cast<gtk_dbgwin_c*>(self);
  if (e->button != 1) return FALSE;
  const int pane = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(tree), "kv-pane"));
  const bool clicks = g_object_get_data(G_OBJECT(tree), "kv-clicks") != nullptr;
  GtkTreePath* path = nullptr;
  GtkTreeViewColumn* col = nullptr;
  int row = -1, column = -1;
  if (clicks && gtk_tree_view_get_path_at_pos(GTK_TREE_VIEW(tree), int(e->x), int(e->y), &path, &col, nullptr,
                                              nullptr)) {
    row = gtk_tree_path_get_indices(path)[0];
    column = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(col), "kv-column"));
    gtk_tree_path_free(path);
  }
  if (e->type == GDK_2BUTTON_PRESS) {
    w->end_mouse();
    if (clicks)
      w->handler_->double_clicked(pane, row, column, e->state & GDK_SHIFT_MASK, e->state & GDK_MOD1_MASK);
  } else if (e->type == GDK_BUTTON_PRESS) {
    w->end_mouse();
    w->mouse_ = MOUSE_PRESSED;
    w->press_pane_ = pane;
    w->press_row_ = row;
    w->press_column_ = column;
    w->press_ctrl_ = e->state & GDK_CONTROL_MASK;
    w->press_clicks_ = clicks;
    w->press_x_ = e->x_root;
    w->press_y_ = e->y_root;
    w->press_time_ = e->time;
    w->press_window_ = e->window;
  }
  return FALSE;
}

void gtk_dbgwin_c::end_mouse() {
  if (mouse_ == MOUSE_MOVING && press_window_) gdk_window_set_cursor(press_window_, nullptr);
  mouse_ = MOUSE_UP;
  press_window_ = nullptr;
}

gboolean gtk_dbgwin_c::on_motion(GtkWidget*, GdkEventMotion* e, gpointer self) {
  auto* w = static_cast<gtk_dbgwin_c*>(self);
  if (w->mouse_ == MOUSE_UP) return FALSE;
  if (!(e->state & GDK_BUTTON1_MASK)) {
    w->end_mouse();
    return FALSE;
  }
  const int cw = w->char_width();
  if (w->mouse_ == MOUSE_PRESSED) {
    // The press becomes a move once the pointer left its place by half a character, or
    // when the button was held for half a second.
    if (std::fabs(e->x_root - w->press_x_) <= cw / 2 && std::fabs(e->y_root - w->press_y_) <= cw / 2 &&
        e->time - w->press_time_ <= 500)
      return FALSE;
    w->mouse_ = MOUSE_MOVING;
    GdkCursor* cross = gdk_cursor_new_for_display(gdk_window_get_display(w->press_window_), GDK_CROSSHAIR);
    gdk_window_set_cursor(w->press_window_, cross);
    g_object_unref(cross);
  }
  // Leaving the panes' width, short of four characters at either end, cancels the move.
  int ox, oy;
  root_origin(w->outer_, &ox, &oy);
  const double x = e->x_root - ox;
  if (x < 4 * cw || x > gtk_widget_get_allocated_width(w->outer_) - 4 * cw) w->end_mouse();
  return TRUE;
}

gboolean gtk_dbgwin_c::on_release(GtkWidget*, GdkEventButton* e, gpointer self) {
  auto* w = static_cast<gtk_dbgwin_c*>(self);
  if (e->button != 1) return FALSE;
  if (w->mouse_ == MOUSE_MOVING) {
    const int target = w->pane_at(e->x_root, e->y_root);
    int from = 0, to = 0;
    for (int k = 0; k < HOST_DBGWIN_PANES; k++) {
      if (w->order_[k] == w->press_pane_) from = k;
      if (w->order_[k] == target) to = k;
    }
    w->end_mouse();
    if (target >= 0 && target != w->press_pane_) w->move_pane(from, to);
  } else if (w->mouse_ == MOUSE_PRESSED) {
    const double near = w->char_width() / 2 + 1;
    const bool click = std::fabs(e->x_root - w->press_x_) < near && std::fabs(e->y_root - w->press_y_) < near;
    w->end_mouse();
    if (click && w->press_clicks_)
      w->handler_->clicked(w->press_pane_, w->press_row_, w->press_column_, w->press_ctrl_);
  }
  return FALSE;
}

// The separators are dragged here, by a gesture of the window that sees the pointer
// before the toolkit's panes do, so that every pane keeps its least width and a drag
// past it, or off the panes, changes nothing. Coordinates are the window's.
void gtk_dbgwin_c::on_separator_begin(GtkGestureDrag* g, double x, double y, gpointer self) {
  auto* w = static_cast<gtk_dbgwin_c*>(self);
  const GdkEvent* e = gtk_gesture_get_last_event(
      GTK_GESTURE(g), gtk_gesture_single_get_current_sequence(GTK_GESTURE_SINGLE(g)));
  GdkWindow* at = e ? e->any.window : nullptr;
  const int separator = at && at == gtk_paned_get_handle_window(GTK_PANED(w->outer_))   ? 0
                        : at && at == gtk_paned_get_handle_window(GTK_PANED(w->inner_)) ? 1
                                                                                        : -1;
  if (separator < 0) {
    gtk_gesture_set_state(GTK_GESTURE(g), GTK_EVENT_SEQUENCE_DENIED);
    return;
  }
  gtk_gesture_set_state(GTK_GESTURE(g), GTK_EVENT_SEQUENCE_CLAIMED);
  int by_pane[HOST_DBGWIN_PANES], widths[HOST_DBGWIN_PANES];
  w->pane_widths(by_pane);
  for (int k = 0; k < HOST_DBGWIN_PANES; k++) widths[k] = by_pane[w->order_[k]];
  w->separator_drag_ = host_dbgwin_separator_press(separator, widths, w->char_width());
  w->separator_dragging_ = true;
  w->separator_x_ = x;
  w->separator_y_ = y;
}

void gtk_dbgwin_c::on_separator_update(GtkGestureDrag*, double dx, double dy, gpointer self) {
  auto* w = static_cast<gtk_dbgwin_c*>(self);
  if (w->separator_dragging_) w->drag_separator_to(w->separator_x_ + dx, w->separator_y_ + dy, false);
}

void gtk_dbgwin_c::on_separator_end(GtkGestureDrag*, double dx, double dy, gpointer self) {
  auto* w = static_cast<gtk_dbgwin_c*>(self);
  if (w->separator_dragging_) w->drag_separator_to(w->separator_x_ + dx, w->separator_y_ + dy, true);
}

void gtk_dbgwin_c::drag_separator_to(double wx, double wy, bool released) {
  int x, y;
  gtk_widget_translate_coordinates(window_, outer_, int(wx), int(wy), &x, &y);
  if (separator_drag_.separator == 1) {
    int ix, iy;
    gtk_widget_translate_coordinates(window_, inner_, int(wx), int(wy), &ix, &iy);
    x = separator_drag_.widths[0] + ix;
  }
  int widths[HOST_DBGWIN_PANES], by_pane[HOST_DBGWIN_PANES];
  bool inside = host_dbgwin_separator_move(separator_drag_, x, widths);
  if (y < 0 || y >= gtk_widget_get_allocated_height(outer_)) {
    inside = false;  // off the panes: the widths as at the press
    for (int k = 0; k < HOST_DBGWIN_PANES; k++) widths[k] = separator_drag_.widths[k];
  }
  for (int k = 0; k < HOST_DBGWIN_PANES; k++) by_pane[order_[k]] = widths[k];
  set_pane_widths(by_pane);
  if (!inside || released) separator_dragging_ = false;
}

gboolean gtk_dbgwin_c::on_timer(gpointer self) {
  static_cast<gtk_dbgwin_c*>(self)->handler_->timer();
  return G_SOURCE_CONTINUE;
}

gboolean gtk_dbgwin_c::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  // The run ends through the debugger; the window goes with the process.
  static_cast<gtk_dbgwin_c*>(self)->handler_->close_requested();
  return TRUE;
}

bool gtk_dbgwin_c::start(std::string* why) {
  std::mutex m;
  std::condition_variable cv;
  int state = 0;  // 1 shown, -1 failed
  std::thread([&, this] {
    if (!gtk_init_check(nullptr, nullptr)) {
      std::lock_guard<std::mutex> hold(m);
      state = -1;
      cv.notify_all();
      return;
    }
    build();
    ui_thread = std::this_thread::get_id();
    ui_running = true;
    {
      std::lock_guard<std::mutex> hold(m);
      state = 1;
      cv.notify_all();
    }
    gtk_main();
  }).detach();
  std::unique_lock<std::mutex> hold(m);
  cv.wait(hold, [&] { return state != 0; });
  if (state < 0 && why) *why = "no display for GTK";
  return state > 0;
}

}  // namespace

bool host_dbgwin_run_on_window_thread(const std::function<void()>& fn) {
  if (!ui_running || std::this_thread::get_id() == ui_thread) return false;
  struct call_t {
    const std::function<void()>* fn;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  } call;
  call.fn = &fn;
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* c = static_cast<call_t*>(p);
        (*c->fn)();
        std::lock_guard<std::mutex> hold(c->m);
        c->done = true;
        c->cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      &call);
  std::unique_lock<std::mutex> hold(call.m);
  call.cv.wait(hold, [&] { return call.done; });
  return true;
}

host_dbgwin_separator_drag_t host_dbgwin_separator_press(int separator, const int* widths, int char_width) {
  host_dbgwin_separator_drag_t d;
  d.separator = separator;
  for (int k = 0; k < HOST_DBGWIN_PANES; k++) d.widths[k] = widths[k];
  const int least = 4 * char_width;
  if (separator == 0) {
    d.low = least;
    d.high = widths[0] + widths[1] - least;
  } else {
    d.low = widths[0] + least;
    d.high = widths[0] + widths[1] + widths[2] - least;
  }
  return d;
}

bool host_dbgwin_separator_move(const host_dbgwin_separator_drag_t& d, int x, int* widths) {
  for (int k = 0; k < HOST_DBGWIN_PANES; k++) widths[k] = d.widths[k];
  if (x < d.low || x > d.high) return false;
  if (d.separator == 0) {
    widths[0] = x;
    widths[1] = d.widths[0] + d.widths[1] - x;
  } else {
    widths[1] = x - d.widths[0];
    widths[2] = d.widths[1] + d.widths[2] - widths[1];
  }
  return true;
}

bool host_dbgwin_available(std::string* why) {
  const char* x = getenv("DISPLAY");
  const char* wl = getenv("WAYLAND_DISPLAY");
  if ((x && *x) || (wl && *wl)) return true;
  if (why) *why = "neither DISPLAY nor WAYLAND_DISPLAY is set";
  return false;
}

host_dbgwin_view_c* host_dbgwin_open(const host_dbgwin_setup_t& setup, host_dbgwin_handler_c* handler,
                                     std::string* why) {
  auto* w = new gtk_dbgwin_c(setup, handler);
  if (!w->start(why)) {
    // The toolkit's thread has ended; the view stays unused for the life of the process.
    return nullptr;
  }
  return w;
}
