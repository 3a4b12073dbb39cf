// Triangles on the 3D card: the per-triangle setup record, the scanline walk, the
// rasterizer records with their selection and hash, the generic rasterizers and the fast
// fill. The per-pixel stages themselves are in voodoo_pipeline.h.
#pragma once

#include "devices/display/voodoo.h"

#include "devices/display/voodoo_texture.h"

// The per-triangle record that `draw_triangle` builds and every scanline call reads.
struct triangle_setup_t {
  voodoo_state_t* state;
  rasterizer_entry_t* entry;
  s16 ax, ay;
  s32 startr, startg, startb, starta, startz;
  s64 startw;
  s32 drdx, dgdx, dbdx, dadx, dzdx;
  s64 dwdx;
  s32 drdy, dgdy, dbdy, dady, dzdy;
  s64 dwdy;
  tmu_setup_t tmu0;
  tmu_setup_t tmu1;
  u16 dither[16];  // the fast fill's colour pattern, [y & 3][x & 3]
};

// fbzMode bits.
enum : u32 {
  FBZ_CLIP = 1u << 0,
  FBZ_CHROMA_KEY = 1u << 1,
  FBZ_STIPPLE = 1u << 2,
  FBZ_W_BUFFER = 1u << 3,
  FBZ_DEPTH_TEST = 1u << 4,
  FBZ_DEPTH_FUNC_SHIFT = 5,
  FBZ_DITHER_ON = 1u << 8,
  FBZ_RGB_WRITE = 1u << 9,
  FBZ_AUX_WRITE = 1u << 10,
  FBZ_DITHER_2X2_ON = 1u << 11,
  FBZ_STIPPLE_PATTERN = 1u << 12,
  FBZ_ALPHA_MASK = 1u << 13,
  FBZ_DRAW_BUFFER_SHIFT = 14,
  FBZ_DEPTH_BIAS = 1u << 16,
  FBZ_Y_ORIGIN = 1u << 17,
  FBZ_ALPHA_PLANES_ON = 1u << 18,
  FBZ_DITHER_SUB = 1u << 19,
  FBZ_DEPTH_SOURCE_ZACOLOR = 1u << 20,
};

// fbzColorPath bits that the triangle command reads.
enum : u32 {
  FBZCP_SUBPIXEL = 1u << 26,
  FBZCP_TEXTURE_ENABLE = 1u << 27,
};

// The commands (from the register writes).
u32 triangle_command(voodoo_state_t* v);
u32 draw_triangle(voodoo_state_t* v, u16* dest, int texcount);
u32 fast_fill_command(voodoo_state_t* v);

// Selection: the record for the current registers and `texcount` units.
rasterizer_entry_t* find_rasterizer(voodoo_state_t* v, int texcount);
u32 compute_raster_hash(u32 fbzColorPath, u32 alphaMode, u32 fogMode, u32 fbzMode, u32 textureMode0,
                        u32 textureMode1);
u32 normalize_texture_mode(u32 mode);
// Start-up: the dither tables and every predefined row in the pool and the hash.
void init_rasterizers(voodoo_state_t* v);

// The predefined rows, terminated by a row with no callback.
extern const rasterizer_entry_t builtin_rasterizer_table[];
#define KV_VOODOO_BUILTIN_ROWS 292

// The generic rasterizers: they read the mode words from the registers.
void scanline_runtime_0tmu(u16* dest, s32 y, const span_extent_t* span, const triangle_setup_t* setup,
                           s32 threadid);
void scanline_runtime_1tmu(u16* dest, s32 y, const span_extent_t* span, const triangle_setup_t* setup,
                           s32 threadid);
void scanline_runtime_2tmu(u16* dest, s32 y, const span_extent_t* span, const triangle_setup_t* setup,
                           s32 threadid);
void fastfill_scanline(u16* dest, s32 y, const span_extent_t* span, const triangle_setup_t* setup,
                       s32 threadid);

// A pixel written through the linear frame buffer with pipelined writes: x and y as
// written (before the Y-origin flip), its colour, alpha and depth.
void lfb_pipeline_pixel(voodoo_state_t* v, u32 dest_offs, s32 x, s32 y, u32 r, u32 g, u32 b, u32 a,
                        u32 depth);
