// What the 32-bit guest programs cannot reach: the long-mode rules of the CR0 and CR3
// setters, the CR3 no-flush hint under PCIDs, the bounds of MONITOR's line and MWAIT's
// wake-up.
#include <gtest/gtest.h>

#include "tests/cpu/test_board.h"

namespace {

class ControlRegsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_board::make_cpus(1, true, true);
    cpu = test_board::cpus[0];
  }
  void TearDown() override { test_board::destroy_cpus(); }
  kv_processor_c* cpu = nullptr;
};

#if KV_SUPPORT_X86_64
// Paging on with LME: the checks that refuse long mode leave CR0 and EFER as they were.
TEST_F(ControlRegsTest, LongModeActivationRules) {
  cpu->efer_allow_mask = 0xD01;
  ASSERT_TRUE(cpu->SetEFER(KV_EFER_LME));
  const u32 cr0 = cpu->CR0 | KV_CR0_PE;
  cpu->CR0 = cr0;
  EXPECT_FALSE(cpu->SetCR0(cr0 | KV_CR0_PG));  // no PAE
  cpu->CR4 |= KV_CR4_PAE;
  cpu->TR.cache.type = 3;  // a busy 16-bit TSS
  EXPECT_FALSE(cpu->SetCR0(cr0 | KV_CR0_PG));
  EXPECT_EQ(cpu->CR0, cr0);
  EXPECT_EQ(cpu->EFER, u32(KV_EFER_LME));
  cpu->TR.cache.type = 11;
  ASSERT_TRUE(cpu->SetCR0(cr0 | KV_CR0_PG));
  EXPECT_EQ(cpu->EFER, u32(KV_EFER_LME | KV_EFER_LMA));
  EXPECT_EQ(cpu->cpu_mode, u32(KV_MODE_LONG_COMPAT));
  EXPECT_FALSE(cpu->SetEFER(0));  // LME stays while paging is on
  // Leaving long mode straight from 64-bit mode is refused; from compatibility mode it
  // turns LMA off.
  cpu->cpu_mode = KV_MODE_LONG_64;
  EXPECT_FALSE(cpu->SetCR0(cr0));
  cpu->cpu_mode = KV_MODE_LONG_COMPAT;
  ASSERT_TRUE(cpu->SetCR0(cr0));
  EXPECT_EQ(cpu->EFER, u32(KV_EFER_LME));
  EXPECT_EQ(cpu->cpu_mode, u32(KV_MODE_IA32_PROTECTED));
}

// With PCIDs bit 63 of a CR3 write only asks to keep the TLB; bits 40-62 stay reserved.
TEST_F(ControlRegsTest, Cr3NoFlushHintUnderPcids) {
  cpu->EFER = KV_EFER_LME | KV_EFER_LMA;
  cpu->CR4 |= KV_CR4_PAE | KV_CR4_PCIDE;
  kv_decoded_insn_t i{};
  i.ia_opcode = KV_IA_MOV_CR3Rq;
  i.dst = 3;
  i.src1 = 0;
  cpu->gen_reg[0] = (u64(1) << 63) | 0x5003;
  kv_processor_c::MOV_CR3Rq(cpu, &i);
  EXPECT_EQ(cpu->CR3, 0x5003u);
  EXPECT_FALSE(cpu->SetCR3(u64(1) << 62));
  EXPECT_EQ(cpu->CR3, 0x5003u);
}
#endif

// The state gates follow CR0, CR4 and XCR0: OSFXSR alone opens the SSE gate without a TLB
// flush; the AVX gate needs XCR0 bits 1 and 2 and closes with TS.
TEST_F(ControlRegsTest, StateGates) {
  cpu->TLB[5].lpf = 0x5000;
  ASSERT_TRUE(cpu->check_CR4(KV_CR4_OSFXSR));
  ASSERT_TRUE(cpu->SetCR4(KV_CR4_OSFXSR));
  EXPECT_EQ(cpu->sse_gate_open, 1u);
  EXPECT_EQ(u64(cpu->TLB[5].lpf), 0x5000u);
  ASSERT_TRUE(cpu->SetCR4(KV_CR4_OSFXSR | KV_CR4_OSXSAVE));
  cpu->XCR0 = 3;
  cpu->recompute_avx_gate();
  EXPECT_EQ(cpu->avx_gate_open, 0u);
  cpu->XCR0 = 7;
  cpu->recompute_avx_gate();
  EXPECT_EQ(cpu->avx_gate_open, 1u);
  EXPECT_TRUE(cpu->fetch_mode_mask & KV_FETCH_MODE_AVX);
  ASSERT_TRUE(cpu->SetCR0(cpu->CR0 | KV_CR0_TS));
  EXPECT_EQ(cpu->avx_gate_open, 0u);
  EXPECT_EQ(cpu->sse_gate_open, 0u);
}

// A write into the armed 64-byte line ends MWAIT and disarms; the byte after it does not.
TEST_F(ControlRegsTest, MonitorLineBounds) {
  cpu->monitor_addr = 0x1000;
  cpu->armed = 1;
  cpu->activity_state = KV_ACT_MWAIT;
  cpu->monitor_write_notify(0x1040, 1);
  cpu->monitor_write_notify(0xFF0, 0x10);
  EXPECT_EQ(cpu->activity_state, u32(KV_ACT_MWAIT));
  EXPECT_TRUE(cpu->monitor_range_hit(0xFF0, 0x11));
  cpu->monitor_write_notify(0x103F, 1);
  EXPECT_EQ(cpu->activity_state, u32(KV_ACT_ACTIVE));
  EXPECT_EQ(cpu->armed, 0u);
  EXPECT_FALSE(cpu->monitor_range_hit(0x1000, 64));
}

// MWAIT with ECX bit 0 set wakes on an interrupt that IF=0 holds back (the idle drivers
// of Nehalem and later wait so); the interrupt stays pending for the guest's STI.
TEST_F(ControlRegsTest, MwaitWithInterruptBreakWakesWhileIfIsClear) {
  cpu->EFLAGS &= ~u32(KV_EFLAGS_IF);
  cpu->update_interrupt_mask();
  cpu->armed = 1;
  cpu->activity_state = KV_ACT_MWAIT_INHIBIT;
  cpu->pending_event |= KV_PEND_INTR;
  EXPECT_EQ(cpu->idle_until_event(), 0u);
  EXPECT_EQ(cpu->activity_state, u32(KV_ACT_ACTIVE));
  EXPECT_EQ(cpu->armed, 0u);
  EXPECT_TRUE(cpu->pending_event & KV_PEND_INTR);
}

}  // namespace
