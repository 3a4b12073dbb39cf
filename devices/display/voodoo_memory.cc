// The card's 16 MB memory window: the split of every access into register, linear frame
// buffer and texture memory accesses; the frame buffer layout derived from fbiInit1,
// fbiInit2 and fbiInit4; and the linear frame buffer's reads and direct writes in every
// pixel format and lane order.
#include <cstring>
#include <utility>

#include "devices/display/voodoo.h"
#include "devices/display/voodoo_raster.h"

namespace {

// The LFB_ bits are tested in lfbMode and the FBZ_ bits in fbzMode; the two sets overlap in value
// (bits 8 and 11), so a constant must be used with its own register.
enum : u32 {
  LFB_FORMAT_MASK = 0xF,
  LFB_PIPELINE = 1u << 8,
  LFB_WORD_SWAP = 1u << 11,
  LFB_BYTE_SWAP = 1u << 12,
  LFB_Y_ORIGIN = 1u << 13,
  LFB_READ_WORD_SWAP = 1u << 15,
  LFB_READ_BYTE_SWAP = 1u << 16,
  FBZ_DITHER = 1u << 8,
  FBZ_DITHER_2X2 = 1u << 11,
  FBZ_ALPHA_PLANES = 1u << 18,
};

u32 byte_swap(u32 v) { return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24); }
u32 word_swap(u32 v) { return (v >> 16) | (v << 16); }

// The pixel is put together from single bytes, low byte first, so an odd `offs` works too. There
// is no bounds check here: the caller must keep `index` below buffer_pixel_limit(offs).
u16 read_pixel(const fbi_state_t& f, u32 offs, u32 index) {
  const u32 at = offs + 2 * index;
  return u16(f.ram[at] | f.ram[at + 1] << 8);
}

void write_pixel(fbi_state_t& f, u32 offs, u32 index, u16 value) {
  const u32 at = offs + 2 * index;
  f.ram[at] = u8(value);
  f.ram[at + 1] = u8(value >> 8);
}

// An 8-bit component dithered to 5 bits (red, blue) or 6 bits (green).
u32 dither_component(u32 c, u32 d, bool green) {
  // Full intensity survives any d from 0 to 15: for c = 255 red gives (510 - 15 + 1 + d) >> 4 = 31
  // and green (1020 - 15 + 3 + d) >> 4 = 63.
  return green ? (4 * c - (c >> 4) + (c >> 6) + d) >> 4 : (2 * c - (c >> 4) + (c >> 7) + d) >> 4;
}

// Repeats the top bits in the low ones, so that 0 stays 0 and 31 becomes 248 | 7 = 255.
u32 widen5(u32 v) { return (v << 3) | (v >> 2); }
u32 widen6(u32 v) { return (v << 2) | (v >> 4); }

struct lfb_pixel_t {
  u32 r, g, b, a;
  u32 depth;
};

// The three fields of a 16-bit colour word; `lanes` 0 ARGB, 1 ABGR, 2 RGBA, 3 BGRA.
void decode16(u32 word, u32 format, u32 lanes, lfb_pixel_t* p) {
  u32 r, g, b;
  if (format == 0) {
    r = widen5((word >> 11) & 0x1F);
    g = widen6((word >> 5) & 0x3F);
    b = widen5(word & 0x1F);
    if (lanes & 1) std::swap(r, b);
  } else {
    // RGB555 and ARGB1555; RGBA and BGRA move the colour up one bit, alpha to bit 0.
    const bool low_alpha = lanes >= 2;
    const u32 c = low_alpha ? word >> 1 : word;
    r = widen5((c >> 10) & 0x1F);
    g = widen5((c >> 5) & 0x1F);
    b = widen5(c & 0x1F);
    if (lanes & 1) std::swap(r, b);
    // Formats without alpha leave p->a alone, so the zaColor default set by lfb_write stands.
    if (format == 2) p->a = ((low_alpha ? word : word >> 15) & 1) ? 0xFF : 0;
  }
  p->r = r;
  p->g = g;
  p->b = b;
}

void decode32(u32 word, u32 lanes, lfb_pixel_t* p, bool with_alpha) {
  const u32 b3 = word >> 24, b2 = (word >> 16) & 0xFF, b1 = (word >> 8) & 0xFF, b0 = word & 0xFF;
  u32 a, r, g, b;
  switch (lanes) {
    case 0: a = b3, r = b2, g = b1, b = b0; break;
    case 1: a = b3, b = b2, g = b1, r = b0; break;
    case 2: r = b3, g = b2, b = b1, a = b0; break;
    default: b = b3, g = b2, r = b1, a = b0; break;
  }
  p->r = r;
  p->g = g;
  p->b = b;
  if (with_alpha) p->a = a;
}

enum : u8 { HAS_RGB = 1, HAS_ALPHA = 2, HAS_DEPTH = 4 };

// These formats pack two pixels into a dword, so the dword offset has to be doubled to become a
// pixel offset.
bool lfb_pixel_offset_is_doubled(u32 format) { return format <= 2 || format == 15; }


}  // namespace

// Whole 16-bit pixels between `offs` and the end of the RAM; a lone last byte counts as none, and
// an offset at or past the end gives 0, which no index is below.
u32 buffer_pixel_limit(u32 offs) { return offs < KV_VOODOO_RAM_SIZE ? (KV_VOODOO_RAM_SIZE - offs) / 2 : 0; }

// ---- The window

namespace {

u32 window_read_dword(u32 w) {
  // `w` counts dwords, so bits 20 and 21 are the 4 MB and 8 MB address bits. Reads from the
  // texture half go to lfb_read as well, which ignores these two bits.
  if (w & (3u << 20)) return lfb_read(w);
  return voodoo_reg_read(w);
}

void window_write_dword(u32 w, u32 data, u32 mask) {
  // Bit 21 is tested first, so the whole upper 8 MB is texture memory whatever bit 20 holds. Only
  // lfb_write gets the byte mask.
  if (w & (1u << 21))
    texture_memory_write(w, data);
  else if (w & (1u << 20))
    lfb_write(w, data, mask);
  else
    voodoo_reg_write(w, data);
}

}  // namespace

// Every access, whatever its length and alignment, is split into the naturally aligned
// dwords it touches: each dword piece reads or writes only its addressed bytes.
bool voodoo_mem_read(u64 addr, u32 len, void* data, void*) {
  u8* out = static_cast<u8*>(data);
  while (len) {
    const u32 at = u32(addr) & (KV_VOODOO_WINDOW_SIZE - 1);
    const u32 first = at & 3;
    // Bytes up to the next dword boundary: 4 bytes at an offset of 3 become a piece of 1 and a
    // piece of 3.
    const u32 n = len < 4 - first ? len : 4 - first;
    const u32 value = window_read_dword(at >> 2);
    for (u32 i = 0; i < n; i++) out[i] = u8(value >> (8 * (first + i)));
    out += n;
    addr += n;
    len -= n;
  }
  return true;
}

bool voodoo_mem_write(u64 addr, u32 len, void* data, void*) {
  const u8* in = static_cast<const u8*>(data);
  while (len) {
    const u32 at = u32(addr) & (KV_VOODOO_WINDOW_SIZE - 1);
    const u32 first = at & 3;
    const u32 n = len < 4 - first ? len : 4 - first;
    u32 value = 0, mask = 0;
    for (u32 i = 0; i < n; i++) {
      value |= u32(in[i]) << (8 * (first + i));
      // Two bytes at offset 2 give mask 0xFFFF0000, from which lfb_write knows that only the upper
      // half was written.
      mask |= 0xFFu << (8 * (first + i));
    }
    window_write_dword(at >> 2, value, mask);
    in += n;
    addr += n;
    len -= n;
  }
  return true;
}

// ---- Frame buffer layout

void recompute_video_memory(voodoo_state_t* v) {
  fbi_state_t& f = v->fbi;
  const u32 init1 = v->reg[0][VREG_fbiInit1], init2 = v->reg[0][VREG_fbiInit2];
  const u32 buffer_pages = (init2 >> 11) & 0x1FF;
  KV_LOG_DEBUG(&voodoo_card->log, "buffer_pages %x", buffer_pages);
  f.rowpixels = ((init1 >> 4) & 0xF) * 64;
  f.rgboffs[0] = 0;
  // With a page count of zero the other offsets keep their former values. Example for 150 pages
  // with the third buffer on: colour at 0, 0x96000 and 0x12C000, aux at 0x1C2000.
  if (buffer_pages) {
    f.rgboffs[1] = buffer_pages * 0x1000;
    if (init2 & 0x10) {
      f.rgboffs[2] = buffer_pages * 0x2000;
      f.auxoffs = buffer_pages * 0x3000;
    } else {
      f.rgboffs[2] = KV_VOODOO_NO_BUFFER;
      f.auxoffs = buffer_pages * 0x2000;
    }
  }
  for (u32& o : f.rgboffs)
    if (o != KV_VOODOO_NO_BUFFER && o > f.mask) o = f.mask;
  if (f.auxoffs != KV_VOODOO_NO_BUFFER && f.auxoffs > f.mask) f.auxoffs = f.mask;
  // A third buffer that does not exist must not stay selected as front or back.
  if (f.rgboffs[2] == KV_VOODOO_NO_BUFFER) {
    if (f.frontbuf == 2) f.frontbuf = 0;
    if (f.backbuf == 2) f.backbuf = 0;
  }
}

// ---- Linear frame buffer

u32 lfb_read(u32 offset) {
  voodoo_state_t* v = voodoo_state;
  fbi_state_t& f = v->fbi;
  KV_LOG_DEBUG(&voodoo_card->log, "Voodoo:read LFB offset %X", offset);
  const u32 mode = v->reg[0][VREG_lfbMode];
  u32 offs;
  switch ((mode >> 6) & 3) {
    case 0: offs = f.rgboffs[f.frontbuf]; break;
    case 1: offs = f.rgboffs[f.backbuf]; break;
    case 2: offs = f.auxoffs; break;
    default: return 0xFFFFFFFF;
  }
  if (offs == KV_VOODOO_NO_BUFFER) return 0xFFFFFFFF;
  // A row spans 512 dwords of two pixels each: offset 0x405 is x 10, y 2.
  const u32 x = 2 * (offset & 0x1FF);
  u32 y = (offset >> 9) & 0x3FF;
  if (mode & LFB_Y_ORIGIN) y = (f.yorigin - y) & 0x3FF;
  const u32 index = y * f.rowpixels + x;
  const u32 limit = buffer_pixel_limit(offs);
  // Each half on its own: the second pixel of a pair can lie past the end of the RAM.
  u32 data = index < limit ? read_pixel(f, offs, index) : 0xFFFF;
  data |= u32(index + 1 < limit ? read_pixel(f, offs, index + 1) : 0xFFFF) << 16;
  f.lfb_reads++;
  if (mode & LFB_READ_WORD_SWAP) data = word_swap(data);
  if (mode & LFB_READ_BYTE_SWAP) data = byte_swap(data);
  return data;
}

void lfb_write(u32 offset, u32 data, u32 mem_mask) {
  voodoo_state_t* v = voodoo_state;
  fbi_state_t& f = v->fbi;
  KV_LOG_DEBUG(&voodoo_card->log, "V3D:WR LFB offset %X value %08X", offset, data);
  const u32 mode = v->reg[0][VREG_lfbMode];
  const u32 fbz = v->reg[0][VREG_fbzMode];
  const u32 za = v->reg[0][VREG_zaColor];
  // The mask is swapped along with the data so that each mask byte stays with its data byte.
  if (mode & LFB_BYTE_SWAP) {
    data = byte_swap(data);
    mem_mask = byte_swap(mem_mask);
  }
  if (mode & LFB_WORD_SWAP) {
    data = word_swap(data);
    mem_mask = word_swap(mem_mask);
  }
  const u32 format = mode & LFB_FORMAT_MASK;
  u32 lanes = (mode >> 9) & 3;
  lfb_pixel_t px[2] = {};
  // Defaults for what the format does not carry; the pipeline path uses them, while the direct
  // path writes only fields marked in `present`.
  for (lfb_pixel_t& p : px) {
    p.a = za >> 24;
    p.depth = za & 0xFFFF;
  }
  const bool low = (mem_mask & 0xFFFF) != 0, high = (mem_mask & 0xFFFF0000u) != 0;
  u8 present[2] = {0, 0};
  switch (format) {
    case 0:
    case 1:
    case 2: {
      // RGB565 has no bit to move: its RGBA and BGRA lanes read as ARGB and ABGR.
      const u32 l = format == 0 ? (lanes & 1) : lanes;
      decode16(data & 0xFFFF, format, l, &px[0]);
      decode16(data >> 16, format, l, &px[1]);
      const u8 bits = format == 2 ? HAS_RGB | HAS_ALPHA : HAS_RGB;
      present[0] = low ? bits : 0;
      present[1] = high ? bits : 0;
      break;
    }
    case 4:
    case 5:
      decode32(data, lanes, &px[0], format == 5);
      present[0] = low ? (format == 5 ? HAS_RGB | HAS_ALPHA : HAS_RGB) : 0;
      break;
    case 12:
    case 13:
    case 14: {
      if (format == 12) lanes &= 1;
      decode16(data & 0xFFFF, format - 12, lanes, &px[0]);
      // Formats 12 to 14 hold one pixel: colour in the low half, depth in the high half, each
      // present only if its half was written.
      px[0].depth = data >> 16;
      const u8 colour = format == 14 ? HAS_RGB | HAS_ALPHA : HAS_RGB;
      present[0] = u8((low ? colour : 0) | (high ? HAS_DEPTH : 0));
      break;
    }
    case 15:
      px[0].depth = data & 0xFFFF;
      px[1].depth = data >> 16;
      present[0] = low ? HAS_DEPTH : 0;
      present[1] = high ? HAS_DEPTH : 0;
      break;
    default: return;  // no such format
  }
  if (!present[0] && !present[1]) return;
  u32 dest;
  switch ((mode >> 4) & 3) {
    case 0:
      dest = f.rgboffs[f.frontbuf];
      f.video_changed = 1;
      break;
    case 1: dest = f.rgboffs[f.backbuf]; break;
    default: return;
  }
  f.lfb_writes++;
  v->stats.lfb_accesses++;
  // Format 0 at offset 0x405 gives 0x80A, so x 10 and y 2, the same place lfb_read finds; format 5
  // keeps 0x405, so x 5 and y 1.
  const u32 pixel_offset = lfb_pixel_offset_is_doubled(format) ? 2 * offset : offset;
  const u32 x0 = pixel_offset & 0x3FF, y0 = (pixel_offset >> 10) & 0x3FF;
  // The pipeline gets y unflipped, because lfb_pipeline_pixel applies the Y origin bit of fbzMode;
  // the direct path below uses the one in lfbMode.
  if (mode & LFB_PIPELINE) {
    for (int i = 0; i < 2; i++)
      if (present[i])
        lfb_pipeline_pixel(v, dest, s32(x0) + i, s32(y0), px[i].r, px[i].g, px[i].b, px[i].a, px[i].depth);
    return;
  }
  const u32 dest_limit = buffer_pixel_limit(dest);
  const u32 aux_limit = f.auxoffs == KV_VOODOO_NO_BUFFER ? 0 : buffer_pixel_limit(f.auxoffs);
  const u8* matrix = (fbz & FBZ_DITHER_2X2) ? voodoo_pipe::dither_matrix_2x2 : voodoo_pipe::dither_matrix_4x4;
  for (int i = 0; i < 2; i++) {
    if (!present[i]) continue;
    const lfb_pixel_t& p = px[i];
    const u32 x = x0 + u32(i);
    const u32 y = (mode & LFB_Y_ORIGIN) ? (f.yorigin - y0) & 0x3FF : y0;
    const u32 index = y * f.rowpixels + x;
    if ((present[i] & HAS_RGB) && index < dest_limit) {
      u32 r5, g6, b5;
      if (fbz & FBZ_DITHER) {
        const u32 d = matrix[(y0 & 3) * 4 + (x & 3)];
        r5 = dither_component(p.r, d, false);
        g6 = dither_component(p.g, d, true);
        b5 = dither_component(p.b, d, false);
      } else {
        r5 = p.r >> 3, g6 = p.g >> 2, b5 = p.b >> 3;
      }
      write_pixel(f, dest, index, u16((r5 << 11) | (g6 << 5) | b5));
    }
    // The aux buffer takes alpha or depth, never both: FBZ_ALPHA_PLANES picks, and the other value
    // is dropped.
    if (index < aux_limit) {
      if ((present[i] & HAS_ALPHA) && (fbz & FBZ_ALPHA_PLANES)) write_pixel(f, f.auxoffs, index, u16(p.a));
      if ((present[i] & HAS_DEPTH) && !(fbz & FBZ_ALPHA_PLANES))
        write_pixel(f, f.auxoffs, index, u16(p.depth));
    }
    // Counts each present pixel, even one that fell outside the memory.
    v->reg[0][VREG_fbiPixelsOut]++;
  }
}
