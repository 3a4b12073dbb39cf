// The control registers and EFER: MOV to and from CR0, CR2, CR3, CR4 and CR8, CLTS, LMSW
// and SMSW, the validity checks and setters that WRMSR, the task switch and the other
// mode-changing paths share, the CR4 and EFER masks of the CPU model, and the RDMSR and
// WRMSR handlers. Every change that affects translation flushes the TLB; every write
// ends the trace.
#include "cpu/cpu.h"
#include "cpu/cpuid_model.h"
#include "cpu/msr.h"

namespace {

// The CR0 bits that a write can store. 0x10 is not among them: SetCR0 ORs it in by itself, so it
// reads as 1 whatever the guest writes, and every other bit outside the mask is dropped silently
// rather than refused.
constexpr u32 kCr0Stored = 0xE005002Fu;
constexpr u32 kCr0NW = 1u << 29, kCr0CD = 1u << 30;

bool has_isa(const kv_processor_c* cpu, unsigned b) { return (cpu->isa_extension_mask >> b) & 1; }
bool has_feat(const kv_processor_c* cpu, unsigned b) { return (cpu->cpu_extension_mask >> b) & 1; }

// The privilege check of every MOV to or from a control register: CPL alone, so
// virtual-8086 mode (CPL 3) faults too.
void cr_privilege_check(kv_processor_c* cpu, const char* who, bool form64) {
  // Callers test no result and go straight on to the access, so they depend on exception() leaving
  // the handler. The form64 flag changes only the log text; both forms raise #GP(0).
  if (cpu->cpl() != 0) {
    cpu->log.log_error("%s: %s", who, form64 ? "#GP(0) if CPL is not 0" : "CPL!=0 not in real mode");
    cpu->exception(13, 0);
  }
}

void write_cr0(kv_processor_c* cpu, u64 value) {
  // The order matters: SetCR0 cuts the value to 32 bits and does not repeat the general checks, so
  // check_CR0 has to see the whole value first. A refusal from either one becomes #GP(0).
  if (!cpu->check_CR0(value) || !cpu->SetCR0(value)) cpu->exception(13, 0);
}

void write_cr4(kv_processor_c* cpu, u64 value) {
  // SetCR4 stores the low 32 bits without masking them, so check_CR4 must have turned down
  // unsupported bits beforehand.
  if (!cpu->check_CR4(value) || !cpu->SetCR4(value)) cpu->exception(13, 0);
}

// CR8 is the local APIC's task priority, bits 4-7 of the TPR.
void write_cr8(kv_processor_c* cpu, u64 value) {
  if (value > 15) {
    cpu->log.log_error("WriteCR8: Attempt to set reserved bits of CR8");
    cpu->exception(13, 0);
  }
  // The value is at most 15 here, so the shift loses nothing: CR8 = 5 gives a TPR of 0x50. The low
  // four bits of the TPR become 0.
  cpu->lapic.set_tpr(u8((value << 4) & 0xFF));
}

// Only the upper half of the TPR shows in CR8, so a TPR of 0x5C reads as 5.
u32 read_cr8(const kv_processor_c* cpu) { return (cpu->lapic.get_tpr() >> 4) & 0xF; }

// In a VMX guest the VMCS decides first: an access may exit, the guest/host masks keep the
// host's bits of CR0 and CR4, and reads see the read shadows in those bits.
u64 guest_cr0_write(kv_processor_c* cpu, const kv_decoded_insn_t* i, u64 value) {
#if KV_SUPPORT_VMX
  // The caller must write the returned value, not its own operand, because the host's bits may
  // have been merged into it. It still goes through check_CR0 and SetCR0 afterwards.
  if (cpu->in_vmx_guest) return cpu->vmexit_for_cr0_write(i, value);
#endif
  (void)i;
  return value;
}

u64 guest_cr4_write(kv_processor_c* cpu, const kv_decoded_insn_t* i, u64 value) {
#if KV_SUPPORT_VMX
  if (cpu->in_vmx_guest) return cpu->vmexit_for_cr4_write(i, value);
#endif
  (void)i;
  return value;
}

void guest_cr_access(kv_processor_c* cpu, const kv_decoded_insn_t* i, unsigned cr, bool read, u64 value) {
#if KV_SUPPORT_VMX
  // Only CR3 has an effect here; another index falls through. Callers run this before they touch
  // CR3 or the destination register, so an exit finds both unchanged.
  if (!cpu->in_vmx_guest) return;
  if (cr == 3 && read) cpu->vmexit_for_cr3_read(i);
  if (cr == 3 && !read) cpu->vmexit_for_cr3_write(i, value);
#endif
  (void)cpu, (void)i, (void)cr, (void)read, (void)value;
}

// CR8 of a guest with the TPR shadow is the virtual-APIC page's: true when served there.
bool guest_cr8_write(kv_processor_c* cpu, const kv_decoded_insn_t* i, u64 value) {
#if KV_SUPPORT_VMX
  if (cpu->in_vmx_guest) return cpu->vmexit_for_cr8_write(i, value);
#endif
  (void)cpu, (void)i, (void)value;
  return false;
}

u32 guest_read_cr8(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
#if KV_SUPPORT_VMX
  u32 value;
  // The local value is used only when the call returns true; otherwise the read falls back to the
  // local APIC's TPR.
  if (cpu->in_vmx_guest && cpu->vmexit_for_cr8_read(i, &value)) return value;
#endif
  (void)i;
  return read_cr8(cpu);
}

u64 guest_cr0(const kv_processor_c* cpu) {
#if KV_SUPPORT_VMX
  if (cpu->in_vmx_guest) return cpu->vmx_guest_cr0();
#endif
  return cpu->CR0;
}

u64 guest_cr4(const kv_processor_c* cpu) {
#if KV_SUPPORT_VMX
  if (cpu->in_vmx_guest) return cpu->vmx_guest_cr4();
#endif
  return cpu->CR4;
}

// Legacy PAE paging (not long mode) caches the four PDPTEs whenever PG, PAE or CR3 change.
bool legacy_pae_paging(const kv_processor_c* cpu, u32 cr0, u32 cr4) {
  // CR0 and CR4 are parameters so that a setter can ask about a value it has not stored yet. EFER
  // is read from the processor, so SetCR0 must set LMA before it asks, or entering long mode would
  // look like legacy PAE paging.
  return (cr0 & KV_CR0_PG) && (cr4 & KV_CR4_PAE) && !(cpu->EFER & KV_EFER_LMA);
}

void flush_for_cr3(kv_processor_c* cpu) {
  // With CR4.PGE set, global translations survive a CR3 write; without it nothing is global and
  // the whole TLB goes.
  if (cpu->CR4 & KV_CR4_PGE)
    cpu->tlb_flush_keep_global();
  else
    cpu->tlb_flush_all();
}

}  // namespace

bool kv_processor_c::check_CR0(u64 value) {
  // Tests the value without changing any state. Bit 4 is forced on here as in SetCR0, so the
  // logged value has it even if the guest left it clear.
  u32 v = u32(value) | 0x10;
  if (value >> 32) {
    log.log_error("check_CR0(): trying to set CR0 > 32 bits");
    return false;
  }
  // Paging needs protected mode: 0x80000000 has PG without PE and is refused, while 0x80000001
  // passes this test.
  if ((v & KV_CR0_PG) && !(v & KV_CR0_PE)) {
    log.log_error("check_CR0(0x%08x): attempt to set CR0.PG with CR0.PE cleared !", v);
    return false;
  }
  // NW is valid only together with CD: 0x20000001 is refused, 0x60000001 passes.
  if ((v & kCr0NW) && !(v & kCr0CD)) {
    log.log_error("check_CR0(0x%08x): attempt to set CR0.NW with CR0.CD cleared !", v);
    return false;
  }
#if KV_SUPPORT_VMX
  if (in_vmx) {
    if (!(v & 0x20)) {
      log.log_error("check_CR0(0x%08x): attempt to clear CR0.NE in vmx mode !", v);
      return false;
    }
    if (!in_vmx_guest && !(VMCS_CACHE.vmexec_ctrls3 & 0x80) && (~v & (KV_CR0_PE | KV_CR0_PG))) {
      log.log_error("check_CR0(0x%08x): attempt to clear CR0.PE/CR0.PG in vmx mode !", v);
      return false;
    }
  }
#endif
  return true;
}

bool kv_processor_c::SetCR0(u64 value) {
  // The old value is kept because the tests below look for transitions of PG, and the flush at the
  // end compares it with what was stored. CR0 itself is written only after the last test that can
  // return false.
  const u32 old = CR0, v = u32(value);
#if KV_SUPPORT_X86_64
  // Long mode becomes active when PG goes from 0 to 1 with LME already set. LME alone only enables
  // it, so LMA is set here and not in SetEFER.
  if (!(old & KV_CR0_PG) && (v & KV_CR0_PG) && (EFER & KV_EFER_LME)) {
    if (!(CR4 & KV_CR4_PAE)) {
      log.log_error("SetCR0: attempt to enter x86-64 long mode without enabling CR4.PAE !");
      return false;
    }
    if (sregs[KV_SEG_REG_CS].cache.u.segment.l) {
      log.log_error("SetCR0: attempt to enter x86-64 long mode with CS.L !");
      return false;
    }
    if (TR.cache.type <= 3) {
      log.log_error("SetCR0: attempt to enter x86-64 long mode with TSS286 in TR !");
      return false;
    }
    // No later test can fail on this path: with LMA set the PDPTR load is skipped, and the block
    // for leaving long mode needs the old PG to be 1. LMA is therefore never left set beside an
    // unchanged CR0.
    EFER |= KV_EFER_LMA;
  }
#endif
  // The PDPTEs are loaded from the current CR3 while CR0 still has its old value, so a bad table
  // makes the write fail with CR0 unchanged.
  if ((v & KV_CR0_PG) && legacy_pae_paging(this, v, CR4) && !load_pdptrs(u32(CR3))) {
    log.log_error("SetCR0(): PDPTR check failed !");
    return false;
  }
#if KV_SUPPORT_X86_64
  if ((old & KV_CR0_PG) && !(v & KV_CR0_PG)) {
    // cpu_mode still describes the mode before this write, since change_cpu_mode runs further
    // down. Paging can be turned off from compatibility mode but not from 64-bit code.
    if (cpu_mode == KV_MODE_LONG_64) {
      log.log_error("SetCR0(): attempt to leave 64 bit mode directly to legacy mode !");
      return false;
    }
    if (EFER & KV_EFER_LMA) {
      if (CR4 & KV_CR4_PCIDE) {
        log.log_error("SetCR0(): attempt to leave 64 bit mode with CR4.PCIDE set !");
        return false;
      }
      if (RIP() >> 32) log.log_panic("SetCR0(): attempt to leave x86-64 LONG mode with RIP upper != 0");
      // Cleared only after the tests that return false, so a refused write leaves long mode
      // active.
      EFER &= ~u32(KV_EFER_LMA);
    }
  }
#endif
  // The recompute calls and change_cpu_mode take no arguments and work from processor state, so
  // they must come after this store and after the LMA updates above.
  CR0 = (v & kCr0Stored) | 0x10;
  recompute_alignment_check();
  change_cpu_mode();
  recompute_sse_gate();
  recompute_avx_gate();
  // PG and PE change every translation; WP only what supervisor writes may do.
  if ((old ^ CR0) & (KV_CR0_PG | KV_CR0_PE))
    tlb_flush_all();
  else if ((old ^ CR0) & CR0 & KV_CR0_WP)
    tlb_flush_wp_writes();
  return true;
}

bool kv_processor_c::check_CR4(u64 value) {
  const u32 v = u32(value);
  // A bit that the CPU model lacks is refused, not ignored, and so is anything in the upper 32
  // bits.
  if ((value >> 32) || (v & ~cr4_allow_mask)) {
    log.log_error("check_CR4(): write of 0x%08x not supported (allowMask=0x%x)", v, cr4_allow_mask);
    return false;
  }
#if KV_SUPPORT_X86_64
  // Long mode paging is built on PAE, so PAE cannot be cleared while LMA is set. PCIDE is the
  // reverse case: it can be set only while LMA is set.
  if ((EFER & KV_EFER_LMA) && !(v & KV_CR4_PAE)) {
    log.log_error("check_CR4(): attempt to clear CR4.PAE when EFER.LMA=1");
    return false;
  }
  if (!(EFER & KV_EFER_LMA) && (v & KV_CR4_PCIDE)) {
    log.log_error("check_CR4(): attempt to set CR4.PCIDE when EFER.LMA=0");
    return false;
  }
  if ((v & KV_CR4_VMXE) && in_smm) {
    log.log_error("check_CR4(): attempt to set CR4.VMXE in smm mode");
    return false;
  }
#if KV_SUPPORT_VMX
  if (!(v & KV_CR4_VMXE) && in_vmx) {
    log.log_error("check_CR4(): attempt to clear CR4.VMXE in vmx mode");
    return false;
  }
#endif
#endif
  return true;
}

bool kv_processor_c::SetCR4(u64 value) {
  const u32 old = CR4, v = u32(value);
  // Only a change in one of these bits reloads the PDPTEs and flushes the TLB. Rewriting CR4 with
  // the same value, or changing other bits, skips the whole block.
  if ((old ^ v) & 0x3200B0u) {
    // Asked with the new CR4 value, so turning PAE on under legacy paging loads the PDPTEs before
    // CR4 is stored; a failed load leaves CR4 as it was.
    if (legacy_pae_paging(this, CR0, v)) {
      if (!load_pdptrs(u32(CR3))) {
        log.log_error("SetCR4(): PDPTR check failed !");
        return false;
      }
    } else if (kv_build::x86_64 && !(old & KV_CR4_PCIDE) && (v & KV_CR4_PCIDE) && (CR3 & 0xFFF)) {
      log.log_error("SetCR4(): Attempt to enable CR4.PCIDE with non-zero PCID !");
      return false;
    }
    tlb_flush_all();
  }
  CR4 = v;
  recompute_sse_gate();
  recompute_avx_gate();
  return true;
}

bool kv_processor_c::SetCR3(u64 value) {
#if KV_SUPPORT_X86_64
  // In long mode CR3 may use bits 0 to 39: 0xFFFFFFF000 is accepted, and 1 << 40 is refused. No
  // PDPTEs are loaded here, so a caller under legacy PAE paging has to load them itself.
  if ((EFER & KV_EFER_LMA) && (value >> 40)) {
    log.log_error("SetCR3(): Attempt to write to reserved bits of CR3 !");
    return false;
  }
#endif
  CR3 = value;
  flush_for_cr3(this);
  return true;
}

// EFER keeps LMA, the processor's own, and takes the allowed bits of the value.
bool kv_processor_c::SetEFER(u64 value) {
  const u32 v = u32(value);
  // Where the model has long mode, the allowed mask includes LMA, so a guest may write back the
  // value it read; the LMA bit it supplies is then ignored.
  if ((value >> 32) || (v & ~efer_allow_mask)) {
    log.log_error("SetEFER(0x%08x): attempt to set reserved bits of EFER MSR !", v);
    return false;
  }
#if KV_SUPPORT_X86_64
  // LME is fixed while paging is on, whichever way it would change. Software has to clear PG
  // first, and LMA then follows at the next PG transition in SetCR0.
  if (((v ^ EFER) & KV_EFER_LME) && (CR0 & KV_CR0_PG)) {
    log.log_error("SetEFER: attempt to change LME when CR0.PG=1");
    return false;
  }
#endif
  EFER = (v & efer_allow_mask & ~u32(KV_EFER_LMA)) | (EFER & KV_EFER_LMA);
  tlb_flush_all();  // NXE changes what the cached translations allow
  return true;
}

u32 kv_processor_c::compute_cr4_allow_mask() const {
  struct bit_rule_t {
    u32 bits;
    bool isa;
    unsigned feature;
  };
  // Each row grants its bits when one feature is present; the bool chooses between the ISA mask
  // (true) and the CPU feature mask (false) for the lookup. A new CR4 bit needs a row here, or
  // check_CR4 refuses it.
  static const bit_rule_t rules[] = {
      {0x3, false, KV_FEAT_VME},           {1u << 2, true, KV_ISA_PENTIUM},
      {1u << 3, false, KV_FEAT_DE},        {KV_CR4_PSE, false, KV_FEAT_PSE},
      {KV_CR4_PAE, false, KV_FEAT_PAE},    {KV_CR4_PGE, false, KV_FEAT_PGE},
      {0x600, true, KV_ISA_SSE},           {1u << 13, true, KV_ISA_VMX},
      {1u << 14, true, KV_ISA_SMX},        {1u << 16, true, KV_ISA_FSGSBASE},
      {KV_CR4_PCIDE, false, KV_FEAT_PCID}, {KV_CR4_OSXSAVE, true, KV_ISA_XSAVE},
      {KV_CR4_SMEP, false, KV_FEAT_SMEP},  {KV_CR4_SMAP, true, KV_ISA_SMAP},
  };
  // MCE and PCE are allowed on every model, with no feature test.
  u32 mask = KV_CR4_MCE | KV_CR4_PCE;
  for (const bit_rule_t& r : rules)
    if (r.isa ? has_isa(this, r.feature) : has_feat(this, r.feature)) mask |= r.bits;
  // The 32-bit processor has no VMX, PCID or FS/GS base instructions.
  if (!kv_build::x86_64) mask &= ~(KV_CR4_VMXE | KV_CR4_PCIDE | KV_CR4_FSGSBASE);
  return mask;
}

u32 kv_processor_c::compute_efer_allow_mask() const {
  u32 mask = 0;
  if (has_feat(this, KV_FEAT_NX)) mask |= KV_EFER_NXE;
  if (has_isa(this, KV_ISA_SYSCALL_SYSRET_LEGACY)) mask |= KV_EFER_SCE;
  // The bits inside this block need long mode as well as their own feature, so a model without
  // long mode never gets them. SCE can come from either the legacy SYSCALL feature or long mode.
  if (kv_build::x86_64 && has_feat(this, KV_FEAT_LONG_MODE)) {
    mask |= KV_EFER_SCE | KV_EFER_LME | KV_EFER_LMA;
    if (has_feat(this, KV_FEAT_FFXSR)) mask |= 1u << 14;
    if (has_isa(this, KV_ISA_SVM)) mask |= 1u << 12;
  }
  return mask;
}

// ---- MOV to and from CR0 (or CR8 through LOCK), CR2, CR3 and CR4

KV_HANDLER(MOV_CR0Rd) {
  cr_privilege_check(cpu, "MOV_CR0Rd", false);
  cpu->invalidate_fetch_window();
  u32 v = cpu->get_reg32(i->src1);
  // Index 0 is CR0; any other index reaching this form is handled as CR8. The operand has 32 bits,
  // so the check on the upper half in check_CR0 cannot fail here.
  if (i->dst == 0) {
    write_cr0(cpu, u32(guest_cr0_write(cpu, i, v)));
  } else {
    if (!guest_cr8_write(cpu, i, v)) write_cr8(cpu, v);
  }
  return kv_end_trace(cpu);
}

KV_HANDLER(MOV_CR2Rd) {
  cr_privilege_check(cpu, "MOV_CR2Rd", false);
  // CR2 only holds a fault address and affects no translation, so there is no flush and the trace
  // goes on. The 32-bit operand is zero-extended.
  cpu->CR2 = cpu->get_reg32(i->src1);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(MOV_CR3Rd) {
  cr_privilege_check(cpu, "MOV_CR3Rd", false);
  cpu->invalidate_fetch_window();
  u32 v = cpu->get_reg32(i->src1);
  guest_cr_access(cpu, i, 3, false, v);
  // The new table is tested before CR3 is stored, so a failed load raises #GP(0) with the old CR3
  // still in place.
  if (legacy_pae_paging(cpu, cpu->CR0, cpu->CR4) && !cpu->load_pdptrs(v)) {
    cpu->log.log_error("MOV_CR3Rd(): PDPTR check failed !");
    cpu->exception(13, 0);
  }
  cpu->CR3 = v;
  flush_for_cr3(cpu);
  return kv_end_trace(cpu);
}

KV_HANDLER(MOV_CR4Rd) {
  cr_privilege_check(cpu, "MOV_CR4Rd", false);
  cpu->invalidate_fetch_window();
  write_cr4(cpu, u32(guest_cr4_write(cpu, i, cpu->get_reg32(i->src1))));
  return kv_end_trace(cpu);
}

KV_HANDLER(MOV_RdCR0) {
  cr_privilege_check(cpu, "MOV_RdCR0", false);
  cpu->set_reg32(i->dst, i->src1 == 0 ? u32(guest_cr0(cpu)) : guest_read_cr8(cpu, i));
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(MOV_RdCR2) {
  cr_privilege_check(cpu, "MOV_RdCR2", false);
  cpu->set_reg32(i->dst, u32(cpu->CR2));
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(MOV_RdCR3) {
  cr_privilege_check(cpu, "MOV_RdCR3", false);
  guest_cr_access(cpu, i, 3, true, 0);
  cpu->set_reg32(i->dst, u32(cpu->CR3));
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(MOV_RdCR4) {
  cr_privilege_check(cpu, "MOV_RdCR4", false);
  cpu->set_reg32(i->dst, u32(guest_cr4(cpu)));
  return KV_NEXT_INSTR(i);
}

#if KV_SUPPORT_X86_64
namespace {
// The 64-bit forms of CR2, CR3 and CR4 take exactly that index; REX.R must not extend it.
void cr_index_check(kv_processor_c* cpu, unsigned reg, unsigned want, const char* who) {
  // The handlers call this before the privilege check, so a wrong index at CPL 3 raises #UD and
  // not #GP(0).
  if (reg != want) {
    cpu->log.log_error("%s: #UD - register index out of range", who);
    cpu->exception(6, 0);
  }
}
}  // namespace

KV_HANDLER(MOV_CR0Rq) {
  if (i->dst != 0 && i->dst != 8) {
    cpu->log.log_error("MOV_CR0Rq: #UD - register index out of range");
    cpu->exception(6, 0);
  }
  cr_privilege_check(cpu, "MOV_CR0Rq", true);
  cpu->invalidate_fetch_window();
  u64 v = cpu->gen_reg[i->src1];
  if (i->dst == 0) {
    // The full 64 bits are passed on, so a value such as 0x100000011 is refused by check_CR0
    // instead of being truncated.
    write_cr0(cpu, guest_cr0_write(cpu, i, v));
  } else {
    if (!guest_cr8_write(cpu, i, v)) write_cr8(cpu, v);
  }
  return kv_end_trace(cpu);
}

KV_HANDLER(MOV_CR2Rq) {
  cr_index_check(cpu, i->dst, 2, "MOV_CR2Rq");
  cr_privilege_check(cpu, "MOV_CR2Rq", true);
  cpu->CR2 = cpu->gen_reg[i->src1];
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(MOV_CR3Rq) {
  cr_index_check(cpu, i->dst, 3, "MOV_CR3Rq");
  cr_privilege_check(cpu, "MOV_CR3Rq", true);
  cpu->invalidate_fetch_window();
  u64 v = cpu->gen_reg[i->src1];
  // With PCIDs bit 63 asks to keep the cached translations; it is a hint, not part of
  // CR3 (flushing anyway is allowed).
  if (cpu->CR4 & KV_CR4_PCIDE) v &= ~(u64(1) << 63);
  guest_cr_access(cpu, i, 3, false, v);
  if (!cpu->SetCR3(v)) cpu->exception(13, 0);
  return kv_end_trace(cpu);
}

KV_HANDLER(MOV_CR4Rq) {
  cr_index_check(cpu, i->dst, 4, "MOV_CR4Rq");
  cr_privilege_check(cpu, "MOV_CR4Rq", true);
  cpu->invalidate_fetch_window();
  write_cr4(cpu, guest_cr4_write(cpu, i, cpu->gen_reg[i->src1]));
  return kv_end_trace(cpu);
}

KV_HANDLER(MOV_RqCR0) {
  if (i->src1 != 0 && i->src1 != 8) {
    cpu->log.log_error("MOV_RqCR0: #UD - register index out of range");
    cpu->exception(6, 0);
  }
  cr_privilege_check(cpu, "MOV_RqCR0", true);
  cpu->gen_reg[i->dst] = i->src1 == 0 ? guest_cr0(cpu) : guest_read_cr8(cpu, i);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(MOV_RqCR2) {
  cr_index_check(cpu, i->src1, 2, "MOV_RqCR2");
  cr_privilege_check(cpu, "MOV_RqCR2", true);
  cpu->gen_reg[i->dst] = cpu->CR2;
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(MOV_RqCR3) {
  cr_index_check(cpu, i->src1, 3, "MOV_RqCR3");
  cr_privilege_check(cpu, "MOV_RqCR3", true);
  guest_cr_access(cpu, i, 3, true, 0);
  cpu->gen_reg[i->dst] = cpu->CR3;
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(MOV_RqCR4) {
  cr_index_check(cpu, i->src1, 4, "MOV_RqCR4");
  cr_privilege_check(cpu, "MOV_RqCR4", true);
  cpu->gen_reg[i->dst] = guest_cr4(cpu);
  return KV_NEXT_INSTR(i);
}
#endif

// ---- the machine status word and CLTS

KV_HANDLER(SMSW_Ew_reg) {
  // There is no privilege check: SMSW works at any CPL. A 32-bit register receives the low 32 bits
  // of CR0, a 16-bit one only the low word.
  if (i->os32L())
    cpu->set_reg32(i->dst, u32(guest_cr0(cpu)));
  else
    cpu->set_reg16(i->dst, u16(guest_cr0(cpu)));
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(SMSW_Ew_mem) {
  // The memory form stores 16 bits whatever the operand size, unlike the register form.
  u64 ea = kv_effective_address(cpu, i);
#if KV_SUPPORT_X86_64
  if (cpu->cpu_mode == KV_MODE_LONG_64) {
    cpu->write_virtual_word_64(i->seg, ea, u16(guest_cr0(cpu)));
    return KV_NEXT_INSTR(i);
  }
#endif
  cpu->write_virtual_word_32(i->seg, u32(ea), u16(guest_cr0(cpu)));
  return KV_NEXT_INSTR(i);
}

// LMSW sets PE but never clears it, and changes only bits 0-3.
KV_HANDLER(LMSW_Ew) {
  // Checked before the operand is read, so at CPL 3 the #GP(0) comes ahead of any fault from the
  // memory access.
  cr_privilege_check(cpu, "LMSW", false);
  u16 msw;
  if (i->is_register_form()) {
    msw = cpu->get_reg16(i->dst);
  } else {
    u64 ea = kv_effective_address(cpu, i);
#if KV_SUPPORT_X86_64
    if (cpu->cpu_mode == KV_MODE_LONG_64)
      msw = cpu->read_virtual_word_64(i->seg, ea);
    else
#endif
      msw = cpu->read_virtual_word_32(i->seg, u32(ea));
  }
#if KV_SUPPORT_VMX
  if (cpu->in_vmx_guest) msw = cpu->vmexit_for_lmsw(i, msw);
#endif
  // ORing in the current PE is what keeps it set: with CR0 = 0x80000011 and an operand of 8, the
  // low four bits become 8 | 1 = 9 and the result is 0x80000019. Operand bits above bit 3 are
  // masked off.
  u32 v = (cpu->CR0 & ~u32(0xF)) | ((msw | (cpu->CR0 & KV_CR0_PE)) & 0xF);
  write_cr0(cpu, v);
  return kv_end_trace(cpu);
}

KV_HANDLER(CLTS) {
  if (cpu->cpl() != 0) {
    cpu->log.log_error("CLTS: priveledge check failed, generate #GP(0)");
    cpu->exception(13, 0);
  }
#if KV_SUPPORT_VMX
  // A true result means the guest's CLTS has been dealt with, so the real TS stays as it is.
  if (cpu->in_vmx_guest && cpu->vmexit_for_clts()) return kv_end_trace(cpu);
#endif
  // Only TS changes, so SetCR0 with its checks and flushes is not needed. The SSE and AVX gates
  // still have to be recomputed after the store, as they are there.
  cpu->CR0 &= ~u32(KV_CR0_TS);
  cpu->recompute_sse_gate();
  cpu->recompute_avx_gate();
  return kv_end_trace(cpu);
}

// ---- RDMSR and WRMSR (the registers themselves are cpu/msr.cc's)

KV_HANDLER(RDMSR) {
  (void)i;
  // Ends the trace although it is a read, unlike the MOV forms that read a control register and go
  // on to the next record.
  rdmsr_instruction(cpu);
  return kv_end_trace(cpu);
}

KV_HANDLER(WRMSR) {
  (void)i;
  wrmsr_instruction(cpu);
  return kv_end_trace(cpu);
}
