// Segment loads with their protected-mode checks, and the error codes of faults raised
// while an event is delivered.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>

#include "tests/cpu/test_board.h"

namespace {

using test_board::ram;

class Segments : public ::testing::Test {
 protected:
  void SetUp() override {
    test_board::make_cpus(1, true, true);
    cpu = test_board::cpus[0];
    // More descriptors after the board's three (null, code 0x08, data 0x10).
    const u64 extra[] = {
        0x00CFF2000000FFFFull,  // 0x18 data, DPL 3, accessed bit clear
        0x00CF92000000FFFFull,  // 0x20 data, DPL 0, accessed bit clear
        0x00CF9E000000FFFFull,  // 0x28 conforming readable code, DPL 0
        0x00CF98000000FFFFull,  // 0x30 execute-only code
        0x00CF12000000FFFFull,  // 0x38 data, not present
        0x00CFD2000000FFFFull,  // 0x40 data, DPL 2
        0x00CF90000000FFFFull,  // 0x48 read-only data
    };
    std::memcpy(ram + test_board::kGdt + 0x18, extra, sizeof extra);
    cpu->GDTR.limit = 0x18 + sizeof extra - 1;
    // A TSS for the faults raised at CPL 3: their handlers run on the ring-0 stack.
    const u32 tss = 0x84000, esp0 = 0x60000, ss0 = 0x10;
    std::memcpy(ram + tss + 4, &esp0, 4);
    std::memcpy(ram + tss + 8, &ss0, 4);
    cpu->TR.cache.valid = KV_SEG_VALID_CACHE;
    cpu->TR.cache.p = true;
    cpu->TR.cache.type = 11;
    cpu->TR.cache.u.segment.base = tss;
    cpu->TR.cache.u.segment.limit_scaled = 0x67;
  }
  void TearDown() override { test_board::destroy_cpus(); }

  // Loads the selector and answers the exception's vector and error code, or -1.
  int load(unsigned seg, u16 selector, u32* error = nullptr) {
    if (setjmp(cpu->exception_jump)) {
      if (error) *error = cpu->last_exception_error;
      return int(cpu->last_exception_vector);
    }
    cpu->load_seg_reg(seg, selector);
    return -1;
  }

  void set_cpl(unsigned pl) {
    cpu->sregs[KV_SEG_REG_CS].selector.rpl = u8(pl);
    cpu->change_cpu_mode();
  }

  kv_processor_c* cpu = nullptr;
};

TEST_F(Segments, DataSegmentLoads) {
  struct {
    unsigned cpl;
    unsigned seg;
    u16 selector;
    int vector;
    u32 error;
  } cases[] = {
      {0, KV_SEG_REG_DS, 0x0018, -1, 0},     {0, KV_SEG_REG_DS, 0x0003, -1, 0},  // null with RPL 3: no fault
      {3, KV_SEG_REG_DS, 0x0043, 13, 0x40},                                      // DPL 2 from CPL 3
      {3, KV_SEG_REG_DS, 0x002B, -1, 0},      // conforming readable code from CPL 3
      {0, KV_SEG_REG_DS, 0x0030, 13, 0x30},   // execute-only code
      {0, KV_SEG_REG_DS, 0x0038, 11, 0x38},   // not present
      {0, KV_SEG_REG_SS, 0x0038, 12, 0x38},   // not-present stack: #SS, not #NP
      {0, KV_SEG_REG_SS, 0x0000, 13, 0},      // null SS outside 64-bit mode
      {0, KV_SEG_REG_SS, 0x0048, 13, 0x48},   // read-only data into SS
      {0, KV_SEG_REG_SS, 0x0018, 13, 0x18},   // SS DPL must equal CPL
      {0, KV_SEG_REG_DS, 0x0100, 13, 0x100},  // beyond the GDT limit
      {0, KV_SEG_REG_DS, 0x0004, 13, 0x4},    // an LDT selector without an LDT
  };
  for (const auto& c : cases) {
    set_cpl(c.cpl);
    u32 error = 0;
    int v = load(c.seg, c.selector, &error);
    EXPECT_EQ(v, c.vector) << "selector " << std::hex << c.selector << " at CPL " << c.cpl;
    if (v >= 0) {
      EXPECT_EQ(error, c.error) << "selector " << std::hex << c.selector;
    }
  }
  set_cpl(0);
  ASSERT_EQ(load(KV_SEG_REG_DS, 0x0003), -1);
  EXPECT_EQ(cpu->sregs[KV_SEG_REG_DS].selector.rpl, 3u);
  EXPECT_EQ(cpu->sregs[KV_SEG_REG_DS].cache.valid, 0u);
}

TEST_F(Segments, AccessedBitIsWrittenOnceAfterTheChecks) {
  const u32 ar = test_board::kGdt + 0x20 + 5;
  EXPECT_EQ(ram[ar], 0x92);
  ASSERT_EQ(load(KV_SEG_REG_ES, 0x20), -1);
  EXPECT_EQ(ram[ar], 0x93);
  EXPECT_EQ(cpu->sregs[KV_SEG_REG_ES].cache.type, 3u);
  ram[ar] = 0x92 & 0x7F;  // not present now: the fault comes before any write
  EXPECT_EQ(load(KV_SEG_REG_ES, 0x20), 11);
  EXPECT_EQ(ram[ar], 0x12);
}

// The IDT lookup of an external interrupt faults: the #GP carries EXT.
TEST_F(Segments, FaultDuringAnExternalInterruptHasExt) {
  u64 zero = 0;
  std::memcpy(ram + test_board::kIdt + 0x20 * 8, &zero, 8);
  cpu->IDTR.limit = 0x21 * 8 - 1;
  test_board::next_vector = 0x20;
  cpu->EFLAGS |= KV_EFLAGS_IF;
  cpu->intr_line_high();
  if (!setjmp(cpu->exception_jump)) cpu->accept_hardware_interrupt();
  EXPECT_EQ(cpu->last_exception_vector, 13u);
  EXPECT_EQ(cpu->last_exception_error, 0x20u * 8 + 2 + 1);
  EXPECT_EQ(u32(cpu->RIP()), test_board::kFaultStub);
}

// Double-fault rules: #PF while #GP is delivered is delivered as #PF; #GP while #PF is
// delivered becomes #DF.
TEST_F(Segments, PageFaultDuringGpIsDeliveredButGpDuringPageFaultIsDouble) {
  // Legacy paging. The IDT straddles two pages: gates 0-13 at the end of 0x82000, gate 14
  // at the start of 0x83000.
  for (u32 k = 0; k < 1024; k++) {
    u32 pte = (k << 12) | 3;
    std::memcpy(ram + 0x11000 + 4 * k, &pte, 4);
  }
  u32 pde = 0x11000 | 3;
  std::memcpy(ram + 0x10000, &pde, 4);
  const u32 base = 0x82FF8 - 13 * 8;
  std::memcpy(ram + base, ram + test_board::kIdt, 15 * 8);
  cpu->IDTR.base = base;
  u32 none = 0;
  std::memcpy(ram + 0x11000 + 4 * 0x82, &none, 4);  // the page of gate 13 is missing
  cpu->CR3 = 0x10000;
  cpu->CR0 |= KV_CR0_PG;
  cpu->tlb_flush_all();
  if (!setjmp(cpu->exception_jump)) cpu->exception(13, 0);
  EXPECT_EQ(cpu->last_exception_vector, 14u);
  EXPECT_EQ(u32(cpu->CR2), 0x82FF8u);

  // Gate 13 reachable again, gate 14 not a valid gate: the #GP of delivering #PF is #DF.
  u64 bad = 0;
  std::memcpy(ram + 0x83000, &bad, 8);
  u32 pte = 0x82000 | 3;
  std::memcpy(ram + 0x11000 + 4 * 0x82, &pte, 4);
  cpu->tlb_flush_all();
  if (!setjmp(cpu->exception_jump)) cpu->exception(14, 0);
  EXPECT_EQ(cpu->last_exception_vector, 8u);
  EXPECT_EQ(cpu->last_exception_error, 0u);
}

#if KV_SUPPORT_X86_64
// 64-bit delivery: 16-byte gates, the frame of five or six qwords on a 16-byte aligned
// stack, and an IST entry that switches stacks at the same privilege.
TEST_F(Segments, LongModeDeliveryAlignsAndSwitchesToTheIst) {
  const u64 code64 = 0x00AF9B000000FFFFull;  // 0x50: 64-bit code, DPL 0
  std::memcpy(ram + test_board::kGdt + 0x50, &code64, 8);
  cpu->GDTR.limit = 0x57;
  const u64 target = 0x0000000100002000ull;
  auto gate = [&](unsigned v, unsigned ist) {
    u64 q1 =
        (target & 0xFFFF) | (u64(0x50) << 16) | (u64(0x8E00 | ist) << 32) | (((target >> 16) & 0xFFFF) << 48);
    u64 q2 = target >> 32;
    std::memcpy(ram + test_board::kIdt + 16 * v, &q1, 8);
    std::memcpy(ram + test_board::kIdt + 16 * v + 8, &q2, 8);
  };
  gate(0x20, 0);
  gate(0x21, 1);
  cpu->IDTR.limit = 0x22 * 16 - 1;
  const u64 ist1 = 0x50000;
  std::memcpy(ram + 0x84024, &ist1, 8);
  cpu->EFER |= KV_EFER_LMA;
  cpu->sregs[KV_SEG_REG_CS].cache.u.segment.l = true;
  cpu->sregs[KV_SEG_REG_CS].cache.u.segment.d_b = false;
  cpu->change_cpu_mode();
  ASSERT_EQ(cpu->cpu_mode, u32(KV_MODE_LONG_64));
  cpu->gen_reg[4] = 0x7008;
  cpu->RIP() = 0x1234;
  cpu->interrupt(0x20, KV_EVENT_SOFTWARE_INTERRUPT, false, 0);
  EXPECT_EQ(cpu->RIP(), target);
  EXPECT_EQ(cpu->gen_reg[4], 0x7000u - 40);
  u64 frame[5];
  std::memcpy(frame, ram + 0x7000 - 40, sizeof frame);
  EXPECT_EQ(frame[0], 0x1234u);  // RIP
  EXPECT_EQ(frame[1], 0x08u);    // CS
  EXPECT_EQ(frame[3], 0x7008u);  // RSP
  EXPECT_EQ(cpu->sregs[KV_SEG_REG_CS].selector.value, 0x50);
  EXPECT_FALSE(cpu->EFLAGS & KV_EFLAGS_IF);

  cpu->interrupt(0x21, KV_EVENT_HARDWARE_EXCEPTION, true, 0x55);
  EXPECT_EQ(cpu->gen_reg[4], ist1 - 48);
  u64 err;
  std::memcpy(&err, ram + ist1 - 48, 8);
  EXPECT_EQ(err, 0x55u);
}
#endif

}  // namespace
