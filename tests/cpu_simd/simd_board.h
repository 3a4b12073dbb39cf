// The test board's CPU in flat 32-bit protected mode, made ready for the SIMD state
// tests: the model's SIMD reset applied, code and data placed in RAM, one instruction
// run with the exception it raised reported.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cpu/cpu.h"
#include "tests/cpu/test_board.h"

namespace simd_board {

class Fixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override { test_board::destroy_cpus(); }

  // Puts the bytes and a HLT at `at`.
  static void place(u32 at, const std::vector<u8>& bytes);
  static void poke(u32 at, const void* data, unsigned len) { test_board::guest_write(at, data, len); }
  static void poke32(u32 at, u32 v) { poke(at, &v, 4); }
  static u32 peek32(u32 at) {
    u32 v;
    std::memcpy(&v, test_board::ram + at, 4);
    return v;
  }
  // Runs the code at `code` up to its HLT; answers the vector of the exception it raised,
  // or -1.
  int run_at(u32 code);
  // CR0 and CR4 as given, with the gates and the decoded code following them.
  void set_cr0_cr4(u32 cr0, u32 cr4);
  // The model's SSE2 and misaligned-SSE bits (the rest stays as the board has it).
  void set_model_bits(bool sse2, bool misaligned_sse);

  kv_processor_c* cpu = nullptr;
};

}  // namespace simd_board
