// The 3D card's two texture units: the derived state a triangle reads (LOD limits,
// level offsets, size masks, the lookup table of the current texel format), and the
// per-pixel texture stage that the textured rasterizers run between the depth test and
// the colour combine.
//
// The stage is written once, as a template over the unit's textureMode word: the generic
// rasterizers pass the register's run-time value (`runtime_word_t`), the predefined
// variants a compile-time constant (`fixed_word_t<...>`), so that a variant is the same
// code with its tests decided when it is compiled and matches the generic path by
// construction. Everything out of line (tables, register decoding, the per-triangle
// preparation, texture downloads) is in voodoo_texture.cc.
#pragma once

#include "devices/display/voodoo.h"

// The per-pixel texture stage is inlined into every rasterizer, so that a variant's
// constant words settle its tests and it calls no routine per pixel.
#define KV_TEXTURE_INLINE inline __attribute__((always_inline))

// A mode word of the pipeline: read from a register per triangle, or fixed at compile time.
struct runtime_word_t {
  u32 value;
};
template <u32 kValue>
struct fixed_word_t {
  static constexpr u32 value = kValue;
};

// textureMode bits.
enum : u32 {
  TEXMODE_PERSPECTIVE = 1u << 0,
  TEXMODE_MINIFICATION_FILTER = 1u << 1,
  TEXMODE_MAGNIFICATION_FILTER = 1u << 2,
  TEXMODE_CLAMP_NEG_W = 1u << 3,
  TEXMODE_LOD_DITHER = 1u << 4,
  TEXMODE_NCC_TABLE_SELECT = 1u << 5,
  TEXMODE_CLAMP_S = 1u << 6,
  TEXMODE_CLAMP_T = 1u << 7,
  TEXMODE_FORMAT_SHIFT = 8,
  TEXMODE_16BIT = 1u << 11,
  TEXMODE_TC_ZERO_OTHER = 1u << 12,
  TEXMODE_TC_SUB_CLOCAL = 1u << 13,
  TEXMODE_TC_MSELECT_SHIFT = 14,
  TEXMODE_TC_REVERSE_BLEND = 1u << 17,
  TEXMODE_TC_ADD_SHIFT = 18,
  TEXMODE_TC_INVERT_OUTPUT = 1u << 20,
  TEXMODE_TCA_ZERO_OTHER = 1u << 21,
  TEXMODE_TCA_SUB_CLOCAL = 1u << 22,
  TEXMODE_TCA_MSELECT_SHIFT = 23,
  TEXMODE_TCA_REVERSE_BLEND = 1u << 26,
  TEXMODE_TCA_ADD_SHIFT = 27,
  TEXMODE_TCA_INVERT_OUTPUT = 1u << 29,
  TEXMODE_SEQ_8_DOWNLOAD = 1u << 31,
};

// The per-unit group of `triangle_setup_t`: the unit's iterators after the sub-pixel
// correction, and its LOD base for the triangle.
struct tmu_setup_t {
  s64 starts, startt, startw;
  s64 dsdx, dtdx, dwdx;
  s64 dsdy, dtdy, dwdy;
  s32 lodbase;
};

// One unit's S, T and W while a span is walked.
struct tmu_iterator_t {
  s64 s, t, w;
};

// The texel a configuration read-back returns instead of TMU0's pipeline while trexInit1
// bit 18 (`send_config`) is set.
constexpr u32 tmu_config_word = 0x00000040;

// (reciprocal, log2 - 1) of n / 512 for n = 512..1024: pair n - 512 at [2 (n - 512)].
extern u32 recip_log_table[513 * 2];

// Start-up: the lookup tables shared by both units and `recip_log_table`.
void build_shared_texel_tables(shared_texel_tables_t* tables);
// Start-up set-up of one unit over its register bank; the texture memory is the caller's.
void init_texture_unit(texture_unit_t* unit, u32* regs, const shared_texel_tables_t* tables);
// The derived fields from the unit's textureMode, tLOD, tDetail and texBaseAddr.
void update_texture_params(texture_unit_t* unit);
void rebuild_ncc_texels(ncc_table_t* table);
// Once per triangle for each unit in use: brings the unit up to date and gives its LOD
// base. Counts the triangle under the unit's texel format.
s32 prepare_texture_unit(voodoo_state_t* v, texture_unit_t* unit);
// The reciprocal (15 fraction bits) of a number with 32 fraction bits, and the log2 of
// that reciprocal as a LOD value (1/256 of a level).
struct reciprocal_log_t {
  s64 recip;
  s32 log;
};
// Inline: the perspective path runs it for every pixel.
KV_TEXTURE_INLINE reciprocal_log_t reciprocal_log(s64 value) {
  const bool neg = value < 0;
  const u64 a = neg ? 0 - u64(value) : u64(value);
  u32 t;
  s32 e;
  if (a & 0xFFFF00000000ull) {
    t = u32(a >> 16);
    e = -16;
  } else {
    t = u32(a);
    e = 0;
  }
  if (t == 0) return {neg ? -s64(0x80000000ll) : s64(0x7FFFFFFF), 256000};
  const int z = __builtin_clz(t);
  t <<= z;
  e += z;
  const u32 i = (t >> 22) & 0x1FF, f = (t >> 14) & 0xFF;
  u32 r = (recip_log_table[2 * i] * (256 - f) + recip_log_table[2 * i + 2] * f) >> 8;
  u32 l = (recip_log_table[2 * i + 1] * (256 - f) + recip_log_table[2 * i + 3] * f) >> 8;
  l = (l + 0x2000) >> 14;
  const s32 log = ((e + 1) << 8) - s32(l);
  e -= 6;
  r = e < 0 ? r >> -e : r << e;
  const s32 recip = s32(r);
  return {neg ? -s64(recip) : s64(recip), log};
}

// Fills a `triangle_setup_t` unit group from the unit's stored iterators.
void fill_tmu_setup(tmu_setup_t* setup, const texture_unit_t& unit, s32 lodbase);

// ---- Per pixel

// The iterators at the first pixel of a span, `dx` and `dy` pixels from vertex A.
inline tmu_iterator_t start_tmu_iterator(const tmu_setup_t& g, s32 dx, s32 dy) {
  tmu_iterator_t it;
  it.s = s64(u64(g.starts) + u64(s64(dy)) * u64(g.dsdy) + u64(s64(dx)) * u64(g.dsdx));
  it.t = s64(u64(g.startt) + u64(s64(dy)) * u64(g.dtdy) + u64(s64(dx)) * u64(g.dtdx));
  it.w = s64(u64(g.startw) + u64(s64(dy)) * u64(g.dwdy) + u64(s64(dx)) * u64(g.dwdx));
  return it;
}

// After every pixel of the span, drawn or rejected.
inline void step_tmu_iterator(tmu_iterator_t& it, const tmu_setup_t& g) {
  it.s = s64(u64(it.s) + u64(g.dsdx));
  it.t = s64(u64(it.t) + u64(g.dtdx));
  it.w = s64(u64(it.w) + u64(g.dwdx));
}

namespace voodoo_pipe {

// The ordered-dither matrices, [(y & 3) * 4 + (x & 3)]: the colour dither, the dither
// subtraction and the LOD dither read the 4 x 4 one; the 2 x 2 pattern is repeated to the
// same shape.
inline constexpr u8 dither_matrix_4x4[16] = {0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5};
inline constexpr u8 dither_matrix_2x2[16] = {2, 10, 2, 10, 14, 6, 14, 6, 2, 10, 2, 10, 14, 6, 14, 6};

}  // namespace voodoo_pipe

namespace voodoo_texture_detail {

inline u32 clamp_channel(s32 v) { return v < 0 ? 0u : v > 255 ? 255u : u32(v); }

// The texel at (s, t) of the level at `base`, `smax` + 1 texels wide, expanded to ARGB.
template <typename Mode>
KV_TEXTURE_INLINE u32 fetch_texel(const texture_unit_t& unit, Mode mode, u32 base, s32 s, s32 t, u32 smax) {
  const u32 m = mode.value;
  const u32 index = u32(t) * (smax + 1) + u32(s);
  if (!(m & TEXMODE_16BIT)) return unit.activetable[unit.ram[(base + index) & unit.memmask]];
  const u32 addr = (base + 2 * index) & unit.memmask & ~1u;
  const u32 w = u32(unit.ram[addr]) | (u32(unit.ram[addr + 1]) << 8);
  const u32 format = (m >> TEXMODE_FORMAT_SHIFT) & 0xF;
  if (format >= 10 && format <= 12) return unit.activetable[w];
  return (unit.activetable[w & 0xFF] & 0xFFFFFF) | ((w & 0xFF00) << 16);
}

// A texel coordinate clamped (when `clamp`) to 0..max and then wrapped into it.
inline s32 clamp_or_wrap(s32 c, u32 max, bool clamp) {
  if (clamp) c = c < 0 ? 0 : c > s32(max) ? s32(max) : c;
  return s32(u32(c) & max);
}

// The blend factor that select 0-7 names, for one channel.
inline s32 combine_factor(u32 select, u32 local_channel, u32 other_alpha, u32 local_alpha, s32 detail,
                          s32 lod) {
  switch (select & 7) {
    case 1: return s32(local_channel);
    case 2: return s32(other_alpha);
    case 3: return s32(local_alpha);
    case 4: return detail;
    case 5: return lod & 0xFF;
    default: return 0;
  }
}

}  // namespace voodoo_texture_detail

// Bilinear blend of four ARGB texels with 8-bit fractions, two channels per multiplication.
KV_TEXTURE_INLINE u32 bilinear_blend(u32 a, u32 b, u32 c, u32 e, u32 sf, u32 tf) {
  u32 rb0 = ((a & 0xFF00FF) + ((((b & 0xFF00FF) - (a & 0xFF00FF)) * sf) >> 8)) & 0xFF00FF;
  u32 rb1 = ((c & 0xFF00FF) + ((((e & 0xFF00FF) - (c & 0xFF00FF)) * sf) >> 8)) & 0xFF00FF;
  u32 ag0 =
      (((a >> 8) & 0xFF00FF) + (((((b >> 8) & 0xFF00FF) - ((a >> 8) & 0xFF00FF)) * sf) >> 8)) & 0xFF00FF;
  u32 ag1 =
      (((c >> 8) & 0xFF00FF) + (((((e >> 8) & 0xFF00FF) - ((c >> 8) & 0xFF00FF)) * sf) >> 8)) & 0xFF00FF;
  const u32 rb = (rb0 + (((rb1 - rb0) * tf) >> 8)) & 0xFF00FF;
  const u32 ag = ag0 + (((ag1 - ag0) * tf) >> 8);
  return ((ag << 8) & 0xFF00FF00) | rb;
}

// One unit's result for the pixel at (x, y) from its iterated S, T and W: coordinates and
// LOD, texel fetch with point or bilinear filtering, and the texture combine with the
// colour `other` coming from the previous unit (0 for the first).
template <typename Mode>
KV_TEXTURE_INLINE u32 texture_pipeline(const texture_unit_t& unit, Mode mode, s32 x, s32 y, s64 S, s64 T,
                                       s64 W, s32 lodbase, u32 other) {
  using namespace voodoo_texture_detail;
  const u32 m = mode.value;

  // Coordinates with 18 fraction bits at level 0, and the LOD.
  s32 s, t, lod;
  if (m & TEXMODE_PERSPECTIVE) {
    const reciprocal_log_t rl = reciprocal_log(W);
    // Only bits 29-60 of the products are kept, where a logical and an arithmetic shift agree.
    s = s32(u32((u64(S) * u64(rl.recip)) >> 29));
    t = s32(u32((u64(T) * u64(rl.recip)) >> 29));
    lod = rl.log + lodbase;
  } else {
    s = s32(u32(u64(S >> 14)));
    t = s32(u32(u64(T >> 14)));
    lod = lodbase;
  }
  if ((m & TEXMODE_CLAMP_NEG_W) && W < 0) s = t = 0;

  lod += unit.lodbias;
  // The LOD dither adds 16 times the matrix entry, whatever fbzMode says about dithering.
  if (m & TEXMODE_LOD_DITHER) lod += 16 * voodoo_pipe::dither_matrix_4x4[((y & 3) << 2) | (x & 3)];
  if (lod < unit.lodmin) lod = unit.lodmin;
  if (lod > unit.lodmax) lod = unit.lodmax;

  // A LOD range past the nine levels, or an odd/even split that moves level 8 up by one,
  // stays on the last level.
  u32 level = u32(lod) >> 8;
  if (level > 8 || !(unit.lodmask & (1u << level))) level++;
  if (level > 8) level = 8;
  const u32 base = unit.lodoffset[level];
  const u32 smax = unit.wmask >> level;
  const u32 tmax = unit.hmask >> level;

  const bool bilinear =
      lod == unit.lodmin ? (m & TEXMODE_MAGNIFICATION_FILTER) != 0 : (m & TEXMODE_MINIFICATION_FILTER) != 0;
  const bool clamp_s = (m & TEXMODE_CLAMP_S) != 0;
  const bool clamp_t = (m & TEXMODE_CLAMP_T) != 0;
  u32 texel;
  if (!bilinear) {
    s = clamp_or_wrap(s >> (level + 18), smax, clamp_s);
    t = clamp_or_wrap(t >> (level + 18), tmax, clamp_t);
    texel = fetch_texel(unit, mode, base, s, t, smax);
  } else {
    s = (s >> (level + 10)) - 128;
    t = (t >> (level + 10)) - 128;
    const u32 sf = u32(s) & unit.fracmask & 0xFF;
    const u32 tf = u32(t) & unit.fracmask & 0xFF;
    const s32 s0 = clamp_or_wrap(s >> 8, smax, clamp_s);
    const s32 s1 = clamp_or_wrap((s >> 8) + 1, smax, clamp_s);
    const s32 t0 = clamp_or_wrap(t >> 8, tmax, clamp_t);
    const s32 t1 = clamp_or_wrap((t >> 8) + 1, tmax, clamp_t);
    texel = bilinear_blend(
        fetch_texel(unit, mode, base, s0, t0, smax), fetch_texel(unit, mode, base, s1, t0, smax),
        fetch_texel(unit, mode, base, s0, t1, smax), fetch_texel(unit, mode, base, s1, t1, smax), sf, tf);
  }

  // The texture combine: local colour Cl is the texel, the other colour Co is `other`.
  const u32 al = texel >> 24, ao = other >> 24;
  s32 detail = 0;
  if (unit.detailbias > lod) {
    detail = ((unit.detailbias - lod) << unit.detailshift) >> 8;
    if (detail > unit.detailmax) detail = unit.detailmax;
  }
  const u32 rgb_select = (m >> TEXMODE_TC_MSELECT_SHIFT) & 7;
  const u32 rgb_add = (m >> TEXMODE_TC_ADD_SHIFT) & 3;
  u32 result = 0;
  for (int shift = 16; shift >= 0; shift -= 8) {
    const u32 cl = (texel >> shift) & 0xFF;
    s32 tc = (m & TEXMODE_TC_ZERO_OTHER) ? 0 : s32((other >> shift) & 0xFF);
    if (m & TEXMODE_TC_SUB_CLOCAL) tc -= s32(cl);
    s32 f = combine_factor(rgb_select, cl, ao, al, detail, lod);
    if (!(m & TEXMODE_TC_REVERSE_BLEND)) f ^= 0xFF;
    tc = (tc * (f + 1)) >> 8;
    if (rgb_add == 1) tc += s32(cl);
    if (rgb_add == 2) tc += s32(al);
    result |= clamp_channel(tc) << shift;
  }
  s32 ta = (m & TEXMODE_TCA_ZERO_OTHER) ? 0 : s32(ao);
  if (m & TEXMODE_TCA_SUB_CLOCAL) ta -= s32(al);
  s32 fa = combine_factor((m >> TEXMODE_TCA_MSELECT_SHIFT) & 7, al, ao, al, detail, lod);
  if (!(m & TEXMODE_TCA_REVERSE_BLEND)) fa ^= 0xFF;
  ta = (ta * (fa + 1)) >> 8;
  if ((m >> TEXMODE_TCA_ADD_SHIFT) & 3) ta += s32(al);
  result |= clamp_channel(ta) << 24;
  if (m & TEXMODE_TC_INVERT_OUTPUT) result ^= 0x00FFFFFF;
  if (m & TEXMODE_TCA_INVERT_OUTPUT) result ^= 0xFF000000;
  return result;
}

// The texture stage of one pixel for `units` (1 or 2) units: TMU1 first, then TMU0 with
// TMU1's result as its other colour. Gives the pixel's texel (0 when every unit is off).
// `mode0` and `mode1` are the units' textureMode words.
template <typename Mode0, typename Mode1>
KV_TEXTURE_INLINE u32 texture_stage(const voodoo_state_t& v, int units, Mode0 mode0, Mode1 mode1,
                                    const tmu_setup_t* setup, const tmu_iterator_t* iter, s32 x, s32 y) {
  u32 texel = 0;
  if (units >= 2 && v.tmu[1].lodmin < (8 << 8))
    texel = texture_pipeline(v.tmu[1], mode1, x, y, iter[1].s, iter[1].t, iter[1].w, setup[1].lodbase, texel);
  if (v.tmu[0].lodmin < (8 << 8)) {
    if (v.send_config)
      texel = tmu_config_word;
    else
      texel =
          texture_pipeline(v.tmu[0], mode0, x, y, iter[0].s, iter[0].t, iter[0].w, setup[0].lodbase, texel);
  }
  return texel;
}
