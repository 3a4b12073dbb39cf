// x87 basic arithmetic in every operand form, FSQRT and FRNDINT.
#include <type_traits>

#include "fpu/x87.h"

namespace {

using insn = const kv_decoded_insn_t*;
typedef extended80_t (*binary_op)(extended80_t, extended80_t, fp_control_t&);

// The common tail: merge the flags, and write (and pop) only when no unmasked invalid,
// divide-by-zero or denormal exception forbids it.
insn write_result(kv_processor_c* cpu, insn i, fp_control_t& ctl, unsigned dst, extended80_t r, bool pop) {
  if (fpu_report_exceptions(cpu, ctl.flags, false)) return kv_next_instruction(cpu, i);
  cpu->x87.write(dst, r);
  if (pop) cpu->x87.pop();
  return kv_next_instruction(cpu, i);
}

// Register forms. dst is 0 (ST(0), ST(j)) or i (ST(i), ST(0)); `other` is the second
// register; `reverse` swaps the operands of the subtraction and division.
template <binary_op op, bool reverse>
insn arith_registers(kv_processor_c* cpu, insn i, unsigned dst, unsigned other, bool pop) {
  fpu_entry_check(cpu);
  update_fpu_pointers(cpu, i);
  clear_c1(cpu);
  x87_state_t& f = cpu->x87;
  if (f.is_empty(0) || f.is_empty(other)) {
    fpu_stack_underflow(cpu, dst, pop);
    return kv_next_instruction(cpu, i);
  }
  fp_control_t ctl = x87_control(cpu);
  // The instruction's natural order is (destination, source).
  const extended80_t d = f.reg(dst), s = f.reg(dst == 0 ? other : 0);
  const extended80_t r = reverse ? op(s, d, ctl) : op(d, s, ctl);
  return write_result(cpu, i, ctl, dst, r, pop);
}

template <binary_op op, bool reverse>
insn arith_st0_stj(kv_processor_c* cpu, insn i) {
  return arith_registers<op, reverse>(cpu, i, 0, i->src1, false);
}

// DE pops, DC does not: bit 9 of the opcode tells them apart.
template <binary_op op, bool reverse>
insn arith_sti_st0(kv_processor_c* cpu, insn i) {
  return arith_registers<op, reverse>(cpu, i, i->dst, i->dst, (fpu_opcode(i) & 0x200) != 0);
}

// Memory operand common part: read, pointers, C1, the ST(0) test. False when done.
template <typename T>
bool memory_prologue(kv_processor_c* cpu, insn i, T& raw) {
  fpu_entry_check(cpu);
  kv_address_t a = x87_resolve(cpu, i);
  raw = x87_read<T>(cpu, i->seg, a);
  update_fpu_pointers(cpu, i);
  clear_c1(cpu);
  if (cpu->x87.is_empty(0)) {
    fpu_stack_underflow(cpu, 0, false);
    return false;
  }
  return true;
}

// Single and double memory operands: the mixed-format special step first (an unsupported
// ST(0) or any NaN decides the result without widening), else widen and compute.
template <typename T, bool (*special)(extended80_t, T, extended80_t&, fp_control_t&),
          extended80_t (*widen)(T, fp_control_t&), binary_op op, bool reverse>
insn arith_real(kv_processor_c* cpu, insn i) {
  T raw;
  if (!memory_prologue<T>(cpu, i, raw)) return kv_next_instruction(cpu, i);
  fp_control_t ctl = x87_control(cpu);
  const extended80_t st0 = cpu->x87.reg(0);
  extended80_t r;
  if (!special(st0, raw, r, ctl)) {
    const extended80_t b = widen(raw, ctl);
    r = reverse ? op(b, st0, ctl) : op(st0, b, ctl);
  }
  return write_result(cpu, i, ctl, 0, r, false);
}

template <typename T, binary_op op, bool reverse>
insn arith_integer(kv_processor_c* cpu, insn i) {
  T raw;
  if (!memory_prologue<T>(cpu, i, raw)) return kv_next_instruction(cpu, i);
  fp_control_t ctl = x87_control(cpu);
  const extended80_t st0 = cpu->x87.reg(0);
  const extended80_t b = int32_to_extended(s32(std::make_signed_t<T>(raw)));
  const extended80_t r = reverse ? op(b, st0, ctl) : op(st0, b, ctl);
  return write_result(cpu, i, ctl, 0, r, false);
}

template <extended80_t (*op)(extended80_t, fp_control_t&)>
insn arith_unary(kv_processor_c* cpu, insn i) {
  fpu_entry_check(cpu);
  update_fpu_pointers(cpu, i);
  clear_c1(cpu);
  if (cpu->x87.is_empty(0)) {
    fpu_stack_underflow(cpu, 0, false);
    return kv_next_instruction(cpu, i);
  }
  fp_control_t ctl = x87_control(cpu);
  const extended80_t r = op(cpu->x87.reg(0), ctl);
  return write_result(cpu, i, ctl, 0, r, false);
}

}  // namespace

// One line per operation: the register, single, double, word and dword forms.
#define KV_X87_ARITH_FAMILY(NAME, INAME, op, reverse)                                            \
  KV_HANDLER(NAME##_ST0_STj) { return arith_st0_stj<op, reverse>(cpu, i); }                      \
  KV_HANDLER(NAME##_STi_ST0) { return arith_sti_st0<op, reverse>(cpu, i); }                      \
  KV_HANDLER(NAME##_SINGLE_REAL) {                                                               \
    return arith_real<u32, extended_single_nan_result, single_to_extended, op, reverse>(cpu, i); \
  }                                                                                              \
  KV_HANDLER(NAME##_DOUBLE_REAL) {                                                               \
    return arith_real<u64, extended_double_nan_result, double_to_extended, op, reverse>(cpu, i); \
  }                                                                                              \
  KV_HANDLER(INAME##_WORD_INTEGER) { return arith_integer<u16, op, reverse>(cpu, i); }           \
  KV_HANDLER(INAME##_DWORD_INTEGER) { return arith_integer<u32, op, reverse>(cpu, i); }

KV_X87_ARITH_FAMILY(FADD, FIADD, extended_add, false)
KV_X87_ARITH_FAMILY(FMUL, FIMUL, extended_mul, false)
KV_X87_ARITH_FAMILY(FSUB, FISUB, extended_sub, false)
KV_X87_ARITH_FAMILY(FSUBR, FISUBR, extended_sub, true)
KV_X87_ARITH_FAMILY(FDIV, FIDIV, extended_div, false)
KV_X87_ARITH_FAMILY(FDIVR, FIDIVR, extended_div, true)
#undef KV_X87_ARITH_FAMILY

KV_HANDLER(FSQRT) { return arith_unary<extended_sqrt>(cpu, i); }
KV_HANDLER(FRNDINT) { return arith_unary<extended_round_to_int>(cpu, i); }
