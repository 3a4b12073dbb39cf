// The rest of the virtualisation instructions: VMFUNC with EPTP switching, INVPCID,
// GETSEC, and the other vendor's virtualisation instructions, which do nothing.
//
// INVPCID and GETSEC exist in both programs (kelvo without their VM exits); VMFUNC needs
// the VMX unit, and kelvo's handler, which its decoder never reaches, does nothing.
#include "cpu/cpu.h"

#include "framework/debug_guard.h"

namespace {

enum : u32 { kCr4Smxe = 1u << 14 };

#if KV_SUPPORT_VMX
enum : u32 {
  kProcInvlpgExiting = 1u << 9,
  kProc2EnableVmfunc = 1u << 13,
  kProc2EnableInvpcid = 1u << 12,
  kExitGetsec = 11,
  kExitVmfunc = 59,
  kVmcsEptpIndex = 0x0004
};
#endif

}  // namespace

// ---- INVPCID: every refusal but the guest's missing control is a #GP(0)

KV_HANDLER(INVPCID) {
  auto refuse = [cpu](const char* message) {
    cpu->log.log_error("%s", message);
    cpu->exception(13, 0);
  };
  if (cpu->cpu_mode == KV_MODE_IA32_V8086) refuse("INVPCID: #GP - not recognized in v8086 mode");
#if KV_SUPPORT_VMX
  if (cpu->in_vmx_guest) {
    if (!(cpu->VMCS_CACHE.vmexec_ctrls3 & kProc2EnableInvpcid)) {
      cpu->log.log_error("INVPCID in VMX guest: not allowed to use instruction !");
      cpu->exception(6, 0);
    }
    if (cpu->VMCS_CACHE.vmexec_ctrls2 & kProcInvlpgExiting)
      cpu->vmexit_instruction(i, KV_VMX_EXIT_INVPCID, 0);
  }
#endif
  if (cpu->cpl() != 0) refuse("INVPCID with CPL!=0 cause #GP(0)");
  const bool mode64 = cpu->cpu_mode == KV_MODE_LONG_64;
  const u64 type = mode64 ? u64(cpu->gen_reg[i->dst]) : u64(u32(cpu->gen_reg[i->dst]));
  u64 desc[2];
  const kv_address_t ea = kv_resolve(cpu, i);
#if KV_SUPPORT_X86_64
  if (mode64)
    cpu->read_virtual_xmmword_64(i->seg, ea, desc);
  else
#endif
    cpu->read_virtual_xmmword_32(i->seg, u32(ea), desc);
  if (desc[0] >> 12) refuse("INVPCID: INVPCID_DESC reserved bits set");
  const u16 pcid = u16(desc[0] & 0xFFF);
  const bool pcid_ok = pcid == 0 || (cpu->CR4 & KV_CR4_PCIDE);
  switch (type) {
    case 0:
      if (kv_build::x86_64 && u64(s64(desc[1] << 16) >> 16) != desc[1])
        refuse("INVPCID: non canonical LADDR single context invalidation");
      [[fallthrough]];
    case 1:
      if (!pcid_ok) refuse("INVPCID: invalid PCID");
      cpu->tlb_flush_keep_global();
      break;
    case 2: cpu->tlb_flush_all(); break;
    case 3: cpu->tlb_flush_keep_global(); break;
    default: refuse("INVPCID: not supported type !");
  }
  return kv_end_trace(cpu);
}

// ---- GETSEC: the safer-mode extensions are not modelled; a guest that asks for them
// anyway gets #UD and the machine goes on.

KV_HANDLER(GETSEC) {
  if (!(cpu->CR4 & kCr4Smxe)) cpu->exception(6, 0);
#if KV_SUPPORT_VMX
  if (cpu->in_vmx_guest) cpu->perform_vmexit(kExitGetsec, 0);
#endif
  (void)i;
  cpu->log.log_error("GETSEC: SMX is not implemented yet !");
  cpu->exception(6, 0);
}

// ---- VMFUNC: function 0 replaces the guest's EPT pointer by an entry of the list its
// hypervisor prepared, without a VM exit.

#if KV_SUPPORT_VMX
KV_HANDLER(VMFUNC) {
  const vmcs_cache_t& c = cpu->VMCS_CACHE;
  if (!cpu->in_vmx_guest || !(c.vmexec_ctrls3 & kProc2EnableVmfunc)) cpu->exception(6, 0);
  const u32 function = u32(cpu->gen_reg[KV_RAX]);
  if (function > 63) {
    cpu->log.log_error("VMFUNC: invalid function 0x%08x", function);
    cpu->exception(6, 0);
  }
  if (!((c.vmfunc_ctrls_in_use >> function) & 1)) {
    cpu->log.log_error("VMFUNC: function %d not enabled", int(function));
    cpu->perform_vmexit(kExitVmfunc, 0);
  }
  if (function == 0)
    cpu->vmfunc_eptp_switching();
  else
    cpu->log.log_panic("VMFUNC: invalid function 0x%08x", function);
  return kv_end_trace(cpu);
}

void kv_processor_c::vmfunc_eptp_switching() {
  const u32 index = u32(gen_reg[KV_RCX]);
  if (index > 511) {
    log.log_error("vmfunc_eptp_switching: invalid EPTP list entry %d", int(index));
    perform_vmexit(kExitVmfunc, 0);
  }
  const u64 paddr = VMCS_CACHE.eptp_list_addr + 8 * u64(index);
  u64 eptp;
  read_physical_routed(paddr, 8, &eptp);
  kv_dbg_note_physical_access(this, paddr, 8, KV_READ, 0, &eptp);
  if (!is_eptptr_valid(eptp)) {
    log.log_error("vmfunc_eptp_switching: invalid EPTP value in EPTP entry %d", int(index));
    perform_vmexit(kExitVmfunc, 0);
  }
  VMCS_CACHE.eptptr = eptp;
  VMwrite64(VMCS_EPTP, eptp);
  tlb_flush_all();
  if (vmx_extension_mask & KV_VMX_EPT_EXCEPTION) {
    VMCS_CACHE.eptp_index = u16(index);
    VMwrite16(kVmcsEptpIndex, u16(index));
  }
}
#else
KV_HANDLER(VMFUNC) {
  (void)cpu;
  return KV_NEXT_INSTR(i);
}
#endif

// ---- the other vendor's virtualisation instructions: no model offers them, so the
// decoder reaches these only through a table that binds them anyway.

#define KV_SVM_STUB(name)    \
  KV_HANDLER(name) {         \
    (void)cpu;               \
    return KV_NEXT_INSTR(i); \
  }

KV_SVM_STUB(VMRUN)
KV_SVM_STUB(VMMCALL)
KV_SVM_STUB(VMLOAD)
KV_SVM_STUB(VMSAVE)
KV_SVM_STUB(SKINIT)
KV_SVM_STUB(CLGI)
KV_SVM_STUB(STGI)
KV_SVM_STUB(INVLPGA)
