// The Cirrus SVGA on a bare board, driven through its ports, its PCI function and guest
// memory as a VGA BIOS and a guest driver drive it: the register locks, the hidden DAC,
// the banks, the configuration space, the screen update with the hardware cursor, the
// BLT engine started through memory, and what a guest that programs nonsense gets.
#include <cstring>

#include "devices/display/cirrus_svga.h"
#include "display_fixture.h"
#include "framework/param.h"
#include "framework/pc_system.h"
#include "framework/plugin.h"
#include "framework/siminterface.h"

namespace {

constexpr u8 kDevfunc = 0x10;  // PCI slot 1
constexpr u32 kLfb = 0xFC000000, kMmio = 0xFEBF0000;

class Cirrus : public DisplayTest {
 protected:
  void start(bool pci) {
    set_text("display.vga_extension", "cirrus");
    set_param("pci.enabled", pci ? 1 : 0);
    set_text("pci.slot.1", pci ? "cirrus" : "");
    set_text("memory.standard.vgarom.path", KV_SEABIOS_DIR "/vgabios-cirrus.bin");
    svga_cirrus_plugin_load(nullptr, KV_PLUGIN_CORE, 0, nullptr);
    init_all_devices();
    device_registry.reset_all(KV_RESET_KIND_HARD);
    if (pci) {
      cfg_write(kDevfunc, 0x10, kLfb, 4);
      cfg_write(kDevfunc, 0x14, kMmio, 4);
    }
  }
  kv_cirrus_svga_c* cl() { return static_cast<kv_cirrus_svga_c*>(device_registry.active_vga); }
  static u8 seq_get(u8 index) {
    outp(0x3C4, index);
    return u8(inp(0x3C5));
  }
  static u8 gc_get(u8 index) {
    outp(0x3CE, index);
    return u8(inp(0x3CF));
  }
  static u8 crtc_get(u8 index) {
    outp(0x3D4, index);
    return u8(inp(0x3D5));
  }
  // A 640 x 480 extended mode of `bytes` bytes per pixel: SR07 as cirrusfb sets it, the
  // CRTC's width, height and pitch.
  void set_mode(unsigned bytes) {
    seq(0x06, 0x12);
    set_mode13();
    static const u8 kSr07[5] = {0, 0x01, 0x07, 0x05, 0x09};
    seq(0x07, kSr07[bytes]);
    crtc(0x01, 79);
    crtc(0x12, 0xDF);
    crtc(0x07, 0x02);  // 480 lines: CR12 and bit 8 in CR07
    crtc(0x13, u8(640 * bytes / 8));
    crtc(0x1B, u8((640 * bytes / 8) >> 8 & 1) << 4);
    if (bytes == 2) {  // the hidden DAC's 5:6:5
      inp(0x3C8);
      for (int i = 0; i < 4; i++) inp(0x3C6);
      outp(0x3C6, 0x01);
    }
    cl()->refresh_display(false);
  }
};

class CirrusIsa : public Cirrus {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    start(false);
  }
};

class CirrusPci : public Cirrus {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    start(true);
  }
};

TEST_F(CirrusIsa, LockIdentityAndHiddenDac) {
  // Locked after reset on ISA; the key works while locked.
  EXPECT_EQ(seq_get(0x06), 0x0F);
  seq(0x06, 0x12);
  EXPECT_EQ(seq_get(0x06), 0x12);
  EXPECT_EQ(crtc_get(0x27), 0xA0);
  crtc(0x27, 0x55);
  EXPECT_EQ(crtc_get(0x27), 0xA0) << "CR27 is read-only";
  seq(0x30, 0x00);  // cursor x, low bits from the index
  outp(0x3C4, 0x30);
  EXPECT_EQ(inp(0x3C4), 0x10u | (1u << 5));
  // Four reads of the pixel mask after a read of 0x3C8; the fifth is the hidden DAC,
  // and a write after four reads sets it.
  inp(0x3C8);
  for (int i = 0; i < 4; i++) EXPECT_EQ(inp(0x3C6), 0xFFu);
  EXPECT_EQ(inp(0x3C6), 0x00u);
  for (int i = 0; i < 4; i++) inp(0x3C6);
  outp(0x3C6, 0xC1);
  inp(0x3C8);
  for (int i = 0; i < 4; i++) inp(0x3C6);
  EXPECT_EQ(inp(0x3C6), 0xC1u);
  seq(0x06, 0x00);
  EXPECT_EQ(seq_get(0x06), 0x0F);
}

TEST_F(CirrusIsa, BanksOfTheWindow) {
  seq(0x06, 0x12);
  outp(0x3CE, 0x1209, 2);  // GR09 = 0x12 through a word write
  EXPECT_EQ(gc_get(0x09), 0x12);
  gc(0x09, 0x00);
  EXPECT_EQ(cl()->bank_base[0], 0u);
  EXPECT_EQ(cl()->bank_limit[0], CIRRUS_ISA_MEMORY);
  EXPECT_EQ(cl()->bank_base[1], 0x8000u);
  EXPECT_EQ(cl()->bank_limit[1], CIRRUS_ISA_MEMORY - 0x8000);
  // Extended mode: bank 1 at 16 KB granularity, dual page.
  seq(0x07, 0x01);
  gc(0x0B, 0x21);
  gc(0x0A, 0x04);
  poke(0xA8000, 0x77);
  EXPECT_EQ(cl()->memory[4 << 14], 0x77);
  EXPECT_EQ(peek(0xA8000), 0x77);
  // An offset beyond memory closes the bank: reads answer 0xFF, writes go nowhere.
  take_log();
  gc(0x0A, 0xFF);
  EXPECT_TRUE(logged("bank offset 003fc000 is invalid"));
  EXPECT_EQ(cl()->bank_limit[1], 0u);
  EXPECT_EQ(peek(0xA8000), 0xFF);
}

TEST_F(CirrusPci, ConfigurationSpaceAndBars) {
  EXPECT_EQ(cfg_read(kDevfunc, 0x00, 4), 0x00B81013u);
  EXPECT_EQ(cfg_read(kDevfunc, 0x08, 4) >> 8, 0x030000u);
  EXPECT_EQ(crtc_get(0x27), 0xB8) << "the PCI card starts unlocked";
  cfg_write(kDevfunc, 0x20, 0xFFFFFFFF, 4);
  EXPECT_EQ(cfg_read(kDevfunc, 0x20, 4), 0u);
  cfg_write(kDevfunc, 0x10, 0xFFFFFFFF, 4);
  EXPECT_EQ(cfg_read(kDevfunc, 0x10, 4), 0xFE000008u) << "32 MB";
  cfg_write(kDevfunc, 0x10, kLfb, 4);
  cfg_write(kDevfunc, 0x30, 0xFEB00001, 4);
  EXPECT_EQ(peek(0xFEB00000), 0x55);
  EXPECT_EQ(peek(0xFEB00001), 0xAA);
  // The frame buffer answers in extended mode only, and only its first 4 MB.
  EXPECT_EQ(peek(kLfb), 0xFF);
  seq(0x07, 0x01);
  poke(kLfb + 0x123456, 0x42);
  EXPECT_EQ(cl()->memory[0x123456], 0x42);
  EXPECT_EQ(peek(kLfb + 0x123456), 0x42);
  EXPECT_EQ(peek(kLfb + CIRRUS_PCI_MEMORY + 5), 0xFF);
  // The MMIO BAR: VGA ports below 0x100, BLT registers above.
  poke(kMmio + 0x100 + 0x1A, 0x0D);
  EXPECT_EQ(gc_get(0x32), 0x0D);
  poke(kMmio + 0x04, 0x07);  // port 0x3C4
  EXPECT_EQ(inp(0x3C4), 0x07u);
}

// A BLT through the MMIO block: a solid fill started at offset 0x40, and its tiles.
TEST_F(CirrusPci, MmioBltFillsAndRedraws) {
  set_mode(1);
  const struct {
    u32 offset;
    u8 value;
  } regs[] = {{0x04, 0x3C}, {0x08, 15},   {0x09, 0}, {0x0A, 3},    {0x0B, 0},    {0x0C, 0x80}, {0x0D, 0x02},
              {0x10, 0x10}, {0x11, 0x00}, {0x12, 0}, {0x18, 0xC0}, {0x1A, 0x0D}, {0x1B, 0x04}};
  for (const auto& r : regs) poke(kMmio + 0x100 + r.offset, r.value);
  memset(cl()->tile_dirty, 0, cl()->tiles_across * cl()->tiles_down * sizeof(u32));
  poke(kMmio + 0x100 + 0x40, 0x02);
  EXPECT_EQ(gc_get(0x31) & 3, 0) << "done and idle";
  for (u32 y = 0; y < 4; y++)
    for (u32 x = 0; x < 16; x++) EXPECT_EQ(cl()->memory[0x10 + y * 640 + x], 0x3C);
  EXPECT_EQ(cl()->memory[0x10 + 16], 0xFF);
  EXPECT_EQ(cl()->memory[0x10 + 4 * 640], 0xFF);
  // Bytes 16-31 of lines 0-3: tile 1 of the first row only.
  EXPECT_FALSE(cl()->tile_dirty[0]);
  EXPECT_TRUE(cl()->tile_dirty[1]);
  EXPECT_FALSE(cl()->tile_dirty[2]);
}

// The update converts the guest's pixels and draws the cursor into exactly the tiles
// it covers; a span written through the frame buffer marks the tiles of its lines.
TEST_F(CirrusPci, UpdateCursorAndSpans) {
  set_mode(2);
  ASSERT_EQ(cl()->svga_dispbpp, 16u);
  ASSERT_FALSE(gui.dims.empty());
  EXPECT_EQ(gui.dims.back(), (DimensionCall{640, 480, 0, 0, 16}));
  // A span of 4 KB at the start of line 30: lines 30-33 of 640 pixels, tile row 1.
  memset(cl()->tile_dirty, 0, cl()->tiles_across * cl()->tiles_down * sizeof(u32));
  poke_block(kLfb + 30 * 1280, std::vector<u8>(4096, 0x00));
  EXPECT_FALSE(cl()->tile_dirty[0]);
  EXPECT_TRUE(cl()->tile_dirty[1 * cl()->tiles_across + 0]);
  EXPECT_TRUE(cl()->tile_dirty[1 * cl()->tiles_across + 39]);
  EXPECT_FALSE(cl()->tile_dirty[2 * cl()->tiles_across]);

  // Pixel (0, 0): 0xF800, pure red; the host framebuffer is 32 bits wide.
  poke_block(kLfb, {0x00, 0xF8, 0xFF, 0xFF});
  gui.fb_bpp = 32;
  gui.frontend_keeps_framebuffer = 1;
  cl()->redraw_area(0, 0, 640, 480);
  cl()->refresh_display(false);
  u32 host;
  memcpy(&host, gui.framebuffer, 4);
  EXPECT_EQ(host, 0xF80000u);
  memcpy(&host, gui.framebuffer + 4, 4);
  EXPECT_EQ(host, 0xF8FCF8u);

  // A 32 x 32 cursor at (0, 0) whose first row is "invert" at pixel 1 and colour A at
  // pixel 0: only tiles (0,0), (1,0), (0,1), (1,1) are marked.
  const u32 area = CIRRUS_PCI_MEMORY - CIRRUS_CURSOR_AREA;
  cl()->memory[area + 0] = 0xC0;    // plane 0, row 0
  cl()->memory[area + 128] = 0x80;  // plane 1, row 0
  outp(0x3C4, 0x12);
  outp(0x3C5, 0x02);  // the hidden palette on the DAC ports
  outp(0x3C8, 15);
  outp(0x3C9, 0x3F), outp(0x3C9, 0x00), outp(0x3C9, 0x3F);  // colour A magenta
  cl()->refresh_display(false);
  memset(cl()->tile_dirty, 0, cl()->tiles_across * cl()->tiles_down * sizeof(u32));
  seq(0x10, 0x00);
  seq(0x11, 0x00);
  seq(0x12, 0x03);  // on, 32 x 32, hidden palette still on
  for (u32 ty = 0; ty < 3; ty++)
    for (u32 tx = 0; tx < 3; tx++)
      EXPECT_EQ(cl()->tile_dirty[ty * cl()->tiles_across + tx] != 0, tx < 2 && ty < 2) << tx << "," << ty;
  cl()->refresh_display(false);
  memcpy(&host, gui.framebuffer, 4);
  EXPECT_EQ(host, 0xFC00FCu) << "colour A";
  memcpy(&host, gui.framebuffer + 4, 4);
  EXPECT_EQ(host & 0xFFFFFF, 0x070307u) << "every byte inverted";
}

// The saved state names every register file and the derived values; a restore into an
// extended mode re-derives the mode and maps the BARs where the configuration says.
TEST_F(CirrusPci, SavedStateBringsTheModeBack) {
  set_mode(4);
  cl()->declare_state();
  kv_list_c* root = kv_siminterface->state_root();
  ASSERT_NE(root, nullptr);
  for (const char* path :
       {"svga_cirrus.crtc.reg.0x27", "svga_cirrus.sequencer.reg.0x1f", "svga_cirrus.control.reg.0x39",
        "svga_cirrus.control.shadow_reg1", "svga_cirrus.hidden_dac.palette.0x2f", "svga_cirrus.bank_limit1",
        "svga_cirrus.hw_cursor.size", "svga_cirrus.vgacore.memory", "svga_cirrus.pci_conf.0x10"})
    EXPECT_NE(kv_siminterface->lookup_param(path, root), nullptr) << path;
  // A state whose banks no guest could have programmed: they are derived again.
  cl()->bank_limit[0] = 0xFFFFFFFF;
  gui.dims.clear();
  cl()->on_state_restored();
  EXPECT_EQ(cl()->bank_limit[0], CIRRUS_PCI_MEMORY);
  ASSERT_FALSE(gui.dims.empty());
  EXPECT_EQ(gui.dims.back(), (DimensionCall{640, 480, 0, 0, 32}));
  poke(kLfb + 8, 0x5B);
  EXPECT_EQ(cl()->memory[8], 0x5B);
}

// Nonsense from the guest: odd port widths, a pixel format without a case, a pitch of
// 0, a BLT that never gets its data. Each is reported, and the adapter goes on.
TEST_F(CirrusPci, HostileProgramming) {
  take_log();
  outp(0x3C5, 0x1207, 2);  // a word at an odd port
  EXPECT_TRUE(logged("SVGA write: io_len != 1"));
  inp(0x3D5, 2);
  EXPECT_TRUE(logged("SVGA read: io_len != 1"));
  set_mode(1);
  seq(0x07, 0x0F);
  cl()->refresh_display(false);
  EXPECT_TRUE(logged("unknown bpp - seqencer.reg[0x07] = 0f"));
  seq(0x07, 0x01);
  crtc(0x13, 0);
  crtc(0x1B, 0);
  cl()->refresh_display(false);
  ASSERT_EQ(cl()->svga_pitch, 0u);
  memset(cl()->tile_dirty, 0, cl()->tiles_across * cl()->tiles_down * sizeof(u32));
  poke(kLfb + 100, 1);
  poke_block(kLfb + 200, std::vector<u8>(64, 2));
  for (u32 i = 0; i < u32(cl()->tiles_across) * cl()->tiles_down; i++) ASSERT_FALSE(cl()->tile_dirty[i]);
  // A display start at the very end of memory: the update reads nothing beyond it.
  crtc(0x13, 80);
  crtc(0x0C, 0xFF);
  crtc(0x0D, 0xFF);
  crtc(0x1B, 0x0D);
  crtc(0x1D, 0x80);
  cl()->refresh_display(true);
  // A system-to-screen BLT that is abandoned: the reset bit returns the engine to idle.
  gc(0x30, 0x04);
  gc(0x31, 0x02);
  EXPECT_EQ(gc_get(0x31) & 1, 1);
  gc(0x31, 0x04);
  gc(0x31, 0x00);
  EXPECT_EQ(gc_get(0x31) & 3, 0);
  poke(kLfb, 0x99);
  EXPECT_EQ(cl()->memory[0], 0x99) << "writes reach memory again";
}

}  // namespace
