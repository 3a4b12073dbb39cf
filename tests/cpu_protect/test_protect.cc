// The protection guest programs on the CPU test board: what the guest printed on port
// 0xE9 must be its .expected file, the same file the whole-machine runs check.
#include <gtest/gtest.h>

#include <string>

#include "tests/cpu/test_board.h"

namespace {

using test_board::read_file;

// LAR, LSL, VERR and VERW over a descriptor table at CPL 0 and 3; LLDT, LTR, SLDT, STR
// with their faults; SGDT and SIDT at both operand sizes; ARPL; the #UD of real mode;
// CLI, STI and POPF at CPL 3 with IOPL 0.
TEST(CpuProtect, DescriptorTableAndProtectionInstructions) {
  EXPECT_EQ(test_board::run_guest_rom(std::string(KV_GUEST_DIR) + "/protect.bin"),
            read_file(std::string(KV_GUEST_SRC) + "/protect.expected"));
}

}  // namespace
