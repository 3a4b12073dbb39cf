// Texts, file names, data blocks and host files.
#include <cstdlib>
#include <cstring>

#include "framework/param.h"

// ---------------------------------------------------------------------------------
// kv_string_param_c

kv_string_param_c::kv_string_param_c(kv_list_c* parent, const char* name, const char* label,
                                     const char* description, const char* initial, int maxsize)
    : kv_parameter_c(take_param_id(), name, label, description),
      text_hook_(nullptr),
      enable_hook_(nullptr),
      separator_(0) {
  set_type(KVT_STRING);
  if (!initial) initial = "";
  size_t len = strlen(initial);
  if (maxsize < 0) maxsize = static_cast<int>(len + 1);
  // Every buffer holds at least the terminating zero.
  if (maxsize < 1) maxsize = 1;
  maxsize_ = maxsize;
  val_ = static_cast<char*>(calloc(maxsize_, 1));
  initval_ = static_cast<char*>(calloc(maxsize_, 1));
  KV_RT_ASSERT(val_ != NULL && initval_ != NULL);
  size_t keep = len < static_cast<size_t>(maxsize_ - 1) ? len : maxsize_ - 1;
  memcpy(initval_, initial, keep);
  options_ = 0;
  set_text(initval_);
  attach_to(parent);
}

kv_string_param_c::~kv_string_param_c() {
  free(val_);
  free(initval_);
}

void kv_string_param_c::set_text(const char* text) {
  static const char empty[1] = {0};
  char* old = static_cast<char*>(malloc(maxsize_));
  KV_RT_ASSERT(old != NULL);
  memcpy(old, val_, maxsize_);
  if (!text) {
    memset(val_, 0, raw() ? maxsize_ : 1);
    text = empty;
  } else if (raw()) {
    memmove(val_, text, maxsize_);
  } else {
    size_t n = strnlen(text, maxsize_ - 1);
    memmove(val_, text, n);
    val_[n] = 0;
  }
  if (text_hook_) text_hook_(this, 1, old, text, -1);
  free(old);
  if (dependents_) apply_text_rule();
}

int kv_string_param_c::copy_text(char* buffer, int length) {
  if (!buffer || length <= 0) return 0;
  if (raw()) {
    memcpy(buffer, val_, length < maxsize_ ? length : maxsize_);
  } else {
    // Cut to fit: the caller's buffer always ends in a zero.
    size_t n = strnlen(val_, length - 1);
    memcpy(buffer, val_, n);
    buffer[n] = 0;
  }
  if (text_hook_) text_hook_(this, 0, buffer, buffer, length);
  return 0;
}

void kv_string_param_c::set_initial_text(const char* text) {
  if (!text) text = "";
  if (raw()) {
    memcpy(initval_, text, maxsize_);
  } else {
    size_t n = strnlen(text, maxsize_ - 1);
    memmove(initval_, text, n);
    initval_[n] = 0;
  }
  set_text(initval_);
}

int kv_string_param_c::text_equals(const char* text) const {
  if (!text) return 0;
  if (raw()) return memcmp(val_, text, maxsize_) == 0;
  return strncmp(val_, text, maxsize_) == 0;
}

int kv_string_param_c::is_unset() const { return val_[0] == 0 || strcmp(val_, "none") == 0; }

int kv_string_param_c::format_value(char* buffer, int size, int quoted) const {
  if (!buffer || size <= 0) return 0;
  int used = 0;
  auto put = [&](char c) {
    if (used < size - 1) buffer[used++] = c;
  };
  if (raw()) {
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < maxsize_; i++) {
      u8 b = static_cast<u8>(val_[i]);
      if (i > 0 && separator_) put(separator_);
      put(hex[b >> 4]);
      put(hex[b & 0xf]);
    }
  } else if (is_unset()) {
    for (const char* p = "none"; *p; p++) put(*p);
  } else {
    if (quoted) put('"');
    for (const char* p = val_; *p; p++) put(*p);
    if (quoted) put('"');
  }
  buffer[used] = 0;
  return used;
}

void kv_string_param_c::enable(int en) {
  if (enable_hook_) en = enable_hook_(this, en);
  enabled_ = en;
  if (dependents_) apply_text_rule();
}

void kv_string_param_c::reset() { set_text(initval_); }

void kv_string_param_c::set_dependents(kv_list_c* list) {
  store_dependents(list);
  apply_text_rule();
}

void kv_string_param_c::apply_text_rule() { enable_dependents(!is_unset() && enabled_); }

// ---------------------------------------------------------------------------------
// kv_filename_param_c

kv_filename_param_c::kv_filename_param_c(kv_list_c* parent, const char* name, const char* label,
                                         const char* description, const char* initial, int maxsize)
    : kv_string_param_c(parent, name, label, description, initial, maxsize), ext_(nullptr) {
  options_ = KV_STR_FILE_NAME;
  const char* init = get_initial_text();
  size_t len = strlen(init);
  if (len >= 5 && init[len - 4] == '.') ext_ = dup_text(init + len - 3);
}

kv_filename_param_c::~kv_filename_param_c() { free(ext_); }

// ---------------------------------------------------------------------------------
// kv_data_param_c, kv_filedata_param_c

kv_data_param_c::kv_data_param_c(kv_list_c* parent, const char* name, u8* data, int size)
    : kv_parameter_c(take_param_id(), name, ""), size_(size), data_(data) {
  set_type(KVT_DATA);
  attach_to(parent);
}

kv_filedata_param_c::kv_filedata_param_c(kv_list_c* parent, const char* name, FILE** fpp)
    : kv_parameter_c(take_param_id(), name, ""),
      fpp_(fpp),
      devptr_(nullptr),
      save_hook_(nullptr),
      restore_hook_(nullptr) {
  set_type(KVT_FILEDATA);
  attach_to(parent);
}

void kv_filedata_param_c::set_file_hooks(void* devptr, filedata_save_hook_t save,
                                         filedata_restore_hook_t restore) {
  devptr_ = devptr;
  save_hook_ = save;
  restore_hook_ = restore;
}

int kv_filedata_param_c::run_save_hook(FILE* fp) { return save_hook_ ? save_hook_(devptr_, fp) : 0; }

int kv_filedata_param_c::run_restore_hook(FILE* fp) { return restore_hook_ ? restore_hook_(devptr_, fp) : 0; }
