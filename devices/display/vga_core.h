// The VGA core shared by the display adapters: the legacy register file behind ports
// 0x3B4-0x3DA (vga_ports.cc), video memory and the planar access paths of the window
// 0xA0000-0xBFFFF (vga_memory.cc), the screen update with its display timer
// (vga_update.cc), and start-up, saved state, text snapshots and the takeover of the
// screen by another display device (vga_lifecycle.cc).
//
// The class is never instantiated alone: the standard VGA with its display extension
// (vbe_vga.h) derives from it.
#pragma once

#include "devices/bus/device_model.h"
#include "devices/bus/iface.h"
#include "devices/display/text_mode_info.h"
#include "framework/build_options.h"
#include "framework/types.h"

class kv_list_c;
class kv_parameter_c;

#define VGA_TILE_WIDTH 16
#define VGA_TILE_HEIGHT 24
#define KV_VGA_TEXT_SNAPSHOT_SIZE 0x20000u
#define KV_VGA_NO_TIMER 10000u

// A display device that takes the screen over from the VGA (a 3D card).
class kv_override_device_c : public kv_device_model_c {
 public:
  virtual void redraw_area(unsigned x0, unsigned y0, unsigned width, unsigned height) {}
  virtual void refresh_display(bool redraw) {}
};

// Rate limit of the errors a guest can provoke at will: the first few, then every
// 1024th, so a looping guest cannot flood the log.
struct kv_rate_limit_t {
  u32 count = 0;
  bool allow() { return count++ < 8 || (count & 1023) == 0; }
};

struct vga_state_t {
  struct {
    u32 color_emulation, enable_ram;
    u8 clock_select;
    u32 select_high_bank, horiz_sync_pol, vert_sync_pol;
  } misc_output;
  struct {
    u8 address;
    u8 reg[0x19];
    u32 write_protect;
  } CRTC;
  struct {
    u32 flip_flop;
    u32 address;
    u32 video_enabled;
    u8 palette_reg[16];
    u8 overscan_color, color_plane_enable, horiz_pel_panning, color_select;
    struct {
      u32 graphics_alpha, display_type, enable_line_graphics, blink_intensity, pixel_panning_compat,
          pixel_clock_select, internal_palette_size;
    } mode_ctrl;
  } attribute_ctrl;
  struct {
    u8 write_data_register, write_data_cycle, read_data_register, read_data_cycle, dac_state;
    struct {
      u8 red, green, blue;
    } data[256];
    u8 mask;
  } pel;
  struct {
    u8 index, set_reset, enable_set_reset, color_compare, data_rotate, raster_op, read_map_select, write_mode;
    u32 read_mode;
    u32 odd_even, chain_odd_even;
    u8 shift_reg;
    u32 graphics_alpha;
    u8 memory_mapping;
    u8 color_dont_care, bitmask, latch0, latch1, latch2, latch3;
  } graphics_ctrl;
  struct {
    u8 index, map_mask;
    u32 reset1, reset2;
    u8 reg1, char_map_select;
    u32 extended_mem, odd_even, chain_four;
  } sequencer;
};
static_assert(sizeof(vga_state_t::pel.data) == 768, "the DAC holds 256 RGB entries");

class kv_vga_base_c : public kv_vga_iface_c, public kv_pci_function_c {
 public:
  kv_vga_base_c();
  ~kv_vga_base_c() override;

  void init() override;
  void reset(unsigned kind) override {}
  void declare_state() override {}
  void on_state_restored() override;
#if KV_DEBUGGER
  void show_info(int argc, char* argv[]) override {}
#endif
  void redraw_area(unsigned x0, unsigned y0, unsigned width, unsigned height) override;
  u8 mem_read(u64 addr) override;
  void mem_write(u64 addr, u8 value) override;
  void get_text_snapshot(u8** text, unsigned* rows, unsigned* columns) override;
  void set_override(bool enabled, void* device) override;
  void refresh_display(bool redraw) override {}
  virtual void register_core_state(kv_list_c* parent);
#if KV_DEBUGGER
  virtual void core_debug_dump();
#endif
  virtual void init_extension() {}

  // ---- Ports (vga_ports.cc)
  void register_vga_ports(port_read_fn read, port_write_fn write);
  u32 vga_port_read(u32 port, unsigned len);
  void vga_port_write(u32 port, u32 value, unsigned len, bool no_log);
  static u32 vga_port_read_handler(void* owner, u32 port, unsigned len);
  static void vga_port_write_handler(void* owner, u32 port, u32 value, unsigned len);
  void compute_display_timing();
  // Ports of the addressing (colour or monochrome) not in use are not answered.
  bool port_unanswered(u32 port) const;
  // One reader and writer per register group, for its index and data ports (bytes).
  u32 general_read(u32 port);
  void general_write(u32 port, u32 value);
  u32 crtc_read(u32 port);
  void crtc_write(u32 port, u32 value);
  u32 attribute_read(u32 port);
  void attribute_write(u32 value);
  u32 sequencer_read(u32 port);
  void sequencer_write(u32 port, u32 value);
  u32 dac_read(u32 port);
  void dac_write(u32 port, u32 value);
  u32 graphics_read(u32 port);
  void graphics_write(u32 port, u32 value);

  // ---- Memory (vga_memory.cc)
  static bool vga_memory_read(u64 addr, u32 len, void* data, void* owner);
  static bool vga_memory_write(u64 addr, u32 len, void* data, void* owner);

  // ---- Update (vga_update.cc)
  void vga_update();
  void vga_timer() {
    vga_update();
    present_screen_if_any();
  }
  static void vga_timer_handler(void* owner);
  void start_display_timer(void (*timer_handler)(void*), s64 (*frequency_handler)(kv_parameter_c*, int, s64));
  void get_resolution(unsigned* height, unsigned* width);
  u8 planar_pixel_color(unsigned x, unsigned y, u16 start, u16 lc, unsigned phase, const u8* const planes[4]);
  bool update_blocked();
  void set_blink_reload();

  // Video memory byte at `offset` of the 256 KB legacy layout, or 0 beyond memory.
  u8 vram(u32 offset) const { return offset < memsize ? memory[offset] : 0; }

 protected:
  void set_power_on_state();
  void start_display();
  void mark_tile(unsigned tx, unsigned ty) {
    if (tx < tiles_across && ty < tiles_down) tile_dirty[ty * tiles_across + tx] = 1;
  }
  void mark_all_tiles();
  bool tile_is_dirty(unsigned tx, unsigned ty) const {
    return tx < tiles_across && ty < tiles_down && tile_dirty[ty * tiles_across + tx];
  }
  void clear_tile(unsigned tx, unsigned ty) {
    if (tx < tiles_across && ty < tiles_down) tile_dirty[ty * tiles_across + tx] = 0;
  }
  void redraw_all() { redraw_area(0, 0, last_xres, last_yres); }
  void font_reload();
  bool in_vertical_retrace() const;
  bool display_off() const;
  void update_text(bool blink_toggled);
  void update_graphics(bool blink_toggled);
  void present_screen_if_any();
  // Copies `lines` lines of `line_bytes` bytes, line n from video-memory offset
  // start + n * stride, into the front end's snapshot buffer, as far as both reach.
  void copy_snapshot_lines(u64 start, u64 stride, u32 lines, u32 line_bytes);
  // Planar write of one byte (write modes 0-3, map mask, font bytes, tile marking).
  void planar_write(u32 offset, u8 value);
  u8 planar_read(u32 offset);
  // The window offset of a guest address, or -1 when it lies outside the selected window.
  s64 window_offset(u64 addr) const;

 public:
  vga_state_t s = {};
  u32 blank_requested = 0;
  u32 vga_enabled = 0;
  u32 screen_changed = 0;
  u32 line_offset = 0, line_compare = 0, vertical_display_end = 0;
  u32 blink_reload = 1;
  u32* tile_dirty = nullptr;
  u8* memory = nullptr;
  u32 memsize = 0;
  u8 text_snapshot[KV_VGA_TEXT_SNAPSHOT_SIZE] = {};
  // A redraw of the whole text screen is due: the next text update hands the front end
  // no old text, so that it draws every cell. `text_snapshot` keeps what is on the
  // screen meanwhile: a snapshot taken before that update (which at a high "cpu: ips"
  // may be seconds of host time away) still shows the text.
  u32 text_redraw_all = 0;
  u8 tile_buffer[VGA_TILE_WIDTH * VGA_TILE_HEIGHT * 4] = {};
  u16 charmap_address = 0;
  u32 x_dotclockdiv2 = 0, y_doublescan = 0;
  u32 line_period_us = 0, hblank_start_us = 0, hblank_end_us = 0, frame_period_us = 0, vblank_start_us = 0,
      vretrace_start_us = 0, vretrace_end_us = 0;
  u8 plane_shift = 0;
  u32 plane_offset = 0;
  u8 dac_shift = 0;
  u16 last_xres = 0, last_yres = 0;
  u8 last_bpp = 0, last_msl = 0;
  u16 max_width = 0, max_height = 0;
  u16 tiles_across = 0, tiles_down = 0;
  u32 vga_override = 0;
  kv_override_device_c* override_device = nullptr;
  u32 timer_id = KV_VGA_NO_TIMER;
  u32 update_interval = 0;
  u32 extension_init = 0;
  u32 pci_enabled = 0;

  // What the last text update copied into `text_snapshot`: bytes and row stride. The
  // text snapshot never reads beyond them.
  u32 text_snapshot_bytes = 0;
  u32 text_snapshot_stride = 0;
  // The text snapshot handed out by `get_text_snapshot`: rows x columns cells, packed.
  u8 text_packed[KV_VGA_TEXT_SNAPSHOT_SIZE] = {};

  kv_rate_limit_t guest_errors;
};

// Updates counting down to the next blink phase change, and the phase.
extern u32 kv_vga_blink_countdown;
extern u32 kv_vga_blink_phase;
