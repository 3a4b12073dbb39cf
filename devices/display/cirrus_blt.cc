// The Cirrus BLT engine (see cirrus_blt.h): the raster-operation kernels, the start
// sequence, the kinds of transfer and the system-to-screen collection of CPU writes.
#include "devices/display/cirrus_blt.h"

#include <cstring>

#include "framework/logio.h"

namespace {

// One raster operation: the new destination byte from the source and the old one, and
// whether the source is read at all.
// clang-format off
#define CIRRUS_ROPS(X)    \
  X(0x00, false, 0)       \
  X(0x05, true, s & d)    \
  X(0x06, false, d)       \
  X(0x09, true, s & ~d)   \
  X(0x0B, false, ~d)      \
  X(0x0D, true, s)        \
  X(0x0E, false, 0xFF)    \
  X(0x50, true, ~s & d)   \
  X(0x59, true, s ^ d)    \
  X(0x6D, true, s | d)    \
  X(0x90, true, ~(s | d)) \
  X(0x95, true, ~(s ^ d)) \
  X(0xAD, true, s | ~d)   \
  X(0xD0, true, ~s)       \
  X(0xD6, true, ~s | d)   \
  X(0xDA, true, ~(s & d))
// clang-format on

#define CIRRUS_ROP_OP(code, reads, expr)     \
  struct rop_##code {                        \
    static constexpr bool reads_src = reads; \
    static u8 apply(u8 s, u8 d) {            \
      (void)s;                               \
      (void)d;                               \
      return u8(expr);                       \
    }                                        \
  };
// Every row becomes a struct with a static apply, so the template kernel can inline the operation.
// The operands are promoted to int, and the u8 cast in apply cuts the result back to a byte: ~0x0F
// ends as 0xF0.
CIRRUS_ROPS(CIRRUS_ROP_OP)

// Walks `lines` lines of `width` bytes; a backward kernel starts at the last byte of
// each line and walks down. Both addresses wrap within their buffers.
template <class Op, bool Backward>
void rop_kernel(u8* vram, u32 vmask, u32 dst, const u8* src, u32 smask, u32 spos, s32 dpitch, s32 spitch,
                u32 width, u32 lines) {
  for (u32 l = 0; l < lines; l++) {
    for (u32 x = 0; x < width; x++) {
      // Unsigned arithmetic makes the wrap work in both directions: a backward line at dst 1
      // reaches 0xFFFFFFFF at x = 2, which the mask turns into the last byte of the buffer. This
      // needs vmask and smask to be a power of two minus one.
      const u32 d = (Backward ? dst - x : dst + x) & vmask;
      // An operation that ignores the source never touches src.
      const u8 s = Op::reads_src ? src[(Backward ? spos - x : spos + x) & smask] : 0;
      // Each byte is stored before the next is read. When source and destination overlap in video
      // memory the walking direction therefore decides the result, so a kernel must not be changed
      // to read ahead.
      vram[d] = Op::apply(s, vram[d]);
    }
    // Pitches are signed, but the cast and the modulo-2^32 addition make a negative one step back:
    // -640 becomes 0xFFFFFD80, and adding it lowers the address by 640.
    dst += u32(dpitch);
    spos += u32(spitch);
  }
}

struct rop_entry_t {
  u8 code;
  cirrus_rop_kernel_t forward, backward;
};

#define CIRRUS_ROP_ROW(code, reads, expr) {code, rop_kernel<rop_##code, false>, rop_kernel<rop_##code, true>},
const rop_entry_t kRops[] = {CIRRUS_ROPS(CIRRUS_ROP_ROW)};

// Answers null for a code not in the table. blt_start replaces that with operation 0x06, while the
// two public lookups pass the null on to their caller.
const rop_entry_t* find_rop(u8 rop) {
  for (const rop_entry_t& e : kRops)
    if (e.code == rop) return &e;
  return nullptr;
}

}  // namespace

cirrus_rop_kernel_t rop_forward_kernel(u8 rop) {
  const rop_entry_t* e = find_rop(rop);
  return e ? e->forward : nullptr;
}

cirrus_rop_kernel_t rop_backward_kernel(u8 rop) {
  const rop_entry_t* e = find_rop(rop);
  return e ? e->backward : nullptr;
}

// Returns the engine to idle. The null line handler tells svga_asyncbitblt_next that a transfer is
// over, and the zero sysmem_remaining makes later source bytes be ignored. The redraw rectangle is
// left alone, because callers still use it after the reset.
void kv_cirrus_blt_c::blt_reset() {
  gr[0x31] &= ~(CIRRUS_BLT_START | CIRRUS_BLT_BUSY | CIRRUS_BLT_FIFOUSED);
  blt_rop_kernel = nullptr;
  blt_pixel_width = 0;
  blt_width = blt_height = 0;
  blt_dst_pitch = blt_src_pitch = 0;
  blt_mode = blt_mode_ext = blt_rop = 0;
  blt_dst = 0;
  blt_src_addr = 0;
  blt_line_handler = nullptr;
  sysmem_ptr = sysmem_end = 0;
  sysmem_remaining = 0;
}

void kv_cirrus_blt_c::redraw_blt_area() {
  if (redraw) redraw(owner, blt_redraw_x, blt_redraw_y, blt_redraw_w, blt_redraw_h);
}

// GR2F counts bytes for 3-byte pixels and pixels for the other sizes. A value of 6 at 3 bytes per
// pixel is 2 pixels or 6 bytes; a value of 3 at 2 bytes per pixel is 3 pixels or 6 bytes.
u32 kv_cirrus_blt_c::skip_pixels() const {
  return blt_pixel_width == 3 ? (gr[0x2F] & 0x1F) / 3u : gr[0x2F] & 7u;
}

u32 kv_cirrus_blt_c::skip_bytes() const {
  return blt_pixel_width == 3 ? gr[0x2F] & 0x1Fu : (gr[0x2F] & 7u) * blt_pixel_width;
}

// Fills all four bytes whatever the pixel size, so `out` must have room for four; users take the
// first blt_pixel_width of them.
void kv_cirrus_blt_c::colour(u8* out, bool foreground) const {
  if (foreground) {
    out[0] = *fg0, out[1] = gr[0x11], out[2] = gr[0x13], out[3] = gr[0x15];
  } else {
    out[0] = *bg0, out[1] = gr[0x10], out[2] = gr[0x12], out[3] = gr[0x14];
  }
}

// Copies geometry, addresses and mode out of the registers, then either completes the operation
// before returning or leaves it waiting for CPU data. The colours and the GR2F skip are not
// copied: they are read from the registers as lines are drawn.
void kv_cirrus_blt_c::blt_start() {
  // The registers hold the size minus one, and the width counts bytes, not pixels: GR21 = 0x02 and
  // GR20 = 0x7F give 0x27F + 1 = 640 bytes.
  blt_width = ((u32(gr[0x21]) << 8 | gr[0x20]) & 0x1FFF) + 1;
  blt_height = ((u32(gr[0x23]) << 8 | gr[0x22]) & 0x7FF) + 1;
  blt_dst_pitch = s32((u32(gr[0x25]) << 8 | gr[0x24]) & 0x1FFF);
  blt_src_pitch = s32((u32(gr[0x27]) << 8 | gr[0x26]) & 0x1FFF);
  blt_dst = (gr[0x28] | u32(gr[0x29]) << 8 | u32(gr[0x2A]) << 16) & vmask();
  blt_src_addr = (gr[0x2C] | u32(gr[0x2D]) << 8 | u32(gr[0x2E]) << 16) & vmask();
  blt_rop = gr[0x32];
  blt_mode = gr[0x30];
  blt_mode_ext = gr[0x33];

  // A destination pitch of 0 draws every line over the first: the rectangle on the
  // screen is not defined by it, so the whole screen is redrawn.
  const u32 p = svga_bpp >= 8 ? svga_bpp / 8 : 1;
  const bool whole_screen = blt_dst_pitch == 0;
  // Offset from the start of the displayed picture, split into line and column by the destination
  // pitch. With a pitch of 640 at 8 bits per pixel, an offset of 6410 is x = 10, y = 10.
  const u32 d = blt_dst - display_start;
  if (!whole_screen) {
    blt_redraw_x = u16((d % u32(blt_dst_pitch)) / p);
    blt_redraw_y = u16(d / u32(blt_dst_pitch));
  }
  blt_redraw_w = u16(blt_width / p);
  blt_redraw_h = u16(blt_height);
  KV_LOG_DEBUG(log, "BLT: src:0x%08x,dst 0x%08x,block %ux%u,mode 0x%02x,ROP 0x%02x", blt_src_addr, blt_dst,
               blt_width, blt_height, blt_mode, blt_rop);
  KV_LOG_DEBUG(log, "BLT: srcpitch:0x%08x,dstpitch 0x%08x,modeext 0x%02x,writemask 0x%02x", blt_src_pitch,
               blt_dst_pitch, blt_mode_ext, gr[0x2F]);

  // The field holds the bytes per pixel minus one. Its bits are then cleared because later code
  // compares blt_mode with exact values, and a leftover size bit would look like an unknown mode.
  blt_pixel_width = ((blt_mode & CIRRUS_BLTMODE_PIXELWIDTHMASK) >> 4) + 1u;
  blt_mode &= ~CIRRUS_BLTMODE_PIXELWIDTHMASK;

  if ((blt_mode & (CIRRUS_BLTMODE_MEMSYSSRC | CIRRUS_BLTMODE_MEMSYSDEST)) ==
      (CIRRUS_BLTMODE_MEMSYSSRC | CIRRUS_BLTMODE_MEMSYSDEST)) {
    if (allow_error()) log->log_error("BLT: memory-to-memory copy is requested, ROP %02x", blt_rop);
    blt_reset();
    return;
  }
  // An unknown operation falls back to 0x06, which writes the old destination byte back, so the
  // sequence runs through and video memory keeps its contents.
  const rop_entry_t* rop = find_rop(blt_rop);
  if (!rop) {
    if (allow_error()) log->log_error("unknown ROP %02x", blt_rop);
    rop = find_rop(0x06);
  }
  if ((blt_mode_ext & CIRRUS_BLTMODEEXT_SOLIDFILL) && (blt_mode & 0xCA) == 0xC0) {
    blt_rop_kernel = rop->forward;
    solid_fill();
    blt_reset();
    return;
  }
  // A backward operation starts at the last byte and works towards lower addresses, so both
  // pitches are negated to match the kernel that walks down within a line.
  if (blt_mode & CIRRUS_BLTMODE_BACKWARDS) {
    blt_dst_pitch = -blt_dst_pitch;
    blt_src_pitch = -blt_src_pitch;
    blt_rop_kernel = rop->backward;
    blt_redraw_x = u16(blt_redraw_x - blt_redraw_w);
    blt_redraw_y = u16(blt_redraw_y - blt_redraw_h);
  } else {
    blt_rop_kernel = rop->forward;
  }
  // Comes after the backward adjustment, which would otherwise subtract the size from these fixed
  // values.
  if (whole_screen) {
    blt_redraw_x = blt_redraw_y = 0;
    blt_redraw_w = blt_redraw_h = 0xFFFF;
  }
  KV_LOG_DEBUG(log, "BLT redraw: x = %d, y = %d, w = %d, h = %d", blt_redraw_x, blt_redraw_y, blt_redraw_w,
               blt_redraw_h);

  // Returns without a reset: the operation stays open until the CPU has delivered its bytes, and
  // svga_asyncbitblt_next closes it.
  if (blt_mode & CIRRUS_BLTMODE_MEMSYSSRC) {
    setup_sysmem();
    return;
  }
  if (blt_mode & CIRRUS_BLTMODE_MEMSYSDEST) {
    if (allow_error()) log->log_error("BLT: MEMSYSDEST is not implemented");
    // Nothing will ever be transferred: a guest polling the busy bit would wait for
    // ever, so the engine goes back to idle.
    blt_reset();
    return;
  }
  // The pattern base is aligned to 8 bytes; the low three address bits choose the first pattern
  // line inside pattern_fill.
  if (blt_mode & CIRRUS_BLTMODE_PATTERNCOPY)
    pattern_fill(vram, vmask(), blt_src_addr & ~7u);
  else
    simple_blt(blt_src_addr);
  blt_reset();
  redraw_blt_area();
}

// One line of transparent colour expansion at blt_dst: each set source bit draws the
// foreground. Answers the number of source bytes the line consumed.
u32 kv_cirrus_blt_c::expand_transparent_line(const u8* src, u32 smask, u32 spos) {
  // With inversion on, the clear source bits draw the foreground instead of the set ones.
  const u8 invert = (blt_mode_ext & CIRRUS_BLTMODEEXT_COLOREXPINV) ? 0xFF : 0;
  u8 fg[4];
  colour(fg, true);
  u32 mask = 0x80u >> skip_pixels();
  u32 used = 0;
  // The first byte is fetched before the loop and further ones only when a pixel needs them.
  // Without a skip, 8 pixels consume one byte and 20 pixels consume three.
  u8 bits = u8(src[(spos + used++) & smask] ^ invert);
  for (u32 x = skip_bytes(); x < blt_width; x += blt_pixel_width) {
    if (!mask) {
      bits = u8(src[(spos + used++) & smask] ^ invert);
      mask = 0x80;
    }
    if (bits & mask) blt_rop_kernel(vram, vmask(), blt_dst + x, fg, 3, 0, 0, 0, blt_pixel_width, 1);
    mask >>= 1;
  }
  return used;
}

// One line of opaque colour expansion at blt_dst through the line buffer; lines wider
// than the buffer are clipped to it, and a skip at least as wide as the line draws
// nothing.
void kv_cirrus_blt_c::expand_line(const u8* src, u32 smask, u32 spos) {
  u32 n = blt_width / blt_pixel_width;
  // Clips to whole pixels so that the memcpy below stays inside line_buffer.
  if (n > CIRRUS_BLT_LINE_BUFFER / blt_pixel_width) n = CIRRUS_BLT_LINE_BUFFER / blt_pixel_width;
  u8 fg[4], bg[4];
  colour(fg, true);
  colour(bg, false);
  for (u32 i = 0; i < n; i++) {
    // The leftmost pixel is the top bit: pixel 10 comes from byte 1, bit 5.
    const bool set = (src[(spos + i / 8) & smask] >> (7 - i % 8)) & 1;
    memcpy(line_buffer + i * blt_pixel_width, set ? fg : bg, blt_pixel_width);
  }
  const u32 width = blt_width < CIRRUS_BLT_LINE_BUFFER ? blt_width : CIRRUS_BLT_LINE_BUFFER;
  const u32 skip = skip_bytes();
  // Without this return, width - skip would wrap to a huge unsigned count.
  if (skip >= width) return;
  blt_rop_kernel(vram, vmask(), blt_dst + skip, line_buffer, CIRRUS_BLT_LINE_BUFFER - 1, skip, 0, 0,
                 width - skip, 1);
}

void kv_cirrus_blt_c::simple_blt(u32 src) {
  if (!(blt_mode & CIRRUS_BLTMODE_COLOREXPAND)) {
    // A plain copy accepts no mode bit but the direction; with any other it draws nothing, and
    // blt_start still resets the engine.
    if (blt_mode & ~CIRRUS_BLTMODE_BACKWARDS) {
      if (allow_error()) log->log_error("SIMPLE BLT: unknown bltmode %02x", blt_mode);
      return;
    }
    KV_LOG_DEBUG(log, "svga_cirrus: BITBLT");
    blt_rop_kernel(vram, vmask(), blt_dst, vram, vmask(), src, blt_dst_pitch, blt_src_pitch, blt_width,
                   blt_height);
    return;
  }
  // Colour expansion ignores the source pitch. Each line starts on a fresh byte directly after the
  // previous line's data, so 20 pixels advance src by (20 + 7) / 8 = 3.
  const u32 n = blt_width / blt_pixel_width;
  for (u32 l = 0; l < blt_height; l++) {
    if (blt_mode & CIRRUS_BLTMODE_TRANSPARENTCOMP) {
      src += expand_transparent_line(vram, vmask(), src);
    } else {
      KV_LOG_DEBUG(log, "svga_cirrus: COLOR EXPAND");
      expand_line(vram, vmask(), src);
      src += (n + 7) / 8;
    }
    blt_dst += u32(blt_dst_pitch);
  }
}

// Repeats an 8x8 pattern over the rectangle, from video memory or from the collected CPU bytes. A
// transparent one-bit pattern is drawn directly; an opaque one is first turned into a colour tile
// and then takes the same path as a colour pattern.
void kv_cirrus_blt_c::pattern_fill(const u8* src, u32 smask, u32 spos) {
  const u32 pw = blt_pixel_width;
  u32 line = blt_src_addr & 7;
  // Colour pattern lines of 3-byte pixels are 32 bytes apart although only 24 hold pixels; at 2
  // bytes per pixel the stride is 16.
  u32 stride = pw == 3 ? 32 : 8 * pw;
  if ((blt_mode & (CIRRUS_BLTMODE_COLOREXPAND | CIRRUS_BLTMODE_TRANSPARENTCOMP)) ==
      (CIRRUS_BLTMODE_COLOREXPAND | CIRRUS_BLTMODE_TRANSPARENTCOMP)) {
    const u8 invert = (blt_mode_ext & CIRRUS_BLTMODEEXT_COLOREXPINV) ? 0xFF : 0;
    u8 fg[4];
    colour(fg, true);
    for (u32 l = 0; l < blt_height; l++) {
      const u8 bits = u8(src[(spos + line) & smask] ^ invert);
      u32 mask = 0x80u >> skip_pixels();
      for (u32 x = skip_bytes(); x < blt_width; x += pw) {
        // The same pattern byte is used again after eight pixels, which repeats it across the
        // line.
        if (!mask) mask = 0x80;
        if (bits & mask) blt_rop_kernel(vram, vmask(), blt_dst + x, fg, 3, 0, 0, 0, pw, 1);
        mask >>= 1;
      }
      line = (line + 1) & 7;
      blt_dst += u32(blt_dst_pitch);
    }
    return;
  }
  if (blt_mode & CIRRUS_BLTMODE_COLOREXPAND) {
    u8 fg[4], bg[4];
    colour(fg, true);
    colour(bg, false);
    // Expands the 8 pattern bytes to 64 pixels, at most 256 bytes at 4 bytes per pixel.
    for (u32 y = 0; y < 8; y++) {
      const u8 bits = src[(spos + y) & smask];
      for (u32 x = 0; x < 8; x++)
        memcpy(pattern_buffer + (y * 8 + x) * pw, (bits >> (7 - x)) & 1 ? fg : bg, pw);
    }
    src = pattern_buffer;
    smask = CIRRUS_BLT_PATTERN_BUFFER - 1;
    spos = 0;
    // The expanded tile is packed without padding, so its stride is 24 for 3-byte pixels, not 32.
    stride = 8 * pw;
    // Cleared so that the check below accepts the mode and the tile is drawn as a colour pattern.
    blt_mode &= ~CIRRUS_BLTMODE_COLOREXPAND;
  }
  if (blt_mode & ~CIRRUS_BLTMODE_PATTERNCOPY) {
    if (allow_error()) log->log_error("PATTERNCOPY: unknown bltmode %02x", blt_mode);
    return;
  }
  KV_LOG_DEBUG(log, "svga_cirrus: PATTERN COPY");
  for (u32 l = 0; l < blt_height; l++) {
    // The column follows from x itself, so a left skip hides pixels without shifting the pattern.
    // At 2 bytes per pixel, x = 18 gives 18 % 16 = 2, the second pattern pixel.
    for (u32 x = skip_bytes(); x < blt_width; x += pw)
      blt_rop_kernel(vram, vmask(), blt_dst + x, src, smask, spos + line * stride + x % (8 * pw), 0, 0, pw,
                     1);
    line = (line + 1) & 7;
    blt_dst += u32(blt_dst_pitch);
  }
}

// Runs the foreground through the chosen raster operation, so the result can still depend on the
// old contents. The GR2F skip is not applied here.
void kv_cirrus_blt_c::solid_fill() {
  KV_LOG_DEBUG(log, "BLT: SOLIDFILL");
  u8 fg[4];
  colour(fg, true);
  for (u32 l = 0; l < blt_height; l++) {
    for (u32 x = 0; x < blt_width; x += blt_pixel_width)
      blt_rop_kernel(vram, vmask(), blt_dst + x, fg, 3, 0, 0, 0, blt_pixel_width, 1);
    blt_dst += u32(blt_dst_pitch);
  }
  redraw_blt_area();
}

void kv_cirrus_blt_c::setup_sysmem() {
  // The line handlers compare blt_mode with exact values, so the source bit must go once it has
  // been acted on.
  blt_mode &= ~CIRRUS_BLTMODE_MEMSYSSRC;
  sysmem_ptr = sysmem_end = 0;
  if (blt_mode & CIRRUS_BLTMODE_PATTERNCOPY) {
    // The whole pattern is collected as if it were one line: 8 bytes when it has one bit per
    // pixel, 128 for colour at 2 bytes per pixel.
    blt_src_pitch = (blt_mode & CIRRUS_BLTMODE_COLOREXPAND) ? 8 : s32(64 * blt_pixel_width);
    sysmem_remaining = blt_src_pitch;
    blt_line_handler = &kv_cirrus_blt_c::svga_patterncopy_memsrc;
  } else {
    if (blt_mode & CIRRUS_BLTMODE_COLOREXPAND) {
      // One bit per pixel, whole bytes per line: what the line handlers consume. The
      // rounding of GR33 bit 0 would give fewer bytes than they read.
      const u32 n = (blt_width / blt_pixel_width) & 0xFFFF;
      blt_src_pitch = s32((n + 7) / 8);
      blt_line_handler = (blt_mode & CIRRUS_BLTMODE_TRANSPARENTCOMP)
                             ? &kv_cirrus_blt_c::transparent_line_handler
                             : &kv_cirrus_blt_c::plain_line_handler;
    } else {
      // Colour lines arrive padded to a multiple of four bytes: a 5-byte line takes 8. The padding
      // is counted, but the kernel reads only blt_width bytes.
      blt_src_pitch = s32((blt_width + 3) & ~3u);
      blt_line_handler = &kv_cirrus_blt_c::plain_line_handler;
    }
    sysmem_remaining = blt_src_pitch * s32(blt_height);
  }
  sysmem_end = u32(blt_src_pitch);
  // A line narrower than one pixel takes no source bytes: nothing would ever complete
  // the transfer, so it completes at once.
  if (blt_src_pitch <= 0) {
    blt_reset();
    redraw_blt_area();
  }
}

void kv_cirrus_blt_c::blt_source_byte(u8 value) {
  // Bytes that arrive when no transfer is open, or after its last line, are dropped.
  if (sysmem_remaining <= 0) return;
  sysmem_buffer[sysmem_ptr++ & (CIRRUS_BLT_SYSMEM_BUFFER - 1)] = value;
  if (sysmem_ptr >= sysmem_end) svga_asyncbitblt_next();
}

// Block form of blt_source_byte. The answer can be less than `len` when the transfer completes
// early; the rest was not consumed.
u32 kv_cirrus_blt_c::blt_source_bytes(const u8* data, u32 len) {
  u32 done = 0;
  while (done < len && sysmem_remaining > 0) {
    // Copies no further than the end of the current line, so the line handler runs at the same
    // points as with single bytes.
    u32 n = sysmem_end > sysmem_ptr ? sysmem_end - sysmem_ptr : 0;
    if (n > len - done) n = len - done;
    if (sysmem_ptr + n > CIRRUS_BLT_SYSMEM_BUFFER) n = CIRRUS_BLT_SYSMEM_BUFFER - sysmem_ptr;
    memcpy(sysmem_buffer + sysmem_ptr, data + done, n);
    sysmem_ptr += n;
    done += n;
    if (sysmem_ptr >= sysmem_end) svga_asyncbitblt_next();
  }
  return done;
}

// Draws the line just collected and prepares for the next. Answers 1 when the transfer is over and
// 0 while it still wants data.
int kv_cirrus_blt_c::svga_asyncbitblt_next() {
  if (!blt_line_handler) {
    if (allow_error()) log->log_error("svga_asyncbitblt_next: unexpected call");
    blt_reset();
    return 1;
  }
  (this->*blt_line_handler)();
  // The pattern handler finishes the whole transfer.
  if (!blt_line_handler) return 1;
  if (sysmem_remaining <= 0) return 0;
  sysmem_remaining -= blt_src_pitch;
  blt_dst += u32(blt_dst_pitch);
  if (sysmem_remaining > 0) {
    // Bytes beyond the finished line belong to the next one: with sysmem_end 8 and sysmem_ptr 10,
    // two bytes move to the front and collection resumes at 2. The ranges may overlap, hence
    // memmove.
    const u32 extra = sysmem_ptr > sysmem_end ? sysmem_ptr - sysmem_end : 0;
    if (extra) memmove(sysmem_buffer, sysmem_buffer + sysmem_end, extra);
    sysmem_ptr = extra;
    return 0;
  }
  redraw_blt_area();
  blt_reset();
  return 1;
}

void kv_cirrus_blt_c::plain_line_handler() {
  KV_LOG_DEBUG(log, "svga_cirrus: BLT, cpu-to-video");
  // Only two exact modes draw. With any other bit left, such as the backward one, the line is
  // still counted as consumed but leaves the screen unchanged.
  if (blt_mode == 0) {
    blt_rop_kernel(vram, vmask(), blt_dst, sysmem_buffer, CIRRUS_BLT_SYSMEM_BUFFER - 1, 0, 0, 0, blt_width,
                   1);
  } else if (blt_mode == CIRRUS_BLTMODE_COLOREXPAND) {
    KV_LOG_DEBUG(log, "svga_cirrus: COLOR EXPAND");
    expand_line(sysmem_buffer, CIRRUS_BLT_SYSMEM_BUFFER - 1, 0);
  } else if (allow_error()) {
    log->log_error("cpu-to-video BLT: unknown bltmode %02x", blt_mode);
  }
}

void kv_cirrus_blt_c::transparent_line_handler() {
  KV_LOG_DEBUG(log, "BLT, cpu-to-video, transparent");
  // The returned byte count is not needed, since svga_asyncbitblt_next advances by the fixed line
  // size from setup_sysmem.
  expand_transparent_line(sysmem_buffer, CIRRUS_BLT_SYSMEM_BUFFER - 1, 0);
}

void kv_cirrus_blt_c::svga_patterncopy_memsrc() {
  KV_LOG_INFO(log, "svga_patterncopy_memsrc() - not tested");
  // One call draws every line of the rectangle, because the collected bytes are the complete
  // pattern.
  pattern_fill(sysmem_buffer, CIRRUS_BLT_SYSMEM_BUFFER - 1, 0);
  sysmem_remaining = 0;
  redraw_blt_area();
  // The transfer is complete: left busy, a guest polling GR31 would spin for ever.
  blt_reset();
}
