// The paging unit, the segment checks and the stack window, driven directly: the cases
// where a guest program could not easily see what went wrong.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>

#include "tests/cpu/test_board.h"

namespace {

using test_board::ram;

class Paging : public ::testing::Test {
 protected:
  void SetUp() override {
    test_board::make_cpus(1, true, true);
    cpu = test_board::cpus[0];
  }
  void TearDown() override { test_board::destroy_cpus(); }

  void put32(u32 addr, u32 v) { std::memcpy(ram + addr, &v, 4); }
  void put64(u32 addr, u64 v) { std::memcpy(ram + addr, &v, 8); }
  u32 get32(u32 addr) {
    u32 v;
    std::memcpy(&v, ram + addr, 4);
    return v;
  }

  // Legacy paging: directory at 0x10000, one table at 0x11000 mapping 0-4 MB identically.
  void legacy_paging() {
    for (u32 k = 0; k < 1024; k++) put32(0x11000 + 4 * k, (k << 12) | 7);
    put32(0x10000, 0x11000 | 7);
    cpu->CR3 = 0x10000;
    cpu->CR0 |= KV_CR0_PG | KV_CR0_WP;
    cpu->tlb_flush_all();
  }

  // Translates and answers the page-fault error code, or -1 when there is no fault.
  int translate(u64 laddr, unsigned user, unsigned rw, u64* paddr = nullptr) {
    if (setjmp(cpu->exception_jump)) {
      EXPECT_EQ(cpu->last_exception_vector, 14u);
      return int(cpu->last_exception_error);
    }
    u64 pa = cpu->translate_for_access(&cpu->TLB[kv_processor_c::tlb_index(laddr)], laddr, user, rw);
    if (paddr) *paddr = pa;
    return -1;
  }

  // Runs an access and answers the vector it raised, or -1.
  template <typename F>
  int fault_of(F access) {
    if (setjmp(cpu->exception_jump)) return int(cpu->last_exception_vector);
    access();
    return -1;
  }

  kv_processor_c* cpu = nullptr;
};

TEST_F(Paging, ErrorCodesOfTheLegacyWalk) {
  legacy_paging();
  put32(0x11000 + 4 * 0x300, 0);             // not present
  put32(0x11000 + 4 * 0x301, 0x301000 | 5);  // read-only user page
  put32(0x11000 + 4 * 0x302, 0x302000 | 3);  // supervisor page
  EXPECT_EQ(translate(0x300123, 0, KV_READ), 0x0);
  EXPECT_EQ(u32(cpu->CR2), 0x300123u);
  EXPECT_EQ(translate(0x300000, 1, KV_WRITE), 0x6);
  EXPECT_EQ(translate(0x301000, 0, KV_WRITE), 0x3) << "WP protects read-only pages from the supervisor";
  EXPECT_EQ(translate(0x301000, 1, KV_RW), 0x7) << "a read for write needs write permission";
  EXPECT_EQ(translate(0x302000, 1, KV_READ), 0x5);
  EXPECT_EQ(translate(0x301000, 1, KV_READ), -1);
  cpu->CR0 &= ~u32(KV_CR0_WP);
  cpu->tlb_flush_all();
  EXPECT_EQ(translate(0x301000, 0, KV_WRITE), -1) << "without WP the supervisor writes anything";
}

TEST_F(Paging, AccessedAndDirtyBitsOnlyAfterEveryCheck) {
  legacy_paging();
  put32(0x11000 + 4 * 0x302, 0x302000 | 5);
  EXPECT_EQ(translate(0x302000, 1, KV_WRITE), 0x7);
  // (The PDE gets its A bit from the delivery of the fault, which walks it too.)
  EXPECT_EQ(get32(0x11000 + 4 * 0x302), 0x302005u) << "a faulting walk writes nothing";
  EXPECT_EQ(translate(0x302000, 1, KV_READ), -1);
  EXPECT_EQ(get32(0x11000 + 4 * 0x302), 0x302025u);
  // The read fill grants no write: the first write walks again and sets D.
  const tlb_entry_t& e = cpu->TLB[kv_processor_c::tlb_index(0x302000)];
  EXPECT_FALSE(e.accessBits & (KV_TLB_SYS_WRITE | KV_TLB_USER_WRITE));
  put32(0x11000 + 4 * 0x303, 0x303000 | 7);
  EXPECT_EQ(translate(0x303000, 0, KV_READ), -1);
  EXPECT_EQ(translate(0x303000, 0, KV_WRITE), -1);
  EXPECT_EQ(get32(0x11000 + 4 * 0x303), 0x303067u);
}

TEST_F(Paging, LargePagesAndTheirReservedBits) {
  legacy_paging();
  put32(0x10000 + 4 * 3, 0x00000083);  // 4 MB page at 0xC00000
  u64 pa = 0;
  // Without PSE the PS bit is ignored: the PDE points to a "table" at physical 0.
  put32(0x0000 + 4 * 5, 0x5000 | 3);
  EXPECT_EQ(translate(0xC05010, 0, KV_READ, &pa), -1);
  EXPECT_EQ(pa, 0x5010u);
  cpu->CR4 |= KV_CR4_PSE;
  cpu->tlb_flush_all();
  EXPECT_EQ(translate(0xC12345, 0, KV_READ, &pa), -1);
  EXPECT_EQ(pa, 0x12345u);
  EXPECT_EQ(cpu->TLB[kv_processor_c::tlb_index(0xC12345)].lpf_mask, 0x3FFFFFu);
  put32(0x10000 + 4 * 4, 0x00400083 | 0x200000);  // bit 21 is reserved
  EXPECT_EQ(translate(0x1000000, 0, KV_READ), 0x9);
  put32(0x10000 + 4 * 4, 0x00000083 | (0x3 << 13));  // bits 13-20 are address bits 32-39
  EXPECT_EQ(translate(0x1000000, 0, KV_READ, &pa), -1);
  EXPECT_EQ(pa, 0x300000000ull);
}

// PAE with a 2 MB page: NX without NXE is a reserved bit; INVLPG of one 4 KB piece drops
// every cached piece of the large page.
TEST_F(Paging, PaeNxAndLargePageInvalidation) {
  put64(0x20000, 0x21000 | 1);
  put64(0x21000, 0x000083);                        // PDE 0: 2 MB page, identity
  put64(0x21008, (0x22000 | 7) | (u64(1) << 63));  // PDE 1: table, NX
  for (u32 k = 0; k < 512; k++) put64(0x22000 + 8 * k, 0x200000 + (k << 12) + 7);
  cpu->CR4 |= KV_CR4_PAE;
  cpu->CR3 = 0x20000;
  ASSERT_TRUE(cpu->load_pdptrs(0x20000));
  cpu->CR0 |= KV_CR0_PG;
  cpu->tlb_flush_all();
  EXPECT_EQ(translate(0x200000, 0, KV_READ), 0x9) << "bit 63 without EFER.NXE";
  cpu->EFER |= KV_EFER_NXE;
  EXPECT_EQ(translate(0x200000, 0, KV_READ), -1);
  EXPECT_EQ(translate(0x201000, 0, KV_EXECUTE), 0x11) << "NX on a fetch: protection, I/D";
  EXPECT_EQ(translate(0x1000, 0, KV_READ), -1);
  EXPECT_EQ(translate(0x7000, 0, KV_READ), -1);
  EXPECT_EQ(cpu->split_large, 1u);
  cpu->TLB_invlpg(0x1FF000);
  EXPECT_EQ(cpu->TLB[kv_processor_c::tlb_index(0x1000)].accessBits, 0u);
  EXPECT_EQ(cpu->TLB[kv_processor_c::tlb_index(0x7000)].accessBits, 0u);
  EXPECT_NE(cpu->TLB[kv_processor_c::tlb_index(0x200000)].accessBits, 0u) << "another mapping survives";
}

TEST_F(Paging, CrossingWriteTranslatesBothPagesFirst) {
  legacy_paging();
  put32(0x11000 + 4 * 0x305, 0x305000 | 5);  // second page read-only
  put32(0x304FFC, 0x11223344);
  put32(0x305000, 0x55667788);
  const u32 v = 0xAABBCCDD;
  EXPECT_EQ(fault_of([&] { cpu->write_virtual_dword_32(KV_SEG_REG_DS, 0x304FFE, v); }), 14);
  EXPECT_EQ(u32(cpu->CR2), 0x305000u);
  EXPECT_EQ(get32(0x304FFC), 0x11223344u);
  EXPECT_EQ(get32(0x305000), 0x55667788u);
  put32(0x11000 + 4 * 0x305, 0x305000 | 7);
  cpu->TLB_invlpg(0x305000);
  EXPECT_EQ(fault_of([&] { cpu->write_virtual_dword_32(KV_SEG_REG_DS, 0x304FFE, v); }), -1);
  EXPECT_EQ(get32(0x304FFC), 0xCCDD3344u);
  EXPECT_EQ(get32(0x305000), 0x5566AABBu);
  // The read-modify-write of a crossing word writes one byte to each page.
  EXPECT_EQ(cpu->read_RMW_virtual_word_32(KV_SEG_REG_DS, 0x304FFF), 0xBBCCu);
  EXPECT_EQ(cpu->split_access.pages, 2u);
  cpu->rmw_writeback_word(0x1234);
  EXPECT_EQ(ram[0x304FFF], 0x34);
  EXPECT_EQ(ram[0x305000], 0x12);
}

// The host pointers a CPU keeps, valid entries or not, and the fetch and stack windows'
// own, all pin their block.
TEST_F(Paging, HostRangesHeldByStaleEntriesAndWindows) {
  u8* block = ram + 0x100000;
  EXPECT_EQ(translate(0x100000, 0, KV_READ), -1);
  EXPECT_TRUE(cpu->tlb_holds_host_range(block, block + 0x1000));
  cpu->tlb_flush_all();
  EXPECT_TRUE(cpu->tlb_holds_host_range(block, block + 0x1000)) << "an invalidated entry keeps its pointer";
  for (tlb_entry_t& e : cpu->TLB) e.host_page = nullptr;
  EXPECT_FALSE(cpu->tlb_holds_host_range(block, block + 0x1000));
  cpu->fetch_window_host = block + 0x800;
  EXPECT_TRUE(cpu->tlb_holds_host_range(block, block + 0x1000));
  cpu->fetch_window_host = nullptr;
  cpu->stack_host_page = block;
  EXPECT_TRUE(cpu->tlb_holds_host_range(block, block + 0x1000));
  EXPECT_FALSE(cpu->tlb_holds_host_range(block + 0x1000, block + 0x2000));
}

TEST_F(Paging, SegmentChecksAndFastBits) {
  seg_descriptor_t& ds = cpu->sregs[KV_SEG_REG_DS].cache;
  struct {
    u8 type;
    bool d_b;
    u32 limit, offset;
    unsigned len;
    bool write, ok;
  } cases[] = {
      {6, false, 0x0FFF, 0x0FFF, 2, true, false},  // expand-down: at the limit
      {6, false, 0x0FFF, 0x1000, 2, true, true},
      {6, false, 0x0FFF, 0xFFFE, 2, true, true},
      {6, false, 0x0FFF, 0xFFFF, 2, true, false},  // past the 16-bit upper bound
      {6, true, 0x0FFF, 0xFFFF, 2, true, true},
      {1, true, 0xFFFFF, 0x10, 4, true, false},  // read-only data
      {1, true, 0xFFFFF, 0x10, 4, false, true},
      {0xB, true, 0xFFFFF, 0x10, 4, true, false},   // readable code is not writable
      {0x9, true, 0xFFFFF, 0x10, 4, false, false},  // execute-only code is not readable
      {3, true, 0x1FFF, 0x1FFE, 2, true, true},
      {3, true, 0x1FFF, 0x1FFF, 2, true, false},
  };
  for (const auto& c : cases) {
    ds.type = c.type;
    ds.valid = KV_SEG_VALID_CACHE;
    ds.u.segment.d_b = c.d_b;
    ds.u.segment.limit_scaled = c.limit;
    bool ok = c.write ? cpu->write_virtual_checks(KV_SEG_REG_DS, c.offset, c.len)
                      : cpu->read_virtual_checks(KV_SEG_REG_DS, c.offset, c.len);
    EXPECT_EQ(ok, c.ok) << "type " << int(c.type) << " offset " << std::hex << c.offset;
  }
  EXPECT_TRUE(cpu->execute_virtual_checks(KV_SEG_REG_DS, 0x10, 1)) << "execute-only code for CLFLUSH";
  // A limit of 30 never gets the fast bits, 31 does.
  ds.type = 3;
  ds.valid = KV_SEG_VALID_CACHE;
  ds.u.segment.limit_scaled = 30;
  EXPECT_TRUE(cpu->write_virtual_checks(KV_SEG_REG_DS, 0, 1));
  EXPECT_EQ(ds.valid, u32(KV_SEG_VALID_CACHE));
  ds.u.segment.limit_scaled = 31;
  EXPECT_TRUE(cpu->write_virtual_checks(KV_SEG_REG_DS, 0, 1));
  EXPECT_EQ(ds.valid, u32(KV_SEG_VALID_CACHE | KV_SEG_READ_FAST | KV_SEG_WRITE_FAST));
  // The fast path still faults at the limit, with the segment's vector.
  EXPECT_EQ(fault_of([&] { cpu->write_virtual_word_32(KV_SEG_REG_DS, 31, 0); }), 13);
  EXPECT_EQ(fault_of([&] { cpu->write_virtual_word_32(KV_SEG_REG_DS, 30, 0); }), -1);
}

TEST_F(Paging, StackWindowLimitsAndPageEnds) {
  seg_descriptor_t& ss = cpu->sregs[KV_SEG_REG_SS].cache;
  // Exceptions are delivered on this same stack: keep the stack pointer inside it.
  cpu->set_reg32(4, 0x1F00);
  ss.u.segment.limit_scaled = 0x1FFF;
  cpu->stack_window_size = 0;
  EXPECT_EQ(fault_of([&] { cpu->stack_read_dword(0x1FFE); }), 12);
  EXPECT_EQ(fault_of([&] { cpu->stack_read_word(0x1FFE); }), -1);
  // A dword across a page end gets no window and goes in two pieces.
  ss.u.segment.limit_scaled = 0xFFFFFFFFu;
  cpu->stack_window_size = 0;
  EXPECT_EQ(fault_of([&] { cpu->stack_write_dword(0x3FFE, 0x11223344); }), -1);
  EXPECT_EQ(get32(0x3FFE), 0x11223344u);
  EXPECT_EQ(cpu->stack_window_size, 0u);
  // Expand-down, 16-bit: the page holding the limit never gets a window.
  ss.type = 7;
  ss.u.segment.d_b = false;
  ss.u.segment.limit_scaled = 0x0FFF;
  ss.valid = KV_SEG_VALID_CACHE;
  cpu->set_reg32(4, 0x8000);
  cpu->stack_window_size = 0;
  EXPECT_EQ(fault_of([&] { cpu->stack_write_word(0x0FFF, 1); }), 12);
  EXPECT_EQ(fault_of([&] { cpu->stack_write_word(0x1000, 1); }), -1);
  EXPECT_EQ(fault_of([&] { cpu->stack_write_word(0x1002, 2); }), -1);
  EXPECT_NE(cpu->stack_window_size, 0u) << "the page above the limit has a window";
}

TEST_F(Paging, RealModeLoadKeepsTheCachedLimit) {
  cpu->sregs[KV_SEG_REG_DS].cache.u.segment.limit_scaled = 0xFFFFFFFFu;
  cpu->CR0 &= ~u32(KV_CR0_PE);
  cpu->change_cpu_mode();
  cpu->load_seg_reg(KV_SEG_REG_DS, 0x1234);
  EXPECT_EQ(cpu->sregs[KV_SEG_REG_DS].cache.u.segment.base, 0x12340u);
  EXPECT_EQ(cpu->sregs[KV_SEG_REG_DS].cache.u.segment.limit_scaled, 0xFFFFFFFFu) << "big real mode";
}

}  // namespace
