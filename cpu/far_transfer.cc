// Protected-mode far transfers through code-segment descriptors: far JMP, CALL and RET
// at the current privilege level, and IRET to the same or an outer level. Call gates,
// task gates, TSS targets, nested-task IRET and far RET to an outer level are refused
// with #GP for now; they belong to the gate and task-switch unit.
#include "cpu/cpu.h"

// The checks of a far JMP or CALL straight to a code segment, in the architecture's
// order: a code segment, conforming with DPL <= CPL or non-conforming with RPL <= CPL
// and DPL = CPL, present.
void kv_processor_c::check_cs_for_transfer(u16 selector, seg_selector_t* sel, seg_descriptor_t* d, u32 lo, u32 hi) {
  decode_descriptor(lo, hi, d);
  if (!d->valid || !d->segment || !(d->type & 8)) {
    log.log_error("check_cs(0x%04x): not a valid code segment !", unsigned(selector));
    exception(13, selector & 0xFFFC);
  }
  if (d->type & 4) {
    if (d->dpl > cpl()) {
      log.log_error("check_cs(0x%04x): conforming code seg descriptor dpl > cpl, dpl=%d, cpl=%d",
                    unsigned(selector), int(d->dpl), int(cpl()));
      exception(13, selector & 0xFFFC);
    }
  } else {
    if (sel->rpl > cpl() || d->dpl != cpl()) {
      log.log_error("check_cs(0x%04x): non-conforming code seg descriptor dpl != cpl, dpl=%d, cpl=%d",
                    unsigned(selector), int(d->dpl), int(cpl()));
      exception(13, selector & 0xFFFC);
    }
  }
  if (!d->p) {
    log.log_error("check_cs(0x%04x): code segment descriptor not present !", unsigned(selector));
    exception(11, selector & 0xFFFC);
  }
}

static void fetch_target(kv_processor_c* cpu, u16 selector, seg_selector_t* sel, u32* lo, u32* hi,
                         const char* who) {
  if ((selector & 0xFFFC) == 0) {
    cpu->log.log_error("%s: cs == 0", who);
    cpu->exception(13, 0);
  }
  kv_processor_c::split_selector(selector, sel);
  cpu->fetch_raw_descriptor(*sel, lo, hi, 13);
  if (!((*hi >> 12) & 1)) {
    cpu->log.log_error("%s: gate, TSS and task-gate targets are not available", who);
    cpu->exception(13, selector & 0xFFFC);
  }
}

void kv_processor_c::jump_protected(const kv_decoded_insn_t* i, u16 selector, u32 offset) {
  (void)i;
  seg_selector_t sel;
  seg_descriptor_t d;
  u32 lo, hi;
  fetch_target(this, selector, &sel, &lo, &hi, "jump_protected");
  check_cs_for_transfer(selector, &sel, &d, lo, hi);
  if (offset > d.u.segment.limit_scaled) {
    log.log_error("jump_protected: EIP > limit");
    exception(13, 0);
  }
  load_cs_protected(&sel, &d, cpl());
  RIP() = offset;
}

void kv_processor_c::call_protected(const kv_decoded_insn_t* i, u16 selector, u32 offset) {
  seg_selector_t sel;
  seg_descriptor_t d;
  u32 lo, hi;
  fetch_target(this, selector, &sel, &lo, &hi, "call_protected");
  check_cs_for_transfer(selector, &sel, &d, lo, hi);
  if (offset > d.u.segment.limit_scaled) {
    log.log_error("call_protected: EIP not within CS limits");
    exception(13, 0);
  }
  if (i->os32L()) {
    push_32(sregs[KV_SEG_REG_CS].selector.value);
    push_32(u32(RIP()));
  } else {
    push_16(sregs[KV_SEG_REG_CS].selector.value);
    push_16(u16(RIP()));
  }
  load_cs_protected(&sel, &d, cpl());
  RIP() = offset;
}

// The checks of a return's CS: the RPL is the new CPL. Far RET returns only to the same
// level here; IRET may also return to an outer one.
static void return_cs(kv_processor_c* cpu, u16 cs_value, seg_selector_t* sel, seg_descriptor_t* d, const char* who,
                      bool outer_ok) {
  if ((cs_value & 0xFFFC) == 0) {
    cpu->log.log_error("%s: return CS selector null", who);
    cpu->exception(13, 0);
  }
  kv_processor_c::split_selector(cs_value, sel);
  u32 lo, hi;
  cpu->fetch_raw_descriptor(*sel, &lo, &hi, 13);
  kv_processor_c::decode_descriptor(lo, hi, d);
  if (sel->rpl < cpu->cpl()) {
    cpu->log.log_error("%s: CS.rpl < CPL", who);
    cpu->exception(13, cs_value & 0xFFFC);
  }
  if (!d->valid || !d->segment || !(d->type & 8)) {
    cpu->log.log_error("%s: not code segment", who);
    cpu->exception(13, cs_value & 0xFFFC);
  }
  if ((d->type & 4) ? d->dpl > sel->rpl : d->dpl != sel->rpl) {
    cpu->log.log_error("%s: bad code segment DPL", who);
    cpu->exception(13, cs_value & 0xFFFC);
  }
  if (!d->p) {
    cpu->log.log_error("%s: code segment not present", who);
    cpu->exception(11, cs_value & 0xFFFC);
  }
  if (sel->rpl != cpu->cpl() && !outer_ok) {
    cpu->log.log_error("%s: return to an outer privilege level is not available", who);
    cpu->exception(13, cs_value & 0xFFFC);
  }
}

void kv_processor_c::return_protected(const kv_decoded_insn_t* i, u16 pop_bytes) {
  fault_restore_rsp = gen_reg[4];
  fault_restore_rsp_valid = 1;
  const bool o32 = i->os32L();
  u32 off = o32 ? pop_32() : pop_16();
  u16 cs = o32 ? u16(pop_32()) : pop_16();
  seg_selector_t sel;
  seg_descriptor_t d;
  return_cs(this, cs, &sel, &d, "return_protected", false);
  if (off > d.u.segment.limit_scaled) {
    log.log_error("return_protected: return IP > CS.limit");
    exception(13, 0);
  }
  load_cs_protected(&sel, &d, cpl());
  RIP() = off;
  if (pop_bytes) set_stack_pointer(stack_offset(pop_bytes));
  fault_restore_rsp_valid = 0;
}

void kv_processor_c::iret_protected(const kv_decoded_insn_t* i) {
  if (EFLAGS & KV_EFLAGS_NT) {
    log.log_error("iret_protected: nested task return is not available");
    exception(13, 0);
  }
  fault_restore_rsp = gen_reg[4];
  fault_restore_rsp_valid = 1;
  const bool o32 = i->os32L();
  u32 off = o32 ? pop_32() : pop_16();
  u16 cs = o32 ? u16(pop_32()) : pop_16();
  u32 flags = o32 ? pop_32() : pop_16();
  if (o32 && (flags & KV_EFLAGS_VM) && cpl() == 0) {
    log.log_error("iret_protected: return to virtual-8086 mode is not available");
    exception(13, 0);
  }
  seg_selector_t sel;
  seg_descriptor_t d;
  return_cs(this, cs, &sel, &d, "iret_protected", true);
  if (off > d.u.segment.limit_scaled) {
    log.log_error("iret: IP > descriptor limit");
    exception(13, 0);
  }
  // IOPL changes only at CPL 0, IF only while CPL <= IOPL; VM, VIF and VIP never here.
  const unsigned old_cpl = cpl();
  u32 change = 0x254DD5u;  // CF PF AF ZF SF TF DF OF NT RF AC ID
  if (old_cpl <= ((EFLAGS >> 12) & 3)) change |= KV_EFLAGS_IF;
  if (old_cpl == 0) change |= KV_EFLAGS_IOPL | KV_EFLAGS_IF;
  if (!o32) {
    change &= 0xFFFF;
    flags = (fold_eflags() & 0xFFFF0000u) | (flags & 0xFFFF);
  }
  if (sel.rpl == old_cpl) {
    load_cs_protected(&sel, &d, old_cpl);
    RIP() = off;
    store_eflags_masked(flags, change);
    fault_restore_rsp_valid = 0;
    return;
  }
  // To an outer level: the outer stack comes off this one, with the architecture's
  // checks of its SS, before anything is loaded.
  u32 new_esp = o32 ? pop_32() : pop_16();
  u16 ss_value = o32 ? u16(pop_32()) : pop_16();
  seg_selector_t ss_sel;
  split_selector(ss_value, &ss_sel);
  if ((ss_value & 0xFFFC) == 0) {
    log.log_error("iret_protected: SS selector null");
    exception(13, 0);
  }
  u32 lo, hi;
  fetch_raw_descriptor(ss_sel, &lo, &hi, 13);
  seg_descriptor_t ss;
  decode_descriptor(lo, hi, &ss);
  if (ss_sel.rpl != sel.rpl) {
    log.log_error("iret_protected: SS.rpl != CS.rpl");
    exception(13, ss_value & 0xFFFC);
  }
  if (!ss.valid || !ss.segment || (ss.type & 0xA) != 2) {
    log.log_error("iret_protected: SS not writable data segment");
    exception(13, ss_value & 0xFFFC);
  }
  if (ss.dpl != sel.rpl) {
    log.log_error("iret_protected: SS.dpl != CS selector RPL");
    exception(13, ss_value & 0xFFFC);
  }
  if (!ss.p) {
    log.log_error("iret_protected: SS not present!");
    exception(11, ss_value & 0xFFFC);
  }
  store_eflags_masked(flags, change);
  load_cs_protected(&sel, &d, sel.rpl);
  RIP() = off;
  load_stack_segment(&ss_sel, &ss, sel.rpl);
  if (ss.u.segment.d_b) gen_reg[4] = kv_reg_t(new_esp);
  else set_reg16(4, u16(new_esp));
  invalidate_outer_data_segments();
  fault_restore_rsp_valid = 0;
}
