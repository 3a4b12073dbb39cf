// The standard VGA: its display extension's registers behind 0x1CE/0x1CF, the banked
// window and linear frame buffer over 16 MB of video memory, and the PCI function
// "pcivga" with its frame-buffer BAR and the ROM BAR that serves the VGA BIOS.
//
// Port and memory map of the adapter (the legacy ports are the core's):
//   0x1CE  byte/word/dword  extension index
//   0x1CF  byte/word/dword  extension data
//   0xA0000-0xBFFFF         legacy window; in an extended mode the 64 KB bank
//   0xE0000000 (ISA) or BAR0, 16 MB   linear frame buffer
//   ROM BAR, 64 KB for the VGA BIOS images in use   the VGA BIOS
#include "devices/display/vbe_vga.h"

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

// Identification values a VGA BIOS writes to find the extension: both families are
// answered with what was written.
bool known_dispi_id(u32 v) { return (v >= 0x7E50 && v <= 0x7E55) || (v >= 0xB0C0 && v <= 0xB0C5); }

// Each counter lets its message through 100 times. They sit at file scope, so a reset does not
// start the count again.
u32 dispi_id_logs = 0;
u32 out_of_memory_logs = 0;

}  // namespace

KV_DEVICE_DECLARE(vga, kv_vbe_vga_c, vga, KV_PLUGIN_CORE)

kv_vbe_vga_c::kv_vbe_vga_c() { log.set_log_name_and_tag("VGA", "VGA"); }

// The timer and the address ranges were registered with this object as owner, so they are released
// before it goes away. A zero lfb_base or rom_address means that nothing was mapped there.
kv_vbe_vga_c::~kv_vbe_vga_c() {
  if (timer_id != KV_VGA_NO_TIMER) kv_virtual_timers.vtimer_disarm(int(timer_id));
  guest_memory.detachRangeHandlers(this, 0xA0000, 0xBFFFF);
  if (lfb_base) guest_memory.detachRangeHandlers(this, lfb_base, u64(lfb_base) + VBE_MEMORY_SIZE - 1);
  if (rom_address && rom_size)
    guest_memory.detachRangeHandlers(this, rom_address, u64(rom_address) + rom_size - 1);
  KV_LOG_DEBUG(&log, "Exit");
}

// The order matters: pci_enabled decides whether the fixed ISA frame buffer is mapped, and
// vbe_active decides whether BAR0 exists when the PCI header is filled in further down.
void kv_vbe_vga_c::init_extension() {
  register_vga_ports(vga_port_read_handler, vbe_port_write_handler);
  start_display_timer(vbe_timer_handler, vga_update_frequency_handler);
  pci_enabled = kv_siminterface->device_in_pci_slot("pcivga") != 0;
  vbe_active = enabled = dac_8bit = 0;
  lfb_base = 0;

  // With any other value vbe_active stays 0: ports 0x1CE and 0x1CF are not claimed, the "vbe"
  // state list is left out and BAR0 cannot be written.
  if (!strcmp(kv_param_string(KV_PARAM_DISPLAY_VGA_EXTENSION, ""), "vbe")) {
    log.set_log_name_and_tag("KVVGA", "KVVGA");
    const u8 widths = KV_IO_WIDTH_BYTE | KV_IO_WIDTH_WORD | KV_IO_WIDTH_DWORD;
    for (u32 port = 0x1CE; port <= 0x1CF; port++) {
      device_registry.add_port_reader(this, VBE_read, port, "vga video", widths);
      device_registry.add_port_writer(this, VBE_write, port, "vga video", widths);
    }
    // On PCI, lfb_base stays 0 until the guest programs BAR0 through write_config; until then
    // mem_read and mem_write treat no address as linear.
    if (!pci_enabled) {
      lfb_base = VBE_ISA_LFB_BASE;
      guest_memory.attachRangeHandlers(this, vbe_lfb_memory_read, vbe_lfb_memory_write, nullptr, lfb_base,
                                       u64(lfb_base) + VBE_MEMORY_SIZE - 1);
    }
    // A buffer that is already there is kept and only cleared. From here on memsize is the bound
    // that extended-mode reads and writes are checked against.
    if (!memory) memory = new u8[VBE_MEMORY_SIZE];
    memset(memory, 0, VBE_MEMORY_SIZE);
    memsize = VBE_MEMORY_SIZE;
    cur_dispi = 0x7E50;
    xres = 640;
    yres = 480;
    bpp = 8;
    bank = 0;
    curindex = 0;
    offset_x = offset_y = 0;
    virtual_xres = 640;
    virtual_yres = 480;
    bpp_multiplier = 1;
    virtual_start = 0;
    lfb_enabled = 0;
    get_capabilities = 0;
    u16 hx = 0, hy = 0, hb = 0;
    if (kv_gui)
      kv_gui->host_screen_limits(&hx, &hy, &hb);
    else
      hx = 1024, hy = 768, hb = 32;
    // The guest's limits are the smaller of the host screen and the extension's own maximum: a
    // host 3840 wide gives 2560, one 1920 wide gives 1920. Without a GUI, 1024x768x32 stands in
    // for the host. vbe_write checks resolutions against the first two, and vbe_read reports all
    // three in capabilities mode.
    max_width = hx < VBE_DISPI_MAX_XRES ? hx : VBE_DISPI_MAX_XRES;
    max_height = hy < VBE_DISPI_MAX_YRES ? hy : VBE_DISPI_MAX_YRES;
    max_bpp = hb < VBE_DISPI_MAX_BPP ? hb : VBE_DISPI_MAX_BPP;
    vbe_active = 1;
    extension_init = 1;
    KV_LOG_INFO(&log, "VBE Kelvo Display Extension Enabled");
  }

  if (pci_enabled) {
    pci_devfunc = 0;
    device_registry.attach_pci_function(this, &pci_devfunc, "pcivga", "Experimental PCI VGA");
    memset(pci_conf, 0, sizeof(pci_conf));
    // PCI registers are little-endian, so these bytes read back as vendor 0x1234 and device
    // 0x1111; class byte 0x03 at offset 0x0B marks a display controller.
    pci_conf[0x00] = 0x34;
    pci_conf[0x01] = 0x12;
    pci_conf[0x02] = 0x11;
    pci_conf[0x03] = 0x11;
    pci_conf[0x0A] = 0x00;
    pci_conf[0x0B] = 0x03;
    pci_conf[0x0E] = 0x00;
    // write_config keeps these low four bits whatever the guest writes. Without the extension the
    // register remains 0, which PCI software reads as an unused BAR.
    if (vbe_active) pci_conf[0x10] = 0x08;  // 32-bit prefetchable memory
    pci_bar_base[0] = 0;
    rom_address = 0;
    read_pci_rom_image(kv_param_string(KV_PARAM_MEMORY_STANDARD_VGAROM_PATH, ""), "vgaromimage", "VGA BIOS");
  }
#if KV_DEBUGGER
  kv_dbg_add_info_device("vga", this);
#endif
}

// Only the PCI command and status bytes are set again; the BARs and the extension registers keep
// their values here. Command 0x03 turns on I/O and memory decoding, and write_config never changes
// that byte.
void kv_vbe_vga_c::reset(unsigned kind) {
  if (!pci_enabled) return;
  pci_conf[0x04] = 0x03;
  pci_conf[0x05] = 0x00;
  pci_conf[0x06] = 0x00;
  pci_conf[0x07] = 0x02;
}

// Which lists exist depends on the configuration: PCI bytes only with a slot, "vbe" only with the
// extension. lfb_base is not in the "vbe" list, because on_state_restored takes it from the BAR
// bytes in pci_conf.
void kv_vbe_vga_c::declare_state() {
  kv_list_c* list = state_list("vga", "VGA Adapter State");
  if (!list) return;
  register_core_state(list);
  if (pci_enabled) add_pci_config_state(list);
  if (!vbe_active) return;
  kv_list_c* vbe = new kv_list_c(list, "vbe");
  KV_STATE_NUM(vbe, cur_dispi, 16);
  KV_STATE_NUM(vbe, xres);
  KV_STATE_NUM(vbe, yres);
  KV_STATE_NUM(vbe, bpp);
  KV_STATE_NUM(vbe, bank);
  KV_STATE_FLAG(vbe, enabled);
  KV_STATE_NUM(vbe, curindex);
  KV_STATE_NUM(vbe, visible_screen_size);
  KV_STATE_NUM(vbe, offset_x);
  KV_STATE_NUM(vbe, offset_y);
  KV_STATE_NUM(vbe, virtual_xres);
  KV_STATE_NUM(vbe, virtual_yres);
  KV_STATE_NUM(vbe, virtual_start);
  KV_STATE_NUM(vbe, bpp_multiplier);
  KV_STATE_FLAG(vbe, lfb_enabled);
  KV_STATE_FLAG(vbe, get_capabilities);
  KV_STATE_FLAG(vbe, dac_8bit);
}

// The windows are moved first, since the restored BAR bytes may name other addresses than those
// mapped now. The bank is then capped at 255, the last 64 KB of video memory: 255 * 0x10000 +
// 0xFFFF = 0xFFFFFF.
void kv_vbe_vga_c::on_state_restored() {
  if (pci_enabled && vbe_active) {
    if (map_lfb_bar(&pci_conf[0x10])) KV_LOG_INFO(&log, "new base address: 0x%08x", lfb_base);
    if (rom_size && map_pci_mem_bar(this, vbe_lfb_memory_read, vbe_lfb_memory_write, &rom_address,
                                    &pci_conf[0x30], rom_size))
      KV_LOG_INFO(&log, "new ROM address: 0x%08x", rom_address);
  }
  // A restored state may carry values no guest could have programmed.
  if (bank > 255) bank = 255;
  // A pixel takes 1 to 4 bytes in the linear modes. mem_write divides by this value and
  // update_direct steps through memory with it, so an impossible one falls back to 1.
  if (bpp_multiplier < 1 || bpp_multiplier > 4) bpp_multiplier = 1;
  if (enabled && kv_gui) kv_gui->dimension_update(xres, yres, 0, 0, bpp);
  kv_vga_base_c::on_state_restored();
}

#if KV_DEBUGGER
void kv_vbe_vga_c::show_info(int argc, char* argv[]) {
  if (enabled) {
    kv_dbg_print_text("Kelvo VGA/VBE adapter\n\n");
    kv_dbg_print_text("current mode : %u x %u x %u\n", xres, yres, bpp);
  } else {
    core_debug_dump();
  }
  if (argc > 0) kv_dbg_print_text("\nAdditional options not supported\n");
}
#endif

// The request goes to whoever owns the picture: an overriding device, the core while no extended
// mode is on, or the tile map here. Empty areas leave first because width - 1 would wrap around.
void kv_vbe_vga_c::redraw_area(unsigned x0, unsigned y0, unsigned width, unsigned height) {
  if (!width || !height) return;
  if (vga_override && override_device) {
    override_device->redraw_area(x0, y0, width, height);
    return;
  }
  if (!enabled) {
    kv_vga_base_c::redraw_area(x0, y0, width, height);
    return;
  }
  // vbe_update may skip its work while this flag is clear, so marking tiles alone would not be
  // enough.
  screen_changed = 1;
  if (!xres || !yres) return;
  // Both ends are inclusive: x0 = 8 with width 16 ends at column 23. An area reaching past the
  // edge is not shortened here; tiles_across and tiles_down stop the loops.
  const unsigned xe = x0 < xres ? x0 + width - 1 : xres - 1u;
  const unsigned ye = y0 < yres ? y0 + height - 1 : yres - 1u;
  for (unsigned ty = y0 / VGA_TILE_HEIGHT; ty <= ye / VGA_TILE_HEIGHT && ty < tiles_down; ty++)
    for (unsigned tx = x0 / VGA_TILE_WIDTH; tx <= xe / VGA_TILE_WIDTH && tx < tiles_across; tx++)
      mark_tile(tx, ty);
}

// A forced redraw covers the size last drawn, so it marks nothing before the first update, when
// that size is still 0. Marking has to come before vbe_update, which draws the dirty tiles.
void kv_vbe_vga_c::refresh_display(bool redraw) {
  if (vga_override && override_device) {
    override_device->refresh_display(redraw);
    return;
  }
  if (redraw) redraw_area(0, 0, last_xres, last_yres);
  vbe_update();
  present_screen_if_any();
}

// ---- Video memory

u8 kv_vbe_vga_c::mem_read(u64 addr) {
  // The ROM is tested first because it shares its handlers with the frame buffer and may lie above
  // lfb_base, where in_lfb would also be true. The mask needs a power-of-two rom_size: with
  // 0x10000, address 0xFEB01234 gives base 0xFEB00000 and offset 0x1234. A clear enable bit makes
  // the ROM read as 0xFF.
  if (pci_enabled && rom_image && rom_size && rom_address && (addr & ~u64(rom_size - 1)) == rom_address)
    return (pci_conf[0x30] & 1) ? rom_image[addr & (rom_size - 1)] : 0xFF;
  const bool in_lfb = lfb_base && addr >= lfb_base;
  if (enabled && bpp != 4) {
    // Through the bank window, bank 3 and address 0xA1234 give 0x30000 + 0x1234 = 0x31234. Offsets
    // past the end of video memory read as 0.
    const u64 offset = in_lfb ? addr - lfb_base : u64(bank) * 0x10000 + addr - 0xA0000;
    return offset < memsize ? memory[offset] : 0;
  }
  // The linear window answers only in extended modes other than 4-bit. The 4-bit modes use the
  // core's planar access through the legacy window.
  if (in_lfb) return 0xFF;
  return kv_vga_base_c::mem_read(addr);
}

// Stores one byte and, if it lies in the visible part, marks the tile that shows it, so that the
// next vbe_update redraws just that tile.
void kv_vbe_vga_c::mem_write(u64 addr, u8 value) {
  const bool in_lfb = lfb_base && addr >= lfb_base;
  if (enabled && bpp != 4) {
    // Only one window takes writes at a time: with the linear buffer selected, writes through the
    // bank window are dropped, and the other way round.
    if (bool(lfb_enabled) != in_lfb) return;
    const u64 offset = in_lfb ? addr - lfb_base : u64(bank) * 0x10000 + addr - 0xA0000;
    if (offset >= memsize) {
      if (out_of_memory_logs < 100) {
        out_of_memory_logs++;
        KV_LOG_INFO(&log, "VBE_mem_write out of video memory write at %x", unsigned(offset));
      }
      return;
    }
    memory[offset] = value;
    // This difference wraps when offset lies before virtual_start, so it counts only together with
    // the comparison in the next condition.
    const u64 r = offset - virtual_start;
    if (offset >= virtual_start && r < visible_screen_size && virtual_xres && bpp_multiplier) {
      // The byte offset becomes a pixel, then a row and column of the virtual screen. At 24 bits
      // and virtual width 640, r = 1925 gives pixel 641, hence row 1, column 1. Columns right of
      // the visible part are filtered out by the tiles_across test.
      const u32 p = u32(r) / bpp_multiplier;
      const u32 row = p / virtual_xres, column = p % virtual_xres;
      if (row / VGA_TILE_HEIGHT < tiles_down && column / VGA_TILE_WIDTH < tiles_across) {
        screen_changed = 1;
        mark_tile(column / VGA_TILE_WIDTH, row / VGA_TILE_HEIGHT);
      }
    }
    return;
  }
  if (in_lfb) return;
  kv_vga_base_c::mem_write(addr, value);
}

// Wide accesses are split into bytes, lowest address first, so every byte gets its own window and
// bounds check: an access that straddles the end of video memory reads 0 for the bytes beyond it.
// The ROM BAR is mapped with this handler too.
bool kv_vbe_vga_c::vbe_lfb_memory_read(u64 addr, u32 len, void* data, void* owner) {
  kv_vbe_vga_c* vga = static_cast<kv_vbe_vga_c*>(owner);
  u8* out = static_cast<u8*>(data);
  for (u32 i = 0; i < len; i++) out[i] = vga->mem_read(addr + i);
  return true;
}

bool kv_vbe_vga_c::vbe_lfb_memory_write(u64 addr, u32 len, void* data, void* owner) {
  kv_vbe_vga_c* vga = static_cast<kv_vbe_vga_c*>(owner);
  const u8* in = static_cast<const u8*>(data);
  for (u32 i = 0; i < len; i++) vga->mem_write(addr + i, in[i]);
  return true;
}

// ---- Legacy ports seen first by the extension

void kv_vbe_vga_c::vbe_port_write_handler(void* owner, u32 port, u32 value, unsigned len) {
  kv_vbe_vga_c* vga = static_cast<kv_vbe_vga_c*>(owner);
  // A word write is an index and data pair, and the low half must go first: 0x1213 written to
  // 0x3D4 selects CRTC register 0x13, then stores 0x12 in it through 0x3D5. Each half is checked
  // for an unanswered port on its own.
  if (len == 2) {
    KV_LOG_DEBUG(&vga->log, "16-bit write to %04x = %04x", port, value & 0xFFFF);
    if (!vga->port_unanswered(port)) vga->vbe_port_write(port, value & 0xFF, 1);
    if (!vga->port_unanswered(port + 1)) vga->vbe_port_write(port + 1, (value >> 8) & 0xFF, 1);
    return;
  }
  KV_LOG_DEBUG(&vga->log, "8-bit write to %04x = %02x", port, value & 0xFF);
  if (vga->port_unanswered(port)) return;
  vga->vbe_port_write(port, value & 0xFF, len);
}

// Filters CRTC data writes before the core sees them; all other ports pass straight through.
void kv_vbe_vga_c::vbe_port_write(u32 port, u32 value, unsigned len) {
  if (port == 0x3B5 || port == 0x3D5) {
    const u8 i = s.CRTC.address;
    // 0x18 is the last standard CRTC register, so larger indexes are dropped before they are used
    // to index reg.
    if (i > 0x18) {
      KV_LOG_DEBUG(&log, "write: invalid CRTC register 0x%02x ignored", i);
      return;
    }
    // Rewriting the same value has no effect, so it never reaches the core.
    if (value == s.CRTC.reg[i]) return;
    // The extended mode keeps its own line length whatever the guest puts here.
    if (enabled && bpp != 4 && (i == 0x13 || i == 0x14 || i == 0x17)) {
      // The value is stored for later reads, but the core is bypassed so that line_offset stays as
      // the extension computed it.
      s.CRTC.reg[i] = u8(value);
      return;
    }
  }
  vga_port_write(port, value, len, true);
}

// ---- Extension registers

u32 kv_vbe_vga_c::VBE_read(void* owner, u32 port, unsigned len) {
  return static_cast<kv_vbe_vga_c*>(owner)->vbe_read(port, len);
}

void kv_vbe_vga_c::VBE_write(void* owner, u32 port, u32 value, unsigned len) {
  static_cast<kv_vbe_vga_c*>(owner)->vbe_write(port, value, len);
}

u32 kv_vbe_vga_c::vbe_read(u32 port, unsigned len) {
  u32 value;
  if (port == 0x1CE) {
    value = curindex;
  } else {
    switch (curindex) {
      case VBE_DISPI_INDEX_ID: value = cur_dispi; break;
      // In capabilities mode the three geometry registers answer with the limits instead of the
      // current mode.
      case VBE_DISPI_INDEX_XRES: value = get_capabilities ? max_width : xres; break;
      case VBE_DISPI_INDEX_YRES: value = get_capabilities ? max_height : yres; break;
      case VBE_DISPI_INDEX_BPP: value = get_capabilities ? max_bpp : bpp; break;
      case VBE_DISPI_INDEX_ENABLE:
        // The linear-buffer and no-clear bits are not reported back: an enabled mode with an 8-bit
        // DAC reads 0x21 even if the guest wrote 0x61.
        value = enabled | (get_capabilities ? VBE_DISPI_GETCAPS : 0) | (dac_8bit ? VBE_DISPI_8BIT_DAC : 0);
        break;
      case VBE_DISPI_INDEX_BANK: value = bank; break;
      case VBE_DISPI_INDEX_VIRT_WIDTH: value = virtual_xres; break;
      case VBE_DISPI_INDEX_VIRT_HEIGHT: value = virtual_yres; break;
      case VBE_DISPI_INDEX_X_OFFSET: value = offset_x; break;
      case VBE_DISPI_INDEX_Y_OFFSET: value = offset_y; break;
      // Counted in units of 64 KB: 0x1000000 >> 16 = 256.
      case VBE_DISPI_INDEX_VIDEO_MEMORY_64K: value = VBE_MEMORY_SIZE >> 16; break;
      default:
        if (guest_errors.allow()) log.log_error("VBE unknown data read index 0x%x", curindex);
        value = 0;
    }
  }
  return len == 1 ? value & 0xFF : value;
}

// The index port only selects a register; the selection holds for all following data accesses
// until it is written again.
void kv_vbe_vga_c::vbe_write(u32 port, u32 value, unsigned len) {
  if (port == 0x1CE) {
    curindex = u16(value);
    return;
  }
  switch (curindex) {
    case VBE_DISPI_INDEX_ID:
      if (known_dispi_id(value)) {
        cur_dispi = u16(value);
        if (dispi_id_logs < 100) {
          dispi_id_logs++;
          KV_LOG_INFO(&log, "VBE known Display Interface %x", value);
        }
      } else if (guest_errors.allow()) {
        log.log_error("VBE unknown Display Interface %x", value);
      }
      break;
    // Width, height and depth are accepted only while the mode is off, because write_enable
    // derives the line length, the visible size and the GUI's size from them once, when it turns
    // the mode on. A refused value leaves the old one in place.
    case VBE_DISPI_INDEX_XRES:
      if (enabled) {
        if (guest_errors.allow()) log.log_error("VBE set xres during vbe enabled!");
      } else if (value <= max_width) {
        xres = u16(value);
        KV_LOG_INFO(&log, "VBE set xres (%d)", int(value));
      } else {
        KV_LOG_INFO(&log, "VBE set xres more then max xres (%d)", int(value));
      }
      break;
    case VBE_DISPI_INDEX_YRES:
      if (enabled) {
        if (guest_errors.allow()) log.log_error("VBE set yres during vbe enabled!");
      } else if (value <= max_height) {
        yres = u16(value);
        KV_LOG_INFO(&log, "VBE set yres (%d)", int(value));
      } else {
        KV_LOG_INFO(&log, "VBE set yres more then max yres (%d)", int(value));
      }
      break;
    case VBE_DISPI_INDEX_BPP:
      if (enabled) {
        if (guest_errors.allow()) log.log_error("VBE set bpp during vbe enabled!");
        break;
      }
      // A depth of 0 selects the default of 8 bits.
      if (value == 0) value = 8;
      if (value == 4 || value == 8 || value == 15 || value == 16 || value == 24 || value == 32) {
        bpp = u16(value);
        KV_LOG_INFO(&log, "VBE set bpp (%d)", int(value));
      } else if (guest_errors.allow()) {
        log.log_error("VBE set bpp with unknown bpp (%d)", int(value));
      }
      break;
    case VBE_DISPI_INDEX_ENABLE: write_enable(value & 0xFFFF); break;
    case VBE_DISPI_INDEX_BANK: {
      // A plane of the 4-bit modes is 4 MB, or 64 banks of 64 KB, so 63 is the last. The other
      // depths use all 256 banks of the 16 MB, which is just what the 8-bit mask allows.
      const u32 b = value & 0xFF;
      if (bpp == 4 && b > 63) {
        if (guest_errors.allow()) log.log_error("VBE set invalid bank (%d)", int(b));
      } else if (lfb_enabled) {
        if (guest_errors.allow()) log.log_error("VBE set bank in LFB mode ignored");
      } else {
        KV_LOG_DEBUG(&log, "VBE set bank to %d", int(b));
        bank = u16(b);
        // mem_read and mem_write take bank directly in the linear modes; plane_offset carries the
        // same choice to the core, which handles the 4-bit modes.
        plane_offset = b << 16;
      }
      break;
    }
    case VBE_DISPI_INDEX_VIRT_WIDTH: write_virtual_width(value & 0xFFFF); break;
    case VBE_DISPI_INDEX_VIRT_HEIGHT:
      // The virtual height is a result of the virtual width and is worked out in
      // write_virtual_width.
      if (guest_errors.allow()) log.log_error("VBE: write to virtual height register ignored");
      break;
    case VBE_DISPI_INDEX_X_OFFSET: write_x_offset(value & 0xFFFF); break;
    case VBE_DISPI_INDEX_Y_OFFSET: write_y_offset(value & 0xFFFF); break;
    default:
      if (guest_errors.allow()) log.log_error("VBE: write unsupported register at index 0x%x", curindex);
  }
}

void kv_vbe_vga_c::write_enable(u32 v) {
  // The mode is set up only on the step from off to on. Writing the enable bit again while it is
  // on changes just the capabilities and DAC settings, and neither clears memory nor resets the
  // offsets.
  if ((v & VBE_DISPI_ENABLED) && !enabled) {
    offset_x = offset_y = 0;
    virtual_start = 0;
    virtual_xres = xres;
    virtual_yres = yres;
    if (bpp == 4) {
      bpp_multiplier = 1;
      // One byte holds eight pixels of a plane, so 640x480 needs 80 bytes per line and 38400
      // visible bytes in each plane.
      line_offset = xres >> 3;
      visible_screen_size = line_offset * yres;
      KV_LOG_INFO(&log, "VBE enabling x %d, y %d, bpp %d, %u bytes visible", xres, yres, bpp,
                  visible_screen_size);
      // 1 << 22 is 4 MB, the same plane spacing that update_planar4 uses through
      // VBE_PLANAR_MEMORY; the two must agree.
      plane_shift = 22;
      plane_offset = u32(bank) << 16;
    } else {
      // 15 and 16-bit pixels both take 2 bytes. At 800x600 with 24 bits a line is 2400 bytes and
      // the visible screen 1440000.
      bpp_multiplier = u8(bpp == 8 ? 1 : bpp == 24 ? 3 : bpp == 32 ? 4 : 2);
      line_offset = u32(xres) * bpp_multiplier;
      visible_screen_size = line_offset * yres;
      KV_LOG_INFO(&log, "VBE enabling x %d, y %d, bpp %d, %u bytes visible", xres, yres, bpp,
                  visible_screen_size);
      lfb_enabled = (v & VBE_DISPI_LFB_ENABLED) != 0;
      // Only the part about to be shown is cleared, and the guest can ask to keep it. The size
      // check keeps memset inside the buffer.
      if (!(v & VBE_DISPI_NOCLEARMEM))
        memset(memory, 0, visible_screen_size < memsize ? visible_screen_size : memsize);
      // The linear modes announce their size here; for 4-bit modes update_planar4 does it when it
      // first draws a new size.
      if (kv_gui) kv_gui->dimension_update(xres, yres, 0, 0, bpp);
      last_bpp = u8(bpp);
    }
  } else if (!(v & VBE_DISPI_ENABLED) && enabled) {
    KV_LOG_INFO(&log, "VBE disabling");
    // Returns the plane layout to 64 KB spacing. Resolution, depth and bank are kept, so the guest
    // can enable the same mode again without programming them.
    lfb_enabled = 0;
    plane_shift = 16;
    plane_offset = 0;
  }
  // Assigned only after both branches above, which compare the new bit with the old state.
  enabled = v & VBE_DISPI_ENABLED;
  get_capabilities = (v & VBE_DISPI_GETCAPS) != 0;
  const u32 want_8bit = (v & VBE_DISPI_8BIT_DAC) != 0;
  if (want_8bit != dac_8bit) {
    // The stored palette is rescaled so that colours keep their look: 0x3F becomes 0xFC and
    // returns to 0x3F. The two low bits are lost on the way down, so 0xFF comes back as 0xFC. This
    // runs only on a change of width; otherwise each enable write would shift the entries again.
    for (auto& e : s.pel.data) {
      if (want_8bit) {
        e.red = u8(e.red << 2), e.green = u8(e.green << 2), e.blue = u8(e.blue << 2);
      } else {
        e.red >>= 2, e.green >>= 2, e.blue >>= 2;
      }
    }
    KV_LOG_INFO(&log, want_8bit ? "DAC in 8 bit mode" : "DAC in standard mode");
    dac_shift = want_8bit ? 0 : 2;
    dac_8bit = want_8bit;
    screen_changed = 1;
    // Every palette entry may have changed, so no tile drawn earlier can be kept.
    mark_all_tiles();
  }
}

void kv_vbe_vga_c::write_virtual_width(u32 w) {
  KV_LOG_INFO(&log, "VBE requested virtual width %d", int(w));
  // A width of 0 would describe no screen at all; the current one stays.
  if (!w) {
    if (guest_errors.allow()) log.log_error("VBE virtual width 0 ignored");
    return;
  }
  // Capacity is counted in pixels: 4 MB per plane times 8 for the 4-bit modes, otherwise 16 MB
  // divided by the bytes per pixel, for example 4194304 at 32 bits.
  const u32 capacity = bpp == 4 ? 0x2000000u : VBE_MEMORY_SIZE / (bpp_multiplier ? bpp_multiplier : 1);
  const u32 h = (capacity / w) & 0xFFFF;
  u32 width, height;
  // If the requested width leaves too few lines for the visible height, the width shrinks to what
  // fits. At 32 bits with yres 768, a width of 8192 leaves 512 lines, so it becomes 4194304 / 768
  // = 5461 with height 768.
  if (h < yres) {
    width = yres ? capacity / yres : w;
    if (width > 0xFFFF) width = 0xFFFF;
    height = yres;
    KV_LOG_INFO(&log, "VBE recalc virtual width %d height %d", int(width), int(height));
  } else {
    width = w;
    height = h;
    KV_LOG_INFO(&log, "VBE decent virtual height %d", int(height));
  }
  virtual_xres = u16(width);
  virtual_yres = u16(height);
  // The line length and visible size follow the new width at once, because drawing, tile marking
  // and the check in write_y_offset all depend on them. Width 5461 at 32 bits gives 21844 bytes
  // per line.
  line_offset = bpp == 4 ? width >> 3 : width * bpp_multiplier;
  visible_screen_size = line_offset * yres;
}

void kv_vbe_vga_c::write_x_offset(u32 x) {
  KV_LOG_DEBUG(&log, "VBE offset x %d", int(x));
  offset_x = u16(x);
  // With 4096 bytes per line, offset_y 10 and x 100 at 32 bits, the start is 40960 + 400 = 41360.
  // In the 4-bit modes the start moves in steps of eight pixels: x 13 gives byte 1.
  virtual_start = u32(offset_y) * line_offset + (bpp == 4 ? x >> 3 : x * bpp_multiplier);
  screen_changed = 1;
  mark_all_tiles();
}

void kv_vbe_vga_c::write_y_offset(u32 y) {
  KV_LOG_DEBUG(&log, "VBE offset y %d", int(y));
  // Computed in 64 bits, because a long line times a large y exceeds 32 bits and a wrapped product
  // could pass the check below.
  const u64 start = u64(line_offset) * y;
  // The whole visible screen must fit below the limit, which is per plane in the 4-bit modes. For
  // 1024x768 at 32 bits the last accepted y is (16777216 - 3145728) / 4096 = 3328. A refused
  // offset leaves the old position in place.
  if (start + visible_screen_size > vbe_memory_limit()) {
    if (guest_errors.allow()) log.log_error("VBE offset y %d out of bounds", int(y));
    return;
  }
  virtual_start = u32(start) + (bpp == 4 ? offset_x >> 3 : u32(offset_x) * bpp_multiplier);
  offset_y = u16(y);
  screen_changed = 1;
  mark_all_tiles();
}

// ---- PCI function

u32 kv_vbe_vga_c::read_config(u8 address, unsigned len) {
  u32 value = 0;
  // Bytes are joined in little-endian order. Those past the 256-byte space read as 0, so four
  // bytes from 0xFE return only two real ones.
  for (unsigned i = 0; i < len && address + i < 256; i++) value |= u32(pci_conf[address + i]) << (i * 8);
  if (len == 1)
    KV_LOG_DEBUG(&log, "read  PCI register 0x%02x value 0x%02x", address, value);
  else if (len == 2)
    KV_LOG_DEBUG(&log, "read  PCI register 0x%02x value 0x%04x", address, value);
  else
    KV_LOG_DEBUG(&log, "read  PCI register 0x%02x value 0x%08x", address, value);
  return value;
}

void kv_vbe_vga_c::write_config(u8 address, u32 value, unsigned len) {
  if (len == 1)
    KV_LOG_DEBUG(&log, "write PCI register 0x%02x value 0x%02x", address, value);
  else if (len == 2)
    KV_LOG_DEBUG(&log, "write PCI register 0x%02x value 0x%04x", address, value);
  else
    KV_LOG_DEBUG(&log, "write PCI register 0x%02x value 0x%08x", address, value);
  if (address >= 0x14 && address <= 0x2F) return;
  bool bar_changed = false, rom_changed = false;
  for (unsigned i = 0; i < len && address + i < 256; i++) {
    const unsigned a = address + i;
    u8 b = u8(value >> (i * 8));
    // The range is tested again for each byte, since an access may begin below it: four bytes at
    // 0x12 reach 0x14 and 0x15. Skipping 0x04 keeps the decoding bits that reset has set.
    if (a == 0x04 || a == 0x06 || (a >= 0x14 && a <= 0x2F)) continue;
    if (a >= 0x10 && a <= 0x13) {
      if (!vbe_active) continue;
      // The low nibble holds the BAR's type bits and stays fixed. When a guest writes all ones to
      // size the BAR, this byte becomes 0xF8.
      if (a == 0x10) b = u8((pci_conf[0x10] & 0x0F) | (b & 0xF0));
      bar_changed |= pci_conf[a] != b;
    }
    // The ROM BAR: enable bit, reserved bits 1-10 read as 0.
    if (a == 0x30) b &= 0x01;
    if (a == 0x31) b &= 0xFC;
    if (a >= 0x30 && a <= 0x33) rom_changed = true;
    pci_conf[a] = b;
  }
  // Remapping waits until all bytes are stored, so a four-byte write moves the window once and
  // never to a half-written address.
  if (bar_changed && map_lfb_bar(&pci_conf[0x10])) KV_LOG_INFO(&log, "new base address: 0x%08x", lfb_base);
  if (rom_changed && rom_size &&
      map_pci_mem_bar(this, vbe_lfb_memory_read, vbe_lfb_memory_write, &rom_address, &pci_conf[0x30],
                      rom_size))
    KV_LOG_INFO(&log, "new ROM address: 0x%08x", rom_address);
}

bool kv_vbe_vga_c::map_lfb_bar(u8* bar) {
  if (!map_pci_mem_bar(this, vbe_lfb_memory_read, vbe_lfb_memory_write, &pci_bar_base[0], bar,
                       VBE_MEMORY_SIZE))
    return false;
  // lfb_base follows only a successful mapping; mem_read and mem_write use it to tell the linear
  // window from the legacy one.
  lfb_base = pci_bar_base[0];
  return true;
}

// ---- Timer and update frequency

void kv_vbe_vga_c::vbe_timer_handler(void* owner) {
  kv_vbe_vga_c* vga = static_cast<kv_vbe_vga_c*>(owner);
  vga->vbe_update();
  vga->present_screen_if_any();
}

s64 kv_vbe_vga_c::vga_update_frequency_handler(kv_parameter_c* param, int set, s64 value) {
  // Reads, calls before the adapter exists and values of 0 or less change nothing; the last test
  // also protects the division below.
  if (!set || !vga_model() || value <= 0) return value;
  // The parameter is a rate per second and the interval is in microseconds: 5 gives 200000.
  vga_model()->update_interval = u32(1000000 / value);
  KV_LOG_INFO(&vga_model()->log, "Changing timer interval to %d", int(vga_model()->update_interval));
  // The screen is brought up to date at once, then a running timer is armed again with the new
  // interval.
  vga_model()->vbe_update();
  vga_model()->present_screen_if_any();
  if (vga_model()->timer_id != KV_VGA_NO_TIMER)
    kv_virtual_timers.vtimer_arm(int(vga_model()->timer_id), vga_model()->update_interval, true);
  vga_model()->set_blink_reload();
  return value;
}
