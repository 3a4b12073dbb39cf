// Keymap files: one mapping a line, "KV_KEY_name[+KV_KEY_modifier] ascii hostname".
#include "gui/keymap.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devices/input/keyboard.h"
#include "devices/input/ps2_scancodes.h"
#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/siminterface.h"
#include "host/host_file.h"

// Reads a text file of key mappings into a growing array and answers lookups in it by host key or
// by character. read_keymap_file splits a line into three words, turns them into codes and appends
// one entry; a second file adds to the first until clear() empties the table. Both lookups scan
// from the start, so the earliest of several matching entries wins. Once the table holds an entry,
// the paste link points at paste_lookup, which asks the global object.
kv_host_keymap_c kv_host_keymap;

namespace {

#define KV_KEYMAP_NAME(name, s1, s2, s3) "KV_KEY_" #name,
// The position in this array is the key code: guest_key_by_name answers the index and
// guest_key_name goes the other way, so the list must keep the order of the KV_KEY_ codes.
const char* const kKeyNames[] = {KV_PS2_KEY_LIST(KV_KEYMAP_NAME)};
#undef KV_KEYMAP_NAME
static_assert(sizeof(kKeyNames) / sizeof(kKeyNames[0]) == KV_KEYMAP_NAMED_KEYS,
              "keymap files name the 119 keys of the emulated keyboard's key list");

// The keyboard's paste pump asks through this link once a table is loaded.
bool paste_lookup(u8 ascii, u32* key, s32* modifier) {
  const keymap_entry_t* e = kv_host_keymap.findAsciiChar(ascii);
  if (!e) return false;
  *key = u32(e->baseKey);
  *modifier = e->modKey;
  return true;
}

const char* skip_blanks(const char* p) {
  while (*p && isspace(u8(*p))) p++;
  return p;
}

// Copies the next white-space separated word; answers the position after it, or null
// when the line ends (or a comment begins) before a word.
const char* next_word(const char* p, char* word, size_t size) {
  p = skip_blanks(p);
  if (!*p || *p == '#') return nullptr;
  size_t n = 0;
  while (*p && !isspace(u8(*p))) {
    // Keeps one byte for the terminator and drops what does not fit, yet still moves past the
    // whole word so that its tail is not taken for the next column.
    if (n + 1 < size) word[n++] = *p;
    p++;
  }
  word[n] = 0;
  return p;
}

bool parse_ascii(const char* text, s32* value) {
  // The -1 of "none" equals no u8 value, so findAsciiChar never answers such an entry.
  static const struct {
    const char* name;
    s32 value;
  } kWords[] = {{"space", 32},     {"return", 10},     {"tab", 9},
                {"backslash", 92}, {"apostrophe", 39}, {"none", -1}};
  // Three characters with quotes at both ends: 'a' gives 97. A quoted blank would be split by
  // next_word, so the blank has the word "space".
  if (strlen(text) == 3 && text[0] == '\'' && text[2] == '\'') {
    *value = u8(text[1]);
    return true;
  }
  for (const auto& w : kWords)
    if (!strcmp(text, w.name)) {
      *value = w.value;
      return true;
    }
  return false;
}

}  // namespace

kv_host_keymap_c::kv_host_keymap_c() { log.set_log_name_and_tag("keymap", "KMAP"); }

kv_host_keymap_c::~kv_host_keymap_c() { clear(); }

void kv_host_keymap_c::clear() {
  free(table);
  table = nullptr;
  count = 0;
  // Takes back the link only when it still holds paste_lookup; another function put there stays.
  if (kv_keymap_links.findAsciiChar == paste_lookup) kv_keymap_links.findAsciiChar = nullptr;
}

void kv_host_keymap_c::keymap_from_options(keymap_converter_t converter) {
  if (!kv_param_bool(KV_PARAM_KEYBOARD_MOUSE_KEYBOARD_USE_MAPPING, false)) return;
  read_keymap_file(converter, kv_param_string(KV_PARAM_KEYBOARD_MOUSE_KEYBOARD_KEYMAP, ""));
}

void kv_host_keymap_c::read_keymap_file(keymap_converter_t converter, const char* path) {
  u64 size;
  s64 mtime;
  if (!host_file_exists(path)) {
    log.log_panic("Can not stat keymap file '%s'.", path);
    return;
  }
  if (!host_file_info(path, &size, &mtime)) {
    log.log_panic("Keymap file '%s' is not a file", path);
    return;
  }
  FILE* f = fopen(path, "r");
  if (!f) {
    log.log_panic("Can not open keymap file '%s'.", path);
    return;
  }
  log.log_info("Loading keymap from '%s'", path);
  char line[256];
  int line_no = 0;
  s32 ascii = 0;
  while (fgets(line, 255, f)) {
    line_no++;
    line[strcspn(line, "\r\n")] = 0;
    const char* p = skip_blanks(line);
    if (!*p || *p == '#') continue;
    char keys[256], ascii_text[256], host_name[256];
    p = next_word(p, keys, sizeof(keys));
    const char* after2 = p ? next_word(p, ascii_text, sizeof(ascii_text)) : nullptr;
    const char* after3 = after2 ? next_word(after2, host_name, sizeof(host_name)) : nullptr;
    // A short line ends the reading, but the entries before it stay and still set the paste link
    // below.
    if (!after3) {
      log.log_panic("keymap line %d: expected 3 columns", line_no);
      break;
    }
    // Splits the first column in place: "KV_KEY_A+KV_KEY_B" leaves "KV_KEY_A" in keys and modifier
    // pointing at "KV_KEY_B".
    char* modifier = strchr(keys, '+');
    if (modifier) *modifier++ = 0;
    if (!parse_ascii(ascii_text, &ascii))
      log.log_panic(
          "keymap line %d: ascii equivalent is \"%s\" but it must be char constant like 'x', or "
          "one of space,tab,return,none",
          line_no, ascii_text);
    s32 base_key = guest_key_by_name(keys);
    s32 mod_key = modifier ? guest_key_by_name(modifier) : -1;
    // The converter answers a u32, so the cast is what turns its 0xFFFFFFFF for an unknown name
    // into the -1 tested below.
    s32 host_key = converter ? s32(converter(host_name)) : 0;
    KV_LOG_DEBUG(&log, "baseKey='%s' (%d), modSym='%s' (%d), ascii=%d, guisym='%s' (%d)", keys, base_key,
                 modifier ? modifier : "none", mod_key, ascii, host_name, host_key);
    if (base_key < 0) {
      log.log_panic("line %d: unknown KV_KEY constant '%s'", line_no, keys);
      continue;
    }
    if (converter && host_key == -1) {
      log.log_panic("line %d: unknown host key name '%s' (wrong keymap ?)", line_no, host_name);
      continue;
    }
    if (count == 0xFFFF) continue;  // the count is 16 bits wide
    // The result goes into a second pointer because a failed realloc leaves the old block
    // allocated, and table must keep hold of it.
    keymap_entry_t* grown =
        static_cast<keymap_entry_t*>(realloc(table, (count + 1u) * sizeof(keymap_entry_t)));
    if (!grown) {
      log.log_panic("Can not allocate memory for keymap table.");
      break;
    }
    table = grown;
    table[count++] = {base_key, mod_key, ascii, host_key};
  }
  log.log_info("Loaded %d symbols", int(count));
  fclose(f);
  if (count) kv_keymap_links.findAsciiChar = paste_lookup;
}

const keymap_entry_t* kv_host_keymap_c::entry_for_host_key(u32 host_key) {
  for (unsigned i = 0; i < count; i++)
    if (u32(table[i].hostKey) == host_key) {
      KV_LOG_DEBUG(&log, "key 0x%02x matches hostKey for entry #%d", host_key, int(i));
      return &table[i];
    }
  KV_LOG_DEBUG(&log, "key %02x matches no entries", host_key);
  return nullptr;
}

const keymap_entry_t* kv_host_keymap_c::findAsciiChar(u8 ascii) {
  KV_LOG_DEBUG(&log, "findAsciiChar (0x%02x)", ascii);
  for (unsigned i = 0; i < count; i++)
    if (table[i].ascii == s32(ascii)) {
      KV_LOG_DEBUG(&log, "key %02x matches ascii for entry #%d", ascii, int(i));
      return &table[i];
    }
  KV_LOG_DEBUG(&log, "key 0x%02x matches no entries", ascii);
  return nullptr;
}

s32 kv_host_keymap_c::guest_key_by_name(const char* name) {
  for (int i = 0; i < KV_KEYMAP_NAMED_KEYS; i++)
    if (!strcmp(kKeyNames[i], name)) return i;
  return -1;
}

const char* kv_host_keymap_c::guest_key_name(u32 code) {
  // A release code names the same key as its press.
  code &= ~KV_KEY_RELEASE_BIT;
  return code < KV_KEYMAP_NAMED_KEYS ? kKeyNames[code] : nullptr;
}
