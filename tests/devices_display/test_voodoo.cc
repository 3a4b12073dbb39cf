// The 3D card driven as a guest driver drives it: its PCI function, the register file
// (with the conversions of the floating-point registers and the alternate map), the
// linear frame buffer in every pixel format, the frame buffer layout, the buffer swap,
// and the takeover of the screen with the refresh rate its timing describes.
#include <cstring>

#include "framework/virtual_timer.h"
#include "voodoo_fixture.h"

namespace {

TEST_F(VoodooTest, PciFunctionAnswersWithItsDefaultsAndMapsItsWindow) {
  start_card();
  EXPECT_EQ(cfg_read(0x00, 4), 0x0001121Au);
  EXPECT_EQ(cfg_read(0x08, 4), 0x00000001u);  // revision 1, class 0
  EXPECT_EQ(cfg_read(0x3D, 1), 1u);
  EXPECT_TRUE(logged("new mem base address: 0xe0000000"));
  EXPECT_EQ(reg_read(0x210), 0x00000410u);  // fbiInit0's default through the window
  cfg_write(0x10, 0xFFFFFFFF, 4);           // the size probe
  EXPECT_EQ(cfg_read(0x10, 4), 0xFF000000u);
  EXPECT_FALSE(logged("new mem base address"));
  cfg_write(0x10, kBase, 4);
  cfg_write(0x04, 0, 4);  // the command register is not looked at
  EXPECT_EQ(reg_read(0x210), 0x00000410u);
  // BAR 1 and the ROM BAR are not there; initEnable takes bytes 0x40 and 0x41 only.
  cfg_write(0x14, 0xFFFFFFFF, 4);
  cfg_write(0x30, 0xFFFFFFFF, 4);
  EXPECT_EQ(cfg_read(0x14, 4), 0u);
  EXPECT_EQ(cfg_read(0x30, 4), 0u);
  cfg_write(0x41, 0xAB, 1);
  EXPECT_EQ(state()->pci_init_enable & 0xFF00, 0xAB00u);
  cfg_write(0x40, 0x12345607, 4);
  EXPECT_EQ(state()->pci_init_enable, 0x5607u);
  EXPECT_EQ(cfg_read(0x42, 2), 0u);
  // Bytes past the end of the space are dropped on write and read as 0xFF.
  card()->write_config(0xFE, 0x11223344, 4);
  EXPECT_EQ(card()->read_config(0xFE, 4) >> 16, 0xFFFFu);
}

TEST_F(VoodooTest, FloatRegistersConvertToTheFixedPointFields) {
  start_card();
  const fbi_state_t& f = state()->fbi;
  const struct {
    u32 reg, data;
    s64 expect;
    const char* what;
  } cases[] = {
      {0x088, 0x3FC00000, 24, "fvertexAx 1.5"},
      {0x088, 0x5D800000, -1, "fvertexAx 2^60: the low 16 bits of 0x7FFFFFFF"},
      {0x088, 0x4E800000, 0, "fvertexAx 2^30 leaves the 32 bits"},
      {0x0A0, 0x3F800000, 0x1000, "fstartR 1.0"},
      {0x0A0, 0x00000000, 0, "fstartR 0"},
      {0x0AC, 0xC0000000, -8192, "fstartZ -2.0"},
      {0x0DC, 0x5D800000, 0x7FFFFFFFFFFFFFFFll, "fdWdX 2^60"},
      {0x0DC, 0x53800000, 0, "fdWdX 2^40 leaves the 64 bits"},
      {0x020, 0x00FFFFFF, -1, "startR sign-extends from 24 bits"},
      {0x02C, 0xFFFFFFFF, -1, "startZ keeps 32 bits"},
  };
  for (const auto& c : cases) {
    reg_write(c.reg, c.data);
    s64 got = 0;
    switch (c.reg) {
      case 0x088: got = f.ax; break;
      case 0x0A0:
      case 0x020: got = f.startr; break;
      case 0x0AC:
      case 0x02C: got = f.startz; break;
      case 0x0DC: got = f.dwdx; break;
    }
    EXPECT_EQ(got, c.expect) << c.what;
  }
  reg_write(0x0B4, 0x3F800000);  // fstartS 1.0 reaches both texture units
  EXPECT_EQ(state()->tmu[0].starts, s64(1) << 32);
  EXPECT_EQ(state()->tmu[1].starts, s64(1) << 32);
}

TEST_F(VoodooTest, AlternateMapPutsEachGradientBesideItsStart) {
  start_card();
  const u32 remap = 1u << 21;
  reg_write(remap + 9 * 4, 0x123);  // alternate map off: register 9 is startG
  EXPECT_EQ(state()->fbi.startg, 0x123);
  EXPECT_EQ(state()->fbi.drdx, 0);
  reg_write(0x21C, 0x001E4001);  // fbiInit3 bit 0 (pci_init_enable bit 0 is on by default)
  reg_write(remap + 9 * 4, 0x456);
  EXPECT_EQ(state()->fbi.drdx, 0x456);
  EXPECT_EQ(state()->fbi.startg, 0x123);
  for (unsigned i = 0; i < 64; i++) {
    const unsigned r = register_alias_map[i];
    if (i < 8 || (i >= 32 && i < 40)) {
      EXPECT_EQ(r, i);
    }
  }
  EXPECT_EQ(register_alias_map[40], 40);
  EXPECT_EQ(register_alias_map[41], 48);
  EXPECT_EQ(register_alias_map[63], 63);
}

TEST_F(VoodooTest, RegisterFileKeepsWhatItsRegistersKeep) {
  start_card();
  reg_write(0x10C, 0xCAFE);  // alphaMode with chip field 0 reads back
  EXPECT_EQ(reg_read(0x10C), 0xCAFEu);
  reg_write(0x300, 0x1234);  // textureMode lives in the texture units' banks only
  EXPECT_EQ(reg_read(0x300), 0u);
  EXPECT_EQ(state()->reg[1][0x300 / 4], 0x1234u);
  reg_write(0x204, 0x55);  // vRetrace is not writable
  EXPECT_EQ(reg_read(0x204), 0u);
  // The DAC's identification through fbiInit2 while initEnable bit 2 is set.
  reg_write(0x22C, 0x0701);
  reg_write(0x22C, 0x0D00);
  EXPECT_EQ(state()->dac.read_result, 0x55);
  cfg_write(0x40, 0x05, 4);
  EXPECT_EQ(reg_read(0x218), 0x55u);
  reg_write(0x22C, 0x0702);
  reg_write(0x22C, 0x0D00);
  EXPECT_EQ(reg_read(0x218), 0xFFu);
  // The CLUT takes entries up to 32, once the video timing is out of reset.
  reg_write(0x214, 0x00201002);
  reg_write(0x228, 0x21000000 | 0x123456);
  EXPECT_NE(state()->fbi.clut[32] & 0xFFFFFF, 0x123456u);
  reg_write(0x228, 0x20000000 | 0x123456);
  EXPECT_EQ(state()->fbi.clut[32], 0x20123456u);
  // Status: FIFO free counts, the front buffer.
  const u32 status = reg_read(0x000);
  EXPECT_EQ(status & 0x3F, 0x3Fu);
  EXPECT_EQ((status >> 12) & 0xFFFF, 0xFFFFu);
  EXPECT_EQ((status >> 10) & 3, 0u);
  // Sub-dword reads answer the addressed bytes.
  EXPECT_EQ(mem_read(kBase + 1, 1), (status >> 8) & 0xFF);
  EXPECT_EQ(mem_read(kBase + 0x10C + 1, 2), 0xCAu);
}

TEST_F(VoodooTest, BufferPagesLayTheBuffersOut) {
  start_card();
  const struct {
    u32 init2;
    u32 rgb1, rgb2, aux;
  } cases[] = {
      {0x96u << 11, 0x96000, KV_VOODOO_NO_BUFFER, 0x12C000},
      {(0x96u << 11) | 0x10, 0x96000, 0x12C000, 0x1C2000},
      {0x1FFu << 11 | 0x10, 0x1FF000, 0x3FE000, 0x3FFFFF},  // clamped to the RAM
  };
  for (const auto& c : cases) {
    reg_write(0x218, c.init2);
    EXPECT_EQ(state()->fbi.rgboffs[0], 0u);
    EXPECT_EQ(state()->fbi.rgboffs[1], c.rgb1);
    EXPECT_EQ(state()->fbi.rgboffs[2], c.rgb2);
    EXPECT_EQ(state()->fbi.auxoffs, c.aux);
  }
  reg_write(0x214, 10u << 4);
  EXPECT_EQ(state()->fbi.rowpixels, 640u);
  // Removing the third buffer moves a front buffer 2 back to 0.
  reg_write(0x218, (0x96u << 11) | 0x10);
  state()->fbi.frontbuf = 2;
  reg_write(0x218, 0x96u << 11);
  EXPECT_EQ(state()->fbi.frontbuf, 0);
}

TEST_F(VoodooTest, SwapsCycleTheBuffersAndKeepTheirHistory) {
  start_card();
  reg_write(0x218, 0x96u << 11);
  reg_write(0x128, 0x0A);  // interval 5: swaps at once
  EXPECT_EQ(state()->fbi.frontbuf, 1);
  EXPECT_EQ(state()->fbi.vblank_swap, 5);
  reg_write(0x128, 1u << 9);
  EXPECT_EQ(state()->fbi.frontbuf, 0);
  reg_write(0x218, (0x96u << 11) | 0x10);
  const u8 fronts[] = {1, 2, 0, 1};
  for (u8 expect : fronts) {
    reg_write(0x128, 0);
    EXPECT_EQ(state()->fbi.frontbuf, expect);
    EXPECT_EQ(state()->fbi.backbuf, (expect + 1) % 3);
  }
  EXPECT_EQ(state()->reg[0][VREG_fbiSwapHistory] & 0xFFF, 0u);
  state()->fbi.vblank_count = 20;
  reg_write(0x128, 0);
  EXPECT_EQ(state()->reg[0][VREG_fbiSwapHistory] & 0xF, 15u);
}

// ---- Linear frame buffer

struct LfbCase {
  u32 lfb_mode, fbz_mode;
  u32 offset;  // window offset past the LFB's start
  u32 data;
  unsigned len;
  int pixel0, pixel1;  // -1: left unwritten
  int aux0;            // -1: left unwritten
  const char* what;
};

TEST_F(VoodooTest, LfbWritesDecodeEveryFormatLaneAndMask) {
  start_card();
  reg_write(0x218, 0x96u << 11);  // front 0, back 0x96000, aux 0x12C000
  reg_write(0x214, 10u << 4);
  reg_write(0x130, 0xAB00BEEF);  // zaColor: alpha 0xAB, depth 0xBEEF
  const LfbCase cases[] = {
      {0x000, 0, 0, 0x12345678, 4, 0x5678, 0x1234, -1, "RGB565 pair"},
      {0x000, 0, 2, 0xF800, 2, -1, 0xF800, -1, "RGB565 upper half only"},
      {0x200, 0, 0, 0x001F, 2, 0xF800, -1, -1, "RGB565 ABGR exchanges red and blue"},
      {0x400, 0, 0, 0x1234, 2, 0x1234, -1, -1, "RGB565 RGBA reads as ARGB"},
      {0x001, 0, 0, 0x7FFF, 2, 0xFFFF, -1, -1, "RGB555 white"},
      {0x401, 0, 0, 0xFFFE, 2, 0xFFFF, -1, -1, "RGB555 RGBA: colour one bit up"},
      {0x002, 1u << 18, 0, 0x8000, 2, 0x0000, -1, 0xFF, "ARGB1555 alpha to the alpha planes"},
      {0x004, 0, 0, 0x00FF0000, 4, 0xF800, -1, -1, "xRGB8888 red"},
      {0x204, 0, 0, 0x00FF0000, 4, 0x001F, -1, -1, "xRGB8888 ABGR: the byte is blue"},
      {0x604, 0, 0, 0x0000FF00, 4, 0xF800, -1, -1, "xRGB8888 BGRA: red in bits 8-15"},
      {0x005, 0, 2, 0xFFFF, 2, -1, -1, -1, "ARGB8888 upper half writes nothing"},
      {0x00C, 0, 0, 0x4321FFFF, 4, 0xFFFF, -1, 0x4321, "depth and RGB565"},
      {0x00F, 0, 0, 0x22221111, 4, -1, -1, 0x1111, "depth and depth"},
      {0x00F, 1u << 18, 0, 0x22221111, 4, -1, -1, -1, "depth and depth with alpha planes"},
      {0x003, 0, 0, 0xFFFFFFFF, 4, -1, -1, -1, "format 3 drops the write"},
      {0x020, 0, 0, 0x12345678, 4, -1, -1, -1, "buffer 2 drops the write"},
      {0x1000, 0, 0, 0x78563412, 4, 0x5678, 0x1234, -1, "byte reversal"},
      {0x0800, 0, 0, 0x56781234, 4, 0x5678, 0x1234, -1, "half exchange"},
  };
  for (const auto& c : cases) {
    memset(state()->fbi.ram, 0xEE, 0x200000);
    reg_write(0x114, c.lfb_mode);
    reg_write(0x110, c.fbz_mode);
    mem_write(kLfb + c.offset, c.data, c.len);
    EXPECT_EQ(int(ram16(0)), c.pixel0 < 0 ? 0xEEEE : c.pixel0) << c.what;
    EXPECT_EQ(int(ram16(2)), c.pixel1 < 0 ? 0xEEEE : c.pixel1) << c.what;
    EXPECT_EQ(int(ram16(0x12C000)), c.aux0 < 0 ? 0xEEEE : c.aux0) << c.what;
  }
}

TEST_F(VoodooTest, LfbAddressesDitherAndReadBack) {
  start_card();
  reg_write(0x218, 0x96u << 11);
  reg_write(0x214, 10u << 4);
  reg_write(0x114, 0x010);                        // RGB565 into the back buffer
  mem_write(kLfb + 5 * 2048 + 8, 0xBBBBAAAA, 4);  // (4, 5) and (5, 5)
  const u32 back = 0x96000, at = back + 2 * (5 * 640 + 4);
  EXPECT_EQ(ram16(at), 0xAAAA);
  EXPECT_EQ(ram16(at + 2), 0xBBBB);
  reg_write(0x114, 0x040);  // read the back buffer
  EXPECT_EQ(u32(mem_read(kLfb + 5 * 2048 + 8, 4)), 0xBBBBAAAAu);
  reg_write(0x114, 0x040 | (1u << 15));
  EXPECT_EQ(u32(mem_read(kLfb + 5 * 2048 + 8, 4)), 0xAAAABBBBu);
  reg_write(0x114, 0x0C0);  // no read buffer
  EXPECT_EQ(u32(mem_read(kLfb, 4)), 0xFFFFFFFFu);
  // The Y origin flips rows of direct writes and reads.
  reg_write(0x21C, 0x001E4000 | (479u << 22));
  reg_write(0x114, 0x2000);
  mem_write(kLfb, 0x00001234, 2);
  EXPECT_EQ(ram16(2 * 479 * 640), 0x1234);
  // Dithering: mid grey lands on different values across the 4x4 matrix.
  reg_write(0x114, 0x004);
  reg_write(0x110, 1u << 8);
  mem_write(kLfb + 0, 0x00808080, 4);
  mem_write(kLfb + 4, 0x00808080, 4);
  EXPECT_NE(ram16(0), ram16(2));
}

TEST_F(VoodooTest, LfbNeverReachesPastTheRam) {
  start_card();
  // A buffer at the very end of the RAM with rows of 960 pixels: most of the window lies
  // outside, and its pixels read as 0xFFFF, half by half.
  state()->fbi.rgboffs[0] = KV_VOODOO_RAM_SIZE - 2;
  state()->fbi.rowpixels = 960;
  reg_write(0x114, 0x000);
  mem_write(kLfb, 0x12345678, 4);
  EXPECT_EQ(ram16(KV_VOODOO_RAM_SIZE - 2), 0x5678);
  EXPECT_EQ(u32(mem_read(kLfb, 4)), 0xFFFF5678u);
  EXPECT_EQ(u32(mem_read(kLfb + 1023 * 2048, 4)), 0xFFFFFFFFu);
  EXPECT_EQ(buffer_pixel_limit(KV_VOODOO_NO_BUFFER), 0u);
  EXPECT_EQ(buffer_pixel_limit(0x3FFFFF), 0u);
}

// ---- Display output

TEST_F(VoodooTest, OutputTakesTheScreenOnceItsTimingIsThere) {
  start_card();
  reg_write(0x210, 0x411);  // output on, no timing yet
  run_usec(2000);
  EXPECT_EQ(card()->override_on, 0u);
  gui.dims.clear();
  program_640x480();
  EXPECT_EQ(card()->override_on, 0u);  // not before the millisecond
  run_usec(1500);
  ASSERT_EQ(card()->override_on, 1u);
  EXPECT_TRUE(logged("Voodoo output 639x480@119Hz"));
  EXPECT_EQ(card()->update_period_usec, 8403u);
  EXPECT_EQ(card()->retrace_start_usec, 7680u);
  ASSERT_FALSE(gui.dims.empty());
  EXPECT_EQ(gui.dims.back(), (DimensionCall{640, 480, 0, 0, 16}));
  // The clock disabled through PCI gives the screen back; enabled takes it again.
  cfg_write(0xE0, 0, 4);
  run_usec(1500);
  EXPECT_EQ(card()->override_on, 0u);
  cfg_write(0xC0, 0, 4);
  run_usec(1500);
  EXPECT_EQ(card()->override_on, 1u);
  // The line clock halved halves the refresh rate; the change takes effect at once.
  reg_write(0x214, 0x00001102 | (10u << 4) | (1u << 20));
  reg_write(0x220, (700u << 16) | 98);
  run_usec(1500);
  const std::string halved = take_log();
  EXPECT_TRUE(contains(halved, "Voodoo output 639x480@59Hz")) << halved;
  // Output on and off within the millisecond leaves the screen where it was.
  reg_write(0x210, 0x410);
  reg_write(0x210, 0x411);
  run_usec(1500);
  EXPECT_EQ(card()->override_on, 1u);
}

TEST_F(VoodooTest, RetraceBitFollowsTheTimingWithOrWithoutTheScreen) {
  start_card();
  program_640x480();  // output off: the VGA keeps the screen
  run_usec(1500);
  ASSERT_EQ(card()->override_on, 0u);
  bool seen[2] = {false, false};
  for (int i = 0; i < 40; i++) {
    seen[(reg_read(0) >> 6) & 1] = true;
    run_usec(500);
  }
  EXPECT_TRUE(seen[0] && seen[1]);
}

TEST_F(VoodooTest, TimingWithoutAFrameIsRefusedAndHugeModesAreClipped) {
  start_card();
  reg_write(0x210, 0x411);
  reg_write(0x220, (700u << 16) | 98);
  reg_write(0x224, 0x10000000);  // a vertical total of 0 (bits 28-31 are not counted)
  reg_write(0x20C, (480u << 16) | 639);
  run_usec(1500);
  EXPECT_EQ(card()->override_on, 0u);
  EXPECT_TRUE(logged("vertical total of 0"));
  // A tiny horizontal total would refresh faster than the timers allow.
  reg_write(0x220, 1);
  reg_write(0x224, 1);
  run_usec(1500);
  ASSERT_EQ(card()->override_on, 1u);
  EXPECT_GE(card()->update_period_usec, 1000u);
  // 1024x1023 is larger than the front end's screen: clipped to it, said once.
  gui.dims.clear();
  reg_write(0x20C, (1023u << 16) | 1023);
  run_usec(1500);
  ASSERT_FALSE(gui.dims.empty());
  EXPECT_EQ(gui.dims.back(), (DimensionCall{1024, 768, 0, 0, 16}));
  EXPECT_TRUE(logged("shown clipped"));
}

TEST_F(VoodooTest, FrontBufferReachesTheFrontEndInItsFormat) {
  start_card();
  reg_write(0x210, 0x411);
  program_640x480();
  run_usec(1500);
  ASSERT_EQ(card()->override_on, 1u);
  std::vector<u8> screen(640 * 480 * 4, 0);
  gui.fb_bpp = 32;
  gui.fb_width = 640;
  gui.fb_height = 480;
  u8* const own_framebuffer = gui.framebuffer;  // the front end's, given back at the end
  const u32 own_size = gui.framebuffer_size;
  gui.framebuffer = screen.data();
  gui.framebuffer_size = u32(screen.size());
  reg_write(0x114, 0);
  mem_write(kLfb + 2048 * 3, 0x0000FFFF, 4);  // white at (0, 3), black at (1, 3)
  card()->refresh_display(false);
  const u8* p = &screen[(3 * 640) * 4];
  EXPECT_EQ(p[0], 0xF8);  // blue
  EXPECT_EQ(p[1], 0xFC);  // green
  EXPECT_EQ(p[2], 0xF8);  // red
  EXPECT_EQ(p[4] | p[5] | p[6], 0);
  // A redraw request from the front end redraws at the next update.
  memset(screen.data(), 0, screen.size());
  card()->refresh_display(false);
  EXPECT_EQ(screen[3 * 640 * 4], 0);
  device_registry.active_vga->redraw_area(0, 0, 640, 480);
  card()->refresh_display(false);
  EXPECT_EQ(screen[3 * 640 * 4], 0xF8);
  gui.framebuffer = own_framebuffer;
  gui.framebuffer_size = own_size;
}

TEST_F(VoodooTest, RestoreRederivesTheTakeoverAndMendsItsState) {
  start_card();
  reg_write(0x210, 0x411);
  program_640x480();
  run_usec(1500);
  ASSERT_EQ(card()->override_on, 1u);
  // A restore whose flag says "on" keeps the screen: the flag is not inverted.
  card()->on_state_restored();
  EXPECT_EQ(card()->override_on, 1u);
  card()->on_state_restored();
  EXPECT_EQ(card()->override_on, 1u);
  // Saved indices and offsets out of range are brought back before use.
  state()->fbi.frontbuf = 7;
  state()->fbi.backbuf = 9;
  state()->fbi.rgboffs[1] = 0x7FFFFFFF;
  state()->fbi.rowpixels = 100000;
  card()->on_state_restored();
  EXPECT_LT(state()->fbi.frontbuf, 2);
  EXPECT_LT(state()->fbi.backbuf, 2);
  EXPECT_LE(state()->fbi.rgboffs[1], KV_VOODOO_RAM_MASK);
  EXPECT_LE(state()->fbi.rowpixels, 960u);
  EXPECT_EQ(state()->tmu[0].regdirty, 1u);
  // Output off in the restored registers: the VGA gets the screen back.
  card()->output_on = 0;
  card()->on_state_restored();
  EXPECT_EQ(card()->override_on, 0u);
}

}  // namespace

namespace {

TEST_F(VoodooTest, CardWithoutASlotStaysOffTheBus) {
  for (int n = 2; n <= 5; n++) set_text(("pci.slot." + std::to_string(n)).c_str(), "elsewhere");
  ASSERT_EQ(load_compiled_plugin("voodoo"), 1);
  start_vga("vbe", true);
  const std::string log = take_log();
  EXPECT_TRUE(contains(log, "Plugin 'voodoo' not connected to a PCI slot")) << log;
  EXPECT_FALSE(card()->pci_attached);
  device_registry.reset_all(KV_RESET_KIND_HARD);
  card()->on_state_restored();
  EXPECT_FALSE(contains(take_log(), "stub"));
  EXPECT_EQ(card()->mem_base, 0u);
}

}  // namespace
