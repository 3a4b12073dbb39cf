// Keymap files: syntax, refusals and lookups.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "devices/input/keyboard.h"
#include "devices/input/ps2_scancodes.h"
#include "display_fixture.h"
#include "gui/keymap.h"
#include "gui/rfb_keys.h"
#include "temp_dir.h"

namespace {
// Host key lookup in the form read_keymap_file takes. The value u32(-1) says the name is unknown,
// which makes the reader refuse the line.
u32 convert(const char* name) {
  if (!strcmp(name, "A")) return 0x41;
  if (!strcmp(name, "B")) return 0x42;
  if (!strcmp(name, "Space")) return 0x20;
  return u32(-1);
}
}  // namespace

class Keymap : public DisplayTest {
 protected:
  // kv_host_keymap is a global, so entries left in it would show up in the next test's counts and
  // lookups.
  void TearDown() override {
    kv_host_keymap.clear();
    DisplayTest::TearDown();
  }
  // Enters the temporary folder itself, so call it once per test; TearDown removes the folder
  // along with the map.
  std::string write_map(const char* text) {
    enter_temp_folder();
    FILE* f = fopen("map.txt", "w");
    fputs(text, f);
    fclose(f);
    return temp_folder + "/map.txt";
  }
};

TEST_F(Keymap, LinesMapKeysModifiersAndCharacters) {
  std::string path = write_map(
      "# comment\n"
      "\n"
      "KV_KEY_A 'a' A\n"
      "KV_KEY_A+KV_KEY_SHIFT_L 'A' A   trailing words are ignored\n"
      "KV_KEY_SPACE space Space\n"
      "KV_KEY_B none B\n");
  kv_host_keymap.read_keymap_file(convert, path.c_str());
  // The comment and the blank line make no entries, which leaves four of the six lines.
  ASSERT_EQ(kv_host_keymap.entry_count(), 4);
  const keymap_entry_t* e = kv_host_keymap.entry(0);
  EXPECT_EQ(e->baseKey, 20);
  // -1 stands for no modifier here, and in the ascii field for no character, as the "none" line
  // gives.
  EXPECT_EQ(e->modKey, -1);
  EXPECT_EQ(e->ascii, 97);
  EXPECT_EQ(e->hostKey, 0x41);
  EXPECT_EQ(kv_host_keymap.entry(1)->modKey, 1);
  // The first two lines share host key 0x41, and the lookup answers with the earlier one.
  EXPECT_EQ(kv_host_keymap.entry_for_host_key(0x41), kv_host_keymap.entry(0));  // first loaded
  EXPECT_EQ(kv_host_keymap.findAsciiChar(' ')->baseKey, int(KV_KEY_SPACE));
  // The "none" entry holds -1, which would equal 255 if it were cut to a byte. Trying all 256
  // values shows that no character search ends on such an entry.
  for (int c = 0; c < 256; c++) {
    const keymap_entry_t* f = kv_host_keymap.findAsciiChar(u8(c));
    if (f) {
      EXPECT_NE(f->ascii, -1);
    }
  }
  // The keyboard's paste pump now finds characters.
  u32 key;
  s32 modifier;
  // The keyboard reaches the map through this link, which hands back key and modifier separately:
  // 'A' gives the A key with left Shift.
  ASSERT_NE(kv_keymap_links.findAsciiChar, nullptr);
  EXPECT_TRUE(kv_keymap_links.findAsciiChar('A', &key, &modifier));
  EXPECT_EQ(key, u32(KV_KEY_A));
  EXPECT_EQ(modifier, int(KV_KEY_SHIFT_L));
}

TEST_F(Keymap, RefusedLines) {
  std::string path = write_map(
      "KV_KEY_NOPE 'a' A\n"
      "KV_KEY_A 'ab' A\n"
      "KV_KEY_B x B\n"
      "KV_KEY_A 'a' Unknown\n"
      "KV_KEY_B 'b' B\n"
      "KV_KEY_A 'a'\n"
      "KV_KEY_B 'c' B\n");
  take_log();
  kv_host_keymap.read_keymap_file(convert, path.c_str());
  const std::string log = take_log();
  EXPECT_NE(log.find("line 1: unknown KV_KEY constant 'KV_KEY_NOPE'"), std::string::npos);
  EXPECT_NE(log.find("keymap line 2: ascii equivalent is \"'ab'\""), std::string::npos);
  EXPECT_NE(log.find("keymap line 3: ascii equivalent is \"x\""), std::string::npos);
  EXPECT_NE(log.find("line 4: unknown host key name 'Unknown' (wrong keymap ?)"), std::string::npos);
  EXPECT_NE(log.find("keymap line 6: expected 3 columns"), std::string::npos);
  // Lines 2 and 3 keep the last good character column (line 1's 'a'); line 7 is never read.
  ASSERT_EQ(kv_host_keymap.entry_count(), 3);
  EXPECT_EQ(kv_host_keymap.entry(0)->ascii, 'a');
  EXPECT_EQ(kv_host_keymap.entry(2)->ascii, 'b');
}

TEST_F(Keymap, NamesAndMissingFiles) {
  EXPECT_EQ(kv_host_keymap_c::guest_key_by_name("KV_KEY_POWER_WAKE"), 118);
  // Key number 0 is a real key, so a failed lookup has to be told by -1 and not by zero.
  EXPECT_EQ(kv_host_keymap_c::guest_key_by_name("KV_KEY_CTRL_L"), 0);
  // Every letter is named after itself, K and X included.
  for (char c = 'A'; c <= 'Z'; c++)
    EXPECT_EQ(kv_host_keymap_c::guest_key_by_name((std::string("KV_KEY_") + c).c_str()), 20 + (c - 'A')) << c;
  EXPECT_EQ(kv_host_keymap_c::guest_key_by_name("KV_KEY_?"), -1);
  // The release bit is ignored when a key is named, so a key has the same name going down and
  // coming up.
  EXPECT_STREQ(kv_host_keymap_c::guest_key_name(20 | 0x80000000u), "KV_KEY_A");
  EXPECT_EQ(kv_host_keymap_c::guest_key_name(119), nullptr);
  take_log();
  // No lookup function is needed here, because both paths are refused before any line is parsed.
  kv_host_keymap.read_keymap_file(nullptr, "/nonexistent/map");
  EXPECT_TRUE(logged("Can not stat keymap file '/nonexistent/map'."));
  const std::string folder = kv_test::temp_root();
  kv_host_keymap.read_keymap_file(nullptr, folder.c_str());
  EXPECT_TRUE(logged("Keymap file '" + folder + "' is not a file"));
  EXPECT_FALSE(kv_host_keymap.has_keymap_entries());
}

// The keymaps that ship: each loads with the remote viewer's key names without a
// complaint, and the characters Paste types come from the layout's own keys.
TEST_F(Keymap, ShippedMapsTypeTheirLayoutsCharacters) {
  // One character and the key and modifier that must type it; a modifier of -1 means the key is
  // pressed alone.
  struct probe_t {
    char ch;
    int key, modifier;  // -1: no key gives it
  };
  const struct {
    const char* file;
    std::vector<probe_t> probes;
  } maps[] = {
      {"x11-pc-us.map",
       {{'a', KV_KEY_A, -1}, {'A', KV_KEY_A, KV_KEY_SHIFT_L}, {'@', KV_KEY_2, KV_KEY_SHIFT_L},
        {'|', KV_KEY_BACKSLASH, KV_KEY_SHIFT_L}, {'\n', KV_KEY_ENTER, -1}, {'\'', KV_KEY_SINGLE_QUOTE, -1}}},
      {"x11-pc-de.map",
       {{'y', KV_KEY_Z, -1}, {'Z', KV_KEY_Y, KV_KEY_SHIFT_L}, {'@', KV_KEY_Q, KV_KEY_ALT_R},
        {'\\', KV_KEY_MINUS, KV_KEY_ALT_R}, {'|', KV_KEY_LEFT_BACKSLASH, KV_KEY_ALT_R}, {'-', KV_KEY_SLASH, -1}}},
      {"x11-pc-jp.map",
       {{':', KV_KEY_SINGLE_QUOTE, -1}, {'@', KV_KEY_LEFT_BRACKET, -1}, {'(', KV_KEY_8, KV_KEY_SHIFT_L},
        {'\\', -1, -1}}},
  };
  for (const auto& map : maps) {
    SCOPED_TRACE(map.file);
    // Each map starts from an empty table, so a probe cannot be answered by an entry of the map
    // before it.
    kv_host_keymap.clear();
    take_log();
    kv_host_keymap.read_keymap_file(rfb_keysym_by_name, (std::string(KV_KEYMAP_DIR) + "/" + map.file).c_str());
    const std::string log = take_log();
    // The refusals tested above contain "keymap line" or "unknown", so these two searches catch a
    // shipped line that is malformed or names a key nobody knows.
    EXPECT_EQ(log.find("keymap line"), std::string::npos) << log;
    EXPECT_EQ(log.find("unknown"), std::string::npos) << log;
    // Guards against a map that loads without complaint but yields next to nothing.
    EXPECT_GT(kv_host_keymap.entry_count(), 100);
    for (const probe_t& p : map.probes) {
      const keymap_entry_t* e = kv_host_keymap.findAsciiChar(u8(p.ch));
      if (p.key < 0) {
        EXPECT_EQ(e, nullptr) << p.ch;
        continue;
      }
      // This one stops the test on failure, since the lines after it dereference the entry.
      ASSERT_NE(e, nullptr) << p.ch;
      EXPECT_EQ(e->baseKey, p.key) << p.ch;
      EXPECT_EQ(e->modKey, p.modifier) << p.ch;
    }
  }
  // A line of shell typed from the US map finds a key for every character.
  kv_host_keymap.clear();
  kv_host_keymap.read_keymap_file(rfb_keysym_by_name, KV_KEYMAP_DIR "/x11-pc-us.map");
  // Covers the printable ASCII range, 0x20 to 0x7E, and leaves out the delete code 0x7F.
  for (int c = 0x20; c < 0x7F; c++) EXPECT_NE(kv_host_keymap.findAsciiChar(u8(c)), nullptr) << char(c);
}
