// The VMX unit of kelvodbg: the VMCS field encodings and region layout, the VMCS cache
// a VM entry fills, the VMX feature bits of the CPU models and the exit reasons.
//
// Every VMCS field lives in guest memory, at an offset computed from its encoding by one
// table built at start-up (cpu/vmx_vmcs.cc), so a VMCS written by one CPU reads back the
// same on another. The CPU object holds only the mode flags, the current-VMCS pointer
// with its host page and the cache of the control and host-state fields of the last
// VM entry (cpu/cpu.h). kelvo has no VMX: its VMX opcodes raise #UD (cpu/vmx_plain.cc).
#pragma once

#include "framework/types.h"

// The VMX features a CPU model offers (its vmx_extension_mask).
enum : u32 {
  KV_VMX_TPR_SHADOW = 1u << 0,
  KV_VMX_VIRTUAL_NMI = 1u << 1,
  KV_VMX_APIC_VIRTUALIZATION = 1u << 2,
  KV_VMX_WBINVD_VMEXIT = 1u << 3,
  KV_VMX_PERF_GLOBAL_CTRL = 1u << 4,
  KV_VMX_MONITOR_TRAP_FLAG = 1u << 5,
  KV_VMX_X2APIC_VIRTUALIZATION = 1u << 6,
  KV_VMX_EPT = 1u << 7,
  KV_VMX_VPID = 1u << 8,
  KV_VMX_UNRESTRICTED_GUEST = 1u << 9,
  KV_VMX_PREEMPTION_TIMER = 1u << 10,
  KV_VMX_PAT = 1u << 12,
  KV_VMX_EFER = 1u << 13,
  KV_VMX_DESCRIPTOR_TABLE_EXIT = 1u << 14,
  KV_VMX_PAUSE_LOOP_EXITING = 1u << 15,
  KV_VMX_EPTP_SWITCHING = 1u << 16,
  KV_VMX_EPT_ACCESS_DIRTY = 1u << 17,
  KV_VMX_VINTR_DELIVERY = 1u << 18,
  KV_VMX_VMCS_SHADOWING = 1u << 20,
  KV_VMX_EPT_EXCEPTION = 1u << 21
};

// The revision identifier of this CPU's VMCS and VMXON regions.
enum : u32 { KV_VMCS_REVISION_ID = 16 };

// The default-1 bits of the control sets (plain and true-control MSRs).
enum : u32 {
  KV_VMX_PIN_DEFAULT1 = 0x16,
  KV_VMX_PROC_DEFAULT1 = 0x0401E172,
  KV_VMX_PROC_TRUE_DEFAULT1 = 0x04006172,
  KV_VMX_EXIT_DEFAULT1 = 0x00036DFF,
  KV_VMX_EXIT_TRUE_DEFAULT1 = 0x00036DFB,
  KV_VMX_ENTRY_DEFAULT1 = 0x000011FF,
  KV_VMX_ENTRY_TRUE_DEFAULT1 = 0x000011FB
};

// The architectural limit of the VM-entry and VM-exit MSR lists (the miscellaneous
// capability MSR reports 512 entries); a longer list fails its control check.
enum : u32 { KV_VMX_MSR_LIST_MAX = 512 };

// Field encodings: bit 0 the high half of a 64-bit field, bits 9:1 the index, bits 11:10
// the type, bits 14:13 the width.
enum : u32 {
  KV_VMCS_WIDTH_16 = 0,
  KV_VMCS_WIDTH_64 = 1,
  KV_VMCS_WIDTH_32 = 2,
  KV_VMCS_WIDTH_NATURAL = 3,
  KV_VMCS_TYPE_CONTROL = 0,
  KV_VMCS_TYPE_EXIT_INFO = 1,
  KV_VMCS_TYPE_GUEST = 2,
  KV_VMCS_TYPE_HOST = 3
};
constexpr u32 vmcs_field_width(u32 encoding) { return (encoding >> 13) & 3; }
constexpr u32 vmcs_field_type(u32 encoding) { return (encoding >> 10) & 3; }
constexpr bool vmcs_field_is_high(u32 encoding) { return encoding & 1; }

// The encodings the unit itself reads and writes.
enum : u32 {
  VMCS_VPID = 0x0000,
  VMCS_GUEST_ES_SELECTOR = 0x0800,
  VMCS_GUEST_LDTR_SELECTOR = 0x080C,
  VMCS_GUEST_TR_SELECTOR = 0x080E,
  VMCS_GUEST_INTERRUPT_STATUS = 0x0810,
  VMCS_HOST_ES_SELECTOR = 0x0C00,
  VMCS_HOST_CS_SELECTOR = 0x0C02,
  VMCS_HOST_SS_SELECTOR = 0x0C04,
  VMCS_HOST_DS_SELECTOR = 0x0C06,
  VMCS_HOST_FS_SELECTOR = 0x0C08,
  VMCS_HOST_GS_SELECTOR = 0x0C0A,
  VMCS_HOST_TR_SELECTOR = 0x0C0C,
  VMCS_IO_BITMAP_A = 0x2000,
  VMCS_IO_BITMAP_B = 0x2002,
  VMCS_MSR_BITMAP = 0x2004,
  VMCS_EXIT_MSR_STORE_ADDR = 0x2006,
  VMCS_EXIT_MSR_LOAD_ADDR = 0x2008,
  VMCS_ENTRY_MSR_LOAD_ADDR = 0x200A,
  VMCS_TSC_OFFSET = 0x2010,
  VMCS_VIRTUAL_APIC_ADDR = 0x2012,
  VMCS_APIC_ACCESS_ADDR = 0x2014,
  VMCS_VMFUNC_CTRLS = 0x2018,
  VMCS_EPTP = 0x201A,
  VMCS_EOI_EXIT_BITMAP0 = 0x201C,
  VMCS_EPTP_LIST_ADDR = 0x2024,
  VMCS_VMREAD_BITMAP = 0x2026,
  VMCS_VMWRITE_BITMAP = 0x2028,
  VMCS_VE_INFO_ADDR = 0x202A,
  VMCS_LINK_POINTER = 0x2800,
  VMCS_GUEST_PAT = 0x2804,
  VMCS_GUEST_EFER = 0x2806,
  VMCS_GUEST_PERF_GLOBAL_CTRL = 0x2808,
  VMCS_GUEST_PDPTE0 = 0x280A,
  VMCS_HOST_PAT = 0x2C00,
  VMCS_HOST_EFER = 0x2C02,
  VMCS_HOST_PERF_GLOBAL_CTRL = 0x2C04,
  VMCS_PIN_CTRLS = 0x4000,
  VMCS_PROC_CTRLS = 0x4002,
  VMCS_EXCEPTION_BITMAP = 0x4004,
  VMCS_PF_MASK = 0x4006,
  VMCS_PF_MATCH = 0x4008,
  VMCS_CR3_TARGET_COUNT = 0x400A,
  VMCS_EXIT_CTRLS = 0x400C,
  VMCS_EXIT_MSR_STORE_COUNT = 0x400E,
  VMCS_EXIT_MSR_LOAD_COUNT = 0x4010,
  VMCS_ENTRY_CTRLS = 0x4012,
  VMCS_ENTRY_MSR_LOAD_COUNT = 0x4014,
  VMCS_ENTRY_INTR_INFO = 0x4016,
  VMCS_ENTRY_EXCEPTION_ERROR = 0x4018,
  VMCS_ENTRY_INSTR_LENGTH = 0x401A,
  VMCS_TPR_THRESHOLD = 0x401C,
  VMCS_PROC_CTRLS2 = 0x401E,
  VMCS_PLE_GAP = 0x4020,
  VMCS_PLE_WINDOW = 0x4022,
  VMCS_INSTRUCTION_ERROR = 0x4400,
  VMCS_EXIT_REASON = 0x4402,
  VMCS_EXIT_INTR_INFO = 0x4404,
  VMCS_IDT_VECTORING_INFO = 0x4408,
  VMCS_IDT_VECTORING_ERROR = 0x440A,
  VMCS_EXIT_INSTR_LENGTH = 0x440C,
  VMCS_EXIT_INSTRUCTION_INFO = 0x440E,
  VMCS_GUEST_ES_LIMIT = 0x4800,
  VMCS_GUEST_LDTR_LIMIT = 0x480C,
  VMCS_GUEST_TR_LIMIT = 0x480E,
  VMCS_GUEST_GDTR_LIMIT = 0x4810,
  VMCS_GUEST_IDTR_LIMIT = 0x4812,
  VMCS_GUEST_ES_AR = 0x4814,
  VMCS_GUEST_LDTR_AR = 0x4820,
  VMCS_GUEST_TR_AR = 0x4822,
  VMCS_GUEST_INTERRUPTIBILITY = 0x4824,
  VMCS_GUEST_ACTIVITY_STATE = 0x4826,
  VMCS_GUEST_SMBASE = 0x4828,
  VMCS_GUEST_SYSENTER_CS = 0x482A,
  VMCS_PREEMPTION_TIMER = 0x482E,
  VMCS_HOST_SYSENTER_CS = 0x4C00,
  VMCS_CR0_MASK = 0x6000,
  VMCS_CR4_MASK = 0x6002,
  VMCS_CR0_READ_SHADOW = 0x6004,
  VMCS_CR4_READ_SHADOW = 0x6006,
  VMCS_CR3_TARGET0 = 0x6008,
  VMCS_EXIT_QUALIFICATION = 0x6400,
  VMCS_GUEST_CR0 = 0x6800,
  VMCS_GUEST_CR3 = 0x6802,
  VMCS_GUEST_CR4 = 0x6804,
  VMCS_GUEST_ES_BASE = 0x6806,
  VMCS_GUEST_LDTR_BASE = 0x6812,
  VMCS_GUEST_TR_BASE = 0x6814,
  VMCS_GUEST_GDTR_BASE = 0x6816,
  VMCS_GUEST_IDTR_BASE = 0x6818,
  VMCS_GUEST_DR7 = 0x681A,
  VMCS_GUEST_RSP = 0x681C,
  VMCS_GUEST_RIP = 0x681E,
  VMCS_GUEST_RFLAGS = 0x6820,
  VMCS_GUEST_PENDING_DBG = 0x6822,
  VMCS_GUEST_SYSENTER_ESP = 0x6824,
  VMCS_GUEST_SYSENTER_EIP = 0x6826,
  VMCS_HOST_CR0 = 0x6C00,
  VMCS_HOST_CR3 = 0x6C02,
  VMCS_HOST_CR4 = 0x6C04,
  VMCS_HOST_FS_BASE = 0x6C06,
  VMCS_HOST_GS_BASE = 0x6C08,
  VMCS_HOST_TR_BASE = 0x6C0A,
  VMCS_HOST_GDTR_BASE = 0x6C0C,
  VMCS_HOST_IDTR_BASE = 0x6C0E,
  VMCS_HOST_SYSENTER_ESP = 0x6C10,
  VMCS_HOST_SYSENTER_EIP = 0x6C12,
  VMCS_HOST_RSP = 0x6C14,
  VMCS_HOST_RIP = 0x6C16
};

// The region header: revision identifier, abort indicator, launch state.
enum : u32 { KV_VMCS_REVISION_OFFSET = 0, KV_VMCS_ABORT_OFFSET = 4, KV_VMCS_LAUNCH_OFFSET = 8 };

// Basic exit reasons the unit raises itself, and the VM-entry-failure bit.
enum : u32 {
  KV_VMX_EXIT_CPUID = 10,
  KV_VMX_EXIT_HLT = 12,
  KV_VMX_EXIT_RSM = 17,
  KV_VMX_EXIT_VMCALL = 18,
  KV_VMX_EXIT_VMCLEAR = 19,
  KV_VMX_EXIT_VMLAUNCH = 20,
  KV_VMX_EXIT_VMPTRLD = 21,
  KV_VMX_EXIT_VMPTRST = 22,
  KV_VMX_EXIT_VMREAD = 23,
  KV_VMX_EXIT_VMRESUME = 24,
  KV_VMX_EXIT_VMWRITE = 25,
  KV_VMX_EXIT_VMXOFF = 26,
  KV_VMX_EXIT_VMXON = 27,
  KV_VMX_EXIT_INVALID_GUEST_STATE = 33,
  KV_VMX_EXIT_MSR_LOADING = 34,
  KV_VMX_EXIT_GDTR_IDTR_ACCESS = 46,
  KV_VMX_EXIT_LDTR_TR_ACCESS = 47,
  KV_VMX_EXIT_INVEPT = 50,
  KV_VMX_EXIT_INVVPID = 53,
  KV_VMX_EXIT_INVPCID = 58,
  KV_VMX_EXIT_LAST = 61,
  KV_VMX_ENTRY_FAILURE = 0x80000000u
};

// Processor-based controls the CPU core consults: primary, then secondary.
enum : u32 {
  KV_VMX_PROC_HLT_EXITING = 1u << 7,
  KV_VMX_PROC_MWAIT_EXITING = 1u << 10,
  KV_VMX_PROC_MONITOR_EXITING = 1u << 29,
  KV_VMX_PROC_PAUSE_EXITING = 1u << 30,
  KV_VMX_PROC2_WBINVD_EXITING = 1u << 6
};
enum : u32 {
  KV_VMX_EXIT_INVD = 13,
  KV_VMX_EXIT_MWAIT = 36,
  KV_VMX_EXIT_MONITOR = 39,
  KV_VMX_EXIT_PAUSE = 40,
  KV_VMX_EXIT_WBINVD = 54,
  KV_VMX_EXIT_XSETBV = 55
};

// The host-state part of the VMCS cache.
struct vmx_host_state_t {
  u64 CR0, CR3, CR4;
  u16 ES, CS, SS, DS, FS, GS;
  u64 FS_BASE, GS_BASE, GDTR_BASE, IDTR_BASE;
  u32 TR;
  u64 TR_BASE, RSP, RIP;
  u64 sysenter_esp_msr, sysenter_eip_msr;
  u32 sysenter_cs_msr;
  u64 efer_msr, pat_msr, perf_global_ctrl_msr;
};

// The control and host-state fields of the current VMCS as the last VM entry read them:
// the VM exit and the exit tests of a guest's instructions read these, not the region.
struct vmcs_cache_t {
  u32 vmexec_ctrls1, vmexec_ctrls2, vmexec_ctrls3;
  u64 vmcs_linkptr;
  u32 vm_exceptions_bitmap, vm_pf_mask, vm_pf_match;
  u64 io_bitmap_addr1, io_bitmap_addr2, msr_bitmap_addr;
  u64 vm_cr0_mask, vm_cr0_read_shadow, vm_cr4_mask, vm_cr4_read_shadow;
  u32 vm_cr3_target_cnt;
  u64 vm_cr3_target_value[4];
  u64 virtual_apic_page_addr;
  u32 vm_tpr_threshold;
  u64 apic_access_page;
  u32 apic_access;
  u64 eptptr;
  u16 vpid;
  u32 pause_loop_exiting_gap, pause_loop_exiting_window;
  u64 last_pause_time, first_pause_time;
  u8 svi, rvi, vppr;
  u32 eoi_exit_bitmap[8];
  u64 vmread_bitmap_addr, vmwrite_bitmap_addr, ve_info_addr;
  u16 eptp_index;
  u32 vmexit_ctrls, vmexit_msr_store_cnt;
  u64 vmexit_msr_store_addr;
  u32 vmexit_msr_load_cnt;
  u64 vmexit_msr_load_addr;
  u32 vmentry_ctrls, vmentry_msr_load_cnt;
  u64 vmentry_msr_load_addr;
  u32 vmentry_interr_info, vmentry_excep_err_code, vmentry_instr_length;
  u64 vmfunc_ctrls_in_use, eptp_list_addr;
  vmx_host_state_t HOST_STATE;
};

// The offset of a field in the VMCS region, or all ones when the configured model has no
// such field (the table is built once, by the first CPU set up).
u32 vmcs_offset_of(u32 encoding);
// The names of the basic exit reasons 0 to 61.
const char* vmexit_reason_name(u32 basic);
