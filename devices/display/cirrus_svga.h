// The Cirrus Logic SVGA: the VGA core with the chip's extended CRTC, sequencer and
// graphics-controller registers, the hidden DAC, two banked 32 KB windows at 0xA0000,
// extended write modes, the hardware cursor and the BLT engine (cirrus_blt.h). With
// "display.vga_extension" = "cirrus" it is a CL-GD5430 on the ISA bus, or, when a PCI
// slot names "cirrus", a CL-GD5446 PCI function with a linear frame buffer BAR, an MMIO
// BAR for the BLT registers and a ROM BAR for the VGA BIOS.
//
// Port and memory map of the adapter (everything not named here is the core's):
//   0x3B4/0x3D4, 0x3B5/0x3D5   CRTC index and data, CR19-CR27 when unlocked
//   0x3C4/0x3C5                sequencer, SR06 (unlock key) always, SR07-SR1F unlocked
//   0x3C6                      pixel mask, or the hidden DAC after four reads
//   0x3C8/0x3C9                DAC, with the 16 extra entries when SR12 bit 1 is set
//   0x3CE/0x3CF                graphics controller, GR09-GR39 when unlocked
//   0xA0000-0xAFFFF            banks 0 and 1 (GR09/GR0A) in extended mode
//   0xB8000-0xB80FF            BLT registers when SR17 & 0x44 = 0x04
//   BAR0 (32 MB, 4 MB used)    linear frame buffer; its top 256 bytes are the BLT
//                              registers when SR17 & 0x44 = 0x44
//   BAR1 (4 KB)                VGA ports 0x3C0-0x3CF at 0x00-0xFF, BLT registers above
//   ROM BAR                    the VGA BIOS
#pragma once

#include "devices/display/cirrus_blt.h"
#include "devices/display/vga_core.h"

struct framebuffer_format_t;

#define CIRRUS_VIDEO_MEMORY 0x400000u  // allocated for both variants
#define CIRRUS_ISA_MEMORY 0x200000u    // installed on the CL-GD5430
#define CIRRUS_PCI_MEMORY 0x400000u    // installed on the CL-GD5446
#define CIRRUS_PNPMEM_SIZE 0x2000000u  // BAR0's size
#define CIRRUS_PNPMMIO_SIZE 0x1000u    // BAR1's size
#define CIRRUS_CURSOR_AREA 16384u      // cursor patterns at the top of video memory

class kv_cirrus_svga_c : public kv_vga_base_c {
 public:
  kv_cirrus_svga_c();
  ~kv_cirrus_svga_c() override;

  void reset(unsigned kind) override;
  void declare_state() override;
  void on_state_restored() override;
#if KV_DEBUGGER
  void show_info(int argc, char* argv[]) override;
#endif
  void redraw_area(unsigned x0, unsigned y0, unsigned width, unsigned height) override;
  u8 mem_read(u64 addr) override;
  void mem_write(u64 addr, u8 value) override;
  void refresh_display(bool redraw) override;
  void init_extension() override;
  u32 read_config(u8 address, unsigned len) override;
  void write_config(u8 address, u32 value, unsigned len) override;

  bool extended() const { return (sequencer.reg[0x07] & 0x01) != 0; }

  // ---- Registers (cirrus_svga.cc)
  static u32 svga_read_handler(void* owner, u32 port, unsigned len);
  static void svga_write_handler(void* owner, u32 port, u32 value, unsigned len);
  u32 svga_read_port(u32 port, unsigned len);
  void svga_write_port(u32 port, u32 value, unsigned len);
  u8 svga_read_crtc(u32 port, u8 index);
  void svga_write_crtc(u32 port, u8 index, u8 value);
  u8 svga_read_sequencer(u32 port, u8 index);
  void svga_write_sequencer(u32 port, u8 index, u8 value);
  u8 svga_read_control(u32 port, u8 index);
  void svga_write_control(u32 port, u8 index, u8 value);
  void svga_init_members();
  void svga_init_pcihandlers();
  void update_bank_ptr(u8 bank_index);
  void svga_modeupdate();

  // ---- Memory (cirrus_memory.cc)
  static bool cirrus_memory_read(u64 addr, u32 len, void* data, void* owner);
  static bool cirrus_memory_write(u64 addr, u32 len, void* data, void* owner);
  u8 mmio_blt_read(u32 offset);
  void mmio_blt_write(u32 offset, u8 value);
  u32 address_shift(u32 offset) const;
  void extended_write(u32 offset, u8 value);
  // Marks the tiles of video-memory bytes [offset, offset + len) on the screen.
  void mark_vram_span(u32 offset, u32 len);
  // A run of plain bytes at a guest address: answers the bytes taken (0 = go byte by byte).
  u32 write_span(u64 addr, const u8* data, u32 len);
  bool in_lfb(u64 addr) const { return pci_enabled && pci_memaddr && addr - pci_memaddr < CIRRUS_PCI_MEMORY; }
  bool in_mmio(u64 addr) const {
    return pci_enabled && pci_mmioaddr && addr - pci_mmioaddr < CIRRUS_PNPMMIO_SIZE;
  }
  bool mmio_in_lfb() const { return (sequencer.reg[0x17] & 0x44) == 0x44; }

  // ---- Screen update (cirrus_update.cc)
  void svga_update();
  static void svga_timer_handler(void* owner);
  static s64 svga_frequency_hook(kv_parameter_c* param, int set, s64 value);
  void draw_hw_cursor(unsigned x, unsigned y, const framebuffer_format_t& fb);

  struct {
    u8 index;
    u8 reg[0x28];
  } crtc = {};
  struct {
    u8 index;
    u8 reg[0x20];
  } sequencer = {};
  struct {
    u8 index;
    u8 reg[0x3A];
    u8 shadow_reg0, shadow_reg1;
  } control = {};
  struct {
    u32 lockindex;
    u8 data;
    u8 palette[48];
  } hidden_dac = {};
  u32 svga_unlock_special = 0;
  u32 svga_tiles_dirty = 0;
  u32 svga_redraw_all = 0;
  u32 svga_mode_changed = 0;
  u32 svga_xres = 640, svga_yres = 480;
  u32 svga_pitch = 640;
  u32 svga_bpp = 8;
  u32 svga_dispbpp = 4;
  u32 bank_base[2] = {};
  u32 bank_limit[2] = {};
  u32 svga_display_start = 0;  // offset into video memory
  struct {
    u16 x, y, size;
  } hw_cursor = {};
  kv_cirrus_blt_c blt;

  u32 pci_memaddr = 0, pci_mmioaddr = 0;
  u8 pci_devfunc = 0;
  bool cirrus_extension = false;
};

KV_DEVICE_EXTERN(svga_cirrus, kv_cirrus_svga_c)
