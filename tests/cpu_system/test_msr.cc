// Model-specific registers: the architectural MSRs and their checks, the APIC base, the
// user-defined MSRs of the "cpu.msrs" file and the unknown-MSR path.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cpu/msr.h"
#include "framework/pc_system.h"
#include "temp_dir.h"
#include "tests/cpu_system/system_fixture.h"

namespace {

using MsrTest = CpuSystemTest;

bool rd(kv_processor_c* c, u32 index, u64* v) { return read_msr_value(c, index, v); }
bool wr(kv_processor_c* c, u32 index, u64 v) { return write_msr_value(c, index, v); }

TEST_F(MsrTest, UnknownMsr) {
  kv_processor_c* c = cpu();
  u64 v = 5;
  c->msr.ignore_bad_msrs = false;
  EXPECT_FALSE(rd(c, 0x80000000u, &v));
  EXPECT_FALSE(wr(c, 0x80000000u, 1));
  c->msr.ignore_bad_msrs = true;
  EXPECT_TRUE(rd(c, 0x80000000u, &v));
  EXPECT_EQ(v, 0u);
  EXPECT_TRUE(wr(c, 0x80000000u, 1));
  std::string log = take_log();
  EXPECT_TRUE(contains(log, "RDMSR: Unknown register 0x80000000")) << log;
  EXPECT_TRUE(contains(log, "WRMSR: Unknown register 0x80000000")) << log;
}

TEST_F(MsrTest, MemoryTypes) {
  kv_processor_c* c = cpu();
  u64 v;
  EXPECT_TRUE(rd(c, KV_MSR_PAT, &v));
  EXPECT_EQ(v, 0x0007040600070406u);
  for (u64 bad : {0x02ull, 0x0300ull, 0x08ull << 56}) EXPECT_FALSE(wr(c, KV_MSR_PAT, bad)) << std::hex << bad;
  EXPECT_TRUE(wr(c, KV_MSR_PAT, 0x0707070707070707ull));
  EXPECT_FALSE(wr(c, KV_MSR_MTRRFIX4K_C0000, 0x07));  // 7 is a PAT type only
  EXPECT_TRUE(wr(c, KV_MSR_MTRRFIX4K_C0000, 0x0606060605050404ull));
  EXPECT_FALSE(wr(c, KV_MSR_MTRRPHYSBASE0, 0x3));             // type 3 is reserved
  EXPECT_FALSE(wr(c, KV_MSR_MTRRPHYSBASE0, 1ull << 40 | 6));  // beyond 40 bits
  EXPECT_FALSE(wr(c, KV_MSR_MTRRPHYSBASE0 + 1, 0x800 | 1));   // mask reserved bits
  EXPECT_TRUE(wr(c, KV_MSR_MTRRPHYSBASE0, 0x12345006));
  EXPECT_FALSE(wr(c, KV_MSR_MTRR_DEFTYPE, 0x1000 | 6));
  EXPECT_TRUE(wr(c, KV_MSR_MTRR_DEFTYPE, 0xC06));
  EXPECT_FALSE(wr(c, KV_MSR_MTRRCAP, 0));
  EXPECT_TRUE(rd(c, KV_MSR_MTRRCAP, &v));
  EXPECT_EQ(v, 0x508u);
  // A hardware reset brings them back; a soft reset keeps them.
  kv_reset_cpu_msrs(c, KV_RESET_KIND_SOFT);
  EXPECT_EQ(c->msr.mtrr_deftype, 0xC06);
  kv_reset_cpu_msrs(c, KV_RESET_KIND_HARD);
  EXPECT_EQ(c->msr.mtrr_deftype, 0);
  EXPECT_EQ(c->msr.pat, 0x0007040600070406u);
}

TEST_F(MsrTest, SysenterMsrs) {
  kv_processor_c* c = cpu();
  EXPECT_TRUE(wr(c, KV_MSR_SYSENTER_CS, 0x1234500008ull));
  EXPECT_EQ(c->msr.sysenter_cs_msr, 0x34500008u);  // the low half
  if (kv_build::x86_64) {
    EXPECT_FALSE(wr(c, KV_MSR_SYSENTER_ESP, 0x0000800000000000ull));
    EXPECT_TRUE(wr(c, KV_MSR_SYSENTER_EIP, 0xFFFF800000001000ull));
  } else {
    EXPECT_TRUE(wr(c, KV_MSR_SYSENTER_ESP, 0x0000800000001000ull));
    EXPECT_EQ(c->msr.sysenter_esp_msr, 0x1000u);
  }
  kv_reset_cpu_msrs(c, KV_RESET_KIND_SOFT);
  EXPECT_EQ(c->msr.sysenter_cs_msr, 0u);
  // Without the feature the MSRs take the unknown path.
  c->isa_extension_mask &= ~kv_isa_bit(KV_ISA_SYSENTER_SYSEXIT);
  c->msr.ignore_bad_msrs = false;
  u64 v;
  EXPECT_FALSE(rd(c, KV_MSR_SYSENTER_CS, &v));
  EXPECT_TRUE(contains(take_log(), "RDMSR MSR_SYSENTER_CS: SYSENTER/SYSEXIT feature not enabled !"));
}

TEST_F(MsrTest, EferAndTsc) {
  kv_processor_c* c = cpu();
  EXPECT_FALSE(wr(c, KV_MSR_EFER, 0x2));  // reserved
  if (kv_build::x86_64) {
    EXPECT_TRUE(wr(c, KV_MSR_EFER, 0x800 | KV_EFER_LMA));
    EXPECT_EQ(c->EFER, 0x800u);  // LMA is the processor's own
  } else {
    EXPECT_TRUE(wr(c, KV_MSR_EFER, 0x800));
    EXPECT_EQ(c->EFER, 0x800u);
  }
  ticks(1000);
  EXPECT_TRUE(wr(c, KV_MSR_TSC, 500));
  ticks(20);
  u64 v;
  EXPECT_TRUE(rd(c, KV_MSR_TSC, &v));
  EXPECT_EQ(v, 520u);
}

TEST_F(MsrTest, ApicBase) {
  kv_processor_c* c = cpu();
  u64 v;
  EXPECT_TRUE(rd(c, KV_MSR_APICBASE, &v));
  EXPECT_EQ(v, 0xFEE00900u);
  EXPECT_FALSE(wr(c, KV_MSR_APICBASE, 0xFEE00901u));         // reserved bit
  EXPECT_FALSE(wr(c, KV_MSR_APICBASE, 1ull << 40 | 0x900));  // beyond 40 bits
  EXPECT_TRUE(wr(c, KV_MSR_APICBASE, 0xFEF00800u));          // moved, bootstrap flag off
  EXPECT_TRUE(c->lapic.is_selected(0xFEF00020u));
  EXPECT_FALSE(c->lapic.is_selected(0xFEE00020u));
  // Globally disabled: the window goes, and the APIC comes back enabled in its power-up
  // state (a system-bus APIC needs no reset for that).
  c->lapic.set_tpr(0x20);
  EXPECT_TRUE(wr(c, KV_MSR_APICBASE, 0xFEE00000u));
  EXPECT_FALSE(c->lapic.is_selected(0xFEE00020u));
  EXPECT_TRUE(contains(take_log(), "WRMSR: MSR_APICBASE APIC global enable bit cleared !"));
  EXPECT_TRUE(wr(c, KV_MSR_APICBASE, 0xFEE00900u));
  EXPECT_EQ(c->msr.apicbase, 0xFEE00900u);
  EXPECT_TRUE(c->lapic.is_selected(0xFEE00020u));
  EXPECT_EQ(c->lapic.get_tpr(), 0u);
  // On the older three-wire APIC bus (no xAPIC) a disabled APIC stays off until reset:
  // every APIC base write is ignored till then.
  c->cpu_extension_mask &= ~kv_feat_bit(KV_FEAT_XAPIC);
  EXPECT_TRUE(wr(c, KV_MSR_APICBASE, 0xFEE00000u));
  EXPECT_TRUE(wr(c, KV_MSR_APICBASE, 0xFEE00900u));
  EXPECT_EQ(c->msr.apicbase, 0xFEE00000u);
  EXPECT_FALSE(c->lapic.is_selected(0xFEE00020u));
  c->lapic.reset(KV_RESET_KIND_HARD);
  EXPECT_EQ(c->msr.apicbase, 0xFEE00900u);
  EXPECT_TRUE(c->lapic.is_selected(0xFEE00020u));
}

TEST_F(MsrTest, X2apicStates) {
  kv_generic_model_options_t o;
  o.apic = 3;
  make(1, o);
  kv_processor_c* c = cpu();
  u64 v;
  EXPECT_FALSE(rd(c, 0x802, &v));                     // not in x2APIC mode yet
  EXPECT_FALSE(wr(c, KV_MSR_APICBASE, 0xFEE00500u));  // enable-less x2APIC state
  EXPECT_TRUE(wr(c, KV_MSR_APICBASE, 0xFEE00D00u));   // to x2APIC
  EXPECT_TRUE(rd(c, 0x802, &v));
  EXPECT_EQ(v, 0u);                                   // the whole id
  EXPECT_FALSE(wr(c, KV_MSR_APICBASE, 0xFEE00900u));  // back to xAPIC is refused
  EXPECT_FALSE(c->lapic.is_selected(0xFEE00020u));    // no page in x2APIC mode
}

class UserMsrTest : public CpuSystemTest {
 protected:
  std::string write_file(const std::string& text) {
    std::string path = scratch.file("msrs.txt");
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    return path;
  }
  kv_test::ScratchDir scratch{"msrs"};
};

TEST_F(UserMsrTest, DefinitionFile) {
  kv_processor_c* c = cpu();
  std::string path = write_file(
      "# index type reset reserved ignored\n"
      "\n"
      "1a0 1 00000000 00000000 00000000 00000000 00000000 00000000\n"
      "1a0 0 00000000 00000000 00000000 00000000 00000000 00000000\n"
      "1a1 0 00000000 00000012 00000000 0000ff00 00000000 000000ff\n"
      "1a2 3 00000000 00000000 00000000 00000000 00000000 00000000\n"
      "1a3 2 00000000 00000000 00000000 00000000 00000000 00000000\n"
      "1a4 0 00000000 00000000 00000000 00000000 00000000\n"
      "1a5 0 00000000 00000000 00000000 00000000 00000000 00000000\n");
  EXPECT_EQ(load_msr_definitions(c, path.c_str()), -1);  // the seven-field line ends it
  std::string log = take_log();
  EXPECT_TRUE(contains(log, "MSR[0x1a0] is already defined!")) << log;
  EXPECT_TRUE(contains(log, "MSR[0x1a2] unknown type !")) << log;
  EXPECT_TRUE(contains(log, ":8 > error parsing MSRs config file!")) << log;
  EXPECT_TRUE(contains(log, "loaded MSR[0x1a1] type=0 00000000:00000012 00000000:0000ff00 00000000:000000ff"))
      << log;
  ASSERT_NE(c->msr.user[0x1A0], nullptr);
  EXPECT_EQ(c->msr.user[0x1A0]->type, 1u);
  EXPECT_EQ(c->msr.user[0x1A2], nullptr);
  EXPECT_EQ(c->msr.user[0x1A5], nullptr);

  u64 v;
  EXPECT_TRUE(rd(c, 0x1A1, &v));
  EXPECT_EQ(v, 0x12u);
  // Bits 0-7 are ignored (kept as they were), bits 8-15 reserved (may not change).
  EXPECT_TRUE(wr(c, 0x1A1, 0x10055));
  EXPECT_TRUE(rd(c, 0x1A1, &v));
  EXPECT_EQ(v, 0x10012u);
  EXPECT_FALSE(wr(c, 0x1A1, 0x100));
  EXPECT_TRUE(contains(take_log(), "WRMSR: Write failed to MSR 0x1a1 - #GP fault"));
  EXPECT_FALSE(wr(c, 0x1A3, 1ull << 40));                             // physical address type
  EXPECT_EQ(wr(c, 0x1A0, 0x0000800000000000ull), !kv_build::x86_64);  // canonical type
  // A hardware reset restores the reset values.
  kv_reset_cpu_msrs(c, KV_RESET_KIND_HARD);
  EXPECT_TRUE(rd(c, 0x1A1, &v));
  EXPECT_EQ(v, 0x12u);
}

TEST_F(UserMsrTest, MissingFileIsReported) {
  EXPECT_EQ(load_msr_definitions(cpu(), "/nonexistent/kv_msrs.txt"), -1);
  EXPECT_TRUE(contains(take_log(), "could not open the MSR definition file '/nonexistent/kv_msrs.txt'"));
  EXPECT_EQ(load_msr_definitions(cpu(), write_file("# nothing\n").c_str()), 0);
}

// The instruction bodies: CPL 0 only, the register halves, #GP on a refusal.
TEST_F(MsrTest, Instructions) {
  kv_processor_c* c = cpu();
  c->gen_reg[1] = KV_MSR_PAT;
  c->gen_reg[0] = 0x06060606;
  c->gen_reg[2] = 0x04040404;
  wrmsr_instruction(c);
  EXPECT_EQ(c->msr.pat, 0x0404040406060606ull);
  c->gen_reg[0] = c->gen_reg[2] = 0;
  rdmsr_instruction(c);
  EXPECT_EQ(c->gen_reg[0], 0x06060606u);
  EXPECT_EQ(c->gen_reg[2], 0x04040404u);
  c->msr.ignore_bad_msrs = false;
  c->gen_reg[1] = 0x12345678;
  if (setjmp(c->exception_jump) == 0) {
    rdmsr_instruction(c);
    ADD_FAILURE() << "no #GP";
  }
  EXPECT_EQ(c->last_exception_vector, 13u);
}

}  // namespace
