// The remote frame buffer's tables: colours, the viewer's pixel formats, key symbols.
#include <gtest/gtest.h>

#include "devices/input/ps2_scancodes.h"
#include "gui/rfb_keys.h"
#include "gui/rfb_pixels.h"

namespace {

// The braces fill the struct by position, so the arguments must keep the order of its members: bpp
// goes into the first two, and the three maxima come before the three shifts.
rfb_pixel_format_t format(u8 bpp, u8 big_endian, u8 true_colour, u16 rmax, u16 gmax, u16 bmax, u8 rs, u8 gs,
                          u8 bs) {
  return {bpp, bpp, big_endian, true_colour, rmax, gmax, bmax, rs, gs, bs};
}

// Red sits in bits 0 to 2, green in bits 3 to 5 and blue in bits 6 and 7. Mid grey shows the
// reduction: 128 becomes 4 of 7 for red and green and 2 of 3 for blue, so 2 << 6 | 4 << 3 | 4 =
// 0xA4.
TEST(RfbPixels, PaletteToBgr233) {
  EXPECT_EQ(rfb_bgr233(255, 0, 0), 0x07);
  EXPECT_EQ(rfb_bgr233(0, 255, 0), 0x38);
  EXPECT_EQ(rfb_bgr233(0, 0, 255), 0xC0);
  EXPECT_EQ(rfb_bgr233(255, 255, 255), 0xFF);
  EXPECT_EQ(rfb_bgr233(128, 128, 128), 0xA4);
  EXPECT_EQ(rfb_bgr233(0, 0, 0), 0x00);
}

TEST(RfbPixels, ConversionToViewerFormats) {
  struct Case {
    const char* name;
    rfb_pixel_format_t f;
    u8 value;  // BGR233
    u8 bytes[4];
  };
  // Each channel is scaled from its 2 or 3 bits to the viewer's maximum, shifted, then stored in
  // the viewer's byte order. Blue 2 of 3 gives 255 * 2 / 3 = 170 = 0xAA, and green 3 of 7 gives
  // 109 = 0x6D. Full green in 555 is 31 << 5 = 0x03E0, which goes out low byte first as E0 03.
  const Case cases[] = {
      {"native white", rfb_native_format(), 0xFF, {0xFF}},
      {"native keeps the value", rfb_native_format(), 0x5A, {0x5A}},
      {"32 LE red", format(32, 0, 1, 255, 255, 255, 16, 8, 0), 0x07, {0x00, 0x00, 0xFF, 0x00}},
      {"32 BE red", format(32, 1, 1, 255, 255, 255, 16, 8, 0), 0x07, {0x00, 0xFF, 0x00, 0x00}},
      {"32 LE blue 2/3", format(32, 0, 1, 255, 255, 255, 16, 8, 0), 0x80, {0xAA, 0x00, 0x00, 0x00}},
      {"32 LE green 3/7", format(32, 0, 1, 255, 255, 255, 16, 8, 0), 0x18, {0x00, 0x6D, 0x00, 0x00}},
      {"565 LE white", format(16, 0, 1, 31, 63, 31, 11, 5, 0), 0xFF, {0xFF, 0xFF}},
      {"565 BE red", format(16, 1, 1, 31, 63, 31, 11, 5, 0), 0x07, {0xF8, 0x00}},
      {"555 LE green", format(16, 0, 1, 31, 31, 31, 10, 5, 0), 0x38, {0xE0, 0x03}},
      {"332 red", format(8, 0, 1, 7, 7, 3, 5, 2, 0), 0x07, {0xE0}},
      {"332 blue", format(8, 0, 1, 7, 7, 3, 5, 2, 0), 0xC0, {0x03}},
  };
  for (const Case& c : cases) {
    // An unsupported format ends the test here, before the converter is given it.
    ASSERT_TRUE(rfb_format_supported(c.f)) << c.name;
    rfb_pixel_converter_t conv;
    conv.set_format(c.f);
    // Room for two pixels of the widest format, 4 bytes each.
    u8 out[8] = {};
    // Two equal pixels show that the output advances by exactly one viewer pixel per input byte.
    const u8 in[2] = {c.value, c.value};
    conv.convert(in, 2, out);
    const unsigned n = c.f.bits_per_pixel / 8;
    for (unsigned i = 0; i < n; i++) {
      EXPECT_EQ(out[i], c.bytes[i]) << c.name << " byte " << i;
      EXPECT_EQ(out[n + i], c.bytes[i]) << c.name << " second pixel, byte " << i;
    }
  }
}

TEST(RfbPixels, FormatsRefused) {
  EXPECT_TRUE(rfb_is_native_format(rfb_native_format()));
  EXPECT_FALSE(rfb_is_native_format(format(32, 0, 1, 255, 255, 255, 16, 8, 0)));
  // A maximum has to be a run of one bits that still fits the pixel after its shift. Red 255 at
  // shift 11 would take bits 11 to 18 of a 16-bit pixel, and 200 is binary 11001000.
  const rfb_pixel_format_t refused[] = {
      format(8, 0, 0, 7, 7, 3, 0, 3, 6),          // colour map
      format(24, 0, 1, 255, 255, 255, 16, 8, 0),  // no 3-byte pixels
      format(4, 0, 1, 1, 1, 1, 0, 1, 2),
      format(16, 0, 1, 255, 63, 31, 11, 5, 0),    // red runs past bit 15
      format(32, 0, 1, 200, 255, 255, 16, 8, 0),  // a maximum that is no run of bits
      format(8, 0, 1, 7, 7, 3, 0, 3, 40),         // shift beyond the pixel
  };
  for (const rfb_pixel_format_t& f : refused) EXPECT_FALSE(rfb_format_supported(f)) << int(f.bits_per_pixel);

  u8 wire[16];
  // The maxima travel high byte first, so red's 31 is 0 in byte 4 and 31 in byte 5.
  const rfb_pixel_format_t f = format(16, 1, 1, 31, 63, 31, 11, 5, 0);
  rfb_encode_pixel_format(f, wire);
  EXPECT_EQ(wire[4], 0);
  EXPECT_EQ(wire[5], 31);
  const rfb_pixel_format_t back = rfb_decode_pixel_format(wire);
  EXPECT_EQ(back.green_max, 63);
  EXPECT_EQ(back.red_shift, 11);
  EXPECT_EQ(back.big_endian, 1);
}

TEST(RfbKeys, BuiltInTranslation) {
  struct Case {
    u32 keysym;
    bool jp106;
    rfb_key_action_t::kind_t kind;
    u32 key;
  };
  using K = rfb_key_action_t;
  // The layout flag matters for symbols that sit on different keys: the double quote is on the
  // single quote key without jp106 and on the 2 key with it. Letter case picks no other key. The
  // last row is 0x100C0, which shares its low byte with 0xFFC0 and must still not match.
  const Case cases[] = {
      {'a', false, K::KEY, KV_KEY_A},
      {'Z', false, K::KEY, KV_KEY_Z},
      {'0', false, K::KEY, KV_KEY_0},
      {' ', false, K::KEY, KV_KEY_SPACE},
      {'"', false, K::KEY, KV_KEY_SINGLE_QUOTE},
      {'"', true, K::KEY, KV_KEY_2},
      {'~', false, K::KEY, KV_KEY_GRAVE},
      {'~', true, K::KEY, KV_KEY_EQUALS},
      {'\\', true, K::KEY, 120},
      {'|', true, K::KEY, 119},
      {'q', true, K::KEY, KV_KEY_Q},
      {0xFF1B, false, K::KEY, KV_KEY_ESC},
      {0xFFBE, false, K::KEY, KV_KEY_F1},
      {0xFFC9, false, K::KEY, KV_KEY_F12},
      {0xFE20, false, K::KEY, KV_KEY_TAB},
      {0xFFFF, false, K::KEY, KV_KEY_DELETE},
      {0xFF95, false, K::KEY, KV_KEY_KP_HOME},
      {0xFFB7, false, K::KEY, KV_KEY_KP_HOME},
      {0xFF9D, false, K::KEY, KV_KEY_KP_5},
      {0xFFB0, false, K::KEY, KV_KEY_KP_INSERT},
      {0xFFAE, false, K::KEY, KV_KEY_KP_DELETE},
      {0xFF8D, false, K::KEY, KV_KEY_KP_ENTER},
      {0x00A6, false, K::KEY, 46},
      {0xFF23, false, K::KEY, 122},
      {0xFF27, false, K::TAP, 123},
      {0xFF29, false, K::TAP, KV_KEY_GRAVE},
      {0x1234, false, K::UNHANDLED, 0},
      {0xFFC0 + 0x100, false, K::UNHANDLED, 0},
  };
  for (const Case& c : cases) {
    const rfb_key_action_t a = rfb_translate_keysym(c.keysym, c.jp106);
    EXPECT_EQ(a.kind, c.kind) << std::hex << c.keysym;
    // For an unhandled symbol only the kind is checked; the 0 in those rows is a filler.
    if (c.kind != K::UNHANDLED) {
      EXPECT_EQ(a.key, c.key) << std::hex << c.keysym << " jp106 " << c.jp106;
    }
  }
  // Every printable character reaches a key in both layouts.
  for (u32 sym = 0x20; sym <= 0x7E; sym++) {
    // Asking for KEY rules out TAP as well as UNHANDLED.
    for (bool jp : {false, true}) EXPECT_EQ(rfb_translate_keysym(sym, jp).kind, K::KEY) << sym;
  }
}

TEST(RfbKeys, HostKeyNames) {
  // This pins the table's size, so adding or removing a name means changing the number here.
  EXPECT_EQ(rfb_keysym_name_count(), 303u);
  EXPECT_EQ(rfb_keysym_by_name("XK_space"), 0x20u);
  EXPECT_EQ(rfb_keysym_by_name("XK_asciitilde"), 0x7Eu);
  EXPECT_EQ(rfb_keysym_by_name("XK_nobreakspace"), 0xA0u);
  EXPECT_EQ(rfb_keysym_by_name("XK_ydiaeresis"), 0xFFu);
  EXPECT_EQ(rfb_keysym_by_name("XK_Oslash"), 0xD8u);
  // Two names may share one value, so a value does not lead back to a single name.
  EXPECT_EQ(rfb_keysym_by_name("XK_Ooblique"), 0xD8u);
  EXPECT_EQ(rfb_keysym_by_name("XK_THORN"), 0xDEu);
  EXPECT_EQ(rfb_keysym_by_name("XK_Escape"), 0xFF1Bu);
  EXPECT_EQ(rfb_keysym_by_name("XK_KP_Page_Up"), 0xFF9Au);
  EXPECT_EQ(rfb_keysym_by_name("XK_Super_R"), 0xFFECu);
  EXPECT_EQ(rfb_keysym_by_name("XK_EuroSign"), 0x20ACu);
  // The match is exact: case counts, the prefix is required, and the prefix alone is no name.
  for (const char* unknown : {"XK_escape", "Escape", "XK_", "", "XK_F13"})
    EXPECT_EQ(rfb_keysym_by_name(unknown), 0xFFFFFFFFu) << unknown;
  EXPECT_EQ(rfb_keysym_by_name(nullptr), 0xFFFFFFFFu);
}

}  // namespace
