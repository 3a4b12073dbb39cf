// The dialogs on GTK 3. The view is thin: it builds widgets from the form, copies what
// the user does into the form and asks the handler what happens next.
#include "host/host_dialogs.h"

#include "host/host_dbgwin.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <cstring>

namespace {

// A response no form uses: the handler closed the dialog from a control.
const int kClosedByControl = 0x7fff0000;

// The outcome of the first try, kept for the life of the process: `host_dialogs_available` moves
// it off 0 once, so a display that appears later is not noticed. `gtk_failure` is filled only
// together with -1.
int gtk_state = 0;  // 0: not tried, 1: ready, -1: no display
std::string gtk_failure;

// Handles whatever events are queued and returns without waiting for more. The dialogs call it
// after destroying their window: no main loop need be running once `gtk_dialog_run` has returned,
// and without this the closed window could stay on the screen.
void pump_events() {
  while (gtk_events_pending()) gtk_main_iteration();
}

// "L&oad" is written with GTK's mnemonic mark; a literal '_' doubles.
std::string mnemonic_text(const std::string& text) {
  // For example "A_b&c" becomes "A__b_c", which GTK shows as "A_bc" with c as the access key. It
  // suits only widgets that read mnemonics; plain labels and texts are given their strings
  // unconverted.
  std::string out;
  for (char c : text) {
    if (c == '&')
      out += '_';
    else if (c == '_')
      out += "__";
    else
      out += c;
  }
  return out;
}

// A grid and the place where its next item goes. Row -1 means that nothing has been placed yet, so
// the first item opens row 0 even when it asks for the same row.
struct container_t {
  GtkWidget* grid = nullptr;
  int row = -1;  // the row last filled
  int col = 0;   // the next free column of that row
};

// The state of one running dialog. It lives on the stack of `host_run_form`, and the signal
// handlers keep pointers to it, so it must outlast the widgets. The vectors run parallel to
// `form->items` and get their size once, in `build_form`: a handler may change items while the
// dialog is up, but must not add or remove any.
struct form_view_t {
  host_form_t* form = nullptr;
  host_form_handler_c* handler = nullptr;
  GtkWidget* dialog = nullptr;
  // The widget that holds the value; it stays null for a kind that builds none.
  std::vector<GtkWidget*> control;  // by item
  std::vector<GtkWidget*> label;    // the row label, when the item has one
  // Hiding or disabling an item acts on this widget, so the frame or scroller goes along with its
  // contents. For a notebook page it is the page itself.
  std::vector<GtkWidget*> outer;    // what was put into the parent (frame, scroller)
  std::vector<container_t> inner;   // the grid of a group
  // The item revision last shown; `sync_view` pushes a value again only when the item's own number
  // differs.
  std::vector<u32> revision;
  // True while the program rather than the user sets widgets. GTK emits the same signals for both,
  // and this flag stops them in `item_changed` and `item_activated` before the form's handler is
  // called.
  bool pushing = false;
};

// What a GTK callback gets as user data: the dialog and the index of the item its widget stands
// for.
struct signal_ref_t {
  form_view_t* view;
  int index;
};

// The widget owns the ref and deletes it when it is finalized. A second call for the same widget
// would replace the stored data and so free the first ref, which is why controls with two signals
// pass one ref to both.
signal_ref_t* ref_for(form_view_t* view, int index, GtkWidget* owner) {
  signal_ref_t* ref = new signal_ref_t{view, index};
  g_object_set_data_full(G_OBJECT(owner), "kv-form-ref", ref, [](gpointer p) { delete (signal_ref_t*)p; });
  return ref;
}

// Replaces all the rows of a combo box or a list; other kinds are ignored. It is used both for the
// first fill, before the signals are connected, and for later pushes.
void fill_rows(GtkWidget* w, const host_form_item_t& item) {
  if (item.kind == HOST_FORM_COMBO) {
    gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(w));
    for (const std::string& r : item.rows) gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(w), r.c_str());
    gtk_combo_box_set_active(GTK_COMBO_BOX(w), item.selected);
  } else if (item.kind == HOST_FORM_LIST) {
    GtkTreeView* tv = GTK_TREE_VIEW(w);
    GtkListStore* store = GTK_LIST_STORE(gtk_tree_view_get_model(tv));
    gtk_list_store_clear(store);
    for (const std::string& r : item.rows) {
      GtkTreeIter it;
      gtk_list_store_append(store, &it);
      // 0 is the store's single column, and -1 ends the argument list.
      gtk_list_store_set(store, &it, 0, r.c_str(), -1);
    }
    GtkTreeSelection* sel = gtk_tree_view_get_selection(tv);
    gtk_tree_selection_unselect_all(sel);
    // An index outside the rows, -1 included, leaves no row selected.
    if (item.selected >= 0 && item.selected < int(item.rows.size())) {
      GtkTreePath* path = gtk_tree_path_new_from_indices(item.selected, -1);
      gtk_tree_selection_select_path(sel, path);
      gtk_tree_path_free(path);
    }
  }
}

// Shows the value of an item the handler changed.
void push_value(form_view_t* v, int i) {
  // Groups, scrollers and unknown kinds have no value to show and fall to the default case. Row
  // labels and frame titles are not updated here: they keep the text they were built with.
  host_form_item_t& item = v->form->items[size_t(i)];
  GtkWidget* w = v->control[size_t(i)];
  if (!w) return;
  switch (item.kind) {
    case HOST_FORM_CHECK: gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w), item.checked); break;
    case HOST_FORM_ENTRY: gtk_entry_set_text(GTK_ENTRY(w), item.text.c_str()); break;
    case HOST_FORM_SPIN:
      gtk_spin_button_set_range(GTK_SPIN_BUTTON(w), double(item.min), double(item.max));
      gtk_spin_button_set_value(GTK_SPIN_BUTTON(w), double(item.value));
      break;
    case HOST_FORM_BUTTON: gtk_button_set_label(GTK_BUTTON(w), mnemonic_text(item.text).c_str()); break;
    case HOST_FORM_TEXT: gtk_label_set_text(GTK_LABEL(w), item.text.c_str()); break;
    case HOST_FORM_COMBO:
    case HOST_FORM_LIST: fill_rows(w, item); break;
    case HOST_FORM_TABS: gtk_notebook_set_current_page(GTK_NOTEBOOK(w), item.selected); break;
    default: break;
  }
}

// Shows every item's state as the form holds it.
void sync_view(form_view_t* v) {
  // Values are pushed by revision, so an entry the user is typing in is not rewritten, and its
  // caret not moved, unless the handler marked the item as changed. The enabled and visible flags
  // are applied on every call and need no new revision.
  v->pushing = true;
  for (size_t i = 0; i < v->form->items.size(); i++) {
    host_form_item_t& item = v->form->items[i];
    if (item.revision != v->revision[i]) {
      v->revision[i] = item.revision;
      push_value(v, int(i));
    }
    // The row label and the control are separate cells of the grid, so both must be switched for
    // the row to vanish as a whole.
    GtkWidget* parts[] = {v->outer[i], v->label[i]};
    for (GtkWidget* w : parts) {
      if (!w) continue;
      gtk_widget_set_sensitive(w, item.enabled);
      gtk_widget_set_visible(w, item.visible);
    }
  }
  v->pushing = false;
}

// The common end of the value signals. The callback has already written the new value into the
// form, so the handler sees it there; whatever the handler changes in other items is then shown.
// Without the `pushing` test, a widget set by `sync_view` would call the handler again from inside
// the sync.
void item_changed(form_view_t* v, int index) {
  if (v->pushing) return;
  v->handler->changed(*v->form, index);
  sync_view(v);
}

// For buttons and double-clicked rows. When the handler returns true, the response ends
// `gtk_dialog_run`, and `host_run_form` leaves its loop on this code without asking
// `handler.response`. Otherwise the dialog stays up and shows what the handler changed.
void item_activated(form_view_t* v, int index) {
  if (v->pushing) return;
  if (v->handler->activated(*v->form, index))
    gtk_dialog_response(GTK_DIALOG(v->dialog), kClosedByControl);
  else
    sync_view(v);
}

void on_toggled(GtkToggleButton* b, gpointer p) {
  signal_ref_t* r = (signal_ref_t*)p;
  r->view->form->items[size_t(r->index)].checked = gtk_toggle_button_get_active(b);
  item_changed(r->view, r->index);
}

// The index is -1 when no row is active.
void on_combo(GtkComboBox* c, gpointer p) {
  signal_ref_t* r = (signal_ref_t*)p;
  r->view->form->items[size_t(r->index)].selected = gtk_combo_box_get_active(c);
  item_changed(r->view, r->index);
}

void on_entry(GtkEditable* e, gpointer p) {
  signal_ref_t* r = (signal_ref_t*)p;
  r->view->form->items[size_t(r->index)].text = gtk_entry_get_text(GTK_ENTRY(e));
  item_changed(r->view, r->index);
}

// Runs before GTK's own handler puts the text in, so stopping the emission drops the whole
// insertion: pasting "12x" where only digits are accepted inserts nothing, not "12".
void on_insert_text(GtkEditable* e, gchar* text, gint length, gint* position, gpointer p) {
  signal_ref_t* r = (signal_ref_t*)p;
  const std::string& accept = r->view->form->items[size_t(r->index)].accept;
  // GTK passes a negative length for a text that ends in a null. The length counts bytes, so a
  // character of several bytes in UTF-8 is tested byte by byte.
  size_t n = length < 0 ? strlen(text) : size_t(length);
  for (size_t i = 0; i < n; i++) {
    if (!host_form_accepts(accept, text[i])) {
      gtk_widget_error_bell(GTK_WIDGET(e));
      g_signal_stop_emission_by_name(e, "insert-text");
      return;
    }
  }
}

// The spin button works in doubles, which hold whole numbers exactly up to 2^53.
void on_spin(GtkSpinButton* s, gpointer p) {
  signal_ref_t* r = (signal_ref_t*)p;
  r->view->form->items[size_t(r->index)].value = s64(gtk_spin_button_get_value(s));
  item_changed(r->view, r->index);
}

void on_clicked(GtkButton*, gpointer p) {
  signal_ref_t* r = (signal_ref_t*)p;
  item_activated(r->view, r->index);
}

// Stores -1 when the selection became empty. The list is flat, so the first index of the path is
// the row number.
void on_list_selection(GtkTreeSelection* sel, gpointer p) {
  signal_ref_t* r = (signal_ref_t*)p;
  GtkTreeModel* model = nullptr;
  GtkTreeIter it;
  int row = -1;
  if (gtk_tree_selection_get_selected(sel, &model, &it)) {
    GtkTreePath* path = gtk_tree_model_get_path(model, &it);
    row = gtk_tree_path_get_indices(path)[0];
    gtk_tree_path_free(path);
  }
  r->view->form->items[size_t(r->index)].selected = row;
  item_changed(r->view, r->index);
}

// A double click or Enter on a row. The row is stored here as well, so the handler finds it in the
// form without depending on an earlier selection signal.
void on_row_activated(GtkTreeView*, GtkTreePath* path, GtkTreeViewColumn*, gpointer p) {
  signal_ref_t* r = (signal_ref_t*)p;
  r->view->form->items[size_t(r->index)].selected = gtk_tree_path_get_indices(path)[0];
  item_activated(r->view, r->index);
}

// The page comes from the argument because GTK emits this signal before it switches: asking the
// notebook for its current page here would still give the old one.
void on_page(GtkNotebook*, GtkWidget*, guint page, gpointer p) {
  signal_ref_t* r = (signal_ref_t*)p;
  r->view->form->items[size_t(r->index)].selected = int(page);
  item_changed(r->view, r->index);
}

GtkWidget* new_grid() {
  GtkWidget* g = gtk_grid_new();
  gtk_grid_set_row_spacing(GTK_GRID(g), 4);
  gtk_grid_set_column_spacing(GTK_GRID(g), 8);
  gtk_container_set_border_width(GTK_CONTAINER(g), 6);
  return g;
}

// Puts `w` into the container: a new row, or after the previous item with `same_row`.
void place(container_t& c, GtkWidget* label, GtkWidget* w, bool same_row) {
  // A label takes a column of its own. A labelled item on a new row fills columns 0 and 1, and an
  // unlabelled one with `same_row` then goes to column 2. An unlabelled item on a new row starts
  // at column 0, under the labels.
  if (!same_row || c.row < 0) {
    c.row++;
    c.col = 0;
  }
  if (label) {
    gtk_widget_set_halign(label, GTK_ALIGN_START);
    gtk_grid_attach(GTK_GRID(c.grid), label, c.col++, c.row, 1, 1);
  }
  gtk_grid_attach(GTK_GRID(c.grid), w, c.col++, c.row, 1, 1);
}

// Creates the widget for a kind that holds a value or can be pressed, and returns null for any
// other. Initial values are set before the signals are connected, so they do not come back as
// changes.
GtkWidget* build_control(form_view_t* v, int i) {
  host_form_item_t& item = v->form->items[size_t(i)];
  GtkWidget* w = nullptr;
  switch (item.kind) {
    case HOST_FORM_TEXT:
      w = gtk_label_new(item.text.c_str());
      gtk_label_set_line_wrap(GTK_LABEL(w), TRUE);
      gtk_widget_set_halign(w, GTK_ALIGN_START);
      break;
    case HOST_FORM_CHECK:
      w = gtk_check_button_new_with_mnemonic(mnemonic_text(item.text).c_str());
      gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w), item.checked);
      g_signal_connect(w, "toggled", G_CALLBACK(on_toggled), ref_for(v, i, w));
      break;
    case HOST_FORM_COMBO:
      w = gtk_combo_box_text_new();
      fill_rows(w, item);
      g_signal_connect(w, "changed", G_CALLBACK(on_combo), ref_for(v, i, w));
      break;
    case HOST_FORM_ENTRY: {
      w = gtk_entry_new();
      gtk_entry_set_text(GTK_ENTRY(w), item.text.c_str());
      if (item.max_length > 0) gtk_entry_set_max_length(GTK_ENTRY(w), item.max_length);
      gtk_editable_set_editable(GTK_EDITABLE(w), !item.read_only);
      // Enter in the entry presses the dialog's default button, which `host_run_form` takes from
      // `form.default_response`.
      gtk_entry_set_activates_default(GTK_ENTRY(w), TRUE);
      gtk_entry_set_width_chars(GTK_ENTRY(w), 24);
      // One ref serves both signals: the first may refuse an insertion, the second stores the
      // resulting text in the form.
      signal_ref_t* r = ref_for(v, i, w);
      g_signal_connect(w, "insert-text", G_CALLBACK(on_insert_text), r);
      g_signal_connect(w, "changed", G_CALLBACK(on_entry), r);
      break;
    }
    case HOST_FORM_SPIN:
      w = gtk_spin_button_new_with_range(double(item.min), double(item.max), 1);
      gtk_spin_button_set_value(GTK_SPIN_BUTTON(w), double(item.value));
      gtk_spin_button_set_numeric(GTK_SPIN_BUTTON(w), TRUE);
      gtk_entry_set_activates_default(GTK_ENTRY(w), TRUE);
      g_signal_connect(w, "value-changed", G_CALLBACK(on_spin), ref_for(v, i, w));
      break;
    case HOST_FORM_BUTTON:
      w = gtk_button_new_with_mnemonic(mnemonic_text(item.text).c_str());
      g_signal_connect(w, "clicked", G_CALLBACK(on_clicked), ref_for(v, i, w));
      break;
    case HOST_FORM_LIST: {
      GtkListStore* store = gtk_list_store_new(1, G_TYPE_STRING);
      w = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
      // The tree view holds its own reference, so after this the store lives exactly as long as
      // the view needs it.
      g_object_unref(store);
      gtk_tree_view_set_headers_visible(GTK_TREE_VIEW(w), FALSE);
      gtk_tree_view_append_column(
          GTK_TREE_VIEW(w),
          gtk_tree_view_column_new_with_attributes("", gtk_cell_renderer_text_new(), "text", 0, nullptr));
      fill_rows(w, item);
      // The ref hangs on the tree view although the first signal comes from its selection object,
      // which belongs to the view.
      signal_ref_t* r = ref_for(v, i, w);
      g_signal_connect(gtk_tree_view_get_selection(GTK_TREE_VIEW(w)), "changed",
                       G_CALLBACK(on_list_selection), r);
      g_signal_connect(w, "row-activated", G_CALLBACK(on_row_activated), r);
      break;
    }
    default: break;
  }
  if (w && !item.tooltip.empty()) gtk_widget_set_tooltip_text(w, item.tooltip.c_str());
  return w;
}

// Builds all items in one pass, so a parent must stand before its children in `form->items`: a
// child needs its parent's grid or notebook at once. The indices in the vectors are those of the
// items, and `inner` is not resized afterwards, so the reference `c` stays valid.
void build_form(form_view_t* v, GtkWidget* content) {
  size_t n = v->form->items.size();
  v->control.assign(n, nullptr);
  v->label.assign(n, nullptr);
  v->outer.assign(n, nullptr);
  v->inner.assign(n, container_t());
  v->revision.assign(n, 0);
  container_t root;
  root.grid = new_grid();
  gtk_box_pack_start(GTK_BOX(content), root.grid, TRUE, TRUE, 0);
  for (size_t i = 0; i < n; i++) {
    host_form_item_t& item = v->form->items[i];
    // The widget is built from the current values, so the first `sync_view` has nothing to push
    // for this item.
    v->revision[i] = item.revision;
    int p = item.parent;
    // A notebook has no grid of its own. Its direct children must therefore be groups, scrollers
    // or notebooks, which become pages; ordinary controls belong inside one of those.
    bool page = p >= 0 && v->form->items[size_t(p)].kind == HOST_FORM_TABS;
    container_t& c = p >= 0 ? v->inner[size_t(p)] : root;
    GtkWidget* placed = nullptr;
    if (item.kind == HOST_FORM_GROUP || item.kind == HOST_FORM_SCROLL) {
      v->inner[i].grid = new_grid();
      GtkWidget* body = v->inner[i].grid;
      if (item.kind == HOST_FORM_SCROLL) {
        GtkWidget* sw = gtk_scrolled_window_new(nullptr, nullptr);
        // The contents never scroll sideways, so the scroller becomes as wide as they need; the
        // vertical bar appears only when they are taller than the window gives.
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(sw), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
        gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(sw), 420);
        gtk_container_add(GTK_CONTAINER(sw), body);
        body = sw;
      }
      v->control[i] = body;
      // On a page the item's label becomes the tab's title, so no frame is drawn and the grid
      // placement below is skipped.
      if (page) {
        gtk_notebook_append_page(GTK_NOTEBOOK(v->control[size_t(p)]), body,
                                 gtk_label_new(item.label.c_str()));
        v->outer[i] = body;
        continue;
      }
      placed = gtk_frame_new(item.label.empty() ? nullptr : item.label.c_str());
      gtk_container_add(GTK_CONTAINER(placed), body);
    } else if (item.kind == HOST_FORM_TABS) {
      placed = gtk_notebook_new();
      v->control[i] = placed;
      g_signal_connect(placed, "switch-page", G_CALLBACK(on_page), ref_for(v, int(i), placed));
      if (page) {
        // A page that is itself a notebook (an ATA channel of the disk pages, with its
        // drives as pages of its own).
        gtk_container_set_border_width(GTK_CONTAINER(placed), 6);
        gtk_notebook_append_page(GTK_NOTEBOOK(v->control[size_t(p)]), placed,
                                 gtk_label_new(item.label.c_str()));
        v->outer[i] = placed;
        continue;
      }
    } else {
      placed = build_control(v, int(i));
      v->control[i] = placed;
      // A button shows its own text, so it gets no row label even when the item has one.
      bool row_label = !item.label.empty() && item.kind != HOST_FORM_BUTTON;
      if (row_label) v->label[i] = gtk_label_new(item.label.c_str());
    }
    if (!placed) continue;
    if (item.kind == HOST_FORM_LIST) {
      // As tall as its rows, up to a height that scrolls: a list cut through a row
      // reads as a dialog cut off.
      GtkWidget* sw = gtk_scrolled_window_new(nullptr, nullptr);
      int row_height = 0;
      gtk_cell_renderer_get_preferred_height(gtk_cell_renderer_text_new(), placed, nullptr, &row_height);
      // Between 4 and 18 rows: 2 rows still get the height of 4, and 30 rows get 18 and scroll.
      // With a row height of 18 pixels that is 4 * 22 = 88 up to 18 * 22 = 396 pixels; 20 stands
      // in when no height could be measured.
      int rows = int(item.rows.size()) < 4 ? 4 : int(item.rows.size()) > 18 ? 18 : int(item.rows.size());
      // The tree view sets its rows a separator apart.
      gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(sw),
                                                 rows * ((row_height > 0 ? row_height : 20) + 4));
      gtk_scrolled_window_set_min_content_width(GTK_SCROLLED_WINDOW(sw), 240);
      // From here the scroller is what gets placed, hidden and disabled, while `control` keeps the
      // tree view, which `push_value` and the focus need.
      gtk_container_add(GTK_CONTAINER(sw), placed);
      placed = sw;
    }
    // Keeps a low control at the top of its row instead of stretching it to the height of a taller
    // neighbour.
    gtk_widget_set_valign(placed, GTK_ALIGN_START);
    v->outer[i] = placed;
    place(c, v->label[i], placed, item.same_row);
  }
}

}  // namespace

// Must succeed before any dialog is built, since it also initializes GTK. `gtk_init_check` reports
// a failure where `gtk_init` would end the program. `why` may be null and is written only on
// failure.
bool host_dialogs_available(std::string* why) {
  if (gtk_state == 0) {
    const char* x11 = getenv("DISPLAY");
    const char* wayland = getenv("WAYLAND_DISPLAY");
    if ((!x11 || !*x11) && (!wayland || !*wayland)) {
      gtk_failure = "there is no desktop display (neither DISPLAY nor WAYLAND_DISPLAY is set)";
      gtk_state = -1;
    } else if (!gtk_init_check(nullptr, nullptr)) {
      gtk_failure = "the desktop display could not be opened";
      gtk_state = -1;
    } else {
      gtk_state = 1;
    }
  }
  if (gtk_state < 0 && why) *why = gtk_failure;
  return gtk_state > 0;
}

int host_run_form(host_form_t& form, host_form_handler_c& handler) {
  int result = -1;
  // With a debugger window open, another thread hands the whole call to the window's thread and
  // waits. There the function calls itself, this test is false, and the dialog is run. The
  // captured references stay valid because the caller is blocked meanwhile.
  if (host_dbgwin_run_on_window_thread([&] { result = host_run_form(form, handler); })) return result;
  // -1 tells that no dialog was shown; otherwise the result is what `form.result` holds at the
  // end.
  if (!host_dialogs_available(nullptr)) return -1;
  form_view_t view;
  view.form = &form;
  view.handler = &handler;
  view.dialog = gtk_dialog_new();
  // A margin all round, the buttons' row included, so no edge of the form touches the
  // window's.
  gtk_container_set_border_width(GTK_CONTAINER(view.dialog), 8);
  gtk_window_set_title(GTK_WINDOW(view.dialog), form.title.c_str());
  gtk_window_set_modal(GTK_WINDOW(view.dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(view.dialog), GTK_WIN_POS_CENTER);
  for (const host_form_button_t& b : form.buttons)
    gtk_dialog_add_button(GTK_DIALOG(view.dialog), mnemonic_text(b.text).c_str(), b.response);
  if (!form.buttons.empty()) gtk_dialog_set_default_response(GTK_DIALOG(view.dialog), form.default_response);
  // Building fills and selects controls: none of that is the user's doing.
  view.pushing = true;
  build_form(&view, gtk_dialog_get_content_area(GTK_DIALOG(view.dialog)));
  gtk_widget_show_all(view.dialog);
  // Must follow `gtk_widget_show_all`, which would make the hidden items visible again. It also
  // clears `pushing`, so from here on the user's actions reach the handler.
  sync_view(&view);
  // `form.focus` is an item index; a negative one leaves the focus to GTK.
  if (form.focus >= 0 && size_t(form.focus) < view.control.size() && view.control[size_t(form.focus)])
    gtk_widget_grab_focus(view.control[size_t(form.focus)]);
  for (;;) {
    // Returns at each response and leaves the dialog in place, so the loop can go on with the same
    // window when the handler refuses to close it, for instance over a value it does not accept.
    int r = gtk_dialog_run(GTK_DIALOG(view.dialog));
    if (r == kClosedByControl) break;
    // GTK's own responses are negative, such as the one for closing the window, and all reach the
    // handler as `HOST_FORM_CLOSED`. A form's button needs a response of 0 or more to arrive as
    // itself.
    int code = r < 0 ? int(HOST_FORM_CLOSED) : r;
    if (handler.response(form, code)) break;
    sync_view(&view);
  }
  // Done while `view` still exists, because the signal refs point to it.
  gtk_widget_destroy(view.dialog);
  pump_events();
  return form.result;
}

// Gives 1 only for Yes. No, OK, a closed box and a missing display all give 0, so a caller should
// phrase its question so that 0 is the harmless answer.
int host_message_box(const char* title, const char* text, int kind, bool default_yes) {
  int result = 0;
  if (host_dbgwin_run_on_window_thread([&] { result = host_message_box(title, text, kind, default_yes); }))
    return result;
  if (!host_dialogs_available(nullptr)) return 0;
  GtkMessageType type = kind == HOST_MSG_ERROR      ? GTK_MESSAGE_ERROR
                        : kind == HOST_MSG_WARNING  ? GTK_MESSAGE_WARNING
                        : kind == HOST_MSG_QUESTION ? GTK_MESSAGE_QUESTION
                                                    : GTK_MESSAGE_INFO;
  GtkButtonsType buttons = kind == HOST_MSG_QUESTION ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK;
  // The text goes through "%s" because GTK expects a printf format here: a message with "50%" in
  // it would otherwise be read as one.
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, buttons, "%s", text);
  gtk_window_set_title(GTK_WINDOW(d), title);
  // The box has no parent window to stay in front of, so it is kept above the others instead.
  gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
  if (kind == HOST_MSG_QUESTION)
    gtk_dialog_set_default_response(GTK_DIALOG(d), default_yes ? GTK_RESPONSE_YES : GTK_RESPONSE_NO);
  int r = gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
  pump_events();
  return r == GTK_RESPONSE_YES ? 1 : 0;
}

// Returns 1 with the chosen path in `name`, or -1 when the user cancelled or no display is
// available; `name` is then unchanged. On entry `name` says where to start.
int host_choose_file(int mode, const char* title, const std::string& folder, std::string& name,
                     const std::vector<host_file_filter_t>& filters) {
  int answer = -1;
  if (host_dbgwin_run_on_window_thread(
          [&] { answer = host_choose_file(mode, title, folder, name, filters); }))
    return answer;
  if (!host_dialogs_available(nullptr)) return -1;
  const bool folder_mode = mode == HOST_CHOOSE_FOLDER || mode == HOST_CHOOSE_NEW_FOLDER;
  // A folder to save into takes a typed name, existing or new, as the save form does.
  GtkFileChooserAction action = mode == HOST_CHOOSE_SAVE         ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : mode == HOST_CHOOSE_FOLDER     ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                : mode == HOST_CHOOSE_NEW_FOLDER ? GTK_FILE_CHOOSER_ACTION_CREATE_FOLDER
                                                                 : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkWidget* d = gtk_file_chooser_dialog_new(title, nullptr, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                             mode == HOST_CHOOSE_OPEN || mode == HOST_CHOOSE_FOLDER ? "_Open"
                                                                                                    : "_Save",
                                             GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
  gtk_file_chooser_set_local_only(fc, TRUE);
  // The dialog itself asks before an existing file is taken, and returns the accept response only
  // once the user agreed.
  if (mode == HOST_CHOOSE_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  for (const host_file_filter_t& f : filters) {
    // The chooser takes ownership of the filter, so it is not released here.
    GtkFileFilter* ff = gtk_file_filter_new();
    gtk_file_filter_set_name(ff, f.name.c_str());
    gtk_file_filter_add_pattern(ff, f.pattern.c_str());
    gtk_file_chooser_add_filter(fc, ff);
  }
  // Start where the name points; a bare name starts in the given folder.
  size_t slash = name.rfind('/');
  // "/a/b/c.img" starts in "/a/b/" with the base "c.img", whatever `folder` says; a bare "c.img"
  // starts in `folder`.
  std::string start_folder = slash != std::string::npos ? name.substr(0, slash + 1) : folder;
  std::string base = slash != std::string::npos ? name.substr(slash + 1) : name;
  // For a folder the whole name is the place to start, not its parent, and there is no file name
  // to preset.
  if (folder_mode) {
    if (!name.empty()) start_folder = name;
    base.clear();
  }
  // Without a place to start, GTK shows its "Recent" list, where no name can be typed
  // and nothing made: the current folder is where relative names lead anyway.
  if (start_folder.empty()) {
    gchar* here = g_get_current_dir();
    start_folder = here;
    g_free(here);
  }
  gtk_file_chooser_set_current_folder(fc, start_folder.c_str());
  if (!base.empty()) {
    // Saving fills in the name field, which works for a file that does not exist yet; opening
    // instead selects a file that is there.
    if (mode == HOST_CHOOSE_SAVE) {
      gtk_file_chooser_set_current_name(fc, base.c_str());
    } else {
      std::string full = (start_folder.empty() ? std::string() : start_folder) + base;
      gtk_file_chooser_set_filename(fc, full.c_str());
    }
  }
  int result = -1;
  if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
    // Null when the choice has no local path; that counts as cancelled. The string belongs to the
    // caller, so it is copied and freed.
    if (gchar* chosen = gtk_file_chooser_get_filename(fc)) {
      name = chosen;
      g_free(chosen);
      result = 1;
    }
  }
  gtk_widget_destroy(d);
  pump_events();
  return result;
}
