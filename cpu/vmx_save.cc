// The VMX part of a CPU's saved state: the list "VMX" under "cpu%d" with the mode flags,
// the VMXON and current-VMCS pointers and the VMCS cache the last VM entry filled. Every
// VMCS lives in guest memory and is saved with it; the host page of the current VMCS is
// found again from its pointer when the machine goes on (resume_after_restore).
#include "cpu/cpu.h"

#if KV_SUPPORT_VMX

#include <cstdio>

#include "framework/param.h"

namespace {

// Hexadecimal at the field's width (quadwords as they come).
template <typename T>
void hex(kv_list_c* list, const char* name, T* field) {
  // The node receives the field's address, not its value, so the field must live as long as the
  // tree. Four-byte fields print with eight digits (0x16 as 0x00000016), two-byte ones with four
  // and single bytes with two.
  kv_shadow_num_c* p = new kv_shadow_num_c(list, name, field, 16);
  if constexpr (sizeof(T) == 4) p->set_format("0x%08x");
  if constexpr (sizeof(T) == 2) p->set_format("0x%04x");
  if constexpr (sizeof(T) == 1) p->set_format("0x%02x");
}

// For counts, which read more easily in decimal.
void dec(kv_list_c* list, const char* name, u32* field) { new kv_shadow_num_c(list, name, field, 10); }

// The cache comes by reference because the nodes point at its members; with a copy they would
// point into a finished call's stack.
void exec_controls(kv_list_c* cache, vmcs_cache_t& c) {
  kv_list_c* list = new kv_list_c(cache, "VMEXEC_CTRLS");
  // The longest name built here, vm_cr3_target_value4, takes 20 characters and the terminator.
  char name[32];
  hex(list, "vmexec_ctrls1", &c.vmexec_ctrls1);
  hex(list, "vmexec_ctrls2", &c.vmexec_ctrls2);
  hex(list, "vmexec_ctrls3", &c.vmexec_ctrls3);
  hex(list, "vm_exceptions_bitmap", &c.vm_exceptions_bitmap);
  hex(list, "vm_pf_mask", &c.vm_pf_mask);
  hex(list, "vm_pf_match", &c.vm_pf_match);
  hex(list, "io_bitmap_addr1", &c.io_bitmap_addr1);
  hex(list, "io_bitmap_addr2", &c.io_bitmap_addr2);
  hex(list, "msr_bitmap_addr", &c.msr_bitmap_addr);
  hex(list, "vm_cr0_mask", &c.vm_cr0_mask);
  hex(list, "vm_cr0_read_shadow", &c.vm_cr0_read_shadow);
  hex(list, "vm_cr4_mask", &c.vm_cr4_mask);
  hex(list, "vm_cr4_read_shadow", &c.vm_cr4_read_shadow);
  dec(list, "vm_cr3_target_cnt", &c.vm_cr3_target_cnt);
  // The names count from 1 and the array from 0: vm_cr3_target_value1 is element 0. The
  // eoi_exit_bitmap names below count from 0 like their array.
  for (unsigned n = 0; n < 4; n++) {
    std::snprintf(name, sizeof name, "vm_cr3_target_value%u", n + 1);
    hex(list, name, &c.vm_cr3_target_value[n]);
  }
  hex(list, "vmcs_linkptr", &c.vmcs_linkptr);
  hex(list, "virtual_apic_page_addr", &c.virtual_apic_page_addr);
  hex(list, "vm_tpr_threshold", &c.vm_tpr_threshold);
  hex(list, "apic_access_page", &c.apic_access_page);
  hex(list, "apic_access", &c.apic_access);
  // VMFUNC can replace this pointer after the entry, so the value saved is the one in use now.
  hex(list, "eptptr", &c.eptptr);
  hex(list, "vpid", &c.vpid);
  hex(list, "pause_loop_exiting_gap", &c.pause_loop_exiting_gap);
  hex(list, "pause_loop_exiting_window", &c.pause_loop_exiting_window);
  // These two times are the running state of PAUSE-loop detection, which vmexit_for_pause updates
  // while the guest spins; saving them lets a loop go on being measured.
  hex(list, "first_pause_time", &c.first_pause_time);
  hex(list, "last_pause_time", &c.last_pause_time);
  hex(list, "svi", &c.svi);
  hex(list, "rvi", &c.rvi);
  hex(list, "vppr", &c.vppr);
  for (unsigned n = 0; n < 8; n++) {
    std::snprintf(name, sizeof name, "eoi_exit_bitmap%u", n);
    hex(list, name, &c.eoi_exit_bitmap[n]);
  }
  hex(list, "vmread_bitmap_addr", &c.vmread_bitmap_addr);
  hex(list, "vmwrite_bitmap_addr", &c.vmwrite_bitmap_addr);
  hex(list, "ve_info_addr", &c.ve_info_addr);
  // VMFUNC sets the index and raise_virtualization_exception writes it into the guest's
  // information area.
  hex(list, "eptp_index", &c.eptp_index);
  // A restored guest that switches EPTPs through VMFUNC needs these two as well.
  hex(list, "vmfunc_ctrls", &c.vmfunc_ctrls_in_use);
  hex(list, "eptp_list_addr", &c.eptp_list_addr);
}

// The state a VM exit returns to. A machine saved inside a guest may exit before any new VM entry,
// so these values have to come back with it.
void host_state(kv_list_c* cache, vmx_host_state_t& h) {
  kv_list_c* list = new kv_list_c(cache, "HOST_STATE");
  hex(list, "CR0", &h.CR0);
  hex(list, "CR3", &h.CR3);
  hex(list, "CR4", &h.CR4);
  hex(list, "ES", &h.ES);
  hex(list, "CS", &h.CS);
  hex(list, "SS", &h.SS);
  hex(list, "DS", &h.DS);
  hex(list, "FS", &h.FS);
  hex(list, "FS_BASE", &h.FS_BASE);
  hex(list, "GS", &h.GS);
  hex(list, "GS_BASE", &h.GS_BASE);
  hex(list, "GDTR_BASE", &h.GDTR_BASE);
  hex(list, "IDTR_BASE", &h.IDTR_BASE);
  hex(list, "TR", &h.TR);
  hex(list, "TR_BASE", &h.TR_BASE);
  hex(list, "RSP", &h.RSP);
  hex(list, "RIP", &h.RIP);
  hex(list, "sysenter_esp_msr", &h.sysenter_esp_msr);
  hex(list, "sysenter_eip_msr", &h.sysenter_eip_msr);
  hex(list, "sysenter_cs_msr", &h.sysenter_cs_msr);
  hex(list, "pat_msr", &h.pat_msr);
  hex(list, "efer_msr", &h.efer_msr);
  hex(list, "perf_global_ctrl_msr", &h.perf_global_ctrl_msr);
}

}  // namespace

void kv_processor_c::build_vmx_state_tree(kv_list_c* parent) {
  // A CPU model without VMX gets no "VMX" list at all.
  if (!((isa_extension_mask >> KV_ISA_VMX) & 1)) return;
  kv_list_c* list = new kv_list_c(parent, "VMX");
  // Either pointer may be all ones, which stands for no region and has to survive the round trip
  // like an address.
  hex(list, "vmcsptr", &vmcsptr);
  hex(list, "vmxonptr", &vmxonptr);
  new kv_shadow_flag_c(list, "in_vmx", &in_vmx);
  new kv_shadow_flag_c(list, "in_vmx_guest", &in_vmx_guest);
  new kv_shadow_flag_c(list, "in_smm_vmx", &in_smm_vmx);
  new kv_shadow_flag_c(list, "in_smm_vmx_guest", &in_smm_vmx_guest);
  // The cache is saved although the VMCS is in guest memory: a guest that goes on running does not
  // repeat its VM entry, and the exit triggers read their controls from here.
  kv_list_c* cache = new kv_list_c(list, "VMCS_CACHE");
  vmcs_cache_t& c = VMCS_CACHE;
  exec_controls(cache, c);
  kv_list_c* exit = new kv_list_c(cache, "VMEXIT_CTRLS");
  hex(exit, "vmexit_ctrls", &c.vmexit_ctrls);
  // The counts belong with the list addresses beside them: a VM exit walks the store list and the
  // load list with these values.
  dec(exit, "vmexit_msr_store_cnt", &c.vmexit_msr_store_cnt);
  hex(exit, "vmexit_msr_store_addr", &c.vmexit_msr_store_addr);
  dec(exit, "vmexit_msr_load_cnt", &c.vmexit_msr_load_cnt);
  hex(exit, "vmexit_msr_load_addr", &c.vmexit_msr_load_addr);
  kv_list_c* entry = new kv_list_c(cache, "VMENTRY_CTRLS");
  hex(entry, "vmentry_ctrls", &c.vmentry_ctrls);
  dec(entry, "vmentry_msr_load_cnt", &c.vmentry_msr_load_cnt);
  hex(entry, "vmentry_msr_load_addr", &c.vmentry_msr_load_addr);
  hex(entry, "vmentry_interr_info", &c.vmentry_interr_info);
  hex(entry, "vmentry_excep_err_code", &c.vmentry_excep_err_code);
  hex(entry, "vmentry_instr_length", &c.vmentry_instr_length);
  host_state(cache, c.HOST_STATE);
}

#endif  // KV_SUPPORT_VMX
