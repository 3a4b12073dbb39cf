// The 3D card's triangles, fast fill and pipelined LFB writes, driven through its memory
// window as a driver drives them: the scanline walk's coverage, the rasterizer records
// and their hash, the pixel stages' number formats, and whole pixels through the pipeline.
#include <cstring>
#include <random>
#include <vector>

#include "devices/display/voodoo_pipeline.h"
#include "voodoo_fixture.h"

namespace {

class VoodooRasterTest : public VoodooTest {
 protected:
  void SetUp() override {
    VoodooTest::SetUp();
    start_card();
    // 640 pixels a row; buffer 0 at 0, buffer 1 at 0x96000, aux at 0x12C000.
    reg_write(0x214, 0x00201102 | (10u << 4));
    reg_write(0x218, (0x96u << 11));
  }
  static u16 pixel(u32 x, u32 y, u32 buffer = 0) {
    return ram16(state()->fbi.rgboffs[buffer] + 2 * (y * 640 + x));
  }
  static u16 aux(u32 x, u32 y) { return ram16(state()->fbi.auxoffs + 2 * (y * 640 + x)); }
  // Vertices in pixels (12.4 in the registers), then triangleCMD.
  static void triangle(double ax, double ay, double bx, double by, double cx, double cy) {
    const double v[6] = {ax, ay, bx, by, cx, cy};
    for (int i = 0; i < 6; i++) reg_write(0x008 + 4 * i, u32(s32(v[i] * 16)));
    reg_write(0x080, 0);
  }
  static u32 count_written(u32 buffer_bytes_from, u32 bytes, u16 value) {
    u32 n = 0;
    for (u32 i = 0; i < bytes; i += 2) n += ram16(buffer_bytes_from + i) == value;
    return n;
  }
};

TEST_F(VoodooRasterTest, WalkCoversPixelCentresOnceAndCountsTheTriangle) {
  reg_write(0x104, 0x2);           // fbzColorPath: color1
  reg_write(0x148, 0x00FFFFFF);    // color1 white
  reg_write(0x110, 0x200);         // fbzMode: colour writes, front buffer
  triangle(0, 0, 4, 0, 0, 4);      // spans (0,3) (0,2) (0,1) (0,0)
  EXPECT_EQ(reg_read(0x25C), 1u);  // fbiTrianglesOut
  EXPECT_EQ(count_written(0, 640 * 8 * 2, 0xFFFF), 6u);
  for (u32 y = 0; y < 3; y++)
    for (u32 x = 0; x < 3 - y; x++) EXPECT_EQ(pixel(x, y), 0xFFFF) << x << "," << y;
  EXPECT_EQ(state()->stats.thread_blocks[0].pixels_out, 6u);

  // Two triangles sharing a diagonal with additive blending: no pixel twice.
  reg_write(0x148, 0x00202020);
  reg_write(0x10C, 0x00004410);  // blend: one, one
  triangle(10, 10, 30, 10, 10, 30);
  triangle(30, 10, 30, 30, 10, 30);
  const u16 once = u16((4 << 11) | (8 << 5) | 4);
  for (u32 y = 10; y < 30; y++)
    for (u32 x = 10; x < 30; x++) ASSERT_EQ(pixel(x, y), once) << x << "," << y;
  EXPECT_EQ(pixel(30, 10), 0);
  EXPECT_EQ(pixel(10, 30), 0);

  // A half-pixel top vertex starts its scanline; all on one row draws nothing but counts.
  reg_write(0x10C, 0);
  reg_write(0x148, 0x00FFFFFF);
  triangle(100, 2.5, 110, 2.5, 100, 4);
  EXPECT_EQ(pixel(100, 2), 0xFFFF);
  triangle(200, 5, 210, 5, 220, 5);
  EXPECT_EQ(reg_read(0x25C), 5u);
  EXPECT_EQ(count_written(2 * (5 * 640 + 190), 80, 0xFFFF), 0u);
  // The reserved draw buffer: nothing, not counted.
  reg_write(0x110, 0x200 | (2u << 14));
  triangle(300, 0, 310, 0, 300, 10);
  EXPECT_EQ(reg_read(0x25C), 5u);
  EXPECT_EQ(pixel(300, 0), 0);
}

TEST_F(VoodooRasterTest, SubPixelCorrectionMovesTheStartValuesEveryTime) {
  fbi_state_t& f = state()->fbi;
  reg_write(0x110, 0);
  reg_write(0x008, 0x13);  // ax: dx = 8 - 3 = 5
  reg_write(0x00C, 0x25);  // ay: dy = 8 - 5 = 3
  reg_write(0x020, 0x1000);
  reg_write(0x040, 0x100);  // dRdX
  reg_write(0x060, 0x200);  // dRdY
  reg_write(0x104, FBZCP_SUBPIXEL);
  reg_write(0x080, 0);
  EXPECT_EQ(f.startr, 0x1000 + ((5 * 0x100 + 3 * 0x200) >> 4));
  reg_write(0x080, 0);
  EXPECT_EQ(f.startr, 0x1000 + 2 * ((5 * 0x100 + 3 * 0x200) >> 4));
}

TEST_F(VoodooRasterTest, RecordsAreFoundByTheirNormalisedWordsAndMoveToFront) {
  voodoo_state_t* v = state();
  EXPECT_EQ(v->rasterizer_count, KV_VOODOO_BUILTIN_ROWS);
  EXPECT_EQ(compute_raster_hash(0x2, 0, 0, 0x300, 0xFFFFFFFF, 0xFFFFFFFF), 33u);
  // Row 3 is the predefined record for these words.
  reg_write(0x104, 0x2);
  reg_write(0x10C, 0);
  reg_write(0x108, 0);
  reg_write(0x110, 0x300);
  rasterizer_entry_t* row3 = find_rasterizer(v, 0);
  EXPECT_EQ(row3, &v->rasterizer_pool[3]);
  EXPECT_EQ(row3->is_generic, 0);
  EXPECT_EQ(v->rasterizer_hash[33], row3);

  // What the effective words drop does not change the record.
  const struct {
    u32 reg, value;
    const char* what;
  } same[] = {
      {0x10C, 0x7F000000, "alpha reference"},
      {0x110, 0x300 | (1u << 14), "draw buffer"},
      {0x104, 0x2 | FBZCP_SUBPIXEL, "sub-pixel correction"},
      {0x108, 0x3E, "fog bits without fog"},
      {0x10C, 0x0000FF00, "blend factors without blending"},
  };
  for (const auto& c : same) {
    reg_write(0x104, 0x2), reg_write(0x10C, 0), reg_write(0x108, 0), reg_write(0x110, 0x300);
    reg_write(c.reg, c.value);
    EXPECT_EQ(find_rasterizer(v, 0), row3) << c.what;
  }
  reg_write(0x10C, 0x0000FF10);  // with blending on the factors count
  EXPECT_NE(find_rasterizer(v, 0), row3);

  // Texel format classes and the NCC select.
  for (u32 f : {0u, 3u, 7u}) EXPECT_EQ(normalize_texture_mode(f << 8 | 0x20), 0x000u) << f;
  for (u32 f : {10u, 11u, 12u}) EXPECT_EQ(normalize_texture_mode(f << 8), 0xA00u) << f;
  for (u32 f : {8u, 9u, 13u, 14u, 15u}) EXPECT_EQ(normalize_texture_mode(f << 8 | 0x80000000u), 0x800u) << f;

  // A new combination makes one generic record, found again at its bucket's head.
  reg_write(0x10C, 0), reg_write(0x104, 0x12345), reg_write(0x110, 0x1);
  const s32 before = v->rasterizer_count;
  rasterizer_entry_t* e = find_rasterizer(v, 0);
  EXPECT_EQ(e->is_generic, 1);
  EXPECT_EQ(e->callback, scanline_runtime_0tmu);
  EXPECT_EQ(find_rasterizer(v, 0), e);
  EXPECT_EQ(v->rasterizer_count, before + 1);
  const u32 bucket = compute_raster_hash(e->fbzColorPath, e->alphaMode, e->fogMode, e->fbzMode,
                                         e->textureMode0, e->textureMode1);
  EXPECT_EQ(v->rasterizer_hash[bucket], e);

  // Move to front: an untextured record behind its bucket's head comes to the head.
  for (rasterizer_entry_t* head : v->rasterizer_hash) {
    if (!head || !head->next || head->next->textureMode0 != 0xFFFFFFFF) continue;
    rasterizer_entry_t* second = head->next;
    reg_write(0x104, second->fbzColorPath), reg_write(0x10C, second->alphaMode);
    reg_write(0x108, second->fogMode), reg_write(0x110, second->fbzMode);
    EXPECT_EQ(find_rasterizer(v, 0), second);
    EXPECT_EQ(second->next, head);
    const u32 b = compute_raster_hash(second->fbzColorPath, second->alphaMode, second->fogMode,
                                      second->fbzMode, 0xFFFFFFFF, 0xFFFFFFFF);
    EXPECT_EQ(v->rasterizer_hash[b], second);
    break;
  }
}

// Row 3's words as constants: what a specialised variant of that row is.
void row3_variant(u16* dest, s32 y, const span_extent_t* span, const triangle_setup_t* setup, s32 threadid) {
  scanline_pipeline<0>(dest, y, span, setup, threadid, fixed_word_t<0x2>{}, fixed_word_t<0>{},
                       fixed_word_t<0>{}, fixed_word_t<0x300>{}, fixed_word_t<0xFFFFFFFF>{},
                       fixed_word_t<0xFFFFFFFF>{});
}

TEST_F(VoodooRasterTest, PipelineWithFixedWordsDrawsWhatTheGenericOneDraws) {
  reg_write(0x104, 0x2);
  reg_write(0x110, 0x300);  // dithered colour writes
  reg_write(0x148, 0x00805A3C);
  triangle(3.3, 1.2, 60.7, 9.9, 17.1, 40.6);
  std::vector<u16> generic(640 * 48);
  for (u32 i = 0; i < generic.size(); i++) generic[i] = ram16(2 * i);
  memset(state()->fbi.ram, 0, 640 * 48 * 2);
  rasterizer_entry_t* row3 = find_rasterizer(state(), 0);
  ASSERT_EQ(row3, &state()->rasterizer_pool[3]);
  row3->callback = row3_variant;
  triangle(3.3, 1.2, 60.7, 9.9, 17.1, 40.6);
  u32 drawn = 0;
  for (u32 i = 0; i < generic.size(); i++) {
    ASSERT_EQ(ram16(2 * i), generic[i]) << i;
    drawn += generic[i] != 0;
  }
  EXPECT_GT(drawn, 900u);
}

TEST_F(VoodooRasterTest, FullPoolDrawsWithAnUnlistedGenericRecordAndSaysSoOnce) {
  voodoo_state_t* v = state();
  reg_write(0x110, 0x200);
  for (u32 i = 0; i < 740; i++) {
    reg_write(0x104, 0x00100000u + i);  // distinct colour paths, none predefined
    find_rasterizer(v, 0);
  }
  EXPECT_EQ(v->rasterizer_count, KV_VOODOO_RASTER_POOL + 1);
  EXPECT_TRUE(logged("Out of space for new rasterizers!"));
  // The next one still draws.
  reg_write(0x104, 0x2 | 0x00200000u);
  reg_write(0x148, 0x00FFFFFF);
  triangle(0, 0, 4, 0, 0, 4);
  EXPECT_EQ(pixel(0, 0), 0xFFFF);
}

TEST_F(VoodooRasterTest, StageNumberFormats) {
  using namespace voodoo_pipe;
  const struct {
    s64 w;
    s32 expect;
  } ws[] = {{0x80000000ll, 0x1000}, {0x00010000, 0x10000}, {0x0000FFFF, 0xFFFF}, {0x100000000ll, 0}, {-1, 0}};
  for (const auto& c : ws) EXPECT_EQ(float_w(c.w), c.expect) << std::hex << c.w;
  const s32 zs[][2] = {{0x0FFFF000, 0xFFFF}, {0x10000000, 0xFFFF}, {0x10001000, 1}, {s32(0xFFFFF000), 0}};
  for (const auto& c : zs) EXPECT_EQ(wrapped_z(c[0]), c[1]) << std::hex << c[0];
  const s32 cs[][2] = {{0x0FF800, 255}, {0x100000, 255}, {0x101000, 1}, {s32(0xFFFFF000), 0}};
  for (const auto& c : cs) EXPECT_EQ(iterated_channel(c[0]), c[1]) << std::hex << c[0];
  // Source alpha, one minus source alpha: (200 * 129) >> 8 + (100 * 128) >> 8.
  EXPECT_EQ(blend_source(1, 200, 0x80, 100, 0xFF) + blend_dest(5, 100, 0x80, 200, 0xFF, 200), 150);
  // The dither tables: red 128 at (0, 0) and (1, 0) of the 4 x 4 matrix, white everywhere.
  const voodoo_state_t* v = state();
  EXPECT_EQ(v->dither4_lookup[(128 << 3) + 0], 15);
  EXPECT_EQ(v->dither4_lookup[(128 << 3) + 2], 16);
  for (u32 i = 0; i < 16; i++) {
    const u32 base = ((i >> 2) << 11) | ((i & 3) << 1) | (255 << 3);
    EXPECT_EQ(v->dither4_lookup[base], 31);
    EXPECT_EQ(v->dither4_lookup[base | 1], 63);
    EXPECT_EQ(v->dither2_lookup[base], 31);
  }
  EXPECT_EQ(v->fbi.fogdelta_mask, 0xFF);
}

TEST_F(VoodooRasterTest, FastFillFillsTheClipRectangleOfBothBuffers) {
  reg_write(0x118, 0x00000280);  // 0 to 640
  reg_write(0x11C, 0x000001E0);  // 0 to 480
  reg_write(0x148, 0x00FF0000);
  reg_write(0x130, 0x1234);
  reg_write(0x110, 0x600);  // colour and aux, front buffer, no dither
  EXPECT_EQ(fast_fill_command(state()), 153600u);
  EXPECT_EQ(count_written(0, 640 * 480 * 2, 0xF800), 640u * 480);
  EXPECT_EQ(count_written(state()->fbi.auxoffs, 640 * 480 * 2, 0x1234), 640u * 480);
  EXPECT_EQ(pixel(0, 0, 1), 0);  // the back buffer is untouched
  EXPECT_TRUE(state()->fbi.video_changed);

  // Red 128 dithered 4 x 4 alternates 15 and 16 along row 0; the flip takes the
  // pattern row from the unflipped y.
  reg_write(0x148, 0x00800000);
  reg_write(0x11C, 0x00000002);
  reg_write(0x110, 0x300 | FBZ_Y_ORIGIN);
  reg_write(0x21C, 0x001E4000 | (479u << 22));  // yorigin 479
  fast_fill_command(state());
  EXPECT_EQ(pixel(0, 479) >> 11, 15);
  EXPECT_EQ(pixel(1, 479) >> 11, 16);
  EXPECT_EQ(pixel(0, 478) >> 11, state()->dither4_lookup[(1 << 11) | (128 << 3)]);
  // An empty rectangle fills nothing.
  reg_write(0x11C, (100u << 16) | 100);
  EXPECT_EQ(fast_fill_command(state()), 0u);
}

TEST_F(VoodooRasterTest, DepthFunctionsAgainstAFastFilledAuxBuffer) {
  // Aux 0x8000 everywhere; a constant-depth triangle at 0x8000 through each function.
  reg_write(0x118, 0x00000280);
  reg_write(0x11C, 0x000001E0);
  reg_write(0x130, 0x8000);
  reg_write(0x110, 0x400);
  fast_fill_command(state());
  reg_write(0x104, 0x2);
  reg_write(0x148, 0x00FFFFFF);
  const bool expect[8] = {false, false, true, true, false, false, true, true};
  for (u32 fn = 0; fn < 8; fn++) {
    reg_write(0x02C, 0x8000u << 12);  // startZ
    reg_write(0x110, 0x210 | (fn << 5));
    const double x = 20.0 * fn;
    triangle(x, 0, x + 8, 0, x, 8);
    EXPECT_EQ(pixel(u32(x), 0) == 0xFFFF, expect[fn]) << "function " << fn;
  }
}

TEST_F(VoodooRasterTest, PipelinedLfbWritesRunThePipeline) {
  reg_write(0x110, 0x201);  // clip, colour writes
  reg_write(0x118, 0x00000280);
  reg_write(0x11C, 0x000001E0);
  reg_write(0x114, 0x100);  // format 0 through the pipeline, front buffer
  mem_write(kLfb, 0x12345678, 4);
  EXPECT_EQ(pixel(0, 0), 0x5678);
  EXPECT_EQ(pixel(1, 0), 0x1234);
  // Past the clip window's right edge nothing is written.
  mem_write(kLfb + 2 * 700, 0xFFFFFFFF, 4);
  EXPECT_EQ(pixel(700, 0), 0);
  // Without colour writes nothing either; with depth writes the depth value goes to aux.
  reg_write(0x110, 0x401);
  reg_write(0x114, 0x100 | 12);  // format 12: RGB565 + depth
  mem_write(kLfb + 4 * 5, 0xBEEF0000u | 0x1234, 4);
  EXPECT_EQ(pixel(5, 0), 0);
  EXPECT_EQ(aux(5, 0), 0xBEEF);
  EXPECT_EQ(reg_read(0x15C), 0u);  // fbiPixelsOut does not move on this path
}

TEST_F(VoodooRasterTest, HostileTrianglesAndFillsStayInsideTheCard) {
  std::mt19937 rng(45);
  const u32 regs[] = {0x104, 0x108, 0x10C, 0x110, 0x118, 0x11C, 0x130, 0x140,
                      0x214, 0x218, 0x21C, 0x300, 0x304, 0x308, 0x30C, 0x31C};
  for (int i = 0; i < 4000; i++) {
    const u32 r = rng() % 16;
    if (r < 6) {
      reg_write(regs[rng() % 16], rng());
    } else if (r < 12) {
      // Vertices from far left and above to past the buffers, any start value or gradient.
      const u32 n = 2 + rng() % 30;
      reg_write(4 * n, n < 8 ? u32(s32(rng() % 20000) - 5000) : rng());
    } else if (r < 15) {
      reg_write(rng() % 2 ? 0x080 : 0x100, rng());
    } else {
      reg_write(0x124, 0);
    }
  }
  EXPECT_EQ(card()->read_config(0x00, 2), 0x121Au);
}

}  // namespace
