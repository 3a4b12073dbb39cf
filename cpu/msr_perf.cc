// The performance-monitoring MSRs and RDPMC's counters, for the counters the CPU model
// promises (kv_pmu_desc_t). Nothing is counted: a counter holds what the guest wrote,
// the global status never shows an overflow, and the controls keep their settings. The
// two frequency counters IA32_MPERF and IA32_APERF do count: the processor always runs
// at its nominal frequency, so both go with the time-stamp counter. The last-branch
// records and IA32_DEBUGCTL keep what is written and record no branch.
#include "cpu/cpu.h"
#include "cpu/msr.h"

namespace {

constexpr u32 kPmc0 = 0xC1, kPerfEvtSel0 = 0x186;
constexpr u32 kFixedCtr0 = 0x309, kFixedCtrCtrl = 0x38D, kGlobalStatus = 0x38E,
              kGlobalOvfCtrl = 0x390;
constexpr u32 kAmdSel0 = 0xC0010000u, kAmdCtr0 = 0xC0010004u;
constexpr u32 kAmdCore0 = 0xC0010200u, kAmdNb0 = 0xC0010240u;
constexpr u32 kMperf = 0xE7, kAperf = 0xE8;
constexpr u32 kLbrSelect = 0x1C8, kLbrTos = 0x1C9, kDebugCtl = 0x1D9;
// IA32_DEBUGCTL: LBR, BTF, the two freezes on a PMI and the freeze in SMM. The branch
// trace store's bits (6-10) are reserved, as IA32_MISC_ENABLE reports it unavailable.
constexpr u64 kDebugCtlBits = 0x5803;

inline u64 width_mask(unsigned bits) { return bits >= 64 ? ~u64(0) : (u64(1) << bits) - 1; }
inline unsigned general_count(const kv_pmu_desc_t& p) { return p.general < 8 ? p.general : 8; }
inline unsigned fixed_count(const kv_pmu_desc_t& p) { return p.fixed < 3 ? p.fixed : 3; }

// One MSR of the counter set: its field and the bits a write may not set (counters have
// none: a write is cut to the counter's width).
struct pmu_reg_t {
  u64* field = nullptr;
  bool counter = false;
  u64 reserved = 0;
  unsigned width = 0;
  bool sign_extend = false;  // Intel's general counters take bits 0-31, sign-extended
};

u64 intel_select_reserved(const kv_pmu_desc_t& p) {
  // Bits 32-63; the AnyThread bit (21) only from version 3.
  return 0xFFFFFFFF00000000ull | (p.version >= 3 ? 0 : 1ull << 21);
}

u64 amd_select_reserved(const kv_pmu_desc_t& p) {
  // Bits 19 and 21 always; bits 32-63 on the K8, bits 36-39 and 42-63 from family 10h.
  return (p.event_select_high ? 0xFFFFFCF000000000ull : 0xFFFFFFFF00000000ull) | 0x280000;
}

// The last-branch records and their controls, where the model has them.
bool find_lbr_reg(kv_processor_c* cpu, u32 index, pmu_reg_t* r) {
  kv_msr_state_t& m = cpu->msr;
  const kv_pmu_desc_t& p = m.pmu;
  const unsigned depth = p.lbr_depth < 16 ? p.lbr_depth : 16;
  if (!depth) return false;
  if (index == kDebugCtl) {
    *r = {&m.debugctl, false, ~kDebugCtlBits, 0, false};
    return true;
  }
  if (index == kLbrSelect && p.lbr_select) {
    *r = {&m.lbr_select, false, ~u64(0x1FF), 0, false};
    return true;
  }
  if (index >= p.lbr_from && index < p.lbr_from + depth) {
    *r = {&m.lbr_from_ip[index - p.lbr_from], true, 0, 64, false};
    return true;
  }
  if (index >= p.lbr_to && index < p.lbr_to + depth) {
    *r = {&m.lbr_to_ip[index - p.lbr_to], true, 0, 64, false};
    return true;
  }
  return false;
}

bool find_reg(kv_processor_c* cpu, u32 index, pmu_reg_t* r) {
  kv_msr_state_t& m = cpu->msr;
  const kv_pmu_desc_t& p = m.pmu;
  if (find_lbr_reg(cpu, index, r)) return true;
  if (p.kind == KV_PMU_INTEL) {
    if (index >= kPmc0 && index < kPmc0 + general_count(p)) {
      *r = {&m.pmc[index - kPmc0], true, 0, p.general_width, true};
      return true;
    }
    if (index >= kPerfEvtSel0 && index < kPerfEvtSel0 + general_count(p)) {
      *r = {&m.pmc_select[index - kPerfEvtSel0], false, intel_select_reserved(p), 0, false};
      return true;
    }
    if (p.version < 2) return false;
    if (index >= kFixedCtr0 && index < kFixedCtr0 + fixed_count(p)) {
      *r = {&m.fixed_ctr[index - kFixedCtr0], true, 0, p.fixed_width, false};
      return true;
    }
    if (index == kFixedCtrCtrl) {
      // Four bits a counter: ring 0, ring 3, AnyThread (from version 3), interrupt.
      const u64 each = p.version >= 3 ? 0xF : 0xB;
      u64 valid = 0;
      for (unsigned n = 0; n < fixed_count(p); n++) valid |= each << (4 * n);
      *r = {&m.fixed_ctr_ctrl, false, ~valid, 0, false};
      return true;
    }
    if (index == KV_MSR_PERF_GLOBAL_CTRL) {
      *r = {&m.perf_global_ctrl, false, ~m.perf_global_ctrl_bits, 0, false};
      return true;
    }
    return false;
  }
  if (p.kind != KV_PMU_AMD) return false;
  const unsigned general = general_count(p);
  u32 slot = ~0u;
  bool select = false;
  if (index >= kAmdSel0 && index < kAmdSel0 + 4) {
    slot = index - kAmdSel0;
    select = true;
  } else if (index >= kAmdCtr0 && index < kAmdCtr0 + 4) {
    slot = index - kAmdCtr0;
  } else if (general > 4 && index >= kAmdCore0 && index < kAmdCore0 + 2 * general) {
    slot = (index - kAmdCore0) / 2;
    select = !(index & 1);
  } else if (index >= kAmdNb0 && index < kAmdNb0 + 2u * p.northbridge) {
    const u32 n = (index - kAmdNb0) / 2;
    if (index & 1)
      *r = {&m.nb_pmc[n], true, 0, p.general_width, false};
    else
      *r = {&m.nb_select[n], false, amd_select_reserved(p), 0, false};
    return true;
  }
  if (slot >= general) return false;
  if (select)
    *r = {&m.pmc_select[slot], false, amd_select_reserved(p), 0, false};
  else
    *r = {&m.pmc[slot], true, 0, p.general_width, false};
  return true;
}

}  // namespace

int read_pmu_msr(kv_processor_c* cpu, u32 index, u64* value) {
  const kv_pmu_desc_t& p = cpu->msr.pmu;
  if (p.aperf_mperf && (index == kMperf || index == kAperf)) {
    *value = cpu->get_TSC() - (index == kMperf ? cpu->msr.mperf_offset : cpu->msr.aperf_offset);
    return 1;
  }
  if (p.lbr_depth && index == kLbrTos) {
    *value = 0;  // the top of a stack that records nothing
    return 1;
  }
  if (p.kind == KV_PMU_INTEL && p.version >= 2 && (index == kGlobalStatus || index == kGlobalOvfCtrl)) {
    *value = 0;  // no counter counts, so none overflows
    return 1;
  }
  pmu_reg_t r;
  if (!find_reg(cpu, index, &r)) return -1;
  *value = *r.field;
  return 1;
}

int write_pmu_msr(kv_processor_c* cpu, u32 index, u64 value) {
  const kv_pmu_desc_t& p = cpu->msr.pmu;
  if (p.aperf_mperf && (index == kMperf || index == kAperf)) {
    (index == kMperf ? cpu->msr.mperf_offset : cpu->msr.aperf_offset) = cpu->get_TSC() - value;
    return 1;
  }
  if (p.lbr_depth && index == kLbrTos) {
    cpu->log.log_error("WRMSR: LASTBRANCH_TOS is read only MSR");
    return 0;
  }
  if (p.kind == KV_PMU_INTEL && p.version >= 2) {
    if (index == kGlobalStatus) {
      cpu->log.log_error("WRMSR: IA32_PERF_GLOBAL_STATUS is read only MSR");
      return 0;
    }
    if (index == kGlobalOvfCtrl) {
      // Clears overflow flags, of which there are none: the counters' bits and the two
      // buffer flags (62, 63) may be written.
      if (value & ~(cpu->msr.perf_global_ctrl_bits | 3ull << 62)) {
        cpu->log.log_error("WRMSR: attempt to set reserved bits of IA32_PERF_GLOBAL_OVF_CTRL");
        return 0;
      }
      return 1;
    }
  }
  pmu_reg_t r;
  if (!find_reg(cpu, index, &r)) return -1;
  if (r.counter) {
    if (r.sign_extend) value = u64(s64(s32(u32(value))));
    *r.field = value & width_mask(r.width);
    return 1;
  }
  if (value & r.reserved) {
    cpu->log.log_error("WRMSR: attempt to set reserved bits of performance-monitoring MSR %#x", index);
    return 0;
  }
  *r.field = value;
  return 1;
}

bool read_performance_counter(const kv_processor_c* cpu, u32 ecx, u64* value) {
  const kv_msr_state_t& m = cpu->msr;
  const kv_pmu_desc_t& p = m.pmu;
  if (p.kind == KV_PMU_AMD) {
    if (ecx < general_count(p)) {
      *value = m.pmc[ecx];
      return true;
    }
    // The northbridge counters follow the six of the core.
    if (p.northbridge && ecx >= 6 && ecx < 6u + p.northbridge) {
      *value = m.nb_pmc[ecx - 6];
      return true;
    }
    return false;
  }
  // The P6 has counters 0 and 1 and nothing else.
  if (p.version == 0) {
    if (ecx >= general_count(p)) return false;
    *value = m.pmc[ecx];
    return true;
  }
  // Intel: bit 30 selects the fixed-function counters, bit 31 reads the low 32 bits only.
  const bool fixed = ecx & (1u << 30), fast = ecx & (1u << 31);
  const u32 n = ecx & 0x3FFFFFFFu;
  if (fixed ? n >= fixed_count(p) : n >= general_count(p)) return false;
  *value = fixed ? m.fixed_ctr[n] : m.pmc[n];
  if (fast) *value &= 0xFFFFFFFFu;
  return true;
}
