// The VGA core's life inside an adapter: construction, `init` (power-on registers,
// video memory, the memory window, the display start, the tile grid, the VGA BIOS),
// the saved-state list "vgacore" and what is re-derived after a restore, the text
// snapshot, the debug dump and the takeover of the screen by another display device.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "devices/bus/device_registry.h"
#include "devices/display/vga_core.h"
#include "framework/debug_hooks.h"
#include "framework/param.h"
#include "framework/param_paths.h"
#include "framework/siminterface.h"
#include "framework/virtual_timer.h"
#include "gui/host_gui.h"
#include "memory/guest_memory.h"

namespace {

// An empty setting counts the same as "none". The comparison is exact, so every other spelling
// asks for an extension, and init panics when nothing sets extension_init for it.
bool no_extension() {
  const char* ext = kv_param_string(KV_PARAM_DISPLAY_VGA_EXTENSION, "");
  return !ext[0] || !strcmp(ext, "none");
}

// A display-library option token is at most this long; a longer one is refused.
constexpr size_t kMaxOptionToken = 511;
// The limit includes the leading "kelvo" entry, so at most 15 option tokens get through. The panic
// text in start_display repeats the number 16 and has to change together with it.
constexpr int kMaxDisplayArgs = 16;

}  // namespace

kv_vga_base_c::kv_vga_base_c() {
  rom_image = nullptr;
  rom_size = 0;
  // While this sentinel stands, set_override and on_state_restored leave the virtual timers alone,
  // because there is no timer number to arm or disarm yet.
  timer_id = KV_VGA_NO_TIMER;
}

// The core owns both arrays and frees them with delete[], so an extension that supplies its own
// video memory must allocate it with new[].
kv_vga_base_c::~kv_vga_base_c() {
  delete[] memory;
  memory = nullptr;
  delete[] tile_dirty;
  tile_dirty = nullptr;
  // Clearing the hook means that a later change of the update frequency cannot call a handler for
  // a destroyed adapter.
  if (kv_siminterface)
    if (kv_number_param_c* freq =
            kv_siminterface->get_param_num(KV_PARAM_DISPLAY_VGA_UPDATE_FREQUENCY, nullptr))
      freq->set_value_hook(nullptr);
}

// Sets just the values that differ from zero and relies on the member initialisers for the rest.
// It is therefore no full register reset: a field not named here keeps its contents if init runs
// again.
void kv_vga_base_c::set_power_on_state() {
  s.misc_output.color_emulation = 1;
  s.misc_output.enable_ram = 1;
  s.misc_output.horiz_sync_pol = 1;
  s.misc_output.vert_sync_pol = 1;
  s.attribute_ctrl.mode_ctrl.enable_line_graphics = 1;
  s.attribute_ctrl.video_enabled = 1;
  s.attribute_ctrl.color_plane_enable = 0x0F;
  s.pel.dac_state = 1;
  s.pel.mask = 0xFF;
  s.graphics_ctrl.memory_mapping = 2;
  s.sequencer.reset1 = 1;
  s.sequencer.reset2 = 1;
  s.sequencer.extended_mem = 1;
  s.sequencer.odd_even = 1;
  vga_enabled = 1;
  line_offset = 80;
  // As long as this is not below vertical_display_end (399, the last of 400 lines), planar_write
  // skips its split-screen marking.
  line_compare = 1023;
  vertical_display_end = 399;
  // Plane n starts at n << 16, so the four planes lie 64 KB apart and exactly fill the 0x40000
  // bytes allocated below.
  plane_shift = 16;
  // DAC components are 6 bits wide at this setting; the shift scales them to a byte, for example
  // 63 << 2 = 252.
  dac_shift = 2;
  last_bpp = 8;
  line_period_us = 31;
  // 14285 microseconds per frame is about 70 frames a second.
  frame_period_us = 14285;
  // These are defaults that init_extension can replace, because init derives the tile grid from
  // them only after that call.
  max_width = 800;
  max_height = 600;
  vga_override = 0;
  // With an extension configured, no memory is allocated here. The null check lets a repeated init
  // reuse the block, and the memset is needed because new leaves the bytes uninitialised.
  if (no_extension()) {
    memsize = 0x40000;
    if (!memory) memory = new u8[memsize];
    memset(memory, 0, memsize);
  }
  // The handlers cover the whole 128 KB range whatever the guest has selected; window_offset then
  // decides for each byte whether it belongs to the current window. The first argument comes back
  // to the handlers as their owner.
  guest_memory.attachRangeHandlers(this, vga_memory_read, vga_memory_write, nullptr, 0xA0000, 0xBFFFF);
  // CMOS equipment byte: primary display EGA/VGA or later.
  kv_cmos_iface_c* cmos = device_registry.active_cmos;
  // Clears bits 4 and 5 and keeps the others, for example 0x35 becomes 0x05. The stub device
  // stands in when there is no active CMOS and is left untouched.
  if (cmos != &device_registry.stub_cmos) cmos->set_reg(0x14, cmos->get_reg(0x14) & 0xCF);
}

// Splits the comma-separated display options into an argument vector in the style of main, with
// "kelvo" as entry 0, and passes it to the front end with the largest screen size and the tile
// size. Without a front end the options are still parsed and checked.
void kv_vga_base_c::start_display() {
  std::vector<std::string> tokens;
  tokens.push_back("kelvo");
  const std::string options = kv_param_string(KV_PARAM_DISPLAY_DISPLAYLIB_OPTIONS, "");
  size_t pos = 0;
  // The test is <= because a trailing comma leaves pos equal to the size, where substr still
  // validly yields an empty last item. After the last item pos becomes size + 1, which ends the
  // loop.
  while (!options.empty() && pos <= options.size()) {
    size_t comma = options.find(',', pos);
    std::string raw = options.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? options.size() + 1 : comma + 1;
    std::string token;
    // White space is dropped everywhere, also inside an item, so " a b " becomes "ab".
    for (char c : raw)
      if (!isspace(u8(c))) token += c;
    // "none" ends the parsing: items before it are kept, items after it are ignored.
    if (token == "none") break;
    if (token.size() > kMaxOptionToken) {
      log.log_error("display library option longer than %u characters ignored", unsigned(kMaxOptionToken));
      continue;
    }
    if (int(tokens.size()) >= kMaxDisplayArgs) {
      log.log_panic("too many parameters, max is 16\n");
      continue;
    }
    tokens.push_back(token);
  }
  // The pointers refer into the strings of tokens, so they are collected only once that vector has
  // stopped growing; a later push_back could move the strings. The closing null pointer is not
  // part of the count passed on, and the strings live only until this function returns.
  std::vector<char*> argv;
  for (std::string& t : tokens) argv.push_back(&t[0]);
  argv.push_back(nullptr);
  if (kv_gui)
    kv_gui->setup_display(int(tokens.size()), argv.data(), max_width, max_height, VGA_TILE_WIDTH,
                          VGA_TILE_HEIGHT);
}

// The order matters: power-on values come first so that init_extension can override them, and the
// display start and the tile grid follow because both use the final max_width and max_height.
void kv_vga_base_c::init() {
  // Both flags are cleared before init_extension runs, so that the checks further down see only
  // what this run has set.
  extension_init = 0;
  pci_enabled = 0;
  set_power_on_state();
  init_extension();
  start_display();
  // Rounds up so that a partly covered tile at the edge gets an entry: 800 x 600 gives 50 x 25
  // tiles, while a width of 1366 gives 86 columns although 85 cover only 1360 pixels.
  tiles_across = u16((max_width + VGA_TILE_WIDTH - 1) / VGA_TILE_WIDTH);
  tiles_down = u16((max_height + VGA_TILE_HEIGHT - 1) / VGA_TILE_HEIGHT);
  delete[] tile_dirty;
  // The trailing parentheses zero the array, so no tile starts out dirty. Cells are stored row by
  // row, tiles_across to a row, as mark_tile indexes them.
  tile_dirty = new u32[u32(tiles_across) * tiles_down]();
  if (!extension_init && !no_extension())
    log.log_panic("unknown display extension: %s", kv_param_string(KV_PARAM_DISPLAY_VGA_EXTENSION, ""));
  // Unless init_extension has marked the adapter as a PCI device, the BIOS image is loaded at the
  // fixed address 0xC0000.
  if (!pci_enabled)
    guest_memory.loadRomImage(kv_param_string(KV_PARAM_MEMORY_STANDARD_VGAROM_PATH, ""), 0xC0000,
                              KV_ROM_VGA_BIOS);
}

// Builds a tree of named entries that point straight at the live fields, so restoring a state
// overwrites the registers without passing through the port writers. Values derived from them,
// such as the line and frame timings, are not listed and are worked out again in
// on_state_restored.
void kv_vga_base_c::register_core_state(kv_list_c* parent) {
  kv_list_c* core = new kv_list_c(parent, "vgacore", "VGA Core State");
  auto flag = [](kv_list_c* l, const char* n, u32* v) { new kv_shadow_flag_c(l, n, v); };
  auto hex8 = [](kv_list_c* l, const char* n, u8* v) { new kv_shadow_num_c(l, n, v, 16); };

  kv_list_c* misc = new kv_list_c(core, "misc_output");
  KV_STATE_FLAG(misc, s.misc_output.color_emulation);
  KV_STATE_FLAG(misc, s.misc_output.enable_ram);
  KV_STATE_NUM(misc, s.misc_output.clock_select);
  KV_STATE_FLAG(misc, s.misc_output.select_high_bank);
  KV_STATE_FLAG(misc, s.misc_output.horiz_sync_pol);
  KV_STATE_FLAG(misc, s.misc_output.vert_sync_pol);

  kv_list_c* crtc = new kv_list_c(core, "CRTC");
  KV_STATE_NUM(crtc, s.CRTC.address, 16);
  kv_list_c* crtc_reg = new kv_list_c(crtc, "reg");
  char name[8];
  // Runs through 0x18 inclusive, which matches the 0x19 elements of the register array.
  for (int i = 0; i <= 0x18; i++) {
    snprintf(name, sizeof(name), "0x%02x", i);
    hex8(crtc_reg, name, &s.CRTC.reg[i]);
  }
  KV_STATE_FLAG(crtc, s.CRTC.write_protect);

  kv_list_c* attr = new kv_list_c(core, "attribute_ctrl");
  KV_STATE_FLAG(attr, s.attribute_ctrl.flip_flop);
  KV_STATE_NUM(attr, s.attribute_ctrl.address, 16);
  KV_STATE_FLAG(attr, s.attribute_ctrl.video_enabled);
  kv_list_c* pal = new kv_list_c(attr, "palette_reg");
  for (int i = 0; i < 16; i++) {
    snprintf(name, sizeof(name), "0x%02x", i);
    hex8(pal, name, &s.attribute_ctrl.palette_reg[i]);
  }
  KV_STATE_NUM(attr, s.attribute_ctrl.overscan_color, 16);
  KV_STATE_NUM(attr, s.attribute_ctrl.color_plane_enable, 16);
  KV_STATE_NUM(attr, s.attribute_ctrl.horiz_pel_panning, 16);
  KV_STATE_NUM(attr, s.attribute_ctrl.color_select, 16);
  kv_list_c* mode = new kv_list_c(attr, "mode_ctrl");
  auto& m = s.attribute_ctrl.mode_ctrl;
  KV_STATE_FLAG(mode, m.graphics_alpha);
  KV_STATE_FLAG(mode, m.display_type);
  KV_STATE_FLAG(mode, m.enable_line_graphics);
  KV_STATE_FLAG(mode, m.blink_intensity);
  KV_STATE_FLAG(mode, m.pixel_panning_compat);
  KV_STATE_FLAG(mode, m.pixel_clock_select);
  KV_STATE_FLAG(mode, m.internal_palette_size);

  kv_list_c* pel = new kv_list_c(core, "pel");
  KV_STATE_NUM(pel, s.pel.write_data_register, 16);
  KV_STATE_NUM(pel, s.pel.write_data_cycle);
  KV_STATE_NUM(pel, s.pel.read_data_register, 16);
  KV_STATE_NUM(pel, s.pel.read_data_cycle);
  KV_STATE_NUM(pel, s.pel.dac_state);
  KV_STATE_NUM(pel, s.pel.mask, 16);
  // Saved as one block of 768 bytes starting at the first red component. This depends on the
  // entries having no padding, which the static_assert in the header checks.
  new kv_data_param_c(core, "pel_data", &s.pel.data[0].red, sizeof(s.pel.data));

  kv_list_c* gfx = new kv_list_c(core, "graphics_ctrl");
  auto& g = s.graphics_ctrl;
  KV_STATE_NUM(gfx, g.index);
  KV_STATE_NUM(gfx, g.set_reset);
  KV_STATE_NUM(gfx, g.enable_set_reset);
  KV_STATE_NUM(gfx, g.color_compare);
  KV_STATE_NUM(gfx, g.data_rotate);
  KV_STATE_NUM(gfx, g.raster_op);
  KV_STATE_NUM(gfx, g.read_map_select);
  KV_STATE_NUM(gfx, g.write_mode);
  KV_STATE_NUM(gfx, g.read_mode);
  KV_STATE_FLAG(gfx, g.odd_even);
  KV_STATE_FLAG(gfx, g.chain_odd_even);
  KV_STATE_NUM(gfx, g.shift_reg);
  KV_STATE_FLAG(gfx, g.graphics_alpha);
  KV_STATE_NUM(gfx, g.memory_mapping);
  KV_STATE_NUM(gfx, g.color_dont_care, 16);
  KV_STATE_NUM(gfx, g.bitmask, 16);
  KV_STATE_NUM(gfx, g.latch0, 16);
  KV_STATE_NUM(gfx, g.latch1, 16);
  KV_STATE_NUM(gfx, g.latch2, 16);
  KV_STATE_NUM(gfx, g.latch3, 16);

  kv_list_c* seq = new kv_list_c(core, "sequencer");
  KV_STATE_NUM(seq, s.sequencer.index);
  KV_STATE_NUM(seq, s.sequencer.map_mask);
  KV_STATE_FLAG(seq, s.sequencer.reset1);
  KV_STATE_FLAG(seq, s.sequencer.reset2);
  KV_STATE_NUM(seq, s.sequencer.reg1, 16);
  KV_STATE_NUM(seq, s.sequencer.char_map_select);
  KV_STATE_FLAG(seq, s.sequencer.extended_mem);
  KV_STATE_FLAG(seq, s.sequencer.odd_even);
  KV_STATE_FLAG(seq, s.sequencer.chain_four);

  flag(core, "enabled", &vga_enabled);
  KV_STATE_NUM(core, line_offset);
  KV_STATE_NUM(core, line_compare);
  KV_STATE_NUM(core, vertical_display_end);
  KV_STATE_NUM(core, charmap_address, 10);
  KV_STATE_FLAG(core, x_dotclockdiv2);
  KV_STATE_FLAG(core, y_doublescan);
  KV_STATE_NUM(core, plane_shift);
  KV_STATE_NUM(core, plane_offset);
  KV_STATE_NUM(core, dac_shift);
  KV_STATE_NUM(core, last_xres, 10);
  KV_STATE_NUM(core, last_yres, 10);
  KV_STATE_NUM(core, last_bpp);
  KV_STATE_NUM(core, last_msl);
  KV_STATE_NUM(core, vga_override);
  // The pointer and the size are taken at this moment, so video memory must already be allocated
  // and must not be replaced afterwards.
  new kv_data_param_c(core, "memory", memory, int(memsize));
}

// Brings everything outside the register file back in line with it: first the ranges, then the
// front end's palette and font, then the timings, and last the picture. The palette loop needs
// dac_shift to be corrected before it runs.
void kv_vga_base_c::on_state_restored() {
  // A restored state may hold values no guest could program; keep the derived ones in
  // their ranges before anything reads memory through them.
  s.CRTC.address &= 0x7F;
  s.attribute_ctrl.address &= 0x1F;
  s.graphics_ctrl.memory_mapping &= 3;
  s.graphics_ctrl.shift_reg &= 3;
  s.graphics_ctrl.write_mode &= 3;
  s.graphics_ctrl.read_map_select &= 3;
  // rotate_right shifts by 8 - n, so the count has to stay below 8.
  s.graphics_ctrl.data_rotate &= 7;
  s.graphics_ctrl.raster_op &= 3;
  // planar_write compares this with k & 0xE000, so a value off an 8 KB boundary would never match
  // and font writes would go unnoticed.
  charmap_address &= 0xE000;
  // The plane offsets are computed with 32-bit shifts such as 3u << plane_shift. At 22 the last
  // plane starts at 12 MB, while a shift of 32 or more would be undefined.
  if (plane_shift > 22) plane_shift = 22;
  // Only 0 and 2 are kept as shifts; a restored 5, for example, becomes 2.
  if (dac_shift != 0) dac_shift = 2;
  x_dotclockdiv2 &= 1;
  y_doublescan &= 1;
  if (kv_gui) {
    for (unsigned i = 0; i < 256; i++)
      kv_gui->store_palette_entry(u8(i), u8(s.pel.data[i].red << dac_shift),
                                  u8(s.pel.data[i].green << dac_shift), u8(s.pel.data[i].blue << dac_shift));
  }
  // Restoring fills video memory without going through planar_write, the place where single font
  // bytes are passed to the front end, so the font has to be loaded again as a whole.
  font_reload();
  compute_display_timing();
  // Another device owns the screen in this state, so the update timer is stopped and nothing is
  // drawn.
  if (vga_override) {
    if (timer_id != KV_VGA_NO_TIMER) kv_virtual_timers.vtimer_disarm(int(timer_id));
    return;
  }
  // The redraw covers the largest size instead of the restored one, so that no part of a bigger
  // mode shown before the restore is left out.
  last_xres = max_width;
  last_yres = max_height;
  redraw_area(0, 0, max_width, max_height);
  // Does the same two steps as a timer tick, so that the restored picture does not have to wait
  // for the next one.
  vga_update();
  present_screen_if_any();
}

// In a graphics mode both counts are 0 and *text is not written, so a caller must look at the
// counts before using the pointer. Otherwise it points to text_packed, which belongs to this
// object and is overwritten by the next call.
void kv_vga_base_c::get_text_snapshot(u8** text, unsigned* rows, unsigned* columns) {
  if (s.graphics_ctrl.graphics_alpha) {
    *rows = 0;
    *columns = 0;
    return;
  }
  // Visible lines divided by the character height: 400 lines with a maximum scan line of 15 give
  // 400 / 16 = 25 rows. The column register holds the count less one, so 79 means 80.
  unsigned r = (vertical_display_end + 1) / ((s.CRTC.reg[0x09] & 0x1F) + 1u);
  unsigned c = s.CRTC.reg[0x01] + 1u;
  // Only what the last text update copied is handed out, row by row at its stride.
  const u32 stride = text_snapshot_stride;
  // A stride of 0 means there is no copied text to hand out; testing it first also avoids the
  // division by zero below.
  if (!stride) {
    r = 0;
  } else {
    // The registers may have changed since the last text update, so they cannot exceed what was
    // copied. With 4000 bytes at stride 160, the limits are 25 rows and 80 columns of two bytes
    // each.
    if (r > text_snapshot_bytes / stride) r = text_snapshot_bytes / stride;
    if (c > stride / 2) c = stride / 2;
  }
  // Drops any bytes between the end of a row and the next stride. After the limits above, r * c *
  // 2 is at most text_snapshot_bytes.
  for (unsigned row = 0; row < r; row++)
    memcpy(text_packed + row * c * 2, text_snapshot + row * stride, c * 2);
  *text = text_packed;
  *rows = r;
  *columns = r ? c : 0;
}

// Hands the screen to another device or takes it back. While the override is on, the core's update
// timer is disarmed; switching it off arms the timer again, announces the current mode to the
// front end and redraws everything.
void kv_vga_base_c::set_override(bool enabled, void* device) {
  vga_override = enabled;
  // The cast from void* does not adjust the address, so the caller must pass a pointer that was a
  // kv_override_device_c* before it became void*.
  override_device = static_cast<kv_override_device_c*>(device);
  if (enabled) {
    if (timer_id != KV_VGA_NO_TIMER) kv_virtual_timers.vtimer_disarm(int(timer_id));
    return;
  }
  if (timer_id != KV_VGA_NO_TIMER) kv_virtual_timers.vtimer_arm(int(timer_id), update_interval, true);
  // A graphics mode is announced with font height 0; the next text update announces a
  // text mode again by itself because `last_msl` no longer matches.
  if (kv_gui) {
    if (s.graphics_ctrl.graphics_alpha) {
      kv_gui->dimension_update(last_xres, last_yres, 0, 0, last_bpp);
    } else {
      // last_msl is the last line of a character cell, so 15 gives a font height of 16. Bit 0 of
      // reg1 chooses cells 8 dots wide, otherwise they are 9 wide.
      kv_gui->dimension_update(last_xres, last_yres, last_msl + 1u, (s.sequencer.reg1 & 1) ? 8 : 9, last_bpp);
    }
  }
  redraw_area(0, 0, last_xres, last_yres);
}

#if KV_DEBUGGER
void kv_vga_base_c::core_debug_dump() {
  const auto& mo = s.misc_output;
  kv_dbg_print_text("Standard VGA adapter\n\n");
  kv_dbg_print_text("s.misc_output.color_emulation = %u\n", mo.color_emulation);
  kv_dbg_print_text("s.misc_output.enable_ram = %u\n", mo.enable_ram);
  kv_dbg_print_text("s.misc_output.clock_select = %u ", mo.clock_select);
  kv_dbg_print_text(mo.clock_select == 0 ? "(25Mhz 640 horiz pixel clock)\n"
                                         : "(28Mhz 720 horiz pixel clock)\n");
  kv_dbg_print_text("s.misc_output.select_high_bank = %u\n", mo.select_high_bank);
  kv_dbg_print_text("s.misc_output.horiz_sync_pol = %u\n", mo.horiz_sync_pol);
  kv_dbg_print_text("s.misc_output.vert_sync_pol = %u ", mo.vert_sync_pol);
  static const char* const kLines[4] = {"(reserved)\n", "(400 lines)\n", "(350 lines)\n", "(480 lines)\n"};
  // The two polarity bits form the index, vertical one first: vertical 1 and horizontal 0 give 2,
  // "(350 lines)". The mask keeps the index inside the table even if a field holds more than 0 or
  // 1.
  kv_dbg_print_text("%s", kLines[(mo.vert_sync_pol * 2 + mo.horiz_sync_pol) & 3]);
  kv_dbg_print_text("s.graphics_ctrl.odd_even = %u\n", s.graphics_ctrl.odd_even);
  kv_dbg_print_text("s.graphics_ctrl.chain_odd_even = %u\n", s.graphics_ctrl.chain_odd_even);
  kv_dbg_print_text("s.graphics_ctrl.shift_reg = %u\n", s.graphics_ctrl.shift_reg);
  kv_dbg_print_text("s.graphics_ctrl.graphics_alpha = %u\n", s.graphics_ctrl.graphics_alpha);
  kv_dbg_print_text("s.graphics_ctrl.memory_mapping = %u ", s.graphics_ctrl.memory_mapping);
  static const char* const kMaps[4] = {"(A0000-BFFFF)\n", "(A0000-AFFFF)\n", "(B0000-B7FFF)\n",
                                       "(B8000-BFFFF)\n"};
  // The order of the table has to follow the cases of window_offset, with entry 0 as the full 128
  // KB window.
  kv_dbg_print_text("%s", kMaps[s.graphics_ctrl.memory_mapping & 3]);
  kv_dbg_print_text("s.sequencer.extended_mem = %u\n", s.sequencer.extended_mem);
  kv_dbg_print_text("s.sequencer.odd_even = %u (inverted)\n", s.sequencer.odd_even);
  kv_dbg_print_text("s.sequencer.chain_four = %u\n", s.sequencer.chain_four);
  kv_dbg_print_text("s.attribute_ctrl.video_enabled = %u\n", s.attribute_ctrl.video_enabled);
  const auto& m = s.attribute_ctrl.mode_ctrl;
  kv_dbg_print_text("s.attribute_ctrl.mode_ctrl.graphics_alpha = %u\n", m.graphics_alpha);
  kv_dbg_print_text("s.attribute_ctrl.mode_ctrl.display_type = %u\n", m.display_type);
  kv_dbg_print_text("s.attribute_ctrl.mode_ctrl.internal_palette_size = %u\n", m.internal_palette_size);
  kv_dbg_print_text("s.attribute_ctrl.mode_ctrl.pixel_clock_select = %u\n", m.pixel_clock_select);
}
#endif
