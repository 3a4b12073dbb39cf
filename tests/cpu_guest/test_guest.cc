// Guest programs run as the system ROM of a small board (RAM, the ROM, port 0xE9 for
// output, port 0xE8 to raise the interrupt line, the shutdown word on 0x8900): every
// check is what the guest itself saw and printed, against the program's .expected file,
// which the runs of the built programs check too.
#include <gtest/gtest.h>

#include <string>

#include "tests/cpu/test_board.h"

namespace {

using test_board::read_file;

std::string expected(const std::string& name) {
  return read_file(std::string(KV_GUEST_SRC) + "/" + name + ".expected");
}

// Runs the ROM and answers what it printed.
std::string run_rom(const std::string& name, bool reset_on_triple_fault = false) {
  test_board::guest_run_options_t options;
  options.reset_on_triple_fault = reset_on_triple_fault;
  return test_board::run_guest_rom(std::string(KV_GUEST_DIR) + "/" + name + ".bin", options);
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

// Memory operands in every form the decoder picks its own handlers for, and their faults.
TEST(CpuGuest, AddressForms) { EXPECT_EQ(run_rom("address_forms"), expected("address_forms")); }

}  // namespace
