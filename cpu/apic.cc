// The local APIC's registers and priorities: the memory-mapped page, the x2APIC MSRs,
// interrupt requests, acceptance, EOI and the task priority.
#include "cpu/apic.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/cpuid_model.h"
#include "cpu/msr.h"
#include "framework/pc_system.h"

// Timers are registered once here and released in the destructor; a reset goes through the disarm
// calls and registers nothing anew. The apic0 log name holds only until reset_registers derives
// one from the CPU's id.
kv_local_apic_c::kv_local_apic_c(kv_processor_c* owner) : cpu(owner) {
  log.set_log_name_and_tag("apic0", "APIC0");
  timer_handle = kv_pc_services.timer_register_ticks(this, periodic_handler, 0, false, false, "lapic");
#if KV_SUPPORT_VMX
  vmx_timer_handle = kv_pc_services.timer_register_ticks(this, vmx_preemption_timer_expired, 0, false, false,
                                                         "vmx_preemtion");
  KV_LOG_DEBUG(&log, "vmx_timer is = %d", vmx_timer_handle);
#endif
}

kv_local_apic_c::~kv_local_apic_c() {
  if (timer_handle != KV_NO_TIMER) kv_pc_services.unregisterTimer(timer_handle);
#if KV_SUPPORT_VMX
  if (vmx_timer_handle != KV_NO_TIMER) kv_pc_services.unregisterTimer(vmx_timer_handle);
#endif
}

bool kv_local_apic_c::has_ext_registers() const { return (cpu->cpu_extension_mask >> KV_FEAT_XAPIC_EXT) & 1; }

void kv_local_apic_c::reset(unsigned kind) {
  (void)kind;
  // Must come first: it sets apic_id from the CPU's index, and the bootstrap flag below depends on
  // that id.
  reset_registers();
#if KV_SUPPORT_VMX
  vmx_timer_disarm();
#endif
  // CPU 0 gets 0xFEE00000 | 0x800 | 0x100 = 0xFEE00900, the others 0xFEE00800. set_base then takes
  // bits 10-11 of this value, which are 2, so the APIC comes up in xAPIC mode with its page
  // mapped.
  cpu->msr.apicbase = u64(KV_APIC_DEFAULT_BASE) | 0x800 | (apic_id == 0 ? 0x100 : 0);
  set_base(cpu->msr.apicbase);
}

// Every register as at power-up, the id the initial one: what a reset leaves, and what
// a global disable through the APIC base MSR leaves too.
void kv_local_apic_c::reset_registers() {
  apic_id = cpu->cpu_id;
  char name[16], tag[16];
  std::snprintf(name, sizeof name, "apic%x", apic_id);
  std::snprintf(tag, sizeof tag, "APIC%x", apic_id);
  log.set_log_name_and_tag(name, tag);
  // A kv_cpu_count of 0 skips the check, since there is no limit yet to compare the id with.
  if (apic_id >= kv_cpu_count && kv_cpu_count)
    log.log_panic("PANIC: invalid APIC_ID assigned %d (max = %d)", int(apic_id), int(kv_cpu_count - 1));
  xapic = kv_apic_xapic != 0;
  base_addr = KV_APIC_DEFAULT_BASE;
  mode = KV_APIC_XAPIC;
  error_status = shadow_error_status = 0;
  ldr = 0;
  dest_format = 0xF;
  task_priority = 0;
  std::memset(isr, 0, sizeof isr);
  std::memset(tmr, 0, sizeof tmr);
  std::memset(irr, 0, sizeof irr);
  // Each vector starts enabled. highest_priority_int skips vectors whose ier entry is 0, so
  // clearing this array like the three above would block all delivery.
  std::memset(ier, 1, sizeof ier);
  // A divide configuration of 0 means divide by 2: the timer runs at the rate the
  // register shows from the start.
  timer_divconf = 0;
  timer_divide_factor = 2;
  timer_initial = timer_current = 0;
  ticksInitial = 0;
  timer_disarm();
  // Bit 16 is the mask bit: no local source can interrupt until software enables the APIC and
  // rewrites the entry.
  for (u32& e : lvt) e = 0x00010000;
  spurious_vector = 0xFF;
  software_enabled = focus_disable = false;
  version = xapic ? 0x00050014 : 0x00030010;
  xapic_ext = 0;
  icr_hi = icr_lo = 0;
  // irr was just emptied, so a request still raised to the CPU would find no vector in
  // acknowledge_int and be answered with the spurious one.
  cpu->pending_event &= ~u32(KV_PEND_LAPIC_INTR);
  // Has to follow the assignments to version and xapic_ext above, which would otherwise overwrite
  // the bits it sets.
  if (has_ext_registers()) enable_xapic_extensions();
}

// Advertises the extended register space in version bit 31 and turns on both features: bit 0 of
// xapic_ext lets write_ier act, bit 1 lets receive_seoi act. The guest can change the two bits
// later through register 0x410.
void kv_local_apic_c::enable_xapic_extensions() {
  version |= 0x80000000u;
  xapic_ext = 3;
}

// Takes a whole APIC base MSR value: bits 10-11 become the mode, the low 12 bits are dropped from
// the page address. It does not store the MSR itself; reset writes cpu->msr.apicbase before
// calling.
void kv_local_apic_c::set_base(u64 value) {
  mode = u32(value >> 10) & 3;
  // The x2APIC logical id is fixed by the APIC id: cluster in bits 16-31, one bit of the
  // sixteen members below.
  if (mode == KV_APIC_X2APIC) ldr = (1u << (apic_id & 0xF)) | ((apic_id & ~0xFu) << 16);
  base_addr = value & ~u64(0xFFF);
  KV_LOG_INFO(&log, "allocate APIC id=%d (MMIO %s) to 0x%012" PRIx64, int(apic_id),
              mode == KV_APIC_XAPIC ? "enabled" : "disabled", base_addr);
}

bool kv_local_apic_c::is_selected(u64 paddr) {
  // Only xAPIC mode answers on the memory page; in x2APIC mode or when disabled, the address is
  // not claimed by the APIC.
  if (mode != KV_APIC_XAPIC || (paddr & ~u64(0xFFF)) != base_addr) return false;
  if (paddr & 0xF) KV_LOG_INFO(&log, "warning: misaligned APIC access. addr=0x%012" PRIx64, paddr);
  return true;
}

// A malformed access is the guest's error, reported (the log bounds a guest that repeats
// it) while the machine goes on. A refused read answers zeros: the caller's buffer must
// not carry host memory into the guest; a refused write changes nothing.
void kv_local_apic_c::mmio_read(u64 paddr, unsigned len, void* data) {
  if ((paddr & 3) + len > 4) {
    log.log_error("APIC read at address 0x%012" PRIx64 " spans 32-bit boundary !", paddr);
    std::memset(data, 0, len);
    return;
  }
  // The whole dword is read and the wanted bytes shifted down: a 2-byte read at offset 0x32
  // fetches register 0x030 and shifts it right by 16, leaving the upper half of the version.
  u32 value = read_aligned(u32(paddr & 0xFF0)) >> (8 * (paddr & 3));
  if (len == 1 || len == 2 || len == 4) {
    std::memcpy(data, &value, len);  // little-endian host
  } else {
    log.log_error("Unsupported APIC read at address 0x%012" PRIx64 ", len=%d", paddr, int(len));
    std::memset(data, 0, len);
  }
}

void kv_local_apic_c::mmio_write(u64 paddr, unsigned len, u32 value) {
  if (len != 4) {
    log.log_error("APIC write with len=%d (should be 4)", int(len));
    return;
  }
  // Registers sit 16 bytes apart and only the first dword of each slot is writable, so 0x084 is
  // refused although it is dword-aligned.
  if (paddr & 0xF) {
    log.log_error("APIC write at unaligned address 0x%012" PRIx64, paddr);
    return;
  }
  write_aligned(u32(paddr & 0xFF0), value);
}

namespace {
// 32 vectors of a state array as one register.
u32 vector_bits(const u8* array, unsigned reg) {
  // Register reg covers vectors 32 * reg to 32 * reg + 31. Vector 0x31 (49) in service appears at
  // offset 0x110, which is reg 1, as bit 17.
  u32 v = 0;
  for (unsigned b = 0; b < 32; b++) v |= u32(array[reg * 32 + b] & 1) << b;
  return v;
}
}  // namespace

u32 kv_local_apic_c::read_aligned(u32 offset) {
  KV_LOG_DEBUG(&log, "LAPIC read from register 0x%04x", offset);
  u32 v = 0;
  bool ok = true;
  // Tested before the ranges, so the ier registers at 0x480 and up stay hidden when the CPU lacks
  // the extended registers.
  if (offset >= 0x400 && !has_ext_registers()) {
    ok = false;
  } else if (offset >= 0x100 && offset <= 0x170) {
    v = vector_bits(isr, (offset - 0x100) >> 4);
  } else if (offset >= 0x180 && offset <= 0x1F0) {
    v = vector_bits(tmr, (offset - 0x180) >> 4);
  } else if (offset >= 0x200 && offset <= 0x270) {
    v = vector_bits(irr, (offset - 0x200) >> 4);
  } else if (offset >= 0x320 && offset <= 0x370) {
    v = lvt[(offset - 0x320) >> 4];
  } else if (offset >= 0x480 && offset <= 0x4F0) {
    v = vector_bits(ier, (offset - 0x480) >> 4);
  } else {
    switch (offset) {
      case 0x020: v = apic_id << 24; break;
      case 0x030: v = version; break;
      case 0x080: v = task_priority; break;
      case 0x090: v = get_apr(); break;
      case 0x0A0: v = get_ppr(); break;
      case 0x0B0: v = 0; break;
      case 0x0D0: v = (kv_apic_id_mask & ldr) << 24; break;
      case 0x0E0: v = dest_format << 28 | 0x0FFFFFFF; break;
      case 0x0F0: v = spurious_vector | (software_enabled ? 0x100 : 0) | (focus_disable ? 0x200 : 0); break;
      case 0x280: v = error_status; break;
      case 0x300: v = icr_lo; break;
      case 0x310: v = icr_hi; break;
      case 0x380: v = timer_initial; break;
      case 0x390: v = get_current_timer_count(); break;
      case 0x3E0: v = timer_divconf; break;
      case 0x400: v = 3; break;
      case 0x410: v = xapic_ext; break;
      case 0x420: v = 0; break;
      default: ok = false; break;  // including 0x0C0, the remote read register
    }
  }
  if (!ok) {
    // The error goes to the shadow copy only; the guest sees it at 0x280 after its next write to
    // that register.
    shadow_error_status |= KV_APIC_ERR_ILLEGAL_ADDR;
    log.log_error("APIC read: register %x not implemented", offset);
    return 0;
  }
  KV_LOG_DEBUG(&log, "read from APIC address 0x%012" PRIx64 " = %08x", base_addr + offset, v);
  return v;
}

void kv_local_apic_c::write_aligned(u32 offset, u32 value) {
  KV_LOG_DEBUG(&log, "LAPIC write 0x%08x to register 0x%04x", value, offset);
  if (offset >= 0x400 && !has_ext_registers()) {
    shadow_error_status |= KV_APIC_ERR_ILLEGAL_ADDR;
    log.log_error("APIC write: register %x not implemented", offset);
    return;
  }
  if (offset >= 0x320 && offset <= 0x370) return set_lvt((offset - 0x320) >> 4, value);
  if (offset >= 0x480 && offset <= 0x4F0) return write_ier((offset - 0x480) >> 4, value);
  if ((offset >= 0x100 && offset <= 0x270) || offset == 0x020 || offset == 0x030 || offset == 0x090 ||
      offset == 0x0A0 || offset == 0x0C0 || offset == 0x390 || offset == 0x400) {
    KV_LOG_INFO(&log, "warning: write to read-only APIC register 0x%x", offset);
    return;
  }
  switch (offset) {
    case 0x080: set_tpr(u8(value)); break;
    case 0x0B0: receive_eoi(value); break;
    case 0x0D0: ldr = (value >> 24) & kv_apic_id_mask; break;
    case 0x0E0: dest_format = value >> 28; break;
    case 0x0F0: set_spurious_vector(value); break;
    case 0x280:
      // A write latches the errors gathered since the previous write and starts a new collection;
      // the written value is ignored. Two writes in a row with no error between them therefore
      // leave 0 to be read.
      error_status = shadow_error_status;
      shadow_error_status = 0;
      break;
    case 0x300:
      // Bit 12, the delivery status, is kept clear, so a guest polling it finds the message
      // already sent. The destination comes from icr_hi, so the guest must write 0x310 before
      // 0x300.
      icr_lo = value & ~u32(1u << 12);
      send_ipi(icr_hi >> 24, icr_lo);
      break;
    case 0x310: icr_hi = value & 0xFF000000u; break;
    case 0x380: set_initial_timer_count(value); break;
    case 0x3E0: set_divide_configuration(value); break;
    case 0x410: xapic_ext = value & 3; break;
    case 0x420: receive_seoi(u8(value)); break;
    default:
      shadow_error_status |= KV_APIC_ERR_ILLEGAL_ADDR;
      log.log_error("APIC write: register %x not implemented", offset);
      break;
  }
}

// ---- x2APIC: register n of the page (offset n x 16) is MSR 0x800 + n.

bool kv_local_apic_c::read_x2apic(u32 index, u64* value) {
  const u32 offset = (index - 0x800) << 4;
  switch (offset) {
    case 0x020: *value = apic_id; return true;
    case 0x0D0: *value = ldr; return true;
    case 0x300: *value = u64(icr_hi) << 32 | icr_lo; return true;
    case 0x090:
    case 0x0B0:
    case 0x0E0:
    case 0x310:
    case 0x3F0: return false;
    case 0x030:
    case 0x080:
    case 0x0A0:
    case 0x0F0:
    case 0x280:
    case 0x380:
    case 0x390:
    case 0x3E0: *value = read_aligned(offset); return true;
    default:
      if ((offset >= 0x100 && offset <= 0x270) || (offset >= 0x320 && offset <= 0x370)) {
        *value = read_aligned(offset);
        return true;
      }
      KV_LOG_DEBUG(&log, "read_x2apic: not supported apic register 0x%08x", offset);
      return false;
  }
}

bool kv_local_apic_c::write_x2apic(u32 index, u64 value) {
  const u32 offset = (index - 0x800) << 4;
  const u32 low = u32(value);
  // Handled before the upper-half check below, because this is the one register whose bits 32-63
  // carry data: the destination.
  if (offset == 0x300) {
    send_ipi(u32(value >> 32), low);
    return true;
  }
  if (value >> 32) return false;
  switch (offset) {
    case 0x080:
      if (low & ~0xFFu) return false;
      break;
    case 0x0B0:
    case 0x280:
      if (low) return false;
      break;
    case 0x0F0:
      // Only the vector and the enable bit may be set here; the focus bit 9, which the page
      // accepts, makes the write fail.
      if (low & ~0x1FFu) return false;
      break;
    case 0x380:
    case 0x3E0: break;
    // Self IPI: sent straight to this APIC as an edge-triggered request, without passing through
    // send_ipi.
    case 0x3F0: trigger_irq(u8(low), 0, false); return true;
    case 0x020:
    case 0x030:
    case 0x090:
    case 0x0A0:
    case 0x0D0:
    case 0x0E0:
    case 0x310:
    case 0x390: return false;
    default:
      if (offset >= 0x320 && offset <= 0x370) break;
      if (offset >= 0x100 && offset <= 0x270) return false;
      KV_LOG_DEBUG(&log, "write_x2apic: not supported apic register 0x%08x", offset);
      return false;
  }
  write_aligned(offset, low);
  return true;
}

// ---- requests and priorities

int kv_local_apic_c::highest_priority_int(const u8* array) const {
  for (int v = 255; v >= 16; v--)
    if (ier[v] && array[v]) return v;
  return -1;
}

// The bit is recorded in pending_event even while event_mask blocks it; async_event is set only
// when the CPU may take the event now.
void kv_local_apic_c::raise_pending_intr() {
  cpu->pending_event |= KV_PEND_LAPIC_INTR;
  if (!(cpu->event_mask & KV_PEND_LAPIC_INTR)) cpu->async_event = 1;
  cpu->note_outside_event();
}

// A request is raised only when its priority class is above the class in service and
// above the task priority: acknowledge_int judges by the same classes, so a raised
// request is never answered with the spurious vector merely for sharing a class with a
// lower vector in service.
void kv_local_apic_c::service_local_apic() {
  // One raised request is enough: acknowledge_int looks up the highest vector when the CPU
  // answers, so a more urgent one arriving in between is still the one delivered.
  if (cpu->pending_event & KV_PEND_LAPIC_INTR) return;
  int i = highest_priority_int(irr);
  if (i < 0) return;
  int j = highest_priority_int(isr);
  // With 0x51 in service, 0x58 shares class 0x50 and waits in irr, while 0x61 is raised. The
  // waiting request is looked at again when eoi_vector calls here.
  if (j >= 0 && (j & 0xF0) >= (i & 0xF0)) {
    KV_LOG_DEBUG(&log, "lapic(%d): not delivering int 0x%02x because int 0x%02x is in service", int(apic_id),
                 i, j);
    return;
  }
  if ((task_priority & 0xF0) >= u32(i & 0xF0)) {
    KV_LOG_DEBUG(&log, "lapic(%d): not delivering int 0x%02X because task_priority is 0x%02X", int(apic_id),
                 i, task_priority);
    return;
  }
  KV_LOG_DEBUG(&log, "service_local_apic(): setting INTR=1 for vector 0x%02x", i);
  raise_pending_intr();
}

u8 kv_local_apic_c::acknowledge_int() {
  if (!(cpu->pending_event & KV_PEND_LAPIC_INTR))
    log.log_panic("APIC %d acknowledged an interrupt, but INTR=0", int(apic_id));
  int i = highest_priority_int(irr);
  u32 ppr = get_ppr();
  // Cleared before service_local_apic runs, which returns at once while the bit is set.
  cpu->pending_event &= ~u32(KV_PEND_LAPIC_INTR);
  // The priority may have risen since the request was raised. Vector 0x45 with a task priority now
  // 0x50 fails the test: it stays in irr, the CPU gets the spurious vector, and set_tpr looks at
  // the request again once the priority is lowered.
  if (i >= 0 && u32(i & 0xF0) > ppr) {
    KV_LOG_DEBUG(&log, "acknowledge_int() returning vector 0x%02x", i);
    irr[i] = 0;
    isr[i] = 1;
    service_local_apic();
    return u8(i);
  }
  return spurious_vector;
}

u8 kv_local_apic_c::get_ppr() {
  int isrv = highest_priority_int(isr);
  // A vector in service counts by its class alone: task priority 0x35 with 0x61 in service gives
  // 0x60. With task priority 0x65 the classes tie and the full 0x65 is returned.
  if (isrv >= 0 && u32(isrv & 0xF0) > (task_priority & 0xF0)) return u8(isrv & 0xF0);
  return u8(task_priority);
}

u8 kv_local_apic_c::get_apr() {
  u32 t = (task_priority >> 4) & 0xF;
  int isrv_v = highest_priority_int(isr), irrv_v = highest_priority_int(irr);
  u32 isrv = isrv_v < 0 ? 0 : u32(isrv_v) >> 4;
  u32 irrv = irrv_v < 0 ? 0 : u32(irrv_v) >> 4;
  // An empty irr or isr counts as class 0, so task priority 0x45 with nothing requested or in
  // service reads back as 0x45.
  if (t >= irrv && t > isrv) return u8(task_priority);
  u32 m = t & isrv;
  return u8((irrv > m ? irrv : m) << 4);
}

void kv_local_apic_c::set_tpr(u8 value) {
  const u32 old = task_priority;
  task_priority = value;
  // Only a lower value can unblock a waiting request. Raising it does not withdraw one already
  // raised; acknowledge_int settles that case.
  if (value < old) service_local_apic();
}

void kv_local_apic_c::trigger_irq(u8 vector, unsigned trigger_mode, bool bypass) {
  KV_LOG_DEBUG(&log, "trigger interrupt vector=0x%02x", vector);
  if (vector < 16) {
    shadow_error_status |= KV_APIC_ERR_RX_ILLEGAL_VEC;
    KV_LOG_INFO(&log, "bogus vector %#x, ignoring ...", vector);
    return;
  }
  KV_LOG_DEBUG(&log, "triggered vector %#02x", vector);
  // A repeat of a vector still waiting merges with it and is delivered once. A vector that is only
  // in service is accepted, so one more instance can wait behind it.
  if (irr[vector] && !bypass) {
    KV_LOG_DEBUG(&log, "triggered vector %#02x not accepted", vector);
    return;
  }
  irr[vector] = 1;
  // Remembered until the EOI, when eoi_vector uses it to decide whether the I/O APIC must be told.
  // Set before service_local_apic, as is irr.
  tmr[vector] = trigger_mode ? 1 : 0;
  service_local_apic();
}

void kv_local_apic_c::eoi_vector(int v) {
  // Dropped before the call to service_local_apic below, so that requests this vector was holding
  // back are judged against what remains in service.
  isr[v] = 0;
  if (tmr[v]) {
    if (kv_lapic_eoi_notice) kv_lapic_eoi_notice(u8(v));
    tmr[v] = 0;
  }
  service_local_apic();
}

void kv_local_apic_c::receive_eoi(u32 value) {
  KV_LOG_DEBUG(&log, "Wrote 0x%x to EOI", value);
  // An EOI names no vector, so it ends the highest one in service, which is the most recently
  // accepted when handlers nest.
  int v = highest_priority_int(isr);
  if (v < 0) {
    KV_LOG_DEBUG(&log, "EOI written without any bit in ISR");
    return;
  }
  if (v == spurious_vector) return;
  KV_LOG_DEBUG(&log, "local apic received EOI, hopefully for vector 0x%02x", v);
  eoi_vector(v);
}

// The specific EOI ends the vector it names, even when a higher one is in service; a vector not in
// service is ignored.
void kv_local_apic_c::receive_seoi(u8 vector) {
  if (!(xapic_ext & 2)) {
    log.log_error("SEOI functionality is disabled");
    return;
  }
  if (!isr[vector]) return;
  KV_LOG_DEBUG(&log, "local apic received SEOI for vector 0x%02x", vector);
  eoi_vector(vector);
}

void kv_local_apic_c::set_spurious_vector(u32 value) {
  KV_LOG_DEBUG(&log, "write of %08x to spurious interrupt register", value);
  spurious_vector = u8(value);
  // On the legacy APIC the low four bits are fixed at ones: writing 0x1C gives 0x1F.
  if (!xapic) spurious_vector |= 0xF;
  software_enabled = (value >> 8) & 1;
  focus_disable = (value >> 9) & 1;
  // Disabling masks every local entry, and enabling again does not unmask them: the guest has to
  // rewrite each one.
  if (!software_enabled)
    for (u32& e : lvt) e |= 0x10000;
}

void kv_local_apic_c::set_lvt(unsigned index, u32 value) {
  static const u32 masks[KV_LVT_ENTRIES] = {0x000710FF, 0x000117FF, 0x000117FF,
                                            0x0001F7FF, 0x0001F7FF, 0x000110FF};
  // Keeps just the bits each entry implements. The index is within the table because write_aligned
  // passes offsets 0x320 to 0x370 only, giving 0 to 5.
  value &= masks[index];
  if (index == KV_LVT_TIMER) {
    if (!((cpu->cpu_extension_mask >> KV_FEAT_TSC_DEADLINE) & 1)) {
      value &= ~u32(1u << 18);
    } else if (((value ^ lvt[KV_LVT_TIMER]) & (1u << 18)) && timer_active) {
      timer_disarm();
    }
  }
  // While the APIC is software-disabled an entry cannot be unmasked, which upholds what
  // set_spurious_vector did on disabling.
  if (!software_enabled) value |= 0x10000;
  lvt[index] = value;
}

void kv_local_apic_c::write_ier(unsigned n, u32 value) {
  if (!(xapic_ext & 1)) {
    log.log_error("IER writes are currently disabled reg %x", 0x480 + 0x10 * n);
    return;
  }
  for (unsigned b = 0; b < 32; b++)
    if ((value >> b) & 1) ier[32 * n + b] = 1;
}
