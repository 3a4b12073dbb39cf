// The conversions that touch the MMX registers, in the emulator alone (the host harness
// has no MMX state): the pending-x87-error test of the register forms, the switch to MMX
// use before the merge, and the alignment rule of CVTPD2PI's 16-byte memory operand.
#include <gtest/gtest.h>

#include <cmath>
#include <csetjmp>
#include <cstring>

#include "cpu/simd.h"
#include "fpu/x87.h"
#include "tests/cpu/test_board.h"
#include "tests/cpu_simd/simd_diff.h"

namespace {

class SseMmxConversions : public ::testing::Test {
 protected:
  void SetUp() override {
    cpu = simd_diff::emulator_cpu(false);
    cpu->CR0 |= 0x20;  // CR0.NE: a pending x87 error is #MF
    cpu->CR4 |= KV_CR4_OSFXSR | KV_CR4_OSXMMEXCPT;
    cpu->recompute_sse_gate();
    cpu->mxcsr = 0x1F80;
    cpu->x87.swd = 0;
    cpu->x87.tos = 5;
    cpu->x87.twd = 0xFFFF;
    for (unsigned r = 0; r < 8; r++) cpu->x87.st[r] = {0x1111111111111111ull * r, 0x4000};
    cpu->gen_reg[3] = 0x40008;  // 8 modulo 16
  }
  void TearDown() override { simd_diff::release_emulator(); }

  int run(const std::vector<u8>& insn) {
    std::vector<u8> code = insn;
    code.push_back(0xF4);
    test_board::guest_write(0x10000, code.data(), unsigned(code.size()));
    kv_decoded_insn_t rec[2];
    std::memset(rec, 0, sizeof rec);
    rec[1].execute1 = &kv_processor_c::end_of_trace;  // where a chaining handler goes on
    cpu->fetchdecode32(&test_board::ram[0x10000], &rec[0], 15);
    cpu->prev_rip = 0x10000;
    cpu->RIP() = 0x10000 + rec[0].ilen;
    if (setjmp(cpu->exception_jump)) return int(cpu->last_exception_vector);
    rec[0].execute1(cpu, &rec[0]);
    return -1;
  }
  void set_xmm_singles(unsigned r, float a, float b) {
    std::memcpy(cpu->vmm[r].bytes, &a, 4);
    std::memcpy(cpu->vmm[r].bytes + 4, &b, 4);
  }

  kv_processor_c* cpu = nullptr;
};

TEST_F(SseMmxConversions, Cvttps2piSwitchesToMmxAndWritesThePhysicalRegister) {
  set_xmm_singles(5, 7.9f, -3.5f);
  ASSERT_EQ(run({0x0F, 0x2C, 0xDD}), -1);  // cvttps2pi mm3, xmm5
  EXPECT_EQ(cpu->x87.tos, 0);
  EXPECT_EQ(cpu->x87.twd, 0);
  EXPECT_EQ(cpu->x87.st[3].fraction, (u64(u32(-3)) << 32) | 7u);
  EXPECT_EQ(cpu->x87.st[3].exp, 0xFFFF);
}

TEST_F(SseMmxConversions, AnUnmaskedFaultComesAfterTheSwitchAndLeavesTheRegister) {
  set_xmm_singles(5, std::nanf(""), 1.0f);
  cpu->mxcsr = 0x1F80 & ~KV_MXCSR_IM;
  const extended80_t before = cpu->x87.st[3];
  EXPECT_EQ(run({0x0F, 0x2C, 0xDD}), 19);
  EXPECT_EQ(cpu->x87.tos, 0);
  EXPECT_EQ(cpu->x87.twd, 0);
  EXPECT_EQ(cpu->x87.st[3].fraction, before.fraction);
  EXPECT_EQ(cpu->x87.st[3].exp, before.exp);
  EXPECT_TRUE(cpu->mxcsr & KV_MXCSR_IE);
}

TEST_F(SseMmxConversions, APendingX87ErrorStopsOnlyTheRegisterForm) {
  cpu->x87.swd = KV_SW_ES;
  set_xmm_singles(1, 11.0f, 12.0f);
  std::memset(cpu->vmm[1].bytes + 8, 0x33, 8);
  const u32 ints[2] = {5, u32(-6)};
  test_board::guest_write(0x40008, ints, 8);
  EXPECT_EQ(run({0x0F, 0x2A, 0xCA}), 16);  // cvtpi2ps xmm1, mm2: #MF, nothing changed
  EXPECT_EQ(cpu->x87.tos, 5);
  float lo;
  std::memcpy(&lo, cpu->vmm[1].bytes, 4);
  EXPECT_EQ(lo, 11.0f);
  EXPECT_EQ(run({0x0F, 0x2A, 0x0B}), -1);  // cvtpi2ps xmm1, [ebx]: runs, x87 untouched
  EXPECT_EQ(cpu->x87.tos, 5);
  EXPECT_EQ(cpu->x87.twd, 0xFFFF);
  float got[2];
  std::memcpy(got, cpu->vmm[1].bytes, 8);
  EXPECT_EQ(got[0], 5.0f);
  EXPECT_EQ(got[1], -6.0f);
  EXPECT_EQ(cpu->vmm[1].bytes[8], 0x33);  // s2, s3 kept
}

TEST_F(SseMmxConversions, Cvtpd2piMemoryOperandIsAlignedUnlessMisalignedModeIsOn) {
  const double d[2] = {2.5, -7.5};
  test_board::guest_write(0x40008, d, 16);
  EXPECT_EQ(run({0x66, 0x0F, 0x2D, 0x0B}), 13);  // cvtpd2pi mm1, [ebx]
  cpu->mxcsr |= KV_MXCSR_MM;
  EXPECT_EQ(run({0x66, 0x0F, 0x2D, 0x0B}), -1);
  EXPECT_EQ(cpu->x87.st[1].fraction, (u64(u32(-8)) << 32) | 2u);  // nearest even
}

}  // namespace
