// The legacy VGA register file as a VGA BIOS programs it.
#include "display_fixture.h"
#include "framework/plugin.h"

// Programs the legacy registers through port reads and writes and checks what they read back, what
// the device derives from them and what reaches the front end. Most register groups use an index
// port and a data port, so the index goes first. The attribute controller takes both through 0x3C0
// and a flip-flop tells them apart, so a read of 0x3DA must come before an index write.
class VgaPorts : public DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    start_vga("none");
  }
};

TEST_F(VgaPorts, PowerOnStateAndPlainMemory) {
  EXPECT_EQ(vga()->memsize, 0x40000u);
  // The largest screen of 800 x 600 is covered by tiles of 16 x 24 pixels: 800 / 16 = 50 and 600 /
  // 24 = 25.
  EXPECT_EQ(vga()->tiles_across, 50);
  EXPECT_EQ(vga()->tiles_down, 25);
  EXPECT_EQ(inp(0x3CC), 0xC3u);  // colour, RAM enabled, both sync polarities
  EXPECT_EQ(inp(0x3C3), 1u);
  EXPECT_EQ(inp(0x3CE), 0u);
  EXPECT_EQ(gui.max_width, 800u);
  EXPECT_EQ(gui.max_height, 600u);
}

TEST_F(VgaPorts, CmosEquipmentByteNamesAVgaDisplay) {
  // The CMOS was cleared before init; a fresh board shows 0x3F -> 0x0F as well.
  cmos.ram[0x14] = 0x3F;
  // The fixture already started a display, so it is unloaded, the registry is wired again and the
  // ROM map is emptied before the second start. That start clears bits 4 and 5 of the equipment
  // byte.
  unload_core_devices();
  device_registry.point_to_stubs();
  device_registry.active_cmos = &cmos;
  memset(guest_memory.rom_piece_used, 0, sizeof(guest_memory.rom_piece_used));
  start_vga("none");
  EXPECT_EQ(cmos.ram[0x14], 0x0F);
}

TEST_F(VgaPorts, AddressingDecidesWhichCrtcPortsAnswer) {
  crtc(0x0E, 0x12);
  EXPECT_EQ(inp(0x3B5), 0xFFu);
  outp(0x3B4, 0x0F);
  outp(0x3D4, 0x0E);
  EXPECT_EQ(inp(0x3D5), 0x12u);
  // Bit 0 is clear, which moves the CRTC to 0x3B4 and 0x3B5; the register contents stay and are
  // read there.
  outp(0x3C2, 0x66);  // monochrome addressing
  EXPECT_EQ(inp(0x3D5), 0xFFu);
  outp(0x3B4, 0x0E);
  EXPECT_EQ(inp(0x3B5), 0x12u);
}

TEST_F(VgaPorts, WordWritesSplitIntoIndexAndData) {
  // The low byte goes to the index port and the high byte to the data port after it: index 0x11,
  // value 0x0E.
  outp(0x3D4, 0x0E11, 2);
  EXPECT_EQ(vga()->s.CRTC.address, 0x11);
  EXPECT_EQ(vga()->s.CRTC.reg[0x11], 0x0E);
  EXPECT_EQ(inp(0x3D4, 2), 0x0E11u);
  outp(0x3C4, 0x0F02, 2);
  EXPECT_EQ(vga()->s.sequencer.map_mask, 0x0F);
  outp(0x3CE, 0xFF08, 2);
  EXPECT_EQ(vga()->s.graphics_ctrl.bitmask, 0xFF);
}

TEST_F(VgaPorts, WriteProtectKeepsTheTimingRegisters) {
  crtc(0x06, 0xBF);
  crtc(0x11, 0x80);
  // Bit 7 of register 0x11 protects registers 0 to 7 except bit 4 of register 7, so 0xFF stores
  // just 0x10. That bit is bit 8 of the line compare value.
  crtc(0x07, 0xFF);
  EXPECT_EQ(vga()->s.CRTC.reg[7], 0x10);
  EXPECT_EQ(vga()->line_compare & 0x100, 0x100u);
  crtc(0x06, 0x00);
  EXPECT_EQ(vga()->s.CRTC.reg[6], 0xBF);
}

TEST_F(VgaPorts, LineOffsetFollowsTheAddressingMode) {
  struct Case {
    u8 r14, r17;
    // Register 0x13 holds 0x28 = 40, which counts 8 bytes in doubleword mode (320), 2 in byte mode
    // (80) and 4 in word mode (160).
    u32 offset;
  } cases[] = {{0x40, 0x00, 320}, {0x00, 0xE3, 80}, {0x00, 0xA3, 160}};
  for (const Case& c : cases) {
    crtc(0x14, c.r14);
    crtc(0x17, c.r17);
    crtc(0x13, 0x00);
    crtc(0x13, 0x28);
    EXPECT_EQ(vga()->line_offset, c.offset) << int(c.r14) << " " << int(c.r17);
  }
}

TEST_F(VgaPorts, StatusReadPutsTheAttributeFlipFlopBackToIndex) {
  inp(0x3DA);
  outp(0x3C0, 0x31);
  EXPECT_EQ(vga()->s.attribute_ctrl.flip_flop, 1u);
  EXPECT_EQ(inp(0x3C0), 0u);
  EXPECT_TRUE(logged("io read: 0x3c0: flip_flop != 0"));
  inp(0x3DA);
  // The second read shows that 0x3DA resets the flip-flop rather than toggling it.
  inp(0x3DA);
  EXPECT_EQ(vga()->s.attribute_ctrl.flip_flop, 0u);
  EXPECT_EQ(inp(0x3C0), 0x31u);
  attr(0x12, 0xFF);
  inp(0x3DA);
  outp(0x3C0, 0x32);
  EXPECT_EQ(inp(0x3C1), 0x0Fu);
}

TEST_F(VgaPorts, DacWritesAndReadsRunThroughTheirCycles) {
  EXPECT_EQ(inp(0x3C9), 0x3Fu);  // reading is not armed
  outp(0x3C8, 5);
  outp(0x3C9, 0x3F);
  outp(0x3C9, 0x20);
  outp(0x3C9, 0x01);
  // The third byte completed entry 5 and moved the index on, so this one is stored for entry 6
  // without a new palette call.
  outp(0x3C9, 0x11);  // red of entry 6
  ASSERT_GE(gui.palette.size(), 1u);
  const auto& p = gui.palette.back();
  EXPECT_EQ(p.index, 5);
  // The front end gets eight-bit values, 0x3F << 2 = 0xFC, while the port reads below return the
  // six-bit ones.
  EXPECT_EQ(p.r, 0xFC);
  EXPECT_EQ(p.g, 0x80);
  EXPECT_EQ(p.b, 0x04);
  EXPECT_EQ(vga()->s.pel.data[6].red, 0x11);
  EXPECT_EQ(gui.snapshot_palette[5 * 4 + 2], 0xFC);
  outp(0x3C7, 5);
  EXPECT_EQ(inp(0x3C7), 3u);
  EXPECT_EQ(inp(0x3C9), 0x3Fu);
  EXPECT_EQ(inp(0x3C9), 0x20u);
  EXPECT_EQ(inp(0x3C9), 0x01u);
  EXPECT_EQ(inp(0x3C9), 0x11u);
}

TEST_F(VgaPorts, CharacterMapSelectMovesTheFont) {
  crtc(0x09, 0x0F);
  take_log();
  seq(3, 0x01);
  EXPECT_EQ(vga()->charmap_address, 0x4000);
  EXPECT_TRUE(logged("char map select: map #2 in block #0 unused"));
  // Bit 4 adds 0x2000 to the 0x4000 chosen by bit 0.
  seq(3, 0x11);
  EXPECT_EQ(vga()->charmap_address, 0x6000);
  EXPECT_EQ(gui.font_changed, 1u);
}

TEST_F(VgaPorts, TimingOfTheStandardClock) {
  seq(1, 0x01);
  crtc(0x00, 0x5F);
  // 0x5F + 5 = 100 characters of 8 dots are 800 dots; at 25.175 MHz they take 31.8 microseconds,
  // cut to 31.
  EXPECT_EQ(vga()->line_period_us, 31u);
}

TEST_F(VgaPorts, UnknownPortsAndIndicesAreLoggedAndDropped) {
  outp(0x3C1, 0x12);
  EXPECT_TRUE(logged("unsupported io write to port 0x03c1, val=0x12"));
  outp(0x3D4, 0x40);
  EXPECT_EQ(inp(0x3D5), 0u);
  outp(0x3D5, 0x77);
  // The index is out of range, so the whole array is searched to show that the value was stored
  // nowhere.
  for (u8 v : vga()->s.CRTC.reg) EXPECT_NE(v, 0x77);
}
