// Parameter classes: the nodes of the one tree of named, typed settings.
//
// Every configuration setting and every piece of saved machine state is a node of this
// tree. A node has a type code (`get_type`, compared everywhere in place of run-time
// type information), a name that is its path component, optional texts for menus, an
// enabled flag and a list of dependents whose enabled state follows it. Numbers may read
// and write a variable owned by a device (shadows), so saving and restoring a state
// copies nothing. A list owns exactly the children whose parent field names it; it may
// also hold references to nodes owned elsewhere, which it never deletes.
//
// Names are compared without regard to letter case. All of this runs on the simulation
// thread; nothing locks. Messages go through the simulator interface's module "CTRL".
#pragma once

#include <cstdio>

#include "framework/build_options.h"
#include "framework/logio.h"
#include "framework/types.h"

// Type codes answered by `get_type`.
enum {
  KVT_GENERIC = 202,
  KVT_NUMBER = 203,
  KVT_BOOL = 204,
  KVT_ENUM = 205,
  KVT_STRING = 206,
  KVT_DATA = 207,
  KVT_FILEDATA = 208,
  KVT_LIST = 209
};

// Options of every class: the configuration writer skips the parameter and the generic
// name=value parser ignores it.
#define KV_PARAM_HIDDEN 0x80000000u

// Options of numbers.
#define KV_NUM_SPIN 0x1u  // the parameter dialog adds an up-down control

// Options of texts.
#define KV_STR_RAW_BYTES 0x1u    // a byte array of exactly maximum size bytes, shown as hex pairs
#define KV_STR_FILE_NAME 0x2u    // the configuration interfaces offer a file chooser
#define KV_STR_SAVE_DIALOG 0x4u  // ... one for saving
#define KV_STR_FOLDER 0x8u       // ... one for folders

// Options of lists.
#define KV_LIST_MENU_RETURN 0x1u    // the text menu offers a return to the previous menu
#define KV_LIST_SERIES 0x2u         // the menu asks every enabled child in turn
#define KV_LIST_TABS 0x4u           // the parameter dialog shows the child lists as tabs
#define KV_LIST_BOX_TITLE 0x8u      // the parameter dialog captions the group box with the title
#define KV_LIST_GROUP_PREFIX 0x10u  // each child's group label is printed before it
#define KV_LIST_SCROLL 0x20u        // the parameter dialog scrolls more than 16 children

// Names longer than this could never be found by a dotted-path lookup (its component
// buffer holds this many characters), so constructors cut them with a message.
#define KV_PARAM_NAME_MAX 511

class kv_parameter_c;
class kv_list_c;

// Called with set 0 on every read (the answer is what the read answers) and with set 1
// after every write (the answer is ignored).
typedef s64 (*param_value_hook_t)(kv_parameter_c* param, int set, s64 val);
// A save hook replaces the read of a number entirely; a restore hook follows every write.
typedef s64 (*param_save_hook_t)(void* devptr, kv_parameter_c* param);
typedef void (*param_restore_hook_t)(void* devptr, kv_parameter_c* param, s64 val);
// Answers the enabled flag actually stored.
typedef int (*param_enable_hook_t)(kv_parameter_c* param, int en);
// Called with set 1 after a text has been stored (old and new text, length -1; the
// answer is ignored) and with set 0 after `copy_text` filled a caller's buffer.
typedef const char* (*param_text_hook_t)(kv_parameter_c* param, int set, const char* oldval,
                                         const char* newval, int maxlen);
// Save and restore hooks of a host file; both answer 0 on success.
typedef int (*filedata_save_hook_t)(void* devptr, FILE* fp);
typedef int (*filedata_restore_hook_t)(void* devptr, FILE* fp);

// What a state folder being restored holds, for the checks of a state list that run
// before anything of the folder is stored.
class kv_restore_plan_c {
 public:
  virtual ~kv_restore_plan_c() {}
  // The number (or flag) the folder gives a parameter; false when it gives none.
  virtual bool number(kv_parameter_c* param, s64* value) const = 0;
  // The size of the side file the folder gives a data block or host file; false when
  // it gives none.
  virtual bool side_file_size(kv_parameter_c* param, u64* size) const = 0;
};
// A state list's check of a restore: it answers false, having logged why, to refuse the
// whole folder while the machine is still as it was.
typedef bool (*list_restore_check_t)(void* owner, kv_list_c* list, const kv_restore_plan_c& plan);

class kv_tree_item_c {
 public:
  virtual ~kv_tree_item_c() {}
};

class kv_parameter_c : public kv_tree_item_c {
  friend class kv_list_c;

 public:
  kv_parameter_c(u32 id, const char* name, const char* label, const char* description);
  kv_parameter_c(u32 id, const char* name, const char* description);
  ~kv_parameter_c() override;
  kv_parameter_c(const kv_parameter_c&) = delete;
  kv_parameter_c& operator=(const kv_parameter_c&) = delete;

  virtual void enable(int en);
  virtual void reset();
  virtual void menu_print(FILE* fp);
  virtual int menu_ask(FILE* fpin, FILE* fpout);

  u8 get_type() const { return type_; }
  u32 get_id() const { return id_; }
  const char* get_name() const { return name_; }
  kv_list_c* get_parent() const { return parent_; }

  const char* get_label() const { return label_; }
  const char* get_description() const { return description_; }
  const char* get_prompt_format() const { return prompt_format_; }
  const char* get_group_label() const { return group_label_; }
  // Each replaces the private copy; null clears it.
  void set_label(const char* text);
  void set_description(const char* text);
  void set_prompt_format(const char* text);
  void set_group_label(const char* text);

  // printf formats for showing the value; kept by pointer, not copied.
  const char* get_format() const { return text_format_; }
  void set_format(const char* fmt) { text_format_ = fmt; }
  const char* get_long_format() const { return long_format_; }
  void set_long_format(const char* fmt) { long_format_ = fmt; }

  int get_runtime_changeable() const { return runtime_changeable_; }
  void set_runtime_changeable(int flag) { runtime_changeable_ = flag; }
  int get_enabled() const { return enabled_; }
  u32 get_options() const { return options_; }
  void set_options(u32 options) { options_ = options; }
  kv_list_c* get_dependents() const { return dependents_; }

  // The dotted path from below the root list down to this node, cut to fit `length`
  // bytes including the terminating zero; answers the length of the text written.
  int full_path(char* buffer, int length) const;

  // Process-wide defaults taken by new parameters; each answers the previous default.
  static const char* swap_default_format(const char* fmt);
  static int swap_default_base(int base);

  // Module assertions and messages of the parameter classes go through "CTRL".
  static logfunctions* kv_assert_module();

 protected:
  // The next id from the simulator interface, which is created on first use.
  static u32 take_param_id();
  // A private copy of `text`, or null for null.
  static char* dup_text(const char* text);
  void set_type(u8 type) { type_ = type; }
  // Sets the parent and attaches this node to it by the rules of `kv_list_c::add`.
  void attach_to(kv_list_c* parent);
  // Replaces the dependent list (which this node owns), deleting the previous one.
  void store_dependents(kv_list_c* list);
  // Applies `flag` to every dependent other than this node; with `mask`, entry i is
  // enabled only when bit i is set as well.
  void enable_dependents(int flag, const u64* mask = nullptr);

  static const char* default_text_format;
  static int default_base;

  u32 id_;
  u8 type_;
  kv_list_c* parent_;
  char* name_;
  char* description_;
  char* label_;
  const char* text_format_;
  const char* long_format_;
  char* prompt_format_;
  char* group_label_;
  int runtime_changeable_;
  int enabled_;
  u32 options_;
  kv_list_c* dependents_;

 private:
  void append_path(char* buffer, int length, int& used) const;
};

class kv_number_param_c : public kv_parameter_c {
 public:
  kv_number_param_c(kv_list_c* parent, const char* name, const char* label, const char* description, s64 min,
                    s64 max, s64 initial, int is_shadow = 0);
  ~kv_number_param_c() override {}

  void enable(int en) override;
  void reset() override;
  void menu_print(FILE* fp) override;
  int menu_ask(FILE* fpin, FILE* fpout) override;
  virtual s32 get_value() { return static_cast<s32>(get_value64()); }
  virtual s64 get_value64();
  virtual void set_value(s64 newval);

  void set_value_hook(param_value_hook_t hook) { value_hook_ = hook; }
  void set_state_hooks(void* devptr, param_save_hook_t save, param_restore_hook_t restore);
  void set_enable_hook(param_enable_hook_t hook) { enable_hook_ = hook; }
  void set_range(s64 min, s64 max);
  // Stores initial value and value directly: no hooks, range check or dependents.
  void set_initial(s64 initial);
  void set_dependents(kv_list_c* list);
  void refresh_dependents();

  s64 get_min() const { return min_; }
  s64 get_max() const { return max_; }
  s64 get_initial() const { return initial_; }
  int get_base() const { return base_; }
  void set_base(int base) { base_ = base; }
  int is_shadow() const { return is_shadow_; }

 protected:
  // The value the number rule looks at: the stored value, or for a parameter bound to
  // an owner's variable the variable's contents.
  s64 dependent_value();

  s64 min_;
  s64 max_;
  s64 initial_;
  // Plain numbers keep their value here; shadows keep the pointer to the owner's
  // variable in its place.
  union {
    s64 number;
    void* var;
  } val_;
  param_value_hook_t value_hook_;
  void* state_devptr_;
  param_save_hook_t save_hook_;
  param_restore_hook_t restore_hook_;
  param_enable_hook_t enable_hook_;
  int base_;
  int is_shadow_;
  bool bound_to_var_;  // val_ holds a pointer, not a value
};

// A number over a field of an owner's variable; reads and writes go to the variable.
class kv_shadow_num_c : public kv_number_param_c {
 public:
  kv_shadow_num_c(kv_list_c* parent, const char* name, s64* ptr, int base = 10, u8 highbit = 63,
                  u8 lowbit = 0);
  kv_shadow_num_c(kv_list_c* parent, const char* name, u64* ptr, int base = 10, u8 highbit = 63,
                  u8 lowbit = 0);
  kv_shadow_num_c(kv_list_c* parent, const char* name, s32* ptr, int base = 10, u8 highbit = 31,
                  u8 lowbit = 0);
  kv_shadow_num_c(kv_list_c* parent, const char* name, u32* ptr, int base = 10, u8 highbit = 31,
                  u8 lowbit = 0);
  kv_shadow_num_c(kv_list_c* parent, const char* name, s16* ptr, int base = 10, u8 highbit = 15,
                  u8 lowbit = 0);
  kv_shadow_num_c(kv_list_c* parent, const char* name, u16* ptr, int base = 10, u8 highbit = 15,
                  u8 lowbit = 0);
  kv_shadow_num_c(kv_list_c* parent, const char* name, s8* ptr, int base = 10, u8 highbit = 7, u8 lowbit = 0);
  kv_shadow_num_c(kv_list_c* parent, const char* name, u8* ptr, int base = 10, u8 highbit = 7, u8 lowbit = 0);

  void reset() override;
  s64 get_value64() override;
  void set_value(s64 newval) override;

  int get_varsize() const { return varsize_; }
  u8 get_lowbit() const { return lowbit_; }
  u64 get_mask() const { return mask_; }

 private:
  void bind(void* ptr, int varsize, bool is_signed, int base, u8 highbit, u8 lowbit);
  u64 read_var() const;
  void write_var(u64 contents);
  // The field of `contents`, shifted down and extended by the variable's signedness.
  s64 field_of(u64 contents) const;
  s64 widen(u64 contents) const;

  u8 varsize_;
  u8 lowbit_;
  u8 highbit_;
  bool is_signed_;
  u64 mask_;  // the field's bits in place
};

class kv_bool_param_c : public kv_number_param_c {
 public:
  kv_bool_param_c(kv_list_c* parent, const char* name, const char* label, const char* description,
                  s64 initial, int is_shadow = 0);

  void menu_print(FILE* fp) override;
  int menu_ask(FILE* fpin, FILE* fpout) override;
};

// A boolean over one bit of an owner's 32-bit variable.
class kv_shadow_flag_c : public kv_number_param_c {
 public:
  kv_shadow_flag_c(kv_list_c* parent, const char* name, u32* ptr, u8 bitnum = 0);
  kv_shadow_flag_c(kv_list_c* parent, const char* name, const char* label, u32* ptr, u8 bitnum = 0);

  // Refused like the shadow number's: the owner's variable is left alone.
  void reset() override;
  s64 get_value64() override;
  void set_value(s64 newval) override;

  u8 get_bitnum() const { return bitnum_; }

 private:
  void bind(u32* ptr, u8 bitnum);
  u32* var32() const { return static_cast<u32*>(val_.var); }

  u8 bitnum_;
};

// A choice: the value is base value + index of the choice.
class kv_enum_param_c : public kv_number_param_c {
 public:
  // `choices` is null-terminated and kept by pointer; `initial` is a value, not an index.
  kv_enum_param_c(kv_list_c* parent, const char* name, const char* label, const char* description,
                  const char** choices, s64 initial, s64 value_base = 0);
  ~kv_enum_param_c() override;

  void enable(int en) override;
  void menu_print(FILE* fp) override;
  int menu_ask(FILE* fpin, FILE* fpout) override;
  void set_value(s64 newval) override;

  const char** get_choices() const { return choices_; }
  int choice_count() const { return n_choices_; }
  // The text of choice `index`, or null outside the choices.
  const char* choice_text(int index) const;
  // The text of the current value; empty when the value names no choice.
  const char* get_selected();
  // Index of the choice with exactly this text (case-sensitive), or -1.
  int choice_index(const char* text) const;
  // Selects the choice with exactly this text and answers 1; 0 and no change otherwise.
  int select_by_name(const char* text);

  u64 choice_dependents_mask(s64 value) const;
  void set_choice_dependents(s64 value, u64 mask);
  void set_choice_dependent_list(kv_list_c* list, int all_on);

 private:
  void apply_enum_rule();

  const char** choices_;
  int n_choices_;
  u64* deps_masks_;  // one per choice, or null
};

class kv_string_param_c : public kv_parameter_c {
 public:
  // A negative `maxsize` sizes the buffers to the initial text.
  kv_string_param_c(kv_list_c* parent, const char* name, const char* label, const char* description,
                    const char* initial, int maxsize = -1);
  ~kv_string_param_c() override;

  void enable(int en) override;
  void reset() override;
  void menu_print(FILE* fp) override;
  int menu_ask(FILE* fpin, FILE* fpout) override;

  void set_text(const char* text);
  // Copies the value into `buffer` (raw bytes: at most `length` bytes; texts: cut and
  // terminated within `length`); answers 0.
  int copy_text(char* buffer, int length);
  void set_initial_text(const char* text);
  int text_equals(const char* text) const;
  int is_unset() const;
  // The value as text (hex pairs for raw bytes, "none" for an empty text), cut and
  // terminated within `size`; answers the length written.
  int format_value(char* buffer, int size, int quoted = 0) const;
  void set_text_hook(param_text_hook_t hook) { text_hook_ = hook; }
  void set_enable_hook(param_enable_hook_t hook) { enable_hook_ = hook; }
  void set_dependents(kv_list_c* list);

  const char* get_text() const { return val_; }
  const char* get_initial_text() const { return initval_; }
  int get_maxsize() const { return maxsize_; }
  char get_separator() const { return separator_; }
  void set_separator(char sep) { separator_ = sep; }

 private:
  bool raw() const { return (options_ & KV_STR_RAW_BYTES) != 0; }
  void apply_text_rule();

  int maxsize_;
  char* val_;
  char* initval_;
  param_text_hook_t text_hook_;
  param_enable_hook_t enable_hook_;
  char separator_;
};

class kv_filename_param_c : public kv_string_param_c {
 public:
  kv_filename_param_c(kv_list_c* parent, const char* name, const char* label, const char* description,
                      const char* initial, int maxsize = -1);
  ~kv_filename_param_c() override;

  // The three characters after a final '.' of the initial value, or null.
  const char* get_extension() const { return ext_; }

 private:
  char* ext_;
};

// A block of bytes owned by the creator; a saved state keeps it in a file of its own.
class kv_data_param_c : public kv_parameter_c {
 public:
  kv_data_param_c(kv_list_c* parent, const char* name, u8* data, int size);

  u8* get_data() const { return data_; }
  int get_size() const { return size_; }

 private:
  int size_;
  u8* data_;
};

// A host file held in an owner's variable, saved and restored through hooks.
class kv_filedata_param_c : public kv_parameter_c {
 public:
  kv_filedata_param_c(kv_list_c* parent, const char* name, FILE** fpp);

  FILE** get_file_ptr() const { return fpp_; }
  void set_file_hooks(void* devptr, filedata_save_hook_t save, filedata_restore_hook_t restore);
  int run_save_hook(FILE* fp);
  int run_restore_hook(FILE* fp);

 private:
  FILE** fpp_;
  void* devptr_;
  filedata_save_hook_t save_hook_;
  filedata_restore_hook_t restore_hook_;
};

class kv_list_c : public kv_parameter_c {
  friend class kv_parameter_c;

 public:
  explicit kv_list_c(kv_list_c* parent);  // named "list"
  kv_list_c(kv_list_c* parent, const char* name);
  kv_list_c(kv_list_c* parent, const char* name, const char* title);
  // `init_list` is null-terminated; its entries are added in order.
  kv_list_c(kv_list_c* parent, const char* name, const char* title, kv_parameter_c** init_list);
  ~kv_list_c() override;

  void reset() override;
  void menu_print(FILE* fp) override;
  int menu_ask(FILE* fpin, FILE* fpout) override;
  virtual void remove_all();
  virtual void remove_child(const char* name);

  // Appends `child`: refused with a message when the child belongs to this list and a
  // child of the same name exists; a node of another list is appended as a reference.
  void add(kv_parameter_c* child);
  void set_parent(kv_list_c* newparent);
  // Also clears the options and sets the choice to 1.
  void set_title(const char* text);
  // A new list without parent holding this list's children as references.
  kv_list_c* duplicate();
  kv_parameter_c* child_at(int index);
  kv_parameter_c* child_named(const char* name);

  int get_size() const { return size; }
  const char* get_title() const { return title_; }
  int get_choice() const { return choice_; }
  void set_choice(int choice) { choice_ = choice; }

  // The device model that owns a run-time menu list; set by the owner, read by its hooks.
  void* device_ptr = nullptr;

  // Values that are sound one by one may not be together (a timer that would fire
  // without end, a mapping of more RAM than the folder holds): the owner checks them.
  void set_restore_check(void* owner, list_restore_check_t check) {
    restore_owner_ = owner;
    restore_check_ = check;
  }
  bool has_restore_check() const { return restore_check_ != nullptr; }
  bool run_restore_check(const kv_restore_plan_c& plan) {
    return !restore_check_ || restore_check_(restore_owner_, this, plan);
  }

 private:
  // A link records at attach time whether this list owns the node, so unlinking a
  // reference never touches a node that may already be gone.
  struct link_t {
    kv_parameter_c* param;
    link_t* next;
    bool owned;
  };

  void init_list(const char* title);
  // The attach rules shared by `add` and every constructor with a parent.
  void attach(kv_parameter_c* child);
  // Drops ownership of `child` (which has moved to another parent) without unlinking it.
  void disown(const kv_parameter_c* child);

  link_t* head_;
  link_t* tail_;
  int size;
  int choice_;
  char* title_;
  void* restore_owner_ = nullptr;
  list_restore_check_t restore_check_ = nullptr;
};

// Reading a value by dotted path (below `base`, or below the root list when null). Each
// answers `fallback` when there is no simulator interface yet, no parameter at the path,
// or one of another kind, and logs nothing then: the fallback is the value the caller
// runs with while the tree lacks the setting (a device driven bare in a test, a setting
// of the other build). Callers that must set a parameter or attach handlers to it look
// the parameter itself up through the simulator interface.
//
// A flag, number or choice, read as a flag.
bool kv_param_bool(const char* path, bool fallback, kv_parameter_c* base = nullptr);
// A number, flag or choice, read as a number.
s64 kv_param_num(const char* path, s64 fallback, kv_parameter_c* base = nullptr);
// A text; the answer stays valid until the text is next set.
const char* kv_param_string(const char* path, const char* fallback, kv_parameter_c* base = nullptr);
// The value of a choice (its value base plus the index of the choice).
unsigned kv_param_enum(const char* path, unsigned fallback, kv_parameter_c* base = nullptr);
// The text of the selected choice.
const char* kv_param_choice(const char* path, const char* fallback, kv_parameter_c* base = nullptr);
