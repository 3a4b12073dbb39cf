// The guard record as the CPU meets it: which accesses a watchpoint catches, and the
// breakpoint tables' part of the per-instruction check on a real CPU of the test board.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cpu/cpuid_generic.h"
#include "cpu/vmx.h"
#include "debugger/dbg_commands.h"
#include "framework/debug_guard.h"
#include "framework/debug_hooks.h"
#include "framework/pc_system.h"
#include "framework/plugin.h"
#include "tests/cpu/test_board.h"

void create_siminterface();

// The debugger links the device list, which names the board's optional devices; the
// test board has none.
compiled_plugin_t compiled_plugins[] = {{"NULL", nullptr, nullptr, 0}};

namespace {

class DebuggerGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    create_siminterface();
    kv_dbg_install_links();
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

// What the debugger printed, through the hook that copies its output to the log file.
std::string printed;

TEST_F(DebuggerGuard, EventReportsAndTheDmaBatch) {
  printed.clear();
  kv_dbg_links.log_text = [](const char* text) { printed += text; };
  const std::string t = "event at t=" + std::to_string(kv_current_tick());
  // Off, the reports print nothing.
  kv_dbg_note_port_io(0x3F8, 1, 1, 0x41);
  kv_dbg_note_dma(0x1000, 1, 1, 1);
  EXPECT_EQ(printed, "");
  kv_dbg_guard.report_irq = kv_dbg_guard.report_a20 = kv_dbg_guard.report_io = kv_dbg_guard.report_dma = 1;
  kv_dbg_note_port_io(0x3F8, 1, 1, 0x41);
  kv_dbg_note_port_io(0x60, 1, 0, 0xFA);
  kv_dbg_note_irq(0x08, 0);
  kv_dbg_note_a20(1);
  EXPECT_EQ(printed, t + " IO addr=0x3f8 size=1 op=write val=0x41\n" + t +
                         " IO addr=0x60 size=1 op=read val=0xfa\n" + t + " IRQ irq=0 vec=8\n" + t +
                         " A20 val=1\n");
  // A batch of five: the records that continue the one before them join its line.
  printed.clear();
  kv_dbg_dma_batch_capacity = 5;
  kv_dbg_note_dma(0x1000, 1, 1, 1);
  kv_dbg_note_dma(0x1001, 1, 1, 2);
  kv_dbg_note_dma(0x1002, 1, 1, 3);
  kv_dbg_note_dma(0x2000, 2, 0, 0x1234);
  EXPECT_EQ(printed, "");
  kv_dbg_note_dma(0x2002, 2, 0, 0x5678);
  EXPECT_EQ(printed, t + " DMA addr=0x1000 size=1 op=write val=0x1 0x2 0x3\n" + t +
                         " DMA addr=0x2000 size=2 op=read val=0x1234 0x5678\n");
  kv_dbg_dma_batch_reset();
  kv_dbg_guard.report_irq = kv_dbg_guard.report_a20 = kv_dbg_guard.report_io = kv_dbg_guard.report_dma = 0;
  kv_dbg_install_links();
}

TEST_F(DebuggerGuard, MemoryTraceShowsTheDataByLength) {
  printed.clear();
  kv_dbg_links.log_text = [](const char* text) { printed += text; };
  kv_dbg_trace_mem_command(true);
  const u8 data[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  printed.clear();
  kv_dbg_links.linear_access(cpu, 0x1234, 0x5234, 6, 3, KV_WRITE, data);
  kv_dbg_links.linear_access(cpu, 0x10, 0x10, 8, 0, KV_READ, data);
  kv_dbg_links.physical_access(cpu, 0x11C08, 4, KV_WRITE, KV_PHY_ACCESS_PTE, data);
  EXPECT_EQ(printed,
            "[CPU0 WR]: LIN 0x0000000000001234 PHY 0x000000005234 (len=6, pl=3) 06 05 04 03 02 01\n"
            "[CPU0 RD]: LIN 0x0000000000000010 PHY 0x000000000010 (len=8, pl=0): 0x08070605 0x04030201\n"
            "[CPU0 WR]: PHY 0x000000011c08 (len=4): 0x04030201\t; PTE\n");
  kv_dbg_trace_mem_command(false);
  kv_dbg_install_links();
}

// A nested guest's first access walks the EPT tables and, with their accessed flags on,
// sets the flags of the entries on its way: a write watchpoint on the EPT PDE stops the
// CPU in the guest, after the host's own stores that built the entry, and the memory
// trace names each entry it read and wrote. No model the configuration offers has EPT
// accessed flags, so the board's model is extended by them.
TEST_F(DebuggerGuard, EptAccessedFlagsMeetWatchpointsAndTheTrace) {
  using namespace test_board;
  const std::string image = read_file(std::string(KV_DBG_ROM_DIR) + "/eptguest.bin");
  ASSERT_EQ(image.size(), kRomSize);
  kv_generic_model_options_t options;
  options.vmx = 2;
  auto* model = new kv_generic_model_c(cpu, options);
  model->vmx_extensions_bitmask |= KV_VMX_EPT_ACCESS_DIRTY;
  kv_attach_cpu_model(cpu, model);
  load_rom(std::vector<u8>(image.begin(), image.end()));
  reset_cpus();
  cpu->reset(KV_RESET_KIND_HARD);
  constexpr u64 kPde = 0x2C000;
  kv_dbg_watch(1, kPde, 8);
  printed.clear();
  kv_dbg_links.log_text = [](const char* text) { printed += text; };
  kill_at_tick = 2000000;
  int host_stops = 0;
  bool guest_stop = false;
  while (!test_board::kill && !guest_stop) {
    cpu->execution_loop();
    if (cpu->dbg_stop_reason != KV_DBG_STOP_WRITE_WATCH) continue;
    if (cpu->in_vmx_guest)
      guest_stop = true;
    else if (++host_stops == 3)
      kv_dbg_trace_mem_command(true);  // from the host's last store of the entry on
  }
  kv_dbg_trace_mem_command(false);
  kv_dbg_install_links();
  ASSERT_TRUE(guest_stop) << "the guest's walk did not stop the CPU";
  // The two dwords of the zeroing REP STOSD and the store of the entry.
  EXPECT_EQ(host_stops, 3);
  EXPECT_EQ(kv_dbg_cpu_state[0].watch_addr, kPde);
  u64 pde;
  std::memcpy(&pde, ram + kPde, 8);
  EXPECT_EQ(pde & 0x100, 0x100u) << std::hex << pde;
  // The guest's first walk is that of its own page tables, which may set their accessed
  // and dirty flags: a write to EPT, which marks the EPT leaf dirty as well.
  for (const char* line : {"[CPU0 RD]: PHY 0x00000002a000 (len=8): 0x00000000 0x0002B007\t; EPT PML4E\n",
                           "[CPU0 RD]: PHY 0x00000002c000 (len=8): 0x00000000 0x000000B7\t; EPT PDE\n",
                           "[CPU0 WR]: PHY 0x00000002a000 (len=8): 0x00000000 0x0002B107\t; EPT PML4E\n",
                           "[CPU0 WR]: PHY 0x00000002b000 (len=8): 0x00000000 0x0002C107\t; EPT PDPTE\n",
                           "[CPU0 WR]: PHY 0x00000002c000 (len=8): 0x00000000 0x000003B7\t; EPT PDE\n"})
    EXPECT_NE(printed.find(line), std::string::npos) << line << "not in:\n" << printed.substr(0, 4000);
}

TEST_F(DebuggerGuard, InterruptRequestStopsAtTheNextInstruction) {
  EXPECT_FALSE(cpu->debugger_after_instruction());
  kv_dbg_request_stop();
  EXPECT_TRUE(cpu->debugger_after_instruction());
  kv_dbg_guard.interrupt_requested = 0;
}

}  // namespace
