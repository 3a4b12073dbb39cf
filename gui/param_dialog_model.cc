// The parameter dialog's behaviour: layout, dependents, read-back and the file chooser.
#include "gui/param_dialog_model.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/cmdline.h"
#include "framework/config_checks.h"
#include "framework/console_prompts.h"
#include "framework/param.h"
#include "framework/siminterface.h"

// Turns a parameter list into a form, keeps that form consistent while the user edits it, and
// writes it back to the parameters on OK. open() walks the list with build() and add_control(),
// giving each parameter an index; slots_ leads from an index to the parameter and its form items,
// item_index_ from an item back to the index. changed() and activated() mark the slot and pass the
// new state on to dependents. response() lets refuse_number_field() check the edited number fields
// before it calls read_back(). open() must come first, as it fills these tables.
kv_dialog_ui_t kv_dialog_ui = {host_run_form, host_message_box, host_choose_file};

const char kv_hex_field_chars[] = "0123456789ABCDEFabcdefx";

namespace {

const char kDecimalChars[] = "0123456789";

// Before the simulation every parameter is offered; while it runs only those that may
// change then.
bool param_shown(const kv_parameter_c* p) {
  // read_back asks this again on OK, so a parameter must pass both when it is laid out and when it
  // is stored.
  return !kv_siminterface->init_finished() || (p->get_enabled() && p->get_runtime_changeable());
}

std::string label_text(const kv_parameter_c* p, const kv_list_c* list) {
  const char* label = p->get_label();
  std::string text = (label && *label) ? label : p->get_name();
  const char* group = p->get_group_label();
  if ((list->get_options() & KV_LIST_GROUP_PREFIX) && group && *group) text = std::string(group) + " " + text;
  return text;
}

// Keeps the low 32 bits and reads them as signed: 0x80000000 becomes -2147483648.
s64 low32(s64 v) { return s64(s32(u32(u64(v)))); }

// The value a number field's text gives: hexadecimal fields read "0x1f" or "1f", decimal
// ones their digits; a text that does not read gives 0.
u32 read_number_text(const std::string& text, bool hex) {
  // The %x conversion itself takes an optional 0x, so "0x1f" and "1f" both give 31.
  if (hex) {
    unsigned v = 0;
    return sscanf(text.c_str(), "%x", &v) == 1 ? u32(v) : 0;
  }
  return u32(strtoul(text.c_str(), nullptr, 10));
}

struct filter_row_t {
  const char* ext;
  const char* name;
};
const filter_row_t file_filters[] = {
    {"kvrc", "Kelvo config files (*.kvrc)"}, {"img", "Disk image files (*.img)"},
    {"iso", "CD-ROM image files (*.iso)"},   {"log", "Log files (*.log)"},
    {"map", "Keymap files (*.map)"},         {"txt", "Text files (*.txt)"},
    {"bmp", "Windows bitmap files (*.bmp)"},
};

// A known extension puts its own row first; an unknown or null one leaves just the "All files"
// row. "img" gives two filters, "*.img" and "*".
std::vector<host_file_filter_t> filters_for(const char* ext) {
  std::vector<host_file_filter_t> out;
  if (ext) {
    for (const filter_row_t& f : file_filters)
      if (!strcmp(f.ext, ext)) out.push_back({f.name, std::string("*.") + ext});
  }
  out.push_back({"All files (*.*)", "*"});
  return out;
}

}  // namespace

// form.items and item_index_ grow together here, so that both have the same length and an item
// number is valid in either.
int param_dialog_c::add_item(const host_form_item_t& item, int n) {
  form.items.push_back(item);
  item_index_.push_back(n);
  return int(form.items.size()) - 1;
}

bool param_dialog_c::open(const char* path) {
  kv_parameter_c* p = kv_siminterface->lookup_param(path, nullptr);
  if (!p || p->get_type() != KVT_LIST) return false;
  list_ = static_cast<kv_list_c*>(p);
  // Everything from an earlier open() is dropped, since item numbers and indices start over.
  form = host_form_t();
  ranges_.clear();
  slots_.assign(1, slot_t());
  slots_[0].param = list_;
  item_index_.clear();
  next_id_ = 1;
  const char* title = list_->get_title();
  form.title = (title && *title) ? title : list_->get_name();
  form.buttons = {{"OK", KV_DLG_OK}, {"Cancel", KV_DLG_CANCEL}};
  form.default_response = KV_DLG_OK;
  build(list_, 0, -1, false, false);
  // The focus starts in the first control that can be changed.
  for (size_t i = 0; i < form.items.size() && form.focus < 0; i++) {
    const host_form_item_t& item = form.items[i];
    bool control = item.kind == HOST_FORM_CHECK || item.kind == HOST_FORM_COMBO ||
                   item.kind == HOST_FORM_ENTRY || item.kind == HOST_FORM_SPIN;
    if (control && item.enabled && item.visible) form.focus = int(i);
  }
  return true;
}

// Reserves one block of indices for the direct children before going into any of them, so child i
// is first + i whatever is nested below. A top list of 3 children takes 1 to 3 and leaves next_id_
// at 4; if its second child is a list of 2, that one gets 4 and 5.
void param_dialog_c::build(kv_list_c* list, int own, int parent_item, bool hidden, bool as_page) {
  int first = next_id_;
  int size = list->get_size();
  next_id_ += size;
  ranges_.push_back({list, own, first});
  // The resize may move the slots, so a reference into slots_ must not be held across a nested
  // build(); the code below indexes anew after it.
  if (int(slots_.size()) < next_id_) slots_.resize(size_t(next_id_));
  u32 options = list->get_options();
  bool tabs = (options & KV_LIST_TABS) != 0;
  // The scroll option counts from 17 children on; with 16 or fewer the list is laid out as if it
  // were not set.
  bool scroll = (options & KV_LIST_SCROLL) && size > 16;

  // The list's own frame: the dialog itself for a plain top list.
  int container = parent_item;
  if (own != 0 || tabs || scroll || as_page) {
    host_form_item_t box;
    box.kind = tabs ? HOST_FORM_TABS : scroll ? HOST_FORM_SCROLL : HOST_FORM_GROUP;
    box.parent = parent_item;
    box.visible = !hidden;
    const char* title = list->get_title();
    if (as_page || (options & KV_LIST_BOX_TITLE) || scroll)
      box.label = (title && *title) ? title : list->get_name();
    if (tabs) box.selected = 0;
    container = add_item(box, own);
    // For a list the value item is its frame; a plain top list has none and keeps -1.
    slots_[size_t(own)].value = container;
  }
  for (int i = 0; i < size; i++) {
    int n = first + i;
    kv_parameter_c* child = list->child_at(i);
    slots_[size_t(n)].param = child;
    // A child left out keeps its index and a slot with value -1, so the numbering of its
    // neighbours still fits child_at().
    if (!child || !param_shown(child)) continue;
    if (child->get_type() == KVT_LIST) {
      // A notebook's pages are its child lists; the notebook itself shows one at a time.
      build(static_cast<kv_list_c*>(child), n, container, hidden, tabs);
      continue;
    }
    // A notebook holds just pages, so a plain parameter of a tabbed list is placed beside the
    // notebook, in whatever encloses it.
    add_control(list, child, n, tabs ? parent_item : container, hidden);
  }
}

void param_dialog_c::add_control(kv_list_c* list, kv_parameter_c* p, int n, int container, bool hidden) {
  host_form_item_t item;
  item.parent = container;
  item.visible = !hidden;
  item.enabled = p->get_enabled() != 0;
  item.label = label_text(p, list);
  const char* description = p->get_description();
  if (description) item.tooltip = description;
  slot_t& slot = slots_[size_t(n)];
  switch (p->get_type()) {
    case KVT_BOOL:
      item.kind = HOST_FORM_CHECK;
      item.checked = static_cast<kv_number_param_c*>(p)->get_value() != 0;
      break;
    case KVT_ENUM: {
      auto* e = static_cast<kv_enum_param_c*>(p);
      item.kind = HOST_FORM_COMBO;
      for (int c = 0; c < e->choice_count(); c++)
        item.rows.push_back(e->choice_text(c) ? e->choice_text(c) : "");
      // Row 0 stands for the minimum: with a minimum of 2, the value 5 selects row 3. read_back
      // adds the minimum again.
      item.selected = int(e->get_value64() - e->get_min());
      break;
    }
    case KVT_NUMBER: {
      auto* num = static_cast<kv_number_param_c*>(p);
      char text[32];
      if (num->get_base() == 16) {
        item.kind = HOST_FORM_ENTRY;
        // The set of accepted characters is also the mark of a hexadecimal field:
        // update_dependents, read_back and refuse_number_field compare accept with it to choose
        // the base.
        item.accept = kv_hex_field_chars;
        snprintf(text, sizeof(text), "0x%x", unsigned(num->get_value()));
        item.text = text;
      } else if (num->get_options() & KV_NUM_SPIN) {
        item.kind = HOST_FORM_SPIN;
        item.min = low32(num->get_min());
        item.max = low32(num->get_max());
        item.value = num->get_value();
      } else {
        item.kind = HOST_FORM_ENTRY;
        item.accept = kDecimalChars;
        snprintf(text, sizeof(text), "%d", num->get_value());
        item.text = text;
      }
      break;
    }
    case KVT_STRING: {
      auto* s = static_cast<kv_string_param_c*>(p);
      char text[512];
      s->format_value(text, sizeof(text), 0);
      item.kind = HOST_FORM_ENTRY;
      item.text = text;
      break;
    }
    default:
      // Nothing to edit: the label alone says the parameter exists.
      item.kind = HOST_FORM_TEXT;
      item.text = item.label;
      item.label.clear();
      break;
  }
  slot.value = add_item(item, n);
  if (p->get_type() == KVT_STRING && (p->get_options() & KV_STR_FILE_NAME)) {
    host_form_item_t browse;
    browse.kind = HOST_FORM_BUTTON;
    browse.text = "Browse...";
    browse.parent = container;
    browse.same_row = true;
    browse.visible = item.visible;
    browse.enabled = item.enabled;
    // The button shares the entry's index; slot.browse and slot.value tell the two apart in
    // changed() and activated().
    slot.browse = add_item(browse, n);
  }
}

int param_dialog_c::first_of(const kv_list_c* list) const {
  for (const range_t& r : ranges_)
    if (r.list == list) return r.first;
  return -1;
}

// Finds the parameter through its parent's block, -1 when the parent list was not laid out. A
// child that was left out still gets its index, and value_item() then answers -1.
int param_dialog_c::index_of(const kv_parameter_c* param) const {
  if (param == list_) return 0;
  if (!param || !param->get_parent()) return -1;
  int first = first_of(param->get_parent());
  if (first < 0) return -1;
  kv_list_c* parent = param->get_parent();
  for (int i = 0; i < parent->get_size(); i++)
    if (parent->child_at(i) == param) return first + i;
  return -1;
}

int param_dialog_c::value_item(int index) const {
  return index >= 0 && index < int(slots_.size()) ? slots_[size_t(index)].value : -1;
}

int param_dialog_c::browse_item(int index) const {
  return index >= 0 && index < int(slots_.size()) ? slots_[size_t(index)].browse : -1;
}

int param_dialog_c::item_for(const char* path) const {
  return value_item(index_of(kv_siminterface->lookup_param(path, list_)));
}

void param_dialog_c::enable_controls(kv_parameter_c* p, bool enable) {
  if (p->get_type() == KVT_LIST) return;
  int n = index_of(p);
  if (n < 0) return;
  for (int item : {slots_[size_t(n)].value, slots_[size_t(n)].browse})
    if (item >= 0) form.items[size_t(item)].enabled = enable;
}

// The dependents follow the value the control shows now, not the parameter's: nothing
// is stored before "OK".
void param_dialog_c::update_dependents(kv_parameter_c* p, bool enable) {
  kv_list_c* deps = p->get_dependents();
  if (!deps) return;
  int item = value_item(index_of(p));
  if (item < 0) return;
  const host_form_item_t& control = form.items[size_t(item)];
  bool on = false;
  u64 mask = 0;
  bool by_mask = false;
  switch (p->get_type()) {
    case KVT_ENUM: {
      auto* e = static_cast<kv_enum_param_c*>(p);
      // One bit for each dependent in list order: a mask of 5 enables dependents 0 and 2 and
      // disables the one between.
      mask = e->choice_dependents_mask(e->get_min() + control.selected);
      by_mask = true;
      break;
    }
    case KVT_BOOL: on = control.checked; break;
    case KVT_NUMBER:
      on = control.kind == HOST_FORM_SPIN
               ? control.value != 0
               : read_number_text(control.text, control.accept == kv_hex_field_chars) != 0;
      break;
    case KVT_STRING: on = !control.text.empty() && control.text != "none"; break;
    default: return;
  }
  int bit = 0;
  // The bit moves on for skipped entries as well, since the mask counts positions in the list.
  // From position 64 on the mask has no bit and the dependent is off.
  for (int i = 0; i < deps->get_size(); i++, bit++) {
    kv_parameter_c* d = deps->child_at(i);
    if (!d || d == p) continue;
    bool state = by_mask ? (bit < 64 && ((mask >> bit) & 1)) && enable : on && enable;
    int d_item = value_item(index_of(d));
    bool now = d_item >= 0 && form.items[size_t(d_item)].enabled;
    // A dependent already in the wanted state ends the walk here; a changed one passes its state
    // on, so switching a control off also switches off what depends on it further down.
    if (now == state) continue;
    update_dependents(d, state);
    enable_controls(d, state);
  }
}

void param_dialog_c::changed(host_form_t&, int item) {
  if (item < 0 || item >= int(form.items.size())) return;
  int n = item_index_[size_t(item)];
  slot_t& slot = slots_[size_t(n)];
  // Both a Browse button and a list's frame lead to a slot, but neither is a value the user edits.
  if (slot.value != item || !slot.param || slot.param->get_type() == KVT_LIST) return;
  slot.modified = true;
  update_dependents(slot.param, true);
}

bool param_dialog_c::activated(host_form_t&, int item) {
  if (item < 0 || item >= int(form.items.size())) return false;
  int n = item_index_[size_t(item)];
  slot_t& slot = slots_[size_t(n)];
  if (slot.browse != item || slot.value < 0) return false;
  host_form_item_t& entry = form.items[size_t(slot.value)];
  std::string name = entry.text;
  if (choose_file(static_cast<kv_string_param_c*>(slot.param), &name) > 0) {
    entry.text = name;
    // The text was set from here and not typed; refuse_number_field raises the revision in the
    // same way when it resets a field.
    entry.revision++;
    slot.modified = true;
    update_dependents(slot.param, true);
  }
  return false;
}

void param_dialog_c::read_back(kv_list_c* list) {
  int first = first_of(list);
  if (first < 0) return;
  for (int i = 0; i < list->get_size(); i++) {
    kv_parameter_c* p = list->child_at(i);
    // A parameter another control switched off is left as it is.
    if (!p || !param_shown(p) || !p->get_enabled()) continue;
    slot_t& slot = slots_[size_t(first + i)];
    if (p->get_type() == KVT_LIST) {
      read_back(static_cast<kv_list_c*>(p));
      continue;
    }
    if (slot.value < 0) continue;
    const host_form_item_t& c = form.items[size_t(slot.value)];
    switch (p->get_type()) {
      // Check boxes and combos are stored whether touched or not; number and text fields only when
      // modified, so an untouched field does not send its formatted text back through parsing.
      case KVT_BOOL: static_cast<kv_number_param_c*>(p)->set_value(c.checked ? 1 : 0); break;
      case KVT_ENUM: {
        auto* e = static_cast<kv_enum_param_c*>(p);
        if (c.selected >= 0) e->set_value(e->get_min() + c.selected);
        break;
      }
      case KVT_NUMBER: {
        if (!slot.modified) break;
        u32 v = c.kind == HOST_FORM_SPIN ? u32(c.value)
                                         : read_number_text(c.text, c.accept == kv_hex_field_chars);
        static_cast<kv_number_param_c*>(p)->set_value(s64(s32(v)));
        break;
      }
      case KVT_STRING: {
        if (!slot.modified) break;
        auto* s = static_cast<kv_string_param_c*>(p);
        std::string text = c.text.substr(0, 510);
        if (s->get_options() & KV_STR_RAW_BYTES) {
          std::vector<u8> bytes(size_t(s->get_maxsize()) + 1, 0);
          parse_raw_bytes(text.c_str(), s->get_separator(), s->get_maxsize(), bytes.data());
          s->set_text(reinterpret_cast<const char*>(bytes.data()));
        } else {
          s->set_text(text.c_str());
        }
        break;
      }
      default: break;
    }
  }
}

// A number field that reads as no number of its parameter's range: the answer says
// why, and the field shows the parameter's value again. Nothing is stored while one
// field is wrong.
std::string param_dialog_c::refuse_number_field() {
  for (slot_t& slot : slots_) {
    // Goes through the fields in index order and answers for the first wrong one; a second one
    // comes up at the next OK.
    if (!slot.modified || slot.value < 0 || !slot.param || slot.param->get_type() != KVT_NUMBER) continue;
    host_form_item_t& c = form.items[size_t(slot.value)];
    if (c.kind != HOST_FORM_ENTRY || !c.enabled || !c.visible) continue;
    auto* num = static_cast<kv_number_param_c*>(slot.param);
    const bool hex = c.accept == kv_hex_field_chars;
    std::string digits = c.text;
    // Strips the prefix so that "0x" alone counts as empty; the reader below gets one put back, so
    // "1F" and "0x1F" both go in as "0x1F".
    if (hex && (digits.rfind("0x", 0) == 0 || digits.rfind("0X", 0) == 0)) digits = digits.substr(2);
    u32 value = 0;
    std::string why;
    config_number_t read = digits.empty()
                               ? CONFIG_NOT_A_NUMBER
                               : config_read_unsigned((hex ? "0x" + digits : digits).c_str(), &value);
    if (digits.empty())
      why = "the field is empty";
    else if (read == CONFIG_NOT_A_NUMBER)
      why = "'" + c.text + "' is not a number";
    else if (read == CONFIG_NUMBER_TOO_BIG || s64(value) < num->get_min() || s64(value) > num->get_max())
      why = c.text + " is out of range";
    if (why.empty()) continue;
    std::string text = label_text(num, num->get_parent() ? num->get_parent() : list_) + ": " + why +
                       "; it takes " + config_range_text(num) + ".";
    char shown[32];
    snprintf(shown, sizeof(shown), hex ? "0x%x" : "%d", hex ? unsigned(num->get_value()) : num->get_value());
    c.text = shown;
    c.revision++;
    // The field shows the stored value again, so read_back has nothing to take from it.
    slot.modified = false;
    return text;
  }
  return "";
}

bool param_dialog_c::response(host_form_t&, int response) {
  if (response == KV_DLG_OK) {
    std::string refusal = refuse_number_field();
    if (!refusal.empty()) {
      kv_dialog_ui.message_box("Invalid value", refusal.c_str(), HOST_MSG_ERROR, true);
      return false;
    }
    read_back(list_);
    form.result = 1;
  } else {
    // Any response other than OK counts as Cancel.
    form.result = -1;
  }
  return true;
}

int show_param_dialog(const char* path) {
  param_dialog_c dialog;
  // A path that names no list gives the same -1 as Cancel, without a dialog being run.
  if (!dialog.open(path)) return -1;
  return kv_dialog_ui.run_form(dialog.form, dialog);
}

int choose_file(kv_string_param_c* param, std::string* buffer) {
  if (!param) return -1;
  std::string name;
  if (buffer) {
    name = buffer->substr(0, 511);
  } else {
    char text[512];
    param->copy_text(text, sizeof(text));
    name = text;
  }
  // A host drive letter names no file to start from.
  if (name.size() == 2 && isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') name.clear();
  if (name == "none") name.clear();
  const char* label = param->get_label();
  std::string title = (label && *label) ? label : param->get_name();
  u32 options = param->get_options();
  int mode = (options & KV_STR_FOLDER) ? ((options & KV_STR_SAVE_DIALOG) ? HOST_CHOOSE_NEW_FOLDER : HOST_CHOOSE_FOLDER)
             : (options & KV_STR_SAVE_DIALOG) ? HOST_CHOOSE_SAVE
                                              : HOST_CHOOSE_OPEN;
  // A text parameter that is no kv_filename_param_c gives null here, so it has neither extension
  // nor initial text to choose a filter by.
  auto* file = dynamic_cast<kv_filename_param_c*>(param);
  // A name with a longer extension ("kelvorc.kvrc") is filtered by it as well.
  const char* ext = file ? file->get_extension() : nullptr;
  const char* initial = file ? file->get_initial_text() : nullptr;
  const char* dot = initial ? strrchr(initial, '.') : nullptr;
  // Takes the extension from the initial name when none is set: "a/disk.img" gives "img". A dot at
  // the very start, at the end or before a slash gives none, as in ".img", "disk." and "a.d/disk".
  if (!ext && dot && dot > initial && dot[1] && !strchr(dot, '/')) ext = dot + 1;
  std::vector<host_file_filter_t> filters = filters_for(ext);
  int result = kv_dialog_ui.choose_file(mode, title.c_str(), config_folder, name, filters);
  // A cancelled chooser leaves the value as it was.
  if (result <= 0) return result;
  if (buffer)
    *buffer = name.substr(0, 511);
  else
    param->set_text(name.c_str());
  return result;
}
