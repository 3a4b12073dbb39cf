// The string guest programs on the small test board: what each printed on port 0xE9
// against its .expected file, which the runs in kelvo and kelvodbg check too.
#include <gtest/gtest.h>

#include <string>

#include "tests/cpu/test_board.h"

namespace {

using test_board::read_file;

std::string expected(const std::string& name) {
  return read_file(std::string(KV_STRING_SRC) + "/" + name + ".expected");
}

// Runs the ROM and answers what it printed. The CPU is the configurable model at its
// defaults, as in the machine.
std::string run_rom(const std::string& name) {
  const kv_generic_model_options_t defaults;
  test_board::guest_run_options_t options;
  options.model = &defaults;
  options.hard_reset = true;
  return test_board::run_guest_rom(std::string(KV_STRING_ROM_DIR) + "/" + name + ".bin", options);
}

// MOVS/CMPS/SCAS/LODS/STOS/INS/OUTS with REP, REPE and REPNE, both directions, 16- and
// 32-bit address sizes, a source-segment override, counts of 0 and no prefix.
TEST(CpuString, RealMode) { EXPECT_EQ(run_rom("string_real"), expected("string_real")); }

// Long runs across pages, faults in the middle of a REP at a segment limit, below offset
// 0 and on a missing page (the registers at the fault and the resumed copy), and the I/O
// permission bitmap at CPL 3.
TEST(CpuString, ProtectedMode) { EXPECT_EQ(run_rom("string_pm"), expected("string_pm")); }

#if KV_SUPPORT_X86_64
// The qword forms and the 32-bit address size in 64-bit mode.
TEST(CpuString, LongMode) { EXPECT_EQ(run_rom("string_long"), expected("string_long")); }
#endif

}  // namespace
