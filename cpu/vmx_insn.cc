// The VMX instructions: VMXON, VMXOFF, VMCALL, VMLAUNCH/VMRESUME, VMPTRLD, VMPTRST,
// VMCLEAR, the plain (unshadowed) VMREAD and VMWRITE, INVEPT and INVVPID.
//
// Each ends in VMsucceed, VMfailInvalid or VMfailValid(n) (the arithmetic flags and the
// VM-instruction error field), a fault, or in a guest the VM exit the instruction causes.
// Guest misuse never stops the machine: it is logged as an error and refused as the
// architecture refuses it.
#include "cpu/cpu.h"

#if KV_SUPPORT_VMX

#include "cpu/cpuid_model.h"
#include "framework/pc_system.h"

namespace {

// A VMXON or VMCS region must start on a 4 KB page and lie below 2^40: 0x1000 passes, 0x1008 and 1
// << 40 do not. All ones, the mark for "no region", is refused too, so it can never be loaded as a
// real pointer.
bool region_address_ok(u64 a) { return !(a & 0xFFF) && !(a >> 40); }
// The left shift followed by the arithmetic right shift copies bit 47 into bits 48 to 63; an
// address that changes was not canonical. 0x0000800000000000 comes back as 0xFFFF800000000000 and
// is refused.
bool canonical(u64 a) { return u64(s64(a << 16) >> 16) == a; }

// The mode check of the VMX instructions other than VMXON and VMCALL.
void require_vmx_mode(kv_processor_c* cpu) {
  // Raises #UD. The handlers test nothing after this call, so they depend on exception() leaving
  // the instruction rather than returning.
  if (!cpu->vmx_mode_ok()) cpu->exception(6, 0);
}

// Raises #GP(0) above CPL 0. The handlers call this after their guest check, so an instruction
// that exits does so even at CPL 3 and the hypervisor sees the exit, not a fault in its guest.
void require_cpl0(kv_processor_c* cpu, const char* message) {
  if (cpu->cpl() != 0) {
    cpu->log.log_error("%s", message);
    cpu->exception(13, 0);
  }
}

// The operand register of a 16-byte descriptor instruction and the descriptor.
void read_descriptor(kv_processor_c* cpu, const kv_decoded_insn_t* i, u64 desc[2]) {
  // The address is cut to 32 bits outside 64-bit mode. desc[0] receives the low quadword (the EPT
  // pointer, or the VPID with its reserved bits) and desc[1] the high one, which INVVPID uses as
  // the linear address.
  const kv_address_t ea = kv_resolve(cpu, i);
  if (cpu->cpu_mode == KV_MODE_LONG_64)
    cpu->read_virtual_xmmword_64(i->seg, ea, desc);
  else
    cpu->read_virtual_xmmword_32(i->seg, u32(ea), desc);
}

// Outside 64-bit mode the upper half of the register must not count: 0x100000002 is type 2 there,
// but an unsupported type in 64-bit mode.
u64 type_register(const kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  return cpu->cpu_mode == KV_MODE_LONG_64 ? u64(cpu->gen_reg[i->dst]) : u64(u32(cpu->gen_reg[i->dst]));
}

}  // namespace

// True only once VMXON has succeeded, which is why VMXON spells out the same mode tests itself.
// VMCALL also has its own tests, because a guest may use it to exit from modes refused here.
bool kv_processor_c::vmx_mode_ok() const {
  return in_vmx && cpu_mode != KV_MODE_IA32_REAL && cpu_mode != KV_MODE_IA32_V8086 &&
         cpu_mode != KV_MODE_LONG_COMPAT;
}

// The operand is a quadword in memory that holds the physical address of a region, so this read
// goes through segmentation and paging and can fault before anything has been changed.
u64 kv_processor_c::vmx_memory_operand(const kv_decoded_insn_t* i) {
  const kv_address_t ea = kv_resolve(this, i);
  if (cpu_mode == KV_MODE_LONG_64) return read_virtual_qword_64(i->seg, ea);
  return read_virtual_qword_32(i->seg, u32(ea));
}

KV_HANDLER(VMXON_Mq) {
  if (!(cpu->CR4 & KV_CR4_VMXE) || cpu->cpu_mode == KV_MODE_IA32_REAL ||
      cpu->cpu_mode == KV_MODE_IA32_V8086 || cpu->cpu_mode == KV_MODE_LONG_COMPAT)
    cpu->exception(6, 0);
  // A second VMXON is decided before the CR0, A20 and feature_control tests: in a guest it exits,
  // above CPL 0 it faults, and otherwise it fails with error 15 and leaves the current VMX
  // operation as it was.
  if (cpu->in_vmx) {
    if (cpu->in_vmx_guest) cpu->vmexit_instruction(i, KV_VMX_EXIT_VMXON, 0);
    require_cpl0(cpu, "VMXON with CPL!=0 cause #GP(0)");
    cpu->report_vminstr_failure(15);
    return KV_NEXT_INSTR(i);
  }
  // Bits 0 and 2 of feature_control must both be set: 5 and 7 pass, 1 and 4 do not.
  if (cpu->cpl() != 0 || !(cpu->CR0 & 0x20) || !(cpu->CR0 & KV_CR0_PE) || !kv_pc_services.a20_enabled() ||
      (cpu->msr.feature_control & 5) != 5) {
    cpu->log.log_error("#GP: VMXON is not allowed !");
    cpu->exception(13, 0);
  }
  // Read only after the fault checks, so a VMXON that is not allowed raises its #GP without
  // touching the operand's memory.
  const u64 addr = cpu->vmx_memory_operand(i);
  // Outside VMX operation there is no current VMCS whose error field could take a number, so this
  // failure and the revision failure below are VMfailInvalid.
  if (!region_address_ok(addr)) {
    cpu->log.log_error("VMXON: invalid or not page aligned physical address !");
    cpu->vm_fail_invalid();
    return KV_NEXT_INSTR(i);
  }
  // All 32 bits are compared here, whereas VMPTRLD drops bit 31 when VMCS shadowing is offered.
  const u32 revision = cpu->vmcs_region_read32(addr + KV_VMCS_REVISION_OFFSET);
  if (revision != KV_VMCS_REVISION_ID) {
    cpu->log.log_error("VMXON: not expected (%d != %d) VMCS revision id !", int(revision),
                       int(KV_VMCS_REVISION_ID));
    cpu->vm_fail_invalid();
    return KV_NEXT_INSTR(i);
  }
  cpu->vmxonptr = addr;
  // INIT is held back in VMX root operation. One that arrives stays in pending_event until VMXOFF
  // or a VM entry clears this mask bit.
  cpu->event_mask |= KV_PEND_INIT;
  // VMX operation starts without a current VMCS. All ones is the value that VMLAUNCH, VMCALL,
  // VMREAD and VMWRITE test for, and they fail until a VMPTRLD succeeds.
  cpu->load_current_vmcs_pointer(~u64(0));
  cpu->in_vmx = 1;
  cpu->armed = 0;
  cpu->vm_succeed();
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(VMXOFF) {
  require_vmx_mode(cpu);
  // A guest's VMXOFF always exits; past this line the code runs for the hypervisor only.
  if (cpu->in_vmx_guest) cpu->perform_vmexit(KV_VMX_EXIT_VMXOFF, 0);
  require_cpl0(cpu, "VMXOFF with CPL!=0 cause #GP(0)");
  cpu->event_mask &= ~u32(KV_PEND_INIT);
  cpu->vmxonptr = ~u64(0);
  cpu->in_vmx = 0;
  // An INIT that came while it was masked is still pending; without async_event the CPU would not
  // be told to look at it now that the mask bit is gone.
  if (cpu->pending_event & KV_PEND_INIT) cpu->async_event = 1;
  cpu->armed = 0;
  cpu->vm_succeed();
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(VMCALL) {
  // Only in_vmx is tested before the guest exit, so a guest's VMCALL reaches its hypervisor from
  // virtual-8086 and compatibility mode as well. The mode and CPL faults below apply to root
  // operation alone.
  if (!cpu->in_vmx) cpu->exception(6, 0);
  if (cpu->in_vmx_guest) cpu->perform_vmexit(KV_VMX_EXIT_VMCALL, 0);
  if ((cpu->EFLAGS & KV_EFLAGS_VM) || cpu->cpu_mode == KV_MODE_LONG_COMPAT) cpu->exception(6, 0);
  require_cpl0(cpu, "VMCALL with CPL!=0 cause #GP(0)");
  if (cpu->in_smm) {
    cpu->report_vminstr_failure(1);
    return KV_NEXT_INSTR(i);
  }
  // This must come before the launch state is read, since that read uses vmcsptr as an address.
  if (cpu->vmcsptr == ~u64(0)) {
    cpu->log.log_error("VMFAIL: VMCALL with invalid VMCS ptr");
    cpu->vm_fail_invalid();
    return KV_NEXT_INSTR(i);
  }
  if (cpu->vmcs_region_read32(cpu->vmcsptr + KV_VMCS_LAUNCH_OFFSET) == 0) {
    // The dual-monitor treatment of SMIs is not modelled: the call is refused without
    // touching the flags, and the machine goes on.
    cpu->log.log_error("VMCALL: not implemented yet");
    return KV_NEXT_INSTR(i);
  }
  cpu->log.log_error("VMFAIL: VMCALL with launched VMCS");
  cpu->report_vminstr_failure(19);
  return KV_NEXT_INSTR(i);
}

// VMLAUNCH and VMRESUME.
KV_HANDLER(VMLAUNCH) {
  // One handler serves both instructions. They differ in the exit reason, in the launch state they
  // require, and in that only VMLAUNCH marks the VMCS as launched.
  const bool launch = i->ia_opcode == KV_IA_VMLAUNCH;
  require_vmx_mode(cpu);
  KV_LOG_DEBUG(&cpu->log, launch ? "VMLAUNCH VMCS ptr: 0x%016" FMT_X64 : "VMRESUME VMCS ptr: 0x%016" FMT_X64,
               cpu->vmcsptr);
  if (cpu->in_vmx_guest) cpu->perform_vmexit(launch ? KV_VMX_EXIT_VMLAUNCH : KV_VMX_EXIT_VMRESUME, 0);
  require_cpl0(cpu, "VMLAUNCH/VMRESUME with CPL!=0 cause #GP(0)");
  if (cpu->vmcsptr == ~u64(0)) {
    cpu->log.log_error("VMFAIL: VMLAUNCH with invalid VMCS ptr !");
    cpu->vm_fail_invalid();
    return KV_NEXT_INSTR(i);
  }
  if (cpu->in_interrupt_shadow(3)) {
    cpu->log.log_error("VMFAIL: VMLAUNCH with interrupts blocked by MOV_SS !");
    cpu->report_vminstr_failure(26);
    return KV_NEXT_INSTR(i);
  }
  // VMCLEAR writes 0 here and a successful VMLAUNCH writes 1. A second VMLAUNCH without a VMCLEAR
  // therefore fails with error 4, and a VMRESUME straight after a VMCLEAR fails with error 5.
  const u32 launch_state = cpu->vmcs_region_read32(cpu->vmcsptr + KV_VMCS_LAUNCH_OFFSET);
  if (launch && launch_state != 0) {
    cpu->log.log_error("VMFAIL: VMLAUNCH with non-clear VMCS!");
    cpu->report_vminstr_failure(4);
    return KV_NEXT_INSTR(i);
  }
  if (!launch && launch_state != 1) {
    cpu->log.log_error("VMFAIL: VMRESUME with non-launched VMCS!");
    cpu->report_vminstr_failure(5);
    return KV_NEXT_INSTR(i);
  }
  // The checks return 0 or the VM-instruction error number itself. Up to and including the
  // host-state check a failure is a VMfail, and the hypervisor continues with its next
  // instruction.
  if (u32 e = cpu->check_vm_controls()) {
    cpu->report_vminstr_failure(e);
    return KV_NEXT_INSTR(i);
  }
  // This has to precede the loading of guest state: a failure after that point leaves through a VM
  // exit, which loads the host state checked here.
  if (u32 e = cpu->check_host_state()) {
    cpu->report_vminstr_failure(e);
    return KV_NEXT_INSTR(i);
  }
  u64 qualification = 0;
  // Guest state may already be partly loaded when this fails, so the refusal is a VM exit marked
  // as an entry failure, with the qualification the check supplied.
  if (cpu->check_and_load_guest_state(&qualification)) {
    cpu->log.log_error("VMEXIT: Guest State Checks Failed");
    cpu->perform_vmexit(KV_VMX_ENTRY_FAILURE | KV_VMX_EXIT_INVALID_GUEST_STATE, qualification);
  }
  vmcs_cache_t& c = cpu->VMCS_CACHE;
  // A nonzero result means the list could not be loaded, and the same number goes out as the exit
  // qualification.
  if (u32 n = cpu->load_msr_list(c.vmentry_msr_load_cnt, c.vmentry_msr_load_addr)) {
    cpu->log.log_error("VMEXIT: Error when loading guest MSR 0x%08x", n);
    cpu->perform_vmexit(KV_VMX_ENTRY_FAILURE | KV_VMX_EXIT_MSR_LOADING, n);
  }
  // Marked launched only after the last check that can refuse the entry. Were it written earlier,
  // a failed VMLAUNCH could not be retried without a VMCLEAR.
  if (launch) cpu->vmcs_region_write32(cpu->vmcsptr + KV_VMCS_LAUNCH_OFFSET, 1);
  // INIT is no longer held back in a guest, where it causes a VM exit; one that was pending from
  // root operation is looked at now.
  cpu->event_mask &= ~u32(KV_PEND_INIT);
  if (cpu->pending_event & KV_PEND_INIT) cpu->async_event = 1;
  // The entry-failure exits above run with this still 0; from here on the CPU counts as a guest.
  cpu->in_vmx_guest = 1;
  cpu->update_interrupt_mask();  // the guest's controls may let interrupts through its IF
  // Without the offsetting control the offset is set to 0, so that one from an earlier guest does
  // not linger.
  cpu->tsc_offset = (c.vmexec_ctrls2 & 8) ? cpu->VMread64(VMCS_TSC_OFFSET) : 0;
  if (c.vmexec_ctrls1 & 0x40) {
    const u32 timer = cpu->VMread32(VMCS_PREEMPTION_TIMER);
    // A timer value of 0 has already expired: the event is raised directly instead of arming the
    // timer, and async_event is set only if the event is not masked.
    if (timer == 0) {
      cpu->pending_event |= KV_PEND_VMX_PREEMPT;
      if (!(cpu->event_mask & KV_PEND_VMX_PREEMPT)) cpu->async_event = 1;
    } else {
      KV_LOG_DEBUG(&cpu->log, "VMX preemption timer active");
      cpu->lapic.vmx_timer_arm(timer);
    }
  }
  // Injected once the guest state is in place, so that the event is delivered through the guest's
  // IDT and not the hypervisor's.
  cpu->inject_vmentry_event();
  // With the TPR shadow the virtual TPR is evaluated at once: a TPR-threshold exit, or
  // with virtual-interrupt delivery a pending virtual interrupt.
  cpu->vapic_exit_in_progress = 0;
  if (c.vmexec_ctrls2 & (1u << 21)) cpu->on_vtpr_write();
  // The trace ends because the guest's RIP and mode have replaced the hypervisor's; the next
  // decoded instruction after this one belongs to the hypervisor.
  return kv_end_trace(cpu);
}

KV_HANDLER(VMPTRLD_Mq) {
  require_vmx_mode(cpu);
  if (cpu->in_vmx_guest) cpu->vmexit_instruction(i, KV_VMX_EXIT_VMPTRLD, 0);
  require_cpl0(cpu, "VMPTRLD with CPL!=0 willcause #GP(0)");
  const u64 addr = cpu->vmx_memory_operand(i);
  if (!region_address_ok(addr)) {
    cpu->log.log_error("VMFAIL: invalid or not page aligned physical address !");
    cpu->report_vminstr_failure(9);
    return KV_NEXT_INSTR(i);
  }
  // The VMXON region may not double as a VMCS, and VMCLEAR refuses it in the same way.
  if (addr == cpu->vmxonptr) {
    cpu->log.log_error("VMFAIL: VMPTRLD with VMXON ptr !");
    cpu->report_vminstr_failure(10);
    return KV_NEXT_INSTR(i);
  }
  u32 revision = cpu->vmcs_region_read32(addr + KV_VMCS_REVISION_OFFSET);
  // With shadowing, bit 31 marks a shadow VMCS and is not part of the revision, so it is cleared
  // before the comparison and such a region can be loaded.
  if (cpu->vmx_extension_mask & KV_VMX_VMCS_SHADOWING) revision &= 0x7FFFFFFF;
  if (revision != KV_VMCS_REVISION_ID) {
    cpu->log.log_error("VMPTRLD: not expected (%d != %d) VMCS revision id !", int(revision),
                       int(KV_VMCS_REVISION_ID));
    cpu->report_vminstr_failure(11);
    return KV_NEXT_INSTR(i);
  }
  // The pointer changes only after every check has passed; a failed VMPTRLD leaves the previous
  // VMCS current.
  cpu->load_current_vmcs_pointer(addr);
  cpu->vm_succeed();
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(VMPTRST_Mq) {
  require_vmx_mode(cpu);
  if (cpu->in_vmx_guest) cpu->vmexit_instruction(i, KV_VMX_EXIT_VMPTRST, 0);
  require_cpl0(cpu, "VMPTRST with CPL!=0 cause #GP(0)");
  // Without a current VMCS this stores all ones, and the instruction still succeeds.
  const kv_address_t ea = kv_resolve(cpu, i);
  if (cpu->cpu_mode == KV_MODE_LONG_64)
    cpu->write_virtual_qword_64(i->seg, ea, cpu->vmcsptr);
  else
    cpu->write_virtual_qword_32(i->seg, u32(ea), cpu->vmcsptr);
  cpu->vm_succeed();
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(VMCLEAR_Mq) {
  require_vmx_mode(cpu);
  if (cpu->in_vmx_guest) cpu->vmexit_instruction(i, KV_VMX_EXIT_VMCLEAR, 0);
  require_cpl0(cpu, "VMCLEAR with CPL!=0 cause #GP(0)");
  const u64 addr = cpu->vmx_memory_operand(i);
  if (!region_address_ok(addr)) {
    cpu->log.log_error("VMFAIL: VMCLEAR with invalid physical address!");
    cpu->report_vminstr_failure(2);
    return KV_NEXT_INSTR(i);
  }
  if (addr == cpu->vmxonptr) {
    cpu->log.log_error("VMFAIL: VMLEAR with VMXON ptr !");
    cpu->report_vminstr_failure(3);
    return KV_NEXT_INSTR(i);
  }
  // The region need not be the current one, and its revision is not checked; only the launch state
  // is reset, which makes it ready for VMLAUNCH.
  cpu->vmcs_region_write32(addr + KV_VMCS_LAUNCH_OFFSET, 0);
  // Clearing the current VMCS also leaves the CPU without one, so a VMREAD that follows fails
  // until the next VMPTRLD. Clearing another region keeps the current pointer.
  if (addr == cpu->vmcsptr) cpu->load_current_vmcs_pointer(~u64(0));
  cpu->vm_succeed();
  return KV_NEXT_INSTR(i);
}

// ---- VMREAD and VMWRITE on the current VMCS. In a guest they exit: the shadow VMCS and
// the VMREAD/VMWRITE bitmaps that would let a guest use them come with the exit triggers.

namespace {

// The encoding register's value, or false after VMfail(12) for one above 32 bits.
bool vmcs_encoding_operand(kv_processor_c* cpu, u64 reg, bool form64, const char* who, u32* encoding) {
  // Only the 64-bit form looks at the upper half: 0x100004402 fails there, while the 32-bit form
  // uses 0x4402.
  if (form64 && (reg >> 32)) {
    cpu->log.log_error("%s: not supported field (upper 32-bit not zero)", who);
    cpu->report_vminstr_failure(12);
    return false;
  }
  *encoding = u32(reg);
  // All ones from vmcs_offset_of means that the encoding has no place in the VMCS. Callers must
  // stop on false, because the failure has already been reported.
  if (vmcs_offset_of(*encoding) == 0xFFFFFFFFu) {
    cpu->log.log_error("%s: not supported field 0x%08x", who, *encoding);
    cpu->report_vminstr_failure(12);
    return false;
  }
  return true;
}

const kv_decoded_insn_t* vmread(kv_processor_c* cpu, const kv_decoded_insn_t* i, bool form64) {
  require_vmx_mode(cpu);
  // A guest's VMREAD that does not exit reads the shadow VMCS its link pointer names.
  const bool shadow = cpu->in_vmx_guest;
  // Form 1 tells the exit information that the r/m operand is the destination; VMWRITE passes 0
  // because its r/m operand is the source.
  if (shadow && cpu->vmx_shadow_bitmap_exit(i, false)) cpu->vmexit_instruction(i, KV_VMX_EXIT_VMREAD, 1);
  require_cpl0(cpu, "VMREAD with CPL!=0 cause #GP(0)");
  // A guest that was let through works on the VMCS named by the link pointer, the hypervisor on
  // the current one; all ones means there is none in either case.
  if ((shadow ? cpu->VMCS_CACHE.vmcs_linkptr : cpu->vmcsptr) == ~u64(0)) {
    cpu->log.log_error("VMFAIL: VMREAD with invalid VMCS ptr !");
    cpu->vm_fail_invalid();
    return KV_NEXT_INSTR(i);
  }
  u32 encoding;
  if (!vmcs_encoding_operand(cpu, cpu->gen_reg[i->src1], form64, "VMREAD", &encoding))
    return KV_NEXT_INSTR(i);
  const u64 value = cpu->VMread_field(encoding, shadow);
  if (i->is_register_form()) {
    if (form64)
      cpu->gen_reg[i->dst] = kv_reg_t(value);
    else
      cpu->set_reg32(i->dst, u32(value));
  } else {
    const kv_address_t ea = kv_resolve(cpu, i);
    if (form64)
      cpu->write_virtual_qword_64(i->seg, ea, value);
    else
      cpu->write_virtual_dword_32(i->seg, u32(ea), u32(value));
  }
  // Reached only after the memory write, so a VMREAD that faults on its destination leaves the
  // flags unchanged.
  cpu->vm_succeed();
  return KV_NEXT_INSTR(i);
}

const kv_decoded_insn_t* vmwrite(kv_processor_c* cpu, const kv_decoded_insn_t* i, bool form64) {
  require_vmx_mode(cpu);
  const bool shadow = cpu->in_vmx_guest;
  if (shadow && cpu->vmx_shadow_bitmap_exit(i, true)) cpu->vmexit_instruction(i, KV_VMX_EXIT_VMWRITE, 0);
  require_cpl0(cpu, "VMWRITE with CPL!=0 cause #GP(0)");
  if ((shadow ? cpu->VMCS_CACHE.vmcs_linkptr : cpu->vmcsptr) == ~u64(0)) {
    cpu->log.log_error("VMFAIL: VMWRITE with invalid VMCS ptr !");
    cpu->vm_fail_invalid();
    return KV_NEXT_INSTR(i);
  }
  // The source is fetched before the encoding is checked, so a bad memory operand faults even when
  // the field is unsupported too.
  u64 value;
  if (i->is_register_form()) {
    value = form64 ? u64(cpu->gen_reg[i->src1]) : u64(u32(cpu->gen_reg[i->src1]));
  } else {
    const kv_address_t ea = kv_resolve(cpu, i);
    value = form64 ? cpu->read_virtual_qword_64(i->seg, ea) : cpu->read_virtual_dword_32(i->seg, u32(ea));
  }
  u32 encoding;
  if (!vmcs_encoding_operand(cpu, cpu->gen_reg[i->dst], form64, "VMWRITE", &encoding))
    return KV_NEXT_INSTR(i);
  // Exit-information fields are read-only, with error 13, unless the CPU offers VMCS shadowing.
  if (vmcs_field_type(encoding) == KV_VMCS_TYPE_EXIT_INFO &&
      !(cpu->vmx_extension_mask & KV_VMX_VMCS_SHADOWING)) {
    cpu->log.log_error("VMWRITE: write to read only field 0x%08x", encoding);
    cpu->report_vminstr_failure(13);
    return KV_NEXT_INSTR(i);
  }
  cpu->VMwrite_field(encoding, value, shadow);
  cpu->vm_succeed();
  return KV_NEXT_INSTR(i);
}

}  // namespace

KV_HANDLER(VMREAD_EdGd) { return vmread(cpu, i, false); }
KV_HANDLER(VMREAD_EqGq) { return vmread(cpu, i, true); }
KV_HANDLER(VMWRITE_GdEd) { return vmwrite(cpu, i, false); }
KV_HANDLER(VMWRITE_GqEq) { return vmwrite(cpu, i, true); }

// ---- INVEPT and INVVPID: the TLB carries no EPT-pointer or VPID tag, so each
// invalidation that passes its checks acts on every context

KV_HANDLER(INVEPT) {
  require_vmx_mode(cpu);
  if (cpu->in_vmx_guest) cpu->vmexit_instruction(i, KV_VMX_EXIT_INVEPT, 0);
  require_cpl0(cpu, "INVEPT with CPL!=0 cause #GP(0)");
  const u64 type = type_register(cpu, i);
  u64 desc[2];
  // The descriptor is read before the type is examined, so a bad address faults for every type,
  // including type 2, which does not use the contents.
  read_descriptor(cpu, i, desc);
  if (type == 1) {
    if (!cpu->is_eptptr_valid(desc[0])) {
      cpu->log.log_error("INVEPT: invalid EPTPTR value !");
      cpu->report_vminstr_failure(28);
      return KV_NEXT_INSTR(i);
    }
  } else if (type != 2) {
    cpu->log.log_error("INVEPT: not supported type !");
    cpu->report_vminstr_failure(28);
    return KV_NEXT_INSTR(i);
  }
  cpu->tlb_flush_all();
  cpu->vm_succeed();
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(INVVPID) {
  require_vmx_mode(cpu);
  if (cpu->in_vmx_guest) cpu->vmexit_instruction(i, KV_VMX_EXIT_INVVPID, 0);
  require_cpl0(cpu, "INVVPID with CPL!=0 cause #GP(0)");
  const u64 type = type_register(cpu, i);
  u64 desc[2];
  read_descriptor(cpu, i, desc);
  // Every refusal gives error 28 and moves on to the next instruction; the result must be
  // returned, or the invalidation would go ahead.
  auto fail = [cpu, i](const char* msg) {
    cpu->log.log_error("%s", msg);
    cpu->report_vminstr_failure(28);
    return KV_NEXT_INSTR(i);
  };
  // Only bits 0 to 15 may be set in the first quadword: 0x0005 names VPID 5, 0x10005 is refused.
  if (desc[0] >> 16) return fail("INVVPID: INVVPID_DESC reserved bits set");
  // Type 2 covers all contexts and needs no VPID. Every other type is refused here for VPID 0,
  // before the switch looks at whether it is supported.
  if (type != 2 && u16(desc[0]) == 0) return fail("INVVPID with VPID=0");
  switch (type) {
    case 0:
      if (!canonical(desc[1])) return fail("INVVPID: non canonical LADDR single context invalidation");
      cpu->tlb_flush_all();
      break;
    case 1:
    case 2: cpu->tlb_flush_all(); break;
    // Type 3 is the one that spares global translations.
    case 3: cpu->tlb_flush_keep_global(); break;
    default: return fail("INVVPID: not supported type !");
  }
  cpu->vm_succeed();
  return KV_NEXT_INSTR(i);
}

#endif  // KV_SUPPORT_VMX
