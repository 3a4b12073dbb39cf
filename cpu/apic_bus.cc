// The APIC bus: interrupt messages between the local APICs (IPIs from the ICR) and from
// the I/O APIC, lowest-priority arbitration, and the SMI and start-up signals.
#include "cpu/apic.h"
#include "cpu/cpu.h"

// Carries interrupt messages from a sender to the local APICs of the CPUs in kv_cpu_table.
// send_ipi() decodes a command word and picks the targets itself for a shorthand, or leaves that
// to deliver_on_apic_bus(), which resolves a logical or physical destination. Lowest-priority
// messages pass through an arbitration that settles on one CPU. What is left ends in deliver(),
// which turns the delivery mode into a queued vector or a signal to the CPU. kv_apic_xapic selects
// the arbitration rule and kv_apic_id_mask the physical broadcast ID.
void (*kv_lapic_eoi_notice)(u8 vector) = nullptr;
u32 kv_apic_xapic = 0;
u32 kv_apic_id_mask = 0xF;

namespace {
kv_local_apic_c* apic_of(unsigned k) { return &kv_cpu_table[k]->lapic; }
}  // namespace

bool kv_local_apic_c::deliver(u8 vector, u8 delivery_mode, u8 trigger_mode) {
  // A globally disabled APIC takes no interrupt: its processor has none but the 8259's.
  const bool interrupt = delivery_mode <= 1 || delivery_mode == 7;
  // Only modes 0, 1 and 7 are held back here; SMI, NMI, INIT and start-up still reach the CPU of a
  // disabled APIC.
  if (interrupt && mode == KV_APIC_DISABLED) return false;
  switch (delivery_mode) {
    case 0:
    case 1:
      KV_LOG_DEBUG(&log, "Deliver lowest priority of fixed interrupt vector %02x", vector);
      trigger_irq(vector, trigger_mode, false);
      return true;
    case 2:
      KV_LOG_INFO(&log, "Deliver SMI");
      cpu->signal_smi();
      return true;
    case 4:
      KV_LOG_INFO(&log, "Deliver NMI");
      cpu->signal_nmi();
      return true;
    case 5:
      KV_LOG_INFO(&log, "Deliver INIT IPI");
      cpu->signal_init();
      return true;
    case 6:
      KV_LOG_INFO(&log, "Deliver Start Up IPI");
      kv_start_cpu_from_sipi(cpu, vector);
      return true;
    case 7:
      KV_LOG_DEBUG(&log, "Deliver EXTINT vector %02x", vector);
      trigger_irq(vector, trigger_mode, true);
      return true;
    default: return false;  // mode 3 is reserved
  }
}

bool kv_local_apic_c::match_logical_addr(u32 dest) {
  if (mode == KV_APIC_X2APIC) {
    if (dest == 0xFFFFFFFFu) return true;
    // The upper 16 bits name a cluster and must be equal, the lower 16 are a member mask. dest
    // 0x00010004 matches ldr 0x00010006: both are cluster 1 and share bit 2.
    return (dest >> 16) == (ldr >> 16) && (dest & ldr & 0xFFFF) != 0;
  }
  if (dest_format == 0xF) {
    bool match = (dest & ldr) != 0;
    KV_LOG_DEBUG(&log, "comparing MDA %02x to my LDR %02x -> %s", dest, ldr, match ? "Match" : "Not a match");
    return match;
  }
  if (dest_format == 0) {
    if (dest == 0xFF) return true;
    // Cluster model: the high nibble must be equal and the low nibbles must share a bit. dest 0x23
    // reaches ldr 0x21 but not ldr 0x31, whose cluster differs.
    return ((dest ^ ldr) & 0xF0) == 0 && (dest & ldr & 0xF) != 0;
  }
  // The destination format register holds a model neither flat nor cluster: nothing
  // here answers to a logical destination.
  log.log_error("kv_local_apic_c::match_logical_addr: unsupported dest format 0x%x", dest_format);
  return false;
}

bool deliver_lowest_priority(u8 vector, u32 dest, u8 trigger_mode, bool broadcast) {
  if (!kv_cpu_count) return false;
  // The legacy APIC gives the interrupt to a focus processor first, wherever it is.
  if (!kv_apic_xapic) {
    for (unsigned k = 0; k < kv_cpu_count; k++) {
      kv_local_apic_c* a = apic_of(k);
      if (a->is_focus(vector)) {
        KV_LOG_DEBUG(&a->log, "Deliver lowest priority of fixed interrupt vector %02x", vector);
        a->trigger_irq(vector, trigger_mode, false);
        return true;
      }
    }
  }
  // -1 means no candidate yet, so the first eligible CPU is taken whatever its priority.
  int best = -1;
  u32 lowest = 0;
  for (unsigned k = 0; k < kv_cpu_count; k++) {
    kv_local_apic_c* a = apic_of(k);
    if (a->mode == KV_APIC_DISABLED) continue;
    if (!broadcast && !a->match_logical_addr(dest)) continue;
    u32 priority;
    if (kv_apic_xapic) {
      priority = a->task_priority;
    } else {
      priority = a->get_apr();
      KV_LOG_DEBUG(&a->log, "apr = %d", int(priority));
    }
    // The strict comparison gives a tie to the lower index: priorities 0x20, 0x10, 0x10 choose CPU
    // 1.
    if (best < 0 || priority < lowest) {
      best = int(k);
      lowest = priority;
    }
  }
  if (best < 0) return false;
  // The target is settled, so the message goes on as mode 0, which deliver() treats just like mode
  // 1.
  return apic_of(unsigned(best))->deliver(vector, 0, trigger_mode);
}

bool broadcast_lowest_priority(u8 vector, u8 trigger_mode) {
  return deliver_lowest_priority(vector, 0, trigger_mode, true);
}

bool deliver_on_apic_bus(u8 vector, u32 dest, u8 delivery_mode, bool logical, u8 level, u8 trigger_mode) {
  (void)level;
  // Lowest priority needs a logical destination; with a physical one the message is refused and
  // send_ipi() records an accept error.
  if (delivery_mode == 1) return logical && deliver_lowest_priority(vector, dest, trigger_mode, false);
  if (logical) {
    if (!dest) return false;
    bool any = false;
    for (unsigned k = 0; k < kv_cpu_count; k++) {
      kv_local_apic_c* a = apic_of(k);
      if (a->match_logical_addr(dest)) {
        a->deliver(vector, delivery_mode, trigger_mode);
        any = true;
      }
    }
    return any;
  }
  // Tested before the ID search: with the mask at 0xF, a dest of 0xFF or 0x0F is a broadcast.
  if ((dest & kv_apic_id_mask) == kv_apic_id_mask) {
    for (unsigned k = 0; k < kv_cpu_count; k++)
      if (k != kv_apic_id_mask) apic_of(k)->deliver(vector, delivery_mode, trigger_mode);
    return true;
  }
  for (unsigned k = 0; k < kv_cpu_count; k++) {
    kv_local_apic_c* a = apic_of(k);
    if (a->get_id() == dest) {
      a->deliver(vector, delivery_mode, trigger_mode);
      return true;
    }
  }
  return false;
}

void kv_local_apic_c::send_ipi(u32 dest, u32 cmd) {
  const u8 vector = u8(cmd);
  // For example, cmd 0xC4500 gives vector 0, delivery mode 5 (INIT), physical destination, level
  // 1, trigger 0 and shorthand 3.
  const u8 delivery_mode = (cmd >> 8) & 7;
  const bool logical = (cmd >> 11) & 1;
  const u8 level = (cmd >> 14) & 1;
  const u8 trigger = (cmd >> 15) & 1;
  const unsigned shorthand = (cmd >> 18) & 3;
  // Command 0x8500 ends here. deliver() isn't given the level, so it would signal a fresh INIT.
  if (delivery_mode == 5 && level == 0 && trigger == 1) return;  // INIT level de-assert
  bool accepted = true;
  switch (shorthand) {
    case 1: trigger_irq(vector, trigger, false); return;
    case 2:
    case 3:
      if (delivery_mode == 1) {
        accepted = broadcast_lowest_priority(vector, trigger);
      } else {
        const unsigned skip = shorthand == 2 ? kv_apic_id_mask : apic_id;
        for (unsigned k = 0; k < kv_cpu_count; k++)
          if (k != skip) apic_of(k)->deliver(vector, delivery_mode, trigger);
      }
      break;
    default: accepted = deliver_on_apic_bus(vector, dest, delivery_mode, logical, level, trigger); break;
  }
  if (!accepted) {
    KV_LOG_DEBUG(&log, "An IPI wasn't accepted, raise APIC_ERR_TX_ACCEPT_ERR");
    shadow_error_status |= KV_APIC_ERR_TX_ACCEPT_ERR;
  }
}

void send_smi_to_bsp() {
  if (kv_cpu_count) kv_cpu_table[0]->signal_smi();
}

void send_smi_to_all_cpus() {
  for (unsigned k = 0; k < kv_cpu_count; k++) kv_cpu_table[k]->signal_smi();
}

void kv_start_cpu_from_sipi(kv_processor_c* cpu, u8 vector) {
  // A start-up message counts only while the CPU waits for one, so a second one sent to a CPU
  // already running changes nothing.
  if (cpu->activity_state != KV_ACT_WAIT_FOR_SIPI) {
    KV_LOG_INFO(&cpu->log, "CPU %d started up by APIC, but was not halted at the time", int(cpu->cpu_id));
    return;
  }
  cpu->activity_state = KV_ACT_ACTIVE;
  cpu->RIP() = 0;
  // The vector is the start page: 0x9A loads CS with 0x9A00, which with RIP 0 is address 0x9A000
  // in real mode.
  cpu->load_seg_reg(KV_SEG_REG_CS, u16(vector << 8));
  cpu->event_mask &= ~u32(KV_PEND_NMI | KV_PEND_SMI | KV_PEND_INIT);
  // Events that became pending while masked need async_event raised here, since unmasking alone
  // doesn't set it.
  if (cpu->pending_event & (KV_PEND_NMI | KV_PEND_SMI | KV_PEND_INIT)) cpu->async_event = 1;
  cpu->note_outside_event();
  KV_LOG_INFO(&cpu->log, "CPU %d started up at %04X:%08X by APIC", int(cpu->cpu_id), unsigned(vector) << 8,
              0u);
}
