// The VM exit: the exit information, the guest state saved into the VMCS, the VMX MSR
// lists and the host state loaded from the VMCS cache. Every cause of an exit ends in
// perform_vmexit, which resumes the execution loop at the host's RIP.
#include "cpu/cpu.h"

#include <csetjmp>

#if KV_SUPPORT_VMX

#include "cpu/cpuid_model.h"
#include "framework/debug_guard.h"
#include "framework/debug_hooks.h"

namespace {

// The debugger's names of the MSR-list accesses (its phys-access table).
enum : unsigned { kPhysLoadMsr = 19, kPhysStoreMsr = 20 };

// The 0x800 to 0xFFF range counts only when the CPU model has the x2APIC feature bit. Both list
// walkers below treat a match as a failed entry.
bool x2apic_index(const kv_processor_c* cpu, u32 index) {
  return ((cpu->cpu_extension_mask >> KV_FEAT_X2APIC) & 1) && index >= 0x800 && index <= 0xFFF;
}

}  // namespace

// Returns the 1-based position of the first entry that fails, so 0 can mean success, also for an
// empty list. Entries before the failing one are already written to memory. With area 0x1000,
// entry 3 has its index at 0x1020 and its value at 0x1028.
u32 kv_processor_c::store_msr_list(u32 count, u64 area) {
  for (u32 k = 1; k <= count; k++) {
    const u64 entry = area + 16 * u64(k - 1);
    u32 head[2];
    read_physical_routed(entry, 8, head);
    kv_dbg_note_physical_access(this, entry, 8, KV_READ, kPhysStoreMsr, head);
    u64 value;
    if (head[1] != 0 || x2apic_index(this, head[0]) || !read_msr_value(this, head[0], &value)) return k;
    // The list stores the processor's own time-stamp counter, not the guest's offset one.
    if (head[0] == KV_MSR_TSC) value -= tsc_offset;
    write_physical_routed(entry + 8, 8, &value);
    kv_dbg_note_physical_access(this, entry + 8, 8, KV_WRITE, kPhysStoreMsr, &value);
  }
  return 0;
}

// Same return convention as store_msr_list. Entries loaded before a failing one stay in effect, as
// nothing is rolled back.
u32 kv_processor_c::load_msr_list(u32 count, u64 area) {
  for (u32 k = 1; k <= count; k++) {
    const u64 entry = area + 16 * u64(k - 1);
    u32 head[2];
    u64 value;
    read_physical_routed(entry, 8, head);
    kv_dbg_note_physical_access(this, entry, 8, KV_READ, kPhysLoadMsr, head);
    read_physical_routed(entry + 8, 8, &value);
    kv_dbg_note_physical_access(this, entry + 8, 8, KV_READ, kPhysLoadMsr, &value);
    const u32 index = head[0];
    // The upper half of the index word must be zero, and the FS and GS bases are refused before
    // write_msr_value is tried.
    if (head[1] != 0 || index == KV_MSR_FSBASE || index == KV_MSR_GSBASE || x2apic_index(this, index) ||
        !write_msr_value(this, index, value))
      return k;
  }
  return 0;
}

// Must run while the registers still hold the guest's values, after perform_vmexit has settled RIP
// and RSP and before vmexit_load_host_state overwrites them.
void kv_processor_c::vmexit_save_guest_state() {
  const vmcs_cache_t& c = VMCS_CACHE;
  VMwrite64(VMCS_GUEST_CR0, CR0);
  VMwrite64(VMCS_GUEST_CR3, CR3);
  VMwrite64(VMCS_GUEST_CR4, CR4);
  // The four PDPTEs are saved only with EPT on and the guest in PAE paging outside long mode. Each
  // is a 64-bit field, hence the step of 2 in the encoding.
  if ((c.vmexec_ctrls3 & 2) && (CR0 & KV_CR0_PG) && (CR4 & KV_CR4_PAE) && !(EFER & KV_EFER_LMA))
    for (unsigned n = 0; n < 4; n++) VMwrite64(VMCS_GUEST_PDPTE0 + 2 * n, PDPTR_CACHE[n]);
  if (c.vmexit_ctrls & 4) VMwrite64(VMCS_GUEST_DR7, DR7);
  VMwrite64(VMCS_GUEST_RIP, RIP());
  VMwrite64(VMCS_GUEST_RSP, gen_reg[KV_RSP]);
  VMwrite64(VMCS_GUEST_RFLAGS, fold_eflags());
  auto save_segment = [this](const seg_register_t& s, u32 selector_field, u32 ar_field, u32 base_field,
                             u32 limit_field) {
    VMwrite16(selector_field, s.selector.value);
    VMwrite_field(ar_field, vmx_access_rights(s), false);
    VMwrite64(base_field, s.cache.u.segment.base);
    VMwrite32(limit_field, s.cache.u.segment.limit_scaled);
  };
  // Relies on sregs being in the order of the VMCS encodings, two apart from ES: n = 2 reaches the
  // SS fields.
  for (unsigned n = 0; n < 6; n++)
    save_segment(sregs[n], VMCS_GUEST_ES_SELECTOR + 2 * n, VMCS_GUEST_ES_AR + 2 * n,
                 VMCS_GUEST_ES_BASE + 2 * n, VMCS_GUEST_ES_LIMIT + 2 * n);
  save_segment(LDTR, VMCS_GUEST_LDTR_SELECTOR, VMCS_GUEST_LDTR_AR, VMCS_GUEST_LDTR_BASE,
               VMCS_GUEST_LDTR_LIMIT);
  save_segment(TR, VMCS_GUEST_TR_SELECTOR, VMCS_GUEST_TR_AR, VMCS_GUEST_TR_BASE, VMCS_GUEST_TR_LIMIT);
  VMwrite64(VMCS_GUEST_GDTR_BASE, GDTR.base);
  VMwrite32(VMCS_GUEST_GDTR_LIMIT, GDTR.limit);
  VMwrite64(VMCS_GUEST_IDTR_BASE, IDTR.base);
  VMwrite32(VMCS_GUEST_IDTR_LIMIT, IDTR.limit);
  VMwrite64(VMCS_GUEST_SYSENTER_ESP, msr.sysenter_esp_msr);
  VMwrite64(VMCS_GUEST_SYSENTER_EIP, msr.sysenter_eip_msr);
  VMwrite32(VMCS_GUEST_SYSENTER_CS, msr.sysenter_cs_msr);
  if (c.vmexit_ctrls & (1u << 18)) VMwrite64(VMCS_GUEST_PAT, msr.pat);
  if (c.vmexit_ctrls & (1u << 20)) VMwrite64(VMCS_GUEST_EFER, EFER);
  u32 pending = debug_trap & 0x400F;
  // A matched breakpoint in bits 0 to 3 also sets bit 12, the enabled-breakpoint flag: 0x4001
  // becomes 0x5001, while a lone single step stays 0x4000.
  if (pending & 0xF) pending |= 0x1000;
  VMwrite64(VMCS_GUEST_PENDING_DBG, pending);
  u32 interruptibility = 0;
  // Bit 0 is blocking by STI and bit 1 blocking by MOV SS; at most one of them is reported.
  if (in_interrupt_shadow(1)) interruptibility = in_interrupt_shadow(3) ? 2 : 1;
  if (event_mask & KV_PEND_SMI) interruptibility |= 4;
  // With virtual NMIs on, blocking is read from the NMI-window mask bit instead of the NMI one.
  // perform_vmexit clears that bit afterwards, so it must be sampled here.
  if (event_mask & ((c.vmexec_ctrls1 & 0x20) ? KV_PEND_VMX_NMI_WINDOW : KV_PEND_NMI)) interruptibility |= 8;
  VMwrite32(VMCS_GUEST_INTERRUPTIBILITY, interruptibility);
  const bool halted = activity_state == KV_ACT_HLT || vmx_halted_at_event;
  VMwrite32(VMCS_GUEST_ACTIVITY_STATE, halted ? 1 : 0);
  // The entry control for a long-mode guest follows the guest's current LMA, so the next entry
  // resumes it in the mode it left. The cache and the VMCS are updated together.
  VMCS_CACHE.vmentry_ctrls = (c.vmentry_ctrls & ~u32(1u << 9)) | ((EFER & KV_EFER_LMA) ? 1u << 9 : 0);
  VMwrite32(VMCS_ENTRY_CTRLS, VMCS_CACHE.vmentry_ctrls);
  // The timer is stopped and its pending event dropped on every save, so it cannot expire into the
  // host. Control bit 22 decides only whether the remaining count is written back.
  lapic.vmx_timer_disarm();
  pending_event &= ~u32(KV_PEND_VMX_PREEMPT);
  if (c.vmexit_ctrls & (1u << 22)) VMwrite32(VMCS_PREEMPTION_TIMER, lapic.vmx_timer_remaining());
  if (c.vmexec_ctrls3 & (1u << 9)) VMwrite16(VMCS_GUEST_INTERRUPT_STATUS, u16(c.svi << 8 | c.rvi));
}

void kv_processor_c::vmexit_load_host_state() {
  vmcs_cache_t& c = VMCS_CACHE;
  vmx_host_state_t& h = c.HOST_STATE;
  const bool host64 = c.vmexit_ctrls & (1u << 9);
  // Must follow the MSR store, which subtracts this offset to get the processor's own counter.
  tsc_offset = 0;
  // Without an explicit host EFER, only LME and LMA are changed; the other bits keep the guest's
  // values.
  if (c.vmexit_ctrls & (1u << 21))
    EFER = u32(h.efer_msr);
  else if (host64)
    EFER |= KV_EFER_LME | KV_EFER_LMA;
  else
    EFER &= ~u32(KV_EFER_LME | KV_EFER_LMA);
  if (host64) KV_LOG_DEBUG(&log, "VMEXIT to x86-64 host");
  // The two masks are complements, so each bit comes from exactly one source; CD and NW, for
  // instance, stay as they are. Host 0x80000031 with current 0xE0000011 gives 0xE0000031.
  h.CR0 = (h.CR0 & 0x8005002Fu) | (CR0 & 0x7FFAFFD0u);
  if (!check_CR0(h.CR0)) log.log_panic("VMEXIT CR0 is broken !");
  if (!check_CR4(h.CR4)) log.log_panic("VMEXIT CR4 is broken !");
  CR0 = u32(h.CR0) | 0x10;
  CR4 = u32(h.CR4);
  CR3 = h.CR3;
  // CR4 and CR3 must already be the host's, since the test and the PDPTE load depend on them.
  if (!host64 && (CR4 & KV_CR4_PAE) && !load_pdptrs(u32(CR3))) {
    log.log_error("VMABORT: host PDPTRs are corrupted !");
    VMabort(2);
  }
  DR7 = 0x400;
  msr.sysenter_cs_msr = h.sysenter_cs_msr;
  msr.sysenter_esp_msr = h.sysenter_esp_msr;
  msr.sysenter_eip_msr = h.sysenter_eip_msr;
  if (c.vmexit_ctrls & (1u << 19)) msr.pat = h.pat_msr;
  if (c.vmexit_ctrls & (1u << 12)) msr.perf_global_ctrl = h.perf_global_ctrl_msr;

  // Builds a present ring 0 segment from base 0 to 4 GB without reading a descriptor table. D is
  // the inverse of L because a 64-bit code segment must have D clear.
  auto flat = [](seg_register_t& s, u16 selector, u32 valid, unsigned type, bool code64) {
    split_selector(selector, &s.selector);
    seg_descriptor_t& d = s.cache;
    d.valid = valid;
    d.p = true;
    d.dpl = 0;
    d.segment = true;
    d.type = u8(type);
    d.u.segment.base = 0;
    d.u.segment.limit_scaled = 0xFFFFFFFF;
    d.u.segment.granularity = true;
    d.u.segment.d_b = !code64;
    d.u.segment.l = code64;
    d.u.segment.avl = false;
  };
  flat(sregs[KV_SEG_REG_CS], h.CS, KV_SEG_VALID_CACHE | KV_SEG_READ_FAST | KV_SEG_WRITE_FAST, 11, host64);
  const unsigned data_segs[5] = {KV_SEG_REG_ES, KV_SEG_REG_SS, KV_SEG_REG_DS, KV_SEG_REG_FS, KV_SEG_REG_GS};
  const u16 data_sels[5] = {h.ES, h.SS, h.DS, h.FS, h.GS};
  for (unsigned n = 0; n < 5; n++) {
    seg_register_t& s = sregs[data_segs[n]];
    // The mask ignores the RPL, so selectors 0 to 3 are null: the selector is loaded but the
    // segment is left unusable.
    if (data_sels[n] & 0xFFFC) {
      flat(s, data_sels[n], KV_SEG_VALID_CACHE, 3, false);
    } else {
      split_selector(data_sels[n], &s.selector);
      s.cache.valid = 0;
    }
  }
  // Needed for a null SS, which skips flat and would otherwise keep the guest's DPL.
  sregs[KV_SEG_REG_SS].cache.dpl = 0;
  // Comes after flat, which zeroed the base. A 64-bit host uses these bases even with a null
  // selector.
  if (host64 || (h.FS & 0xFFFC)) sregs[KV_SEG_REG_FS].cache.u.segment.base = h.FS_BASE;
  if (host64 || (h.GS & 0xFFFC)) sregs[KV_SEG_REG_GS].cache.u.segment.base = h.GS_BASE;
  split_selector(u16(h.TR), &TR.selector);
  TR.cache.valid = KV_SEG_VALID_CACHE;
  TR.cache.p = true;
  TR.cache.dpl = 0;
  TR.cache.segment = false;
  TR.cache.type = 11;
  TR.cache.u.segment.base = h.TR_BASE;
  // TR becomes a busy TSS with limit 0x67, the 104 bytes of the architectural minimum.
  TR.cache.u.segment.limit_scaled = 0x67;
  TR.cache.u.segment.granularity = false;
  TR.cache.u.segment.avl = false;
  GDTR = {h.GDTR_BASE, 0xFFFF};
  IDTR = {h.IDTR_BASE, 0xFFFF};
  split_selector(0, &LDTR.selector);
  LDTR.cache.valid = 0;
  sync_chain();
  // Setting both makes the host's entry point an instruction boundary, with no guest address left
  // in prev_rip.
  RIP() = prev_rip = kv_reg_t(h.RIP);
  gen_reg[KV_RSP] = kv_reg_t(h.RSP);
  inhibit_mask = 0;
  debug_trap = 0;
  // A virtual-8086 guest leaves EFLAGS.VM set; the host may already be in long mode here,
  // where the EFLAGS writer takes a set VM for a broken state. The host never sees it.
  EFLAGS &= ~u32(KV_EFLAGS_VM);
  // Only the fixed bit 1 is set, so the host starts with interrupts disabled.
  store_eflags(0x2);
  set_arith_flags(0);
  refresh_after_context_change();
  armed = 0;
}

// Records the exit, rewinds the instruction, saves the guest, then loads the host; each step reads
// state that a later one destroys. Except for trap-like exits it does not return, so callers must
// leave no work for after the call.
void kv_processor_c::perform_vmexit(u32 reason, u64 qualification) {
  const bool entry_failure = reason & KV_VMX_ENTRY_FAILURE;
  if (!(in_vmx && in_vmx_guest) && !entry_failure) log.log_panic("PANIC: VMEXIT not in VMX guest mode !");
  sync_chain();  // the exiting instruction's start and length
  VMwrite32(VMCS_EXIT_REASON, reason);
  VMwrite64(VMCS_EXIT_QUALIFICATION, qualification);
  // Measured before RIP is rewound below: from 0x1000 to 0x1003 gives 3. The mask fits the 15-byte
  // limit of an instruction.
  VMwrite32(VMCS_EXIT_INSTR_LENGTH, u32(RIP() - prev_rip) & 0xF);
  const u32 basic = reason & 0xFFFF;
  if (basic > KV_VMX_EXIT_LAST)
    log.log_panic("PANIC: broken VMEXIT reason %d", int(basic));
  else
    // Every exit passes here: at DEBUG, a hypervisor's guest does not fill the log.
    KV_LOG_DEBUG(&log, "VMEXIT reason = %d (%s) qualification=0x%" FMT_X64, int(basic),
                 vmexit_reason_name(basic), qualification);
  // Reasons 0 and 1, exception or NMI and external interrupt, keep the field as it stands; for
  // others a stale value is cleared.
  if (basic != 0 && basic != 1) VMwrite32(VMCS_EXIT_INTR_INFO, 0);
  if (delivering_event) {
    // Bit 31 marks the information valid, telling the host that the exit interrupted the delivery
    // of an event.
    VMwrite32(VMCS_IDT_VECTORING_INFO, vmx_idt_vectoring_info | 0x80000000u);
    VMwrite32(VMCS_IDT_VECTORING_ERROR, vmx_idt_vectoring_error);
    delivering_event = 0;
  } else {
    VMwrite32(VMCS_IDT_VECTORING_INFO, 0);
  }
  vmx_iret_nmi_unblock = nmi_blocked_at_iret = 0;
  // TPR below threshold, virtualized EOI and APIC write are reported after the instruction
  // completes, so RIP and RSP are not rewound.
  const bool trap_like = basic == 43 || basic == 45 || basic == 56;
  if (!trap_like) {
    RIP() = prev_rip;
    if (fault_restore_rsp_valid) {
      gen_reg[KV_RSP] = kv_reg_t(fault_restore_rsp);
      fault_restore_rsp_valid = 0;
    }
  }
  // These two entry failures leave the guest area of the VMCS untouched and skip the MSR store,
  // but still load the host state.
  if (basic != KV_VMX_EXIT_INVALID_GUEST_STATE && basic != KV_VMX_EXIT_MSR_LOADING) {
    // Clears the valid bit, so the event is not injected again at the next entry.
    VMwrite32(VMCS_ENTRY_INTR_INFO, VMCS_CACHE.vmentry_interr_info & 0x7FFFFFFF);
    vmexit_save_guest_state();
    if (u32 n = store_msr_list(VMCS_CACHE.vmexit_msr_store_cnt, VMCS_CACHE.vmexit_msr_store_addr)) {
      log.log_error("VMABORT: Error when saving guest MSR number %d", int(n));
      VMabort(1);
    }
  }
  pending_event &= ~u32(0x72F0);
  activity_state = KV_ACT_ACTIVE;  // the host goes on at its exit handler
  vmx_halted_at_event = 0;
  // Virtual-NMI blocking belongs to the guest (its interruptibility state keeps it).
  event_mask &= ~u32(KV_PEND_VMX_NMI_WINDOW);
  in_vmx_guest = 0;
  vmexit_load_host_state();
  // Runs after the host state is loaded, so a list entry overrides a value set there.
  if (u32 n = load_msr_list(VMCS_CACHE.vmexit_msr_load_cnt, VMCS_CACHE.vmexit_msr_load_addr)) {
    log.log_error("VMABORT: Error when loading host MSR number %d", int(n));
    VMabort(4);
  }
  // INIT is blocked while the processor is in VMX root operation.
  event_mask |= KV_PEND_INIT;
  ext_flag = 0;
  current_fault_class = 0;
#if KV_DEBUGGER
  if (kv_dbg_cpu_state[cpu_id].vmexit_break) {
    dbg_stop_reason = KV_DBG_STOP_VMEXIT;
    kv_dbg_request_stop();
  }
#endif
  if (trap_like) return;
  // Abandons the exiting instruction's call chain, so execution restarts from the host's RIP.
  std::longjmp(exception_jump, 1);
}

// The exits the event service takes at an instruction boundary of a guest: the monitor
// trap flag, the expired preemption timer, and the NMI and interrupt windows once the
// guest can take the event. Each leaves the guest at the boundary it reached.
void kv_processor_c::vmx_event_exits() {
  // Masked events cannot exit. The order below is the priority, and an interrupt shadow holds back
  // only the two window exits.
  const u32 pend = pending_event & ~event_mask;
  u32 reason = 0;
  if (pend & KV_PEND_VMX_MTF)
    reason = 37;
  else if (pend & KV_PEND_VMX_PREEMPT)
    reason = 52;
  else if (!in_interrupt_shadow(1) && (pend & KV_PEND_VMX_NMI_WINDOW))
    reason = 8;
  else if (!in_interrupt_shadow(1) && (pend & KV_PEND_VMX_INTR_WINDOW))
    reason = 7;
  if (!reason) return;
  sync_chain();
  // Makes the rewind in perform_vmexit a no-op and the instruction length 0; clearing the flag
  // below likewise keeps RSP from being restored.
  prev_rip = RIP();
  fault_restore_rsp_valid = 0;
  perform_vmexit(reason, 0);
}

#endif  // KV_SUPPORT_VMX
