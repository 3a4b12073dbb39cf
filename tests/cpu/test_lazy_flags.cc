// The lazy arithmetic flags: updates, getters, the fold and the EFLAGS writers.
#include <gtest/gtest.h>

#include "cpu/cpu.h"
#include "tests/cpu/test_board.h"

namespace {

class LazyFlags : public ::testing::Test {
 protected:
  void SetUp() override {
    test_board::make_cpus(1, false, false);
    cpu = test_board::cpus[0];
  }
  void TearDown() override { test_board::destroy_cpus(); }
  // The six flags as EFLAGS bits.
  u32 six() { return cpu->fold_eflags() & KV_EFLAGS_ARITH; }
  kv_processor_c* cpu = nullptr;
};

constexpr u32 CF = KV_EFLAGS_CF, PF = KV_EFLAGS_PF, AF = KV_EFLAGS_AF, ZF = KV_EFLAGS_ZF, SF = KV_EFLAGS_SF,
              OF = KV_EFLAGS_OF;

TEST_F(LazyFlags, ResetState) {
  EXPECT_EQ(cpu->lazy_result, 0x100u);
  EXPECT_EQ(cpu->lazy_aux, 0x100u);
  EXPECT_EQ(cpu->fold_eflags(), 0x2u);
}

// Each row: an operation and the six flags it must give, checked against the flags
// computed from first principles.
TEST_F(LazyFlags, ArithmeticTable) {
  struct Row {
    const char* what;
    unsigned width;
    bool sub;
    u64 a, b;
    u32 flags;
  };
  const Row rows[] = {
      {"add8 FF+01", 8, false, 0xFF, 0x01, CF | ZF | AF | PF},
      {"add32 7FFFFFFF+1", 32, false, 0x7FFFFFFF, 1, OF | SF | AF | PF},
      {"add16 8000+8000", 16, false, 0x8000, 0x8000, CF | OF | ZF | PF},
      {"sub8 00-01", 8, true, 0x00, 0x01, CF | SF | AF | PF},
      {"sub32 80000000-1", 32, true, 0x80000000, 1, OF | AF | PF},
      {"sub16 5-5", 16, true, 5, 5, ZF | PF},
      {"add64 sign", 64, false, 0x7FFFFFFFFFFFFFFFull, 1, OF | SF | AF | PF},
      {"sub64 borrow", 64, true, 0, 1, CF | SF | AF | PF},
  };
  for (const Row& r : rows) {
    u64 mask = r.width == 64 ? ~u64(0) : (u64(1) << r.width) - 1;
    u64 res = (r.sub ? r.a - r.b : r.a + r.b) & mask;
    switch (r.width + (r.sub ? 1 : 0)) {
      case 8: cpu->set_flags_add<8>(r.a, r.b, res); break;
      case 9: cpu->set_flags_sub<8>(r.a, r.b, res); break;
      case 16: cpu->set_flags_add<16>(r.a, r.b, res); break;
      case 17: cpu->set_flags_sub<16>(r.a, r.b, res); break;
      case 32: cpu->set_flags_add<32>(r.a, r.b, res); break;
      case 33: cpu->set_flags_sub<32>(r.a, r.b, res); break;
      case 64: cpu->set_flags_add<64>(r.a, r.b, res); break;
      case 65: cpu->set_flags_sub<64>(r.a, r.b, res); break;
    }
    EXPECT_EQ(six(), r.flags) << r.what;
    EXPECT_EQ(cpu->lazy_aux >> 32, 0u) << r.what;
  }
}

// Exhaustive 8-bit add and subtract against a direct computation of every flag.
TEST_F(LazyFlags, EightBitExhaustive) {
  for (unsigned a = 0; a < 256; a++) {
    for (unsigned b = 0; b < 256; b++) {
      for (int sub = 0; sub < 2; sub++) {
        unsigned full = sub ? a - b : a + b;
        unsigned r = full & 0xFF;
        u32 want = 0;
        if (sub ? a < b : full > 0xFF) want |= CF;
        if (((a ^ b ^ r) & 0x10)) want |= AF;
        if (r == 0) want |= ZF;
        if (r & 0x80) want |= SF;
        if (!(__builtin_popcount(r) & 1)) want |= PF;
        bool of = sub ? ((a ^ b) & (a ^ r) & 0x80) : (~(a ^ b) & (a ^ r) & 0x80);
        if (of) want |= OF;
        if (sub)
          cpu->set_flags_sub<8>(a, b, r);
        else
          cpu->set_flags_add<8>(a, b, r);
        ASSERT_EQ(six(), want) << (sub ? "sub " : "add ") << a << "," << b;
      }
    }
  }
}

TEST_F(LazyFlags, IncKeepsCarryAndLogicClears) {
  cpu->set_flags_sub<32>(0, 1, 0xFFFFFFFFu);  // CF = 1
  cpu->set_flags_inc<32>(0x7FFFFFFF, 0x80000000u);
  EXPECT_EQ(six(), CF | OF | SF | AF | PF) << "INC keeps CF and sets OF";
  cpu->set_flags_add<32>(1, 1, 2);  // CF = 0
  cpu->set_flags_dec<32>(0, 0xFFFFFFFFu);
  EXPECT_EQ(six(), SF | AF | PF) << "DEC keeps CF = 0";
  cpu->set_flags_logic<16>(0x8001);
  EXPECT_EQ(six(), SF);
  cpu->set_flags_mul<32>(0x10, true);
  EXPECT_EQ(six(), CF | OF);
}

TEST_F(LazyFlags, SingleFlagSetters) {
  cpu->set_flags_logic<8>(0x81);  // SF, PF clear (two bits set: even -> PF)
  EXPECT_EQ(six(), SF | PF);
  cpu->set_CF(true);
  EXPECT_EQ(six(), SF | PF | CF);
  cpu->set_OF(true);
  EXPECT_EQ(six(), SF | PF | CF | OF);
  cpu->set_CF(false);
  EXPECT_EQ(six(), SF | PF | OF) << "set_CF keeps OF";
  cpu->set_ZF(true);
  EXPECT_EQ(six(), SF | PF | OF | ZF) << "ZF and SF together";
  cpu->set_ZF(false);
  EXPECT_EQ(six(), SF | PF | OF);
  cpu->set_PF(false);
  cpu->set_AF(true);
  cpu->set_SF(false);
  EXPECT_EQ(six(), OF | AF);
  cpu->set_CF_OF(true, false);
  EXPECT_EQ(six(), AF | CF);
}

TEST_F(LazyFlags, EflagsWriters) {
  // Every combination of the six flags survives a write and a fold.
  for (u32 m = 0; m < 64; m++) {
    u32 v = ((m & 1) ? CF : 0) | ((m & 2) ? PF : 0) | ((m & 4) ? AF : 0) | ((m & 8) ? ZF : 0) |
            ((m & 16) ? SF : 0) | ((m & 32) ? OF : 0);
    cpu->store_eflags(v | 0x2);
    ASSERT_EQ(cpu->fold_eflags(), v | 0x2) << std::hex << v;
    ASSERT_EQ(cpu->lazy_aux >> 32, 0u);
  }
  cpu->store_eflags(0x8D5);
  EXPECT_EQ(six(), 0x8D5u);
  cpu->store_eflags(0);
  EXPECT_EQ(cpu->fold_eflags(), 0x2u);

  // A change mask without IF leaves IF and the interrupt mask alone.
  cpu->store_eflags(KV_EFLAGS_IF);
  u32 mask_before = cpu->event_mask;
  cpu->store_eflags_masked(0, KV_EFLAGS_CF | KV_EFLAGS_ZF);
  EXPECT_TRUE(cpu->EFLAGS & KV_EFLAGS_IF);
  EXPECT_EQ(cpu->event_mask, mask_before);
  cpu->store_eflags_masked(0, KV_EFLAGS_IF);
  EXPECT_FALSE(cpu->EFLAGS & KV_EFLAGS_IF);
  EXPECT_TRUE(cpu->event_mask & KV_PEND_INTR);

  // POPF-style 16-bit writes without IOPL rights keep IOPL.
  cpu->store_eflags(0);
  cpu->store_flags16(0x3000 | ZF, false, true);
  EXPECT_EQ(cpu->fold_eflags() & KV_EFLAGS_IOPL, 0u);
  EXPECT_TRUE(cpu->get_ZF());

  // In long mode VM is dropped.
  cpu->EFER |= KV_EFER_LMA;
  cpu->store_eflags(KV_EFLAGS_VM | 0x2);
  EXPECT_EQ(cpu->EFLAGS & KV_EFLAGS_VM, 0u);
  cpu->EFER &= ~u32(KV_EFER_LMA);

  // TF asks for the event check; RF empties the fetch window.
  cpu->async_event = 0;
  cpu->fetch_window_size = 4096;
  cpu->store_eflags(KV_EFLAGS_TF | KV_EFLAGS_RF | 0x2);
  EXPECT_NE(cpu->async_event, 0u);
  EXPECT_EQ(cpu->fetch_window_size, 0u);
}

}  // namespace
