// The predefined CPU models: each one's masks (against the named feature lists), leaf 0,
// leaf 1, leaf 7, leaf 0x80000001 and brand string, the leaves that follow the CPU's
// state, the answers to unknown functions and the construction warnings.
#include <cstring>
#include <string>
#include <vector>

#include "cpu/cpu_models/predefined_model.h"
#include "tests/cpu_system/system_fixture.h"

namespace {

using Leaf = cpuid_leaf_t;

// The model's mask written out as named bits, an independent spelling of the same value.
u64 isa(std::initializer_list<unsigned> bits) {
  // OR makes the order of the list and any duplicate harmless. The one is widened to u64 before
  // the shift because a feature number may exceed 31, where a 32-bit shift would be undefined.
  u64 m = 0;
  for (unsigned b : bits) m |= u64(1) << b;
  return m;
}
// Both ends are included: range(2, 4) gives 0x1C. A first above last gives 0, and last must stay
// below 64 because the shift is done in 64 bits.
u64 range(unsigned first, unsigned last) {
  u64 m = 0;
  for (unsigned b = first; b <= last; b++) m |= u64(1) << b;
  return m;
}

// Stands in the ext and leaf7_ebx columns for a leaf that the model's row does not check;
// EveryModelMatchesItsTable skips the query when it finds it.
constexpr u32 kNoLeaf = 0xFFFFFFFFu;

// One row of expectations per predefined model. The row's position in kCases is also the index
// handed to kv_create_predefined_model, so rows must keep the order of the predefined models.
struct model_case {
  const char* name;
  const char* vendor;
  // Leaf 1 EAX, then the highest basic leaf (leaf 0 EAX) and the highest extended leaf (leaf
  // 0x80000000 EAX).
  u32 sig, basic, ext;
  // Includes VMX where the processor itself has it; the test removes that bit when the VMX unit is
  // not built.
  u64 isa_mask;
  u64 feat_mask;
  // The first two are leaf 1's registers, with the APIC enabled and CR4.OSXSAVE clear; those two
  // bits change with the CPU's state.
  u32 ecx, edx, leaf7_ebx;
  // All four registers of leaf 0x80000001, compared only when ext is not kNoLeaf. For p2_klamath,
  // which has no such leaf, the values here are therefore not checked.
  Leaf ext1;
  // At most 48 characters, without the padding zeros; null when the model has no brand string to
  // compare.
  const char* brand;
};

// These are bit numbers, not masks: they have to go through isa() or range() before they can be
// ORed into a mask such as kP4.
const unsigned X87 = KV_ISA_X87, I486 = KV_ISA_486, PENT = KV_ISA_PENTIUM, P6 = KV_ISA_P6, MMX = KV_ISA_MMX,
               SEP = KV_ISA_SYSENTER_SYSEXIT, CLF = KV_ISA_CLFLUSH, SSE = KV_ISA_SSE, SSE2 = KV_ISA_SSE2,
               SSE3 = KV_ISA_SSE3, SSSE3 = KV_ISA_SSSE3, MON = KV_ISA_MONITOR_MWAIT, VMX = KV_ISA_VMX,
               MOVBE = KV_ISA_MOVBE;
const u64 kP4 = isa({X87, I486, PENT, P6, MMX, SEP, CLF, SSE, SSE2});
// Takes in whatever is numbered between the two ends, so a feature inserted between them in the
// enumeration becomes expected of each model built on this mask.
const u64 kFeatToPat = range(KV_FEAT_DE, KV_FEAT_PAT);
const u64 kFeatXapic = kFeatToPat | u64(1) << KV_FEAT_XAPIC;

#if KV_SUPPORT_X86_64
const unsigned SYSCALL = KV_ISA_SYSCALL_SYSRET_LEGACY, LAHF = KV_ISA_LM_LAHF_SAHF, CX16 = KV_ISA_CMPXCHG16B,
               TSCP = KV_ISA_RDTSCP, SMX = KV_ISA_SMX, XSAVE = KV_ISA_XSAVE;
// No 3DNow! on any of them (it is not built), and no LAHF/SAHF in 64-bit mode on the first.
const u64 kK8 = isa({X87, I486, PENT, P6, MMX, SYSCALL, SEP, CLF, SSE, SSE2});
// The feature masks build on one another: a bit added here also reaches kFeatTyler, kFeatPhenom
// and kFeatSandy, and with them the rows that use those.
const u64 kFeatLong = kFeatXapic | u64(1) << KV_FEAT_NX | u64(1) << KV_FEAT_LONG_MODE;
const u64 kVenice = kK8 | isa({SSE3, LAHF});
const u64 kTyler = kVenice | isa({CX16, TSCP});
const u64 kPhenom = kTyler | isa({KV_ISA_POPCNT, MON, KV_ISA_SSE4A, KV_ISA_LZCNT});
const u64 kFeatTyler =
    kFeatLong | u64(1) << KV_FEAT_FFXSR | u64(1) << KV_FEAT_XAPIC_EXT | u64(1) << KV_FEAT_CR8_VIA_LOCK;
const u64 kFeatPhenom = kFeatTyler | u64(1) << KV_FEAT_1G_PAGES | u64(1) << KV_FEAT_MISALIGNED_SSE;
// The range covers the SSE levels by their numbering, while POPCNT and MONITOR are named apart
// because they are separate feature bits.
const u64 kSse42 =
    isa({X87, I486, PENT, P6, MMX, SEP, CLF}) | range(SSE, KV_ISA_SSE4_2) | isa({KV_ISA_POPCNT, MON});
const u64 kLynnfield = kSse42 | isa({VMX, SMX, LAHF, CX16, TSCP});
const u64 kSandy =
    kSse42 | isa({VMX, LAHF, CX16, TSCP, XSAVE, KV_ISA_XSAVEOPT, KV_ISA_AES_PCLMULQDQ, KV_ISA_AVX});
const u64 kFeatSandy = kFeatLong | u64(1) << KV_FEAT_PCID | u64(1) << KV_FEAT_TSC_DEADLINE;
#endif

// The 64-bit models come last under their #if, so the indices of the first five stay the same in a
// build without x86-64. A new model needs its row at the same position as in the predefined list.
const model_case kCases[] = {
    {"p2_klamath",
     "GenuineIntel",
     0x634,
     2,
     kNoLeaf,
     isa({X87, I486, PENT, P6, MMX, SEP}),
     range(KV_FEAT_DE, KV_FEAT_MTRR),
     0,
     0x0082FBFF,
     kNoLeaf,
     {0x03020101, 0, 0, 0x0C040843},
     nullptr},
    {"p3_katmai",
     "GenuineIntel",
     0x673,
     3,
     kNoLeaf,
     isa({X87, I486, PENT, P6, MMX, SEP, SSE}),
     kFeatToPat,
     0,
     0x0383FBFF,
     kNoLeaf,
     {0, 0, 0, 0},
     nullptr},
    {"p4_willamette",
     "GenuineIntel",
     0xF12,
     2,
     0x80000004,
     kP4,
     kFeatXapic,
     0,
     0x1FEBFBFF,
     kNoLeaf,
     {0, 0, 0, 0},
     "              Intel(R) Pentium(R) 4 CPU 1.80GHz"},
    {"core_duo_t2400_yonah",
     "GenuineIntel",
     0x6EC,
     0xA,
     0x80000008,
     kP4 | isa({SSE3, MON}) | (kv_build::vmx ? isa({VMX}) : 0),
     kFeatXapic | u64(1) << KV_FEAT_NX,
     kv_build::vmx ? 0x0000C1A9u : 0x0000C189u,
     0x9FEBFBFF,
     0,
     {0, 0, 0, 0x00100000},
     "Intel(R) Core(TM) Duo CPU      T2400  @ 1.83GHz"},
    {"atom_n270",
     "GenuineIntel",
     0x106C2,
     0xA,
     0x80000008,
     kP4 | isa({SSE3, SSSE3, MON, MOVBE}),
     kFeatXapic,
     0x0040C39D,
     0xBFEBFBFF,
     0,
     {0, 0, 1, 0},
     "         Intel(R) Atom(TM) CPU N270   @ 1.60GHz"},
#if KV_SUPPORT_X86_64
    {"p4_prescott_celeron_336",
     "GenuineIntel",
     0xF41,
     3,
     0x80000008,
     kP4 | isa({SSE3, MON, CX16}),
     kFeatLong,
     0x0000651D,
     0xBFEBFBFF,
     kNoLeaf,
     {0, 0, 0, 0x20100000},
     "                Intel(R) Celeron(R) CPU 2.80GHz"},
    {"athlon64_clawhammer",
     "AuthenticAMD",
     0xF48,
     1,
     0x80000018,
     kK8,
     kFeatLong,
     0,
     0x078BFBFF,
     kNoLeaf,
     {0xF48, 0x106, 0, 0x21D3FBFF},
     "AMD Athlon(tm) 64 Processor 2800+"},
    {"athlon64_venice",
     "AuthenticAMD",
     0x20FF2,
     1,
     0x80000018,
     kVenice,
     kFeatLong | u64(1) << KV_FEAT_FFXSR,
     0x1,
     0x078BFBFF,
     kNoLeaf,
     {0x20FF2, 0x108, 0x1, 0x23D3FBFF},
     "AMD Athlon(tm) 64 Processor 3000+"},
    {"turion64_tyler",
     "AuthenticAMD",
     0x60F82,
     1,
     0x80000018,
     kTyler,
     kFeatTyler,
     0x00002001,
     0x178BFBFF,
     kNoLeaf,
     {0x60F82, 0x59F, 0x11B, 0x2BD3FBFF},
     "AMD Turion(tm) 64 X2 Mobile Technology TL-60"},
    {"phenom_8650_toliman",
     "AuthenticAMD",
     0x100F23,
     5,
     0x8000001A,
     kPhenom,
     kFeatPhenom,
     0x00802009,
     0x178BFBFF,
     kNoLeaf,
     {0x100F23, 0x10000563, 0x3FB, 0x2FD3FBFF},
     "AMD Phenom(tm) 8650 Triple-Core Processor"},
    {"core2_penryn_t9600",
     "GenuineIntel",
     0x1067A,
     0xD,
     0x80000008,
     isa({X87, I486, PENT, P6, MMX, SEP, CLF}) | range(SSE, KV_ISA_SSE4_1) |
         isa({MON, VMX, SMX, LAHF, CX16, XSAVE}),
     kFeatLong,
     0x0408E3FD,
     0xBFEBFBFF,
     0,
     {0, 0, 0x1, 0x20100000},
     "Intel(R) Core(TM)2 Duo CPU     T9600  @ 2.80GHz"},
    {"corei5_lynnfield_750",
     "GenuineIntel",
     0x106E5,
     0xB,
     0x80000008,
     kLynnfield,
     kFeatLong,
     0x0098E3FD,
     0xBFEBFBFF,
     0,
     {0, 0, 0x1, 0x28100000},
     "Intel(R) Core(TM) i5 CPU         750  @ 2.67GHz"},
    {"corei5_arrandale_m520",
     "GenuineIntel",
     0x20652,
     0xB,
     0x80000008,
     kLynnfield | isa({KV_ISA_AES_PCLMULQDQ}),
     kFeatLong,
     0x0298E3FF,
     0xBFEBFBFF,
     0,
     {0, 0, 0x1, 0x28100000},
     "Intel(R) Core(TM) i5 CPU       M 520  @ 2.40GHz"},
    {"zambezi",
     "AuthenticAMD",
     0x600F12,
     0xD,
     0x8000001E,
     isa({X87, I486, PENT, P6, MMX, SYSCALL, SEP, CLF}) | range(SSE, KV_ISA_SSE4_2) |
         isa({KV_ISA_POPCNT, MON, LAHF, CX16, TSCP, XSAVE, KV_ISA_AES_PCLMULQDQ, KV_ISA_AVX, KV_ISA_SSE4A,
              KV_ISA_LZCNT, KV_ISA_FMA4, KV_ISA_XOP}),
     kFeatPhenom,
     0x1698220B,
     0x178BFBFF,
     0,
     {0x600F12, 0x10000000, 0x01C92BFB, 0x2FD3FBFF},
     "AMD FX(tm)-4100 Quad-Core Processor            "},
    {"corei7_sandy_bridge_2600k",
     "GenuineIntel",
     0x206A7,
     0xD,
     0x80000008,
     kSandy,
     kFeatSandy,
     0x179AE3BF,
     0xBFEBFBFF,
     0,
     {0, 0, 0x1, 0x28100000},
     "       Intel(R) Core(TM) i7-2600K CPU @ 3.40GHz"},
    {"corei7_ivy_bridge_3770k",
     "GenuineIntel",
     0x306A9,
     0xD,
     0x80000008,
     kSandy | isa({KV_ISA_FSGSBASE, KV_ISA_AVX_F16C, KV_ISA_RDRAND}),
     kFeatSandy | u64(1) << KV_FEAT_SMEP,
     0x779AE3BF,
     0xBFEBFBFF,
     0x281,
     {0, 0, 0x1, 0x28100000},
     "       Intel(R) Core(TM) i7-3770K CPU @ 3.50GHz"},
#endif
};

// Unpacks registers into characters, lowest byte first, as CPUID packs its strings: 0x756E6547
// becomes "Genu". Zero bytes are kept, so the result has four characters per word and can be
// compared with its padding.
std::string text_of(std::initializer_list<u32> words) {
  std::string s;
  for (u32 w : words)
    for (unsigned k = 0; k < 4; k++) s.push_back(char(w >> (8 * k)));
  return s;
}

// Puts predefined models on the fixture's CPU and queries them there, so that the answers can
// depend on that CPU's registers and mode.
class ModelTest : public CpuSystemTest {
 protected:
  // May be called repeatedly within a test to change models. The pointer returned is the fixture's
  // one CPU, so settings made through c->cpuid_model belong to the model attached at that moment
  // and have to be made again after the next call.
  kv_processor_c* use(unsigned index) {
    kv_attach_cpu_model(cpu(), kv_create_predefined_model(index, cpu()));
    return cpu();
  }
  // Returns the leaf by value so that a single register can be picked in an expression. The
  // subfunction defaults to 0, which suits leaves that have none.
  Leaf q(u32 f, u32 s = 0) {
    Leaf l;
    cpu()->cpuid_model->query_leaf(f, s, &l);
    return l;
  }
  // The loop runs to the library's count but reads kCases, so it depends on the two having the
  // same length, which EveryModelMatchesItsTable asserts.
  unsigned index_of(const char* name) {
    for (unsigned k = 0; k < kv_predefined_model_count(); k++)
      if (std::strcmp(kCases[k].name, name) == 0) return k;
    // Records the failure without ending the test, since a fatal assertion cannot be used in a
    // function that returns a value; the caller then goes on with model 0.
    ADD_FAILURE() << name << " is not a model of this build";
    return 0;
  }
};

// Expected values are in the order EAX, EBX, ECX, EDX. The leaf expression is evaluated once, so a
// query that logs does so once, and the casts let plain integer literals be compared with the
// unsigned registers.
#define EXPECT_LEAF(l, a, b, c, d) \
  do {                             \
    const Leaf got = (l);          \
    EXPECT_EQ(got.eax, u32(a));    \
    EXPECT_EQ(got.ebx, u32(b));    \
    EXPECT_EQ(got.ecx, u32(c));    \
    EXPECT_EQ(got.edx, u32(d));    \
  } while (0)

TEST_F(ModelTest, EveryModelMatchesItsTable) {
  // Fatal, because the loop below uses each row number as a model index and would otherwise pair
  // rows with the wrong models or ask for one that does not exist.
  ASSERT_EQ(kv_predefined_model_count(), std::size(kCases));
  for (unsigned k = 0; k < std::size(kCases); k++) {
    const model_case& m = kCases[k];
    SCOPED_TRACE(m.name);
    kv_processor_c* c = use(k);
    EXPECT_STREQ(c->cpuid_model->model_name(), m.name);
    // The processors' own VMX stays out of what the guest is offered until the VMX unit
    // exists: its instructions would all give #UD.
    const u64 vmx = kv_vmx_unit_built ? 0 : isa({VMX});
    EXPECT_EQ(c->isa_extension_mask, m.isa_mask & ~vmx);
    // CR4.VMXE may be set by the guest exactly when VMX remains in the offered mask, so CPUID and
    // the control register cannot disagree about it.
    EXPECT_EQ(c->compute_cr4_allow_mask() & KV_CR4_VMXE, (m.isa_mask & ~vmx & isa({VMX})) ? KV_CR4_VMXE : 0u);
    EXPECT_EQ(c->cpu_extension_mask, u32(m.feat_mask));
    const Leaf l0 = q(0);
    EXPECT_EQ(l0.eax, m.basic);
    // The vendor string is spread over EBX, EDX and ECX in that order, not in the order of the
    // register names.
    EXPECT_EQ(text_of({l0.ebx, l0.edx, l0.ecx}), m.vendor);
    const Leaf l1 = q(1);
    EXPECT_EQ(l1.eax, m.sig);
    // Bit 5 is leaf 1's VMX flag. Clearing it is harmless for rows that never had it.
    EXPECT_EQ(l1.ecx, vmx ? m.ecx & ~(1u << 5) : m.ecx);
    EXPECT_EQ(l1.edx, m.edx);
    if (m.leaf7_ebx != kNoLeaf) {
      EXPECT_LEAF(q(7), 0, m.leaf7_ebx, 0, 0);
    }
    if (m.ext != kNoLeaf) {
      EXPECT_EQ(q(0x80000000).eax, m.ext);
      EXPECT_LEAF(q(0x80000001), m.ext1.eax, m.ext1.ebx, m.ext1.ecx, m.ext1.edx);
    }
    if (m.brand) {
      // Three leaves of four registers with four bytes each make the 48 bytes of the brand string,
      // here in the order EAX, EBX, ECX, EDX.
      std::string brand =
          text_of({q(0x80000002).eax, q(0x80000002).ebx, q(0x80000002).ecx, q(0x80000002).edx,
                   q(0x80000003).eax, q(0x80000003).ebx, q(0x80000003).ecx, q(0x80000003).edx,
                   q(0x80000004).eax, q(0x80000004).ebx, q(0x80000004).ecx, q(0x80000004).edx});
      // The rest of the 48 bytes must be zeros, not blanks. The trailing blanks in the zambezi row
      // are therefore part of its string: 47 characters and one zero.
      EXPECT_EQ(brand, std::string(m.brand) + std::string(48 - std::strlen(m.brand), '\0'));
    }
  }
}

// The oldest models have no extended leaves; p2_klamath's unknown functions answer as
// leaf 2, so a guest reading 0x80000000 sees a value below 0x80000000.
TEST_F(ModelTest, UnknownFunctions) {
  use(index_of("p2_klamath"));
  EXPECT_LEAF(q(0x80000000), 0x03020101, 0, 0, 0x0C040843);
  use(index_of("p3_katmai"));
  EXPECT_LEAF(q(0x80000000), 0, 0, 0, 0);
  use(index_of("core_duo_t2400_yonah"));
  // Empties the log so that the warning looked for below can only come from the queries that
  // follow, not from attaching the model.
  take_log();
  // 0x80000009 is one past this model's highest extended leaf and is answered from its highest
  // basic leaf, 0xA, which is why the performance monitoring warning appears.
  EXPECT_LEAF(q(0x80000009), 0x07280201, 0, 0, 0);
  EXPECT_TRUE(contains(take_log(), "WARNING: Architectural Performance Monitoring is not implemented"));
  EXPECT_LEAF(q(3), 0, 0, 0, 0);  // below the highest leaf and not listed
  // Leaf 4 gives the number of sets minus one, so 0xFFF means 4096 sets. Subfunction 2 is the last
  // cache, and the all-zero answer of subfunction 3 ends the list.
  EXPECT_EQ(q(4, 2).ecx, 0xFFFu);
  EXPECT_LEAF(q(4, 3), 0, 0, 0, 0);
#if KV_SUPPORT_X86_64
  use(index_of("athlon64_clawhammer"));
  EXPECT_EQ(text_of({q(0x8FFFFFFF).eax, q(0x8FFFFFFF).ebx, q(0x8FFFFFFF).ecx, q(0x8FFFFFFF).edx}),
            "IT'S HAMMER TIME");
  // An unknown function outside the extended range gives zeros on this model, whereas the Intel
  // model below answers it from its highest basic leaf.
  EXPECT_LEAF(q(0x40000000), 0, 0, 0, 0);
  use(index_of("corei5_lynnfield_750"));
  // The subfunction must be carried over along with the substituted leaf: leaf 0xB repeats its
  // subfunction number in the low byte of ECX, hence the 1 expected below.
  const Leaf b1 = q(0xB, 1);
  EXPECT_LEAF(q(0x40000000, 1), b1.eax, b1.ebx, b1.ecx, b1.edx);
  EXPECT_EQ(q(0x40000000, 1).ecx, 1u);
  use(index_of("corei7_sandy_bridge_2600k"));
  // Component 2 is the AVX state: 0x100 bytes at offset 0x240, directly after the 512-byte legacy
  // area and the 64-byte XSAVE header.
  EXPECT_LEAF(q(0x80000009, 2), 0x100, 0x240, 0, 0);  // as leaf 0xD subfunction 2
  // Bit 0 of EAX announces XSAVEOPT. The zambezi, whose mask has XSAVE without XSAVEOPT, answers 0
  // to the same query below.
  EXPECT_LEAF(q(0xD, 1), 1, 0, 0, 0);
  use(index_of("zambezi"));
  take_log();
  EXPECT_LEAF(q(0x8000001B), 0xFF, 0, 0, 0);
  EXPECT_TRUE(contains(take_log(), "WARNING: Instruction Based Sampling is not implemented"));
  // The second-level cache, with fields stored minus one: 64-byte lines (0x3F), 16 ways (0x3C00000
  // >> 22 = 15) and 2048 sets (0x7FF), which multiply to 2 MB. Subfunction 4 is past the last
  // cache and gives zeros.
  EXPECT_LEAF(q(0x8000001D, 2), 0x00004143, 0x03C0003F, 0x000007FF, 1);
  EXPECT_LEAF(q(0x8000001D, 4), 0, 0, 0, 0);
  EXPECT_LEAF(q(0xD, 1), 0, 0, 0, 0);
#endif
}

// The parts that follow the CPU: the APIC enable bit, CR4.OSXSAVE, 64-bit mode for the
// SYSCALL bit, XCR0 in leaf 0xD, the CPU's id and the thread and core counts.
TEST_F(ModelTest, AnswersFollowTheCpu) {
  kv_processor_c* c = use(index_of("atom_n270"));
  c->cpu_id = 3;
  c->cpuid_model->threads_per_core = 2;
  c->cpuid_model->cores_per_processor = 2;
  // From the top byte down: APIC id 3, then 2 x 2 = 4 logical processors, then a CLFLUSH line of 8
  // units of 8 bytes; the brand index in the low byte is 0.
  EXPECT_EQ(q(1).ebx, 0x03040800u);
  // Bit 11 of the APIC base MSR is the global enable; clearing it must take the APIC flag, bit 9,
  // out of leaf 1's EDX, and setting it must bring the flag back.
  c->msr.apicbase &= ~u64(0x800);
  EXPECT_EQ(q(1).edx, 0xBFEBFBFFu & ~0x200u);
  c->msr.apicbase |= 0x800;
  EXPECT_EQ(q(1).edx, 0xBFEBFBFFu);
  use(index_of("p2_klamath"));
  EXPECT_EQ(q(1).ebx, 0u);
#if KV_SUPPORT_X86_64
  c = use(index_of("athlon64_venice"));
  c->cpu_id = 3;
  // The newly attached model has its own thread and core counts, so the 2 x 2 set on the Atom's
  // does not carry over and the count byte is 0.
  EXPECT_EQ(q(1).ebx, 0x03000800u);
  c->msr.apicbase &= ~u64(0x800);
  // AMD repeats the APIC flag in the extended leaf, where it has to follow the enable bit as well.
  EXPECT_EQ(q(0x80000001).edx, 0x23D3FBFFu & ~0x200u);
  c->msr.apicbase |= 0x800;

  c = use(index_of("corei7_ivy_bridge_3770k"));
  const u32 no_vmx = kv_vmx_unit_built ? ~0u : ~(1u << 5);
  EXPECT_EQ(q(1).ecx, 0x779AE3BFu & no_vmx);
  c->CR4 |= KV_CR4_OSXSAVE;
  // OSXSAVE is bit 27, which turns the leading 0x77 into 0x7F. The model's table value leaves it
  // clear because it reports what the operating system has set in CR4.
  EXPECT_EQ(q(1).ecx, 0x7F9AE3BFu & no_vmx);
  c->CR4 &= ~KV_CR4_OSXSAVE;
  EXPECT_EQ(q(0x80000001).edx, 0x28100000u);
  // The mode is set directly, without going through a mode switch, so the old value is kept and
  // put back before the queries that follow. Bit 11, SYSCALL, is the difference between the two
  // answers.
  const u32 mode = c->cpu_mode;
  c->cpu_mode = KV_MODE_LONG_64;
  EXPECT_EQ(q(0x80000001).edx, 0x28100800u);
  c->cpu_mode = mode;
  // EAX gives the components that may be enabled, EBX the area size for those enabled in XCR0 now,
  // and ECX the size for all that are allowed. With XCR0 = 7 both are 512 + 64 + 256 = 0x340; with
  // XCR0 = 3 EBX drops to 0x240 while ECX stays.
  c->xcr0_allow_mask = 7;
  c->XCR0 = 7;
  EXPECT_LEAF(q(0xD, 0), 7, 0x340, 0x340, 0);
  c->XCR0 = 3;
  EXPECT_LEAF(q(0xD, 0), 7, 0x240, 0x340, 0);

  c = use(index_of("zambezi"));
  // Both leaves hold a count minus one, so 4 cores read as 3: in the low byte of ECX in the first
  // and in bits 8-15 of EBX in the second.
  c->cpuid_model->cores_per_processor = 4;
  EXPECT_EQ(q(0x80000008).ecx, 3u);
  EXPECT_EQ(q(0x8000001E).ebx, 0x300u);
#endif
}

TEST_F(ModelTest, ConstructionWarnings) {
  take_log();
  use(index_of("p3_katmai"));
  EXPECT_EQ(take_log().find("WARNING"), std::string::npos);
#if KV_SUPPORT_X86_64
  use(index_of("corei7_ivy_bridge_3770k"));
  EXPECT_TRUE(contains(take_log(), "WARNING: RDRAND would not produce true random numbers !"));
  use(index_of("turion64_tyler"));
  // Taken once into a variable because reading the log empties it, and three searches need the
  // same text.
  const std::string log = take_log();
  // A missing first message fails here, since npos is the largest value. A missing second one
  // would pass this comparison, so the check after it is needed too.
  EXPECT_LT(log.find("WARNING: 3DNow! is not implemented yet !"),
            log.find("WARNING: SVM Support is not compiled in !"));
  EXPECT_NE(log.find("WARNING: SVM Support is not compiled in !"), std::string::npos);
#endif
}

// log_all_leaves goes through every basic and extended leaf once.
TEST_F(ModelTest, LogsEveryLeaf) {
  use(index_of("atom_n270"));
  take_log();
  cpu()->cpuid_model->log_all_leaves();
  const std::string log = take_log();
  // Leaf 0xA is this model's highest basic leaf, so it must appear and 0xB must not.
  EXPECT_TRUE(contains(log, "CPUID[0x0000000a]: 07280203 00000000 00000000 00002501"));
  EXPECT_TRUE(contains(log, "CPUID[0x80000008]: "));
  EXPECT_FALSE(contains(log, "CPUID[0x0000000b]"));
}

// The performance counters a model promises: what their MSRs keep and refuse (unknown
// MSRs fault), and what RDPMC reads. A write of a counter MSR is cut to its width, the
// Intel general counters taking bits 0-31 sign-extended.
TEST_F(ModelTest, PerformanceCounterMsrs) {
  // Each row attaches its model, tries one write and then one read of the same MSR.
  struct Row {
    const char* model;
    u32 index;
    u64 value;
    // Whether the write is accepted; a refused write may still leave the MSR readable.
    bool ok;
    // The value is compared only when ok is true. In a row with a refused write, 0 merely says
    // that the read itself succeeds, and kNone that it faults.
    u64 reads;  // after a write that is taken
  };
  // Cannot double as an expected value: a row whose register really read as all ones would be
  // taken for a missing MSR.
  constexpr u64 kNone = ~u64(0);  // no such MSR: the read faults too
  // Counter widths show in the results: 0x80000000 sign-extends to 0xFF80000000 in the 40-bit
  // counters of p2_klamath and to 0xFFFF80000000 in the 48-bit ones of the Ivy Bridge. The fixed
  // counter 0x30B takes the full value instead, so only bit 48 of 0x1000000000001 is lost.
  const Row rows[] = {
      {"p2_klamath", 0xC1, 0x80000000u, true, 0xFF80000000ull},
      {"p2_klamath", 0xC3, 0, false, kNone},
      {"p2_klamath", 0x309, 0, false, kNone},
      {"p4_willamette", 0xC1, 0, false, kNone},
      {"core_duo_t2400_yonah", 0x186, 0x0043003C, true, 0x0043003C},
      {"core_duo_t2400_yonah", 0x186, 1u << 21, false, 0},  // AnyThread from version 3
      {"core_duo_t2400_yonah", 0x187, 1ull << 32, false, 0},
      {"core_duo_t2400_yonah", 0x38F, 0, false, kNone},  // no global controls in version 1
      {"atom_n270", 0x186, 1u << 21, true, 1u << 21},
      {"atom_n270", 0x309, 0x123, true, 0x123},
      {"atom_n270", 0x30A, 0, false, kNone},  // one fixed counter
      {"atom_n270", 0x38D, 0xF, true, 0xF},
      {"atom_n270", 0x38D, 0xF0, false, 0},
      {"atom_n270", 0x38E, 0, false, 0},  // the global status is read-only
      {"atom_n270", 0x390, 1ull << 32, true, 0},
      {"atom_n270", 0x390, 1ull << 33, false, 0},
      {"atom_n270", 0xE7, 100, true, 100},  // IA32_MPERF, offered by leaf 6
      {"p4_willamette", 0xE8, 0, false, kNone},
      {"p2_klamath", 0x8B, 0, true, 0},  // the microcode revision: none loaded
      {"p2_klamath", 0x19B, 0, false, kNone},  // no thermal control in leaf 1
      {"p4_willamette", 0x19B, 0x3, true, 0x3},
      {"atom_n270", 0x19B, 1ull << 32, false, 0},
      {"atom_n270", 0x19C, 0x2, true, 0},  // the status clears flags never set
      {"atom_n270", 0x1B2, 0, false, kNone},  // no package thermal management in leaf 6
      {"atom_n270", 0x47, 5, true, 5},  // the Atom's eight last-branch records
      {"atom_n270", 0x48, 0, false, kNone},
      {"atom_n270", 0x1C8, 0, false, kNone},  // no LBR_SELECT before Nehalem
      {"core_duo_t2400_yonah", 0x1D9, 0, false, kNone},
#if KV_SUPPORT_X86_64
      {"core2_penryn_t9600", 0x38D, 0x4, false, 0},  // AnyThread from version 3
      {"corei7_ivy_bridge_3770k", 0xC1, 0x80000000u, true, 0xFFFF80000000ull},
      {"corei7_ivy_bridge_3770k", 0xC4, 0x12345678, true, 0x12345678},
      {"corei7_ivy_bridge_3770k", 0xC5, 0, false, kNone},
      {"corei7_ivy_bridge_3770k", 0x30B, 0x1000000000001ull, true, 1},
      {"corei7_ivy_bridge_3770k", 0x38F, 0x70000000Full, true, 0x70000000Full},
      {"corei7_ivy_bridge_3770k", 0x38F, 0x10, false, 0},
      {"athlon64_clawhammer", 0xC0010003, 0x0043003C, true, 0x0043003C},
      {"athlon64_clawhammer", 0xC0010000, 1ull << 32, false, 0},  // no event bits 32-35 on the K8
      {"athlon64_clawhammer", 0xC0010000, 1u << 21, false, 0},
      {"athlon64_clawhammer", 0xC0010007, ~u64(0), true, 0xFFFFFFFFFFFFull},
      {"athlon64_clawhammer", 0xC0010200, 0, false, kNone},
      {"athlon64_clawhammer", 0x8B, 0, false, 0},  // the patch level is read-only
      {"athlon64_clawhammer", 0xC0010010, 1u << 18, true, 1u << 18},  // SYSCFG
      {"athlon64_clawhammer", 0x19B, 0, false, kNone},
      {"corei7_ivy_bridge_3770k", 0x1B2, 0x3, true, 0x3},
      {"corei7_ivy_bridge_3770k", 0x1B0, 0x6, true, 0x6},  // the energy bias of leaf 6
      {"corei7_ivy_bridge_3770k", 0x1B0, 0x10, false, 0},
      {"core2_penryn_t9600", 0x1B0, 0, false, kNone},
      {"corei7_ivy_bridge_3770k", 0x1D9, 0x801, true, 0x801},  // DEBUGCTL: LBR, freeze on PMI
      {"corei7_ivy_bridge_3770k", 0x1D9, 1u << 2, false, 0},
      {"corei7_ivy_bridge_3770k", 0x1D9, 1u << 7, false, 0},  // no branch trace store
      {"corei7_ivy_bridge_3770k", 0x1C9, 0, false, 0},  // the stack's top is read-only
      {"corei7_ivy_bridge_3770k", 0x6CF, 0x1234, true, 0x1234},
      {"corei7_ivy_bridge_3770k", 0x690, 0, false, kNone},
      {"corei7_ivy_bridge_3770k", 0x1FC, 0x2, true, 0x2},  // POWER_CTL from Nehalem on
      {"core2_penryn_t9600", 0x1FC, 0, false, kNone},
      {"phenom_8650_toliman", 0xC0010000, 1ull << 40 | 1ull << 32, true, 1ull << 40 | 1ull << 32},
      {"phenom_8650_toliman", 0xC0010000, 1ull << 36, false, 0},
      {"zambezi", 0xC001020B, 0x55, true, 0x55},
      {"zambezi", 0xC0010003, 0x76, true, 0x76},  // the first four under their old names too
      {"zambezi", 0xC001020C, 0, false, kNone},
      {"zambezi", 0xC0010247, 0x66, true, 0x66},
      {"zambezi", 0xC0010248, 0, false, kNone},
#endif
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.model) + " " + std::to_string(r.index));
    kv_processor_c* c = use(index_of(r.model));
    // Without this an access to an unknown MSR might be let through, and the rows expecting a
    // fault could not tell a missing register from a present one.
    c->msr.ignore_bad_msrs = false;
    EXPECT_EQ(write_msr_value(c, r.index, r.value), r.ok);
    u64 v = 0;
    // Done after refused writes too, which separates a register that rejects the value from one
    // that does not exist.
    EXPECT_EQ(read_msr_value(c, r.index, &v), r.reads != kNone);
    if (r.ok) {
      EXPECT_EQ(v, r.reads);
    }
  }
  // IA32_MPERF and IA32_APERF go with the time-stamp counter.
  {
    kv_processor_c* c = use(index_of("atom_n270"));
    u64 m = 0, a = 0;
    ASSERT_TRUE(write_msr_value(c, 0xE7, 5));
    ASSERT_TRUE(write_msr_value(c, 0xE8, 7));
    // Both counters advance by the 20 ticks from the values just written, not from zero: 5 + 20 =
    // 25 and 7 + 20 = 27.
    ticks(20);
    EXPECT_TRUE(read_msr_value(c, 0xE7, &m));
    EXPECT_TRUE(read_msr_value(c, 0xE8, &a));
    EXPECT_EQ(m, 25u);
    EXPECT_EQ(a, 27u);
  }
#if KV_SUPPORT_X86_64
  // The Zambezi's legacy counter 3 is its extended counter 3.
  kv_processor_c* c = use(index_of("zambezi"));
  u64 v = 0;
  // Written under the old number and read under the new one. The old counters are consecutive,
  // 0xC0010004 + 3, while the new ones alternate with their event selects, 0xC0010201 + 2 x 3.
  EXPECT_TRUE(write_msr_value(c, 0xC0010007, 0x99));
  EXPECT_TRUE(read_msr_value(c, 0xC0010207, &v));
  EXPECT_EQ(v, 0x99u);
#endif
}

// RDPMC's counter numbers: the general ones, the fixed ones from bit 30, the low half
// alone with bit 31; on AMD the six of the core, then the northbridge's.
TEST_F(ModelTest, PerformanceCounterReads) {
  struct Row {
    const char* model;
    u32 ecx;
    bool exists;
  };
  // Most models are probed on both sides of a limit: the last counter that exists and the first
  // that does not. For the zambezi that is 9 and 10, six core counters plus four of the
  // northbridge.
  const Row rows[] = {
      {"p2_klamath", 1, true},
      {"p2_klamath", 2, false},
      {"p2_klamath", 0x80000000u, false},
      {"core_duo_t2400_yonah", 0x40000000, false},  // no fixed counters in version 1
      {"atom_n270", 0x40000000, true},
      {"atom_n270", 0x40000001, false},
#if KV_SUPPORT_X86_64
      {"corei7_ivy_bridge_3770k", 3, true},
      {"corei7_ivy_bridge_3770k", 4, false},
      {"corei7_ivy_bridge_3770k", 0x40000002, true},
      {"corei7_ivy_bridge_3770k", 0x40000003, false},
      {"athlon64_clawhammer", 3, true},
      {"athlon64_clawhammer", 4, false},
      {"zambezi", 9, true},
      {"zambezi", 10, false},
#endif
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.model) + " " + std::to_string(r.ecx));
    kv_processor_c* c = use(index_of(r.model));
    u64 v;
    // Only the existence of the counter is checked here; v is not set beforehand and must not be
    // read.
    EXPECT_EQ(read_performance_counter(c, r.ecx, &v), r.exists);
  }
  kv_processor_c* c = use(index_of("atom_n270"));
  // MSR 0xC2 is general counter 1. Bit 31 of the value is set, so the 40-bit counter holds
  // 0xFF87654321; the plain read returns all of it, and the read with bit 31 of the counter number
  // just the low 32 bits.
  ASSERT_TRUE(write_msr_value(c, 0xC2, 0x87654321));
  u64 v = 0;
  ASSERT_TRUE(read_performance_counter(c, 1, &v));
  EXPECT_EQ(v, 0xFF87654321ull);
  ASSERT_TRUE(read_performance_counter(c, 0x80000001u, &v));
  EXPECT_EQ(v, 0x87654321ull);
  // MSR 0x309 is the first fixed counter, which RDPMC reaches as number 0 with bit 30 set.
  ASSERT_TRUE(write_msr_value(c, 0x309, 0x5));
  ASSERT_TRUE(read_performance_counter(c, 0x40000000, &v));
  EXPECT_EQ(v, 0x5u);
}

}  // namespace
