// The EPT walk (kelvodbg): translations, the permission each access needs, accessed and
// dirty bits, misconfigurations against violations and the violation's qualification.
#include <cstring>

#include "cpu/ept.h"
#include "tests/cpu_system/system_fixture.h"

#if KV_SUPPORT_VMX
namespace {

constexpr u64 kPml4 = 0x20000, kPdpt = 0x21000, kPd = 0x22000, kPt = 0x23000;
constexpr u64 kLeaf = kPt + 8 * 3;  // the PTE of guest-physical page 3

class EptWalkTest : public CpuSystemTest {
 protected:
  void SetUp() override {
    CpuSystemTest::SetUp();
    put(kPml4, kPdpt | 7);
    put(kPdpt, kPd | 7);
    put(kPd, kPt | 7);
    put(kLeaf, 0x345000 | (6 << 3) | 7);  // write-back memory
  }
  static void put(u64 paddr, u64 v) { test_board::guest_write(paddr, &v, 8); }
  static u64 get(u64 paddr) {
    u64 v;
    std::memcpy(&v, test_board::ram + paddr, 8);
    return v;
  }
  kv_ept_result_t walk(u64 eptp, u64 gpa, bool gla_valid, bool page_walk, unsigned rw) {
    kv_ept_result_t r;
    const bool ok = cpu()->ept_walk_tables(eptp, gpa, 0x7000, gla_valid, page_walk, rw, &r);
    EXPECT_EQ(ok, r.failure == KV_EPT_OK);
    return r;
  }
};

TEST_F(EptWalkTest, Translates) {
  kv_ept_result_t r = walk(kPml4 | 6 << 3 | 3, 0x3ABC, true, false, KV_READ);
  EXPECT_EQ(r.failure, KV_EPT_OK);
  EXPECT_EQ(r.host_paddr, 0x345ABCu);
  EXPECT_EQ(get(kLeaf) & 0x300, 0u);  // accessed and dirty bits off in the pointer
  put(kPd + 8, 0x600000 | 0x80 | 7);  // a 2 MB page
  r = walk(kPml4, 0x212345, true, false, KV_EXECUTE);
  EXPECT_EQ(r.host_paddr, 0x612345u);
  put(kPml4, kPdpt | 0x80 | 7);  // PS in a PML4 entry
  EXPECT_EQ(walk(kPml4, 0x3000, true, false, KV_READ).failure, KV_EPT_MISCONFIGURATION);
}

TEST_F(EptWalkTest, AccessedAndDirtyBits) {
  const u64 eptp = kPml4 | 0x40;
  // A guest page walk writes the guest's accessed bits, so it needs write permission...
  put(kLeaf, 0x345000 | 5);
  kv_ept_result_t r = walk(eptp, 0x3000, true, true, KV_READ);
  EXPECT_EQ(r.failure, KV_EPT_VIOLATION);
  EXPECT_EQ(r.qualification, 2u | 5u << 3 | 0x80);  // the linear address is valid, not translated
  // ... and dirties the leaf; the tables above get their accessed bits.
  put(kLeaf, 0x345000 | 7);
  EXPECT_EQ(walk(eptp, 0x3000, true, true, KV_READ).failure, KV_EPT_OK);
  EXPECT_EQ(get(kLeaf) & 0x300, 0x300u);
  EXPECT_EQ(get(kPml4) & 0x300, 0x100u);
  EXPECT_EQ(get(kPd) & 0x300, 0x100u);
  // The PDPT load has no linear address: a plain read, no dirty bit.
  put(kLeaf, 0x345000 | 1);
  EXPECT_EQ(walk(eptp, 0x3000, false, true, KV_READ).failure, KV_EPT_OK);
  EXPECT_EQ(get(kLeaf) & 0x300, 0x100u);
}

TEST_F(EptWalkTest, MisconfigurationsAndViolations) {
  for (u64 perms : {2, 6}) {
    put(kLeaf, 0x345000 | perms);
    const kv_ept_result_t r = walk(kPml4, 0x3000, true, false, KV_READ);
    EXPECT_EQ(r.failure, KV_EPT_MISCONFIGURATION) << perms;
    EXPECT_EQ(r.qualification, 0u);
  }
  put(kLeaf, 0x345000 | 7);
  for (u64 type : {2, 3, 7}) {
    put(kPd, kPt | type << 3 | 7);  // also above the leaf
    EXPECT_EQ(walk(kPml4, 0x3000, true, false, KV_READ).failure, KV_EPT_MISCONFIGURATION) << type;
  }
  put(kPd, kPt | 7);
  put(kLeaf, 0x345000 | 1ull << 45 | 7);
  EXPECT_EQ(walk(kPml4, 0x3000, true, false, KV_READ).failure, KV_EPT_MISCONFIGURATION);
  // A write to a read-only page: the final translation of a linear access.
  put(kLeaf, 0x345000 | 5);
  kv_ept_result_t r = walk(kPml4, 0x3000, true, false, KV_WRITE);
  EXPECT_EQ(r.failure, KV_EPT_VIOLATION);
  EXPECT_EQ(r.qualification, 2u | 5u << 3 | 0x80 | 0x100);
  EXPECT_FALSE(r.suppress_ve);
  // Not present, with #VE suppressed and NMIs blocked by an IRET in progress.
  put(kLeaf, 1ull << 63);
  cpu()->nmi_blocked_at_iret = 1;
  r = walk(kPml4, 0x3000, false, false, KV_EXECUTE);
  EXPECT_EQ(r.failure, KV_EPT_VIOLATION);
  EXPECT_EQ(r.qualification, 4u | 0x1000);
  EXPECT_TRUE(r.suppress_ve);
  EXPECT_TRUE(
      contains(take_log(), "VMEXIT: EPT violation for guest paddr 0x000000003000 laddr 0x0000000000007000"));
}

}  // namespace
#endif
