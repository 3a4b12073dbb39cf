// Hostile guest code that once broke the CPU, run through the fuzz harness
// (cpu_harness.h) in both builds: each case is what the guest sees afterwards.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "tests/cpu/test_board.h"
#include "tests/fuzz_cpu/cpu_harness.h"

namespace {

// Modes of the fuzz ROM.
enum : u8 { kReal = 0, kRing0 = 1, kRing0Code16 = 2, kRing3 = 3, kV86 = 4, kLong64 = 5 };

// An input: the mode and options, the registers EAX..EDI, and the code at 0x1000.
std::vector<u8> input(u8 mode, std::initializer_list<u8> code, u8 options = 0,
                      std::initializer_list<u32> regs = {}) {
  std::vector<u8> in(cpu_harness::kHeaderSize, 0);
  in[0] = mode;
  in[1] = options;
  in[4] = 0x7F;  // the x87 control word after FNINIT
  in[5] = 0x03;
  in[6] = 0x02;
  unsigned k = 0;
  for (u32 r : regs) {
    for (unsigned b = 0; b < 4; b++) in[8 + 4 * k + b] = u8(r >> (8 * b));
    k++;
  }
  in.insert(in.end(), code.begin(), code.end());
  return in;
}

// Runs the input; the run must end at a halt without a panic.
void run(const std::vector<u8>& in) {
  ASSERT_EQ(cpu_harness::run_input(in.data(), in.size()), "");
  ASSERT_STREQ(cpu_harness::end_reason(), "halt");
}

u32 reg(unsigned r) { return u32(cpu_harness::cpu()->gen_reg[r]); }

TEST(CpuRobust, ResetForgetsTheLoadedLdt) {
  // mov ax, 0x88; lldt ax; hlt -- then, after the reset of the next run: sldt ax; hlt
  run(input(kRing0, {0x66, 0xB8, 0x88, 0x00, 0x0F, 0x00, 0xD0, 0xF4}));
  run(input(kRing0, {0x0F, 0x00, 0xC0, 0xF4}, 0, {0xFFFFFFFF}));
  EXPECT_EQ(reg(0) & 0xFFFF, 0u);
}

// A REP string instruction that overwrites its own bytes stops at the element that did
// it: the next element decodes what is there now (HLT). kelvo's fast steps once moved the
// whole count first.
TEST(CpuRobust, RepStringOverItsOwnCodeStopsWhereItOverwroteItself) {
  struct {
    const char* what;
    std::initializer_list<u8> code;
    u32 ecx, edi, rip;
  } cases[] = {
      // mov esi, 0x2800 (HLT bytes); mov edi, 0x1000; mov ecx, 0x100; cld; rep movsd (at 0x1010)
      {"rep movsd",
       {0xBE, 0x00, 0x28, 0x00, 0x00, 0xBF, 0x00, 0x10, 0x00, 0x00, 0xB9, 0x00, 0x01, 0x00, 0x00, 0xFC, 0xF3,
        0xA5},
       0x100 - 5,
       0x1014,
       0x1011},
      // mov edi, 0x1000; mov ecx, 0x100; mov al, 0xF4; cld; rep stosb (at 0x100D)
      {"rep stosb",
       {0xBF, 0x00, 0x10, 0x00, 0x00, 0xB9, 0x00, 0x01, 0x00, 0x00, 0xB0, 0xF4, 0xFC, 0xF3, 0xAA},
       0x100 - 14,
       0x100E,
       0x100E},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run(input(kRing0, c.code));
    EXPECT_EQ(reg(1), c.ecx);
    EXPECT_EQ(reg(7), c.edi);
    EXPECT_EQ(u32(cpu_harness::cpu()->RIP()), c.rip);
  }
}

// Without paging, a virtual-8086 read of the ROM once left its read-only host pointer
// open to user writes: the guest then wrote into the ROM image.
TEST(CpuRobust, UserWritesWithoutPagingLeaveTheRomAlone) {
  // mov ax, 0xF000; mov es, ax; mov al, [es:0]; mov byte [es:0], 0x33; mov bl, [es:0];
  // mov [0x500], al; mov [0x501], bl (then HLT faults until the log is full)
  run(input(kV86, {0xB8, 0x00, 0xF0, 0x8E, 0xC0, 0x26, 0xA0, 0x00, 0x00, 0x26, 0xC6, 0x06, 0x00, 0x00,
                   0x33, 0x26, 0x8A, 0x1E, 0x00, 0x00, 0xA2, 0x00, 0x05, 0x88, 0x1E, 0x01, 0x05}));
  EXPECT_EQ(test_board::ram[0x500], 0xFA);  // the ROM's first byte, CLI, before the write
  EXPECT_EQ(test_board::ram[0x501], 0xFA);  // and after it
}

// A local APIC read that crosses a dword is refused; the guest once got whatever the host
// stack held instead of zeros.
TEST(CpuRobust, RefusedApicReadAnswersZeros) {
  // mov eax, 0x12345678; mov eax, [0xFEE00FFA]; hlt
  run(input(kRing0, {0xB8, 0x78, 0x56, 0x34, 0x12, 0xA1, 0xFA, 0x0F, 0xE0, 0xFE, 0xF4}));
  EXPECT_EQ(reg(0), 0u);
}

}  // namespace
