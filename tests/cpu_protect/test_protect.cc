// The protection guest programs on the CPU test board: what the guest printed on port
// 0xE9 must be its .expected file, the same file the whole-machine runs check.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/cpu/test_board.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Runs the ROM from the reset vector until the shutdown word (or the tick limit).
std::string guest_output(const std::string& name) {
  const std::string bytes = read_file(std::string(KV_GUEST_DIR) + "/" + name + ".bin");
  EXPECT_EQ(bytes.size(), 0x10000u) << name;
  test_board::make_cpus(1, false, false);
  test_board::load_rom(std::vector<u8>(bytes.begin(), bytes.end()));
  test_board::reset_cpus();
  test_board::kill_at_tick = 20000000;
  while (!test_board::kill) test_board::cpus[0]->execution_loop();
  EXPECT_LT(test_board::ticks, test_board::kill_at_tick) << name << " never wrote the shutdown word";
  const std::string out = test_board::port_e9;
  test_board::destroy_cpus();
  return out;
}

// LAR, LSL, VERR and VERW over a descriptor table at CPL 0 and 3; LLDT, LTR, SLDT, STR
// with their faults; SGDT and SIDT at both operand sizes; ARPL; the #UD of real mode;
// CLI, STI and POPF at CPL 3 with IOPL 0.
TEST(CpuProtect, DescriptorTableAndProtectionInstructions) {
  EXPECT_EQ(guest_output("protect"), read_file(std::string(KV_GUEST_SRC) + "/protect.expected"));
}

}  // namespace
