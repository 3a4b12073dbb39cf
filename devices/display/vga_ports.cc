// The VGA register file behind ports 0x3B4-0x3DA: misc output, CRTC, attribute
// controller, DAC, graphics controller, sequencer and the status registers, and the
// display timing derived from them.
#include <cstring>

#include "devices/bus/device_registry.h"
#include "devices/display/vga_core.h"
#include "framework/pc_system.h"
#include "gui/host_gui.h"

namespace {

// The widths are bit flags, so one mask can grant a port several access sizes.
constexpr u8 B = KV_IO_WIDTH_BYTE;
constexpr u8 BW = KV_IO_WIDTH_BYTE | KV_IO_WIDTH_WORD;

// The ports of the register file with the read widths each accepts; every port takes
// byte and word writes.
struct vga_port_t {
  u16 port;
  u8 read_mask;
};
// Word reads are mostly granted at index ports, where vga_port_read returns the index in the low
// byte and the selected data in the high byte.
const vga_port_t kVgaPorts[] = {
    {0x3B4, B},  {0x3B5, B},  {0x3BA, B},              // monochrome CRTC index/data, input status 1
    {0x3C0, BW}, {0x3C1, B},                           // attribute index/data write, data read
    {0x3C2, B},  {0x3C3, B},                           // input status 0 / misc output, VGA enable
    {0x3C4, BW}, {0x3C5, B},                           // sequencer index, data
    {0x3C6, B},  {0x3C7, B},  {0x3C8, B}, {0x3C9, B},  // DAC mask, state/read index, write index, data
    {0x3CA, B},  {0x3CB, B},  {0x3CC, B}, {0x3CD, B},  // feature control read, -, misc read, -
    {0x3CE, BW}, {0x3CF, B},                           // graphics controller index, data
    {0x3D4, BW}, {0x3D5, BW}, {0x3DA, B},              // colour CRTC index/data, input status 1
};

// Indexed by the 3-bit map number. Maps 0 to 3 lie 16 KB apart and maps 4 to 7 fill the 8 KB gaps
// above them, so map 5 starts at 0x6000, just past map 1.
const u16 kCharmapOffsets[8] = {0x0000, 0x4000, 0x8000, 0xC000, 0x2000, 0x6000, 0xA000, 0xE000};

}  // namespace

// Registers this object as the owner of each port. The static handlers cast that pointer back, so
// it must be a kv_vga_base_c.
void kv_vga_base_c::register_vga_ports(port_read_fn read, port_write_fn write) {
  for (const vga_port_t& p : kVgaPorts) {
    device_registry.add_port_reader(this, read, p.port, "vga video", p.read_mask);
    device_registry.add_port_writer(this, write, p.port, "vga video", BW);
  }
}

// Misc output bit 0 decides which CRTC address range is live. With colour emulation on, 0x3B4 is
// dead and 0x3D4 answers; with it off, the reverse. Dead ports read 0xFF and drop writes.
bool kv_vga_base_c::port_unanswered(u32 port) const {
  if (s.misc_output.color_emulation) return port >= 0x3B0 && port <= 0x3BF;
  return port >= 0x3D0 && port <= 0x3DF;
}

u32 kv_vga_base_c::vga_port_read_handler(void* owner, u32 port, unsigned len) {
  return static_cast<kv_vga_base_c*>(owner)->vga_port_read(port, len);
}

void kv_vga_base_c::vga_port_write_handler(void* owner, u32 port, u32 value, unsigned len) {
  static_cast<kv_vga_base_c*>(owner)->vga_port_write(port, value, len, false);
}

u32 kv_vga_base_c::vga_port_read(u32 port, unsigned len) {
  // A word read is two byte reads, low port first. With sequencer index 2 selected and a map mask
  // of 0x0F, a word read of 0x3C4 gives 0x0F02.
  if (len == 2) {
    u32 lo = vga_port_read(port, 1);
    u32 hi = vga_port_read(port + 1, 1);
    u32 value = lo | (hi << 8);
    KV_LOG_DEBUG(&log, "16-bit read from 0x%04x = 0x%04x", port, value);
    return value;
  }
  if (port_unanswered(port)) return 0xFF;
  u32 value = 0;
  switch (port) {
    case 0x3B4:
    case 0x3B5:
    case 0x3D4:
    case 0x3D5: value = crtc_read(port); break;
    case 0x3C0:
    case 0x3C1: value = attribute_read(port); break;
    case 0x3C4:
    case 0x3C5: value = sequencer_read(port); break;
    case 0x3C6:
    case 0x3C7:
    case 0x3C8:
    case 0x3C9: value = dac_read(port); break;
    case 0x3CE:
    case 0x3CF: value = graphics_read(port); break;
    case 0x3BA:
    case 0x3C2:
    case 0x3C3:
    case 0x3CA:
    case 0x3CC:
    case 0x3CD:
    case 0x3DA: value = general_read(port); break;
    // 0x3CB is registered in kVgaPorts but has no case, so it ends up here and reads 0.
    default: KV_LOG_INFO(&log, "io read from vga port 0x%04x", port); value = 0;
  }
  KV_LOG_DEBUG(&log, "8-bit read from 0x%04x = 0x%02x", port, value);
  return value;
}

void kv_vga_base_c::vga_port_write(u32 port, u32 value, unsigned len, bool no_log) {
  // The low byte must go first, because it selects the register that the high byte then fills:
  // 0x0F02 written to 0x3C4 selects index 2 and stores 0x0F there. Both halves pass no_log, as the
  // word is already logged.
  if (len == 2) {
    if (!no_log) KV_LOG_DEBUG(&log, "16-bit write to %04x = %04x", port, value & 0xFFFF);
    vga_port_write(port, value & 0xFF, 1, true);
    vga_port_write(port + 1, (value >> 8) & 0xFF, 1, true);
    return;
  }
  if (len != 1) {
    if (guest_errors.allow()) log.log_error("Weird VGA write size");
    return;
  }
  // The register writers rely on a value of 0 to 255: crtc_write compares it with stored bytes and
  // ORs it into wider fields without masking again.
  value &= 0xFF;
  if (!no_log) KV_LOG_DEBUG(&log, "8-bit write to %04x = %02x", port, value);
  if (port_unanswered(port)) return;

  switch (port) {
    case 0x3B4:
    case 0x3B5:
    case 0x3D4:
    case 0x3D5: crtc_write(port, value); break;
    case 0x3C0:  // index and data alternate on the one port; 0x3C1 only reads
      attribute_write(value);
      break;
    case 0x3C4:
    case 0x3C5: sequencer_write(port, value); break;
    case 0x3C6:
    case 0x3C7:
    case 0x3C8:
    case 0x3C9: dac_write(port, value); break;
    case 0x3CE:
    case 0x3CF: graphics_write(port, value); break;
    case 0x3BA:
    case 0x3C2:
    case 0x3C3:
    case 0x3CA:
    case 0x3CC:
    case 0x3CD:
    case 0x3DA: general_write(port, value); break;
    default:
      if (guest_errors.allow()) log.log_error("unsupported io write to port 0x%04x, val=0x%02x", port, value);
  }
}

// Hands the front end the 8 KB font at charmap_address, but only if all of it lies within video
// memory. The screen is marked changed either way, so the next vga_update does not return early.
void kv_vga_base_c::font_reload() {
  // The font of map A lies in plane 2; with the 64 KB legacy planes that is 0x20000 on.
  if (kv_gui && memsize >= 0x20000u + charmap_address + 8192u)
    kv_gui->load_text_font(memory + 0x20000 + charmap_address);
  screen_changed = 1;
}

// ---------------------------------------------------------------------------------
// General registers: misc output, input status 0 and 1, feature control, VGA enable

u32 kv_vga_base_c::general_read(u32 port) {
  switch (port) {
    case 0x3BA:
    case 0x3CA:
    case 0x3DA: {
      // Input status 1: retrace and blanking from the display timing; reading it puts
      // the attribute controller back to its index.
      u32 value = 0;
      // The period is zero until the timing has been computed, and the modulo below must not
      // divide by zero.
      const u32 period = frame_period_us ? frame_period_us : 1;
      const u32 t = u32(kv_pc_services.time_in_usec() % period);
      if (t >= vretrace_start_us && t <= vretrace_end_us) value |= 0x08;
      // From the end of the visible lines to the end of the frame bit 0 stays set; before that it
      // follows the horizontal blanking window within each line.
      if (t >= vblank_start_us) {
        value |= 0x01;
      } else {
        const u32 in_line = line_period_us ? t % line_period_us : 0;
        if (in_line >= hblank_start_us && in_line <= hblank_end_us) value |= 0x01;
      }
      // After this the next write to 0x3C0 is taken as an index, which is how a program gets
      // attribute_write into a known state.
      s.attribute_ctrl.flip_flop = 0;
      return value;
    }
    case 0x3C2: KV_LOG_DEBUG(&log, "io read 0x3c2: input status #0: ignoring"); return 0;
    case 0x3C3: return vga_enabled;
    case 0x3CC:
      // Packs the fields into the positions general_write takes them from, so 0x67 reads back as
      // 0x67. Bit 4 is not kept and reads 0.
      return s.misc_output.color_emulation | (s.misc_output.enable_ram << 1) |
             (s.misc_output.clock_select << 2) | (s.misc_output.select_high_bank << 5) |
             (s.misc_output.horiz_sync_pol << 6) | (s.misc_output.vert_sync_pol << 7);
    default:  // 0x3CD
      KV_LOG_DEBUG(&log, "io read from 03cd");
      return 0;
  }
}

void kv_vga_base_c::general_write(u32 port, u32 value) {
  switch (port) {
    case 0x3C2:
      // This takes effect with the next access, since port_unanswered tests it to choose between
      // the 0x3Bx and 0x3Dx ports.
      s.misc_output.color_emulation = value & 1;
      s.misc_output.enable_ram = (value >> 1) & 1;
      s.misc_output.clock_select = (value >> 2) & 3;
      s.misc_output.select_high_bank = (value >> 5) & 1;
      s.misc_output.horiz_sync_pol = (value >> 6) & 1;
      s.misc_output.vert_sync_pol = (value >> 7) & 1;
      // The clock select bits choose the dot clock, from which all the timing is derived.
      compute_display_timing();
      break;
    case 0x3C3: vga_enabled = value & 1; break;
    case 0x3DA: KV_LOG_DEBUG(&log, "io write: 3da: ignoring: feature ctrl & vert sync"); break;
    case 0x3CD: KV_LOG_DEBUG(&log, "io write to 0x3cd = 0x%02x", value); break;
    default:  // 0x3BA, 0x3CA, 0x3CC: read-only here
      break;
  }
}

// ---------------------------------------------------------------------------------
// CRT controller

u32 kv_vga_base_c::crtc_read(u32 port) {
  if (port == 0x3B4 || port == 0x3D4) return s.CRTC.address;
  // The index can hold up to 0x7F, but the registers end at 0x18, so this check keeps the array
  // access in range.
  if (s.CRTC.address > 0x18) {
    KV_LOG_DEBUG(&log, "io read: invalid CRTC register 0x%02x", s.CRTC.address);
    return 0;
  }
  return s.CRTC.reg[s.CRTC.address];
}

void kv_vga_base_c::crtc_write(u32 port, u32 value) {
  if (port == 0x3B4 || port == 0x3D4) {
    // An index above 0x18 is still stored and reads back; only data access through it is refused.
    s.CRTC.address = u8(value & 0x7F);
    if (s.CRTC.address > 0x18)
      KV_LOG_DEBUG(&log, "write: invalid CRTC register 0x%02x selected", s.CRTC.address);
    return;
  }
  const u8 i = s.CRTC.address;
  if (i > 0x18) {
    KV_LOG_DEBUG(&log, "write: invalid CRTC register 0x%02x ignored", i);
    return;
  }
  // Register 0x11 bit 7 locks registers 0 to 7. The one exception is bit 4 of register 7, which is
  // bit 8 of the line compare value, so a split screen can still be moved while the timing is
  // locked.
  if (s.CRTC.write_protect && i < 8) {
    if (i == 7) {
      s.CRTC.reg[7] = u8((s.CRTC.reg[7] & ~0x10) | (value & 0x10));
      line_compare = (line_compare & 0x2FF) | ((value & 0x10) << 4);
      redraw_all();
    }
    return;
  }
  // Rewriting the same value causes no redraw. The new value is stored before the switch because
  // the cases and compute_display_timing read the register array.
  if (value == s.CRTC.reg[i]) return;
  s.CRTC.reg[i] = u8(value);
  u8* r = s.CRTC.reg;
  switch (i) {
    case 0x00:
    case 0x02:
    case 0x03:
    case 0x05:
    case 0x06:
    case 0x10: compute_display_timing(); break;
    case 0x07:
      // Bits 8 and 9 of the display end come from register 7 bits 1 and 6. With register 0x12 at
      // 0x8F and register 7 at 0x1F the result is 0x18F, or 399, meaning 400 lines. It must be set
      // before the timing is computed, which uses it for the start of blanking.
      vertical_display_end = r[0x12] | ((r[7] & 0x02) << 7) | ((r[7] & 0x40) << 3);
      line_compare = (line_compare & 0x2FF) | ((r[7] & 0x10) << 4);
      compute_display_timing();
      redraw_all();
      break;
    case 0x08: redraw_all(); break;
    case 0x09:
      // A non-zero maximum scan line or bit 7 counts as doubling, and update_graphics then halves
      // its line numbers. 0x41 turns it on; 0x40 does not, as bit 6 is only line compare bit 9.
      y_doublescan = (value & 0x9F) != 0;
      line_compare = (line_compare & 0x1FF) | ((value & 0x40) << 3);
      font_reload();
      redraw_all();
      break;
    case 0x0A:
    case 0x0B:
    case 0x0E:
    // Cursor changes need no full redraw: update_text reads these registers afresh on each pass,
    // so it only has to be made to run.
    case 0x0F: screen_changed = 1; break;
    case 0x0C:
    case 0x0D:
      // In text mode update_text picks up the new start address itself and still passes the old
      // snapshot. In graphics mode a new start moves every pixel, so every tile has to be drawn
      // again.
      if (!s.graphics_ctrl.graphics_alpha)
        screen_changed = 1;
      else
        redraw_all();
      break;
    case 0x11:
      s.CRTC.write_protect = (value >> 7) & 1;
      // The low four bits of this register give the end of vertical retrace.
      compute_display_timing();
      break;
    case 0x12:
      // Keeps bits 8 and 9, which belong to register 7.
      vertical_display_end = (vertical_display_end & 0x300) | value;
      compute_display_timing();
      break;
    case 0x13:
    case 0x14:
    case 0x17:
      // The offset register is scaled by the addressing mode: doubleword by 8, word by 4, byte by
      // 2. A value of 40 gives 320, 160 or 80 bytes per line. Doubleword mode wins over the byte
      // mode bit.
      if (r[0x14] & 0x40)
        line_offset = u32(r[0x13]) << 3;
      else if (!(r[0x17] & 0x40))
        line_offset = u32(r[0x13]) << 2;
      else
        line_offset = u32(r[0x13]) << 1;
      redraw_all();
      break;
    case 0x18:
      line_compare = (line_compare & 0x300) | value;
      redraw_all();
      break;
    default: break;
  }
}

// ---------------------------------------------------------------------------------
// Attribute controller

u32 kv_vga_base_c::attribute_read(u32 port) {
  const auto& a = s.attribute_ctrl;
  if (port == 0x3C0) {
    // The index can be read back only while the flip-flop expects an index; bit 5 carries the
    // video enable along with it.
    if (!a.flip_flop) return (a.video_enabled << 5) | a.address;
    if (guest_errors.allow()) log.log_error("io read: 0x3c0: flip_flop != 0");
    return 0;
  }
  if (a.address <= 0x0F) return a.palette_reg[a.address];
  const auto& m = a.mode_ctrl;
  switch (a.address) {
    case 0x10:
      return m.graphics_alpha | (m.display_type << 1) | (m.enable_line_graphics << 2) |
             (m.blink_intensity << 3) | (m.pixel_panning_compat << 5) | (m.pixel_clock_select << 6) |
             (m.internal_palette_size << 7);
    case 0x11: return a.overscan_color;
    case 0x12: return a.color_plane_enable;
    case 0x13: return a.horiz_pel_panning;
    case 0x14: return a.color_select;
    default: KV_LOG_INFO(&log, "io read: 0x3c1: unknown register 0x%02x", a.address); return 0;
  }
}

// One port takes index and data in turn, and flip_flop says which is due. An index byte also
// carries video enable in bit 5: 0x30 selects register 0x10 with video on, 0x10 selects the same
// register and blanks the screen.
void kv_vga_base_c::attribute_write(u32 value) {
  auto& a = s.attribute_ctrl;
  if (!a.flip_flop) {
    const u32 was_enabled = a.video_enabled;
    a.video_enabled = (value >> 5) & 1;
    if (!a.video_enabled && kv_gui) kv_gui->blank_screen();
    // Only the change from off to on needs a redraw, because the screen was blanked while video
    // was off.
    if (!was_enabled && a.video_enabled) redraw_all();
    a.address = value & 0x1F;
    if (a.address > 0x0F) KV_LOG_DEBUG(&log, "io write 0x3c0: address mode reg=0x%02x", a.address);
  } else if (a.address <= 0x0F) {
    if (a.palette_reg[a.address] != value) {
      a.palette_reg[a.address] = u8(value);
      redraw_all();
    }
  } else {
    auto& m = a.mode_ctrl;
    switch (a.address) {
      case 0x10: {
        // The old values are kept so that only a change of line graphics reloads the font and only
        // a change of palette size forces a redraw.
        const u32 old_lg = m.enable_line_graphics, old_ips = m.internal_palette_size;
        m.graphics_alpha = value & 1;
        m.display_type = (value >> 1) & 1;
        m.enable_line_graphics = (value >> 2) & 1;
        m.blink_intensity = (value >> 3) & 1;
        m.pixel_panning_compat = (value >> 5) & 1;
        m.pixel_clock_select = (value >> 6) & 1;
        m.internal_palette_size = (value >> 7) & 1;
        if (old_lg != m.enable_line_graphics) font_reload();
        if (old_ips != m.internal_palette_size) redraw_all();
        break;
      }
      case 0x11: a.overscan_color = u8(value & 0x3F); break;
      case 0x12:
        a.color_plane_enable = u8(value & 0x0F);
        redraw_all();
        break;
      case 0x13:
        a.horiz_pel_panning = u8(value & 0x0F);
        redraw_all();
        break;
      case 0x14:
        a.color_select = u8(value & 0x0F);
        redraw_all();
        break;
      default: KV_LOG_DEBUG(&log, "io write 0x3c0: data-write mode 0x%02x", a.address);
    }
  }
  // Every path above must reach this toggle, unknown registers included. An early return would
  // leave index and data swapped for all later writes.
  a.flip_flop = !a.flip_flop;
}

// ---------------------------------------------------------------------------------
// Sequencer

u32 kv_vga_base_c::sequencer_read(u32 port) {
  const auto& q = s.sequencer;
  if (port == 0x3C4) return q.index;
  switch (q.index) {
    case 0: KV_LOG_DEBUG(&log, "io read 0x3c5: sequencer reset"); return q.reset1 | (q.reset2 << 1);
    case 1: KV_LOG_DEBUG(&log, "io read 0x3c5: sequencer clocking mode"); return q.reg1;
    case 2: return q.map_mask;
    case 3: return q.char_map_select;
    case 4: return (q.extended_mem << 1) | (q.odd_even << 2) | (q.chain_four << 3);
    default: KV_LOG_DEBUG(&log, "io read 0x3c5: index %u unhandled", q.index); return 0;
  }
}

void kv_vga_base_c::sequencer_write(u32 port, u32 value) {
  auto& q = s.sequencer;
  if (port == 0x3C4) {
    q.index = u8(value);
    if (value > 4) KV_LOG_DEBUG(&log, "io write 3c4: value > 4");
    return;
  }
  switch (q.index) {
    case 0:
      // Only a 1 to 0 change of the first reset bit returns the font to map 0; writing 0 again
      // does nothing. While either reset bit is 0, display_off holds the picture back.
      if (!q.reset1) {
        q.reset1 = value & 1;
      } else if (!(value & 1)) {
        q.reset1 = 0;
        q.char_map_select = 0;
        charmap_address = 0;
        font_reload();
      }
      q.reset2 = (value >> 1) & 1;
      break;
    case 1:
      // The mask 0x29 picks character width, halved dot clock and screen off, the bits that alter
      // timing or picture. reg1 is stored before compute_display_timing, which reads the character
      // width from it.
      if ((value ^ q.reg1) & 0x29) {
        x_dotclockdiv2 = (value >> 3) & 1;
        // Only a request: the next update that gets as far as checking it blanks the screen and
        // clears it.
        blank_requested = (value >> 5) & 1;
        q.reg1 = u8(value & 0x3D);
        compute_display_timing();
        redraw_all();
      }
      // Stores the remaining bits too when none of the three above changed.
      q.reg1 = u8(value & 0x3D);
      break;
    case 2: q.map_mask = u8(value & 0x0F); break;
    case 3: {
      q.char_map_select = u8(value & 0x3F);
      // The map number is split: bits 0, 1 and 4 form map A, and bits 2, 3 and 5 form map B. A
      // value of 0x10 gives map A = 4, at offset 0x2000, and map B = 0.
      const unsigned map_a = (value & 3) | ((value >> 2) & 4);
      const unsigned map_b = ((value >> 2) & 3) | ((value >> 3) & 4);
      // While the maximum scan line register is 0 the selection is stored but no font is loaded.
      // Only map A ever reaches the front end.
      if (s.CRTC.reg[9]) {
        charmap_address = kCharmapOffsets[map_a];
        font_reload();
      }
      if (map_b != map_a) KV_LOG_INFO(&log, "char map select: map #2 in block #%d unused", map_b);
      break;
    }
    case 4:
      q.extended_mem = (value >> 1) & 1;
      q.odd_even = (value >> 2) & 1;
      q.chain_four = (value >> 3) & 1;
      break;
    default: KV_LOG_DEBUG(&log, "io write 0x3c5: index 0x%02x unhandled", q.index);
  }
}

// ---------------------------------------------------------------------------------
// DAC: pel mask, read and write index, and the palette data in red-green-blue cycles

u32 kv_vga_base_c::dac_read(u32 port) {
  auto& pel = s.pel;
  switch (port) {
    case 0x3C6: return pel.mask;
    // The state is 3 after a write to the read index and 0 after a write to the write index.
    case 0x3C7: return pel.dac_state;
    case 0x3C8: return pel.write_data_register;
    default: break;  // 0x3C9
  }
  // Data reads only answer while the DAC is in read mode.
  if (pel.dac_state != 3) return 0x3F;
  const auto& e = pel.data[pel.read_data_register];
  u32 value = 0;
  switch (pel.read_data_cycle) {
    case 0: value = e.red; break;
    case 1: value = e.green; break;
    case 2: value = e.blue; break;
    default: value = 0;
  }
  // After blue the cycle returns to red of the next entry, so a run of palette entries can be read
  // after setting the index once.
  if (++pel.read_data_cycle >= 3) {
    pel.read_data_cycle = 0;
    pel.read_data_register++;
  }
  return value;
}

void kv_vga_base_c::dac_write(u32 port, u32 value) {
  auto& pel = s.pel;
  switch (port) {
    case 0x3C6:
      pel.mask = u8(value);
      if (value != 0xFF) KV_LOG_DEBUG(&log, "io write 0x3c6: PEL mask=0x%02x != 0xFF", value);
      return;
    case 0x3C7:
      pel.read_data_register = u8(value);
      // Restarting the cycle makes the next data read begin with red, even if an earlier triple
      // was left unfinished.
      pel.read_data_cycle = 0;
      pel.dac_state = 3;
      return;
    case 0x3C8:
      pel.write_data_register = u8(value);
      pel.write_data_cycle = 0;
      pel.dac_state = 0;
      return;
    default: break;  // 0x3C9
  }
  auto& e = pel.data[pel.write_data_register];
  switch (pel.write_data_cycle) {
    case 0: e.red = u8(value); break;
    case 1: e.green = u8(value); break;
    case 2: e.blue = u8(value); break;
    default: break;
  }
  // The front end gets a colour only when all three parts are in, so it never sees a half-written
  // triple. The shift scales the parts up: with dac_shift 2, 0x3F becomes 0xFC.
  if (++pel.write_data_cycle >= 3) {
    bool redraw = false;
    if (kv_gui)
      redraw = kv_gui->store_palette_entry(pel.write_data_register, u8(e.red << dac_shift),
                                           u8(e.green << dac_shift), u8(e.blue << dac_shift));
    pel.write_data_cycle = 0;
    // Moves on only after store_palette_entry, which needs the index of the entry just completed.
    pel.write_data_register++;
    if (redraw) redraw_all();
  }
}

// ---------------------------------------------------------------------------------
// Graphics controller

u32 kv_vga_base_c::graphics_read(u32 port) {
  const auto& g = s.graphics_ctrl;
  if (port == 0x3CE) return g.index;
  switch (g.index) {
    case 0: return g.set_reset;
    case 1: return g.enable_set_reset;
    case 2: return g.color_compare;
    case 3: return g.data_rotate | (g.raster_op << 3);
    case 4: return g.read_map_select;
    case 5: {
      const u32 value = g.write_mode | (g.read_mode << 3) | (g.odd_even << 4) | (g.shift_reg << 5);
      if (g.odd_even || g.shift_reg) KV_LOG_DEBUG(&log, "io read 0x3cf: reg 05 = 0x%02x", value);
      return value;
    }
    case 6: return g.graphics_alpha | (g.chain_odd_even << 1) | (g.memory_mapping << 2);
    case 7: return g.color_dont_care;
    case 8: return g.bitmask;
    default: KV_LOG_DEBUG(&log, "io read: 0x3cf: index %u unhandled", g.index); return 0;
  }
}

void kv_vga_base_c::graphics_write(u32 port, u32 value) {
  auto& g = s.graphics_ctrl;
  if (port == 0x3CE) {
    g.index = u8(value);
    if (value > 8) KV_LOG_DEBUG(&log, "io write: 0x3ce: value > 8");
    return;
  }
  switch (g.index) {
    case 0: g.set_reset = u8(value & 0x0F); break;
    case 1: g.enable_set_reset = u8(value & 0x0F); break;
    case 2: g.color_compare = u8(value & 0x0F); break;
    case 3:
      g.data_rotate = u8(value & 7);
      g.raster_op = u8((value >> 3) & 3);
      break;
    case 4: g.read_map_select = u8(value & 3); break;
    case 5:
      g.write_mode = u8(value & 3);
      g.read_mode = (value >> 3) & 1;
      g.odd_even = (value >> 4) & 1;
      // Selects the pixel format in update_graphics: 0 for one-bit or planar, 1 for two-bit, 2 and
      // 3 for 256 colours.
      g.shift_reg = u8((value >> 5) & 3);
      if (g.odd_even) KV_LOG_DEBUG(&log, "io write: 0x3cf: mode reg: value = 0x%02x", value);
      if (g.shift_reg) KV_LOG_DEBUG(&log, "io write: 0x3cf: mode reg: value = 0x%02x", value);
      break;
    case 6: {
      const u32 old_alpha = g.graphics_alpha;
      const u8 old_mapping = g.memory_mapping;
      g.graphics_alpha = value & 1;
      g.chain_odd_even = (value >> 1) & 1;
      g.memory_mapping = u8((value >> 2) & 3);
      // Zeroing the stored height makes the next update see a size change, so the front end is
      // told the new dimensions even if text and graphics modes share the same size.
      if (old_alpha != g.graphics_alpha)
        last_yres = 0;
      else if (old_mapping != g.memory_mapping)
        redraw_all();
      break;
    }
    case 7: g.color_dont_care = u8(value & 0x0F); break;
    case 8: g.bitmask = u8(value); break;
    default: KV_LOG_DEBUG(&log, "io write: 0x3cf: index %u unhandled", g.index);
  }
}

// Turns the registers into microsecond marks within a line and a frame, which input status 1 and
// in_vertical_retrace compare with the clock. Every writer of a register used here must call it
// again.
void kv_vga_base_c::compute_display_timing() {
  const u8* r = s.CRTC.reg;
  const u32 dot_clock = s.misc_output.clock_select == 1 ? 28322000u : 25175000u;
  const u32 cw = (s.sequencer.reg1 & 1) ? 8 : 9;
  // The line total is stored less 5 characters. With register 0 at 0x5F, 9-dot characters and the
  // 28.322 MHz clock, 900 dots per line give 31468 Hz and a line period of 31 us.
  u32 hfreq = dot_clock / (cw * ((u32(r[0x00]) + 5) << x_dotclockdiv2));
  if (!hfreq) hfreq = 1;
  line_period_us = 1000000 / hfreq;
  hblank_start_us = u32(u64(r[0x02]) * 1000000 * cw / dot_clock);
  // Only six bits of the blanking end are stored, bit 5 of them in register 5, so the end is the
  // first match after the start. Start 80 and end bits 34 differ by 18 modulo 64, giving character
  // 98.
  const u32 hbend = r[0x02] + (((((r[0x05] & 0x80) >> 2) + (r[0x03] & 0x1F)) - r[0x02]) & 0x3F);
  hblank_end_us = u32(u64(hbend) * 1000000 * cw / dot_clock);
  // The frame total is stored less 2, so it cannot be zero in the division. Register 6 at 0xBF and
  // register 7 at 0x1F give 449 lines, and 31468 Hz then yields 70 frames a second.
  const u32 vt = r[0x06] + ((r[0x07] & 0x01) << 8) + ((r[0x07] & 0x20) << 4) + 2;
  u32 vfreq = hfreq / vt;
  if (!vfreq) vfreq = 1;
  frame_period_us = 1000000 / vfreq;
  vblank_start_us = line_period_us * vertical_display_end;
  const u32 vrs = r[0x10] + ((r[0x07] & 0x04) << 6) + ((r[0x07] & 0x80) << 2);
  vretrace_start_us = line_period_us * vrs;
  vretrace_end_us = (vrs + 1 + ((r[0x11] - vrs) & 0x0F)) * line_period_us;
  KV_LOG_DEBUG(&log, "hfreq = %.1f kHz / vfreq = %d Hz", hfreq / 1000.0, int(vfreq));
}
