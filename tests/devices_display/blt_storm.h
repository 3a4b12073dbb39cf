// One BLT register program from raw bytes, run on a small video memory that sits between
// two guard areas: the fuzzer target and the GoogleTest storm share it. The program
// writes the engine's registers, starts it, feeds it CPU source bytes while it asks for
// them, and answers false when any byte outside video memory changed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv_test {

bool run_blt_program(const uint8_t* data, size_t size);

}  // namespace kv_test
