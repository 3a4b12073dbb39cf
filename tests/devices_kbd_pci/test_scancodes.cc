// Scan-code sets, the 8042 translation, and host keys as the guest reads them.
#include <gtest/gtest.h>

#include <cstring>

#include "devices/input/ps2_scancodes.h"
#include "kbd_fixture.h"

namespace {

// The sequence ends at its first zero byte, so a key without codes gives an empty list.
Bytes seq(const kv_scancode_seq_t& s) {
  Bytes b;
  for (const u8* p = s.bytes; *p; p++) b.push_back(*p);
  return b;
}

// What the controller sends for a set-2 sequence with translation on.
Bytes translated(const Bytes& set2) {
  Bytes out;
  u8 release = 0;
  for (u8 b : set2) {
    // The release prefix is not passed on; it sets bit 7 of the next code instead. For the right
    // Ctrl key, E0 F0 14 becomes E0 9D: E0 maps to itself, F0 is swallowed, and 14 maps to 1D,
    // which gains 0x80.
    if (b == 0xF0) {
      release = 0x80;
      continue;
    }
    out.push_back(translation8042.map[b] | release);
    release = 0;
  }
  return out;
}

// The translation of every key's set-2 codes is its set-1 codes: the key list and the
// controller's table agree.
TEST(ScanCodeTables, TranslatedSetTwoIsSetOneForEveryKey) {
  for (u32 k = 0; k < KV_KEY_NBKEYS; k++) {
    SCOPED_TRACE(kv_key_name(k));
    // The second index is the set number less one. Keys without codes compare as two empty strings
    // and pass.
    const auto& set1 = scancode_table.key[k][0];
    const auto& set2 = scancode_table.key[k][1];
    EXPECT_EQ(hex(translated(seq(set2.make))), hex(seq(set1.make)));
    EXPECT_EQ(hex(translated(seq(set2.brk))), hex(seq(set1.brk)));
  }
}

TEST(ScanCodeTables, BreakCodesFollowEachSetsRule) {
  struct Case {
    u32 key;
    unsigned set;
    const char* make;
    const char* brk;
  };
  // Pause has no break code in sets 1 and 2, since its make sequence already contains the release.
  // Print wraps its code in a left shift there, and its release undoes the two in reverse order.
  const Case cases[] = {
      {KV_KEY_CTRL_L, 0, "1D", "9D"},
      {KV_KEY_CTRL_R, 0, "E0 1D", "E0 9D"},
      {KV_KEY_CTRL_L, 1, "14", "F0 14"},
      {KV_KEY_CTRL_R, 1, "E0 14", "E0 F0 14"},
      {KV_KEY_A, 2, "1C", "F0 1C"},
      {KV_KEY_PRINT, 0, "E0 2A E0 37", "E0 B7 E0 AA"},
      {KV_KEY_PRINT, 1, "E0 12 E0 7C", "E0 F0 7C E0 F0 12"},
      {KV_KEY_PRINT, 2, "57", "F0 57"},
      {KV_KEY_PAUSE, 0, "E1 1D 45 E1 9D C5", ""},
      {KV_KEY_PAUSE, 1, "E1 14 77 E1 F0 14 F0 77", ""},
      {KV_KEY_PAUSE, 2, "62", "F0 62"},
      {KV_KEY_POWER_POWER, 2, "", ""},
      {KV_KEY_POWER_WAKE, 2, "", ""},
      {KV_KEY_POWER_WAKE, 1, "E0 5E", "E0 F0 5E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << kv_key_name(c.key) << " set " << c.set + 1);
    EXPECT_EQ(hex(seq(scancode_table.key[c.key][c.set].make)), c.make);
    EXPECT_EQ(hex(seq(scancode_table.key[c.key][c.set].brk)), c.brk);
  }
  // 0x83 and 0x84 translate to codes below 0x80, which leaves bit 7 free to mark a release. The
  // prefix 0xE0 has to map to itself to survive translation.
  EXPECT_EQ(translation8042.map[0x00], 0xFF);
  EXPECT_EQ(translation8042.map[0x76], 0x01);
  EXPECT_EQ(translation8042.map[0x83], 0x41);
  EXPECT_EQ(translation8042.map[0x84], 0x54);
  EXPECT_EQ(translation8042.map[0xE0], 0xE0);
}

class HostKeys : public KeyboardTest {
 protected:
  void SetUp() override {
    KeyboardTest::SetUp();
    start_keyboard();
  }
  void set_translation(bool on) {
    // Command 0x60 makes the next data byte the controller's command byte. The two values differ
    // in bit 6 alone, the translation bit.
    command(0x60);
    data(on ? 0x61 : 0x21);  // interrupts on, mouse clock off, translation as asked
  }
  void select_set(u8 set) {
    data(0xF0);
    data(set);
    // The keyboard acknowledges both the command and its argument. Reading the two bytes here
    // keeps them out of the codes the caller checks next, and they arrive as FA with translation
    // on as well.
    EXPECT_EQ(hex(drain()), "FA FA");
  }
};

TEST_F(HostKeys, WhatTheGuestReadsForAKey) {
  struct Case {
    u32 key;
    bool translate;
    u8 set;
    const char* press;
    const char* release;
  };
  const Case cases[] = {
      {KV_KEY_A, true, 2, "1E", "9E"},
      {KV_KEY_A, false, 2, "1C", "F0 1C"},
      {KV_KEY_PAUSE, true, 2, "E1 1D 45 E1 9D C5", ""},
      {KV_KEY_CTRL_R, true, 2, "E0 1D", "E0 9D"},
      {KV_KEY_A, false, 1, "1E", "9E"},
      {KV_KEY_A, false, 3, "1C", "F0 1C"},
      {KV_KEY_ESC, false, 3, "08", "F0 08"},
      // Translation applies to whatever set is current.
      {KV_KEY_ESC, true, 3, "64", "E4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << kv_key_name(c.key) << " set " << int(c.set) << " translate "
                                    << c.translate);
    // Both settings carry over from one case to the next, so every case sets both.
    set_translation(c.translate);
    select_set(c.set);
    key(c.key);
    EXPECT_EQ(hex(drain()), c.press);
    key(c.key, true);
    EXPECT_EQ(hex(drain()), c.release);
  }
}

TEST_F(HostKeys, KeysAreDroppedWhileTheKeyboardIsDisabledOrNotScanning) {
  command(0xAD);
  key(KV_KEY_B);
  // Enabling the interface again brings nothing back: the key was dropped, not held.
  command(0xAE);
  EXPECT_EQ(hex(drain()), "");
  data(0xF5);  // reset and disable scanning
  EXPECT_EQ(hex(drain()), "FA");
  key(KV_KEY_B);
  EXPECT_EQ(hex(drain()), "");
  data(0xF4);
  EXPECT_EQ(hex(drain()), "FA");
  key(KV_KEY_B);
  // Only the press after F4 arrives, as the translated set-1 code of B.
  EXPECT_EQ(hex(drain()), "30");
}

TEST_F(HostKeys, AFullKeyboardBufferDropsCodes) {
  // Each press is a single byte, so sixteen fit and the last four are dropped. The logged 2e is
  // the translated code, not the 21 that set 2 has for C.
  for (int i = 0; i < 20; i++) key(KV_KEY_C);
  EXPECT_TRUE(logged("internal keyboard buffer full, ignoring scancode.(2e)"));
  EXPECT_EQ(drain().size(), 16u);
}

// A keymap that types lower-case letters, and capitals with the left shift.
bool letters_keymap(u8 c, u32* key, s32* modifier) {
  // This relies on the letter keys being numbered consecutively: 'c' gives KV_KEY_A + 2. A
  // modifier of -1 means none, and for a character that is no letter the function returns false
  // and leaves both outputs alone.
  if (c >= 'a' && c <= 'z') {
    *key = KV_KEY_A + (c - 'a');
    *modifier = -1;
    return true;
  }
  if (c >= 'A' && c <= 'Z') {
    *key = KV_KEY_A + (c - 'A');
    *modifier = KV_KEY_SHIFT_L;
    return true;
  }
  return false;
}

// Copies the text without its terminating zero, so the length has to be passed along separately.
// The tests hand the block to paste_bytes and do not free it themselves.
u8* text_copy(const char* text) {
  size_t n = strlen(text);
  u8* b = new u8[n];
  memcpy(b, text, n);
  return b;
}

TEST_F(HostKeys, PastedTextBecomesKeyStrokes) {
  kv_keymap_links.findAsciiChar = letters_keymap;
  kbd()->paste_bytes(text_copy("aB!"), 3);
  EXPECT_TRUE(logged("paste character 0x21 ignored"));
  // 'a', then shift + 'b': six codes, within the keyboard's buffer at once.
  EXPECT_EQ(hex(drain()), "1E 9E 2A 30 B0 AA");
  EXPECT_EQ(kbd()->paste_buffer, nullptr);
  // The keymap hook is global, so it is cleared before other tests run.
  kv_keymap_links.findAsciiChar = nullptr;
}

TEST_F(HostKeys, ALongPasteGoesOnAtEachPasteStep) {
  set_param("keyboard_mouse.keyboard.paste_delay", 1000);
  EXPECT_TRUE(logged("will paste characters every 4 keyboard ticks"));
  kv_keymap_links.findAsciiChar = letters_keymap;
  kbd()->paste_bytes(text_copy("abcdefghij"), 10);
  EXPECT_EQ(kbd()->paste_position, 4u);  // eight codes queued, the rest waits for room
  // Reading makes room and lets the paste continue. Ten letters with press and release are twenty
  // codes, more than the keyboard's buffer holds at once.
  EXPECT_EQ(hex(drain()), "1E 9E 30 B0 2E AE 20 A0 12 92 21 A1 22 A2 23 A3 17 97 24 A4");
  EXPECT_EQ(kbd()->paste_buffer, nullptr);
  kv_keymap_links.findAsciiChar = nullptr;
}

TEST_F(HostKeys, AHostKeyStopsAPasteAndIsLost) {
  set_param("keyboard_mouse.keyboard.paste_delay", 1000);
  kv_keymap_links.findAsciiChar = letters_keymap;
  kbd()->paste_bytes(text_copy("abcdefghij"), 10);
  key(KV_KEY_Z);
  // The four letters already queued still arrive; the other six and the Z do not.
  EXPECT_EQ(hex(drain()), "1E 9E 30 B0 2E AE 20 A0");
  EXPECT_EQ(kbd()->paste_buffer, nullptr);
  kv_keymap_links.findAsciiChar = nullptr;
}

TEST_F(HostKeys, ANewPasteReplacesAnUnfinishedOne) {
  kv_keymap_links.findAsciiChar = letters_keymap;
  kbd()->paste_bytes(text_copy("abcdefgh"), 8);
  kbd()->paste_bytes(text_copy("z"), 1);
  // Four of the eight characters were queued when the second paste came, which leaves four to be
  // counted as lost.
  EXPECT_TRUE(logged("previous paste was not completed!  4 chars lost"));
  kv_keymap_links.findAsciiChar = nullptr;
}

}  // namespace
