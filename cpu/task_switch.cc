// Hardware task switch: far JMP or CALL to a TSS or task gate, IRET with NT set, and
// interrupts through task gates. The outgoing task's registers go into its TSS, the
// incoming task's come out of its own; the busy bits, the back link and NT keep the
// chain of nested tasks. Faults before the commit point leave the old task in place;
// after it they are delivered in the new task, whose segment registers stay invalid
// until they have been checked and loaded one by one.
#include <initializer_list>

#include "cpu/cpu.h"

namespace {

// The TSS layouts: the offsets of the saved state in the 32-bit (types 9, 11) and the
// 16-bit (types 1, 3) formats.
struct tss_layout_t {
  unsigned ip, flags, regs, reg_size, sregs, nsregs, ldt, min_new, min_old;
};
const tss_layout_t tss32 = {32, 36, 40, 4, 72, 6, 96, 0x67, 0x5F};
const tss_layout_t tss16 = {14, 16, 18, 2, 34, 4, 42, 0x2B, 0x29};

// The order in which the TSS keeps the segment selectors.
const unsigned tss_sreg_order[6] = {KV_SEG_REG_ES, KV_SEG_REG_CS, KV_SEG_REG_SS,
                                    KV_SEG_REG_DS, KV_SEG_REG_FS, KV_SEG_REG_GS};

// The busy bit of a TSS descriptor in the GDT (bit 9 of its high dword), read and
// written back with supervisor linear accesses.
void set_busy_bit(kv_processor_c* cpu, const seg_selector_t& sel, bool busy) {
  const u64 laddr = cpu->GDTR.base + u64(sel.index) * 8 + 4;
  u32 hi;
  cpu->linear_read(laddr, 4, 0, KV_READ, &hi);
  hi = busy ? (hi | 0x200) : (hi & ~u32(0x200));
  cpu->linear_write(laddr, 4, 0, &hi);
}

// A supervisor translation of one TSS byte, so that a page fault comes before any change.
void probe(kv_processor_c* cpu, u64 laddr, unsigned rw) {
  cpu->translate_for_access(&cpu->TLB[kv_processor_c::tlb_index(laddr)], laddr, 0, rw);
}

}  // namespace

void kv_processor_c::task_switch(const kv_decoded_insn_t* i, seg_selector_t* tss_sel, seg_descriptor_t* tss,
                                 unsigned source, bool push_error, u32 error_code) {
  (void)i;
  KV_LOG_DEBUG(&log, "TASKING: ENTER");
#if KV_SUPPORT_VMX
  if (in_vmx_guest) vmexit_for_task_switch(tss_sel->value, source);
#endif
  debug_trap &= ~u32(0x4000);
  invalidate_fetch_window();
  inhibit_mask = 0;

  const bool new32 = tss->type & 8;
  const tss_layout_t& nl = new32 ? tss32 : tss16;
  const u64 new_base = u32(tss->u.segment.base);
  if (tss->u.segment.limit_scaled < nl.min_new) {
    log.log_error("task_switch(): new TSS limit < %d", int(nl.min_new));
    exception(10, tss_sel->value & 0xFFFC);
  }
  const bool old32 = TR.cache.type & 8;
  const tss_layout_t& ol = old32 ? tss32 : tss16;
  const u64 old_base = u32(TR.cache.u.segment.base);
  if (TR.cache.u.segment.limit_scaled < ol.min_old) {
    log.log_error("task_switch(): old TSS limit < %d", int(ol.min_old));
    exception(10, TR.selector.value & 0xFFFC);
  }
  if (old_base == new_base) KV_LOG_INFO(&log, "TASK SWITCH: switching to the same TSS !");

  const bool nested = source == KV_TASK_FROM_CALL || source == KV_TASK_FROM_INT;
  const bool paging = CR0 & KV_CR0_PG;
  if (paging) {
    probe(this, new_base, KV_READ);
    probe(this, new_base + nl.min_new, KV_READ);
    if (nested) {
      probe(this, new_base, KV_WRITE);
      probe(this, new_base + 1, KV_WRITE);
    }
  }

  if (source == KV_TASK_FROM_JUMP || source == KV_TASK_FROM_IRET) set_busy_bit(this, TR.selector, false);

  u32 old_flags = fold_eflags();
  if (source == KV_TASK_FROM_IRET) old_flags &= ~u32(KV_EFLAGS_NT);

  // The outgoing task: EIP, EFLAGS, the eight general registers and the selectors.
  if (paging) {
    probe(this, old_base + ol.ip, KV_WRITE);
    probe(this, old_base + ol.sregs + (old32 ? 21 : 7), KV_WRITE);
  }
  if (old32) {
    system_write_dword(old_base + ol.ip, u32(RIP()));
    system_write_dword(old_base + ol.flags, old_flags);
    for (unsigned r = 0; r < 8; r++) system_write_dword(old_base + ol.regs + 4 * r, u32(gen_reg[r]));
  } else {
    system_write_word(old_base + ol.ip, u16(RIP()));
    system_write_word(old_base + ol.flags, u16(old_flags));
    for (unsigned r = 0; r < 8; r++) system_write_word(old_base + ol.regs + 2 * r, u16(gen_reg[r]));
  }
  for (unsigned s = 0; s < ol.nsregs; s++)
    system_write_word(old_base + ol.sregs + (old32 ? 4 : 2) * s, sregs[tss_sreg_order[s]].selector.value);

  if (nested) system_write_word(new_base, TR.selector.value);

  // The incoming task.
  u32 new_cr3 = 0, new_eip, new_flags, regs[8];
  u16 sel[6] = {0, 0, 0, 0, 0, 0}, ldt;
  bool trap = false;
  if (new32) {
    if (paging) new_cr3 = system_read_dword(new_base + 28);
    new_eip = system_read_dword(new_base + nl.ip);
    new_flags = system_read_dword(new_base + nl.flags);
    for (unsigned r = 0; r < 8; r++) regs[r] = system_read_dword(new_base + nl.regs + 4 * r);
    for (unsigned s = 0; s < 6; s++) sel[s] = system_read_word(new_base + nl.sregs + 4 * s);
    ldt = system_read_word(new_base + nl.ldt);
    trap = system_read_word(new_base + 100) & 1;
  } else {
    new_eip = system_read_word(new_base + nl.ip);
    new_flags = system_read_word(new_base + nl.flags);
    // A 16-bit task sees only the low halves: the upper ones read as all ones.
    for (unsigned r = 0; r < 8; r++) regs[r] = 0xFFFF0000u | system_read_word(new_base + nl.regs + 2 * r);
    for (unsigned s = 0; s < 4; s++) sel[s] = system_read_word(new_base + nl.sregs + 2 * s);
    ldt = system_read_word(new_base + nl.ldt);
  }

  if (source != KV_TASK_FROM_IRET) set_busy_bit(this, *tss_sel, true);

  // ---- commit point: from here on every fault belongs to the new task.
  TR.selector = *tss_sel;
  TR.cache = *tss;
  TR.cache.type |= 2;
  CR0 |= KV_CR0_TS;
  DR7 &= ~u32(0x155);
  fault_restore_rsp_valid = 0;
  RIP() = new_eip;
  sync_chain();
  prev_rip = new_eip;
  for (unsigned r = 0; r < 8; r++) gen_reg[r] = kv_reg_t(regs[r]);
  if (nested) new_flags |= KV_EFLAGS_NT;
  store_eflags_masked(new_flags, 0x3F7FD5);

  for (unsigned s = 0; s < 6; s++) {
    seg_register_t& r = sregs[tss_sreg_order[s]];
    split_selector(sel[s], &r.selector);
    r.cache.valid = 0;
  }
  split_selector(ldt, &LDTR.selector);
  LDTR.cache.valid = 0;

  if (new32 && paging) {
    if (new_cr3 != u32(CR3)) {
      KV_LOG_DEBUG(&log, "task_switch changing CR3 to 0x%08x", new_cr3);
      if (!SetCR3(new_cr3)) exception(10, 0);
    }
    if ((CR4 & KV_CR4_PAE) && !load_pdptrs(new_cr3)) {
      log.log_error("task_switch(exception after commit point): PDPTR check failed !");
      for (u64& e : PDPTR_CACHE) e = 0;
      exception(10, 0);
    }
  }

  // The LDT is loaded at CPL 3, before any segment that may live in it.
  sregs[KV_SEG_REG_CS].selector.rpl = 3;
  if (ldt & 4) {
    KV_LOG_INFO(&log, "task_switch(exception after commit point): bad LDT selector TI=1");
    exception(10, ldt & 0xFFFC);
  }
  if (ldt & 0xFFFC) {
    u32 lo, hi;
    if (!fetch_raw_descriptor2(LDTR.selector, &lo, &hi)) {
      log.log_error("task_switch(exception after commit point): bad LDT fetch");
      exception(10, ldt & 0xFFFC);
    }
    seg_descriptor_t d;
    decode_descriptor(lo, hi, &d);
    if (!d.valid || d.segment || d.type != 2) {
      log.log_error("task_switch(exception after commit point): bad LDT segment");
      exception(10, ldt & 0xFFFC);
    }
    if (!d.p) {
      log.log_error("task_switch(exception after commit point): LDT not present");
      exception(10, ldt & 0xFFFC);
    }
    LDTR.cache = d;
  }

  if (EFLAGS & KV_EFLAGS_VM) {
    for (unsigned s :
         {KV_SEG_REG_SS, KV_SEG_REG_DS, KV_SEG_REG_ES, KV_SEG_REG_FS, KV_SEG_REG_GS, KV_SEG_REG_CS})
      load_seg_reg(s, sregs[s].selector.value);
  } else {
    load_task_stack_and_code();
  }

  if (trap) {
    debug_trap |= 0x8000;
    async_event = 1;
    KV_LOG_INFO(&log, "task_switch: T bit set in new TSS");
  }
  // CR0.TS is set now: the SSE and AVX instructions fault until CLTS.
  recompute_sse_gate();
  recompute_avx_gate();
  KV_LOG_DEBUG(&log, "TASKING: LEAVE");

  fault_restore_rsp = gen_reg[KV_ESP];
  fault_restore_rsp_valid = 1;
  if (push_error) {
    if (new32)
      push_32(error_code);
    else
      push_16(u16(error_code));
  }
  if (u32(RIP()) > sregs[KV_SEG_REG_CS].cache.u.segment.limit_scaled) {
    log.log_error("task_switch: EIP > CS.limit");
    exception(13, 0);
  }
  fault_restore_rsp_valid = 0;
}

// SS, the data segments and CS of a protected-mode task, from the selectors the commit
// left in the registers.
void kv_processor_c::load_task_stack_and_code() {
  const u16 cs_value = sregs[KV_SEG_REG_CS].selector.value;
  const unsigned cs_rpl = cs_value & 3;
  const u16 ss_value = sregs[KV_SEG_REG_SS].selector.value;
  u32 lo, hi;
  if ((ss_value & 0xFFFC) == 0) {
    log.log_error("task_switch(exception after commit point): SS NULL");
    exception(10, 0);
  }
  seg_selector_t ss_sel = sregs[KV_SEG_REG_SS].selector;
  if (!fetch_raw_descriptor2(ss_sel, &lo, &hi)) {
    log.log_error("task_switch(exception after commit point): bad SS fetch");
    exception(10, ss_value & 0xFFFC);
  }
  seg_descriptor_t ss;
  decode_descriptor(lo, hi, &ss);
  if (!ss.valid || !ss.segment || (ss.type & 0xA) != 2) {
    log.log_error("task_switch(exception after commit point): SS not valid or writeable segment");
    exception(10, ss_value & 0xFFFC);
  }
  if (!ss.p) {
    log.log_error("task_switch(exception after commit point): SS not present");
    exception(12, ss_value & 0xFFFC);
  }
  if (ss.dpl != cs_rpl) {
    log.log_error("task_switch(exception after commit point): SS.rpl != CS.RPL");
    exception(10, ss_value & 0xFFFC);
  }
  if (ss.dpl != ss_sel.rpl) {
    log.log_error("task_switch(exception after commit point): SS.dpl != SS.rpl");
    exception(10, ss_value & 0xFFFC);
  }
  set_descriptor_accessed(&ss_sel, &ss);
  sregs[KV_SEG_REG_SS].cache = ss;
  sregs[KV_SEG_REG_SS].cache.valid = KV_SEG_VALID_CACHE;
  stack_window_size = 0;
  sregs[KV_SEG_REG_CS].selector.rpl = u8(cs_rpl);

  for (unsigned s : {KV_SEG_REG_DS, KV_SEG_REG_ES, KV_SEG_REG_FS, KV_SEG_REG_GS})
    task_switch_load_segment(s, sregs[s].selector.value, cs_rpl);

  if ((cs_value & 0xFFFC) == 0) {
    log.log_error("task_switch(exception after commit point): CS NULL");
    exception(10, 0);
  }
  seg_selector_t cs_sel;
  split_selector(cs_value, &cs_sel);
  if (!fetch_raw_descriptor2(cs_sel, &lo, &hi)) {
    log.log_error("task_switch(exception after commit point): bad CS fetch");
    exception(10, cs_value & 0xFFFC);
  }
  seg_descriptor_t cs;
  decode_descriptor(lo, hi, &cs);
  if (!cs.valid || !cs.segment || !(cs.type & 8)) {
    log.log_error("task_switch(exception after commit point): CS not valid executable seg");
    exception(10, cs_value & 0xFFFC);
  }
  if ((cs.type & 4) && cs.dpl > cs_rpl) {
    log.log_error("task_switch(exception after commit point): conforming: CS.dpl>RPL");
    exception(10, cs_value & 0xFFFC);
  }
  if (!(cs.type & 4) && cs.dpl != cs_rpl) {
    log.log_error("task_switch(exception after commit point): non-conforming: CS.dpl!=CS.RPL");
    exception(10, cs_value & 0xFFFC);
  }
  if (!cs.p) {
    log.log_error("task_switch(exception after commit point): CS.p==0");
    exception(11, cs_value & 0xFFFC);
  }
  load_code_segment(&cs_sel, &cs, cs_rpl);
}

void kv_processor_c::task_switch_load_segment(unsigned seg, u16 selector, unsigned cur_cpl) {
  // A null selector leaves the register invalid, as the commit made it.
  if ((selector & 0xFFFC) == 0) return;
  const char* name = strseg(seg);
  seg_selector_t sel;
  split_selector(selector, &sel);
  u32 lo, hi;
  if (!fetch_raw_descriptor2(sel, &lo, &hi)) {
    log.log_error("task_switch(%s): bad selector fetch !", name);
    exception(10, selector & 0xFFFC);
  }
  seg_descriptor_t d;
  decode_descriptor(lo, hi, &d);
  if (!d.valid || !d.segment || (d.type & 0xA) == 8) {
    log.log_error("task_switch(%s): not data or readable code !", name);
    exception(10, selector & 0xFFFC);
  }
  if ((d.type & 0xC) != 0xC && (d.dpl < sel.rpl || d.dpl < cur_cpl)) {
    log.log_error("load_seg_reg(%s): RPL & CPL must be <= DPL", name);
    exception(10, selector & 0xFFFC);
  }
  if (!d.p) {
    log.log_error("task_switch(%s): descriptor not present !", name);
    exception(11, selector & 0xFFFC);
  }
  set_descriptor_accessed(&sel, &d);
  d.valid = KV_SEG_VALID_CACHE;
  sregs[seg].selector = sel;
  sregs[seg].cache = d;
}
