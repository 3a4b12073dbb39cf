// The system-register guest programs on the CPU tests' small board, with the configurable
// CPU model at its defaults as the machine has it: every check is what the guest printed,
// against the program's .expected file (a _dbg or _rel one where the two programs
// differ), which the runs of kelvo and kelvodbg check too.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cpu/cpuid_generic.h"
#include "cpu/cpuid_model.h"
#include "framework/logio.h"
#include "framework/pc_system.h"
#include "tests/cpu/test_board.h"

namespace {

using test_board::read_file;

std::string expected(const std::string& name) {
  return read_file(std::string(KV_SYSREGS_SRC) + "/" + name + ".expected");
}

const char* const kBuild = kv_build::full ? "_dbg" : "_rel";

// Attaching a model fits the handler table to it for the rest of the process; every run
// starts again from the table as generated.
const std::vector<opcode_handler_entry_t> pristine_table(opcode_handler_table,
                                                         opcode_handler_table + KV_IA_COUNT);

const kv_generic_model_options_t kDefaults;

// Runs the ROM from the reset vector until it writes the shutdown word and answers what
// it printed; without a model (null options) the CPU has every instruction-set extension.
std::string run_rom(const std::string& name, const kv_generic_model_options_t* options = &kDefaults) {
  for (int level = 0; level < N_LOGLEV; level++) kv_log_sink()->set_action_for_all(level, ACT_IGNORE);
  kv_pc_services.numTimers = 1;
  kv_pc_services.start_pc_system(1000000);
  std::copy(pristine_table.begin(), pristine_table.end(), opcode_handler_table);
  test_board::guest_run_options_t run;
  run.model = options;
  run.hard_reset = true;
  return test_board::run_guest_rom(std::string(KV_SYSREGS_ROMS) + "/" + name + ".bin", run);
}

// Reset values, debug-register rules, CR0/CR4 checks, MSRs, SYSENTER/SYSEXIT between
// rings 0 and 3, RDTSC under TSD, UD2, RDPMC.
TEST(CpuSysregs, RegistersAndFastSystemCalls) { EXPECT_EQ(run_rom("sysregs"), expected("sysregs")); }

// Code and data breakpoints with their DR6 bits (kelvodbg); kelvo keeps the registers
// but never matches them.
TEST(CpuSysregs, HardwareBreakpoints) {
  EXPECT_EQ(run_rom("breakpoints"), expected(std::string("breakpoints") + kBuild));
}

// SYSCALL and SYSRET outside long mode (the default models leave them out).
TEST(CpuSysregs, LegacySyscallAndSysret) { EXPECT_EQ(run_rom("syscall", nullptr), expected("syscall")); }

// EFER.LME with CR0.PG activates long mode (EFER.LMA) in kelvodbg; kelvo refuses LME.
TEST(CpuSysregs, LongModeActivation) {
  EXPECT_EQ(run_rom("long_mode"), expected(std::string("long_mode") + kBuild));
}

#if KV_SUPPORT_X86_64
// FS/GS base instructions, SWAPGS, CR3 under PCIDs, SYSCALL/SYSRET in 64-bit mode, CR8.
TEST(CpuSysregs, LongModeSystemInstructions) {
  kv_generic_model_options_t options;
  options.fsgsbase = true;
  options.pcid = true;
  EXPECT_EQ(run_rom("long64", &options), expected("long64"));
}
#endif

}  // namespace
