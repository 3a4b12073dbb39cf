// The 3D card's predefined variants against the generic rasterizers: every row's variant
// and the generic rasterizer of its unit count draw random spans from random register
// states that select the row, each on its own copy of the card, and must leave the same
// colour and aux buffers, counters and stipple register. Then the table itself: each row
// bound to its own entry point, its words effective and unique, and mode combinations
// just beside a row drawn by a generic record the same way as the row's variant.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "devices/display/voodoo_pipeline.h"

namespace {

constexpr u32 kAbsent = 0xFFFFFFFFu;

// One copy of the card: the state and its own frame buffer memory.
struct card_copy_t {
  std::unique_ptr<voodoo_state_t> v = std::make_unique<voodoo_state_t>();
  std::vector<u8> ram = std::vector<u8>(KV_VOODOO_RAM_SIZE);
};

class VoodooVariantsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tables_ = new shared_texel_tables_t;
    build_shared_texel_tables(tables_);  // also the reciprocal/log table
    std::mt19937 rng(0x7E57);
    for (auto& ram : texture_ram_) {
      ram.resize(KV_VOODOO_RAM_SIZE);
      for (u8& b : ram) b = u8(rng());
    }
    lookup_.resize(65536);
    for (u32& e : lookup_) e = rng();
  }
  static void TearDownTestSuite() { delete tables_; }

  void SetUp() override {
    init_rasterizers(a_.v.get());
    std::mt19937 rng(0xF00D);
    for (u8& b : a_.ram) b = u8(rng());
    b_.ram = a_.ram;
  }

  static u32 pick(std::mt19937& rng, std::initializer_list<u32> values) {
    return values.begin()[rng() % values.size()];
  }

  // A raw textureMode register value that normalises to `word`, with random bits where
  // selection drops them (NCC table, download mode, the format within its class).
  static u32 raw_texture_mode(std::mt19937& rng, u32 word) {
    if (word == kAbsent) return rng();
    const u32 cls = (word >> 8) & 0xF;
    const u32 format = cls == 0     ? rng() % 8
                       : cls == 0xA ? pick(rng, {10, 11, 12})
                                    : pick(rng, {8, 9, 13, 14, 15});
    return (word & ~0xF00u) | (rng() & 0x80000020u) | (format << 8);
  }

  // Registers normalising to the six words, and random values in everything else the
  // pipeline reads: clip rectangle, colours, keys, fog tables, buffer layout, texture units.
  void randomize_state(std::mt19937& rng, const rasterizer_entry_t& row) {
    voodoo_state_t* v = a_.v.get();
    u32* r = v->reg[0];
    r[VREG_fbzColorPath] = row.fbzColorPath | (rng() & 0x0C000000u);
    u32 am = row.alphaMode | (rng() & 0xFF000000u);
    if (!(row.alphaMode & 1)) am |= rng() & 0xEu;
    if (!(row.alphaMode & 0x10)) am |= rng() & 0x00FFFF00u;
    r[VREG_alphaMode] = am;
    r[VREG_fogMode] = row.fogMode ? row.fogMode : rng() & ~1u;
    r[VREG_fbzMode] = row.fbzMode | (rng() & 0xC000u);
    v->reg[1][VREG_textureMode] = raw_texture_mode(rng, row.textureMode0);
    v->reg[2][VREG_textureMode] = raw_texture_mode(rng, row.textureMode1);
    ASSERT_TRUE(row.textureMode0 == kAbsent ||
                normalize_texture_mode(v->reg[1][VREG_textureMode]) == row.textureMode0);

    if (rng() % 8) {
      const u32 l = rng() % 100, rgt = 400 + rng() % 624, lo = rng() % 100, hi = 300 + rng() % 724;
      r[VREG_clipLeftRight] = (l << 16) | rgt;
      r[VREG_clipLowYHighY] = (lo << 16) | hi;
    } else {
      r[VREG_clipLeftRight] = rng();
      r[VREG_clipLowYHighY] = rng();
    }
    for (u32 i : {VREG_zaColor, VREG_chromaKey, VREG_color0, VREG_color1, VREG_fogColor, VREG_stipple})
      r[i] = rng();
    if (rng() % 3 == 0) r[VREG_chromaKey] = r[VREG_color1];

    fbi_state_t& f = v->fbi;
    f.ram = a_.ram.data();
    f.rowpixels = pick(rng, {64, 640, 800, 1024});
    f.yorigin = rng() % 4 ? rng() & 0x3FF : rng();
    f.auxoffs = pick(rng, {KV_VOODOO_NO_BUFFER, 0x12C000, 0x12C000, 0x12C000, u32(rng() % KV_VOODOO_RAM_SIZE),
                           u32(KV_VOODOO_RAM_SIZE - 2 * (rng() % 2048) - 1)});
    for (u32 i = 0; i < 64; i++) f.fogblend[i] = u8(rng()), f.fogdelta[i] = u8(rng());
    f.fogdelta_mask = 0xFF;
    v->send_config = rng() % 8 == 0;
    for (int u = 0; u < 2; u++) {
      texture_unit_t& t = v->tmu[u];
      t.ram = texture_ram_[u].data();
      t.memmask = KV_VOODOO_RAM_SIZE - 1;
      t.activetable = lookup_.data();
      t.lodmin = s32(rng() % 64) * 64;
      t.lodmax = s32(rng() % 64) * 64;
      t.lodbias = (s32(rng() % 64) - 32) * 64;
      t.lodmask = pick(rng, {0x1FF, 0xAA, 0x155});
      for (u32& o : t.lodoffset) o = rng();
      const u32 narrow = 255u >> (rng() % 4);
      t.wmask = rng() % 2 ? 255 : narrow;
      t.hmask = t.wmask == 255 ? narrow : 255;
      t.fracmask = pick(rng, {0xF0, 0xFF});
      t.detailbias = s32(rng() % 4096) - 1024;
      t.detailshift = u8(rng() % 8);
      t.detailmax = s32(rng() % 256);
    }
  }

  static s64 random64(std::mt19937& rng) {
    const s64 x = s64((u64(rng()) << 32) | rng());
    return x >> (rng() % 40);
  }
  static s32 random32(std::mt19937& rng) { return s32(rng()) >> (rng() % 16); }

  static void randomize_setup(std::mt19937& rng, triangle_setup_t* s) {
    memset(s, 0, sizeof(*s));
    s->ax = s16(s32(rng() % 20000) - 2000);
    s->ay = s16(s32(rng() % 20000) - 2000);
    for (s32* p : {&s->startr, &s->startg, &s->startb, &s->starta, &s->startz, &s->drdx, &s->dgdx, &s->dbdx,
                   &s->dadx, &s->dzdx, &s->drdy, &s->dgdy, &s->dbdy, &s->dady, &s->dzdy})
      *p = random32(rng);
    for (s64* p : {&s->startw, &s->dwdx, &s->dwdy}) *p = random64(rng);
    for (tmu_setup_t* t : {&s->tmu0, &s->tmu1}) {
      for (s64* p :
           {&t->starts, &t->startt, &t->startw, &t->dsdx, &t->dtdx, &t->dwdx, &t->dsdy, &t->dtdy, &t->dwdy})
        *p = random64(rng);
      t->lodbase = s32(rng() % 5120) - 1024;
    }
  }

  // The spans that the clip and memory edges make interesting, then random ones.
  static span_extent_t random_span(std::mt19937& rng) {
    static const span_extent_t edges[] = {{0, 0}, {3, 5}, {500, 520}, {5, 700}, {-40, 12}, {1000, 1100}};
    if (rng() % 8 == 0) return edges[rng() % (sizeof(edges) / sizeof(edges[0]))];
    if (rng() % 1000 == 0) return {-32768, 32767};
    const s32 start = s32(rng() % 1200) - 100;
    return {s16(start), s16(start + s32(rng() % 64))};
  }

  // Runs `spans` random spans through `variant` on copy A and `generic` on copy B from
  // the state in A; every counter and the stipple register must agree after each span.
  void run_pair(std::mt19937& rng, scanline_callback_t variant, scanline_callback_t generic, int spans,
                int row) {
    *b_.v = *a_.v;
    b_.v->fbi.ram = b_.ram.data();
    triangle_setup_t sa, sb;
    randomize_setup(rng, &sa);
    sb = sa;
    sa.state = a_.v.get();
    sb.state = b_.v.get();
    // Destinations near the start, in the middle and at the very end of the memory.
    const u32 offs = pick(rng, {0, 0, 0x96000, 0x96000, u32(rng() % KV_VOODOO_RAM_SIZE) & ~1u,
                                u32(KV_VOODOO_RAM_SIZE - 2 * (rng() % 4096) - 2)});
    for (int i = 0; i < spans; i++) {
      const s32 y = rng() % 4 ? s32(rng() % 480) : s32(rng() % 1150) - 50;
      const span_extent_t span = random_span(rng), copy = span;
      const s32 thread = s32(rng() % 16);
      variant(reinterpret_cast<u16*>(a_.ram.data() + offs), y, &span, &sa, thread);
      generic(reinterpret_cast<u16*>(b_.ram.data() + offs), y, &copy, &sb, thread);
      ASSERT_EQ(0, memcmp(&a_.v->stats, &b_.v->stats, sizeof(voodoo_stats_t)))
          << "row " << row << " span " << span.startx << ".." << span.stopx << " y " << y;
      ASSERT_EQ(a_.v->reg[0][VREG_stipple], b_.v->reg[0][VREG_stipple]) << "row " << row;
    }
  }

  // The buffers of both copies agree (and are made equal again for the next case).
  void expect_same_memory(int row) {
    const auto diff = std::mismatch(a_.ram.begin(), a_.ram.end(), b_.ram.begin());
    EXPECT_TRUE(diff.first == a_.ram.end())
        << "row " << row << " differs at byte 0x" << std::hex << (diff.first - a_.ram.begin());
    if (diff.first != a_.ram.end()) b_.ram = a_.ram;
  }

  static scanline_callback_t generic_for(const rasterizer_entry_t& row) {
    return row.textureMode0 == kAbsent ? scanline_runtime_0tmu : scanline_runtime_2tmu;
  }
  static int units_of(const rasterizer_entry_t& row) { return row.textureMode0 == kAbsent ? 0 : 2; }

  static shared_texel_tables_t* tables_;
  static std::vector<u8> texture_ram_[2];
  static std::vector<u32> lookup_;
  card_copy_t a_, b_;
};

shared_texel_tables_t* VoodooVariantsTest::tables_;
std::vector<u8> VoodooVariantsTest::texture_ram_[2];
std::vector<u32> VoodooVariantsTest::lookup_;

TEST_F(VoodooVariantsTest, EveryVariantDrawsWhatTheGenericRasterizerDraws) {
  constexpr int kStates = 64, kSpans = 32;
  for (int row = 0; row < KV_VOODOO_BUILTIN_ROWS; row++) {
    const rasterizer_entry_t& e = builtin_rasterizer_table[row];
    std::mt19937 rng(0x5EED0000u + u32(row));
    for (int s = 0; s < kStates; s++) {
      randomize_state(rng, e);
      ASSERT_FALSE(HasFatalFailure());
      // Selection takes these registers to the row's record and its variant.
      const rasterizer_entry_t* found = find_rasterizer(a_.v.get(), units_of(e));
      ASSERT_EQ(found->callback, e.callback) << "row " << row;
      ASSERT_EQ(found->is_generic, 0) << "row " << row;
      run_pair(rng, e.callback, generic_for(e), kSpans, row);
      ASSERT_FALSE(HasFatalFailure());
    }
    expect_same_memory(row);
    // The random states must reach the row's writes, not only its clip and tests.
    u32 written = 0;
    for (const voodoo_thread_stats_t& t : a_.v->stats.thread_blocks) written += t.pixels_out;
    EXPECT_GT(written, 100u) << "row " << row;
    memset(&a_.v->stats, 0, sizeof(a_.v->stats));
  }
}

TEST_F(VoodooVariantsTest, EachRowHasItsOwnEntryAndEffectiveUniqueWords) {
  std::set<scanline_callback_t> entries;
  std::set<std::vector<u32>> keys;
  int rows = 0;
  for (const rasterizer_entry_t* e = builtin_rasterizer_table; e->callback; e++, rows++) {
    SCOPED_TRACE(rows);
    EXPECT_NE(e->callback, scanline_runtime_0tmu);
    EXPECT_NE(e->callback, scanline_runtime_1tmu);
    EXPECT_NE(e->callback, scanline_runtime_2tmu);
    EXPECT_TRUE(entries.insert(e->callback).second);
    EXPECT_TRUE(
        keys.insert({e->fbzColorPath, e->alphaMode, e->fogMode, e->fbzMode, e->textureMode0, e->textureMode1})
            .second);
    EXPECT_EQ(e->next, nullptr);
    EXPECT_EQ(e->is_generic, 0);
    EXPECT_EQ(e->hits | e->polys | e->display, 0u);
    // The words are those selection forms: no bit it drops, texture words in class form.
    EXPECT_EQ(e->fbzColorPath & 0x0C000000u, 0u);
    EXPECT_EQ(e->alphaMode & 0xFF000000u, 0u);
    EXPECT_TRUE((e->alphaMode & 1) || !(e->alphaMode & 0xEu));
    EXPECT_TRUE((e->alphaMode & 0x10) || !(e->alphaMode & 0x00FFFF00u));
    EXPECT_TRUE((e->fogMode & 1) || e->fogMode == 0);
    EXPECT_EQ(e->fbzMode & 0xC000u, 0u);
    // Every row is untextured or uses both units.
    EXPECT_EQ(e->textureMode0 == kAbsent, e->textureMode1 == kAbsent);
    for (u32 t : {e->textureMode0, e->textureMode1})
      EXPECT_TRUE(t == kAbsent || normalize_texture_mode(t) == t);
  }
  EXPECT_EQ(rows, KV_VOODOO_BUILTIN_ROWS);
}

// Words one field away from a row select no row: the card makes a generic record, and
// where the field changes nothing (no depth test, no blending) it draws what the row's
// variant draws.
TEST_F(VoodooVariantsTest, NearMissesGetGenericRecordsThatDrawTheSame) {
  struct near_miss_t {
    int row;
    u32 fbz_clear;  // fbzMode bits cleared from the row's word
  };
  for (const near_miss_t& n : {near_miss_t{7, 0x20}, near_miss_t{46, 1u << 19}}) {
    SCOPED_TRACE(n.row);
    rasterizer_entry_t miss = builtin_rasterizer_table[n.row];
    miss.fbzMode &= ~n.fbz_clear;
    std::mt19937 rng(0xBE51DEu + u32(n.row));
    for (int s = 0; s < 16; s++) {
      randomize_state(rng, miss);
      const rasterizer_entry_t* found = find_rasterizer(a_.v.get(), 0);
      ASSERT_EQ(found->is_generic, 1);
      ASSERT_EQ(found->callback, scanline_runtime_0tmu);
      ASSERT_EQ(found->fbzMode, miss.fbzMode);
      run_pair(rng, builtin_rasterizer_table[n.row].callback, found->callback, 128, n.row);
      ASSERT_FALSE(HasFatalFailure());
    }
    expect_same_memory(n.row);
  }
}

// The stages that an untextured row's words switch on, named as the row list names them.
std::string untextured_stages(const rasterizer_entry_t& e) {
  static const char* const functions[8] = {"never", "<", "==", "<=", ">", "!=", ">=", "always"};
  std::vector<std::string> s;
  const u32 fbz = e.fbzMode, am = e.alphaMode;
  if (fbz & FBZ_CLIP) s.push_back("clip");
  if (fbz & FBZ_Y_ORIGIN) s.push_back("y-flip");
  if (fbz & FBZ_CHROMA_KEY) s.push_back("chroma key");
  if (fbz & FBZ_DEPTH_TEST)
    s.push_back(std::string("depth ") + ((fbz & FBZ_W_BUFFER) ? "W " : "Z ") + functions[(fbz >> 5) & 7] +
                ((fbz & FBZ_DEPTH_BIAS) ? " +bias" : ""));
  if (am & 1) s.push_back(std::string("alpha test ") + functions[(am >> 1) & 7]);
  if (e.fogMode == 1) s.push_back("fog table");
  if (e.fogMode == 9) s.push_back("fog alpha");
  if (am & 0x10) s.push_back((fbz & FBZ_DITHER_SUB) ? "blend dither-sub" : "blend");
  if (fbz & FBZ_DITHER_ON) s.push_back((fbz & FBZ_DITHER_2X2_ON) ? "dither 2x2" : "dither 4x4");
  if (fbz & FBZ_RGB_WRITE) s.push_back((fbz & FBZ_AUX_WRITE) ? "write colour and aux" : "write colour");
  std::string out;
  for (const std::string& x : s) out += (out.empty() ? "" : ", ") + x;
  return out;
}

// Each untextured row's stages, recomputed from its words, against the row list.
TEST_F(VoodooVariantsTest, UntexturedRowsEnableTheListedStages) {
  static const struct {
    int row;
    const char* stages;
  } rows[] = {
      {3, "dither 4x4, write colour"},
      {7, "clip, chroma key, fog table, dither 4x4, write colour"},
      {8, "clip, y-flip, depth Z always +bias, blend dither-sub, dither 4x4, write colour and aux"},
      {21, "clip, chroma key, fog table, dither 4x4, write colour"},
      {25, "clip, blend dither-sub, dither 4x4, write colour"},
      {46, "clip, chroma key, fog table, dither 4x4, write colour"},
      {47, "clip, chroma key, fog table, dither 4x4, write colour"},
      {49, "clip, depth W <= +bias, blend dither-sub, dither 4x4, write colour"},
      {131, "clip, chroma key, fog table, dither 4x4, write colour"},
      {152, "clip, dither 2x2, write colour"},
      {153, "clip, dither 2x2, write colour"},
      {154, "clip, depth Z always, dither 2x2, write colour"},
      {155, "clip, depth Z <=, dither 2x2, write colour and aux"},
      {156, "clip, depth Z >=, fog alpha, dither 2x2, write colour and aux"},
      {157, "clip, blend, dither 2x2, write colour"},
      {158, "clip, depth Z <=, blend, dither 2x2, write colour"},
      {159, "clip, depth Z <=, blend, dither 2x2, write colour and aux"},
      {160, "clip, depth Z >=, fog alpha, dither 2x2, write colour and aux"},
      {161, "clip, chroma key, fog table, blend dither-sub, dither 4x4, write colour"},
      {162, "clip, chroma key, fog table, dither 4x4, write colour"},
      {164, "clip, chroma key, fog table, dither 4x4, write colour"},
      {194, "clip, depth W always +bias, dither 4x4, write colour"},
      {195, "clip, depth W <= +bias, dither 4x4, write colour and aux"},
      {196, "clip, depth W <= +bias, fog alpha, dither 4x4, write colour and aux"},
      {197, "clip, depth W <= +bias, blend dither-sub, dither 4x4, write colour"},
      {203, "clip, y-flip, depth Z > +bias, alpha test >, fog table, dither 4x4, write colour and aux"},
      {204,
       "clip, y-flip, depth Z > +bias, alpha test >, fog table, blend dither-sub, dither 4x4, write colour"},
      {207, "clip, depth W <= +bias, alpha test >, blend dither-sub, dither 4x4, write colour and aux"},
      {208,
       "clip, depth W always +bias, alpha test >, fog table, blend dither-sub, dither 4x4, write colour"},
      {209,
       "clip, depth W <= +bias, alpha test >, fog table, blend dither-sub, dither 4x4, write colour and aux"},
      {210, "clip, y-flip, depth W <= +bias, blend dither-sub, dither 4x4, write colour"},
      {211, "clip, y-flip, depth W <= +bias, fog table, blend dither-sub, dither 4x4, write colour"},
      {212, "clip, depth Z always +bias, alpha test >, blend dither-sub, dither 4x4, write colour"},
      {213,
       "clip, depth Z always +bias, alpha test >, fog table, blend dither-sub, dither 4x4, write colour"},
      {214,
       "clip, y-flip, depth Z always +bias, alpha test >, fog table, blend dither-sub, dither 4x4, write "
       "colour"},
      {215, "clip, depth Z always +bias, alpha test >=, blend dither-sub, dither 4x4, write colour"},
      {216,
       "clip, depth Z always +bias, alpha test >=, fog table, blend dither-sub, dither 4x4, write colour"},
      {217,
       "clip, depth Z <= +bias, alpha test >=, fog table, blend dither-sub, dither 4x4, write colour and "
       "aux"},
      {218, "clip, y-flip, depth W <= +bias, blend, write colour and aux"},
      {219, "clip, depth W always +bias, dither 4x4, write colour"},
      {220, "clip, chroma key, depth W <= +bias, dither 4x4, write colour and aux"},
      {221, "clip, fog table, dither 4x4, write colour"},
      {222, "clip, chroma key, fog table, dither 4x4, write colour"},
      {223, "clip, depth W < +bias, blend dither-sub, dither 4x4, write colour"},
      {224, "clip, depth W < +bias, blend dither-sub, dither 4x4, write colour and aux"},
      {225, "clip, chroma key, depth W <= +bias, blend dither-sub, dither 4x4, write colour and aux"},
      {226, "clip, fog table, blend dither-sub, dither 4x4, write colour"},
      {227, "clip, chroma key, fog table, blend dither-sub, dither 4x4, write colour"},
      {228, "clip, chroma key, depth W < +bias, dither 4x4, write colour and aux"},
      {229, "clip, depth Z <= +bias, dither 4x4, write colour and aux"},
      {230, "clip, depth Z <= +bias, blend dither-sub, dither 4x4, write colour"},
      {231, "clip, chroma key, depth W < +bias, dither 4x4, write colour and aux"},
      {232, "clip, chroma key, depth W <= +bias, dither 4x4, write colour and aux"},
      {233, "clip, y-flip, depth Z > +bias, alpha test >, fog table, dither 4x4, write colour and aux"},
      {234, "clip, depth W always +bias, blend dither-sub, dither 4x4, write colour"},
      {235, "clip, depth W always +bias, alpha test >, blend dither-sub, dither 4x4, write colour"},
      {236, "clip, chroma key, depth W < +bias, blend dither-sub, dither 4x4, write colour"},
      {237, "clip, chroma key, depth W <= +bias, blend dither-sub, dither 4x4, write colour and aux"},
      {238,
       "clip, y-flip, depth Z always +bias, alpha test >, fog table, blend dither-sub, dither 4x4, write "
       "colour"},
      {246, "clip, depth W < +bias, blend dither-sub, dither 4x4, write colour and aux"},
      {248, "clip, depth Z always +bias, fog alpha, dither 4x4, write colour and aux"},
      {249, "clip, depth Z >= +bias, blend dither-sub, dither 4x4, write colour and aux"},
      {252, "clip, depth Z >= +bias, fog alpha, dither 4x4, write colour and aux"},
      {253, "clip, depth Z >= +bias, blend, write colour"},
      {262, "clip, depth W always +bias, blend, dither 2x2, write colour"},
      {268, "clip, depth W <= +bias, blend, dither 2x2, write colour and aux"},
  };
  int untextured = 0;
  for (const rasterizer_entry_t* e = builtin_rasterizer_table; e->callback; e++)
    untextured += e->textureMode0 == kAbsent;
  EXPECT_EQ(untextured, int(sizeof(rows) / sizeof(rows[0])));
  for (const auto& r : rows) {
    const rasterizer_entry_t& e = builtin_rasterizer_table[r.row];
    EXPECT_EQ(e.textureMode0, kAbsent) << r.row;
    EXPECT_EQ(untextured_stages(e), r.stages) << "row " << r.row;
  }
}

// Rows whose words differ only where the rest of their words make the difference moot
// draw the same pixels and counts from the same input, each through its own variant.
TEST_F(VoodooVariantsTest, RowsThatDifferOnlyInMootFieldsDrawTheSame) {
  const std::vector<std::vector<int>> groups = {{9, 10},
                                                {51, 55},
                                                {119, 120, 121, 122},
                                                {124, 126, 127, 128},
                                                {138, 140},
                                                {16, 181},
                                                {17, 23},
                                                {24, 165, 183},
                                                {72, 288},
                                                {258, 265, 270},
                                                {259, 263, 272},
                                                {264, 273},
                                                {266, 271},
                                                {267, 276},
                                                {278, 285},
                                                {282, 284}};
  for (const std::vector<int>& g : groups) {
    const rasterizer_entry_t& first = builtin_rasterizer_table[g[0]];
    for (size_t i = 1; i < g.size(); i++) {
      SCOPED_TRACE(g[i]);
      std::mt19937 rng(0x6A0u + u32(g[i]));
      for (int s = 0; s < 32; s++) {
        randomize_state(rng, first);
        run_pair(rng, first.callback, builtin_rasterizer_table[g[i]].callback, 32, g[0]);
        ASSERT_FALSE(HasFatalFailure());
      }
      expect_same_memory(g[0]);
    }
  }
}

}  // namespace
