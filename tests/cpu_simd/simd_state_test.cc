// The SIMD state: the SSE gate in front of an SSE instruction, MXCSR's writable bits by
// CPU model, its reset values and the merge of raised flags into MXCSR.
#include <gtest/gtest.h>

#include <csetjmp>
#include <vector>

#include "cpu/simd.h"
#include "framework/pc_system.h"
#include "tests/cpu_simd/simd_board.h"
#include "tests/support/log_capture.h"

namespace {

class SimdState : public simd_board::Fixture {};

constexpr u8 kLdmxcsr[] = {0x0F, 0xAE, 0x15, 0x00, 0x30, 0x00, 0x00};  // ldmxcsr [0x3000]
constexpr u8 kStmxcsr[] = {0x0F, 0xAE, 0x1D, 0x00, 0x30, 0x00, 0x00};  // stmxcsr [0x3000]

// Closed, the gate answers #UD for CR0.EM or a clear CR4.OSFXSR and #NM for CR0.TS alone;
// the gate follows the bits without any other event.
TEST_F(SimdState, SseGateFaultsFollowCr0AndCr4) {
  struct {
    u32 cr0_bits, cr4_bits;
    int vector;
  } const cases[] = {
      {0, KV_CR4_OSFXSR, -1},
      {KV_CR0_TS, KV_CR4_OSFXSR, 7},
      {KV_CR0_EM, KV_CR4_OSFXSR, 6},
      {KV_CR0_EM | KV_CR0_TS, KV_CR4_OSFXSR, 6},
      {0, 0, 6},
      {KV_CR0_TS, 0, 6},
  };
  place(0x1000, std::vector<u8>(kLdmxcsr, kLdmxcsr + sizeof kLdmxcsr));
  poke32(0x3000, 0x1F80);
  for (const auto& c : cases) {
    set_cr0_cr4((cpu->CR0 & ~(KV_CR0_EM | KV_CR0_TS)) | c.cr0_bits, c.cr4_bits);
    EXPECT_EQ(run_at(0x1000), c.vector) << "CR0 bits " << c.cr0_bits << " CR4 bits " << c.cr4_bits;
  }
}

// DAZ is writable only with SSE2, MM only with the misaligned-SSE feature, the reserved
// bits never; a refused value leaves MXCSR as it was. STMXCSR stores what LDMXCSR loaded.
TEST_F(SimdState, LdmxcsrAcceptsExactlyTheModelsBits) {
  struct {
    bool sse2, misaligned;
    u32 value;
    bool accepted;
  } const cases[] = {
      {false, false, 0x1F80 | 0x40, false},
      {true, false, 0x1F80 | 0x40, true},
      {true, false, 0x1F80 | KV_MXCSR_MM, false},
      {true, true, 0x1F80 | KV_MXCSR_MM, true},
      {true, true, 0x1F80 | 1u << 16, false},
      {true, true, 0x1F80 | 1u << 18, false},
      {true, true, 0x1F80 | 1u << 31, false},
      {false, false, 0xFFBF, true},
      {true, true, 0x0000003F, true},  // flags with every mask clear raise nothing
  };
  place(0x1000, std::vector<u8>(kLdmxcsr, kLdmxcsr + sizeof kLdmxcsr));
  place(0x1100, std::vector<u8>(kStmxcsr, kStmxcsr + sizeof kStmxcsr));
  for (const auto& c : cases) {
    set_model_bits(c.sse2, c.misaligned);
    cpu->reset_simd_state(KV_RESET_KIND_HARD);
    poke32(0x3000, c.value);
    EXPECT_EQ(run_at(0x1000), c.accepted ? -1 : 13) << std::hex << c.value;
    EXPECT_EQ(cpu->mxcsr, c.accepted ? c.value : 0x1F80u) << std::hex << c.value;
    poke32(0x3000, 0);
    EXPECT_EQ(run_at(0x1100), -1);
    EXPECT_EQ(peek32(0x3000), cpu->mxcsr);
  }
}

// A hard reset clears the vector registers and MXCSR; a soft reset keeps them. XCR0 is 1
// after either.
TEST_F(SimdState, ResetKinds) {
  cpu->mxcsr = 0x1F00;
  cpu->vmm[3].qwords[1] = 0x1234;
  cpu->XCR0 = 3;
  cpu->reset_simd_state(KV_RESET_KIND_SOFT);
  EXPECT_EQ(cpu->mxcsr, 0x1F00u);
  EXPECT_EQ(cpu->vmm[3].qwords[1], 0x1234u);
  EXPECT_EQ(cpu->XCR0, 1u);
  cpu->reset_simd_state(KV_RESET_KIND_HARD);
  EXPECT_EQ(cpu->mxcsr, 0x1F80u);
  EXPECT_EQ(cpu->vmm[3].qwords[1], 0u);
}

// The merge: an unmasked invalid, denormal or divide-by-zero flag adds only those three
// kinds; otherwise every raised flag is added and an unmasked one faults, #XM with
// CR4.OSXMMEXCPT and #UD without. Flags already in MXCSR raise nothing.
TEST_F(SimdState, FlagMergeAndSimdExceptionVector) {
  const u32 all_masked = 0x1F80;
  struct {
    u32 mxcsr, raised, cr4;
    u32 mxcsr_after;
    int vector;
  } const cases[] = {
      {all_masked, KV_FPE_INVALID | KV_FPE_INEXACT, KV_CR4_OSXMMEXCPT, all_masked | 0x21, -1},
      {all_masked & ~KV_MXCSR_IM, KV_FPE_INVALID | KV_FPE_INEXACT, KV_CR4_OSXMMEXCPT,
       (all_masked & ~KV_MXCSR_IM) | 1, 19},
      {all_masked & ~KV_MXCSR_PM, KV_FPE_UNDERFLOW | KV_FPE_INEXACT, KV_CR4_OSXMMEXCPT,
       (all_masked & ~KV_MXCSR_PM) | 0x30, 19},
      {all_masked & ~KV_MXCSR_PM, KV_FPE_UNDERFLOW | KV_FPE_INEXACT, 0, (all_masked & ~KV_MXCSR_PM) | 0x30,
       6},
      {0x0001, 0, KV_CR4_OSXMMEXCPT, 0x0001, -1},
      {all_masked & ~KV_MXCSR_ZM, KV_FPE_DIVZERO | KV_FPE_OVERFLOW | KV_FPE_ROUNDED_UP, KV_CR4_OSXMMEXCPT,
       (all_masked & ~KV_MXCSR_ZM) | 4, 19},
  };
  for (const auto& c : cases) {
    cpu->mxcsr = c.mxcsr;
    set_cr0_cr4(cpu->CR0, KV_CR4_OSFXSR | c.cr4);
    cpu->last_exception_vector = 0xFF;
    if (setjmp(cpu->exception_jump) == 0) cpu->check_simd_fp_exceptions(c.raised);
    const int vector = cpu->last_exception_vector == 0xFF ? -1 : int(cpu->last_exception_vector);
    EXPECT_EQ(vector, c.vector) << std::hex << c.mxcsr << " " << c.raised;
    EXPECT_EQ(cpu->mxcsr, c.mxcsr_after) << std::hex << c.mxcsr << " " << c.raised;
  }
}

// FZ flushes only while underflow is masked.
TEST_F(SimdState, FlushToZeroNeedsUnderflowMasked) {
  fp_control_t c;
  mxcsr_to_fp_control(c, 0x1F80 | KV_MXCSR_FZ);
  EXPECT_EQ(c.flush_to_zero, 1u);
  mxcsr_to_fp_control(c, (0x1F80 | KV_MXCSR_FZ) & ~KV_MXCSR_UM);
  EXPECT_EQ(c.flush_to_zero, 0u);
  mxcsr_to_fp_control(c, 0x1F80 | KV_MXCSR_DAZ | (3u << 13));
  EXPECT_EQ(c.denormals_are_zero, 1u);
  EXPECT_EQ(c.rounding, u32(KV_ROUND_ZERO));
  EXPECT_EQ(c.masks, 0x3Fu);
}

// The register dumps: MXCSR, then every architectural register high qword first (XMM00
// to XMM07 in kelvo, whose register file ends there), and the MMX view of the x87 unit.
TEST_F(SimdState, RegisterDumps) {
  kv_test::capture_log();
  kv_test::set_log_actions(ACT_REPORT);
  cpu->mxcsr = 0x1F81;
  for (unsigned n = 0; n < KV_GENERAL_REGS; n++)
    for (unsigned d = 0; d < 4; d++) cpu->vmm[n].dwords[d] = n * 0x10 + d;
  cpu->x87.st[2].fraction = 0x0123456789ABCDEFull;
  kv_test::take_log();
  cpu->dump_sse_state();
  cpu->dump_mmx_state();
  const std::string log = kv_test::take_log();
  kv_test::set_log_actions(ACT_IGNORE);
  EXPECT_NE(log.find("MXCSR: 0x00001f81"), std::string::npos) << log;
  EXPECT_NE(log.find("XMM00: 0000000300000002:0000000100000000"), std::string::npos) << log;
  EXPECT_NE(log.find("XMM07: 0000007300000072:0000007100000070"), std::string::npos) << log;
  EXPECT_EQ(log.find("XMM08"),
            kv_build::x86_64 ? log.find("XMM08: 0000008300000082:0000008100000080") : std::string::npos)
      << log;
  EXPECT_EQ(log.find("XMM16"), std::string::npos) << "the temporary register is not shown";
  EXPECT_NE(log.find("MM2: 0123456789abcdef"), std::string::npos) << log;
}

}  // namespace
