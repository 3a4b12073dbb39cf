// Asynchronous events: what the loop takes at an instruction boundary, in priority
// order, the wait of a halted CPU, the interrupt shadow and the interrupt lines.
#include "cpu/cpu.h"
#include "cpu/cpu_services.h"
#include "framework/pc_system.h"
#if KV_DEBUGGER
#include "framework/debug_guard.h"
#endif

namespace {
const u32 kIntrBits = KV_PEND_VMX_VIRT_INTR | KV_PEND_INTR | KV_PEND_LAPIC_INTR;

// Whether the CPU answers the DMA controller's hold request itself; kelvodbg's
// 'set $synchronous_dma' leaves it to the debugger's 'take dma'.
inline bool grants_dma_itself() {
#if KV_DEBUGGER
  return kv_dbg_guard.async_dma != 0;
#else
  return true;
#endif
}
}  // namespace

// A CPU that cannot go on gives its turn back to the scheduler; kelvodbg tells the
// debugger why it stopped (the CPU went idle).
u32 kv_processor_c::went_idle() {
#if KV_DEBUGGER
  dbg_stop_reason = 7;
#endif
  return 1;
}

void kv_processor_c::set_interrupt_shadow(u32 mask) {
  KV_LOG_DEBUG(&log, "inhibit interrupts mask = %d", int(mask));
  inhibit_mask = mask;
  inhibit_icount = exact_icount() + 1;
}

void kv_processor_c::intr_line_high() {
  pending_event |= KV_PEND_INTR;
  if (!(event_mask & KV_PEND_INTR)) async_event = 1;
  note_outside_event();
}

void kv_processor_c::intr_line_low() { pending_event &= ~u32(KV_PEND_INTR); }

void kv_processor_c::signal_nmi() {
  pending_event |= KV_PEND_NMI;
  if (!(event_mask & KV_PEND_NMI)) async_event = 1;
  note_outside_event();
}

void kv_processor_c::signal_smi() {
  pending_event |= KV_PEND_SMI;
  if (!(event_mask & KV_PEND_SMI)) async_event = 1;
  note_outside_event();
}

void kv_processor_c::signal_init() {
  if (event_mask & KV_PEND_INIT) return;
  pending_event |= KV_PEND_INIT;
  async_event = 1;
  note_outside_event();
}

void kv_processor_c::accept_hardware_interrupt() {
#if KV_SUPPORT_VMX
  if (in_vmx_guest) {
    if (pending_event & ~event_mask & KV_PEND_VMX_VIRT_INTR) return deliver_virtual_interrupt();
    vmexit_for_external_interrupt();
  }
#endif
  // The local APIC's request goes first; the 8259 answers the INTR line otherwise.
  u8 vector =
      (pending_event & ~event_mask & KV_PEND_LAPIC_INTR) ? lapic.acknowledge_int() : pic_acknowledge();
#if KV_SUPPORT_VMX
  if (in_vmx_guest) vmexit_for_acknowledged_interrupt(vector);
#endif
  ext_flag = 1;
  interrupt(vector, KV_EVENT_EXTERNAL_INTERRUPT, false, 0);
  sync_chain();
  prev_rip = RIP();
}

u32 kv_processor_c::service_async_events() {
  if (activity_state != KV_ACT_ACTIVE) {
    if (idle_until_event()) return 1;
  }
  // A CPU that runs alone while the others wait gives way once an event comes to one of
  // them; the turns take the events of each CPU.
  if (kill_requested() || KV_UNLIKELY(kv_lone_cpu_give_way)) return 1;
#if KV_DEBUGGER
  if (dbg_guard_icount && icount >= dbg_guard_icount) return 1;
#endif
#if KV_SUPPORT_VMX
  // The virtual APIC's traps finish the guest's last instruction before any event.
  if (pending_event & ~event_mask & (KV_PEND_VMX_VTPR | KV_PEND_VMX_VEOI | KV_PEND_VMX_VAPIC_WRITE))
    process_vapic_traps();
#endif
  if (debug_trap & 0x8000) exception(1, 0);
  if ((pending_event & ~event_mask) & KV_PEND_SMI) {
    pending_event &= ~u32(KV_PEND_SMI);
    enter_system_management_mode();
  }
  if ((pending_event & ~event_mask) & KV_PEND_INIT) {
    pending_event &= ~u32(KV_PEND_INIT);
#if KV_SUPPORT_VMX
    // A guest does not reset: its INIT goes to the hypervisor.
    if (in_vmx_guest) {
      sync_chain();
      prev_rip = RIP();
      perform_vmexit(3, 0);
    }
#endif
    reset(KV_RESET_KIND_SOFT);
    if (kv_cpu_count > 1 && activity_state == KV_ACT_WAIT_FOR_SIPI) return went_idle();
  }
  if (!(in_interrupt_shadow(2))) {
    if (debug_trap & 0xF000) exception(1, 0);
    debug_trap = 0;
  }
#if KV_SUPPORT_VMX
  if (in_vmx_guest) vmx_event_exits();
#endif
  if (!in_interrupt_shadow(1)) {
    u32 pend = pending_event & ~event_mask;
    if (pend & KV_PEND_NMI) {
      pending_event &= ~u32(KV_PEND_NMI);
#if KV_SUPPORT_VMX
      if (in_vmx_guest) {
        sync_chain();
        prev_rip = RIP();
        vmexit_event(KV_EVENT_NMI, 2, 0, false, 0);
      }
#endif
      event_mask |= KV_PEND_NMI;
      ext_flag = 1;
      interrupt(2, KV_EVENT_NMI, false, 0);
      sync_chain();
      prev_rip = RIP();
    } else if (pend & kIntrBits) {
      accept_hardware_interrupt();
    } else if (dma_hold_requested() && grants_dma_itself()) {
      dma_grant_hold();
    }
  }
#if KV_SUPPORT_VMX
  vmx_halted_at_event = 0;  // the event the halt ended for is served without an exit
#endif
  if (EFLAGS & KV_EFLAGS_TF) debug_trap |= 0x4000;
  if (!(pending_event & ~event_mask) && !debug_trap && !dma_hold_requested())
    async_event = 0;
  else if (in_interrupt_shadow(1))
    async_event |= 1;
  return 0;
}

bool kv_processor_c::wakes_from_wait() const {
  u32 pend = pending_event & ~event_mask;
  // MWAIT with ECX bit 0 wakes on an interrupt even while IF=0, which event_mask holds
  // back: the interrupt is then taken once the guest sets IF.
  bool if_open = EFLAGS & KV_EFLAGS_IF;
#if KV_SUPPORT_VMX
  if_open = if_open || vmx_interrupts_exit();  // a halted guest leaves for the interrupt
#endif
  bool intr = activity_state == KV_ACT_MWAIT_INHIBIT
                  ? (pending_event & (KV_PEND_INTR | KV_PEND_LAPIC_INTR)) != 0
                  : (pend & (KV_PEND_INTR | KV_PEND_LAPIC_INTR)) && if_open;
  // A virtual interrupt the guest can take wakes it as an interrupt would, and so does
  // an open interrupt window: a guest halted after STI leaves for its hypervisor.
  const u32 wakes = 0x70B7 | KV_PEND_VMX_VIRT_INTR | KV_PEND_VMX_INTR_WINDOW;
  return intr || (pend & wakes & ~u32(KV_PEND_INTR | KV_PEND_LAPIC_INTR));
}

bool kv_processor_c::waits_for_event() const {
  if (activity_state == KV_ACT_ACTIVE) return false;
  return activity_state == KV_ACT_WAIT_FOR_SIPI || !wakes_from_wait();
}

u32 kv_processor_c::idle_until_event() {
  if (activity_state == KV_ACT_WAIT_FOR_SIPI) return went_idle();
  for (;;) {
    if (wakes_from_wait()) {
      if (activity_state == KV_ACT_MWAIT || activity_state == KV_ACT_MWAIT_INHIBIT) armed = 0;
#if KV_SUPPORT_VMX
      vmx_halted_at_event = in_vmx_guest && activity_state == KV_ACT_HLT;
#endif
      activity_state = KV_ACT_ACTIVE;
      inhibit_mask = 0;
      return 0;
    }
    if (activity_state == KV_ACT_ACTIVE) return 0;
    if (dma_hold_requested() && grants_dma_itself()) dma_grant_hold();
    if (kv_cpu_count > 1) return went_idle();
    if (kill_requested()) return 1;
#if KV_DEBUGGER
    if (kv_dbg_guard.interrupt_requested.load(std::memory_order_relaxed)) return 1;
#endif
    // On a clock that follows the host the CPU sleeps until its next timer.
    if (!dma_hold_requested() && wait_for_host_time()) {
      link_deadline = 0;
      continue;
    }
    // The clock goes on in steps of 10 ticks. Until the next timer falls due nothing
    // on this thread can wake the CPU, so the steps that all fall short of it are taken
    // at once, unless a DMA hold asks for a grant at each one.
    u64 steps = 1;
    const u32 left = ticks_to_next_event();
    if (left > 20 && !dma_hold_requested()) steps = (left - 1) / 10;
    tick_n(10 * steps);
    link_deadline = 0;  // the clock moved on without icount: links ask it again
  }
}

// HLT at CPL 0: the CPU waits in idle_until_event for an interrupt, NMI, SMI or INIT.
KV_HANDLER(HLT) {
  (void)i;
  if (cpu->cpl() != 0) {
    KV_LOG_DEBUG(&cpu->log, "HLT: %s priveledge check failed, CPL=%d, generate #GP(0)",
                 cpu_mode_name(cpu->cpu_mode), int(cpu->cpl()));
    cpu->exception(13, 0);
  }
#if KV_SUPPORT_VMX
  if (cpu->in_vmx_guest && (cpu->VMCS_CACHE.vmexec_ctrls2 & KV_VMX_PROC_HLT_EXITING))
    cpu->perform_vmexit(KV_VMX_EXIT_HLT, 0);
#endif
  if (!(cpu->EFLAGS & KV_EFLAGS_IF)) KV_LOG_INFO(&cpu->log, "WARNING: HLT instruction with IF=0!");
  cpu->activity_state = KV_ACT_HLT;
  cpu->async_event = 1;
#if KV_DEBUGGER
  kv_dbg_note_halt(cpu);
#endif
  return kv_end_trace(cpu);
}
