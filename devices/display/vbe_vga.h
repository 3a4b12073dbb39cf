// The standard VGA: the VGA core plus, with "display.vga_extension" = "vbe", the display
// extension behind the index/data ports 0x1CE/0x1CF (linear modes of 4 to 32 bits per
// pixel in 16 MB of video memory, through the 64 KB bank window or a linear frame
// buffer), and, when a PCI slot names "pcivga", a PCI display function whose BAR0
// places the frame buffer and whose ROM BAR serves the VGA BIOS.
#pragma once

#include "devices/display/vga_core.h"

#define VBE_DISPI_MAX_XRES 2560
#define VBE_DISPI_MAX_YRES 1600
#define VBE_DISPI_MAX_BPP 32
#define VBE_MEMORY_SIZE 0x1000000u
#define VBE_PLANAR_MEMORY 0x400000u  // each plane of the 4-bit modes is 4 MB
#define VBE_ISA_LFB_BASE 0xE0000000u

enum {
  VBE_DISPI_INDEX_ID = 0,
  VBE_DISPI_INDEX_XRES = 1,
  VBE_DISPI_INDEX_YRES = 2,
  VBE_DISPI_INDEX_BPP = 3,
  VBE_DISPI_INDEX_ENABLE = 4,
  VBE_DISPI_INDEX_BANK = 5,
  VBE_DISPI_INDEX_VIRT_WIDTH = 6,
  VBE_DISPI_INDEX_VIRT_HEIGHT = 7,
  VBE_DISPI_INDEX_X_OFFSET = 8,
  VBE_DISPI_INDEX_Y_OFFSET = 9,
  VBE_DISPI_INDEX_VIDEO_MEMORY_64K = 10,
};

// Enable register bits.
#define VBE_DISPI_ENABLED 0x01
#define VBE_DISPI_GETCAPS 0x02
#define VBE_DISPI_8BIT_DAC 0x20
#define VBE_DISPI_LFB_ENABLED 0x40
#define VBE_DISPI_NOCLEARMEM 0x80

class kv_vbe_vga_c : public kv_vga_base_c {
 public:
  kv_vbe_vga_c();
  ~kv_vbe_vga_c() override;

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
  virtual bool map_lfb_bar(u8* bar);

  u32 read_config(u8 address, unsigned len) override;
  void write_config(u8 address, u32 value, unsigned len) override;

  // ---- Extension registers (vbe_vga.cc)
  u32 vbe_read(u32 port, unsigned len);
  void vbe_write(u32 port, u32 value, unsigned len);
  static u32 VBE_read(void* owner, u32 port, unsigned len);
  static void VBE_write(void* owner, u32 port, u32 value, unsigned len);
  static void vbe_port_write_handler(void* owner, u32 port, u32 value, unsigned len);
  void vbe_port_write(u32 port, u32 value, unsigned len);
  static bool vbe_lfb_memory_read(u64 addr, u32 len, void* data, void* owner);
  static bool vbe_lfb_memory_write(u64 addr, u32 len, void* data, void* owner);
  static void vbe_timer_handler(void* owner);
  static s64 vga_update_frequency_handler(kv_parameter_c* param, int set, s64 value);

  // ---- Screen update of the extended modes (vbe_update.cc)
  void vbe_update();

 private:
  void write_enable(u32 value);
  void write_virtual_width(u32 value);
  void write_x_offset(u32 value);
  void write_y_offset(u32 value);
  u32 vbe_memory_limit() const { return bpp == 4 ? VBE_PLANAR_MEMORY : VBE_MEMORY_SIZE; }
  void update_planar4();
  void update_direct();

 public:
  u32 vbe_active = 0;
  u16 cur_dispi = 0;
  u32 lfb_base = 0;
  u16 xres = 0, yres = 0, bpp = 0;
  u16 max_bpp = 0;  // the limits answered in capabilities mode (with the core's max_width/max_height)
  u16 bank = 0;
  u32 enabled = 0;
  u16 curindex = 0;
  u32 visible_screen_size = 0;
  u16 offset_x = 0, offset_y = 0;
  u16 virtual_xres = 0, virtual_yres = 0;
  u32 virtual_start = 0;
  u8 bpp_multiplier = 1;
  u32 lfb_enabled = 0;
  u32 get_capabilities = 0;
  u32 dac_8bit = 0;
  u8 pci_devfunc = 0;
};

KV_DEVICE_EXTERN(vga, kv_vbe_vga_c)
