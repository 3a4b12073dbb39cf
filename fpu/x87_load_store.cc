// x87 loads, stores and constant loads: the values that move between memory and the
// register stack.
#include <type_traits>

#include "fpu/x87.h"

namespace {

using insn = const kv_decoded_insn_t*;

// Steps shared by every load after its memory read: pointers, C1, and the push test of
// ST(7). False when the stack overflowed (the response is already made).
bool load_prologue(kv_processor_c* cpu, insn i) {
  // The pointers and C1 are updated before the overflow test, so they change even when the load
  // then fails. Callers read memory first, so a load reaches this point only with its operand
  // already in hand.
  update_fpu_pointers(cpu, i);
  clear_c1(cpu);
  // A push moves the top down by one, which turns the present ST(7) into the new ST(0). That
  // register must therefore be empty, or the push would overwrite a live value.
  if (!cpu->x87.is_empty(7)) {
    fpu_stack_overflow(cpu);
    return false;
  }
  return true;
}

// Push comes first because write(0, ...) addresses the register relative to the new top. The other
// way round, the old ST(0) would be overwritten. The caller must already have passed
// load_prologue.
void push_value(kv_processor_c* cpu, extended80_t v) {
  cpu->x87.push();
  cpu->x87.write(0, v);
}

// FLD m32 and FLD m64: the widening may raise IE (signalling NaN) or DE; only IE stops
// the push, so an unmasked denormal still loads and stays pending.
template <typename T, extended80_t (*widen)(T, fp_control_t&)>
insn load_real(kv_processor_c* cpu, insn i) {
  fpu_entry_check(cpu);
  kv_address_t a = x87_resolve(cpu, i);
  T raw = x87_read<T>(cpu, i->seg, a);
  if (load_prologue(cpu, i)) {
    // The conversion gathers its flags in this local record, and nothing reaches the status word
    // until they are reported on the next step but one.
    fp_control_t ctl = x87_control(cpu);
    extended80_t v = widen(raw, ctl);
    if (!(fpu_report_exceptions(cpu, ctl.flags, false) & KV_FPE_INVALID)) push_value(cpu, v);
  }
  return kv_next_instruction(cpu, i);
}

// FILD cannot raise a numeric exception: a 64-bit significand holds every 16-, 32- and 64-bit
// integer exactly, so no control record is needed. The make_signed cast must come before the
// widening to s32: the word 0xFFFF becomes -1, where a direct s32 cast would give 65535.
template <typename T>
insn load_integer(kv_processor_c* cpu, insn i) {
  fpu_entry_check(cpu);
  kv_address_t a = x87_resolve(cpu, i);
  T raw = x87_read<T>(cpu, i->seg, a);
  if (load_prologue(cpu, i)) {
    if constexpr (sizeof(T) == 8)
      push_value(cpu, int64_to_extended(s64(raw)));
    else
      push_value(cpu, int32_to_extended(s32(std::make_signed_t<T>(raw))));
  }
  return kv_next_instruction(cpu, i);
}

// Tells in which rounding modes a constant differs from its table entry by one unit in the last
// place. An entry that lies below the true value needs +1 when rounding up; one that lies above it
// needs -1 when rounding down or toward zero. Exact constants need neither.
enum constant_adjust { ADJUST_NONE, ADJUST_UP_PLUS_1, ADJUST_DOWN_MINUS_1 };

insn load_constant(kv_processor_c* cpu, insn i, unsigned index, constant_adjust adjust) {
  fpu_entry_check(cpu);
  if (load_prologue(cpu, i)) {
    extended80_t v = x87_constant_table[index];
    // Rounding control is bits 10 and 11 of the control word. For pi, the nearest significand
    // 0xC90FDAA22168C235 is slightly too large, so rounding down or toward zero loads one ending
    // in C234. The change is made to a local copy, so the table keeps its value.
    const unsigned rc = (cpu->x87.cwd >> 10) & 3;
    if (adjust == ADJUST_UP_PLUS_1 && rc == KV_ROUND_UP) v.fraction++;
    if (adjust == ADJUST_DOWN_MINUS_1 && (rc == KV_ROUND_DOWN || rc == KV_ROUND_ZERO)) v.fraction--;
    push_value(cpu, v);
  }
  return kv_next_instruction(cpu, i);
}

// The converting stores: ST(0) through `convert` into a T at the operand, with the
// status-word protection around the write. An empty ST(0) writes the format's
// indefinite when invalid operations are masked.
template <typename T, typename Convert>
insn store_converted(kv_processor_c* cpu, insn i, T indefinite, Convert convert, bool pop) {
  fpu_entry_check(cpu);
  kv_address_t a = x87_resolve(cpu, i);
  update_fpu_pointers(cpu, i);
  x87_state_t& f = cpu->x87;
  // Taken before clear_c1, so that the protected write gets the status word as it was on entry,
  // with the old C1.
  const u16 entry_swd = f.swd;
  clear_c1(cpu);
  T v;
  if (f.is_empty(0)) {
    fpu_report_exceptions(cpu, KV_X87_STACK_FAULT, true);
    // KV_SW_IE is applied to the control word here: the invalid-operation mask has the same bit
    // position as the IE flag. With the mask clear, neither memory nor the stack is changed.
    if (!(f.cwd & KV_SW_IE)) return kv_next_instruction(cpu, i);
    v = indefinite;
  } else {
    fp_control_t ctl = x87_control(cpu);
    v = convert(f.reg(0), ctl);
    // A nonzero result ends the instruction before the write and the pop, so ST(0) keeps its value
    // for the exception handler.
    if (fpu_report_exceptions(cpu, ctl.flags, true)) return kv_next_instruction(cpu, i);
  }
  x87_protected_write<T>(cpu, i->seg, a, v, entry_swd);
  // The pop follows the write, so a write that does not complete leaves the operand on the stack.
  if (pop) f.pop();
  return kv_next_instruction(cpu, i);
}

// The popping and non-popping forms share one handler; the decoded opcode tells them apart.
bool pops(insn i, unsigned popping_ia) { return i->ia_opcode == popping_ia; }

// FBLD: 18 packed digits; a nibble above 9 counts with its binary value, as the chip does.
extended80_t bcd_to_extended(u64 lo, u16 hi) {
  // The top two digits sit in the low byte of hi, the other sixteen in lo. With hi = 0x8001 and lo
  // = 0x25 the sum is 10000000000000025 and the result is negative. Even eighteen nibbles of 15
  // give about 1.67 x 10^18, which fits in s64. The sign is set afterwards on the converted value,
  // so a negative zero survives.
  u64 sum = 0;
  sum = (hi >> 4) & 0xF;
  sum = sum * 10 + (hi & 0xF);
  for (int k = 15; k >= 0; k--) sum = sum * 10 + ((lo >> (4 * k)) & 0xF);
  extended80_t v = int64_to_extended(s64(sum));
  if (hi & 0x8000) v.exp |= 0x8000;
  return v;
}

}  // namespace

KV_HANDLER(FLD_STi) {
  fpu_entry_check(cpu);
  if (load_prologue(cpu, i)) {
    x87_state_t& f = cpu->x87;
    extended80_t v;
    // The source is read before the push, since the push renumbers the registers: FLD ST(0) has to
    // copy the old top. An empty source loads the default NaN if invalid operations are masked;
    // otherwise nothing is pushed.
    if (f.is_empty(i->src1)) {
      fpu_report_exceptions(cpu, KV_X87_STACK_FAULT, false);
      if (!(f.cwd & KV_SW_IE)) return KV_NEXT_INSTR(i);
      v = default_nan_extended;
    } else {
      v = f.reg(i->src1);
    }
    push_value(cpu, v);
  }
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(FLD_SINGLE_REAL) { return load_real<u32, single_to_extended>(cpu, i); }
KV_HANDLER(FLD_DOUBLE_REAL) { return load_real<u64, double_to_extended>(cpu, i); }

// The ten bytes as they are: no flag, not even for signalling NaNs or unsupported values.
KV_HANDLER(FLD_EXTENDED_REAL) {
  fpu_entry_check(cpu);
  kv_address_t a = x87_resolve(cpu, i);
  extended80_t v;
  v.fraction = x87_read<u64>(cpu, i->seg, a);
  v.exp = x87_read<u16>(cpu, i->seg, x87_wrap(i, u64(a) + 8));
  if (load_prologue(cpu, i)) push_value(cpu, v);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(FILD_WORD_INTEGER) { return load_integer<u16>(cpu, i); }
KV_HANDLER(FILD_DWORD_INTEGER) { return load_integer<u32>(cpu, i); }
KV_HANDLER(FILD_QWORD_INTEGER) { return load_integer<u64>(cpu, i); }

KV_HANDLER(FBLD_PACKED_BCD) {
  fpu_entry_check(cpu);
  kv_address_t a = x87_resolve(cpu, i);
  // The upper word is read before the lower eight bytes, the reverse of FLD_EXTENDED_REAL, which
  // decides which access faults first.
  u16 hi = x87_read<u16>(cpu, i->seg, x87_wrap(i, u64(a) + 8));
  u64 lo = x87_read<u64>(cpu, i->seg, a);
  if (load_prologue(cpu, i)) push_value(cpu, bcd_to_extended(lo, hi));
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(FLD1) { return load_constant(cpu, i, KV_X87_CONST_ONE, ADJUST_NONE); }
KV_HANDLER(FLDZ) { return load_constant(cpu, i, KV_X87_CONST_ZERO, ADJUST_NONE); }
KV_HANDLER(FLDL2T) { return load_constant(cpu, i, KV_X87_CONST_L2T, ADJUST_UP_PLUS_1); }
KV_HANDLER(FLDL2E) { return load_constant(cpu, i, KV_X87_CONST_L2E, ADJUST_DOWN_MINUS_1); }
KV_HANDLER(FLDPI) { return load_constant(cpu, i, KV_X87_CONST_PI, ADJUST_DOWN_MINUS_1); }
KV_HANDLER(FLDLG2) { return load_constant(cpu, i, KV_X87_CONST_LG2, ADJUST_DOWN_MINUS_1); }
KV_HANDLER(FLDLN2) { return load_constant(cpu, i, KV_X87_CONST_LN2, ADJUST_DOWN_MINUS_1); }

KV_HANDLER(FST_STi) {
  fpu_entry_check(cpu);
  update_fpu_pointers(cpu, i);
  clear_c1(cpu);
  x87_state_t& f = cpu->x87;
  const bool pop = pops(i, KV_IA_FSTP_STi);
  if (f.is_empty(0)) {
    fpu_stack_underflow(cpu, i->dst, pop);
  } else {
    // The copy precedes the pop because dst counts from the old top. FSTP ST(1) thus leaves the
    // value as the new ST(0), and FSTP ST(0) merely discards the top.
    f.write(i->dst, f.reg(0));
    if (pop) f.pop();
  }
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(FST_SINGLE_REAL) {
  return store_converted<u32>(cpu, i, KV_SINGLE_DEFAULT_NAN, extended_to_single,
                              pops(i, KV_IA_FSTP_SINGLE_REAL));
}
KV_HANDLER(FST_DOUBLE_REAL) {
  return store_converted<u64>(cpu, i, KV_DOUBLE_DEFAULT_NAN, extended_to_double,
                              pops(i, KV_IA_FSTP_DOUBLE_REAL));
}
KV_HANDLER(FIST_WORD_INTEGER) {
  return store_converted<u16>(
      cpu, i, 0x8000, [](extended80_t a, fp_control_t& c) { return u16(extended_to_int16(a, c)); },
      pops(i, KV_IA_FISTP_WORD_INTEGER));
}
KV_HANDLER(FIST_DWORD_INTEGER) {
  return store_converted<u32>(
      cpu, i, KV_INT32_INDEFINITE,
      [](extended80_t a, fp_control_t& c) { return u32(extended_to_int32(a, c)); },
      pops(i, KV_IA_FISTP_DWORD_INTEGER));
}
KV_HANDLER(FISTP_QWORD_INTEGER) {
  return store_converted<u64>(
      cpu, i, KV_INT64_INDEFINITE,
      [](extended80_t a, fp_control_t& c) { return u64(extended_to_int64(a, c)); }, true);
}
KV_HANDLER(FISTTP16) {
  return store_converted<u16>(
      cpu, i, 0x8000, [](extended80_t a, fp_control_t& c) { return u16(extended_to_int16_trunc(a, c)); },
      true);
}
KV_HANDLER(FISTTP32) {
  return store_converted<u32>(
      cpu, i, KV_INT32_INDEFINITE,
      [](extended80_t a, fp_control_t& c) { return u32(extended_to_int32_trunc(a, c)); }, true);
}
KV_HANDLER(FISTTP64) {
  return store_converted<u64>(
      cpu, i, KV_INT64_INDEFINITE,
      [](extended80_t a, fp_control_t& c) { return u64(extended_to_int64_trunc(a, c)); }, true);
}

// Bit for bit, no conversion and no status-word protection.
KV_HANDLER(FSTP_EXTENDED_REAL) {
  fpu_entry_check(cpu);
  kv_address_t a = x87_resolve(cpu, i);
  update_fpu_pointers(cpu, i);
  clear_c1(cpu);
  x87_state_t& f = cpu->x87;
  extended80_t v;
  if (f.is_empty(0)) {
    fpu_report_exceptions(cpu, KV_X87_STACK_FAULT, true);
    if (!(f.cwd & KV_SW_IE)) return KV_NEXT_INSTR(i);
    v = default_nan_extended;
  } else {
    v = f.reg(0);
  }
  x87_write<u64>(cpu, i->seg, a, v.fraction);
  x87_write<u16>(cpu, i->seg, x87_wrap(i, u64(a) + 8), v.exp);
  f.pop();
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(FBSTP_PACKED_BCD) {
  fpu_entry_check(cpu);
  kv_address_t a = x87_resolve(cpu, i);
  update_fpu_pointers(cpu, i);
  x87_state_t& f = cpu->x87;
  const u16 entry_swd = f.swd;
  clear_c1(cpu);
  // These start as the packed BCD indefinite and are replaced only when the digits are valid, so a
  // masked stack fault or invalid conversion stores this pattern.
  u64 lo = 0xC000000000000000ull;
  u16 hi = 0xFFFF;
  if (f.is_empty(0)) {
    fpu_report_exceptions(cpu, KV_X87_STACK_FAULT, true);
    if (!(f.cwd & KV_SW_IE)) return KV_NEXT_INSTR(i);
  } else {
    const extended80_t st0 = f.reg(0);
    fp_control_t ctl = x87_control(cpu);
    const s64 v = extended_to_int64(st0, ctl);
    // The magnitude, negated in unsigned arithmetic. Eighteen digits hold at most 10^18 - 1, so
    // anything larger is invalid, and the assignment drops any other flag the conversion raised.
    const u64 m = ext_sign(st0) ? u64(0) - u64(v) : u64(v);
    if (s64(m) >= s64(1000000000000000000ll)) {
      ctl.flags = KV_FPE_INVALID;
    } else if (!(ctl.flags & KV_FPE_INVALID)) {
      u64 rest = m;
      lo = 0;
      for (unsigned k = 0; k < 16; k++) {
        lo |= (rest % 10) << (4 * k);
        rest /= 10;
      }
      // After sixteen digits, rest holds the top two. For 120000000000000345, lo is 0x345 and rest
      // is 12, giving hi = 0x0012. The sign comes from ST(0) and not from the integer, so -0.25
      // rounded to zero is stored as minus zero.
      hi = u16((rest % 10) | (((rest / 10) % 10) << 4) | (ext_sign(st0) << 15));
    }
    if (fpu_report_exceptions(cpu, ctl.flags, true)) return KV_NEXT_INSTR(i);
  }
  const u16 now = f.swd;
  // While both writes run, the status word reads as it did on entry, so a fault in either one does
  // not expose this instruction's flags. They are put back once the memory is written, and only
  // then is the stack popped.
  f.swd = entry_swd;
  x87_write<u64>(cpu, i->seg, a, lo);
  x87_write<u16>(cpu, i->seg, x87_wrap(i, u64(a) + 8), hi);
  f.swd = now;
  f.pop();
  return KV_NEXT_INSTR(i);
}
