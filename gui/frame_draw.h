// What the drawing front ends (the remote frame buffer, the desktop window) compose
// their frame from: the header bar's pictures and buttons, the status line's cells with
// their small text, and the text screen's character cells. Each front end keeps its
// frame in its own pixel type (one byte of BGR233, or 32-bit 0x00RRGGBB) and passes
// its colours; the drawing is the same.
#pragma once

#include <vector>

#include "devices/display/text_mode_info.h"
#include "framework/types.h"

template <class P>
struct frame_surface_t {
  P* pixels;
  unsigned width, height;  // `width` pixels a line
};

// A rectangle; x1 and y1 exclusive.
struct frame_rect_t {
  unsigned x0, y0, x1, y1;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
};

template <class P>
void frame_fill(frame_surface_t<P>& s, unsigned x, unsigned y, unsigned w, unsigned h, P colour);

// Text in the 8 x 8 status font from (x, y), at most `max_chars` characters and none
// that would reach `right`, `advance` pixels apart (6 keeps the glyphs' own 5 columns
// and one blank column).
template <class P>
void frame_small_text(frame_surface_t<P>& s, unsigned x, unsigned y, const char* text, unsigned max_chars,
                      unsigned right, P fg, P bg, unsigned advance = 8);

// One status cell from `left` to `right` (exclusive) on the status line starting at
// `top`: a 16-pixel-high field in `bg` with the text in it.
template <class P>
void frame_status_cell(frame_surface_t<P>& s, unsigned left, unsigned right, unsigned top, const char* text,
                       unsigned max_chars, P fg, P bg, unsigned advance = 8);

// The header bar's pictures and buttons, laid out as the display contract says: left
// buttons packed from the left edge in creation order, right ones from the right edge.
struct frame_bitmap_t {
  std::vector<u8> bits;  // 1 bit a pixel, rows of whole bytes, the LSB leftmost
  unsigned width, height;
};

struct frame_button_t {
  unsigned bitmap;
  unsigned origin;  // from the left edge, or for a right button from the right edge
  unsigned align;
  void (*callback)();
};

class frame_headerbar_c {
 public:
  void clear();
  // The picture's index, or -1 with `max` pictures made already.
  int add_bitmap(const u8* bits, unsigned width, unsigned height, unsigned max);
  // The button's index, or -1 with `max` buttons made already.
  int add_button(unsigned bitmap, unsigned align, void (*callback)(), unsigned max);
  // False when the button or the picture does not exist or the button shows it already.
  bool swap_bitmap(unsigned button, unsigned bitmap);
  unsigned button_x(unsigned button, unsigned frame_width) const;
  // The button under the frame column x, -1 for none.
  int button_at(unsigned x, unsigned frame_width) const;
  unsigned count() const { return unsigned(buttons.size()); }
  void (*callback(unsigned button) const)() {
    return button < buttons.size() ? buttons[button].callback : nullptr;
  }

  // Set bits in `fg`, clear ones in `bg`.
  template <class P>
  void draw_button(frame_surface_t<P>& s, unsigned button, P fg, P bg) const;
  // The whole bar, `height` lines from the top.
  template <class P>
  void draw(frame_surface_t<P>& s, unsigned height, P fg, P bg) const;

 private:
  std::vector<frame_bitmap_t> bitmaps;
  std::vector<frame_button_t> buttons;
  unsigned next_left = 0, next_right = 0;
};

// One character cell of a text screen. The glyph's pixel columns `first_col` up to
// `end_col` (exclusive) and font lines `first_line` up to `end_line` are drawn from
// (x, y), each glyph column `x_scale` pixels wide, clipped to `clip`. Columns 8 and
// beyond repeat column 7 when `ninth_repeats` (the line-graphics characters), else they
// are background; with `doubled` every font bit is two columns wide. Font lines
// `cursor_start` to `cursor_end` of a cursor cell are drawn with the colours swapped.
struct frame_cell_t {
  const u8* glyph;  // the font's 32 rows of the character, bit 7 leftmost
  unsigned first_col, end_col, first_line, end_line;
  unsigned x_scale;
  bool ninth_repeats, doubled;
  bool cursor;
  unsigned cursor_start, cursor_end;
};

// The attribute colours (0 to 15) of a text cell: with blinking on, attribute bit 7
// blinks instead of brightening the background, and a blinking character in its dark
// phase shows only its background.
inline void frame_cell_colours(u8 attr, u8 blink_bits, unsigned* fg, unsigned* bg) {
  *fg = attr & 0x0F;
  *bg = attr >> 4;
  if (blink_bits & KV_BLINK_ENABLED) {
    *bg &= 7;
    if ((attr & 0x80) && !(blink_bits & KV_BLINK_VISIBLE)) *fg = *bg;
  }
}

template <class P>
void frame_text_cell(frame_surface_t<P>& s, const frame_rect_t& clip, unsigned x, unsigned y,
                     const frame_cell_t& cell, P fg, P bg);
