// The Cirrus bit-block transfer engine: screen-to-screen copies, colour expansion, the
// 8 x 8 pattern, solid fill and system-to-screen transfers fed by CPU writes, over the
// 16 raster operations in forward and backward walks.
//
// The engine works on offsets into video memory, never on pointers: every byte it
// reads or writes is taken modulo the video memory size (a power of two), and every
// byte of its own buffers (line buffer, pattern, colours, system-source buffer) modulo
// that buffer's size. Whatever a guest programs, no walk leaves them; a guest that
// programs nonsense gets nonsense on its screen, as the chip's wrapping address
// counters would give it.
//
// The engine knows nothing of the adapter: it reads its registers from the adapter's
// graphics-controller file, and reports the rectangle to redraw through a callback.
// That keeps it testable on small video memories.
#pragma once

#include "framework/types.h"

class logfunctions;

#define CIRRUS_BLT_LINE_BUFFER 2048u
#define CIRRUS_BLT_PATTERN_BUFFER 256u
#define CIRRUS_BLT_SYSMEM_BUFFER 8192u

// GR30, the BLT mode.
enum : u8 {
  CIRRUS_BLTMODE_BACKWARDS = 0x01,
  CIRRUS_BLTMODE_MEMSYSDEST = 0x02,
  CIRRUS_BLTMODE_MEMSYSSRC = 0x04,
  CIRRUS_BLTMODE_TRANSPARENTCOMP = 0x08,
  CIRRUS_BLTMODE_PIXELWIDTHMASK = 0x30,
  CIRRUS_BLTMODE_PATTERNCOPY = 0x40,
  CIRRUS_BLTMODE_COLOREXPAND = 0x80,
};
// GR31, start and status.
enum : u8 {
  CIRRUS_BLT_BUSY = 0x01,
  CIRRUS_BLT_START = 0x02,
  CIRRUS_BLT_RESET = 0x04,
  CIRRUS_BLT_FIFOUSED = 0x10,
  CIRRUS_BLT_AUTOSTART = 0x80,
};
// GR33, the BLT mode extension.
enum : u8 {
  CIRRUS_BLTMODEEXT_SYSSRC_ROUND = 0x01,
  CIRRUS_BLTMODEEXT_COLOREXPINV = 0x02,
  CIRRUS_BLTMODEEXT_SOLIDFILL = 0x04,
};

// kernel(vram, vram mask, dst, src, src mask, src position, dst pitch, src pitch, width, lines)
typedef void (*cirrus_rop_kernel_t)(u8* vram, u32 vmask, u32 dst, const u8* src, u32 smask, u32 spos,
                                    s32 dpitch, s32 spitch, u32 width, u32 lines);

// The kernel of a raster-operation code, or null for a code outside the table.
cirrus_rop_kernel_t rop_forward_kernel(u8 rop);
cirrus_rop_kernel_t rop_backward_kernel(u8 rop);

class kv_cirrus_blt_c {
 public:
  // What the engine needs of its adapter.
  u8* vram = nullptr;
  u32 vram_size = 0;        // a power of two
  u8* gr = nullptr;         // GR00-GR39
  const u8* bg0 = nullptr;  // GR00's shadow: background byte 0
  const u8* fg0 = nullptr;  // GR01's shadow: foreground byte 0
  logfunctions* log = nullptr;
  void (*redraw)(void* owner, unsigned x, unsigned y, unsigned w, unsigned h) = nullptr;
  void* owner = nullptr;
  // The screen, for the redraw rectangle.
  u32 svga_bpp = 8;
  u32 display_start = 0;  // offset of the displayed picture in video memory

  void blt_start();
  void blt_reset();
  // A system-to-screen transfer is waiting for source bytes.
  bool wants_source() const { return sysmem_remaining > 0; }
  void blt_source_byte(u8 value);
  // A run of source bytes (a span of CPU writes), consumed line by line; answers how
  // many the transfer took (the rest, after its end, are ordinary writes).
  u32 blt_source_bytes(const u8* data, u32 len);

  // Engine state (all cleared by `blt_reset` except the redraw rectangle).
  cirrus_rop_kernel_t blt_rop_kernel = nullptr;
  u32 blt_pixel_width = 0;
  u32 blt_width = 0, blt_height = 0;
  s32 blt_dst_pitch = 0, blt_src_pitch = 0;
  u8 blt_mode = 0, blt_mode_ext = 0, blt_rop = 0;
  u32 blt_dst = 0;  // destination offset in video memory
  u32 blt_src_addr = 0;
  void (kv_cirrus_blt_c::*blt_line_handler)() = nullptr;
  u32 sysmem_ptr = 0, sysmem_end = 0;
  s32 sysmem_remaining = 0;
  u16 blt_redraw_x = 0, blt_redraw_y = 0, blt_redraw_w = 0, blt_redraw_h = 0;

  u8 sysmem_buffer[CIRRUS_BLT_SYSMEM_BUFFER] = {};

  // Guest-provoked errors, rate-limited.
  u32 error_count = 0;

 private:
  bool allow_error() { return error_count++ < 8 || (error_count & 1023) == 0; }
  void redraw_blt_area();
  u32 vmask() const { return vram_size - 1; }
  // Left skip of the expanding and pattern paths, in pixels and in bytes.
  u32 skip_pixels() const;
  u32 skip_bytes() const;
  void colour(u8* out, bool foreground) const;
  // Source bytes of colour expansion come from video memory or from the CPU's buffer.
  void simple_blt(u32 src);
  u32 expand_transparent_line(const u8* src, u32 smask, u32 spos);
  void expand_line(const u8* src, u32 smask, u32 spos);
  void pattern_fill(const u8* src, u32 smask, u32 spos);
  void solid_fill();
  void setup_sysmem();
  int svga_asyncbitblt_next();
  void plain_line_handler();
  void transparent_line_handler();
  void svga_patterncopy_memsrc();

  u8 line_buffer[CIRRUS_BLT_LINE_BUFFER] = {};
  u8 pattern_buffer[CIRRUS_BLT_PATTERN_BUFFER] = {};
};
