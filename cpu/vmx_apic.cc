// The virtual APIC of a VMX guest: the guest's APIC registers live in the virtual-APIC
// page (guest memory named by the VMCS), its accesses to the APIC-access page are served
// from there, and writes to the TPR, the EOI register and the ICR are virtualized the way
// the processor does it. A write that needs work after the instruction (a trap) sets a
// bit of pending_event; the event service calls process_vapic_traps at the next
// instruction boundary. Accesses the controls do not virtualize leave the guest (exits 44
// and 56); a TPR below the threshold exits 43, an EOI named by the EOI-exit bitmap 45.
#include "cpu/cpu.h"

#if KV_SUPPORT_VMX

#include <cstring>

#include "cpu/cpu_services.h"
#include "framework/debug_guard.h"

namespace {

enum : unsigned { kPhysVapic = 21 };  // the debugger's name of these accesses

// Virtual-APIC page offsets (each register a dword in a 16-byte slot).
enum : u32 {
  kVtpr = 0x80,
  kVtprHigh = 0x84,  // upper half of an x2APIC TPR write
  kVppr = 0xA0,
  kVeoi = 0xB0,
  kVisr = 0x100,
  kVirr = 0x200,
  kVicrLow = 0x300,
  kVicrHigh = 0x310,
  kVselfIpi = 0x3F0  // the x2APIC self-IPI register (MSR 0x83F) and its upper half at 0x3F4
};

// The controls this unit consults.
enum : u32 {
  kProcIntrWindowExiting = 1u << 2,
  kProcUseTprShadow = 1u << 21,
  kProc2VirtualizeApicAccesses = 1u << 0,
  kProc2VirtualizeX2apic = 1u << 4,
  kProc2ApicRegisterVirtualization = 1u << 8,
  kProc2VirtualInterruptDelivery = 1u << 9
};

enum : u32 {
  kExitTprBelowThreshold = 43,
  kExitApicAccess = 44,
  kExitVirtualizedEoi = 45,
  kExitApicWrite = 56
};

enum : u32 { kVapicTraps = KV_PEND_VMX_VTPR | KV_PEND_VMX_VEOI | KV_PEND_VMX_VAPIC_WRITE };

// Registers whose reads APIC-register virtualization serves from the virtual-APIC page
// (by offset AND 0x3FC): ID, version, TPR, EOI, LDR, DFR, SVR, ISR, TMR, IRR, ESR, the
// ICR, the LVT entries, the timer's initial count and its divide configuration.
bool virtualized_read_offset(u32 offset) {
  const u32 o = offset & 0x3FC;
  switch (o) {
    case 0x20:
    case 0x30:
    case 0x80:
    case 0xB0:
    case 0xD0:
    case 0xE0:
    case 0xF0:
    case 0x3E0: return true;
    default: break;
  }
  if (o & 0xF) return false;
  return (o >= 0x100 && o <= 0x1F0) || (o >= 0x200 && o <= 0x280) || (o >= 0x300 && o <= 0x380);
}

// Registers whose writes go to the virtual-APIC page and trap: the EOI and ICR low
// always (their traps virtualize them), the others only with APIC-register
// virtualization (the hypervisor emulates them on the APIC-write exit).
bool virtualized_write_offset(u32 offset, bool register_virtualization) {
  const u32 o = offset & 0x3FC;
  if (o == kVeoi || o == kVicrLow) return true;
  if (!register_virtualization) return false;
  switch (o) {
    case 0x20:
    case 0x80:
    case 0xD0:
    case 0xE0:
    case 0xF0:
    case 0x280:
    case 0x3E0: return true;
    default: return o >= 0x310 && o <= 0x380 && !(o & 0xF);
  }
}

}  // namespace

u32 kv_processor_c::vapic_page_read32(u32 offset) {
  const u64 paddr = VMCS_CACHE.virtual_apic_page_addr + offset;
  u32 value;
  readPhysicalPage(this, paddr, 4, &value);
  kv_dbg_note_physical_access(this, paddr, 4, KV_READ, kPhysVapic, &value);
  return value;
}

void kv_processor_c::vapic_page_write32(u32 offset, u32 value) {
  const u64 paddr = VMCS_CACHE.virtual_apic_page_addr + offset;
  writePhysicalPage(this, paddr, 4, &value);
  kv_dbg_note_physical_access(this, paddr, 4, KV_WRITE, kPhysVapic, &value);
}

// Clears the vector's bit in the 256-bit array at `base` (eight dwords 16 bytes apart)
// and returns the highest vector still set, 0 for none.
unsigned kv_processor_c::vapic_clear_vector_highest(u32 base, unsigned vector) {
  unsigned highest = 0;
  for (unsigned n = 0; n < 8; n++) {
    u32 word = vapic_page_read32(base + 16 * n);
    if (n == vector / 32) {
      word &= ~(1u << (vector & 31));
      vapic_page_write32(base + 16 * n, word);
    }
    for (unsigned b = 0; b < 32; b++)
      if (word & (1u << b)) highest = 32 * n + b;
  }
  return highest;
}

void kv_processor_c::set_vapic_trap(u32 bit) {
  pending_event |= bit;
  if (!(event_mask & bit)) async_event = 1;
}

// ---- the APIC-access page

bool kv_processor_c::vapic_check_access_offset(u32 offset, unsigned len) {
  if ((offset & ~3u) != ((offset + len - 1) & ~3u)) {
    log.log_error("Virtual APIC access at offset 0x%08x spans 32-bit boundary !", offset);
    return false;
  }
  // One APIC-access write per instruction can be virtualized: its trap names one offset.
  if ((pending_event & kVapicTraps) && offset != VMCS_CACHE.apic_access) {
    log.log_error("Second APIC virtualization at offset 0x%08x (first access at offset 0x%08x)", offset,
                  VMCS_CACHE.apic_access);
    return false;
  }
  if (!(VMCS_CACHE.vmexec_ctrls2 & kProcUseTprShadow) || offset >= 0x400 || len > 4) return false;
  VMCS_CACHE.apic_access = offset;
  return true;
}

void kv_processor_c::vmexit_for_apic_access(u32 offset, u32 type) {
  // The exit's own MSR-store list on the APIC-access page would exit again, without end:
  // a hypervisor's error, and such an access is served as a plain one.
  if (vapic_exit_in_progress) {
    log.log_error("VMEXIT: a VM-exit access hit the APIC-access page at offset 0x%03x", offset);
    return;
  }
  vapic_exit_in_progress = 1;
  if (delivering_event) type = 3;
  perform_vmexit(kExitApicAccess, offset | type << 12);
}

void kv_processor_c::vapic_assert_virtualizing() {
  if (!(VMCS_CACHE.vmexec_ctrls3 & kProc2VirtualizeApicAccesses))
    log.log_panic("failed assertion \"%s\" at %s:%d\n",
                  "SECONDARY_VMEXEC_CONTROL(VMX_VM_EXEC_CTRL3_VIRTUALIZE_APIC_ACCESSES)", "vapic", __LINE__);
}

u64 kv_processor_c::vapic_access_read(u64 paddr, unsigned len, void* data) {
  (void)data;
  vapic_assert_virtualizing();
  KV_LOG_DEBUG(&log, "Virtual Apic RD 0x%016" FMT_X64 " len = %d", paddr, int(len));
  const u32 offset = u32(paddr & 0xFFF);
  if (vapic_check_access_offset(offset, len)) {
    const bool virtualized = (VMCS_CACHE.vmexec_ctrls3 & kProc2ApicRegisterVirtualization)
                                 ? virtualized_read_offset(offset)
                                 : offset == kVtpr;
    if (virtualized) return VMCS_CACHE.virtual_apic_page_addr + offset;
  }
  vmexit_for_apic_access(offset, 0);
  return paddr;
}

void kv_processor_c::vapic_access_write(u64 paddr, unsigned len, const void* data) {
  vapic_assert_virtualizing();
  KV_LOG_DEBUG(&log, "Virtual Apic WR 0x%016" FMT_X64 " len = %d", paddr, int(len));
  const u32 offset = u32(paddr & 0xFFF);
  const u32 proc2 = VMCS_CACHE.vmexec_ctrls3;
  if (vapic_check_access_offset(offset, len)) {
    if (offset == kVtpr) {
      // A TPR write keeps only its low byte.
      u32 vtpr = *static_cast<const u8*>(data);
      const u64 vtpr_addr = VMCS_CACHE.virtual_apic_page_addr + kVtpr;
      writePhysicalPage(this, vtpr_addr, 4, &vtpr);
      kv_dbg_note_physical_access(this, vtpr_addr, 4, KV_WRITE, kPhysVapic, &vtpr);
      set_vapic_trap(KV_PEND_VMX_VTPR);
      return;
    }
    const bool vid = proc2 & kProc2VirtualInterruptDelivery;
    const bool regs = proc2 & kProc2ApicRegisterVirtualization;
    if (vid && offset == kVeoi) set_vapic_trap(KV_PEND_VMX_VEOI);
    if ((regs || vid) && virtualized_write_offset(offset, regs)) {
      const u64 dest = VMCS_CACHE.virtual_apic_page_addr + offset;
      u8 bytes[4];
      std::memcpy(bytes, data, len);
      writePhysicalPage(this, dest, len, bytes);
      kv_dbg_note_physical_access(this, dest, len, KV_WRITE, kPhysVapic, bytes);
      set_vapic_trap(KV_PEND_VMX_VAPIC_WRITE);
      return;
    }
  }
  vmexit_for_apic_access(offset, 1);
}

// The physical routing's entry for an access to the APIC-access page: a read is served
// from the virtual-APIC location it is redirected to, through the normal routing.
void kv_processor_c::vapic_routed_read(u64 paddr, unsigned len, void* data) {
  paddr = vapic_access_read(paddr, len, data);
  if (lapic.is_selected(paddr)) return lapic.mmio_read(paddr, len, data);
  readPhysicalPage(this, paddr, len, data);
  kv_dbg_note_physical_access(this, paddr, len, KV_READ, kPhysVapic, data);
}

// ---- the traps and their virtualization

void kv_processor_c::process_vapic_traps() {
  const u32 pend = pending_event;
  pending_event &= ~u32(KV_PEND_VMX_VAPIC_WRITE);
  if (pend & KV_PEND_VMX_VTPR) {
    on_vtpr_write();
  } else if (pend & KV_PEND_VMX_VEOI) {
    on_veoi_write();
  } else {
    const u32 offset = VMCS_CACHE.apic_access;
    KV_LOG_DEBUG(&log, "Trap Event: Virtual Apic Access Trap offset = %08x", offset);
    if (offset >= kVicrHigh && offset <= kVicrHigh + 3) {
      // Only the destination field of ICR high exists: a write leaves bits 23:0 zero.
      KV_LOG_DEBUG(&log, "Virtual Apic Access Trap: Clearing ICR_HI[23:0]");
      vapic_page_write32(kVicrHigh, vapic_page_read32(kVicrHigh) & 0xFF000000u);
    } else if (offset == kVicrLow) {
      on_vicr_low_write();
    } else {
      perform_vmexit(kExitApicWrite, offset);
    }
  }
}

void kv_processor_c::on_vtpr_write() {
  KV_LOG_DEBUG(&log, "Trap Event: VTPR Write Trap");
  pending_event &= ~u32(KV_PEND_VMX_VTPR);
  if (VMCS_CACHE.vmexec_ctrls3 & kProc2VirtualInterruptDelivery) {
    virtualize_ppr();
    evaluate_pending_virtual_interrupts();
  } else if (((vapic_page_read32(kVtpr) >> 4) & 0xF) < VMCS_CACHE.vm_tpr_threshold) {
    perform_vmexit(kExitTprBelowThreshold, 0);
  }
}

void kv_processor_c::on_veoi_write() {
  KV_LOG_DEBUG(&log, "Trap Event: VEOI Write Trap");
  pending_event &= ~u32(KV_PEND_VMX_VEOI);
  if (VMCS_CACHE.vmexec_ctrls3 & kProc2VirtualInterruptDelivery)
    virtualize_eoi();
  else
    perform_vmexit(kExitApicWrite, kVeoi);
}

void kv_processor_c::virtualize_ppr() {
  vmcs_cache_t& c = VMCS_CACHE;
  const u32 vtpr = vapic_page_read32(kVtpr);
  const u32 vppr = ((vtpr >> 4) & 0xF) >= u32(c.svi >> 4) ? vtpr & 0xFF : c.svi & 0xF0u;
  c.vppr = u8(vppr);
  vapic_page_write32(kVppr, vppr);
}

void kv_processor_c::evaluate_pending_virtual_interrupts() {
  const vmcs_cache_t& c = VMCS_CACHE;
  if ((c.vmexec_ctrls2 & kProcIntrWindowExiting) || (c.vppr >> 4) >= (c.rvi >> 4)) {
    KV_LOG_DEBUG(&log, "Clear Virtual Interrupt Vector 0x%x", unsigned(c.rvi));
    pending_event &= ~u32(KV_PEND_VMX_VIRT_INTR);
  } else {
    KV_LOG_DEBUG(&log, "Pending Virtual Interrupt Vector 0x%x", unsigned(c.rvi));
    pending_event |= KV_PEND_VMX_VIRT_INTR;
    if (!(event_mask & KV_PEND_VMX_VIRT_INTR)) async_event = 1;
  }
}

void kv_processor_c::virtualize_eoi() {
  vmcs_cache_t& c = VMCS_CACHE;
  vapic_page_write32(kVeoi, 0);
  const unsigned vector = c.svi;
  c.svi = u8(vapic_clear_vector_highest(kVisr, vector));
  virtualize_ppr();
  if ((c.eoi_exit_bitmap[vector / 32] >> (vector & 31)) & 1)
    perform_vmexit(kExitVirtualizedEoi, vector);
  else
    evaluate_pending_virtual_interrupts();
}

void kv_processor_c::post_virtual_interrupt(unsigned vector) {
  vmcs_cache_t& c = VMCS_CACHE;
  const u32 slot = kVirr + 16 * (vector / 32);
  vapic_page_write32(slot, vapic_page_read32(slot) | 1u << (vector & 31));
  if (vector >= c.rvi) c.rvi = u8(vector);
  evaluate_pending_virtual_interrupts();
}

void kv_processor_c::on_vicr_low_write() {
  const u32 icr = vapic_page_read32(kVicrLow);
  const unsigned vector = icr & 0xFF;
  // A fixed, edge-triggered self IPI with a valid vector is virtualized; anything else
  // (another destination, delivery mode or a reserved bit) is the hypervisor's.
  if ((VMCS_CACHE.vmexec_ctrls3 & kProc2VirtualInterruptDelivery) && !(icr & 0xFFF3B700u) &&
      ((icr >> 18) & 3) == 1 && vector > 15)
    post_virtual_interrupt(vector);
  else
    perform_vmexit(kExitApicWrite, kVicrLow);
}

// ---- x2APIC MSRs of a guest with "virtualize x2APIC mode"

bool kv_processor_c::vapic_msr_read(u32 index, u64* value) {
  const u32 proc2 = VMCS_CACHE.vmexec_ctrls3;
  if (!(proc2 & kProc2VirtualizeX2apic) || index < 0x800 || index > 0x8FF) return false;
  if (index != 0x808 && !(proc2 & kProc2ApicRegisterVirtualization)) return false;
  const u32 offset = (index & 0xFF) * 16;
  *value = u64(vapic_page_read32(offset + 4)) << 32 | vapic_page_read32(offset);
  return true;
}

bool kv_processor_c::vapic_msr_write(u32 index, u64 value) {
  if (!(VMCS_CACHE.vmexec_ctrls3 & kProc2VirtualizeX2apic) || index < 0x800 || index > 0x8FF) return false;
  if (index == 0x808) {
    if (value > 0xFF) exception(13, 0);
    vapic_page_write32(kVtpr, u32(value));
    vapic_page_write32(kVtprHigh, 0);
    on_vtpr_write();
    return true;
  }
  if (!(VMCS_CACHE.vmexec_ctrls3 & kProc2VirtualInterruptDelivery)) return false;
  if (index == 0x80B) {
    if (value != 0) exception(13, 0);
    KV_LOG_DEBUG(&log, "Trap Event: VEOI Write Trap");
    pending_event &= ~u32(KV_PEND_VMX_VEOI);
    virtualize_eoi();
    return true;
  }
  if (index == 0x83F) {
    if (value > 0xFF) exception(13, 0);
    const unsigned vector = unsigned(value);
    if (vector > 15) {
      post_virtual_interrupt(vector);
    } else {
      vapic_page_write32(kVselfIpi, vector);
      vapic_page_write32(kVselfIpi + 4, 0);
      perform_vmexit(kExitApicWrite, kVselfIpi);
    }
    return true;
  }
  return false;
}

// ---- delivery of the virtual interrupt RVI names, through the guest's IDT

void kv_processor_c::deliver_virtual_interrupt() {
  vmcs_cache_t& c = VMCS_CACHE;
  const unsigned vector = c.rvi;
  const u32 isr = kVisr + 16 * (vector / 32);
  vapic_page_write32(isr, vapic_page_read32(isr) | 1u << (vector & 31));
  c.svi = u8(vector);
  c.vppr = u8(vector & 0xF0);
  vapic_page_write32(kVppr, c.vppr);
  c.rvi = u8(vapic_clear_vector_highest(kVirr, vector));
  pending_event &= ~u32(KV_PEND_VMX_VIRT_INTR);
  // An exit while the interrupt is being delivered reports it as an external interrupt.
  vmx_idt_vectoring_info = vector;
  vmx_idt_vectoring_error = 0;
  vmx_iret_nmi_unblock = 0;
  ext_flag = 1;
  interrupt(vector, KV_EVENT_EXTERNAL_INTERRUPT, false, 0);
  ext_flag = 0;
  sync_chain();
  prev_rip = RIP();
}

#endif  // KV_SUPPORT_VMX
