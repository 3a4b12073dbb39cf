// The display base class: the framebuffer shared with front ends that keep none of
// their own, fonts, palette, tiles and the status items.
#include "gui/host_gui.h"

#include <cstring>
#include <new>

#include "framework/param.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"

namespace {
// Indexed by toggle_method, so the order must match the cases in toggle_keys_changed. A longer
// text must still fit toggle_hint, which holds 19 characters and a terminator.
const char* const kToggleHints[4] = {"CTRL + 3rd button", "CTRL + F10", "CTRL + ALT", "F12"};

// Adding 1 lets 15 bits count as two bytes like 16; 8 gives 1, 24 gives 3 and 32 gives 4. Depths
// below 7 give 0.
unsigned bytes_per_pixel(unsigned bpp) { return (bpp + 1) / 8; }
}  // namespace

kv_host_gui_c::kv_host_gui_c() { log_.set_log_name_and_tag("gui", "GUI"); }

kv_host_gui_c::~kv_host_gui_c() {
  // Both buffers must come from new[]; either may still be null, which delete[] accepts.
  delete[] framebuffer;
  delete[] snapshot_framebuffer;
}

kv_host_gui_c* kv_gui = nullptr;

void kv_host_gui_c::setup_display(int argc, char* argv[], unsigned max_x, unsigned max_y, unsigned tile_w,
                                  unsigned tile_h) {
  // Cleared before open_display, so a front end that keeps its own framebuffer can set it there
  // and spare the allocation below.
  frontend_keeps_framebuffer = 0;
  max_width = max_x;
  max_height = max_y;
  tile_width = tile_w ? tile_w : 16;
  tile_height = tile_h ? tile_h : 24;
  fb_width = 640;
  fb_height = 480;
  fb_bpp = 8;
  fb_pitch = 640;
  ask_caps = KV_ASK_RUNTIME | KV_ASK_SAVE_STATE;

  toggle_method = u8(kv_param_enum("keyboard_mouse.mouse.toggle", 0));
  // An out-of-range setting falls back to method 0, which also keeps the kToggleHints index within
  // its four entries.
  if (toggle_method > 3) toggle_method = 0;
  toggle_keys = 0;
  // The last byte is left alone and stays zero from the member's initialiser, so the hint is
  // terminated.
  strncpy(toggle_hint, kToggleHints[toggle_method], sizeof(toggle_hint) - 1);

  open_display(argc, argv, KV_HEADERBAR_HEIGHT);
  make_headerbar();

  font_changed = 0;
  if (!frontend_keeps_framebuffer && !framebuffer) {
    // Reserves 4 bytes per pixel, the deepest mode, so later mode changes need no new buffer: 1024
    // x 768 takes 3145728 bytes. The 64-bit arithmetic keeps large limits from wrapping before the
    // size check.
    u64 size = u64(max_x) * 4 * max_y;
    framebuffer = size && size <= 0x10000000u ? new (std::nothrow) u8[size]() : nullptr;
    framebuffer_size = framebuffer ? u32(size) : 0;
  }
  draw_headerbar();
  // Registers the timer once, even if setup runs again. After a failed registration the marker
  // value remains, so a later setup tries again.
  if (status_timer_id == KV_NO_STATUS_TIMER) {
    int id = kv_pc_services.timer_register_usec(this, status_led_tick, 100000, true, true, "status bar LEDs");
    if (id > 0) status_timer_id = u32(id);
  }
}

void kv_host_gui_c::dimension_update(unsigned x, unsigned y, unsigned font_height, unsigned font_width,
                                     unsigned bpp) {
  guest_text_mode = font_height != 0;
  guest_xres = x;
  guest_yres = y;
  guest_bpp = bpp;
  // The shared framebuffer shows the guest's mode, within what it was allocated for.
  if (!frontend_keeps_framebuffer) {
    // The guest size is recorded in full, but the framebuffer is cut to the limits from
    // setup_display. A 1280 x 1024 guest under a 1024 x 768 limit gets a 1024 x 768 framebuffer.
    fb_width = u16(x < max_width ? x : max_width);
    fb_height = u16(y < max_height ? y : max_height);
    const bool direct = bpp == 15 || bpp == 16 || bpp == 24 || bpp == 32;
    // Text modes and depths other than the four direct ones are held as 8-bit palette indices.
    fb_bpp = u8(font_height || !direct ? 8 : bpp);
  }
}

framebuffer_format_t* kv_host_gui_c::describe_framebuffer(framebuffer_format_t* info) {
  // dimension_update changes width and depth without touching the pitch, so it is worked out again
  // here: 800 pixels at 16 bits give 1600 bytes.
  fb_pitch = u16(bytes_per_pixel(fb_bpp) * fb_width);
  info->bits_per_pixel = fb_bpp;
  info->line_bytes = fb_pitch;
  switch (fb_bpp) {
    case 15:
      info->red_top = 15, info->green_top = 10, info->blue_top = 5;
      info->red_mask = 0x7C00, info->green_mask = 0x03E0, info->blue_mask = 0x001F;
      break;
    case 16:
      info->red_top = 16, info->green_top = 11, info->blue_top = 5;
      info->red_mask = 0xF800, info->green_mask = 0x07E0, info->blue_mask = 0x001F;
      break;
    case 24:
    case 32:
      info->red_top = 24, info->green_top = 16, info->blue_top = 8;
      info->red_mask = 255u << 16, info->green_mask = 255u << 8, info->blue_mask = 255;
      break;
    default: break;
  }
  info->little_endian = 1;
  info->palette_indexed = fb_bpp == 8;
  return info;
}

// Returns where a tile starts and how much of it is visible. On a 400-line screen a 24-line tile
// at y = 384 gets a height of 16. Callers must heed a zero width or height, since the pointer may
// then be null or just the buffer's start.
u8* kv_host_gui_c::locate_tile(unsigned x, unsigned y, unsigned* w, unsigned* h) {
  *w = x < fb_width ? (x + tile_width > fb_width ? fb_width - x : tile_width) : 0;
  *h = y < fb_height ? (y + tile_height > fb_height ? fb_height - y : tile_height) : 0;
  const unsigned bpp = bytes_per_pixel(fb_bpp);
  fb_pitch = u16(bpp * fb_width);
  // A framebuffer smaller than the geometry claims (or none) is never written.
  if (!framebuffer || u64(fb_pitch) * fb_height > framebuffer_size) {
    *w = *h = 0;
    return framebuffer;
  }
  if (!*w || !*h) return framebuffer;
  return framebuffer + y * fb_pitch + x * bpp;
}

// Sends a region already drawn in the framebuffer to the front end as whole tiles. It uses
// fb_pitch as describe_framebuffer or locate_tile last left it.
void kv_host_gui_c::region_drawn_in_place(unsigned x, unsigned y, unsigned w, unsigned h) {
  const unsigned bpp = bytes_per_pixel(fb_bpp);
  if (!framebuffer || !w || !h || u64(fb_pitch) * fb_height > framebuffer_size) return;
  u8* tile = new (std::nothrow) u8[tile_width * tile_height * 4];
  if (!tile) return;
  // The size must grow before the origin moves, as it needs the old x. With 16-pixel tiles, x = 20
  // and w = 10 become x = 16 and w = 14, so the right edge stays at 30.
  w += x % tile_width;
  x -= x % tile_width;
  h += y % tile_height;
  y -= y % tile_height;
  for (unsigned ty = y; ty < y + h && ty < fb_height; ty += tile_height) {
    for (unsigned tx = x; tx < x + w && tx < fb_width; tx += tile_width) {
      unsigned cols = tx + tile_width > fb_width ? fb_width - tx : tile_width;
      unsigned lines = 0;
      for (unsigned r = ty; r < ty + tile_height && r < y + h && r < fb_height; r++, lines++)
        memcpy(tile + lines * tile_width * bpp, framebuffer + r * fb_pitch + tx * bpp, cols * bpp);
      blit_tile(tile, tx, ty);
    }
  }
  delete[] tile;
}

// During a capture tiles go into the snapshot buffer in the guest's own size and depth, and the
// front end's screen is not drawn.
void kv_host_gui_c::put_tile(const u8* tile, unsigned x, unsigned y) {
  if (!capture_active) {
    blit_tile(tile, x, y);
    return;
  }
  // Every bound is checked before the first line is copied: a tile outside the
  // captured screen (or a capture without its buffer) is dropped.
  if (!snapshot_framebuffer || x >= guest_xres || y >= guest_yres) return;
  const unsigned bpp = bytes_per_pixel(guest_bpp);
  const u64 line_bytes = u64(bpp) * guest_xres;
  u64 piece = u64(bpp) * tile_width;
  // Cuts a tile that crosses the right edge, which would otherwise spill into the start of the
  // next line.
  if (x + tile_width > guest_xres) piece = u64(bpp) * (guest_xres - x);
  for (unsigned n = 0; n < tile_height && y + n < guest_yres; n++) {
    u64 at = (y + n) * line_bytes + u64(x) * bpp;
    if (at + piece > snapshot_size) break;
    memcpy(snapshot_framebuffer + at, tile + n * bpp * tile_width, piece);
  }
}

framebuffer_format_t* kv_host_gui_c::query_framebuffer(framebuffer_format_t* info) {
  if (!info) info = new (std::nothrow) framebuffer_format_t();
  if (!info) return nullptr;
  // Set before the branch because the base describe_framebuffer does not fill it in.
  info->snapshot_active = capture_active;
  if (capture_active) {
    // Uses the guest's width rather than fb_width, which may have been cut to the display limits.
    info->line_bytes = u16(bytes_per_pixel(guest_bpp) * guest_xres);
    return info;
  }
  return describe_framebuffer(info);
}

void kv_host_gui_c::load_text_font(const u8* font) {
  // The caller must supply the full 8192 bytes: 256 characters of 32 bytes each.
  memcpy(text_font, font, sizeof(text_font));
  for (u32& c : char_changed) c = 1;
  font_changed = 1;
}

void kv_host_gui_c::set_font_byte(unsigned offset, u8 value) {
  // The mask works because the font size is a power of two; an offset past the end wraps to the
  // start. Offset 2085 belongs to character 65.
  offset &= sizeof(text_font) - 1;
  text_font[offset] = value;
  char_changed[offset / 32] = 1;
  font_changed = 1;
}

bool kv_host_gui_c::store_palette_entry(u8 index, u8 red, u8 green, u8 blue) {
  // Stored as blue, green, red and an unused fourth byte, so snapshots have the colours whatever
  // the front end does with them.
  snapshot_palette[index * 4 + 0] = blue;
  snapshot_palette[index * 4 + 1] = green;
  snapshot_palette[index * 4 + 2] = red;
  return set_palette_entry(index, red, green, blue);
}

void kv_host_gui_c::show_speed(u32 ips) { log_.log_info("ips = %3.3fM", ips / 1000000.0); }

void kv_host_gui_c::gui_beep_on(float frequency) {
  KV_LOG_DEBUG(&log_, "GUI Beep ON (frequency=%.2f)", double(frequency));
}

void kv_host_gui_c::gui_beep_off() { KV_LOG_DEBUG(&log_, "GUI Beep OFF"); }

void kv_host_gui_c::host_screen_limits(u16* x, u16* y, u16* bpp) {
  *x = 1024;
  *y = 768;
  *bpp = 32;
}

// ---- Status items

int kv_host_gui_c::add_status_item(const char* text, int auto_off) {
  if (status_item_count >= KV_MAX_STATUS_ITEMS) return -1;
  status_led_t& item = status_items[status_item_count];
  // Clearing the slot wipes an item left from before reset_status_items, and the eighth text byte
  // stays zero as terminator after copying at most 7.
  memset(&item, 0, sizeof(item));
  strncpy(item.text, text ? text : "", 7);
  item.auto_off = auto_off != 0;
  return int(status_item_count++);
}

void kv_host_gui_c::set_status_item(int id, int active, int write) {
  if (id < 0) {
    for (unsigned i = 0; i < status_item_count; i++) show_status_item(i, false, false);
    return;
  }
  if (unsigned(id) >= status_item_count) return;
  status_led_t& item = status_items[id];
  // The front end is called only when something visible changes, so a busy device does not cause a
  // redraw for each access.
  if (u32(active != 0) != item.active || u32(write != 0) != item.write) {
    show_status_item(unsigned(id), active != 0, write != 0);
    item.active = active != 0;
    item.write = write != 0;
  }
  // Renewed on each active call, even without a visible change, so steady activity keeps the item
  // lit. Five periods of 100000 microseconds turn it dark about half a second after the last one.
  if (active && item.auto_off) item.remaining = 5;
}

void kv_host_gui_c::status_led_tick(void* owner) {
  kv_host_gui_c* gui = static_cast<kv_host_gui_c*>(owner);
  for (unsigned i = 0; i < gui->status_item_count; i++) {
    status_led_t& item = gui->status_items[i];
    // Items without auto-off stay as set, and a count of zero must be skipped or the unsigned
    // decrement below would wrap to 255.
    if (!item.auto_off || !item.remaining) continue;
    if (--item.remaining == 0 && (item.active || item.write)) {
      gui->show_status_item(i, false, false);
      item.active = item.write = 0;
    }
  }
}
