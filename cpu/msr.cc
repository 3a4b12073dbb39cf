// RDMSR and WRMSR: the architectural MSRs served from the CPU's state, each gated on the
// model's features, then the model's own hooks, then the user-defined MSRs.
#include "cpu/msr.h"

#include "cpu/apic.h"
#include "cpu/cpu.h"
#include "cpu/cpuid_model.h"
#include "framework/pc_system.h"

namespace {

// Shifting out the top 16 bits and back copies bit 47 upward, so only a sign-extended 48-bit
// address compares equal: 0x00007FFFFFFFFFFF passes, while 0x0000800000000000 comes back as
// 0xFFFF800000000000 and fails.
inline bool canonical(u64 v) { return u64(s64(v << 16) >> 16) == v; }

// IA32_MISC_ENABLE bits 11 and 12: branch trace storage and precise event sampling
// unavailable, read-only.
constexpr u64 kMiscEnableFixed = 0x1800;
// RDMSR and WRMSR carry a 64-bit value in EDX:EAX; these two split it, for the registers and for
// the log lines.
inline u32 hi(u64 v) { return u32(v >> 32); }
inline u32 lo(u64 v) { return u32(v); }

bool has_isa(const kv_processor_c* cpu, unsigned b) { return (cpu->isa_extension_mask >> b) & 1; }
bool has_feat(const kv_processor_c* cpu, unsigned b) { return (cpu->cpu_extension_mask >> b) & 1; }

// A fixed-range MTRR packs eight one-byte memory types, one per sub-range, so a single bad byte
// refuses the whole value.
bool fixed_mtrr_ok(u64 value) {
  for (unsigned b = 0; b < 8; b++)
    if (!is_valid_mtrr_memtype(u8(value >> (8 * b)))) return false;
  return true;
}

// Fields of the MTRR and PAT MSRs by index; null for any other index.
u64* mtrr_field(kv_msr_state_t& m, u32 index) {
  // Base and mask registers alternate, so the offset is used as it stands: 0x203 gives
  // mtrrphys[3], the mask of pair 1.
  if (index >= 0x200 && index <= 0x20F) return &m.mtrrphys[index - 0x200];
  if (index == KV_MSR_MTRRFIX64K_00000) return &m.mtrrfix64k;
  if (index == KV_MSR_MTRRFIX16K_80000 || index == KV_MSR_MTRRFIX16K_A0000)
    return &m.mtrrfix16k[index - 0x258];
  if (index >= KV_MSR_MTRRFIX4K_C0000 && index <= 0x26F) return &m.mtrrfix4k[index - 0x268];
  // PAT is returned whether or not the model has it, so callers must do their PAT feature check
  // before they come here.
  if (index == KV_MSR_PAT) return &m.pat;
  return nullptr;
}

// The segment-base and long-mode MSRs of the full build.
#if KV_SUPPORT_X86_64
const char* long_mode_msr_name(u32 index) {
  // A non-null name doubles as the test that an index belongs to this group; the callers do their
  // long-mode check only after it.
  switch (index) {
    case KV_MSR_LSTAR: return "MSR_LSTAR";
    case KV_MSR_CSTAR: return "MSR_CSTAR";
    case KV_MSR_FMASK: return "MSR_FMASK";
    case KV_MSR_FSBASE: return "MSR_FSBASE";
    case KV_MSR_GSBASE: return "MSR_GSBASE";
    case KV_MSR_KERNELGSBASE: return "MSR_KERNELGSBASE";
    default: return nullptr;
  }
}

// FMASK has a name above but no entry here, because its storage is a u32. Callers must handle it
// before dereferencing the result. The FS and GS bases live in the segment caches, so the MSR and
// the segment register share one copy.
u64* long_mode_field(kv_processor_c* cpu, u32 index) {
  switch (index) {
    case KV_MSR_LSTAR: return &cpu->msr.lstar;
    case KV_MSR_CSTAR: return &cpu->msr.cstar;
    case KV_MSR_FSBASE: return &cpu->sregs[KV_SEG_REG_FS].cache.u.segment.base;
    case KV_MSR_GSBASE: return &cpu->sregs[KV_SEG_REG_GS].cache.u.segment.base;
    case KV_MSR_KERNELGSBASE: return &cpu->msr.kernelgsbase;
    default: return nullptr;
  }
}

// The VMX capability MSRs: fixed parts with the VMX unit's allowed settings on top.
bool read_vmx_capability(const kv_processor_c* cpu, u32 index, u64* v) {
  const kv_vmx_msr_caps_t& c = cpu->msr.vmx_caps;
  // The low half of a control capability holds the bits that must be 1, the high half those that
  // may be 1. ORing low into the high half keeps each required bit allowed: pin = 0x09 gives high
  // 0x1F over low 0x16.
  auto pair = [](u32 low, u32 allowed) { return u64(allowed | low) << 32 | low; };
  switch (index) {
    // The two values differ only in bit 48, which says that VMX structure addresses are limited to
    // 32 bits; a processor with long mode reports it clear.
    case 0x480:
      *v = has_feat(cpu, KV_FEAT_LONG_MODE) ? 0x00D8100000000010ull : 0x00D9100000000010ull;
      return true;
    case 0x481:
    case 0x48D: *v = pair(0x16, c.pin); return true;
    case 0x482: *v = pair(0x0401E172, c.proc); return true;
    // The "true" variant allows the same settings as 0x482 but no longer requires bits 15 and 16,
    // so a hypervisor may leave CR3 load and store exiting off.
    case 0x48E: *v = u64(c.proc | 0x0401E172) << 32 | 0x04006172; return true;
    case 0x483: *v = pair(0x00036DFF, c.exit); return true;
    // Compared with 0x483, only bit 2 stops being required; 0x490 relaxes 0x484 in the same way.
    case 0x48F: *v = u64(c.exit | 0x00036DFF) << 32 | 0x00036DFB; return true;
    case 0x484: *v = pair(0x000011FF, c.entry); return true;
    case 0x490: *v = u64(c.entry | 0x000011FF) << 32 | 0x000011FB; return true;
    // The HLT activity state (bit 6) is supported, the others not.
    case 0x485: *v = 0x00040060 | ((cpu->vmx_extension_mask >> 20) & 1 ? 1u << 29 : 0); return true;
    // The fixed-to-1 bits of CR0 in VMX operation are PE, NE and PG; 0x488 does the same for CR4
    // with VMXE (bit 13).
    case 0x486: *v = 0x80000021; return true;
    case 0x487: *v = 0xFFFFFFFF; return true;
    case 0x488: *v = 0x2000; return true;
    case 0x489: *v = cpu->cr4_allow_mask; return true;
    case 0x48A: *v = c.vmcs_enum; return true;
    // No secondary control is mandatory, so the low half stays zero. When the VMX unit offers none
    // the read is refused, as if the MSR did not exist; 0x48C and 0x491 follow the same rule.
    case 0x48B: *v = u64(c.proc2) << 32; return c.proc2 != 0;
    case 0x48C: *v = c.ept_vpid; return c.ept_vpid != 0;
    case 0x491: *v = c.vmfunc; return c.vmfunc != 0;
    default: return false;
  }
}
#endif

// What neither the CPU nor its model serves: the user-defined MSRs, else an error that
// "cpu.ignore_bad_msrs" makes harmless.
bool read_unknown(kv_processor_c* cpu, u32 index, u64* value) {
  *value = 0;
  if (cpu->cpuid_model) {
    int r = cpu->cpuid_model->msr_read_hook(index, value);
    // A negative hook result means the model does not know the index and the search goes on; zero
    // refuses the access and a positive result completes it.
    if (r >= 0) return r > 0;
  }
  // The range check must come first: indexes such as 0xC0000080 lie far beyond the 0x1000 entries
  // of the table.
  if (index < KV_USER_MSR_COUNT && cpu->msr.user[index]) {
    *value = cpu->msr.user[index]->val64;
    return true;
  }
  cpu->log.log_error("RDMSR: Unknown register %#x", index);
  *value = 0;
  // With the option set the guest reads zero and sees no fault, though the error is still logged.
  return cpu->msr.ignore_bad_msrs;
}

bool write_unknown(kv_processor_c* cpu, u32 index, u64 value) {
  if (cpu->cpuid_model) {
    int r = cpu->cpuid_model->msr_write_hook(index, value);
    if (r >= 0) return r > 0;
  }
  if (index < KV_USER_MSR_COUNT && cpu->msr.user[index]) {
    kv_user_msr_t* m = cpu->msr.user[index];
    // Ignored bits are merged in from the old value before any check, so they cannot cause a
    // refusal themselves. With val64 = 0x05 and ignored = 0x0F, writing 0x3A stores 0x35.
    u64 nv = (value & ~m->ignored) | (m->val64 & m->ignored);
    u32 type = m->type;
    // Without 64-bit support the canonical test gives way to the reserved-bit test of a plain MSR.
    if (!kv_build::x86_64 && type == KV_USER_MSR_CANONICAL) type = KV_USER_MSR_PLAIN;
    // Each type gets its own single check; the reserved mask counts only for plain MSRs. The XOR
    // refuses a change, not a set bit: with reserved = 0xF00 and a current value of 0x100, 0x1FF
    // is accepted and 0x2FF is refused. Physical addresses are limited to 40 bits.
    bool bad = (type == KV_USER_MSR_PLAIN && ((nv ^ m->val64) & m->reserved)) ||
               (type == KV_USER_MSR_CANONICAL && !canonical(nv)) ||
               (type == KV_USER_MSR_PHYSICAL && (nv >> 40));
    if (bad) {
      cpu->log.log_error("WRMSR: Write failed to MSR %#x - #GP fault", index);
      return false;
    }
    m->val64 = nv;
    return true;
  }
  cpu->log.log_error("WRMSR: Unknown register %#x", index);
  return cpu->msr.ignore_bad_msrs;
}

// The MSRs that "cpu.msrs" files have long supplied for processors without them: a
// definition there still wins over the CPU's own.
bool user_defined(const kv_processor_c* cpu, u32 index) {
  return index < KV_USER_MSR_COUNT && cpu->msr.user[index] != nullptr;
}

// Tries the CPU's own registers in order and hands the rest to read_unknown. A register whose
// feature is missing also goes there rather than being refused at once, so a model hook or a
// "cpu.msrs" definition can still supply it.
bool read_known(kv_processor_c* cpu, u32 index, u64* v) {
  kv_msr_state_t& m = cpu->msr;
  // This has to precede the mtrr_field lookup, which would serve PAT on any model.
  if (index == KV_MSR_PAT && !has_feat(cpu, KV_FEAT_PAT)) {
    cpu->log.log_error("RDMSR MSR_PAT: PAT feature not enabled !");
    return read_unknown(cpu, index, v);
  }
  if (u64* f = mtrr_field(m, index)) {
    *v = *f;
    return true;
  }
  switch (index) {
    case KV_MSR_TSC: *v = cpu->get_TSC(); return true;
    case KV_MSR_APICBASE:
      *v = m.apicbase;
      KV_LOG_INFO(&cpu->log, "RDMSR: Read %08x:%08x from MSR_APICBASE", hi(*v), lo(*v));
      return true;
    // Eight variable ranges (bits 7:0), matching the 16 entries of mtrrphys, plus fixed ranges
    // (bit 8) and write-combining (bit 10).
    case KV_MSR_MTRRCAP: *v = 0x508; return true;
    case KV_MSR_SYSENTER_CS:
    case KV_MSR_SYSENTER_ESP:
    case KV_MSR_SYSENTER_EIP: {
      // Indexing by offset relies on the three SYSENTER MSRs being consecutive, 0x174 to 0x176.
      static const char* const names[3] = {"MSR_SYSENTER_CS", "MSR_SYSENTER_ESP", "MSR_SYSENTER_EIP"};
      if (!has_isa(cpu, KV_ISA_SYSENTER_SYSEXIT)) {
        cpu->log.log_error("RDMSR %s: SYSENTER/SYSEXIT feature not enabled !",
                           names[index - KV_MSR_SYSENTER_CS]);
        return read_unknown(cpu, index, v);
      }
      *v = index == KV_MSR_SYSENTER_CS    ? m.sysenter_cs_msr
           : index == KV_MSR_SYSENTER_ESP ? m.sysenter_esp_msr
                                          : m.sysenter_eip_msr;
      return true;
    }
    case KV_MSR_MTRR_DEFTYPE: *v = m.mtrr_deftype; return true;
    case KV_MSR_MCG_CAP:
    case KV_MSR_MCG_STATUS:
      if (!has_isa(cpu, KV_ISA_PENTIUM) || user_defined(cpu, index)) return read_unknown(cpu, index, v);
      // Machine-check architecture without banks: nothing ever reports an error.
      *v = index == KV_MSR_MCG_CAP ? 0 : m.mcg_status;
      return true;
    case KV_MSR_MISC_ENABLE:
      if (user_defined(cpu, index)) return read_unknown(cpu, index, v);
      *v = m.misc_enable;
      return true;
    case KV_MSR_TSC_DEADLINE:
      if (!has_feat(cpu, KV_FEAT_TSC_DEADLINE)) {
        cpu->log.log_error("RDMSR KV_MSR_TSC_DEADLINE: TSC-Deadline not enabled !");
        return read_unknown(cpu, index, v);
      }
      *v = cpu->lapic.get_tsc_deadline();
      return true;
    case KV_MSR_EFER:
      // An allow mask of zero means that the model has no EFER at all; STAR below needs bit 0 of
      // it, the SYSCALL enable.
      if (!cpu->efer_allow_mask) {
        cpu->log.log_error("RDMSR MSR_EFER: EFER MSR is not supported !");
        return read_unknown(cpu, index, v);
      }
      *v = cpu->EFER;
      return true;
    case KV_MSR_STAR:
      if (!(cpu->efer_allow_mask & 1)) {
        cpu->log.log_error("RDMSR MSR_STAR: SYSCALL/SYSRET support not enabled !");
        return read_unknown(cpu, index, v);
      }
      *v = m.star;
      return true;
#if KV_SUPPORT_X86_64
    case KV_MSR_FEATURE_CONTROL: *v = m.feature_control; return true;
    case KV_MSR_TSC_AUX:
      if (!has_isa(cpu, KV_ISA_RDTSCP)) {
        cpu->log.log_error("RDMSR MSR_TSC_AUX: RTDSCP feature not enabled !");
        return read_unknown(cpu, index, v);
      }
      *v = m.tsc_aux;
      return true;
#endif
    default:
#if KV_SUPPORT_X86_64
      // The whole 0x480-0x491 range ends here: a capability that is refused does not fall back to
      // the model hook or to a user definition.
      if (index >= KV_MSR_VMX_BASIC && index <= KV_MSR_VMX_VMFUNC) return read_vmx_capability(cpu, index, v);
      if (const char* name = long_mode_msr_name(index)) {
        if (!has_feat(cpu, KV_FEAT_LONG_MODE)) {
          cpu->log.log_error("RDMSR %s: long mode support not enabled !", name);
          return read_unknown(cpu, index, v);
        }
        *v = index == KV_MSR_FMASK ? m.fmask : *long_mode_field(cpu, index);
        return true;
      }
#endif
      // A user definition takes precedence over the performance counters. Only a negative result,
      // an index that is no counter MSR, continues to read_unknown.
      if (!user_defined(cpu, index)) {
        const int r = read_pmu_msr(cpu, index, v);
        if (r >= 0) return r > 0;
      }
      return read_unknown(cpu, index, v);
  }
}

// The index must be one for which mtrr_field returns a field, since the result is dereferenced
// unchecked at the end. All checks come before the store, so a refused write leaves the old value
// in place.
bool write_mtrr(kv_processor_c* cpu, u32 index, u64 v) {
  if (index >= 0x200 && index <= 0x20F) {
    if (v >> 40) {
      cpu->log.log_error("WRMSR[0x%08x]: attempt to write invalid phy addr to variable range MTRR %08x:%08x",
                         index, hi(v), lo(v));
      return false;
    }
    // Even indexes are base registers: bits 2:0 hold the type and bits 11:3 must be zero.
    // 0x80000006 (write-back) is accepted, 0x80000002 is refused for its type and 0x80000806 for
    // bit 11.
    if (!(index & 1) && ((v & 0xFF8) || !is_valid_mtrr_memtype(u32(v & 7)))) {
      cpu->log.log_error("WRMSR: attempt to write invalid Memory Type to KV_MSR_MTRRPHYSBASE");
      return false;
    }
    // Odd indexes are mask registers, where bit 11 is the valid flag, so only bits 10:0 are
    // reserved.
    if ((index & 1) && (v & 0x7FF)) {
      cpu->log.log_error("WRMSR[0x%08x]: variable range MTRR reserved bits violation %08x:%08x", index, hi(v),
                         lo(v));
      return false;
    }
  } else if (index == KV_MSR_PAT) {
    if (!pat_value_ok(v)) {
      cpu->log.log_error("WRMSR: attempt to write invalid Memory Type to MSR_PAT");
      return false;
    }
  } else if (!fixed_mtrr_ok(v)) {
    if (index == KV_MSR_MTRRFIX64K_00000)
      cpu->log.log_error("WRMSR: attempt to write invalid Memory Type to MSR_MTRRFIX64K_00000 !");
    else if (index < KV_MSR_MTRRFIX4K_C0000)
      cpu->log.log_error("WRMSR: attempt to write invalid Memory Type to MSR_MTRRFIX16K regsiter !");
    else
      cpu->log.log_error("WRMSR: attempt to write invalid Memory Type to fixed memory range MTRR !");
    return false;
  }
  *mtrr_field(cpu->msr, index) = v;
  return true;
}

}  // namespace

// Types 2 and 3 are reserved encodings; 7 (UC-) exists only in PAT, which is why pat_value_ok adds
// it separately.
bool is_valid_mtrr_memtype(u32 type) { return type < 2 || (type >= 4 && type <= 6); }

bool pat_value_ok(u64 value) {
  for (unsigned b = 0; b < 8; b++) {
    u32 t = u8(value >> (8 * b));
    if (!(is_valid_mtrr_memtype(t) || t == 7)) return false;
  }
  return true;
}

bool read_msr_value(kv_processor_c* cpu, u32 index, u64* value) {
  // On a model with x2APIC the local APIC alone answers for 0x800-0xBFF, and only while bit 10 of
  // the APIC base has x2APIC mode on; otherwise the access is refused. On other models these
  // indexes take the ordinary path.
  if (has_feat(cpu, KV_FEAT_X2APIC) && index >= 0x800 && index <= 0xBFF)
    return (cpu->msr.apicbase & 0x400) && cpu->lapic.read_x2apic(index, value);
  if (!read_known(cpu, index, value)) return false;
  KV_LOG_DEBUG(&cpu->log, "RDMSR: read %08x:%08x from MSR %x", hi(*value), lo(*value), index);
  return true;
}

bool write_msr_value(kv_processor_c* cpu, u32 index, u64 v) {
  // Logged before any check, so refused writes show up too, whereas the read path logs only reads
  // that succeeded.
  KV_LOG_DEBUG(&cpu->log, "WRMSR: write %08x:%08x to MSR %x", hi(v), lo(v), index);
  if (has_feat(cpu, KV_FEAT_X2APIC) && index >= 0x800 && index <= 0xBFF)
    return (cpu->msr.apicbase & 0x400) && cpu->lapic.write_x2apic(index, v);
  kv_msr_state_t& m = cpu->msr;
  if (index == KV_MSR_PAT && !has_feat(cpu, KV_FEAT_PAT)) {
    cpu->log.log_error("WRMSR MSR_PAT: PAT feature not enabled !");
    return write_unknown(cpu, index, v);
  }
  // The lookup serves only as a membership test here; write_mtrr validates the value and finds the
  // field again.
  if (mtrr_field(m, index)) return write_mtrr(cpu, index, v);
  switch (index) {
    case KV_MSR_TSC:
      KV_LOG_INFO(&cpu->log, "WRMSR: write 0x%08x%08x to MSR_TSC", hi(v), lo(v));
      cpu->set_TSC(v);
      return true;
    case KV_MSR_APICBASE: return relocate_apic(cpu, v);
    case KV_MSR_MTRRCAP: cpu->log.log_error("WRMSR: MTRRCAP is read only MSR"); return false;
    case KV_MSR_SYSENTER_CS:
    case KV_MSR_SYSENTER_ESP:
    case KV_MSR_SYSENTER_EIP: {
      static const char* const names[3] = {"MSR_SYSENTER_CS", "MSR_SYSENTER_ESP", "MSR_SYSENTER_EIP"};
      const char* name = names[index - KV_MSR_SYSENTER_CS];
      if (!has_isa(cpu, KV_ISA_SYSENTER_SYSEXIT)) {
        cpu->log.log_error("WRMSR %s: SYSENTER/SYSEXIT feature not enabled !", name);
        return write_unknown(cpu, index, v);
      }
      // CS is handled before the canonical check because only its low 32 bits are kept, whatever
      // the upper half holds.
      if (index == KV_MSR_SYSENTER_CS) {
        m.sysenter_cs_msr = lo(v);
        return true;
      }
#if KV_SUPPORT_X86_64
      if (!canonical(v)) {
        cpu->log.log_error("WRMSR: attempt to write non-canonical value to %s !", name);
        return false;
      }
      (index == KV_MSR_SYSENTER_ESP ? m.sysenter_esp_msr : m.sysenter_eip_msr) = v;
#else
      (index == KV_MSR_SYSENTER_ESP ? m.sysenter_esp_msr : m.sysenter_eip_msr) = lo(v);
#endif
      return true;
    }
    case KV_MSR_MTRR_DEFTYPE:
      // Checking the low byte as a type also rejects bits 7:3, so the mask below only has to deal
      // with the bits from 8 up.
      if (!is_valid_mtrr_memtype(u8(v))) {
        cpu->log.log_error("WRMSR: attempt to write invalid Memory Type to MSR_MTRR_DEFTYPE");
        return false;
      }
      // Only the type and the enable flags in bits 10 and 11 may be set: 0xC06 is accepted, 0x106
      // is refused. Nothing above bit 11 survives, so the narrowing to u16 loses nothing.
      if (v & ~u64(0xCFF)) {
        cpu->log.log_error("WRMSR: attempt to reserved bits in MSR_MTRR_DEFTYPE");
        return false;
      }
      m.mtrr_deftype = u16(v);
      return true;
    case KV_MSR_MCG_CAP:
    case KV_MSR_MCG_STATUS:
      if (!has_isa(cpu, KV_ISA_PENTIUM) || user_defined(cpu, index)) return write_unknown(cpu, index, v);
      if (index == KV_MSR_MCG_CAP) {
        cpu->log.log_error("WRMSR: MCG_CAP is read only MSR");
        return false;
      }
      if (v & ~u64(7)) {  // RIPV, EIPV and MCIP
        cpu->log.log_error("WRMSR: attempt to set reserved bits of MCG_STATUS");
        return false;
      }
      m.mcg_status = v;
      return true;
    case KV_MSR_MISC_ENABLE:
      if (user_defined(cpu, index)) return write_unknown(cpu, index, v);
      // The guest's settings are kept (none changes what this processor does); the two
      // "unavailable" flags of branch trace and precise sampling are the processor's own.
      m.misc_enable = (v & ~kMiscEnableFixed) | (m.misc_enable & kMiscEnableFixed);
      return true;
    case KV_MSR_TSC_DEADLINE:
      if (!has_feat(cpu, KV_FEAT_TSC_DEADLINE)) {
        cpu->log.log_error("WRMSR KV_MSR_TSC_DEADLINE: TSC-Deadline not enabled !");
        return write_unknown(cpu, index, v);
      }
      cpu->lapic.set_tsc_deadline(v);
      return true;
    // SetEFER decides on its own whether the value is accepted, and its result becomes the result
    // of the write.
    case KV_MSR_EFER: return cpu->SetEFER(v);
    case KV_MSR_STAR:
      if (!(cpu->efer_allow_mask & 1)) {
        cpu->log.log_error("WRMSR MSR_STAR: SYSCALL/SYSRET support not enabled !");
        return write_unknown(cpu, index, v);
      }
      m.star = v;
      return true;
#if KV_SUPPORT_X86_64
    case KV_MSR_FEATURE_CONTROL:
      // Bit 0 locks the register against further writes. From the initial value 4, writing 5
      // succeeds and sets the lock, and the next write is refused.
      if (m.feature_control & 1) {
        cpu->log.log_error("WRMSR: IA32_FEATURE_CONTROL_MSR VMX lock bit is set !");
        return false;
      }
      m.feature_control = lo(v);
      return true;
    case KV_MSR_TSC_AUX:
      if (!has_isa(cpu, KV_ISA_RDTSCP)) {
        cpu->log.log_error("WRMSR MSR_TSC_AUX: RTDSCP feature not enabled !");
        return write_unknown(cpu, index, v);
      }
      m.tsc_aux = lo(v);
      return true;
#endif
    default:
#if KV_SUPPORT_X86_64
      if (index >= KV_MSR_VMX_BASIC && index <= KV_MSR_VMX_VMFUNC) {
        cpu->log.log_error("WRMSR: VMX read only MSR");
        return false;
      }
      if (const char* name = long_mode_msr_name(index)) {
        if (!has_feat(cpu, KV_FEAT_LONG_MODE)) {
          cpu->log.log_error("WRMSR %s: long mode support not enabled !", name);
          return write_unknown(cpu, index, v);
        }
        // Must come before the store through long_mode_field, which has no entry for FMASK. It is
        // also exempt from the canonical check, being a 32-bit flag mask and not an address.
        if (index == KV_MSR_FMASK) {
          m.fmask = lo(v);
          return true;
        }
        if (!canonical(v)) {
          cpu->log.log_error("WRMSR: attempt to write non-canonical value to %s !", name);
          return false;
        }
        *long_mode_field(cpu, index) = v;
        // The base was stored straight into the segment cache, bypassing a segment load, so the
        // flat bits of that cache have to be brought up to date here.
        if (index == KV_MSR_FSBASE) kv_update_flat_bits(cpu->sregs[KV_SEG_REG_FS].cache);
        if (index == KV_MSR_GSBASE) kv_update_flat_bits(cpu->sregs[KV_SEG_REG_GS].cache);
        return true;
      }
#endif
      if (!user_defined(cpu, index)) {
        const int r = write_pmu_msr(cpu, index, v);
        if (r >= 0) return r > 0;
      }
      return write_unknown(cpu, index, v);
  }
}

// The APIC base write. An APIC on the system bus (the xAPIC and later) may have a global
// disable undone without a reset: it then starts over from its power-up state. The
// states go disabled <-> xAPIC -> x2APIC -> disabled; x2APIC is left only by disabling,
// and entered only from xAPIC. The APIC of the older processors, on the three-wire APIC
// bus, stays disabled until the next reset: every later write is ignored.
bool relocate_apic(kv_processor_c* cpu, u64 v) {
  kv_msr_state_t& m = cpu->msr;
  // Returning true without storing makes the write vanish silently; false would raise #GP in the
  // guest.
  if (!(m.apicbase & 0x800) && !has_feat(cpu, KV_FEAT_XAPIC)) {
    KV_LOG_INFO(&cpu->log, "WRMSR: MSR_APICBASE APIC global enable bit cleared !");
    return true;
  }
  KV_LOG_INFO(&cpu->log, "WRMSR: wrote %08x:%08x to MSR_APICBASE", hi(v), lo(v));
  if (v >> 40) {
    cpu->log.log_error("relocate_apic: invalid physical address");
    return false;
  }
  const bool x2apic = has_feat(cpu, KV_FEAT_X2APIC);
  // Bits 7:0 and 9 are reserved on every model, and bit 10, the x2APIC enable, on those without
  // x2APIC. Bit 8, the bootstrap processor flag, may be written.
  if (v & (x2apic ? 0x2FF : 0x6FF)) {
    cpu->log.log_error("relocate_apic: attempt to set reserved bits");
    return false;
  }
  // The state is bits 11:10, global enable and x2APIC enable. 0xFEE00900 gives 2 (xAPIC),
  // 0xFEE00D00 gives 3 (x2APIC), 0xFEE00100 gives 0 (disabled), and 0xFEE00500 gives 1, the
  // invalid combination.
  const u32 old_state = u32(m.apicbase >> 10) & 3, new_state = u32(v >> 10) & 3;
  // A write that keeps the state skips the transition rules and only moves the base, leaving the
  // APIC registers as they are.
  if (old_state != new_state) {
    if (new_state == KV_APIC_INVALID) {
      cpu->log.log_error("relocate_apic: attempt to set invalid apic state");
      return false;
    }
    // The invalid state was refused above, so this catches a return to xAPIC.
    if (old_state == KV_APIC_X2APIC && new_state != KV_APIC_DISABLED) {
      cpu->log.log_error("relocate_apic: attempt to switch from x2apic -> xapic");
      return false;
    }
    if (old_state == KV_APIC_DISABLED && new_state == KV_APIC_X2APIC) {
      cpu->log.log_error("relocate_apic: attempt to switch from disabled -> x2apic");
      return false;
    }
    if (new_state == KV_APIC_DISABLED) {
      KV_LOG_INFO(&cpu->log, "WRMSR: MSR_APICBASE APIC global enable bit cleared !");
      cpu->lapic.reset_registers();
    }
  }
  m.apicbase = v;
  cpu->lapic.set_base(v);
  // The APIC page may have moved, so translations set up under the old base must not stay cached.
  cpu->tlb_flush_all();
  return true;
}

void rdmsr_instruction(kv_processor_c* cpu) {
  // Real mode runs at CPL 0 and passes. Virtual-8086 mode is tested by itself and refused.
  if (cpu->cpl() != 0 || cpu->cpu_mode == KV_MODE_IA32_V8086) {
    cpu->log.log_error("RDMSR: CPL != 0 not in real mode");
    cpu->exception(13, 0);
  }
#if KV_SUPPORT_VMX
  // The hypervisor's claim on the access is settled before the MSR is touched; 31 is the VM-exit
  // reason for RDMSR, and WRMSR uses 32.
  if (cpu->in_vmx_guest) cpu->vmexit_for_msr_access(31, cpu->get_reg32(KV_ECX));
#endif
  u64 v;
#if KV_SUPPORT_VMX
  // In a VMX guest the virtual APIC is asked first; when it supplies the value, read_msr_value is
  // not called.
  if (!(cpu->in_vmx_guest && cpu->vapic_msr_read(cpu->get_reg32(KV_ECX), &v)))
#endif
    if (!read_msr_value(cpu, cpu->get_reg32(KV_ECX), &v)) cpu->exception(13, 0);
  cpu->set_reg32(KV_EAX, lo(v));
  cpu->set_reg32(KV_EDX, hi(v));
}

void wrmsr_instruction(kv_processor_c* cpu) {
  if (cpu->cpl() != 0 || cpu->cpu_mode == KV_MODE_IA32_V8086) {
    cpu->log.log_error("WRMSR: CPL != 0 not in real mode");
    cpu->exception(13, 0);
  }
#if KV_SUPPORT_VMX
  if (cpu->in_vmx_guest) cpu->vmexit_for_msr_access(32, cpu->get_reg32(KV_ECX));
#endif
  // A write can change state that instruction fetch depends on, such as EFER, so the fetch window
  // is dropped before the write, whether or not it is then accepted.
  cpu->invalidate_fetch_window();
  // EDX is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  u64 v = u64(cpu->get_reg32(KV_EDX)) << 32 | cpu->get_reg32(KV_EAX);
#if KV_SUPPORT_VMX
  // A write taken by the virtual APIC is complete, so the CPU's own MSR must not be written as
  // well.
  if (cpu->in_vmx_guest && cpu->vapic_msr_write(cpu->get_reg32(KV_ECX), v)) return;
#endif
  if (!write_msr_value(cpu, cpu->get_reg32(KV_ECX), v)) cpu->exception(13, 0);
}

void kv_reset_cpu_msrs(kv_processor_c* cpu, unsigned kind) {
  kv_msr_state_t& m = cpu->msr;
  m.sysenter_cs_msr = 0;
  m.sysenter_esp_msr = m.sysenter_eip_msr = 0;
  // The fast-system-call targets start over at every reset, INIT included.
  m.star = 0;
#if KV_SUPPORT_X86_64
  m.lstar = m.cstar = 0;
  m.fmask = 0x00020200;
  m.kernelgsbase = 0;
  m.tsc_aux = 0;
#endif
  // Everything below is kept across a soft reset: the memory types, the counters, the time-stamp
  // counter and the values of user-defined MSRs.
  if (kind != KV_RESET_KIND_HARD) return;
  for (u64& r : m.mtrrphys) r = 0;
  m.mtrrfix64k = 0;
  m.mtrrfix16k[0] = m.mtrrfix16k[1] = 0;
  for (u64& r : m.mtrrfix4k) r = 0;
  // From the low byte up the entries are 6, 4, 7, 0 (WB, WT, UC-, UC), repeated once; this equals
  // the member's initial value, so construction and hard reset agree.
  m.pat = 0x0007040600070406ull;
  m.mtrr_deftype = 0;
  m.mcg_status = 0;
  // Fast strings on, no branch trace store and no precise sampling, and MONITOR/MWAIT
  // on where the model has them.
  m.misc_enable = 0x1 | kMiscEnableFixed;
  // Bit 18 is the MONITOR enable; on a model with the feature the reset value becomes 0x41801
  // instead of 0x1801.
  if (has_isa(cpu, KV_ISA_MONITOR_MWAIT)) m.misc_enable |= 1u << 18;
  // Every general-purpose counter enabled, the fixed ones not, as at power-up.
  m.perf_global_ctrl = m.perf_global_ctrl_bits & 0xFFFFFFFFu;
  for (unsigned n = 0; n < 8; n++) m.pmc[n] = m.pmc_select[n] = 0;
  for (u64& f : m.fixed_ctr) f = 0;
  m.fixed_ctr_ctrl = 0;
  for (unsigned n = 0; n < 4; n++) m.nb_pmc[n] = m.nb_select[n] = 0;
  m.mperf_offset = m.aperf_offset = 0;
  for (u64& r : m.model_msr) r = 0;
  m.debugctl = m.lbr_select = 0;
  for (unsigned n = 0; n < 16; n++) m.lbr_from_ip[n] = m.lbr_to_ip[n] = 0;
  cpu->set_TSC(0);
  // The table is sparse, and null entries are indexes that no definition covers. Each defined MSR
  // goes back to its own reset value.
  for (kv_user_msr_t* u : m.user)
    if (u) u->val64 = u->reset;
}

// The state owns the user-defined MSRs in its table. Copying is deleted in the class, so no second
// object can free the same entries; empty slots are harmless because deleting null does nothing.
kv_msr_state_t::~kv_msr_state_t() {
  for (kv_user_msr_t*& u : user) {
    delete u;
    u = nullptr;
  }
}
