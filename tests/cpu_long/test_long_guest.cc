// The long-mode guest program on the test board: it enters 64-bit mode itself and prints
// what it saw; the same ROM runs in the built kelvodbg (and, refused, in kelvo).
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

TEST(LongModeGuest, EntersLongModeAndShowsIt) {
  const std::string rom = read_file(std::string(KV_LONG_TEST_DATA) + "/long.bin");
  ASSERT_EQ(rom.size(), 0x10000u);
  test_board::make_cpus(1, false, false);
  kv_processor_c* cpu = test_board::cpus[0];
  // The configurable model at its defaults, as the machine has it: long mode, SYSCALL.
  kv_attach_cpu_model(cpu, new kv_generic_model_c(cpu, kv_generic_model_options_t()));
  test_board::load_rom(std::vector<u8>(rom.begin(), rom.end()));
  test_board::reset_cpus();
  cpu->reset(KV_RESET_KIND_HARD);
  test_board::kill_at_tick = 20000000;
  while (!test_board::kill) cpu->execution_loop();
  EXPECT_LT(test_board::ticks, test_board::kill_at_tick) << "the guest never wrote the shutdown word";
  EXPECT_EQ(test_board::port_e9, read_file(std::string(KV_LONG_SRC) + "/long.expected"));
  test_board::destroy_cpus();
}

}  // namespace
