// The CPU under hostile code, on the CPU test board. One input is a mode, options,
// initial registers, an x87 control word, 32 bytes of garbage descriptors and the code
// bytes:
//   +0 mode (fuzz_rom.asm lists them), +1 options, +2 code address / 16 - 0x100,
//   +4 x87 control word, +6 flags, +8 EAX ECX EDX EBX (ESP) EBP ESI EDI,
//   +40 garbage (GDT slots 0x58-0x70; with the code it also fills the garbage TSS and
//   LDT at 0x3000), +72 code.
// The ROM prologue (fuzz_rom.asm) enters the mode and jumps to the code; every exception
// is logged and stepped over until the log is full, then the guest halts. A run ends at
// a halt or shutdown, at the shutdown word or after a bounded number of ticks.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "cpu/cpu.h"

namespace cpu_harness {

constexpr size_t kHeaderSize = 72;

// Runs one input on the board's one CPU (hard reset before each run) and answers the text
// of the first panic that a guest must not be able to cause, "" when there was none.
std::string run_input(const u8* data, size_t size);

// The state after the last run.
kv_processor_c* cpu();
unsigned mode();           // the mode that ran (long-mode inputs fall back in kelvo's build)
const char* end_reason();  // "halt", "shutdown", "stop" (shutdown word) or "budget"
struct logged_exception_t {
  u32 vector, error, at;
};
std::vector<logged_exception_t> exceptions();
// Registers, flags, segments, control registers, the x87 and SSE state, the exception log
// and a hash of guest memory, as text for comparing two builds.
void dump_state(FILE* out);

}  // namespace cpu_harness
