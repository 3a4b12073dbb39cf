// VGA video memory as the guest sees it through the window 0xA0000-0xBFFFF: the four
// planes, chain-4 and CGA-compatible addressing, read modes 0 and 1 with the latches,
// write modes 0 to 3, and the tiles each write marks for the screen update.
//
// Every byte of every guest access to the window comes through here, so nothing
// allocates or logs. An access whose plane byte would lie beyond video memory (plane 3
// with the 128 KB window, or a far bank of the 4-bit extended modes) is dropped, and a
// read of it answers 0xFF.
#include "devices/display/vga_core.h"
#include "gui/host_gui.h"

namespace {

// Colour-compare expansion: byte n of entry v is 0xFF when bit n of v is set.
constexpr u32 expand4(unsigned v) {
  // For example, 5 (planes 0 and 2) becomes 0x00FF00FF, so that one 32-bit operation can compare
  // all four latches.
  return ((v & 1) ? 0xFFu : 0) | ((v & 2) ? 0xFF00u : 0) | ((v & 4) ? 0xFF0000u : 0) |
         ((v & 8) ? 0xFF000000u : 0);
}

// Bits leaving on the right come back on the left: 0x81 rotated by 1 is 0xC0. The count must be 0
// to 7.
u8 rotate_right(u8 v, unsigned n) { return n ? u8((v >> n) | (v << (8 - n))) : v; }

}  // namespace

// The owner is the object that set_power_on_state registered. Longer accesses are split into bytes
// in ascending address order, so after a planar read the latches hold the planes of the last byte
// that lay within memory.
bool kv_vga_base_c::vga_memory_read(u64 addr, u32 len, void* data, void* owner) {
  kv_vga_base_c* vga = static_cast<kv_vga_base_c*>(owner);
  u8* out = static_cast<u8*>(data);
  for (u32 i = 0; i < len; i++) out[i] = vga->mem_read(addr + i);
  return true;
}

bool kv_vga_base_c::vga_memory_write(u64 addr, u32 len, void* data, void* owner) {
  kv_vga_base_c* vga = static_cast<kv_vga_base_c*>(owner);
  const u8* in = static_cast<const u8*>(data);
  for (u32 i = 0; i < len; i++) vga->mem_write(addr + i, in[i]);
  return true;
}

// With mapping 2, address 0xB0010 gives 0x10, while 0xB8000 gives -1 because it belongs to the
// window of mapping 3.
s64 kv_vga_base_c::window_offset(u64 addr) const {
  switch (s.graphics_ctrl.memory_mapping) {
    case 1: return addr >= 0xA0000 && addr <= 0xAFFFF ? s64(addr - 0xA0000) : -1;
    case 2: return addr >= 0xB0000 && addr <= 0xB7FFF ? s64(addr - 0xB0000) : -1;
    case 3: return addr >= 0xB8000 && addr <= 0xBFFFF ? s64(addr - 0xB8000) : -1;
    default: return addr >= 0xA0000 && addr <= 0xBFFFF ? s64(addr - 0xA0000) : -1;
  }
}

// Loads all four latches even if just one plane is returned, since planar_write combines later
// writes with them. A read beyond memory returns early and leaves the latches as they were.
u8 kv_vga_base_c::planar_read(u32 k) {
  const u64 base = u64(plane_offset) + k;
  // Checking the plane 3 address covers the other planes too, as they lie below it. With planes 64
  // KB apart in 0x40000 bytes, offset 0xFFFF ends at 0x3FFFF and passes, and 0x10000 is refused.
  // The 64-bit sum cannot wrap.
  const u64 last = base + (u64(3) << plane_shift);
  if (!memory || last >= memsize) return 0xFF;
  auto& g = s.graphics_ctrl;
  g.latch0 = memory[base];
  g.latch1 = memory[base + (1u << plane_shift)];
  g.latch2 = memory[base + (2u << plane_shift)];
  g.latch3 = memory[base + (3u << plane_shift)];
  if (g.read_mode == 0) {
    switch (g.read_map_select) {
      case 0: return g.latch0;
      case 1: return g.latch1;
      case 2: return g.latch2;
      default: return g.latch3;
    }
  }
  const u32 latches = g.latch0 | (u32(g.latch1) << 8) | (u32(g.latch2) << 16) | (u32(g.latch3) << 24);
  // A plane takes part only if its color_dont_care bit is set. A result bit is 1 where all
  // participating planes match color_compare, so with no plane taking part the answer is 0xFF.
  const u32 diff = (latches ^ expand4(g.color_compare)) & expand4(g.color_dont_care);
  const u8 any = u8(diff | (diff >> 8) | (diff >> 16) | (diff >> 24));
  return u8(~any);
}

u8 kv_vga_base_c::mem_read(u64 addr) {
  const s64 w = window_offset(addr);
  if (w < 0) return 0xFF;
  const u32 k = u32(w);
  if (s.sequencer.chain_four) {
    // The low two address bits choose the plane and the rest the position in it: offset 5 is byte
    // 4 of plane 1, at 0x10004. This path does not touch the latches.
    const u32 at = (k & ~3u) + (k & 3) * 0x10000u;
    return at < memsize ? memory[at] : 0xFF;
  }
  return planar_read(k);
}

void kv_vga_base_c::mem_write(u64 addr, u8 value) {
  const s64 w = window_offset(addr);
  if (w < 0 || !memory) return;
  const u32 k = u32(w);
  const u32 start = u32(s.CRTC.reg[0x0C]) * 256 + s.CRTC.reg[0x0D];
  // This wraps to a very large number when the byte lies before the display start.
  u32 rel = k - start;
  // With doubled scan lines a tile of 24 screen lines covers just 12 lines of video memory.
  const unsigned row_lines = y_doublescan ? VGA_TILE_HEIGHT / 2 : VGA_TILE_HEIGHT;
  auto& g = s.graphics_ctrl;

  if (g.graphics_alpha && g.memory_mapping == 3) {
    // CGA-compatible: plane 0 directly, even scan lines in the first 8 KB bank.
    if (k >= memsize) return;
    memory[k] = value;
    unsigned line;
    if (rel < 0x2000) {
      line = (rel / 80) * 2;
    } else {
      rel -= 0x2000;
      line = (rel / 80) * 2 + 1;
    }
    unsigned x0, x1;
    // A byte holds four pixels of two bits or eight pixels of one bit.
    if (g.shift_reg) {
      x0 = (rel % 80) * 4;
      x1 = x0 + 3;
    } else {
      x0 = (rel % 80) * 8;
      x1 = x0 + 7;
    }
    // A tile is 16 screen pixels wide, which is only 8 guest pixels when each is drawn twice as
    // wide.
    const unsigned shift = x_dotclockdiv2 ? 3 : 4;
    const unsigned ty = line / row_lines;
    screen_changed = 1;
    mark_tile(x0 >> shift, ty);
    if ((x1 >> shift) != (x0 >> shift)) mark_tile(x1 >> shift, ty);
    return;
  }

  if (g.graphics_alpha && s.sequencer.chain_four) {
    const u32 at = (k & ~3u) + (k & 3) * 0x10000u;
    if (at >= memsize) return;
    memory[at] = value;
    // The byte is already stored; without a line length its tile cannot be computed and the
    // divisions below would fail.
    if (!line_offset) return;
    screen_changed = 1;
    mark_tile((rel % line_offset) >> 3, (rel / line_offset) / row_lines);
    return;
  }
  planar_write(k, value);
}

// Works out a new byte for each plane from the value, the latches and the write mode, stores those
// the map mask selects, then marks the tiles that show them. The latches themselves are not
// changed.
void kv_vga_base_c::planar_write(u32 k, u8 value) {
  auto& g = s.graphics_ctrl;
  const u8 latch[4] = {g.latch0, g.latch1, g.latch2, g.latch3};
  u8 p[4];
  switch (g.write_mode) {
    case 0:
    case 2: {
      const u8 rotated = rotate_right(value, g.data_rotate);
      for (int n = 0; n < 4; n++) {
        u8 src;
        if (g.write_mode == 2)
          src = (value >> n) & 1 ? 0xFF : 0x00;
        else if ((g.enable_set_reset >> n) & 1)
          src = (g.set_reset >> n) & 1 ? 0xFF : 0x00;
        else
          src = rotated;
        switch (g.raster_op) {
          case 1: src &= latch[n]; break;
          case 2: src |= latch[n]; break;
          case 3: src ^= latch[n]; break;
          default: break;
        }
        // Bits outside the bit mask come from the latch: source 0xF0, mask 0x3C and latch 0xAA
        // give 0x30 | 0x82 = 0xB2. Guests usually read the address first to load the latches.
        p[n] = u8((src & g.bitmask) | (latch[n] & ~g.bitmask));
      }
      break;
    }
    case 1:
      // The value written is ignored: the latches from the last planar read are copied, moving
      // four planes with one byte access.
      for (int n = 0; n < 4; n++) p[n] = latch[n];
      break;
    default: {
      const u8 m = value & g.bitmask;
      const u8 r = rotate_right(value, g.data_rotate);
      for (int n = 0; n < 4; n++) {
        const u8 sn = (g.set_reset >> n) & 1 ? u8(m & r) : u8(0);
        switch (g.raster_op) {
          case 0: p[n] = u8((latch[n] & ~m) | sn); break;
          case 1: p[n] = u8(latch[n] & (sn | ~m)); break;
          case 2: p[n] = u8(latch[n] | sn); break;
          default: p[n] = u8((latch[n] & ~m) | (latch[n] ^ sn)); break;
        }
      }
      break;
    }
  }

  const u8 mask = s.sequencer.map_mask & 0x0F;
  if (!mask) return;
  const u64 base = u64(plane_offset) + k;
  if (base + (u64(3) << plane_shift) >= memsize) return;
  screen_changed = 1;
  for (int n = 0; n < 4; n++)
    if ((mask >> n) & 1) memory[base + (u64(n) << plane_shift)] = p[n];
  // Fonts live in plane 2. A write into the active 8 KB character map also goes to the front end,
  // which receives the offset within that map.
  if ((mask & 4) && (k & 0xE000) == charmap_address && kv_gui) kv_gui->set_font_byte(k & 0x1FFF, p[2]);

  if (!line_offset) return;
  const u32 start = u32(s.CRTC.reg[0x0C]) * 256 + s.CRTC.reg[0x0D];
  const u32 rel = k - start;
  const unsigned row_lines = y_doublescan ? VGA_TILE_HEIGHT / 2 : VGA_TILE_HEIGHT;
  if (g.shift_reg == 2) {
    mark_tile(((rel % line_offset) * 4) >> 3, (rel / line_offset) / row_lines);
    return;
  }
  if (line_compare < vertical_display_end) {
    u32 tx = k % line_offset;
    if (!x_dotclockdiv2) tx /= 2;
    u32 q = k / line_offset;
    if (y_doublescan) q *= 2;
    mark_tile(tx, (line_compare + 1 + q) / VGA_TILE_HEIGHT);
  }
  if (k >= start) {
    u32 tx = rel % line_offset;
    if (!x_dotclockdiv2) tx /= 2;
    mark_tile(tx, (rel / line_offset) / row_lines);
  }
}
