// The Cirrus SVGA's life cycle, its extended registers behind the VGA ports, the banks,
// the mode derivation, the PCI function and the saved state.
#include "devices/display/cirrus_svga.h"

#include <cstdio>
#include <cstring>

#include "devices/bus/device_registry.h"
#include "framework/debug_hooks.h"
#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/plugin.h"
#include "framework/siminterface.h"
#include "framework/virtual_timer.h"
#include "gui/host_gui.h"
#include "memory/guest_memory.h"

namespace {

bool cirrus_selected() { return !strcmp(kv_param_string(KV_PARAM_DISPLAY_VGA_EXTENSION, ""), "cirrus"); }

// What tells the two chips apart: identity, memory and strapping registers.
struct cirrus_variant_t {
  // These values are loaded after the register files are cleared. The order follows the
  // initialisers below, not the register numbers.
  u8 cr27, sr1f, sr0f, sr17, sr15, gr18;
  u32 memory;
  u32 unlocked;  // the PCI card's BIOS finds its registers open
};
constexpr cirrus_variant_t kCLGD5430 = {0xA0, 0x22, 0x18, 0x38, 0x03, 0x00, CIRRUS_ISA_MEMORY, 0};
constexpr cirrus_variant_t kCLGD5446 = {0xB8, 0x2D, 0x98, 0x20, 0x04, 0x0F, CIRRUS_PCI_MEMORY, 1};

// The engine knows its adapter as an untyped owner pointer; this restores the type and forwards
// the rectangle.
void blt_redraw(void* owner, unsigned x, unsigned y, unsigned w, unsigned h) {
  static_cast<kv_cirrus_svga_c*>(owner)->redraw_area(x, y, w, h);
}

}  // namespace

KV_DEVICE_DECLARE(svga_cirrus, kv_cirrus_svga_c, vga, KV_PLUGIN_CORE)

kv_cirrus_svga_c::kv_cirrus_svga_c() {
  log.set_log_name_and_tag("CLVGA", "CLVGA");
  // The engine gets pointers into this object's own registers, so it sees every later register
  // write without copying. Its video memory is set in svga_init_members, once that is allocated.
  blt.gr = control.reg;
  blt.bg0 = &control.shadow_reg0;
  blt.fg0 = &control.shadow_reg1;
  blt.log = &log;
  blt.redraw = blt_redraw;
  blt.owner = this;
}

// The timer is disarmed first, so that it cannot call into an object being destroyed. Range ends
// are inclusive, and the u64 casts keep a range that ends at the top of the 32-bit space from
// wrapping. An address of 0 means the range is not mapped.
kv_cirrus_svga_c::~kv_cirrus_svga_c() {
  if (timer_id != KV_VGA_NO_TIMER) kv_virtual_timers.vtimer_disarm(int(timer_id));
  guest_memory.detachRangeHandlers(this, 0xA0000, 0xBFFFF);
  if (pci_memaddr)
    guest_memory.detachRangeHandlers(this, pci_memaddr, u64(pci_memaddr) + CIRRUS_PNPMEM_SIZE - 1);
  if (pci_mmioaddr)
    guest_memory.detachRangeHandlers(this, pci_mmioaddr, u64(pci_mmioaddr) + CIRRUS_PNPMMIO_SIZE - 1);
  if (rom_address && rom_size)
    guest_memory.detachRangeHandlers(this, rom_address, u64(rom_address) + rom_size - 1);
  KV_LOG_DEBUG(&log, "Exit");
}

void kv_cirrus_svga_c::init_extension() {
  cirrus_extension = cirrus_selected();
  if (cirrus_extension) {
    log.set_log_name_and_tag("cirrus", "CLVGA");
    register_vga_ports(svga_read_handler, svga_write_handler);
    // The window goes through this adapter's handlers, which take a span of bytes at once.
    guest_memory.detachRangeHandlers(this, 0xA0000, 0xBFFFF);
    guest_memory.attachRangeHandlers(this, cirrus_memory_read, cirrus_memory_write, nullptr, 0xA0000,
                                     0xBFFFF);
    start_display_timer(svga_timer_handler, svga_frequency_hook);
    // This must be known before svga_init_members runs, which picks the chip variant by it.
    pci_enabled = kv_siminterface->device_in_pci_slot("cirrus") != 0;
    svga_init_members();
    if (pci_enabled) {
      svga_init_pcihandlers();
      KV_LOG_INFO(&log, "CL-GD5446 PCI initialized");
    } else {
      KV_LOG_INFO(&log, "CL-GD5430 ISA initialized");
    }
    max_width = 1600;
    max_height = 1200;
    extension_init = 1;
  } else {
    sequencer.reg[0x07] = 0;
  }
#if KV_DEBUGGER
  kv_dbg_add_info_device("cirrus", this);
#endif
}

// Runs at start-up and on each reset. The register files are cleared first and the variant's
// identity values written afterwards; the other order would wipe them. The PCI configuration and
// its mappings are not touched here.
void kv_cirrus_svga_c::svga_init_members() {
  sequencer.index = 0x20;
  memset(sequencer.reg, 0, sizeof(sequencer.reg));
  sequencer.reg[0x06] = 0x0F;
  control.index = 0x3A;
  memset(control.reg, 0, sizeof(control.reg));
  control.shadow_reg0 = control.shadow_reg1 = 0;
  crtc.index = 0x28;
  memset(crtc.reg, 0, sizeof(crtc.reg));
  control.reg[0x31] &= 0xEC;

  svga_unlock_special = 0;
  svga_tiles_dirty = 1;
  svga_redraw_all = 1;
  svga_mode_changed = 0;
  svga_xres = 640;
  svga_yres = 480;
  svga_pitch = 640;
  svga_bpp = 8;
  bank_base[0] = bank_base[1] = 0;
  // Zero limits keep both halves of the 0xA0000 window closed in extended mode, reading 0xFF and
  // dropping writes, until a write to GR09, GR0A or GR0B derives the banks.
  bank_limit[0] = bank_limit[1] = 0;
  blt.blt_reset();
  hw_cursor = {};

  // The buffer is allocated once and kept over resets; only its contents are filled again below.
  if (!memory) memory = new u8[CIRRUS_VIDEO_MEMORY];
  const cirrus_variant_t& v = pci_enabled ? kCLGD5446 : kCLGD5430;
  crtc.reg[0x27] = v.cr27;
  sequencer.reg[0x1F] = v.sr1f;
  sequencer.reg[0x0F] = v.sr0f;
  sequencer.reg[0x17] = v.sr17;
  sequencer.reg[0x15] = v.sr15;
  control.reg[0x18] = v.gr18;
  memsize = v.memory;
  svga_unlock_special = v.unlocked;
  // The next read of port 0x3C6 counts this to 6, not 5, so the hidden register stays out of reach
  // until the counter goes back to 0.
  hidden_dac.lockindex = 5;
  hidden_dac.data = 0;
  memset(memory, 0xFF, CIRRUS_VIDEO_MEMORY);
  svga_display_start = 0;
  // The engine wraps its offsets with vram_size - 1, so it needs the variant's memsize rather than
  // the size of the allocation.
  blt.vram = memory;
  blt.vram_size = memsize;
}

void kv_cirrus_svga_c::svga_init_pcihandlers() {
  pci_devfunc = 0;
  device_registry.attach_pci_function(this, &pci_devfunc, "cirrus", "SVGA Cirrus PCI");
  memset(pci_conf, 0, sizeof(pci_conf));
  // Configuration space is little-endian: these bytes give vendor 0x1013 and device 0x00B8.
  pci_conf[0x00] = 0x13;  // Cirrus Logic
  pci_conf[0x01] = 0x10;
  pci_conf[0x02] = 0xB8;  // CL-GD5446
  pci_conf[0x03] = 0x00;
  // I/O and memory decoding start enabled; write_config lets the guest change just these two bits.
  pci_conf[0x04] = 0x03;
  // write_config preserves the low four bits of this byte, so the flag survives when the guest
  // programs an address.
  pci_conf[0x10] = 0x08;  // prefetchable memory
  pci_conf[0x14] = 0x00;
  pci_conf[0x0A] = 0x00;  // VGA display controller
  pci_conf[0x0B] = 0x03;
  pci_conf[0x0E] = 0x00;
  // Zero marks a BAR as unmapped, here as in the destructor and on_state_restored.
  pci_memaddr = pci_mmioaddr = 0;
  rom_address = 0;
  read_pci_rom_image(kv_param_string(KV_PARAM_MEMORY_STANDARD_VGAROM_PATH, ""), "vgaromimage", "VGA BIOS");
}

void kv_cirrus_svga_c::reset(unsigned kind) {
  if (!cirrus_extension) return;
  svga_init_members();
}

// ---- Ports

u32 kv_cirrus_svga_c::svga_read_handler(void* owner, u32 port, unsigned len) {
  return static_cast<kv_cirrus_svga_c*>(owner)->svga_read_port(port, len);
}

void kv_cirrus_svga_c::svga_write_handler(void* owner, u32 port, u32 value, unsigned len) {
  static_cast<kv_cirrus_svga_c*>(owner)->svga_write_port(port, value, len);
}

// An aligned 16-bit read is split into two byte reads, low port first, so a word from 0x3CE gives
// the index in the low byte and the register in the high byte. Ports outside 0x3B4 to 0x3D5 go
// straight to the VGA core.
u32 kv_cirrus_svga_c::svga_read_port(u32 port, unsigned len) {
  if (len == 2 && !(port & 1)) return svga_read_port(port, 1) | svga_read_port(port + 1, 1) << 8;
  if (len != 1 && guest_errors.allow()) log.log_error("SVGA read: io_len != 1");
  if (port < 0x3B4 || port > 0x3D5) return vga_port_read(port, 1);
  if (port_unanswered(port)) return 0xFF;
  switch (port) {
    case 0x3B4:
    case 0x3D4: return crtc.index;
    case 0x3B5:
    case 0x3D5: return svga_unlock_special ? svga_read_crtc(port, crtc.index) : vga_port_read(port, 1);
    case 0x3C4:
      // The cursor's low three position bits travel in bits 5 to 7 of the index. With x at 0x123,
      // the index reads back as 0x70: 3 shifted left by 5, plus 0x10.
      if (svga_unlock_special && (sequencer.index & 0x1E) == 0x10) {
        if (sequencer.index & 1) return ((hw_cursor.y & 7u) << 5) | 0x11;
        return ((hw_cursor.x & 7u) << 5) | 0x10;
      }
      return sequencer.index;
    case 0x3C5:
      // SR06 is the unlock register itself, so it must answer while the extensions are locked.
      if (sequencer.index == 6 || svga_unlock_special) return svga_read_sequencer(port, sequencer.index);
      return vga_port_read(port, 1);
    case 0x3C6:
      // The hidden DAC register shows up on the fifth read in a row: from 0, four reads return the
      // ordinary port value and count to 4, and the fifth returns the hidden byte and starts over.
      // While locked, the short-circuit leaves the counter alone.
      if (svga_unlock_special && ++hidden_dac.lockindex == 5) {
        hidden_dac.lockindex = 0;
        return hidden_dac.data;
      }
      return vga_port_read(port, 1);
    case 0x3C8: hidden_dac.lockindex = 0; return vga_port_read(port, 1);
    case 0x3C9:
      // SR12 bit 1 swaps the normal palette for a separate one of 16 colours with three bytes
      // each. The register is masked to four bits and the cycle kept at 2 or below, so the highest
      // index is 15 * 3 + 2 = 47, the last byte.
      if (sequencer.reg[0x12] & 0x02) {
        if (s.pel.read_data_cycle > 2) s.pel.read_data_cycle = 0;
        const u8 v = hidden_dac.palette[(s.pel.read_data_register & 0x0F) * 3 + s.pel.read_data_cycle];
        if (++s.pel.read_data_cycle > 2) {
          s.pel.read_data_cycle = 0;
          s.pel.read_data_register++;
        }
        return v;
      }
      return vga_port_read(port, 1);
    case 0x3CE: return control.index;
    case 0x3CF: return svga_unlock_special ? svga_read_control(port, control.index) : vga_port_read(port, 1);
    default: return vga_port_read(port, 1);
  }
}

// A 16-bit write sends the low byte first, so an index port is set before its data port is
// written: 0x0506 to 0x3CE stores 5 in GR06.
void kv_cirrus_svga_c::svga_write_port(u32 port, u32 value, unsigned len) {
  if (len == 2 && !(port & 1)) {
    svga_write_port(port, value & 0xFF, 1);
    svga_write_port(port + 1, (value >> 8) & 0xFF, 1);
    return;
  }
  if (len != 1 && guest_errors.allow()) log.log_error("SVGA write: io_len != 1");
  const u8 v = u8(value);
  if (port < 0x3B4 || port > 0x3D5) {
    vga_port_write(port, v, 1, true);
    return;
  }
  if (port_unanswered(port)) return;
  switch (port) {
    case 0x3B4:
    case 0x3D4:
      crtc.index = v & 0x7F;
      // The VGA core gets the index too, because data accesses forwarded to it carry just the
      // port, and it must select the register by its own copy.
      vga_port_write(port, v, 1, true);
      return;
    case 0x3B5:
    case 0x3D5:
      if (svga_unlock_special)
        svga_write_crtc(port, crtc.index, v);
      else
        vga_port_write(port, v, 1, true);
      return;
    case 0x3C4:
      sequencer.index = v;
      vga_port_write(port, v, 1, true);
      return;
    case 0x3C5:
      if (sequencer.index == 6 || svga_unlock_special)
        svga_write_sequencer(port, sequencer.index, v);
      else
        vga_port_write(port, v, 1, true);
      return;
    case 0x3C6:
      if (svga_unlock_special) {
        // The write counts for the hidden register after exactly four reads of this port. While
        // unlocked, writes to 0x3C6 do not reach the VGA core, and each one restarts the count.
        if (hidden_dac.lockindex == 4) hidden_dac.data = v;
        hidden_dac.lockindex = 0;
        return;
      }
      break;
    case 0x3C9:
      // A palette change can alter pixels anywhere without any video memory write, so no tile
      // would be marked for it.
      svga_redraw_all = 1;
      if (sequencer.reg[0x12] & 0x02) {
        if (s.pel.write_data_cycle > 2) s.pel.write_data_cycle = 0;
        hidden_dac.palette[(s.pel.write_data_register & 0x0F) * 3 + s.pel.write_data_cycle] = v;
        if (++s.pel.write_data_cycle > 2) {
          s.pel.write_data_cycle = 0;
          s.pel.write_data_register++;
        }
        return;
      }
      break;
    case 0x3CE:
      control.index = v;
      vga_port_write(port, v, 1, true);
      return;
    case 0x3CF:
      if (svga_unlock_special)
        svga_write_control(port, control.index, v);
      else
        vga_port_write(port, v, 1, true);
      return;
    default: break;
  }
  vga_port_write(port, v, 1, true);
}

// The standard registers up to CR18 are read from the VGA core, the extended ones from this
// adapter's copy, which ends at CR27.
u8 kv_cirrus_svga_c::svga_read_crtc(u32 port, u8 index) {
  if (index > 0x27) {
    KV_LOG_DEBUG(&log, "CRTC index 0x%02x is unknown(read)", index);
    return 0xFF;
  }
  if ((index >= 0x1E && index <= 0x21) || index == 0x23)
    KV_LOG_DEBUG(&log, "CRTC index 0x%02x is unknown(read)", index);
  // CR24 reads back the attribute controller's index/data toggle: drivers ask it before
  // they turn the screen on through the index register.
  if (index == 0x24) return s.attribute_ctrl.flip_flop ? 0x80 : 0x00;
  if (index == 0x26) return s.attribute_ctrl.address & 0x3F;
  if (index <= 0x18) return u8(vga_port_read(port, 1));
  return crtc.reg[index];
}

void kv_cirrus_svga_c::svga_write_crtc(u32 port, u8 index, u8 value) {
  KV_LOG_DEBUG(&log, "crtc: index 0x%02x write 0x%02x", index, value);
  // Dropping writes above CR1D also protects the chip identity in CR27.
  if (index > 0x1D) {
    KV_LOG_DEBUG(&log, "CRTC index 0x%02x is unknown(write 0x%02x)", index, value);
    return;
  }
  crtc.reg[index] = value;
  // The standard registers live in both places: the core needs them for plain VGA modes, and
  // svga_modeupdate reads this adapter's copy.
  if (index <= 0x18) vga_port_write(port, value, 1, true);
  switch (index) {
    case 0x01:
    case 0x07:
    case 0x09:
    case 0x0C:
    case 0x0D:
    case 0x12:
    case 0x1A:
    case 0x1D: svga_mode_changed = 1; break;
    case 0x13:
    case 0x1B:
      svga_mode_changed = 1;
      // The pitch in bytes is CR13 times 8, with bit 4 of CR1B moved up to bit 11. CR13 = 0x50
      // gives 640; setting the CR1B bit adds 2048.
      svga_pitch = (u32(crtc.reg[0x13]) << 3) | (u32(crtc.reg[0x1B] & 0x10) << 7);
      break;
    default: break;
  }
}

u8 kv_cirrus_svga_c::svga_read_sequencer(u32 port, u8 index) {
  // The upper index bits carry cursor position, so any index ending in 0x10 or 0x11 under the mask
  // means these two registers.
  if ((index & 0x1F) == 0x10) return sequencer.reg[0x10];
  if ((index & 0x1F) == 0x11) return sequencer.reg[0x11];
  if (index <= 4) return u8(vga_port_read(port, 1));
  switch (index) {
    case 0x06:
    case 0x07:
    case 0x0F:
    case 0x12:
    case 0x13:
    case 0x17: return sequencer.reg[index];
    default: break;
  }
  KV_LOG_DEBUG(&log, "sequencer index 0x%02x is unknown(read)", index);
  return index > 0x1F ? 0xFF : sequencer.reg[index];
}

void kv_cirrus_svga_c::svga_write_sequencer(u32 port, u8 index, u8 value) {
  KV_LOG_DEBUG(&log, "sequencer: index 0x%02x write 0x%02x", index, value);
  if (index == 0x06) {
    // Bits 3 and 5 to 7 are ignored, so 0x1A unlocks as well as 0x12. The register reads back as
    // 0x12 or 0x0F whatever was written, which tells the guest the lock state.
    if ((value & 0x17) == 0x12) {
      svga_unlock_special = 1;
      sequencer.reg[0x06] = 0x12;
    } else {
      svga_unlock_special = 0;
      sequencer.reg[0x06] = 0x0F;
    }
    return;
  }
  // SR0F keeps the variant's value from svga_init_members.
  if (index == 0x0F) return;
  // The previous position and size are kept so that the place the cursor leaves can be repainted
  // below.
  const auto old = hw_cursor;
  bool cursor = false;
  if ((index & 0x1F) == 0x10) {
    sequencer.reg[0x10] = value;
    // The data byte holds the upper position bits and the index the lower three: index 0x70 with
    // value 0x24 gives 0x120 + 3 = 0x123.
    hw_cursor.x = u16((value << 3) | (index >> 5));
    cursor = true;
  } else if ((index & 0x1F) == 0x11) {
    sequencer.reg[0x11] = value;
    hw_cursor.y = u16((value << 3) | (index >> 5));
    cursor = true;
  } else if (index == 0x12) {
    // Bit 0 shows the cursor and bit 2 picks its size: 0x01 gives 32, 0x05 gives 64, and 0x04
    // leaves it hidden at size 0.
    hw_cursor.size = !(value & 0x01) ? 0 : (value & 0x04) ? 64 : 32;
    cursor = true;
  } else if (index == 0x13) {
    cursor = true;
  } else if (index == 0x01 || index == 0x04) {
    svga_mode_changed = 1;
  } else if (index == 0x07) {
    if (value != sequencer.reg[0x07]) svga_mode_changed = 1;
  } else if (index == 0x17) {
    // Bits 3 to 5 are strapping and keep their value. On the PCI variant, writing 0xFF after a
    // reset stores 0xE7.
    value = u8((value & 0xC7) | (sequencer.reg[0x17] & 0x38));
  } else if (index > 4) {
    KV_LOG_DEBUG(&log, "sequencer index 0x%02x is unknown(write 0x%02x)", index, value);
  }
  // Cursor writes can arrive with an index such as 0x70, beyond the register array; their value
  // was already stored under 0x10 or 0x11 above.
  if (index <= 0x1F) {
    sequencer.reg[index] = value;
    if (index <= 4) vga_port_write(port, value, 1, true);
  }
  if (cursor) {
    redraw_area(old.x, old.y, old.size, old.size);
    redraw_area(hw_cursor.x, hw_cursor.y, hw_cursor.size, hw_cursor.size);
  }
}

// GR00, GR01 and GR05 come from this adapter because the extensions use the bytes as written: the
// first two as colours, the third for write modes 4 and 5. The other registers up to GR08 are read
// from the core.
u8 kv_cirrus_svga_c::svga_read_control(u32 port, u8 index) {
  switch (index) {
    case 0x00: return control.shadow_reg0;
    case 0x01: return control.shadow_reg1;
    case 0x05: return control.reg[0x05];
    default: break;
  }
  if ((index >= 0x0C && index <= 0x0F) || (index >= 0x16 && index <= 0x1F) || index == 0x2B ||
      index == 0x36 || index == 0x37 || index > 0x39)
    KV_LOG_DEBUG(&log, "control index 0x%02x is unknown(read)", index);
  if (index <= 8) return u8(vga_port_read(port, 1));
  if (index > 0x39) return 0xFF;
  return control.reg[index];
}

void kv_cirrus_svga_c::svga_write_control(u32 port, u8 index, u8 value) {
  KV_LOG_DEBUG(&log, "control: index 0x%02x write 0x%02x", index, value);
  // The old value lets the cases below react to changed bits. The array ends at GR39, so higher
  // indices take 0.
  const u8 old = index <= 0x39 ? control.reg[index] : 0;
  switch (index) {
    case 0x00: control.shadow_reg0 = value; break;
    case 0x01: control.shadow_reg1 = value; break;
    case 0x05:
    case 0x06: svga_mode_changed = 1; break;
    case 0x21:
    case 0x23:
    case 0x25:
    // Five bits in the high byte limit these quantities to 13 bits, that is 8191.
    case 0x27: value &= 0x1F; break;
    case 0x2A:
    case 0x2E: value &= 0x3F; break;
    case 0x2F:
      if (((old ^ value) & 0x60) && (value & 0x60) && guest_errors.allow())
        log.log_error("BLT WRITE MASK support is not complete (value = 0x%02x)", value);
      break;
    case 0x31: {
      // GR31 acts on edges: clearing the reset bit resets the engine, and setting the start bit
      // starts it, so writing start again while it is still set does nothing. The byte is stored
      // first because the engine reads its registers from this file.
      control.reg[0x31] = value;
      if ((old & CIRRUS_BLT_RESET) && !(value & CIRRUS_BLT_RESET)) {
        // The mask 0xEC clears the busy, start and FIFO bits and keeps the rest, autostart
        // included.
        control.reg[0x31] = value & 0xEC;
        blt.blt_reset();
      } else if (!(old & CIRRUS_BLT_START) && (value & CIRRUS_BLT_START)) {
        control.reg[0x31] = value | CIRRUS_BLT_BUSY;
        // The engine has no access to the display mode, so it gets the current depth and display
        // start before each blit to work out the rectangle to redraw.
        blt.svga_bpp = svga_bpp;
        blt.display_start = svga_display_start;
        blt.blt_start();
      }
      // Leaving here skips the common store below, which would overwrite the status in GR31 with
      // the guest's raw value.
      return;
    }
    case 0x33:
      // On the ISA variant GR33 stays at its reset value of 0, so the mode extensions stay off.
      if (!pci_enabled) {
        KV_LOG_DEBUG(&log, "BLT MODE EXTENSION not available");
        return;
      }
      if (((old ^ value) & 0x18) && (value & 0x18) && guest_errors.allow())
        log.log_error("BLT MODE EXTENSION support is not complete (value = 0x%02x)", value & 0x18);
      break;
    default:
      if ((index >= 0x0C && index <= 0x0F) || (index >= 0x16 && index <= 0x1F) || index > 0x33)
        KV_LOG_DEBUG(&log, "control index 0x%02x is unknown (write 0x%02x)", index, value);
  }
  if (index > 0x39) return;
  control.reg[index] = value;
  if (index <= 8) vga_port_write(port, value, 1, true);
  // Both banks are derived again, since GR0B sets the granularity for both and GR09 also feeds
  // bank 1 when the banks are not separate.
  if (index >= 0x09 && index <= 0x0B) {
    update_bank_ptr(0);
    update_bank_ptr(1);
  }
  // With autostart on, writing the last destination byte starts the blit. This comes after the
  // store, so the engine sees the complete address.
  if (index == 0x2A && (control.reg[0x31] & CIRRUS_BLT_AUTOSTART)) {
    blt.svga_bpp = svga_bpp;
    blt.display_start = svga_display_start;
    blt.blt_start();
  }
}

// ---- Banks and modes

void kv_cirrus_svga_c::update_bank_ptr(u8 bank_index) {
  // Bank numbers count in units of 16 KB or 4 KB. With 4 KB units and a single bank register, GR09
  // = 0x10 puts bank 0 at 0x10000 and bank 1 right behind it at 0x18000.
  const unsigned shift = (control.reg[0x0B] & 0x20) ? 14 : 12;
  const bool dual = (control.reg[0x0B] & 0x01) != 0;
  const u8 reg = bank_index == 0 || !dual ? control.reg[0x09] : control.reg[0x0A];
  const u32 offset = u32(reg) << shift;
  if (offset >= memsize) {
    if (guest_errors.allow()) log.log_error("bank offset %08x is invalid", offset);
    // A base past the end of memory closes this half of the window, so no later access uses the
    // bad offset.
    bank_base[bank_index] = bank_limit[bank_index] = 0;
    return;
  }
  const u32 limit = memsize - offset;
  if (bank_index == 0 || dual) {
    bank_base[bank_index] = offset;
    bank_limit[bank_index] = limit;
  } else if (limit <= 0x8000) {
    // With 32 KB or less remaining, bank 0 already covers it. Going on would place bank 1 at or
    // past the end of memory and could underflow the unsigned limit.
    bank_base[1] = bank_limit[1] = 0;
  } else {
    bank_base[1] = offset + 0x8000;
    bank_limit[1] = limit - 0x8000;
  }
}

// Derives size, depth and display start from the registers. svga_bpp is the storage size used for
// addressing, svga_dispbpp the depth shown; they differ for 15-bit colour, which still takes 16
// bits per pixel. Outside extended modes they are 8 and 4.
void kv_cirrus_svga_c::svga_modeupdate() {
  u32 bpp = 8, dispbpp = 4;
  if (extended()) {
    switch (sequencer.reg[0x07] & 0x0E) {
      case 0x00: dispbpp = bpp = 8; break;
      case 0x02:
      case 0x06:
        bpp = 16;
        dispbpp = (hidden_dac.data & 0x01) ? 16 : 15;
        break;
      case 0x04: dispbpp = bpp = 24; break;
      case 0x08: dispbpp = bpp = 32; break;
      default:
        if (guest_errors.allow())
          log.log_error("unknown bpp - seqencer.reg[0x07] = %02x", sequencer.reg[0x07]);
        break;
    }
  }
  const u8* r = crtc.reg;
  // The register holds the number of 8-pixel characters minus one: 0x4F gives 640.
  const u32 xres = (r[0x01] + 1u) * 8;
  // Line bits 8 and 9 come from bits 1 and 6 of CR07. CR12 = 0xDF with CR07 bit 1 set gives 0x1DF
  // + 1 = 480.
  u32 yres = r[0x12] + ((r[0x07] & 0x02u) << 7) + ((r[0x07] & 0x40u) << 3) + 1;
  if (r[0x1A] & 0x01) yres *= 2;
  if (xres != svga_xres || yres != svga_yres || dispbpp != svga_dispbpp)
    KV_LOG_INFO(&log, "switched to %u x %u x %u", xres, yres, dispbpp);
  svga_xres = xres;
  svga_yres = yres;
  svga_bpp = bpp;
  svga_dispbpp = dispbpp;
  last_xres = u16(xres);
  last_yres = u16(yres);
  last_bpp = u8(dispbpp);
  // The start address is gathered from four registers into 20 bits and counts units of four bytes:
  // CR0C = 0x01 alone means byte 1024.
  const u32 start = r[0x0D] | u32(r[0x0C]) << 8 | u32(r[0x1B] & 0x01) << 16 | u32((r[0x1B] >> 2) & 3) << 17 |
                    u32(r[0x1D] >> 7) << 19;
  svga_display_start = start * 4;
}

// ---- PCI function

u32 kv_cirrus_svga_c::read_config(u8 address, unsigned len) {
  u32 value = 0;
  // The lowest address becomes the lowest byte of the result; bytes past the end of configuration
  // space read as 0.
  for (unsigned i = 0; i < len && address + i < 256; i++) value |= u32(pci_conf[address + i]) << (i * 8);
  KV_LOG_DEBUG(&log, "pci_read:  address 0x%02x, io_len 0x%02x, value 0x%x", address, len, value);
  return value;
}

void kv_cirrus_svga_c::write_config(u8 address, u32 value, unsigned len) {
  KV_LOG_DEBUG(&log, "pci_write: address 0x%02x, io_len 0x%02x, value 0x%x", address, len, value);
  // The test looks at the first byte's address, so a write that starts in this range is dropped
  // whole.
  if (address >= 0x18 && address <= 0x2F) return;
  bool bar0 = false, bar1 = false, rom = false;
  // The shift sits in the loop header so that the continue for ROM bytes still moves on to the
  // next byte.
  for (unsigned i = 0; i < len && address + i < 256; i++, value >>= 8) {
    const unsigned a = address + i;
    const u8 b = u8(value);
    if (a >= 0x30 && a <= 0x33) {
      write_pci_rom_bar_byte(a, b, rom_size);
      rom = true;
      continue;
    }
    switch (a) {
      case 0x00:
      case 0x01:
      case 0x02:
      case 0x03:
      case 0x05:
      case 0x08:
      case 0x09:
      case 0x0A:
      case 0x0B:
      case 0x0E:
      case 0x0F: break;
      case 0x04: pci_conf[a] = u8((pci_conf[a] & 0xFC) | (b & 0x03)); break;
      case 0x06:
      case 0x07: pci_conf[a] &= u8(~b); break;
      // Status bits are cleared by writing 1 to them; writing 0 leaves them as they are.
      case 0x10:
      // The low four bits describe the BAR and are read-only to the guest; the address bits are
      // taken.
      case 0x14: pci_conf[a] = u8((pci_conf[a] & 0x0F) | (b & 0xF0)); break;
      default: pci_conf[a] = b;
    }
    bar0 |= a >= 0x10 && a <= 0x13;
    bar1 |= a >= 0x14 && a <= 0x17;
  }
  // Mapping waits until the loop has stored all bytes, so a 32-bit write moves the range once and
  // not through half-written addresses.
  if (bar0 && map_pci_mem_bar(this, cirrus_memory_read, cirrus_memory_write, &pci_memaddr, &pci_conf[0x10],
                              CIRRUS_PNPMEM_SIZE))
    KV_LOG_INFO(&log, "new pci_memaddr: 0x%04x", pci_memaddr);
  if (bar1 && map_pci_mem_bar(this, cirrus_memory_read, cirrus_memory_write, &pci_mmioaddr, &pci_conf[0x14],
                              CIRRUS_PNPMMIO_SIZE))
    KV_LOG_INFO(&log, "new pci_mmioaddr = 0x%08x", pci_mmioaddr);
  if (rom && rom_size &&
      map_pci_mem_bar(this, cirrus_memory_read, cirrus_memory_write, &rom_address, &pci_conf[0x30], rom_size))
    KV_LOG_INFO(&log, "new ROM address: 0x%08x", rom_address);
}

// ---- Saved state

void kv_cirrus_svga_c::declare_state() {
  if (!cirrus_extension) return;
  kv_list_c* list = state_list("svga_cirrus", "Cirrus SVGA State");
  if (!list) return;
  char name[8];
  // Each entry refers to the live register, so a restore writes straight into the register file
  // without passing the write handlers. That is why on_state_restored has to derive the dependent
  // values again.
  auto reg_list = [&](kv_list_c* parent, u8* regs, int count) {
    kv_list_c* l = new kv_list_c(parent, "reg");
    for (int i = 0; i < count; i++) {
      snprintf(name, sizeof(name), "0x%02x", i);
      new kv_shadow_num_c(l, name, &regs[i], 16);
    }
  };
  kv_list_c* c = new kv_list_c(list, "crtc");
  KV_STATE_NUM(c, crtc.index, 16);
  reg_list(c, crtc.reg, 0x28);
  kv_list_c* sq = new kv_list_c(list, "sequencer");
  KV_STATE_NUM(sq, sequencer.index, 16);
  reg_list(sq, sequencer.reg, 0x20);
  kv_list_c* gc = new kv_list_c(list, "control");
  KV_STATE_NUM(gc, control.index, 16);
  reg_list(gc, control.reg, 0x3A);
  KV_STATE_NUM(gc, control.shadow_reg0, 16);
  KV_STATE_NUM(gc, control.shadow_reg1, 16);
  kv_list_c* dac = new kv_list_c(list, "hidden_dac");
  KV_STATE_NUM(dac, hidden_dac.lockindex, 16);
  KV_STATE_NUM(dac, hidden_dac.data, 16);
  kv_list_c* pal = new kv_list_c(dac, "palette");
  for (int i = 0; i < 48; i++) {
    snprintf(name, sizeof(name), "0x%02x", i);
    new kv_shadow_num_c(pal, name, &hidden_dac.palette[i], 16);
  }
  KV_STATE_FLAG(list, svga_unlock_special);
  KV_STATE_NUM(list, svga_xres);
  KV_STATE_NUM(list, svga_yres);
  KV_STATE_NUM(list, svga_pitch);
  KV_STATE_NUM(list, svga_bpp);
  KV_STATE_NUM(list, svga_dispbpp);
  // The banks are saved, but a restore replaces them with values derived from GR09 to GR0B.
  new kv_shadow_num_c(list, "bank_base0", &bank_base[0], 16);
  new kv_shadow_num_c(list, "bank_base1", &bank_base[1], 16);
  new kv_shadow_num_c(list, "bank_limit0", &bank_limit[0], 16);
  new kv_shadow_num_c(list, "bank_limit1", &bank_limit[1], 16);
  kv_list_c* cur = new kv_list_c(list, "hw_cursor");
  KV_STATE_NUM(cur, hw_cursor.x, 16);
  KV_STATE_NUM(cur, hw_cursor.y, 16);
  KV_STATE_NUM(cur, hw_cursor.size, 16);
  register_core_state(list);
  if (pci_enabled) add_pci_config_state(list);
}

void kv_cirrus_svga_c::on_state_restored() {
  // A restored state may hold banks no guest could program: derive them again.
  update_bank_ptr(0);
  update_bank_ptr(1);
  // The pitch follows from CR13 and CR1B exactly as in svga_write_crtc, so a saved value that
  // disagrees with them is overruled.
  svga_pitch = (u32(crtc.reg[0x13]) << 3) | (u32(crtc.reg[0x1B] & 0x10) << 7);
  // Sizes other than 32 and 64 cannot be set through SR12, so anything else hides the cursor.
  if (hw_cursor.size != 32 && hw_cursor.size != 64) hw_cursor.size = 0;
  // The engine's transfer state is not saved: a transfer under way is abandoned.
  blt.blt_reset();
  if (pci_enabled) {
    // The BARs are mapped afresh from what the configuration space says.
    if (pci_memaddr)
      guest_memory.detachRangeHandlers(this, pci_memaddr, u64(pci_memaddr) + CIRRUS_PNPMEM_SIZE - 1);
    // The old range is already detached, so the address returns to 0, meaning unmapped, before the
    // new mapping is made.
    pci_memaddr = 0;
    if (map_pci_mem_bar(this, cirrus_memory_read, cirrus_memory_write, &pci_memaddr, &pci_conf[0x10],
                        CIRRUS_PNPMEM_SIZE))
      KV_LOG_INFO(&log, "new pci_memaddr: 0x%04x", pci_memaddr);
    if (pci_mmioaddr)
      guest_memory.detachRangeHandlers(this, pci_mmioaddr, u64(pci_mmioaddr) + CIRRUS_PNPMMIO_SIZE - 1);
    pci_mmioaddr = 0;
    if (map_pci_mem_bar(this, cirrus_memory_read, cirrus_memory_write, &pci_mmioaddr, &pci_conf[0x14],
                        CIRRUS_PNPMMIO_SIZE))
      KV_LOG_INFO(&log, "new pci_mmioaddr = 0x%08x", pci_mmioaddr);
    if (rom_size) {
      if (rom_address) guest_memory.detachRangeHandlers(this, rom_address, u64(rom_address) + rom_size - 1);
      rom_address = 0;
      if (map_pci_mem_bar(this, cirrus_memory_read, cirrus_memory_write, &rom_address, &pci_conf[0x30],
                          rom_size))
        KV_LOG_INFO(&log, "new ROM address: 0x%08x", rom_address);
    }
  }
  // In plain VGA modes the core restores its own picture, and the extended refresh below is
  // skipped.
  if (!extended()) {
    kv_vga_base_c::on_state_restored();
    return;
  }
  // The palette is sent again because a restore bypasses the port writes. Its components have six
  // bits and the GUI takes eight, so 63 becomes 252.
  if (kv_gui)
    for (unsigned i = 0; i < 256; i++)
      kv_gui->store_palette_entry(u8(i), u8(s.pel.data[i].red << 2), u8(s.pel.data[i].green << 2),
                                  u8(s.pel.data[i].blue << 2));
  // The flag goes up before the update so that the resolution and depth are taken from the
  // restored registers.
  svga_mode_changed = 1;
  svga_update();
}

#if KV_DEBUGGER
void kv_cirrus_svga_c::show_info(int argc, char* argv[]) {
  if (extended()) {
    kv_dbg_print_text(pci_enabled ? "CL-GD5446 PCI\n\n" : "CL-GD5430 ISA\n\n");
    kv_dbg_print_text("current mode: %u x %u x %u\n", svga_xres, svga_yres, svga_dispbpp);
  } else {
    core_debug_dump();
  }
  if (argc > 0) kv_dbg_print_text("\nAdditional options not supported\n");
}
#endif
