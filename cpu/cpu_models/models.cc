// The predefined CPU models, in "cpu.model" choice order: each processor's masks, leaf 1,
// brand string and every other CPUID leaf that is not all zero. kelvo has the first five,
// as 32-bit processors: no VMX on the Core Duo, and 32-bit linear addresses in leaf
// 0x80000008.
//
// A model offers only what this processor runs, and runs only what it offers, since a
// guest that believes CPUID dies on the first instruction it was promised: 3DNow! is not
// built, so the K8 and K10 models report neither it nor its extensions (0x80000001 EDX
// bits 30 and 31) and FEMMS is invalid there; instruction-based sampling is not built
// either, so the Phenom and the Zambezi do not report it (0x80000001 ECX bit 10) and a
// kernel does not look for its extended LVT registers. The real processors' own gaps
// are kept: no SSSE3 on the Prescott Celeron, no LAHF/SAHF in 64-bit mode on the early
// Athlon 64 (ClawHammer), no TBM on the first Bulldozer (Zambezi).
#include "cpu/cpu_models/predefined_model.h"

#include <iterator>

#include "cpu/cpu.h"

namespace {

// The row's values are in EAX, EBX, ECX, EDX order. KV_ANY_SUB makes from_table accept whatever
// subfunction the guest passed. The table is searched from the front and the first match wins, so
// a row made with L would hide a later LS row for the same leaf.
#define L(f, a, b, c, d)          \
  {                               \
    f, KV_ANY_SUB, { a, b, c, d } \
  }
// A row for one subfunction. It suits leaves 4, 7, 0xB, 0xD and 0x8000001D, where answer() passes
// the guest's subfunction on; for other leaves it searches with 0. A subfunction with no row reads
// as zeros, which is how a guest walking leaf 4 finds the end of the cache list.
#define LS(f, s, a, b, c, d) \
  {                          \
    f, s, { a, b, c, d }     \
  }

// Leaf 0 returns this text in EBX, EDX, ECX order: "Genu", "ineI", "ntel". The engine also
// compares the vendor by its text to choose MSRs and performance counters, so the spelling decides
// behaviour as well as what the guest sees.
const char kIntel[] = "GenuineIntel";
const char kAmd[] = "AuthenticAMD";

#if KV_SUPPORT_X86_64
// Needed as a constant because the Core Duo and the Atom are built into both variants. The models
// that exist only with x86-64 write 0x3028 directly.
constexpr u32 kAddressSizes = 0x3028;  // 40 physical, 48 linear bits
#else
constexpr u32 kAddressSizes = 0x2028;  // 40 physical, 32 linear bits
#endif

// The cache descriptors the two oldest models share.
const kv_model_leaf_t p2_leaves[] = {L(2, 0x03020101, 0, 0, 0x0C040843)};

// The highest extended leaf of this model is 0x80000004. Leaves 0, 1 and the brand string come
// from the description, and 0x80000001 has no row, so it reads as zeros.
const kv_model_leaf_t p4_willamette_leaves[] = {L(2, 0x665B5001, 0, 0, 0x007A7040)};

// Leaf 4 gives ways, line size and sets, each less one. Subfunction 2 is 8 ways * 64 bytes * 4096
// sets = 2 MB, and leaf 0x80000006 ECX repeats it as 0x0800 = 2048 KB, so change both together.
// Leaf 0xA is also the answer for leaves out of range. Its EAX 0x07280201 means version 1 with two
// 40-bit counters, and at version 1 performance_counters() ignores the fixed counters in EDX.
const kv_model_leaf_t core_duo_leaves[] = {L(2, 0x02B3B001, 0x000000F0, 0, 0x2C04307D),
                                           LS(4, 0, 0x04000121, 0x01C0003F, 0x0000003F, 1),
                                           LS(4, 1, 0x04000122, 0x01C0003F, 0x0000003F, 1),
                                           LS(4, 2, 0x04004143, 0x01C0003F, 0x00000FFF, 1),
                                           L(5, 0x40, 0x40, 3, 0x00022220),
                                           L(6, 1, 2, 1, 0),
                                           L(0xA, 0x07280201, 0, 0, 0),
                                           L(0x80000001u, 0, 0, 0, 0x00100000),
                                           L(0x80000006u, 0, 0, 0x08006040, 0),
                                           L(0x80000008u, kAddressSizes, 0, 0, 0)};

// The data cache has 6 ways here (0x0140003F >> 22 is 5): 6 * 64 * 64 = 24 KB. Leaf 0xA is version
// 3, so EDX counts: 0x2501 & 0x1F gives one fixed counter, and 0x2501 >> 5 is 0x128, cut to a byte
// 0x28, for a width of 40 bits. Version 2 or more also enables the last-branch records, 8 deep for
// this model.
const kv_model_leaf_t atom_leaves[] = {L(2, 0x4FBA5901, 0x0E3080C0, 0, 0),
                                       LS(4, 0, 0x00004121, 0x0140003F, 0x0000003F, 1),
                                       LS(4, 1, 0x00004122, 0x01C0003F, 0x0000003F, 1),
                                       LS(4, 2, 0x00004143, 0x01C0003F, 0x000003FF, 1),
                                       L(5, 0x40, 0x40, 3, 0x00020220),
                                       L(6, 1, 2, 1, 0),
                                       L(0xA, 0x07280203, 0, 0, 0x00002501),
                                       L(0x80000001u, 0, 0, 1, 0),
                                       L(0x80000006u, 0, 0, 0x02008040, 0),
                                       L(0x80000008u, kAddressSizes, 0, 0, 0)};

#if KV_SUPPORT_X86_64
// EDX of 0x80000001 holds long mode (bit 29) and no-execute (bit 20) but not SYSCALL (bit 11).
// KV_MODEL_SYSCALL_IN_64 adds that bit while the CPU is in 64-bit mode, so setting it here would
// report it in every mode.
const kv_model_leaf_t prescott_leaves[] = {
    L(2, 0x605B5101, 0, 0, 0x003C7040), L(0x80000001u, 0, 0, 0, 0x20100000),
    L(0x80000006u, 0, 0, 0x01004040, 0), L(0x80000008u, 0x3028, 0, 0, 0)};

// The Athlon 64 family's TLB and cache leaves.
#define KV_K8_CACHES \
  L(0x80000005u, 0xFF08FF08, 0xFF20FF20, 0x40020140, 0x40020140), L(0x80000006u, 0, 0x42004200, 0x02008140, 0)

// EAX of 0x80000001 repeats the signature 0xF48 from kModels and must change with it. EDX bit 9 is
// overwritten from the APIC base MSR on each query, so its value here has no effect. Extended
// leaves 0x80000009 to 0x80000018 are in range without rows and read as zeros.
const kv_model_leaf_t clawhammer_leaves[] = {L(0x80000001u, 0xF48, 0x106, 0, 0x21D3FBFF), KV_K8_CACHES,
                                             L(0x80000007u, 0, 0, 0, 0xF), L(0x80000008u, 0x3028, 0, 0, 0)};

// Against the ClawHammer, ECX bit 0 adds LAHF/SAHF in 64-bit mode and EDX gains bit 25, fast
// FXSAVE/FXRSTOR.
const kv_model_leaf_t venice_leaves[] = {L(0x80000001u, 0x20FF2, 0x108, 1, 0x23D3FBFF), KV_K8_CACHES,
                                         L(0x80000007u, 0, 0, 0, 0x3F), L(0x80000008u, 0x3028, 0, 0, 0)};

// ECX 0x11B leaves bit 2, SVM, clear, in step with the warning in kTyler. The zero ECX of leaf
// 0x80000008 is a placeholder: the engine stores the configured number of cores less one there,
// for example 1 for two cores.
const kv_model_leaf_t tyler_leaves[] = {L(0x80000001u, 0x60F82, 0x59F, 0x11B, 0x2BD3FBFF), KV_K8_CACHES,
                                        L(0x80000007u, 0, 0, 0, 0x7F), L(0x80000008u, 0x3028, 0, 0, 0)};

// Basic leaves 2 to 4 are in range but have no rows, so they read as zeros; the caches are
// described by 0x80000005 and 0x80000006 instead. There the L3 size is EDX >> 18 in units of 512
// KB: 0x0010A140 gives 4, or 2 MB.
const kv_model_leaf_t phenom_leaves[] = {L(5, 0x40, 0x40, 3, 0),
                                         L(0x80000001u, 0x100F23, 0x10000563, 0x3FB, 0x2FD3FBFF),
                                         L(0x80000005u, 0xFF30FF10, 0xFF20FF20, 0x40020140, 0x40020140),
                                         L(0x80000006u, 0x20800000, 0x42004200, 0x02008140, 0x0010A140),
                                         L(0x80000007u, 0, 0, 0, 0x1F9),
                                         L(0x80000008u, 0x3028, 0, 0, 0),
                                         L(0x80000019u, 0xF0300000, 0, 0, 0),
                                         L(0x8000001Au, 3, 0, 0, 0)};

// The L2 is 24 ways * 64 bytes * 4096 sets = 6 MB, matching 0x1800 KB in leaf 0x80000006. Leaf 0xD
// is a constant row because this model lacks KV_MODEL_XSAVE_LEAF: components 3 (x87 and SSE) need
// 0x240 bytes, 512 of legacy area plus a 64-byte header.
const kv_model_leaf_t penryn_leaves[] = {L(2, 0x05B0B101, 0x005657F0, 0, 0x2CB4304E),
                                         LS(4, 0, 0x04000121, 0x01C0003F, 0x0000003F, 1),
                                         LS(4, 1, 0x04000122, 0x01C0003F, 0x0000003F, 1),
                                         LS(4, 2, 0x04004143, 0x05C0003F, 0x00000FFF, 1),
                                         L(5, 0x40, 0x40, 3, 0x03122220),
                                         L(6, 3, 2, 3, 0),
                                         L(0xA, 0x07280202, 0, 0, 0x00000503),
                                         LS(0xD, 0, 3, 0x240, 0x240, 0),
                                         L(0x80000001u, 0, 0, 1, 0x20100000),
                                         L(0x80000006u, 0, 0, 0x18008040, 0),
                                         L(0x80000008u, 0x3028, 0, 0, 0)};

// What the Nehalem and Sandy Bridge generations share beyond leaves 2, 4.3, 6 and 0xA.
#define KV_CORE_I_COMMON                                                                            \
  LS(4, 0, 0x1C004121, 0x01C0003F, 0x0000003F, 0), LS(4, 2, 0x1C004143, 0x01C0003F, 0x000001FF, 0), \
      L(5, 0x40, 0x40, 3, 0x00001120), L(0x80000001u, 0, 0, 1, 0x28100000),                         \
      L(0x80000006u, 0, 0, 0x01006040, 0), L(0x80000007u, 0, 0, 0, 0x100), L(0x80000008u, 0x3028, 0, 0, 0)

// The L3 is 16 ways * 64 bytes * 8192 sets = 8 MB. Leaf 0xB has no row because KV_MODEL_TOPOLOGY
// has it computed from the configured topology.
const kv_model_leaf_t lynnfield_leaves[] = {
    L(2, 0x55035A01, 0x00F0B0E4, 0, 0x09CA212C),     LS(4, 1, 0x1C004122, 0x00C0003F, 0x0000007F, 0),
    LS(4, 3, 0x1C03C163, 0x03C0003F, 0x00001FFF, 2), L(6, 3, 2, 1, 0),
    L(0xA, 0x07300403, 0x00000044, 0, 0x00000603),   KV_CORE_I_COMMON};

// The L3 is 12 ways * 64 bytes * 4096 sets = 3 MB. Leaf 6 has EAX bit 6 and ECX bit 3 clear, which
// keeps the package thermal and energy bias MSRs away from the guest.
const kv_model_leaf_t arrandale_leaves[] = {
    L(2, 0x55035A01, 0x00F0B2DD, 0, 0x09CA212C),     LS(4, 1, 0x1C004122, 0x00C0003F, 0x0000007F, 0),
    LS(4, 3, 0x1C03C163, 0x02C0003F, 0x00000FFF, 2), L(6, 7, 2, 1, 0),
    L(0xA, 0x07300403, 0x00000004, 0, 0x00000603),   KV_CORE_I_COMMON};

// ECX 0x01C92BFB of 0x80000001 has bits 23 and 24 set, and performance_counters() turns them into
// six core and four northbridge counters. Leaf 0xD subfunction 0 and leaf 0x8000001E have no rows:
// the first is built from XCR0, the second gets its EBX from the core count.
const kv_model_leaf_t zambezi_leaves[] = {L(5, 0x40, 0x40, 3, 0),
                                          L(6, 0, 0, 1, 0),
                                          LS(0xD, 2, 0x100, 0x240, 0, 0),
                                          L(0x80000001u, 0x600F12, 0x10000000, 0x01C92BFB, 0x2FD3FBFF),
                                          L(0x80000005u, 0xFF20FF18, 0xFF20FF30, 0x10040140, 0x40020140),
                                          L(0x80000006u, 0x64000000, 0x64004200, 0x08008140, 0x0040C140),
                                          L(0x80000007u, 0, 0, 0, 0x3D9),
                                          L(0x80000008u, 0x3028, 0, 0, 0),
                                          L(0x80000019u, 0xF020F018, 0x64000000, 0, 0),
                                          L(0x8000001Au, 3, 0, 0, 0),
                                          L(0x8000001Bu, 0xFF, 0, 0, 0),
                                          LS(0x8000001Du, 0, 0x00000121, 0x00C0003F, 0x0000003F, 0),
                                          LS(0x8000001Du, 1, 0x00004122, 0x0040003F, 0x000001FF, 0),
                                          LS(0x8000001Du, 2, 0x00004143, 0x03C0003F, 0x000007FF, 1),
                                          LS(0x8000001Du, 3, 0x0000C163, 0x0FC0003F, 0x000007FF, 1)};

// Subfunction 2 of leaf 0xD puts the AVX state at offset 0x240 with size 0x100. The sum, 0x340, is
// the area size xsave_leaf0() reports once AVX is enabled, so the two must stay in agreement.
#define KV_SANDY_COMMON                                                                             \
  LS(4, 1, 0x1C004122, 0x01C0003F, 0x0000003F, 0), LS(4, 3, 0x1C03C163, 0x03C0003F, 0x00001FFF, 6), \
      LS(0xD, 1, 1, 0, 0, 0), LS(0xD, 2, 0x100, 0x240, 0, 0), KV_CORE_I_COMMON

// Leaf 6 does more than inform: EAX 0x77 has bit 6 and ECX 0xB has bit 3, so find_model_msr()
// offers the package thermal and energy bias MSRs. Leaf 0xA announces eight general counters.
const kv_model_leaf_t sandy_bridge_leaves[] = {L(2, 0x76035A01, 0x00F0B0FF, 0, 0x00CA0000),
                                               L(6, 0x77, 2, 0xB, 0), L(0xA, 0x07300803, 0, 0, 0x00000603),
                                               KV_SANDY_COMMON};

// EBX 0x281 of leaf 7 is bits 0, 7 and 9: FSGSBASE, SMEP and enhanced REP MOVSB. Unlike the Sandy
// Bridge, leaf 0xA announces four general counters.
const kv_model_leaf_t ivy_bridge_leaves[] = {L(2, 0x76035A01, 0x00F0B2FF, 0, 0x00CA0000), L(6, 0x77, 2, 9, 0),
                                             LS(7, 0, 0, 0x281, 0, 0), L(0xA, 0x07300403, 0, 0, 0x00000603),
                                             KV_SANDY_COMMON};
#endif

// Every warning list ends in nullptr, which is what stops the loop in kv_create_predefined_model.
const char* const k3dnow[] = {"WARNING: 3DNow! is not implemented yet !", nullptr};
#if KV_SUPPORT_X86_64
const char* const kTyler[] = {"WARNING: 3DNow! is not implemented yet !",
                              "WARNING: SVM Support is not compiled in !", nullptr};
const char* const kPhenom[] = {"WARNING: 3DNow! is not implemented yet !",
                               "WARNING: SVM support is not compiled in !", nullptr};
// In step with these warnings, the model's 0x80000001 ECX keeps bit 15 (LWP) and bit 2 (SVM)
// clear.
const char* const kZambezi[] = {"WARNING: Light Weight Profiling (LWP) support is not implemented !",
                                "WARNING: SVM support is not compiled in !", nullptr};
// RDRAND stays reported, in bit 30 of leaf 1 ECX, so the user is told about the quality of its
// numbers.
const char* const kIvy[] = {"WARNING: RDRAND would not produce true random numbers !", nullptr};
#endif

// Fills two neighbouring fields, the table and its row count. The argument must be a real array,
// since std::size does not accept a pointer.
#define LEAVES(t) t, unsigned(std::size(t))

// The Intel models whose NT limit and unknown leaves go through leaf 0xA's neighbours.
constexpr u32 kIntelPerfmon = KV_MODEL_PERFMON_WARNING | KV_MODEL_WINNT_LEAF2;
// Makes EDX bit 9 of leaf 0x80000001 follow the APIC enable bit, as leaf 1 does. All the AMD
// models below carry it.
constexpr u32 kAmdK8 = KV_MODEL_AMD_APIC_BIT;

#if KV_SUPPORT_VMX
// The instruction mask and leaf 1 ECX change as a pair: with VMX the mask gains 0x20000 and ECX
// gains bit 5 (0xC1A9 against 0xC189), so what is reported and what runs stay equal.
constexpr u64 kYonahIsa = 0x30F9F;
constexpr u32 kYonahEcx = 0x0000C1A9;
#else
constexpr u64 kYonahIsa = 0x10F9F;
constexpr u32 kYonahEcx = 0x0000C189;
#endif

// The position of a row is the model's index. The initialisers are positional, so a new field must
// be added to each row in its place. A highest extended leaf of 0 means there are none: on the
// p2_klamath, a query of 0x80000000 then takes the fallback and returns leaf 2. Brand strings fill
// three leaves of 16 bytes, and shorter ones are padded with zeros.
const kv_model_desc_t kModels[] = {
    {"p2_klamath", kIntel, 0x634, 2, 0, 0x9F, 0x7F, 0, 0, 0x0082FBFF, KV_EBX_ZERO, KV_FALLBACK_LEAF2, 0,
     nullptr, LEAVES(p2_leaves), nullptr},
    {"p3_katmai", kIntel, 0x673, 3, 0, 0x29F, 0xFF, 0, 0, 0x0383FBFF, KV_EBX_ZERO, KV_FALLBACK_ZERO, 0,
     nullptr, LEAVES(p2_leaves), nullptr},
    {"p4_willamette", kIntel, 0xF12, 2, 0x80000004u, 0x79F, 0x1FF, 0, 0, 0x1FEBFBFF, KV_EBX_APIC_ID_COUNT,
     KV_FALLBACK_LEAF2, 0, "              Intel(R) Pentium(R) 4 CPU 1.80GHz", LEAVES(p4_willamette_leaves),
     nullptr},
    {"core_duo_t2400_yonah", kIntel, 0x6EC, 0xA, 0x80000008u, kYonahIsa, 0x9FF, 0, kYonahEcx, 0x9FEBFBFF,
     KV_EBX_APIC_ID_COUNT, KV_FALLBACK_LEAFA, kIntelPerfmon,
     "Intel(R) Core(TM) Duo CPU      T2400  @ 1.83GHz", LEAVES(core_duo_leaves), nullptr},
    {"atom_n270", kIntel, 0x106C2, 0xA, 0x80000008u, 0x2011F9F, 0x1FF, 0, 0x0040C39D, 0xBFEBFBFF,
     KV_EBX_APIC_ID_COUNT, KV_FALLBACK_LEAFA, kIntelPerfmon,
     "         Intel(R) Atom(TM) CPU N270   @ 1.60GHz", LEAVES(atom_leaves), nullptr},
#if KV_SUPPORT_X86_64
    {"p4_prescott_celeron_336", kIntel, 0xF41, 3, 0x80000008u, 0x110F9F, 0x19FF, 0, 0x0000651D, 0xBFEBFBFF,
     KV_EBX_APIC_ID_COUNT, KV_FALLBACK_ZERO, KV_MODEL_SYSCALL_IN_64,
     "                Intel(R) Celeron(R) CPU 2.80GHz", LEAVES(prescott_leaves), nullptr},
    {"athlon64_clawhammer", kAmd, 0xF48, 1, 0x80000018u, 0x7DF, 0x19FF, 0, 0, 0x078BFBFF, KV_EBX_APIC_ID,
     KV_FALLBACK_ZERO, kAmdK8 | KV_MODEL_HAMMER_TIME, "AMD Athlon(tm) 64 Processor 2800+",
     LEAVES(clawhammer_leaves), k3dnow},
    {"athlon64_venice", kAmd, 0x20FF2, 1, 0x80000018u, 0x80FDF, 0x119FF, 0, 1, 0x078BFBFF, KV_EBX_APIC_ID,
     KV_FALLBACK_ZERO, kAmdK8 | KV_MODEL_HAMMER_TIME, "AMD Athlon(tm) 64 Processor 3000+",
     LEAVES(venice_leaves), k3dnow},
    {"turion64_tyler", kAmd, 0x60F82, 1, 0x80000018u, 0x380FDF, 0x31DFF, 0, 0x00002001, 0x178BFBFF,
     KV_EBX_APIC_ID_COUNT, KV_FALLBACK_ZERO, kAmdK8 | KV_MODEL_CORES_80000008,
     "AMD Turion(tm) 64 X2 Mobile Technology TL-60", LEAVES(tyler_leaves), kTyler},
    {"phenom_8650_toliman", kAmd, 0x100F23, 5, 0x8000001Au, 0x300398FDFull, 0xB3DFF, 0, 0x00802009,
     0x178BFBFF, KV_EBX_APIC_ID_COUNT, KV_FALLBACK_ZERO,
     kAmdK8 | KV_MODEL_CORES_80000008 | KV_MODEL_WINNT_LEAF1, "AMD Phenom(tm) 8650 Triple-Core Processor",
     LEAVES(phenom_leaves), kPhenom},
    {"core2_penryn_t9600", kIntel, 0x1067A, 0xD, 0x80000008u, 0x5F3F9F, 0x19FF, 0x1F, 0x0408E3FD, 0xBFEBFBFF,
     KV_EBX_APIC_ID_COUNT, KV_FALLBACK_LEAFD, kIntelPerfmon | KV_MODEL_OSXSAVE | KV_MODEL_SYSCALL_IN_64,
     "Intel(R) Core(TM)2 Duo CPU     T9600  @ 2.80GHz", LEAVES(penryn_leaves), nullptr},
    {"corei5_lynnfield_750", kIntel, 0x106E5, 0xB, 0x80000008u, 0x3FFF9F, 0x19FF, 0x7DDF, 0x0098E3FD,
     0xBFEBFBFF, KV_EBX_APIC_ID_COUNT, KV_FALLBACK_LEAFB,
     kIntelPerfmon | KV_MODEL_SYSCALL_IN_64 | KV_MODEL_TOPOLOGY,
     "Intel(R) Core(TM) i5 CPU         750  @ 2.67GHz", LEAVES(lynnfield_leaves), nullptr},
    {"corei5_arrandale_m520", kIntel, 0x20652, 0xB, 0x80000008u, 0x13FFF9F, 0x19FF, 0x7FDF, 0x0298E3FF,
     0xBFEBFBFF, KV_EBX_APIC_ID_COUNT, KV_FALLBACK_LEAFB,
     kIntelPerfmon | KV_MODEL_SYSCALL_IN_64 | KV_MODEL_TOPOLOGY,
     "Intel(R) Core(TM) i5 CPU       M 520  @ 2.40GHz", LEAVES(arrandale_leaves), nullptr},
    {"zambezi", kAmd, 0x600F12, 0xD, 0x8000001Eu, 0x331179FFDFull, 0xB3DFF, 0, 0x1698220B, 0x178BFBFF,
     KV_EBX_APIC_ID_COUNT, KV_FALLBACK_ZERO,
     kAmdK8 | KV_MODEL_OSXSAVE | KV_MODEL_XSAVE_LEAF | KV_MODEL_CORES_80000008 | KV_MODEL_CORES_8000001E |
         KV_MODEL_IBS_WARNING | KV_MODEL_WINNT_LEAF1,
     "AMD FX(tm)-4100 Quad-Core Processor            ", LEAVES(zambezi_leaves), kZambezi},
    {"corei7_sandy_bridge_2600k", kIntel, 0x206A7, 0xD, 0x80000008u, 0x11FBFF9F, 0x459FF, 0x7FDF, 0x179AE3BF,
     0xBFEBFBFF, KV_EBX_APIC_ID_COUNT, KV_FALLBACK_LEAFD,
     kIntelPerfmon | KV_MODEL_OSXSAVE | KV_MODEL_SYSCALL_IN_64 | KV_MODEL_XSAVE_LEAF | KV_MODEL_TOPOLOGY,
     "       Intel(R) Core(TM) i7-2600K CPU @ 3.40GHz", LEAVES(sandy_bridge_leaves), nullptr},
    {"corei7_ivy_bridge_3770k", kIntel, 0x306A9, 0xD, 0x80000008u, 0x10055FBFF9Full, 0x4D9FF, 0x7FDF,
     0x779AE3BF, 0xBFEBFBFF, KV_EBX_APIC_ID_COUNT, KV_FALLBACK_LEAFD,
     kIntelPerfmon | KV_MODEL_OSXSAVE | KV_MODEL_SYSCALL_IN_64 | KV_MODEL_XSAVE_LEAF | KV_MODEL_TOPOLOGY,
     "       Intel(R) Core(TM) i7-3770K CPU @ 3.50GHz", LEAVES(ivy_bridge_leaves), kIvy},
#endif
};

// Each processor is its own class over the shared engine.
#define KV_MODEL_CLASS(NAME, INDEX)                                                              \
  class NAME##_model_c final : public kv_predefined_model_c {                                    \
   public:                                                                                       \
    explicit NAME##_model_c(kv_processor_c* cpu) : kv_predefined_model_c(cpu, kModels[INDEX]) {} \
  };

// The number must be the row's position in kModels. The assertions below compare only sizes, so a
// wrong number still compiles and gives the class another processor's description.
KV_MODEL_CLASS(p2_klamath, 0)
KV_MODEL_CLASS(p3_katmai, 1)
KV_MODEL_CLASS(p4_willamette, 2)
KV_MODEL_CLASS(core_duo_t2400_yonah, 3)
KV_MODEL_CLASS(atom_n270, 4)
#if KV_SUPPORT_X86_64
KV_MODEL_CLASS(p4_prescott_celeron_336, 5)
KV_MODEL_CLASS(athlon64_clawhammer, 6)
KV_MODEL_CLASS(athlon64_venice, 7)
KV_MODEL_CLASS(turion64_tyler, 8)
KV_MODEL_CLASS(phenom_8650_toliman, 9)
KV_MODEL_CLASS(core2_penryn_t9600, 10)
KV_MODEL_CLASS(corei5_lynnfield_750, 11)
KV_MODEL_CLASS(corei5_arrandale_m520, 12)
KV_MODEL_CLASS(zambezi, 13)
KV_MODEL_CLASS(corei7_sandy_bridge_2600k, 14)
KV_MODEL_CLASS(corei7_ivy_bridge_3770k, 15)
#endif

template <typename M>
kv_cpuid_model_c* make(kv_processor_c* cpu) {
  // Gives all constructors one plain function signature so they fit in a table. The object is
  // returned as a raw pointer from new, and nothing here deletes it.
  return new M(cpu);
}

// Must keep the order of kModels, because kv_create_predefined_model uses one index for both the
// factory and the warnings.
kv_cpuid_model_c* (*const kFactories[])(kv_processor_c*) = {
    make<p2_klamath_model_c>,
    make<p3_katmai_model_c>,
    make<p4_willamette_model_c>,
    make<core_duo_t2400_yonah_model_c>,
    make<atom_n270_model_c>,
#if KV_SUPPORT_X86_64
    make<p4_prescott_celeron_336_model_c>,
    make<athlon64_clawhammer_model_c>,
    make<athlon64_venice_model_c>,
    make<turion64_tyler_model_c>,
    make<phenom_8650_toliman_model_c>,
    make<core2_penryn_t9600_model_c>,
    make<corei5_lynnfield_750_model_c>,
    make<corei5_arrandale_m520_model_c>,
    make<zambezi_model_c>,
    make<corei7_sandy_bridge_2600k_model_c>,
    make<corei7_ivy_bridge_3770k_model_c>,
#endif
};
static_assert(std::size(kFactories) == std::size(kModels));
// Pins the count for each build, so adding or removing a model requires changing this number too.
static_assert(std::size(kModels) == (KV_SUPPORT_X86_64 ? 16 : 5));

}  // namespace

unsigned kv_predefined_model_count() { return unsigned(std::size(kModels)); }

// Builds the model through its factory, then logs the warnings from the same row, once per
// creation.
kv_cpuid_model_c* kv_create_predefined_model(unsigned index, kv_processor_c* cpu) {
  // The bound depends on the build: index 5 is the Prescott Celeron with x86-64 and yields nullptr
  // without it.
  if (index >= std::size(kFactories)) return nullptr;
  kv_cpuid_model_c* m = kFactories[index](cpu);
  // The first test covers models whose list is null, the second finds the end of a list.
  for (const char* const* w = kModels[index].warnings; w && *w; w++) KV_LOG_INFO(&cpu->log, "%s", *w);
  return m;
}
