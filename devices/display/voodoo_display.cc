// The card's video output: the mode change that takes the screen over from the VGA (or
// gives it back), the refresh period and retrace derived from the video timing
// registers, and the periodic copy of the front buffer into the display front end.
#include <cstring>

#include "devices/bus/device_registry.h"
#include "devices/display/voodoo.h"
#include "framework/pc_system.h"
#include "framework/virtual_timer.h"
#include "gui/host_gui.h"

namespace {

// The fastest refresh the card keeps to: timing values that describe a faster one (a
// tiny horizontal total) would have the update run on every timer tick.
constexpr u64 kMinimumPeriodUsec = 1000;
// The frame the retrace bit follows while the timing registers describe none.
constexpr u64 kDefaultPeriodUsec = 16667, kDefaultRetraceUsec = 15900;

}  // namespace

bool kv_voodoo_card_c::derive_timing(u64* period_usec, u64* retrace_usec, u32* vfreq_out) const {
  const u32* r = voodoo_state->reg[0];
  const u32 hsync = r[VREG_hSync], vsync = r[VREG_vSync];
  if (!hsync || !vsync) return false;
  const u32 htotal = (hsync & 0xFF) + ((hsync >> 16) & 0x3FF) + 2;
  const u32 vtotal = (vsync & 0xFFF) + ((vsync >> 16) & 0xFFF);
  if (!vtotal) return false;
  double hfreq = 50000000.0 / double(htotal);
  if (((r[VREG_fbiInit1] >> 20) & 3) == 1) hfreq /= 2;
  u32 vfreq = u32(hfreq / double(vtotal));
  if (vfreq == 0) vfreq = 1;
  u64 period = 1000000u / vfreq;
  if (period < kMinimumPeriodUsec) period = kMinimumPeriodUsec;
  *period_usec = period;
  *retrace_usec = u64(u32(1000000.0 / hfreq)) * ((vsync >> 16) & 0xFFF);
  *vfreq_out = vfreq;
  return true;
}

bool kv_voodoo_card_c::in_vertical_retrace() const {
  const u64 now = kv_pc_services.time_in_usec();
  u64 since = now - frame_start_usec;
  if (override_on) return since > retrace_start_usec;
  // Without the card on the screen no update starts the frames: the beam still runs at
  // the programmed timing, so the bit rises and falls as it would.
  u64 period, retrace;
  u32 vfreq;
  if (!derive_timing(&period, &retrace, &vfreq)) {
    period = kDefaultPeriodUsec;
    retrace = kDefaultRetraceUsec;
  }
  return since % period > retrace;
}

void kv_voodoo_card_c::request_mode_change() {
  if (mode_change_pending) return;
  mode_change_pending = 1;
  if (mode_change_timer != 10000) kv_virtual_timers.vtimer_arm(mode_change_timer, 1000, false);
}

void kv_voodoo_card_c::mode_change_entry(void* owner) {
  static_cast<kv_voodoo_card_c*>(owner)->mode_change();
}

void kv_voodoo_card_c::update_entry(void* owner) {
  kv_voodoo_card_c* card = static_cast<kv_voodoo_card_c*>(owner);
  card->update_display();
  if (kv_gui) kv_gui->present_screen();
}

void kv_voodoo_card_c::give_screen_back() {
  if (update_timer != 10000) kv_virtual_timers.vtimer_disarm(update_timer);
  device_registry.active_vga->set_override(false, nullptr);
  override_on = 0;
}

void kv_voodoo_card_c::mode_change() {
  mode_change_pending = 0;
  if (!voodoo_state) return;
  if (!clock_enabled || !output_on) {
    if (override_on) give_screen_back();
    return;
  }
  u64 period, retrace;
  u32 vfreq;
  if (!derive_timing(&period, &retrace, &vfreq)) {
    // No sync values yet: the card waits for its timing. A vertical total of 0 is no
    // frame at all, so the screen stays with whoever has it.
    const u32 vsync = voodoo_state->reg[0][VREG_vSync];
    if (voodoo_state->reg[0][VREG_hSync] && vsync && guest_errors.allow())
      log.log_error("video timing with a vertical total of 0 refused");
    return;
  }
  const fbi_state_t& f = voodoo_state->fbi;
  u32 width = f.width + 1, height = f.height;
  if (kv_gui) {
    u16 max_x = 0, max_y = 0, max_bpp = 0;
    kv_gui->host_screen_limits(&max_x, &max_y, &max_bpp);
    if ((max_x && width > max_x) || (max_y && height > max_y)) {
      if (!size_clamp_logged) {
        size_clamp_logged = true;
        log.log_error("output %ux%u is larger than the display's %ux%u: shown clipped", width, height,
                      unsigned(max_x), unsigned(max_y));
      }
      if (max_x && width > max_x) width = max_x;
      if (max_y && height > max_y) height = max_y;
    }
  }
  // Already on the screen with the same picture: nothing to change.
  if (override_on && period == update_period_usec && retrace == retrace_start_usec && width == out_width &&
      height == out_height)
    return;
  update_period_usec = period;
  retrace_start_usec = retrace;
  device_registry.active_vga->set_override(true, this);
  override_on = 1;
  out_width = width;
  out_height = height;
  KV_DLOG_INFO("Voodoo output %dx%d@%uHz", int(f.width), int(f.height), vfreq);
  if (kv_gui) kv_gui->dimension_update(out_width, out_height, 0, 0, 16);
  voodoo_state->fbi.video_changed = 1;
  update_display();
  if (kv_gui) kv_gui->present_screen();
  if (update_timer != 10000) kv_virtual_timers.vtimer_arm(update_timer, u32(update_period_usec), true);
}

bool kv_voodoo_card_c::redraw_needed() {
  fbi_state_t& f = voodoo_state->fbi;
  const bool changed = f.video_changed != 0;
  f.video_changed = 0;
  if ((voodoo_state->reg[0][VREG_fbiInit1] & (1u << 12)) || !f.clut_dirty) return changed;
  if (!(f.clut[32] & 0xFFFFFF) && (f.clut[31] & 0xFFFFFF)) f.clut[32] = 0x20FFFFFF;
  f.clut_dirty = 0;
  return true;
}

namespace {

// A field of a 16-bit source pixel moved so that its top bit lands just below `top`.
u32 move_field(u32 field, int field_top, int top, u32 mask) {
  const int shift = top - field_top;
  return (shift >= 0 ? field << shift : field >> -shift) & mask;
}

}  // namespace

void kv_voodoo_card_c::update_display() {
  frame_start_usec = kv_pc_services.time_in_usec();
  voodoo_state_t* v = voodoo_state;
  fbi_state_t& f = v->fbi;
  if (f.vblank_swap_pending) do_buffer_swap(v);
  if (!redraw_needed() || !kv_gui) return;
  framebuffer_format_t fb = {};
  if (!kv_gui->query_framebuffer(&fb)) {
    if (guest_errors.allow()) log.log_error("cannot get svga tile info");
    return;
  }
  // Source pixels past the end of the frame buffer RAM show as black.
  const u32 src_offs = f.rgboffs[f.frontbuf];
  const u64 src_pitch = 2 * u64(f.rowpixels);
  if (fb.snapshot_active) {
    u8* dst = kv_gui->snapshot_framebuffer;
    if (!dst || !out_height) return;
    const u64 dst_size = kv_gui->snapshot_size;
    for (u32 y = 0; y < out_height; y++) {
      const u64 to = u64(y) * fb.line_bytes;
      if (to >= dst_size) break;
      u64 n = fb.line_bytes;
      if (to + n > dst_size) n = dst_size - to;
      const u64 from = src_offs + u64(y) * src_pitch;
      u64 have = from < KV_VOODOO_RAM_SIZE ? KV_VOODOO_RAM_SIZE - from : 0;
      if (have > n) have = n;
      if (have) memcpy(dst + to, f.ram + from, size_t(have));
      if (have < n) memset(dst + to + have, 0, size_t(n - have));
    }
    return;
  }
  if (fb.palette_indexed || fb.bits_per_pixel == 0 || fb.bits_per_pixel > 32) {
    if (guest_errors.allow())
      log.log_error("current guest pixel format is unsupported on indexed colour host displays");
    return;
  }
  const unsigned host_bytes = (fb.bits_per_pixel + 7) / 8;
  for (u32 y = 0; y < out_height; y += VGA_TILE_HEIGHT) {
    for (u32 x = 0; x < out_width; x += VGA_TILE_WIDTH) {
      unsigned w = 0, h = 0;
      u8* dst = kv_gui->locate_tile(x, y, &w, &h);
      if (dst) {
        for (unsigned j = 0; j < h; j++) {
          u8* out = dst + u64(j) * fb.line_bytes;
          const u64 row = src_offs + u64(y + j) * src_pitch + 2 * u64(x);
          for (unsigned i = 0; i < w; i++, out += host_bytes) {
            const u64 at = row + 2 * u64(i);
            const u32 p = at + 1 < KV_VOODOO_RAM_SIZE ? u32(f.ram[at] | f.ram[at + 1] << 8) : 0;
            const u32 value = move_field(p & 0xF800, 16, fb.red_top, fb.red_mask) |
                              move_field(p & 0x07E0, 11, fb.green_top, fb.green_mask) |
                              move_field(p & 0x001F, 5, fb.blue_top, fb.blue_mask);
            for (unsigned b = 0; b < host_bytes; b++)
              out[b] = u8(fb.little_endian ? value >> (8 * b) : value >> (8 * (host_bytes - 1 - b)));
          }
        }
      }
      kv_gui->region_drawn_in_place(x, y, w, h);
    }
  }
}

void kv_voodoo_card_c::redraw_area(unsigned, unsigned, unsigned, unsigned) {
  if (voodoo_state) voodoo_state->fbi.video_changed = 1;
}

void kv_voodoo_card_c::refresh_display(bool redraw) {
  if (!voodoo_state) return;
  if (redraw) redraw_area(0, 0, voodoo_state->fbi.width, voodoo_state->fbi.height);
  update_display();
  if (kv_gui) kv_gui->present_screen();
}
