// The fast fill: the clip rectangle of the colour buffer filled with color1 (dithered as
// the pipeline would write it) and of the aux buffer with zaColor's low half, without any
// pixel test.
#include <cstring>

#include "devices/display/voodoo_pipeline.h"

// Paints a rectangle row by row: the colour is first reduced to a 4x4 block of ready 16-bit pixels
// in a triangle_setup_t, of which only `state` and `dither` are used, and fastfill_scanline then
// repeats that block along each row. The scanline function reads fbzMode and zaColor from the
// registers again, so they must hold still during the loop. The result is half the pixel count,
// and 0 when both write masks are off or the rectangle has no rows.
u32 fast_fill_command(voodoo_state_t* v) {
  fbi_state_t& f = v->fbi;
  const u32* reg = v->reg[0];
  const u32 fbz = reg[VREG_fbzMode];
  if (!(fbz & (FBZ_RGB_WRITE | FBZ_AUX_WRITE))) return 0;
  triangle_setup_t s;
  memset(&s, 0, sizeof(s));
  s.state = v;
  u16* dest = nullptr;
  if (fbz & FBZ_RGB_WRITE) {
    u32 offs = KV_VOODOO_NO_BUFFER;
    switch ((fbz >> FBZ_DRAW_BUFFER_SHIFT) & 3) {
      case 0:
        offs = f.rgboffs[f.frontbuf];
        // A single-buffered guest fills what is shown: the picture has changed.
        f.video_changed = 1;
        break;
      case 1: offs = f.rgboffs[f.backbuf]; break;
      // Selections 2 and 3, like an absent buffer, leave `dest` null, which skips the colour rows
      // but still lets the aux buffer be filled.
      default: break;
    }
    if (offs != KV_VOODOO_NO_BUFFER) dest = reinterpret_cast<u16*>(f.ram + (offs & ~1u));
    const u32 c1 = reg[VREG_color1];
    const u32 r = (c1 >> 16) & 0xFF, g = (c1 >> 8) & 0xFF, b = c1 & 0xFF;
    for (u32 y = 0; y < 4; y++) {
      const voodoo_pipe::dither_row_t dr = voodoo_pipe::dither_row(v, fbz, s32(y));
      for (u32 x = 0; x < 4; x++) {
        u32 r5 = r >> 3, g6 = g >> 2, b5 = b >> 3;
        if (dr.lookup) {
          // Lookup index: component times 8, plus column times 2, plus 1 for green; red 0xFF in
          // column 2 reads entry 2040 + 4 = 2044 of the row.
          const u32 k = x << 1;
          r5 = dr.lookup[(r << 3) + k], g6 = dr.lookup[(g << 3) + k + 1], b5 = dr.lookup[(b << 3) + k];
        }
        s.dither[y * 4 + x] = u16((r5 << 11) | (g6 << 5) | b5);
      }
    }
  }
  const u32 clx = reg[VREG_clipLeftRight], cly = reg[VREG_clipLowYHighY];
  const span_extent_t span = {s16((clx >> 16) & 0x3FF), s16(clx & 0x3FF)};
  const s32 sy = s32((cly >> 16) & 0x3FF), ey = s32(cly & 0x3FF);
  if (sy >= ey) return 0;
  const u32 width = u32(span.stopx > span.startx ? span.stopx - span.startx : span.startx - span.stopx);
  u32 pixels = 0;
  for (s32 y = sy; y < ey; y++) {
    fastfill_scanline(dest, y, &span, &s, 0);
    pixels += width;
  }
  return pixels >> 1;
}

void fastfill_scanline(u16* dest, s32 y, const span_extent_t* span, const triangle_setup_t* setup,
                       s32 threadid) {
  voodoo_state_t* v = setup->state;
  fbi_state_t& f = v->fbi;
  const u32 fbz = v->reg[0][VREG_fbzMode];
  // Only the memory row is flipped: with yorigin 479, y 0 goes to row 479, while the dither row
  // below still comes from y.
  const s32 scry = (fbz & FBZ_Y_ORIGIN) ? s32((f.yorigin - u32(y)) & 0x3FF) : y;
  u16* const ram16 = reinterpret_cast<u16*>(f.ram);
  const s32 startx = span->startx, stopx = span->stopx;
  if ((fbz & FBZ_RGB_WRITE) && dest) {
    // Only the pixels inside the card's memory, whatever the row pitch and offset.
    const s64 row = s64(reinterpret_cast<u8*>(dest) - f.ram) + 2 * s64(scry) * f.rowpixels;
    s64 lo = startx, hi = stopx;
    voodoo_pipe::memory_window(row, &lo, &hi);
    const u16* pattern = setup->dither + 4 * (y & 3);
    for (s64 x = lo; x < hi; x++) ram16[row / 2 + x] = pattern[x & 3];
    // Counts the whole span, including pixels that memory_window cut off.
    if (stopx > startx) v->stats.thread_blocks[threadid & 15].pixels_out += u32(stopx - startx);
  }
  if ((fbz & FBZ_AUX_WRITE) && f.auxoffs != KV_VOODOO_NO_BUFFER) {
    const s64 row = s64(f.auxoffs & ~1u) + 2 * s64(scry) * f.rowpixels;
    s64 lo = startx, hi = stopx;
    voodoo_pipe::memory_window(row, &lo, &hi);
    const u16 value = u16(v->reg[0][VREG_zaColor]);
    for (s64 x = lo; x < hi; x++) ram16[row / 2 + x] = value;
  }
}
