// The window 0xA0000-0xBFFFF through guest memory: planes, latches, write modes and the
// tiles each write marks.
#include "display_fixture.h"

// Sends reads and writes through the guest's VGA window and compares them with the device's
// memory, latches and tile marks. The fixture sets planar defaults, and tests then change the
// registers they need. A guest write combines the CPU byte with the latches, so tests that depend
// on latch contents load them first. Tests about marking clear the marks or the screen_changed
// flag before they write.
class VgaMemory : public DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    start_vga("none");
    // 640 x 480 16-colour planar defaults: all planes, write mode 0, A0000 window.
    gc(6, 0x05);
    seq(2, 0x0F);
    seq(4, 0x06);
    gc(5, 0x00);
    gc(8, 0xFF);
  }
  u8 plane(int n, u32 offset) { return vga()->memory[(u32(n) << 16) + offset]; }
  // Stores the bytes directly, so the map mask and the write mode have no effect, then makes a
  // guest read whose value is ignored: reading loads all four latches.
  void fill_latches(const u8 v[4], u32 offset) {
    for (int n = 0; n < 4; n++) vga()->memory[(u32(n) << 16) + offset] = v[n];
    peek(0xA0000 + offset);
  }
};

TEST_F(VgaMemory, WindowSelection) {
  gc(6, 0x05);  // A0000-AFFFF
  EXPECT_EQ(peek(0xB8000), 0xFF);
  poke(0xB8000, 0x12);
  for (u32 i = 0; i < vga()->memsize; i++) ASSERT_NE(vga()->memory[i], 0x12) << i;
  poke(0xA0010, 0x34);
  EXPECT_EQ(plane(0, 0x10), 0x34);
  EXPECT_EQ(plane(3, 0x10), 0x34);
}

TEST_F(VgaMemory, ChainFourAddressesPlaneByLowBits) {
  seq(4, 0x0E);
  // In chain-four mode the low two address bits choose the plane: 5 & 3 = 1, and the remaining
  // offset is 4, hence 0x10004.
  poke(0xA0005, 0x12);
  EXPECT_EQ(vga()->memory[0x10004], 0x12);
  // A chain-four read leaves the latches alone, which this marker shows.
  vga()->s.graphics_ctrl.latch0 = 0xAA;
  EXPECT_EQ(peek(0xA0005), 0x12);
  EXPECT_EQ(vga()->s.graphics_ctrl.latch0, 0xAA);
}

TEST_F(VgaMemory, ReadModeOneComparesColours) {
  const u8 v[4] = {0xF0, 0xCC, 0xAA, 0xFF};
  for (int n = 0; n < 4; n++) vga()->memory[(u32(n) << 16) + 7] = v[n];
  gc(5, 0x08);
  gc(2, 0x0F);
  gc(7, 0x0F);
  // A result bit is set where all compared planes match colour 15; here just bit 7 does, giving
  // 0x80.
  EXPECT_EQ(peek(0xA0007), u8(0xF0 & 0xCC & 0xAA & 0xFF));
  gc(7, 0x00);  // nothing compared: every bit matches
  EXPECT_EQ(peek(0xA0007), 0xFF);
}

struct WriteCase {
  const char* name;
  // The low bits of rotate_op hold the rotate count and bits 3 and 4 the logical operation; 0x18
  // is XOR.
  u8 mode, rotate_op, set_reset, enable_sr, bitmask, cpu;
  u8 latch[4];
  u8 expect[4];
};

TEST_F(VgaMemory, WriteModes) {
  // In the mode 2 case colour 5 sets planes 0 and 2, but the mask 0x80 lets only bit 7 through, so
  // latch 0x11 becomes 0x91. In mode 3 the CPU byte 0xF0 is the mask: plane 0 gets ones there,
  // 0xFA, and the others zeros, 0x0A.
  const WriteCase cases[] = {
      {"mode 0 set/reset", 0, 0x00, 0x05, 0x0F, 0xFF, 0x5A, {0, 0, 0, 0}, {0xFF, 0x00, 0xFF, 0x00}},
      {"mode 0 xor", 0, 0x18, 0x00, 0x00, 0xFF, 0x0F, {0xFF, 0x00, 0xF0, 0x0F}, {0xF0, 0x0F, 0xFF, 0x00}},
      {"mode 0 rotate", 0, 0x01, 0x00, 0x00, 0xFF, 0x01, {0, 0, 0, 0}, {0x80, 0x80, 0x80, 0x80}},
      {"mode 1 latches", 1, 0x00, 0x00, 0x00, 0xFF, 0x00, {1, 2, 3, 4}, {1, 2, 3, 4}},
      {"mode 2 bit 7", 2, 0x00, 0x00, 0x00, 0x80, 0x05, {0x11, 0x22, 0x33, 0x44}, {0x91, 0x22, 0xB3, 0x44}},
      {"mode 3", 3, 0x00, 0x01, 0x00, 0xFF, 0xF0, {0x5A, 0x5A, 0x5A, 0x5A}, {0xFA, 0x0A, 0x0A, 0x0A}},
  };
  for (const WriteCase& c : cases) {
    fill_latches(c.latch, 0x100);
    gc(5, c.mode);
    gc(3, c.rotate_op);
    gc(0, c.set_reset);
    gc(1, c.enable_sr);
    gc(8, c.bitmask);
    poke(0xA0100, c.cpu);
    for (int n = 0; n < 4; n++) EXPECT_EQ(plane(n, 0x100), c.expect[n]) << c.name << " plane " << n;
  }
}

TEST_F(VgaMemory, MapMaskZeroWritesAndMarksNothing) {
  seq(2, 0x00);
  vga()->screen_changed = 0;
  poke(0xA0000, 0x77);
  for (int n = 0; n < 4; n++) EXPECT_EQ(plane(n, 0), 0);
  EXPECT_EQ(vga()->screen_changed, 0u);
}

TEST_F(VgaMemory, LineOffsetZeroStoresButMarksNoTile) {
  // Writing two different values ensures that the second write changes the register, whatever it
  // held before.
  crtc(0x13, 0x01);
  crtc(0x13, 0x00);
  ASSERT_EQ(vga()->line_offset, 0u);
  memset(vga()->tile_dirty, 0, vga()->tiles_across * vga()->tiles_down * 4);
  for (u8 shift : {0x00, 0x40}) {
    gc(5, shift);
    poke(0xA0020, 0x42);
    EXPECT_EQ(plane(0, 0x20), 0x42);
  }
  seq(4, 0x0E);
  poke(0xA0021, 0x43);
  for (u32 i = 0; i < u32(vga()->tiles_across) * vga()->tiles_down; i++) EXPECT_EQ(vga()->tile_dirty[i], 0u);
}

TEST_F(VgaMemory, FontBytesReachTheDisplay) {
  gui.font_changed = 0;
  poke(0xA0020, 0x7E);  // plane 2 offset 0x20: scan line 0 of character 1
  EXPECT_EQ(gui.text_font[0x20], 0x7E);
  EXPECT_EQ(gui.char_changed[1], 1u);
}

TEST_F(VgaMemory, CgaWritesMarkTheirTile) {
  gc(6, 0x0F);  // graphics, B8000 window
  gc(5, 0x20);  // two bits per pixel
  memset(vga()->tile_dirty, 0, vga()->tiles_across * vga()->tiles_down * 4);
  // 0xBA000 is offset 0x2000, the bank of the odd scan lines; 80 bytes further is still within the
  // first tile.
  poke(0xBA000 + 80, 0x33);
  EXPECT_EQ(vga()->memory[0x2000 + 80], 0x33);
  EXPECT_EQ(vga()->tile_dirty[0], 1u);
}

TEST_F(VgaMemory, PlaneThreeBeyondMemoryIsDropped) {
  gc(6, 0x01);  // graphics, the 128 KB window: plane 3 at offset 0x10000+ would pass 256 KB
  poke(0xB0000, 0x55);
  EXPECT_EQ(peek(0xB0000), 0xFF);
  // The last offset that fits in plane 3: 0x30000 + 0xFFFF = 0x3FFFF, the final byte of 256 KB.
  poke(0xAFFFF, 0x66);
  EXPECT_EQ(plane(3, 0xFFFF), 0x66);
}
