// The i430FX / i440FX host bridge through the configuration mechanism.
#include <gtest/gtest.h>

#include <vector>

#include "board_fixture.h"
#include "devices/chipset/pci_host.h"
#include "memory/guest_memory.h"

namespace {

// Device 0, function 0 in the combined device and function byte that cfg_read and cfg_write take.
const u8 kHost = 0x00;

class HostBridge : public BoardTest {};

TEST_F(HostBridge, AnnouncesItselfAndShowsItsIdentity) {
  start_pci_board("i440fx");
  EXPECT_TRUE(logged("i440FX PMC present at device 0, function 0"));
  EXPECT_EQ(cfg_read(kHost, 0x00, 4), 0x12378086u);
  // The top three bytes are the class code, 0x060000 for a host bridge, and the low byte is the
  // revision, 0 here and 2 on the i430FX.
  EXPECT_EQ(cfg_read(kHost, 0x08, 4), 0x06000000u);
  // The low half is the command register, 0x0006, the high half the status register, 0x0280.
  EXPECT_EQ(cfg_read(kHost, 0x04, 4), 0x02800006u);  // command, status after reset
  EXPECT_EQ(cfg_read(kHost, 0x72, 1), 0x02u);
}

TEST_F(HostBridge, TheI430fxHasItsOwnIdentity) {
  start_pci_board("i430fx");
  EXPECT_TRUE(logged("i430FX TSC present at device 0, function 0"));
  EXPECT_EQ(cfg_read(kHost, 0x00, 4), 0x01228086u);
  EXPECT_EQ(cfg_read(kHost, 0x08, 1), 0x02u);
  EXPECT_EQ(cfg_read(kHost, 0x06, 2), 0x0200u);
}

TEST(HostBridgeRows, DramRowBoundariesFollowTheRamSize) {
  struct Case {
    u32 chipset, ram_mb;
    std::vector<u8> rows;
  };
  // Each i440FX row holds the running total up to and including itself in units of 8 MB, so an
  // empty row repeats the total before it. 168 MB gives 16, 20, 21: 128, 32 and 8 MB, then nothing
  // more. 4096 MB gives the same rows as 1024. The i430FX uses the first five rows and leaves the
  // last three at 0.
  const Case cases[] = {
      {KV_CHIPSET_I430FX, 8, {2, 2, 2, 2, 2, 0, 0, 0}},
      {KV_CHIPSET_I430FX, 1, {2, 2, 2, 2, 2, 0, 0, 0}},
      {KV_CHIPSET_I430FX, 40, {4, 8, 12, 12, 12, 0, 0, 0}},
      {KV_CHIPSET_I430FX, 72, {4, 8, 16, 24, 24, 0, 0, 0}},
      {KV_CHIPSET_I430FX, 128, {16, 32, 32, 32, 32, 0, 0, 0}},
      {KV_CHIPSET_I430FX, 100, {16, 32, 32, 32, 32, 0, 0, 0}},  // taken as 104
      {KV_CHIPSET_I440FX, 32, {4, 4, 4, 4, 4, 4, 4, 4}},
      {KV_CHIPSET_I440FX, 512, {16, 32, 48, 64, 64, 64, 64, 64}},
      {KV_CHIPSET_I440FX, 1024, {16, 32, 48, 64, 80, 96, 112, 128}},
      {KV_CHIPSET_I440FX, 1000, {16, 32, 48, 64, 80, 96, 112, 116}},
      {KV_CHIPSET_I440FX, 4096, {16, 32, 48, 64, 80, 96, 112, 128}},
      {KV_CHIPSET_I440FX, 168, {16, 20, 21, 21, 21, 21, 21, 21}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "chipset " << c.chipset << " ram " << c.ram_mb);
    // The array is not initialised, so compute_drb has to write all eight entries, including the
    // three that stay 0 on the i430FX.
    u8 rows[8];
    kv_host_bridge_c::compute_drb(c.chipset, c.ram_mb, rows);
    EXPECT_EQ(std::vector<u8>(rows, rows + 8), c.rows);
  }
}

TEST_F(HostBridge, RowRegistersStartAtTheirDefaultsAndReportChanges) {
  set_param("memory.standard.ram.size", 64);
  start_pci_board("i440fx");
  // Low address first: row 0 ends at 0x04, 32 MB, and rows 1 to 3 at 0x08, 64 MB.
  EXPECT_EQ(cfg_read(kHost, 0x60, 4), 0x08080804u);  // two 32 MB modules
  cfg_write(kHost, 0x61, 0x10, 1);
  cfg_write(kHost, 0x62, 0x10, 1);
  std::string log = take_log();
  // Equal first and last positions mean the text occurs at most once, although two rows changed.
  // They would also be equal if it were missing, which the next check rules out.
  EXPECT_EQ(log.find("FIXME: DRAM module detection"), log.rfind("FIXME: DRAM module detection"));
  EXPECT_TRUE(contains(log, "FIXME: DRAM module detection"));
  cfg_write(kHost, 0x60, 0x08080804u, 4);
  EXPECT_TRUE(logged("normal memory access mode"));
}

TEST_F(HostBridge, PamRegistersMapTheShadowAreasAndFlushTlbs) {
  start_pci_board("i440fx");
  tlb_flushes = 0;  // the reset at start-up flushed too
  // A dword at 0x58 writes 0x58 itself and PAM0-PAM2 from their own bytes.
  cfg_write(kHost, 0x58, 0x33113012u, 4);
  // Low address first, 0x58 holds 0x12, PAM0 0x30, PAM1 0x11 and PAM2 0x33. In a PAM nibble bit 0
  // sends reads to the shadow RAM and bit 1 sends writes there; the second index of memtype is 0
  // for reads and 1 for writes.
  EXPECT_EQ(cfg_read(kHost, 0x58, 4), 0x33113012u);
  EXPECT_EQ(guest_memory.memtype[12][0], 1u);  // PAM0 0x30: 0xF0000-0xFFFFF read/write
  EXPECT_EQ(guest_memory.memtype[12][1], 1u);
  EXPECT_EQ(guest_memory.memtype[0][0], 1u);  // PAM1 0x11: reads of both halves
  EXPECT_EQ(guest_memory.memtype[0][1], 0u);
  EXPECT_EQ(guest_memory.memtype[1][0], 1u);
  EXPECT_EQ(guest_memory.memtype[1][1], 0u);
  EXPECT_EQ(guest_memory.memtype[2][1], 1u);  // PAM2 0x33: 0xC8000-0xCFFFF read/write
  EXPECT_EQ(guest_memory.memtype[3][1], 1u);
  // One flush for each of the three PAM registers that changed; the byte at 0x58 asks for none.
  EXPECT_EQ(tlb_flushes, 3u);
  EXPECT_TRUE(logged("i440FX PMC write to PAM register 5a (TLB Flush)"));

  // Writing the same values again changes nothing and flushes nothing; the low nibble
  // of PAM0 has no effect.
  cfg_write(kHost, 0x58, 0x33113012u, 4);
  cfg_write(kHost, 0x59, 0x3F, 1);
  // The fourth flush belongs to the write of 0x3F over 0x30: the register's value differs, even
  // though the mapping stays as it was.
  EXPECT_EQ(tlb_flushes, 4u);
  EXPECT_EQ(guest_memory.memtype[12][0], 1u);
  cfg_write(kHost, 0x59, 0x00, 1);
  EXPECT_EQ(guest_memory.memtype[12][0], 0u);
  EXPECT_EQ(guest_memory.memtype[12][1], 0u);
}

// A firmware that shadowed itself must find its ROM again after a hard reset, not its own
// copy, which its run has changed.
TEST_F(HostBridge, HardResetMapsTheRomsBackInPlaceOfTheShadows) {
  start_pci_board("i440fx");
  cfg_write(kHost, 0x58, 0x33113012u, 4);
  cfg_write(kHost, 0x5C, 0x33333333u, 4);
  kv_pc_services.Reset(KV_RESET_KIND_HARD);
  // The shift drops the byte at 0x58, which is no PAM register and is not part of this check.
  EXPECT_EQ(cfg_read(kHost, 0x58, 4) >> 8, 0u);  // PAM0-PAM2
  EXPECT_EQ(cfg_read(kHost, 0x5C, 4), 0u);       // PAM3-PAM6
  // Areas 0 to 11 are the 16 KB blocks from 0xC0000 to 0xEFFFF, and area 12 is the whole 64 KB
  // from 0xF0000.
  for (unsigned area = 0; area <= 12; area++) {
    SCOPED_TRACE(area);
    EXPECT_EQ(guest_memory.memtype[area][0], 0u);
    EXPECT_EQ(guest_memory.memtype[area][1], 0u);
  }
}

TEST_F(HostBridge, SmramControlOpensClosesAndLocks) {
  start_pci_board("i440fx");
  struct Case {
    u8 write, stored;
    bool available, open, restricted;
  };
  // Bit 3 makes SMRAM available, bit 6 opens it and bit 5 restricts it; bit 1 reads as set and
  // bits 0, 2 and 7 are not stored. The 0xFF case has to stay last, because it also sets the lock,
  // bit 4, after which a later case could not open SMRAM.
  const Case cases[] = {
      {0x0A, 0x0A, true, false, false}, {0x4A, 0x4A, true, true, false},   {0x2A, 0x2A, true, false, true},
      {0x6A, 0x6A, true, true, true},   {0x02, 0x02, false, false, false}, {0xFF, 0x7A, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "write " << std::hex << int(c.write));
    cfg_write(kHost, 0x72, c.write, 1);
    EXPECT_EQ(cfg_read(kHost, 0x72, 1), c.stored);
    EXPECT_EQ(guest_memory.smram_available, c.available);
    EXPECT_EQ(guest_memory.smram_enable, c.open);
    EXPECT_EQ(guest_memory.smram_restricted, c.restricted);
  }
  cfg_write(kHost, 0x72, 0x6A, 1);
  EXPECT_TRUE(logged("SMRAM control: DOPEN not mutually exclusive with DCLS !"));

  cfg_write(kHost, 0x72, 0x1A, 1);  // enabled and locked
  cfg_write(kHost, 0x72, 0x4A, 1);  // D_OPEN can no longer be set, the lock stays
  EXPECT_EQ(cfg_read(kHost, 0x72, 1), 0x1Au);
  EXPECT_FALSE(guest_memory.smram_enable);
  EXPECT_TRUE(logged("setting SMRAM control register to 0x1a"));
  // The hard reset removes the lock with the other bits, so the same 0x4A that was refused above
  // is stored whole afterwards.
  device_registry.reset_all(KV_RESET_KIND_HARD);
  EXPECT_EQ(cfg_read(kHost, 0x72, 1), 0x02u);
  cfg_write(kHost, 0x72, 0x4A, 1);
  EXPECT_EQ(cfg_read(kHost, 0x72, 1), 0x4Au);
}

TEST_F(HostBridge, WritableBitsDependOnTheChipset) {
  struct Case {
    const char* chipset;
    u8 reg, write, expect;
  };
  // The expected value mixes the bits that took the write with those that kept their reset value.
  // Command register 0x04 starts at 0x06, so 0x46 after 0xFF means that bit 6 alone could be
  // added. Register 0x51 is written with both extremes to show that bit 0 stays set and bit 7
  // follows the write.
  const Case cases[] = {
      {"i440fx", 0x04, 0xFF, 0x46}, {"i430fx", 0x04, 0xFF, 0x06}, {"i440fx", 0x05, 0xFF, 0x01},
      {"i430fx", 0x05, 0xFF, 0x00}, {"i440fx", 0x07, 0xFF, 0x02}, {"i430fx", 0x07, 0xFF, 0x02},
      {"i440fx", 0x0D, 0xFF, 0xF8}, {"i440fx", 0x0F, 0xFF, 0x00}, {"i440fx", 0x50, 0xFF, 0x70},
      {"i430fx", 0x50, 0xFF, 0xEF}, {"i440fx", 0x51, 0x00, 0x01}, {"i440fx", 0x51, 0xFF, 0x81},
      {"i440fx", 0x57, 0x5A, 0x5A},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.chipset << " reg " << std::hex << int(c.reg));
    // The chipset is chosen when the board starts, so each case needs a board of its own; this
    // also keeps one case's register values out of the next.
    SetUp();
    start_pci_board(c.chipset);
    cfg_write(kHost, c.reg, c.write, 1);
    EXPECT_EQ(cfg_read(kHost, c.reg, 1), c.expect);
    TearDown();
  }
  // The framework tears the fixture down once more after the test body, so it must find one that
  // is set up.
  SetUp();
}

TEST_F(HostBridge, StatusBitsClearWhenWrittenWithOnes) {
  start_pci_board("i430fx");
  kv_pci_function_c* fn = device_registry.pci_functions[device_registry.devfunc_to_index[kHost]];
  // The bits are planted directly in the register array, because a configuration write of ones
  // clears them and could not set them. Clearing bits 4 and 5 of 0xFF leaves 0xCF.
  fn->pci_conf[0x07] = 0xFF;
  cfg_write(kHost, 0x07, 0xFF, 1);
  EXPECT_EQ(cfg_read(kHost, 0x07, 1), 0xCFu);  // only bits 4-5 on the i430FX
}

TEST_F(HostBridge, BaseAddressWritesAreIgnoredWhole) {
  start_pci_board("i440fx");
  // This is how firmware probes a base address register for its size; an answer of 0 says there is
  // nothing to place.
  cfg_write(kHost, 0x10, 0xFFFFFFFFu, 4);
  EXPECT_EQ(cfg_read(kHost, 0x10, 4), 0u);
  // A word at 0x32 starts inside the range and so also drops the byte at 0x34.
  cfg_write(kHost, 0x32, 0xFFFF, 2);
  EXPECT_EQ(cfg_read(kHost, 0x34, 1), 0u);
  // 0x34 is the first register past the ignored range, so a write that starts there is stored.
  cfg_write(kHost, 0x34, 0x55, 1);
  EXPECT_EQ(cfg_read(kHost, 0x34, 1), 0x55u);
}

TEST_F(HostBridge, ADwordAtTheLastRegisterStaysInsideTheSpace) {
  start_pci_board("i440fx");
  // The address selects register 0xFC, and data port 0xCFF is its fourth byte, register 0xFF. Of
  // the four bytes written there only the first lies inside the 256-byte space, and the read
  // returns that one with zeros above it.
  outp(0xCF8, 0x800000FCu, 4);
  outp(0xCFF, 0xA5A5A5A5u, 4);
  EXPECT_EQ(inp(0xCFF, 4), 0xA5u);
}

}  // namespace
