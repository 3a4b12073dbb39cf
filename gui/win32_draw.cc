// The desktop window's drawing: text screens with their panning, split screen, cursor,
// blinking and 9-dot line graphics, pixels of every guest depth, and the header bar and
// status strip around them, into the frame the window shows.
#include <cstdio>
#include <cstring>

#include "gui/host_gui.h"
#include "gui/win32_gui_screen.h"

namespace {

// The strip's and the bar's own colours, whatever the guest does to its palette.
constexpr u32 kBarBackground = 0xFFFFFF, kBarInk = 0x000000;
constexpr u32 kStripBackground = 0xD4D0C8, kStripInk = 0x000000, kStripGrey = 0x808080;
constexpr u32 kItemActive = 0x00FF00, kItemWrite = 0xFF4000;
constexpr unsigned kGlyphAdvance = 6;

// Status parts: the hint, the speed (unless hidden), then the ten items.
constexpr unsigned kHintEnd = 210, kSpeedEnd = 300, kItemWidth = 40;

unsigned bytes_per_pixel(unsigned bpp) { return (bpp + 1) / 8; }

}  // namespace

bool win32_screen_c::set_mode(unsigned width, unsigned height, unsigned bpp, unsigned fw, unsigned fh) {
  text_mode = fh != 0;
  if (text_mode) {
    font_w = fw ? fw : 8;
    font_h = fh;
    cols = width / font_w;
    rows = height / font_h;
  }
  const unsigned f = text_mode && width <= 399 ? 2 : 1;
  const bool same = width == mode_w && height == mode_h && bpp == guest_bpp && f == factor && frame.size();
  mode_w = width;
  mode_h = height;
  guest_bpp = bpp;
  factor = f;
  guest_w = width * f;
  guest_h = height;
  if (same) return false;
  frame_w = guest_w > kWin32MinFrameWidth ? guest_w : kWin32MinFrameWidth;
  frame_h = header_h + guest_h + kWin32StatusHeight;
  guest_x0 = (frame_w - guest_w) / 2;
  frame.assign(size_t(frame_w) * frame_h, 0);
  last_line_compare = 0xFFFF;
  last_cursor_x = last_cursor_y = 0xFFFF;
  draw_headerbar();
  draw_status();
  mark(0, 0, frame_w, frame_h);
  return true;
}

void win32_screen_c::mark(unsigned x, unsigned y, unsigned w, unsigned h) {
  const unsigned x1 = x + w > frame_w ? frame_w : x + w;
  const unsigned y1 = y + h > frame_h ? frame_h : y + h;
  if (x >= x1 || y >= y1) return;
  if (dirty.empty()) {
    dirty = {x, y, x1, y1};
    return;
  }
  if (x < dirty.x0) dirty.x0 = x;
  if (y < dirty.y0) dirty.y0 = y;
  if (x1 > dirty.x1) dirty.x1 = x1;
  if (y1 > dirty.y1) dirty.y1 = y1;
}

frame_rect_t win32_screen_c::take_dirty() {
  const frame_rect_t d = dirty;
  dirty = {0, 0, 0, 0};
  return d;
}

void win32_screen_c::blank() {
  frame_surface_t<u32> s = surface();
  frame_fill<u32>(s, guest_x0, header_h, guest_w, guest_h, 0);
  mark(guest_x0, header_h, guest_w, guest_h);
}

// ---- Text

void win32_screen_c::draw_cell(unsigned x, unsigned y, const u8* glyph, u8 ch, u8 attr, unsigned first_col,
                               unsigned end_col, unsigned first_line, unsigned end_line,
                               const text_mode_info_t& info, bool cursor, const frame_rect_t& clip) {
  if (first_col >= end_col || first_line >= end_line) return;
  unsigned fg, bg;
  frame_cell_colours(attr, info.blink_bits, &fg, &bg);
  frame_cell_t cell;
  cell.glyph = glyph;
  cell.first_col = first_col;
  cell.end_col = end_col;
  cell.first_line = first_line;
  cell.end_line = end_line;
  cell.x_scale = factor;
  cell.ninth_repeats = info.line_graphics && ch >= 0xC0 && ch <= 0xDF;
  cell.doubled = font_w >= 16;
  cell.cursor = cursor;
  cell.cursor_start = info.cursor_start;
  cell.cursor_end = info.cursor_end;
  const unsigned fx = guest_x0 + x * factor, fy = header_h + y;
  frame_surface_t<u32> s = surface();
  frame_text_cell<u32>(s, clip, fx, fy, cell, palette[info.palette[fg]], palette[info.palette[bg]]);
  mark(fx, fy, (end_col - first_col) * factor, end_line - first_line);
}

void win32_screen_c::draw_text(kv_host_gui_c& gui, const u8* old_text, const u8* new_text, unsigned cursor_x,
                               unsigned cursor_y, const text_mode_info_t& info) {
  if (!new_text || !text_mode || !font_w || !font_h || frame.empty()) return;
  const unsigned p = info.pixel_pan < font_w ? info.pixel_pan : 0;
  const unsigned q = info.row_scan_pan < font_h ? info.row_scan_pan : 0;
  const unsigned lc = info.line_compare;
  const bool force =
      !old_text || gui.font_changed ||
      (info.blink_bits & (KV_BLINK_ENABLED | KV_BLINK_CHANGED)) == (KV_BLINK_ENABLED | KV_BLINK_CHANGED) ||
      p != last_pan || q != last_row_pan || lc != last_line_compare;
  if (gui.font_changed) {
    gui.font_changed = 0;
    memset(gui.char_changed, 0, sizeof(gui.char_changed));
  }
  const bool cursor_shown = info.cursor_start <= info.cursor_end && info.cursor_start < font_h &&
                            cursor_y < rows && cursor_x < cols;
  const frame_rect_t clip = {guest_x0, header_h, guest_x0 + guest_w, header_h + guest_h};
  const unsigned height = mode_h;
  const bool split = lc < height;
  const unsigned lo = info.line_offset;

  // Above the split (or the whole screen): the text from the start address, panned.
  const unsigned cells = cols + (p ? 1 : 0);
  unsigned last_row = rows ? rows - 1 : 0, split_lines = font_h;
  if (split) {
    last_row = (lc + q) / font_h;
    split_lines = (lc + q) % font_h + 1;
    if (last_row >= rows) last_row = rows ? rows - 1 : 0, split_lines = font_h;
  }
  for (unsigned r = 0; rows && r <= last_row; r++) {
    const unsigned first_line = r == 0 ? q : 0;
    const unsigned end_line = split && r == last_row ? split_lines : font_h;
    const unsigned y = r == 0 ? 0 : r * font_h - q;
    if (y >= height) break;
    for (unsigned c = 0; c < cells; c++) {
      const size_t at = size_t(r) * lo + c * 2;
      const bool is_cursor = cursor_shown && c == cursor_x && r == cursor_y;
      const bool was_cursor = c == last_cursor_x && r == last_cursor_y;
      if (!force && !is_cursor && !was_cursor && old_text[at] == new_text[at] &&
          old_text[at + 1] == new_text[at + 1])
        continue;
      const u8 ch = new_text[at];
      const unsigned first_col = c == 0 ? p : 0;
      const unsigned end_col = p && c == cols ? p : font_w;
      const unsigned x = c == 0 ? 0 : c * font_w - p;
      draw_cell(x, y, &gui.text_font[ch * 32], ch, new_text[at + 1], first_col, end_col, first_line, end_line,
                info, is_cursor, clip);
    }
  }
  // The lines a vertical pan brings up below the last whole row belong to a row the
  // adapter does not hand over: they stay background.
  if (!split && q && rows) {
    const unsigned y = rows * font_h - q;
    if (y < height) {
      frame_surface_t<u32> s = surface();
      frame_fill<u32>(s, guest_x0, header_h + y, guest_w, height - y, 0);
      mark(guest_x0, header_h + y, guest_w, height - y);
    }
  }

  // Below the split: video memory from its start, redrawn every time (the adapter hands
  // over its video memory from the start address on, and vouches for what lies before).
  if (split) {
    const u8* base = new_text - info.start_address;
    const unsigned pan = info.pan_below_split ? 0 : p;
    const unsigned below_cells = cols + (pan ? 1 : 0);
    const unsigned n = (font_h - 2 + height - lc) / font_h;
    const unsigned tail = (height - lc - 1) % font_h;
    for (unsigned k = 0; k < n && k < rows; k++) {
      const unsigned y = lc + 1 + k * font_h;
      if (y >= height) break;
      const unsigned lines = k + 1 == n && tail ? tail : font_h;
      for (unsigned c = 0; c < below_cells; c++) {
        const size_t at = size_t(k) * lo + c * 2;
        const u8 ch = base[at];
        const unsigned first_col = c == 0 ? pan : 0;
        const unsigned end_col = pan && c == cols ? pan : font_w;
        const unsigned x = c == 0 ? 0 : c * font_w - pan;
        draw_cell(x, y, &gui.text_font[ch * 32], ch, base[at + 1], first_col, end_col, 0, lines, info, false,
                  clip);
      }
    }
  }
  last_pan = p;
  last_row_pan = q;
  last_line_compare = lc;
  last_cursor_x = cursor_x;
  last_cursor_y = cursor_y;
}

// ---- Pixels

void win32_screen_c::draw_pixels(const u8* pixels, unsigned pitch, unsigned x, unsigned y, unsigned w,
                                 unsigned h) {
  if (x >= mode_w || y >= mode_h || frame.empty()) return;
  if (x + w > mode_w) w = mode_w - x;
  if (y + h > mode_h) h = mode_h - y;
  const unsigned bpp = guest_bpp, bytes = bytes_per_pixel(bpp);
  for (unsigned n = 0; n < h; n++) {
    const u8* in = pixels + size_t(n) * pitch;
    u32* out = &frame[size_t(header_h + y + n) * frame_w + guest_x0 + x * factor];
    for (unsigned i = 0; i < w; i++, in += bytes) {
      u32 c;
      switch (bpp) {
        case 15: {
          const unsigned v = in[0] | in[1] << 8;
          c = u32(v >> 10 & 0x1F) << 19 | u32(v >> 5 & 0x1F) << 11 | u32(v & 0x1F) << 3;
          break;
        }
        case 16: {
          const unsigned v = in[0] | in[1] << 8;
          c = u32(v >> 11) << 19 | u32(v >> 5 & 0x3F) << 10 | u32(v & 0x1F) << 3;
          break;
        }
        case 24:
        case 32: c = u32(in[2]) << 16 | u32(in[1]) << 8 | in[0]; break;
        default: c = palette[in[0]]; break;
      }
      for (unsigned k = 0; k < factor; k++) *out++ = c;
    }
  }
  mark(guest_x0 + x * factor, header_h + y, w * factor, h);
}

// ---- Header bar and status strip

void win32_screen_c::draw_headerbar() {
  frame_surface_t<u32> s = surface();
  headerbar.draw<u32>(s, header_h, kBarInk, kBarBackground);
  mark(0, 0, frame_w, header_h);
}

void win32_screen_c::draw_button(unsigned button) {
  frame_surface_t<u32> s = surface();
  headerbar.draw_button<u32>(s, button, kBarInk, kBarBackground);
  const unsigned x = button < headerbar.count() ? headerbar.button_x(button, frame_w) : 0;
  mark(x, 0, 32, header_h);
}

void win32_screen_c::item_bounds(unsigned part, unsigned* left, unsigned* right) const {
  const unsigned first_item = hide_ips ? kHintEnd : kSpeedEnd;
  if (part == 0) {
    *left = 0;
    *right = kHintEnd;
  } else if (part == 1) {
    *left = kHintEnd;
    *right = hide_ips ? kHintEnd : kSpeedEnd;
  } else {
    *left = first_item + (part - 2) * kItemWidth;
    *right = *left + kItemWidth;
  }
}

void win32_screen_c::draw_status() {
  frame_surface_t<u32> s = surface();
  const unsigned top = frame_h - kWin32StatusHeight;
  frame_fill<u32>(s, 0, top, frame_w, kWin32StatusHeight, kStripBackground);
  // A header-bar button's tooltip takes the hint's and the speed's room while the
  // pointer is over the button.
  const bool tip = tooltip[0] != 0;
  for (unsigned part = 0; part < kWin32StatusItems + 2; part++) {
    unsigned left, right;
    item_bounds(part, &left, &right);
    if (tip && part == 0) {
      unsigned speed_left;
      item_bounds(1, &speed_left, &right);
    }
    if (left >= right || (tip && part == 1)) continue;
    if (part > 0) frame_fill<u32>(s, left, top + 1, 1, kWin32StatusHeight - 2, kStripGrey);
    u32 ink = kStripInk, paper = kStripBackground;
    const char* text = part == 0 ? (tip ? tooltip : hint) : part == 1 ? speed : items[part - 2].text;
    if (part >= 2) {
      const item_t& item = items[part - 2];
      ink = item.active || item.write ? kStripInk : kStripGrey;
      paper = item.write ? kItemWrite : item.active ? kItemActive : kStripBackground;
    }
    frame_status_cell<u32>(s, left + 1, right, top + 1, text, 40, ink, paper, kGlyphAdvance);
  }
  mark(0, top, frame_w, kWin32StatusHeight);
}

void win32_screen_c::set_hint(const char* text) {
  snprintf(hint, sizeof(hint), "%s", text);
  draw_status();
}

void win32_screen_c::set_tooltip(const char* text) {
  // Only the first line: the strip has one.
  snprintf(tooltip, sizeof(tooltip), "%.*s", int(strcspn(text, "\n")), text);
  draw_status();
}

void win32_screen_c::set_speed(const char* text) {
  snprintf(speed, sizeof(speed), "%s", text);
  draw_status();
}

void win32_screen_c::set_item(unsigned item, const char* text, bool active, bool write) {
  if (item >= kWin32StatusItems) return;
  snprintf(items[item].text, sizeof(items[item].text), "%s", text);
  items[item].active = active;
  items[item].write = write;
  draw_status();
}
