// EFLAGS: folding the lazy flags in and writing whole or partial values back.
#include "cpu/cpu.h"

u32 kv_processor_c::fold_eflags() {
  u32 f = EFLAGS & ~u32(KV_EFLAGS_ARITH);
  f |= u32(get_CF()) << 0;
  f |= u32(get_PF()) << 2;
  f |= u32(get_AF()) << 4;
  f |= u32(get_ZF()) << 6;
  f |= u32(get_SF()) << 7;
  f |= u32(get_OF()) << 11;
  EFLAGS = f;
  return f;
}

// Each step sees the words the previous one left, so the order matters: OF is encoded
// against the old CF first and re-encoded against the new CF last.
void kv_processor_c::set_arith_flags(u32 v) {
  bool of = v & KV_EFLAGS_OF, sf = v & KV_EFLAGS_SF, zf = v & KV_EFLAGS_ZF;
  bool af = v & KV_EFLAGS_AF, pf = v & KV_EFLAGS_PF, cf = v & KV_EFLAGS_CF;
  set_OF(of);
  set_SF(sf);
  set_ZF(zf);
  set_AF(af);
  set_PF(pf);
  set_CF_OF(cf, get_OF());
  lazy_aux &= 0xFFFFFFFFu;
}

void kv_processor_c::put_status_flags(u32 mask) { set_arith_flags(mask); }

void kv_processor_c::store_eflags(u32 value) {
  u32 old = EFLAGS;
  if (EFER & KV_EFER_LMA) {
    if (old & KV_EFLAGS_VM) log.log_panic("VM is set in long mode !");
    value &= ~u32(KV_EFLAGS_VM);
  }
  EFLAGS = value | 0x2;  // bit 1 always reads as 1
  set_arith_flags(value);
  // RF: the next prefetch checks code breakpoints with RF set and then clears it.
  if (value & KV_EFLAGS_RF) invalidate_fetch_window();
  // TF: the single-step trap follows the next instruction.
  if (value & KV_EFLAGS_TF) async_event = 1;
  if ((old ^ value) & KV_EFLAGS_IF) update_interrupt_mask();
  recompute_alignment_check();
  if ((old ^ EFLAGS) & KV_EFLAGS_VM) change_cpu_mode();
}

void kv_processor_c::store_eflags_masked(u32 value, u32 change_mask) {
  u32 writable = change_mask & 0x3F7FD5u;
  u32 folded = fold_eflags();
  store_eflags((value & writable) | (folded & ~writable));
}

void kv_processor_c::store_flags16(u16 value, bool may_change_iopl, bool may_change_if) {
  u32 writable = 0x7FD5;
  if (!may_change_iopl) writable &= ~u32(KV_EFLAGS_IOPL);
  if (!may_change_if) writable &= ~u32(KV_EFLAGS_IF);
  u32 folded = fold_eflags();
  store_eflags((u32(value) & writable) | (folded & ~writable));
}

void kv_processor_c::update_interrupt_mask() {
  const u32 intr_bits = KV_PEND_VMX_INTR_WINDOW | KV_PEND_VMX_VIRT_INTR | KV_PEND_INTR | KV_PEND_LAPIC_INTR;
  if (EFLAGS & KV_EFLAGS_IF) {
    event_mask &= ~intr_bits;
    if (pending_event & intr_bits) async_event = 1;
  } else {
    event_mask |= intr_bits;
#if KV_SUPPORT_VMX
    if (vmx_interrupts_exit()) {
      const u32 external = KV_PEND_INTR | KV_PEND_LAPIC_INTR;
      event_mask &= ~external;
      if (pending_event & external) async_event = 1;
    }
#endif
  }
}

void kv_processor_c::recompute_alignment_check() {
  bool on = cpl() == 3 && (CR0 & KV_CR0_AM) && (EFLAGS & KV_EFLAGS_AC);
  set_alignment_check_mask(on ? 15 : 0);
  if (on) stack_window_size = 0;  // the stack window's hits check no alignment
}
