// The 3D card's texture units: their registers decoded into LOD limits, level offsets and
// lookup tables, the NCC tables and the palette, texture downloads through the memory
// window, and the per-pixel stage (LOD selection, every texel format, point and bilinear
// filtering, clamp and wrap, the texture combine) on textures the test downloads.
#include <cstring>
#include <random>
#include <vector>

#include "devices/display/voodoo_texture.h"
#include "voodoo_fixture.h"

namespace {

// The texture combine that outputs the fetched texel: zero other, add local (RGB and alpha).
constexpr u32 kLocal = TEXMODE_TC_ZERO_OTHER | (1u << TEXMODE_TC_ADD_SHIFT) | TEXMODE_TCA_ZERO_OTHER |
                       (1u << TEXMODE_TCA_ADD_SHIFT);
constexpr u32 kOne = 1u << 8;  // one level, in LOD units

class VoodooTextureTest : public VoodooTest {
 protected:
  // Register byte offsets within the window, for TMU `t` only.
  static u32 tmu_reg(int t, u32 reg) { return (2u << t) << 10 | reg; }
  static void tmu_write(int t, u32 reg, u32 value) { reg_write(tmu_reg(t, reg), value); }
  // A texture download: window byte offset 0x800000 + word offset x 4.
  static void tex_write(u32 word_offset, u32 data) { mem_write(kTex + (word_offset << 2), data, 4); }

  static texture_unit_t& unit(int t) { return state()->tmu[t]; }

  // Sets the unit's modes and brings its derived fields up to date, as a triangle does.
  static s32 prepare(int t, u32 mode, u32 tlod, u32 base = 0, u32 detail = 0) {
    tmu_write(t, 0x300, mode);
    tmu_write(t, 0x304, tlod);
    tmu_write(t, 0x308, detail);
    tmu_write(t, 0x30C, base);
    return prepare_texture_unit(state(), &unit(t));
  }

  // One pixel of the unit's pipeline at texel coordinates (u, v) of level 0, in 1/256
  // texel, without perspective.
  static u32 sample(int t, s64 u256, s64 v256, s32 lodbase = 0, u32 other = 0, s32 x = 0, s32 y = 0) {
    const texture_unit_t& tu = unit(t);
    return texture_pipeline(tu, runtime_word_t{tu.regs[VREG_textureMode]}, x, y, u256 << 24, v256 << 24, 0,
                            lodbase, other);
  }

  // Stores an 8-bit or 16-bit texel of level `lod` at (s, t) directly in texture memory.
  static void put8(int t, u32 lod, u32 s, u32 tt, u8 value) {
    texture_unit_t& tu = unit(t);
    tu.ram[(tu.lodoffset[lod] + tt * ((tu.wmask >> lod) + 1) + s) & tu.memmask] = value;
  }
  static void put16(int t, u32 lod, u32 s, u32 tt, u16 value) {
    texture_unit_t& tu = unit(t);
    const u32 a = (tu.lodoffset[lod] + 2 * (tt * ((tu.wmask >> lod) + 1) + s)) & tu.memmask;
    tu.ram[a] = u8(value);
    tu.ram[a + 1] = u8(value >> 8);
  }
};

TEST_F(VoodooTextureTest, ReciprocalLogAndTheLodBase) {
  start_card();
  const struct {
    s64 value, recip;
    s32 log;
  } cases[] = {
      {s64(1) << 32, 0x8000, 0},    {s64(1) << 31, 0x10000, 256},
      {s64(3) << 30, 0xAAAA, 106},  {1, 0, 8192},
      {0, 0x7FFFFFFF, 256000},      {-(s64(1) << 32), -0x8000, 0},
      {s64(1) << 33, 0x4000, -256}, {s64(0x7FFF) << 48, 0x7FFFFFFF, 256000},  // bits 48-63 are not looked at
  };
  for (const auto& c : cases) {
    const reciprocal_log_t r = reciprocal_log(c.value);
    EXPECT_EQ(r.recip, c.recip) << std::hex << c.value;
    EXPECT_EQ(r.log, c.log) << std::hex << c.value;
  }
  EXPECT_EQ(recip_log_table[0], 0x400000u);
  EXPECT_EQ(recip_log_table[1], 0u);
  EXPECT_EQ(recip_log_table[2 * 512], 0x200000u);
  EXPECT_EQ(recip_log_table[2 * 512 + 1], 0x400000u);

  // m = max(dx, dy) >> 16 = 2^32 gives the LOD base 1536; no gradient at all -126,464.
  unit(0).dsdx = s64(1) << 38;
  unit(0).dtdy = s64(1) << 30;
  EXPECT_EQ(prepare(0, 0, 0), 1536);
  unit(0).dsdx = unit(0).dtdy = 0;
  EXPECT_EQ(prepare(0, 0x0A00, 0), -126464);
  EXPECT_EQ(state()->stats.texture_mode[0], 1u);
  EXPECT_EQ(state()->stats.texture_mode[10], 1u);
}

TEST_F(VoodooTextureTest, SharedTablesExpandEveryLayout) {
  start_card();
  const shared_texel_tables_t& s = state()->tmushare;
  const struct {
    const u32* table;
    u32 index, argb;
  } cases[] = {
      {s.rgb332, 0x03, 0xFF0000FF},     {s.rgb332, 0xE0, 0xFFFF0000},     {s.rgb332, 0x1C, 0xFF00FF00},
      {s.rgb332, 0x49, 0xFF494955},     {s.ai44, 0x5A, 0x55AAAAAA},       {s.alpha8, 0x80, 0x80808080},
      {s.int8, 0x7F, 0xFF7F7F7F},       {s.argb1555, 0x8000, 0xFF000000}, {s.argb1555, 0x7FFF, 0x00FFFFFF},
      {s.rgb565, 0xF800, 0xFFFF0000},   {s.rgb565, 0x07E0, 0xFF00FF00},   {s.rgb565, 0x0841, 0xFF080808},
      {s.argb4444, 0x1234, 0x11223344}, {s.undefined, 0xFF, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.table[c.index], c.argb) << std::hex << c.index;
}

TEST_F(VoodooTextureTest, LevelOffsetsFollowSplitAndAspect) {
  start_card();
  // Only the even levels held (tLOD bit 19, bit 18 clear): odd levels take no space.
  prepare(0, 0, 1u << 19, 0x100);
  const texture_unit_t& u = unit(0);
  EXPECT_EQ(u.lodmask, 0x155u);
  EXPECT_EQ(u.lodoffset[0], 0x800u);
  EXPECT_EQ(u.lodoffset[1], 0x800u + 0x10000);
  EXPECT_EQ(u.lodoffset[2], u.lodoffset[1]);
  EXPECT_EQ(u.lodoffset[3], u.lodoffset[2] + 64 * 64);
  // 8-bit, aspect 3 with S wider: 256 x 32; levels 5, 6, 7 hold 8 x 1, 4 x 1, 2 x 1 and
  // level 7 counts as 4 texels.
  prepare(0, 0, (1u << 20) | (3u << 21));
  EXPECT_EQ(u.wmask, 255u);
  EXPECT_EQ(u.hmask, 31u);
  EXPECT_EQ(u.lodoffset[6] - u.lodoffset[5], 8u);
  EXPECT_EQ(u.lodoffset[7] - u.lodoffset[6], 4u);
  EXPECT_EQ(u.lodoffset[8] - u.lodoffset[7], 4u);
  // 16-bit doubles the sizes; a base near the top wraps the offsets into the 4 MB.
  prepare(0, TEXMODE_16BIT, 0, 0xFFFFF);
  EXPECT_EQ(u.lodoffset[0], 0x3FFFF8u);
  EXPECT_EQ(u.lodoffset[1], (0x3FFFF8u + 0x20000) & 0x3FFFFF);
  // LOD limits and bias in quarter levels; a negative bias sign-extends.
  prepare(0, 0, 0x3F000 | (12u << 6) | 4);
  EXPECT_EQ(u.lodmin, 256);
  EXPECT_EQ(u.lodmax, 768);
  EXPECT_EQ(u.lodbias, -64);
}

TEST_F(VoodooTextureTest, NccRegistersDecodeAndFeedThePalette) {
  start_card();
  texture_unit_t& u = unit(0);
  const u32 ncc0 = 0x324, ncc1 = 0x354;
  rebuild_ncc_texels(&u.ncc[0]);
  rebuild_ncc_texels(&u.ncc[1]);
  // Bit 31 on table 0's I/Q registers writes a palette pair, nothing else.
  tmu_write(0, ncc0 + 4 * 4, 0x81234567);
  EXPECT_EQ(u.palette[2], 0xFF234567u);
  tmu_write(0, ncc0 + 5 * 4, 0x81ABCDEF);
  EXPECT_EQ(u.palette[3], 0xFFABCDEFu);
  EXPECT_EQ(u.regs[VREG_nccTable0 + 4], 0u);
  EXPECT_EQ(u.ncc[0].dirty, 0u);
  // On table 1 the same value is an ordinary I value.
  tmu_write(0, ncc1 + 4 * 4, 0x81234567);
  EXPECT_EQ(u.ncc[1].ir[0], 72);
  EXPECT_EQ(u.ncc[1].ig[0], -94);
  EXPECT_EQ(u.ncc[1].ib[0], -153);
  EXPECT_EQ(u.ncc[1].dirty, 1u);

  // Y 0x10.., I and Q on table 0; the texels follow at the next triangle even without a
  // mode write, and clamp to 0-255.
  prepare(0, 1u << TEXMODE_FORMAT_SHIFT, 0);
  tmu_write(0, ncc0 + 0, 0x40302010);                           // y[0..3]
  tmu_write(0, ncc0 + 3 * 4, 0xF0000000);                       // y[15] = 0xF0
  tmu_write(0, ncc0 + 4 * 4, (20u << 18) | (0x1FFu << 9) | 5);  // I0: +20, -1, +5
  tmu_write(0, ncc0 + 8 * 4, (0x1F0u << 18) | (100u << 9));     // Q0: -16, +100, 0
  EXPECT_EQ(u.ncc[0].dirty, 1u);
  prepare_texture_unit(state(), &u);
  EXPECT_EQ(u.ncc[0].dirty, 0u);
  EXPECT_EQ(u.ncc[0].texel[0x00], 0xFF147315u);  // Y 0x10 + I0 + Q0: 20, 115, 21
  EXPECT_EQ(u.ncc[0].texel[0xF0], 0xFFF4FFF5u);  // green clamps at 255
  // The texel of a format-1 texture is that table's entry.
  put8(0, 0, 0, 0, 0xF0);
  tmu_write(0, 0x300, kLocal | (1u << TEXMODE_FORMAT_SHIFT));
  prepare_texture_unit(state(), &u);
  EXPECT_EQ(sample(0, 0, 0), 0xFFF4FFF5u);
}

TEST_F(VoodooTextureTest, EveryTexelFormatExpandsThroughItsTable) {
  start_card();
  tmu_write(0, 0x324 + 4 * 4, 0x80000000 | (0x33u << 24) | 0x123456);  // palette[0x66]
  const struct {
    u32 format, stored, argb;
  } cases[] = {
      {0, 0xE0, 0xFFFF0000},
      {2, 0x80, 0x80808080},
      {3, 0x7F, 0xFF7F7F7F},
      {4, 0x5A, 0x55AAAAAA},
      {5, 0x66, 0xFF123456},
      {6, 0x66, 0},
      {7, 0x12, 0},
      {8, 0xC0E3, 0xC0FF00FF},
      {10, 0xF800, 0xFFFF0000},
      {11, 0x7FFF, 0x00FFFFFF},
      {12, 0x1234, 0x11223344},
      {13, 0x307F, 0x307F7F7F},
      {14, 0x0166, 0x01123456},
      {15, 0xAB66, 0xAB000000},
  };
  for (const auto& c : cases) {
    prepare(0, kLocal | (c.format << TEXMODE_FORMAT_SHIFT), 0);
    if (c.format < 8)
      put8(0, 0, 3, 2, u8(c.stored));
    else
      put16(0, 0, 3, 2, u16(c.stored));
    EXPECT_EQ(sample(0, 3 * 256, 2 * 256), c.argb) << "format " << c.format;
  }
}

TEST_F(VoodooTextureTest, LodSelectionClampsDithersAndSkipsMissingLevels) {
  start_card();
  // A point-sampled 8-bit intensity texture whose texel (0, 0) names its level.
  const u32 mode = kLocal | (3u << TEXMODE_FORMAT_SHIFT);
  const struct {
    u32 tlod;
    s32 lodbase;
    s32 x, y;
    u32 dither;
    u32 level;
    const char* what;
  } cases[] = {
      {0xFC0, 0, 0, 0, 0, 0, "base 0: level 0"},
      {0xFC0, 300, 0, 0, 0, 1, "1.17 levels: level 1"},
      {0xFC0, 255, 0, 0, 0, 0, "just below level 1"},
      {0xFC0 | 8, 0, 0, 0, 0, 2, "lodmin 2 levels"},
      {4u << 6, 2000, 0, 0, 0, 1, "lodmax 1 level"},
      {(4u << 6) | 12, 0, 0, 0, 0, 1, "lodmin 3 above lodmax 1: lodmax wins"},
      {0xFC0 | (4u << 12), 200, 0, 0, 0, 1, "bias +1 level"},
      {0xFC0, 250, 0, 0, TEXMODE_LOD_DITHER, 0, "dither 0 at (0, 0)"},
      {0xFC0, 250, 1, 0, TEXMODE_LOD_DITHER, 1, "dither 8 at (1, 0) adds 128"},
      {0xFC0 | (1u << 19), 300, 0, 0, 0, 2, "even levels only: level 1 moves to 2"},
      {0xFC0, 100000, 0, 0, 0, 8, "past level 8 stays on level 8"},
      {0xFC0 | (3u << 18), 8 * 256, 0, 0, 0, 8, "odd levels only: level 8 moved up stays on 8"},
  };
  for (const auto& c : cases) {
    prepare(0, mode | c.dither, c.tlod);
    for (u32 l = 0; l <= 8; l++) put8(0, l, 0, 0, u8(0x10 + l));
    const u32 v = 0x10 + c.level;
    EXPECT_EQ(sample(0, 0, 0, c.lodbase, 0, c.x, c.y), 0xFF000000u | v * 0x010101u) << c.what;
  }
  // Perspective with W = 0: the LOD goes to lodmax.
  prepare(0, mode | TEXMODE_PERSPECTIVE, 12u << 6);  // lodmax 3 levels
  for (u32 l = 0; l <= 8; l++) put8(0, l, 0, 0, u8(0x10 + l));
  EXPECT_EQ(texture_pipeline(unit(0), runtime_word_t{unit(0).regs[VREG_textureMode]}, 0, 0, 0, 0, 0, 0, 0),
            0xFF131313u);
}

TEST_F(VoodooTextureTest, PointSamplingClampsOrWraps) {
  start_card();
  const u32 mode = kLocal | (3u << TEXMODE_FORMAT_SHIFT);
  const struct {
    u32 clamp;
    s64 u, v;
    u32 s, t;
  } cases[] = {
      {0, -256, 0, 255, 0},  // one texel left wraps to the last column
      {TEXMODE_CLAMP_S, -256, 0, 0, 0},
      {0, 256 * 256 + 512, 5 * 256, 2, 5},  // past the right edge wraps
      {TEXMODE_CLAMP_S, 256 * 256 + 512, 5 * 256, 255, 5},
      {TEXMODE_CLAMP_T, 7 * 256, -5 * 256, 7, 0},
      {TEXMODE_CLAMP_S, 7 * 256, -5 * 256, 7, 251},
      {0, 7 * 256 + 255, 5 * 256 + 1, 7, 5},  // fractions are dropped
  };
  for (const auto& c : cases) {
    prepare(0, mode | c.clamp, 0);
    put8(0, 0, c.s, c.t, 0x99);
    EXPECT_EQ(sample(0, c.u, c.v), 0xFF999999u) << c.u << "," << c.v;
    put8(0, 0, c.s, c.t, 0);
  }
  // In perspective mode W = 1.0 gives the same coordinates as none, W = 2.0 halves them.
  prepare(0, mode | TEXMODE_PERSPECTIVE, 0xFC0);
  put8(0, 0, 6, 6, 0x42);
  put8(0, 1, 3, 3, 0x24);
  const texture_unit_t& u = unit(0);
  const runtime_word_t m{u.regs[VREG_textureMode]};
  EXPECT_EQ(texture_pipeline(u, m, 0, 0, s64(6) << 32, s64(6) << 32, s64(1) << 32, 0, 0), 0xFF424242u);
  // W = 2.0: S / W = 6 texels; the LOD drops one level, clamped at lodmin 0.
  EXPECT_EQ(texture_pipeline(u, m, 0, 0, s64(12) << 32, s64(12) << 32, s64(2) << 32, 0, 0), 0xFF424242u);
  EXPECT_EQ(texture_pipeline(u, m, 0, 0, s64(12) << 32, s64(12) << 32, s64(2) << 32, 2 * 256, 0),
            0xFF242424u);
}

TEST_F(VoodooTextureTest, BilinearFilterBlendsFourTexels) {
  start_card();
  // 16-bit ARGB 4-4-4-4 texels A (0, 0), B (1, 0), C (0, 1), E (1, 1).
  const u32 mode = kLocal | (12u << TEXMODE_FORMAT_SHIFT) | TEXMODE_MAGNIFICATION_FILTER;
  prepare(0, mode, 0);
  put16(0, 0, 0, 0, 0x0000);
  put16(0, 0, 1, 0, 0xF000);
  put16(0, 0, 0, 1, 0x0F00);
  put16(0, 0, 1, 1, 0x00FF);
  // Texel centres are at half a texel; the fraction keeps 4 bits.
  EXPECT_EQ(sample(0, 128, 128), 0x00000000u);
  EXPECT_EQ(sample(0, 128 + 15, 128 + 15), 0x00000000u);  // below 1/16: A alone
  EXPECT_EQ(sample(0, 128 + 128, 128), 0x7F000000u);      // halfway to B
  EXPECT_EQ(sample(0, 128, 128 + 128), 0x007F0000u);      // halfway to C
  EXPECT_EQ(sample(0, 256, 256), 0x3F3F3F3Fu);            // the middle of all four
  // The minification filter alone leaves magnification (lod = lodmin) point-sampled.
  prepare(0, kLocal | (12u << TEXMODE_FORMAT_SHIFT) | TEXMODE_MINIFICATION_FILTER, 0);
  EXPECT_EQ(sample(0, 256, 256), 0x0000FFFFu);
  // With clamp S, half a texel left of column 0 blends column 0 with itself.
  prepare(0, mode | TEXMODE_CLAMP_S, 0);
  put16(0, 0, 255, 0, 0xFFFF);
  EXPECT_EQ(sample(0, 0, 128), 0x00000000u);
  prepare(0, mode, 0);
  EXPECT_EQ(sample(0, 0, 128), 0x7F7F7F7Fu);  // wrapped: half column 255, half column 0
}

TEST(VoodooBilinear, PackedBlendEqualsPerChannelInterpolation) {
  std::mt19937 rng(45);
  auto lerp = [](u32 x, u32 y, u32 f) { return u32((s32(x) * 256 + (s32(y) - s32(x)) * s32(f)) >> 8); };
  for (int i = 0; i < 20000; i++) {
    const u32 a = rng(), b = rng(), c = rng(), e = rng();
    const u32 sf = rng() & 0xFF, tf = rng() & 0xFF;
    const u32 r = bilinear_blend(a, b, c, e, sf, tf);
    for (int sh = 0; sh < 32; sh += 8) {
      auto ch = [sh](u32 v) { return (v >> sh) & 0xFF; };
      ASSERT_EQ(ch(r), lerp(lerp(ch(a), ch(b), sf), lerp(ch(c), ch(e), sf), tf))
          << std::hex << a << " " << b << " " << c << " " << e << " " << sf << " " << tf;
    }
  }
}

TEST_F(VoodooTextureTest, TextureCombineCases) {
  start_card();
  // The texel: ARGB 4-4-4-4 0x8C63 = ARGB 0x88CC6633; the other colour 0x40206080.
  const u32 fmt = 12u << TEXMODE_FORMAT_SHIFT;
  const u32 other = 0x40206080;
  const struct {
    u32 mode;
    u32 detail;
    s32 lodbase;
    u32 argb;
    const char* what;
  } cases[] = {
      {0, 0, 0, 0x40206080, "nothing set: the other colour passes"},
      {kLocal, 0, 0, 0x88CC6633, "zero other + add local: the texel"},
      {TEXMODE_TC_SUB_CLOCAL | TEXMODE_TCA_SUB_CLOCAL, 0, 0, 0x0000004D, "other - local, clamped at 0"},
      {TEXMODE_TC_REVERSE_BLEND | TEXMODE_TCA_REVERSE_BLEND, 0, 0, 0x00000000, "factor 0 not reversed: zero"},
      {(1u << TEXMODE_TC_MSELECT_SHIFT) | TEXMODE_TC_REVERSE_BLEND, 0, 0, 0x4019261A,
       "RGB x local colour, per channel"},
      {(3u << TEXMODE_TC_MSELECT_SHIFT) | TEXMODE_TC_REVERSE_BLEND | (2u << TEXMODE_TC_ADD_SHIFT), 0, 0,
       0x4099BBCC, "RGB x local alpha + local alpha"},
      {(2u << TEXMODE_TCA_MSELECT_SHIFT) | TEXMODE_TCA_REVERSE_BLEND | (3u << TEXMODE_TCA_ADD_SHIFT), 0, 0,
       0x98206080, "alpha x other alpha + local alpha"},
      {TEXMODE_TC_INVERT_OUTPUT | TEXMODE_TCA_INVERT_OUTPUT, 0, 0, 0xBFDF9F7F, "both inverted"},
      {(5u << TEXMODE_TC_MSELECT_SHIFT) | TEXMODE_TC_REVERSE_BLEND, 0, 0x80, 0x40103040,
       "RGB x LOD fraction (0x80)"},
      // detailbias 2 levels, shift 7: ((512 - 0) << 7) >> 8 = 256, limited to detailmax 0x20.
      {(4u << TEXMODE_TC_MSELECT_SHIFT) | TEXMODE_TC_REVERSE_BLEND, (2u << 8) | (7u << 14) | 0x20, 0,
       0x40040C10, "RGB x detail factor (max 0x20)"},
  };
  for (const auto& c : cases) {
    prepare(0, c.mode | fmt, 0xFC0, 0, c.detail);
    put16(0, 0, 0, 0, 0x8C63);
    EXPECT_EQ(sample(0, 0, 0, c.lodbase, other), c.argb) << c.what;
  }
}

TEST_F(VoodooTextureTest, StageRunsTmu1ThenTmu0AndHonoursSendConfig) {
  start_card();
  voodoo_state_t* v = state();
  // TMU1 outputs its intensity texel, TMU0 passes TMU1's result through (M = 0).
  tmu_setup_t setup[2] = {};
  tmu_iterator_t iter[2] = {};
  setup[0].lodbase = prepare(0, 0, 0);
  setup[1].lodbase = prepare(1, kLocal | (3u << TEXMODE_FORMAT_SHIFT), 0);
  put8(1, 0, 0, 0, 0x5A);
  auto stage = [&](int units) {
    return texture_stage(*v, units, runtime_word_t{unit(0).regs[VREG_textureMode]},
                         runtime_word_t{unit(1).regs[VREG_textureMode]}, setup, iter, 0, 0);
  };
  EXPECT_EQ(stage(2), 0xFF5A5A5Au);
  EXPECT_EQ(stage(1), 0u);  // one unit: TMU0 sees other colour 0
  // TMU1 with lodmin of 8 levels contributes nothing.
  setup[1].lodbase = prepare(1, kLocal | (3u << TEXMODE_FORMAT_SHIFT), 32);
  EXPECT_EQ(stage(2), 0u);
  // trexInit1 bit 18: TMU0 gives the configuration word.
  reg_write(tmu_reg(0, 0x320), 1u << 18);
  EXPECT_EQ(stage(2), tmu_config_word);
  reg_write(tmu_reg(0, 0x320), 0);
  // The iterators step by their X gradients from a start dx, dy pixels from vertex A.
  setup[0].starts = s64(1) << 32;
  setup[0].dsdx = s64(3) << 30;
  setup[0].dsdy = -(s64(1) << 32);
  tmu_iterator_t it = start_tmu_iterator(setup[0], 2, 1);
  EXPECT_EQ(it.s, (s64(1) << 32) - (s64(1) << 32) + 2 * (s64(3) << 30));
  step_tmu_iterator(it, setup[0]);
  EXPECT_EQ(it.s, 3 * (s64(3) << 30));
}

TEST_F(VoodooTextureTest, DownloadsLandWhereTheLayoutSaysAndStayInside) {
  start_card();
  texture_unit_t& u0 = unit(0);
  // 8-bit, width 256: word offset 0x201000 is row 0x20, column 0 of level 0.
  prepare(0, 0, 0, 0x40);
  tex_write(0x1000, 0x44332211);
  EXPECT_EQ(u0.lodoffset[0], 0x200u);
  EXPECT_EQ(0, memcmp(&u0.ram[0x200 + 0x2000], "\x11\x22\x33\x44", 4));
  // Column field: word offset bits 1-6 give texel columns 4 apart.
  tex_write(0x1000 | 0x3E, 0x88776655);
  EXPECT_EQ(0, memcmp(&u0.ram[0x200 + 0x2000 + 0x7C], "\x55\x66\x77\x88", 4));
  // 16-bit with tLOD bits 25 and 26: 0x11223344 stores 0x4433 then 0x2211.
  prepare(0, TEXMODE_16BIT | (10u << TEXMODE_FORMAT_SHIFT), (1u << 25) | (1u << 26));
  tex_write(0, 0x11223344);
  EXPECT_EQ(0, memcmp(&u0.ram[0], "\x33\x44\x11\x22", 4));
  // Level 8 placed at 0x3FFFFC: its third row's four bytes wrap one by one to the start.
  prepare(0, 0, 0, 0x7D555);
  EXPECT_EQ(u0.lodoffset[8], 0x3FFFFCu);
  tex_write((8u << 15) | (2u << 7), 0xDDCCBBAA);
  EXPECT_EQ(u0.ram[0x3FFFFE], 0xAA);
  EXPECT_EQ(u0.ram[0x3FFFFF], 0xBB);
  EXPECT_EQ(u0.ram[0], 0xCC);
  EXPECT_EQ(u0.ram[1], 0xDD);
  // The highest level, the last row and column of a 16-bit texture near the top: inside.
  prepare(0, TEXMODE_16BIT, 0, 0xFFFFF);
  for (u32 lod = 0; lod <= 8; lod++) tex_write((lod << 15) | (0xFFu << 7) | 0x7F, 0x12345678);
  // Levels 9-15 and units 2 and 3 are dropped.
  std::vector<u8> before(u0.ram, u0.ram + KV_VOODOO_RAM_SIZE);
  std::vector<u8> before1(unit(1).ram, unit(1).ram + KV_VOODOO_RAM_SIZE);
  for (u32 lod = 9; lod <= 15; lod++) tex_write(lod << 15, 0xFFFFFFFF);
  mem_write(kTex + 0x400000, 0xFFFFFFFF, 4);
  mem_write(kTex + 0x7FFFFC, 0xFFFFFFFF, 4);
  EXPECT_EQ(0, memcmp(before.data(), u0.ram, KV_VOODOO_RAM_SIZE));
  EXPECT_EQ(0, memcmp(before1.data(), unit(1).ram, KV_VOODOO_RAM_SIZE));
  // Unit 1 at window byte offset 0xA00000, decoded by its own registers.
  prepare(1, 0, 0, 0x10);
  mem_write(kTex + 0x200000, 0x04030201, 4);
  EXPECT_EQ(0, memcmp(&unit(1).ram[0x80], "\x01\x02\x03\x04", 4));
  EXPECT_EQ(state()->stats.texture_writes, 23u);
}

// Random modes, layouts, NCC values and iterators through both units' stage: every
// fetch must stay inside texture memory (run under AddressSanitizer for that).
TEST_F(VoodooTextureTest, HostileModesAndIteratorsStayInsideTextureMemory) {
  start_card();
  std::mt19937 rng(4545);
  auto wide = [&rng] { return s64((u64(rng()) << 32) | rng()); };
  tmu_setup_t setup[2] = {};
  tmu_iterator_t iter[2] = {};
  u32 seen = 0;
  for (int i = 0; i < 20000; i++) {
    const int t = int(rng() & 1);
    switch (rng() % 4) {
      case 0: tmu_write(t, 0x300 + 4 * (rng() % 4), rng()); break;
      case 1: tmu_write(t, 0x324 + 4 * (rng() % 24), rng()); break;
      case 2: tex_write(rng() & 0x1FFFFF, rng()); break;
      default: break;
    }
    unit(t).dsdx = wide();
    unit(t).dtdy = wide() >> (rng() % 64);
    setup[t].lodbase = prepare_texture_unit(state(), &unit(t));
    for (int k = 0; k < 2; k++) iter[k] = {wide() >> (rng() % 64), wide() >> (rng() % 64), wide()};
    if (rng() % 4 == 0) iter[0].w = 0;
    seen ^= texture_stage(*state(), 2, runtime_word_t{unit(0).regs[VREG_textureMode]},
                          runtime_word_t{unit(1).regs[VREG_textureMode]}, setup, iter, s32(rng() % 1024),
                          s32(rng() % 1024));
  }
  EXPECT_NE(seen, 0u);
}

// A textured triangle from the guest's side: a checkerboard downloaded through the window,
// S and T iterated one texel a pixel, drawn with the texture as the colour.
TEST_F(VoodooTextureTest, TexturedTriangleShowsTheDownloadedCheckerboard) {
  start_card();
  reg_write(0x214, 0x00201102 | (10u << 4));  // 640 pixels a row
  reg_write(0x218, 0x96u << 11);
  // 8-bit RGB 3-3-2 checks of 8 x 8 texels: red (0xE0) and green (0x1C), four a write.
  for (u32 t = 0; t < 64; t++)
    for (u32 s = 0; s < 64; s += 4) {
      const u32 c = (((s >> 3) ^ (t >> 3)) & 1) ? 0xE0 : 0x1C;
      tex_write((t << 7) | ((s / 4) << 1), c * 0x01010101u);
    }
  tmu_write(1, 0x304, 32);            // TMU1 off: lodmin of 8 levels
  reg_write(0x104, 1u | (1u << 27));  // fbzColorPath: texture colour, texturing on
  reg_write(0x110, 0x200);            // fbzMode: colour writes to the front buffer
  reg_write(0x0D4, 0x3F800000);       // fdSdX 1.0
  reg_write(0x0F8, 0x3F800000);       // fdTdY 1.0
  auto draw = [](u32 texture_mode) {
    tmu_write(0, 0x300, texture_mode);
    const s32 v[6] = {0, 0, 64, 0, 0, 64};
    for (int i = 0; i < 6; i++) reg_write(0x008 + 4 * i, u32(v[i] * 16));
    reg_write(0x080, 0);
  };
  auto pixel = [](u32 x, u32 y) { return ram16(2 * (y * 640 + x)); };
  const u16 red = 0xF800, green = 0x07E0;
  draw(kLocal);
  for (u32 y = 0; y < 63; y++)
    for (u32 x = 0; x + y < 63; x++)
      ASSERT_EQ(pixel(x, y), (((x >> 3) ^ (y >> 3)) & 1) ? red : green) << x << "," << y;
  EXPECT_EQ(state()->stats.texture_mode[0], 2u);  // both units take part, both format 0
  // Bilinear: half a texel back, so a check's first column is half its left neighbour.
  draw(kLocal | TEXMODE_MAGNIFICATION_FILTER);
  EXPECT_EQ(pixel(4, 2), green);
  EXPECT_EQ(pixel(8, 2), 0x7BE0);  // 0x7F red + 0x7F green
  EXPECT_EQ(pixel(9, 2), red);
}

// The predefined rasterizers fix the textureMode word at compile time; the stage so built
// must give what the run-time word gives, pixel for pixel.
template <u32 kMode>
void expect_fixed_matches_runtime(const texture_unit_t& u, std::mt19937_64& rng) {
  for (int i = 0; i < 2000; i++) {
    const s64 S = s64(rng()) >> (rng() % 40), T = s64(rng()) >> (rng() % 40), W = s64(rng()) >> (rng() % 40);
    const s32 x = s32(rng() % 64), y = s32(rng() % 64), lodbase = s32(rng() % 4000) - 1000;
    const u32 other = u32(rng());
    ASSERT_EQ(texture_pipeline(u, fixed_word_t<kMode>{}, x, y, S, T, W, lodbase, other),
              texture_pipeline(u, runtime_word_t{kMode}, x, y, S, T, W, lodbase, other))
        << std::hex << kMode;
  }
}

TEST_F(VoodooTextureTest, FixedModeWordsMatchTheRuntimeStage) {
  start_card();
  for (u32 a = 0; a < KV_VOODOO_RAM_SIZE; a++) unit(0).ram[a] = u8(a * 37 + (a >> 9));
  std::mt19937_64 rng(16102);
  const u32 kA = 0x0C26100F, kB = 0x0C261ACF, kC = 0x0C2610FF, kD = 0x0C26158F;
  // Each run with the unit set up for that very word (format, NCC table, 16-bit texels).
  prepare(0, kA, 0xFC0, 0x1234, 0x0000C8FF);
  expect_fixed_matches_runtime<kA>(unit(0), rng);
  prepare(0, kB, 0x00FC1, 0x7FF);
  expect_fixed_matches_runtime<kB>(unit(0), rng);
  prepare(0, kC, (1u << 19) | 0xFC0);
  expect_fixed_matches_runtime<kC>(unit(0), rng);
  prepare(0, kD, (1u << 20) | (2u << 21) | 0xFC0);
  expect_fixed_matches_runtime<kD>(unit(0), rng);
}

// Textured triangles from a guest that programs the units with nonsense: random texture
// registers on either unit, random S, T and W starts and gradients, downloads anywhere,
// vertices anywhere. Nothing may reach outside the card's memories (run under ASan).
TEST_F(VoodooTextureTest, HostileTexturedTrianglesStayInsideTheCard) {
  start_card();
  reg_write(0x214, 0x00201102 | (10u << 4));
  std::mt19937 rng(1545);
  const u32 st_regs[] = {0x0B4, 0x0B8, 0x0BC, 0x0D4, 0x0D8, 0x0DC, 0x0F4, 0x0F8, 0x0FC,
                         0x034, 0x038, 0x03C, 0x054, 0x058, 0x05C, 0x074, 0x078, 0x07C};
  for (int i = 0; i < 3000; i++) {
    const u32 r = rng() % 16;
    if (r < 4) {
      reg_write(((rng() % 4) << 10) | (0x300 + 4 * (rng() % 33)), rng());
    } else if (r < 7) {
      reg_write(st_regs[rng() % 18], rng());
    } else if (r < 9) {
      mem_write(kTex + (rng() & 0x7FFFFC), rng(), 4);
    } else if (r < 12) {
      const u32 n = 2 + rng() % 6;
      reg_write(4 * n, u32(s32(rng() % 20000) - 5000));
    } else if (r < 13) {
      reg_write(0x104, rng() | (1u << 27));
      reg_write(0x110, (rng() & ~(3u << 14)) | 0x200);
    } else {
      reg_write(0x080, rng());
    }
  }
  EXPECT_EQ(card()->read_config(0x00, 2), 0x121Au);
}

}  // namespace
