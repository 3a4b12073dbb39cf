// The ACPI power-management function: its PM and SMBus blocks, the PM timer, the SCI,
// APM commands, suspend and soft power off.
#include <gtest/gtest.h>

#include "board_fixture.h"
#include "devices/chipset/acpi.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"

namespace {

const u8 kAcpi = 0x0B;
const u8 kBridge = 0x08;
const u16 kPm = 0xB000;
const u16 kSmb = 0xB100;

class Acpi : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    start_pci_board("i440fx");
  }
  kv_acpi_pm_c* acpi() { return static_cast<kv_acpi_pm_c*>(device_registry.active_acpi); }
  void enable_pm() {
    cfg_write(kAcpi, 0x40, kPm | 1, 2);
    cfg_write(kAcpi, 0x80, 0x01, 1);
  }
  void enable_smbus() {
    cfg_write(kAcpi, 0x90, kSmb | 1, 2);
    cfg_write(kAcpi, 0xD2, 0x01, 1);
  }
};

TEST_F(Acpi, AnnouncesItselfWithItsIdentity) {
  TearDown();
  BoardTest::SetUp();
  start_pci_board("i440fx");
  EXPECT_TRUE(logged("ACPI Controller present at device 1, function 3"));
  EXPECT_EQ(cfg_read(kAcpi, 0x00, 4), 0x71138086u);
  EXPECT_EQ(cfg_read(kAcpi, 0x08, 4), 0x06800003u);
  EXPECT_EQ(cfg_read(kAcpi, 0x3D, 1), 0x01u);
  EXPECT_EQ(cfg_read(kAcpi, 0x40, 4), 0x00000001u);
  EXPECT_EQ(cfg_read(kAcpi, 0x5C, 4), 0x90000000u);
}

TEST_F(Acpi, ThePmBaseWriteMapsSixtyFourPorts) {
  cfg_write(kAcpi, 0x40, 0xB001, 2);
  EXPECT_TRUE(logged("new PM base address: 0xb000"));
  EXPECT_EQ(cfg_read(kAcpi, 0x40, 4), 0x0000B001u);
  cfg_write(kAcpi, 0x40, 0xB0FF, 2);  // bits 1-5 are not writable: the block stays
  EXPECT_EQ(cfg_read(kAcpi, 0x40, 2), 0xB0C1u);
  EXPECT_EQ(acpi()->pm_base, 0xB0C0u);
  // PM I/O disabled: every register reads all ones.
  EXPECT_EQ(inp(0xB0C0, 2), 0xFFFFFFFFu);
  EXPECT_EQ(inp(0xB0C8, 4), 0xFFFFFFFFu);
  // Ports without a handler are left to the bus, widths are the table's.
  EXPECT_EQ(acpi()->pm_base, 0xB0C0u);
  cfg_write(kAcpi, 0x80, 0x01, 1);
  EXPECT_EQ(inp(0xB0C4, 2), 0x0000u);
  EXPECT_EQ(inp(0xB0C4, 1), 0xFFu);  // refused by width: PMCNTRL is a 16-bit register
}

TEST_F(Acpi, ThePmTimerCountsAt3579545Hz) {
  enable_pm();
  u32 before = inp(kPm + 8, 4);
  run_usec(1000);
  u32 after = inp(kPm + 8, 4);
  u32 diff = (after - before) & 0xFFFFFF;
  EXPECT_TRUE(diff == 3579 || diff == 3580) << diff;
}

TEST_F(Acpi, TheOverflowBitShowsAfterTheCountPassesAndClearsWithAOne) {
  enable_pm();
  run_usec(4687600);                   // 0xFFFFFF counts are 4,687,500 microseconds
  EXPECT_EQ(inp(kPm + 0, 2) & 1, 0u);  // the read that finds the overflow still shows 0
  EXPECT_EQ(inp(kPm + 0, 2) & 1, 1u);
  outp(kPm + 0, 0x0001, 2);
  EXPECT_EQ(acpi()->tmr_overflow_time, 0x1800000u);
  EXPECT_EQ(inp(kPm + 0, 2) & 1, 0u);
}

TEST_F(Acpi, TheSciTravelsOnPirqaToItsRoutedIrq) {
  enable_pm();
  cfg_write(kBridge, 0x60, 0x09, 1);  // PIRQA -> IRQ 9
  outp(kPm + 2, 0x0001, 2);           // timer-overflow enable: the timer is armed
  // The timer's period is the overflow count itself in whole microseconds (4686968). With
  // the clock at 0, as in a process running this test alone, the first expiry comes two
  // counts short of the overflow, the second finds it and the third raises the SCI; with
  // the clock already past the count (earlier tests) it rises at the first. Three periods
  // cover both.
  run_usec(4686969 * 3);
  EXPECT_EQ(acpi()->pmsts & 1, 1u);
  EXPECT_TRUE(pic.line_high(9));
  outp(kPm + 0, 0x0001, 2);  // acknowledged: the SCI falls
  EXPECT_FALSE(pic.line_high(9));
}

TEST_F(Acpi, ControlWritesSuspendOrOnlyStore) {
  enable_pm();
  outp(kPm + 4, 0x2800, 2);  // suspend type 2: stored without bit 13, nothing else
  EXPECT_EQ(inp(kPm + 4, 2), 0x0800u);
  cmos.ram[0x0F] = 0;
  outp(kPm + 4, 0x2400, 2);  // suspend to RAM
  std::string log = take_log();
  EXPECT_TRUE(contains(log, "ACPI control: suspend to ram"));
  EXPECT_EQ(cmos.ram[0x0F], 0xFE);
  // The reset waits for the end of the writing instruction; the wake status survives it.
  EXPECT_EQ(kv_pc_services.take_reset_request(), unsigned(KV_RESET_KIND_HARD));
  kv_pc_services.Reset(KV_RESET_KIND_HARD);
  EXPECT_EQ(acpi()->pmsts & 0x8100, 0x8100);
  kv_pc_services.Reset(KV_RESET_KIND_HARD);  // only the reset of the suspend keeps it
  EXPECT_EQ(acpi()->pmsts, 0u);
}

TEST_F(Acpi, ApmCommandsSwitchSciEnableAndMayRaiseAnSmi) {
  outp(0xB2, 0xF1);
  EXPECT_EQ(acpi()->pmcntrl & 1, 1u);
  EXPECT_EQ(smis, 0u);
  cfg_write(kAcpi, 0x5B, 0x02, 1);
  outp(0xB2, 0xF0);
  EXPECT_EQ(acpi()->pmcntrl & 1, 0u);
  EXPECT_EQ(smis, 1u);
  outp(0xB2, 0x42);
  EXPECT_EQ(smis, 2u);
}

TEST_F(Acpi, TheSmbusHostRegistersOnlyClearAndWalkTheBlockBuffer) {
  cfg_write(kAcpi, 0x90, kSmb | 1, 2);
  EXPECT_TRUE(logged("new SM base address: 0xb100"));
  EXPECT_EQ(inp(kSmb + 3), 0xFFFFFFFFu);  // host disabled
  cfg_write(kAcpi, 0xD2, 0x01, 1);
  outp(kSmb + 3, 0x12);
  EXPECT_EQ(inp(kSmb + 3), 0x00u);
  for (unsigned i = 0; i < 33; i++) outp(kSmb + 7, i + 1);  // wraps after 32 bytes
  EXPECT_EQ(inp(kSmb + 2), 0x00u);                          // resets the index
  EXPECT_EQ(inp(kSmb + 7), 33u);
  EXPECT_EQ(inp(kSmb + 7), 2u);
  EXPECT_EQ(inp(kSmb + 1), 0x00u);
  EXPECT_TRUE(logged("ACPI read from SMBus register 0x01 not implemented yet"));
}

// The GPE0 block of the firmware's tables reads clear: no event source sets a status bit,
// and the enable register keeps what the guest writes.
TEST_F(Acpi, TheGpeBlockReadsClearAndKeepsItsEnableMask) {
  EXPECT_EQ(inp(0xAFE0, 2), 0x0000u);
  EXPECT_EQ(inp(0xAFE2, 2), 0x0000u);
  outp(0xAFE2, 0x000E, 2);
  outp(0xAFE0, 0xFFFF, 2);  // clearing what is clear changes nothing
  EXPECT_EQ(inp(0xAFE0, 2), 0x0000u);
  EXPECT_EQ(inp(0xAFE2, 2), 0x000Eu);
  outp(0xAFE3, 0x80, 1);
  EXPECT_EQ(inp(0xAFE3, 1), 0x80u);
  EXPECT_EQ(inp(0xAFE2, 1), 0x0Eu);
  device_registry.active_acpi->reset(KV_RESET_KIND_HARD);
  EXPECT_EQ(inp(0xAFE2, 2), 0x0000u);
}

TEST_F(Acpi, TheDebugPortLogsEachDword) {
  log_debug_too(true);
  outp(0xB044, 0xCAFEF00D, 4);
  log_debug_too(false);
  EXPECT_TRUE(logged("DBG: 0xcafef00d"));
}

TEST_F(Acpi, ResetKeepsTheMappedBlocks) {
  enable_pm();
  enable_smbus();
  outp(kPm + 2, 0x0100, 2);
  device_registry.reset_all(KV_RESET_KIND_HARD);
  EXPECT_EQ(acpi()->pm_base, kPm);
  EXPECT_EQ(acpi()->sm_base, kSmb);
  EXPECT_EQ(acpi()->pmen, 0u);
  EXPECT_EQ(cfg_read(kAcpi, 0x40, 4), 0x00000001u);
}

// Soft power off asks for the orderly end of the run, marked as the guest's own quit.
TEST_F(Acpi, SoftPowerOffEndsTheSimulation) {
  enable_pm();
  user_quit_requested = 0;
  kv_pc_services.kill_request = 0;
  outp(kPm + 4, 0x2000, 2);
  EXPECT_EQ(user_quit_requested, 1u);
  EXPECT_NE(kv_pc_services.kill_request, 0u);
  kv_pc_services.kill_request = 0;
  user_quit_requested = 0;
}

}  // namespace
