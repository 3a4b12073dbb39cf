// The x87 transcendental instructions, FPREM/FPREM1, FXTRACT and FSCALE: the frame
// around the kernels of fpu/x87_kernels.cc.
#include "fpu/x87.h"
#include "fpu/x87_kernels.h"

namespace {

using insn = const kv_decoded_insn_t*;

// Steps 1-3 of every handler here; `clear_c2` for the ones that report a range in C2.
void prologue(kv_processor_c* cpu, insn i, bool clear_c2) {
  fpu_entry_check(cpu);
  update_fpu_pointers(cpu, i);
  cpu->x87.swd &= u16(~(KV_SW_C1 | (clear_c2 ? KV_SW_C2 : 0)));
}

// The transcendental results are always rounded to the full 64-bit significand.
fp_control_t full_precision_control(const kv_processor_c* cpu) {
  fp_control_t c;
  cwd_to_fp_control(c, u16(cpu->x87.cwd | 0x300));
  return c;
}

// FPTAN, FXTRACT, FSINCOS: ST(0) empty or ST(7) in use. Masked, both ST(0) and the new
// ST(0) become the real indefinite.
bool push_stack_fault(kv_processor_c* cpu) {
  x87_state_t& f = cpu->x87;
  u32 raised;
  if (f.is_empty(0))
    raised = KV_X87_STACK_FAULT;
  else if (!f.is_empty(7))
    raised = KV_X87_STACK_FAULT | KV_SW_C1;
  else
    return false;
  fpu_report_exceptions(cpu, raised, false);
  if (f.cwd & KV_SW_IE) {
    f.write(0, default_nan_extended);
    f.push();
    f.write(0, default_nan_extended);
  }
  return true;
}

// One operand, result in place.
insn unary_in_place(kv_processor_c* cpu, insn i, bool clear_c2, int (*kernel)(extended80_t&, fp_control_t&)) {
  prologue(cpu, i, clear_c2);
  x87_state_t& f = cpu->x87;
  if (f.is_empty(0)) {
    fpu_stack_underflow(cpu, 0, false);
    return kv_next_instruction(cpu, i);
  }
  fp_control_t ctl = full_precision_control(cpu);
  extended80_t v = f.reg(0);
  if (kernel(v, ctl) < 0) {
    f.swd |= KV_SW_C2;
    return kv_next_instruction(cpu, i);
  }
  if (!fpu_report_exceptions(cpu, ctl.flags, false)) f.write(0, v);
  return kv_next_instruction(cpu, i);
}

int f2xm1_kernel(extended80_t& x, fp_control_t& ctl) {
  x = extended_f2xm1(x, ctl);
  return 0;
}

// Two operands x = ST(0), y = ST(1); the result replaces ST(1), then ST(0) pops.
insn binary_pop(kv_processor_c* cpu, insn i,
                extended80_t (*kernel)(extended80_t, extended80_t, fp_control_t&)) {
  prologue(cpu, i, false);
  x87_state_t& f = cpu->x87;
  if (f.is_empty(0) || f.is_empty(1)) {
    fpu_stack_underflow(cpu, 1, true);
    return kv_next_instruction(cpu, i);
  }
  fp_control_t ctl = full_precision_control(cpu);
  const extended80_t r = kernel(f.reg(0), f.reg(1), ctl);
  if (fpu_report_exceptions(cpu, ctl.flags, false)) return kv_next_instruction(cpu, i);
  f.pop();
  f.write(0, r);
  return kv_next_instruction(cpu, i);
}

insn partial_remainder(kv_processor_c* cpu, insn i,
                       int (*kernel)(extended80_t, extended80_t, extended80_t&, u64&, fp_control_t&)) {
  prologue(cpu, i, true);
  x87_state_t& f = cpu->x87;
  if (f.is_empty(0) || f.is_empty(1)) {
    fpu_stack_underflow(cpu, 0, false);
    return kv_next_instruction(cpu, i);
  }
  fp_control_t ctl = x87_control(cpu);
  extended80_t r;
  u64 q;
  const int code = kernel(f.reg(0), f.reg(1), r, q, ctl);
  if (fpu_report_exceptions(cpu, ctl.flags, false)) return kv_next_instruction(cpu, i);
  if (code == 0) {
    u16 cc = 0;
    if (q & 4) cc |= KV_SW_C0;
    if (q & 2) cc |= KV_SW_C3;
    if (q & 1) cc |= KV_SW_C1;
    set_condition_codes(cpu, cc);
  } else if (code == 1) {
    set_condition_codes(cpu, KV_SW_C2);
  }
  f.write(0, r);
  return kv_next_instruction(cpu, i);
}

}  // namespace

KV_HANDLER(F2XM1) { return unary_in_place(cpu, i, false, f2xm1_kernel); }
KV_HANDLER(FSIN) { return unary_in_place(cpu, i, true, extended_sin); }
KV_HANDLER(FCOS) { return unary_in_place(cpu, i, true, extended_cos); }
KV_HANDLER(FYL2X) { return binary_pop(cpu, i, extended_fyl2x); }
KV_HANDLER(FYL2XP1) { return binary_pop(cpu, i, extended_fyl2xp1); }
KV_HANDLER(FPATAN) { return binary_pop(cpu, i, extended_fpatan); }
KV_HANDLER(FPREM) { return partial_remainder(cpu, i, extended_fprem); }
KV_HANDLER(FPREM1) { return partial_remainder(cpu, i, extended_fprem1); }

KV_HANDLER(FPTAN) {
  prologue(cpu, i, true);
  if (push_stack_fault(cpu)) return KV_NEXT_INSTR(i);
  x87_state_t& f = cpu->x87;
  fp_control_t ctl = full_precision_control(cpu);
  extended80_t t = f.reg(0);
  if (extended_tan(t, ctl) < 0) {
    f.swd |= KV_SW_C2;
    return KV_NEXT_INSTR(i);
  }
  if (fpu_report_exceptions(cpu, ctl.flags, false)) return KV_NEXT_INSTR(i);
  f.write(0, t);
  f.push();
  f.write(0, ext_is_nan(t) ? t : x87_constant_table[KV_X87_CONST_ONE]);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(FSINCOS) {
  prologue(cpu, i, true);
  if (push_stack_fault(cpu)) return KV_NEXT_INSTR(i);
  x87_state_t& f = cpu->x87;
  fp_control_t ctl = full_precision_control(cpu);
  extended80_t s, c;
  if (extended_sincos(f.reg(0), &s, &c, ctl) < 0) {
    f.swd |= KV_SW_C2;
    return KV_NEXT_INSTR(i);
  }
  if (fpu_report_exceptions(cpu, ctl.flags, false)) return KV_NEXT_INSTR(i);
  f.write(0, s);
  f.push();
  f.write(0, c);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(FXTRACT) {
  prologue(cpu, i, false);
  if (push_stack_fault(cpu)) return KV_NEXT_INSTR(i);
  x87_state_t& f = cpu->x87;
  fp_control_t ctl = x87_control(cpu);
  extended80_t significand = f.reg(0);
  const extended80_t exponent = extended_extract(significand, ctl);
  if (fpu_report_exceptions(cpu, ctl.flags, false)) return KV_NEXT_INSTR(i);
  f.write(0, exponent);
  f.push();
  f.write(0, significand);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(FSCALE) {
  prologue(cpu, i, false);
  x87_state_t& f = cpu->x87;
  if (f.is_empty(0) || f.is_empty(1)) {
    fpu_stack_underflow(cpu, 0, false);
    return KV_NEXT_INSTR(i);
  }
  fp_control_t ctl = x87_control(cpu);
  const extended80_t r = extended_scale(f.reg(0), f.reg(1), ctl);
  if (!fpu_report_exceptions(cpu, ctl.flags, false)) f.write(0, r);
  return KV_NEXT_INSTR(i);
}
