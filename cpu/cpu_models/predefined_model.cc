// The engine of the predefined CPU models: CPUID answers from a model's constant
// description, with the few parts that follow the CPU's state at the moment of the query.
#include "cpu/cpu_models/predefined_model.h"

#include <cstring>

#include "cpu/cpu.h"
#include "cpu/cpuid_generic.h"

namespace {

u32 text_word(const char* text, size_t size, unsigned offset) {
  u32 w = 0;
  for (unsigned k = 0; k < 4; k++) {
    const unsigned at = offset + k;
    const u8 c = at < size ? u8(text[at]) : 0;
    w |= u32(c) << (8 * k);
  }
  return w;
}

// The leaves whose answer depends on the subfunction; all others ignore it.
bool looks_at_subfunction(u32 f) { return f == 4 || f == 7 || f == 0xB || f == 0xD || f == 0x8000001Du; }

}  // namespace

kv_predefined_model_c::kv_predefined_model_c(kv_processor_c* cpu, const kv_model_desc_t& d)
    : kv_cpuid_model_c(cpu), desc(d) {}

bool kv_predefined_model_c::knows(u32 f) const {
  if (f < 0x80000000u) return f <= desc.highest_basic;
  return desc.highest_ext && f <= desc.highest_ext;
}

bool kv_predefined_model_c::from_table(u32 f, u32 s, cpuid_leaf_t* leaf) const {
  for (unsigned k = 0; k < desc.leaf_count; k++) {
    const kv_model_leaf_t& e = desc.leaves[k];
    if (e.function == f && (e.subfunction == KV_ANY_SUB || e.subfunction == s)) {
      *leaf = e.value;
      return true;
    }
  }
  return false;
}

void kv_predefined_model_c::query_leaf(u32 f, u32 s, cpuid_leaf_t* leaf) const {
  *leaf = {0, 0, 0, 0};
  if (kv_generic_model_options().cpuid_limit_winnt) {
    // Windows NT refuses processors with more basic leaves than it knows.
    if ((desc.quirks & KV_MODEL_WINNT_LEAF2) && f >= 3 && f <= 0x7FFFFFFFu) f = 2;
    if ((desc.quirks & KV_MODEL_WINNT_LEAF1) && f >= 2 && f <= 0x7FFFFFFFu) f = 1;
  }
  if (f == 0x8FFFFFFFu && (desc.quirks & KV_MODEL_HAMMER_TIME)) {
    static const char kHammer[] = "IT'S HAMMER TIME";
    *leaf = {text_word(kHammer, 16, 0), text_word(kHammer, 16, 4), text_word(kHammer, 16, 8),
             text_word(kHammer, 16, 12)};
    return;
  }
  if (!knows(f)) {
    switch (desc.fallback) {
      case KV_FALLBACK_ZERO: return;
      case KV_FALLBACK_LEAF2: f = 2; break;
      case KV_FALLBACK_LEAFA: f = 0xA; break;
      case KV_FALLBACK_LEAFB: f = 0xB; break;
      case KV_FALLBACK_LEAFD: f = 0xD; break;
    }
  }
  answer(f, s, leaf);
}

void kv_predefined_model_c::answer(u32 f, u32 s, cpuid_leaf_t* leaf) const {
  kv_processor_c* cpu = owner_cpu;
  const size_t vlen = std::strlen(desc.vendor);
  const bool winnt = kv_generic_model_options().cpuid_limit_winnt;
  switch (f) {
    case 0: {
      u32 top = desc.highest_basic;
      if (winnt && (desc.quirks & KV_MODEL_WINNT_LEAF2)) top = 2;
      if (winnt && (desc.quirks & KV_MODEL_WINNT_LEAF1)) top = 1;
      *leaf = {top, text_word(desc.vendor, vlen, 0), text_word(desc.vendor, vlen, 8),
               text_word(desc.vendor, vlen, 4)};
      return;
    }
    case 1: leaf1(leaf); return;
    case 0xA:
      if (desc.quirks & KV_MODEL_PERFMON_WARNING)
        KV_LOG_INFO(&cpu->log, "WARNING: Architectural Performance Monitoring is not implemented");
      break;
    case 0xB:
      if (desc.quirks & KV_MODEL_TOPOLOGY) return kv_cpuid_topology_leaf(this, s, leaf);
      break;
    case 0xD:
      if (s == 0 && (desc.quirks & KV_MODEL_XSAVE_LEAF)) return xsave_leaf0(leaf);
      break;
    case 0x80000000u:
      // AMD processors repeat the vendor here; Intel ones answer zero beside the count.
      leaf->eax = desc.highest_ext;
      if (std::strcmp(desc.vendor, "AuthenticAMD") == 0)
        *leaf = {desc.highest_ext, text_word(desc.vendor, vlen, 0), text_word(desc.vendor, vlen, 8),
                 text_word(desc.vendor, vlen, 4)};
      return;
    case 0x80000002u:
    case 0x80000003u:
    case 0x80000004u:
      if (desc.brand) {
        const unsigned base = (f - 0x80000002u) * 16;
        const size_t blen = std::strlen(desc.brand);
        *leaf = {text_word(desc.brand, blen, base), text_word(desc.brand, blen, base + 4),
                 text_word(desc.brand, blen, base + 8), text_word(desc.brand, blen, base + 12)};
        return;
      }
      break;
    case 0x8000001Bu:
      if (desc.quirks & KV_MODEL_IBS_WARNING)
        KV_LOG_INFO(&cpu->log, "WARNING: Instruction Based Sampling is not implemented");
      break;
    default: break;
  }
  if (!from_table(f, looks_at_subfunction(f) ? s : 0, leaf)) *leaf = {0, 0, 0, 0};
  if (f == 0x80000001u) {
    const u32 apic_on = (cpu->msr.apicbase & 0x800) ? 1u << 9 : 0;
    if (desc.quirks & KV_MODEL_AMD_APIC_BIT) leaf->edx = (leaf->edx & ~(1u << 9)) | apic_on;
    if ((desc.quirks & KV_MODEL_SYSCALL_IN_64) && cpu->cpu_mode == KV_MODE_LONG_64) leaf->edx |= 1u << 11;
  } else if (f == 0x80000008u && (desc.quirks & KV_MODEL_CORES_80000008)) {
    leaf->ecx = cores_per_processor - 1;
  } else if (f == 0x8000001Eu && (desc.quirks & KV_MODEL_CORES_8000001E)) {
    leaf->ebx = (cores_per_processor - 1) << 8;
  }
}

void kv_predefined_model_c::leaf1(cpuid_leaf_t* leaf) const {
  const kv_processor_c* cpu = owner_cpu;
  u32 ebx = 0;
  if (desc.leaf1_ebx != KV_EBX_ZERO) ebx = 0x800 | (cpu->cpu_id << 24);
  if (desc.leaf1_ebx == KV_EBX_APIC_ID_COUNT) ebx |= (threads_per_core * cores_per_processor) << 16;
  u32 ecx = desc.leaf1_ecx;
  if (!kv_vmx_unit_built) ecx &= ~(1u << 5);  // VMX
  if ((desc.quirks & KV_MODEL_OSXSAVE) && (cpu->CR4 & KV_CR4_OSXSAVE)) ecx |= 1u << 27;
  // The APIC bit follows the enable bit of the APIC base MSR as it is now.
  u32 edx = desc.leaf1_edx & ~(1u << 9);
  if (cpu->msr.apicbase & 0x800) edx |= 1u << 9;
  *leaf = {desc.signature, ebx, ecx, edx};
}

void kv_predefined_model_c::xsave_leaf0(cpuid_leaf_t* leaf) const {
  const kv_processor_c* cpu = owner_cpu;
  // EBX: the area for the components enabled now; ECX: for every component XCR0 may enable.
  *leaf = {cpu->xcr0_allow_mask, (cpu->XCR0 & 4) ? 0x340u : 0x240u,
           (cpu->xcr0_allow_mask & 4) ? 0x340u : 0x240u, 0};
}

// The MSRs the models' CPUID promises beyond the CPU's own: IA32_PERF_CAPABILITIES where
// leaf 1 reports PDCM, read-only, with no capability set (no LBR format, no PEBS). And
// the microcode revision every one of these processors has (IA32_BIOS_SIGN_ID on Intel,
// where a kernel clears it before the CPUID that loads it; the read-only patch level on
// AMD): no update is ever loaded, so it reads 0.
namespace {
constexpr u32 kPerfCapabilities = 0x345;
constexpr u32 kPdcm = 1u << 15;
constexpr u32 kMicrocodeRevision = 0x8B;

// The control MSRs that hold what the guest writes, each in a slot of the CPU's
// model_msr, where the model offers them: the thermal monitor's control, interrupt and
// status of an Intel processor whose leaf 1 EDX reports ACPI thermal control (bit 22),
// and the package's where leaf 6 EAX reports package thermal management (bit 6); the
// energy/performance bias where leaf 6 ECX reports it (bit 3); the power control of the
// Nehalem generation and later (whose C1E promotion idle drivers turn off); AMD's
// system configuration and hardware configuration. Nothing here heats: no threshold is
// ever crossed and the status shows nothing. Bits outside `writable` must be 0.
enum kv_model_msr_gate : u8 {
  KV_GATE_INTEL_ACPI,
  KV_GATE_INTEL_PACKAGE,
  KV_GATE_INTEL_EPB,
  KV_GATE_INTEL_NEHALEM,  // the Nehalem generation and later, by model number
  KV_GATE_AMD
};
struct kv_model_msr_t {
  u32 index;
  u8 slot;
  kv_model_msr_gate gate;
  u64 writable;
  bool keeps;  // false: a status whose writes clear flags that are never set
};
const kv_model_msr_t kModelMsrs[] = {
    {0x19A, 0, KV_GATE_INTEL_ACPI, 0x1E, true},            // IA32_CLOCK_MODULATION
    {0x19B, 1, KV_GATE_INTEL_ACPI, 0x01FFFF1F, true},      // IA32_THERM_INTERRUPT
    {0x19C, 2, KV_GATE_INTEL_ACPI, 0xAAA, false},          // IA32_THERM_STATUS
    {0x1B1, 3, KV_GATE_INTEL_PACKAGE, 0xAAA, false},       // IA32_PACKAGE_THERM_STATUS
    {0x1B2, 4, KV_GATE_INTEL_PACKAGE, 0x01FFFF17, true},   // IA32_PACKAGE_THERM_INTERRUPT
    {0x1B0, 7, KV_GATE_INTEL_EPB, 0xF, true},              // IA32_ENERGY_PERF_BIAS
    {0x1FC, 8, KV_GATE_INTEL_NEHALEM, 0xFFFFFFFFu, true},  // POWER_CTL
    {0xC0010010u, 5, KV_GATE_AMD, 0x007F0FFF, true},       // SYSCFG
    {0xC0010015u, 6, KV_GATE_AMD, 0xFFFFFFFFu, true},      // HWCR
};

const kv_model_msr_t* find_model_msr(const kv_model_desc_t& desc, u32 index) {
  const bool amd = std::strcmp(desc.vendor, "AuthenticAMD") == 0;
  cpuid_leaf_t l6 = {0, 0, 0, 0};
  for (const kv_model_msr_t& m : kModelMsrs) {
    if (m.index != index) continue;
    switch (m.gate) {
      case KV_GATE_INTEL_ACPI: return !amd && (desc.leaf1_edx & (1u << 22)) ? &m : nullptr;
      case KV_GATE_INTEL_PACKAGE:
      case KV_GATE_INTEL_EPB: {
        for (unsigned k = 0; k < desc.leaf_count; k++)
          if (desc.leaves[k].function == 6) l6 = desc.leaves[k].value;
        const bool offered = m.gate == KV_GATE_INTEL_EPB ? (l6.ecx >> 3) & 1 : (l6.eax >> 6) & 1;
        return !amd && desc.highest_basic >= 6 && offered ? &m : nullptr;
      }
      case KV_GATE_INTEL_NEHALEM: {
        const u32 family = (desc.signature >> 8) & 0xF;
        const u32 model = ((desc.signature >> 4) & 0xF) | ((desc.signature >> 12) & 0xF0);
        return !amd && family == 6 && model >= 0x1A && model != 0x1C ? &m : nullptr;
      }
      case KV_GATE_AMD: return amd ? &m : nullptr;
    }
  }
  return nullptr;
}
}  // namespace

int kv_predefined_model_c::msr_read_hook(u32 index, u64* value) const {
  if ((index == kPerfCapabilities && (desc.leaf1_ecx & kPdcm)) || index == kMicrocodeRevision) {
    *value = 0;
    return 1;
  }
  if (const kv_model_msr_t* m = find_model_msr(desc, index)) {
    *value = owner_cpu->msr.model_msr[m->slot];
    return 1;
  }
  return -1;
}

int kv_predefined_model_c::msr_write_hook(u32 index, u64 value) {
  if (const kv_model_msr_t* m = find_model_msr(desc, index)) {
    if (value & ~m->writable) {
      owner_cpu->log.log_error("WRMSR: attempt to set reserved bits of MSR %#x", index);
      return 0;
    }
    if (m->keeps) owner_cpu->msr.model_msr[m->slot] = value;
    return 1;
  }
  if (index == kPerfCapabilities && (desc.leaf1_ecx & kPdcm)) {
    owner_cpu->log.log_error("WRMSR: PERF_CAPABILITIES is read only MSR");
    return 0;
  }
  if (index == kMicrocodeRevision) {
    if (std::strcmp(desc.vendor, "GenuineIntel") == 0) return 1;
    owner_cpu->log.log_error("WRMSR: PATCH_LEVEL is read only MSR");
    return 0;
  }
  return -1;
}

// The counters are those CPUID describes: leaf 0xA's architectural ones on the Intel
// models that have it, the P6's two on the older family-6 processors; on AMD the four of
// every K7 and later, or six and the four of the northbridge where leaf 0x80000001 ECX
// reports the counter extensions (bits 23 and 24). The Pentium 4's own set is not built.
kv_pmu_desc_t kv_predefined_model_c::performance_counters() const {
  kv_pmu_desc_t p;
  const u32 family = (desc.signature >> 8) & 0xF;
  cpuid_leaf_t a;
  if (std::strcmp(desc.vendor, "AuthenticAMD") == 0) {
    p.kind = KV_PMU_AMD;
    p.general = 4;
    p.general_width = 48;
    p.event_select_high = family == 0xF && ((desc.signature >> 20) & 0xFF) != 0;
    if (desc.highest_ext && from_table(0x80000001u, 0, &a)) {
      if (a.ecx & (1u << 23)) p.general = 6;
      if (a.ecx & (1u << 24)) p.northbridge = 4;
    }
  } else if (desc.highest_basic >= 0xA && from_table(0xA, 0, &a)) {
    p.kind = KV_PMU_INTEL;
    p.version = u8(a.eax);
    p.general = u8(a.eax >> 8);
    p.general_width = u8(a.eax >> 16);
    if (p.version >= 2) {
      p.fixed = u8(a.edx & 0x1F);
      p.fixed_width = u8(a.edx >> 5);
    }
  } else if (family == 6) {
    p.kind = KV_PMU_INTEL;
    p.general = 2;
    p.general_width = 40;
  }
  p.aperf_mperf = desc.highest_basic >= 6 && from_table(6, 0, &a) && (a.ecx & 1);
  // The last-branch records of the Intel generations that kernels know by model number:
  // 4 at 0x40/0x60 on the Core 2, 8 there on the Atom, 16 at 0x680/0x6C0 with a
  // selection filter from Nehalem on.
  const u32 model = ((desc.signature >> 4) & 0xF) | ((desc.signature >> 12) & 0xF0);
  if (p.kind == KV_PMU_INTEL && family == 6 && p.version >= 2) {
    if (model == 0x17 || model == 0x0F) {
      p.lbr_depth = 4, p.lbr_from = 0x40, p.lbr_to = 0x60;
    } else if (model == 0x1C) {
      p.lbr_depth = 8, p.lbr_from = 0x40, p.lbr_to = 0x60;
    } else if (model >= 0x1A) {
      p.lbr_depth = 16, p.lbr_from = 0x680, p.lbr_to = 0x6C0, p.lbr_select = true;
    }
  }
  return p;
}

void kv_predefined_model_c::log_all_leaves() const {
  log_dump_scope whole;
  cpuid_leaf_t l;
  auto show = [&](u32 f) {
    query_leaf(f, 0, &l);
    KV_LOG_INFO(&owner_cpu->log, "CPUID[0x%08x]: %08x %08x %08x %08x", f, l.eax, l.ebx, l.ecx, l.edx);
  };
  for (u32 f = 0; f <= desc.highest_basic; f++) show(f);
  if (desc.highest_ext)
    for (u32 f = 0x80000000u; f <= desc.highest_ext; f++) show(f);
  if (desc.quirks & KV_MODEL_HAMMER_TIME) show(0x8FFFFFFFu);
}
