// Screen update of the standard VGA's extended modes: the 4-bit planar modes tile by
// tile through `put_tile`, the 8 to 32-bit modes converted straight into the display's
// framebuffer, and the whole screen copied into the capture buffer during a snapshot.
//
// Every guest pixel is read within video memory: an x offset near the end of memory
// makes the pixels beyond it colour 0.
#include <cstring>

#include "devices/display/vbe_vga.h"
#include "framework/pc_system.h"
#include "gui/host_gui.h"

namespace {

// One colour field of w bits whose top (exclusive) is bit f of the guest pixel, moved so
// that its top lands on bit t of the host pixel.
inline u32 move_field(u32 field, unsigned f, unsigned t) {
  return t > f ? field << (t - f) : field >> (f - t);
}

inline void store_pixel(u8* dst, u32 pixel, unsigned bytes, bool little_endian) {
  for (unsigned b = 0; b < bytes; b++) dst[little_endian ? b : bytes - 1 - b] = u8(pixel >> (8 * b));
}

}  // namespace

void kv_vbe_vga_c::vbe_update() {
  if (!enabled) {
    vga_update();
    return;
  }
  if (!screen_changed && s.graphics_ctrl.graphics_alpha) return;
  if (display_off()) return;
  if (kv_pc_services.time_in_usec() % 13888 < 70) return;
  if (!kv_gui) return;
  if (bpp == 4)
    update_planar4();
  else
    update_direct();
}

void kv_vbe_vga_c::update_planar4() {
  unsigned width, height;
  get_resolution(&height, &width);
  if (width != last_xres || height != last_yres || last_bpp > 8) {
    kv_gui->dimension_update(width, height, 0, 0, 8);
    last_xres = u16(width);
    last_yres = u16(height);
    last_bpp = 8;
  }
  const u8* planes[4];
  for (int n = 0; n < 4; n++) planes[n] = memory + n * VBE_PLANAR_MEMORY;
  for (unsigned y = 0; y < height; y += VGA_TILE_HEIGHT) {
    for (unsigned x = 0; x < width; x += VGA_TILE_WIDTH) {
      const unsigned tx = x / VGA_TILE_WIDTH, ty = y / VGA_TILE_HEIGHT;
      if (!tile_is_dirty(tx, ty)) continue;
      for (unsigned j = 0; j < VGA_TILE_HEIGHT; j++) {
        const unsigned yl = y_doublescan ? (y + j) / 2 : y + j;
        for (unsigned i = 0; i < VGA_TILE_WIDTH; i++)
          tile_buffer[j * VGA_TILE_WIDTH + i] =
              planar_pixel_color(x + i, yl, u16(virtual_start), 0xFFFF, 0, planes);
      }
      clear_tile(tx, ty);
      kv_gui->put_tile(tile_buffer, x, y);
    }
  }
  screen_changed = 0;
}

void kv_vbe_vga_c::update_direct() {
  framebuffer_format_t fb = {};
  if (!kv_gui->query_framebuffer(&fb)) {
    if (guest_errors.allow()) log.log_error("cannot get svga tile info");
    return;
  }
  if (fb.snapshot_active) {
    copy_snapshot_lines(virtual_start, line_offset, yres, fb.line_bytes);
  } else if (fb.bits_per_pixel == 0 || fb.bits_per_pixel > 32 || (fb.palette_indexed && bpp != 8)) {
    if (guest_errors.allow())
      log.log_error("current guest pixel format is unsupported on indexed colour host displays");
  } else {
    const unsigned host_bytes = (fb.bits_per_pixel + 1) / 8;
    const unsigned guest_bytes = bpp_multiplier;
    // Top bits of the guest's colour fields.
    unsigned fr, fg, fbt, wr, wg, wb;
    switch (bpp) {
      case 15: fr = 15, fg = 10, fbt = 5, wr = wg = wb = 5; break;
      case 16: fr = 16, fg = 11, fbt = 5, wr = 5, wg = 6, wb = 5; break;
      default: fr = fg = fbt = 8, wr = wg = wb = 8; break;
    }
    const unsigned dac_top = dac_8bit ? 8 : 6;
    for (unsigned y = 0; y < yres; y += VGA_TILE_HEIGHT) {
      for (unsigned x = 0; x < xres; x += VGA_TILE_WIDTH) {
        const unsigned tx = x / VGA_TILE_WIDTH, ty = y / VGA_TILE_HEIGHT;
        if (!tile_is_dirty(tx, ty)) continue;
        unsigned w = 0, h = 0;
        u8* dst = kv_gui->locate_tile(x, y, &w, &h);
        clear_tile(tx, ty);
        if (!dst || !w || !h) continue;
        for (unsigned j = 0; j < h; j++) {
          u8* out = dst + j * fb.line_bytes;
          const u64 row = u64(virtual_start) + u64(y + j) * line_offset + u64(x) * guest_bytes;
          for (unsigned i = 0; i < w; i++, out += host_bytes) {
            const u64 at = row + u64(i) * guest_bytes;
            u32 gp = 0;
            if (at + guest_bytes <= memsize)
              for (unsigned b = 0; b < guest_bytes; b++) gp |= u32(memory[at + b]) << (8 * b);
            if (fb.palette_indexed) {
              store_pixel(out, gp, host_bytes, fb.little_endian);
              continue;
            }
            u32 r, g, b;
            if (bpp == 8) {
              const auto& e = s.pel.data[gp & 0xFF];
              r = move_field(e.red, dac_top, fb.red_top);
              g = move_field(e.green, dac_top, fb.green_top);
              b = move_field(e.blue, dac_top, fb.blue_top);
            } else if (bpp >= 24) {
              r = move_field((gp >> 16) & 0xFF, 8, fb.red_top);
              g = move_field((gp >> 8) & 0xFF, 8, fb.green_top);
              b = move_field(gp & 0xFF, 8, fb.blue_top);
            } else {
              r = move_field(gp & (((1u << wr) - 1) << (fr - wr)), fr, fb.red_top);
              g = move_field(gp & (((1u << wg) - 1) << (fg - wg)), fg, fb.green_top);
              b = move_field(gp & (((1u << wb) - 1) << (fbt - wb)), fbt, fb.blue_top);
            }
            const u32 pixel = (r & fb.red_mask) | (g & fb.green_mask) | (b & fb.blue_mask);
            store_pixel(out, pixel, host_bytes, fb.little_endian);
          }
        }
        kv_gui->region_drawn_in_place(x, y, w, h);
      }
    }
  }
  last_xres = xres;
  last_yres = yres;
  screen_changed = 0;
}
