// The CPU's reset kinds as its log shows them, and what it checks in a state that comes
// back from a saved run.
#include <string>
#include <vector>

#include "framework/pc_system.h"
#include "tests/cpu_system/system_fixture.h"

namespace {

using CpuResetTest = CpuSystemTest;

TEST_F(CpuResetTest, EachKindLogsItselfAndTheModelsLeaves) {
  kv_processor_c* c = cpu();
  take_log();
  c->reset(KV_RESET_KIND_HARD);
  std::string log = take_log();
  EXPECT_TRUE(contains(log, "cpu hardware reset")) << log;
  EXPECT_TRUE(contains(log, "CPU[0] is the bootstrap processor")) << log;
  EXPECT_TRUE(contains(log, "CPUID[0x00000000]")) << log;
  // A soft reset (port 0x92, INIT) goes on counting from where the processor was and
  // keeps the x87 state and SMBASE; a hardware reset starts both over.
  c->icount = 1000;
  c->x87.cwd = 0x0272;
  c->smbase = 0x40000;
  c->reset(KV_RESET_KIND_SOFT);
  log = take_log();
  EXPECT_TRUE(contains(log, "cpu software reset")) << log;
  EXPECT_TRUE(contains(log, "CPUID[0x00000000]")) << log;
  EXPECT_EQ(c->icount, 1000u);
  EXPECT_EQ(c->icount_last_sync, 1000u);
  EXPECT_EQ(c->x87.cwd, 0x0272u);
  EXPECT_EQ(c->smbase, 0x40000u);
  c->reset(KV_RESET_KIND_HARD);
  EXPECT_EQ(c->x87.cwd, 0x0040u);
  EXPECT_EQ(c->smbase, 0x30000u);
}

struct Spoiled {
  const char* what;
  void (*spoil)(kv_processor_c*);
  const char* message;
};

TEST_F(CpuResetTest, ConsistencyChecksNameWhatContradicts) {
  const std::vector<Spoiled> cases = {
      {"protection on, mode still real", [](kv_processor_c* c) { c->CR0 |= KV_CR0_PE; },
       "assert_checks: unconsistent cpu_mode KV_MODE_IA32_PROTECTED !"},
      {"paging without protection", [](kv_processor_c* c) { c->CR0 |= KV_CR0_PG; },
       "assert_checks: CR0 consistency checks failed !"},
      {"an LDTR of a TSS type", [](kv_processor_c* c) { c->LDTR.cache.type = 9; },
       "assert_checks: LDTR is not LDT type !"},
      {"a 16-bit TSS with G",
       [](kv_processor_c* c) {
         c->TR.cache.type = 3;
         c->TR.cache.u.segment.granularity = true;
       },
       "assert_checks: tss286.g != 0 !"},
      {"a TR of the LDT type", [](kv_processor_c* c) { c->TR.cache.type = 2; },
       "assert_checks: TR is not TSS type !"},
  };
  kv_processor_c* c = cpu();
  for (const Spoiled& k : cases) {
    c->reset(KV_RESET_KIND_HARD);
    take_log();
    c->assert_checks();
    EXPECT_FALSE(contains(take_log(), "assert_checks")) << "the reset state";
    k.spoil(c);
    c->assert_checks();
    std::string log = take_log();
    EXPECT_TRUE(contains(log, k.message)) << k.what << "\n" << log;
  }
}

// Real mode runs at privilege 0 whatever the restored CS selector's low bits hold.
TEST_F(CpuResetTest, ARestoredRealModeStateRunsAtPrivilegeZero) {
  kv_processor_c* c = cpu();
  c->reset(KV_RESET_KIND_HARD);
  c->sregs[KV_SEG_REG_CS].selector.rpl = 3;
  take_log();
  c->resume_after_restore();
  EXPECT_EQ(c->cpl(), 0u);
  std::string log = take_log();
  EXPECT_FALSE(contains(log, "assert_checks")) << log;
  EXPECT_TRUE(contains(log, "CPU is in real mode")) << log;
}

}  // namespace
