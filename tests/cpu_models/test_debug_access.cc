// The debugger's view of the CPU (kelvodbg): flags it may set, segment records and
// writes, the side-effect-free translations of linear and EPT addresses, and the names of
// the modes and activity states (both programs).
#include <cstring>

#include "cpu/debug_access.h"
#include "framework/siminterface.h"
#include "tests/cpu_system/system_fixture.h"

namespace {

using DebugAccessTest = CpuSystemTest;

TEST_F(DebugAccessTest, Names) {
  EXPECT_STREQ(cpu_mode_name(4), "long mode");
  EXPECT_STREQ(cpu_mode_name(5), "unknown mode");
  EXPECT_STREQ(activity_state_name(5), "executing mwait inhibit interrups");
  EXPECT_STREQ(activity_state_name(9), "unknown state");
}

#if KV_DEBUGGER
void put64(u64 paddr, u64 v) { test_board::guest_write(paddr, &v, 8); }
void put32(u64 paddr, u32 v) { test_board::guest_write(paddr, &v, 4); }

TEST_F(DebugAccessTest, SetEflags) {
  kv_processor_c* c = cpu();
  c->EFLAGS |= KV_EFLAGS_IF;
  EXPECT_FALSE(c->dbg_set_eflags(0x10002));
  EXPECT_TRUE(contains(take_log(), "dbg_set_eflags: can't set upper 16 bits of EFLAGS !"));
  EXPECT_FALSE(c->dbg_set_eflags(0x0102));
  EXPECT_TRUE(contains(take_log(), "dbg_set_eflags: can't modify NT, IOPL, or TF !"));
  EXPECT_TRUE(c->dbg_set_eflags(0x0ED5));
  EXPECT_EQ(c->fold_eflags() & 0xFFFF, 0x0ED5u | KV_EFLAGS_IF | 2);
}

TEST_F(DebugAccessTest, SegmentRecords) {
  kv_processor_c* c = cpu();
  seg_register_t ds = c->sregs[KV_SEG_REG_DS];
  ds.selector.value = 0x1234;
  ds.cache.u.segment.base = 0x123456789ull;
  EXPECT_FALSE(c->debugger_write_segment(KV_SEG_REG_DS, ds));  // written all the same
  kv_dbg_segment_t r;
  ASSERT_TRUE(c->debugger_read_segment(KV_SEG_REG_DS, &r));
  EXPECT_EQ(r.sel, 0x1234);
  EXPECT_EQ(r.dword3, 1u);
  EXPECT_FALSE(c->debugger_read_segment(6, &r));
  c->debugger_set_rip(0x4321);
  EXPECT_EQ(u64(c->RIP()), 0x4321u);
  EXPECT_EQ(u64(c->prev_rip), 0x4321u);
  kv_dbg_table_reg_t t;
  c->GDTR = {0xABCDE, 0x37};
  c->debugger_read_gdtr(&t);
  EXPECT_EQ(t.base, 0xABCDEu);
  EXPECT_EQ(t.limit, 0x37);
}

// Collects the debugger's text output while it stands in for the simulator interface.
class OutputCapture : public kv_siminterface_c {
 public:
  void debugger_output(const char* text) override { out += text; }
  std::string out;
};

class TranslateTest : public CpuSystemTest {
 protected:
  u64 xlate(u64 laddr, bool* ok, bool verbose = false) {
    u64 p = 1;
    OutputCapture capture;
    kv_siminterface_c* real = kv_siminterface;
    kv_siminterface = &capture;
    *ok = cpu()->translate_for_debugger(laddr, &p, verbose);
    kv_siminterface = real;
    printed = capture.out;
    return p;
  }
  std::string printed;
  void paging(u32 cr4, u32 efer) {
    kv_processor_c* c = cpu();
    c->CR0 |= KV_CR0_PE | KV_CR0_PG;
    c->CR4 = cr4;
    c->EFER = efer;
    c->CR3 = 0x10000;
    c->tlb_flush_all();
  }
};

TEST_F(TranslateTest, LegacyTables) {
  bool ok;
  EXPECT_EQ(xlate(0x12345, &ok), 0x12345u);  // paging off
  EXPECT_TRUE(ok);
  paging(KV_CR4_PSE, 0);
  put32(0x10000 + 4 * 1, 0x11000 | 1);                 // 0x00400000: a page table
  put32(0x11000 + 4 * 2, 0x00234000 | 1);              // 0x00402000 -> 0x234000
  put32(0x10000 + 4 * 2, 0x00C00000 | 0x2000 | 0x81);  // 0x00800000: 4 MB at 0x1_00C00000
  EXPECT_EQ(xlate(0x00402ABC, &ok), 0x234ABCu);
  EXPECT_TRUE(ok);
  EXPECT_EQ(xlate(0x00812345, &ok), 0x100C12345ull);
  EXPECT_TRUE(ok);
  EXPECT_EQ(xlate(0x00C00000, &ok), 0u);  // PDE not present
  EXPECT_FALSE(ok);
  EXPECT_EQ(xlate(0x00403000, &ok), 0u);  // PTE not present
  EXPECT_FALSE(ok);
}

TEST_F(TranslateTest, CachedTranslationWins) {
  bool ok;
  paging(0, 0);
  put32(0x10000, 0x11000 | 7);
  put32(0x11000 + 4 * 5, 0x00077000 | 7);
  kv_processor_c* c = cpu();
  u32 v = 0;
  c->linear_read(0x5000, 4, 0, KV_READ, &v);  // fills the TLB
  put32(0x11000 + 4 * 5, 0x00088000 | 7);     // not invalidated
  EXPECT_EQ(xlate(0x5010, &ok), 0x77010u);
  EXPECT_EQ(xlate(0x5010, &ok, true), 0x88010u);  // the page command walks the tables
  EXPECT_EQ(printed,
            " PDE: 0x0000000000011027    ps         A pcd pwt U W P\n"
            " PTE: 0x0000000000088007       g pat d a pcd pwt U W P\n");
  put32(0x11000 + 4 * 5, 0);
  EXPECT_EQ(xlate(0x5010, &ok, true), 0u);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(contains(printed, " PTE: 0x0000000000000000"));
}

TEST_F(TranslateTest, PaeAndLongMode) {
  bool ok;
  kv_processor_c* c = cpu();
  // PAE: PDPTE 0 -> PD at 0x12000; 2 MB page at 0x600000 for 0x200000.
  paging(KV_CR4_PAE, 0);
  c->PDPTR_CACHE[0] = 0x12000 | 1;
  c->PDPTR_CACHE[1] = 0;
  put64(0x12000 + 8 * 1, 0x600000 | 0x81);
  EXPECT_EQ(xlate(0x234567, &ok), 0x634567u);
  EXPECT_TRUE(ok);
  EXPECT_EQ(xlate(0x40000000, &ok), 0u);
  EXPECT_FALSE(ok);
  // Long mode: PML4 0x10000 -> PDPT 0x11000 -> PD 0x12000; a 1 GB page only with the feature.
  paging(KV_CR4_PAE, KV_EFER_LME | KV_EFER_LMA);
  put64(0x10000 + 8 * 1, 0x11000 | 1);  // 0x0000_0080_0000_0000
  put64(0x11000, 0x12000 | 1);
  put64(0x11000 + 8 * 1, 0x80000000ull | 0x81);  // 1 GB page
  put64(0x12000 + 8 * 1, 0x600000 | 0x81);
  EXPECT_EQ(xlate(0x8000234567ull, &ok), 0x634567u);
  c->cpu_extension_mask &= ~(1u << KV_FEAT_1G_PAGES);
  EXPECT_EQ(xlate(0x8040000010ull, &ok), 0u);
  EXPECT_FALSE(ok);
  c->cpu_extension_mask |= 1u << KV_FEAT_1G_PAGES;
  EXPECT_EQ(xlate(0x8040000010ull, &ok), 0x80000010u);
  EXPECT_TRUE(ok);
  put64(0x12000 + 8 * 2, 0x600000 | (1ull << 45) | 0x81);  // a bit of 40-51 set
  EXPECT_EQ(xlate(0x8000400000ull, &ok), 0u);
  EXPECT_FALSE(ok);
}

TEST_F(TranslateTest, EptTables) {
  kv_processor_c* c = cpu();
  // EPT PML4 0x20000 -> PDPT 0x21000 -> PD 0x22000 -> PT 0x23000 -> 4 KB at 0x345000.
  put64(0x20000, 0x21000 | 7);
  put64(0x21000, 0x22000 | 7);
  put64(0x22000, 0x23000 | 7);
  put64(0x23000 + 8 * 3, 0x345000 | 1);
  put64(0x22000 + 8 * 1, 0x400000 | 0x80 | 7);  // 2 MB at 0x400000 for 0x200000
  u64 out;
  EXPECT_TRUE(
      c->ept_translate_for_debugger(0x2005E, 0x3ABC, &out, false));  // low bits of the pointer ignored
  EXPECT_EQ(out, 0x345ABCu);
  EXPECT_TRUE(c->ept_translate_for_debugger(0x20000, 0x212345, &out, false));
  EXPECT_EQ(out, 0x412345u);
  put64(0x23000 + 8 * 3, 0x345000 | 2);  // write without read: misconfigured
  EXPECT_FALSE(c->ept_translate_for_debugger(0x20000, 0x3ABC, &out, false));
  EXPECT_EQ(out, 0u);
  put64(0x23000 + 8 * 3, 0x345000 | 6);
  EXPECT_FALSE(c->ept_translate_for_debugger(0x20000, 0x3ABC, &out, false));
  put64(0x20000, 0x21000 | 0x80 | 7);  // PS in the PML4 entry
  EXPECT_FALSE(c->ept_translate_for_debugger(0x20000, 0x212345, &out, false));
}

// In a VMX guest with EPT, the guest's page tables and the page they lead to are
// guest-physical: the debugger sees them through the EPT tables.
TEST_F(TranslateTest, GuestTablesThroughEpt) {
  kv_processor_c* c = cpu();
  put64(0x20000, 0x21000 | 7);
  put64(0x21000, 0x22000 | 7);
  put64(0x22000, 0x200000 | 0x80 | 7);  // guest-physical 0-2 MB at 2 MB
  c->in_vmx = c->in_vmx_guest = 1;
  c->VMCS_CACHE.vmexec_ctrls3 = 2;
  c->VMCS_CACHE.eptptr = 0x20000 | 0x1E;
  bool ok;
  EXPECT_EQ(xlate(0x1234, &ok), 0x201234u);  // paging off
  EXPECT_TRUE(ok);
  paging(0, 0);
  put32(0x210000 + 4 * 1, 0x11000 | 1);   // the guest's PDE at guest-physical 0x10004
  put32(0x211000 + 4 * 2, 0x34000 | 1);   // its PTE: 0x00402000 -> guest-physical 0x34000
  put32(0x211000 + 4 * 3, 0x300000 | 1);  // 0x00403000 -> 0x300000, which EPT does not map
  EXPECT_EQ(xlate(0x00402ABC, &ok), 0x234ABCu);
  EXPECT_TRUE(ok);
  EXPECT_EQ(xlate(0x00403000, &ok), 0u);
  EXPECT_FALSE(ok);
  xlate(0x00402ABC, &ok, true);
  EXPECT_TRUE(contains(printed, "EPT  PDE: 0x0000000000200087 PS E W R")) << printed;
  c->in_vmx = c->in_vmx_guest = 0;
}
#endif

}  // namespace
