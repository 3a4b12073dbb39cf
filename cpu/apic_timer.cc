// The APIC timer (one-shot, periodic and TSC-deadline) and the VMX preemption timer,
// both on the PC system's timer service. One timer count lasts timer_divide_factor
// ticks; the TSC deadline is a value of the CPU's time-stamp counter.
#include <cinttypes>

#include "cpu/apic.h"
#include "cpu/cpu.h"
#include "framework/pc_system.h"

// The CPU's time-stamp counter as the deadline sees it: without a VMX guest's offset.
static u64 deadline_tsc(const kv_processor_c* cpu) { return kv_current_tick() - cpu->tsc_last_reset; }

void kv_local_apic_c::timer_disarm() {
  if (timer_active && timer_handle != KV_NO_TIMER) kv_pc_services.timer_disarm(timer_handle);
  timer_active = false;
}

void kv_local_apic_c::set_divide_configuration(u32 value) {
  timer_divconf = value & 0xB;
  u32 s = ((value & 8) >> 1) | (value & 3);
  timer_divide_factor = s == 7 ? 1 : 2u << s;
  KV_LOG_INFO(&log, "set timer divide factor to %d", int(timer_divide_factor));
}

void kv_local_apic_c::set_initial_timer_count(u32 value) {
  if (tsc_deadline_mode()) return;
  timer_disarm();
  timer_initial = value;
  timer_current = 0;
  if (!value) return;
  KV_LOG_DEBUG(&log, "APIC: Initial Timer Count Register = %u", value);
  timer_active = true;
  timer_current = value;
  ticksInitial = kv_current_tick();
  if (timer_handle != KV_NO_TIMER)
    kv_pc_services.timer_arm_ticks(timer_handle, u64(timer_divide_factor) * value, false);
}

u32 kv_local_apic_c::get_current_timer_count() {
  if (tsc_deadline_mode()) return 0;
  if (!timer_active) return timer_current;
  // A period may start a little after the clock's reading: see periodic().
  const s64 since = s64(kv_current_tick() - ticksInitial);
  // A periodic interrupt that came a little early by the clock's reading has set the
  // next period's start ahead of the clock: until then the count reads what is left of
  // the period that is ending, so the phase a guest reads stays the timer's own.
  if (since < 0 && (lvt[KV_LVT_TIMER] & (1u << 17))) {
    const u64 left = u64(-since) / timer_divide_factor;
    timer_current = left < timer_initial ? u32(left) : timer_initial;
    return timer_current;
  }
  u64 delta = since > 0 ? u64(since) / timer_divide_factor : 0;
  if (delta >= timer_initial && kv_pc_services.follows_host()) {
    // A clock that follows the host fires its timers a little after they fall due: the
    // count has run out (and, periodic, started again) while the interrupt is on its way.
    const bool periodic = (lvt[KV_LVT_TIMER] & (1u << 17)) != 0;
    timer_current = periodic && timer_initial ? timer_initial - u32(delta % timer_initial) : 0;
    return timer_current;
  }
  // The count ran out before the timer's expiry came round (the clock moves on at trace
  // ends): a one-shot count reads 0, a periodic one has started again.
  if (delta > timer_initial) delta = (lvt[KV_LVT_TIMER] & (1u << 17)) ? delta % timer_initial : timer_initial;
  timer_current = timer_initial - u32(delta);
  return timer_current;
}

void kv_local_apic_c::periodic_handler(void* owner) { static_cast<kv_local_apic_c*>(owner)->periodic(); }

void kv_local_apic_c::periodic() {
  if (!timer_active) {
    log.log_error("kv_local_apic_c::periodic called, timer_active==0");
    return;
  }
  // A deadline is met by the CPU's own TSC, not by the clock's tick: a TSC moved back
  // since the deadline was armed (or a clock that follows the host and fires a tick or
  // two early) leaves it ahead still.
  if (tsc_deadline_mode()) {
    const u64 tsc = deadline_tsc(cpu);
    if (tsc < ticksInitial) {
      if (timer_handle != KV_NO_TIMER) kv_pc_services.timer_arm_ticks(timer_handle, ticksInitial - tsc, false);
      return;
    }
  }
  const u32 timer_lvt = lvt[KV_LVT_TIMER];
  if (timer_lvt & 0x10000)
    KV_LOG_DEBUG(&log, "local apic timer LVT masked");
  else
    trigger_irq(u8(timer_lvt), 0, false);
  if ((timer_lvt & (1u << 17)) && !tsc_deadline_mode()) {
    timer_current = timer_initial;
    // The next period starts where this one ended, which is now unless the clock follows
    // the host: there a timer fires a little late or, by the clock's reading, a few ticks
    // early, and the periods must drift by neither. Periods the host missed whole are not
    // made up.
    const u64 period = u64(timer_divide_factor) * timer_initial;
    const u64 now = kv_current_tick();
    ticksInitial += period;
    if (period == 0 || ticksInitial > now + period) ticksInitial = now;
    if (s64(now - ticksInitial) > 0 && now - ticksInitial >= period) ticksInitial = now - (now - ticksInitial) % period;
    KV_LOG_DEBUG(&log, "local apic timer(periodic) triggered int, reset counter to 0x%08x", timer_current);
    if (timer_handle != KV_NO_TIMER)
      kv_pc_services.timer_arm_ticks(timer_handle, ticksInitial + period - now, false);
  } else {
    timer_current = 0;
    KV_LOG_DEBUG(&log, "local apic timer(one-shot) triggered int");
    timer_disarm();
    // A deadline that has passed reads back as zero, as it does once it fired.
    if (tsc_deadline_mode()) ticksInitial = 0;
  }
}

void kv_local_apic_c::set_tsc_deadline(u64 deadline) {
  if (!tsc_deadline_mode()) {
    log.log_error("APIC: TSC-Deadline timer is disabled");
    return;
  }
  timer_disarm();
  ticksInitial = deadline;
  if (!deadline) return;
  KV_LOG_INFO(&log, "APIC: TSC-Deadline is set to %" PRId64, s64(deadline));
  timer_active = true;
  // The TSC runs at the clock's rate from where it was last set. A deadline it has
  // reached already raises the interrupt now: the CPU takes it before its next
  // instruction, however many CPUs share the clock's passes.
  const u64 tsc = deadline_tsc(cpu);
  if (deadline <= tsc) {
    periodic();
    return;
  }
  if (timer_handle != KV_NO_TIMER) kv_pc_services.timer_arm_ticks(timer_handle, deadline - tsc, false);
}

u64 kv_local_apic_c::get_tsc_deadline() const { return tsc_deadline_mode() ? ticksInitial : 0; }

#if KV_SUPPORT_VMX
void kv_local_apic_c::vmx_timer_arm(u32 value) {
  const u64 now = kv_current_tick();
  const u32 rate = vmx_preemption_timer_rate;
  vmx_preemption_timer_value = value;
  vmx_preemption_timer_initial = now;
  vmx_preemption_timer_fire = ((now >> rate) + value) << rate;
  KV_LOG_DEBUG(&log, "VMX Preemption timer. value = %u, rate = %u, init = %u, fire = %u", value, rate,
               u32(now), u32(vmx_preemption_timer_fire));
  if (vmx_timer_handle != KV_NO_TIMER) {
    u64 delay = vmx_preemption_timer_fire > now ? vmx_preemption_timer_fire - now : 1;
    kv_pc_services.timer_arm_ticks(vmx_timer_handle, delay, false);
  }
  vmx_timer_active = true;
}

u32 kv_local_apic_c::vmx_timer_remaining() {
  const u32 rate = vmx_preemption_timer_rate;
  u64 passed = (kv_current_tick() >> rate) - (vmx_preemption_timer_initial >> rate);
  return passed >= vmx_preemption_timer_value ? 0 : u32(vmx_preemption_timer_value - passed);
}

void kv_local_apic_c::vmx_timer_disarm() {
  if (!vmx_timer_active) return;
  if (vmx_timer_handle != KV_NO_TIMER) kv_pc_services.timer_disarm(vmx_timer_handle);
  vmx_timer_active = false;
}

void kv_local_apic_c::vmx_preemption_timer_expired(void* owner) {
  kv_local_apic_c* apic = static_cast<kv_local_apic_c*>(owner);
  apic->cpu->pending_event |= KV_PEND_VMX_PREEMPT;
  if (!(apic->cpu->event_mask & KV_PEND_VMX_PREEMPT)) apic->cpu->async_event = 1;
  apic->vmx_timer_disarm();
}
#endif
