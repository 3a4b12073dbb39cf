#include "devices/input/ps2_scancodes.h"

static_assert(KV_KEY_NBKEYS == 119, "the emulated keyboard has 119 keys");

namespace {

struct key_makes_t {
  const char* set[3];
};

#define KV_PS2_KEY_MAKES(name, s1, s2, s3) {{s1, s2, s3}},
constexpr key_makes_t kMakes[] = {KV_PS2_KEY_LIST(KV_PS2_KEY_MAKES)};
#undef KV_PS2_KEY_MAKES

constexpr kv_scancode_seq_t seq_of(const char* s) {
  kv_scancode_seq_t q{};
  for (unsigned i = 0; s[i] && i < 8; i++) q.bytes[i] = u8(s[i]);
  return q;
}

// The break code of a make code by the set's rule.
constexpr kv_scancode_seq_t break_of(const kv_scancode_seq_t& make, unsigned set) {
  kv_scancode_seq_t q{};
  unsigned n = 0;
  if (!make.bytes[0]) return q;
  if (set == 2) {
    q.bytes[n++] = 0xF0;
    for (unsigned i = 0; make.bytes[i] && n < 8; i++) q.bytes[n++] = make.bytes[i];
    return q;
  }
  for (unsigned i = 0; make.bytes[i] && n < 8; i++) {
    const u8 b = make.bytes[i];
    if (b == 0xE0) {
      q.bytes[n++] = b;
    } else if (set == 0) {
      q.bytes[n++] = u8(b | 0x80);
    } else {
      q.bytes[n++] = 0xF0;
      if (n < 8) q.bytes[n++] = b;
    }
  }
  return q;
}

constexpr kv_scancode_table_t build_table() {
  kv_scancode_table_t t{};
  for (unsigned key = 0; key < KV_KEY_NBKEYS; key++) {
    for (unsigned set = 0; set < 3; set++) {
      t.key[key][set].make = seq_of(kMakes[key].set[set]);
      t.key[key][set].brk = break_of(t.key[key][set].make, set);
    }
  }
  // Print releases its two halves in the other order; Pause has no release in sets 1
  // and 2.
  t.key[KV_KEY_PRINT][0].brk = seq_of("\xE0\xB7\xE0\xAA");
  t.key[KV_KEY_PRINT][1].brk = seq_of("\xE0\xF0\x7C\xE0\xF0\x12");
  t.key[KV_KEY_PAUSE][0].brk = kv_scancode_seq_t{};
  t.key[KV_KEY_PAUSE][1].brk = kv_scancode_seq_t{};
  return t;
}

// Set 2 to set 1 for 0x00-0x7F, the 8042's fixed table; 0x80-0xFF pass unchanged except
// 0x83 (F7) and 0x84 (Alt+SysRq).
constexpr u8 kTranslateLow[128] = {
    0xff, 0x43, 0x41, 0x3f, 0x3d, 0x3b, 0x3c, 0x58, 0x64, 0x44, 0x42, 0x40, 0x3e, 0x0f, 0x29, 0x59,
    0x65, 0x38, 0x2a, 0x70, 0x1d, 0x10, 0x02, 0x5a, 0x66, 0x71, 0x2c, 0x1f, 0x1e, 0x11, 0x03, 0x5b,
    0x67, 0x2e, 0x2d, 0x20, 0x12, 0x05, 0x04, 0x5c, 0x68, 0x39, 0x2f, 0x21, 0x14, 0x13, 0x06, 0x5d,
    0x69, 0x31, 0x30, 0x23, 0x22, 0x15, 0x07, 0x5e, 0x6a, 0x72, 0x32, 0x24, 0x16, 0x08, 0x09, 0x5f,
    0x6b, 0x33, 0x25, 0x17, 0x18, 0x0b, 0x0a, 0x60, 0x6c, 0x34, 0x35, 0x26, 0x27, 0x19, 0x0c, 0x61,
    0x6d, 0x73, 0x28, 0x74, 0x1a, 0x0d, 0x62, 0x6e, 0x3a, 0x36, 0x1c, 0x1b, 0x75, 0x2b, 0x63, 0x76,
    0x55, 0x56, 0x77, 0x78, 0x79, 0x7a, 0x0e, 0x7b, 0x7c, 0x4f, 0x7d, 0x4b, 0x47, 0x7e, 0x7f, 0x6f,
    0x52, 0x53, 0x50, 0x4c, 0x4d, 0x48, 0x01, 0x45, 0x57, 0x4e, 0x51, 0x4a, 0x37, 0x49, 0x46, 0x54,
};

constexpr kv_translation_table_t build_translation() {
  kv_translation_table_t t{};
  for (unsigned i = 0; i < 256; i++) t.map[i] = i < 128 ? kTranslateLow[i] : u8(i);
  t.map[0x83] = 0x41;
  t.map[0x84] = 0x54;
  return t;
}

#define KV_PS2_KEY_NAME(name, s1, s2, s3) "KV_KEY_" #name,
const char* const kKeyNames[] = {KV_PS2_KEY_LIST(KV_PS2_KEY_NAME)};
#undef KV_PS2_KEY_NAME

}  // namespace

constexpr kv_scancode_table_t scancode_table = build_table();
constexpr kv_translation_table_t translation8042 = build_translation();

const char* kv_key_name(u32 key) {
  key &= ~KV_KEY_RELEASE_BIT;
  return key < KV_KEY_NBKEYS ? kKeyNames[key] : "KV_KEY_?";
}
