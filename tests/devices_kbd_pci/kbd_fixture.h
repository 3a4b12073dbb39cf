// The keyboard controller on the small board, with a front end that records its
// status-bar items and helpers that talk to the 8042 as a guest driver does.
#pragma once

#include <string>
#include <vector>

#include "board_fixture.h"
#include "devices/input/keyboard.h"
#include "devices/input/ps2_scancodes.h"
#include "gui/host_gui.h"

class RecordingGui : public kv_host_gui_c {
 public:
  int add_status_item(const char* text, int auto_off) override {
    items.push_back(text);
    lit.push_back(false);
    return int(items.size()) - 1;
  }
  void set_status_item(int id, int active, int write) override {
    if (id >= 0 && id < int(lit.size())) lit[id] = active != 0;
  }
  void show_mouse_capture(bool enabled) override { capture_shown.push_back(enabled); }
  bool is_lit(const std::string& text) const {
    for (size_t i = 0; i < items.size(); i++)
      if (items[i] == text) return lit[i];
    return false;
  }
  std::vector<std::string> items;
  std::vector<bool> lit;
  std::vector<bool> capture_shown;
};

class KeyboardTest : public BoardTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  kv_keyb_c* kbd() { return static_cast<kv_keyb_c*>(device_registry.active_keyboard); }

  // One service tick of the controller (the default serial delay).
  static void tick(unsigned n = 1) { run_usec(250u * n); }
  // Reads what the controller delivers, as an interrupt-less driver polls it: a byte
  // whenever the status shows the output buffer full, until it stays empty.
  static std::vector<u8> drain();
  static u8 status() { return u8(inp(0x64)); }
  static void command(u8 c) { outp(0x64, c); }
  static void data(u8 d) { outp(0x60, d); }
  // A byte for the mouse, through controller command 0xD4.
  static void to_mouse(u8 d) {
    command(0xD4);
    data(d);
  }
  void key(u32 code, bool release = false) { kbd()->gen_scancode(code | (release ? KV_KEY_RELEASE_BIT : 0)); }

  RecordingGui gui;
};

using Bytes = std::vector<u8>;
std::string hex(const Bytes& b);
