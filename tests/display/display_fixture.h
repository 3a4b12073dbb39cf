// The display adapter on a bare board: the real port space, PCI configuration
// mechanism and guest memory, a plain CMOS, and a front end that records what the
// adapter asks it to show.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bare_board.h"
#include "devices/bus/device_registry.h"
#include "devices/bus/iface.h"
#include "devices/display/vbe_vga.h"
#include "gui/host_gui.h"

struct DimensionCall {
  unsigned x, y, font_height, font_width, bpp;
  bool operator==(const DimensionCall& o) const {
    return x == o.x && y == o.y && font_height == o.font_height && font_width == o.font_width && bpp == o.bpp;
  }
};

// Keeps the base class's shared framebuffer (like the headless front end) and records
// every call an adapter makes.
class RecordingGui : public kv_host_gui_c {
 public:
  void open_display(int argc, char* argv[], unsigned headerbar_y) override {
    options.assign(argv, argv + argc);
  }
  void dimension_update(unsigned x, unsigned y, unsigned fh, unsigned fw, unsigned bpp) override {
    dims.push_back({x, y, fh, fw, bpp});
    kv_host_gui_c::dimension_update(x, y, fh, fw, bpp);
  }
  void redraw_text_screen(const u8* old_text, const u8* new_text, unsigned cx, unsigned cy,
                          const text_mode_info_t* info) override {
    text_calls++;
    whole_text_drawn = old_text == nullptr;
    last_info = *info;
    cursor_x = cx;
    cursor_y = cy;
    first_cells.assign(new_text, new_text + 160);
  }
  void blit_tile(const u8* tile, unsigned x, unsigned y) override { tiles.push_back({x, y}); }
  bool set_palette_entry(u8 index, u8 r, u8 g, u8 b) override {
    palette.push_back({index, r, g, b});
    return redraw_on_palette;
  }
  void present_screen() override { presents++; }
  void blank_screen() override { blanks++; }
  int write_host_clipboard(const u8* text, int length) override {
    clipboard.assign(reinterpret_cast<const char*>(text), size_t(length));
    return clipboard_works;
  }
  unsigned make_bitmap(const u8* bits, unsigned width, unsigned height) override {
    bitmaps.emplace_back(bits, bits + width * height / 8);
    return unsigned(bitmaps.size());
  }
  unsigned add_headerbar_button(unsigned bitmap_id, unsigned alignment, void (*f)()) override {
    buttons.push_back({bitmap_id, alignment});
    return unsigned(buttons.size() - 1);
  }
  void set_button_tooltip(unsigned button_id, const char* text) override { tooltips.push_back(text); }
  void swap_button_bitmap(unsigned button_id, unsigned bitmap_id) override {
    if (button_id < buttons.size()) buttons[button_id][0] = bitmap_id;
  }
  void show_status_item(unsigned index, bool active, bool write) override {
    status_draws.push_back({index, unsigned(active), unsigned(write)});
  }

  std::vector<DimensionCall> dims;
  int text_calls = 0;
  bool whole_text_drawn = false;  // the last text update came without old text
  text_mode_info_t last_info = {};
  unsigned cursor_x = 0, cursor_y = 0;
  std::vector<u8> first_cells;
  std::vector<std::pair<unsigned, unsigned>> tiles;
  struct Pal {
    u8 index, r, g, b;
  };
  std::vector<Pal> palette;
  bool redraw_on_palette = false;
  int presents = 0, blanks = 0;
  std::string clipboard;
  int clipboard_works = 1;
  std::vector<std::vector<unsigned>> status_draws;
  std::vector<std::vector<u8>> bitmaps;
  std::vector<std::vector<unsigned>> buttons;  // bitmap id, alignment
  std::vector<std::string> tooltips;
  std::vector<std::string> options;  // argv of `open_display`
};

class RecordingKeyboard : public kv_keyboard_iface_c {
 public:
  void gen_scancode(u32 key) override { keys.push_back(key); }
  void paste_bytes(u8* bytes, s32 length) override {
    pasted.assign(reinterpret_cast<char*>(bytes), size_t(length));
    delete[] bytes;
  }
  std::vector<u32> keys;
  std::string pasted;
};

class DisplayTest : public BareBoardTest {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Loads and initialises the adapter with the given extension ("none" or "vbe"), on
  // PCI ("pcivga" in slot 1) or ISA.
  void start_vga(const char* extension, bool pci = false);
  kv_vbe_vga_c* vga() { return static_cast<kv_vbe_vga_c*>(device_registry.active_vga); }

  static u8 peek(u64 addr);
  static void poke(u64 addr, u8 value);
  // A run of bytes through guest memory, page by page.
  static void poke_block(u64 addr, const std::vector<u8>& bytes);

  // Register writes as a VGA BIOS makes them.
  static void crtc(u8 index, u8 value) { outp(0x3D4, u32(value) << 8 | index, 2); }
  static void seq(u8 index, u8 value) { outp(0x3C4, u32(value) << 8 | index, 2); }
  static void gc(u8 index, u8 value) { outp(0x3CE, u32(value) << 8 | index, 2); }
  static void attr(u8 index, u8 value) {
    inp(0x3DA);
    outp(0x3C0, index);
    outp(0x3C0, value);
    outp(0x3C0, 0x20);  // the index write turned the palette off; turn it back on
  }
  static void vbe(u16 index, u16 value) {
    outp(0x1CE, index, 2);
    outp(0x1CF, value, 2);
  }
  static u16 vbe_get(u16 index) {
    outp(0x1CE, index, 2);
    return u16(inp(0x1CF, 2));
  }
  // The standard 80 x 25 colour text mode, as the VGA BIOS programs it.
  static void set_mode3();
  static void set_mode13();

  // Runs the adapter's refresh until it has drawn (retrace windows are skipped by the
  // adapter, so time moves on between tries).
  void update();

  // Runs the test in a fresh temporary folder (for the snapshot files).
  std::string enter_temp_folder();
  void leave_temp_folder();

  RecordingGui gui;
  RecordingKeyboard keyboard;
  static PlainCmos cmos;
  std::string temp_folder, saved_folder;
};

std::string read_file(const std::string& path);
