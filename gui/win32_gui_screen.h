// The desktop window's frame and how the guest's screen is drawn into it: the header
// bar on top, the guest's screen (narrow text modes stretched twice as wide), the
// status strip below. The simulation thread draws, holding the window's frame lock;
// the window's thread only copies the changed rectangle out.
#pragma once

#include <vector>

#include "devices/display/text_mode_info.h"
#include "framework/types.h"
#include "gui/frame_draw.h"

class kv_host_gui_c;

constexpr unsigned kWin32StatusHeight = 18;
constexpr unsigned kWin32MinFrameWidth = 640;
constexpr unsigned kWin32StatusItems = 10;

class win32_screen_c {
 public:
  // The guest mode shown (already cut to the limits) and the text geometry; the frame is
  // made again when its size changes. Answers whether it changed.
  bool set_mode(unsigned width, unsigned height, unsigned bpp, unsigned font_width, unsigned font_height);
  void set_header_height(unsigned h) { header_h = h; }

  void draw_text(kv_host_gui_c& gui, const u8* old_text, const u8* new_text, unsigned cursor_x,
                 unsigned cursor_y, const text_mode_info_t& info);
  // Pixels of the guest's depth: a tile, or a rectangle of a framebuffer `pitch` bytes a
  // line whose first pixel is (x, y) of the guest's screen.
  void draw_pixels(const u8* pixels, unsigned pitch, unsigned x, unsigned y, unsigned w, unsigned h);
  void blank();
  void set_palette(u8 index, u8 red, u8 green, u8 blue) {
    palette[index] = u32(red) << 16 | u32(green) << 8 | blue;
  }

  // The header bar and the status strip.
  frame_headerbar_c headerbar;
  void draw_headerbar();
  void draw_button(unsigned button);
  void set_hint(const char* text);
  // An empty text takes the tooltip away.
  void set_tooltip(const char* text);
  void set_speed(const char* text);
  void set_item(unsigned item, const char* text, bool active, bool write);
  void set_hide_ips(bool hide) { hide_ips = hide; }
  void draw_status();

  // The rectangle drawn since the last call (empty when nothing was), in frame pixels.
  frame_rect_t take_dirty();

  const u32* pixels() const { return frame.data(); }
  unsigned frame_width() const { return frame_w; }
  unsigned frame_height() const { return frame_h; }
  unsigned header_height() const { return header_h; }
  // Where the guest's screen is in the frame, and its size there (stretched).
  unsigned guest_left() const { return guest_x0; }
  unsigned guest_width() const { return guest_w; }
  unsigned guest_height() const { return guest_h; }
  unsigned stretch() const { return factor; }
  // The frame pixel's colour, for tests.
  u32 pixel(unsigned x, unsigned y) const {
    return x < frame_w && y < frame_h ? frame[size_t(y) * frame_w + x] : 0;
  }

 private:
  void mark(unsigned x, unsigned y, unsigned w, unsigned h);
  void draw_cell(unsigned x, unsigned y, const u8* glyph, u8 ch, u8 attr, unsigned first_col,
                 unsigned end_col, unsigned first_line, unsigned end_line, const text_mode_info_t& info,
                 bool cursor, const frame_rect_t& clip);
  void item_bounds(unsigned part, unsigned* left, unsigned* right) const;
  frame_surface_t<u32> surface() { return {frame.data(), frame_w, frame_h}; }

  std::vector<u32> frame = std::vector<u32>(size_t(kWin32MinFrameWidth) * (480 + 32 + kWin32StatusHeight));
  unsigned frame_w = kWin32MinFrameWidth, frame_h = 480 + 32 + kWin32StatusHeight;
  unsigned header_h = 32;
  unsigned guest_w = 640, guest_h = 480, guest_bpp = 8, factor = 1, guest_x0 = 0;
  unsigned mode_w = 640, mode_h = 480;  // unstretched
  unsigned font_w = 8, font_h = 16, cols = 80, rows = 30;
  bool text_mode = false;
  // What the last text update drew with.
  unsigned last_pan = 0, last_row_pan = 0, last_line_compare = 0xFFFF;
  unsigned last_cursor_x = 0xFFFF, last_cursor_y = 0xFFFF;
  u32 palette[256] = {};
  frame_rect_t dirty = {0, 0, 0, 0};

  char hint[48] = "";
  char tooltip[64] = "";
  char speed[24] = "";
  bool hide_ips = false;
  struct item_t {
    char text[8];
    bool active, write;
  } items[kWin32StatusItems] = {};
};
