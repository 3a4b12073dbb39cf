// Keymap files: the table that turns host keys (and pasted characters) into the
// emulated keyboard's key codes. One object per process, filled once by the front end
// that uses it; the keyboard's paste pump and its debug messages read it too.
#pragma once

#include "framework/logio.h"
#include "framework/types.h"

struct keymap_entry_t {
  s32 baseKey;  // KV_KEY_ code
  s32 modKey;   // KV_KEY_ code of the modifier, -1 for none
  s32 ascii;    // 0-255, -1 for none
  s32 hostKey;  // the front end converter's code, 0 without a converter
};

// Front-end converter from a host key name to its code; -1 for an unknown name.
typedef u32 (*keymap_converter_t)(const char* name);

#define KV_KEYMAP_NAMED_KEYS 119

class kv_host_keymap_c {
 public:
  kv_host_keymap_c();
  ~kv_host_keymap_c();
  kv_host_keymap_c(const kv_host_keymap_c&) = delete;
  kv_host_keymap_c& operator=(const kv_host_keymap_c&) = delete;

  void keymap_from_options(keymap_converter_t converter);
  void read_keymap_file(keymap_converter_t converter, const char* path);
  bool has_keymap_entries() const { return count > 0; }
  const keymap_entry_t* entry_for_host_key(u32 host_key);
  const keymap_entry_t* findAsciiChar(u8 ascii);
  static s32 guest_key_by_name(const char* name);
  static const char* guest_key_name(u32 code);

  u16 entry_count() const { return count; }
  const keymap_entry_t* entry(unsigned i) const { return i < count ? &table[i] : nullptr; }
  // Empties the table (process exit; tests).
  void clear();

  logfunctions log;

 private:
  keymap_entry_t* table = nullptr;
  u16 count = 0;
};

extern kv_host_keymap_c kv_host_keymap;
