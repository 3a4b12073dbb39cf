// Snapshots and copies of the guest screen: the text rendering shared by "snapshot.txt",
// "copy.txt" and the clipboard, the graphics capture and the BMP file.
//
// The files are written under a temporary name next to the target and renamed over it
// at the end, so a symbolic link planted under the fixed name is replaced, never
// followed, and a reader never sees half a file.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "devices/bus/device_registry.h"
#include "framework/param.h"
#include "framework/siminterface.h"
#include "gui/host_gui.h"
#include "gui/snapshot.h"
#include "host/host_file.h"

namespace {

// Turns the guest screen into a text file, a BMP file or clipboard text. In text mode
// render_text_screen makes one string that both buttons use; in graphics mode the snapshot button
// turns capture on, builds the BMP from snapshot_framebuffer and snapshot_palette, and turns
// capture off again. Both kinds of file go through kv_write_file_replacing. The capture buffer
// belongs to the gui object, so it must be read before capture is switched off.
void put16(u8* p, u32 v) {
  p[0] = u8(v);
  p[1] = u8(v >> 8);
}
void put32(u8* p, u32 v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}

}  // namespace

bool kv_write_file_replacing(const char* path, const void* data, size_t length) {
  // The create call edits this string in place, so afterwards it holds the name that the rename or
  // the removal needs.
  std::string pattern = std::string(path) + ".XXXXXX";
  int fd = host_file_create_temp(&pattern[0]);
  if (fd < 0) return false;
  bool ok = host_file_write(fd, data, length) == s64(length);
  host_file_set_mode(fd, 0644);
  host_file_close(fd);
  // The rename happens only after a complete write, so a short write leaves an existing target as
  // it was.
  if (ok) ok = host_file_rename(pattern.c_str(), path);
  if (!ok) host_file_remove(pattern.c_str());
  return ok;
}

// BMP lines are padded to a multiple of 4 bytes: a width of 5 gives 8 bytes at 8 bits per pixel,
// and 15 rounded up to 16 at the other depths.
u32 kv_bmp_stride(u32 width, u32 guest_bpp) {
  return guest_bpp == 8 ? (width + 3) & ~3u : (width * 3 + 3) & ~3u;
}

bool kv_build_bmp(const u8* pixels, u32 width, u32 height, u32 guest_bpp, const u8* palette,
                  std::vector<u8>* out) {
  const bool indexed = guest_bpp == 8;
  // Pixels follow 54 bytes of headers and, for indexed images, the 1024-byte palette: 54 + 1024 =
  // 1078.
  const u32 offset = indexed ? 1078 : 54;
  const u64 stride = kv_bmp_stride(width, guest_bpp);
  const u64 total = stride * height + offset;
  // The sum is made in 64 bits, so a huge screen is refused here instead of wrapping; out is then
  // left untouched.
  if (total > 0x7FFFFFFFu) return false;
  // The zero fill also supplies the line padding and the header fields that are not set below.
  out->assign(size_t(total), 0);
  u8* h = out->data();
  h[0] = 'B';
  h[1] = 'M';
  put32(h + 2, u32(total));
  put32(h + 10, offset);
  put32(h + 14, 40);
  put32(h + 18, width);
  put32(h + 22, height);
  put16(h + 26, 1);
  put16(h + 28, indexed ? 8 : 24);
  if (indexed) memcpy(h + 54, palette, 1024);
  // Rounds 15 up to two bytes; 8, 16, 24 and 32 give 1, 2, 3 and 4.
  const u32 src_bpp = (guest_bpp + 1) / 8;
  const u64 src_line = u64(src_bpp) * width;
  for (u32 row = 0; row < height; row++) {
    // A positive BMP height means bottom line first, while the capture starts at the top, so the
    // lines are taken in reverse.
    const u8* src = pixels + u64(height - 1 - row) * src_line;
    u8* dst = h + offset + row * stride;
    switch (guest_bpp) {
      case 8:
      case 24: memcpy(dst, src, src_line); break;
      case 32:
        // Keeps the first three bytes of each pixel and drops the fourth.
        for (u32 x = 0; x < width; x++) memcpy(dst + x * 3, src + x * 4, 3);
        break;
      case 15:
      case 16:
        for (u32 x = 0; x < width; x++) {
          const u8 lo = src[x * 2], hi = src[x * 2 + 1];
          // The cast cuts off the green bits. The 16-bit pixel 0x07E0 has lo 0xE0 and hi 0x07,
          // giving blue 0, green 0xE0 | 0x1C = 0xFC and red 0.
          dst[x * 3] = u8(lo << 3);
          if (guest_bpp == 15) {
            dst[x * 3 + 1] = u8((hi << 6) | ((lo & 0xE0) >> 2));
            dst[x * 3 + 2] = u8((hi & 0x7C) << 1);
          } else {
            dst[x * 3 + 1] = u8((hi << 5) | ((lo & 0xE0) >> 3));
            dst[x * 3 + 2] = u8(hi & 0xF8);
          }
        }
        break;
      default: break;
    }
  }
  return true;
}

// Hands the caller a new[] buffer to delete[], with CR LF after each row. Without cells the result
// is an empty string, still allocated.
void kv_host_gui_c::render_text_screen(char** text, unsigned* length) {
  u8* cells = nullptr;
  unsigned rows = 0, columns = 0;
  device_registry.active_vga->get_text_snapshot(&cells, &rows, &columns);
  if (!cells) rows = 0;
  // Room for full rows, their line ends and the final zero: 80 x 25 takes 82 * 25 + 1 = 2051
  // bytes.
  char* out = new char[(columns + 2) * rows + 1];
  unsigned n = 0;
  for (unsigned r = 0; r < rows; r++) {
    const unsigned row_start = n;
    for (unsigned c = 0; c < columns; c++) {
      // A cell is two bytes with the character first; zero cells become blanks so that they cannot
      // end the string early.
      const u8 ch = cells[(r * columns + c) * 2];
      out[n++] = ch ? char(ch) : ' ';
    }
    while (n > row_start && out[n - 1] == ' ') n--;
    out[n++] = '\r';
    out[n++] = '\n';
  }
  out[n] = 0;
  *text = out;
  *length = n;
}

// Returns the buffer size, or 0 when capture is off, the screen is empty or too large, or memory
// runs out. A failed start leaves capture off, so the caller has nothing to undo.
u32 kv_host_gui_c::set_framebuffer_capture(bool on) {
  if (!on) {
    delete[] snapshot_framebuffer;
    snapshot_framebuffer = nullptr;
    snapshot_size = 0;
    capture_active = 0;
    device_registry.active_vga->redraw_area(0, 0, guest_xres, guest_yres);
    return 0;
  }
  const u64 size = u64(guest_xres) * guest_yres * ((guest_bpp + 1) / 8);
  delete[] snapshot_framebuffer;
  snapshot_framebuffer = size && size <= 0x10000000u ? new (std::nothrow) u8[size]() : nullptr;
  if (!snapshot_framebuffer) {
    snapshot_size = 0;
    capture_active = 0;
    return 0;
  }
  snapshot_size = u32(size);
  capture_active = 1;
  device_registry.active_vga->refresh_display(true);
  return snapshot_size;
}

namespace {

// The file name of a snapshot: the default, or what the user chose; false to drop it.
bool snapshot_file_name(kv_host_gui_c* gui, const char* dflt, char* name, size_t size) {
  // The default goes in first, so name is valid even when the user is not asked.
  snprintf(name, size, "%s", dflt);
  if (!(gui->ask_caps & KV_ASK_SNAPSHOT)) return true;
  return kv_siminterface->query_user_file_name(name, int(size), "Save snapshot as...", dflt,
                                               KV_STR_SAVE_DIALOG) >= 0;
}

}  // namespace

void kv_host_gui_c::snapshot_button() {
  kv_host_gui_c* gui = kv_gui;
  char name[512];
  if (gui->guest_text_mode) {
    char* text;
    unsigned length;
    // The text is taken before the file name is asked, so it shows the screen as it was at that
    // moment.
    gui->render_text_screen(&text, &length);
    if (snapshot_file_name(gui, "snapshot.txt", name, sizeof(name)) &&
        !kv_write_file_replacing(name, text, length))
      gui->log_.log_error("snapshot button failed: cannot create text file");
    delete[] text;
    return;
  }
  if (!snapshot_file_name(gui, "snapshot.bmp", name, sizeof(name))) return;
  // The capture lasts only for this call; the adapter draws the whole screen into it.
  const u32 size = gui->set_framebuffer_capture(true);
  if (!size) {
    gui->log_.log_error("snapshot button failed: cannot allocate memory");
    return;
  }
  gui->log_.log_info("GFX snapshot: %u x %u x %u bpp (%u bytes)", gui->guest_xres, gui->guest_yres,
                     gui->guest_bpp, size);
  std::vector<u8> bmp;
  if (!kv_build_bmp(gui->snapshot_framebuffer, gui->guest_xres, gui->guest_yres, gui->guest_bpp,
                    gui->snapshot_palette, &bmp) ||
      !kv_write_file_replacing(name, bmp.data(), bmp.size()))
    gui->log_.log_error("snapshot button failed: cannot create BMP file");
  // Frees the buffer that kv_build_bmp has just read, so it must stay last.
  gui->set_framebuffer_capture(false);
}

void kv_host_gui_c::copy_button() {
  kv_host_gui_c* gui = kv_gui;
  if (!gui->guest_text_mode) {
    gui->log_.log_error("copy button failed, graphics mode not implemented");
    return;
  }
  char* text;
  unsigned length;
  gui->render_text_screen(&text, &length);
  // The file is the fallback when the clipboard does not take the text.
  if (!gui->write_host_clipboard(reinterpret_cast<const u8*>(text), int(length)))
    kv_write_file_replacing("copy.txt", text, length);
  delete[] text;
}
