// The string guest programs on the small test board: what each printed on port 0xE9
// against its .expected file, which the runs in kelvo and kelvodbg check too.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cpu/cpuid_generic.h"
#include "cpu/cpuid_model.h"
#include "framework/pc_system.h"
#include "tests/cpu/test_board.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string expected(const std::string& name) {
  return read_file(std::string(KV_STRING_SRC) + "/" + name + ".expected");
}

// Runs the ROM from the reset vector until it writes the shutdown word and answers what
// it printed. The CPU is the configurable model at its defaults, as in the machine.
std::string run_rom(const std::string& name) {
  std::string bytes = read_file(std::string(KV_STRING_ROM_DIR) + "/" + name + ".bin");
  EXPECT_EQ(bytes.size(), 0x10000u) << name;
  test_board::make_cpus(1, false, false);
  kv_processor_c* cpu = test_board::cpus[0];
  kv_attach_cpu_model(cpu, new kv_generic_model_c(cpu, kv_generic_model_options_t()));
  test_board::load_rom(std::vector<u8>(bytes.begin(), bytes.end()));
  test_board::reset_cpus();
  cpu->reset(KV_RESET_KIND_HARD);
  test_board::kill_at_tick = 20000000;
  while (!test_board::kill) cpu->execution_loop();
  EXPECT_LT(test_board::ticks, test_board::kill_at_tick) << name << " never wrote the shutdown word";
  std::string out = test_board::port_e9;
  test_board::destroy_cpus();
  return out;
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
