// Guest programs run as the system ROM of a small board (RAM, the ROM, port 0xE9 for
// output, port 0xE8 to raise the interrupt line, the shutdown word on 0x8900): every
// check is what the guest itself saw and printed, against the program's .expected file,
// which the runs of the built programs check too.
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

std::string expected(const std::string& name) { return read_file(std::string(KV_GUEST_SRC) + "/" + name + ".expected"); }

// Runs the ROM from the reset vector until it writes the shutdown word (or the tick limit
// passes) and answers what it printed.
std::string run_rom(const std::string& name, bool reset_on_triple_fault = false) {
  std::string bytes = read_file(std::string(KV_GUEST_DIR) + "/" + name + ".bin");
  EXPECT_EQ(bytes.size(), 0x10000u) << name;
  test_board::make_cpus(1, false, false);
  test_board::load_rom(std::vector<u8>(bytes.begin(), bytes.end()));
  test_board::reset_cpus();
  test_board::reset_on_triple_fault = reset_on_triple_fault;
  test_board::kill_at_tick = 20000000;
  kv_processor_c* cpu = test_board::cpus[0];
  while (!test_board::kill) cpu->execution_loop();
  EXPECT_LT(test_board::ticks, test_board::kill_at_tick) << name << " never wrote the shutdown word";
  std::string out = test_board::port_e9;
  test_board::destroy_cpus();
  test_board::reset_on_triple_fault = false;
  return out;
}

// ALU, INT n and IRET, INT3, #DE, #UD, far CALL/RET, PUSHA/POPA, ENTER/LEAVE, stack wrap.
TEST(CpuGuest, RealMode) { EXPECT_EQ(run_rom("real_mode"), expected("real_mode")); }

// #GP, #DF, page faults with their error codes and CR2, A/D bits, 4 MB pages, PAE with NX,
// ring 3 and back, and a triple fault that resets.
TEST(CpuGuest, ProtectedModeAndPaging) {
  EXPECT_EQ(run_rom("protected", true), expected("protected"));
  EXPECT_EQ(test_board::hard_resets, 1u);
}

// STI and MOV SS shadows, HLT woken by an interrupt, IF clear keeps it pending.
TEST(CpuGuest, InterruptShadowAndHalt) { EXPECT_EQ(run_rom("irq"), expected("irq")); }

}  // namespace
