// Far transfers outside real and virtual-8086 mode: far JMP and CALL to code segments,
// call gates (with the stack switch and parameter copy of a call to an inner level),
// task gates and TSS descriptors; far RET and IRET to the same or an outer level, and
// the nested-task IRET. The committing order is the same everywhere: every descriptor
// check and stack read first, the writes of a return frame next, then the CS load, and
// the stack segment and stack pointer last, so a fault leaves the registers as they were.
#include "cpu/cpu.h"

namespace {

// True for the whole of long mode, compatibility segments included, while in_64bit_mode holds only
// for 64-bit code. System descriptors and IRET follow this test; the width of the stack pointer
// follows the other.
inline bool long_mode_active(const kv_processor_c* cpu) {
#if KV_SUPPORT_X86_64
  return cpu->EFER & KV_EFER_LMA;
#else
  (void)cpu;
  return false;
#endif
}

inline bool in_64bit_mode(const kv_processor_c* cpu) { return cpu->cpu_mode == KV_MODE_LONG_64; }

// The stack pointer a frame is read at before it moves: the whole RSP in 64-bit mode,
// else ESP or SP by SS.B.
inline u64 frame_base(const kv_processor_c* cpu) {
  if (in_64bit_mode(cpu)) return u64(cpu->gen_reg[KV_RSP]);
  return cpu->stack32() ? u64(u32(cpu->gen_reg[KV_ESP])) : u64(u16(cpu->gen_reg[KV_ESP]));
}

// A slot of that frame: on a 16-bit stack the offset wraps at 64 KB like every other
// stack access, so a frame that straddles the wrap reads its upper slots from offset 0.
inline u64 frame_slot(const kv_processor_c* cpu, u64 base, u64 k) {
  // The sum is cut to the stack width after the addition, so a k such as u64(-4) serves as a
  // downward offset. On a 16-bit stack base 2 with k = -4 gives 0xFFFE, and base 0xFFFE with k = 2
  // gives 0.
  if (in_64bit_mode(cpu)) return base + k;
  return cpu->stack32() ? u64(u32(base + k)) : u64(u16(base + k));
}

// A stack pointer after the frame is gone: the whole RSP in 64-bit mode, ESP (upper half
// cleared) on a 32-bit stack, SP alone on a 16-bit one.
inline void set_frame_pointer(kv_processor_c* cpu, u64 v) {
  // Mode and SS.B are read at the time of the call. Return paths call this after loading CS, and
  // SS if it changes, so the new mode and stack size decide how much of the register is written.
  if (in_64bit_mode(cpu))
    cpu->gen_reg[KV_RSP] = kv_reg_t(v);
  else if (cpu->stack32())
    cpu->gen_reg[KV_ESP] = kv_reg_t(u32(v));
  else
    cpu->set_reg16(KV_ESP, u16(v));
}

// The return address of a far CALL on the current stack, CS above EIP, as dwords or
// words; answers the stack pointer below it, which moves only after the CS load.
u64 push_far_return(kv_processor_c* cpu, bool dwords) {
  // With dwords and a stack pointer of 0x1000, CS lands at 0xFFC and EIP at 0xFF8, and 0xFF8 is
  // returned. The register itself is untouched here, so callers have to commit the result after
  // their branch succeeds.
  const u64 sp = frame_base(cpu);
  const u16 cs = cpu->sregs[KV_SEG_REG_CS].selector.value;
  if (dwords) {
    cpu->stack_write_dword(frame_slot(cpu, sp, u64(-4)), cs);
    cpu->stack_write_dword(frame_slot(cpu, sp, u64(-8)), u32(cpu->RIP()));
    return frame_slot(cpu, sp, u64(-8));
  }
  cpu->stack_write_word(frame_slot(cpu, sp, u64(-2)), cs);
  cpu->stack_write_word(frame_slot(cpu, sp, u64(-4)), u16(cpu->RIP()));
  return frame_slot(cpu, sp, u64(-4));
}

// The flags an IRET may change: IOPL, VIF and VIP only at CPL 0, IF only while CPL is
// at most IOPL, and only the low word from a 16-bit frame.
u32 iret_change_mask(const kv_processor_c* cpu, bool word) {
  // The two masks differ just in bits 12, 13, 19 and 20. Bit 17 (VM) is in neither, so the masked
  // store cannot switch virtual-8086 mode on.
  const unsigned cpl = cpu->cpl();
  u32 change = cpl == 0 ? 0x3D7FD5u : 0x254FD5u;
  // At CPL 3 with IOPL 0 the mask goes from 0x254FD5 to 0x254DD5, and a 16-bit frame cuts it to
  // 0x4DD5. Both CPL and IOPL are the current ones, so callers must take the mask before they load
  // CS or the flags.
  if (((cpu->EFLAGS >> 12) & 3) < cpl) change &= ~u32(KV_EFLAGS_IF);
  return word ? change & 0xFFFF : change;
}

// Mask 0xA keeps the code bit (8) and the writable bit (2). Types 2, 3, 6 and 7 pass; read-only
// data such as type 0 and code such as type 10 do not.
bool is_writable_data(const seg_descriptor_t& d) { return d.valid && d.segment && (d.type & 0xA) == 2; }

#if KV_SUPPORT_X86_64
// A word or dword of a far CALL's frame into a 64-bit segment: linear, with the target's
// privilege (the qword form has its own writer).
template <typename T>
void write_new_stack_64(kv_processor_c* cpu, u64 laddr, unsigned pl, T v) {
  // The shift pair copies bit 47 into the top 16 bits, and an address that changes is not
  // canonical: 0x0000800000000000 becomes 0xFFFF800000000000 and is refused with #SS(0).
  if (u64(s64(laddr << 16) >> 16) != laddr) {
    cpu->log.log_error("call_protected: canonical failure of the new stack");
    cpu->exception(12, 0);
  }
  cpu->linear_write(laddr, sizeof(T), pl, &v);
}
#endif

}  // namespace

// Judges whether code could run from d at privilege check_cpl. Jumps and calls pass the current
// CPL, returns pass the RPL they go to. Gates and returns pass 0 as check_rpl, which makes the RPL
// test pass. Presence comes last, so #NP is raised just for a segment that is otherwise
// acceptable.
void kv_processor_c::check_cs(seg_descriptor_t* d, u16 selector, unsigned check_rpl, unsigned check_cpl) {
  if (!d->valid || !d->segment || !(d->type & 8)) {
    log.log_error("check_cs(0x%04x): not a valid code segment !", unsigned(selector));
    // The code after each such call relies on exception() not coming back: nothing here returns an
    // error to the caller. The error code is the selector with its two RPL bits cleared.
    exception(13, selector & 0xFFFC);
  }
  // The L bit has a meaning only while long mode is active, so a legacy descriptor with that bit
  // set is not refused here.
  if (long_mode_active(this) && d->u.segment.l && d->u.segment.d_b) {
    log.log_error("check_cs(0x%04x): Both CS.L and CS.D_B bits enabled !", unsigned(selector));
    exception(13, selector & 0xFFFC);
  }
  // Type bit 4 marks a conforming segment. A non-conforming one needs DPL equal to check_cpl; a
  // conforming one accepts a DPL at or below it, so DPL 0 code can be entered from CPL 3 and still
  // runs at 3.
  if (!(d->type & 4)) {
    if (d->dpl != check_cpl) {
      log.log_error("check_cs(0x%04x): non-conforming code seg descriptor dpl != cpl, dpl=%d, cpl=%d",
                    unsigned(selector), int(d->dpl), int(check_cpl));
      exception(13, selector & 0xFFFC);
    }
    // Matters for a direct far JMP or CALL: at CPL 0 a selector with RPL 3 is refused even though
    // the DPL matches.
    if (check_rpl > check_cpl) {
      log.log_error("check_cs(0x%04x): non-conforming code seg selector rpl > cpl, rpl=%d, cpl=%d",
                    unsigned(selector), int(check_rpl), int(check_cpl));
      exception(13, selector & 0xFFFC);
    }
  } else if (d->dpl > check_cpl) {
    log.log_error("check_cs(0x%04x): conforming code seg descriptor dpl > cpl, dpl=%d, cpl=%d",
                  unsigned(selector), int(d->dpl), int(check_cpl));
    exception(13, selector & 0xFFFC);
  }
  if (!d->p) {
    log.log_error("check_cs(0x%04x): code segment not present !", unsigned(selector));
    exception(11, selector & 0xFFFC);
  }
}

// Commits a transfer whose descriptor the caller has already checked. Only the limit is tested
// here, before the CS load, so a bad EIP leaves CS and RIP as they were.
void kv_processor_c::branch_far32(seg_selector_t* sel, seg_descriptor_t* d, u32 eip, unsigned new_cpl) {
  if (eip > d->u.segment.limit_scaled) {
    log.log_error("branch_far32: EIP > limit");
    exception(13, 0);
  }
  load_code_segment(sel, d, new_cpl);
  RIP() = eip;
}

void kv_processor_c::branch_far64(seg_selector_t* sel, seg_descriptor_t* d, u64 rip, unsigned new_cpl) {
#if KV_SUPPORT_X86_64
  // A 64-bit target has no limit check, only the canonical one. The L bit alone is not enough:
  // outside long mode the same descriptor takes the limit path below.
  if (long_mode_active(this) && d->u.segment.l) {
    if (u64(s64(rip << 16) >> 16) != rip) {
      log.log_error("branch_far64: canonical RIP violation");
      exception(13, 0);
    }
    load_code_segment(sel, d, new_cpl);
    RIP() = rip;
    return;
  }
#endif
  // For legacy and compatibility targets the upper half of rip is dropped in both the comparison
  // and the load, so 0x100001000 is treated as 0x1000.
  if (u32(rip) > d->u.segment.limit_scaled) {
    log.log_error("branch_far64: RIP > limit");
    exception(13, 0);
  }
  load_code_segment(sel, d, new_cpl);
  RIP() = u32(rip);
}

// ---- far JMP

void kv_processor_c::jump_protected(const kv_decoded_insn_t* i, u16 selector, u64 offset) {
  seg_selector_t sel;
  seg_descriptor_t d;
  fetch_target_descriptor(selector, &sel, &d, "jump_protected: cs == 0");
  // Data segments take this branch too and are turned away by check_cs. The current CPL is both
  // the level checked and the level kept, since a far JMP does not change privilege.
  if (d.segment) {
    check_cs(&d, selector, sel.rpl, cpl());
    branch_far64(&sel, &d, offset, cpl());
    return;
  }
  far_to_system_descriptor(i, &sel, &d, KV_TASK_FROM_JUMP);
}

// ---- far JMP and CALL to a system descriptor: TSS, task gate or call gate

namespace {

// What far JMP and far CALL say when they refuse a system descriptor.
struct system_target_msgs_t {
  // lm_type and bad_type are used as format strings and must hold one %u for the descriptor type;
  // the others are printed through "%s" as plain text.
  const char *dpl_cpl, *dpl_rpl, *lm_type, *lm_not_present, *tss286, *tss386, *bad_tss, *tss_not_present,
      *bad_type;
};
// The initialisers are positional, so this table and the next must keep the order of the struct's
// members.
const system_target_msgs_t jump_msgs = {"jump_protected: call gate.dpl < CPL",
                                        "jump_protected: call gate.dpl < selector.rpl",
                                        "jump_protected: gate type %u unsupported in long mode",
                                        "jump_protected: call gate not present!",
                                        "jump_protected: jump to 286 TSS",
                                        "jump_protected: jump to 386 TSS",
                                        "jump_protected: jump to bad TSS selector !",
                                        "jump_protected: jump to not present TSS !",
                                        "jump_protected: gate type %u unsupported"};
const system_target_msgs_t call_msgs = {"call_protected: descriptor.dpl < CPL",
                                        "call_protected: descriptor.dpl < selector.rpl",
                                        "call_protected: gate type %u unsupported in long mode",
                                        "call_protected: call gate not present",
                                        "call_protected: 16bit available TSS",
                                        "call_protected: 32bit available TSS",
                                        "call_protected: call bad TSS selector !",
                                        "call_protected: call not present TSS !",
                                        "call_protected(): gate.type(%u) unsupported"};

}  // namespace

// Shared by far JMP and CALL once the descriptor proves not to be a segment. source selects the
// messages and the kind of gate handling, and is passed on to task_switch. The offset from the
// instruction is not a parameter, because a gate or a TSS supplies its own entry point.
void kv_processor_c::far_to_system_descriptor(const kv_decoded_insn_t* i, seg_selector_t* sel,
                                              seg_descriptor_t* d, unsigned source) {
  const bool call = source == KV_TASK_FROM_CALL;
  const system_target_msgs_t& m = call ? call_msgs : jump_msgs;
  const u32 err = sel->value & 0xFFFC;
  // The descriptor's DPL has to be at least both the CPL and the selector's RPL. A DPL 0 gate is
  // refused at CPL 3, and also at CPL 0 when the selector carries RPL 3.
  if (d->dpl < cpl()) {
    log.log_error("%s", m.dpl_cpl);
    exception(13, err);
  }
  if (d->dpl < sel->rpl) {
    log.log_error("%s", m.dpl_rpl);
    exception(13, err);
  }
#if KV_SUPPORT_X86_64
  if (long_mode_active(this)) {
    // In long mode type 12 is the 16-byte call gate and the one system type accepted; TSS
    // descriptors and task gates end in #GP, as there is no hardware task switching.
    if (d->type != 12) {
      log.log_error(m.lm_type, unsigned(d->type));
      exception(13, err);
    }
    // This is the presence test for the gate itself. call_gate64 and jmp_call_gate64 read the gate
    // again but test presence only for the code segment it names.
    if (!d->p) {
      log.log_error("%s", m.lm_not_present);
      exception(11, err);
    }
    if (call)
      call_gate64(sel);
    else
      jmp_call_gate64(sel);
    return;
  }
#endif
  // Types 1 and 9 are the available 16-bit and 32-bit TSS. The busy forms, 3 and 11, fall to the
  // default case and raise #GP, which keeps a task from being entered while it is still in use.
  switch (d->type) {
    case 1:
    case 9:
      KV_LOG_DEBUG(&log, "%s", d->type == 1 ? m.tss286 : m.tss386);
      // A TSS descriptor has to come from the GDT, so a selector with its table bit set is
      // refused.
      if (!d->valid || sel->ti) {
        log.log_error("%s", m.bad_tss);
        exception(13, err);
      }
      if (!d->p) {
        log.log_error("%s", m.tss_not_present);
        exception(11, err);
      }
      task_switch(i, sel, d, source, false, 0);
      return;
    case 4:
    case 12:
      // jmp_call_gate tests the gate's presence itself, whereas call_through_gate relies on the
      // test made just below.
      if (!call) {
        jmp_call_gate(sel, d);
        return;
      }
      if (!d->p) {
        log.log_error("call_protected: gate not present");
        exception(11, err);
      }
      call_through_gate(d);
      return;
    case 5: task_gate(i, sel, d, source); return;
    default: log.log_error(m.bad_type, unsigned(d->type)); exception(13, err);
  }
}

// The caller has already checked the gate's DPL against CPL and RPL. The DPL of the TSS behind it
// is not examined, so it is the gate that decides who may start the task.
void kv_processor_c::task_gate(const kv_decoded_insn_t* i, seg_selector_t* gate_sel, seg_descriptor_t* gate,
                               unsigned source) {
  if (!gate->p) {
    log.log_error("task_gate: task gate not present");
    exception(11, gate_sel->value & 0xFFFC);
  }
  seg_selector_t tss_sel;
  split_selector(gate->u.task_gate.tss_selector, &tss_sel);
  if (tss_sel.ti) {
    log.log_error("task_gate: tss_selector.ti=1");
    exception(13, tss_sel.value & 0xFFFC);
  }
  u32 lo, hi;
  seg_descriptor_t tss;
  fetch_raw_descriptor(tss_sel, &lo, &hi, 13);
  decode_descriptor(lo, hi, &tss);
  // Only an available TSS can be entered through a gate. The nested return in iret_protected wants
  // the opposite, a busy one.
  if (!tss.valid || tss.segment || (tss.type != 1 && tss.type != 9)) {
    log.log_error("task_gate: TSS selector points to bad TSS");
    exception(13, tss_sel.value & 0xFFFC);
  }
  if (!tss.p) {
    log.log_error("task_gate: TSS descriptor.p == 0");
    exception(11, tss_sel.value & 0xFFFC);
  }
  task_switch(i, &tss_sel, &tss, source, false, 0);
}

// The descriptor a far transfer goes to (the target of a JMP or CALL, a gate's code
// segment, a return CS), fetched and decoded; a null selector is #GP(0).
void kv_processor_c::fetch_target_descriptor(u16 selector, seg_selector_t* sel, seg_descriptor_t* d,
                                             const char* null_msg) {
  // Selectors 0 to 3 all count as null, whatever their RPL. Selector 4 does not: it names entry 0
  // of the LDT.
  if ((selector & 0xFFFC) == 0) {
    log.log_error("%s", null_msg);
    exception(13, 0);
  }
  split_selector(selector, sel);
  u32 lo, hi;
  fetch_raw_descriptor(*sel, &lo, &hi, 13);
  decode_descriptor(lo, hi, d);
}

// A JMP through a gate changes the code segment but not the privilege: check_cs gets the current
// CPL, so a non-conforming target must have exactly that DPL. The RPL of the selector inside the
// gate is ignored by passing 0.
void kv_processor_c::jmp_call_gate(seg_selector_t* gate_sel, seg_descriptor_t* gate) {
  KV_LOG_DEBUG(&log, gate->type == 4 ? "jmp_call_gate: jump to 286 CALL GATE"
                                     : "jmp_call_gate: jump to 386 CALL GATE");
  if (!gate->p) {
    log.log_error("jmp_call_gate: call gate not present!");
    exception(11, gate_sel->value & 0xFFFC);
  }
  seg_selector_t sel;
  seg_descriptor_t d;
  fetch_target_descriptor(gate->u.gate.dest_selector, &sel, &d, "jmp_call_gate: CS selector null");
  check_cs(&d, sel.value, 0, cpl());
  branch_far32(&sel, &d, gate->u.gate.dest_offset, cpl());
}

// ---- far CALL

void kv_processor_c::call_protected(const kv_decoded_insn_t* i, u16 selector, u64 offset) {
  seg_selector_t sel;
  seg_descriptor_t d;
  fetch_target_descriptor(selector, &sel, &d, "call_protected: CS selector null");
  if (!d.valid) {
    log.log_error("call_protected: invalid CS descriptor");
    exception(13, selector & 0xFFFC);
  }
  if (d.segment) {
    check_cs(&d, selector, sel.rpl, cpl());
#if KV_SUPPORT_X86_64
    // The frame for a 64-bit target is written to linear addresses, without the SS base or limit,
    // even when the caller runs in a compatibility segment.
    if (long_mode_active(this) && d.u.segment.l) {
      const u16 cs = sregs[KV_SEG_REG_CS].selector.value;
      // Into a 64-bit segment: the frame goes to RSP with the target's privilege.
      const u64 rsp = gen_reg[KV_RSP];
      // Two slots of 8, 4 or 2 bytes. RSP is lowered by this amount only after the branch, so a
      // fault in a write or in the branch leaves it unchanged.
      const unsigned size = i->os64L() ? 16 : i->os32L() ? 8 : 4;
      if (i->os64L()) {
        write_new_stack_qword_64(rsp - 8, d.dpl, cs);
        write_new_stack_qword_64(rsp - 16, d.dpl, RIP());
      } else if (i->os32L()) {
        write_new_stack_64<u32>(this, rsp - 4, d.dpl, cs);
        write_new_stack_64<u32>(this, rsp - 8, d.dpl, u32(RIP()));
      } else {
        write_new_stack_64<u16>(this, rsp - 2, d.dpl, cs);
        write_new_stack_64<u16>(this, rsp - 4, d.dpl, u16(RIP()));
      }
      branch_far64(&sel, &d, offset, cpl());
      gen_reg[KV_RSP] = rsp - size;
      return;
    }
#endif
    // The frame is written before the branch has tested the offset. If that test fails, the bytes
    // below the stack pointer have changed but the stack pointer has not.
    const u64 new_sp = push_far_return(this, i->os32L());
    branch_far64(&sel, &d, offset, cpl());
    set_frame_pointer(this, new_sp);
    return;
  }
  far_to_system_descriptor(i, &sel, &d, KV_TASK_FROM_CALL);
}

// A call through a 16-bit (type 4, words) or 32-bit (type 12, dwords) call gate.
void kv_processor_c::call_through_gate(seg_descriptor_t* gate) {
  KV_LOG_DEBUG(&log, "call_protected: call gate");
  seg_selector_t cs_sel;
  seg_descriptor_t cs;
  fetch_target_descriptor(gate->u.gate.dest_selector, &cs_sel, &cs, "call_protected: selector in gate null");
  const u16 dest = cs_sel.value;
  // check_cs would not do here, because it refuses a non-conforming segment with DPL below CPL,
  // and that is just the inward call a gate exists for. Only a less privileged target is refused:
  // DPL 3 from CPL 0 raises #GP.
  if (!cs.valid || !cs.segment || !(cs.type & 8) || cs.dpl > cpl()) {
    log.log_error("call_protected: selected descriptor is not code");
    exception(13, dest & 0xFFFC);
  }
  if (!cs.p) {
    log.log_error("call_protected: code segment not present !");
    exception(11, dest & 0xFFFC);
  }
  const bool gate32 = gate->type == 12;
  const u32 target = gate->u.gate.dest_offset;
  const u16 old_cs = sregs[KV_SEG_REG_CS].selector.value;

  // A conforming target keeps the caller's CPL even if its DPL is lower, so both cases stay on the
  // current stack. No parameters are copied, as the callee already sees them there.
  if ((cs.type & 4) || cs.dpl == cpl()) {
    KV_LOG_DEBUG(&log, "CALL GATE TO SAME PRIVILEGE");
    // The gate's type sets the width of the frame, not the operand size of the CALL. A far RET in
    // the callee has to use the same width.
    const u64 new_sp = push_far_return(this, gate32);
    branch_far32(&cs_sel, &cs, target, cpl());
    set_frame_pointer(this, new_sp);
    return;
  }

  KV_LOG_DEBUG(&log, "CALL GATE TO MORE PRIVILEGE LEVEL");
  const unsigned dpl = cs.dpl;
  u16 ss_value;
  u32 esp;
  // The target's DPL becomes the new CPL, and the current TSS holds one stack for each inner
  // level.
  get_SS_ESP_from_TSS(dpl, &ss_value, &esp);
  if ((ss_value & 0xFFFC) == 0) {
    log.log_error("call_protected: new SS null");
    exception(10, 0);
  }
  seg_register_t nss;
  u32 lo, hi;
  split_selector(ss_value, &nss.selector);
  fetch_raw_descriptor(nss.selector, &lo, &hi, 10);
  decode_descriptor(lo, hi, &nss.cache);
  // RPL and DPL must both equal the new level. Since this selector came from the TSS, these faults
  // are #TS (10) with the selector as error code; only a segment that is not present gives #SS
  // (12).
  if (nss.selector.rpl != dpl) {
    log.log_error("call_protected: SS selector.rpl != CS descr.dpl");
    exception(10, ss_value & 0xFFFC);
  }
  if (nss.cache.dpl != dpl) {
    log.log_error("call_protected: SS descr.rpl != CS descr.dpl");
    exception(10, ss_value & 0xFFFC);
  }
  if (!is_writable_data(nss.cache)) {
    log.log_error("call_protected: ss descriptor is not writable data seg");
    exception(10, ss_value & 0xFFFC);
  }
  if (!nss.cache.p) {
    log.log_error("call_protected: ss descriptor not present");
    exception(12, ss_value & 0xFFFC);
  }

  // The return EIP is chosen by the target's size, its width on the stack by the gate's.
  const u32 ret_eip = cs.u.segment.d_b ? u32(RIP()) : u32(u16(RIP()));
  const bool new_ss32 = nss.cache.u.segment.d_b;
  // sp is a local copy that the pushes move; ESP keeps the caller's value until all the writes are
  // done. On a 16-bit stack it wraps: a dword push from 2 goes to 0xFFFE.
  u32 sp = new_ss32 ? esp : u16(esp);
  auto push = [&](u32 v) {
    if (gate32) {
      sp = new_ss32 ? sp - 4 : u16(sp - 4);
      write_new_stack_dword_32(&nss, sp, dpl, v);
    } else {
      sp = new_ss32 ? sp - 2 : u16(sp - 2);
      write_new_stack_word_32(&nss, sp, dpl, u16(v));
    }
  };
  // SS is still the caller's until load_stack_segment, so the reads below address the old stack
  // while push writes to the new one through nss.
  const u64 old_sp = frame_base(this);
  push(sregs[KV_SEG_REG_SS].selector.value);
  push(u32(old_sp));
  // The parameters keep their order: the deepest one is copied first.
  const unsigned count = gate->u.gate.param_count & 0x1F;
  // With a count of 2 and a 32-bit gate this reads old_sp + 4, then old_sp + 0, which leaves the
  // first parameter directly above the return CS. The frame is then six dwords, 24 bytes. The
  // 5-bit count allows up to 31 parameters.
  for (unsigned n = count; n > 0; n--) {
    if (gate32)
      push(stack_read_dword(frame_slot(this, old_sp, 4 * (n - 1))));
    else
      push(stack_read_word(frame_slot(this, old_sp, 2 * (n - 1))));
  }
  push(old_cs);
  push(ret_eip);

  // branch_far32 is not used on this path, so its limit test is repeated here, while SS, ESP and
  // CS still hold the caller's values.
  if (target > cs.u.segment.limit_scaled) {
    log.log_error("call_protected: EIP not within CS limits");
    exception(13, 0);
  }
  load_stack_segment(&nss.selector, &nss.cache, dpl);
  if (new_ss32)
    gen_reg[KV_ESP] = kv_reg_t(sp);
  else
    set_reg16(KV_ESP, u16(sp));
  load_code_segment(&cs_sel, &cs, dpl);
  RIP() = target;
}

// ---- far RET

// The outer stack segment of a return to the privilege level rpl, with the checks of far
// RET (iret false) or IRET (iret true); their messages and vectors differ.
void kv_processor_c::check_outer_ss(u16 ss_value, unsigned rpl, seg_selector_t* sel, seg_descriptor_t* d,
                                    bool iret) {
  // Callers must have dealt with a null selector already, since nothing here tests for one.
  split_selector(ss_value, sel);
  u32 lo, hi;
  // Far RET reads the descriptor before it compares the RPL, IRET afterwards. For a selector that
  // is wrong in both ways, this order decides which check reports it.
  if (!iret) {
    fetch_raw_descriptor(*sel, &lo, &hi, 13);
    decode_descriptor(lo, hi, d);
  }
  if (sel->rpl != rpl) {
    log.log_error(iret ? "iret: SS.rpl != CS.rpl" : "return_protected: ss.rpl != cs.rpl");
    exception(13, ss_value & 0xFFFC);
  }
  if (iret) {
    fetch_raw_descriptor(*sel, &lo, &hi, 13);
    decode_descriptor(lo, hi, d);
  }
  if (!is_writable_data(*d)) {
    log.log_error(iret ? "iret: SS AR byte not writable or code segment"
                       : "return_protected: SS.AR byte not writable data");
    exception(13, ss_value & 0xFFFC);
  }
  if (d->dpl != rpl) {
    log.log_error(iret ? "iret: SS.dpl != CS selector RPL" : "return_protected: SS.dpl != cs.rpl");
    exception(13, ss_value & 0xFFFC);
  }
  // A stack segment that is not present is a stack fault for both, as real processors
  // raise it (not #NP, which a guest's handler would take for a data segment's).
  if (!d->p) {
    log.log_error(iret ? "iret: SS not present!" : "return_protected: ss.present == 0");
    exception(12, ss_value & 0xFFFC);
  }
}

// The return CS of a far RET or IRET: its RPL is the new CPL.
void kv_processor_c::check_return_cs(u16 cs_value, seg_selector_t* sel, seg_descriptor_t* d,
                                     const char* null_msg, const char* rpl_msg) {
  fetch_target_descriptor(cs_value, sel, d, null_msg);
  // A return may stay at its level or go outward, not inward: from CPL 3 a CS with RPL 0 is
  // refused.
  if (sel->rpl < cpl()) {
    log.log_error("%s", rpl_msg);
    exception(13, cs_value & 0xFFFC);
  }
  // The target is judged at the level it will run at, so non-conforming code must have a DPL equal
  // to the RPL of the popped selector.
  check_cs(d, cs_value, 0, sel->rpl);
}

void kv_processor_c::return_protected(const kv_decoded_insn_t* i, u16 adjust) {
  // The starting stack pointer is saved with a valid flag that stays set while a fault is
  // possible. Both successful exits clear it, and a new exit would have to do the same.
  fault_restore_rsp = gen_reg[KV_ESP];
  fault_restore_rsp_valid = 1;
  const u64 sp = frame_base(this);
  u64 rip;
  u16 cs_value;
  unsigned size, width;
#if KV_SUPPORT_X86_64
  // size covers the IP and CS slots together, width is a single slot. width is used again further
  // down to choose how the outer stack pointer and SS are read.
  if (i->os64L()) {
    cs_value = u16(stack_read_qword(frame_slot(this, sp, 8)));
    rip = stack_read_qword(sp);
    size = 16;
    width = 8;
  } else
#endif
      if (i->os32L()) {
    cs_value = u16(stack_read_dword(frame_slot(this, sp, 4)));
    rip = stack_read_dword(sp);
    size = 8;
    width = 4;
  } else {
    cs_value = stack_read_word(frame_slot(this, sp, 2));
    rip = stack_read_word(sp);
    size = 4;
    width = 2;
  }
  seg_selector_t cs_sel;
  seg_descriptor_t cs;
  check_return_cs(cs_value, &cs_sel, &cs, "return_protected: CS selector null",
                  "return_protected: CS.rpl < CPL");

  // SS is not popped at the same level. The stack pointer skips the two slots and the immediate: a
  // 32-bit RET 8 moves it by 8 + 8 = 16.
  if (cs_sel.rpl == cpl()) {
    KV_LOG_DEBUG(&log, "return_protected: return to SAME PRIVILEGE LEVEL");
    branch_far64(&cs_sel, &cs, rip, cpl());
    set_frame_pointer(this, frame_slot(this, sp, size + adjust));
    fault_restore_rsp_valid = 0;
    return;
  }

  KV_LOG_DEBUG(&log, "return_protected: return to OUTER PRIVILEGE LEVEL");
  const unsigned rpl = cs_sel.rpl;
  // The outer stack pointer and SS lie above the parameters. For a 32-bit RET 8 at 0x100, EIP is
  // at 0x100, CS at 0x104, parameters at 0x108 to 0x10F, ESP at 0x110 and SS at 0x114, which is
  // outer + 8 and outer + 12.
  const u64 outer = frame_slot(this, sp, adjust);
  u64 new_sp;
  u16 ss_value;
#if KV_SUPPORT_X86_64
  if (width == 8) {
    new_sp = stack_read_qword(frame_slot(this, outer, 16));
    ss_value = u16(stack_read_qword(frame_slot(this, outer, 24)));
  } else
#endif
      if (width == 4) {
    new_sp = stack_read_dword(frame_slot(this, outer, 8));
    ss_value = stack_read_word(frame_slot(this, outer, 12));
  } else {
    new_sp = stack_read_word(frame_slot(this, outer, 4));
    ss_value = stack_read_word(frame_slot(this, outer, 6));
  }
  seg_selector_t ss_sel;
  seg_descriptor_t ss;
  if ((ss_value & 0xFFFC) == 0) {
    // A null SS is accepted only for 64-bit code at level 0, 1 or 2. call_gate64 loads such an SS
    // itself, so a return to a caller in that state has to accept it.
    if (!(long_mode_active(this) && cs.u.segment.l && rpl != 3)) {
      log.log_error("return_protected: SS selector null");
      exception(13, 0);
    }
    branch_far64(&cs_sel, &cs, rip, rpl);
    load_null_segment(KV_SEG_REG_SS, ss_value);
  } else {
    check_outer_ss(ss_value, rpl, &ss_sel, &ss, false);
    branch_far64(&cs_sel, &cs, rip, rpl);
    load_stack_segment(&ss_sel, &ss, rpl);
  }
  // adjust is applied a second time, now to the outer stack: an inward gate call copied the
  // parameters, so the caller's own copy has to be dropped as well.
  set_frame_pointer(this, new_sp + adjust);
  // Runs only on the outward path and after the CS load, when the less privileged level is already
  // in force for the data segments left over from the inner one.
  invalidate_outer_data_segments();
  fault_restore_rsp_valid = 0;
}

// ---- IRET

void kv_processor_c::iret_protected(const kv_decoded_insn_t* i) {
#if KV_SUPPORT_X86_64
  // Compatibility code goes to iret64 as well, since the test is for long mode and not for 64-bit
  // code.
  if (long_mode_active(this)) {
    iret64(i);
    return;
  }
#endif
  if (EFLAGS & KV_EFLAGS_NT) {
    if (EFLAGS & KV_EFLAGS_VM) log.log_panic("iret_protected: VM sholdn't be set here !");
    KV_LOG_DEBUG(&log, "IRET: nested task return");
    // The return reads its link from the current TSS: without one, the TSS is at fault.
    if (!TR.cache.valid) {
      log.log_error("IRET: TR not valid");
      exception(10, TR.selector.value & 0xFFFC);
    }
    // The back link is the first word of the TSS. It selects the task that was interrupted or made
    // the call.
    const u16 link = system_read_word(TR.cache.u.segment.base);
    seg_selector_t sel;
    split_selector(link, &sel);
    if (sel.ti) {
      log.log_error("iret: link selector.ti=1");
      exception(10, link & 0xFFFC);
    }
    u32 lo, hi;
    seg_descriptor_t d;
    fetch_raw_descriptor(sel, &lo, &hi, 10);
    decode_descriptor(lo, hi, &d);
    // The task to resume must be marked busy (3 or 11), because nesting leaves the outer task
    // busy. Faults on the link are #TS, apart from a TSS that is not present.
    if (!d.valid || d.segment || (d.type != 3 && d.type != 11)) {
      log.log_error("iret: TSS selector points to bad TSS");
      exception(10, link & 0xFFFC);
    }
    if (!d.p) {
      log.log_error("iret: task descriptor.p == 0");
      exception(11, link & 0xFFFC);
    }
    task_switch(i, &sel, &d, KV_TASK_FROM_IRET, false, 0);
    return;
  }

  fault_restore_rsp = gen_reg[KV_ESP];
  fault_restore_rsp_valid = 1;
  const bool o32 = i->os32L();
  const u64 sp = frame_base(this);
  const unsigned w = o32 ? 4 : 2;
  u32 eip, flags;
  u16 cs_value;
  if (o32) {
    eip = stack_read_dword(sp);
    cs_value = u16(stack_read_dword(frame_slot(this, sp, 4)));
    flags = stack_read_dword(frame_slot(this, sp, 8));
    // This has to be decided before CS is looked at: in a virtual-8086 frame CS is a real-mode
    // segment value, not a selector. At another CPL the frame is handled as a protected-mode one,
    // and the VM bit is dropped by the change mask.
    if (flags & KV_EFLAGS_VM) {
      if (cpl() == 0) {
        return_to_v86_from_iret(eip, cs_value, flags);
        fault_restore_rsp_valid = 0;
        return;
      }
      KV_LOG_INFO(&log, "iret: VM set on stack, CPL!=0");
    }
  } else {
    eip = stack_read_word(sp);
    cs_value = stack_read_word(frame_slot(this, sp, 2));
    flags = stack_read_word(frame_slot(this, sp, 4));
  }
  seg_selector_t cs_sel;
  seg_descriptor_t cs;
  check_return_cs(cs_value, &cs_sel, &cs, "iret: return CS selector null", "iret: return selector RPL < CPL");

  const unsigned old_cpl = cpl();
  // Taken before the branch, so the rights of the code executing the IRET decide which flags may
  // change, not those of the code it returns to.
  const u32 change = iret_change_mask(this, !o32);

  if (cs_sel.rpl == old_cpl) {
    branch_far32(&cs_sel, &cs, eip, old_cpl);
    store_eflags_masked(flags, change);
    set_frame_pointer(this, frame_slot(this, sp, 3 * w));
    fault_restore_rsp_valid = 0;
    return;
  }

  const unsigned rpl = cs_sel.rpl;
  // An outward frame has five slots: EIP, CS, flags, ESP, SS. SS is at 16 with dwords and at 8
  // with words, and the stack pointer is one slot below it.
  const u16 ss_value =
      o32 ? u16(stack_read_dword(frame_slot(this, sp, 16))) : stack_read_word(frame_slot(this, sp, 8));
  if ((ss_value & 0xFFFC) == 0) {
    log.log_error("iret: SS selector null");
    exception(13, 0);
  }
  seg_selector_t ss_sel;
  seg_descriptor_t ss;
  check_outer_ss(ss_value, rpl, &ss_sel, &ss, true);
  u32 new_sp;
  if (o32) {
    new_sp = stack_read_dword(frame_slot(this, sp, 12));
    flags = stack_read_dword(frame_slot(this, sp, 8));
  } else {
    new_sp = stack_read_word(frame_slot(this, sp, 6));
    flags = stack_read_word(frame_slot(this, sp, 4));
  }
  branch_far32(&cs_sel, &cs, eip, rpl);
  store_eflags_masked(flags, change);
  load_stack_segment(&ss_sel, &ss, rpl);
  // The size of the new stack decides, not the operand size: with a 16-bit SS even a 32-bit frame
  // changes SP alone.
  if (ss.u.segment.d_b)
    gen_reg[KV_ESP] = kv_reg_t(new_sp);
  else
    set_reg16(KV_ESP, u16(new_sp));
  invalidate_outer_data_segments();
  fault_restore_rsp_valid = 0;
}

// ---- the stack pointers of the current TSS

void kv_processor_c::get_SS_ESP_from_TSS(unsigned pl, u16* ss, u32* esp) {
  const seg_descriptor_t& tr = TR.cache;
  const u32 err = TR.selector.value & 0xFFFC;
  if (!tr.valid) {
    log.log_error("get_SS_ESP_from_TSS: TR.cache invalid");
    exception(10, err);
  }
  const u64 base = tr.u.segment.base;
  const u32 limit = tr.u.segment.limit_scaled;
  // The busy types are accepted next to the available ones, since the TSS of a running task is
  // normally marked busy.
  if (tr.type == 9 || tr.type == 11) {
    // Level 1 has ESP at 12 and SS at 16, and its 4-byte SS slot ends at 19, so the limit must be
    // at least 19.
    if (8 * pl + 11 > limit) {
      KV_LOG_DEBUG(&log, "get_SS_ESP_from_TSS(386): TSSstackaddr > TSS.LIMIT");
      exception(10, err);
    }
    *esp = system_read_dword(base + 8 * pl + 4);
    *ss = system_read_word(base + 8 * pl + 8);
  } else if (tr.type == 1 || tr.type == 3) {
    // The 16-bit layout packs SP and SS as words: level 1 has them at 6 and 8, so a limit of 9 is
    // enough.
    if (4 * pl + 5 > limit) {
      KV_LOG_DEBUG(&log, "get_SS_ESP_from_TSS(286): TSSstackaddr > TSS.LIMIT");
      exception(10, err);
    }
    *esp = system_read_word(base + 4 * pl + 2);
    *ss = system_read_word(base + 4 * pl + 4);
  } else {
    // The outputs would be garbage: the current TSS itself is at fault.
    log.log_error("get_SS_ESP_from_TSS: TR is bogus type (%u)", unsigned(tr.type));
    exception(10, err);
  }
}

#if KV_SUPPORT_X86_64
// ---- the long-mode forms: 16-byte call gates, IRET with long mode active, RSPn and ISTn

u64 kv_processor_c::get_RSP_from_TSS(unsigned index) {
  if (!TR.cache.valid) {
    log.log_error("get_RSP_from_TSS: TR.cache invalid");
    exception(10, TR.selector.value & 0xFFFC);
  }
  // Entry 0 occupies bytes 4 to 11, so a limit of 11 is the smallest that holds it. Indexes 0 to 2
  // are the stacks for those privilege levels, and index 4, at offset 36, is the first interrupt
  // stack.
  if (8 * index + 11 > TR.cache.u.segment.limit_scaled) {
    KV_LOG_DEBUG(&log, "get_RSP_from_TSS(): TSSstackaddr > TSS.LIMIT");
    exception(10, TR.selector.value & 0xFFFC);
  }
  const u64 rsp = system_read_qword(TR.cache.u.segment.base + 8 * index + 4);
  // A stack pointer that is not canonical is refused before anything is pushed, with #SS and the
  // selector of the SS still loaded.
  if (u64(s64(rsp << 16) >> 16) != rsp) {
    log.log_error("get_RSP_from_TSS: canonical address failure 0x%08x%08x", unsigned(rsp >> 32),
                  unsigned(rsp));
    exception(12, sregs[KV_SEG_REG_SS].selector.value & 0xFFFC);
  }
  return rsp;
}

// The 64-bit target of a 16-byte call gate: the gate read whole, its destination a
// present-or-not 64-bit code segment (the callers judge presence and privilege).
u64 kv_processor_c::fetch_gate64_target(seg_selector_t* gate_sel, seg_selector_t* sel, seg_descriptor_t* d,
                                        const char* null_msg) {
  u32 lo, hi, third;
  // The caller's decoded descriptor covers only the first 8 bytes of the gate, so the gate is read
  // again whole. The third dword holds the upper half of the target: 0xFFFF8000 with a low offset
  // of 0x1000 gives 0xFFFF800000001000.
  fetch_raw_descriptor64(*gate_sel, &lo, &hi, &third, 13);
  seg_descriptor_t gate;
  decode_descriptor(lo, hi, &gate);
  fetch_target_descriptor(gate.u.gate.dest_selector, sel, d, null_msg);
  return (u64(third) << 32) | gate.u.gate.dest_offset;
}

void kv_processor_c::jmp_call_gate64(seg_selector_t* gate_sel) {
  KV_LOG_DEBUG(&log, "jmp_call_gate64: jump to CALL GATE 64");
  seg_selector_t sel;
  seg_descriptor_t d;
  const u64 target = fetch_gate64_target(gate_sel, &sel, &d, "jmp_call_gate64: selector in gate null");
  if (!d.valid || !d.segment || !(d.type & 8)) {
    log.log_error("jmp_call_gate64: not code segment in 64-bit call gate");
    exception(13, sel.value & 0xFFFC);
  }
  // A 64-bit call gate may lead only to 64-bit code. A compatibility segment, or one with L and D
  // both set, is refused before check_cs looks at privilege and presence.
  if (!d.u.segment.l || d.u.segment.d_b) {
    log.log_error("jmp_call_gate64: not 64-bit code segment in 64-bit call gate");
    exception(13, sel.value & 0xFFFC);
  }
  check_cs(&d, sel.value, 0, cpl());
  branch_far64(&sel, &d, target, cpl());
}

void kv_processor_c::call_gate64(seg_selector_t* gate_sel) {
  KV_LOG_DEBUG(&log, "call_gate64: CALL 64bit call gate");
  seg_selector_t sel;
  seg_descriptor_t d;
  const u64 target = fetch_gate64_target(gate_sel, &sel, &d, "call_gate64: selector in gate null");
  if (!d.valid || !d.segment || !(d.type & 8) || d.dpl > cpl()) {
    log.log_error("call_gate64: selected descriptor is not code");
    exception(13, sel.value & 0xFFFC);
  }
  if (!d.u.segment.l || d.u.segment.d_b) {
    log.log_error("call_gate64: not 64-bit code segment in call gate 64");
    exception(13, sel.value & 0xFFFC);
  }
  if (!d.p) {
    log.log_error("call_gate64: code segment not present !");
    exception(11, sel.value & 0xFFFC);
  }
  const u64 old_cs = sregs[KV_SEG_REG_CS].selector.value;
  const u64 old_rip = RIP();
  if ((d.type & 4) || d.dpl == cpl()) {
    KV_LOG_DEBUG(&log, "CALL GATE TO SAME PRIVILEGE");
    const u64 rsp = gen_reg[KV_RSP];
    // Both slots are 8 bytes whatever the operand size of the CALL, so the matching far RET needs
    // a 64-bit operand size. This gate format has no parameter count, so nothing is copied on
    // either path.
    write_new_stack_qword_64(rsp - 8, cpl(), old_cs);
    write_new_stack_qword_64(rsp - 16, cpl(), old_rip);
    branch_far64(&sel, &d, target, cpl());
    gen_reg[KV_RSP] = rsp - 16;
    return;
  }
  KV_LOG_DEBUG(&log, "CALL GATE TO MORE PRIVILEGE LEVEL");
  const unsigned dpl = d.dpl;
  const u64 rsp = get_RSP_from_TSS(dpl);
  write_new_stack_qword_64(rsp - 8, dpl, sregs[KV_SEG_REG_SS].selector.value);
  // gen_reg[KV_RSP] still holds the caller's value, because the new pointer stays in the local rsp
  // until the last line.
  write_new_stack_qword_64(rsp - 16, dpl, gen_reg[KV_RSP]);
  write_new_stack_qword_64(rsp - 24, dpl, old_cs);
  write_new_stack_qword_64(rsp - 32, dpl, old_rip);
  branch_far64(&sel, &d, target, dpl);
  // The inner level runs with a null SS whose RPL equals the new CPL. No stack descriptor is read
  // or checked, unlike in call_through_gate.
  load_null_segment(KV_SEG_REG_SS, u16(dpl));
  gen_reg[KV_RSP] = rsp - 32;
}

void kv_processor_c::iret64(const kv_decoded_insn_t* i) {
  KV_LOG_DEBUG(&log, "LONG MODE IRET");
  // With no task switching in long mode there is no back link to follow, so NT makes the IRET
  // fault before anything is read from the stack.
  if (EFLAGS & KV_EFLAGS_NT) {
    log.log_error("iret64: return from nested task in x86-64 mode !");
    exception(13, 0);
  }
  fault_restore_rsp = gen_reg[KV_RSP];
  fault_restore_rsp_valid = 1;
  const u64 sp = frame_base(this);
  const unsigned w = i->os64L() ? 8 : i->os32L() ? 4 : 2;
  // Slots are counted in units of the operand size: 0 is RIP, 1 CS, 2 flags, 3 the stack pointer
  // and 4 SS. Slot 4 is at offset 32, 16 or 8.
  auto read = [&](unsigned slot) -> u64 {
    const u64 off = frame_slot(this, sp, u64(slot) * w);
    return w == 8 ? stack_read_qword(off) : w == 4 ? u64(stack_read_dword(off)) : u64(stack_read_word(off));
  };
  const u64 rip = read(0);
  const u16 cs_value = u16(read(1));
  // VM is cleared at once, as long mode has no virtual-8086 mode to return to.
  const u32 flags = u32(read(2)) & ~u32(KV_EFLAGS_VM);
  seg_selector_t cs_sel;
  seg_descriptor_t cs;
  check_return_cs(cs_value, &cs_sel, &cs, "iret64: return CS selector null",
                  "iret64: return selector RPL < CPL");

  const unsigned old_cpl = cpl();
  const u32 change = iret_change_mask(this, w == 2);
  const unsigned rpl = cs_sel.rpl;

  // Only the 2-byte and 4-byte forms leave SS and the rest of the frame alone at the same level.
  // With 8-byte slots SS:RSP is popped even when the privilege stays, so the code below also runs
  // with rpl equal to old_cpl.
  if (rpl == old_cpl && w != 8) {
    if (cs.u.segment.l)
      branch_far64(&cs_sel, &cs, rip, old_cpl);
    else
      branch_far32(&cs_sel, &cs, u32(rip), old_cpl);
    store_eflags_masked(flags, change);
    // Only ESP or SP moves: the upper half of RSP stays, also in 64-bit mode.
    if (stack32())
      gen_reg[KV_ESP] = (gen_reg[KV_ESP] & ~u64(0xFFFFFFFF)) | u32(sp + 3 * w);
    else
      set_reg16(KV_ESP, u16(sp + 3 * w));
    fault_restore_rsp_valid = 0;
    return;
  }

  const u64 new_sp = read(3);
  const u16 ss_value = u16(read(4));
  seg_selector_t ss_sel;
  seg_descriptor_t ss;
  const bool null_ss = (ss_value & 0xFFFC) == 0;
  if (null_ss) {
    // The same rule as for far RET: a null SS is fine for 64-bit code inside levels 0 to 2, and
    // #GP(0) otherwise.
    if (!cs.u.segment.l || rpl == 3) {
      log.log_error("iret64: SS selector null");
      exception(13, 0);
    }
  } else {
    if ((ss_value & 3) != rpl) {
      log.log_error("iret64: SS.rpl != CS.rpl");
      exception(13, ss_value & 0xFFFC);
    }
    split_selector(ss_value, &ss_sel);
    u32 lo, hi;
    fetch_raw_descriptor(ss_sel, &lo, &hi, 13);
    decode_descriptor(lo, hi, &ss);
    if (!is_writable_data(ss)) {
      log.log_error("iret64: SS AR byte not writable or code segment");
      exception(13, ss_value & 0xFFFC);
    }
    if (ss.dpl != rpl) {
      log.log_error("iret64: SS.dpl != CS selector RPL");
      exception(13, ss_value & 0xFFFC);
    }
    if (!ss.p) {
      log.log_error("iret64: SS not present!");
      exception(12, ss_value & 0xFFFC);
    }
  }
  branch_far64(&cs_sel, &cs, rip, rpl);
  store_eflags_masked(flags, change);
  if (null_ss)
    load_null_segment(KV_SEG_REG_SS, ss_value);
  else
    load_stack_segment(&ss_sel, &ss, rpl);
  // The mode is read after the branch, so it is that of the code returned to: a return from 64-bit
  // to compatibility code takes ESP or SP by the size of the new SS.
  if (cpu_mode == KV_MODE_LONG_64)
    gen_reg[KV_RSP] = new_sp;
  else if (stack32())
    gen_reg[KV_ESP] = u32(new_sp);
  else
    set_reg16(KV_ESP, u16(new_sp));
  // The test is needed because an IRET with 8-byte slots can arrive here without a change of
  // level, and then the data segments stay as they are.
  if (rpl != old_cpl) invalidate_outer_data_segments();
  fault_restore_rsp_valid = 0;
}
#endif
