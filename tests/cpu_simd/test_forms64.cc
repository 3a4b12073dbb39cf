// kelvodbg's 64-bit mode: XMM8-15 through REX.R and REX.B, and the qword forms that REX.W
// selects (MOVQ with a 64-bit register, PEXTRQ, PINSRQ), against the host; general
// registers are compared in full.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/cpu_simd/simd_fixture.h"

namespace {

using namespace simd_diff;

// Drives one table of encodings through the fixture's comparison: each row is run many times on
// fresh random state, and a difference between emulator and host comes back as text, which fails
// the test while the loop goes on to the next state.
class Simd64Diff : public HostDiff {};

TEST_F(Simd64Diff, RexFormsAgreeWithTheHost) {
  struct row_t {
    const char* name;
    // Everything up to and including ModRM; an imm8, where the form has one, is not stored here.
    std::vector<u8> insn;
    // True for forms that end in an imm8: the loop then appends each value from 0 to 255.
    bool imm_sweep;
  };
  // REX stands directly before 0F, after any 66 or F3, or the processor ignores it. ModRM carries
  // the low three bits of a register number and REX the fourth: in the first row 4C is W and R, so
  // reg 1 means xmm9; 49 in the third is W and B, so rm 2 means r10.
  const row_t rows[] = {
      {"movq xmm9, rcx", {0x66, 0x4C, 0x0F, 0x6E, modrm_reg(1, ECX)}, false},
      {"movq xmm1, [rbx]", {0x66, 0x48, 0x0F, 0x6E, modrm_mem(1)}, false},
      {"movq r10, xmm1", {0x66, 0x49, 0x0F, 0x7E, modrm_reg(1, 2)}, false},
      {"movq [rbx], xmm12", {0x66, 0x4C, 0x0F, 0x7E, modrm_mem(4)}, false},
      {"movd r10d, xmm1", {0x66, 0x41, 0x0F, 0x7E, modrm_reg(1, 2)}, false},
      {"movmskps r9, xmm10", {0x45, 0x0F, 0x50, modrm_reg(1, 2)}, false},
      {"pmovmskb rdx, xmm15", {0x66, 0x41, 0x0F, 0xD7, modrm_reg(EDX, 7)}, false},
      {"paddb xmm8, xmm15", {0x66, 0x45, 0x0F, 0xFC, modrm_reg(0, 7)}, false},
      {"pshufb xmm11, xmm3", {0x66, 0x44, 0x0F, 0x38, 0x00, modrm_reg(3, 3)}, false},
      {"movdqa xmm13, xmm2", {0x66, 0x44, 0x0F, 0x6F, modrm_reg(5, 2)}, false},
      {"movdqu [rbx], xmm14", {0xF3, 0x44, 0x0F, 0x7F, modrm_mem(6)}, false},
      {"pextrq rdx, xmm1", {0x66, 0x48, 0x0F, 0x3A, 0x16, modrm_reg(1, EDX)}, true},
      {"pextrq [rbx], xmm9", {0x66, 0x4C, 0x0F, 0x3A, 0x16, modrm_mem(1)}, true},
      {"pextrd r11d, xmm9", {0x66, 0x45, 0x0F, 0x3A, 0x16, modrm_reg(1, 3)}, true},
      {"pextrb r12, xmm2", {0x66, 0x41, 0x0F, 0x3A, 0x14, modrm_reg(2, 4)}, true},
      {"extractps rax, xmm3 (REX.W)", {0x66, 0x48, 0x0F, 0x3A, 0x17, modrm_reg(3, EAX)}, true},
      {"pinsrq xmm1, rcx", {0x66, 0x48, 0x0F, 0x3A, 0x22, modrm_reg(1, ECX)}, true},
      {"pinsrq xmm10, [rbx]", {0x66, 0x4C, 0x0F, 0x3A, 0x22, modrm_mem(2)}, true},
      {"pinsrb xmm1, r12d", {0x66, 0x41, 0x0F, 0x3A, 0x20, modrm_reg(1, 4)}, true},
      {"pinsrw xmm15, r8w", {0x66, 0x45, 0x0F, 0xC4, modrm_reg(7, 0)}, true},
      {"palignr xmm8, xmm9", {0x66, 0x45, 0x0F, 0x3A, 0x0F, modrm_reg(0, 1)}, true},
      {"aesenc xmm12, xmm13", {0x66, 0x45, 0x0F, 0x38, 0xDC, modrm_reg(4, 5)}, false},
      {"pclmulqdq xmm14, xmm2", {0x66, 0x44, 0x0F, 0x3A, 0x44, modrm_reg(6, 2)}, true},
  };
  operands gen(6401);
  // Outside 64-bit mode the bytes 40-4F are INC and DEC, not REX.
  options_t opt;
  opt.long_mode = true;
  for (const row_t& r : rows) {
    unsigned failures = 0;
    for (unsigned n = 0; n < (r.imm_sweep ? 256u : 60u); n++) {
      // A fresh copy each time, so that immediates do not pile up on the row's bytes.
      std::vector<u8> insn = r.insn;
      if (r.imm_sweep) insn.push_back(u8(n));
      const std::string d = diff_once(r.name, insn, gen.random_state(true), 16, true, 0x8D5, opt);
      // Counts per row: the first three differences are printed, later ones are dropped, but the
      // test has failed by then.
      if (!d.empty() && failures++ < 3) ADD_FAILURE() << d;
    }
  }
}

}  // namespace
