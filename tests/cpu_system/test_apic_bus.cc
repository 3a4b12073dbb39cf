// The APIC bus between several CPUs: IPIs by destination and shorthand, lowest-priority
// arbitration, INIT and start-up, and the board's ends (I/O APIC messages, EOI notices,
// the ACPI SMI).
#include <vector>

#include "cpu/apic.h"
#include "devices/bus/apic_bus.h"
#include "framework/pc_system.h"
#include "tests/cpu_system/system_fixture.h"

namespace {

class ApicBusTest : public CpuSystemTest {
 protected:
  void SetUp() override {
    CpuSystemTest::SetUp();
    make(3);
    for (kv_processor_c* c : test_board::cpus) c->lapic.write_aligned(0xF0, 0x1FF);
  }
  kv_local_apic_c& apic(unsigned k) { return cpu(k)->lapic; }
  // An ICR write on CPU `from`.
  void ipi(unsigned from, u8 dest, u32 icr_lo) {
    apic(from).write_aligned(0x310, u32(dest) << 24);
    apic(from).write_aligned(0x300, icr_lo);
  }
  u32 esr(unsigned k) {
    apic(k).write_aligned(0x280, 0);
    return apic(k).read_aligned(0x280);
  }
};

TEST_F(ApicBusTest, FixedIpiByPhysicalAndLogicalDestination) {
  ipi(0, 2, 0x4051);
  EXPECT_EQ(apic(2).irr[0x51], 1);
  EXPECT_EQ(apic(1).irr[0x51], 0);
  EXPECT_TRUE(cpu(2)->pending_event & KV_PEND_LAPIC_INTR);
  ipi(0, 7, 0x4052);  // nobody has id 7
  EXPECT_EQ(esr(0), u32(KV_APIC_ERR_TX_ACCEPT_ERR));
  // Flat logical: CPUs 1 and 2 carry logical ids 2 and 4.
  apic(1).write_aligned(0xD0, 0x02000000);
  apic(2).write_aligned(0xD0, 0x04000000);
  ipi(0, 0x06, 0x4853);
  EXPECT_EQ(apic(1).irr[0x53], 1);
  EXPECT_EQ(apic(2).irr[0x53], 1);
  EXPECT_EQ(apic(0).irr[0x53], 0);
  // Cluster model: upper nibble the cluster, lower the members.
  apic(1).write_aligned(0xE0, 0x0FFFFFFF);
  apic(1).write_aligned(0xD0, 0x12000000);
  EXPECT_TRUE(apic(1).match_logical_addr(0x13));
  EXPECT_FALSE(apic(1).match_logical_addr(0x22));
}

TEST_F(ApicBusTest, Shorthands) {
  ipi(1, 0, 0x44060);  // self
  EXPECT_EQ(apic(1).irr[0x60], 1);
  ipi(1, 0, 0xC4061);  // all but self
  EXPECT_EQ(apic(0).irr[0x61], 1);
  EXPECT_EQ(apic(1).irr[0x61], 0);
  EXPECT_EQ(apic(2).irr[0x61], 1);
  ipi(1, 0, 0x84062);  // all including self
  for (unsigned k = 0; k < 3; k++) EXPECT_EQ(apic(k).irr[0x62], 1) << k;
  ipi(0, 0xFF, 0x4063);  // physical broadcast
  for (unsigned k = 0; k < 3; k++) EXPECT_EQ(apic(k).irr[0x63], 1) << k;
}

TEST_F(ApicBusTest, LowestPriority) {
  ipi(0, 1, 0x4170);  // physical destination: never delivered
  for (unsigned k = 0; k < 3; k++) EXPECT_EQ(apic(k).irr[0x70], 0);
  EXPECT_EQ(esr(0), u32(KV_APIC_ERR_TX_ACCEPT_ERR));
  for (unsigned k = 0; k < 3; k++) apic(k).write_aligned(0xD0, 0x01000000);
  apic(0).set_tpr(0x20);
  apic(1).set_tpr(0x10);
  apic(2).set_tpr(0x10);
  ipi(0, 0x01, 0x4971);  // the lowest TPR wins, ties to the lower index
  EXPECT_EQ(apic(1).irr[0x71], 1);
  EXPECT_EQ(apic(2).irr[0x71], 0);
  // The legacy APIC hands it to a CPU that already holds the vector, named or not.
  kv_apic_xapic = 0;
  apic(2).isr[0x72] = 1;
  EXPECT_TRUE(deliver_lowest_priority(0x72, 0x00, 0, false));
  EXPECT_EQ(apic(2).irr[0x72], 1);
  EXPECT_EQ(apic(1).irr[0x72], 0);
  kv_apic_xapic = 1;
}

TEST_F(ApicBusTest, FixedMergesExtintDoesNot) {
  apic(1).trigger_irq(0x80, 1, false);
  EXPECT_EQ(apic(1).tmr[0x80], 1);
  EXPECT_TRUE(apic(1).deliver(0x80, 0, 0));  // merged: the trigger mode stays level
  EXPECT_EQ(apic(1).tmr[0x80], 1);
  EXPECT_TRUE(apic(1).deliver(0x80, 7, 0));  // ExtINT is taken again
  EXPECT_EQ(apic(1).tmr[0x80], 0);
  EXPECT_FALSE(apic(1).deliver(0x80, 3, 0));  // reserved delivery mode
}

TEST_F(ApicBusTest, InitAndStartup) {
  kv_processor_c* ap = cpu(1);
  ap->activity_state = KV_ACT_WAIT_FOR_SIPI;
  ipi(0, 1, 0x4612);  // start-up at 0x12000
  EXPECT_EQ(ap->activity_state, u32(KV_ACT_ACTIVE));
  EXPECT_EQ(ap->sregs[KV_SEG_REG_CS].selector.value, 0x1200);
  EXPECT_EQ(ap->sregs[KV_SEG_REG_CS].cache.u.segment.base, 0x12000u);
  EXPECT_EQ(ap->RIP(), 0u);
  ipi(0, 1, 0x4634);  // a second start-up finds it running
  EXPECT_EQ(ap->sregs[KV_SEG_REG_CS].selector.value, 0x1200);
  EXPECT_TRUE(contains(take_log(), "started up by APIC, but was not halted at the time"));
  // INIT goes to the processor once it runs: while it waits for its start-up the reset
  // of an application processor may keep INIT masked, and the start-up unmasks it.
  ipi(0, 1, 0x4500);  // INIT, level assert
  EXPECT_TRUE(ap->pending_event & KV_PEND_INIT);
  ap->pending_event &= ~u32(KV_PEND_INIT);
  ipi(0, 1, 0x8500);  // INIT level de-assert: ignored
  EXPECT_FALSE(ap->pending_event & KV_PEND_INIT);
  ipi(0, 2, 0x4400);  // NMI
  EXPECT_TRUE(cpu(2)->pending_event & KV_PEND_NMI);
}

// An application processor leaves reset waiting for its start-up IPI with NMI, SMI and
// INIT masked: INIT is dropped, an NMI waits unannounced until the start-up unmasks it.
// The bootstrap processor masks nothing.
TEST_F(ApicBusTest, ApplicationProcessorMasksEventsUntilStartup) {
  kv_processor_c* ap = cpu(1);
  ap->reset(KV_RESET_KIND_HARD);
  EXPECT_EQ(ap->activity_state, u32(KV_ACT_WAIT_FOR_SIPI));
  EXPECT_FALSE(ap->msr.apicbase & 0x100);
  EXPECT_TRUE(contains(take_log(), "CPU[1] is an application processor. Halting until SIPI."));
  ap->lapic.write_aligned(0xF0, 0x1FF);
  ipi(0, 1, 0x4500);  // INIT
  EXPECT_FALSE(ap->pending_event & KV_PEND_INIT);
  ap->async_event = 0;
  ipi(0, 1, 0x4400);  // NMI
  EXPECT_TRUE(ap->pending_event & KV_PEND_NMI);
  EXPECT_EQ(ap->async_event, 0u);
  ipi(0, 1, 0x4612);
  EXPECT_EQ(ap->activity_state, u32(KV_ACT_ACTIVE));
  EXPECT_EQ(ap->event_mask & 7, 0u);
  EXPECT_NE(ap->async_event, 0u);
  cpu(0)->reset(KV_RESET_KIND_HARD);
  EXPECT_EQ(cpu(0)->event_mask & 7, 0u);
  EXPECT_EQ(cpu(0)->activity_state, u32(KV_ACT_ACTIVE));
  EXPECT_TRUE(cpu(0)->msr.apicbase & 0x100);
}

std::vector<u8> eoi_notices;

TEST_F(ApicBusTest, BoardEnds) {
  kv_connect_apic_bus();
  kv_lapic_eoi_notice = [](u8 v) { eoi_notices.push_back(v); };
  // An I/O APIC message: level-triggered, physical destination 2.
  EXPECT_TRUE(kv_apic_bus_links.deliver_on_apic_bus(0x90, 2, 0, 0, 0, 1));
  EXPECT_FALSE(kv_apic_bus_links.deliver_on_apic_bus(0x90, 9, 0, 0, 0, 1));
  EXPECT_EQ(apic(2).acknowledge_int(), 0x90);
  apic(2).write_aligned(0xB0, 0);
  EXPECT_EQ(eoi_notices, std::vector<u8>{0x90});
  kv_apic_bus_links.send_smi_to_bsp();
  EXPECT_TRUE(cpu(0)->pending_event & KV_PEND_SMI);
  EXPECT_FALSE(cpu(1)->pending_event & KV_PEND_SMI);
  kv_apic_bus_links = {nullptr, nullptr};
  kv_lapic_eoi_notice = nullptr;
}

}  // namespace
