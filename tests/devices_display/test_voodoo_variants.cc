// The 3D card's predefined variants against the generic rasterizers: every row's variant
// and the generic rasterizer of its unit count draw random spans from random register
// states that select the row, each on its own copy of the card, and must leave the same
// colour and aux buffers, counters and stipple register. Then the table itself: each row
// bound to its own entry point, its words effective, unique and those of the row lists,
// the stages and texture modes the lists name recomputed from the words, rows that differ
// only in moot fields drawing alike, and mode combinations just beside a row drawn by a
// generic record the same way as the row's variant.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "devices/display/voodoo_pipeline.h"

namespace {

// Marks a texture unit that takes no part in a row. It cannot be confused with a real texture
// word: selection drops bits 31 and 5 of textureMode, so a normalised word has them clear, while
// here they are set. Compare against it before decoding any field, because read as bits it would
// switch everything on.
constexpr u32 kAbsent = 0xFFFFFFFFu;

// One copy of the card: the state and its own frame buffer memory.
struct card_copy_t {
  // Held through a pointer, so the address stays the same for as long as the fixture lives.
  // randomize_state writes registers through it, and run_pair stores it in the triangle setups it
  // hands to the rasterizers.
  std::unique_ptr<voodoo_state_t> v = std::make_unique<voodoo_state_t>();
  // Sized in bytes. The vector starts out zeroed, but SetUp overwrites it with random bytes before
  // a test can draw.
  std::vector<u8> ram = std::vector<u8>(KV_VOODOO_RAM_SIZE);
};

// Holds two copies of the card and the steps the tests chain together. randomize_state builds a
// state in a_, run_pair copies that state to b_ and draws the same spans on both, and
// expect_same_memory compares the two frame buffers. The invariant behind the comparison is that
// a_.ram and b_.ram are equal when a case begins: SetUp establishes it, and expect_same_memory
// restores it after a difference. Texture memory and the lookup table are shared by both copies
// and by the tests of the suite, so they must stay unchanged after the suite's set-up.
class VoodooVariantsTest : public ::testing::Test {
 protected:
  // Googletest runs this once, before the first test of the suite, while a new fixture object is
  // made for each test. Filling two whole texture memories for each test would be slow, so they
  // live in static members.
  static void SetUpTestSuite() {
    // Owned by the raw static pointer from here until TearDownTestSuite deletes it.
    tables_ = new shared_texel_tables_t;
    build_shared_texel_tables(tables_);  // also the reciprocal/log table
    // A fixed seed gives the same texture contents in each run, since the output sequence of
    // mt19937 is laid down by the C++ standard. A failing row can therefore be reproduced by
    // simply running the test again.
    std::mt19937 rng(0x7E57);
    for (auto& ram : texture_ram_) {
      ram.resize(KV_VOODOO_RAM_SIZE);
      for (u8& b : ram) b = u8(rng());
    }
    // 65536 entries are one for each value of a 16-bit index, so neither an 8-bit nor a 16-bit
    // texel value can index past the end.
    lookup_.resize(65536);
    for (u32& e : lookup_) e = rng();
  }
  static void TearDownTestSuite() { delete tables_; }

  // Runs before each test on a freshly constructed fixture, so rasterizer records, counters and
  // frame buffers do not carry over from one test to the next.
  void SetUp() override {
    // Only a_ is prepared for selection. The tests call find_rasterizer on a_ alone, and b_
    // receives a_'s whole state in run_pair before anything is drawn on it.
    init_rasterizers(a_.v.get());
    std::mt19937 rng(0xF00D);
    // Random contents rather than zeros, so that depth tests and blending meet varied stored
    // values from the first span on.
    for (u8& b : a_.ram) b = u8(rng());
    // Establishes the starting equality that the later memory comparison relies on. Filling b_
    // from the generator as well would give it different bytes.
    b_.ram = a_.ram;
  }

  // Draws one element with a single generator step. A value that appears several times in the list
  // is proportionally more likely, which callers use as a weight. The list must not be empty,
  // since the remainder would then divide by zero.
  static u32 pick(std::mt19937& rng, std::initializer_list<u32> values) {
    return values.begin()[rng() % values.size()];
  }

  // A raw textureMode register value that normalises to `word`, with random bits where
  // selection drops them (NCC table, download mode, the format within its class).
  static u32 raw_texture_mode(std::mt19937& rng, u32 word) {
    // An unused unit's register can hold anything, since selection must not depend on it. Fully
    // random bits would expose a lookup that still took the register into account.
    if (word == kAbsent) return rng();
    // Bits 8 to 11 of a row's word hold a format class, not a raw format: 0 stands for formats
    // 0-7, 0xA for 10-12, and 8 for 8, 9 and 13-15.
    const u32 cls = (word >> 8) & 0xF;
    const u32 format = cls == 0     ? rng() % 8
                       : cls == 0xA ? pick(rng, {10, 11, 12})
                                    : pick(rng, {8, 9, 13, 14, 15});
    // The row's other bits stay as they are, the class is replaced by one of its raw formats, and
    // bits 31 and 5 become random. For example 0x0C261A0F with format 11 and bit 5 drawn becomes
    // 0x0C26100F | 0xB00 | 0x20 = 0x0C261B2F, which has to normalise back to 0x0C261A0F.
    return (word & ~0xF00u) | (rng() & 0x80000020u) | (format << 8);
  }

  // Registers normalising to the six words, and random values in everything else the
  // pipeline reads: clip rectangle, colours, keys, fog tables, buffer layout, texture units.
  void randomize_state(std::mt19937& rng, const rasterizer_entry_t& row) {
    voodoo_state_t* v = a_.v.get();
    // Register block 0 holds the modes, colours and clip registers set here. The textureMode
    // registers of the two texture units go to blocks 1 and 2 further down.
    u32* r = v->reg[0];
    // Bits 26 and 27 take no part in selection, so they are randomised to show that the row is
    // found whatever they hold.
    r[VREG_fbzColorPath] = row.fbzColorPath | (rng() & 0x0C000000u);
    // The top byte is not part of a row's word either and varies freely from state to state. The
    // next two lines add noise only where the row's own enable bits make a field irrelevant.
    u32 am = row.alphaMode | (rng() & 0xFF000000u);
    // With bit 0 clear there is no alpha test, so its function in bits 1 to 3 has no effect and
    // must be dropped by selection. With the bit set, as in 0x00005119, the function 4 has to stay
    // exactly as the row has it.
    if (!(row.alphaMode & 1)) am |= rng() & 0xEu;
    // With bit 4 clear there is no blending, so the four factors in bits 8 to 23 are noise. Row
    // 157 (0x00004410) has the bit set and keeps its factors 4 and 4, while its unused alpha
    // function is still randomised by the line above.
    if (!(row.alphaMode & 0x10)) am |= rng() & 0x00FFFF00u;
    r[VREG_alphaMode] = am;
    // A row's fog word of 0 stands for any register with bit 0 clear, hence a random value with
    // that bit masked off. A nonzero word is written unchanged, because its other bits then
    // matter.
    r[VREG_fogMode] = row.fogMode ? row.fogMode : rng() & ~1u;
    // Bits 14 and 15 are ignored by selection, and a row's word keeps them at zero.
    r[VREG_fbzMode] = row.fbzMode | (rng() & 0xC000u);
    // Unit 0 sits in register block 1 and unit 1 in block 2, so the block index is one more than
    // the unit number. For an untextured row both registers come out as plain random values.
    v->reg[1][VREG_textureMode] = raw_texture_mode(rng, row.textureMode0);
    v->reg[2][VREG_textureMode] = raw_texture_mode(rng, row.textureMode1);
    // Checks that the raw register really normalises to the row's word before it is used to draw.
    // A failing ASSERT leaves only this function, and only a void function may use it. The rest of
    // the state would then be unset, so callers that must not go on have to look at
    // HasFatalFailure.
    ASSERT_TRUE(row.textureMode0 == kAbsent ||
                normalize_texture_mode(v->reg[1][VREG_textureMode]) == row.textureMode0);

    // Seven states in eight get a usable rectangle, with left and low Y in 0..99, right in
    // 400..1023 and high Y in 300..1023. Fully random clips would reject nearly everything and
    // leave the pixel stages unexercised.
    if (rng() % 8) {
      const u32 l = rng() % 100, rgt = 400 + rng() % 624, lo = rng() % 100, hi = 300 + rng() % 724;
      // The left edge goes in the high half and the right edge in the low half. Left 10 and right
      // 500 give 0x000A01F4. The Y register is packed the same way, with the low edge on top.
      r[VREG_clipLeftRight] = (l << 16) | rgt;
      r[VREG_clipLowYHighY] = (lo << 16) | hi;
    } else {
      // One state in eight uses arbitrary registers, including rectangles whose left edge lies
      // beyond the right, or whose bounds go far outside any buffer. Both rasterizers must treat
      // those alike too.
      r[VREG_clipLeftRight] = rng();
      r[VREG_clipLowYHighY] = rng();
    }
    // The stipple value set here is only a starting point. It is compared after each span, so a
    // rasterizer that updates it differently is noticed at once.
    for (u32 i : {VREG_zaColor, VREG_chromaKey, VREG_color0, VREG_color1, VREG_fogColor, VREG_stipple})
      r[i] = rng();
    // A random key would hardly ever equal a pixel's colour, so the rejecting side of the chroma
    // key would go almost unused. Copying colour 1 into the key in a third of the states gives
    // pixels that come out as that colour a match. This has to follow the loop, which writes both
    // registers.
    if (rng() % 3 == 0) r[VREG_chromaKey] = r[VREG_color1];

    fbi_state_t& f = v->fbi;
    // Points at copy A's memory. run_pair redirects the pointer in the copied state, so this
    // assignment must come before it.
    f.ram = a_.ram.data();
    f.rowpixels = pick(rng, {64, 640, 800, 1024});
    // Three states in four keep the origin in 0..1023. The fourth takes any 32-bit value, so that
    // rows with the y-flip bit also compute lines far outside the buffer.
    f.yorigin = rng() % 4 ? rng() & 0x3FF : rng();
    // The fixed offset is listed three times and so is taken in half of the states. The others are
    // no aux buffer at all, any offset in the memory, odd ones included, and an odd offset within
    // the last 4 KB. With a draw of 0 the last one is KV_VOODOO_RAM_SIZE - 1, where a 16-bit depth
    // value no longer fits. The list's elements are evaluated before the choice is made, so each
    // state uses up the same number of generator steps here.
    f.auxoffs = pick(rng, {KV_VOODOO_NO_BUFFER, 0x12C000, 0x12C000, 0x12C000, u32(rng() % KV_VOODOO_RAM_SIZE),
                           u32(KV_VOODOO_RAM_SIZE - 2 * (rng() % 2048) - 1)});
    // Both fog tables are filled in one statement joined by the comma operator, so an entry's
    // blend and delta are drawn one after the other.
    for (u32 i = 0; i < 64; i++) f.fogblend[i] = u8(rng()), f.fogdelta[i] = u8(rng());
    f.fogdelta_mask = 0xFF;
    v->send_config = rng() % 8 == 0;
    // Both units are filled for untextured rows as well. That keeps the state complete whichever
    // rasterizer is called and makes the sequence of random draws independent of that choice.
    for (int u = 0; u < 2; u++) {
      texture_unit_t& t = v->tmu[u];
      // Both card copies end up reading the same texture memory, because run_pair copies this
      // pointer along with the state. That is fine only as long as drawing never writes to it.
      t.ram = texture_ram_[u].data();
      // Masking with this value can give at most KV_VOODOO_RAM_SIZE - 1, the last byte of the
      // vector filled in SetUpTestSuite. The two sizes have to change together.
      t.memmask = KV_VOODOO_RAM_SIZE - 1;
      t.activetable = lookup_.data();
      // The limits run from 0 to 4032 in steps of 64. They are drawn independently, so the minimum
      // can lie above the maximum, and both rasterizers have to clamp the same way even then.
      t.lodmin = s32(rng() % 64) * 64;
      t.lodmax = s32(rng() % 64) * 64;
      // Gives -2048 to 1984. The cast comes before the subtraction because the generator's result
      // is unsigned and 0 - 32 would wrap to a huge value.
      t.lodbias = (s32(rng() % 64) - 32) * 64;
      // 0x1FF has all nine low bits set, 0xAA has bits 1, 3, 5 and 7, and 0x155 has bits 0, 2, 4,
      // 6 and 8. So the cases are every level, only the odd ones and only the even ones.
      t.lodmask = pick(rng, {0x1FF, 0xAA, 0x155});
      for (u32& o : t.lodoffset) o = rng();
      // One of 255, 127, 63 or 31. It narrows the texture in one direction only, as the next two
      // lines make sure that at least one of the masks stays 255.
      const u32 narrow = 255u >> (rng() % 4);
      t.wmask = rng() % 2 ? 255 : narrow;
      // Follows from the width chosen just above. With narrow 63, either the width stays 255 and
      // the height becomes 63, or the width is 63 and the height 255. When narrow is 255 both come
      // out as 255, a square texture.
      t.hmask = t.wmask == 255 ? narrow : 255;
      t.fracmask = pick(rng, {0xF0, 0xFF});
      // The range is -1024 to 3071, so both signs of the bias occur.
      t.detailbias = s32(rng() % 4096) - 1024;
      t.detailshift = u8(rng() % 8);
      t.detailmax = s32(rng() % 256);
    }
  }

  // Two generator steps make a full 64-bit value, which is then shifted right by 0 to 39 bits with
  // its sign kept. Without the shift nearly every value would be enormous. With it, magnitudes are
  // spread from about 2^63 down to 2^24 or less, so coordinates and gradients of quite different
  // scales are met.
  static s64 random64(std::mt19937& rng) {
    const s64 x = s64((u64(rng()) << 32) | rng());
    return x >> (rng() % 40);
  }
  // The same spreading for 32-bit fields. The largest shift, 15, still leaves values from -65536
  // to 65535.
  static s32 random32(std::mt19937& rng) { return s32(rng()) >> (rng() % 16); }

  // Fills a triangle setup with unrelated random start values and gradients. They need not
  // describe a real triangle, because the test only asks that two rasterizers do the same with
  // them. The state pointer is left null, so the caller has to set it before drawing.
  static void randomize_setup(std::mt19937& rng, triangle_setup_t* s) {
    // Clears the fields that no line below assigns, so nothing indeterminate reaches a rasterizer
    // or differs between runs.
    memset(s, 0, sizeof(*s));
    // The vertex lies between -2000 and 17999, which fits a signed 16-bit field. The inner cast to
    // s32 makes the subtraction signed.
    s->ax = s16(s32(rng() % 20000) - 2000);
    s->ay = s16(s32(rng() % 20000) - 2000);
    // Going through a list of pointers draws the fields in a fixed order. Reordering or inserting
    // a field shifts the random numbers of everything that follows and so changes all later cases.
    for (s32* p : {&s->startr, &s->startg, &s->startb, &s->starta, &s->startz, &s->drdx, &s->dgdx, &s->dbdx,
                   &s->dadx, &s->dzdx, &s->drdy, &s->dgdy, &s->dbdy, &s->dady, &s->dzdy})
      *p = random32(rng);
    for (s64* p : {&s->startw, &s->dwdx, &s->dwdy}) *p = random64(rng);
    for (tmu_setup_t* t : {&s->tmu0, &s->tmu1}) {
      for (s64* p :
           {&t->starts, &t->startt, &t->startw, &t->dsdx, &t->dtdx, &t->dwdx, &t->dsdy, &t->dtdy, &t->dwdy})
        *p = random64(rng);
      // Runs from -1024 to 4095, so the base can start below zero as well as beyond the largest
      // lodmax of 4032.
      t->lodbase = s32(rng() % 5120) - 1024;
    }
  }

  // The spans that the clip and memory edges make interesting, then random ones.
  static span_extent_t random_span(std::mt19937& rng) {
    // The stop is exclusive, so {0, 0} is an empty span and {3, 5} has two pixels. {-40, 12}
    // starts left of the screen, and {1000, 1100} runs past the right edge of the usual clip
    // rectangles, which ends at 1023 at most.
    static const span_extent_t edges[] = {{0, 0}, {3, 5}, {500, 520}, {5, 700}, {-40, 12}, {1000, 1100}};
    // One span in eight comes from the edge list. The divisor is computed from the array, so
    // entries can be added without touching this line.
    if (rng() % 8 == 0) return edges[rng() % (sizeof(edges) / sizeof(edges[0]))];
    // The widest span that 16-bit extents can express, 65535 pixels. It is kept rare because a
    // single one costs far more than an ordinary span of at most 63 pixels.
    if (rng() % 1000 == 0) return {-32768, 32767};
    // Starts run from -100 to 1099 and lengths from 0 to 63, so the stop is at most 1162 and fits
    // in 16 bits. Empty spans turn up here too.
    const s32 start = s32(rng() % 1200) - 100;
    return {s16(start), s16(start + s32(rng() % 64))};
  }

  // Runs `spans` random spans through `variant` on copy A and `generic` on copy B from
  // the state in A; every counter and the stipple register must agree after each span.
  void run_pair(std::mt19937& rng, scanline_callback_t variant, scanline_callback_t generic, int spans,
                int row) {
    *b_.v = *a_.v;
    // The state copy above also brought over A's frame buffer pointer. Without this line the
    // second rasterizer would read and write aux values in A's memory, and the comparison would no
    // longer be between two separate cards.
    b_.v->fbi.ram = b_.ram.data();
    triangle_setup_t sa, sb;
    randomize_setup(rng, &sa);
    // Both setups must be identical except for the card they belong to, so the copy is made first
    // and the state pointers are set after it.
    sb = sa;
    sa.state = a_.v.get();
    sb.state = b_.v.get();
    // Destinations near the start, in the middle and at the very end of the memory.
    const u32 offs = pick(rng, {0, 0, 0x96000, 0x96000, u32(rng() % KV_VOODOO_RAM_SIZE) & ~1u,
                                u32(KV_VOODOO_RAM_SIZE - 2 * (rng() % 4096) - 2)});
    // State, setup and destination stay fixed while the spans vary. Later spans therefore land on
    // pixels written by earlier ones, and the stipple register and counters carry on from span to
    // span.
    for (int i = 0; i < spans; i++) {
      // Three lines in four are in 0..479. The rest run from -50 to 1099, so lines above and below
      // the clip rectangle and past the buffer's end occur as well.
      const s32 y = rng() % 4 ? s32(rng() % 480) : s32(rng() % 1150) - 50;
      // Each rasterizer is given its own extent, so neither can affect what the other one reads.
      const span_extent_t span = random_span(rng), copy = span;
      // The thread number chooses the block of counters to update. Varying it shows that a variant
      // counts into the block it was told to use and not into a fixed one.
      const s32 thread = s32(rng() % 16);
      // The offset is added in bytes before the cast, and it is even in each of its choices, so
      // the pixel pointer stays aligned for 16-bit access.
      variant(reinterpret_cast<u16*>(a_.ram.data() + offs), y, &span, &sa, thread);
      generic(reinterpret_cast<u16*>(b_.ram.data() + offs), y, &copy, &sb, thread);
      // Compares all thread blocks at once, so a count that lands in the wrong block also fails.
      // Checking after each span names the exact span and line, which a check at the end could not
      // do. ASSERT returns from this helper only, and the calling test has to stop itself with
      // HasFatalFailure.
      ASSERT_EQ(0, memcmp(&a_.v->stats, &b_.v->stats, sizeof(voodoo_stats_t)))
          << "row " << row << " span " << span.startx << ".." << span.stopx << " y " << y;
      ASSERT_EQ(a_.v->reg[0][VREG_stipple], b_.v->reg[0][VREG_stipple]) << "row " << row;
    }
  }

  // The buffers of both copies agree (and are made equal again for the next case).
  void expect_same_memory(int row) {
    // Looks for the first byte that differs. The three-iterator form trusts the second range to be
    // at least as long as the first, which holds because both vectors are created with the same
    // size and only ever assigned from one another.
    const auto diff = std::mismatch(a_.ram.begin(), a_.ram.end(), b_.ram.begin());
    // EXPECT rather than ASSERT, so that execution goes on to the line that makes the buffers
    // equal again. The message is built from the position of the first difference in hexadecimal.
    EXPECT_TRUE(diff.first == a_.ram.end())
        << "row " << row << " differs at byte 0x" << std::hex << (diff.first - a_.ram.begin());
    // Keeps one bad row from making all the following rows fail too. The contents are not reset to
    // the original random bytes: drawing simply goes on over what earlier cases left behind.
    if (diff.first != a_.ram.end()) b_.ram = a_.ram;
  }

  // The single-unit rasterizer is never needed here, because a table row either uses both units or
  // none. Testing unit 0 alone is therefore enough to tell the two kinds apart.
  static scanline_callback_t generic_for(const rasterizer_entry_t& row) {
    return row.textureMode0 == kAbsent ? scanline_runtime_0tmu : scanline_runtime_2tmu;
  }
  // Has to agree with generic_for. The count is passed to find_rasterizer, and the rasterizer the
  // result is compared with must handle the same number of units.
  static int units_of(const rasterizer_entry_t& row) { return row.textureMode0 == kAbsent ? 0 : 2; }

  // Static because SetUpTestSuite is a static function that runs before any fixture object exists.
  static shared_texel_tables_t* tables_;
  static std::vector<u8> texture_ram_[2];
  static std::vector<u32> lookup_;
  // a_ is the side on which states are built and selection is done, and the first rasterizer given
  // to run_pair draws on it. b_ is overwritten from a_ at the start of each pair, so changes made
  // directly to b_'s state would be lost.
  card_copy_t a_, b_;
};

shared_texel_tables_t* VoodooVariantsTest::tables_;
std::vector<u8> VoodooVariantsTest::texture_ram_[2];
std::vector<u32> VoodooVariantsTest::lookup_;

// Goes through the table row by row, drawing 64 states of 32 spans each, 2048 spans per row.
// Registers, counters and stipple are checked along the way, and the large frame buffers are
// compared once at the end of each row.
TEST_F(VoodooVariantsTest, EveryVariantDrawsWhatTheGenericRasterizerDraws) {
  constexpr int kStates = 64, kSpans = 32;
  for (int row = 0; row < KV_VOODOO_BUILTIN_ROWS; row++) {
    const rasterizer_entry_t& e = builtin_rasterizer_table[row];
    // Each row has its own seed, so its register states do not change when other rows are altered
    // or skipped. The frame buffer contents do still depend on the rows drawn before it.
    std::mt19937 rng(0x5EED0000u + u32(row));
    for (int s = 0; s < kStates; s++) {
      randomize_state(rng, e);
      // An ASSERT that fails inside randomize_state returns only from there. Without this check
      // the test would go on to select and draw with a partly filled state.
      ASSERT_FALSE(HasFatalFailure());
      // Selection takes these registers to the row's record and its variant.
      const rasterizer_entry_t* found = find_rasterizer(a_.v.get(), units_of(e));
      // Starts from the raw registers with all their noise bits, not from the row's words, so it
      // exercises normalisation and lookup together. Comparing the entry point also shows that no
      // other row claims the same registers.
      ASSERT_EQ(found->callback, e.callback) << "row " << row;
      ASSERT_EQ(found->is_generic, 0) << "row " << row;
      // Calls the row's own entry point, which the check above has shown to be the one that
      // selection found.
      run_pair(rng, e.callback, generic_for(e), kSpans, row);
      ASSERT_FALSE(HasFatalFailure());
    }
    expect_same_memory(row);
    // The random states must reach the row's writes, not only its clip and tests.
    u32 written = 0;
    // The counters in a_ pile up over the row's 64 states, since run_pair copies them to b_ but
    // never clears them. Adding up the blocks is needed because the spans were spread over sixteen
    // thread numbers.
    for (const voodoo_thread_stats_t& t : a_.v->stats.thread_blocks) written += t.pixels_out;
    // Two rasterizers that both reject each pixel would agree perfectly. This lower bound makes
    // sure that the agreement also covers pixels that were really written.
    EXPECT_GT(written, 100u) << "row " << row;
    // Starts the next row's total at zero. Clearing a_ is enough, because b_ takes over the
    // cleared counters with the next state copy.
    memset(&a_.v->stats, 0, sizeof(a_.v->stats));
  }
}

// Checks the table without drawing. Two sets collect the entry points and the six-word keys, and
// an insertion that finds its value already there reveals a duplicate.
TEST_F(VoodooVariantsTest, EachRowHasItsOwnEntryAndEffectiveUniqueWords) {
  std::set<scanline_callback_t> entries;
  std::set<std::vector<u32>> keys;
  int rows = 0;
  // The table ends with an entry whose callback is null, and that entry ends the loop. The rows
  // counted up to it are compared with KV_VOODOO_BUILTIN_ROWS at the end, so the terminator and
  // the constant cannot drift apart.
  for (const rasterizer_entry_t* e = builtin_rasterizer_table; e->callback; e++, rows++) {
    SCOPED_TRACE(rows);
    // A row bound to a generic rasterizer would still draw correctly and pass the drawing test, so
    // it has to be ruled out here.
    EXPECT_NE(e->callback, scanline_runtime_0tmu);
    EXPECT_NE(e->callback, scanline_runtime_1tmu);
    EXPECT_NE(e->callback, scanline_runtime_2tmu);
    EXPECT_TRUE(entries.insert(e->callback).second);
    // The six words together are the key by which a row is selected. Of two rows with equal words
    // one could never be told from the other, so the vector of all six has to be new to the set.
    EXPECT_TRUE(
        keys.insert({e->fbzColorPath, e->alphaMode, e->fogMode, e->fbzMode, e->textureMode0, e->textureMode1})
            .second);
    EXPECT_EQ(e->next, nullptr);
    EXPECT_EQ(e->is_generic, 0);
    // Or-ing the counters gives zero only if each of them is zero, so one comparison covers all
    // three.
    EXPECT_EQ(e->hits | e->polys | e->display, 0u);
    // The words are those selection forms: no bit it drops, texture words in class form.
    EXPECT_EQ(e->fbzColorPath & 0x0C000000u, 0u);
    EXPECT_EQ(e->alphaMode & 0xFF000000u, 0u);
    // If the alpha test is off its function has to be stored as 0. Selection clears those bits, so
    // a row such as 0x0000000E could never match a register. 0x0000000F is fine because bit 0 is
    // set.
    EXPECT_TRUE((e->alphaMode & 1) || !(e->alphaMode & 0xEu));
    // The same rule for blending: without bit 4, factors left in bits 8 to 23 would make the row
    // unreachable.
    EXPECT_TRUE((e->alphaMode & 0x10) || !(e->alphaMode & 0x00FFFF00u));
    // When fog is off, selection reduces the whole word to 0, so a nonzero word with bit 0 clear
    // would never be found.
    EXPECT_TRUE((e->fogMode & 1) || e->fogMode == 0);
    EXPECT_EQ(e->fbzMode & 0xC000u, 0u);
    // Every row is untextured or uses both units.
    EXPECT_EQ(e->textureMode0 == kAbsent, e->textureMode1 == kAbsent);
    // Normalising a word that is already normal must change nothing. The sentinel is let through
    // first, as it is not a register value.
    for (u32 t : {e->textureMode0, e->textureMode1})
      EXPECT_TRUE(t == kAbsent || normalize_texture_mode(t) == t);
  }
  EXPECT_EQ(rows, KV_VOODOO_BUILTIN_ROWS);
}

// Words one field away from a row select no row: the card makes a generic record, and
// where the field changes nothing (no depth test, no blending) it draws what the row's
// variant draws.
TEST_F(VoodooVariantsTest, NearMissesGetGenericRecordsThatDrawTheSame) {
  // Names a row and the bits to take out of its fbzMode word, so that the result has no row of its
  // own but should still give the same picture.
  struct near_miss_t {
    int row;
    u32 fbz_clear;  // fbzMode bits cleared from the row's word
  };
  // Row 7 has 0x00080323, and without 0x20 it becomes 0x00080303. The depth function changes from
  // 1 to 0, but the depth test itself is off. Row 46 has the same word and loses bit 19, the
  // dither subtraction, giving 0x00000323. That bit matters only when blending, which this row
  // does not do.
  for (const near_miss_t& n : {near_miss_t{7, 0x20}, near_miss_t{46, 1u << 19}}) {
    SCOPED_TRACE(n.row);
    // A copy of the row, so the table itself stays untouched. Its callback is still that of the
    // row, but randomize_state uses only the words.
    rasterizer_entry_t miss = builtin_rasterizer_table[n.row];
    miss.fbzMode &= ~n.fbz_clear;
    std::mt19937 rng(0xBE51DEu + u32(n.row));
    for (int s = 0; s < 16; s++) {
      randomize_state(rng, miss);
      // The unit count is 0 because both rows in the list are untextured.
      const rasterizer_entry_t* found = find_rasterizer(a_.v.get(), 0);
      // The altered word must not be taken for the row it came from. A record marked as generic
      // shows that the lookup failed and a new one was made or an earlier one found again.
      ASSERT_EQ(found->is_generic, 1);
      ASSERT_EQ(found->callback, scanline_runtime_0tmu);
      // Shows that the record was made for the altered registers and not for the row's own word.
      ASSERT_EQ(found->fbzMode, miss.fbzMode);
      // The registers hold the altered word, while the row's variant is called directly, as
      // selection would not choose it here. Each near miss gets 16 states of 128 spans, 2048 in
      // all.
      run_pair(rng, builtin_rasterizer_table[n.row].callback, found->callback, 128, n.row);
      ASSERT_FALSE(HasFatalFailure());
    }
    expect_same_memory(n.row);
  }
}

// The stages outside the texture units that a row's words switch on, named as the row
// lists name them.
std::string row_stages(const rasterizer_entry_t& e) {
  // Indexed by the three-bit comparison code, which the depth test and the alpha test share. Code
  // 3, for example, is "<=" in both.
  static const char* const functions[8] = {"never", "<", "==", "<=", ">", "!=", ">=", "always"};
  // The stages are collected in a fixed order, because the joined text is compared as a whole with
  // the lists below. Moving one of these tests changes the text of many rows.
  std::vector<std::string> s;
  const u32 fbz = e.fbzMode, am = e.alphaMode;
  if (fbz & FBZ_CLIP) s.push_back("clip");
  if (fbz & FBZ_Y_ORIGIN) s.push_back("y-flip");
  if (fbz & FBZ_CHROMA_KEY) s.push_back("chroma key");
  // Row 49 has fbzMode 0x00090379. (0x379 >> 5) & 7 is 3, and the W and bias flags are set, so the
  // text is "depth W <= +bias". When the test is off, the function bits are not mentioned even if
  // they are set, as in row 153 (0x00000B61).
  if (fbz & FBZ_DEPTH_TEST)
    s.push_back(std::string("depth ") + ((fbz & FBZ_W_BUFFER) ? "W " : "Z ") + functions[(fbz >> 5) & 7] +
                ((fbz & FBZ_DEPTH_BIAS) ? " +bias" : ""));
  // For alphaMode 0x00005119 bit 0 is set and (0x19 >> 1) & 7 is 4, which gives "alpha test >".
  if (am & 1) s.push_back(std::string("alpha test ") + functions[(am >> 1) & 7]);
  // Only the two fog words that the rows use, 1 and 9, have a name here. A row with any other
  // nonzero word would come out without a fog stage and fail only if its listed text names one.
  if (e.fogMode == 1) s.push_back("fog table");
  if (e.fogMode == 9) s.push_back("fog alpha");
  // Dither subtraction is mentioned only together with blending. Row 7 has the bit set but does
  // not blend, so its text says nothing about it.
  if (am & 0x10) s.push_back((fbz & FBZ_DITHER_SUB) ? "blend dither-sub" : "blend");
  // The 2x2 flag chooses the pattern only while dithering is on, so it is looked at second.
  if (fbz & FBZ_DITHER_ON) s.push_back((fbz & FBZ_DITHER_2X2_ON) ? "dither 2x2" : "dither 4x4");
  // The aux write is named only together with the colour write. It does not depend on the depth
  // test: row 138 writes aux although it tests no depth.
  if (fbz & FBZ_RGB_WRITE) s.push_back((fbz & FBZ_AUX_WRITE) ? "write colour and aux" : "write colour");
  std::string out;
  // The separator goes in front of each stage but the first, so a row with a single stage has no
  // stray comma.
  for (const std::string& x : s) out += (out.empty() ? "" : ", ") + x;
  return out;
}

// Every row holds the words of the row lists, at its place in the table.
TEST_F(VoodooVariantsTest, RowsHoldTheListedWords) {
  // The rows are listed with the untextured ones first and the two-unit ones after them, not in
  // table order. Each entry therefore carries its index in the table, and entries can be moved
  // without changing the check.
  static const struct {
    int row;
    // In this order the fields are fbzColorPath, alphaMode, fogMode, fbzMode and the texture words
    // of units 0 and 1. The drawing test takes its words from the table itself, so only this list
    // would notice a row whose words and variant had been changed together.
    u32 cp, am, fm, fbz, t0, t1;
  } rows[] = {
      {3, 0x00000002, 0x00000000, 0x00000000, 0x00000300, 0xFFFFFFFF, 0xFFFFFFFF},
      {7, 0x00000030, 0x00000000, 0x00000001, 0x00080323, 0xFFFFFFFF, 0xFFFFFFFF},
      {8, 0x00000030, 0x00045110, 0x00000000, 0x000B07F1, 0xFFFFFFFF, 0xFFFFFFFF},
      {21, 0x00000038, 0x00000000, 0x00000001, 0x00080323, 0xFFFFFFFF, 0xFFFFFFFF},
      {25, 0x0000003A, 0x00045110, 0x00000000, 0x00080321, 0xFFFFFFFF, 0xFFFFFFFF},
      {46, 0x00006132, 0x00000000, 0x00000001, 0x00080323, 0xFFFFFFFF, 0xFFFFFFFF},
      {47, 0x0000613A, 0x00000000, 0x00000001, 0x00080323, 0xFFFFFFFF, 0xFFFFFFFF},
      {49, 0x00046132, 0x00044110, 0x00000000, 0x00090379, 0xFFFFFFFF, 0xFFFFFFFF},
      {131, 0x01020018, 0x00000000, 0x00000001, 0x00080323, 0xFFFFFFFF, 0xFFFFFFFF},
      {152, 0x01024100, 0x00000000, 0x00000000, 0x00000B01, 0xFFFFFFFF, 0xFFFFFFFF},
      {153, 0x01024100, 0x00000000, 0x00000000, 0x00000B61, 0xFFFFFFFF, 0xFFFFFFFF},
      {154, 0x01024100, 0x00000000, 0x00000000, 0x00000BF1, 0xFFFFFFFF, 0xFFFFFFFF},
      {155, 0x01024100, 0x00000000, 0x00000000, 0x00000F71, 0xFFFFFFFF, 0xFFFFFFFF},
      {156, 0x01024100, 0x00000000, 0x00000009, 0x00000FD1, 0xFFFFFFFF, 0xFFFFFFFF},
      {157, 0x01024100, 0x00004410, 0x00000000, 0x00000B21, 0xFFFFFFFF, 0xFFFFFFFF},
      {158, 0x01024100, 0x00005110, 0x00000000, 0x00000B71, 0xFFFFFFFF, 0xFFFFFFFF},
      {159, 0x01024100, 0x00005110, 0x00000000, 0x00000F71, 0xFFFFFFFF, 0xFFFFFFFF},
      {160, 0x01024130, 0x00000000, 0x00000009, 0x00000FD1, 0xFFFFFFFF, 0xFFFFFFFF},
      {161, 0x0102610A, 0x00045110, 0x00000001, 0x00080323, 0xFFFFFFFF, 0xFFFFFFFF},
      {162, 0x0102611A, 0x00000000, 0x00000001, 0x00080323, 0xFFFFFFFF, 0xFFFFFFFF},
      {164, 0x01420018, 0x00000000, 0x00000001, 0x00080323, 0xFFFFFFFF, 0xFFFFFFFF},
      {194, 0x01422418, 0x00000000, 0x00000000, 0x000903F9, 0xFFFFFFFF, 0xFFFFFFFF},
      {195, 0x01422418, 0x00000000, 0x00000000, 0x00090779, 0xFFFFFFFF, 0xFFFFFFFF},
      {196, 0x01422418, 0x00000000, 0x00000009, 0x00090779, 0xFFFFFFFF, 0xFFFFFFFF},
      {197, 0x01422418, 0x00005110, 0x00000000, 0x00090379, 0xFFFFFFFF, 0xFFFFFFFF},
      {203, 0x01422438, 0x00000009, 0x00000001, 0x000B0791, 0xFFFFFFFF, 0xFFFFFFFF},
      {204, 0x01422438, 0x00045119, 0x00000001, 0x000B0391, 0xFFFFFFFF, 0xFFFFFFFF},
      {207, 0x0142610A, 0x00005119, 0x00000000, 0x00090779, 0xFFFFFFFF, 0xFFFFFFFF},
      {208, 0x0142610A, 0x00005119, 0x00000001, 0x000903F9, 0xFFFFFFFF, 0xFFFFFFFF},
      {209, 0x0142610A, 0x00005119, 0x00000001, 0x00090779, 0xFFFFFFFF, 0xFFFFFFFF},
      {210, 0x0142610A, 0x00045110, 0x00000000, 0x000B0379, 0xFFFFFFFF, 0xFFFFFFFF},
      {211, 0x0142610A, 0x00045110, 0x00000001, 0x000B0379, 0xFFFFFFFF, 0xFFFFFFFF},
      {212, 0x0142610A, 0x00045119, 0x00000000, 0x000903F1, 0xFFFFFFFF, 0xFFFFFFFF},
      {213, 0x0142610A, 0x00045119, 0x00000001, 0x000903F1, 0xFFFFFFFF, 0xFFFFFFFF},
      {214, 0x0142610A, 0x00045119, 0x00000001, 0x000B03F1, 0xFFFFFFFF, 0xFFFFFFFF},
      {215, 0x0142610A, 0x0004511D, 0x00000000, 0x000903F1, 0xFFFFFFFF, 0xFFFFFFFF},
      {216, 0x0142610A, 0x0004511D, 0x00000001, 0x000903F1, 0xFFFFFFFF, 0xFFFFFFFF},
      {217, 0x0142610A, 0x0004511D, 0x00000001, 0x00090771, 0xFFFFFFFF, 0xFFFFFFFF},
      {218, 0x0142610A, 0x00045410, 0x00000000, 0x00030679, 0xFFFFFFFF, 0xFFFFFFFF},
      {219, 0x0142611A, 0x00000000, 0x00000000, 0x000903F9, 0xFFFFFFFF, 0xFFFFFFFF},
      {220, 0x0142611A, 0x00000000, 0x00000000, 0x0009077B, 0xFFFFFFFF, 0xFFFFFFFF},
      {221, 0x0142611A, 0x00000000, 0x00000001, 0x00080321, 0xFFFFFFFF, 0xFFFFFFFF},
      {222, 0x0142611A, 0x00000000, 0x00000001, 0x00080323, 0xFFFFFFFF, 0xFFFFFFFF},
      {223, 0x0142611A, 0x00001010, 0x00000000, 0x00090339, 0xFFFFFFFF, 0xFFFFFFFF},
      {224, 0x0142611A, 0x00004110, 0x00000000, 0x00090739, 0xFFFFFFFF, 0xFFFFFFFF},
      {225, 0x0142611A, 0x00045110, 0x00000000, 0x0009077B, 0xFFFFFFFF, 0xFFFFFFFF},
      {226, 0x0142611A, 0x00045110, 0x00000001, 0x00080321, 0xFFFFFFFF, 0xFFFFFFFF},
      {227, 0x0142611A, 0x00045110, 0x00000001, 0x00080323, 0xFFFFFFFF, 0xFFFFFFFF},
      {228, 0x0142612A, 0x00000000, 0x00000000, 0x0009073B, 0xFFFFFFFF, 0xFFFFFFFF},
      {229, 0x0142612A, 0x00000000, 0x00000000, 0x00090771, 0xFFFFFFFF, 0xFFFFFFFF},
      {230, 0x0142612A, 0x00045110, 0x00000000, 0x00090371, 0xFFFFFFFF, 0xFFFFFFFF},
      {231, 0x0142613A, 0x00000000, 0x00000000, 0x0009073B, 0xFFFFFFFF, 0xFFFFFFFF},
      {232, 0x0142613A, 0x00000000, 0x00000000, 0x0009077B, 0xFFFFFFFF, 0xFFFFFFFF},
      {233, 0x0142613A, 0x00000009, 0x00000001, 0x000B0791, 0xFFFFFFFF, 0xFFFFFFFF},
      {234, 0x0142613A, 0x00005110, 0x00000000, 0x000903F9, 0xFFFFFFFF, 0xFFFFFFFF},
      {235, 0x0142613A, 0x00005119, 0x00000000, 0x000903F9, 0xFFFFFFFF, 0xFFFFFFFF},
      {236, 0x0142613A, 0x00045110, 0x00000000, 0x0009033B, 0xFFFFFFFF, 0xFFFFFFFF},
      {237, 0x0142613A, 0x00045110, 0x00000000, 0x0009077B, 0xFFFFFFFF, 0xFFFFFFFF},
      {238, 0x0142613A, 0x00045119, 0x00000001, 0x000B03F1, 0xFFFFFFFF, 0xFFFFFFFF},
      {246, 0x01426C0A, 0x00000410, 0x00000000, 0x00090739, 0xFFFFFFFF, 0xFFFFFFFF},
      {248, 0x00000038, 0x00000000, 0x00000009, 0x000907F1, 0xFFFFFFFF, 0xFFFFFFFF},
      {249, 0x00000030, 0x00041510, 0x00000000, 0x000907D1, 0xFFFFFFFF, 0xFFFFFFFF},
      {252, 0x00000038, 0x00000000, 0x00000009, 0x000907D1, 0xFFFFFFFF, 0xFFFFFFFF},
      {253, 0x00002132, 0x00001010, 0x00000000, 0x000102D1, 0xFFFFFFFF, 0xFFFFFFFF},
      {262, 0x0142613A, 0x00001410, 0x00000000, 0x00010BF9, 0xFFFFFFFF, 0xFFFFFFFF},
      {268, 0x0142612A, 0x00006410, 0x00000000, 0x00010F79, 0xFFFFFFFF, 0xFFFFFFFF},
      {0, 0x00000001, 0x00000000, 0x00000000, 0x00000200, 0x00000000, 0x08241A00},
      {1, 0x00000001, 0x00000000, 0x00000000, 0x00000200, 0x08241A00, 0x08241A00},
      {2, 0x00000001, 0x00000000, 0x00000000, 0x00000300, 0x00000800, 0x00000800},
      {9, 0x00000034, 0x00000000, 0x00000000, 0x00080321, 0x0C2610CF, 0x042210C0},
      {10, 0x00000034, 0x00000000, 0x00000000, 0x00080321, 0x0C261ACF, 0x042210C0},
      {11, 0x00000035, 0x00000000, 0x00000000, 0x00080321, 0x0C2610CF, 0x042210C0},
      {12, 0x00000035, 0x00000000, 0x00000000, 0x00080321, 0x0C261A0F, 0x042210C0},
      {13, 0x00000035, 0x00000000, 0x00000000, 0x00080321, 0x0C261ACF, 0x042210C0},
      {14, 0x00000035, 0x00000000, 0x00000000, 0x00080323, 0x0C2610CF, 0x042210C0},
      {15, 0x00000035, 0x00000000, 0x00000000, 0x00080323, 0x0C261ACF, 0x042210C0},
      {18, 0x00000035, 0x00045110, 0x00000000, 0x00080321, 0x0C261ACF, 0x042210C0},
      {19, 0x00000035, 0x00045110, 0x00000000, 0x00090373, 0x0C261ACF, 0x042210C0},
      {20, 0x00000036, 0x00000000, 0x00000000, 0x00080321, 0x0C261A0F, 0x042210C0},
      {26, 0x00000421, 0x00000000, 0x00000001, 0x00080323, 0x0C26100F, 0x042210C0},
      {27, 0x00000421, 0x00041510, 0x00000001, 0x00080323, 0x0C26100F, 0x042210C0},
      {28, 0x00002405, 0x0000000B, 0x00000009, 0x00000F71, 0x08241A07, 0x08241A07},
      {30, 0x00002405, 0x0000000F, 0x00000009, 0x00000F73, 0x08241A17, 0x08241A17},
      {31, 0x00002405, 0x0000221B, 0x00000009, 0x00000F71, 0x08241A07, 0x08241A07},
      {32, 0x00002405, 0x0000441B, 0x00000009, 0x00000B71, 0x08241A07, 0x08241A07},
      {33, 0x00002405, 0x0000441F, 0x00000000, 0x00000B73, 0x08241A17, 0x08241A17},
      {34, 0x00002405, 0x00005119, 0x00000009, 0x00000FD1, 0x08241A07, 0x08241A07},
      {35, 0x00002405, 0x00005119, 0x00000009, 0x00000FD1, 0x08241AC7, 0x08241AC7},
      {36, 0x00002405, 0x0000511B, 0x00000009, 0x00000F71, 0x08241A07, 0x08241A07},
      {37, 0x00002405, 0x0000511F, 0x00000000, 0x00000B73, 0x08241A17, 0x08241A17},
      {38, 0x00002405, 0x0000511F, 0x00000009, 0x00000B73, 0x08241A17, 0x08241A17},
      {39, 0x00002425, 0x00000000, 0x00000000, 0x00090773, 0x0C261ACF, 0x042210C0},
      {40, 0x00002425, 0x00005110, 0x00000000, 0x00090379, 0x0C26180F, 0x0C261006},
      {41, 0x00002425, 0x00005119, 0x00000000, 0x00090779, 0x0C261A0F, 0x0C261006},
      {42, 0x00002425, 0x00045110, 0x00000000, 0x00090373, 0x0C261ACF, 0x042210C0},
      {44, 0x00006126, 0x00000000, 0x00000000, 0x00090771, 0x0C261AC9, 0x042210C0},
      {48, 0x00006C25, 0x00041010, 0x00000000, 0x00090779, 0x2A66100F, 0x0C261006},
      {50, 0x00480005, 0x00045119, 0x00000001, 0x000B0391, 0x0C26180F, 0x042210C0},
      {51, 0x00480014, 0x00000000, 0x00000001, 0x00080323, 0x0C26100F, 0x042210C0},
      {52, 0x00480014, 0x00005110, 0x00000001, 0x00080323, 0x0C26100F, 0x042210C0},
      {53, 0x00480015, 0x00000009, 0x00000000, 0x000B07F1, 0x00000A0D, 0x0C261A09},
      {54, 0x00480015, 0x00000009, 0x00000000, 0x000B07F1, 0x00000A0D, 0x0C261A0D},
      {55, 0x00480034, 0x00000000, 0x00000001, 0x00080323, 0x0C26100F, 0x042210C0},
      {56, 0x00480035, 0x00000000, 0x00000001, 0x00080321, 0x0C2610CF, 0x042210C0},
      {58, 0x00480035, 0x00000000, 0x00000001, 0x00080323, 0x0C2610C9, 0x042210C0},
      {62, 0x00480035, 0x00045119, 0x00000001, 0x000B03F1, 0x0C26180F, 0x042210C0},
      {63, 0x00480036, 0x00045110, 0x00000001, 0x00080323, 0x0C26100F, 0x042210C0},
      {64, 0x00480405, 0x00000000, 0x00000001, 0x00080323, 0x0C26100F, 0x042210C0},
      {65, 0x00480425, 0x00000000, 0x00000001, 0x00080323, 0x0C26100F, 0x042210C0},
      {69, 0x00482405, 0x0000000B, 0x00000000, 0x00000F71, 0x08241AC7, 0x08241AC7},
      {71, 0x00482405, 0x0000000F, 0x00000000, 0x00000BF1, 0x08241A07, 0x08241A07},
      {73, 0x00482405, 0x00004119, 0x00000001, 0x000903F9, 0x0C261ACF, 0x042210C0},
      {74, 0x00482405, 0x00004119, 0x00000001, 0x00090779, 0x0C261ACF, 0x042210C0},
      {75, 0x00482405, 0x00004119, 0x00000001, 0x0009077B, 0x0C261A0F, 0x042210C0},
      {76, 0x00482405, 0x0000441B, 0x00000000, 0x00000B71, 0x08241AC7, 0x08241AC7},
      {80, 0x00482405, 0x00005119, 0x00000001, 0x000903F9, 0x0C261ACF, 0x042210C0},
      {88, 0x00482405, 0x00044119, 0x00000000, 0x000903F1, 0x0C261A0F, 0x042210C0},
      {89, 0x00482405, 0x00044119, 0x00000000, 0x000903F1, 0x0C261ACF, 0x042210C0},
      {92, 0x00482405, 0x00044119, 0x00000001, 0x000903F1, 0x0C261A0F, 0x042210C0},
      {93, 0x00482405, 0x00044119, 0x00000001, 0x00090771, 0x0C261ACF, 0x042210C0},
      {94, 0x00482405, 0x0004411D, 0x00000001, 0x00090771, 0x0C261A0F, 0x042210C0},
      {96, 0x00482405, 0x00045119, 0x00000000, 0x00090371, 0x0C261A0F, 0x042210C0},
      {97, 0x00482405, 0x00045119, 0x00000000, 0x00090371, 0x0C261ACF, 0x042210C0},
      {98, 0x00482405, 0x00045119, 0x00000000, 0x000903F1, 0x0C2610CF, 0x042210C0},
      {99, 0x00482405, 0x00045119, 0x00000000, 0x000903F1, 0x0C261ACF, 0x042210C0},
      {100, 0x00482405, 0x00045119, 0x00000000, 0x00090771, 0x0C261A0F, 0x042210C0},
      {101, 0x00482405, 0x00045119, 0x00000000, 0x00090771, 0x0C261ACF, 0x042210C0},
      {102, 0x00482405, 0x00045119, 0x00000001, 0x00090371, 0x0C261A0F, 0x042210C0},
      {103, 0x00482405, 0x00045119, 0x00000001, 0x00090371, 0x0C261ACF, 0x042210C0},
      {104, 0x00482405, 0x00045119, 0x00000001, 0x000903F1, 0x0C261A0F, 0x042210C0},
      {105, 0x00482405, 0x00045119, 0x00000001, 0x000903F1, 0x0C261ACF, 0x042210C0},
      {106, 0x00482405, 0x00045119, 0x00000001, 0x00090771, 0x0C261A0F, 0x042210C0},
      {107, 0x00482405, 0x00045119, 0x00000001, 0x00090771, 0x0C261ACF, 0x042210C0},
      {108, 0x00482405, 0x0004511D, 0x00000000, 0x000903F1, 0x0C261ACF, 0x042210C0},
      {109, 0x00482405, 0x0004511D, 0x00000001, 0x000903F1, 0x0C261A0F, 0x042210C0},
      {110, 0x00482405, 0x0004511D, 0x00000001, 0x00090771, 0x0C261A0F, 0x042210C0},
      {111, 0x00482425, 0x00000009, 0x00000001, 0x000B0791, 0x0C261A0F, 0x042210C0},
      {112, 0x00482425, 0x00000009, 0x00000001, 0x000B0791, 0x0C261ACF, 0x042210C0},
      {113, 0x00482425, 0x00045119, 0x00000001, 0x000B0391, 0x0C2618CF, 0x042210C0},
      {115, 0x00482435, 0x00045110, 0x00000001, 0x00080323, 0x0C2610CF, 0x042210C0},
      {116, 0x00484106, 0x00044110, 0x00000001, 0x00080321, 0x0C2610CF, 0x042210C0},
      {117, 0x00484106, 0x00044110, 0x00000001, 0x00080323, 0x0C2610CF, 0x042210C0},
      {118, 0x00486116, 0x00000000, 0x00000001, 0x00080323, 0x0C26100F, 0x042210C0},
      {119, 0x00486126, 0x00000000, 0x00000001, 0x00080321, 0x0C261009, 0x042210C0},
      {120, 0x00486126, 0x00000000, 0x00000001, 0x00080321, 0x0C2610C9, 0x042210C0},
      {121, 0x00486126, 0x00000000, 0x00000001, 0x00080321, 0x0C2610CF, 0x042210C0},
      {122, 0x00486126, 0x00000000, 0x00000001, 0x00080321, 0x0C261ACF, 0x042210C0},
      {123, 0x00486126, 0x00045119, 0x00000001, 0x000B03F1, 0x0C2610CF, 0x042210C0},
      {124, 0x00486136, 0x00000000, 0x00000001, 0x00080321, 0x0C261009, 0x042210C0},
      {125, 0x00486136, 0x00000000, 0x00000001, 0x00080321, 0x0C2610C6, 0x042210C0},
      {126, 0x00486136, 0x00000000, 0x00000001, 0x00080321, 0x0C2610C9, 0x042210C0},
      {127, 0x00486136, 0x00000000, 0x00000001, 0x00080321, 0x0C2610CF, 0x042210C0},
      {128, 0x00486136, 0x00000000, 0x00000001, 0x00080321, 0x0C261ACF, 0x042210C0},
      {129, 0x00586106, 0x00005110, 0x00000000, 0x00090379, 0x0C26100F, 0x0C261006},
      {130, 0x01020001, 0x00000000, 0x00000009, 0x00000FD1, 0x08241AC7, 0x08241AC7},
      {132, 0x01020409, 0x00000000, 0x00000001, 0x00080323, 0x0C26100F, 0x042210C0},
      {135, 0x01022401, 0x00000000, 0x00000000, 0x00000B01, 0x08241AC7, 0x08241AC7},
      {137, 0x01022401, 0x00000000, 0x00000000, 0x00000B03, 0x08241AC7, 0x08241AC7},
      {138, 0x01022401, 0x00000000, 0x00000000, 0x00000F23, 0x08241A07, 0x08241A07},
      {139, 0x01022401, 0x00000000, 0x00000000, 0x00000F33, 0x08241A07, 0x08241A07},
      {140, 0x01022401, 0x00000000, 0x00000000, 0x00000F63, 0x08241A07, 0x08241A07},
      {141, 0x01022401, 0x00000000, 0x00000009, 0x00000BC1, 0x08241A07, 0x08241A07},
      {142, 0x01022401, 0x00000000, 0x00000009, 0x00000F71, 0x08241A17, 0x08241A17},
      {143, 0x01022401, 0x00000000, 0x00000009, 0x00000F73, 0x08241A17, 0x08241A17},
      {144, 0x01022401, 0x00000000, 0x00000009, 0x00000FD1, 0x08241A07, 0x08241A07},
      {150, 0x01022401, 0x00005510, 0x00000000, 0x00000B03, 0x08241AC7, 0x08241AC7},
      {163, 0x01420009, 0x00005110, 0x00000001, 0x00080323, 0x0C26100F, 0x042210C0},
      {167, 0x01420019, 0x00000410, 0x00000000, 0x000907FB, 0x0C2610CF, 0x042210C0},
      {168, 0x01420019, 0x00040210, 0x00000000, 0x000B07F9, 0x042610CF, 0x042210C0},
      {169, 0x01420019, 0x00040210, 0x00000000, 0x000B07F9, 0x0C26100F, 0x042210C0},
      {177, 0x01420019, 0x00045110, 0x00000001, 0x00080321, 0x0C261ACF, 0x042210C0},
      {178, 0x01420019, 0x00045110, 0x00000001, 0x00080323, 0x0C261ACF, 0x042210C0},
      {186, 0x01420409, 0x00000000, 0x00000001, 0x00080323, 0x0C26100F, 0x042210C0},
      {247, 0x00002429, 0x00000000, 0x00000009, 0x000907F1, 0x0C26100F, 0x042210C0},
      {254, 0x00002439, 0x00044410, 0x00000000, 0x000002C1, 0x0C2610CF, 0x042210C0},
      {4, 0x00000005, 0x0000000b, 0x00000009, 0x00000f71, 0x08241a07, 0x08241a07},
      {5, 0x00000015, 0x00000000, 0x00000000, 0x000b0371, 0x04824a0d, 0x0c261a0d},
      {6, 0x00000015, 0x00000000, 0x00000000, 0x000b0771, 0x04824a0d, 0x0c261a0d},
      {16, 0x00000035, 0x00000000, 0x00000000, 0x00090773, 0x0c261ac9, 0x042210c0},
      {17, 0x00000035, 0x00000000, 0x00000000, 0x00090773, 0x0c261acf, 0x042210c0},
      {22, 0x00000039, 0x00000000, 0x00000000, 0x00080761, 0x0c261ac9, 0x042210c0},
      {23, 0x00000039, 0x00000000, 0x00000000, 0x00090773, 0x0c261acf, 0x042210c0},
      {24, 0x00000039, 0x00000000, 0x00000000, 0x0009077b, 0x0c2610c9, 0x042210c0},
      {29, 0x00002405, 0x0000000f, 0x00000000, 0x000002f1, 0x08241a00, 0x08241a00},
      {43, 0x00002435, 0x00000009, 0x00000009, 0x00000fd1, 0x08241ac1, 0x08241ac1},
      {45, 0x00006126, 0x00000000, 0x00000000, 0x00090771, 0x0c261acf, 0x042210c0},
      {57, 0x00480035, 0x00000000, 0x00000001, 0x00080323, 0x0c261009, 0x042210c0},
      {59, 0x00480035, 0x00000009, 0x00000001, 0x000b0791, 0x0c261a0f, 0x042210c0},
      {60, 0x00480035, 0x00045119, 0x00000001, 0x000b0391, 0x0c26180f, 0x042210c0},
      {61, 0x00480035, 0x00045119, 0x00000001, 0x000b0391, 0x0c261a0f, 0x042210c0},
      {66, 0x00482405, 0x00000000, 0x00000000, 0x000b0771, 0x00000a0d, 0x0c261a0d},
      {67, 0x00482405, 0x00000009, 0x00000001, 0x000b0791, 0x0c261a0f, 0x042210c0},
      {68, 0x00482405, 0x0000000b, 0x00000000, 0x00000bf1, 0x08241ac1, 0x08241ac1},
      {70, 0x00482405, 0x0000000b, 0x00000000, 0x00000ff1, 0x08241ac1, 0x08241ac1},
      {72, 0x00482405, 0x0000000f, 0x00000000, 0x00000f71, 0x08241a07, 0x08241a07},
      {77, 0x00482405, 0x00005110, 0x00000000, 0x00090379, 0x0c261a0f, 0x0c261006},
      {78, 0x00482405, 0x00005110, 0x00000000, 0x000b0779, 0x0c261a0f, 0x042210c0},
      {79, 0x00482405, 0x00005119, 0x00000000, 0x00090779, 0x0c261acf, 0x042210c0},
      {81, 0x00482405, 0x00005119, 0x00000001, 0x00090779, 0x0c261acf, 0x042210c0},
      {82, 0x00482405, 0x00005119, 0x00000001, 0x0009077b, 0x0c2610cf, 0x042210c0},
      {83, 0x00482405, 0x0000511b, 0x00000000, 0x00000b71, 0x08241a07, 0x08241a07},
      {84, 0x00482405, 0x0000511b, 0x00000000, 0x00000bf1, 0x08241ac1, 0x08241ac1},
      {85, 0x00482405, 0x0000511b, 0x00000000, 0x00000f71, 0x08241ac7, 0x08241ac7},
      {86, 0x00482405, 0x0000511f, 0x00000000, 0x00000b71, 0x08241a07, 0x08241a07},
      {87, 0x00482405, 0x00044110, 0x00000000, 0x00090379, 0x0c261a0f, 0x0c261006},
      {90, 0x00482405, 0x00044119, 0x00000001, 0x00090371, 0x0c261a0f, 0x042210c0},
      {91, 0x00482405, 0x00044119, 0x00000001, 0x00090371, 0x0c261acf, 0x042210c0},
      {95, 0x00482405, 0x00045110, 0x00000000, 0x000b0371, 0x00000a0d, 0x0c261a0d},
      {114, 0x00482425, 0x00045119, 0x00000001, 0x000b0391, 0x0c261a0f, 0x042210c0},
      {133, 0x01022401, 0x00000000, 0x00000000, 0x00000201, 0x08241ac1, 0x08241ac1},
      {134, 0x01022401, 0x00000000, 0x00000000, 0x00000b01, 0x08241ac1, 0x08241ac1},
      {136, 0x01022401, 0x00000000, 0x00000000, 0x00000b03, 0x08241ac1, 0x08241ac1},
      {145, 0x01022401, 0x00000000, 0x00000009, 0x00000fd1, 0x08241ac7, 0x08241ac7},
      {146, 0x01022401, 0x00004410, 0x00000000, 0x00000b33, 0x08241a07, 0x08241a07},
      {147, 0x01022401, 0x00004410, 0x00000000, 0x00000b71, 0x08241a17, 0x08241a17},
      {148, 0x01022401, 0x00004410, 0x00000000, 0x00000b73, 0x08241a17, 0x08241a17},
      {149, 0x01022401, 0x00005510, 0x00000000, 0x00000b03, 0x08241ac1, 0x08241ac1},
      {151, 0x01022431, 0x00000000, 0x00000000, 0x000006e1, 0x08241ac1, 0x08241ac1},
      {165, 0x01420019, 0x00000000, 0x00000000, 0x0009077b, 0x0c2610c9, 0x042210c0},
      {166, 0x01420019, 0x00000000, 0x00000000, 0x0009077b, 0x0c2610cf, 0x042210c0},
      {170, 0x01420019, 0x00044410, 0x00000000, 0x000b0779, 0x042610cf, 0x042210c0},
      {171, 0x01420019, 0x00044410, 0x00000000, 0x000b0779, 0x0c26100f, 0x042210c0},
      {172, 0x01420019, 0x00044410, 0x00000001, 0x000b0779, 0x042610cf, 0x042210c0},
      {173, 0x01420019, 0x00045110, 0x00000000, 0x000b0379, 0x042610cf, 0x042210c0},
      {174, 0x01420019, 0x00045110, 0x00000000, 0x000b0379, 0x0c26100f, 0x042210c0},
      {175, 0x01420019, 0x00045110, 0x00000000, 0x000b0779, 0x042610cf, 0x042210c0},
      {176, 0x01420019, 0x00045110, 0x00000000, 0x000b0779, 0x0c26100f, 0x042210c0},
      {179, 0x01420019, 0x00045110, 0x00000001, 0x000b0379, 0x042610cf, 0x042210c0},
      {180, 0x01420019, 0x00045110, 0x00000001, 0x000b0779, 0x042610cf, 0x042210c0},
      {181, 0x01420039, 0x00000000, 0x00000000, 0x00090773, 0x0c261ac9, 0x042210c0},
      {182, 0x01420039, 0x00000000, 0x00000000, 0x00090773, 0x0c261acf, 0x042210c0},
      {183, 0x01420039, 0x00000000, 0x00000000, 0x0009077b, 0x0c2610c9, 0x042210c0},
      {184, 0x01420039, 0x00000000, 0x00000000, 0x0009077b, 0x0c2610cf, 0x042210c0},
      {185, 0x01420039, 0x00045110, 0x00000000, 0x00090373, 0x0c261acf, 0x042210c0},
      {187, 0x01422409, 0x00000000, 0x00000009, 0x00090779, 0x0c26100f, 0x0c261006},
      {188, 0x01422409, 0x00045110, 0x00000000, 0x000b0379, 0x042610cf, 0x042210c0},
      {189, 0x01422409, 0x00045110, 0x00000000, 0x000b0379, 0x0c26100f, 0x042210c0},
      {190, 0x01422409, 0x00045110, 0x00000000, 0x000b0779, 0x042610cf, 0x042210c0},
      {191, 0x01422409, 0x00045110, 0x00000000, 0x000b0779, 0x0c26100f, 0x042210c0},
      {192, 0x01422409, 0x00045110, 0x00000001, 0x000b0379, 0x042610cf, 0x042210c0},
      {193, 0x01422409, 0x00045110, 0x00000001, 0x000b0779, 0x042610cf, 0x042210c0},
      {198, 0x01422429, 0x00000000, 0x00000000, 0x0009033b, 0x0c2610cf, 0x042210c0},
      {199, 0x01422429, 0x00000000, 0x00000000, 0x0009073b, 0x0c2610c9, 0x042210c0},
      {200, 0x01422429, 0x00000000, 0x00000000, 0x0009073b, 0x0c2610cf, 0x042210c0},
      {201, 0x01422429, 0x00000000, 0x00000000, 0x00090773, 0x0c261acf, 0x042210c0},
      {202, 0x01422429, 0x00045110, 0x00000000, 0x00090373, 0x0c261acf, 0x042210c0},
      {205, 0x01424009, 0x00000410, 0x00000000, 0x00090739, 0x0c261acf, 0x042210c0},
      {206, 0x01426105, 0x00005110, 0x00000000, 0x000b0779, 0x0c261a0f, 0x042210c0},
      {239, 0x01426c09, 0x00000000, 0x00000000, 0x00090339, 0x0c261a0f, 0x042210c0},
      {240, 0x01426c09, 0x00000000, 0x00000000, 0x00090739, 0x0c261acf, 0x042210c0},
      {241, 0x01426c09, 0x00000000, 0x00000000, 0x00090779, 0x0c26100f, 0x0c261006},
      {242, 0x01426c09, 0x00000000, 0x00000000, 0x00090779, 0x0c261a0f, 0x0c261006},
      {243, 0x01426c09, 0x00000410, 0x00000000, 0x00090339, 0x0c261a0f, 0x042210c0},
      {244, 0x01426c09, 0x00000410, 0x00000000, 0x00090739, 0x0c261acf, 0x042210c0},
      {245, 0x01426c09, 0x00000410, 0x00000000, 0x0009073b, 0x0c261acf, 0x042210c0},
      {250, 0x00002429, 0x00000000, 0x00000009, 0x000907d1, 0x0c2610cf, 0x042210c0},
      {251, 0x00002425, 0x00045110, 0x00000000, 0x000803c1, 0x0c261ac9, 0x042210c0},
      {255, 0x00480014, 0x00045119, 0x00000000, 0x000907d1, 0x0c261ac9, 0x042210c0},
      {256, 0x00002425, 0x00000009, 0x00000009, 0x000907d1, 0x0c261ac9, 0x042210c0},
      {257, 0x00002439, 0x00044410, 0x00000000, 0x000102d1, 0x0c2610c9, 0x042210c0},
      {258, 0x00002439, 0x00000410, 0x00000000, 0x00010f79, 0x04824a0f, 0x0c26100f},
      {259, 0x00002439, 0x00006410, 0x00000000, 0x00010b79, 0x0c261a09, 0x0c261a0f},
      {260, 0x00002439, 0x00000410, 0x00000000, 0x00010f79, 0x0c26100f, 0x0c261a0f},
      {261, 0x00002439, 0x00006410, 0x00000000, 0x00010f79, 0x00000a0f, 0x0c261a0f},
      {263, 0x01422439, 0x00006410, 0x00000000, 0x00010b79, 0x0c261a09, 0x0c261a0f},
      {264, 0x01422439, 0x00000410, 0x00000000, 0x00010f79, 0x0c26100f, 0x0c261a0f},
      {265, 0x01422439, 0x00000410, 0x00000000, 0x00010f79, 0x04824a0f, 0x0c26100f},
      {266, 0x01422439, 0x00006410, 0x00000000, 0x00010f79, 0x00000a0f, 0x0c261a0f},
      {267, 0x01422429, 0x00000410, 0x00000000, 0x00010f79, 0x0c26100f, 0x0c261a0f},
      {269, 0x00002435, 0x00005119, 0x00000000, 0x00010f79, 0x0c261a0f, 0x0c261a0f},
      {270, 0x00002435, 0x00000410, 0x00000000, 0x00010f79, 0x04824a0f, 0x0c26100f},
      {271, 0x00002435, 0x00006410, 0x00000000, 0x00010f79, 0x00000a0f, 0x0c261a0f},
      {272, 0x00002435, 0x00006410, 0x00000000, 0x00010b79, 0x0c261a09, 0x0c261a0f},
      {273, 0x00002435, 0x00000410, 0x00000000, 0x00010f79, 0x0c26100f, 0x0c261a0f},
      {274, 0x00002435, 0x00006410, 0x00000000, 0x00010b79, 0x04824a0f, 0x0c26100f},
      {275, 0x00002435, 0x00006410, 0x00000000, 0x00010b79, 0x0c26100f, 0x0c261a0f},
      {276, 0x00002425, 0x00000410, 0x00000000, 0x00010f79, 0x0c26100f, 0x0c261a0f},
      {277, 0x00002435, 0x00005119, 0x00000000, 0x00010f79, 0x04824a0f, 0x0c261a0f},
      {278, 0x00002435, 0x00000410, 0x00000000, 0x00010f79, 0x0c261009, 0x0c261a0f},
      {279, 0x00002435, 0x00005119, 0x00000000, 0x00010f79, 0x0c261a09, 0x0c261a0f},
      {280, 0x00002435, 0x00005110, 0x00000000, 0x00010b79, 0x0c261a09, 0x0c261a0f},
      {281, 0x00002425, 0x00006410, 0x00000000, 0x00010b79, 0x0c26100f, 0x0c261a0f},
      {282, 0x00002435, 0x00006410, 0x00000000, 0x00010b79, 0x0c261009, 0x0c261a0f},
      {283, 0x00000035, 0x00002210, 0x00000000, 0x00010b79, 0x0c26100f, 0x0c261a0f},
      {284, 0x01422439, 0x00006410, 0x00000000, 0x00010b79, 0x0c261009, 0x0c261a0f},
      {285, 0x01422439, 0x00000410, 0x00000000, 0x00010f79, 0x0c261009, 0x0c261a0f},
      {286, 0x01022401, 0x00000000, 0x00000000, 0x00000f71, 0x08241a17, 0x08241a17},
      {287, 0x01022401, 0x00000000, 0x00000000, 0x00000f73, 0x08241a17, 0x08241a17},
      {288, 0x01022401, 0x00000000, 0x00000000, 0x00000f71, 0x08241a07, 0x08241a07},
      {289, 0x01022401, 0x00000000, 0x00000000, 0x00000f73, 0x08241a07, 0x08241a07},
      {290, 0x00002405, 0x0000441f, 0x00000000, 0x00000b73, 0x08241a07, 0x08241a07},
      {291, 0x00002405, 0x0000511f, 0x00000000, 0x00000b73, 0x08241a07, 0x08241a07},
  };
  std::set<int> seen;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.row);
    // A row listed twice would hide one that is left out, so repeats are reported here.
    EXPECT_TRUE(seen.insert(r.row).second);
    // The index is the row's place in the table, so exchanging two rows fails the test even though
    // selection might still find both.
    const rasterizer_entry_t& e = builtin_rasterizer_table[r.row];
    EXPECT_EQ(e.fbzColorPath, r.cp);
    EXPECT_EQ(e.alphaMode, r.am);
    EXPECT_EQ(e.fogMode, r.fm);
    EXPECT_EQ(e.fbzMode, r.fbz);
    EXPECT_EQ(e.textureMode0, r.t0);
    EXPECT_EQ(e.textureMode1, r.t1);
  }
  // With no repeats, a set as large as the table means that each row was listed once, provided the
  // indices stay inside the table.
  EXPECT_EQ(seen.size(), size_t(KV_VOODOO_BUILTIN_ROWS));
}

// The stages of the first 175 rows (the untextured ones and the first textured ones),
// recomputed from their words, against the row lists.
TEST_F(VoodooVariantsTest, RowsEnableTheListedStages) {
  // The texts are what row_stages should produce. A wrong bit in a word shows up here as a wrong
  // stage, which is easier to read than a difference between two hexadecimal numbers.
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
      {0, "write colour"},
      {1, "write colour"},
      {2, "dither 4x4, write colour"},
      {9, "clip, dither 4x4, write colour"},
      {10, "clip, dither 4x4, write colour"},
      {11, "clip, dither 4x4, write colour"},
      {12, "clip, dither 4x4, write colour"},
      {13, "clip, dither 4x4, write colour"},
      {14, "clip, chroma key, dither 4x4, write colour"},
      {15, "clip, chroma key, dither 4x4, write colour"},
      {18, "clip, blend dither-sub, dither 4x4, write colour"},
      {19, "clip, chroma key, depth Z <= +bias, blend dither-sub, dither 4x4, write colour"},
      {20, "clip, dither 4x4, write colour"},
      {26, "clip, chroma key, fog table, dither 4x4, write colour"},
      {27, "clip, chroma key, fog table, blend dither-sub, dither 4x4, write colour"},
      {28, "clip, depth Z <=, alpha test !=, fog alpha, dither 2x2, write colour and aux"},
      {30, "clip, chroma key, depth Z <=, alpha test always, fog alpha, dither 2x2, write colour and aux"},
      {31, "clip, depth Z <=, alpha test !=, fog alpha, blend, dither 2x2, write colour and aux"},
      {32, "clip, depth Z <=, alpha test !=, fog alpha, blend, dither 2x2, write colour"},
      {33, "clip, chroma key, depth Z <=, alpha test always, blend, dither 2x2, write colour"},
      {34, "clip, depth Z >=, alpha test >, fog alpha, blend, dither 2x2, write colour and aux"},
      {35, "clip, depth Z >=, alpha test >, fog alpha, blend, dither 2x2, write colour and aux"},
      {36, "clip, depth Z <=, alpha test !=, fog alpha, blend, dither 2x2, write colour and aux"},
      {37, "clip, chroma key, depth Z <=, alpha test always, blend, dither 2x2, write colour"},
      {38, "clip, chroma key, depth Z <=, alpha test always, fog alpha, blend, dither 2x2, write colour"},
      {39, "clip, chroma key, depth Z <= +bias, dither 4x4, write colour and aux"},
      {40, "clip, depth W <= +bias, blend dither-sub, dither 4x4, write colour"},
      {41, "clip, depth W <= +bias, alpha test >, blend dither-sub, dither 4x4, write colour and aux"},
      {42, "clip, chroma key, depth Z <= +bias, blend dither-sub, dither 4x4, write colour"},
      {44, "clip, depth Z <= +bias, dither 4x4, write colour and aux"},
      {48, "clip, depth W <= +bias, blend dither-sub, dither 4x4, write colour and aux"},
      {50,
       "clip, y-flip, depth Z > +bias, alpha test >, fog table, blend dither-sub, dither 4x4, write colour"},
      {51, "clip, chroma key, fog table, dither 4x4, write colour"},
      {52, "clip, chroma key, fog table, blend dither-sub, dither 4x4, write colour"},
      {53, "clip, y-flip, depth Z always +bias, alpha test >, dither 4x4, write colour and aux"},
      {54, "clip, y-flip, depth Z always +bias, alpha test >, dither 4x4, write colour and aux"},
      {55, "clip, chroma key, fog table, dither 4x4, write colour"},
      {56, "clip, fog table, dither 4x4, write colour"},
      {58, "clip, chroma key, fog table, dither 4x4, write colour"},
      {62,
       "clip, y-flip, depth Z always +bias, alpha test >, fog table, blend dither-sub, dither 4x4, write "
       "colour"},
      {63, "clip, chroma key, fog table, blend dither-sub, dither 4x4, write colour"},
      {64, "clip, chroma key, fog table, dither 4x4, write colour"},
      {65, "clip, chroma key, fog table, dither 4x4, write colour"},
      {69, "clip, depth Z <=, alpha test !=, dither 2x2, write colour and aux"},
      {71, "clip, depth Z always, alpha test always, dither 2x2, write colour"},
      {73, "clip, depth W always +bias, alpha test >, fog table, blend dither-sub, dither 4x4, write colour"},
      {74,
       "clip, depth W <= +bias, alpha test >, fog table, blend dither-sub, dither 4x4, write colour and aux"},
      {75,
       "clip, chroma key, depth W <= +bias, alpha test >, fog table, blend dither-sub, dither 4x4, write "
       "colour and aux"},
      {76, "clip, depth Z <=, alpha test !=, blend, dither 2x2, write colour"},
      {80, "clip, depth W always +bias, alpha test >, fog table, blend dither-sub, dither 4x4, write colour"},
      {88, "clip, depth Z always +bias, alpha test >, blend dither-sub, dither 4x4, write colour"},
      {89, "clip, depth Z always +bias, alpha test >, blend dither-sub, dither 4x4, write colour"},
      {92, "clip, depth Z always +bias, alpha test >, fog table, blend dither-sub, dither 4x4, write colour"},
      {93,
       "clip, depth Z <= +bias, alpha test >, fog table, blend dither-sub, dither 4x4, write colour and aux"},
      {94,
       "clip, depth Z <= +bias, alpha test >=, fog table, blend dither-sub, dither 4x4, write colour and "
       "aux"},
      {96, "clip, depth Z <= +bias, alpha test >, blend dither-sub, dither 4x4, write colour"},
      {97, "clip, depth Z <= +bias, alpha test >, blend dither-sub, dither 4x4, write colour"},
      {98, "clip, depth Z always +bias, alpha test >, blend dither-sub, dither 4x4, write colour"},
      {99, "clip, depth Z always +bias, alpha test >, blend dither-sub, dither 4x4, write colour"},
      {100, "clip, depth Z <= +bias, alpha test >, blend dither-sub, dither 4x4, write colour and aux"},
      {101, "clip, depth Z <= +bias, alpha test >, blend dither-sub, dither 4x4, write colour and aux"},
      {102, "clip, depth Z <= +bias, alpha test >, fog table, blend dither-sub, dither 4x4, write colour"},
      {103, "clip, depth Z <= +bias, alpha test >, fog table, blend dither-sub, dither 4x4, write colour"},
      {104,
       "clip, depth Z always +bias, alpha test >, fog table, blend dither-sub, dither 4x4, write colour"},
      {105,
       "clip, depth Z always +bias, alpha test >, fog table, blend dither-sub, dither 4x4, write colour"},
      {106,
       "clip, depth Z <= +bias, alpha test >, fog table, blend dither-sub, dither 4x4, write colour and aux"},
      {107,
       "clip, depth Z <= +bias, alpha test >, fog table, blend dither-sub, dither 4x4, write colour and aux"},
      {108, "clip, depth Z always +bias, alpha test >=, blend dither-sub, dither 4x4, write colour"},
      {109,
       "clip, depth Z always +bias, alpha test >=, fog table, blend dither-sub, dither 4x4, write colour"},
      {110,
       "clip, depth Z <= +bias, alpha test >=, fog table, blend dither-sub, dither 4x4, write colour and "
       "aux"},
      {111, "clip, y-flip, depth Z > +bias, alpha test >, fog table, dither 4x4, write colour and aux"},
      {112, "clip, y-flip, depth Z > +bias, alpha test >, fog table, dither 4x4, write colour and aux"},
      {113,
       "clip, y-flip, depth Z > +bias, alpha test >, fog table, blend dither-sub, dither 4x4, write colour"},
      {115, "clip, chroma key, fog table, blend dither-sub, dither 4x4, write colour"},
      {116, "clip, fog table, blend dither-sub, dither 4x4, write colour"},
      {117, "clip, chroma key, fog table, blend dither-sub, dither 4x4, write colour"},
      {118, "clip, chroma key, fog table, dither 4x4, write colour"},
      {119, "clip, fog table, dither 4x4, write colour"},
      {120, "clip, fog table, dither 4x4, write colour"},
      {121, "clip, fog table, dither 4x4, write colour"},
      {122, "clip, fog table, dither 4x4, write colour"},
      {123,
       "clip, y-flip, depth Z always +bias, alpha test >, fog table, blend dither-sub, dither 4x4, write "
       "colour"},
      {124, "clip, fog table, dither 4x4, write colour"},
      {125, "clip, fog table, dither 4x4, write colour"},
      {126, "clip, fog table, dither 4x4, write colour"},
      {127, "clip, fog table, dither 4x4, write colour"},
      {128, "clip, fog table, dither 4x4, write colour"},
      {129, "clip, depth W <= +bias, blend dither-sub, dither 4x4, write colour"},
      {130, "clip, depth Z >=, fog alpha, dither 2x2, write colour and aux"},
      {132, "clip, chroma key, fog table, dither 4x4, write colour"},
      {135, "clip, dither 2x2, write colour"},
      {137, "clip, chroma key, dither 2x2, write colour"},
      {138, "clip, chroma key, dither 2x2, write colour and aux"},
      {139, "clip, chroma key, depth Z <, dither 2x2, write colour and aux"},
      {140, "clip, chroma key, dither 2x2, write colour and aux"},
      {141, "clip, fog alpha, dither 2x2, write colour"},
      {142, "clip, depth Z <=, fog alpha, dither 2x2, write colour and aux"},
      {143, "clip, chroma key, depth Z <=, fog alpha, dither 2x2, write colour and aux"},
      {144, "clip, depth Z >=, fog alpha, dither 2x2, write colour and aux"},
      {150, "clip, chroma key, blend, dither 2x2, write colour"},
      {163, "clip, chroma key, fog table, blend dither-sub, dither 4x4, write colour"},
      {167, "clip, chroma key, depth W always +bias, blend dither-sub, dither 4x4, write colour and aux"},
      {168, "clip, y-flip, depth W always +bias, blend dither-sub, dither 4x4, write colour and aux"},
      {169, "clip, y-flip, depth W always +bias, blend dither-sub, dither 4x4, write colour and aux"},
      {177, "clip, fog table, blend dither-sub, dither 4x4, write colour"},
      {178, "clip, chroma key, fog table, blend dither-sub, dither 4x4, write colour"},
      {186, "clip, chroma key, fog table, dither 4x4, write colour"},
      {247, "clip, depth Z always +bias, fog alpha, dither 4x4, write colour and aux"},
      {254, "clip, blend, write colour"},
  };
  int untextured = 0;
  for (const rasterizer_entry_t* e = builtin_rasterizer_table; e->callback; e++)
    untextured += e->textureMode0 == kAbsent;
  // The untextured rows are counted over the whole table, not over the list. The 175 rows listed
  // are these 66 and the first 109 textured ones.
  EXPECT_EQ(untextured, 66);
  std::set<int> seen;
  for (const auto& r : rows) {
    EXPECT_TRUE(seen.insert(r.row).second) << r.row;
    // The left side is a std::string, so this compares the text and not the addresses.
    EXPECT_EQ(row_stages(builtin_rasterizer_table[r.row]), r.stages) << "row " << r.row;
  }
  EXPECT_EQ(seen.size(), 175u);
}

// What each texture word of those rows fixes, recomputed from the word.
TEST_F(VoodooVariantsTest, TextureWordsFixTheListedModes) {
  // One entry per distinct texture word, giving the modes in words and the rows in which unit 0 or
  // unit 1 uses it. A word can serve both units, as 0x08241A07 does.
  static const struct {
    u32 word;
    const char *perspective, *filter, *wrap, *clamp_w, *lod_dither, *format;
    // Three-digit row numbers separated by commas and split again at the end of the test.
    const char *unit0_rows, *unit1_rows;  // the rows that give the word to each unit
  } words[] = {
      {0x00000000, "no", "point", "wrap S, wrap T", "no", "no", "8-bit (formats 0-7)", "000", ""},
      {0x00000800, "no", "point", "wrap S, wrap T", "no", "no",
       "16-bit with alpha byte (formats 8, 9, 13-15)", "002", "002"},
      {0x00000A0D, "yes", "bilinear at lodmin only", "wrap S, wrap T", "yes", "no",
       "16-bit whole (formats 10-12)", "053,054", ""},
      {0x042210C0, "no", "point", "clamp S, clamp T", "no", "no", "8-bit (formats 0-7)", "",
       "009,010,011,012,013,014,015,018,019,020,026,027,039,042,044,050,051,052,055,056,058,062,063,064,065,"
       "073,074,075,080,088,089,092,093,094,096,097,098,099,100,101,102,103,104,105,106,107,108,109,110,111,"
       "112,113,115,116,117,118,119,120,121,122,123,124,125,126,127,128,132,163,167,168,169,177,178,186,247,"
       "254"},
      {0x042610CF, "yes", "bilinear", "clamp S, clamp T", "yes", "no", "8-bit (formats 0-7)", "168", ""},
      {0x08241A00, "no", "point", "wrap S, wrap T", "no", "no", "16-bit whole (formats 10-12)", "001",
       "000,001"},
      {0x08241A07, "yes", "bilinear", "wrap S, wrap T", "no", "no", "16-bit whole (formats 10-12)",
       "028,031,032,034,036,071,138,139,140,141,144", "028,031,032,034,036,071,138,139,140,141,144"},
      {0x08241A17, "yes", "bilinear", "wrap S, wrap T", "no", "yes", "16-bit whole (formats 10-12)",
       "030,033,037,038,142,143", "030,033,037,038,142,143"},
      {0x08241AC7, "yes", "bilinear", "clamp S, clamp T", "no", "no", "16-bit whole (formats 10-12)",
       "035,069,076,130,135,137,150", "035,069,076,130,135,137,150"},
      {0x0C261006, "no", "bilinear", "wrap S, wrap T", "no", "no", "8-bit (formats 0-7)", "",
       "040,041,048,129"},
      {0x0C261009, "yes", "point", "wrap S, wrap T", "yes", "no", "8-bit (formats 0-7)", "119,124", ""},
      {0x0C26100F, "yes", "bilinear", "wrap S, wrap T", "yes", "no", "8-bit (formats 0-7)",
       "026,027,051,052,055,063,064,065,118,129,132,163,169,186,247", ""},
      {0x0C2610C6, "no", "bilinear", "clamp S, clamp T", "no", "no", "8-bit (formats 0-7)", "125", ""},
      {0x0C2610C9, "yes", "point", "clamp S, clamp T", "yes", "no", "8-bit (formats 0-7)", "058,120,126", ""},
      {0x0C2610CF, "yes", "bilinear", "clamp S, clamp T", "yes", "no", "8-bit (formats 0-7)",
       "009,011,014,056,098,115,116,117,121,123,127,167,254", ""},
      {0x0C26180F, "yes", "bilinear", "wrap S, wrap T", "yes", "no",
       "16-bit with alpha byte (formats 8, 9, 13-15)", "040,050,062", ""},
      {0x0C2618CF, "yes", "bilinear", "clamp S, clamp T", "yes", "no",
       "16-bit with alpha byte (formats 8, 9, 13-15)", "113", ""},
      {0x0C261A09, "yes", "point", "wrap S, wrap T", "yes", "no", "16-bit whole (formats 10-12)", "", "053"},
      {0x0C261A0D, "yes", "bilinear at lodmin only", "wrap S, wrap T", "yes", "no",
       "16-bit whole (formats 10-12)", "", "054"},
      {0x0C261A0F, "yes", "bilinear", "wrap S, wrap T", "yes", "no", "16-bit whole (formats 10-12)",
       "012,020,041,075,088,092,094,096,100,102,104,106,109,110,111", ""},
      {0x0C261AC9, "yes", "point", "clamp S, clamp T", "yes", "no", "16-bit whole (formats 10-12)", "044",
       ""},
      {0x0C261ACF, "yes", "bilinear", "clamp S, clamp T", "yes", "no", "16-bit whole (formats 10-12)",
       "010,013,015,018,019,039,042,073,074,080,089,093,097,099,101,103,105,107,108,112,122,128,177,178", ""},
      {0x2A66100F, "yes", "bilinear", "wrap S, wrap T", "yes", "no", "8-bit (formats 0-7)", "048", ""},
  };
  auto yes = [](u32 m, u32 bit) { return (m & bit) ? "yes" : "no"; };
  for (const auto& w : words) {
    SCOPED_TRACE(::testing::Message() << std::hex << w.word);
    // The two filter bits are taken together, since only their combination tells the filtering
    // apart. Low digit 0xF has both set and means bilinear, 0x9 has neither and means point. 0xD
    // has only the magnification bit, which means bilinear at lodmin only.
    const u32 m = w.word, filter = m & (TEXMODE_MINIFICATION_FILTER | TEXMODE_MAGNIFICATION_FILTER);
    EXPECT_STREQ(yes(m, TEXMODE_PERSPECTIVE), w.perspective);
    EXPECT_STREQ(filter == 0                              ? "point"
                 : filter == TEXMODE_MAGNIFICATION_FILTER ? "bilinear at lodmin only"
                 : filter == TEXMODE_MINIFICATION_FILTER  ? "bilinear above lodmin only"
                                                          : "bilinear",
                 w.filter);
    EXPECT_EQ(std::string((m & TEXMODE_CLAMP_S) ? "clamp S" : "wrap S") +
                  ((m & TEXMODE_CLAMP_T) ? ", clamp T" : ", wrap T"),
              w.wrap);
    EXPECT_STREQ(yes(m, TEXMODE_CLAMP_NEG_W), w.clamp_w);
    EXPECT_STREQ(yes(m, TEXMODE_LOD_DITHER), w.lod_dither);
    // The field holds a class code here, so three cases are enough. The last branch takes anything
    // that is not 0 or 0xA, and the normalisation check below ensures that such a value is a
    // proper class and not a raw format.
    const u32 cls = (m >> TEXMODE_FORMAT_SHIFT) & 0xF;
    EXPECT_STREQ(cls == 0     ? "8-bit (formats 0-7)"
                 : cls == 0xA ? "16-bit whole (formats 10-12)"
                              : "16-bit with alpha byte (formats 8, 9, 13-15)",
                 w.format);
    EXPECT_EQ(normalize_texture_mode(m), m);
    // The rows named for each unit hold the word there.
    for (int unit = 0; unit < 2; unit++) {
      // Unit 1 reads the second list and unit 0 the first, matching the choice of texture word
      // below.
      std::stringstream rows(unit ? w.unit1_rows : w.unit0_rows);
      // Reads up to the next comma until the text is used up. std::stoi works in base 10 by
      // default, so the leading zeros are harmless and "009" gives 9, not an invalid octal number.
      for (std::string row; std::getline(rows, row, ',');) {
        const rasterizer_entry_t& e = builtin_rasterizer_table[std::stoi(row)];
        EXPECT_EQ(unit ? e.textureMode1 : e.textureMode0, m) << "row " << row << " unit " << unit;
      }
    }
  }
}

// The other 117 rows (all two-unit) are described by how many of them, or which, use each
// mode field: those counts and row sets, recomputed from their words.
TEST_F(VoodooVariantsTest, SecondHalfRowsUseTheListedFields) {
  // The indices that the stage list above does not contain. Each count below refers to these rows
  // only, so adding or removing an index changes the expected numbers.
  static const int half[] = {
      4,   5,   6,   16,  17,  22,  23,  24,  29,  43,  45,  57,  59,  60,  61,  66,  67,  68,  70,  72,
      77,  78,  79,  81,  82,  83,  84,  85,  86,  87,  90,  91,  95,  114, 133, 134, 136, 145, 146, 147,
      148, 149, 151, 165, 166, 170, 171, 172, 173, 174, 175, 176, 179, 180, 181, 182, 183, 184, 185, 187,
      188, 189, 190, 191, 192, 193, 198, 199, 200, 201, 202, 205, 206, 239, 240, 241, 242, 243, 244, 245,
      250, 251, 255, 256, 257, 258, 259, 260, 261, 263, 264, 265, 266, 267, 269, 270, 271, 272, 273, 274,
      275, 276, 277, 278, 279, 280, 281, 282, 283, 284, 285, 286, 287, 288, 289, 290, 291};
  // An ASSERT, because each expected count below is meaningless if the list has a different
  // length.
  ASSERT_EQ(sizeof(half) / sizeof(half[0]), 117u);
  // Collects the rows that satisfy a condition. Returning the set and not just a number lets a
  // failing comparison print which rows are too many or missing.
  auto rows_where = [&](auto pred) {
    std::set<int> out;
    for (int r : half)
      if (pred(builtin_rasterizer_table[r])) out.insert(r);
    return out;
  };
  // Counts through the set, so a row listed twice in the array would count once, and the checks
  // that expect all 117 would fail.
  auto count = [&](auto pred) { return rows_where(pred).size(); };
  using E = const rasterizer_entry_t&;
  // Confirms that these are two-unit rows. Checking unit 1 is enough, since another test requires
  // that both texture words are present or both absent.
  for (int r : half) EXPECT_NE(builtin_rasterizer_table[r].textureMode1, kAbsent) << r;
  // The frame.
  EXPECT_EQ(count([](E e) { return (e.fbzMode & FBZ_CLIP) != 0; }), 117u);
  EXPECT_EQ(rows_where([](E e) { return (e.fbzMode & FBZ_Y_ORIGIN) != 0; }),
            (std::set<int>{5,   6,   59,  60,  61,  66,  67,  78,  95,  114, 170, 171, 172,
                           173, 174, 175, 176, 179, 180, 188, 189, 190, 191, 192, 193, 206}));
  // Depth.
  EXPECT_EQ(count([](E e) { return (e.fbzMode & FBZ_W_BUFFER) != 0; }), 65u);
  // The eight rows without a depth test are listed by number. In these the comparison function in
  // the word has no effect.
  EXPECT_EQ(rows_where([](E e) { return !(e.fbzMode & FBZ_DEPTH_TEST); }),
            (std::set<int>{22, 57, 133, 134, 136, 149, 151, 251}));
  EXPECT_EQ(count([](E e) { return (e.fbzMode & FBZ_AUX_WRITE) != 0; }), 70u);
  EXPECT_EQ(count([](E e) { return (e.fbzMode & FBZ_DEPTH_BIAS) != 0; }), 89u);
  // No row among these uses the W buffer without the depth bias, so that combination is not
  // covered by the rows of this list.
  EXPECT_EQ(count([](E e) { return (e.fbzMode & FBZ_W_BUFFER) && !(e.fbzMode & FBZ_DEPTH_BIAS); }), 0u);
  // Bits 18, 20 and 21 of fbzMode and bit 28 of fbzColorPath are clear in all these rows. A row
  // that set one of them would call for something no variant of this list has needed.
  EXPECT_EQ(count([](E e) {
              return (e.fbzMode & ((1u << 18) | (1u << 20) | (1u << 21))) || (e.fbzColorPath & (1u << 28));
            }),
            0u);
  // Only the fog word 1 is selected here. Rows with word 9, such as row 4, are deliberately not in
  // the set.
  EXPECT_EQ(rows_where([](E e) { return e.fogMode == 1; }),
            (std::set<int>{57, 59, 60, 61, 67, 81, 82, 90, 91, 114, 172, 179, 180, 192, 193}));
  // Pixel tests.
  EXPECT_EQ(count([](E e) { return (e.fbzMode & FBZ_CHROMA_KEY) != 0; }), 27u);
  EXPECT_EQ(count([](E e) { return (e.alphaMode & 1) != 0; }), 27u);
  // The three expected counts, 16, 6 and 5, add up to the 27 rows with an alpha test. So these
  // rows use no comparison other than ">", "!=" and "always".
  for (u32 func : {4u, 5u, 7u})
    EXPECT_EQ(count([&](E e) { return (e.alphaMode & 1) && ((e.alphaMode >> 1) & 7) == func; }),
              func == 4   ? 16u
              : func == 5 ? 6u
                          : 5u)
        << func;
  // Blending, dithering and the write.
  EXPECT_EQ(count([](E e) { return (e.alphaMode & 0x10) != 0; }), 73u);
  // One set per blend factor field, filled only from rows that really blend, since the fields mean
  // nothing in the others.
  std::set<u32> factors[4];
  for (int r : half) {
    const u32 am = builtin_rasterizer_table[r].alphaMode;
    if (am & 0x10)
      for (int f = 0; f < 4; f++) factors[f].insert((am >> (8 + 4 * f)) & 0xF);
  }
  EXPECT_EQ(factors[0], (std::set<u32>{1, 2, 4, 5}));
  EXPECT_EQ(factors[1], (std::set<u32>{0, 2, 4, 5, 6}));
  EXPECT_EQ(factors[2], (std::set<u32>{0, 4}));
  // The last factor field is 0 in all blending rows, so the set holds that single value.
  EXPECT_EQ(factors[3], (std::set<u32>{0}));
  EXPECT_EQ(rows_where([](E e) { return !(e.fbzMode & FBZ_DITHER_ON); }), (std::set<int>{29, 133, 151, 257}));
  EXPECT_EQ(count([](E e) { return (e.fbzMode & FBZ_RGB_WRITE) != 0; }), 117u);
  // Four rows do not dither, which leaves 113. With 48 of them using the 2x2 pattern, 65 use 4x4,
  // the same number as carry the dither subtraction bit in the next line.
  EXPECT_EQ(count([](E e) { return (e.fbzMode & FBZ_DITHER_ON) && (e.fbzMode & FBZ_DITHER_2X2_ON); }), 48u);
  EXPECT_EQ(count([](E e) { return (e.fbzMode & FBZ_DITHER_SUB) != 0; }), 65u);
  // The remaining 29 of the 65 rows carry the subtraction bit without blending, so in them it has
  // no effect.
  EXPECT_EQ(count([](E e) { return (e.fbzMode & FBZ_DITHER_SUB) && (e.alphaMode & 0x10); }), 36u);
  // Dither subtraction occurs only with the 4x4 pattern in these rows, never with 2x2.
  EXPECT_EQ(count([](E e) { return (e.fbzMode & FBZ_DITHER_SUB) && (e.fbzMode & FBZ_DITHER_2X2_ON); }), 0u);
}

// Rows whose words differ only where the rest of their words make the difference moot
// draw the same pixels and counts from the same input, each through its own variant.
TEST_F(VoodooVariantsTest, RowsThatDifferOnlyInMootFieldsDrawTheSame) {
  // Each group holds rows that must draw alike. Rows 138 and 140 differ in the depth function, 1
  // against 3, with the depth test off in both. Rows 72 and 288 differ in their colour path and in
  // an alpha test that always passes against none at all. Rows 9 and 10 differ only in the format
  // class of unit 0. A change to a row's words can break such a pair, and the group then has to be
  // split.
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
  // Each later row is compared with the first of its group. If all of them equal the first they
  // also equal one another, so not every pair needs drawing.
  for (const std::vector<int>& g : groups) {
    const rasterizer_entry_t& first = builtin_rasterizer_table[g[0]];
    for (size_t i = 1; i < g.size(); i++) {
      SCOPED_TRACE(g[i]);
      std::mt19937 rng(0x6A0u + u32(g[i]));
      for (int s = 0; s < 32; s++) {
        // The registers are made for the first row only. The other row's variant is called on them
        // directly, although selection would not choose it, and its result must still be the same.
        randomize_state(rng, first);
        // Failure messages from run_pair name the first row of the group. The trace set above adds
        // the number of the row it was compared with.
        run_pair(rng, first.callback, builtin_rasterizer_table[g[i]].callback, 32, g[0]);
        ASSERT_FALSE(HasFatalFailure());
      }
      expect_same_memory(g[0]);
    }
  }
}

// A depth test whose function is "always" reads no stored depth, so it passes also where
// there is no aux buffer (row 154: depth Z always, no aux write); any other function
// fails there. Variant and generic rasterizer alike.
TEST_F(VoodooVariantsTest, AlwaysDepthTestPassesWithoutAnAuxBuffer) {
  // Uses copy A only, because the expected pixel counts are known exactly and no second card is
  // needed.
  std::mt19937 rng(154);
  // 7 is "always" and 3 is "<=", so each run has one function that reads no stored depth and one
  // that needs it.
  for (u32 func : {7u, 3u}) {
    rasterizer_entry_t row = builtin_rasterizer_table[154];
    // 0xE0 covers the three function bits that start at bit 5. Row 154 has 0x00000BF1, which
    // already means function 7 and stays as it is. With function 3 it becomes 0x00000B71.
    row.fbzMode = (row.fbzMode & ~0xE0u) | (func << 5);
    randomize_state(rng, row);
    voodoo_state_t* v = a_.v.get();
    // This and the two clip registers must be set after randomize_state, which writes random
    // values to all three.
    v->fbi.auxoffs = KV_VOODOO_NO_BUFFER;
    v->reg[0][VREG_clipLeftRight] = 640;
    v->reg[0][VREG_clipLowYHighY] = 480;
    triangle_setup_t setup;
    randomize_setup(rng, &setup);
    // randomize_setup clears the whole structure, so the state pointer has to be set after it.
    setup.state = v;
    const span_extent_t span = {10, 20};
    // The row's variant and the generic rasterizer are checked against the same fixed numbers, not
    // against each other.
    for (scanline_callback_t cb : {builtin_rasterizer_table[154].callback, scanline_runtime_0tmu}) {
      if (func != 7 && cb != scanline_runtime_0tmu) continue;  // the row's own function is "always"
      // Clears the counters before each call, so the numbers below belong to a single span.
      memset(&v->stats, 0, sizeof(v->stats));
      cb(reinterpret_cast<u16*>(a_.ram.data()), 5, &span, &setup, 0);
      const voodoo_thread_stats_t& st = v->stats.thread_blocks[0];
      // The span 10 to 20 has ten pixels because the stop is exclusive. They are counted as they
      // come in, before the depth test decides about them.
      EXPECT_EQ(st.pixels_in, 10u);
      // The row has neither an alpha test nor a chroma key, so the depth test alone decides. With
      // "always" all ten pixels are written, and with "<=" none are.
      EXPECT_EQ(st.pixels_out, func == 7 ? 10u : 0u) << func;
      // The counterpart of the line above. Each of the ten pixels is counted either as written or
      // as failed on depth, so the two numbers add up to ten in both cases.
      EXPECT_EQ(st.zfunc_fail, func == 7 ? 0u : 10u) << func;
    }
  }
}

}  // namespace
