// x87 compares (to the condition codes and to EFLAGS), FXAM, the conditional moves and
// the register operations.
#include <type_traits>

#include "fpu/x87.h"

namespace {

using insn = const kv_decoded_insn_t*;

// Greater is the only relation that clears C3, C2 and C0. Any value other than less, equal or
// greater falls to the default and sets all three, the unordered pattern.
u16 relation_code(int rel) {
  switch (rel) {
    case KV_REL_LESS: return KV_SW_C0;
    case KV_REL_EQUAL: return KV_SW_C3;
    case KV_REL_GREATER: return 0;
    default: return KV_SW_C3 | KV_SW_C2 | KV_SW_C0;
  }
}

// A count of 0 pops nothing, so FCOM, FCOMP and FCOMPP share one path with 0, 1 and 2.
void pop_n(kv_processor_c* cpu, unsigned n) {
  while (n--) cpu->x87.pop();
}

// The tail of every compare to the condition codes: the empty-operand response or the
// relation, then the pops unless an unmasked exception is now pending.
template <typename Relation>
insn finish_compare(kv_processor_c* cpu, insn i, bool empty, unsigned npop, Relation relation) {
  x87_state_t& f = cpu->x87;
  if (empty) {
    // The relation callback is not run for an empty operand, so leftover register contents are not
    // compared.
    fpu_report_exceptions(cpu, KV_X87_STACK_FAULT, false);
    set_condition_codes(cpu, relation_code(KV_REL_UNORDERED));
    // A mask bit in the control word sits at the same position as its flag in the status word. IE
    // set here means invalid is masked, and only then do the pops still happen.
    if (f.cwd & KV_SW_IE) pop_n(cpu, npop);
    return kv_next_instruction(cpu, i);
  }
  fp_control_t ctl = x87_control(cpu);
  // The callback fills ctl.flags while it compares, so it has to run before the flags are
  // reported.
  const int rel = relation(ctl);
  // The codes are written whatever the report says: an unmasked invalid still leaves the unordered
  // pattern and holds back only the pops.
  set_condition_codes(cpu, relation_code(rel));
  if (!fpu_report_exceptions(cpu, ctl.flags, false)) pop_n(cpu, npop);
  return kv_next_instruction(cpu, i);
}

// Register compares against ST(j), followed by npop pops. `quiet` picks the FUCOM behaviour, where
// a quiet NaN gives unordered without raising invalid. The lambda reads the registers only after
// finish_compare has ruled out the empty case.
template <bool quiet>
insn compare_registers(kv_processor_c* cpu, insn i, unsigned j, unsigned npop) {
  fpu_entry_check(cpu);
  update_fpu_pointers(cpu, i);
  if (!quiet) clear_c1(cpu);
  x87_state_t& f = cpu->x87;
  return finish_compare(cpu, i, f.is_empty(0) || f.is_empty(j), npop, [&](fp_control_t& ctl) {
    return quiet ? extended_compare_quiet(f.reg(0), f.reg(j), ctl)
                 : extended_compare(f.reg(0), f.reg(j), ctl);
  });
}

// FCOM m32/m64: a NaN on either side, or an unsupported ST(0), is unordered with IE
// before any widening, so a denormal operand then raises no DE.
template <typename T, extended80_t (*widen)(T, fp_control_t&), bool (*is_nan)(T)>
insn compare_real(kv_processor_c* cpu, insn i, unsigned npop) {
  fpu_entry_check(cpu);
  kv_address_t a = x87_resolve(cpu, i);
  // The operand is read before the pointers and C1 change, so a fault in the read leaves both as
  // they were.
  T raw = x87_read<T>(cpu, i->seg, a);
  update_fpu_pointers(cpu, i);
  clear_c1(cpu);
  x87_state_t& f = cpu->x87;
  return finish_compare(cpu, i, f.is_empty(0), npop, [&](fp_control_t& ctl) {
    const extended80_t st0 = f.reg(0);
    if (ext_is_unsupported(st0) || ext_is_nan(st0) || is_nan(raw)) {
      ctl.flags |= KV_FPE_INVALID;
      return int(KV_REL_UNORDERED);
    }
    // Flags raised by the widening collect in the same ctl as those of the compare and are
    // reported together.
    extended80_t b = widen(raw, ctl);
    return extended_compare(st0, b, ctl);
  });
}

// A NaN has all exponent bits set and a nonzero fraction: 0x7F800001 is one, while 0x7F800000 is
// infinity and goes on to the ordinary compare. The sign bit is ignored.
bool single_is_nan(u32 v) { return (v & 0x7F800000u) == 0x7F800000u && (v & 0x007FFFFFu); }
bool double_is_nan(u64 v) {
  return (v & 0x7FF0000000000000ull) == 0x7FF0000000000000ull && (v & 0x000FFFFFFFFFFFFFull);
}

// Integers have no NaNs, and both widths fit a 64-bit fraction exactly, so compare_real's early
// test of the memory operand has no counterpart here.
template <typename T>
insn compare_integer(kv_processor_c* cpu, insn i, unsigned npop) {
  fpu_entry_check(cpu);
  kv_address_t a = x87_resolve(cpu, i);
  T raw = x87_read<T>(cpu, i->seg, a);
  update_fpu_pointers(cpu, i);
  clear_c1(cpu);
  x87_state_t& f = cpu->x87;
  return finish_compare(cpu, i, f.is_empty(0), npop, [&](fp_control_t& ctl) {
    // T is unsigned, so the cast to its signed twin must come before the widening to s32: the word
    // 0xFFFF has to compare as -1, not as 65535.
    return extended_compare(f.reg(0), int32_to_extended(s32(std::make_signed_t<T>(raw))), ctl);
  });
}

// FCOMI and FUCOMI: the relation goes to EFLAGS; DF FCOMIP/FUCOMIP pop, DB forms do not.
template <bool quiet>
insn compare_to_eflags(kv_processor_c* cpu, insn i) {
  fpu_entry_check(cpu);
  update_fpu_pointers(cpu, i);
  clear_c1(cpu);
  x87_state_t& f = cpu->x87;
  const unsigned j = i->src1;
  // Opcode bit 10 is bit 2 of the first byte, which is set in DF and clear in DB.
  const bool pop = fpu_opcode(i) & 0x400;
  if (f.is_empty(0) || f.is_empty(j)) {
    fpu_report_exceptions(cpu, KV_X87_STACK_FAULT, false);
    // EFLAGS get the unordered result even when the stack fault is unmasked; only the pop depends
    // on the mask.
    write_eflags(cpu, KV_REL_UNORDERED);
    if (pop && (f.cwd & KV_SW_IE)) f.pop();
    return kv_next_instruction(cpu, i);
  }
  fp_control_t ctl = x87_control(cpu);
  const int rel =
      quiet ? extended_compare_quiet(f.reg(0), f.reg(j), ctl) : extended_compare(f.reg(0), f.reg(j), ctl);
  write_eflags(cpu, rel);
  // The report must stay on the left of &&, or the forms that do not pop would skip it and lose
  // their flags.
  if (!fpu_report_exceptions(cpu, ctl.flags, false) && pop) f.pop();
  return kv_next_instruction(cpu, i);
}

// Lets one handler serve both the popping and the non-popping instruction, told apart by the
// decoded opcode.
unsigned pops_if(insn i, unsigned popping_ia) { return i->ia_opcode == popping_ia ? 1 : 0; }

// The conditional moves: no C1 change and no flags for any value; an empty operand is a
// stack underflow whether or not the condition holds.
template <bool (*condition)(const kv_processor_c*)>
insn conditional_move(kv_processor_c* cpu, insn i) {
  fpu_entry_check(cpu);
  update_fpu_pointers(cpu, i);
  x87_state_t& f = cpu->x87;
  if (f.is_empty(0) || f.is_empty(i->src1)) {
    fpu_stack_underflow(cpu, 0, false);
  } else if (condition(cpu)) {
    f.write(0, f.reg(i->src1));
  }
  return kv_next_instruction(cpu, i);
}

// These read the flags as write_eflags leaves them: CF for less, ZF for equal, all of ZF, PF and
// CF for unordered. After an unordered FCOMI the B, E, BE and U moves therefore all take place.
bool cond_b(const kv_processor_c* c) { return c->get_CF(); }
bool cond_e(const kv_processor_c* c) { return c->get_ZF(); }
bool cond_be(const kv_processor_c* c) { return c->get_CF() || c->get_ZF(); }
bool cond_u(const kv_processor_c* c) { return c->get_PF(); }
bool cond_nb(const kv_processor_c* c) { return !c->get_CF(); }
bool cond_ne(const kv_processor_c* c) { return !c->get_ZF(); }
bool cond_nbe(const kv_processor_c* c) { return !c->get_CF() && !c->get_ZF(); }
bool cond_nu(const kv_processor_c* c) { return !c->get_PF(); }

// FCHS and FABS work on the sign bit alone, NaNs included, and raise nothing.
insn sign_operation(kv_processor_c* cpu, insn i, u16 and_mask, u16 xor_mask) {
  fpu_entry_check(cpu);
  update_fpu_pointers(cpu, i);
  x87_state_t& f = cpu->x87;
  if (f.is_empty(0)) {
    fpu_stack_underflow(cpu, 0, false);
    return kv_next_instruction(cpu, i);
  }
  // Clearing C1 after the empty test is enough, because fpu_stack_underflow clears it on the other
  // path.
  clear_c1(cpu);
  extended80_t v = f.reg(0);
  // The sign is bit 15 of exp. FCHS keeps all bits and flips it, so 0x3FFF becomes 0xBFFF; FABS
  // masks it off, so 0xBFFF becomes 0x3FFF.
  v.exp = u16((v.exp & and_mask) ^ xor_mask);
  f.write(0, v);
  return kv_next_instruction(cpu, i);
}

}  // namespace

KV_HANDLER(FCOM_STi) { return compare_registers<false>(cpu, i, i->src1, pops_if(i, KV_IA_FCOMP_STi)); }
KV_HANDLER(FUCOM_STi) { return compare_registers<true>(cpu, i, i->src1, pops_if(i, KV_IA_FUCOMP_STi)); }
KV_HANDLER(FCOMPP) { return compare_registers<false>(cpu, i, 1, 2); }
KV_HANDLER(FUCOMPP) { return compare_registers<true>(cpu, i, 1, 2); }

KV_HANDLER(FCOM_SINGLE_REAL) {
  return compare_real<u32, single_to_extended, single_is_nan>(cpu, i, pops_if(i, KV_IA_FCOMP_SINGLE_REAL));
}
KV_HANDLER(FCOM_DOUBLE_REAL) {
  return compare_real<u64, double_to_extended, double_is_nan>(cpu, i, pops_if(i, KV_IA_FCOMP_DOUBLE_REAL));
}
KV_HANDLER(FICOM_WORD_INTEGER) { return compare_integer<u16>(cpu, i, pops_if(i, KV_IA_FICOMP_WORD_INTEGER)); }
KV_HANDLER(FICOM_DWORD_INTEGER) {
  return compare_integer<u32>(cpu, i, pops_if(i, KV_IA_FICOMP_DWORD_INTEGER));
}

KV_HANDLER(FTST) {
  fpu_entry_check(cpu);
  update_fpu_pointers(cpu, i);
  clear_c1(cpu);
  x87_state_t& f = cpu->x87;
  return finish_compare(cpu, i, f.is_empty(0), 0, [&](fp_control_t& ctl) {
    return extended_compare(f.reg(0), x87_constant_table[KV_X87_CONST_ZERO], ctl);
  });
}

KV_HANDLER(FCOMI_ST0_STj) { return compare_to_eflags<false>(cpu, i); }
KV_HANDLER(FUCOMI_ST0_STj) { return compare_to_eflags<true>(cpu, i); }

KV_HANDLER(FXAM) {
  fpu_entry_check(cpu);
  update_fpu_pointers(cpu, i);
  x87_state_t& f = cpu->x87;
  // Read even if the register is empty, because C1 below reports the sign of the contents in that
  // case too.
  const extended80_t v = f.reg(0);
  u16 code;
  if (f.is_empty(0)) {
    code = KV_SW_C3 | KV_SW_C0;
  } else {
    switch (extended_class(v)) {
      case KV_CLASS_ZERO: code = KV_SW_C3; break;
      case KV_CLASS_DENORMAL: code = KV_SW_C3 | KV_SW_C2; break;
      case KV_CLASS_NORMAL: code = KV_SW_C2; break;
      case KV_CLASS_NEG_INF:
      case KV_CLASS_POS_INF: code = KV_SW_C2 | KV_SW_C0; break;
      // A NaN gives C0 alone, and an unsupported encoding gives none of the three class bits.
      default: code = ext_is_unsupported(v) ? 0 : KV_SW_C0; break;
    }
  }
  if (ext_sign(v)) code |= KV_SW_C1;
  set_condition_codes(cpu, code);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(FCMOVB_ST0_STj) { return conditional_move<cond_b>(cpu, i); }
KV_HANDLER(FCMOVE_ST0_STj) { return conditional_move<cond_e>(cpu, i); }
KV_HANDLER(FCMOVBE_ST0_STj) { return conditional_move<cond_be>(cpu, i); }
KV_HANDLER(FCMOVU_ST0_STj) { return conditional_move<cond_u>(cpu, i); }
KV_HANDLER(FCMOVNB_ST0_STj) { return conditional_move<cond_nb>(cpu, i); }
KV_HANDLER(FCMOVNE_ST0_STj) { return conditional_move<cond_ne>(cpu, i); }
KV_HANDLER(FCMOVNBE_ST0_STj) { return conditional_move<cond_nbe>(cpu, i); }
KV_HANDLER(FCMOVNU_ST0_STj) { return conditional_move<cond_nu>(cpu, i); }

KV_HANDLER(FXCH_STi) {
  fpu_entry_check(cpu);
  update_fpu_pointers(cpu, i);
  clear_c1(cpu);
  x87_state_t& f = cpu->x87;
  const unsigned j = i->src1;
  const bool e0 = f.is_empty(0), ej = f.is_empty(j);
  if (e0 || ej) {
    fpu_report_exceptions(cpu, KV_X87_STACK_FAULT, false);
    // Unmasked, the exchange is dropped with both registers untouched. Masked, it goes on with the
    // default NaN standing in for each empty operand.
    if (!(f.cwd & KV_SW_IE)) return KV_NEXT_INSTR(i);
  }
  const extended80_t a = e0 ? default_nan_extended : f.reg(0);
  const extended80_t b = ej ? default_nan_extended : f.reg(j);
  f.write(j, a);
  f.write(0, b);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(FCHS) { return sign_operation(cpu, i, 0xFFFF, 0x8000); }
KV_HANDLER(FABS) { return sign_operation(cpu, i, 0x7FFF, 0); }

KV_HANDLER(FDECSTP) {
  fpu_entry_check(cpu);
  update_fpu_pointers(cpu, i);
  clear_c1(cpu);
  // Only TOP moves, with no change to tags or contents; the mask wraps 0 - 1 round to 7.
  cpu->x87.tos = u8((cpu->x87.tos - 1) & 7);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(FINCSTP) {
  fpu_entry_check(cpu);
  update_fpu_pointers(cpu, i);
  clear_c1(cpu);
  // Unlike a pop, this does not mark the old top empty. 7 + 1 wraps to 0.
  cpu->x87.tos = u8((cpu->x87.tos + 1) & 7);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(FFREE_STi) {
  fpu_entry_check(cpu);
  update_fpu_pointers(cpu, i);
  clear_c1(cpu);
  x87_state_t& f = cpu->x87;
  f.set_tag_phys(f.phys(i->dst), KV_TAG_EMPTY);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(FFREEP_STi) {
  fpu_entry_check(cpu);
  update_fpu_pointers(cpu, i);
  clear_c1(cpu);
  x87_state_t& f = cpu->x87;
  // The tag is freed before the pop, since the pop moves TOP and ST(i) would then name another
  // register.
  f.set_tag_phys(f.phys(i->dst), KV_TAG_EMPTY);
  f.pop();
  return KV_NEXT_INSTR(i);
}
