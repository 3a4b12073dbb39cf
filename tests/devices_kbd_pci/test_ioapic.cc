// The I/O APIC through its memory window, as a guest programs it.
#include <gtest/gtest.h>

#include "board_fixture.h"
#include "cpu/apic.h"
#include "devices/bus/apic_bus.h"
#include "devices/chipset/ioapic.h"

namespace {

const u64 kBase = 0xFEC00000;

class IoApic : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    start_pci_board("i440fx");
    take_log();
  }
  kv_io_apic_c* ioapic() { return static_cast<kv_io_apic_c*>(device_registry.active_ioapic); }
  void select(u32 reg) { mem_write(kBase, reg, 4); }
  u32 reg_read(u32 reg) {
    select(reg);
    return mem_read(kBase + 0x10, 4);
  }
  void reg_write(u32 reg, u32 value) {
    select(reg);
    mem_write(kBase + 0x10, value, 4);
  }
  // Entry n: vector, edge, physical, unmasked.
  void program(unsigned n, u8 vector, u32 extra = 0) {
    reg_write(0x11 + 2 * n, 0x00000000);
    reg_write(0x10 + 2 * n, vector | extra);
  }
};

TEST_F(IoApic, InitOpensTheWindowAtItsDefaultBase) {
  TearDown();
  BoardTest::SetUp();
  start_pci_board("i440fx");
  std::string log = take_log();
  EXPECT_TRUE(contains(log, "initializing I/O APIC"));
  EXPECT_TRUE(contains(log, "IOAPIC enabled (base address = 0xfec00000)"));
}

TEST_F(IoApic, AMaskedRequestWaitsAndIsDeliveredOnceWhenUnmasked) {
  device_registry.active_ioapic->set_irq_level(1, true);
  EXPECT_EQ(ioapic()->intin, 0x2u);
  EXPECT_EQ(ioapic()->irr, 0x2u);
  EXPECT_TRUE(apic_messages.empty());
  program(1, 0x31);
  ASSERT_EQ(apic_messages.size(), 1u);
  EXPECT_EQ(apic_messages[0].vector, 0x31);
  device_registry.active_ioapic->set_irq_level(1, false);
  EXPECT_EQ(ioapic()->irr, 0u);
  program(3, 0x33);  // another entry write services again: nothing is pending
  EXPECT_EQ(apic_messages.size(), 1u);
}

TEST_F(IoApic, IsaLineZeroArrivesOnInputTwo) {
  device_registry.active_ioapic->set_irq_level(0, true);
  EXPECT_EQ(ioapic()->intin, 0x4u);
}

TEST_F(IoApic, LevelTriggeredRequestsRepeatWhileTheInputIsHigh) {
  program(5, 0x45, IOAPIC_TRIGGER_LEVEL | (1u << 13));
  device_registry.active_ioapic->set_irq_level(5, true);
  ASSERT_EQ(apic_messages.size(), 1u);
  EXPECT_EQ(apic_messages[0].trig_mode, 1);
  EXPECT_EQ(apic_messages[0].level, 1);  // the polarity bit
  program(6, 0x46);                      // two register writes, two more deliveries
  EXPECT_EQ(apic_messages.size(), 3u);
  device_registry.active_ioapic->set_irq_level(5, false);
  EXPECT_EQ(ioapic()->irr, 0u);
}

TEST_F(IoApic, ExtIntEntriesTakeTheVectorFromTheInterruptController) {
  pic.iac_vector = 0x08;
  program(2, 0x99, 7u << 8);
  device_registry.active_ioapic->set_irq_level(2, true);
  ASSERT_EQ(apic_messages.size(), 1u);
  EXPECT_EQ(apic_messages[0].vector, 0x08);
  EXPECT_EQ(apic_messages[0].delivery_mode, 7);
}

TEST_F(IoApic, IdVersionAndArbitrationRegisters) {
  EXPECT_EQ(reg_read(0x01), 0x00170011u);
  reg_write(0x01, 0x12345678);
  EXPECT_EQ(reg_read(0x01), 0x00170011u);
  EXPECT_TRUE(logged("IOAPIC: could not write, IOREGSEL=0x01"));
  EXPECT_EQ(reg_read(0x00), 0x01000000u);  // id = the CPU count
  EXPECT_EQ(reg_read(0x02), 0x01000000u);  // and the arbitration id with it
  reg_write(0x00, 0xFF000000);
  EXPECT_EQ(ioapic()->id, 0x0Fu);
  EXPECT_EQ(reg_read(0x00), 0x0F000000u);
  // Four bits, with xAPIC processors too; the arbitration id follows and is read-only.
  kv_apic_id_mask = 0xFF;
  reg_write(0x00, 0xF5000000);
  EXPECT_EQ(reg_read(0x00), 0x05000000u);
  EXPECT_EQ(reg_read(0x02), 0x05000000u);
  reg_write(0x02, 0x0A000000);
  EXPECT_TRUE(logged("IOAPIC: could not write, IOREGSEL=0x02"));
  EXPECT_EQ(reg_read(0x02), 0x05000000u);
  EXPECT_EQ(reg_read(0x40), 0u);
  EXPECT_TRUE(logged("IOAPIC: IOREGSEL points to undefined register 40"));
}

TEST_F(IoApic, EntryWritesDropStatusAndRemoteIrrBits) {
  reg_write(0x12, 0x0001F0FF);
  EXPECT_EQ(reg_read(0x12), 0x0001A0FFu);
  reg_write(0x13, 0xAB000000);
  EXPECT_EQ(reg_read(0x13), 0xAB000000u);
  EXPECT_EQ(reg_read(0x10 + 2 * 23), 0x00010000u);  // the last entry, masked after reset
}

TEST_F(IoApic, PartialAndMisalignedWindowAccesses) {
  select(0x01);
  EXPECT_EQ(mem_read(kBase + 0x12, 2), 0x0017u);
  EXPECT_EQ(mem_read(kBase + 0x11, 1), 0x00u);
  EXPECT_EQ(mem_read(kBase + 0x10, 1), 0x11u);
  u8 bytes[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  guest_memory.readPhysicalPage(nullptr, kBase + 0x12, 4, bytes);
  // The guest's error, not the machine's end: an error line, and the read answers zeros.
  const std::string refused = take_log();
  EXPECT_TRUE(contains(refused, "I/O APIC read at address 0x0000fec00012 spans 32-bit boundary !"));
  EXPECT_FALSE(contains(refused, ">>PANIC<<")) << refused;
  EXPECT_EQ(bytes[0] | bytes[1] | bytes[2] | bytes[3], 0);

  mem_write(kBase, 0x14, 1);  // a byte write of IOREGSEL is fine
  EXPECT_EQ(ioapic()->ioregsel, 0x14u);
  EXPECT_EQ(take_log(), "");
  mem_write(kBase + 0x10, 0x5A, 1);  // reported, and still written
  EXPECT_TRUE(logged("I/O apic write with len=1 (should be 4) at address 0x0000fec00010"));
  EXPECT_EQ(ioapic()->ioredtbl[2].lo, 0x5Au);

  mem_write(kBase + 0x04, 0x16, 4);
  EXPECT_TRUE(logged("I/O apic write at unaligned address 0x0000fec00004"));
  EXPECT_EQ(ioapic()->ioregsel, 0x14u);
}

TEST_F(IoApic, ARefusedDeliveryStaysPendingWithItsStatusBit) {
  apic_accepts = false;
  program(4, 0x44);
  device_registry.active_ioapic->set_irq_level(4, true);
  EXPECT_EQ(reg_read(0x18) & IOAPIC_DELIVERY_STATUS, IOAPIC_DELIVERY_STATUS);
  EXPECT_EQ(ioapic()->irr, 1u << 4);
  for (int i = 0; i < 6; i++) program(7, 0x47);
  EXPECT_TRUE(logged("vector 0x44 stuck?"));
  apic_accepts = true;
  program(7, 0x47);
  EXPECT_EQ(reg_read(0x18) & IOAPIC_DELIVERY_STATUS, 0u);
  EXPECT_EQ(ioapic()->irr, 0u);
}

TEST_F(IoApic, ResetMasksEveryEntryButKeepsIdAndWindow) {
  reg_write(0x00, 0x05000000);
  program(9, 0x59);
  device_registry.reset_all(KV_RESET_KIND_HARD);
  EXPECT_EQ(reg_read(0x10 + 18), 0x00010000u);
  EXPECT_EQ(reg_read(0x00), 0x05000000u);
}

}  // namespace
