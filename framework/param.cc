// The parameter base, numbers, booleans and choices.
#include "framework/param.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "framework/siminterface.h"

// A name must stay findable by a dotted-path lookup.
static_assert(KV_PARAM_NAME_MAX == KV_PATH_COMPONENT_MAX, "name and path component bounds differ");

// Copied into each parameter as it is constructed, so a later swap leaves existing parameters
// unchanged. `default_base` works the same way for numbers.
const char* kv_parameter_c::default_text_format = nullptr;
int kv_parameter_c::default_base = 10;

// Inside the class this member hides the global function of the same name, so its messages go to
// the interface's module, or to the general one while that is not set.
logfunctions* kv_parameter_c::kv_assert_module() {
  return kv_interface_log ? kv_interface_log : ::kv_assert_module();
}

// A parameter may be built before the interface exists; the first one to need an id creates it.
u32 kv_parameter_c::take_param_id() {
  if (!kv_siminterface) create_siminterface();
  return static_cast<u32>(kv_siminterface->next_param_id());
}

// Null stays null. The copy comes from malloc because the destructor and `replace_copy` release
// these texts with free.
char* kv_parameter_c::dup_text(const char* text) {
  if (!text) return nullptr;
  size_t n = strlen(text) + 1;
  char* copy = static_cast<char*>(malloc(n));
  KV_RT_ASSERT(copy != NULL);
  memcpy(copy, text, n);
  return copy;
}

// ---------------------------------------------------------------------------------
// kv_parameter_c

kv_parameter_c::kv_parameter_c(u32 id, const char* name, const char* label, const char* description)
    : id_(id),
      type_(KVT_GENERIC),
      parent_(nullptr),
      name_(nullptr),
      description_(dup_text(description)),
      label_(dup_text(label)),
      text_format_(default_text_format),
      long_format_(default_text_format),
      prompt_format_(nullptr),
      group_label_(nullptr),
      runtime_changeable_(0),
      enabled_(1),
      options_(0),
      dependents_(nullptr) {
  // `name_` is thus never null, and `append_path` reads it without a test.
  if (!name) name = "";
  size_t len = strlen(name);
  if (len > KV_PARAM_NAME_MAX) {
    // A longer name could never be looked up by path; keep a findable prefix.
    kv_assert_module()->log_error("parameter name '%.40s...' is longer than %d characters; cut", name,
                                  KV_PARAM_NAME_MAX);
    len = KV_PARAM_NAME_MAX;
  }
  name_ = static_cast<char*>(malloc(len + 1));
  KV_RT_ASSERT(name_ != NULL);
  memcpy(name_, name, len);
  name_[len] = 0;
}

kv_parameter_c::kv_parameter_c(u32 id, const char* name, const char* description)
    : kv_parameter_c(id, name, nullptr, description) {}

// The dependents list is owned and goes with the parameter; the text formats are borrowed pointers
// and are left alone.
kv_parameter_c::~kv_parameter_c() {
  free(name_);
  free(label_);
  free(description_);
  free(prompt_format_);
  free(group_label_);
  delete dependents_;
}

void kv_parameter_c::enable(int en) { enabled_ = en; }

void kv_parameter_c::reset() {}

void kv_parameter_c::menu_print(FILE* fp) {}

int kv_parameter_c::menu_ask(FILE* fpin, FILE* fpout) { return -1; }

// The copy is made before the old text is freed, so `text` may point into the field being
// replaced.
static void replace_copy(char*& field, const char* text) {
  char* copy = text ? strdup(text) : nullptr;
  KV_RT_ASSERT(copy != NULL || text == NULL);
  free(field);
  field = copy;
}

void kv_parameter_c::set_label(const char* text) { replace_copy(label_, text); }
void kv_parameter_c::set_description(const char* text) { replace_copy(description_, text); }
void kv_parameter_c::set_prompt_format(const char* text) { replace_copy(prompt_format_, text); }
void kv_parameter_c::set_group_label(const char* text) { replace_copy(group_label_, text); }

void kv_parameter_c::attach_to(kv_list_c* parent) {
  if (!parent) return;
  parent_ = parent;
  parent->attach(this);
}

// Takes ownership of `list`. Storing the list already held must not delete it, hence the
// comparison.
void kv_parameter_c::store_dependents(kv_list_c* list) {
  if (dependents_ != list) delete dependents_;
  dependents_ = list;
}

void kv_parameter_c::enable_dependents(int flag, const u64* mask) {
  if (!dependents_) return;
  int i = 0;
  for (kv_list_c::link_t* l = dependents_->head_; l; l = l->next, i++) {
    // A list may contain its own controller. Enabling that here would lead a number's `enable`
    // back into this loop without end. The index still advances, so mask bits stay in step with
    // the entries.
    if (l->param == this) continue;
    int on = flag;
    // The test on i comes before the shift, as shifting a u64 by 64 or more is undefined; with a
    // mask, entries from 64 on are disabled.
    if (mask) on = flag && i < 64 && ((*mask >> i) & 1);
    l->param->enable(on ? 1 : 0);
  }
}

// Appends `text` to the path in `buffer`, never past `length` - 1 characters.
static void append_bounded(char* buffer, int length, int& used, const char* text) {
  while (*text && used < length - 1) buffer[used++] = *text++;
  buffer[used] = 0;
}

// The recursion writes the outermost list first and leaves out the root: "b" in list "a" under the
// root gives "a.b".
void kv_parameter_c::append_path(char* buffer, int length, int& used) const {
  if (parent_ && parent_ != kv_param_root) {
    parent_->append_path(buffer, length, used);
    append_bounded(buffer, length, used, ".");
  }
  append_bounded(buffer, length, used, name_);
}

// Returns the number of characters written, not the length the whole path would need; a path that
// does not fit is cut and still terminated.
int kv_parameter_c::full_path(char* buffer, int length) const {
  if (!buffer || length <= 0) return 0;
  int used = 0;
  buffer[0] = 0;
  append_path(buffer, length, used);
  return used;
}

// The previous format is returned so that the caller can put it back after building its
// parameters.
const char* kv_parameter_c::swap_default_format(const char* fmt) {
  const char* previous = default_text_format;
  default_text_format = fmt;
  return previous;
}

int kv_parameter_c::swap_default_base(int base) {
  int previous = default_base;
  default_base = base;
  return previous;
}

// ---------------------------------------------------------------------------------
// kv_number_param_c

kv_number_param_c::kv_number_param_c(kv_list_c* parent, const char* name, const char* label,
                                     const char* description, s64 min, s64 max, s64 initial, int is_shadow)
    : kv_parameter_c(take_param_id(), name, label, description),
      min_(min),
      max_(max),
      initial_(initial),
      value_hook_(nullptr),
      state_devptr_(nullptr),
      save_hook_(nullptr),
      restore_hook_(nullptr),
      enable_hook_(nullptr),
      base_(default_base),
      is_shadow_(is_shadow),
      bound_to_var_(false) {
  set_type(KVT_NUMBER);
  val_.number = initial;
  // Hooks and dependents are still null here, so this amounts to a range check of the initial
  // value, which a shadow goes without.
  if (!is_shadow) kv_number_param_c::set_value(initial);
  attach_to(parent);
}

// The save hook takes precedence over the value hook. The value hook's second argument is 0 for a
// read and 1 for a write.
s64 kv_number_param_c::get_value64() {
  if (save_hook_) return save_hook_(state_devptr_, this);
  if (value_hook_) return value_hook_(this, 0, val_.number);
  return val_.number;
}

// The value is stored before the hooks run, and the range check reads `val_` after them, so it
// judges what the hooks left there. Dependents come last, as they follow the final value.
void kv_number_param_c::set_value(s64 newval) {
  val_.number = newval;
  if (value_hook_) value_hook_(this, 1, newval);
  if (restore_hook_) {
    val_.number = newval;
    restore_hook_(state_devptr_, this, newval);
  }
  // A maximum of all ones marks a number without any range.
  if ((val_.number < min_ || val_.number > max_) && static_cast<u64>(max_) != UINT64_MAX) {
    kv_assert_module()->log_panic("numerical parameter '%s' was set to %" FMT_S64
                                  ", which is out of range %" FMT_S64 " to %" FMT_S64,
                                  name_, val_.number, min_, max_);
  }
  if (dependents_) refresh_dependents();
}

void kv_number_param_c::enable(int en) {
  // The hook may replace the requested state, so it runs before the state is stored and passed on
  // to the dependents.
  if (enable_hook_) en = enable_hook_(this, en);
  enabled_ = en;
  refresh_dependents();
}

void kv_number_param_c::reset() { val_.number = initial_; }

void kv_number_param_c::set_state_hooks(void* devptr, param_save_hook_t save, param_restore_hook_t restore) {
  state_devptr_ = devptr;
  save_hook_ = save;
  restore_hook_ = restore;
}

// The current value is not checked against the new range; the next `set_value` does that.
void kv_number_param_c::set_range(s64 min, s64 max) {
  min_ = min;
  max_ = max;
}

void kv_number_param_c::set_initial(s64 initial) {
  initial_ = initial;
  // A shadow keeps its pointer to the owner's variable in the value's place.
  if (!bound_to_var_) val_.number = initial;
}

void kv_number_param_c::set_dependents(kv_list_c* list) {
  store_dependents(list);
  refresh_dependents();
}

// A bound parameter does not hold its number in `val_`, so it is read through the hooks; otherwise
// the stored number is used without calling them.
s64 kv_number_param_c::dependent_value() { return bound_to_var_ ? get_value64() : val_.number; }

void kv_number_param_c::refresh_dependents() {
  if (!dependents_) return;
  // A parameter that is itself disabled turns its dependents off even when its value is 1.
  enable_dependents(dependent_value() != 0 && enabled_);
}

// ---------------------------------------------------------------------------------
// kv_bool_param_c

kv_bool_param_c::kv_bool_param_c(kv_list_c* parent, const char* name, const char* label,
                                 const char* description, s64 initial, int is_shadow)
    : kv_number_param_c(parent, name, label, description, 0, 1, initial, is_shadow) {
  // The base constructor has already set KVT_NUMBER and attached the parameter to its parent, so
  // the parent's `attach` runs before this type is in place.
  set_type(KVT_BOOL);
}

// ---------------------------------------------------------------------------------
// kv_enum_param_c

kv_enum_param_c::kv_enum_param_c(kv_list_c* parent, const char* name, const char* label,
                                 const char* description, const char** choices, s64 initial, s64 value_base)
    : kv_number_param_c(parent, name, label, description, value_base, INT64_MAX, initial),
      choices_(choices),
      n_choices_(0),
      deps_masks_(nullptr) {
  set_type(KVT_ENUM);
  if (choices_)
    while (choices_[n_choices_]) n_choices_++;
  // The base was given INT64_MAX because the choices were not counted yet. Three choices with a
  // `value_base` of 1 give the range 1 to 3, and the `set_value` below checks `initial` against
  // it.
  max_ = value_base + n_choices_ - 1;
  set_value(initial);
  apply_enum_rule();
}

kv_enum_param_c::~kv_enum_param_c() { delete[] deps_masks_; }

const char* kv_enum_param_c::choice_text(int index) const {
  if (index < 0 || index >= n_choices_) return nullptr;
  return choices_[index];
}

// Values start at `min_`, not 0: with a minimum of 1, value 1 selects the first choice. A value
// outside the choices gives an empty string, where `choice_text` gives null.
const char* kv_enum_param_c::get_selected() {
  s64 index = get_value64() - min_;
  if (index < 0 || index >= n_choices_) return "";
  return choices_[index];
}

int kv_enum_param_c::choice_index(const char* text) const {
  if (!text) return -1;
  for (int i = 0; i < n_choices_; i++)
    if (strcmp(choices_[i], text) == 0) return i;
  return -1;
}

// The match is exact, including case. An unknown name returns 0 and leaves the value as it was.
int kv_enum_param_c::select_by_name(const char* text) {
  int index = choice_index(text);
  if (index < 0) return 0;
  set_value(min_ + index);
  return 1;
}

// The base call switches all dependents by the nonzero rule; the mask rule has to run after it to
// have the last word. `enable` keeps the same order.
void kv_enum_param_c::set_value(s64 newval) {
  kv_number_param_c::set_value(newval);
  apply_enum_rule();
}

void kv_enum_param_c::enable(int en) {
  kv_number_param_c::enable(en);
  apply_enum_rule();
}

// A value outside the choices yields an empty mask, which disables every dependent.
u64 kv_enum_param_c::choice_dependents_mask(s64 value) const {
  if (!deps_masks_) return 0;
  s64 index = value - min_;
  if (index < 0 || index >= n_choices_) return 0;
  return deps_masks_[index];
}

void kv_enum_param_c::set_choice_dependents(s64 value, u64 mask) {
  s64 index = value - min_;
  if (deps_masks_ && index >= 0 && index < n_choices_) deps_masks_[index] = mask;
  // The changed mask may belong to the current choice, so the rule is applied again at once.
  apply_enum_rule();
}

void kv_enum_param_c::set_choice_dependent_list(kv_list_c* list, int all_on) {
  store_dependents(list);
  delete[] deps_masks_;
  deps_masks_ = new u64[n_choices_ > 0 ? n_choices_ : 1];
  // One bit per dependent; a mask holds 64, so a longer list has all bits set.
  int n = list ? list->get_size() : 0;
  // Three dependents give (1 << 3) - 1 = 7, one bit each. A count of 64 is handled apart because
  // that shift would be undefined.
  u64 all = n >= 64 ? UINT64_MAX : ((u64{1} << n) - 1);
  for (int i = 0; i < n_choices_; i++) deps_masks_[i] = all_on ? all : 0;
  apply_enum_rule();
}

// With masks, the current choice's mask decides which dependents are enabled: bit i
// for the list's entry i.
void kv_enum_param_c::apply_enum_rule() {
  if (!dependents_ || !deps_masks_) return;
  // The lookup uses the stored number and runs no hooks. When `enabled_` is 0 the mask no longer
  // matters and all dependents go off.
  u64 mask = choice_dependents_mask(val_.number);
  enable_dependents(enabled_, &mask);
}
