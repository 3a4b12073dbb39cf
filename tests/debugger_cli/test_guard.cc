// The guard record as the CPU meets it: which accesses a watchpoint catches, and the
// breakpoint tables' part of the per-instruction check on a real CPU of the test board.
#include <gtest/gtest.h>

#include "debugger/dbg_commands.h"
#include "debugger/dbg_guard.h"
#include "framework/debug_hooks.h"
#include "tests/cpu/test_board.h"

void create_siminterface();

namespace {

class DebuggerGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    create_siminterface();
    test_board::make_cpus(1, false, false);
    kv_dbg_reset_guard();
    kv_dbg_unwatch_all();
    cpu = kv_cpu_table[0];
  }
  void TearDown() override {
    kv_dbg_unwatch_all();
    kv_dbg_reset_guard();
    test_board::destroy_cpus();
  }
  kv_processor_c* cpu = nullptr;
};

TEST_F(DebuggerGuard, WatchpointRangesOverlapTheAccess) {
  kv_dbg_watch(0, 0x1000, 4);
  kv_dbg_watch(1, 0x2000, 1);
  struct access_t {
    u64 addr;
    u32 len;
    unsigned kind;  // bit 0: a write
    u8 hit;         // 0 none, 1 read, 2 write
  };
  const access_t cases[] = {
      {0x1003, 2, 0, 1}, {0x0FFE, 4, 0, 1}, {0x1004, 1, 0, 0}, {0x0FFF, 1, 0, 0}, {0x0FFF, 2, 0, 1},
      {0x1000, 4, 1, 0},  // a write does not meet a read watchpoint
      {0x2000, 1, 1, 2}, {0x1FF8, 8, 1, 0}, {0x1FF9, 8, 3, 2}, {0x2000, 1, 0, 0}, {0x1000, 0, 0, 0},
  };
  for (const access_t& a : cases) {
    cpu->dbg_break_kind = 0;
    kv_dbg_watch_check(cpu, a.addr, a.len, a.kind);
    EXPECT_EQ(cpu->dbg_break_kind, a.hit) << std::hex << a.addr << " len " << a.len << " kind " << a.kind;
    if (a.hit) {
      EXPECT_EQ(kv_dbg_cpu_state[0].watch_addr, a.addr);
    }
  }
}

TEST_F(DebuggerGuard, TablesStopTheCpuOnlyWhileEnabled) {
  test_board::set_code(cpu, 0x3000, false);
  kv_dbg_refresh_found(cpu);
  ASSERT_EQ(kv_dbg_cpu_state[0].found.laddr, 0x3000u);
  const int number = kv_dbg_lbreak(0, 0x3000);
  ASSERT_GT(number, 0);
  EXPECT_TRUE(kv_dbg_check_breakpoints(cpu));
  EXPECT_EQ(kv_dbg_cpu_state[0].found.kind, u32(KV_GUARD_LIN_BP));
  // Disabled, the entry keeps its table's bit, and the check passes over it.
  kv_dbg_en_dis_breakpoint(u32(number), false);
  EXPECT_EQ(kv_dbg_guard.guard_for & KV_GUARD_LIN_BP, u32(KV_GUARD_LIN_BP));
  kv_dbg_cpu_state[0].found.kind = 0;
  EXPECT_FALSE(kv_dbg_check_breakpoints(cpu));
  // A physical breakpoint at the translated address (real mode: the same).
  kv_dbg_pbreak(0, 0x3000);
  EXPECT_TRUE(kv_dbg_check_breakpoints(cpu));
  EXPECT_EQ(kv_dbg_cpu_state[0].found.kind, u32(KV_GUARD_PHY_BP));
  // Deleting the last entry of a table clears its bit.
  kv_dbg_del_breakpoint(u32(number));
  EXPECT_EQ(kv_dbg_guard.guard_for & KV_GUARD_LIN_BP, 0u);
}

TEST_F(DebuggerGuard, InterruptRequestStopsAtTheNextInstruction) {
  EXPECT_FALSE(cpu->debugger_after_instruction());
  kv_dbg_request_stop();
  EXPECT_TRUE(cpu->debugger_after_instruction());
  kv_dbg_guard.interrupt_requested = 0;
}

}  // namespace
