// The configurable CPU model: masks and CPUID leaves from the "cpuid" options, the
// checks between options, and a guest that probes CPUID as firmware does.
#include <fstream>
#include <iterator>
#include <vector>

#include "tests/cpu_system/system_fixture.h"

namespace {

using Leaf = cpuid_leaf_t;

Leaf query(kv_processor_c* c, u32 f, u32 s = 0) {
  Leaf l;
  c->cpuid_model->query_leaf(f, s, &l);
  return l;
}

void expect_leaf(const Leaf& l, u32 a, u32 b, u32 c, u32 d) {
  EXPECT_EQ(l.eax, a);
  EXPECT_EQ(l.ebx, b);
  EXPECT_EQ(l.ecx, c);
  EXPECT_EQ(l.edx, d);
}

using CpuidTest = CpuSystemTest;

TEST_F(CpuidTest, DefaultModel) {
  kv_processor_c* c = cpu();
  if (kv_build::full) {
    // "cpuid.vmx" is on by default, but no VMX is offered until its unit exists.
    EXPECT_EQ(c->isa_extension_mask, kv_vmx_unit_built ? 0x3B079Fu : 0x39079Fu);
    EXPECT_EQ(c->cpu_extension_mask, 0x119FFu);
#if KV_SUPPORT_VMX
    EXPECT_EQ(c->vmx_extension_mask, kv_vmx_unit_built ? 0xFu : 0u);
#endif
  } else {
    EXPECT_EQ(c->isa_extension_mask, 0x1079Fu);
    EXPECT_EQ(c->cpu_extension_mask, 0x1FFu);
  }
  EXPECT_EQ(model()->highest_basic_leaf, 5u);
  EXPECT_EQ(model()->highest_ext_leaf, 0x80000008u);
  EXPECT_STREQ(model()->model_name(), "kelvo");
  expect_leaf(query(c, 0), 5, 0x756E6547, 0x6C65746E, 0x49656E69);  // "GenuineIntel"
  Leaf l1 = query(c, 1);
  EXPECT_EQ(l1.eax, 0x633u);
  EXPECT_EQ(l1.ebx, 0x00010800u);
  EXPECT_EQ(l1.edx, 0x1FCBFBFFu);  // APIC enabled by the reset
  if (kv_build::full) {
    EXPECT_EQ(l1.ecx, kv_vmx_unit_built ? 0x2028u : 0x2008u);
    expect_leaf(query(c, 0x80000001), 0, 0, 0x101, 0x2A100000);
    EXPECT_EQ(query(c, 0x80000008).eax, 0x3028u);
  } else {
    EXPECT_EQ(l1.ecx, 0x8u);
    expect_leaf(query(c, 0x80000001), 0, 0, 0, 0);
    EXPECT_EQ(query(c, 0x80000008).eax, 0x2028u);
  }
  expect_leaf(query(c, 5), 0x40, 0x40, 3, 0x20);
  // Unknown leaves answer as the highest basic leaf.
  expect_leaf(query(c, 7), 0x40, 0x40, 3, 0x20);
  expect_leaf(query(c, 0x80000009), 0x40, 0x40, 3, 0x20);
  // The brand string, four little-endian words a leaf.
  Leaf b = query(c, 0x80000003);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b), 16), "tel(R) Pentium(R");
}

TEST_F(CpuidTest, LeavesReadTheCpuAtQueryTime) {
  kv_processor_c* c = cpu();
  c->msr.apicbase &= ~u64(0x800);
  EXPECT_EQ(query(c, 1).edx & (1u << 9), 0u);
  if (kv_build::full) {
    c->cpu_mode = KV_MODE_LONG_64;
    EXPECT_EQ(query(c, 0x80000001).edx, 0x2A100800u);
  }
}

TEST_F(CpuidTest, LimitForWindowsNt) {
  kv_generic_model_options_t o;
  o.cpuid_limit_winnt = true;
  make(1, o);
  EXPECT_EQ(query(cpu(), 0).eax, 2u);
  expect_leaf(query(cpu(), 5), 0x00410601, 0, 0, 0);
  EXPECT_EQ(query(cpu(), 0x80000000).eax, 0x80000008u);  // extended leaves unaffected
}

TEST_F(CpuidTest, SseLevelsAndVendorPadding) {
  kv_generic_model_options_t o;
  o.sse = 6;
  std::snprintf(o.vendor_string, sizeof o.vendor_string, "Kelvo");
  make(1, o);
  const u32 ecx = query(cpu(), 1).ecx;
  EXPECT_EQ(ecx & 0x980201, 0x980201u);                  // SSE3, SSSE3, SSE4.1, SSE4.2, POPCNT
  expect_leaf(query(cpu(), 0), 5, 0x766C654B, 0, 0x6F);  // "Kelv" "o\0\0\0" then zeros
}

// A contradiction between options leaves the ISA mask empty, with the first failing
// check's message.
TEST_F(CpuidTest, ConflictingOptions) {
  struct Case {
    void (*set)(kv_generic_model_options_t&);
    const char* message;
    bool full_only;
  } cases[] = {
      {[](kv_generic_model_options_t& o) { o.mmx = false; },
       "PANIC: SSE support requires P6 emulation with MMX enabled !", false},
      {[](kv_generic_model_options_t& o) { o.xsaveopt = true; }, "PANIC: XSAVEOPT emulation requires XSAVE !",
       false},
      {[](kv_generic_model_options_t& o) { o.aes = true; }, "PANIC: AES support requires SSSE3 or higher !",
       false},
      {[](kv_generic_model_options_t& o) {
         o.x86_64 = false;
         o.vmx = 0;
       },
       "PANIC: VMXx2 emulation requires x86-64 support !", true},
      {[](kv_generic_model_options_t& o) {
         o.sse = 4;
         o.xsave = true;
         o.avx = 1;
         o.tbm = true;
       },
       "PANIC: TBM emulation requires AVX and XOP support !", true},
  };
  for (const Case& k : cases) {
    if (k.full_only && !kv_build::full) continue;
    kv_generic_model_options_t o;
    k.set(o);
    // Not attached: the handler table is the process's, and an empty mask would leave
    // it without any instruction for the tests that follow.
    kv_generic_model_c m(cpu(), o);
    std::string log = take_log();
    EXPECT_TRUE(contains(log, k.message)) << k.message << "\n" << log;
    EXPECT_EQ(m.isa_extensions_bitmask, 0u) << k.message;
    EXPECT_NE(m.cpu_extensions_bitmask, 0u) << k.message;
    EXPECT_EQ(m.highest_basic_leaf, 2u) << k.message;
  }
}

TEST_F(CpuidTest, X2apicTopology) {
  kv_generic_model_options_t o;
  o.apic = 3;
  make(1, o);
  EXPECT_EQ(model()->highest_basic_leaf, 11u);
  expect_leaf(query(cpu(), 0xB, 0), 1, 1, 0, 0);
  // Two threads a core, two cores, two packages, as seen by the CPU with id 3.
  cpu()->cpu_id = 3;
  model()->threads_per_core = model()->cores_per_processor = model()->processors = 2;
  expect_leaf(query(cpu(), 0xB, 0), 1, 2, 0x100, 3);
  expect_leaf(query(cpu(), 0xB, 1), 1, 2, 0x201, 3);
  expect_leaf(query(cpu(), 0xB, 2), 1, 2, 2, 3);
  expect_leaf(query(cpu(), 0xB, 3), 0, 0, 3, 3);
  EXPECT_EQ(query(cpu(), 1).ebx, 0x03040800u);
}

TEST_F(CpuidTest, AllLeavesLoggedOnRequest) {
  model()->log_all_leaves();
  std::string log = take_log();
  EXPECT_TRUE(contains(log, "CPUID[0x00000001]: 00000633 00010800")) << log;
  EXPECT_TRUE(contains(log, "CPUID[0x80000008]:")) << log;
}

std::vector<u8> read_rom(const char* name) {
  std::ifstream f(std::string(KV_SYSTEM_ROM_DIR) + "/" + name, std::ios::binary);
  return std::vector<u8>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The guest's own view: CPUID run from the reset vector.
TEST_F(CpuidTest, GuestProbe) {
  test_board::load_rom(read_rom("cpuid_probe.bin"));
  cpu()->reset_registers();
  test_board::port_e9.clear();
  test_board::kill_at_tick = 1000000;
  while (!test_board::kill) cpu()->execution_loop();
  EXPECT_LT(test_board::ticks, test_board::kill_at_tick) << take_log();
  EXPECT_EQ(test_board::port_e9, "GenuineIntel\n              Intel(R) Pentium(R) 4 CPU        \nA5\n");
}

}  // namespace
