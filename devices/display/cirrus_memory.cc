// The Cirrus SVGA's memory map: the expansion ROM, the linear frame buffer with the BLT
// registers in its top 256 bytes, the MMIO BAR, the two banks in the window at
// 0xA0000, the BLT registers at 0xB8000, the extended write modes and the tiles each
// write marks.
//
// Guest writes in the plain extended modes arrive as whole spans (a `rep stosd` over
// the frame buffer is one call per page): a span is copied at once and its tiles are
// marked once, instead of one call and one division per byte.
#include <cstring>

#include "devices/display/cirrus_svga.h"
#include "memory/guest_memory.h"

namespace {

// The BLT register block: offset -> graphics-controller index (0xFF = none; the two
// colour bytes 0 at 0x00 and 0x04 are the shadow registers).
struct mmio_map_t {
  // The table ends at offset 0x40, the start and status register, which is why it needs 0x41
  // entries.
  u8 gr[0x41];
  constexpr mmio_map_t() : gr() {
    // Zero is a valid register index, so gaps must hold 0xFF before the assignments below fill in
    // the known offsets.
    for (u8& g : gr) g = 0xFF;
    gr[0x01] = 0x10, gr[0x02] = 0x12, gr[0x03] = 0x14;
    gr[0x05] = 0x11, gr[0x06] = 0x13, gr[0x07] = 0x15;
    // Offset 0x0A, for example, lands on GR22.
    for (int i = 0; i < 8; i++) gr[0x08 + i] = u8(0x20 + i);  // width, height, pitches
    for (int i = 0; i < 4; i++) gr[0x10 + i] = u8(0x28 + i);  // destination, GR2B
    for (int i = 0; i < 4; i++) gr[0x14 + i] = u8(0x2C + i);  // source, write mask
    gr[0x18] = 0x30, gr[0x1A] = 0x32, gr[0x1B] = 0x33;
    gr[0x1C] = 0x34, gr[0x1D] = 0x35;
    gr[0x20] = 0x38, gr[0x21] = 0x39;
    gr[0x40] = 0x31;
  }
};
constexpr mmio_map_t kMmio;

// Offsets from the MMIO BAR can run past the table, so the bound is checked here and such offsets
// count as unmapped.
u8 mmio_gr(u32 offset) { return offset < sizeof(kMmio.gr) ? kMmio.gr[offset] : 0xFF; }

}  // namespace

bool kv_cirrus_svga_c::cirrus_memory_read(u64 addr, u32 len, void* data, void* owner) {
  kv_cirrus_svga_c* vga = static_cast<kv_cirrus_svga_c*>(owner);
  u8* out = static_cast<u8*>(data);
  for (u32 i = 0; i < len; i++) out[i] = vga->mem_read(addr + i);
  return true;
}

// Offers the remaining bytes to write_span first. An answer of 0 means the byte at this address
// needs mem_write, which takes exactly one byte, so the loop always advances. Asking again after
// that byte matters: it may have started a transfer or changed a register that decides how the
// next bytes are handled.
bool kv_cirrus_svga_c::cirrus_memory_write(u64 addr, u32 len, void* data, void* owner) {
  kv_cirrus_svga_c* vga = static_cast<kv_cirrus_svga_c*>(owner);
  const u8* in = static_cast<const u8*>(data);
  u32 done = 0;
  while (done < len) {
    const u32 n = vga->write_span(addr + done, in + done, len - done);
    if (n) {
      done += n;
      continue;
    }
    vga->mem_write(addr + done, in[done]);
    done++;
  }
  return true;
}

// Scales a CPU offset for the extended addressing modes of GR0B: by 16 when bits 2 and 4 are both
// set, otherwise by 8 when bit 1 is set. Offset 0x100 becomes 0x1000 or 0x800. The mask comes
// after the shift, because the shift can carry the offset past memsize, and it relies on memsize
// being a power of two.
u32 kv_cirrus_svga_c::address_shift(u32 offset) const {
  if ((control.reg[0x0B] & 0x14) == 0x14)
    offset <<= 4;
  else if (control.reg[0x0B] & 0x02)
    offset <<= 3;
  return offset & (memsize - 1);
}

void kv_cirrus_svga_c::mark_vram_span(u32 offset, u32 len) {
  svga_tiles_dirty = 1;
  if (!svga_pitch || !len || offset < svga_display_start) return;
  const u32 bytes = svga_bpp >= 8 ? svga_bpp / 8 : 1;
  const u32 rel = offset - svga_display_start;
  const u32 last = rel + len - 1;
  const u32 y0 = rel / svga_pitch, y1 = last / svga_pitch;
  // Within one line the span's columns; over several lines every column.
  const u32 x0 = y0 == y1 ? rel % svga_pitch : 0;
  const u32 x1 = y0 == y1 ? last % svga_pitch : svga_pitch - 1;
  const u32 tx0 = x0 / bytes / VGA_TILE_WIDTH, tx1 = x1 / bytes / VGA_TILE_WIDTH;
  // Video memory extends beyond the visible picture, so the tile indices are bounded by the
  // screen's tile counts.
  for (u32 ty = y0 / VGA_TILE_HEIGHT; ty <= y1 / VGA_TILE_HEIGHT && ty < tiles_down; ty++)
    for (u32 tx = tx0; tx <= tx1 && tx < tiles_across; tx++) mark_tile(tx, ty);
}

// In write modes 4 and 5 with GR0B bit 2 set, one CPU byte is a mask for eight pixels, highest bit
// leftmost. Set bits take the foreground colour; clear bits take the background in mode 5 and
// leave memory alone in mode 4. Value 0xA0 in mode 4 writes pixels 0 and 2. Other writes store the
// byte itself at the shifted address.
void kv_cirrus_svga_c::extended_write(u32 offset, u8 value) {
  const u8 mode = control.reg[0x05] & 7;
  if ((mode == 4 || mode == 5) && (control.reg[0x0B] & 0x04)) {
    const u32 mask = memsize - 1;
    if ((control.reg[0x0B] & 0x14) == 0x14) {
      // Eight pixels of two bytes make 16 bytes per CPU byte, hence the shift by 4 and the 16-byte
      // span marked below.
      offset <<= 4;
      for (int i = 0; i < 8; i++) {
        const u32 at = offset + u32(i) * 2;
        if ((value << i) & 0x80) {
          memory[at & mask] = control.shadow_reg1;
          memory[(at + 1) & mask] = control.reg[0x11];
        } else if (mode == 5) {
          memory[at & mask] = control.shadow_reg0;
          memory[(at + 1) & mask] = control.reg[0x10];
        }
      }
      mark_vram_span(offset & mask, 16);
    } else {
      if (control.reg[0x0B] & 0x02) offset <<= 3;
      for (int i = 0; i < 8; i++) {
        if ((value << i) & 0x80)
          memory[(offset + i) & mask] = control.shadow_reg1;
        else if (mode == 5)
          memory[(offset + i) & mask] = control.shadow_reg0;
      }
      mark_vram_span(offset & mask, 8);
    }
    return;
  }
  offset = address_shift(offset);
  memory[offset] = value;
  mark_vram_span(offset, 1);
}

u8 kv_cirrus_svga_c::mem_read(u64 addr) {
  // The ROM is matched before the extended-mode test, so it answers in plain VGA modes too.
  // Comparing the masked address needs a power-of-two rom_size. With the enable bit of the ROM BAR
  // clear, the range reads 0xFF.
  if (pci_enabled && rom_size && rom_image && rom_address && (addr & ~u64(rom_size - 1)) == rom_address)
    return (pci_conf[0x30] & 1) ? rom_image[addr & (rom_size - 1)] : 0xFF;
  if (!extended()) return kv_vga_base_c::mem_read(addr);
  if (in_lfb(addr)) {
    const u32 off = u32(addr - pci_memaddr) & (memsize - 1);
    if (off >= memsize - 256 && mmio_in_lfb()) return mmio_blt_read(off & 0xFF);
    return memory[address_shift(off)];
  }
  if (in_mmio(addr)) {
    // The first 256 bytes of this BAR mirror the VGA ports from 0x3C0, so offset 0x0F is port
    // 0x3CF; the BLT registers follow at 0x100.
    const u32 off = u32(addr - pci_mmioaddr);
    if (off > 0xFF) return mmio_blt_read(off - 0x100);
    const u8 v = u8(svga_read_port(0x3C0 + off, 1));
    KV_LOG_DEBUG(&log, "MMIO vga read - address 0x%04x, value 0x%02x", off, v);
    return v;
  }
  if (addr >= 0xA0000 && addr <= 0xAFFFF) {
    // Address bit 15 picks the bank: 0xA8010 is offset 0x10 of bank 1. A bank limit of 0 closes
    // its half of the window.
    const unsigned b = (addr >> 15) & 1;
    const u32 o = u32(addr) & 0x7FFF;
    return o < bank_limit[b] ? memory[address_shift(o + bank_base[b])] : 0xFF;
  }
  if (addr >= 0xB8000 && addr <= 0xB80FF)
    return (sequencer.reg[0x17] & 0x44) == 0x04 ? mmio_blt_read(u32(addr - 0xB8000)) : 0xFF;
  KV_LOG_DEBUG(&log, "mem_read 0x%08x", u32(addr));
  return 0xFF;
}

void kv_cirrus_svga_c::mem_write(u64 addr, u8 value) {
  if (!extended()) {
    kv_vga_base_c::mem_write(addr, value);
    return;
  }
  if (in_lfb(addr)) {
    const u32 off = u32(addr - pci_memaddr) & (memsize - 1);
    // The register block is tested before the pending transfer, so a guest can still reach the BLT
    // registers while the engine waits for source bytes.
    if (off >= memsize - 256 && mmio_in_lfb())
      mmio_blt_write(off & 0xFF, value);
    else if (blt.wants_source())
      blt.blt_source_byte(value);
    else
      extended_write(off, value);
    return;
  }
  if (in_mmio(addr)) {
    const u32 off = u32(addr - pci_mmioaddr);
    if (off > 0xFF) {
      mmio_blt_write(off - 0x100, value);
    } else {
      KV_LOG_DEBUG(&log, "MMIO vga write - address 0x%04x, value 0x%02x", off, value);
      svga_write_port(0x3C0 + off, value, 1);
    }
    return;
  }
  if (addr >= 0xA0000 && addr <= 0xAFFFF) {
    const unsigned b = (addr >> 15) & 1;
    const u32 o = u32(addr) & 0x7FFF;
    // Source bytes are taken whatever their address, so this test precedes the bank limit.
    if (blt.wants_source())
      blt.blt_source_byte(value);
    else if (o < bank_limit[b])
      extended_write(o + bank_base[b], value);
    return;
  }
  if (addr >= 0xB8000 && addr <= 0xB80FF) {
    if ((sequencer.reg[0x17] & 0x44) == 0x04) mmio_blt_write(u32(addr - 0xB8000), value);
    return;
  }
  KV_LOG_DEBUG(&log, "mem_write 0x%08x, value 0x%02x", u32(addr), value);
}

// Answers how many bytes it dealt with, or 0 when the first byte must go through mem_write. It may
// take less than asked; the caller comes back for the rest.
u32 kv_cirrus_svga_c::write_span(u64 addr, const u8* data, u32 len) {
  if (len < 2 || !extended()) return 0;
  const bool lfb = in_lfb(addr);
  const bool bank = addr >= 0xA0000 && addr <= 0xAFFFF;
  if (!lfb && !bank) return 0;
  u32 off = 0, n = len;
  if (lfb) {
    off = u32(addr - pci_memaddr) & (memsize - 1);
    if (n > memsize - off) n = memsize - off;
    if (mmio_in_lfb()) {
      if (off >= memsize - 256) return 0;
      // The span stops short of the register block. With a memsize of 0x200000, 16 bytes at
      // 0x1FFEF8 are cut to 8, and the rest then goes to the registers byte by byte.
      if (n > memsize - 256 - off) n = memsize - 256 - off;
    }
  }
  if (blt.wants_source()) return blt.blt_source_bytes(data, n);
  const u8 mode = control.reg[0x05] & 7;
  // Scaled or expanding modes spread consecutive CPU bytes over separate places, so a straight
  // copy would be wrong.
  if (((mode == 4 || mode == 5) && (control.reg[0x0B] & 0x04)) || (control.reg[0x0B] & 0x02) ||
      (control.reg[0x0B] & 0x14) == 0x14)
    return 0;
  if (bank) {
    const unsigned b = (addr >> 15) & 1;
    const u32 o = u32(addr) & 0x7FFF;
    // The next 32 KB half has its own base and limit, so a span may not cross into it.
    if (n > 0x8000 - o) n = 0x8000 - o;
    // Returning n rather than 0 counts the dropped bytes as done and spares the byte path.
    if (o >= bank_limit[b]) return n;  // beyond the bank: dropped
    if (n > bank_limit[b] - o) n = bank_limit[b] - o;
    off = bank_base[b] + o;
  }
  // No mask is needed: update_bank_ptr keeps base plus limit equal to memsize for an open bank,
  // and the linear path was cut at the end of memory.
  memcpy(memory + off, data, n);
  mark_vram_span(off, n);
  return n;
}

// ---- BLT registers in memory

u8 kv_cirrus_svga_c::mmio_blt_read(u32 offset) {
  u8 v = 0xFF;
  const u8 g = mmio_gr(offset);
  if (offset == 0x00) {
    v = control.shadow_reg0;
  } else if (offset == 0x04) {
    v = control.shadow_reg1;
  } else if (g != 0xFF) {
    if (offset == 0x13) KV_LOG_DEBUG(&log, "control index 0x%02x is unknown(read)", 0x2B);
    v = control.reg[g];
  } else if (offset == 0x1E || offset == 0x1F) {
    if (guest_errors.allow()) log.log_error("CLGD543x_MMIO_BLTTRANSPARENTCOLOR");
  } else if (offset == 0x22 || offset == 0x23) {
    if (guest_errors.allow()) log.log_error("CLGD543x_MMIO_BLTTRANSPARENTCOLORMASK");
  } else if (guest_errors.allow()) {
    log.log_error("MMIO blt read - address 0x%04x", offset);
  }
  KV_LOG_DEBUG(&log, "MMIO blt read - address 0x%04x, value 0x%02x", offset, v);
  return v;
}

void kv_cirrus_svga_c::mmio_blt_write(u32 offset, u8 value) {
  KV_LOG_DEBUG(&log, "MMIO blt write - address 0x%04x, value 0x%02x", offset, value);
  const u8 g = mmio_gr(offset);
  if (offset == 0x00) {
    // Just the shadow changes here; a port write to GR00 would also update control.reg and the VGA
    // core.
    control.shadow_reg0 = value;
  } else if (offset == 0x04) {
    control.shadow_reg1 = value;
  } else if (g != 0xFF) {
    // Going through the port path's handler gives the same masking and the same start and reset
    // behaviour of GR31. The mapped indices all lie above 8, so nothing is forwarded to the VGA
    // core.
    svga_write_control(0x3CF, g, value);
  } else if (offset == 0x19) {
    // unused
  } else if (offset == 0x1E || offset == 0x1F) {
    if (guest_errors.allow()) log.log_error("CLGD543x_MMIO_BLTTRANSPARENTCOLOR");
  } else if (offset == 0x22 || offset == 0x23) {
    if (guest_errors.allow()) log.log_error("CLGD543x_MMIO_BLTTRANSPARENTCOLORMASK");
  } else if (guest_errors.allow()) {
    log.log_error("MMIO blt write - address 0x%04x, value 0x%02x", offset, value);
  }
}
