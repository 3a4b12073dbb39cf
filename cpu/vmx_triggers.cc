// The VM-exit triggers: the CPU core and the instruction handlers ask here, while the CPU
// runs a VMX guest, whether an instruction or an event leaves the guest. Each test reads
// the controls of the VMCS cache; when an exit is due it writes the extra exit
// information and calls perform_vmexit, which does not return. When no exit is due the
// call returns and the caller carries on with the instruction or event itself.
#include "cpu/cpu.h"

#if KV_SUPPORT_VMX

#include "cpu/ept.h"
#include "framework/debug_guard.h"
#include "framework/pc_system.h"

namespace {

// The debugger's names of the bitmap reads (its phys-access table).
enum : unsigned { kPhysMsrBitmap = 15, kPhysIoBitmap = 16, kPhysVmreadBitmap = 17, kPhysVmwriteBitmap = 18 };

// Primary processor-based controls.
enum : u32 {
  kProcInvlpgExiting = 1u << 9,
  kProcRdpmcExiting = 1u << 11,
  kProcRdtscExiting = 1u << 12,
  kProcCr3LoadExiting = 1u << 15,
  kProcCr3StoreExiting = 1u << 16,
  kProcCr8LoadExiting = 1u << 19,
  kProcCr8StoreExiting = 1u << 20,
  kProcUseTprShadow = 1u << 21,
  kProcMovDrExiting = 1u << 23,
  kProcUncondIoExiting = 1u << 24,
  kProcUseIoBitmaps = 1u << 25,
  kProcUseMsrBitmaps = 1u << 28
};
// Pin-based controls and VM-exit controls.
enum : u32 {
  kProc2EnableRdtscp = 1u << 3,
  kProc2RdrandExiting = 1u << 11,
  kProc2VmcsShadowing = 1u << 14,
  kProc2RdseedExiting = 1u << 16
};
enum : u32 {
  kProc2DescriptorTableExiting = 1u << 2,
  kProc2PauseLoopExiting = 1u << 10,
  kProc2EptViolationVe = 1u << 18
};
enum : u32 {
  kPinExtIntExiting = 1u << 0,
  kPinNmiExiting = 1u << 3,
  kPinVirtualNmi = 1u << 5,
  kExitAckInterrupt = 1u << 15
};

enum : u32 {
  kExitException = 0,
  kExitExternalInterrupt = 1,
  kExitTripleFault = 2,
  kExitTaskSwitch = 9,
  kExitInvlpg = 14,
  kExitRdpmc = 15,
  kExitRdtsc = 16,
  kExitCrAccess = 28,
  kExitDrAccess = 29,
  kExitIo = 30,
  kExitRdmsr = 31,
  kExitRdtscp = 51,
  kExitRdrand = 57,
  kExitRdseed = 61
};

enum : u32 {
  kVmcsGuestPhysicalAddress = 0x2400,
  kVmcsExitIntrErrorCode = 0x4406,
  kVmcsGuestLinearAddress = 0x640A
};

u8 bitmap_byte(kv_processor_c* cpu, u64 paddr, unsigned kind) {
  u8 value;
  cpu->read_physical_routed(paddr, 1, &value);
  kv_dbg_note_physical_access(cpu, paddr, 1, KV_READ, kind, &value);
  return value;
}

}  // namespace

void kv_processor_c::vmexit_event(unsigned type, unsigned vector, u32 error_code, bool has_error,
                                  u64 qualification) {
  const vmcs_cache_t& c = VMCS_CACHE;
  bool exits = false;
  switch (type) {
    case KV_EVENT_EXTERNAL_INTERRUPT: exits = c.vmexec_ctrls1 & kPinExtIntExiting; break;
    case KV_EVENT_NMI: exits = c.vmexec_ctrls1 & kPinNmiExiting; break;
    case KV_EVENT_HARDWARE_EXCEPTION:
    case KV_EVENT_PRIVILEGED_SOFTWARE_INTERRUPT:
    case KV_EVENT_SOFTWARE_EXCEPTION:
      if (vector >= 32) {
        log.log_panic("vector < KV_CPU_HANDLED_EXCEPTIONS");
        break;
      }
      if (vector == 14)
        exits = ((error_code & c.vm_pf_mask) == c.vm_pf_match) == bool((c.vm_exceptions_bitmap >> 14) & 1);
      else
        exits = (c.vm_exceptions_bitmap >> vector) & 1;
      break;
    case KV_EVENT_SOFTWARE_INTERRUPT: break;
    default: log.log_error("VMexit_Event: unknown event type %d", int(type)); break;
  }
  if (!exits) {
    // The event is on its way into the guest: an exit during its delivery reports it.
    vmx_idt_vectoring_error = error_code;
    vmx_idt_vectoring_info = vector | type << 8 | (has_error ? 0x800u : 0u);
    vmx_iret_nmi_unblock = 0;
    nmi_blocked_at_iret = 0;  // an IRET that faults is over
    return;
  }
  KV_LOG_DEBUG(&log, "VMEXIT: event vector 0x%02x type %d error code=0x%04x", vector, int(type),
               unsigned(error_code));
  // A double fault is itself the event, not one that was being delivered.
  if (vector == 8) delivering_event = 0;
  if (vector == 1 && type != KV_EVENT_EXTERNAL_INTERRUPT) qualification = debug_trap & 0x600F;
  debug_trap = 0;
  inhibit_mask = 0;
  VMwrite32(VMCS_EXIT_INTR_INFO, vector | type << 8 | (has_error ? 0x800u : 0u) | 0x80000000u |
                                     (vmx_iret_nmi_unblock || nmi_blocked_at_iret ? 0x1000u : 0u));
  VMwrite32(kVmcsExitIntrErrorCode, error_code);
  perform_vmexit(type == KV_EVENT_EXTERNAL_INTERRUPT ? kExitExternalInterrupt : kExitException,
                 qualification);
}

void kv_processor_c::vmexit_for_external_interrupt() {
  const vmcs_cache_t& c = VMCS_CACHE;
  if (!(c.vmexec_ctrls1 & kPinExtIntExiting) || (c.vmexit_ctrls & kExitAckInterrupt)) return;
  // The interrupt stays pending at its controller: the hypervisor takes it itself.
  VMwrite32(VMCS_EXIT_INTR_INFO, 0);
  sync_chain();
  prev_rip = RIP();
  perform_vmexit(kExitExternalInterrupt, 0);
}

void kv_processor_c::vmexit_for_acknowledged_interrupt(unsigned vector) {
  sync_chain();
  prev_rip = RIP();
  vmexit_event(KV_EVENT_EXTERNAL_INTERRUPT, vector, 0, false, 0);
}

void kv_processor_c::vmexit_for_msr_access(u32 reason, u32 index) {
  const vmcs_cache_t& c = VMCS_CACHE;
  bool exits = true;
  if (c.vmexec_ctrls2 & kProcUseMsrBitmaps) {
    // Read bitmaps at 0 (low MSRs) and 0x400 (high MSRs), the write bitmaps 0x800 after.
    u32 offset = reason == kExitRdmsr ? 0 : 0x800;
    if (index <= 0x1FFF || (index >= 0xC0000000u && index <= 0xC0001FFFu)) {
      if (index >= 0xC0000000u) offset += 0x400;
      const u8 byte = bitmap_byte(this, c.msr_bitmap_addr + offset + (index & 0x1FFF) / 8, kPhysMsrBitmap);
      exits = (byte >> (index & 7)) & 1;
    }
  }
  if (!exits) return;
  KV_LOG_DEBUG(&log, "VMEXIT: %sMSR 0x%08x", reason == kExitRdmsr ? "RD" : "WR", index);
  perform_vmexit(reason, 0);
}

void kv_processor_c::vmexit_io(const kv_decoded_insn_t* i, u16 port, unsigned len) {
  const vmcs_cache_t& c = VMCS_CACHE;
  bool exits;
  if (c.vmexec_ctrls2 & kProcUseIoBitmaps) {
    if (u32(port) + len > 0x10000) {
      exits = true;
    } else {
      u64 first, second;
      if ((port & 0x7FFFu) + len > 0x8000) {
        // The access starts at the end of bitmap A and ends in bitmap B.
        first = c.io_bitmap_addr1 + 0xFFF;
        second = c.io_bitmap_addr2;
      } else {
        first = ((port & 0x8000) ? c.io_bitmap_addr2 : c.io_bitmap_addr1) + (port & 0x7FFF) / 8;
        second = first + 1;
      }
      const u32 bits =
          u32(bitmap_byte(this, second, kPhysIoBitmap)) << 8 | bitmap_byte(this, first, kPhysIoBitmap);
      exits = bits & (((1u << len) - 1) << (port & 7));
    }
  } else {
    exits = c.vmexec_ctrls2 & kProcUncondIoExiting;
  }
  if (!exits) return;
  KV_LOG_DEBUG(&log, "VMEXIT: I/O port 0x%04x", unsigned(port));
  u32 kind = 0;
  bool string_op = false, input = false;
  switch (i->ia_opcode) {
    case KV_IA_IN_ALIb:
    case KV_IA_IN_AXIb:
    case KV_IA_IN_EAXIb: kind = 0x48; break;
    case KV_IA_IN_ALDX:
    case KV_IA_IN_AXDX:
    case KV_IA_IN_EAXDX: kind = 0x08; break;
    case KV_IA_OUT_IbAL:
    case KV_IA_OUT_IbAX:
    case KV_IA_OUT_IbEAX: kind = 0x40; break;
    case KV_IA_OUT_DXAL:
    case KV_IA_OUT_DXAX:
    case KV_IA_OUT_DXEAX: kind = 0; break;
    case KV_IA_REP_INSB_YbDX:
    case KV_IA_REP_INSW_YwDX:
    case KV_IA_REP_INSD_YdDX:
      kind = i->rep_prefix() ? 0x38 : 0x18;
      string_op = input = true;
      break;
    case KV_IA_REP_OUTSB_DXXb:
    case KV_IA_REP_OUTSW_DXXw:
    case KV_IA_REP_OUTSD_DXXd:
      kind = i->rep_prefix() ? 0x30 : 0x10;
      string_op = true;
      break;
    default: log.log_panic("VMexit_IO: I/O instruction %s unknown", ia_opcode_name(i->ia_opcode)); break;
  }
  if (string_op) {
    const unsigned seg = input ? unsigned(KV_SEG_REG_ES) : i->seg;
    const unsigned size = i->as64L() ? 2 : i->as32L() ? 1 : 0;
    u64 laddr = gen_reg[input ? KV_RDI : KV_RSI];
    laddr &= size == 2 ? ~u64(0) : size == 1 ? 0xFFFFFFFFu : 0xFFFFu;
    if (size != 2 || seg == KV_SEG_REG_FS || seg == KV_SEG_REG_GS) laddr += sregs[seg].cache.u.segment.base;
    VMwrite64(kVmcsGuestLinearAddress, laddr);
    VMwrite32(VMCS_EXIT_INSTRUCTION_INFO, seg << 15 | size << 7);
  }
  perform_vmexit(kExitIo, kind | (len - 1) | u64(port) << 16);
}

// ---- the VMX instructions in a guest: the hypervisor decodes the operand from the
// exit qualification (the displacement) and the instruction-information field

u32 kv_processor_c::build_vmexit_instruction_info(const kv_decoded_insn_t* i, u32 reason, unsigned form) {
  // Form 1 is a store form, whose r/m operand is the destination.
  const unsigned rm = form ? i->dst : i->src1, nnn = form ? i->src1 : i->dst;
  u32 info = 0;
  switch (reason) {
    case KV_VMX_EXIT_VMREAD:
    case KV_VMX_EXIT_VMWRITE:
    case KV_VMX_EXIT_GDTR_IDTR_ACCESS:
    case KV_VMX_EXIT_LDTR_TR_ACCESS:
    case KV_VMX_EXIT_INVEPT:
    case KV_VMX_EXIT_INVVPID:
    case KV_VMX_EXIT_INVPCID: info |= u32(nnn & 0xF) << 28; break;
    default: break;
  }
  if (i->is_register_form()) return info | 1u << 10 | u32(rm & 0xF) << 3;
  info |= u32(i->address_size()) << 7 | u32(i->seg & 7) << 15;
  if (i->sib_index == KV_NO_REG)
    info |= 1u << 22;
  else
    info |= u32(i->sib_scale & 3) | u32(i->sib_index & 0xF) << 18;
  if (i->sib_base == KV_NO_REG)
    info |= 1u << 27;
  else
    info |= u32(i->sib_base) << 23;  // RIP-relative (17) leaves 1 in bits 23-26 and sets 27
  return info;
}

void kv_processor_c::vmexit_instruction(const kv_decoded_insn_t* i, u32 reason, unsigned form) {
  u64 qualification = 0;
  switch (reason) {
    case KV_VMX_EXIT_VMCLEAR:
    case KV_VMX_EXIT_VMPTRLD:
    case KV_VMX_EXIT_VMPTRST:
    case KV_VMX_EXIT_VMREAD:
    case KV_VMX_EXIT_VMWRITE:
    case KV_VMX_EXIT_VMXON:
    case KV_VMX_EXIT_GDTR_IDTR_ACCESS:
    case KV_VMX_EXIT_LDTR_TR_ACCESS:
    case KV_VMX_EXIT_INVEPT:
    case KV_VMX_EXIT_INVVPID:
    case KV_VMX_EXIT_INVPCID:
      if (!i->is_register_form()) {
        qualification = cpu_mode == KV_MODE_LONG_64 ? u64(s64(s32(i->disp))) : u64(i->disp);
        if (i->sib_base == KV_RIP_REG) qualification += RIP();
      }
      VMwrite32(VMCS_EXIT_INSTRUCTION_INFO, build_vmexit_instruction_info(i, reason, form));
      break;
    default: log.log_panic("VMexit_Instruction reason %d", int(reason)); break;
  }
  perform_vmexit(reason, qualification);
}

// VMREAD and VMWRITE in a guest exit unless VMCS shadowing lets the field through to the
// shadow VMCS (the encoding's bit clear in the bitmap).
bool kv_processor_c::vmx_shadow_bitmap_exit(const kv_decoded_insn_t* i, bool write) {
  const vmcs_cache_t& c = VMCS_CACHE;
  if (!(c.vmexec_ctrls3 & kProc2VmcsShadowing)) return true;
  const u64 encoding = gen_reg[write ? i->dst : i->src1];
  if (cpu_mode == KV_MODE_LONG_64 && (encoding >> 32)) return true;
  if (u32(encoding) > 0x7FFF) return true;
  const u64 bitmap = write ? c.vmwrite_bitmap_addr : c.vmread_bitmap_addr;
  const u8 byte =
      bitmap_byte(this, bitmap + u32(encoding) / 8, write ? kPhysVmwriteBitmap : kPhysVmreadBitmap);
  return (byte >> (encoding & 7)) & 1;
}

// ---- control-register accesses: a bit set in a guest/host mask belongs to the host

bool kv_processor_c::vmexit_for_clts() {
  const vmcs_cache_t& c = VMCS_CACHE;
  if (!(c.vm_cr0_mask & KV_CR0_TS)) return false;
  if (c.vm_cr0_read_shadow & KV_CR0_TS) perform_vmexit(kExitCrAccess, 0x20);
  return true;
}

u16 kv_processor_c::vmexit_for_lmsw(const kv_decoded_insn_t* i, u16 value) {
  const vmcs_cache_t& c = VMCS_CACHE;
  const u32 m = u32(c.vm_cr0_mask) & 0xF, shadow = u32(c.vm_cr0_read_shadow);
  // LMSW cannot clear PE: only setting an owned PE the shadow shows clear exits.
  if (((m & KV_CR0_PE) && (value & KV_CR0_PE) && !(shadow & KV_CR0_PE)) || ((value ^ shadow) & m & 0xE)) {
    KV_LOG_DEBUG(&log, "VMEXIT: CR0 write by LMSW of value 0x%04x", unsigned(value));
    perform_vmexit(kExitCrAccess, u64(value) << 16 | (i->is_register_form() ? 0x30 : 0x70));
  }
  return u16((CR0 & m) | (value & ~m));
}

u64 kv_processor_c::vmexit_for_cr0_write(const kv_decoded_insn_t* i, u64 value) {
  const vmcs_cache_t& c = VMCS_CACHE;
  if ((value ^ c.vm_cr0_read_shadow) & c.vm_cr0_mask) {
    KV_LOG_DEBUG(&log, "VMEXIT: CR0 write");
    perform_vmexit(kExitCrAccess, u64(i->src1) << 8);
  }
  return (c.vm_cr0_mask & CR0) | (value & ~c.vm_cr0_mask);
}

u64 kv_processor_c::vmexit_for_cr4_write(const kv_decoded_insn_t* i, u64 value) {
  const vmcs_cache_t& c = VMCS_CACHE;
  if ((value ^ c.vm_cr4_read_shadow) & c.vm_cr4_mask) {
    KV_LOG_DEBUG(&log, "VMEXIT: CR4 write");
    perform_vmexit(kExitCrAccess, u64(i->src1) << 8 | 4);
  }
  return (c.vm_cr4_mask & CR4) | (value & ~c.vm_cr4_mask);
}

u64 kv_processor_c::vmx_guest_cr0() const {
  const vmcs_cache_t& c = VMCS_CACHE;
  return (CR0 & ~c.vm_cr0_mask) | (c.vm_cr0_read_shadow & c.vm_cr0_mask);
}

u64 kv_processor_c::vmx_guest_cr4() const {
  const vmcs_cache_t& c = VMCS_CACHE;
  return (CR4 & ~c.vm_cr4_mask) | (c.vm_cr4_read_shadow & c.vm_cr4_mask);
}

void kv_processor_c::vmexit_for_cr3_read(const kv_decoded_insn_t* i) {
  if (!(VMCS_CACHE.vmexec_ctrls2 & kProcCr3StoreExiting)) return;
  KV_LOG_DEBUG(&log, "VMEXIT: CR3 read");
  perform_vmexit(kExitCrAccess, u64(i->dst) << 8 | 0x13);
}

void kv_processor_c::vmexit_for_cr3_write(const kv_decoded_insn_t* i, u64 value) {
  const vmcs_cache_t& c = VMCS_CACHE;
  if (!(c.vmexec_ctrls2 & kProcCr3LoadExiting)) return;
  for (u32 n = 0; n < c.vm_cr3_target_cnt && n < 4; n++)
    if (c.vm_cr3_target_value[n] == value) return;
  KV_LOG_DEBUG(&log, "VMEXIT: CR3 write");
  perform_vmexit(kExitCrAccess, u64(i->src1) << 8 | 3);
}

bool kv_processor_c::vmexit_for_cr8_read(const kv_decoded_insn_t* i, u32* value) {
  const vmcs_cache_t& c = VMCS_CACHE;
  if (c.vmexec_ctrls2 & kProcCr8StoreExiting) {
    KV_LOG_DEBUG(&log, "VMEXIT: CR8 read");
    perform_vmexit(kExitCrAccess, u64(i->dst) << 8 | 0x18);
  }
  if (!(c.vmexec_ctrls2 & kProcUseTprShadow)) return false;
  *value = (vapic_page_read32(0x80) >> 4) & 0xF;
  return true;
}

bool kv_processor_c::vmexit_for_cr8_write(const kv_decoded_insn_t* i, u64 value) {
  const vmcs_cache_t& c = VMCS_CACHE;
  if (c.vmexec_ctrls2 & kProcCr8LoadExiting) {
    KV_LOG_DEBUG(&log, "VMEXIT: CR8 write");
    perform_vmexit(kExitCrAccess, u64(i->src1) << 8 | 8);
  }
  if (!(c.vmexec_ctrls2 & kProcUseTprShadow)) return false;
  if (value > 15) exception(13, 0);
  // The guest's TPR lives in the virtual-APIC page; dropping below the threshold exits
  // once the instruction is done.
  vapic_page_write32(0x80, u32(value << 4) & 0xFF);
  on_vtpr_write();
  return true;
}

void kv_processor_c::vmexit_for_dr_access(bool read, unsigned n, unsigned reg) {
  if (!(VMCS_CACHE.vmexec_ctrls2 & kProcMovDrExiting)) return;
  // The #UD of DR4/DR5 under CR4.DE and the #GP at CPL above 0 come before the exit; the
  // general-detect #DB comes after it, for the hypervisor to emulate.
  if (cpl() != 0 || ((CR4 & KV_CR4_DE) && (n == 4 || n == 5)) || n > 7) return;
  KV_LOG_DEBUG(&log, "VMEXIT: DR%d %s access", int(n), read ? "READ" : "WRITE");
  perform_vmexit(kExitDrAccess, n | u64(reg) << 8 | (read ? 16 : 0));
}

// ---- instructions that exit by one primary control

void kv_processor_c::vmexit_for_rdtsc() {
  if (VMCS_CACHE.vmexec_ctrls2 & kProcRdtscExiting) perform_vmexit(kExitRdtsc, 0);
}

void kv_processor_c::vmexit_for_rdpmc() {
  if (VMCS_CACHE.vmexec_ctrls2 & kProcRdpmcExiting) perform_vmexit(kExitRdpmc, 0);
}

void kv_processor_c::vmexit_for_invlpg(u64 laddr) {
  if (VMCS_CACHE.vmexec_ctrls2 & kProcInvlpgExiting) perform_vmexit(kExitInvlpg, laddr);
}

// ---- EPT: a guest-physical address of a guest with EPT goes through the hypervisor's
// tables; a failed walk leaves the guest with the faulting addresses.

u64 kv_processor_c::ept_translate(u64 gpa, u64 gla, bool gla_valid, bool page_walk, unsigned rw) {
  kv_ept_result_t r;
  if (ept_walk_tables(VMCS_CACHE.eptptr, gpa, gla, gla_valid, page_walk, rw, &r)) return r.host_paddr;
  // A violation the hypervisor made convertible (bit 63 of the entry clear) goes to the
  // guest's own #VE handler while its information area is free.
  if (r.failure == KV_EPT_VIOLATION && (VMCS_CACHE.vmexec_ctrls3 & kProc2EptViolationVe) && !r.suppress_ve)
    raise_virtualization_exception(r.qualification, gpa, gla);
  VMwrite64(kVmcsGuestPhysicalAddress, gpa);
  VMwrite64(kVmcsGuestLinearAddress, gla_valid ? gla : 0);
  perform_vmexit(r.failure, r.qualification);
  return gpa;
}

void kv_processor_c::vmexit_on_control(u32 primary, u32 secondary, u32 reason, u64 qualification) {
  const vmcs_cache_t& c = VMCS_CACHE;
  if ((c.vmexec_ctrls2 & primary) || (c.vmexec_ctrls3 & secondary)) perform_vmexit(reason, qualification);
}

void kv_processor_c::vmexit_for_rdtscp() {
  // Without "enable RDTSCP" a guest does not have the instruction at all.
  if (!(VMCS_CACHE.vmexec_ctrls3 & kProc2EnableRdtscp)) exception(6, 0);
  vmexit_on_control(kProcRdtscExiting, 0, kExitRdtscp, 0);
}

void kv_processor_c::vmexit_for_random(const kv_decoded_insn_t* i, bool seed, unsigned size) {
  const u32 bit = seed ? kProc2RdseedExiting : kProc2RdrandExiting;
  if (!(VMCS_CACHE.vmexec_ctrls3 & bit)) return;
  // The destination register in bits 3-6, the operand size (0 16, 1 32, 2 64 bits) in 11-12.
  const u32 size_code = size == 2 ? 0 : size == 4 ? 1 : 2;
  VMwrite32(VMCS_EXIT_INSTRUCTION_INFO, u32(i->dst & 0xF) << 3 | size_code << 11);
  perform_vmexit(seed ? kExitRdseed : kExitRdrand, 0);
}

void kv_processor_c::raise_virtualization_exception(u64 qualification, u64 gpa, u64 gla) {
  if (!(CR0 & KV_CR0_PE) || delivering_event) return;
  const u64 area = VMCS_CACHE.ve_info_addr;
  u32 in_use;
  read_physical_routed(area + 4, 4, &in_use);
  kv_dbg_note_physical_access(this, area + 4, 4, KV_READ, 0, &in_use);
  if (in_use) return;
  KV_LOG_DEBUG(&log, "EPT violation as #VE for guest paddr 0x%012" FMT_X64, gpa);
  const u32 head[2] = {KV_EPT_VIOLATION, 0xFFFFFFFFu};
  for (unsigned n = 0; n < 2; n++) {
    u32 v = head[n];
    write_physical_routed(area + 4 * n, 4, &v);
    kv_dbg_note_physical_access(this, area + 4 * n, 4, KV_WRITE, 0, &v);
  }
  const u64 info[4] = {qualification, gla, gpa, VMCS_CACHE.eptp_index};
  for (unsigned n = 0; n < 4; n++) {
    u64 v = info[n];
    write_physical_routed(area + 8 + 8 * n, 8, &v);
    kv_dbg_note_physical_access(this, area + 8 + 8 * n, 8, KV_WRITE, 0, &v);
  }
  exception(20, 0);
}

// ---- PAUSE: always with PAUSE exiting; with PAUSE-loop exiting at CPL 0 once a loop of
// closely spaced PAUSEs has spun longer than the window (both counted in ticks).
void kv_processor_c::vmexit_for_pause() {
  vmcs_cache_t& c = VMCS_CACHE;
  if (c.vmexec_ctrls2 & KV_VMX_PROC_PAUSE_EXITING) perform_vmexit(KV_VMX_EXIT_PAUSE, 0);
  if (!(c.vmexec_ctrls3 & kProc2PauseLoopExiting) || cpl() != 0) return;
  const u64 now = kv_current_tick();
  if (now - c.last_pause_time > c.pause_loop_exiting_gap) {
    c.first_pause_time = c.last_pause_time = now;
    return;
  }
  if (now - c.first_pause_time > c.pause_loop_exiting_window) perform_vmexit(KV_VMX_EXIT_PAUSE, 0);
  c.last_pause_time = now;
}

// LGDT, LIDT, SGDT, SIDT (46) and LLDT, LTR, SLDT, STR (47) with descriptor-table exiting.
// The hypervisor learns which of the four it was from Reg2, the ModRM reg field.
void kv_processor_c::vmexit_for_descriptor_table(const kv_decoded_insn_t* i, u32 reason, unsigned identity) {
  if (!(VMCS_CACHE.vmexec_ctrls3 & kProc2DescriptorTableExiting)) return;
  // Every one of them decodes its r/m operand into dst; described as a store form, the
  // copy's r/m is dst and its reg field the identity.
  kv_decoded_insn_t d = *i;
  d.src1 = u8(identity);
  vmexit_instruction(&d, reason, 1);
}

// Every task switch in a guest exits: the new TSS selector and what caused the switch
// (0 CALL, 1 IRET, 2 JMP, 3 a task gate in the IDT).
void kv_processor_c::vmexit_for_task_switch(u16 selector, unsigned source) {
  perform_vmexit(kExitTaskSwitch, selector | u64(source) << 30);
}

void kv_processor_c::vmexit_for_triple_fault() {
  delivering_event = 0;
  sync_chain();
  prev_rip = RIP();
  perform_vmexit(kExitTripleFault, 0);
}

// IRET ends NMI blocking: the guest's own, or with virtual NMIs the virtual one; with NMI
// exiting but no virtual NMIs the blocking belongs to the hypervisor and stays.
void kv_processor_c::vmx_iret_nmi_unmask() {
  const u32 pin = VMCS_CACHE.vmexec_ctrls1;
  const u32 blocking = (pin & kPinVirtualNmi) ? u32(KV_PEND_VMX_NMI_WINDOW) : u32(KV_PEND_NMI);
  if (event_mask & blocking) nmi_blocked_at_iret = 1;
  u32 unmask = 0;
  if (!(pin & kPinNmiExiting))
    unmask = KV_PEND_NMI;
  else if (pin & kPinVirtualNmi)
    unmask = KV_PEND_VMX_NMI_WINDOW;
  event_mask &= ~unmask;
  if (pending_event & unmask) async_event = 1;
}

#endif  // KV_SUPPORT_VMX
