// The VMX capability record, the VMCS field table and the field accessors.
//
// A field of group g (width x 4 + type) and slot s (encoding bits 9:0) sits at
// 16 + g x 256 + s x 4 of the 4 KB region; the table that says which fields exist is built
// once, from the first CPU's model (every CPU of a machine runs the same model).
#include <cstdio>
#include "cpu/cpu.h"

#if KV_SUPPORT_VMX

#include <cstring>

#include "cpu/cpuid_model.h"
#include "cpu/trace_cache.h"
#include "framework/debug_guard.h"

namespace {

enum : unsigned { kGroups = 16, kSlots = 49, kSlotLimit = 47 };
constexpr u32 kNoField = 0xFFFFFFFFu;

u32 vmcs_field_offsets[kGroups][kSlots];
bool vmcs_field_offsets_built = false;

// The debugger's names of the physical accesses of this unit (its phys-access table).
enum : unsigned { kPhysVmcs = 13, kPhysShadowVmcs = 14 };

const char* const kExitReasonNames[KV_VMX_EXIT_LAST + 1] = {"Exception or NMI",
                                                            "External Interrupt",
                                                            "Triple Fault",
                                                            "INIT",
                                                            "SIPI",
                                                            "I/O SMI (SMM Vmexit)",
                                                            "SMI (SMM Vmexit)",
                                                            "Interrupt Window Exiting",
                                                            "NMI Window Exiting",
                                                            "Task Switch",
                                                            "CPUID",
                                                            "GETSEC",
                                                            "HLT",
                                                            "INVD",
                                                            "INVLPG",
                                                            "RDPMC",
                                                            "RDTSC",
                                                            "RSM",
                                                            "VMCALL",
                                                            "VMCLEAR",
                                                            "VMLAUNCH",
                                                            "VMPTRLD",
                                                            "VMPTRST",
                                                            "VMREAD",
                                                            "VMRESUME",
                                                            "VMWRITE",
                                                            "VMXOFF",
                                                            "VMXON",
                                                            "CR Access",
                                                            "DR Access",
                                                            "I/O Instruction",
                                                            "RDMSR",
                                                            "WRMSR",
                                                            "VMEntry failure due to invalid guest state",
                                                            "VMEntry failure due to MSR loading",
                                                            "Reserved",
                                                            "MWAIT",
                                                            "MTF (Monitor Trap Flag)",
                                                            "Reserved",
                                                            "MONITOR",
                                                            "PAUSE",
                                                            "VMEntry failure due to machine check",
                                                            "Reserved",
                                                            "TPR Below Threshold",
                                                            "APIC Access",
                                                            "Virtualized EOI",
                                                            "GDTR/IDTR Access",
                                                            "LDTR/TR Access",
                                                            "EPT Violation",
                                                            "EPT Misconfiguration",
                                                            "INVEPT",
                                                            "RDTSCP",
                                                            "VMX preemption timer expired",
                                                            "INVVPID",
                                                            "WBINVD",
                                                            "XSETBV",
                                                            "APIC Write Trap",
                                                            "RDRAND",
                                                            "INVPCID",
                                                            "VMFUNC",
                                                            "Reserved",
                                                            "RDSEED"};

bool in_range(u32 e, u32 first, u32 last) { return e >= first && e <= last; }

}  // namespace

const char* vmexit_reason_name(u32 basic) {
  return basic <= KV_VMX_EXIT_LAST ? kExitReasonNames[basic] : "?";
}

u32 vmcs_offset_of(u32 encoding) {
  if (encoding & 0xFFFF9000u) return kNoField;  // bits 12, 15 and 31:16
  const u32 slot = encoding & 0x3FF;
  if (slot > kSlotLimit) return kNoField;
  const u32 group = vmcs_field_width(encoding) * 4 + vmcs_field_type(encoding);
  return vmcs_field_offsets[group][slot];
}

void kv_processor_c::vmx_reset() {
  in_vmx = in_vmx_guest = in_smm_vmx = in_smm_vmx_guest = 0;
  vapic_exit_in_progress = 0;
  vmcsptr = ~u64(0);
  vmcs_host_page = nullptr;
  vmxonptr = ~u64(0);
  vmx_idt_vectoring_info = vmx_idt_vectoring_error = vmx_iret_nmi_unblock = 0;
  vmx_halted_at_event = 0;
  std::memset(&VMCS_CACHE, 0, sizeof VMCS_CACHE);
}

// The PERF_GLOBAL_CTRL controls and fields need the MSR they load: a model whose leaf 0xA
// reports no counters to enable has neither.
bool kv_processor_c::vmx_loads_perf_global_ctrl() const {
  return (vmx_extension_mask & KV_VMX_PERF_GLOBAL_CTRL) && msr.perf_global_ctrl_bits != 0;
}

void kv_processor_c::fill_vmx_capabilities() {
  kv_vmx_msr_caps_t& c = msr.vmx_caps;
  c = {};
  const u32 v = vmx_extension_mask;
  const u64 isa = isa_extension_mask;
  const bool long_mode = (cpu_extension_mask >> KV_FEAT_LONG_MODE) & 1;
  const bool gb_pages = (cpu_extension_mask >> KV_FEAT_1G_PAGES) & 1;
  auto has = [v](u32 bit) { return (v & bit) != 0; };
  auto isa_has = [isa](unsigned bit) { return ((isa >> bit) & 1) != 0; };
  const bool perf_global = vmx_loads_perf_global_ctrl();

  c.pin = 0x09;
  if (has(KV_VMX_VIRTUAL_NMI)) c.pin |= 0x20;
  if (has(KV_VMX_PREEMPTION_TIMER)) c.pin |= 0x40;

  c.proc = isa_has(KV_ISA_MONITOR_MWAIT) ? 0x73801E8C : 0x53801A8C;
  if (has(KV_VMX_TPR_SHADOW)) {
    c.proc |= 0x200000;
    if (long_mode) c.proc |= 0x180000;
  }
  if (has(KV_VMX_VIRTUAL_NMI)) c.proc |= 0x400000;
  if (has(KV_VMX_MONITOR_TRAP_FLAG)) c.proc |= 0x8000000;
  if (has(KV_VMX_EPT)) c.proc |= 0x18000;

  static const struct {
    bool vmx;  // a VMX feature bit, else an instruction-set bit
    u32 bit;
    u32 control;
  } kSecondary[] = {{true, KV_VMX_APIC_VIRTUALIZATION, 0x1},
                    {true, KV_VMX_EPT, 0x2},
                    {true, KV_VMX_DESCRIPTOR_TABLE_EXIT, 0x4},
                    {false, KV_ISA_RDTSCP, 0x8},
                    {true, KV_VMX_X2APIC_VIRTUALIZATION, 0x10},
                    {true, KV_VMX_VPID, 0x20},
                    {true, KV_VMX_WBINVD_VMEXIT, 0x40},
                    {true, KV_VMX_UNRESTRICTED_GUEST, 0x80},
                    {true, KV_VMX_VINTR_DELIVERY, 0x300},
                    {true, KV_VMX_PAUSE_LOOP_EXITING, 0x400},
                    {false, KV_ISA_INVPCID, 0x1000},
                    {false, KV_ISA_RDRAND, 0x800},
                    {true, KV_VMX_VMCS_SHADOWING, 0x4000},
                    {false, KV_ISA_RDSEED, 0x10000}};
  for (const auto& s : kSecondary)
    if (s.vmx ? has(s.bit) : isa_has(s.bit)) c.proc2 |= s.control;
  if (has(KV_VMX_EPT_EXCEPTION)) {
    if (!has(KV_VMX_EPTP_SWITCHING)) log.log_panic("#VE exception feature requires EPTP switching support !");
    c.proc2 |= 0x40000;
  }

  c.exit = 0x8004;
  if (long_mode) c.exit |= 0x200;
  if (perf_global) c.exit |= 0x1000;
  if (has(KV_VMX_PAT)) c.exit |= 0xC0000;
  if (has(KV_VMX_EFER)) c.exit |= 0x300000;
  if (has(KV_VMX_PREEMPTION_TIMER)) c.exit |= 0x400000;

  c.entry = 0xC04;
  if (long_mode) c.entry |= 0x200;
  if (perf_global) c.entry |= 0x2000;
  if (has(KV_VMX_PAT)) c.entry |= 0x4000;
  if (has(KV_VMX_EFER)) c.entry |= 0x8000;

  if (has(KV_VMX_EPT)) {
    c.ept_vpid = 0x06114141;
    if (gb_pages) c.ept_vpid |= 0x20000;
    if (has(KV_VMX_EPT_ACCESS_DIRTY)) c.ept_vpid |= 0x200000;
  }
  if (has(KV_VMX_VPID)) c.ept_vpid |= u64(0xF01) << 32;
  if (has(KV_VMX_EPTP_SWITCHING)) {
    c.vmfunc = 1;
    c.proc2 |= 0x2000;
  }
  if (c.proc2) c.proc |= 0x80000000u;

  // The highest index (bits 9:1 of the encoding) of any field this processor has.
  u32 highest = 0;
  for (u32 group = 0; group < kGroups; group++)
    for (u32 slot = 0; slot < kSlots; slot++)
      if (vmcs_encoding_known((group & 0xC) << 11 | (group & 3) << 10 | slot) && (slot >> 1) > highest)
        highest = slot >> 1;
  c.vmcs_enum = highest << 1;
}


bool kv_processor_c::vmcs_encoding_known(u32 e) const {
  const u32 v = vmx_extension_mask;
  const kv_vmx_msr_caps_t& c = msr.vmx_caps;
  const bool long_mode = (cpu_extension_mask >> KV_FEAT_LONG_MODE) & 1;
  auto has = [v](u32 bit) { return (v & bit) != 0; };
  switch (e >> 12) {
    case 0x0:  // 16-bit control fields
      if (e == 0x0000) return has(KV_VMX_VPID);
      if (e == 0x0004) return has(KV_VMX_EPT_EXCEPTION);
      if (in_range(e, 0x0800, 0x080E)) return !(e & 1);
      if (e == 0x0810) return has(KV_VMX_VINTR_DELIVERY);
      if (in_range(e, 0x0C00, 0x0C0C)) return !(e & 1);
      return false;
    case 0x2:  // 64-bit control, exit-information and guest fields
      if (in_range(e, 0x2000, 0x200D) || in_range(e, 0x2010, 0x2011)) return true;
      if (in_range(e, 0x2012, 0x2013)) return has(KV_VMX_TPR_SHADOW) && long_mode;
      if (in_range(e, 0x2014, 0x2015)) return has(KV_VMX_APIC_VIRTUALIZATION);
      if (in_range(e, 0x2018, 0x2019)) return c.vmfunc != 0;
      if (in_range(e, 0x201A, 0x201B)) return has(KV_VMX_EPT);
      if (in_range(e, 0x201C, 0x2023)) return has(KV_VMX_VINTR_DELIVERY);
      if (in_range(e, 0x2024, 0x2025)) return has(KV_VMX_EPTP_SWITCHING);
      if (in_range(e, 0x2026, 0x2029)) return has(KV_VMX_VMCS_SHADOWING);
      if (in_range(e, 0x202A, 0x202B)) return has(KV_VMX_EPT_EXCEPTION);
      if (in_range(e, 0x2400, 0x2401)) return has(KV_VMX_EPT);
      if (in_range(e, 0x2800, 0x2803)) return true;
      if (in_range(e, 0x2804, 0x2805)) return has(KV_VMX_PAT);
      if (in_range(e, 0x2806, 0x2807)) return has(KV_VMX_EFER);
      if (in_range(e, 0x2808, 0x2809)) return vmx_loads_perf_global_ctrl();
      if (in_range(e, 0x280A, 0x2811)) return has(KV_VMX_EPT);
      if (in_range(e, 0x2C00, 0x2C01)) return has(KV_VMX_PAT);
      if (in_range(e, 0x2C02, 0x2C03)) return has(KV_VMX_EFER);
      if (in_range(e, 0x2C04, 0x2C05)) return vmx_loads_perf_global_ctrl();
      return false;
    case 0x4:  // 32-bit fields
      if (e & 1) return false;
      if (in_range(e, 0x4000, 0x401A)) return true;
      if (e == 0x401C) return has(KV_VMX_TPR_SHADOW) && long_mode;
      if (e == 0x401E) return c.proc2 != 0;
      if (e == 0x4020 || e == 0x4022) return has(KV_VMX_PAUSE_LOOP_EXITING);
      if (in_range(e, 0x4400, 0x440E)) return true;
      if (in_range(e, 0x4800, 0x482A)) return true;
      if (e == 0x482E) return has(KV_VMX_PREEMPTION_TIMER);
      return e == 0x4C00;
    case 0x6:  // natural-width fields
      if (e & 1) return false;
      return in_range(e, 0x6000, 0x600E) || in_range(e, 0x6400, 0x640A) || in_range(e, 0x6800, 0x6826) ||
             in_range(e, 0x6C00, 0x6C16);
    default: return false;
  }
}

void kv_processor_c::build_vmcs_field_offsets() {
  fill_vmx_capabilities();
  if (vmcs_field_offsets_built) return;
  vmcs_field_offsets_built = true;
  std::memset(vmcs_field_offsets, 0xFF, sizeof vmcs_field_offsets);
  for (u32 group = 0; group < kGroups; group++) {
    for (u32 slot = 0; slot < kSlots; slot++) {
      const u32 encoding = (group & 0xC) << 11 | (group & 3) << 10 | slot;
      if (vmcs_field_offsets[group][slot] != kNoField)
        log.log_panic("VMCS type %d field %d (encoding = 0x%08x) is already initialized", int(group),
                      int(slot), encoding);
      if (vmcs_encoding_known(encoding)) {
        vmcs_field_offsets[group][slot] = 16 + group * 256 + slot * 4;
        KV_LOG_DEBUG(&log, "VMCS field 0x%08x located at 0x%08x", encoding, vmcs_field_offsets[group][slot]);
      } else {
        KV_LOG_DEBUG(&log, "VMCS field 0x%08x is not supported", encoding);
      }
    }
  }
}

void kv_processor_c::load_current_vmcs_pointer(u64 paddr) {
  vmcsptr = paddr;
  vmcs_host_page = paddr == ~u64(0) ? nullptr : host_page_for_physical(paddr, KV_WRITE);
}

// ---- field access: the current VMCS through its host page when it has one, the shadow
// VMCS always through the routed physical path

namespace {

// The offset of a field for an accessor, or all ones after the panic (a field the caller
// should never have passed: nothing is then read or written).
u32 accessor_offset(kv_processor_c* cpu, const char* who, u32 encoding) {
  const u32 offset = vmcs_offset_of(encoding);
  if (offset > 4095) {
    cpu->log.log_panic("%s: can't access encoding 0x%08x, offset=0x%x", who, encoding, offset);
    return kNoField;
  }
  return offset;
}

template <typename T>
T vmcs_read(kv_processor_c* cpu, const char* who, u32 encoding, bool shadow) {
  T value = 0;
  const u32 offset = accessor_offset(cpu, who, encoding);
  if (offset == kNoField) return value;
  const u64 paddr = (shadow ? cpu->VMCS_CACHE.vmcs_linkptr : cpu->vmcsptr) + offset;
  if (!shadow && cpu->vmcs_host_page)
    std::memcpy(&value, cpu->vmcs_host_page + offset, sizeof(T));
  else
    cpu->read_physical_routed(paddr, sizeof(T), &value);
  kv_dbg_note_physical_access(cpu, paddr, sizeof(T), KV_READ, shadow ? kPhysShadowVmcs : kPhysVmcs, &value);
  return value;
}

// A store through the host page first drops the decoded traces of the chunks it hits.
template <typename T>
void vmcs_write(kv_processor_c* cpu, const char* who, u32 encoding, T value, bool shadow) {
  const u32 offset = accessor_offset(cpu, who, encoding);
  if (offset == kNoField) return;
  const u64 paddr = (shadow ? cpu->VMCS_CACHE.vmcs_linkptr : cpu->vmcsptr) + offset;
  if (!shadow && cpu->vmcs_host_page) {
    u32& stamp = page_write_stamp(paddr);
    if (stamp) {
      const u32 mask = (1u << ((paddr & 0xFFF) >> 7)) | (1u << (((paddr + sizeof(T) - 1) & 0xFFF) >> 7));
      if (stamp & mask) {
        invalidate_traces_on_write(paddr, mask);
        stamp &= ~mask;
      }
    }
    std::memcpy(cpu->vmcs_host_page + offset, &value, sizeof(T));
  } else {
    cpu->write_physical_routed(paddr, sizeof(T), &value);
  }
  kv_dbg_note_physical_access(cpu, paddr, sizeof(T), KV_WRITE, shadow ? kPhysShadowVmcs : kPhysVmcs, &value);
}

void check_width(kv_processor_c* cpu, bool ok, const char* text) {
  if (!ok) cpu->log.log_panic("failed assertion \"%s\" at %s:%d\n", text, "vmx", __LINE__);
}

const char* const kWidth16 = "VMCS_FIELD_WIDTH(encoding) == VMCS_FIELD_WIDTH_16BIT";
const char* const kFull64 = "!IS_VMCS_FIELD_HI(encoding)";

}  // namespace

u16 kv_processor_c::VMread16(u32 e) {
  check_width(this, vmcs_field_width(e) == KV_VMCS_WIDTH_16, kWidth16);
  return vmcs_read<u16>(this, "VMread16", e, false);
}
void kv_processor_c::VMwrite16(u32 e, u16 v) {
  check_width(this, vmcs_field_width(e) == KV_VMCS_WIDTH_16, kWidth16);
  vmcs_write<u16>(this, "VMwrite16", e, v, false);
}
u32 kv_processor_c::VMread32(u32 e) { return vmcs_read<u32>(this, "VMread32", e, false); }
void kv_processor_c::VMwrite32(u32 e, u32 v) { vmcs_write<u32>(this, "VMwrite32", e, v, false); }
u64 kv_processor_c::VMread64(u32 e) {
  check_width(this, !vmcs_field_is_high(e), kFull64);
  return vmcs_read<u64>(this, "VMread64", e, false);
}
void kv_processor_c::VMwrite64(u32 e, u64 v) {
  check_width(this, !vmcs_field_is_high(e), kFull64);
  vmcs_write<u64>(this, "VMwrite64", e, v, false);
}
u16 kv_processor_c::VMread16_Shadow(u32 e) {
  check_width(this, vmcs_field_width(e) == KV_VMCS_WIDTH_16, kWidth16);
  return vmcs_read<u16>(this, "VMread16_Shadow", e, true);
}
void kv_processor_c::VMwrite16_Shadow(u32 e, u16 v) {
  check_width(this, vmcs_field_width(e) == KV_VMCS_WIDTH_16, kWidth16);
  vmcs_write<u16>(this, "VMwrite16_Shadow", e, v, true);
}
u32 kv_processor_c::VMread32_Shadow(u32 e) { return vmcs_read<u32>(this, "VMread32_Shadow", e, true); }
void kv_processor_c::VMwrite32_Shadow(u32 e, u32 v) { vmcs_write<u32>(this, "VMwrite32_Shadow", e, v, true); }
u64 kv_processor_c::VMread64_Shadow(u32 e) {
  check_width(this, !vmcs_field_is_high(e), kFull64);
  return vmcs_read<u64>(this, "VMread64_Shadow", e, true);
}
void kv_processor_c::VMwrite64_Shadow(u32 e, u64 v) {
  check_width(this, !vmcs_field_is_high(e), kFull64);
  vmcs_write<u64>(this, "VMwrite64_Shadow", e, v, true);
}

namespace {
bool is_access_rights(u32 e) { return e >= VMCS_GUEST_ES_AR && e <= VMCS_GUEST_TR_AR; }
}  // namespace

u64 kv_processor_c::VMread_field(u32 encoding, bool shadow) {
  switch (vmcs_field_width(encoding)) {
    case KV_VMCS_WIDTH_16: return shadow ? VMread16_Shadow(encoding) : VMread16(encoding);
    case KV_VMCS_WIDTH_32: {
      u32 v = shadow ? VMread32_Shadow(encoding) : VMread32(encoding);
      if (is_access_rights(encoding)) v = (v >> 8) | (v << 24);
      return v;
    }
    default:
      if (vmcs_field_is_high(encoding)) return shadow ? VMread32_Shadow(encoding) : VMread32(encoding);
      return shadow ? VMread64_Shadow(encoding) : VMread64(encoding);
  }
}

void kv_processor_c::VMwrite_field(u32 encoding, u64 value, bool shadow) {
  switch (vmcs_field_width(encoding)) {
    case KV_VMCS_WIDTH_16:
      shadow ? VMwrite16_Shadow(encoding, u16(value)) : VMwrite16(encoding, u16(value));
      return;
    case KV_VMCS_WIDTH_32: {
      u32 v = u32(value);
      if (is_access_rights(encoding)) v = (v << 8) | (v >> 24);
      shadow ? VMwrite32_Shadow(encoding, v) : VMwrite32(encoding, v);
      return;
    }
    default:
      if (vmcs_field_is_high(encoding))
        shadow ? VMwrite32_Shadow(encoding, u32(value)) : VMwrite32(encoding, u32(value));
      else
        shadow ? VMwrite64_Shadow(encoding, value) : VMwrite64(encoding, value);
  }
}

u32 kv_processor_c::vmcs_region_read32(u64 paddr) {
  u32 value = 0;
  read_physical_routed(paddr, 4, &value);
  kv_dbg_note_physical_access(this, paddr, 4, KV_READ, kPhysVmcs, &value);
  return value;
}

void kv_processor_c::vmcs_region_write32(u64 paddr, u32 value) {
  write_physical_routed(paddr, 4, &value);
  kv_dbg_note_physical_access(this, paddr, 4, KV_WRITE, kPhysVmcs, &value);
}

void kv_processor_c::VMabort(u32 code) {
  vmcs_region_write32(vmcsptr + KV_VMCS_ABORT_OFFSET, code);
  lapic.vmx_timer_disarm();
  char why[32];
  std::snprintf(why, sizeof why, "VMX abort %u: shutdown", code);
  shutdown_cycle(why);
}

void kv_processor_c::report_vminstr_failure(u32 error) {
  if (vmcsptr == ~u64(0)) {
    vm_fail_invalid();
  } else {
    put_status_flags(KV_EFLAGS_ZF);
    VMwrite32(VMCS_INSTRUCTION_ERROR, error);
  }
}

#endif  // KV_SUPPORT_VMX
