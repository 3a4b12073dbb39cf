// The bit-manipulation extensions: BMI1 (ANDN, BEXTR, BLSI, BLSMSK, BLSR), BMI2 (BZHI,
// MULX, PDEP, PEXT, RORX, SARX, SHLX, SHRX), ADX (ADCX, ADOX) and TBM, at 32 and 64 bits.
// kelvo has only the 32-bit ADCX and ADOX, the one legacy-encoded pair; the rest are VEX-
// and XOP-encoded and live in kelvodbg.
//
// Flags follow one of three patterns: the BMI1 forms keep PF and take SF and ZF from the
// result, TBM and BEXTR take PF from the result too, BMI2 changes no flag; OF and AF end
// up clear wherever flags change.
#include "cpu/bmi_ops.h"
#include "cpu/cpu.h"

namespace {

template <unsigned W>
inline u64 reg_get(const kv_processor_c* cpu, unsigned r) {
  if constexpr (W == 64)
    return u64(cpu->gen_reg[r]);
  else
    return cpu->get_reg32(r);
}

template <unsigned W>
inline void reg_put(kv_processor_c* cpu, unsigned r, u64 v) {
  if constexpr (W == 64)
    cpu->gen_reg[r] = kv_reg_t(v);
  else
    cpu->set_reg32(r, u32(v));
}

constexpr u64 carry_bits(bool cf) { return cf ? 0xC0000000u : 0; }

// SF and ZF from the result, PF as it was: the parity delta cancels the result's own low
// byte and re-applies the old flag.
template <unsigned W>
inline void flags_keep_pf(kv_processor_c* cpu, u64 r, bool cf) {
  const u64 old_pf = cpu->get_PF();
  cpu->lazy_result = kv_lazy::sign_extend<W>(r);
  cpu->lazy_aux = (((r & 0xFF) ^ 1 ^ old_pf) << 8) | carry_bits(cf);
}

// SF, ZF and PF from the result.
template <unsigned W>
inline void flags_from_result(kv_processor_c* cpu, u64 r, bool cf) {
  cpu->lazy_result = kv_lazy::sign_extend<W>(r);
  cpu->lazy_aux = carry_bits(cf);
}

template <unsigned W, kv_bmi::unary_op OP>
inline void unary_form(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  const u64 e = reg_get<W>(cpu, i->src1);
  const u64 r = kv_bmi::unary<W>(OP, e);
  reg_put<W>(cpu, i->dst, r);
  if constexpr (kv_bmi::keeps_pf(OP))
    flags_keep_pf<W>(cpu, r, kv_bmi::unary_cf<W>(OP, e));
  else
    flags_from_result<W>(cpu, r, kv_bmi::unary_cf<W>(OP, e));
}

template <unsigned W>
inline void andn(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  const u64 r = ~reg_get<W>(cpu, i->src1) & reg_get<W>(cpu, i->src2);
  reg_put<W>(cpu, i->dst, r);
  flags_keep_pf<W>(cpu, r, false);
}

template <unsigned W>
inline void bextr(kv_processor_c* cpu, const kv_decoded_insn_t* i, u64 control) {
  const u64 r = kv_bmi::bextr<W>(reg_get<W>(cpu, i->src1), control);
  reg_put<W>(cpu, i->dst, r);
  flags_from_result<W>(cpu, r, false);
}

template <unsigned W>
inline void bzhi(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  const unsigned n = unsigned(reg_get<W>(cpu, i->src1) & 0xFF);
  const u64 r = kv_bmi::bzhi<W>(reg_get<W>(cpu, i->src2), n);
  reg_put<W>(cpu, i->dst, r);
  flags_keep_pf<W>(cpu, r, n >= W);
}

// The low half goes to B first, so that G wins when both name one register.
template <unsigned W>
inline void mulx(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  const u64 a = reg_get<W>(cpu, KV_EDX), b = reg_get<W>(cpu, i->src2);
  u64 lo, hi;
  if constexpr (W == 64) {
    const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    lo = u64(p);
    hi = u64(p >> 64);
  } else {
    const u64 p = a * b;
    lo = u32(p);
    hi = p >> 32;
  }
  reg_put<W>(cpu, i->src1, lo);
  reg_put<W>(cpu, i->dst, hi);
}

template <unsigned W>
inline u64 rotate_right(u64 v, unsigned n) {
  n &= W - 1;
  return n ? ((v >> n) | (v << (W - n))) & kv_bmi::width_mask<W>() : v;
}

enum shift_kind { SHIFT_LEFT, SHIFT_RIGHT, SHIFT_ARITH };

template <unsigned W, shift_kind K>
inline void shiftx(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  const u64 v = reg_get<W>(cpu, i->src1);
  const unsigned n = unsigned(reg_get<W>(cpu, i->src2)) & (W - 1);
  u64 r;
  if constexpr (K == SHIFT_LEFT)
    r = v << n;
  else if constexpr (K == SHIFT_RIGHT)
    r = v >> n;
  else
    r = u64(s64(kv_lazy::sign_extend<W>(v)) >> n);
  reg_put<W>(cpu, i->dst, r & kv_bmi::width_mask<W>());
}

// ADCX and ADOX: an unsigned add through one flag, the other five left as they fold.
template <unsigned W, bool THROUGH_OF>
inline void add_through_flag(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  const u64 a = reg_get<W>(cpu, i->dst), b = reg_get<W>(cpu, i->src1);
  const u64 in = THROUGH_OF ? cpu->get_OF() : cpu->get_CF();
  const u64 r = (a + b + in) & kv_bmi::width_mask<W>();
  const bool carry = r < a || (in && r == a);
  reg_put<W>(cpu, i->dst, r);
  if constexpr (THROUGH_OF)
    cpu->set_OF(carry);
  else
    cpu->set_CF(carry);
}

}  // namespace

#define KV_BMI_ONE(NAME, BODY) \
  KV_HANDLER(NAME) {           \
    BODY;                      \
    return KV_NEXT_INSTR(i);   \
  }

// Every handler at one width; the operand letters name the width.
#define KV_BMI_WIDTH(W, D)                                                                              \
  KV_BMI_ONE(ANDN_G##D##B##D##E##D, andn<W>(cpu, i))                                                    \
  KV_BMI_ONE(BEXTR_G##D##E##D##B##D, bextr<W>(cpu, i, reg_get<W>(cpu, i->src2)))                        \
  KV_BMI_ONE(BEXTR_G##D##E##D##Id, bextr<W>(cpu, i, i->imm))                                            \
  KV_BMI_ONE(BZHI_G##D##E##D##B##D, bzhi<W>(cpu, i))                                                    \
  KV_BMI_ONE(MULX_G##D##B##D##E##D, mulx<W>(cpu, i))                                                    \
  KV_BMI_ONE(RORX_G##D##E##D##Ib,                                                                       \
             reg_put<W>(cpu, i->dst, rotate_right<W>(reg_get<W>(cpu, i->src1), i->imm)))                \
  KV_BMI_ONE(SHLX_G##D##E##D##B##D, (shiftx<W, SHIFT_LEFT>(cpu, i)))                                    \
  KV_BMI_ONE(SHRX_G##D##E##D##B##D, (shiftx<W, SHIFT_RIGHT>(cpu, i)))                                   \
  KV_BMI_ONE(SARX_G##D##E##D##B##D, (shiftx<W, SHIFT_ARITH>(cpu, i)))                                   \
  KV_BMI_ONE(PEXT_G##D##E##D##B##D,                                                                     \
             reg_put<W>(cpu, i->dst, kv_bmi::pext(reg_get<W>(cpu, i->src1), reg_get<W>(cpu, i->src2)))) \
  KV_BMI_ONE(PDEP_G##D##E##D##B##D,                                                                     \
             reg_put<W>(cpu, i->dst, kv_bmi::pdep(reg_get<W>(cpu, i->src1), reg_get<W>(cpu, i->src2)))) \
  KV_BMI_ONE(BLSI_B##D##E##D, (unary_form<W, kv_bmi::BLSI>(cpu, i)))                                    \
  KV_BMI_ONE(BLSMSK_B##D##E##D, (unary_form<W, kv_bmi::BLSMSK>(cpu, i)))                                \
  KV_BMI_ONE(BLSR_B##D##E##D, (unary_form<W, kv_bmi::BLSR>(cpu, i)))                                    \
  KV_BMI_ONE(BLCFILL_B##D##E##D, (unary_form<W, kv_bmi::BLCFILL>(cpu, i)))                              \
  KV_BMI_ONE(BLCI_B##D##E##D, (unary_form<W, kv_bmi::BLCI>(cpu, i)))                                    \
  KV_BMI_ONE(BLCIC_B##D##E##D, (unary_form<W, kv_bmi::BLCIC>(cpu, i)))                                  \
  KV_BMI_ONE(BLCMSK_B##D##E##D, (unary_form<W, kv_bmi::BLCMSK>(cpu, i)))                                \
  KV_BMI_ONE(BLCS_B##D##E##D, (unary_form<W, kv_bmi::BLCS>(cpu, i)))                                    \
  KV_BMI_ONE(T1MSKC_B##D##E##D, (unary_form<W, kv_bmi::T1MSKC>(cpu, i)))                                \
  KV_BMI_ONE(BLSFILL_B##D##E##D, (unary_form<W, kv_bmi::BLSFILL>(cpu, i)))                              \
  KV_BMI_ONE(BLSIC_B##D##E##D, (unary_form<W, kv_bmi::BLSIC>(cpu, i)))                                  \
  KV_BMI_ONE(TZMSK_B##D##E##D, (unary_form<W, kv_bmi::TZMSK>(cpu, i)))                                  \
  KV_BMI_ONE(ADCX_G##D##E##D, (add_through_flag<W, false>(cpu, i)))                                     \
  KV_BMI_ONE(ADOX_G##D##E##D, (add_through_flag<W, true>(cpu, i)))

#if KV_SUPPORT_X86_64
KV_BMI_WIDTH(32, d)
KV_BMI_WIDTH(64, q)
#else
KV_BMI_ONE(ADCX_GdEd, (add_through_flag<32, false>(cpu, i)))
KV_BMI_ONE(ADOX_GdEd, (add_through_flag<32, true>(cpu, i)))
#endif
