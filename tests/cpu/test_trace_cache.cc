// The trace cache: hits, victims, rebuilds, flushes, invalidation by writes, page-crossing
// instructions and the separation of fetch modes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cpu/trace_cache.h"
#include "tests/cpu/test_board.h"

namespace {

using test_board::ram;

class TraceCache : public ::testing::Test {
 protected:
  void SetUp() override { setup(1); }
  void TearDown() override {
    test_board::destroy_cpus();
    kv_cpu_quantum = 16;
    test_board::kill_when_halted = false;
  }
  void setup(unsigned n) {
    test_board::make_cpus(n, true, true);
    cpu = test_board::cpus[0];
  }
  void put(u32 addr, const std::vector<u8>& bytes) { std::memcpy(ram + addr, bytes.data(), bytes.size()); }
  trace_entry_t* lookup_at(u32 addr) {
    test_board::set_code(cpu, addr, cpu->sregs[KV_SEG_REG_CS].cache.u.segment.d_b);
    return cpu->trace_lookup();
  }
  // A fresh CPU at 0x1000 on: jmp 0x1002 (a link into the next trace), k times inc ebx,
  // then `tail`, whose first instruction is then the record k of the trace entered.
  void load_after_incs(unsigned k, std::initializer_list<u8> tail) {
    test_board::destroy_cpus();
    setup(1);
    std::vector<u8> code = {0xEB, 0x00};
    code.insert(code.end(), k, 0x43);
    code.insert(code.end(), tail);
    put(0x1000, code);
    test_board::set_code(cpu, 0x1000, true);
  }
  // The number of decoded instructions in a trace (without kelvo's end record).
  static unsigned insns(const trace_entry_t* e) { return e->tlen - (kv_build::handler_chaining ? 1 : 0); }
  kv_processor_c* cpu = nullptr;
};

const std::vector<u8> kNops(40, 0x90);

TEST_F(TraceCache, HitVictimAndRebuild) {
  put(0x1000, {0x40, 0x43, 0xF4});  // inc eax; inc ebx; hlt (ends the trace)
  put(0x41000, {0x41, 0xF4});       // same hash slot, 256 KB higher
  trace_entry_t* a = lookup_at(0x1000);
  EXPECT_EQ(insns(a), 3u);
  u32 used = cpu->trace_cache->next_free;
  EXPECT_EQ(lookup_at(0x1000), a) << "hit";
  EXPECT_EQ(cpu->trace_cache->next_free, used) << "a hit decodes nothing";

  trace_entry_t* b = lookup_at(0x41000);
  EXPECT_EQ(b, a) << "the colliding trace takes the same hash slot";
  EXPECT_EQ(b->paddr, 0x41000u);
  used = cpu->trace_cache->next_free;
  trace_entry_t* again = lookup_at(0x1000);
  EXPECT_EQ(again->paddr, 0x1000u) << "found in the victim ring";
  EXPECT_EQ(insns(again), 3u);
  EXPECT_EQ(cpu->trace_cache->next_free, used) << "a victim hit decodes nothing";

  // A write to the code invalidates it; the next lookup decodes the new bytes.
  u8 dec_ecx = 0x49;
  test_board::guest_write(0x1001, &dec_ecx, 1);
  EXPECT_EQ(cpu->find_cached_trace(0x1000), nullptr);
  trace_entry_t* rebuilt = lookup_at(0x1000);
  EXPECT_EQ(rebuilt->first[1].ia_opcode, KV_IA_DEC_ERX);
}

TEST_F(TraceCache, WriteInvalidatesOnlyTheCoveredChunks) {
  put(0x3000, {0x40, 0xF4});
  put(0x3200, {0x41, 0xF4});  // chunk 4
  lookup_at(0x3000);
  lookup_at(0x3200);
  u8 b = 0x90;
  test_board::guest_write(0x3210, &b, 1);  // chunk 4, no code at this byte
  EXPECT_NE(cpu->find_cached_trace(0x3000), nullptr);
  EXPECT_EQ(cpu->find_cached_trace(0x3200), nullptr);
  // A data page without code costs no invalidation at all.
  u32 epoch = cpu->trace_epoch;
  test_board::guest_write(0x9000, &b, 1);
  EXPECT_EQ(cpu->trace_epoch, epoch);
  // A long write (a DMA transfer) covers the chunks between its two ends too.
  put(0x5100, {0x42, 0xF4});  // chunk 2
  lookup_at(0x5100);
  std::vector<u8> sector(512, 0x90);
  test_board::guest_write(0x5000, sector.data(), 512);  // chunks 0 to 3
  EXPECT_EQ(cpu->find_cached_trace(0x5100), nullptr);
}

TEST_F(TraceCache, PoolRunningLowFlushesTheCache) {
  put(0x1000, {0x40, 0xF4});
  put(0x2000, {0x41, 0xF4});
  lookup_at(0x1000);
  cpu->trace_cache->next_free = KV_TRACE_POOL_RECORDS - 32;  // fewer than 33 free
  trace_entry_t* e = lookup_at(0x2000);
  EXPECT_EQ(e->first, &cpu->trace_cache->pool[0]) << "the build started from an empty pool";
  EXPECT_EQ(cpu->find_cached_trace(0x1000), nullptr);
}

TEST_F(TraceCache, TraceLengthLimits) {
  put(0x1000, kNops);
  EXPECT_EQ(insns(lookup_at(0x1000)), 32u);
  // With several CPUs a trace holds at most the quantum.
  kv_cpu_quantum = 5;
  setup(2);
  put(0x1000, kNops);
  EXPECT_EQ(insns(lookup_at(0x1000)), 5u);
}

TEST_F(TraceCache, SixteenAndThirtyTwoBitDecodesAreKeptApart) {
  put(0x1000, {0xB8, 0x01, 0x00, 0x00, 0x00, 0xF4});  // mov eax,1 / mov ax,1; add [bx+si],al...
  trace_entry_t* e32 = lookup_at(0x1000);
  u64 p32 = e32->paddr;
  u32 len32 = e32->first[0].ilen;
  cpu->sregs[KV_SEG_REG_CS].cache.u.segment.d_b = false;
  cpu->change_cpu_mode();
  trace_entry_t* e16 = lookup_at(0x1000);
  EXPECT_NE(e16, e32) << "another slot for another fetch mode";
  EXPECT_EQ(e16->paddr, p32);
  EXPECT_EQ(len32, 5u);
  EXPECT_EQ(e16->first[0].ilen, 3u);
}

TEST_F(TraceCache, InstructionCrossingAPageEnd) {
  put(0x1FFD, {0xB8, 0x78, 0x56, 0x34, 0x12, 0xF4});  // mov eax,0x12345678 across 0x2000
  trace_entry_t* e = lookup_at(0x1FFD);
  ASSERT_EQ(insns(e), 1u);
  EXPECT_EQ(e->first[0].ilen, 5u);
  EXPECT_EQ(e->first[0].imm, 0x12345678u);
  EXPECT_EQ(u32(cpu->RIP()), 0x1FFDu) << "RIP is back at the instruction";
  EXPECT_EQ(e->chunk_mask, 0x80000000u);
  // A write to the first 128 bytes of the next page kills it.
  u8 b = 0x11;
  test_board::guest_write(0x2001, &b, 1);
  EXPECT_EQ(cpu->find_cached_trace(0x1FFD), nullptr);
  EXPECT_EQ(lookup_at(0x1FFD)->first[0].imm, 0x11345678u);
}

// A crossing trace pushed out of its hash slot must stay findable by writes to its second
// page: it is dropped rather than kept as a victim.
TEST_F(TraceCache, CrossingTraceIsNeverAStaleVictim) {
  put(0x1FFD, {0xB8, 0x78, 0x56, 0x34, 0x12, 0xF4});
  put(0x41FFD, {0x90, 0xF4});  // the same hash slot
  lookup_at(0x1FFD);
  lookup_at(0x41FFD);
  u8 b = 0x22;
  test_board::guest_write(0x2001, &b, 1);
  trace_entry_t* e = lookup_at(0x1FFD);
  EXPECT_EQ(e->first[0].imm, 0x22345678u) << "the new byte of the second page is decoded";
}

TEST_F(TraceCache, SixteenByteInstructionRaisesGp) {
  std::vector<u8> insn(15, 0x66);
  insn.push_back(0x90);
  put(0x1FF0, insn);  // 16 bytes left in the page, none valid
  test_board::set_code(cpu, 0x1FF0, true);
  cpu->run_one_trace();
  EXPECT_EQ(cpu->last_exception_vector, 13u);
  // The #GP handler runs with the faulting instruction's address pushed below the code.
  u32 pushed_eip;
  std::memcpy(&pushed_eip, ram + cpu->get_reg32(4) + 4, 4);
  EXPECT_EQ(pushed_eip, 0x1FF0u);
  EXPECT_EQ(u32(cpu->RIP()), test_board::kFaultStub);
}

// Guest code at two pages jumping back and forth; the second page is rewritten between
// two runs. The new code must run, whatever branch links were cached.
TEST_F(TraceCache, RewrittenBranchTargetRunsTheNewCode) {
  // 0x1000: inc eax; jnz 0x2000      0x2000: inc ebx; jnz 0x1000
  put(0x1000, {0x40, 0x0F, 0x85, 0xF9, 0x0F, 0x00, 0x00});
  put(0x2000, {0x43, 0x0F, 0x85, 0xF9, 0xEF, 0xFF, 0xFF});
  test_board::set_code(cpu, 0x1000, true);
  test_board::kill_at_tick = 400;
  cpu->execution_loop();
  u32 ebx = cpu->get_reg32(3);
  EXPECT_GT(ebx, 50u);
  EXPECT_EQ(cpu->get_reg32(1), 0u);

  u8 inc_ecx = 0x41;
  test_board::guest_write(0x2000, &inc_ecx, 1);
  test_board::kill = false;
  test_board::kill_at_tick = test_board::ticks + 400;
  cpu->execution_loop();
  EXPECT_GT(cpu->get_reg32(1), 50u) << "inc ecx ran";
  EXPECT_EQ(cpu->get_reg32(3), ebx) << "the old inc ebx did not";
}

TEST_F(TraceCache, FlushAllEmptiesEveryCpuAndTheStamps) {
  put(0x1000, {0x40, 0xF4});
  lookup_at(0x1000);
  EXPECT_NE(page_write_stamp(0x1000), 0u);
  flush_all_trace_caches();
  EXPECT_EQ(page_write_stamp(0x1000), 0u);
  EXPECT_EQ(cpu->find_cached_trace(0x1000), nullptr);
  EXPECT_TRUE(cpu->async_event & KV_ASYNC_END_TRACE);
}

// The execution loop counts every instruction, including one that faults, and ticks the
// clock by the same amount.
TEST_F(TraceCache, LoopCountsInstructionsAndTicks) {
  put(0x1000, {0x40, 0x0F, 0x85, 0xF9, 0xFF, 0xFF, 0xFF});  // L: inc eax; jnz L
  test_board::set_code(cpu, 0x1000, true);
  test_board::kill_at_tick = 1000;
  cpu->execution_loop();
  EXPECT_EQ(cpu->icount, test_board::ticks);
  EXPECT_GE(cpu->icount, 1000u);
  EXPECT_LE(cpu->icount, 1000u + 2 * KV_MAX_TRACE_LENGTH);
  EXPECT_EQ(u64(cpu->get_reg32(0)) * 2, cpu->icount - (cpu->icount & 1));
}

// A fault anywhere in a trace entered by a link counts the instructions before it and
// itself, and reports its own address: kelvo makes both exact only where a trace ends.
TEST_F(TraceCache, FaultInTraceCountsAndReportsItsOwnAddress) {
  for (unsigned k : {0u, 1u, 7u, 25u}) {
    SCOPED_TRACE(k);
    load_after_incs(k, {0xF7, 0xF1});  // div ecx (ECX 0)
    test_board::kill_when_halted = true;
    cpu->execution_loop();
    EXPECT_EQ(cpu->last_exception_vector, 0u);
    EXPECT_EQ(cpu->get_reg32(3), k);
    u32 pushed_eip;
    std::memcpy(&pushed_eip, ram + cpu->get_reg32(4), 4);
    EXPECT_EQ(pushed_eip, 0x1002u + k) << "the divide's own address";
    // jmp, the k incs, the faulting divide and the handler's hlt.
    EXPECT_EQ(cpu->icount, k + 3);
  }
}

// A string instruction that an event stops part way waits at its own address, wherever
// it sits in a trace.
TEST_F(TraceCache, StoppedRepStringWaitsAtItsOwnAddress) {
  for (unsigned k : {0u, 5u, 20u}) {
    SCOPED_TRACE(k);
    load_after_incs(k, {0xF3, 0xAA, 0xF4});  // rep stosb; hlt
    cpu->set_reg32(KV_ECX, 100000);
    cpu->set_reg32(KV_EDI, 0x10000);
    test_board::kill_at_tick = 200;
    cpu->execution_loop();
    EXPECT_EQ(u32(cpu->RIP()), 0x1002u + k);
    EXPECT_GT(cpu->get_reg32(KV_ECX), 0u);
    EXPECT_EQ(cpu->get_reg32(KV_ECX) + (cpu->get_reg32(KV_EDI) - 0x10000), 100000u);
  }
}

// The x87 instruction pointer names the instruction itself wherever it sits in a trace.
TEST_F(TraceCache, X87PointerIsTheInstructionsOwnAddress) {
  for (unsigned k : {0u, 3u, 20u}) {
    SCOPED_TRACE(k);
    load_after_incs(k,
                    {0xD9, 0xE8, 0xD9, 0x35, 0x00, 0x30, 0x00, 0x00, 0xF4});  // fld1; fnstenv [0x3000]; hlt
    test_board::kill_when_halted = true;
    cpu->execution_loop();
    u32 fip;
    std::memcpy(&fip, ram + 0x3000 + 12, 4);
    EXPECT_EQ(fip, 0x1002u + k);
    EXPECT_EQ(cpu->icount, k + 4);
  }
}

}  // namespace
