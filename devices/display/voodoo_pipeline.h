// The card's pixel pipeline, written once: the scanline prologue (Y-origin flip, dither
// rows, clipping, buffer rows, iterator start values) and the per-pixel stages (stipple,
// depth, texture, colour combine, the pixel tests, fog, alpha blending, dithering and the
// writes).
//
// `scanline_pipeline` is a template over the four FBI mode words and the two textureMode
// words. A generic rasterizer instantiates it with `runtime_word_t` (the register values,
// read at the start of each call); a predefined variant with `fixed_word_t<...>`, whose
// constants let the compiler drop every stage and test the row does not use. Both run the
// same code, so a variant draws what the generic rasterizer draws by construction.
//
// The stages are small inline functions over the words, so that the pipelined LFB write
// (voodoo_raster.cc) runs the same depth, test, fog, blend and write stages on its pixels.
#pragma once

#include "devices/display/voodoo_raster.h"

#define KV_PIPE_INLINE inline __attribute__((always_inline))

namespace voodoo_pipe {

KV_PIPE_INLINE s32 clamp255(s32 v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// A 12.12 colour iterator as an 8-bit channel: 256.0 saturates to 255, and the wrap past
// it and below zero is the chip's.
KV_PIPE_INLINE s32 iterated_channel(s32 i) {
  const s32 v = (i >> 12) & 0xFFF;
  return v == 0xFFF ? 0 : v == 0x100 ? 0xFF : v & 0xFF;
}

// The 20.12 Z iterator as a 16-bit depth value.
KV_PIPE_INLINE s32 wrapped_z(s32 z) {
  const s32 v = (z >> 12) & 0xFFFFF;
  return v == 0xFFFFF ? 0 : v == 0x10000 ? 0xFFFF : v & 0xFFFF;
}

// The W iterator's integer part as a byte.
KV_PIPE_INLINE s32 wrapped_w_byte(s64 w) {
  const s32 t = s32((u64(w) >> 32) & 0xFFFF);
  return t == 0xFFFF ? 0 : t == 0x100 ? 0xFF : t & 0xFF;
}

// The floating W value: 4 bits of exponent and 12 of inverted mantissa, plus one (0 to
// 0x10000).
KV_PIPE_INLINE s32 float_w(s64 w) {
  if ((u64(w) >> 32) & 0xFFFF) return 0;
  const u32 t = u32(w);
  if (t < 0x10000) return 0xFFFF;
  const u32 e = u32(__builtin_clz(t));
  return s32(((e << 12) | ((~t >> (19 - e)) & 0xFFF)) + 1);
}

KV_PIPE_INLINE bool compare(u32 func, s32 source, s32 stored) {
  switch (func & 7) {
    case 0: return false;
    case 1: return source < stored;
    case 2: return source == stored;
    case 3: return source <= stored;
    case 4: return source > stored;
    case 5: return source != stored;
    case 6: return source >= stored;
    default: return true;
  }
}

// Stipple; false rejects the pixel. Rotate mode rotates the register for every pixel tested.
KV_PIPE_INLINE bool stipple_passes(voodoo_state_t* v, u32 fbz, s32 x, s32 y) {
  u32& stipple = v->reg[0][VREG_stipple];
  if (fbz & FBZ_STIPPLE_PATTERN) return (stipple >> ((u32(y & 3) << 3) | (~u32(x) & 7))) & 1;
  stipple = (stipple << 1) | (stipple >> 31);
  return (stipple & 0x80000000u) != 0;
}

// Depth value, bias and test. `aux` is the aux entry of the pixel or null (no aux buffer,
// or outside the memory): a depth test that reads the stored depth then fails, while
// "always" reads nothing and passes.
KV_PIPE_INLINE bool depth_stage(voodoo_state_t* v, u32 fbz, s32 iterz, s32 wfloat, const u16* aux,
                                s32* depthval, voodoo_thread_stats_t& st) {
  s32 d = (fbz & FBZ_W_BUFFER) ? wfloat : wrapped_z(iterz);
  const u32 za = v->reg[0][VREG_zaColor];
  if (fbz & FBZ_DEPTH_BIAS) {
    d += s16(za);
    d = d < 0 ? 0 : d > 0xFFFF ? 0xFFFF : d;
  }
  *depthval = d;
  if (fbz & FBZ_DEPTH_TEST) {
    const s32 source = (fbz & FBZ_DEPTH_SOURCE_ZACOLOR) ? s32(za & 0xFFFF) : d;
    const u32 func = (fbz >> FBZ_DEPTH_FUNC_SHIFT) & 7;
    if (func != 7 && (!aux || !compare(func, source, *aux))) {
      st.zfunc_fail++;
      return false;
    }
  }
  return true;
}

// Chroma key, alpha mask and alpha test on the other colour and alpha.
KV_PIPE_INLINE bool pixel_tests(voodoo_state_t* v, u32 fbz, u32 am, u32 other_rgb, s32 other_a,
                                voodoo_thread_stats_t& st) {
  if ((fbz & FBZ_CHROMA_KEY) && ((other_rgb ^ v->reg[0][VREG_chromaKey]) & 0xFFFFFF) == 0) {
    st.chroma_fail++;
    return false;
  }
  if ((fbz & FBZ_ALPHA_MASK) && !(other_a & 1)) {
    st.afunc_fail++;
    return false;
  }
  if ((am & 1) && !compare(am >> 1, other_a, s32(v->reg[0][VREG_alphaMode] >> 24))) {
    st.afunc_fail++;
    return false;
  }
  return true;
}

struct rgba_t {
  s32 r, g, b, a;
};

KV_PIPE_INLINE rgba_t unpack(u32 argb) {
  return {s32((argb >> 16) & 0xFF), s32((argb >> 8) & 0xFF), s32(argb & 0xFF), s32(argb >> 24)};
}

// The colour path of a triangle pixel: selection, the tests, and the combine. Gives false
// for a rejected pixel; `out` is the combined colour and alpha.
KV_PIPE_INLINE bool color_path(voodoo_state_t* v, u32 cp, u32 fbz, u32 am, const rgba_t& iter, s32 zwrap,
                               s64 iterw, u32 texel, rgba_t* out, voodoo_thread_stats_t& st) {
  const u32* reg = v->reg[0];
  const rgba_t tex = unpack(texel), c0 = unpack(reg[VREG_color0]), c1 = unpack(reg[VREG_color1]);
  rgba_t other;
  switch (cp & 3) {
    case 0: other = iter; break;
    case 1: other = tex; break;
    case 2: other = c1; break;
    default: other = {0, 0, 0, 0}; break;
  }
  switch ((cp >> 2) & 3) {
    case 0: other.a = iter.a; break;
    case 1: other.a = tex.a; break;
    case 2: other.a = c1.a; break;
    default: other.a = 0; break;
  }
  if (!pixel_tests(v, fbz, am, u32(other.r << 16 | other.g << 8 | other.b), other.a, st)) return false;

  const bool use_c0 = (cp & 0x80) ? (tex.a & 0x80) != 0 : (cp & 0x10) != 0;
  rgba_t local = use_c0 ? c0 : iter;
  switch ((cp >> 5) & 3) {
    case 0: local.a = iter.a; break;
    case 1: local.a = c0.a; break;
    case 2: local.a = zwrap & 0xFF; break;
    default: local.a = wrapped_w_byte(iterw); break;
  }

  const s32 oc[3] = {other.r, other.g, other.b}, lc[3] = {local.r, local.g, local.b};
  const s32 tc[3] = {tex.r, tex.g, tex.b};
  s32 res[3];
  for (int i = 0; i < 3; i++) {
    s32 c = (cp & (1u << 8)) ? 0 : oc[i];
    if (cp & (1u << 9)) c -= lc[i];
    s32 f;
    switch ((cp >> 10) & 7) {
      case 1: f = lc[i]; break;
      case 2: f = other.a; break;
      case 3: f = local.a; break;
      case 4: f = tex.a; break;
      case 5: f = tc[i]; break;
      default: f = 0; break;
    }
    if (!(cp & (1u << 13))) f ^= 0xFF;
    c = (c * (f + 1)) >> 8;
    switch ((cp >> 14) & 3) {
      case 1: c += lc[i]; break;
      case 2: c += local.a; break;
      default: break;
    }
    c = clamp255(c);
    if (cp & (1u << 16)) c ^= 0xFF;
    res[i] = c;
  }
  s32 a = (cp & (1u << 17)) ? 0 : other.a;
  if (cp & (1u << 18)) a -= local.a;
  s32 g;
  switch ((cp >> 19) & 7) {
    case 1:
    case 3: g = local.a; break;
    case 2: g = other.a; break;
    case 4: g = tex.a; break;
    default: g = 0; break;
  }
  if (!(cp & (1u << 22))) g ^= 0xFF;
  a = (a * (g + 1)) >> 8;
  if ((cp >> 23) & 3) a += local.a;
  a = clamp255(a);
  if (cp & (1u << 25)) a ^= 0xFF;
  *out = {res[0], res[1], res[2], a};
  return true;
}

// Fog on the colour (not the alpha). `iter_a` is the 8-bit iterated alpha.
KV_PIPE_INLINE void fog_stage(const voodoo_state_t* v, u32 fm, s32 wfloat, s32 zwrap, s64 iterw, s32 iter_a,
                              rgba_t* c) {
  if (!(fm & 1)) return;
  const rgba_t fc = unpack(v->reg[0][VREG_fogColor]);
  s32 f[3] = {fc.r, fc.g, fc.b};
  if (!(fm & (1u << 5))) {
    if (fm & 2) f[0] = f[1] = f[2] = 0;
    if (!(fm & 4)) {
      f[0] -= c->r;
      f[1] -= c->g;
      f[2] -= c->b;
    }
    s32 blend;
    switch ((fm >> 3) & 3) {
      case 0: {
        const fbi_state_t& fb = v->fbi;
        // A floating W value of 0x10000 would index one past the table: it uses the last entry.
        const s32 n = (wfloat >> 10) > 63 ? 63 : wfloat >> 10;
        blend = fb.fogblend[n] + (((fb.fogdelta[n] & fb.fogdelta_mask) * ((wfloat >> 2) & 0xFF)) >> 10);
        break;
      }
      case 1: blend = iter_a; break;
      case 2: blend = zwrap >> 8; break;
      default: blend = wrapped_w_byte(iterw); break;
    }
    for (s32& x : f) x = (x * (blend + 1)) >> 8;
  }
  if (fm & 4) {
    c->r = clamp255(f[0]);
    c->g = clamp255(f[1]);
    c->b = clamp255(f[2]);
  } else {
    c->r = clamp255(c->r + f[0]);
    c->g = clamp255(c->g + f[1]);
    c->b = clamp255(c->b + f[2]);
  }
}

KV_PIPE_INLINE s32 blend_source(u32 sel, s32 s, s32 sa, s32 d, s32 da) {
  switch (sel) {
    case 1: return (s * (sa + 1)) >> 8;
    case 2: return (s * (d + 1)) >> 8;
    case 3: return (s * (da + 1)) >> 8;
    case 4: return s;
    case 5: return (s * (0x100 - sa)) >> 8;
    case 6: return (s * (0x100 - d)) >> 8;
    case 7: return (s * (0x100 - da)) >> 8;
    case 15: return (s * ((sa < 0x100 - da ? sa : 0x100 - da) + 1)) >> 8;
    default: return 0;
  }
}

KV_PIPE_INLINE s32 blend_dest(u32 sel, s32 d, s32 sa, s32 s, s32 da, s32 prefog) {
  switch (sel) {
    case 1: return (d * (sa + 1)) >> 8;
    case 2: return (d * (s + 1)) >> 8;
    case 3: return (d * (da + 1)) >> 8;
    case 4: return d;
    case 5: return (d * (0x100 - sa)) >> 8;
    case 6: return (d * (0x100 - s)) >> 8;
    case 7: return (d * (0x100 - da)) >> 8;
    case 15: return (d * (prefog + 1)) >> 8;
    default: return 0;
  }
}

// The dither of one scanline: the lookup row and the matrix row in use, or none.
struct dither_row_t {
  const u8* lookup;  // null without dithering
  const u8* matrix;  // the row that the dither subtraction takes its entry from
};

KV_PIPE_INLINE dither_row_t dither_row(const voodoo_state_t* v, u32 fbz, s32 y) {
  const u32 row = u32(y) & 3;
  if (!(fbz & FBZ_DITHER_ON)) return {nullptr, dither_matrix_4x4 + 4 * row};
  if (fbz & FBZ_DITHER_2X2_ON) return {v->dither2_lookup + (row << 11), dither_matrix_2x2 + 4 * row};
  return {v->dither4_lookup + (row << 11), dither_matrix_4x4 + 4 * row};
}

// Alpha blending, dithering and the writes. `color` and `aux` point at the pixel's entries
// or are null when the pixel lies outside that buffer (nothing is then read from it or
// written to it).
KV_PIPE_INLINE void blend_and_write(u32 fbz, u32 am, rgba_t c, s32 prefog[3], s32 depthval,
                                    const dither_row_t& dr, s32 x, u16* color, u16* aux) {
  if (am & (1u << 4)) {
    const u32 p = color ? *color : 0;
    s32 d[3] = {s32((p >> 8) & 0xF8), s32((p >> 3) & 0xFC), s32((p << 3) & 0xF8)};
    const s32 da = (fbz & FBZ_ALPHA_PLANES_ON) ? (aux ? s32(*aux) : 0xFF) : 0xFF;
    if (fbz & FBZ_DITHER_SUB) {
      const s32 e = dr.matrix[x & 3];
      d[0] = (2 * d[0] + 15 - e) >> 1;
      d[1] = (4 * d[1] + 15 - e) >> 2;
      d[2] = (2 * d[2] + 15 - e) >> 1;
    }
    const u32 src = (am >> 8) & 0xF, dst = (am >> 12) & 0xF;
    s32* s[3] = {&c.r, &c.g, &c.b};
    for (int i = 0; i < 3; i++) {
      const s32 v = *s[i];
      *s[i] = clamp255(blend_source(src, v, c.a, d[i], da) + blend_dest(dst, d[i], c.a, v, da, prefog[i]));
    }
    s32 a = ((am >> 16) & 0xF) == 4 ? c.a : 0;
    if (((am >> 20) & 0xF) == 4) a += da;
    c.a = clamp255(a);
  }
  if ((fbz & FBZ_RGB_WRITE) && color) {
    u32 r5, g6, b5;
    if (dr.lookup) {
      const u32 k = (u32(x) & 3) << 1;
      r5 = dr.lookup[(u32(c.r) << 3) + k];
      g6 = dr.lookup[(u32(c.g) << 3) + k + 1];
      b5 = dr.lookup[(u32(c.b) << 3) + k];
    } else {
      r5 = u32(c.r) >> 3, g6 = u32(c.g) >> 2, b5 = u32(c.b) >> 3;
    }
    *color = u16((r5 << 11) | (g6 << 5) | b5);
  }
  if ((fbz & FBZ_AUX_WRITE) && aux) *aux = u16((fbz & FBZ_ALPHA_PLANES_ON) ? c.a : depthval);
}

// Whether the modes read or write the aux buffer at all.
KV_PIPE_INLINE bool uses_aux(u32 fbz, u32 am) {
  return (fbz & (FBZ_DEPTH_TEST | FBZ_AUX_WRITE)) || ((am & (1u << 4)) && (fbz & FBZ_ALPHA_PLANES_ON));
}

// The pixels [lo, hi) of the row at byte offset `row` that lie inside the card's memory.
KV_PIPE_INLINE void memory_window(s64 row, s64* lo, s64* hi) {
  const s64 first = row < 0 ? (-row + 1) / 2 : 0;
  const s64 last = (s64(KV_VOODOO_RAM_SIZE) - row) / 2;
  if (first > *lo) *lo = first;
  if (last < *hi) *hi = last;
}

KV_PIPE_INLINE s32 step32(s32 start, s32 dx, s32 ddx, s32 dy, s32 ddy) {
  return s32(u32(start) + u32(dy) * u32(ddy) + u32(dx) * u32(ddx));
}

}  // namespace voodoo_pipe

// Draws one scanline span of a triangle with the given mode words and `kUnits` texture
// units (0, 1 or 2).
template <int kUnits, typename CP, typename AM, typename FM, typename FZ, typename T0, typename T1>
KV_PIPE_INLINE void scanline_pipeline(u16* dest, s32 y, const span_extent_t* span,
                                      const triangle_setup_t* setup, s32 threadid, CP cpw, AM amw, FM fmw,
                                      FZ fzw, T0 t0w, T1 t1w) {
  using namespace voodoo_pipe;
  voodoo_state_t* v = setup->state;
  fbi_state_t& f = v->fbi;
  voodoo_thread_stats_t& st = v->stats.thread_blocks[threadid & 15];
  const u32 cp = cpw.value, am = amw.value, fm = fmw.value, fbz = fzw.value;
  s32 startx = span->startx, stopx = span->stopx;
  const s32 scry = (fbz & FBZ_Y_ORIGIN) ? s32((f.yorigin - u32(y)) & 0x3FF) : y;
  const dither_row_t dr = dither_row(v, fbz, y);

  if (fbz & FBZ_CLIP) {
    const u32 clx = v->reg[0][VREG_clipLeftRight], cly = v->reg[0][VREG_clipLowYHighY];
    if (scry < s32((cly >> 16) & 0x3FF) || scry >= s32(cly & 0x3FF)) {
      st.pixels_in += u32(stopx - startx);
      st.clip_fail += u32(stopx - startx);
      return;
    }
    const s32 left = s32((clx >> 16) & 0x3FF), right = s32(clx & 0x3FF);
    if (startx < left) {
      st.pixels_in += u32(left - startx);
      v->stats.total_clipped += u32(left - startx);
      startx = left;
    }
    if (stopx >= right) {
      st.pixels_in += u32(stopx - right);
      v->stats.total_clipped += u32(stopx - right);
      stopx = right;
    }
  }

  // Whatever the clip rectangle says, only pixels inside the card's memory are touched.
  const s64 color_row = s64(reinterpret_cast<u8*>(dest) - f.ram) + 2 * s64(scry) * f.rowpixels;
  const bool has_aux = f.auxoffs != KV_VOODOO_NO_BUFFER && uses_aux(fbz, am);
  const s64 aux_row = has_aux ? s64(f.auxoffs & ~1u) + 2 * s64(scry) * f.rowpixels : 0;
  s64 lo = startx, hi = stopx;
  memory_window(color_row, &lo, &hi);
  if (has_aux) memory_window(aux_row, &lo, &hi);
  if (lo >= hi) return;
  startx = s32(lo);
  stopx = s32(hi);
  // Pixel indexes into the RAM taken as 16-bit words (both rows are even byte offsets).
  u16* const ram16 = reinterpret_cast<u16*>(f.ram);
  const s64 color_base = color_row / 2, aux_base = aux_row / 2;

  const s32 dx = startx - (setup->ax >> 4), dy = y - (setup->ay >> 4);
  s32 ir = step32(setup->startr, dx, setup->drdx, dy, setup->drdy);
  s32 ig = step32(setup->startg, dx, setup->dgdx, dy, setup->dgdy);
  s32 ib = step32(setup->startb, dx, setup->dbdx, dy, setup->dbdy);
  s32 ia = step32(setup->starta, dx, setup->dadx, dy, setup->dady);
  s32 iz = step32(setup->startz, dx, setup->dzdx, dy, setup->dzdy);
  s64 iw = s64(u64(setup->startw) + u64(s64(dy)) * u64(setup->dwdy) + u64(s64(dx)) * u64(setup->dwdx));
  tmu_iterator_t ti[2] = {};
  const tmu_setup_t tg[2] = {setup->tmu0, setup->tmu1};
  for (int u = 0; u < kUnits; u++) ti[u] = start_tmu_iterator(tg[u], dx, dy);

  for (s32 x = startx; x < stopx; x++) {
    st.pixels_in++;
    do {
      if ((fbz & FBZ_STIPPLE) && !stipple_passes(v, fbz, x, y)) {
        v->stats.total_stippled++;
        break;
      }
      const s32 wfloat = float_w(iw);
      s32 depthval;
      u16* const auxp = has_aux ? ram16 + (aux_base + x) : nullptr;
      if (!depth_stage(v, fbz, iz, wfloat, auxp, &depthval, st)) break;
      u32 texel = 0;
      if (kUnits > 0) texel = texture_stage(*v, kUnits, t0w, t1w, tg, ti, x, y);
      const rgba_t iter = {iterated_channel(ir), iterated_channel(ig), iterated_channel(ib),
                           iterated_channel(ia)};
      const s32 zwrap = wrapped_z(iz);
      rgba_t c;
      if (!color_path(v, cp, fbz, am, iter, zwrap, iw, texel, &c, st)) break;
      s32 prefog[3] = {c.r, c.g, c.b};
      fog_stage(v, fm, wfloat, zwrap, iw, iter.a, &c);
      blend_and_write(fbz, am, c, prefog, depthval, dr, x, ram16 + (color_base + x), auxp);
      st.pixels_out++;
    } while (false);
    ir = s32(u32(ir) + u32(setup->drdx));
    ig = s32(u32(ig) + u32(setup->dgdx));
    ib = s32(u32(ib) + u32(setup->dbdx));
    ia = s32(u32(ia) + u32(setup->dadx));
    iz = s32(u32(iz) + u32(setup->dzdx));
    iw = s64(u64(iw) + u64(setup->dwdx));
    for (int u = 0; u < kUnits; u++) step_tmu_iterator(ti[u], tg[u]);
  }
}
