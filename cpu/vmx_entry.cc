// VM entry: the checks of the controls, the host state and the guest state, then the
// loading of the guest state and the injection of the requested event.
//
// The control and host-state checks fill the VMCS cache as they read; the guest-state
// checks read into a scratch copy, which becomes the CPU's state only after every check
// passed, so a failed entry leaves the host's registers as they were.
#include "cpu/cpu.h"

#if KV_SUPPORT_VMX

#include "cpu/cpuid_model.h"

namespace {

// A 4-KByte-aligned physical address below 2^40, the width every physical address in these checks
// is held to. 0x12345000 passes; 0x12345010 fails on its low bits and 0x10000000000 on bit 40.
bool page_address_ok(u64 a) { return !(a & 0xFFF) && !(a >> 40); }
// The shift pair sign-extends bit 47 through bit 63, so the value survives only if its top 17 bits
// are all equal. 0x00007FFFFFFFFFFF comes back unchanged, while 0x0000800000000000 comes back as
// 0xFFFF800000000000 and is refused.
bool canonical(u64 a) { return u64(s64(a << 16) >> 16) == a; }

// A VMX MSR list: 16-byte aligned, below 2^40 to its last byte. The end is computed in
// 64 bits so that a large count cannot wrap past the test, and the count is held to the
// architectural 512 entries.
enum { kListOk = 0, kListMalformed = 1, kListTooHigh = 2, kListTooLong = 3 };
// The order of the tests matters: the count is bounded before it takes part in the end address. A
// caller must not pass a count of 0, because address 0 would then give an end of -1 and be
// reported as too high; check_list filters that case out.
int list_address_check(u64 addr, u32 count) {
  if ((addr & 0xF) || (addr >> 40)) return kListMalformed;
  if (count > KV_VMX_MSR_LIST_MAX) return kListTooLong;
  // The test is on the last byte, so a list may end exactly at the limit. With addr 0xFFFFFFFFF0,
  // a count of 1 ends at 0xFFFFFFFFFF and passes; a count of 2 ends at 0x1000000000F and fails.
  if ((addr + 16 * u64(count) - 1) >> 40) return kListTooHigh;
  return kListOk;
}

// Indexed by segment register number. The order is also that of the VMCS segment fields, which the
// loops below reach as the ES field plus 2 * n, so neither can be reordered alone.
const char* const kSegNames[6] = {"ES", "CS", "SS", "DS", "FS", "GS"};

// Does an exception vector push an error code?
bool pushes_error_code(u32 vector) {
  // #DF, #TS, #NP, #SS, #GP, #PF and #AC. The answer is meant for hardware exceptions in protected
  // mode; check_vm_controls adds the conditions on event type and CR0.PE itself.
  return vector == 8 || vector == 10 || vector == 11 || vector == 12 || vector == 13 || vector == 14 ||
         vector == 17;
}

}  // namespace

// Accepts an EPT pointer only if its memory type, walk length, flag and address fields all fit
// this CPU. For example 0x101E passes: type 6, walk field 3, no accessed/dirty flag, and the
// top-level table at 0x1000.
bool kv_processor_c::is_eptptr_valid(u64 eptptr) {
  // Bits 2:0 are the memory type of the EPT structures: 0 is uncacheable and 6 write-back.
  const u32 memtype = u32(eptptr & 7);
  if (memtype != 0 && memtype != 6) return false;
  // Bits 5:3 hold the page-walk length minus one, so 3 means the four-level walk.
  if (((eptptr >> 3) & 7) != 3) return false;
  if ((eptptr & 0x40) && !(vmx_extension_mask & KV_VMX_EPT_ACCESS_DIRTY)) {
    log.log_error("is_eptptr_valid: EPTPTR A/D enabled when not supported by CPU");
    return false;
  }
  if (eptptr & 0xF80) {
    log.log_error("is_eptptr_valid: EPTPTR reserved bits set");
    return false;
  }
  return !(eptptr >> 40);
}

// ---- stage 1: the VM-execution, VM-exit and VM-entry controls (VM-instruction error 7)

u32 kv_processor_c::check_vm_controls() {
  // Each failed check returns this number at once, and 0 means every check passed. Fields go
  // straight into the cache as they are read, so after a failure the cache holds a mix of new and
  // earlier values.
  constexpr u32 kFail = 7;
  vmcs_cache_t& c = VMCS_CACHE;
  const kv_vmx_msr_caps_t& caps = msr.vmx_caps;
  c.vmexec_ctrls1 = VMread32(VMCS_PIN_CTRLS);
  c.vmexec_ctrls2 = VMread32(VMCS_PROC_CTRLS);
  // The secondary controls count only when bit 31 of the primary ones activates them. Reading them
  // as 0 otherwise lets each later test of proc2 work without repeating that condition.
  c.vmexec_ctrls3 = (c.vmexec_ctrls2 & 0x80000000u) ? VMread32(VMCS_PROC_CTRLS2) : 0;
  c.vm_exceptions_bitmap = VMread32(VMCS_EXCEPTION_BITMAP);
  c.vm_pf_mask = VMread32(VMCS_PF_MASK);
  c.vm_pf_match = VMread32(VMCS_PF_MATCH);
  c.vm_cr0_mask = VMread64(VMCS_CR0_MASK);
  c.vm_cr4_mask = VMread64(VMCS_CR4_MASK);
  c.vm_cr0_read_shadow = VMread64(VMCS_CR0_READ_SHADOW);
  c.vm_cr4_read_shadow = VMread64(VMCS_CR4_READ_SHADOW);
  c.vm_cr3_target_cnt = VMread32(VMCS_CR3_TARGET_COUNT);
  // VMCS encodings of neighbouring fields of one width and type differ by 2, since bit 0 of an
  // encoding selects the high half of a 64-bit field. Hence the 2 * n here and in the segment
  // loops.
  for (unsigned n = 0; n < 4; n++) c.vm_cr3_target_value[n] = VMread64(VMCS_CR3_TARGET0 + 2 * n);
  const u32 pin = c.vmexec_ctrls1, proc = c.vmexec_ctrls2, proc2 = c.vmexec_ctrls3;

  // Each control word gets two tests: the bits that must be 1 are all present, then no bit is set
  // beyond those the capability word or the default-1 mask permits.
  if ((pin & KV_VMX_PIN_DEFAULT1) != KV_VMX_PIN_DEFAULT1) {
    log.log_error("VMFAIL: VMCS EXEC CTRL: VMX pin-based controls allowed 0-settings");
    return kFail;
  }
  if (pin & ~(caps.pin | KV_VMX_PIN_DEFAULT1)) {
    log.log_error("VMFAIL: VMCS EXEC CTRL: VMX pin-based controls allowed 1-settings");
    return kFail;
  }
  // The required bits and the permitted bits come from different masks here. A bit found in
  // KV_VMX_PROC_DEFAULT1 but not in KV_VMX_PROC_TRUE_DEFAULT1 may therefore be either 0 or 1.
  if ((proc & KV_VMX_PROC_TRUE_DEFAULT1) != KV_VMX_PROC_TRUE_DEFAULT1) {
    log.log_error("VMFAIL: VMCS EXEC CTRL: VMX proc-based controls allowed 0-settings");
    return kFail;
  }
  if (proc & ~(caps.proc | KV_VMX_PROC_DEFAULT1)) {
    log.log_error("VMFAIL: VMCS EXEC CTRL: VMX proc-based controls allowed 1-settings");
    return kFail;
  }
  if (proc2 & ~caps.proc2) {
    log.log_error("VMFAIL: VMCS EXEC CTRL: VMX secondary proc-based controls allowed 1-settings");
    return kFail;
  }
  if (c.vm_cr3_target_cnt > 4) {
    log.log_error("VMFAIL: VMCS EXEC CTRL: too may CR3 targets %d", int(c.vm_cr3_target_cnt));
    return kFail;
  }
  // The bitmap addresses are read and checked only when their control is on, so without it the
  // VMCS fields may hold anything and the cached addresses keep their earlier values. The other
  // optional structures below follow the same pattern.
  if (proc & (1u << 25)) {
    c.io_bitmap_addr1 = VMread64(VMCS_IO_BITMAP_A);
    c.io_bitmap_addr2 = VMread64(VMCS_IO_BITMAP_B);
    if (!page_address_ok(c.io_bitmap_addr1) || !page_address_ok(c.io_bitmap_addr2)) {
      log.log_error("VMFAIL: VMCS EXEC CTRL: I/O bitmap %c phy addr malformed",
                    page_address_ok(c.io_bitmap_addr1) ? 'B' : 'A');
      return kFail;
    }
  }
  if (proc & (1u << 28)) {
    c.msr_bitmap_addr = VMread64(VMCS_MSR_BITMAP);
    if (!page_address_ok(c.msr_bitmap_addr)) {
      log.log_error("VMFAIL: VMCS EXEC CTRL: MSR bitmap phy addr malformed");
      return kFail;
    }
  }
  // A chain of dependencies: NMI-window exiting (primary bit 22) needs virtual NMIs (pin bit 5),
  // which need NMI exiting (pin bit 3). Loading the guest relies on this when it uses pin bit 5 to
  // choose which NMI mask to set.
  if (((pin & 0x20) && !(pin & 0x8)) || ((proc & (1u << 22)) && !(pin & 0x20))) {
    log.log_error("VMFAIL: VMCS EXEC CTRL: misconfigured virtual NMI control");
    return kFail;
  }
  if (proc2 & (1u << 14)) {
    c.vmread_bitmap_addr = VMread64(VMCS_VMREAD_BITMAP);
    if (!page_address_ok(c.vmread_bitmap_addr)) {
      log.log_error("VMFAIL: VMCS EXEC CTRL: VMREAD bitmap phy addr malformed");
      return kFail;
    }
    c.vmwrite_bitmap_addr = VMread64(VMCS_VMWRITE_BITMAP);
    if (!page_address_ok(c.vmwrite_bitmap_addr)) {
      log.log_error("VMFAIL: VMCS EXEC CTRL: VMWRITE bitmap phy addr malformed");
      return kFail;
    }
  }
  if (proc2 & (1u << 18)) {
    c.ve_info_addr = VMread64(VMCS_VE_INFO_ADDR);
    if (!page_address_ok(c.ve_info_addr)) {
      log.log_error("VMFAIL: VMCS EXEC CTRL: broken #VE information address");
      return kFail;
    }
    // The EPTP index the hypervisor set goes into the guest's #VE information.
    c.eptp_index = VMread16(0x0004);
  }
  // The TPR shadow. Virtual-interrupt delivery and the TPR threshold are alternatives: with
  // delivery on, the threshold is neither read nor checked, and RVI and SVI are loaded instead.
  if (proc & (1u << 21)) {
    c.virtual_apic_page_addr = VMread64(VMCS_VIRTUAL_APIC_ADDR);
    if (!page_address_ok(c.virtual_apic_page_addr)) {
      log.log_error("VMFAIL: VMCS EXEC CTRL: virtual apic phy addr malformed");
      return kFail;
    }
    if (proc2 & (1u << 9)) {
      // Virtual-interrupt delivery requires external-interrupt exiting, pin bit 0.
      if (!(pin & 1)) {
        log.log_error(
            "VMFAIL: VMCS EXEC CTRL: virtual interrupt delivery must be set together with external interrupt "
            "exiting");
        return kFail;
      }
      // The step is 1 here, unlike the other field loops: four 64-bit fields are read as eight
      // dwords, an even n giving a low half and an odd n the high half. Vector 100 is thus bit 4
      // of eoi_exit_bitmap[3], which is how virtualize_eoi indexes it.
      for (unsigned n = 0; n < 8; n++) c.eoi_exit_bitmap[n] = VMread32(VMCS_EOI_EXIT_BITMAP0 + n);
      // The guest interrupt status packs two vectors, RVI in the low byte and SVI in the high
      // byte. 0x5061 gives RVI 0x61 and SVI 0x50.
      const u16 status = VMread16(VMCS_GUEST_INTERRUPT_STATUS);
      c.rvi = u8(status);
      c.svi = u8(status >> 8);
    } else {
      c.vm_tpr_threshold = VMread32(VMCS_TPR_THRESHOLD);
      if (c.vm_tpr_threshold > 15) {
        log.log_error("VMFAIL: VMCS EXEC CTRL: TPR threshold too big");
        return kFail;
      }
      if (!(proc2 & 1)) {
        // The virtual TPR (bits 7:4 of the virtual-APIC page's dword at 0x80) may not be
        // below the threshold.
        u32 vtpr = 0;
        read_physical_routed(c.virtual_apic_page_addr + 0x80, 4, &vtpr);
        // Only the priority class, bits 7:4, is compared. A virtual TPR of 0x3F has class 3, so a
        // threshold of 3 passes and a threshold of 4 fails the entry.
        if (((vtpr >> 4) & 0xF) < c.vm_tpr_threshold) {
          log.log_error("VMFAIL: VMCS EXEC CTRL: TPR threshold > TPR shadow");
          return kFail;
        }
      }
    }
  } else if (proc2 & 0x310) {
    log.log_error("VMFAIL: VMCS EXEC CTRL: apic virtualization is enabled without TPR shadow");
    return kFail;
  }
  if (proc2 & 1) {
    c.apic_access_page = VMread64(VMCS_APIC_ACCESS_ADDR);
    if (!page_address_ok(c.apic_access_page)) {
      log.log_error("VMFAIL: VMCS EXEC CTRL: apic access page phy addr malformed");
      return kFail;
    }
    // The two ways of virtualizing the APIC, by memory page and by MSR, exclude each other.
    if (proc2 & 0x10) {
      log.log_error(
          "VMFAIL: VMCS EXEC CTRL: virtualize X2APIC mode enabled together with APIC access virtualization");
      return kFail;
    }
  }
  // EPT, secondary bit 1. The unrestricted guest of bit 7 depends on it, since a guest that runs
  // with paging off needs EPT to translate its addresses.
  if (proc2 & 2) {
    c.eptptr = VMread64(VMCS_EPTP);
    if (!is_eptptr_valid(c.eptptr)) {
      log.log_error("VMFAIL: VMCS EXEC CTRL: invalid EPTPTR value");
      return kFail;
    }
  } else if (proc2 & 0x80) {
    log.log_error("VMFAIL: VMCS EXEC CTRL: unrestricted guest without EPT");
    return kFail;
  }
  // VPID 0 belongs to the host, so a guest with VPIDs enabled must bring another value.
  if (proc2 & 0x20) {
    c.vpid = VMread16(VMCS_VPID);
    if (c.vpid == 0) {
      log.log_error("VMFAIL: VMCS EXEC CTRL: guest VPID == 0");
      return kFail;
    }
  }
  if (proc2 & (1u << 10)) {
    c.pause_loop_exiting_gap = VMread32(VMCS_PLE_GAP);
    c.pause_loop_exiting_window = VMread32(VMCS_PLE_WINDOW);
  }
  if (proc2 & (1u << 13)) {
    c.vmfunc_ctrls_in_use = VMread64(VMCS_VMFUNC_CTRLS);
    if (c.vmfunc_ctrls_in_use & ~caps.vmfunc) {
      log.log_error("VMFAIL: VMCS VM Functions control reserved bits set");
      return kFail;
    }
    // VM function 0 is EPTP switching. It replaces the current EPT pointer by one from a list, so
    // it needs EPT on and a valid page for that list.
    if (c.vmfunc_ctrls_in_use & 1) {
      if (!(proc2 & 2)) {
        log.log_error("VMFAIL: VMFUNC EPTP-SWITCHING: EPT disabled");
        return kFail;
      }
      c.eptp_list_addr = VMread64(VMCS_EPTP_LIST_ADDR);
      if (!page_address_ok(c.eptp_list_addr)) {
        log.log_error("VMFAIL: VMFUNC EPTP-SWITCHING: eptp list phy addr malformed");
        return kFail;
      }
    }
  } else {
    // Cleared rather than left alone, so that function bits from an earlier entry do not stay in
    // force once the control is off.
    c.vmfunc_ctrls_in_use = 0;
  }

  c.vmexit_ctrls = VMread32(VMCS_EXIT_CTRLS);
  c.vmexit_msr_store_cnt = VMread32(VMCS_EXIT_MSR_STORE_COUNT);
  c.vmexit_msr_load_cnt = VMread32(VMCS_EXIT_MSR_LOAD_COUNT);
  if ((c.vmexit_ctrls & KV_VMX_EXIT_TRUE_DEFAULT1) != KV_VMX_EXIT_TRUE_DEFAULT1) {
    log.log_error("VMFAIL: VMCS EXEC CTRL: VMX vmexit controls allowed 0-settings");
    return kFail;
  }
  if (c.vmexit_ctrls & ~(caps.exit | KV_VMX_EXIT_DEFAULT1)) {
    log.log_error("VMFAIL: VMCS EXEC CTRL: VMX vmexit controls allowed 1-settings");
    return kFail;
  }
  // Saving the preemption timer on exit makes sense only while the timer runs, so exit bit 22
  // requires pin bit 6.
  if ((c.vmexit_ctrls & (1u << 22)) && !(pin & 0x40)) {
    log.log_error(
        "VMFAIL: save_VMX_preemption_timer VMEXIT control is set but VMX_preemption_timer VMEXEC control is "
        "clear");
    return kFail;
  }
  // The index passed to check_list selects the row: 0 for the exit store list, 1 for the exit load
  // list, 2 for the entry load list. Calls and rows must be kept in step.
  static const struct {
    u32 addr_field;
    const char* what;
  } kLists[3] = {{VMCS_EXIT_MSR_STORE_ADDR, "VMEXIT CTRL: msr store"},
                 {VMCS_EXIT_MSR_LOAD_ADDR, "VMEXIT CTRL: msr load"},
                 {VMCS_ENTRY_MSR_LOAD_ADDR, "VMENTRY CTRL: msr load"}};
  auto check_list = [&](unsigned n, u32 count, u64* addr) {
    // An empty list is accepted without reading its address, so the cached address is meaningful
    // only together with a nonzero count.
    if (!count) return true;
    *addr = VMread64(kLists[n].addr_field);
    switch (list_address_check(*addr, count)) {
      case kListMalformed: log.log_error("VMFAIL: VMCS %s addr malformed", kLists[n].what); return false;
      case kListTooHigh: log.log_error("VMFAIL: VMCS %s addr too high", kLists[n].what); return false;
      case kListTooLong:
        log.log_error("VMFAIL: VMCS %s count %u above %u", kLists[n].what, count, u32(KV_VMX_MSR_LIST_MAX));
        return false;
      default: return true;
    }
  };
  if (!check_list(0, c.vmexit_msr_store_cnt, &c.vmexit_msr_store_addr)) return kFail;
  if (!check_list(1, c.vmexit_msr_load_cnt, &c.vmexit_msr_load_addr)) return kFail;

  c.vmentry_ctrls = VMread32(VMCS_ENTRY_CTRLS);
  c.vmentry_msr_load_cnt = VMread32(VMCS_ENTRY_MSR_LOAD_COUNT);
  if ((c.vmentry_ctrls & KV_VMX_ENTRY_TRUE_DEFAULT1) != KV_VMX_ENTRY_TRUE_DEFAULT1) {
    log.log_error("VMFAIL: VMCS EXEC CTRL: VMX vmentry controls allowed 0-settings");
    return kFail;
  }
  if (c.vmentry_ctrls & ~(caps.entry | KV_VMX_ENTRY_DEFAULT1)) {
    log.log_error("VMFAIL: VMCS EXEC CTRL: VMX vmentry controls allowed 1-settings");
    return kFail;
  }
  if ((c.vmentry_ctrls & (1u << 11)) && !in_smm) {
    log.log_error("VMFAIL: VMENTRY from outside SMM with dual-monitor treatment enabled");
    return kFail;
  }
  // Entry to SMM belongs to the dual-monitor treatment, which is never active here.
  if (c.vmentry_ctrls & (1u << 10)) {
    log.log_error("VMFAIL: VMENTRY to SMM without the dual-monitor treatment");
    return kFail;
  }
  if (!check_list(2, c.vmentry_msr_load_cnt, &c.vmentry_msr_load_addr)) return kFail;

  c.vmentry_interr_info = VMread32(VMCS_ENTRY_INTR_INFO);
  c.vmentry_excep_err_code = VMread32(VMCS_ENTRY_EXCEPTION_ERROR);
  c.vmentry_instr_length = VMread32(VMCS_ENTRY_INSTR_LENGTH);
  const u32 info = c.vmentry_interr_info;
  // Bit 31 marks the field valid. Without it no event is injected, the rest of the field and the
  // instruction length are not looked at, and stage 1 has passed.
  if (!(info & 0x80000000u)) return 0;
  const u32 type = (info >> 8) & 7, vector = info & 0xFF;
  const bool deliver_error = info & 0x800;
  // Bits 30:12 are reserved. Below them lie the vector (7:0), the type (10:8) and the error-code
  // flag (11): 0x80000B0E asks for a hardware exception, vector 14, with an error code.
  if (info & 0x7FFFF000u) {
    log.log_error("VMFAIL: VMENTRY broken interruption info field");
    return kFail;
  }
  switch (type) {
    case KV_EVENT_EXTERNAL_INTERRUPT: break;
    case KV_EVENT_NMI:
      if (vector != 2) {
        log.log_error("VMFAIL: VMENTRY bad injected event vector %d", int(vector));
        return kFail;
      }
      break;
    case KV_EVENT_HARDWARE_EXCEPTION:
      if (vector > 31) {
        log.log_error("VMFAIL: VMENTRY bad injected event vector %d", int(vector));
        return kFail;
      }
      break;
    case KV_EVENT_SOFTWARE_INTERRUPT:
    case KV_EVENT_PRIVILEGED_SOFTWARE_INTERRUPT:
    case KV_EVENT_SOFTWARE_EXCEPTION:
      // inject_vmentry_event adds this length to RIP for these types, so it must be a possible x86
      // instruction length, 1 to 15. For the other types the value is ignored.
      if (c.vmentry_instr_length == 0 || c.vmentry_instr_length > 15) {
        log.log_error("VMFAIL: VMENTRY bad injected event instr length");
        return kFail;
      }
      break;
    case 7:
      // The pending monitor trap flag: reserved on a processor without one.
      if (!(vmx_extension_mask & KV_VMX_MONITOR_TRAP_FLAG)) {
        log.log_error("VMFAIL: VMENTRY bad injected event type %d", int(type));
        return kFail;
      }
      if (vector != 0) {
        log.log_error("VMFAIL: VMENTRY bad MTF injection with vector=%d", int(vector));
        return kFail;
      }
      break;
    default: log.log_error("VMFAIL: VMENTRY bad injected event type %d", int(type)); return kFail;
  }
  // The flag must match in both directions: a vector that pushes an error code must come with one,
  // and any other event must not. Otherwise the guest's handler would find a stack frame of the
  // wrong shape.
  bool error_expected = type == KV_EVENT_HARDWARE_EXCEPTION && pushes_error_code(vector);
  // Real-mode delivery pushes no error code, and only an unrestricted guest can be entered with
  // CR0.PE clear. CR0 is read from the VMCS because the guest state has not been read at this
  // stage.
  if ((proc2 & 0x80) && !(VMread64(VMCS_GUEST_CR0) & KV_CR0_PE)) error_expected = false;
  if (error_expected != deliver_error) {
    log.log_error("VMFAIL: VMENTRY injected event vector %d broken error code", int(vector));
    return kFail;
  }
  // Error codes are 16 bits wide, and the injection later narrows the value to u16; refusing high
  // bits here means nothing is lost there.
  if (deliver_error && (c.vmentry_excep_err_code & 0xFFFF0000u)) {
    log.log_error("VMFAIL: VMENTRY bad error code 0x%08x for injected event %d", c.vmentry_excep_err_code,
                  int(vector));
    return kFail;
  }
  return 0;
}

// ---- stage 2: the host-state area (VM-instruction error 8)

u32 kv_processor_c::check_host_state() {
  // The same convention as stage 1: the first failed check returns this number, 0 means all
  // passed. It uses the entry and exit controls that check_vm_controls cached, so it must run
  // after it.
  constexpr u32 kFail = 8;
  vmcs_cache_t& c = VMCS_CACHE;
  vmx_host_state_t& h = c.HOST_STATE;
  const bool host64 = c.vmexit_ctrls & (1u << 9);
  const bool guest64 = c.vmentry_ctrls & (1u << 9);
  // A host in long mode must also return to long mode, but may enter either kind of guest. A host
  // outside long mode may have neither the 64-bit host nor the 64-bit guest control set.
  if (EFER & KV_EFER_LMA) {
    if (!host64) {
      log.log_error("VMFAIL: VMCS x86-64 host control invalid on VMENTRY");
      return kFail;
    }
  } else if (host64 || guest64) {
    log.log_error("VMFAIL: VMCS x86-64 guest(%d)/host(%d) controls invalid on VMENTRY", int(guest64),
                  int(host64));
    return kFail;
  }
  h.CR0 = VMread64(VMCS_HOST_CR0);
  // PG, NE and PE (bits 31, 5 and 0) must be 1, as VMX operation requires, and the upper half must
  // be 0.
  if ((h.CR0 & 0x80000021u) != 0x80000021u || (h.CR0 >> 32)) {
    log.log_error("VMFAIL: VMCS host state invalid CR0 0x%08x", u32(h.CR0));
    return kFail;
  }
  h.CR3 = VMread64(VMCS_HOST_CR3);
  if (h.CR3 >> 40) {
    log.log_error("VMFAIL: VMCS host state invalid CR3");
    return kFail;
  }
  h.CR4 = VMread64(VMCS_HOST_CR4);
  // VMXE must stay set in the CR4 an exit loads, since the host is still in VMX operation then.
  if (!(h.CR4 & KV_CR4_VMXE) || (h.CR4 & ~u64(cr4_allow_mask))) {
    log.log_error("VMFAIL: VMCS host state invalid CR4 0x%016" FMT_X64, h.CR4);
    return kFail;
  }
  // Listed in VMCS field order, ES first, because the loop derives each field from the index.
  u16* const sel[6] = {&h.ES, &h.CS, &h.SS, &h.DS, &h.FS, &h.GS};
  for (unsigned n = 0; n < 6; n++) {
    *sel[n] = VMread16(VMCS_HOST_ES_SELECTOR + 2 * n);
    // The low three bits are the RPL and the table indicator: after an exit the host runs at
    // privilege level 0 with selectors from the GDT.
    if (*sel[n] & 7) {
      log.log_error("VMFAIL: VMCS host segreg %d TI/RPL != 0", int(n));
      return kFail;
    }
  }
  if (h.CS == 0) {
    log.log_error("VMFAIL: VMCS host CS selector 0");
    return kFail;
  }
  // A null SS is legal for 64-bit code at privilege level 0, so it is refused only for a 32-bit
  // host. CS and TR may never be null.
  if (h.SS == 0 && !host64) {
    log.log_error("VMFAIL: VMCS host SS selector 0");
    return kFail;
  }
  h.TR = VMread16(VMCS_HOST_TR_SELECTOR);
  if (!h.TR || (h.TR & 7)) {
    log.log_error("VMFAIL: VMCS invalid host TR selector");
    return kFail;
  }
  static const struct {
    u32 field;
    const char* msg;
  } kBases[] = {{VMCS_HOST_TR_BASE, "VMFAIL: VMCS host TR BASE non canonical"},
                {VMCS_HOST_FS_BASE, "VMFAIL: VMCS host FS BASE non canonical"},
                {VMCS_HOST_GS_BASE, "VMFAIL: VMCS host GS BASE non canonical"},
                {VMCS_HOST_GDTR_BASE, "VMFAIL: VMCS host GDTR BASE non canonical"},
                {VMCS_HOST_IDTR_BASE, "VMFAIL: VMCS host IDTR BASE non canonical"},
                {VMCS_HOST_SYSENTER_ESP, "VMFAIL: VMCS host SYSENTER_ESP_MSR non canonical"},
                {VMCS_HOST_SYSENTER_EIP, "VMFAIL: VMCS host SYSENTER_EIP_MSR non canonical"}};
  // The destinations are paired with kBases by position; an entry inserted in one array must go
  // into the other at the same place, or a base would land in the wrong register.
  u64* const base[7] = {&h.TR_BASE,   &h.FS_BASE,          &h.GS_BASE,         &h.GDTR_BASE,
                        &h.IDTR_BASE, &h.sysenter_esp_msr, &h.sysenter_eip_msr};
  for (unsigned n = 0; n < 7; n++) {
    *base[n] = VMread64(kBases[n].field);
    // These bases are checked for a 32-bit host as well, not only for a 64-bit one.
    if (!canonical(*base[n])) {
      log.log_error("%s", kBases[n].msg);
      return kFail;
    }
  }
  h.sysenter_cs_msr = u16(VMread32(VMCS_HOST_SYSENTER_CS));
  // PAT, the performance control and EFER are read and checked only when the matching exit control
  // (bits 19, 12 and 21) says that an exit loads them.
  if (c.vmexit_ctrls & (1u << 19)) {
    h.pat_msr = VMread64(VMCS_HOST_PAT);
    if (!pat_value_ok(h.pat_msr)) {
      log.log_error("VMFAIL: invalid Memory Type in host MSR_PAT");
      return kFail;
    }
  }
  if (c.vmexit_ctrls & (1u << 12)) {
    h.perf_global_ctrl_msr = VMread64(VMCS_HOST_PERF_GLOBAL_CTRL);
    if (h.perf_global_ctrl_msr & ~msr.perf_global_ctrl_bits) {
      log.log_error("VMFAIL: VMCS host IA32_PERF_GLOBAL_CTRL reserved bits set !");
      return kFail;
    }
  }
  h.RSP = VMread64(VMCS_HOST_RSP);
  h.RIP = VMread64(VMCS_HOST_RIP);
  if (c.vmexit_ctrls & (1u << 21)) {
    h.efer_msr = VMread64(VMCS_HOST_EFER);
    if ((h.efer_msr & ~u64(efer_allow_mask)) || (h.efer_msr >> 32)) {
      log.log_error("VMFAIL: VMCS host EFER reserved bits set !");
      return kFail;
    }
    const bool lma = h.efer_msr & KV_EFER_LMA, lme = h.efer_msr & KV_EFER_LME;
    // LMA and LME must both equal the host address-space control; any other mix would describe a
    // paging mode that contradicts it.
    if (lma != host64 || lme != lma) {
      log.log_error("VMFAIL: VMCS host EFER (0x%08x) inconsistent value !", u32(h.efer_msr));
      return kFail;
    }
  }
  if (host64) {
    if (!(h.CR4 & KV_CR4_PAE)) {
      log.log_error("VMFAIL: VMCS host CR4.PAE=0 with x86-64 host");
      return kFail;
    }
    if (!canonical(h.RIP)) {
      log.log_error("VMFAIL: VMCS host RIP non-canonical");
      return kFail;
    }
  } else {
    // A host outside 64-bit mode has a 32-bit instruction pointer, and PCIDs exist only in long
    // mode.
    if (h.RIP >> 32) {
      log.log_error("VMFAIL: VMCS host RIP > 32 bit");
      return kFail;
    }
    if (h.CR4 & KV_CR4_PCIDE) {
      log.log_error("VMFAIL: VMCS host CR4.PCIDE set");
      return kFail;
    }
  }
  return 0;
}

// ---- segments in VMX format

bool kv_processor_c::set_segment_ar_data(seg_register_t* seg, bool valid, u16 selector, u64 base, u32 limit,
                                         u32 ar) {
  // Unpacks the VMX access-rights format into the descriptor cache: 0xC09B gives type 11, a code
  // or data segment, DPL 0, present, d_b and granularity set. The fields are filled even when
  // `valid` is false, so a caller can still check the base or DPL of an unusable segment.
  split_selector(selector, &seg->selector);
  seg_descriptor_t& d = seg->cache;
  d.valid = valid ? u32(KV_SEG_VALID_CACHE) : 0u;
  d.p = (ar >> 7) & 1;
  d.dpl = (ar >> 5) & 3;
  d.segment = (ar >> 4) & 1;
  d.type = ar & 0xF;
  d.u.segment.base = base;
  // The VMCS limit is already in bytes, so it is stored without scaling by the granularity bit.
  d.u.segment.limit_scaled = limit;
  d.u.segment.avl = (ar >> 12) & 1;
  d.u.segment.l = (ar >> 13) & 1;
  d.u.segment.d_b = (ar >> 14) & 1;
  d.u.segment.granularity = (ar >> 15) & 1;
  // Handed back unchanged so that a caller can set the segment and branch on its usability in one
  // expression, as the LDTR check does.
  return valid;
}

// The reverse of set_segment_ar_data for saving a segment. An unusable one becomes just bit 16,
// without its other attributes.
u32 kv_processor_c::vmx_access_rights(const seg_register_t& seg) {
  if (!(seg.cache.valid & KV_SEG_VALID_CACHE)) return 0x10000;
  const u32 h = get_descriptor_h(seg.cache);
  // The second descriptor dword has limit bits 19:16 between the access byte and the flags; they
  // are dropped and the flags move down to 15:12. 0x00CF9B00 gives 0xC09B.
  return ((h >> 8) & 0xFF) | (((h >> 20) & 0xF) << 12);
}

// ---- stage 3: the guest-state area, then its loading

namespace {

// The guest state as the checks read it; it becomes the CPU's only when all passed.
struct guest_state_t {
  // dr7, efer, pat and perf_global_ctrl are filled only if the entry controls load them; otherwise
  // they stay 0 and the loading step must not use them.
  u64 cr0, cr3, cr4, dr7, rip, rsp, rflags, pending_dbg, efer, pat, perf_global_ctrl;
  seg_register_t sregs[6], ldtr, tr;
  kv_table_register_t gdtr, idtr;
  u64 sysenter_esp, sysenter_eip;
  u32 sysenter_cs, interruptibility, activity;
  u64 pdptr[4];
};

// Limit and access rights fit together: reserved bits clear, and the limit's low or high
// bits match the granularity.
bool ar_limit_ok(u32 ar, u32 limit) {
  // Reserved are bits 11:8 and 31:17. Bit 16, the unusable flag, is not among them.
  if (ar & 0xFFFE0F00u) return false;
  // With page granularity the limit counts whole 4-KByte units, so its low 12 bits are all ones;
  // with byte granularity it fits in 20 bits. 0xFFFFFFFF needs G set, 0xFFFF needs it clear, and
  // 0xFFFFF is allowed with either.
  if (ar & 0x8000) return (limit & 0xFFF) == 0xFFF;
  return !(limit & 0xFFF00000u);
}

}  // namespace

// Returns 0 with the guest loaded, or 1 for a failed entry. On failure the qualification says why:
// 2 for the PDPTEs, 4 for the VMCS link pointer, 0 for everything else. The controls must already
// be in the cache from check_vm_controls.
u32 kv_processor_c::check_and_load_guest_state(u64* qualification) {
  *qualification = 0;
  const vmcs_cache_t& c = VMCS_CACHE;
  const bool guest64 = c.vmentry_ctrls & (1u << 9);
  const bool unrestricted = c.vmexec_ctrls3 & 0x80;
  guest_state_t g = {};

  g.rflags = VMread64(VMCS_GUEST_RFLAGS);
  // The mask covers bits 3, 5, 15 and everything from 22 up, which must be 0. Bit 1, tested next,
  // is the one reserved flag that must be 1.
  if ((g.rflags & 0xFFFFFFFFFFC08028ull)) {
    log.log_error("VMENTER FAIL: RFLAGS reserved bits are set");
    return 1;
  }
  if (!(g.rflags & 2)) {
    log.log_error("VMENTER FAIL: RFLAGS[1] cleared");
    return 1;
  }
  const bool v8086 = g.rflags & KV_EFLAGS_VM;
  if (guest64) {
    KV_LOG_DEBUG(&log, "VMENTER to x86-64 guest");
    if (v8086) {
      log.log_error("VMENTER FAIL: Enter to x86-64 guest with RFLAGS.VM");
      return 1;
    }
  }
  g.cr0 = VMread64(VMCS_GUEST_CR0);
  // An unrestricted guest may run with paging or protection off, but paging still needs
  // protection, and NE (0x20) stays mandatory. Without the control PG, NE and PE must all be set.
  if (unrestricted) {
    if ((g.cr0 & KV_CR0_PG) && !(g.cr0 & KV_CR0_PE)) {
      log.log_error("VMENTER FAIL: VMCS unrestricted guest CR0.PG without CR0.PE");
      return 1;
    }
    if (!(g.cr0 & 0x20) || (g.cr0 >> 32)) {
      log.log_error("VMENTER FAIL: VMCS guest invalid CR0");
      return 1;
    }
  } else if ((g.cr0 & 0x80000021u) != 0x80000021u || (g.cr0 >> 32)) {
    log.log_error("VMENTER FAIL: VMCS guest invalid CR0");
    return 1;
  }
  g.cr3 = VMread64(VMCS_GUEST_CR3);
  if (g.cr3 >> 40) {
    log.log_error("VMENTER FAIL: VMCS guest invalid CR3");
    return 1;
  }
  g.cr4 = VMread64(VMCS_GUEST_CR4);
  if (!(g.cr4 & KV_CR4_VMXE) || (g.cr4 & ~u64(cr4_allow_mask))) {
    log.log_error("VMENTER FAIL: VMCS guest invalid CR4");
    return 1;
  }
  if (guest64 && !(g.cr4 & KV_CR4_PAE)) {
    log.log_error("VMENTER FAIL: VMCS guest CR4.PAE=0 in x86-64 mode");
    return 1;
  }
  if (!guest64 && (g.cr4 & KV_CR4_PCIDE)) {
    log.log_error("VMENTER FAIL: VMCS CR4.PCIDE set in 32-bit guest");
    return 1;
  }
  // Entry control bit 2, load debug controls; DR7 is checked only if it is going to be loaded.
  if (c.vmentry_ctrls & 4) {
    g.dr7 = VMread64(VMCS_GUEST_DR7);
    if (g.dr7 >> 32) {
      log.log_error("VMENTER FAIL: VMCS guest invalid DR7");
      return 1;
    }
  }

  // ES, CS, SS, DS, FS, GS
  u32 ar[6], limit[6];
  // All six segments are read before any is checked, because the SS check, and later the RIP
  // check, depend on the L bit of CS.
  for (unsigned n = 0; n < 6; n++) {
    const u16 selector = VMread16(VMCS_GUEST_ES_SELECTOR + 2 * n);
    const u64 base = VMread64(VMCS_GUEST_ES_BASE + 2 * n);
    limit[n] = VMread32(VMCS_GUEST_ES_LIMIT + 2 * n);
    ar[n] = u32(VMread_field(VMCS_GUEST_ES_AR + 2 * n, false));
    const bool usable = !(ar[n] & 0x10000);
    set_segment_ar_data(&g.sregs[n], usable, selector, base, limit[n], ar[n]);
  }
  const bool cs_l = g.sregs[KV_SEG_REG_CS].cache.u.segment.l;
  for (unsigned n = 0; n < 6; n++) {
    const seg_register_t& s = g.sregs[n];
    const char* name = kSegNames[n];
    const u64 base = s.cache.u.segment.base;
    // In virtual-8086 mode the segment is fully determined: base 16 times the selector (0x1234
    // gives 0x12340), limit 0xFFFF, and access rights 0xF3, a present, accessed, writable data
    // segment of DPL 3. The protected-mode rules below do not apply.
    if (v8086) {
      if (base != u64(s.selector.value) << 4) {
        log.log_error("VMENTER FAIL: VMCS v8086 guest bad %s.BASE", name);
        return 1;
      }
      if (limit[n] != 0xFFFF) {
        log.log_error("VMENTER FAIL: VMCS v8086 guest %s.LIMIT != 0xFFFF", name);
        return 1;
      }
      if (ar[n] != 0xF3) {
        log.log_error("VMENTER FAIL: VMCS v8086 guest %s.AR != 0xF3", name);
        return 1;
      }
      continue;
    }
    // FS and GS bases are used in 64-bit mode even when the segment is unusable, so this test
    // comes before the unusable ones are skipped.
    if ((n == KV_SEG_REG_FS || n == KV_SEG_REG_GS) && !canonical(base)) {
      log.log_error("VMENTER FAIL: VMCS guest %s.BASE non canonical", name);
      return 1;
    }
    const bool usable = s.cache.valid;
    // CS is checked even when it is marked unusable, since code cannot run without it.
    if (!usable && n != KV_SEG_REG_CS) continue;
    // The mask ignores the RPL, so selectors 0 to 3 all count as null. 64-bit code may run with
    // such an SS, and its attributes are then not checked.
    if (n == KV_SEG_REG_SS && !(s.selector.value & 0xFFFC) && guest64 && cs_l) continue;
    // ES, CS, SS and DS have 32-bit bases. The comparison relies on their register numbers coming
    // before FS and GS.
    if (n <= KV_SEG_REG_DS && (base >> 32)) {
      log.log_error("VMENTER FAIL: VMCS guest %s.BASE > 32 bit", name);
      return 1;
    }
    if (!s.cache.segment) {
      log.log_error("VMENTER FAIL: VMCS guest %s not segment", name);
      return 1;
    }
    if (!s.cache.p) {
      log.log_error("VMENTER FAIL: VMCS guest %s not present", name);
      return 1;
    }
    if (!ar_limit_ok(ar[n], limit[n])) {
      log.log_error("VMENTER FAIL: VMCS guest %s.AR/LIMIT malformed", name);
      return 1;
    }
    const unsigned type = s.cache.type, dpl = s.cache.dpl, rpl = s.selector.rpl;
    if (n == KV_SEG_REG_CS) {
      // The even types, code or data not marked accessed, all end in the default case. Type 3, a
      // writable data segment, is how CS looks in real mode, hence it is allowed for an
      // unrestricted guest only and with DPL 0.
      switch (type) {
        case 3:
          if (!unrestricted) {
            log.log_error("VMENTER FAIL: VMCS guest CS.TYPE");
            return 1;
          }
          if (dpl != 0) {
            log.log_error("VMENTER FAIL: VMCS unrestricted guest CS.DPL != 0");
            return 1;
          }
          break;
        case 9:
        case 11:
          if (rpl != dpl) {
            log.log_error("VMENTER FAIL: VMCS guest non-conforming CS.RPL <> CS.DPL");
            return 1;
          }
          break;
        case 13:
        case 15:
          if (dpl > rpl) {
            log.log_error("VMENTER FAIL: VMCS guest non-conforming CS.RPL < CS.DPL");
            return 1;
          }
          break;
        default: log.log_error("VMENTER FAIL: VMCS guest CS.TYPE"); return 1;
      }
      // L and D both set is a reserved combination for a 64-bit guest: L asks for 64-bit code and
      // D for a 32-bit default size.
      if (guest64 && s.cache.u.segment.l && s.cache.u.segment.d_b) {
        log.log_error("VMENTER FAIL: VMCS x86_64 guest wrong CS.D_B/L");
        return 1;
      }
    } else if (n == KV_SEG_REG_SS) {
      // The stack must be writable and accessed data: type 3 expands up, type 7 down.
      if (type != 3 && type != 7) {
        log.log_error("VMENTER FAIL: VMCS guest SS.TYPE");
        return 1;
      }
    } else {
      if (!(type & 1)) {
        log.log_error("VMENTER FAIL: VMCS guest %s not ACCESSED", name);
        return 1;
      }
      // Bit 3 of the type marks code and bit 1, for code, readable. A data register may hold a
      // code segment only if it can be read.
      if ((type & 8) && !(type & 2)) {
        log.log_error("VMENTER FAIL: VMCS guest CODE segment %s not READABLE", name);
        return 1;
      }
      // Types 0 to 11 are data and non-conforming code, whose DPL must be at least the RPL.
      // Conforming code, 12 to 15, is exempt from the comparison.
      if (!unrestricted && type <= 11 && dpl < rpl) {
        log.log_error("VMENTER FAIL: VMCS guest non-conforming %s.RPL < %s.DPL", name, name);
        return 1;
      }
    }
  }
  if (!v8086) {
    const seg_register_t& cs = g.sregs[KV_SEG_REG_CS];
    const seg_register_t& ss = g.sregs[KV_SEG_REG_SS];
    // An unrestricted guest in real mode, or one still running on a type-3 CS just after leaving
    // it, is at privilege level 0, which SS.DPL has to show. For the others the RPLs of CS and SS
    // and the DPL of SS must all agree.
    if (unrestricted) {
      if ((!(g.cr0 & KV_CR0_PE) || cs.cache.type == 3) && ss.cache.dpl != 0) {
        log.log_error("VMENTER FAIL: VMCS unrestricted guest SS.DPL != 0");
        return 1;
      }
    } else {
      if (ss.selector.rpl != cs.selector.rpl) {
        log.log_error("VMENTER FAIL: VMCS guest CS.RPL != SS.RPL");
        return 1;
      }
      if (ss.selector.rpl != ss.cache.dpl) {
        log.log_error("VMENTER FAIL: VMCS guest SS.RPL <> SS.DPL");
        return 1;
      }
    }
  }

  g.gdtr.base = VMread64(VMCS_GUEST_GDTR_BASE);
  g.idtr.base = VMread64(VMCS_GUEST_IDTR_BASE);
  if (!canonical(g.gdtr.base) || !canonical(g.idtr.base)) {
    log.log_error("VMENTER FAIL: VMCS guest IDTR/IDTR.BASE non canonical");
    return 1;
  }
  // The limits are 32-bit VMCS fields but 16-bit registers, so they are tested before the
  // narrowing below could cut them.
  const u32 gdtr_limit = VMread32(VMCS_GUEST_GDTR_LIMIT), idtr_limit = VMread32(VMCS_GUEST_IDTR_LIMIT);
  if (gdtr_limit > 0xFFFF || idtr_limit > 0xFFFF) {
    log.log_error("VMENTER FAIL: VMCS guest GDTR/IDTR limit > 0xFFFF");
    return 1;
  }
  g.gdtr.limit = u16(gdtr_limit);
  g.idtr.limit = u16(idtr_limit);

  {
    const u16 selector = VMread16(VMCS_GUEST_LDTR_SELECTOR);
    const u64 base = VMread64(VMCS_GUEST_LDTR_BASE);
    const u32 lim = VMread32(VMCS_GUEST_LDTR_LIMIT);
    const u32 a = u32(VMread_field(VMCS_GUEST_LDTR_AR, false));
    // An unusable LDTR is fine, and none of the checks in this block then apply. TR, below, has no
    // such way out.
    if (set_segment_ar_data(&g.ldtr, !(a & 0x10000), selector, base, lim, a)) {
      if (g.ldtr.selector.ti) {
        log.log_error("VMENTER FAIL: VMCS guest LDTR.TI set");
        return 1;
      }
      // Type 2 with the segment bit clear is the LDT descriptor.
      if (g.ldtr.cache.type != 2) {
        log.log_error("VMENTER FAIL: VMCS guest incorrect LDTR type (%d)", int(g.ldtr.cache.type));
        return 1;
      }
      if (g.ldtr.cache.segment) {
        log.log_error("VMENTER FAIL: VMCS guest LDTR is not system segment");
        return 1;
      }
      if (!g.ldtr.cache.p) {
        log.log_error("VMENTER FAIL: VMCS guest LDTR not present");
        return 1;
      }
      if (!ar_limit_ok(a, lim)) {
        log.log_error("VMENTER FAIL: VMCS guest LDTR.AR/LIMIT malformed");
        return 1;
      }
      if (!canonical(base)) {
        log.log_error("VMENTER FAIL: VMCS guest LDTR.BASE non canonical");
        return 1;
      }
    }
  }
  {
    const u16 selector = VMread16(VMCS_GUEST_TR_SELECTOR);
    const u64 base = VMread64(VMCS_GUEST_TR_BASE);
    const u32 lim = VMread32(VMCS_GUEST_TR_LIMIT);
    const u32 a = u32(VMread_field(VMCS_GUEST_TR_AR, false));
    const bool usable = set_segment_ar_data(&g.tr, !(a & 0x10000), selector, base, lim, a);
    // The base of TR is tested whether or not the register is usable, so this comes first.
    if (!canonical(base)) {
      log.log_error("VMENTER FAIL: VMCS guest TR.BASE non canonical");
      return 1;
    }
    if (!usable) {
      log.log_error("VMENTER FAIL: VMCS guest TR invalid");
      return 1;
    }
    if (g.tr.selector.ti) {
      log.log_error("VMENTER FAIL: VMCS guest TR.TI set");
      return 1;
    }
    if (g.tr.cache.segment) {
      log.log_error("VMENTER FAIL: VMCS guest TR is not system segment");
      return 1;
    }
    if (!g.tr.cache.p) {
      log.log_error("VMENTER FAIL: VMCS guest TR not present");
      return 1;
    }
    if (!ar_limit_ok(a, lim)) {
      log.log_error("VMENTER FAIL: VMCS guest TR.AR/LIMIT malformed");
      return 1;
    }
    // Type 11 is a busy 32-bit or 64-bit TSS. Type 3, a busy 16-bit TSS, is possible only outside
    // a 64-bit guest.
    if (!(g.tr.cache.type == 11 || (g.tr.cache.type == 3 && !guest64))) {
      log.log_error("VMENTER FAIL: VMCS guest incorrect TR type");
      return 1;
    }
  }

  g.sysenter_esp = VMread64(VMCS_GUEST_SYSENTER_ESP);
  if (!canonical(g.sysenter_esp)) {
    log.log_error("VMENTER FAIL: VMCS guest SYSENTER_ESP_MSR non canonical");
    return 1;
  }
  g.sysenter_eip = VMread64(VMCS_GUEST_SYSENTER_EIP);
  if (!canonical(g.sysenter_eip)) {
    log.log_error("VMENTER FAIL: VMCS guest SYSENTER_EIP_MSR non canonical");
    return 1;
  }
  g.sysenter_cs = VMread32(VMCS_GUEST_SYSENTER_CS);
  // Entry control bits 14, 13 and 15 load PAT, the performance control and EFER. The same bits are
  // tested again in the loading step, so a value is loaded only after it was checked here.
  if (c.vmentry_ctrls & (1u << 14)) {
    g.pat = VMread64(VMCS_GUEST_PAT);
    if (!pat_value_ok(g.pat)) {
      log.log_error("VMENTER FAIL: invalid Memory Type in guest MSR_PAT");
      return 1;
    }
  }
  if (c.vmentry_ctrls & (1u << 13)) {
    g.perf_global_ctrl = VMread64(VMCS_GUEST_PERF_GLOBAL_CTRL);
    if (g.perf_global_ctrl & ~msr.perf_global_ctrl_bits) {
      log.log_error("VMENTER FAIL: VMCS guest IA32_PERF_GLOBAL_CTRL reserved bits set");
      return 1;
    }
  }
  g.rip = VMread64(VMCS_GUEST_RIP);
  g.rsp = VMread64(VMCS_GUEST_RSP);
  if (c.vmentry_ctrls & (1u << 15)) {
    g.efer = VMread64(VMCS_GUEST_EFER);
    if ((g.efer & ~u64(efer_allow_mask)) || (g.efer >> 32)) {
      log.log_error("VMENTER FAIL: VMCS guest EFER reserved bits set !");
      return 1;
    }
    if (bool(g.efer & KV_EFER_LMA) != guest64) {
      log.log_error("VMENTER FAIL: VMCS guest EFER.LMA doesn't match x86_64_guest !");
      return 1;
    }
    // LME may differ from the guest mode only while paging is off, as when a guest has set LME but
    // not yet turned paging on.
    if ((g.cr0 & KV_CR0_PG) && bool(g.efer & KV_EFER_LME) != guest64) {
      log.log_error("VMENTER FAIL: VMCS guest EFER (0x%08x) inconsistent value !", u32(g.efer));
      return 1;
    }
  }
  // Only 64-bit code has an RIP wider than 32 bits; a 64-bit guest in a compatibility-mode
  // segment, with CS.L clear, does not.
  if ((g.rip >> 32) && !(guest64 && cs_l)) {
    log.log_error("VMENTER FAIL: VMCS guest RIP > 32 bit");
    return 1;
  }

  VMCS_CACHE.vmcs_linkptr = VMread64(VMCS_LINK_POINTER);
  const u64 link = VMCS_CACHE.vmcs_linkptr;
  // All ones means that no VMCS is linked. Any other value must name a page that starts with the
  // right revision identifier.
  if (link != ~u64(0)) {
    if (!page_address_ok(link)) {
      log.log_error("VMFAIL: VMCS link pointer malformed");
      *qualification = 4;
      return 1;
    }
    u32 revision = vmcs_region_read32(link);
    // With VMCS shadowing (secondary bit 14) the linked region must carry the shadow mark, bit 31,
    // which is then removed so that the rest compares with the plain revision. Without shadowing
    // the whole dword is compared, mark included.
    if (c.vmexec_ctrls3 & (1u << 14)) {
      if (!(revision & 0x80000000u)) {
        log.log_error("VMFAIL: VMCS link pointer must indicate shadow VMCS revision ID = %d", int(revision));
        *qualification = 4;
        return 1;
      }
      revision &= 0x7FFFFFFF;
    }
    if (revision != KV_VMCS_REVISION_ID) {
      log.log_error("VMFAIL: VMCS link pointer incorrect revision ID %d != %d", int(revision),
                    int(KV_VMCS_REVISION_ID));
      *qualification = 4;
      return 1;
    }
    if (!in_smm || (c.vmentry_ctrls & (1u << 10))) {
      if (link == vmcsptr) {
        log.log_error("VMFAIL: VMCS link pointer equal to current VMCS pointer");
        *qualification = 4;
        return 1;
      }
    } else if (link == vmxonptr) {
      log.log_error("VMFAIL: VMCS link pointer equal to VMXON pointer");
      *qualification = 4;
      return 1;
    }
  }

  g.pending_dbg = VMread64(VMCS_GUEST_PENDING_DBG);
  // Allowed are the four breakpoint bits 3:0, the enabled-breakpoint bit 12 and the single-step
  // bit 14.
  if (u32(g.pending_dbg) & ~0x500Fu) {
    log.log_error("VMENTER FAIL: VMCS guest tmpDR6 reserved bits");
    return 1;
  }
  g.activity = VMread32(VMCS_GUEST_ACTIVITY_STATE);
  if (g.activity > 1) {  // HLT is the one activity state besides active this CPU has
    log.log_error("VMENTER FAIL: VMCS guest activity state %d", int(g.activity));
    return 1;
  }
  // HLT is a privileged instruction, so a halted guest must be at privilege level 0, which SS.DPL
  // gives.
  if (g.activity == 1 && g.sregs[KV_SEG_REG_SS].cache.dpl != 0) {
    log.log_error("VMENTER FAIL: VMCS guest HLT state with SS.DPL=%d", int(g.sregs[KV_SEG_REG_SS].cache.dpl));
    return 1;
  }
  g.interruptibility = VMread32(VMCS_GUEST_INTERRUPTIBILITY);
  // Bits 0 to 3 are blocking by STI, by MOV SS, by SMI and by NMI. STI and MOV SS blocking cannot
  // both be in force.
  if (g.interruptibility >= 16 || (g.interruptibility & 3) == 3) {
    log.log_error("VMENTER FAIL: VMCS guest interruptibility state broken");
    return 1;
  }
  if ((g.interruptibility & 1) && !(g.rflags & KV_EFLAGS_IF)) {
    log.log_error("VMENTER FAIL: VMCS guest interrupts can't be blocked by STI when EFLAGS.IF = 0");
    return 1;
  }
  const u32 info = c.vmentry_interr_info;
  if (info & 0x80000000u) {
    const u32 type = (info >> 8) & 7, vector = info & 0xFF;
    // A halted guest can be woken by an interrupt, an NMI, #DB, #MC or the monitor trap
    // flag only.
    const bool wakes = type == KV_EVENT_EXTERNAL_INTERRUPT || type == KV_EVENT_NMI || type == 7 ||
                       (type == KV_EVENT_HARDWARE_EXCEPTION && (vector == 1 || vector == 18));
    if (g.activity == 1 && !wakes) {
      log.log_error("VMENTER FAIL: VMCS guest HLT state with injected event type %d", int(type));
      return 1;
    }
    // The processor would not take an external interrupt with IF clear or in an interrupt shadow,
    // so injecting one into that state is inconsistent. An NMI does not depend on IF, so only the
    // shadow is tested for it.
    if (type == KV_EVENT_EXTERNAL_INTERRUPT && ((g.interruptibility & 3) || !(g.rflags & KV_EFLAGS_IF))) {
      log.log_error("VMENTER FAIL: VMCS guest interrupts blocked when injecting external interrupt");
      return 1;
    }
    if (type == KV_EVENT_NMI && (g.interruptibility & 3)) {
      log.log_error("VMENTER FAIL: VMCS guest interrupts blocked when injecting NMI");
      return 1;
    }
  }
  if (c.vmentry_ctrls & (1u << 10)) {
    if (!(g.interruptibility & 4)) {
      log.log_error("VMENTER FAIL: VMCS SMM guest should block SMI");
      return 1;
    }
    if (!in_smm) {
      log.log_error("VMENTER FAIL: VMCS SMI blocked when not in SMM mode");
      return 1;
    }
  } else if ((g.interruptibility & 4) && !in_smm) {
    log.log_error("VMENTER FAIL: VMCS SMI blocked when not in SMM mode");
    return 1;
  }
  // Only a 32-bit guest with PAE paging has the four PDPTE registers; for any other guest no PDPTE
  // is checked.
  const bool pae_paging = !guest64 && (g.cr4 & KV_CR4_PAE) && (g.cr0 & KV_CR0_PG);
  const bool ept = c.vmexec_ctrls3 & 2;
  if (pae_paging) {
    // With EPT the PDPTEs come from the guest-state area. Without it they are read through the
    // guest's CR3, as a load of CR3 would do.
    if (ept) {
      for (unsigned n = 0; n < 4; n++) g.pdptr[n] = VMread64(VMCS_GUEST_PDPTE0 + 2 * n);
      if (!pdptes_are_valid(g.pdptr)) {
        log.log_error("VMENTER: EPT Guest State PDPTRs Checks Failed");
        *qualification = 2;
        return 1;
      }
    } else if (!load_pdptrs(u32(g.cr3))) {
      log.log_error("VMENTER: Guest State PDPTRs Checks Failed");
      *qualification = 2;
      return 1;
    }
  }

  // ---- every check passed: the guest state becomes the CPU's
  if (c.vmentry_ctrls & (1u << 15)) {
    // The loaded EFER has been checked against the guest mode. Without the load control, LMA
    // follows the guest mode, and LME follows it too except in a 32-bit guest with paging off,
    // where LME keeps its value.
    EFER = u32(g.efer);
  } else if (guest64) {
    EFER |= KV_EFER_LME | KV_EFER_LMA;
  } else {
    EFER &= ~u32(KV_EFER_LMA);
    if (g.cr0 & KV_CR0_PG) EFER &= ~u32(KV_EFER_LME);
  }
  // The two masks are complements. PE, MP, EM, TS, NE, WP, AM and PG come from the guest; the
  // rest, among them CD and NW, keeps its current value, as VM entry does not change it.
  const u32 cr0 = (u32(g.cr0) & 0x8005002Fu) | (CR0 & 0x7FFAFFD0u);
  if (!check_CR0(cr0)) log.log_panic("VMENTER CR0 is broken !");
  if (!check_CR4(g.cr4)) log.log_panic("VMENTER CR4 is broken !");
  // Bit 4, ET, is fixed to 1 whatever the VMCS held.
  CR0 = cr0 | 0x10;
  CR4 = u32(g.cr4);
  CR3 = g.cr3;
  if (ept && pae_paging)
    for (unsigned n = 0; n < 4; n++) PDPTR_CACHE[n] = g.pdptr[n];
  // Bits 14 and 15 are cleared and bit 10, which always reads as 1, is set: a field of 0xC001
  // becomes 0x401.
  if (c.vmentry_ctrls & 4) DR7 = (u32(g.dr7) & ~u32(0xC000)) | 0x400;
  // Drops what was raised for the host. The steps below set it again for each event that is
  // deliverable in the guest, so this clear has to stay ahead of them.
  async_event = 0;
  sync_chain();
  RIP() = prev_rip = kv_reg_t(g.rip);
  gen_reg[KV_RSP] = kv_reg_t(g.rsp);
  store_eflags(u32(g.rflags));
  for (unsigned n = 0; n < 6; n++) sregs[n] = g.sregs[n];
  GDTR = g.gdtr;
  IDTR = g.idtr;
  LDTR = g.ldtr;
  TR = g.tr;
  msr.sysenter_esp_msr = g.sysenter_esp;
  msr.sysenter_eip_msr = g.sysenter_eip;
  msr.sysenter_cs_msr = g.sysenter_cs;
  if (c.vmentry_ctrls & (1u << 14)) msr.pat = g.pat;
  if (c.vmentry_ctrls & (1u << 13)) msr.perf_global_ctrl = g.perf_global_ctrl;
  VMCS_CACHE.first_pause_time = VMCS_CACHE.last_pause_time = 0;
  // The pending debug exceptions become the #DB that follows the entry; DR6 is the
  // guest's own and changes only when that #DB is delivered. An injected event drops them.
  if (info & 0x80000000u) {
    inhibit_mask = 0;
    debug_trap = 0;
  } else {
    const u32 pending = u32(g.pending_dbg);
    // Breakpoint bits count only together with bit 12; single-step counts by itself. 0x1001 gives
    // 0x1001, 0x4000 gives 0x5000, and 0x0001 alone gives 0, so no #DB follows.
    u32 dr6 = (pending & 0x1000) ? pending & 0x400F : pending & 0x4000;
    if (dr6) {
      dr6 |= 0x1000;
      async_event = 1;
    }
    debug_trap = dr6;
    // Blocking by STI becomes shadow 1 and blocking by MOV SS shadow 3. The checks refused both at
    // once, so the order of the tests does not matter.
    if (g.interruptibility & 1)
      set_interrupt_shadow(1);
    else if (g.interruptibility & 2)
      set_interrupt_shadow(3);
    else
      inhibit_mask = 0;
  }
  // NMI blocking is the guest's own from here on: what the field says, not what the host
  // last had.
  event_mask &= ~u32(KV_PEND_NMI | KV_PEND_VMX_NMI_WINDOW);
  // With virtual NMIs (pin bit 5) the field describes virtual-NMI blocking, which masks the
  // NMI-window event; physical NMIs then stay unmasked. Without them it masks physical NMIs.
  if (g.interruptibility & 8) event_mask |= (c.vmexec_ctrls1 & 0x20) ? KV_PEND_VMX_NMI_WINDOW : KV_PEND_NMI;
  // An NMI that was pending for the host may have become deliverable when its mask was cleared.
  if (pending_event & ~event_mask & KV_PEND_NMI) async_event = 1;
  // The window exits are kept as pending events, so one whose window is already open can be taken
  // right after the entry. A masked one waits without raising async_event.
  if (c.vmexec_ctrls2 & (1u << 22)) {
    pending_event |= KV_PEND_VMX_NMI_WINDOW;
    if (!(event_mask & KV_PEND_VMX_NMI_WINDOW)) async_event = 1;
  }
  if (c.vmexec_ctrls2 & (1u << 2)) {
    pending_event |= KV_PEND_VMX_INTR_WINDOW;
    if (!(event_mask & KV_PEND_VMX_INTR_WINDOW)) async_event = 1;
  }
  refresh_after_context_change();
  armed = 0;
  // A guest entered halted sleeps until an event wakes it; an injected one does.
  vmx_halted_at_event = 0;
  activity_state = KV_ACT_ACTIVE;
  // An injected event wakes the guest at once, so it is entered active; the HLT state is taken
  // over only without one.
  if (g.activity == 1 && !(info & 0x80000000u)) {
    activity_state = KV_ACT_HLT;
    async_event = 1;
  }
  return 0;
}

// ---- the event of the VM-entry interruption-information field

void kv_processor_c::inject_vmentry_event() {
  // Has to follow a successful check_and_load_guest_state, which sets the RIP and event_mask that
  // are changed here and would overwrite them if run later. The field's format was checked in
  // stage 1 and is not tested again.
  const vmcs_cache_t& c = VMCS_CACHE;
  const u32 info = c.vmentry_interr_info;
  if (!(info & 0x80000000u)) return;
  const unsigned type = (info >> 8) & 7, vector = info & 0xFF;
  const bool push_error = info & 0x800;
  const u32 error_code = push_error ? c.vmentry_excep_err_code : 0;
  switch (type) {
    case KV_EVENT_EXTERNAL_INTERRUPT:
    // ext_flag marks the event as external to the program, so a fault met while delivering it
    // reports the EXT bit in its error code.
    case KV_EVENT_HARDWARE_EXCEPTION: ext_flag = 1; break;
    case KV_EVENT_NMI:
      // Delivering an NMI blocks further ones, and an injected one does the same. As in the
      // loading step, pin bit 5 decides whether that blocks virtual or physical NMIs.
      event_mask |= (c.vmexec_ctrls1 & 0x20) ? KV_PEND_VMX_NMI_WINDOW : KV_PEND_NMI;
      ext_flag = 1;
      break;
    case KV_EVENT_SOFTWARE_INTERRUPT:
    // The return address a software interrupt or exception pushes is that of the next instruction:
    // with RIP 0x1000 and length 2 the handler returns to 0x1002. Hardware exceptions keep RIP, so
    // the instruction can be restarted.
    case KV_EVENT_SOFTWARE_EXCEPTION: RIP() += c.vmentry_instr_length; break;
    case KV_EVENT_PRIVILEGED_SOFTWARE_INTERRUPT:
      ext_flag = 1;
      RIP() += c.vmentry_instr_length;
      break;
    case 7:
      // Nothing goes through the guest's IDT for this type. The monitor trap flag just becomes a
      // pending event, and the event service deals with it.
      if (vmx_extension_mask & KV_VMX_MONITOR_TRAP_FLAG) {
        pending_event |= KV_PEND_VMX_MTF;
        if (!(event_mask & KV_PEND_VMX_MTF)) async_event = 1;
        return;
      }
      [[fallthrough]];
    default:
      // The control checks let only type 7 through here, on a model without the monitor
      // trap flag: a guest's request the CPU cannot serve, delivered as the checks
      // admitted it rather than stopping the machine.
      log.log_error("VMENTER: unsupported event injection type %d !", int(type));
      return;
  }
  KV_LOG_DEBUG(&log, "VMENTER: Injecting vector 0x%02x (error_code 0x%04x)", vector, error_code);
  if (type == KV_EVENT_HARDWARE_EXCEPTION) current_fault_class = kv_exception_class(vector);
  // Recorded before the delivery starts, so that an exit in the middle of it can report which
  // event was interrupted. The valid bit is left out of the stored value.
  vmx_idt_vectoring_info = info & 0x7FFFFFFF;
  vmx_idt_vectoring_error = error_code;
  interrupt(vector, type, push_error, u16(error_code));
  current_fault_class = 0;
}

#endif  // KV_SUPPORT_VMX
