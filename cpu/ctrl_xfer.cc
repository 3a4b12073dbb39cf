// Near control transfer at 16 and 32 bits: Jcc, JMP, CALL, RET, LOOP and JCXZ; the far
// JMP, CALL and RET of every width, done here in real and virtual-8086 mode and handed
// to the far-transfer code in protected and long mode; IRET, which virtual-8086 mode
// hands to its own code. The fault paths are out of line so that the hot conditional
// jump has no call in it.
#include "cpu/cpu.h"
#include "cpu/near_branch.h"
#include "framework/debug_guard.h"

#include "cpu/conditions.inc"

#define KV_JCC(CC, COND)                                       \
  KV_HANDLER(J##CC##_Jw) {                                     \
    if (COND) return jump16(cpu, i, u16(cpu->RIP() + i->imm)); \
    return KV_NEXT_INSTR_QUIET(i);                             \
  }                                                            \
  KV_HANDLER(J##CC##_Jd) {                                     \
    if (COND) return jump32_relative(cpu, i);                  \
    return KV_NEXT_INSTR_QUIET(i);                             \
  }
KV_CONDITIONS(KV_JCC)

KV_HANDLER(JMP_Jw) { return jump16(cpu, i, u16(cpu->RIP() + i->imm)); }
KV_HANDLER(JMP_Jd) { return jump32_relative(cpu, i); }
KV_HANDLER(JMP_Ew) { return jump16(cpu, i, cpu->get_reg16(i->dst)); }
KV_HANDLER(JMP_Ed) { return jump32(cpu, i, cpu->get_reg32(i->dst)); }

// CALL: the return address goes on the stack before the target is checked, so a failing
// target leaves it written below the restored stack pointer. The restore point is
// dropped before the branch is taken: the link may go on into the next records, and a
// fault there must not put back this CALL's ESP. kDirect: a CALL by displacement, which
// kelvodbg, always here, ends as a direct branch.
template <bool O32, bool kDirect = false>
KV_SLOW_PATH static const kv_decoded_insn_t* call_near_slow(kv_processor_c* cpu, const kv_decoded_insn_t* i,
                                                            u32 target) {
#if KV_DEBUGGER
  kv_dbg_note_show_event(cpu->cpu_id, KV_SHOW_EVENT_CALL);
#endif
  cpu->fault_restore_rsp = cpu->gen_reg[KV_ESP];
  cpu->fault_restore_rsp_valid = 1;
  if (O32) {
    cpu->push_32(u32(cpu->RIP()));
    set_near_ip32(cpu, target);
  } else {
    cpu->push_16(u16(cpu->RIP()));
    set_near_ip16(cpu, u16(target));
  }
  cpu->fault_restore_rsp_valid = 0;
#if !KV_HANDLER_CHAINING
  if constexpr (kDirect) return kv_direct_branch_taken(cpu, i, 0);
#endif
  return kv_branch_taken(cpu, i);
}

// The common case without a call: a 32-bit push that the stack window takes and a target
// within CS's limit (checked first here, so that a failing push or target leaves nothing
// done for the slow form, which keeps the order of the faults).
// kDirect: a CALL by displacement, whose link may be one within the page.
template <bool O32, bool kDirect = false>
static inline const kv_decoded_insn_t* call_near(kv_processor_c* cpu, const kv_decoded_insn_t* i,
                                                 u32 target) {
#if KV_DEBUGGER
  return call_near_slow<O32, kDirect>(cpu, i, target);
#else
  const u32 next = u32(cpu->RIP());
  if (!O32 || KV_UNLIKELY(target > cpu->sregs[KV_SEG_REG_CS].cache.u.segment.limit_scaled) ||
      KV_UNLIKELY(!kv_access::try_push_32(cpu, next)))
    return call_near_slow<O32>(cpu, i, target);
  cpu->RIP() = target;
  if constexpr (kDirect)
    return kv_direct_branch_taken(cpu, i, next - i->ilen);
  else
    return kv_branch_taken(cpu, i);
#endif
}

KV_HANDLER(CALL_Jw) { return call_near<false>(cpu, i, u16(cpu->RIP() + i->imm)); }
KV_HANDLER(CALL_Jd) { return call_near<true, true>(cpu, i, u32(cpu->RIP()) + i->imm); }
KV_HANDLER(CALL_Ew) { return call_near<false>(cpu, i, cpu->get_reg16(i->dst)); }
KV_HANDLER(CALL_Ed) { return call_near<true>(cpu, i, cpu->get_reg32(i->dst)); }

// A near return goes on into a cached trace at the return address (the record's link
// keeps the last one), with the clock brought up to date first.
template <bool O32>
static const kv_decoded_insn_t* ret_near(kv_processor_c* cpu, const kv_decoded_insn_t* i, u16 pop,
                                         const char* msg) {
#if KV_DEBUGGER
  kv_dbg_note_show_event(cpu->cpu_id, KV_SHOW_EVENT_RET);
#endif
  if constexpr (O32) {
    // The common case: the return address in the stack window and inside CS's limit.
    // Nothing can fault once it is read, so ESP needs no copy for a fault to restore.
    u32 ip;
    if (KV_LIKELY(kv_access::stack_window_read<u32>(cpu, cpu->stack_offset(0), &ip)) &&
        ip <= cpu->sregs[KV_SEG_REG_CS].cache.u.segment.limit_scaled) {
      cpu->set_stack_pointer(cpu->stack_offset(4 + pop));
      cpu->RIP() = ip;
      return kv_end_trace_linked(cpu, i);
    }
  }
  cpu->fault_restore_rsp = cpu->gen_reg[KV_ESP];
  cpu->fault_restore_rsp_valid = 1;
  u32 ip = O32 ? cpu->pop_32() : cpu->pop_16();
  if (ip > cpu->sregs[KV_SEG_REG_CS].cache.u.segment.limit_scaled) {
    cpu->log.log_error("%s", msg);
    cpu->exception(13, 0);
  }
  cpu->RIP() = ip;
  if (pop) cpu->set_stack_pointer(cpu->stack_offset(pop));
  cpu->fault_restore_rsp_valid = 0;
  return kv_end_trace_linked(cpu, i);
}

KV_HANDLER(RETnear16) { return ret_near<false>(cpu, i, 0, "RETnear16: IP > limit"); }
KV_HANDLER(RETnear16_Iw) { return ret_near<false>(cpu, i, u16(i->imm), "RETnear16_Iw: IP > limit"); }
KV_HANDLER(RETnear32) { return ret_near<true>(cpu, i, 0, "RETnear32: offset outside of CS limits"); }
KV_HANDLER(RETnear32_Iw) {
  return ret_near<true>(cpu, i, u16(i->imm), "RETnear32_Iw: offset outside of CS limits");
}

// ---- LOOP and JCXZ: the counter by address size, the target by operand size; the
// counter is written only after the target passed its check.

template <bool W32>
static inline const kv_decoded_insn_t* loop_branch(kv_processor_c* cpu, const kv_decoded_insn_t* i, bool take,
                                                   u32 count) {
  if (take) {
    u32 t = W32 ? u32(cpu->RIP()) + i->imm : u16(cpu->RIP() + i->imm);
    if (t > cpu->sregs[KV_SEG_REG_CS].cache.u.segment.limit_scaled)
      W32 ? branch_near32(cpu) : branch_near16(cpu);
    if (i->as32L())
      cpu->set_reg32(KV_ECX, count);
    else
      cpu->set_reg16(KV_ECX, u16(count));
    cpu->RIP() = t;
    return kv_branch_taken(cpu, i);
  }
  if (i->as32L())
    cpu->set_reg32(KV_ECX, count);
  else
    cpu->set_reg16(KV_ECX, u16(count));
  return kv_end_trace(cpu);
}

static inline u32 loop_count(const kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  return i->as32L() ? cpu->get_reg32(KV_ECX) - 1 : u16(cpu->get_reg16(KV_ECX) - 1);
}

KV_HANDLER(LOOP16_Jb) {
  u32 c = loop_count(cpu, i);
  return loop_branch<false>(cpu, i, c != 0, c);
}
KV_HANDLER(LOOP32_Jb) {
  u32 c = loop_count(cpu, i);
  return loop_branch<true>(cpu, i, c != 0, c);
}
KV_HANDLER(LOOPE16_Jb) {
  u32 c = loop_count(cpu, i);
  return loop_branch<false>(cpu, i, c != 0 && cpu->get_ZF(), c);
}
KV_HANDLER(LOOPE32_Jb) {
  u32 c = loop_count(cpu, i);
  return loop_branch<true>(cpu, i, c != 0 && cpu->get_ZF(), c);
}
KV_HANDLER(LOOPNE16_Jb) {
  u32 c = loop_count(cpu, i);
  return loop_branch<false>(cpu, i, c != 0 && !cpu->get_ZF(), c);
}
KV_HANDLER(LOOPNE32_Jb) {
  u32 c = loop_count(cpu, i);
  return loop_branch<true>(cpu, i, c != 0 && !cpu->get_ZF(), c);
}

KV_HANDLER(JCXZ_Jb) {
  u32 c = i->as32L() ? cpu->get_reg32(KV_ECX) : cpu->get_reg16(KV_ECX);
  if (c == 0) return jump16(cpu, i, u16(cpu->RIP() + i->imm));
  return kv_end_trace(cpu);
}

KV_HANDLER(JECXZ_Jb) {
  u32 c = i->as32L() ? cpu->get_reg32(KV_ECX) : cpu->get_reg16(KV_ECX);
  if (c == 0) return jump32_relative(cpu, i);
  return kv_end_trace(cpu);
}

// ---- far forms

static void far_limit_check(kv_processor_c* cpu, u32 offset, const char* name) {
  if (offset > cpu->sregs[KV_SEG_REG_CS].cache.u.segment.limit_scaled) {
    cpu->log.log_error("%s: instruction pointer not within code segment limits", name);
    cpu->exception(13, 0);
  }
}

// The far pointer of JMP/CALL Ep: an offset of width T, then the selector.
template <typename T>
static u64 read_far_target(kv_processor_c* cpu, const kv_decoded_insn_t* i, u16* sel) {
  const u64 ea = kv_effective_address(cpu, i);
  const u64 sel_at = (ea + sizeof(T)) & address_size_masks[i->address_size()];
#if KV_SUPPORT_X86_64
  if (cpu->cpu_mode == KV_MODE_LONG_64) {
    const u64 off = sizeof(T) == 8   ? cpu->read_virtual_qword_64(i->seg, ea)
                    : sizeof(T) == 4 ? u64(cpu->read_virtual_dword_64(i->seg, ea))
                                     : u64(cpu->read_virtual_word_64(i->seg, ea));
    *sel = cpu->read_virtual_word_64(i->seg, sel_at);
    return off;
  }
#endif
  const u64 off = sizeof(T) == 4 ? u64(cpu->read_virtual_dword_32(i->seg, u32(ea)))
                                 : u64(cpu->read_virtual_word_32(i->seg, u32(ea)));
  *sel = cpu->read_virtual_word_32(i->seg, u32(sel_at));
  return off;
}

static void jump_far(kv_processor_c* cpu, const kv_decoded_insn_t* i, u16 sel, u64 off, const char* name) {
  cpu->invalidate_fetch_window();
  if (cpu->cpu_mode >= KV_MODE_IA32_PROTECTED) {
    cpu->jump_protected(i, sel, off);
    return;
  }
  far_limit_check(cpu, u32(off), name);
  cpu->load_seg_reg(KV_SEG_REG_CS, sel);
  cpu->RIP() = u32(off);
}

KV_HANDLER(JMP_Ap) {
  u32 off = i->os32L() ? i->imm : u16(i->imm);
  jump_far(cpu, i, u16(i->disp), off, "JMP_Ap");
  return kv_end_trace(cpu);
}

template <typename T>
static const kv_decoded_insn_t* jump_far_indirect(kv_processor_c* cpu, const kv_decoded_insn_t* i,
                                                  const char* name) {
  u16 sel;
  const u64 off = read_far_target<T>(cpu, i, &sel);
  jump_far(cpu, i, sel, off, name);
  return kv_end_trace(cpu);
}

KV_HANDLER(JMP16_Ep) { return jump_far_indirect<u16>(cpu, i, "JMP16_Ep"); }
KV_HANDLER(JMP32_Ep) { return jump_far_indirect<u32>(cpu, i, "JMP32_Ep"); }

template <bool O32>
static void call_far(kv_processor_c* cpu, const kv_decoded_insn_t* i, u16 sel, u64 off, const char* name) {
  cpu->invalidate_fetch_window();
#if KV_DEBUGGER
  kv_dbg_note_show_event(cpu->cpu_id, KV_SHOW_EVENT_CALL);
#endif
  cpu->fault_restore_rsp = cpu->gen_reg[KV_ESP];
  cpu->fault_restore_rsp_valid = 1;
  if (cpu->cpu_mode >= KV_MODE_IA32_PROTECTED) {
    cpu->call_protected(i, sel, off);
  } else {
    if (O32) {
      far_limit_check(cpu, u32(off), name);
      cpu->push_32(cpu->sregs[KV_SEG_REG_CS].selector.value);
      cpu->push_32(u32(cpu->RIP()));
    } else {
      cpu->push_16(cpu->sregs[KV_SEG_REG_CS].selector.value);
      cpu->push_16(u16(cpu->RIP()));
      far_limit_check(cpu, u32(off), name);
    }
    cpu->load_seg_reg(KV_SEG_REG_CS, sel);
    cpu->RIP() = u32(off);
  }
  cpu->fault_restore_rsp_valid = 0;
}

KV_HANDLER(CALL16_Ap) {
  call_far<false>(cpu, i, u16(i->disp), u16(i->imm), "CALL16_Ap");
  return kv_end_trace(cpu);
}

KV_HANDLER(CALL32_Ap) {
  call_far<true>(cpu, i, u16(i->disp), i->imm, "CALL32_Ap");
  return kv_end_trace(cpu);
}

template <typename T>
static const kv_decoded_insn_t* call_far_indirect(kv_processor_c* cpu, const kv_decoded_insn_t* i,
                                                  const char* name) {
  u16 sel;
  const u64 off = read_far_target<T>(cpu, i, &sel);
  call_far<sizeof(T) != 2>(cpu, i, sel, off, name);
  return kv_end_trace(cpu);
}

KV_HANDLER(CALL16_Ep) { return call_far_indirect<u16>(cpu, i, "CALL16_Ep"); }
KV_HANDLER(CALL32_Ep) { return call_far_indirect<u32>(cpu, i, "CALL32_Ep"); }

#if KV_SUPPORT_X86_64
// The 64-bit forms exist only with long mode active, which is protected mode: no
// real-mode path. CALL64_Ep leaves RSP to call_protected, which moves it last.
KV_HANDLER(JMP64_Ep) {
  u16 sel;
  const u64 off = read_far_target<u64>(cpu, i, &sel);
  cpu->invalidate_fetch_window();
  cpu->jump_protected(i, sel, off);
  return kv_end_trace(cpu);
}

KV_HANDLER(CALL64_Ep) {
#if KV_DEBUGGER
  kv_dbg_note_show_event(cpu->cpu_id, KV_SHOW_EVENT_CALL);
#endif
  u16 sel;
  const u64 off = read_far_target<u64>(cpu, i, &sel);
  cpu->invalidate_fetch_window();
  cpu->call_protected(i, sel, off);
  return kv_end_trace(cpu);
}
#endif

template <bool O32>
static void ret_far(kv_processor_c* cpu, const kv_decoded_insn_t* i, u16 pop) {
  cpu->invalidate_fetch_window();
#if KV_DEBUGGER
  kv_dbg_note_show_event(cpu->cpu_id, KV_SHOW_EVENT_RET);
#endif
  if (cpu->cpu_mode >= KV_MODE_IA32_PROTECTED) {
    cpu->return_protected(i, pop);
    return;
  }
  cpu->fault_restore_rsp = cpu->gen_reg[KV_ESP];
  cpu->fault_restore_rsp_valid = 1;
  u32 off = O32 ? cpu->pop_32() : cpu->pop_16();
  u16 sel = O32 ? u16(cpu->pop_32()) : cpu->pop_16();
  far_limit_check(cpu, off, O32 ? "RETfar32_Iw" : "RETfar16_Iw");
  cpu->load_seg_reg(KV_SEG_REG_CS, sel);
  cpu->RIP() = off;
  if (pop) cpu->set_stack_pointer(cpu->stack_offset(pop));
  cpu->fault_restore_rsp_valid = 0;
}

KV_HANDLER(RETfar16) {
  ret_far<false>(cpu, i, u16(i->imm));
  return kv_end_trace(cpu);
}

KV_HANDLER(RETfar32) {
  ret_far<true>(cpu, i, u16(i->imm));
  return kv_end_trace(cpu);
}

#if KV_SUPPORT_X86_64
KV_HANDLER(RETfar64) {
#if KV_DEBUGGER
  kv_dbg_note_show_event(cpu->cpu_id, KV_SHOW_EVENT_RET);
#endif
  cpu->invalidate_fetch_window();
  cpu->return_protected(i, u16(i->imm));
  return kv_end_trace(cpu);
}
#endif

// ---- IRET: the NMI block ends; real mode is handled here, the other modes elsewhere.

static void iret_prologue(kv_processor_c* cpu) {
#if KV_DEBUGGER
  kv_dbg_note_show_event(cpu->cpu_id, KV_SHOW_EVENT_IRET);
#endif
  cpu->invalidate_fetch_window();
#if KV_SUPPORT_VMX
  if (cpu->in_vmx_guest) {
    cpu->vmx_iret_nmi_unmask();
    return;
  }
#endif
  cpu->event_mask &= ~u32(KV_PEND_NMI);
  if (cpu->pending_event & KV_PEND_NMI) cpu->async_event = 1;
}

template <bool O32>
static void iret_real(kv_processor_c* cpu) {
  cpu->fault_restore_rsp = cpu->gen_reg[KV_ESP];
  cpu->fault_restore_rsp_valid = 1;
  u32 ip = O32 ? cpu->pop_32() : cpu->pop_16();
  u16 cs = O32 ? u16(cpu->pop_32()) : cpu->pop_16();
  u32 flags = O32 ? cpu->pop_32() : cpu->pop_16();
  if (ip > cpu->sregs[KV_SEG_REG_CS].cache.u.segment.limit_scaled) {
    cpu->log.log_error(O32 ? "IRET32: instruction pointer not within code segment limits"
                           : "IRET16: instruction pointer not within code segment limits");
    cpu->exception(13, 0);
  }
  cpu->load_seg_reg(KV_SEG_REG_CS, cs);
  cpu->RIP() = ip;
  if (O32)
    cpu->store_eflags_masked(flags, 0x257FD5);
  else
    cpu->store_flags16(u16(flags), true, true);
  cpu->fault_restore_rsp_valid = 0;
}

// In virtual-8086 mode IRET is IOPL-sensitive (the 16-bit form also VME-sensitive) and
// moves the stack pointer as it pops, so the fault path puts it back.
template <bool O32>
static void iret_v86(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  cpu->fault_restore_rsp = cpu->gen_reg[KV_ESP];
  cpu->fault_restore_rsp_valid = 1;
  if (O32)
    cpu->iret32_return_from_v86(i);
  else
    cpu->iret16_stack_return_from_v86(i);
  cpu->fault_restore_rsp_valid = 0;
}

template <bool O32>
static const kv_decoded_insn_t* iret(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  iret_prologue(cpu);
  if (cpu->cpu_mode >= KV_MODE_IA32_PROTECTED)
    cpu->iret_protected(i);
  else if (cpu->cpu_mode == KV_MODE_IA32_V8086)
    iret_v86<O32>(cpu, i);
  else
    iret_real<O32>(cpu);
  cpu->nmi_blocked_at_iret = 0;
  return kv_end_trace(cpu);
}

KV_HANDLER(IRET16) { return iret<false>(cpu, i); }
KV_HANDLER(IRET32) { return iret<true>(cpu, i); }

#if KV_SUPPORT_X86_64
KV_HANDLER(IRET64) {
  iret_prologue(cpu);
  cpu->iret_protected(i);
  cpu->nmi_blocked_at_iret = 0;
  return kv_end_trace(cpu);
}
#endif
