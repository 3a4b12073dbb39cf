// The long-mode guest program on the test board: it enters 64-bit mode itself and prints
// what it saw; the same ROM runs in the built kelvodbg (and, refused, in kelvo).
#include <gtest/gtest.h>

#include <string>

#include "tests/cpu/test_board.h"

namespace {

using test_board::read_file;

TEST(LongModeGuest, EntersLongModeAndShowsIt) {
  // The configurable model at its defaults, as the machine has it: long mode, SYSCALL.
  const kv_generic_model_options_t defaults;
  test_board::guest_run_options_t options;
  options.model = &defaults;
  options.hard_reset = true;
  EXPECT_EQ(test_board::run_guest_rom(std::string(KV_LONG_TEST_DATA) + "/long.bin", options),
            read_file(std::string(KV_LONG_SRC) + "/long.expected"));
}

}  // namespace
