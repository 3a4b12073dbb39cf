// The VGA screen update: mode announcements, text screens for the front end's
// `redraw_text_screen`, and graphics screens rendered tile by tile for `put_tile`,
// driven by a continuous virtual timer.
//
// Every read of video memory here is bounded by `memsize`: CRTC values far outside the
// standard modes (a start address near the top with a large line offset) show colour 0
// where they would reach past the end.
#include <cstring>

#include "devices/display/vga_core.h"
#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "framework/virtual_timer.h"
#include "gui/host_gui.h"

// Updates left until the blink phase flips. Starting at 1 makes the first vga_update reach zero
// and pass its early return. Both blink variables are global, so all adapter objects share them.
u32 kv_vga_blink_countdown = 1;
u32 kv_vga_blink_phase = 0;

void kv_vga_base_c::vga_timer_handler(void* owner) { static_cast<kv_vga_base_c*>(owner)->vga_timer(); }

void kv_vga_base_c::present_screen_if_any() {
  if (kv_gui) kv_gui->present_screen();
}

// Copies rows that are stride bytes apart in video memory into the front end's snapshot buffer,
// packed without gaps. Both ends are clipped: with 320-byte rows and a 1000-byte buffer, the
// fourth row is cut to 40 bytes and the copy ends.
void kv_vga_base_c::copy_snapshot_lines(u64 start, u64 stride, u32 lines, u32 line_bytes) {
  u8* dst = kv_gui ? kv_gui->snapshot_framebuffer : nullptr;
  if (!dst) return;
  const u64 dst_size = kv_gui->snapshot_size;
  for (u32 y = 0; y < lines; y++) {
    const u64 src = start + u64(y) * stride;
    const u64 to = u64(y) * line_bytes;
    if (to >= dst_size || src >= memsize) break;
    u64 n = line_bytes;
    if (to + n > dst_size) n = dst_size - to;
    if (src + n > memsize) n = memsize - src;
    memcpy(dst + to, memory + src, size_t(n));
  }
}

void kv_vga_base_c::set_blink_reload() {
  // The number of updates in 0.3 seconds: an interval of 33333 us gives 9. A zero interval, or one
  // of 0.3 seconds or more, gives 1.
  blink_reload = update_interval && update_interval < 300000 ? 300000 / update_interval : 1;
}

void kv_vga_base_c::start_display_timer(void (*timer_handler)(void*),
                                        s64 (*frequency_handler)(kv_parameter_c*, int, s64)) {
  kv_number_param_c* freq = kv_siminterface->get_param_num(KV_PARAM_DISPLAY_VGA_UPDATE_FREQUENCY, nullptr);
  u32 hz = freq ? u32(freq->get_value()) : 5;
  // A rate of zero would divide by zero on the next line.
  if (!hz) hz = 1;
  update_interval = 1000000 / hz;
  KV_LOG_INFO(&log, "interval=%u", update_interval);
  // The timer and the parameter hook are set up once. A failed registration leaves timer_id unset,
  // so a later call tries again.
  if (timer_id == KV_VGA_NO_TIMER) {
    int id = kv_virtual_timers.vtimer_register(this, timer_handler, update_interval, true, true, "vga");
    if (id >= 0) timer_id = u32(id);
    if (freq) {
      freq->set_value_hook(frequency_handler);
      freq->set_runtime_changeable(1);
    }
  }
  set_blink_reload();
}

void kv_vga_base_c::mark_all_tiles() {
  if (!tile_dirty) return;
  for (u32 i = 0; i < u32(tiles_across) * tiles_down; i++) tile_dirty[i] = 1;
}

void kv_vga_base_c::redraw_area(unsigned x0, unsigned y0, unsigned width, unsigned height) {
  if (!width || !height) return;
  screen_changed = 1;
  // Text screens have no dirty tiles, so any area turns into a full text redraw.
  if (!s.graphics_ctrl.graphics_alpha) {
    text_redraw_all = 1;
    return;
  }
  // Before the first mode announcement the size is zero, and subtracting 1 below would wrap
  // around.
  if (!last_xres || !last_yres) return;
  // The end is inclusive, so an area that stops exactly at a tile border does not mark the next
  // tile. The loops also stop at the tile map's edge.
  const unsigned xe = x0 < last_xres ? x0 + width - 1 : last_xres - 1u;
  const unsigned ye = y0 < last_yres ? y0 + height - 1 : last_yres - 1u;
  for (unsigned ty = y0 / VGA_TILE_HEIGHT; ty <= ye / VGA_TILE_HEIGHT && ty < tiles_down; ty++)
    for (unsigned tx = x0 / VGA_TILE_WIDTH; tx <= xe / VGA_TILE_WIDTH && tx < tiles_across; tx++)
      mark_tile(tx, ty);
}

bool kv_vga_base_c::display_off() const {
  return !vga_enabled || !s.attribute_ctrl.video_enabled || !s.sequencer.reset2 || !s.sequencer.reset1 ||
         (s.sequencer.reg1 & 0x20);
}

bool kv_vga_base_c::in_vertical_retrace() const {
  const u32 period = frame_period_us ? frame_period_us : 1;
  const u32 t = u32(kv_pc_services.time_in_usec() % period);
  return vretrace_start_us < t && t < vretrace_end_us;
}

// Carries out a pending blank before testing display_off, because the bit that requests the blank
// also turns the display off. When this returns true the dirty tiles stay marked, so a later
// update draws them.
bool kv_vga_base_c::update_blocked() {
  if (blank_requested) {
    if (kv_gui) kv_gui->blank_screen();
    blank_requested = 0;
  }
  return display_off() || in_vertical_retrace();
}

void kv_vga_base_c::get_resolution(unsigned* height, unsigned* width) {
  const u8* r = s.CRTC.reg;
  const unsigned h = (r[0x01] + 1u) * 8;
  const unsigned v = r[0x12] + ((r[0x07] & 0x02) << 7) + ((r[0x07] & 0x40) << 3) + 1u;
  switch (s.graphics_ctrl.shift_reg) {
    case 0:
      *width = 640;
      *height = 480;
      // A frame total of 0xBF takes the size from the registers, except for one exact register set
      // treated as 320x240. Other totals use the registers only from 640x400 up and otherwise stay
      // at 640x480.
      if (r[0x06] == 0xBF) {
        if (r[0x17] == 0xA3 && r[0x14] == 0x40 && r[0x09] == 0x41) {
          *width = 320;
          *height = 240;
        } else {
          *width = x_dotclockdiv2 ? h * 2 : h;
          *height = v;
        }
      } else if (v >= 400 && h >= 640) {
        *width = h;
        *height = v;
      }
      break;
    case 2:
      *width = h;
      *height = v;
      break;
    default: *width = x_dotclockdiv2 ? h * 2 : h; *height = v;
  }
}

u8 kv_vga_base_c::planar_pixel_color(unsigned x, unsigned y, u16 start, u16 lc, unsigned phase,
                                     const u8* const planes[4]) {
  if (x_dotclockdiv2) x >>= 1;
  const unsigned bit = 7 - (x & 7);
  u32 offset;
  // Below the split line addressing restarts at 0 and ignores the start address: line lc + 1 shows
  // row 0 of video memory.
  if (y > lc)
    offset = (x >> 3) + (y - lc - 1) * line_offset;
  else
    offset = (x >> 3) + start + y * line_offset;
  // Planes are `1 << plane_shift` bytes apart; plane 3 must still lie inside memory.
  const u64 last = u64(planes[3] - memory) + offset;
  u8 c = 0;
  if (last < memsize)
    for (int n = 0; n < 4; n++) c |= u8(((planes[n][offset] >> bit) & 1) << n);
  c &= s.attribute_ctrl.color_plane_enable;
  // With blinking on, colours 8 to 15 alternate with 0 to 7, while colours 0 to 7 show steadily as
  // 8 to 15: 11 switches between 11 and 3, and 3 is always 11.
  if (s.attribute_ctrl.mode_ctrl.blink_intensity) c = phase ? u8(c | 8) : u8(c ^ 8);
  const u8 e = s.attribute_ctrl.palette_reg[c & 0x0F];
  // The colour select register supplies the top four bits or just the top two. For palette entry
  // 0x14 and colour select 0x0E the results are 0xE4 and 0xD4.
  if (s.attribute_ctrl.mode_ctrl.internal_palette_size)
    return u8((e & 0x0F) | (s.attribute_ctrl.color_select << 4));
  return u8((e & 0x3F) | ((s.attribute_ctrl.color_select & 0x0C) << 4));
}

void kv_vga_base_c::vga_update() {
  bool toggled = false;
  if (kv_vga_blink_countdown) kv_vga_blink_countdown--;
  if (!screen_changed && kv_vga_blink_countdown) return;
  if (!kv_vga_blink_countdown) {
    kv_vga_blink_countdown = blink_reload ? blink_reload : 1;
    // Text always flips the phase, since the cursor blinks even when characters do not. Graphics
    // flips it only with blinking enabled.
    if (!s.graphics_ctrl.graphics_alpha || s.attribute_ctrl.mode_ctrl.blink_intensity) {
      kv_vga_blink_phase ^= 1;
      toggled = true;
    } else {
      if (!screen_changed) return;
      kv_vga_blink_phase = 0;
    }
  }
  if (!s.graphics_ctrl.graphics_alpha)
    update_text(toggled);
  else
    update_graphics(toggled);
}

void kv_vga_base_c::update_text(bool toggled) {
  const u8* r = s.CRTC.reg;
  text_mode_info_t tm = {};
  // The start registers count character cells of two bytes, so 0x4000 becomes byte address 0x8000.
  tm.start_address = u16(((u32(r[0x0C]) << 8) | r[0x0D]) * 2);
  tm.cursor_start = u8(r[0x0A] & 0x3F);
  if (!kv_vga_blink_phase) tm.cursor_start |= KV_CURSOR_OFF;
  tm.cursor_end = r[0x0B] & 0x1F;
  tm.line_offset = u16(r[0x13] * 4);
  tm.line_compare = u16(line_compare);
  const u8 hpp = s.attribute_ctrl.horiz_pel_panning;
  // With 9-dot characters the panning value is off by one: 0 to 7 mean 1 to 8 pixels, and 8 or
  // more means none.
  if (!(s.sequencer.reg1 & 1))
    tm.pixel_pan = hpp < 8 ? u8(hpp + 1) : 0;
  else
    tm.pixel_pan = hpp & 7;
  tm.row_scan_pan = r[0x08] & 0x1F;
  tm.line_graphics = s.attribute_ctrl.mode_ctrl.enable_line_graphics;
  tm.pan_below_split = s.attribute_ctrl.mode_ctrl.pixel_panning_compat;
  if (s.attribute_ctrl.mode_ctrl.blink_intensity) {
    tm.blink_bits = KV_BLINK_ENABLED;
    if (toggled) tm.blink_bits |= KV_BLINK_CHANGED;
    if (kv_vga_blink_phase) tm.blink_bits |= KV_BLINK_VISIBLE;
  }
  memcpy(tm.palette, s.attribute_ctrl.palette_reg, 16);

  unsigned columns = r[0x01] + 1u, font_height, msl;
  // One column means register 1 is still 0, so an 80-column screen with 16-line characters is
  // assumed.
  if (columns == 1) {
    columns = 80;
    font_height = 16;
    msl = 15;
  } else {
    msl = r[0x09] & 0x1F;
    // Two-line characters on a 400-line screen are shown as four lines high, giving 100 rows.
    if (msl == 1 && vertical_display_end == 399) {
      font_height = 4;
      msl = 3;
    } else {
      font_height = msl + 1;
    }
  }
  const unsigned height = vertical_display_end + 1;
  const unsigned rows = height / font_height;
  // What a front end may read of either buffer: every row, and one cell more on the
  // last row when it pans; both the snapshot and video memory must hold that much.
  const u64 text_bytes = u64(tm.line_offset) * rows;
  // For 80 columns, 160 bytes per row and 25 rows this is 24 * 160 + 162 = 4002 bytes, two more
  // than the plain text size.
  const u64 reach = rows ? u64(tm.line_offset) * (rows - 1) + (columns + 1) * 2u : 0;
  const u64 needed = text_bytes > reach ? text_bytes : reach;
  if (needed > KV_VGA_TEXT_SNAPSHOT_SIZE || tm.start_address + needed > memsize) {
    if (guest_errors.allow()) log.log_error("update(): text mode: out of memory");
    return;
  }
  const unsigned cw = (s.sequencer.reg1 & 1) ? 8 : 9;
  const unsigned width = cw * columns;
  if (width != last_xres || height != last_yres || msl != last_msl || last_bpp > 8) {
    if (kv_gui) kv_gui->dimension_update(width, height, font_height, cw, 8);
    last_xres = u16(width);
    last_yres = u16(height);
    last_msl = u8(msl);
    last_bpp = 8;
  }
  if (blank_requested) {
    if (kv_gui) kv_gui->blank_screen();
    blank_requested = 0;
  }
  // Leaving here keeps screen_changed and text_redraw_all set, so the drawing is only put off.
  if (display_off() || in_vertical_retrace()) return;

  // These values stay when the cursor lies before the displayed start. Otherwise cell 82 on an
  // 80-column screen is row 1, column 2.
  unsigned cursor_x = 0xFFFF, cursor_y = 0xFFFF;
  const u32 c = ((u32(r[0x0E]) << 8) | r[0x0F]) * 2;
  if (c >= tm.start_address) {
    const u32 i = (c - tm.start_address) / 2;
    cursor_y = i / columns;
    cursor_x = i % columns;
  }
  if (kv_gui)
    kv_gui->redraw_text_screen(text_redraw_all ? nullptr : text_snapshot, memory + tm.start_address, cursor_x,
                               cursor_y, &tm);
  text_redraw_all = 0;
  // The snapshot is refreshed only after the front end has been given the old one, which must
  // still hold the previous screen for comparison.
  if (screen_changed) {
    memcpy(text_snapshot, memory + tm.start_address, size_t(text_bytes));
    text_snapshot_bytes = u32(text_bytes);
    text_snapshot_stride = tm.line_offset;
    screen_changed = 0;
  }
}

void kv_vga_base_c::update_graphics(bool toggled) {
  const u8* r = s.CRTC.reg;
  const u32 start = (u32(r[0x0C]) << 8) | r[0x0D];
  unsigned width, height;
  get_resolution(&height, &width);
  if (width != last_xres || height != last_yres || last_bpp > 8) {
    if (kv_gui) kv_gui->dimension_update(width, height, 0, 0, 8);
    last_xres = u16(width);
    last_yres = u16(height);
    last_bpp = 8;
  }
  if (update_blocked()) return;

  const auto& g = s.graphics_ctrl;
  const unsigned shift = g.shift_reg;
  const u8* planes[4];
  for (int n = 0; n < 4; n++) planes[n] = memory + (u32(n) << plane_shift);
  // The renderer compares this with halved line numbers when lines are doubled, so the split line
  // is halved to match.
  const u16 lc = u16(y_doublescan ? line_compare / 2 : line_compare);
  const bool planar16 = shift == 0 && (r[0x17] & 1);
  if ((shift == 2 || shift == 3) && (r[0x14] & 0x40) && s.misc_output.select_high_bank != 1 &&
      guest_errors.allow())
    log.log_error("update: select_high_bank != 1");

  for (unsigned y = 0; y < height; y += VGA_TILE_HEIGHT) {
    for (unsigned x = 0; x < width; x += VGA_TILE_WIDTH) {
      const unsigned tx = x / VGA_TILE_WIDTH, ty = y / VGA_TILE_HEIGHT;
      if (tx >= tiles_across || ty >= tiles_down) continue;
      // A blink flip changes planar pixels without any memory write, so clean tiles must be drawn
      // again too.
      if (!tile_is_dirty(tx, ty) && !(planar16 && toggled)) continue;
      for (unsigned j = 0; j < VGA_TILE_HEIGHT; j++) {
        const unsigned yl = y_doublescan ? (y + j) / 2 : y + j;
        u8* out = tile_buffer + j * VGA_TILE_WIDTH;
        for (unsigned i = 0; i < VGA_TILE_WIDTH; i++) {
          unsigned xc = x + i;
          u8 pixel;
          if (shift == 1) {
            if (x_dotclockdiv2) xc >>= 1;
            const u8 b = vram((yl & 1) * 0x2000 + start + (yl >> 1) * 80 + (xc >> 2));
            pixel = s.attribute_ctrl.palette_reg[(b >> ((3 - (xc & 3)) * 2)) & 3];
          } else if (shift == 0 && !(r[0x17] & 1)) {
            const u8 b = vram((yl >> 1) * 80 + (yl & 1) * 0x2000 + start + (xc >> 3));
            pixel = s.attribute_ctrl.palette_reg[(b >> (7 - (xc & 7))) & 1];
          } else if (shift == 0) {
            pixel = planar_pixel_color(xc, yl, u16(start), lc, kv_vga_blink_phase, planes);
          } else {
            const u32 base = start + yl * line_offset;
            // Each 256-colour pixel covers two screen columns, and successive pixels go to
            // successive planes. Column 10 is pixel 5 in plane 1, at base + 4, base + 1 or base +
            // 2 in doubleword, byte or word mode.
            const u32 plane = (xc >> 1) & 3;
            u32 at;
            if (r[0x14] & 0x40)
              at = base + ((xc >> 1) & ~3u);
            else if (r[0x17] & 0x40)
              at = base + (xc >> 3);
            else
              at = base + ((xc >> 2) & ~1u);
            // The 256-colour renderer reads 64 KB planes; an offset beyond a plane wraps
            // into the next one but never past video memory.
            pixel = vram(plane * 0x10000 + (at & 0xFFFF));
          }
          out[i] = pixel;
        }
      }
      clear_tile(tx, ty);
      if (kv_gui) kv_gui->put_tile(tile_buffer, x, y);
    }
  }
  // Cleared only after the whole pass; the early return for a blocked update leaves it set.
  screen_changed = 0;
}
