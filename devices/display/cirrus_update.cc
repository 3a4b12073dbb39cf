// The Cirrus SVGA's screen update in the extended modes: 8-, 15-, 16-, 24- and 32-bit
// guest pixels converted tile by tile into the front end's frame buffer, the hardware
// cursor drawn into each converted tile, the display timer and its frequency hook.
//
// Every guest pixel is read within video memory: a display start or pitch that would
// reach past its end shows colour 0 there.
#include <cstring>

#include "devices/display/cirrus_svga.h"
#include "framework/virtual_timer.h"
#include "gui/host_gui.h"

namespace {

// A colour field whose top (exclusive) is bit `from` of its word, moved so that its top
// lands on bit `to`.
inline u32 move_field(u32 field, unsigned from, unsigned to) {
  // With exclusive tops a full field stays aligned at its high end: 5-bit red 0x7C00 moved from
  // top 15 to top 24 is shifted left by 9 and gives 0xF80000. The low bits are filled with zeros,
  // not replicated.
  return to < from ? field >> (from - to) : field << (to - from);
}

// The pixel value is split low byte first, and only the destination index depends on the host's
// order: 0x123456 in three bytes is stored as 56 34 12 when little-endian and 12 34 56 otherwise.
inline void store_pixel(u8* dst, u32 pixel, unsigned bytes, bool little_endian) {
  for (unsigned b = 0; b < bytes; b++) dst[little_endian ? b : bytes - 1 - b] = u8(pixel >> (8 * b));
}

// rt, gt and bt are the exclusive top bits of the incoming fields. The masks are needed when a
// field narrows: 8-bit green 0xFF moved to top 11 becomes 0x7F8, and a mask of 0x07E0 cuts the
// bits that would spill into blue.
inline u32 host_colour(const framebuffer_format_t& fb, u32 r, unsigned rt, u32 g, unsigned gt, u32 b,
                       unsigned bt) {
  return (move_field(r, rt, fb.red_top) & fb.red_mask) | (move_field(g, gt, fb.green_top) & fb.green_mask) |
         (move_field(b, bt, fb.blue_top) & fb.blue_mask);
}

}  // namespace

void kv_cirrus_svga_c::svga_timer_handler(void* owner) {
  kv_cirrus_svga_c* vga = static_cast<kv_cirrus_svga_c*>(owner);
  vga->svga_update();
  vga->present_screen_if_any();
}

s64 kv_cirrus_svga_c::svga_frequency_hook(kv_parameter_c* param, int set, s64 value) {
  kv_cirrus_svga_c* vga = svga_cirrus_model();
  // A plain read, a missing device or a value of zero or less leaves the timer alone, which also
  // keeps the division below from dividing by zero. A value of 50 gives an interval of 20000.
  if (!set || !vga || value <= 0) return value;
  vga->update_interval = u32(1000000 / value);
  KV_LOG_INFO(&vga->log, "Changing timer interval to %d", int(vga->update_interval));
  vga->svga_update();
  vga->present_screen_if_any();
  // Without a registered timer the new interval is only stored in update_interval.
  if (vga->timer_id != KV_VGA_NO_TIMER)
    kv_virtual_timers.vtimer_arm(int(vga->timer_id), vga->update_interval, true);
  vga->set_blink_reload();
  return value;
}

// In extended modes this draws nothing; it marks tiles, and svga_update converts them on its next
// pass.
void kv_cirrus_svga_c::redraw_area(unsigned x0, unsigned y0, unsigned width, unsigned height) {
  // An empty area must leave here: with x0 = 0 and width = 0, x0 + width - 1 would wrap to the
  // largest unsigned value and mark tiles to the screen's edge.
  if (!width || !height) return;
  if (vga_override && override_device) {
    override_device->redraw_area(x0, y0, width, height);
    return;
  }
  if (!extended()) {
    kv_vga_base_c::redraw_area(x0, y0, width, height);
    return;
  }
  // Marks are pointless while a mode change is pending, because svga_update follows the change
  // with a full redraw.
  if (svga_mode_changed) return;
  svga_tiles_dirty = 1;
  // x1 and y1 are inclusive, so x0 = 10 and width = 20 end at 29. An area running past the screen
  // is stopped by the tile counts in the loops.
  const unsigned x1 = x0 < svga_xres ? x0 + width - 1 : svga_xres - 1;
  const unsigned y1 = y0 < svga_yres ? y0 + height - 1 : svga_yres - 1;
  for (unsigned ty = y0 / VGA_TILE_HEIGHT; ty <= y1 / VGA_TILE_HEIGHT && ty < tiles_down; ty++)
    for (unsigned tx = x0 / VGA_TILE_WIDTH; tx <= x1 / VGA_TILE_WIDTH && tx < tiles_across; tx++)
      mark_tile(tx, ty);
}

void kv_cirrus_svga_c::refresh_display(bool redraw) {
  if (vga_override && override_device) {
    override_device->refresh_display(redraw);
    return;
  }
  if (redraw) redraw_area(0, 0, last_xres, last_yres);
  svga_update();
  present_screen_if_any();
}

void kv_cirrus_svga_c::svga_update() {
  // While the sequencer is held in reset or video is off nothing is consumed: mode-change flags
  // and dirty marks wait for a later pass.
  if (!s.sequencer.reset1 || !s.sequencer.reset2 || !s.attribute_ctrl.video_enabled) return;
  if (!extended()) {
    if (svga_mode_changed) {
      // Back from an extended mode: the core draws its whole screen anew.
      screen_changed = 1;
      text_redraw_all = 1;
      mark_all_tiles();
      svga_mode_changed = 0;
    }
    vga_update();
    return;
  }
  if (svga_mode_changed) {
    svga_modeupdate();
    if (kv_gui) kv_gui->dimension_update(svga_xres, svga_yres, 0, 0, svga_dispbpp);
    // This has to be cleared before the redraw below, since redraw_area returns without marking
    // anything while it is set.
    svga_mode_changed = 0;
    svga_redraw_all = 1;
  }
  if (svga_redraw_all) {
    redraw_area(0, 0, svga_xres, svga_yres);
    svga_redraw_all = 0;
  }
  if (!svga_tiles_dirty || !kv_gui) return;
  svga_tiles_dirty = 0;
  framebuffer_format_t fb = {};
  if (!kv_gui->query_framebuffer(&fb)) {
    if (guest_errors.allow()) log.log_error("cannot get svga tile info");
    return;
  }

  if (fb.snapshot_active) {
    // Rows are clipped to video memory; the capture buffer starts out zeroed.
    copy_snapshot_lines(svga_display_start, svga_pitch, svga_yres, fb.line_bytes);
    return;
  }

  // Storage size comes from svga_bpp and field layout from svga_dispbpp. 15-bit pixels occupy two
  // bytes, so svga_bpp must be 16 for them; 15 / 8 would give one.
  const unsigned B = svga_bpp / 8;
  if (fb.palette_indexed) {
    if (svga_dispbpp != 8) {
      if (guest_errors.allow())
        log.log_error(
            "current guest pixel format is unsupported on indexed colour host displays, svga_dispbpp=%d",
            int(svga_dispbpp));
      return;
    }
  } else if (svga_dispbpp == 4) {
    if (guest_errors.allow()) log.log_error("cannot draw 4bpp SVGA");
    return;
  } else if (svga_dispbpp != 8 && svga_dispbpp != 15 && svga_dispbpp != 16 && svga_dispbpp != 24 &&
             svga_dispbpp != 32) {
    return;
  }
  const unsigned host_bytes = (fb.bits_per_pixel + 7) / 8u;
  if (!host_bytes || host_bytes > 4) return;
  const bool le = fb.little_endian != 0;

  // The DAC's colours in the host's format, once per pass.
  u32 palette[256];
  for (unsigned i = 0; i < 256; i++) {
    const auto& e = s.pel.data[i];
    // DAC components are 6 bits wide, hence top 6. An indexed host gets the index itself and no
    // colour conversion.
    palette[i] = fb.palette_indexed ? i : host_colour(fb, e.red, 6, e.green, 6, e.blue, 6);
  }

  for (u32 ty = 0; ty * VGA_TILE_HEIGHT < svga_yres; ty++) {
    for (u32 tx = 0; tx * VGA_TILE_WIDTH < svga_xres; tx++) {
      if (!tile_is_dirty(tx, ty)) continue;
      unsigned w = 0, h = 0;
      u8* tile = kv_gui->locate_tile(tx * VGA_TILE_WIDTH, ty * VGA_TILE_HEIGHT, &w, &h);
      // A tile the front end can't supply keeps its dirty mark.
      if (!tile) continue;
      // The sum is done in 64 bits so that a large start or pitch can't wrap around and slip past
      // the memsize check below.
      const u64 origin =
          u64(svga_display_start) + u64(ty) * VGA_TILE_HEIGHT * svga_pitch + u64(tx) * VGA_TILE_WIDTH * B;
      for (unsigned j = 0; j < h; j++) {
        u8* out = tile + u64(j) * fb.line_bytes;
        const u64 row = origin + u64(j) * svga_pitch;
        for (unsigned i = 0; i < w; i++, out += host_bytes) {
          const u64 at = row + u64(i) * B;
          u32 gp = 0;
          // The whole pixel must fit: with 4-byte pixels and memsize 0x400000, offset 0x3FFFFC is
          // read and 0x3FFFFD is not.
          if (at + B <= memsize)
            for (unsigned b = 0; b < B; b++) gp |= u32(memory[at + b]) << (8 * b);
          u32 pixel;
          switch (svga_dispbpp) {
            case 8: pixel = palette[gp & 0xFF]; break;
            case 15: pixel = host_colour(fb, gp & 0x7C00, 15, gp & 0x03E0, 10, gp & 0x001F, 5); break;
            case 16: pixel = host_colour(fb, gp & 0xF800, 16, gp & 0x07E0, 11, gp & 0x001F, 5); break;
            default: pixel = host_colour(fb, (gp >> 16) & 0xFF, 8, (gp >> 8) & 0xFF, 8, gp & 0xFF, 8); break;
          }
          store_pixel(out, pixel, host_bytes, le);
        }
      }
      // The cursor goes in after the guest pixels, because it inverts some of them, and before the
      // front end is told that the tile is finished.
      draw_hw_cursor(tx * VGA_TILE_WIDTH, ty * VGA_TILE_HEIGHT, fb);
      kv_gui->region_drawn_in_place(tx * VGA_TILE_WIDTH, ty * VGA_TILE_HEIGHT, w, h);
      clear_tile(tx, ty);
    }
  }
}

void kv_cirrus_svga_c::draw_hw_cursor(unsigned X, unsigned Y, const framebuffer_format_t& fb) {
  const unsigned size = hw_cursor.size;
  const unsigned cx = hw_cursor.x, cy = hw_cursor.y;
  // Both ranges are half-open: a 32-pixel cursor at x = 100 covers 100 to 131 and doesn't touch a
  // tile starting at 132.
  if (!size || cx >= X + VGA_TILE_WIDTH || cx + size <= X || cy >= Y + VGA_TILE_HEIGHT || cy + size <= Y)
    return;
  const unsigned bpp = fb.bits_per_pixel == 15 ? 16 : fb.bits_per_pixel;
  const unsigned host_bytes = (bpp + 7) / 8;
  unsigned w = 0, h = 0;
  u8* tile = kv_gui->locate_tile(X, Y, &w, &h);
  if (!tile || !host_bytes || host_bytes > 4) return;
  const u32 area = memsize - CIRRUS_CURSOR_AREA;
  u32 plane0, plane1, stride;
  if (size == 32) {
    // A 32x32 pattern takes 256 bytes, one 128-byte plane after the other at 4 bytes a row. The
    // highest index, 63, ends exactly at the end of the cursor area.
    plane0 = area + 256u * (sequencer.reg[0x13] & 0x3F);
    plane1 = plane0 + 128;
    stride = 4;
  } else if (size == 64) {
    // A 64x64 pattern takes 1024 bytes, with 8 bytes of each plane alternating within a 16-byte
    // row. Dropping the low two index bits aligns it to four 256-byte slots, so index 60 still
    // fits.
    plane0 = area + 256u * (sequencer.reg[0x13] & 0x3C);
    plane1 = plane0 + 8;
    stride = 16;
  } else {
    if (guest_errors.allow()) log.log_error("unsupported hardware cursor size");
    return;
  }
  u32 colour_a, colour_b;
  if (fb.palette_indexed) {
    colour_a = 0xFF;
    colour_b = 0x00;
  } else {
    // The cursor colours are entries 15 and 0 of the 16 extra DAC entries, three 6-bit components
    // each.
    const u8* a = &hidden_dac.palette[15 * 3];
    const u8* b = &hidden_dac.palette[0];
    colour_a = host_colour(fb, a[0], 6, a[1], 6, a[2], 6);
    colour_b = host_colour(fb, b[0], 6, b[1], 6, b[2], 6);
  }
  const bool le = fb.little_endian != 0;
  // Only the part of the tile the front end has: the tile is clipped at the screen's edge.
  const unsigned r_end = (Y + h < cy + size) ? Y + h : cy + size;
  const unsigned c_end = (X + w < cx + size) ? X + w : cx + size;
  for (unsigned r = Y > cy ? Y : cy; r < r_end; r++) {
    const u32 row = (r - cy) * stride;
    for (unsigned c = X > cx ? X : cx; c < c_end; c++) {
      const unsigned col = c - cx;
      // The leftmost pixel is the high bit: column 10 is bit 5 of the row's second byte.
      const unsigned bit = 7 - (col & 7);
      const unsigned p0 = (memory[plane0 + row + col / 8] >> bit) & 1;
      const unsigned p1 = (memory[plane1 + row + col / 8] >> bit) & 1;
      // The two plane bits select the action: neither leaves the screen pixel, plane 0 alone
      // inverts it, plane 1 alone gives colour_b and both give colour_a.
      if (!p0 && !p1) continue;
      u8* px = tile + (r - Y) * fb.line_bytes + (c - X) * host_bytes;
      if (p0 && !p1) {
        // Inverting twice restores the pixel, so this relies on the tile having just been
        // converted again from video memory.
        for (unsigned k = 0; k < host_bytes; k++) px[k] = u8(~px[k]);
      } else {
        store_pixel(px, p1 && p0 ? colour_a : colour_b, host_bytes, le);
      }
    }
  }
}
