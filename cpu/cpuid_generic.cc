// The configurable CPU model: its masks from the "cpuid" options and its CPUID answers.
#include "cpu/cpuid_generic.h"

#include <cstring>

#include "cpu/cpu.h"
#include "framework/param.h"
#include "framework/param_paths.h"

namespace {

// A text option copied into a fixed field; the field keeps its default without one.
void read_text(const char* path, char* out, size_t size) {
  // The null default tells an option that is absent from one that is set to an empty text.
  const char* text = kv_param_string(path, nullptr);
  if (!text) return;
  // strncpy adds no terminator when the text fills all size - 1 bytes; the zero left here in the
  // last byte ends the string. A 20-character vendor text in the 13-byte field is cut to its first
  // 12 characters.
  std::memset(out, 0, size);
  std::strncpy(out, text, size - 1);
}

// Option reads of the "cpuid" list. Only the options this build's tree holds are read:
// kelvo has no 64-bit, VEX/XOP or VMX ones, and their fields keep the built-in defaults.
kv_generic_model_options_t read_options() {
  // The object starts with the defaults of its member initialisers, and each read below passes the
  // field's present value as its fallback, so the defaults are written down in one place, the
  // struct.
  kv_generic_model_options_t o;
  read_text("cpuid.vendor_string", o.vendor_string, sizeof o.vendor_string);
  read_text("cpuid.brand_string", o.brand_string, sizeof o.brand_string);
  o.stepping = u32(kv_param_num("cpuid.stepping", o.stepping));
  o.model = u32(kv_param_num("cpuid.model", o.model));
  o.family = u32(kv_param_num("cpuid.family", o.family));
  o.mmx = kv_param_bool(KV_PARAM_CPUID_MMX, o.mmx);
  o.apic = kv_param_enum(KV_PARAM_CPUID_APIC, o.apic);
  o.sse = kv_param_enum(KV_PARAM_CPUID_SSE, o.sse);
  o.sse4a = kv_param_bool(KV_PARAM_CPUID_SSE4A, o.sse4a);
  o.misaligned_sse = kv_param_bool("cpuid.misaligned_sse", o.misaligned_sse);
  o.sep = kv_param_bool(KV_PARAM_CPUID_SEP, o.sep);
  o.movbe = kv_param_bool(KV_PARAM_CPUID_MOVBE, o.movbe);
  o.adx = kv_param_bool(KV_PARAM_CPUID_ADX, o.adx);
  o.aes = kv_param_bool(KV_PARAM_CPUID_AES, o.aes);
  o.xsave = kv_param_bool(KV_PARAM_CPUID_XSAVE, o.xsave);
  o.xsaveopt = kv_param_bool(KV_PARAM_CPUID_XSAVEOPT, o.xsaveopt);
#if KV_SUPPORT_VEX_XOP
  o.avx = u32(kv_param_num(KV_PARAM_CPUID_AVX, o.avx));
  o.avx_f16c = kv_param_bool("cpuid.avx_f16c", o.avx_f16c);
  o.avx_fma = kv_param_bool(KV_PARAM_CPUID_AVX_FMA, o.avx_fma);
  o.bmi = u32(kv_param_num("cpuid.bmi", o.bmi));
  o.xop = kv_param_bool("cpuid.xop", o.xop);
  o.fma4 = kv_param_bool("cpuid.fma4", o.fma4);
  o.tbm = kv_param_bool("cpuid.tbm", o.tbm);
#endif
#if KV_SUPPORT_X86_64
  o.x86_64 = kv_param_bool(KV_PARAM_CPUID_X86_64, o.x86_64);
  o.one_g_pages = kv_param_bool(KV_PARAM_CPUID_1G_PAGES, o.one_g_pages);
  o.pcid = kv_param_bool("cpuid.pcid", o.pcid);
  o.fsgsbase = kv_param_bool("cpuid.fsgsbase", o.fsgsbase);
#endif
  o.smep = kv_param_bool("cpuid.smep", o.smep);
  o.smap = kv_param_bool("cpuid.smap", o.smap);
  o.mwait = kv_param_bool(KV_PARAM_CPUID_MWAIT, o.mwait);
#if KV_SUPPORT_VMX
  o.vmx = u32(kv_param_num(KV_PARAM_CPUID_VMX, o.vmx));
#endif
  o.cpuid_limit_winnt = kv_param_bool(KV_PARAM_CPU_CPUID_LIMIT_WINNT, o.cpuid_limit_winnt);
  return o;
}

// strnlen stops at size - 1, so at least the last byte is cleared even if the buffer held no
// terminator. "abc" in a 13-byte buffer has length 3 and bytes 3 to 12 become zero.
void zero_pad(char* text, size_t size) {
  size_t len = strnlen(text, size - 1);
  std::memset(text + len, 0, size - len);
}

// Packs four characters into one register value: "ABCD" gives 0x44434241. memcpy allows an offset
// of any alignment. The caller must keep offset + 4 within the buffer.
u32 word_of(const char* bytes, unsigned offset) {
  u32 w;
  std::memcpy(&w, bytes + offset, 4);  // little-endian host: byte 0 is the lowest
  return w;
}

}  // namespace

const kv_generic_model_options_t& kv_generic_model_options() {
  // Filled on the first call, so the parameter tree must hold its final values before the first
  // model is made from these options.
  static const kv_generic_model_options_t options = read_options();
  return options;
}

kv_generic_model_c::kv_generic_model_c(kv_processor_c* cpu)
    : kv_generic_model_c(cpu, kv_generic_model_options()) {}

// opt is the model's own copy, so the padding below leaves the caller's options, including the
// shared ones of the process, untouched.
kv_generic_model_c::kv_generic_model_c(kv_processor_c* cpu, const kv_generic_model_options_t& options)
    : kv_cpuid_model_c(cpu), opt(options) {
  // The guest sees zero bytes after the end of each text, whatever the buffer held.
  zero_pad(opt.vendor_string, sizeof opt.vendor_string);
  zero_pad(opt.brand_string, sizeof opt.brand_string);
  // Both masks must be complete before the highest leaves are chosen, because has_isa, has_feat
  // and leaf7_ebx read them.
  build_isa_mask();
  build_feature_mask();
#if KV_SUPPORT_VMX
  build_vmx_mask();
#endif
  // The tests below run in rising order and each overwrites the one before, so the last match
  // wins. The default options have MWAIT but neither x2APIC nor XSAVE and give 5; adding SMEP
  // makes leaf 7 nonzero and raises that to 7. With cpuid_limit_winnt the value stays 2.
  highest_basic_leaf = 2;
  if (!opt.cpuid_limit_winnt) {
    if (has_isa(KV_ISA_MONITOR_MWAIT)) highest_basic_leaf = 5;
    if (has_feat(KV_FEAT_X2APIC)) highest_basic_leaf = 11;
    if (has_isa(KV_ISA_XSAVE)) highest_basic_leaf = 13;
    // Leaf 7 must be reachable whenever it has something to say: a processor whose
    // SMEP, SMAP, FS/GS base or ADX hid behind a lower highest leaf would offer nothing.
    if (leaf7_ebx() && highest_basic_leaf < 7) highest_basic_leaf = 7;
  }
  highest_ext_leaf = has_isa(KV_ISA_SVM) ? 0x8000000A : 0x80000008;
}

// Every check that fails abandons the whole mask: a guest never sees a processor whose
// extensions contradict each other.
void kv_generic_model_c::build_isa_mask() {
  logfunctions* log = &owner_cpu->log;
  // A working copy: the member is assigned once, at the very end, so a failed check leaves it at
  // its initial 0, without even the base bits set here.
  u64 m =
      kv_isa_bit(KV_ISA_X87) | kv_isa_bit(KV_ISA_486) | kv_isa_bit(KV_ISA_PENTIUM) | kv_isa_bit(KV_ISA_P6);
  if (opt.mmx) m |= kv_isa_bit(KV_ISA_MMX);
  if (opt.mwait) m |= kv_isa_bit(KV_ISA_MONITOR_MWAIT);
  const u32 sse = opt.sse;
  if (sse > 0) {
    if (!opt.mmx) return log->log_panic("PANIC: SSE support requires P6 emulation with MMX enabled !");
    // Relies on the SSE bits being consecutive from KV_ISA_SSE in the order of the levels. Level 2
    // sets two bits, SSE and SSE2; a value above 6 sets the same six bits as 6.
    for (u32 k = 0; k < sse && k < 6; k++) m |= kv_isa_bit(KV_ISA_SSE + k);
    // CLFLUSH and POPCNT have no option of their own: the first comes with SSE2, the second with
    // SSE4.2.
    if (sse >= 2) m |= kv_isa_bit(KV_ISA_CLFLUSH);
    if (sse >= 6) m |= kv_isa_bit(KV_ISA_POPCNT);
  }
  if (opt.sse4a) {
    if (!sse) return log->log_panic("PANIC: SSE4A require SSE to be enabled !");
    m |= kv_isa_bit(KV_ISA_SSE4A);
  }
  if (opt.sep) m |= kv_isa_bit(KV_ISA_SYSENTER_SYSEXIT);
  if (opt.xsave) {
    if (!sse) return log->log_panic("PANIC: XSAVE emulation requires SSE support !");
    m |= kv_isa_bit(KV_ISA_XSAVE);
  }
  if (opt.xsaveopt) {
    if (!opt.xsave) return log->log_panic("PANIC: XSAVEOPT emulation requires XSAVE !");
    m |= kv_isa_bit(KV_ISA_XSAVEOPT);
  }
  if (opt.aes) {
    // Level 4 is SSSE3, counting SSE, SSE2, SSE3, SSSE3, SSE4.1 and SSE4.2 from 1. MOVBE and ADX
    // below use the same floor.
    if (sse < 4) return log->log_panic("PANIC: AES support requires SSSE3 or higher !");
    m |= kv_isa_bit(KV_ISA_AES_PCLMULQDQ);
  }
  if (opt.movbe) {
    if (sse < 4) return log->log_panic("PANIC: MOVBE support requires SSSE3 or higher !");
    m |= kv_isa_bit(KV_ISA_MOVBE);
  }
  if (opt.adx) {
    if (sse < 4) return log->log_panic("PANIC: ADX support requires SSSE3 or higher !");
    m |= kv_isa_bit(KV_ISA_ADX);
  }
  // SMAP is a bit of this mask while SMEP belongs to the feature mask; leaf7_ebx brings the two
  // together.
  if (opt.smap) m |= kv_isa_bit(KV_ISA_SMAP);
#if KV_SUPPORT_X86_64
  // This build's processor always has long mode, whatever "cpuid.vmx" says.
  if (!opt.x86_64) return log->log_panic("PANIC: VMXx2 emulation requires x86-64 support !");
  if (sse < 2) return log->log_panic("PANIC: x86-64 emulation requires SSE2 support !");
  if (!opt.sep) return log->log_panic("PANIC: x86-64 emulation requires SYSENTER/SYSEXIT support !");
  // These three have no options and come with every 64-bit model that passes the checks above.
  m |= kv_isa_bit(KV_ISA_LM_LAHF_SAHF) | kv_isa_bit(KV_ISA_CMPXCHG16B) | kv_isa_bit(KV_ISA_RDTSCP);
  if (opt.fsgsbase) m |= kv_isa_bit(KV_ISA_FSGSBASE);
  if (opt.apic == 0) return log->log_panic("PANIC: x86-64 emulation requires XAPIC support !");
  const u32 avx = opt.avx;
  if (avx > 0) {
    if (!opt.xsave) return log->log_panic("PANIC: AVX emulation requires XSAVE support !");
    m |= kv_isa_bit(KV_ISA_AVX);
    // Level 2 adds AVX2 on top of the AVX bit, so code that tests for AVX alone keeps working.
    if (avx >= 2) m |= kv_isa_bit(KV_ISA_AVX2);
  }
  if (opt.avx_f16c) {
    if (!avx) return log->log_panic("PANIC: Float16 convert emulation requires AVX support !");
    m |= kv_isa_bit(KV_ISA_AVX_F16C);
  }
  if (opt.avx_fma) {
    // FMA asks for level 2, whereas F16C, BMI, FMA4 and XOP are content with level 1.
    if (avx < 2) return log->log_panic("PANIC: FMA emulation requires AVX2 support !");
    m |= kv_isa_bit(KV_ISA_AVX_FMA);
  }
  if (opt.bmi > 0) {
    if (!avx)
      return log->log_panic("PANIC: Bit Manipulation Instructions (BMI) emulation requires AVX support !");
    // One option level sets two bits that the guest finds in different places: LZCNT in ECX bit 5
    // of leaf 0x80000001, BMI1 in EBX bit 3 of leaf 7.
    m |= kv_isa_bit(KV_ISA_LZCNT) | kv_isa_bit(KV_ISA_BMI1);
    if (opt.bmi >= 2) m |= kv_isa_bit(KV_ISA_BMI2);
  }
  if (opt.fma4) {
    if (!avx) return log->log_panic("PANIC: FMA4 emulation requires AVX support !");
    m |= kv_isa_bit(KV_ISA_FMA4);
  }
  if (opt.xop) {
    if (!avx) return log->log_panic("PANIC: XOP emulation requires AVX support !");
    m |= kv_isa_bit(KV_ISA_XOP);
  }
  if (opt.tbm) {
    if (!avx || !opt.xop) return log->log_panic("PANIC: TBM emulation requires AVX and XOP support !");
    m |= kv_isa_bit(KV_ISA_TBM);
  }
  if (opt.vmx > 0) {
    if (!opt.sep) return log->log_panic("PANIC: VMX emulation requires SYSENTER/SYSEXIT support !");
    // Without the VMX unit the option is accepted but has no effect, and ECX bit 5 of leaf 1 stays
    // clear.
    if (kv_vmx_unit_built) m |= kv_isa_bit(KV_ISA_VMX);
  }
#endif
  isa_extensions_bitmask = m;
}

void kv_generic_model_c::build_feature_mask() {
  // The constant depends on these eight features keeping the numbers 0 to 7.
  u32 f = 0xFF;  // DE, VME, PSE, PAE, PGE, PSE36, MTRR, PAT
  switch (opt.apic) {
    case 0: break;
    case 1: f |= kv_feat_bit(KV_FEAT_XAPIC); break;
    case 2: f |= kv_feat_bit(KV_FEAT_XAPIC) | kv_feat_bit(KV_FEAT_XAPIC_EXT); break;
    // x2APIC builds on the plain xAPIC bit and not on XAPIC_EXT: choice 3 sets bits 8 and 9 but
    // leaves bit 10 clear.
    case 3: f |= kv_feat_bit(KV_FEAT_XAPIC) | kv_feat_bit(KV_FEAT_X2APIC); break;
    default: owner_cpu->log.log_panic("unknown APIC option %d", int(opt.apic)); break;
  }
  if (opt.misaligned_sse) f |= kv_feat_bit(KV_FEAT_MISALIGNED_SSE);
  if (opt.smep) f |= kv_feat_bit(KV_FEAT_SMEP);
#if KV_SUPPORT_X86_64
  // PCID and 1G pages hang on x86_64; without it their options are ignored with no message.
  if (opt.x86_64) {
    f |= kv_feat_bit(KV_FEAT_NX) | kv_feat_bit(KV_FEAT_LONG_MODE) | kv_feat_bit(KV_FEAT_FFXSR);
    if (opt.pcid) f |= kv_feat_bit(KV_FEAT_PCID);
    if (opt.one_g_pages) f |= kv_feat_bit(KV_FEAT_1G_PAGES);
  }
#endif
  cpu_extensions_bitmask = f;
}

#if KV_SUPPORT_VMX
// Level 1 grants bits 0 to 3, and any higher level bits 0 to 15 except bit 5. Level 0, or a build
// without the VMX unit, grants none.
void kv_generic_model_c::build_vmx_mask() {
  if (opt.vmx == 0 || !kv_vmx_unit_built)
    vmx_extensions_bitmask = 0;
  else if (!opt.x86_64)
    vmx_extensions_bitmask = 0x2;
  else
    vmx_extensions_bitmask = opt.vmx == 1 ? 0xF : 0xFFDF;
}
#endif

void kv_generic_model_c::query_leaf(u32 f, u32 s, cpuid_leaf_t* leaf) const {
  // Folds basic leaves from 3 up to leaf 2 before the range checks; leaves 0 to 2 and the extended
  // range are not affected.
  if (opt.cpuid_limit_winnt && f >= 3 && f <= 0x7FFFFFFF) f = 2;
  if (f < 0x80000000u) {
    // With a highest basic leaf of 5, a query for leaf 0x10 is answered as leaf 5. log_all_leaves
    // stays within both limits and so does not meet this case.
    if (f > highest_basic_leaf) f = highest_basic_leaf;
  } else if (f > highest_ext_leaf) {
    f = highest_basic_leaf;  // an unknown extended leaf answers as the highest basic one
  }
  *leaf = cpuid_leaf_t{0, 0, 0, 0};
  switch (f) {
    // Guests read the vendor text from EBX, EDX, ECX in that order, while the struct is laid out
    // eax, ebx, ecx, edx; hence the offsets 0, 8, 4.
    case 0:
      *leaf = {highest_basic_leaf, word_of(opt.vendor_string, 0), word_of(opt.vendor_string, 8),
               word_of(opt.vendor_string, 4)};
      break;
    case 1: leaf1(leaf); break;
    case 2: leaf->eax = 0x00410601; break;
    case 5:
      if (has_isa(KV_ISA_MONITOR_MWAIT)) *leaf = {0x40, 0x40, 3, 0x20};
      break;
    case 7: leaf->ebx = leaf7_ebx(); break;
    // The subleaf counts for this leaf and for 0xD; the others ignore it.
    case 0xB: kv_cpuid_topology_leaf(this, s, leaf); break;
    case 0xD: xsave_leaf(s, leaf); break;
    case 0x80000000u: leaf->eax = highest_ext_leaf; break;
    case 0x80000001u: extended_leaf1(leaf); break;
    case 0x80000002u:
    case 0x80000003u:
    case 0x80000004u: {
      // The three leaves carry 16 characters each: 0x80000003 starts at offset 16, and the last
      // word of 0x80000004 starts at 44, inside the 49-byte field.
      unsigned base = (f - 0x80000002u) * 16;
      *leaf = {word_of(opt.brand_string, base), word_of(opt.brand_string, base + 4),
               word_of(opt.brand_string, base + 8), word_of(opt.brand_string, base + 12)};
      break;
    }
    case 0x80000005u: *leaf = {0x01FF01FF, 0x01FF01FF, 0x40020140, 0x40020140}; break;
    case 0x80000006u: *leaf = {0, 0x42004200, 0x02008140, 0}; break;
    case 0x80000008u: leaf->eax = kv_build::x86_64 ? 0x00003028 : 0x00002028; break;
    default: break;  // 3, 4, 6, 8, 9, 0xA, 0xC, 0x80000007: all zero
  }
}

// Serves two callers: query_leaf returns the value to the guest, and the constructor uses a
// nonzero result to keep leaf 7 within reach. A bit added here therefore also affects the highest
// basic leaf.
u32 kv_generic_model_c::leaf7_ebx() const {
  u32 b = 0;
  if (has_isa(KV_ISA_FSGSBASE)) b |= 1u << 0;
  if (has_isa(KV_ISA_BMI1)) b |= 1u << 3;
  if (has_isa(KV_ISA_AVX2)) b |= 1u << 5;
  if (has_feat(KV_FEAT_SMEP)) b |= 1u << 7;
  if (has_isa(KV_ISA_BMI2)) b |= 1u << 8;
  if (has_isa(KV_ISA_INVPCID)) b |= 1u << 10;
  if (has_isa(KV_ISA_ADX)) b |= 1u << 19;
  if (has_isa(KV_ISA_SMAP)) b |= 1u << 20;
  return b;
}

void kv_generic_model_c::leaf1(cpuid_leaf_t* leaf) const {
  const kv_processor_c* cpu = owner_cpu;
  if (opt.family <= 5)
    owner_cpu->log.log_panic("PANIC: CPUID family %x not matching configured cpu level %d", opt.family, 6);
  // The model is split: its low four bits go to bits 4 to 7 and its next four to bits 16 to 19.
  // Stepping 3, model 0x1A, family 6 gives 0x000106A3. The stepping is not masked and must stay
  // below 16.
  leaf->eax = opt.stepping | (opt.model & 0xF) << 4 | (opt.family & 0xF) << 8 | (opt.model & 0xF0) << 12 |
              (opt.family & 0xFFF0) << 16;
  // Two threads on each of 4 cores with CPU number 1 and CLFLUSH give 0x01080800. The product of
  // threads and cores has eight bits here; 256 or more would spill into the CPU number.
  leaf->ebx = (has_isa(KV_ISA_CLFLUSH) ? 0x800 : 0) | (threads_per_core * cores_per_processor) << 16 |
              cpu->cpu_id << 24;
  // The source number alone does not say which mask it indexes, so the feature flag must match the
  // enumeration it comes from. One source may feed several bits, as KV_ISA_AES_PCLMULQDQ does with
  // bits 1 and 25.
  static const struct {
    u8 bit;
    bool feature;  // a KV_FEAT_ bit, else a KV_ISA_ bit
    u8 source;
  } ecx_bits[] = {
      {0, false, KV_ISA_SSE3},       {1, false, KV_ISA_AES_PCLMULQDQ},  {3, false, KV_ISA_MONITOR_MWAIT},
      {5, false, KV_ISA_VMX},        {9, false, KV_ISA_SSSE3},          {12, false, KV_ISA_AVX_FMA},
      {13, true, KV_FEAT_LONG_MODE}, {17, true, KV_FEAT_PCID},          {19, false, KV_ISA_SSE4_1},
      {20, false, KV_ISA_SSE4_2},    {21, true, KV_FEAT_X2APIC},        {22, false, KV_ISA_MOVBE},
      {23, false, KV_ISA_POPCNT},    {25, false, KV_ISA_AES_PCLMULQDQ}, {26, false, KV_ISA_XSAVE},
      {28, false, KV_ISA_AVX},       {29, false, KV_ISA_AVX_F16C},
  };
  u32 c = 0;
  for (const auto& e : ecx_bits)
    if (e.feature ? has_feat(e.source) : has_isa(e.source)) c |= 1u << e.bit;
  // Bit 27 follows the guest's own CR4.OSXSAVE, so the answer is computed at each query and can
  // change while the guest runs.
  if (has_isa(KV_ISA_XSAVE) && (cpu->CR4 & KV_CR4_OSXSAVE)) c |= 1u << 27;
  leaf->ecx = c;

  // Holds masks where the ECX table holds bit numbers, because one source can stand for several
  // bits: KV_ISA_PENTIUM turns on bits 4, 5, 7, 8 and 14 at once, KV_ISA_P6 bits 15 and 22.
  static const struct {
    u32 bits;
    bool feature;
    u8 source;
  } edx_bits[] = {
      {1u << 0, false, KV_ISA_X87},
      {0x41B0, false, KV_ISA_PENTIUM},
      {1u << 1, true, KV_FEAT_VME},
      {1u << 2, true, KV_FEAT_DE},
      {1u << 3, true, KV_FEAT_PSE},
      {1u << 6, true, KV_FEAT_PAE},
      {1u << 11, false, KV_ISA_SYSENTER_SYSEXIT},
      {1u << 12, true, KV_FEAT_MTRR},
      {1u << 13, true, KV_FEAT_PGE},
      {0x408000, false, KV_ISA_P6},
      {1u << 16, true, KV_FEAT_PAT},
      {1u << 17, true, KV_FEAT_PSE36},
      {1u << 19, false, KV_ISA_CLFLUSH},
      {1u << 23, false, KV_ISA_MMX},
      {3u << 24, false, KV_ISA_SSE},
      {1u << 26, false, KV_ISA_SSE2},
  };
  u32 d = 0x18000000;  // SS and HTT always
  for (const auto& e : edx_bits)
    if (e.feature ? has_feat(e.source) : has_isa(e.source)) d |= e.bits;
  if (cpu->msr.apicbase & 0x800) d |= 1u << 9;  // the APIC as enabled at this moment
  leaf->edx = d;
}

void kv_generic_model_c::extended_leaf1(cpuid_leaf_t* leaf) const {
  u32 c = 0;
  if (has_feat(KV_FEAT_LONG_MODE)) c |= 0x101;
  if (has_isa(KV_ISA_LZCNT)) c |= 1u << 5;
  if (has_isa(KV_ISA_SSE4A)) c |= 1u << 6;
  if (has_feat(KV_FEAT_MISALIGNED_SSE)) c |= 1u << 7;
  if (has_isa(KV_ISA_XOP)) c |= 1u << 11;
  if (has_isa(KV_ISA_FMA4)) c |= 1u << 16;
  if (has_isa(KV_ISA_TBM)) c |= 1u << 21;
  u32 d = 0;
  // Without long mode EDX stays zero as a whole, whatever the other masks hold.
  if (has_feat(KV_FEAT_LONG_MODE)) {
    d = 1u << 29;
    if (has_isa(KV_ISA_RDTSCP)) d |= 1u << 27;
    if (has_feat(KV_FEAT_NX)) d |= 1u << 20;
    if (has_feat(KV_FEAT_FFXSR)) d |= 1u << 25;
    if (has_feat(KV_FEAT_1G_PAGES)) d |= 1u << 26;
    // Bit 11, SYSCALL, depends on the current mode: the same guest sees it set in 64-bit mode and
    // clear in compatibility mode.
    if (owner_cpu->cpu_mode == KV_MODE_LONG_64) d |= 1u << 11;
  }
  leaf->ecx = c;
  leaf->edx = d;
}

// Subleaf 0 gives two sizes: EBX for the state enabled in XCR0 now, ECX for all the state the
// guest could enable. The AVX part adds 0x100 bytes to 0x240, which makes 0x340, and subleaf 2
// reports that same size and offset. Other subleaves keep the zeros that query_leaf stored.
void kv_generic_model_c::xsave_leaf(u32 s, cpuid_leaf_t* leaf) const {
  const kv_processor_c* cpu = owner_cpu;
  const bool avx_state = kv_build::vex_xop && (cpu->xcr0_allow_mask & 4);
  if (s == 0) {
    *leaf = {cpu->xcr0_allow_mask, (kv_build::vex_xop && (cpu->XCR0 & 4)) ? 0x340u : 0x240u,
             avx_state ? 0x340u : 0x240u, 0};
  } else if (s == 1) {
    leaf->eax = has_isa(KV_ISA_XSAVEOPT) ? 1 : 0;
  } else if (s == 2 && avx_state) {
    *leaf = {0x100, 0x240, 0, 0};
  }
}

void kv_generic_model_c::log_all_leaves() const {
  // Lives until the function returns and so spans every line of the dump.
  log_dump_scope whole;
  cpuid_leaf_t l;
  auto show = [&](u32 f) {
    // Subleaf 0 alone is shown. The one leaf object can be reused because query_leaf overwrites it
    // completely.
    query_leaf(f, 0, &l);
    KV_LOG_INFO(&owner_cpu->log, "CPUID[0x%08x]: %08x %08x %08x %08x", f, l.eax, l.ebx, l.ecx, l.edx);
  };
  // A model with the default options prints leaves 0 to 5 here and 0x80000000 to 0x80000008 below,
  // 15 lines in all.
  for (u32 f = 0; f <= highest_basic_leaf; f++) show(f);
  if (highest_ext_leaf >= 0x80000000u)
    for (u32 f = 0x80000000u; f <= highest_ext_leaf; f++) show(f);
}
