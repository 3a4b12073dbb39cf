// Runs the cases of a case file (forms.asm, transcendental.asm) natively on the host and
// in the emulator.
#pragma once

#include <string>
#include <vector>

#include "fpu/softfloat.h"
#include "framework/types.h"

namespace x87_test {

// The guest data area: operands at 0x100, the saved state at 0x200, the state to
// restore at 0x300.
constexpr unsigned kDataSize = 0x400;
constexpr unsigned kOutImage = 0x200, kInImage = 0x300, kMem = 0x100;

struct outcome {
  u8 data[kDataSize];
  u32 eflags;     // CF, PF and ZF only
  int exception;  // -1: none (emulator only)
};

struct forms {
  std::vector<u8> code;
  std::vector<std::string> names;
  std::vector<u32> offsets;
  bool load(const char* path);
};

// The state image FRSTOR loads into data: control word cw, TOP 5, the eight registers
// ST(0) to ST(7) from regs, the first `live` of them valid and the rest empty.
void build_image(u8* data, u16 cw, unsigned live, const extended80_t (&regs)[8]);
// ST(k) of the image FNSAVE wrote.
extended80_t saved_register(const u8* data, unsigned k);

void run_native(const forms& f, unsigned index, const u8* data, outcome& out);
void run_emulated(const forms& f, unsigned index, const u8* data, outcome& out);

}  // namespace x87_test
