// The standard VGA's display extension and its PCI function, as a VGA BIOS and a guest
// driver use them.
#include <cstring>

#include "display_fixture.h"
#include "framework/param.h"
#include "framework/siminterface.h"

namespace {
// Programs the display extension through its index and data registers and checks the result in the
// device state, in guest memory and at the front end. Most mode tests write width, height and
// depth to indices 1 to 3 and then enable the mode through index 4, because sizes written while a
// mode is enabled are dropped. One fixture has the linear frame buffer at 0xE0000000; the other
// adds the PCI function, whose BAR0 decides the address.
constexpr u8 kVgaDevfunc = 0x10;  // PCI slot 1
}

class Vbe : public DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    start_vga("vbe");
  }
};

class VbePci : public DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    start_vga("vbe", true);
  }
  // Returns what BAR0 reads back, not the address passed in, so writing all ones answers the size
  // mask.
  u32 map_lfb(u32 base) {
    cfg_write(kVgaDevfunc, 0x10, base, 4);
    return cfg_read(kVgaDevfunc, 0x10, 4);
  }
};

TEST_F(Vbe, BothIdentificationFamiliesAreAnswered) {
  EXPECT_EQ(vbe_get(0), 0x7E50);
  for (u16 id : {0xB0C0, 0xB0C5, 0x7E55}) {
    vbe(0, id);
    EXPECT_EQ(vbe_get(0), id);
  }
  take_log();
  // An unknown identification is logged and dropped, so the register still holds the last value
  // the loop wrote, 0x7E55.
  vbe(0, 0xB0C6);
  EXPECT_EQ(vbe_get(0), 0x7E55);
  EXPECT_TRUE(logged("VBE unknown Display Interface b0c6"));
  EXPECT_EQ(vbe_get(10), 0x100);
  take_log();
  EXPECT_EQ(vbe_get(11), 0);
  EXPECT_TRUE(logged("VBE unknown data read index 0xb"));
}

TEST_F(Vbe, CapabilitiesAndSizeLimits) {
  // With bit 0x02 set, indices 1 to 3 answer the limits instead of the current mode; clearing it
  // brings the current values back.
  vbe(4, 0x02);
  EXPECT_EQ(vbe_get(1), 1024);  // the headless front end's limit
  EXPECT_EQ(vbe_get(2), 768);
  EXPECT_EQ(vbe_get(3), 32);
  vbe(4, 0x00);
  take_log();
  vbe(1, 3000);
  EXPECT_TRUE(logged("VBE set xres more then max xres (3000)"));
  vbe(1, 1025);
  EXPECT_EQ(vbe_get(1), 640);
  // Depth 0 is taken as 8, while the unsupported 12 leaves the depth as it was.
  vbe(3, 0);
  EXPECT_EQ(vbe_get(3), 8);
  vbe(3, 12);
  EXPECT_EQ(vbe_get(3), 8);
  vbe(1, 800);
  vbe(4, 0x01);
  take_log();
  vbe(1, 640);
  EXPECT_TRUE(logged("VBE set xres during vbe enabled!"));
  EXPECT_EQ(vbe_get(1), 800);
}

TEST_F(Vbe, EnablingALinearMode) {
  vga()->memory[0] = 0x55;
  vbe(1, 1024);
  vbe(2, 768);
  vbe(3, 16);
  gui.dims.clear();
  vbe(4, 0x41);
  // 1024 pixels of two bytes make 2048 bytes a line, and 2048 * 768 = 1572864 bytes a screen.
  // Enabling also cleared the marker put into byte 0.
  EXPECT_EQ(vga()->line_offset, 2048u);
  EXPECT_EQ(vga()->visible_screen_size, 1572864u);
  EXPECT_EQ(vga()->memory[0], 0);
  EXPECT_EQ(vga()->lfb_enabled, 1u);
  ASSERT_EQ(gui.dims.size(), 1u);
  EXPECT_EQ(gui.dims[0], (DimensionCall{1024, 768, 0, 0, 16}));
  vbe(4, 0);
  vga()->memory[0] = 0x66;
  vbe(4, 0xC1);  // keep memory
  EXPECT_EQ(vga()->memory[0], 0x66);
}

TEST_F(Vbe, BankWindowAndLinearFrameBuffer) {
  vbe(3, 8);
  vbe(4, 0x01);
  // Bank 3 starts at 3 * 0x10000 = 0x30000, so window address 0xA0010 reaches byte 0x30010.
  vbe(5, 3);
  vga()->memory[0x30010] = 0x99;
  EXPECT_EQ(peek(0xA0010), 0x99);
  poke(0xA0011, 0x42);
  EXPECT_EQ(vga()->memory[0x30011], 0x42);
  vbe(4, 0);
  vbe(4, 0x41);
  // Bit 0x40 moves access to the linear frame buffer: the window no longer reaches the memory, and
  // the same byte is now at 0xE0030012.
  poke(0xA0012, 0x43);
  EXPECT_EQ(vga()->memory[0x30012], 0);
  poke(0xE0030012, 0x44);
  EXPECT_EQ(vga()->memory[0x30012], 0x44);
  take_log();
  vbe(5, 4);
  EXPECT_TRUE(logged("VBE set bank in LFB mode ignored"));
}

TEST_F(Vbe, BanksOfThePlanarMode) {
  vbe(3, 4);
  take_log();
  // A plane of 4 MB holds 64 banks of 64 KB, so 63 is the last valid bank with four bits per
  // pixel. At eight bits bank 64 is valid and starts at 0x400000.
  vbe(5, 64);
  EXPECT_TRUE(logged("VBE set invalid bank (64)"));
  vbe(3, 8);
  vbe(5, 64);
  EXPECT_EQ(vga()->plane_offset, 0x400000u);
}

TEST_F(Vbe, VirtualWidthAndOffsets) {
  vbe(1, 1024);
  vbe(2, 768);
  vbe(3, 32);
  vbe(4, 0x41);
  // 2048 pixels of four bytes take 8192 bytes a line, and 16 MB of memory holds 2048 such lines.
  vbe(6, 2048);
  EXPECT_EQ(vga()->virtual_xres, 2048);
  EXPECT_EQ(vga()->virtual_yres, 2048);
  // 768 lines of 8192 pixels would not fit, so the width is cut to what does: 16 MB / 768 / 4 =
  // 5461, rounded down.
  vbe(6, 8192);
  EXPECT_EQ(vga()->virtual_xres, 5461);
  EXPECT_EQ(vga()->virtual_yres, 768);
  take_log();
  vbe(6, 0);
  EXPECT_EQ(vga()->virtual_xres, 5461);
  EXPECT_TRUE(logged("VBE virtual width 0 ignored"));
  vbe(6, 1024);
  vbe(9, 10000);
  EXPECT_TRUE(logged("VBE offset y 10000 out of bounds"));
  EXPECT_EQ(vga()->offset_y, 0);
  vbe(9, 100);
  EXPECT_EQ(vga()->virtual_start, 100u * 4096);
  vbe(8, 0xFFFF);
  update();  // pixels beyond the memory are drawn as colour 0
}

TEST_F(Vbe, DacWidthSwitchScalesTheEntries) {
  vga()->s.pel.data[1] = {63, 33, 1};
  // Going to eight bits shifts the stored entries left by two, 63 to 252, and going back shifts
  // them right, so 33 becomes 132 and then 33 again.
  vbe(4, 0x20);
  EXPECT_EQ(vga()->s.pel.data[1].red, 252);
  EXPECT_EQ(vga()->dac_shift, 0);
  EXPECT_EQ(vbe_get(4), 0x20);
  vbe(4, 0x00);
  EXPECT_EQ(vga()->s.pel.data[1].green, 33);
  EXPECT_EQ(vga()->s.pel.data[1].blue, 1);
}

TEST_F(Vbe, DirectModesConvertIntoTheFramebuffer) {
  // Pixel bytes are little-endian. For 15 bits, 0x1F 0x7C is 0x7C1F: red and blue are 31, each
  // shifted to 0xF8, and green is 0. The fourth byte of a 32-bit pixel is dropped.
  struct Case {
    u16 bpp;
    std::vector<u8> pixel;
    u32 host;
  } cases[] = {
      {16, {0x00, 0xF8}, 0xF80000},
      {15, {0x1F, 0x7C}, 0xF800F8},
      {24, {0x11, 0x22, 0x33}, 0x332211},
      {32, {0x11, 0x22, 0x33, 0x44}, 0x332211},
  };
  for (const Case& c : cases) {
    vbe(4, 0);
    vbe(1, 64);
    vbe(2, 48);
    vbe(3, c.bpp);
    vbe(4, 0x41);
    poke_block(0xE0000000, c.pixel);
    update();
    ASSERT_EQ(gui.fb_bpp, c.bpp);
    gui.fb_bpp = 32;  // the conversion into a 32-bit host framebuffer
    // The memory has not changed since the last update, so the area must be marked again for the
    // next one to convert it.
    vga()->redraw_area(0, 0, 64, 48);
    update();
    u32 host;
    memcpy(&host, gui.framebuffer, 4);
    EXPECT_EQ(host, c.host) << c.bpp;
  }
}

TEST_F(Vbe, EightBitModeUsesTheDac) {
  vbe(1, 64);
  vbe(2, 48);
  vbe(3, 8);
  vbe(4, 0x41);
  outp(0x3C8, 7);
  outp(0x3C9, 63);
  outp(0x3C9, 0);
  outp(0x3C9, 0);
  poke(0xE0000000, 7);
  gui.fb_bpp = 32;
  gui.frontend_keeps_framebuffer = 1;  // keep the 32-bit geometry
  update();
  u32 host;
  memcpy(&host, gui.framebuffer, 4);
  EXPECT_EQ(host, 252u << 16);
}

TEST_F(VbePci, FunctionIdentityAndBarSizing) {
  EXPECT_EQ(cfg_read(kVgaDevfunc, 0x00, 4), 0x11111234u);
  EXPECT_EQ(cfg_read(kVgaDevfunc, 0x08, 4) >> 8, 0x030000u);
  EXPECT_EQ(cfg_read(kVgaDevfunc, 0x04, 2), 0x0003u);
  // The writable bits 0xFF000000 mean a 16 MB region; the low 8 marks it prefetchable.
  EXPECT_EQ(map_lfb(0xFFFFFFFF), 0xFF000008u);
  cfg_write(kVgaDevfunc, 0x30, 0xFFFFFFFF, 4);
  EXPECT_EQ(cfg_read(kVgaDevfunc, 0x30, 4), 0xFFFF0001u);  // 64 KB
  cfg_write(kVgaDevfunc, 0x14, 0xFFFFFFFF, 4);
  EXPECT_EQ(cfg_read(kVgaDevfunc, 0x14, 4), 0u);
  // Both decode bits stay set when the guest writes zero to the command register.
  cfg_write(kVgaDevfunc, 0x04, 0, 1);
  EXPECT_EQ(cfg_read(kVgaDevfunc, 0x04, 1), 0x03u);
}

TEST_F(VbePci, RomBarServesTheVgaBios) {
  cfg_write(kVgaDevfunc, 0x30, 0xFEB00001, 4);
  EXPECT_EQ(peek(0xFEB00000), 0x55);
  EXPECT_EQ(peek(0xFEB00001), 0xAA);
  cfg_write(kVgaDevfunc, 0x30, 0xFEB00000, 4);  // disabled
  EXPECT_EQ(peek(0xFEB00000), 0xFF);
}

TEST_F(VbePci, LinearFrameBufferFollowsBar0) {
  map_lfb(0xFD000000);
  vbe(1, 1024);
  vbe(2, 768);
  vbe(3, 32);
  vbe(4, 0x41);
  // Pixel 1025 is the second pixel of the second line, as a line has 1024 pixels.
  poke(0xFD000000 + 4 * 1025, 0x5A);
  EXPECT_EQ(vga()->memory[4 * 1025], 0x5A);
  map_lfb(0xFC000000);
  poke(0xFC000000 + 8, 0x5B);
  EXPECT_EQ(vga()->memory[8], 0x5B);
  EXPECT_EQ(peek(0xFD000000 + 8), 0xFF);  // nothing there any more
}

TEST_F(Vbe, PlanarModeDrawsTilesFromFourMegabytePlanes) {
  vbe(1, 640);
  vbe(2, 480);
  vbe(3, 4);
  vbe(4, 0x01);
  // Plane n starts at n << 22, and eight pixels share a byte, so a line takes 640 / 8 = 80 bytes.
  EXPECT_EQ(vga()->plane_shift, 22);
  EXPECT_EQ(vga()->line_offset, 80u);
  // A 16-colour BIOS set-up over the extended planes: all planes, write mode 0.
  gc(6, 0x05);
  gc(5, 0x00);
  gc(8, 0xFF);
  seq(2, 0x0F);
  seq(4, 0x06);
  poke(0xA0000, 0x80);  // the first pixel in every plane: colour 15
  EXPECT_EQ(vga()->memory[3 * 0x400000], 0x80);
  gui.tiles.clear();
  EXPECT_EQ(vga()->tile_dirty[0], 1u);
  EXPECT_EQ(vga()->screen_changed, 1u);
  update();
  EXPECT_EQ(vga()->screen_changed, 0u);
  EXPECT_FALSE(gui.tiles.empty());
}

TEST_F(Vbe, SavedStateBringsTheModeBack) {
  vbe(1, 800);
  vbe(2, 600);
  vbe(3, 16);
  vbe(4, 0x41);
  vga()->declare_state();
  kv_list_c* root = kv_siminterface->state_root();
  ASSERT_NE(root, nullptr);
  EXPECT_NE(kv_siminterface->lookup_param("vga.vgacore.CRTC.reg.0x13", root), nullptr);
  EXPECT_NE(kv_siminterface->lookup_param("vga.vbe.virtual_start", root), nullptr);
  gui.dims.clear();
  gui.presents = 0;
  // No register is written after the restore, so the size and the picture must reach the front end
  // from the stored state alone.
  vga()->on_state_restored();
  ASSERT_FALSE(gui.dims.empty());
  EXPECT_EQ(gui.dims.front(), (DimensionCall{800, 600, 0, 0, 16}));
  EXPECT_GE(gui.presents, 1);
}
