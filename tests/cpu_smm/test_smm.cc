// System management mode on the CPU tests' small board: the save area's layout, an image
// that RSM refuses (the CPU shuts down), and (kelvodbg) a round trip from 64-bit mode.
#include <cstring>

#include "tests/cpu_system/system_fixture.h"

namespace {

constexpr u32 kSmbase = 0x30000;

class SmmTest : public CpuSystemTest {
 protected:
  void put(u64 paddr, std::initializer_list<u8> bytes) {
    std::vector<u8> v(bytes);
    test_board::guest_write(paddr, v.data(), unsigned(v.size()));
  }
  u32 dword(u64 paddr) {
    u32 v;
    std::memcpy(&v, test_board::ram + paddr, 4);
    return v;
  }
  // Raises an SMI and runs until the tick limit.
  void run_smi(u64 ticks) {
    cpu()->signal_smi();
    test_board::kill = false;
    test_board::kill_at_tick = test_board::ticks + ticks;
    while (!test_board::kill) cpu()->execution_loop();
  }
};

// The handler sets a bit in the saved EFER that no model allows: RSM shuts the CPU down
// instead of resuming the interrupted code.
TEST_F(SmmTest, RsmRefusesABadImage) {
  kv_processor_c* c = cpu();
  const u16 efer_at = kv_build::x86_64 ? 0xFED0 : 0xFF10;
  // or byte [cs:efer_at], 8 ; rsm
  put(kSmbase + 0x8000, {0x2E, 0x80, 0x0E, u8(efer_at), u8(efer_at >> 8), 0x08, 0x0F, 0xAA});
  put(0x1000, {0x66, 0xB8, 0x78, 0x56, 0x34, 0x12, 0xF4});  // mov eax, 0x12345678 ; hlt
  c->gen_reg[0] = 0;
  run_smi(2000);
  const std::string log = take_log();
  EXPECT_TRUE(contains(log, "Enter to System Management Mode"));
  EXPECT_TRUE(contains(log, "SMM restore: Attempt to set EFER reserved bits: 0x00000008 !"));
  EXPECT_TRUE(contains(log, "RSM: Incorrect state when restoring CPU state - shutdown !"));
  EXPECT_EQ(c->activity_state, u32(KV_ACT_HLT));
  EXPECT_EQ(c->get_reg32(0), 0u);  // never resumed
  EXPECT_EQ(dword(kSmbase + 0xFEFC), kv_build::x86_64 ? 0x00020064u : 0x00020000u);
}

// PAE paging outside long mode: RSM loads the PDPTRs again from the restored CR3, and a
// PDPT that has become invalid in the meantime refuses the image.
TEST_F(SmmTest, RsmReloadsThePdpt) {
  kv_processor_c* c = cpu();
  // PDPT at 0x10000 -> PD at 0x11000 with a 2 MB page for the first 2 MB.
  const u64 pdpte = 0x11000 | 1, pde = 0x83;
  test_board::guest_write(0x10000, &pdpte, 8);
  test_board::guest_write(0x11000, &pde, 8);
  put(0x1000, {0x90, 0xF4});            // nop ; hlt
  put(kSmbase + 0x8000, {0x0F, 0xAA});  // rsm
  c->cr4_allow_mask |= KV_CR4_PAE;
  c->CR3 = 0x10000;
  c->CR4 |= KV_CR4_PAE;
  c->CR0 |= KV_CR0_PE | KV_CR0_PG;
  for (unsigned s = 0; s < 6; s++) c->sregs[s].cache.u.segment.limit_scaled = 0xFFFFFFFFu;
  ASSERT_TRUE(c->load_pdptrs(0x10000));
  test_board::set_code(c, 0x1000, true);
  run_smi(200);
  EXPECT_EQ(c->activity_state, u32(KV_ACT_HLT));
  EXPECT_EQ(u32(c->RIP()), 0x1002u);
  EXPECT_EQ(c->PDPTR_CACHE[0], pdpte);
  EXPECT_FALSE(contains(take_log(), "RSM: Incorrect state"));
  // The same round trip with the PDPT entry spoiled while in SMM.
  // mov dword [0x10000], 0x111E1 (reserved bits 5-8 set) ; rsm
  put(kSmbase + 0x8000, {0x66, 0x67, 0xC7, 0x05, 0x00, 0x00, 0x01, 0x00, 0xE1, 0x11, 0x01, 0x00, 0x0F, 0xAA});
  c->activity_state = KV_ACT_ACTIVE;
  test_board::set_code(c, 0x1000, true);
  run_smi(200);
  const std::string log = take_log();
  EXPECT_TRUE(contains(log, "SMM restore: PDPTR check failed !"));
  EXPECT_TRUE(contains(log, "RSM: Incorrect state when restoring CPU state - shutdown !"));
}

TEST_F(SmmTest, RsmOutsideSmmRaisesUd) {
  kv_processor_c* c = cpu();
  put(0x1000, {0x0F, 0xAA});
  // #UD through the real-mode vector table to a hlt at 0x2000
  put(6 * 4, {0x00, 0x20, 0x00, 0x00});
  put(0x2000, {0xF4});
  test_board::kill_at_tick = 200;
  while (!test_board::kill) c->execution_loop();
  EXPECT_TRUE(contains(take_log(), "RSM not in System Management Mode !"));
  EXPECT_EQ(u32(c->RIP()), 0x2001u);
}

#if KV_SUPPORT_X86_64
// A CPU in 64-bit mode saves RAX whole, and RSM brings back long mode and RIP.
TEST_F(SmmTest, RoundTripFrom64BitMode) {
  kv_processor_c* c = cpu();
  // Identity-map the first 2 MB: PML4 at 0x10000, PDPT at 0x11000, PD at 0x12000.
  put(0x10000, {0x03, 0x10, 0x01, 0});
  put(0x11000, {0x03, 0x20, 0x01, 0});
  put(0x12000, {0x83, 0, 0, 0});
  put(0x1000, {0x48, 0xFF, 0xC0, 0xF4});  // inc rax ; hlt
  put(kSmbase + 0x8000, {0x0F, 0xAA});    // rsm
  c->CR3 = 0x10000;
  c->cr4_allow_mask |= KV_CR4_PAE;  // the fixture leaves the mask to the model set-up
  c->CR4 |= KV_CR4_PAE;
  c->EFER = KV_EFER_LME | KV_EFER_LMA;
  c->CR0 |= KV_CR0_PE | KV_CR0_PG;
  seg_register_t& cs = c->sregs[KV_SEG_REG_CS];
  cs.cache.valid = KV_SEG_VALID_CACHE;
  cs.cache.segment = true;
  cs.cache.p = true;
  cs.cache.type = 0xB;
  cs.cache.u.segment.l = true;
  cs.cache.u.segment.d_b = false;
  for (unsigned s = 0; s < 6; s++) {
    c->sregs[s].cache.valid = KV_SEG_VALID_CACHE;
    c->sregs[s].cache.segment = true;
    c->sregs[s].cache.p = true;
  }
  c->LDTR.cache.valid = 0;
  c->change_cpu_mode();
  c->tlb_flush_all();
  ASSERT_EQ(c->cpu_mode, u32(KV_MODE_LONG_64));
  c->gen_reg[0] = 0x1122334455667788ull;
  c->gen_reg[9] = 0x0102030405060708ull;
  run_smi(2000);
  EXPECT_EQ(dword(kSmbase + 0xFFF8), 0x55667788u);
  EXPECT_EQ(dword(kSmbase + 0xFFFC), 0x11223344u);
  EXPECT_EQ(dword(kSmbase + 0xFFF8 - 8 * 9 + 4), 0x01020304u);  // R9
  EXPECT_EQ(dword(kSmbase + 0xFED0) & KV_EFER_LMA, u32(KV_EFER_LMA));
  EXPECT_EQ(dword(kSmbase + 0xFF78), 0x1000u);
  EXPECT_EQ(c->cpu_mode, u32(KV_MODE_LONG_64)) << take_log();
  EXPECT_EQ(c->gen_reg[0], 0x1122334455667789ull);
  EXPECT_EQ(c->in_smm, 0u);
}

// Restoring CR4.VMXE would enter VMX operation behind the firmware's back.
TEST_F(SmmTest, RsmRefusesVmxe) {
  // or word [cs:0xFF48], 0x2000 ; rsm
  put(kSmbase + 0x8000, {0x2E, 0x81, 0x0E, 0x48, 0xFF, 0x00, 0x20, 0x0F, 0xAA});
  put(0x1000, {0xF4});
  run_smi(2000);
  const std::string log = take_log();
  EXPECT_TRUE(contains(log, "SMM restore: CR4.VMXE is set in restore image !"));
  EXPECT_TRUE(contains(log, "RSM: Incorrect state when restoring CPU state - shutdown !"));
}
#endif

}  // namespace
