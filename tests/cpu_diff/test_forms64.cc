// The 64-bit forms of the flag, byte-order, SETcc and descriptor-table instructions
// (kelvodbg), on a test-board CPU put straight into 64-bit mode: the byte swaps against
// the host's own instructions, the rest against what the architecture stores.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/cpu/test_board.h"
#include "tests/cpu_long/long_mode_cpu.h"

namespace {

using test_board::ram;

class Forms64 : public ::testing::Test {
 protected:
  void SetUp() override {
    test_board::make_cpus(1, true, true);
    cpu = test_board::cpus[0];
    long_mode::enter(cpu);
    cpu->gen_reg[4] = 0x8000;
  }
  void TearDown() override { test_board::destroy_cpus(); }

  // Runs the bytes (followed by HLT) once at 0x1000.
  void run(const std::vector<u8>& bytes) {
    std::vector<u8> b = bytes;
    b.push_back(0xF4);
    test_board::guest_write(0x1000, b.data(), unsigned(b.size()));
    cpu->activity_state = KV_ACT_ACTIVE;
    cpu->async_event = 0;
    test_board::set_code(cpu, 0x1000, false);
    ASSERT_EQ(cpu->cpu_mode, KV_MODE_LONG_64);
    cpu->run_one_trace();
  }
  template <typename T>
  T at(u32 addr) const {
    T v;
    std::memcpy(&v, ram + addr, sizeof v);
    return v;
  }
  // A 16-byte system descriptor in the GDT at `index`: base, limit 0x67 and type.
  void system_descriptor(unsigned index, u64 base, unsigned type) {
    const u64 lo =
        0x67 | ((base & 0xFFFFFF) << 16) | (u64(0x80 | type) << 40) | (((base >> 24) & 0xFF) << 56);
    const u64 hi = base >> 32;
    std::memcpy(ram + test_board::kGdt + index * 8, &lo, 8);
    std::memcpy(ram + test_board::kGdt + index * 8 + 8, &hi, 8);
    cpu->GDTR.limit = 0xFFF;
  }
  kv_processor_c* cpu = nullptr;
};

TEST_F(Forms64, ByteSwapsAgreeWithTheHost) {
  const u64 v = 0x1122334455667788ull;
  u64 host_q = v, host_movbe = 0;
  asm volatile("bswap %0" : "+r"(host_q));
  asm volatile("movbe %1, %0" : "=r"(host_movbe) : "m"(v));
  cpu->gen_reg[0] = v;
  run({0x48, 0x0F, 0xC8});  // bswap rax
  EXPECT_EQ(cpu->gen_reg[0], host_q);
  cpu->gen_reg[0] = v;
  run({0x0F, 0xC8});  // bswap eax: the upper half cleared
  EXPECT_EQ(cpu->gen_reg[0], u64(__builtin_bswap32(0x55667788u)));
  std::memcpy(ram + 0x3000, &v, 8);
  run({0x48, 0x0F, 0x38, 0xF0, 0x04, 0x25, 0x00, 0x30, 0x00, 0x00});  // movbe rax, [0x3000]
  EXPECT_EQ(cpu->gen_reg[0], host_movbe);
  cpu->gen_reg[3] = v;
  run({0x48, 0x0F, 0x38, 0xF1, 0x1C, 0x25, 0x08, 0x30, 0x00, 0x00});  // movbe [0x3008], rbx
  EXPECT_EQ(at<u64>(0x3008), host_movbe);
}

// PUSHFQ pushes eight bytes without VM and RF, POPFQ takes eight; LAHF and SAHF work in
// 64-bit mode; SETcc with a REX prefix writes SIL, not DH.
TEST_F(Forms64, FlagInstructionsAndSetccWithRex) {
  cpu->set_arith_flags(KV_EFLAGS_CF | KV_EFLAGS_ZF);
  cpu->EFLAGS |= KV_EFLAGS_RF;
  const u64 shown = cpu->fold_eflags() & 0x00FCFFFFu;
  run({0x9C});  // pushfq
  EXPECT_EQ(cpu->gen_reg[4], 0x7FF8u);
  EXPECT_EQ(at<u64>(0x7FF8), shown);
  EXPECT_EQ(shown & 0xFF, u64(0x2 | KV_EFLAGS_CF | KV_EFLAGS_ZF));
  const u64 value = 0x2 | KV_EFLAGS_SF | KV_EFLAGS_OF | KV_EFLAGS_DF | KV_EFLAGS_RF;
  std::memcpy(ram + 0x7FF8, &value, 8);
  run({0x9D});  // popfq
  EXPECT_EQ(cpu->gen_reg[4], 0x8000u);
  EXPECT_EQ(cpu->fold_eflags() & 0x10FD5, u32(KV_EFLAGS_SF | KV_EFLAGS_OF | KV_EFLAGS_DF));

  cpu->gen_reg[0] = 0xD500;
  cpu->set_arith_flags(KV_EFLAGS_OF);
  run({0x9E, 0xB4, 0x00, 0x9F});  // sahf; mov ah, 0; lahf
  EXPECT_EQ(cpu->gen_reg[0], 0xD700u);
  EXPECT_TRUE(cpu->get_OF());

  cpu->gen_reg[2] = 0x1234;
  cpu->gen_reg[6] = 0xFF00;
  cpu->set_arith_flags(KV_EFLAGS_ZF);
  run({0x40, 0x0F, 0x94, 0xC6});  // setz sil
  EXPECT_EQ(cpu->gen_reg[6], 0xFF01u);
  EXPECT_EQ(cpu->gen_reg[2], 0x1234u);
}

// SGDT and LGDT move 8-byte bases; LLDT and LTR take the upper half of the base from the
// 16-byte descriptor, and LTR marks it busy; LAR refuses a 16-bit TSS in long mode and
// reads a 64-bit one.
TEST_F(Forms64, DescriptorTablesWithEightByteBases) {
  cpu->GDTR.base = test_board::kGdt;
  cpu->GDTR.limit = 0x77;
  run({0x0F, 0x01, 0x04, 0x25, 0x10, 0x30, 0x00, 0x00});  // sgdt [0x3010]
  EXPECT_EQ(at<u16>(0x3010), 0x77);
  EXPECT_EQ(at<u64>(0x3012), u64(test_board::kGdt));
  const u64 high_base = 0xFFFF800000002000ull;
  const u16 limit = 0x123;
  std::memcpy(ram + 0x3020, &limit, 2);
  std::memcpy(ram + 0x3022, &high_base, 8);
  run({0x0F, 0x01, 0x1C, 0x25, 0x20, 0x30, 0x00, 0x00});  // lidt [0x3020]
  EXPECT_EQ(cpu->IDTR.base, high_base);
  EXPECT_EQ(cpu->IDTR.limit, limit);

  system_descriptor(12, 0x0000000123405000ull, 2);  // LDT
  system_descriptor(14, 0x0000000567806000ull, 9);  // available 64-bit TSS
  system_descriptor(16, 0x7000, 1);                 // a 16-bit TSS, refused in long mode
  cpu->gen_reg[0] = 0x60;
  run({0x0F, 0x00, 0xD0});  // lldt ax
  EXPECT_EQ(cpu->LDTR.selector.value, 0x60);
  EXPECT_EQ(cpu->LDTR.cache.u.segment.base, 0x0000000123405000ull);
  cpu->gen_reg[0] = 0x70;
  run({0x0F, 0x00, 0xD8});  // ltr ax
  EXPECT_EQ(cpu->TR.cache.u.segment.base, 0x0000000567806000ull);
  EXPECT_EQ((ram[test_board::kGdt + 14 * 8 + 5] & 0xF), 0xB) << "the busy bit in the GDT";

  cpu->gen_reg[3] = 0x70;
  cpu->gen_reg[0] = 0;
  run({0x0F, 0x02, 0xC3});  // lar eax, bx
  EXPECT_TRUE(cpu->get_ZF());
  EXPECT_EQ(cpu->gen_reg[0], 0x00008B00u);
  cpu->gen_reg[3] = 0x80;
  run({0x0F, 0x02, 0xC3});
  EXPECT_FALSE(cpu->get_ZF());
}

}  // namespace
