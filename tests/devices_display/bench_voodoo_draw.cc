// Benchmark: the 3D card's triangles drawn through a predefined row's variant and through
// the generic rasterizer, side by side on the same scenes. Not a test; run it by hand:
//   voodoo_draw_bench [triangles]
// Each scene is a few thousand triangles of a few hundred pixels at fixed pseudo-random
// places; the two runs start from the same frame buffer and must end with the same one.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "devices/display/voodoo_pipeline.h"

namespace {

struct scene_t {
  const char* name;
  u32 fbzColorPath, alphaMode, fogMode, fbzMode, textureMode;  // as the guest writes them
  int units;
};

// The textured checkerboard of the drawing guest (RGB565, point-sampled, both units),
// the same bilinear and blended, and untextured Gouraud shading with a depth buffer.
const scene_t scenes[] = {
    {"textured checkerboard", 0x08000001, 0, 0, 0x200, 0x08241A00, 2},
    {"bilinear, blended, depth", 0x08000005, 0x0000000B, 0x00000009, 0x00000F71, 0x08241A07, 2},
    {"Gouraud, depth, 2x2 dither", 0x01024100, 0, 0, 0x00000F71, 0, 0},
};

struct bench_card_t {
  std::unique_ptr<voodoo_state_t> v = std::make_unique<voodoo_state_t>();
  std::unique_ptr<shared_texel_tables_t> tables = std::make_unique<shared_texel_tables_t>();
  std::vector<u8> ram = std::vector<u8>(KV_VOODOO_RAM_SIZE), texture[2];

  bench_card_t() {
    build_shared_texel_tables(tables.get());
    init_rasterizers(v.get());
    fbi_state_t& f = v->fbi;
    f.ram = ram.data();
    f.rowpixels = 640;
    f.auxoffs = 0x12C000;
    f.fogdelta_mask = 0xFF;
    std::mt19937 rng(1);
    for (int u = 0; u < 2; u++) {
      texture[u].resize(KV_VOODOO_RAM_SIZE);
      for (u8& b : texture[u]) b = u8(rng());
      init_texture_unit(&v->tmu[u], v->reg[1 + u], tables.get());
      v->tmu[u].ram = texture[u].data();
      v->reg[1 + u][VREG_tLOD] = 0x00000514;
    }
  }
};

// Draws `count` triangles of the scene; gives the pixels drawn.
u64 draw_scene(bench_card_t& c, const scene_t& s, int count) {
  voodoo_state_t* v = c.v.get();
  fbi_state_t& f = v->fbi;
  std::mt19937 rng(7);
  u64 pixels = 0;
  for (int i = 0; i < count; i++) {
    const s32 x = s32(rng() % 560), y = s32(rng() % 400);
    f.ax = s16(x * 16), f.ay = s16(y * 16);
    f.bx = s16((x + 40) * 16), f.by = s16((y + 4) * 16);
    f.cx = s16((x + 8) * 16), f.cy = s16((y + 36) * 16);
    f.startr = s32(rng() & 0xFFFFF), f.startg = s32(rng() & 0xFFFFF), f.startb = s32(rng() & 0xFFFFF);
    f.starta = 0x80000, f.startz = s32(rng() & 0xFFFFFFF);
    f.drdx = f.dgdy = 0x800, f.dbdx = -0x400, f.dzdx = 0x1000, f.dzdy = -0x800;
    f.startw = s64(1) << 32;
    for (int u = 0; u < s.units; u++) {
      texture_unit_t& t = v->tmu[u];
      t.starts = s64(rng() & 0xFF) << 32, t.startt = s64(rng() & 0xFF) << 32, t.startw = s64(1) << 32;
      t.dsdx = s64(1) << 30, t.dtdy = s64(1) << 30;
    }
    pixels += draw_triangle(v, reinterpret_cast<u16*>(f.ram), s.units);
  }
  return pixels;
}

double run(bench_card_t& c, const scene_t& s, int count, scanline_callback_t callback, u64* pixels,
           std::vector<u8>* result) {
  voodoo_state_t* v = c.v.get();
  u32* r = v->reg[0];
  r[VREG_fbzColorPath] = s.fbzColorPath, r[VREG_alphaMode] = s.alphaMode, r[VREG_fogMode] = s.fogMode;
  r[VREG_fbzMode] = s.fbzMode, r[VREG_clipLeftRight] = 640, r[VREG_clipLowYHighY] = 480;
  for (int u = 0; u < 2; u++) {
    v->reg[1 + u][VREG_textureMode] = s.textureMode;
    v->tmu[u].regdirty = 1;
  }
  rasterizer_entry_t* e = find_rasterizer(v, s.units);
  const scanline_callback_t own = e->callback;
  e->callback = callback ? callback : own;
  std::memset(c.ram.data(), 0, c.ram.size());
  const auto t0 = std::chrono::steady_clock::now();
  *pixels = draw_scene(c, s, count);
  const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  e->callback = own;
  *result = c.ram;
  return sec;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 20000;
  bench_card_t card;
  bool same = true;
  std::printf("%-28s %10s %14s %14s %8s\n", "scene", "pixels", "variant Mpx/s", "generic Mpx/s", "speed-up");
  for (const scene_t& s : scenes) {
    u64 pv = 0, pg = 0;
    std::vector<u8> fv, fg;
    const scanline_callback_t generic = s.units ? scanline_runtime_2tmu : scanline_runtime_0tmu;
    double tv = 1e9, tg = 1e9;
    for (int round = 0; round < 3; round++) {  // best of three, interleaved
      tv = std::min(tv, run(card, s, count, nullptr, &pv, &fv));
      tg = std::min(tg, run(card, s, count, generic, &pg, &fg));
    }
    rasterizer_entry_t* e = find_rasterizer(card.v.get(), s.units);
    const bool row = !e->is_generic;
    same = same && fv == fg && pv == pg;
    std::printf("%-28s %10llu %14.1f %14.1f %7.2fx%s\n", s.name, static_cast<unsigned long long>(pv),
                pv / tv / 1e6, pg / tg / 1e6, tg / tv, row ? "" : "  (no predefined row)");
  }
  std::printf("frame buffers %s\n", same ? "identical" : "DIFFER");
  return same ? 0 : 1;
}
