// A small machine for the CPU tests: a RAM array as guest memory and a tick counter as
// the PC system's clock.
#pragma once

#include <string>
#include <vector>

#include "cpu/cpu.h"
#include "cpu/cpuid_generic.h"

namespace test_board {

constexpr u64 kRamSize = 4u << 20;
extern u8 ram[kRamSize];
// Protected-mode CPUs get a GDT (flat code 0x08, flat data 0x10), an IDT whose 32 gates
// all lead to a "hlt; jmp $-1" stub, and a stack below kStackTop.
constexpr u32 kGdt = 0x80000, kIdt = 0x81000, kFaultStub = 0x90000, kStackTop = 0x70000;
// A 64 KB system ROM at 0xF0000 and below 4 GB, loaded with load_rom.
constexpr u64 kRomSize = 0x10000;
extern u8 rom[kRomSize];
extern bool rom_loaded;
extern u64 ticks;         // ticks advanced so far
extern u64 kill_at_tick;  // the clock sets the kill request once ticks reach it (0: never)
extern bool kill;
// A lone CPU that halts or shuts down sets the kill request at the next tick.
extern bool kill_when_halted;
extern std::vector<kv_processor_c*> cpus;

// What the guest wrote to port 0xE9, the vector the interrupt controller answers, the
// triple-fault choice and the number of hardware resets it caused.
extern std::string port_e9;
extern u8 next_vector;
extern bool reset_on_triple_fault;
extern unsigned hard_resets;

// Creates `n` CPUs in kv_cpu_table with every extension, in real mode or in flat
// protected mode with 16- or 32-bit code (`code32`).
void make_cpus(unsigned n, bool protected_mode, bool code32);
void destroy_cpus();
// Loads the last 64 KB of an image as the ROM (the reset vector at its end).
void load_rom(const std::vector<u8>& image);
// Resets every CPU to its power-on state and forgets the guest's output.
void reset_cpus();
// Puts the CPU's CS:EIP at `laddr` (flat segments).
void set_code(kv_processor_c* cpu, u32 laddr, bool code32);
// Writes guest bytes as the CPU's own stores would (invalidating decoded code).
void guest_write(u64 paddr, const void* data, unsigned len);

// The whole content of a file ("" when it cannot be read).
std::string read_file(const std::string& path);

// How run_guest_rom sets up its one CPU.
struct guest_run_options_t {
  // The configurable CPU model with these options, attached before the power-on reset;
  // null leaves the board's CPU with every extension.
  const kv_generic_model_options_t* model = nullptr;
  // Or a model of the test's own making (a feature no configuration offers).
  kv_cpuid_model_c* (*make_model)(kv_processor_c* cpu) = nullptr;
  // The CPU's own hard reset after the board's register reset, as the machine's power-on
  // does (a model's reset values come from it).
  bool hard_reset = false;
  bool reset_on_triple_fault = false;
};
// Runs a 64 KB guest ROM file on one CPU from the reset vector until the guest writes the
// shutdown word (20,000,000 ticks at most, a test failure when they pass) and answers
// what it printed on port 0xE9. The CPUs are gone afterwards; hard_resets stays.
std::string run_guest_rom(const std::string& path, const guest_run_options_t& options = {});

}  // namespace test_board
