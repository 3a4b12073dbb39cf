// Far transfers, task switches and virtual-8086 mode, as guest programs on the small
// test board: each prints what it saw on port 0xE9, checked against its .expected file
// (which the runs in kelvo and kelvodbg check too).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cpu/cpuid_model.h"
#include "tests/cpu/test_board.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Runs the ROM from the reset vector until it writes the shutdown word (or the tick limit
// passes) and answers what it printed; long_mode gives the CPU the long-mode feature.
std::string run_rom(const std::string& name, bool long_mode = false) {
  std::string bytes = read_file(std::string(KV_FAR_DIR) + "/" + name + ".bin");
  EXPECT_EQ(bytes.size(), 0x10000u) << name;
  test_board::make_cpus(1, false, false);
  if (long_mode) {
    test_board::cpus[0]->cpu_extension_mask |= 1u << KV_FEAT_LONG_MODE;
    test_board::cpus[0]->efer_allow_mask = test_board::cpus[0]->compute_efer_allow_mask();
  }
  test_board::load_rom(std::vector<u8>(bytes.begin(), bytes.end()));
  test_board::reset_cpus();
  test_board::kill_at_tick = 20000000;
  kv_processor_c* cpu = test_board::cpus[0];
  while (!test_board::kill) cpu->execution_loop();
  EXPECT_LT(test_board::ticks, test_board::kill_at_tick) << name << " never wrote the shutdown word";
  std::string out = test_board::port_e9;
  test_board::destroy_cpus();
  return out;
}

class CpuFar : public ::testing::TestWithParam<const char*> {};

// gates: call gate from ring 3 with two parameters and back, INT from ring 3 onto the TSS
// stack, outer data segments nulled, #GP for a far JMP inwards and a far RET with a bad
// SS, LDS/LFS/LSS with good, bad and null selectors.
// tasks: JMP to a TSS, CALL through a task gate into a 16-bit TSS and the IRET back
// (busy bits, back link, NT), an interrupt through a task gate, #TS for a bad back link.
// v86: entry by IRET, INT through the IDT and back, IOPL-sensitive #GP, VME redirection.
TEST_P(CpuFar, GuestProgram) {
  const std::string name = GetParam();
  EXPECT_EQ(run_rom(name), read_file(std::string(KV_FAR_SRC) + "/" + name + ".expected"));
}

INSTANTIATE_TEST_SUITE_P(Programs, CpuFar, ::testing::Values("gates", "tasks", "v86"));

// Long mode (the full build): the far JMP into 64-bit code, RETFQ, IRETQ, JMP and CALL
// m16:64, and a 64-bit call gate from ring 0 and from ring 3 with the RETFQ back.
TEST(CpuFarLong, GuestProgram) {
  if (!kv_build::x86_64) GTEST_SKIP() << "no long mode in this build";
  EXPECT_EQ(run_rom("long", true), read_file(std::string(KV_FAR_SRC) + "/long.expected"));
}

}  // namespace

namespace {

// A task return (IRET with NT set) reads its link from the current TSS; with no usable
// task register (a restored image may leave it so) the TSS is at fault: #TS, not a stop.
TEST(CpuFarHostile, TaskReturnWithoutATaskRegisterRaisesTs) {
  test_board::make_cpus(1, true, true);
  kv_processor_c* cpu = test_board::cpus[0];
  const u8 iret[] = {0xCF};
  test_board::guest_write(0x1000, iret, sizeof iret);
  test_board::set_code(cpu, 0x1000, true);
  cpu->EFLAGS |= KV_EFLAGS_NT;
  cpu->TR.cache.valid = 0;
  cpu->TR.selector.value = 0x28;
  test_board::kill_when_halted = true;
  test_board::kill_at_tick = 1000;
  cpu->execution_loop();
  EXPECT_EQ(cpu->last_exception_vector, 10u);
  EXPECT_EQ(cpu->last_exception_error, 0x28u);
  test_board::kill_when_halted = false;
  test_board::destroy_cpus();
}

}  // namespace
