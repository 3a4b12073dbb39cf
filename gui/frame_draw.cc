/*
 * Paints bars, status fields and characters straight into the caller's pixel array, dropping
 * whatever falls past the surface's right or bottom edge. The header bar keeps its own pictures
 * and buttons, and a picture has to be added before the button that shows it, because the button's
 * place is fixed from the picture's width at that moment. Drawing and hit testing both get a
 * button's column from the same method, so they agree at a given frame width. Nothing here records
 * which area changed; that is left to the caller.
 */
#include "gui/frame_draw.h"

#include "gui/host_gui.h"
#include "gui/rfb_font.h"

template <class P>
void frame_fill(frame_surface_t<P>& s, unsigned x, unsigned y, unsigned w, unsigned h, P colour) {
  for (unsigned r = y; r < y + h && r < s.height; r++)
    for (unsigned c = x; c < x + w && c < s.width; c++) s.pixels[size_t(r) * s.width + c] = colour;
}

template <class P>
void frame_small_text(frame_surface_t<P>& s, unsigned x, unsigned y, const char* text, unsigned max_chars,
                      unsigned right, P fg, P bg, unsigned advance) {
  // A character is drawn only if its full advance fits: from x = 2 with right = 30 and advance 8,
  // characters land at 2, 10 and 18, and a fourth at 26 would end at 34.
  for (unsigned i = 0; text[i] && i < max_chars && x + advance <= right; i++, x += advance)
    for (unsigned r = 0; r < 8 && y + r < s.height; r++) {
      const u8 bits = rfb_small_glyph_row(u8(text[i]), r);
      // A glyph has 8 columns, so an advance above 8 leaves the extra columns as they were, while
      // a smaller one cuts the glyph.
      for (unsigned c = 0; c < advance && c < 8 && x + c < s.width; c++)
        s.pixels[size_t(y + r) * s.width + x + c] = bits & (0x80 >> c) ? fg : bg;
    }
}

template <class P>
void frame_status_cell(frame_surface_t<P>& s, unsigned left, unsigned right, unsigned top, const char* text,
                       unsigned max_chars, P fg, P bg, unsigned advance) {
  if (right > s.width) right = s.width;
  // Must come before the fill, since right - left is unsigned and would wrap to a huge width.
  if (left >= right) return;
  frame_fill(s, left, top, right - left, 16, bg);
  frame_small_text(s, left + 2, top + 4, text, max_chars, right, fg, bg, advance);
}

void frame_headerbar_c::clear() {
  bitmaps.clear();
  buttons.clear();
  next_left = next_right = 0;
}

int frame_headerbar_c::add_bitmap(const u8* bits, unsigned width, unsigned height, unsigned max) {
  if (bitmaps.size() >= max) return -1;
  frame_bitmap_t b;
  b.width = width;
  b.height = height;
  // Copies the rows, so the caller's array need not outlive the call. Each row is rounded up to
  // whole bytes: a width of 10 takes 2 bytes.
  b.bits.assign(bits, bits + size_t((width + 7) / 8) * height);
  bitmaps.push_back(std::move(b));
  return int(bitmaps.size() - 1);
}

int frame_headerbar_c::add_button(unsigned bitmap, unsigned align, void (*callback)(), unsigned max) {
  if (buttons.size() >= max) return -1;
  // An unknown picture counts as width 0: the button gets an index but takes no room.
  const unsigned width = bitmap < bitmaps.size() ? bitmaps[bitmap].width : 0;
  frame_button_t b = {bitmap, 0, align, callback};
  if (align == KV_HB_LEFT) {
    b.origin = next_left;
    next_left += width;
  } else {
    // Added before it is stored, because a right button's origin measures to its left edge. Two
    // 32-pixel buttons get origins 32 and 64, hence columns 608 and 576 in a 640-pixel frame.
    next_right += width;
    b.origin = next_right;
  }
  buttons.push_back(b);
  return int(buttons.size() - 1);
}

bool frame_headerbar_c::swap_bitmap(unsigned button, unsigned bitmap) {
  if (button >= buttons.size() || bitmap >= bitmaps.size() || buttons[button].bitmap == bitmap) return false;
  // The origin stays as it was, so neighbours do not move even if the new picture has another
  // width.
  buttons[button].bitmap = bitmap;
  return true;
}

// The index is not checked here; callers must pass one below count().
unsigned frame_headerbar_c::button_x(unsigned button, unsigned frame_width) const {
  const frame_button_t& b = buttons[button];
  if (b.align == KV_HB_LEFT) return b.origin;
  return frame_width > b.origin ? frame_width - b.origin : 0;
}

// Tests the column only, so the caller must already know that the row lies in the bar.
int frame_headerbar_c::button_at(unsigned x, unsigned frame_width) const {
  for (unsigned i = 0; i < buttons.size(); i++) {
    if (buttons[i].bitmap >= bitmaps.size()) continue;
    const unsigned left = button_x(i, frame_width);
    if (x >= left && x < left + bitmaps[buttons[i].bitmap].width) return int(i);
  }
  return -1;
}

template <class P>
void frame_headerbar_c::draw_button(frame_surface_t<P>& s, unsigned button, P fg, P bg) const {
  if (button >= buttons.size() || buttons[button].bitmap >= bitmaps.size()) return;
  const frame_bitmap_t& b = bitmaps[buttons[button].bitmap];
  const unsigned x = button_x(button, s.width);
  const unsigned row_bytes = (b.width + 7) / 8;
  for (unsigned r = 0; r < b.height && r < s.height; r++)
    for (unsigned c = 0; c < b.width && x + c < s.width; c++) {
      const size_t at = size_t(r) * row_bytes + c / 8;
      // Pictures have their lowest bit leftmost, the reverse of the font rows.
      const bool set = at < b.bits.size() && (b.bits[at] >> (c & 7) & 1);
      s.pixels[size_t(r) * s.width + x + c] = set ? fg : bg;
    }
}

template <class P>
void frame_headerbar_c::draw(frame_surface_t<P>& s, unsigned height, P fg, P bg) const {
  // The background goes first, as it would otherwise erase the buttons.
  frame_fill(s, 0, 0, s.width, height, bg);
  for (unsigned i = 0; i < buttons.size(); i++) draw_button(s, i, fg, bg);
}

template <class P>
void frame_text_cell(frame_surface_t<P>& s, const frame_rect_t& clip, unsigned x, unsigned y,
                     const frame_cell_t& cell, P fg, P bg) {
  const unsigned x1 = clip.x1 < s.width ? clip.x1 : s.width;
  const unsigned y1 = clip.y1 < s.height ? clip.y1 : s.height;
  for (unsigned line = cell.first_line; line < cell.end_line; line++) {
    const unsigned py = y + (line - cell.first_line);
    if (py < clip.y0) continue;
    if (py >= y1) break;
    const u8 bits = line < 32 ? cell.glyph[line] : 0;
    const bool swap = cell.cursor && line >= cell.cursor_start && line <= cell.cursor_end;
    const P on = swap ? bg : fg, off = swap ? fg : bg;
    P* out = &s.pixels[size_t(py) * s.width];
    unsigned px = x;
    for (unsigned col = cell.first_col; col < cell.end_col; col++) {
      const unsigned gx = cell.doubled ? col / 2 : col;
      // When doubled, columns 0 to 15 cover the 8 font bits and column 16 is the first past them.
      const bool set = gx < 8 ? (bits & (0x80 >> gx)) != 0 : (cell.ninth_repeats && (bits & 1));
      // px advances even for clipped pixels, which keeps the later columns in place.
      for (unsigned k = 0; k < cell.x_scale; k++, px++)
        if (px >= clip.x0 && px < x1) out[px] = set ? on : off;
    }
  }
}

// The template bodies are visible only here, so another pixel type needs its own line below to
// link.
#define KV_FRAME_DRAW_FOR(P)                                                                         \
  template void frame_fill<P>(frame_surface_t<P>&, unsigned, unsigned, unsigned, unsigned, P);       \
  template void frame_small_text<P>(frame_surface_t<P>&, unsigned, unsigned, const char*, unsigned,  \
                                    unsigned, P, P, unsigned);                                       \
  template void frame_status_cell<P>(frame_surface_t<P>&, unsigned, unsigned, unsigned, const char*, \
                                     unsigned, P, P, unsigned);                                      \
  template void frame_headerbar_c::draw_button<P>(frame_surface_t<P>&, unsigned, P, P) const;        \
  template void frame_headerbar_c::draw<P>(frame_surface_t<P>&, unsigned, P, P) const;               \
  template void frame_text_cell<P>(frame_surface_t<P>&, const frame_rect_t&, unsigned, unsigned,     \
                                   const frame_cell_t&, P, P);

KV_FRAME_DRAW_FOR(u8)
KV_FRAME_DRAW_FOR(u32)
