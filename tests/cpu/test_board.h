// A small machine for the CPU tests: a RAM array as guest memory and a tick counter as
// the PC system's clock.
#pragma once

#include <vector>

#include "cpu/cpu.h"

namespace test_board {

constexpr u64 kRamSize = 4u << 20;
extern u8 ram[kRamSize];
extern u64 ticks;           // ticks advanced so far
extern u64 kill_at_tick;    // the clock sets the kill request once ticks reach it (0: never)
extern bool kill;
extern std::vector<kv_processor_c*> cpus;

// Creates `n` CPUs in kv_cpu_table with every extension, in real mode or in flat
// protected mode with 16- or 32-bit code (`code32`).
void make_cpus(unsigned n, bool protected_mode, bool code32);
void destroy_cpus();
// Puts the CPU's CS:EIP at `laddr` (flat segments).
void set_code(kv_processor_c* cpu, u32 laddr, bool code32);
// Writes guest bytes as the CPU's own stores would (invalidating decoded code).
void guest_write(u64 paddr, const void* data, unsigned len);

}  // namespace test_board
