// SSE data movement against the host: loads, stores and register moves of every width,
// MOVD/MOVQ with the general registers, the sign masks, MASKMOVDQU and the sign and zero
// extensions; then the alignment rules and the forms the instructions lack, which the
// host cannot show without faulting.
#include <gtest/gtest.h>

#include <cstring>

#include "cpu/cpu.h"
#include "tests/cpu/test_board.h"
#include "tests/cpu_simd/simd_fixture.h"

namespace {

using namespace simd_diff;

struct move_t {
  const char* name;
  std::vector<u8> bytes;  // the whole instruction
};

std::vector<u8> op(std::vector<u8> b, u8 modrm) {
  b.push_back(modrm);
  return b;
}

std::vector<move_t> move_rows() {
  std::vector<move_t> rows;
  // Every full-width and half-width form in both directions: register and [EBX].
  const struct {
    const char* name;
    std::vector<u8> op;
    bool reg, mem;
  } forms[] = {
      {"movups load", {0x0F, 0x10}, true, true},
      {"movups store", {0x0F, 0x11}, true, true},
      {"movupd load", {0x66, 0x0F, 0x10}, true, true},
      {"movupd store", {0x66, 0x0F, 0x11}, true, true},
      {"movdqu load", {0xF3, 0x0F, 0x6F}, true, true},
      {"movdqu store", {0xF3, 0x0F, 0x7F}, true, true},
      {"movaps load", {0x0F, 0x28}, true, true},
      {"movaps store", {0x0F, 0x29}, true, true},
      {"movapd load", {0x66, 0x0F, 0x28}, true, true},
      {"movapd store", {0x66, 0x0F, 0x29}, true, true},
      {"movdqa load", {0x66, 0x0F, 0x6F}, true, true},
      {"movdqa store", {0x66, 0x0F, 0x7F}, true, true},
      {"lddqu", {0xF2, 0x0F, 0xF0}, false, true},
      {"movntdqa", {0x66, 0x0F, 0x38, 0x2A}, false, true},
      {"movntps", {0x0F, 0x2B}, false, true},
      {"movntpd", {0x66, 0x0F, 0x2B}, false, true},
      {"movntdq", {0x66, 0x0F, 0xE7}, false, true},
      {"movss load", {0xF3, 0x0F, 0x10}, true, true},
      {"movss store", {0xF3, 0x0F, 0x11}, true, true},
      {"movsd load", {0xF2, 0x0F, 0x10}, true, true},
      {"movsd store", {0xF2, 0x0F, 0x11}, true, true},
      {"movlps load/movhlps", {0x0F, 0x12}, true, true},
      {"movlps store", {0x0F, 0x13}, false, true},
      {"movhps load/movlhps", {0x0F, 0x16}, true, true},
      {"movhps store", {0x0F, 0x17}, false, true},
      {"movlpd load", {0x66, 0x0F, 0x12}, false, true},
      {"movlpd store", {0x66, 0x0F, 0x13}, false, true},
      {"movhpd load", {0x66, 0x0F, 0x16}, false, true},
      {"movhpd store", {0x66, 0x0F, 0x17}, false, true},
      {"movq load", {0xF3, 0x0F, 0x7E}, true, true},
      {"movq store", {0x66, 0x0F, 0xD6}, true, true},
      {"movddup", {0xF2, 0x0F, 0x12}, true, true},
      {"movsldup", {0xF3, 0x0F, 0x12}, true, true},
      {"movshdup", {0xF3, 0x0F, 0x16}, true, true},
      {"pmovsxbw", {0x66, 0x0F, 0x38, 0x20}, true, true},
      {"pmovsxbd", {0x66, 0x0F, 0x38, 0x21}, true, true},
      {"pmovsxbq", {0x66, 0x0F, 0x38, 0x22}, true, true},
      {"pmovsxwd", {0x66, 0x0F, 0x38, 0x23}, true, true},
      {"pmovsxwq", {0x66, 0x0F, 0x38, 0x24}, true, true},
      {"pmovsxdq", {0x66, 0x0F, 0x38, 0x25}, true, true},
      {"pmovzxbw", {0x66, 0x0F, 0x38, 0x30}, true, true},
      {"pmovzxbd", {0x66, 0x0F, 0x38, 0x31}, true, true},
      {"pmovzxbq", {0x66, 0x0F, 0x38, 0x32}, true, true},
      {"pmovzxwd", {0x66, 0x0F, 0x38, 0x33}, true, true},
      {"pmovzxwq", {0x66, 0x0F, 0x38, 0x34}, true, true},
      {"pmovzxdq", {0x66, 0x0F, 0x38, 0x35}, true, true},
  };
  for (const auto& f : forms) {
    if (f.reg) {
      rows.push_back({f.name, op(f.op, modrm_reg(1, 2))});
      rows.push_back({f.name, op(f.op, modrm_reg(3, 3))});
    }
    if (f.mem) rows.push_back({f.name, op(f.op, modrm_mem(1))});
  }
  // With the general registers.
  rows.push_back({"movd xmm1, ecx", {0x66, 0x0F, 0x6E, modrm_reg(1, ECX)}});
  rows.push_back({"movd xmm1, [ebx]", {0x66, 0x0F, 0x6E, modrm_mem(1)}});
  rows.push_back({"movd edx, xmm1", {0x66, 0x0F, 0x7E, modrm_reg(1, EDX)}});
  rows.push_back({"movd [ebx], xmm1", {0x66, 0x0F, 0x7E, modrm_mem(1)}});
  rows.push_back({"movmskps", {0x0F, 0x50, modrm_reg(EDX, 1)}});
  rows.push_back({"movmskpd", {0x66, 0x0F, 0x50, modrm_reg(EDX, 1)}});
  rows.push_back({"pmovmskb", {0x66, 0x0F, 0xD7, modrm_reg(EDX, 1)}});
  return rows;
}

class SseMoveDiff : public HostDiff {};

TEST_F(SseMoveDiff, MovesAgreeWithTheHost) {
  operands gen(2051);
  for (const move_t& r : move_rows()) {
    unsigned failures = 0;
    for (unsigned n = 0; n < 40 && failures < 3; n++) {
      const std::string d = diff_once(r.name, r.bytes, gen.random_state(false));
      if (!d.empty()) {
        ADD_FAILURE() << d;
        failures++;
      }
    }
  }
}

// The SSE4a scalar non-temporal stores.
TEST_F(SseMoveDiff, NonTemporalScalarStoresAgreeWithTheHost) {
  if (!host_has_sse4a()) GTEST_SKIP() << "this host lacks SSE4a";
  operands gen(2052);
  for (unsigned n = 0; n < 20; n++) {
    const state_t s = gen.random_state(false);
    EXPECT_EQ(diff_once("movntss", {0xF3, 0x0F, 0x2B, modrm_mem(1)}, s), "");
    EXPECT_EQ(diff_once("movntsd", {0xF2, 0x0F, 0x2B, modrm_mem(1)}, s), "");
  }
}

// MASKMOVDQU stores the selected bytes at DS:EDI, which points into the block on both
// sides; masks of every kind, including all zeros and bits outside bit 7.
TEST_F(SseMoveDiff, MaskedStoreAgreesWithTheHost) {
  operands gen(2053);
  unsigned failures = 0;
  for (unsigned n = 0; n < 300; n++) {
    state_t s = gen.random_state(false);
    options_t opt;
    opt.edi_offset = int(gen.next() % (kMemSize - 15));
    const std::string d =
        diff_once("maskmovdqu", {0x66, 0x0F, 0xF7, modrm_reg(1, 2)}, s, 8, false, 0x8D5, opt);
    if (!d.empty() && failures++ < 3) ADD_FAILURE() << d << " (at +" << opt.edi_offset << ")";
  }
}

// What the host would fault on, in the emulator alone: the alignment rules, the forms an
// instruction lacks, and MASKMOVDQU's 16-bit address wrap.
class SseMoveEdges : public EmulatorOnly {
 protected:
  // The vector of the instruction's exception, or -1.
  static int vector_of(const std::vector<u8>& insn, u32 mxcsr, const state_t& s) {
    outcome_t out;
    options_t opt;
    opt.mxcsr = mxcsr;
    run_emulated(insn, s, &out, opt);
    return out.vector;
  }
};

TEST_F(SseMoveEdges, AlignmentRulesAndMissingFormsRaiseTheirFaults) {
  constexpr u32 kMM = 0x1F80 | (1u << 17);
  state_t s;
  std::memset(&s, 0, sizeof s);
  // [EBX + 8]: 8 modulo 16.
  auto at8 = [](std::vector<u8> b) {
    b.back() = u8((b.back() & 0x38) | 0x43);
    b.push_back(8);
    return b;
  };
  const struct {
    const char* name;
    std::vector<u8> insn;
    u32 mxcsr;
    int vector;
  } cases[] = {
      {"movaps misaligned", at8({0x0F, 0x28, modrm_mem(1)}), 0x1F80, 13},
      {"movaps misaligned, MM set", at8({0x0F, 0x28, modrm_mem(1)}), kMM, 13},
      {"movdqa store misaligned", at8({0x66, 0x0F, 0x7F, modrm_mem(1)}), kMM, 13},
      {"movntdq misaligned", at8({0x66, 0x0F, 0xE7, modrm_mem(1)}), 0x1F80, 13},
      {"paddb misaligned", at8({0x66, 0x0F, 0xFC, modrm_mem(1)}), 0x1F80, 13},
      {"paddb misaligned, MM set", at8({0x66, 0x0F, 0xFC, modrm_mem(1)}), kMM, -1},
      {"movups misaligned", at8({0x0F, 0x10, modrm_mem(1)}), 0x1F80, -1},
      {"lddqu misaligned", at8({0xF2, 0x0F, 0xF0, modrm_mem(1)}), 0x1F80, -1},
      {"pcmpistri misaligned", {0x66, 0x0F, 0x3A, 0x63, 0x4B, 0x08, 0x0C}, 0x1F80, -1},
      {"movlpd from a register", {0x66, 0x0F, 0x12, modrm_reg(1, 2)}, 0x1F80, 6},
      {"movntps to a register", {0x0F, 0x2B, modrm_reg(1, 2)}, 0x1F80, 6},
      {"pmovmskb from memory", {0x66, 0x0F, 0xD7, modrm_mem(EDX)}, 0x1F80, 6},
      {"lddqu from a register", {0xF2, 0x0F, 0xF0, modrm_reg(1, 2)}, 0x1F80, 6},
      {"psrlw by imm in memory", {0x66, 0x0F, 0x71, 0x13, 0x01}, 0x1F80, 6},
  };
  for (const auto& c : cases) EXPECT_EQ(vector_of(c.insn, c.mxcsr, s), c.vector) << c.name;
}

// With 16-bit addressing and DI = 0xFFF8 the low qword goes to offset 0xFFF8 and the high
// qword wraps to offset 0; only the selected bytes change.
TEST_F(SseMoveEdges, MaskedStoreWrapsWithSixteenBitAddresses) {
  using test_board::ram;
  state_t s;
  std::memset(&s, 0, sizeof s);
  for (unsigned k = 0; k < 16; k++) {
    s.xmm[1][k] = u8(0xB0 + k);
    s.xmm[2][k] = (k % 3 == 0) ? 0x80 : 0x7F;  // every third byte selected
  }
  s.gpr[EDI] = 0x1234FFF8;  // only DI counts
  outcome_t out;
  run_emulated({0x67, 0x66, 0x0F, 0xF7, modrm_reg(1, 2)}, s, &out);
  ASSERT_EQ(out.vector, -1);
  for (unsigned k = 0; k < 16; k++) {
    const u32 at = k < 8 ? 0xFFF8 + k : k - 8;
    EXPECT_EQ(ram[at], k % 3 == 0 ? u8(0xB0 + k) : 0) << "byte " << k;
  }
}

// The SSE gate: with CR0.EM set or CR4.OSFXSR clear the vector forms raise #UD, with
// CR0.TS set #NM; CRC32 works on general registers and runs whatever the gate says.
TEST_F(SseMoveEdges, TheSseGateStopsTheVectorFormsButNotCrc32) {
  state_t s;
  std::memset(&s, 0, sizeof s);
  const std::vector<u8> paddb = {0x66, 0x0F, 0xFC, modrm_reg(1, 2)},
                        movd = {0x66, 0x0F, 0x7E, modrm_reg(1, EDX)},
                        pcmpistri = {0x66, 0x0F, 0x3A, 0x63, modrm_reg(1, 2), 0},
                        aesenc = {0x66, 0x0F, 0x38, 0xDC, modrm_reg(1, 2)},
                        crc32 = {0xF2, 0x0F, 0x38, 0xF1, modrm_reg(EAX, ECX)};
  const struct {
    const char* name;
    u32 cr0_set, cr4_clear;
    int vector;  // of the vector forms
  } gates[] = {{"open", 0, 0, -1},
               {"CR0.TS", KV_CR0_TS, 0, 7},
               {"CR0.EM", KV_CR0_EM, 0, 6},
               {"CR0.EM and TS", KV_CR0_EM | KV_CR0_TS, 0, 6},
               {"no CR4.OSFXSR", 0, KV_CR4_OSFXSR, 6}};
  for (const auto& g : gates) {
    options_t opt;
    opt.cr0_set = g.cr0_set;
    opt.cr4_clear = g.cr4_clear;
    for (const auto& insn : {paddb, movd, pcmpistri, aesenc}) {
      outcome_t out;
      run_emulated(insn, s, &out, opt);
      EXPECT_EQ(out.vector, g.vector) << g.name << ", opcode " << int(insn[insn.size() > 5 ? 3 : 2]);
    }
    outcome_t out;
    s.gpr[EAX] = 0xFFFFFFFF;
    run_emulated(crc32, s, &out, opt);
    EXPECT_EQ(out.vector, -1) << g.name << ": crc32";
  }
}

// MOVDQ2Q and MOVQ2DQ name physical x87 registers whatever TOP is, turn the x87 unit to
// MMX use (all tags valid, TOP 0) and mark the written register's exponent as MMX does.
TEST_F(SseMoveEdges, CrossingsToAndFromMmxUseThePhysicalRegisters) {
  kv_processor_c* cpu = emulator_cpu();
  cpu->x87.tos = 5;
  cpu->x87.twd = 0xFFFF;
  cpu->x87.st[4].fraction = 0x0123456789ABCDEFull;
  state_t s;
  std::memset(&s, 0x11, sizeof s);
  const u64 q0 = 0xFEDCBA9876543210ull;
  std::memcpy(s.xmm[5], &q0, 8);
  outcome_t out;
  run_emulated({0xF2, 0x0F, 0xD6, modrm_reg(3, 5)}, s, &out);  // movdq2q mm3, xmm5
  ASSERT_EQ(out.vector, -1);
  EXPECT_EQ(cpu->x87.tos, 0);
  EXPECT_EQ(cpu->x87.twd, 0);
  EXPECT_EQ(cpu->x87.st[3].fraction, q0);
  EXPECT_EQ(cpu->x87.st[3].exp, 0xFFFF);
  run_emulated({0xF3, 0x0F, 0xD6, modrm_reg(2, 4)}, s, &out);  // movq2dq xmm2, mm4
  ASSERT_EQ(out.vector, -1);
  const u64 want[2] = {0x0123456789ABCDEFull, 0};
  EXPECT_EQ(std::memcmp(out.s.xmm[2], want, 16), 0);
  run_emulated({0xF2, 0x0F, 0xD6, 0x1D, 0, 0, 0, 0}, s, &out);  // a memory operand: #UD
  EXPECT_EQ(out.vector, 6);
}

}  // namespace
