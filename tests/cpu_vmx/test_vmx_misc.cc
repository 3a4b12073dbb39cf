// vmx_misc on the CPU tests' board, with a model that offers what no predefined model
// does: VMFUNC's EPTP switching, the #VE of EPT violations, INVPCID and SMX. The program
// then also runs the cases of those features (all but PAUSE-loop exiting, whose window
// needs the machine's clock).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cpu/cpuid_generic.h"
#include "cpu/vmx.h"
#include "framework/pc_system.h"
#include "tests/cpu/test_board.h"

namespace {

TEST(VmxMiscGuest, ExtendedModelRunsEveryCase) {
  using namespace test_board;
  const std::string rom = read_file(std::string(KV_VMX_DIR) + "/vmx_misc.bin");
  ASSERT_EQ(rom.size(), kRomSize);
  make_cpus(1, false, false);
  kv_processor_c* cpu = cpus[0];
  kv_generic_model_options_t options;
  options.vmx = 2;
  auto* model = new kv_generic_model_c(cpu, options);
  model->vmx_extensions_bitmask |= KV_VMX_EPTP_SWITCHING | KV_VMX_EPT_EXCEPTION;
  // The board's clock does not count for the PAUSE-loop test, which the whole machine runs.
  model->vmx_extensions_bitmask &= ~u32(KV_VMX_PAUSE_LOOP_EXITING);
  model->isa_extensions_bitmask |= u64(1) << KV_ISA_INVPCID | u64(1) << KV_ISA_SMX;
  kv_attach_cpu_model(cpu, model);
  load_rom(std::vector<u8>(rom.begin(), rom.end()));
  reset_cpus();
  cpu->reset(KV_RESET_KIND_HARD);
  kill_at_tick = 20000000;
  while (!test_board::kill) cpu->execution_loop();
  EXPECT_LT(ticks, kill_at_tick) << "the program never wrote the shutdown word";
  const std::string out = port_e9;
  destroy_cpus();
  EXPECT_EQ(out, read_file(std::string(KV_VMX_SRC) + "/vmx_misc_extended.expected"));
}

}  // namespace

namespace {

// A VMX abort with the reset on a triple fault off: the abort indicator is in the VMCS
// region and the CPU stays in the shutdown state (halted, interrupts off) instead of
// ending the run; the machine's run with the reset on is cpu_vmx_kelvodbg_vmx_abort.
TEST(VmxAbortGuest, ShutsTheCpuDownWithoutTheReset) {
  using namespace test_board;
  const std::string rom = read_file(std::string(KV_VMX_DIR) + "/vmx_abort.bin");
  ASSERT_EQ(rom.size(), kRomSize);
  make_cpus(1, false, false);
  kv_processor_c* cpu = cpus[0];
  kv_generic_model_options_t options;
  options.vmx = 2;
  kv_attach_cpu_model(cpu, new kv_generic_model_c(cpu, options));
  load_rom(std::vector<u8>(rom.begin(), rom.end()));
  reset_cpus();
  cpu->reset(KV_RESET_KIND_HARD);
  reset_on_triple_fault = false;
  kill_when_halted = true;
  kill_at_tick = 20000000;
  while (!test_board::kill) cpu->execution_loop();
  EXPECT_LT(ticks, kill_at_tick) << "the CPU never stopped";
  EXPECT_EQ(port_e9, "vmx abort\nentry to SMM refused\nlaunching\n");
  EXPECT_EQ(cpu->activity_state, u32(KV_ACT_HLT));
  EXPECT_EQ(cpu->EFLAGS & KV_EFLAGS_IF, 0u);
  u32 indicator;
  std::memcpy(&indicator, &ram[0x21004], 4);
  EXPECT_EQ(indicator, 1u);
  EXPECT_EQ(hard_resets, 0u);
  kill_when_halted = false;
  destroy_cpus();
}

}  // namespace
