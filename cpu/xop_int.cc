// The integer instructions of XOP (kelvodbg): the bitwise select VPCMOV, the byte permute
// VPPERM, the shifts and rotates by a vector of counts and by an immediate, the
// multiply-accumulates, the compares VPCOM and the widening horizontal adds and subtracts.
//
// The decoder fills the slots by XOP.W (cpu/opcodes.list): src1, src2 and src3 are the
// handler's first, second and third operand whatever the encoding. Only VPCMOV reads the
// vector length; every other handler computes 128 bits and clears bits 128-255, XOP.L
// notwithstanding. No handler touches MXCSR or the flags, and none fails once it runs.
#include "cpu/avx_ops.h"
#include "cpu/xop_ops.h"

#include <type_traits>

#if KV_SUPPORT_VEX_XOP

using namespace kv_sse;

namespace {

inline const kv_decoded_insn_t* put128(kv_processor_c* cpu, const kv_decoded_insn_t* i, const kv_xmm_t& v) {
  kv_ymm_t r;
  r.lane[0] = v;
  r.lane[1] = kv_xmm_t::zero();
  ymm_put(cpu, i->dst, r, 1);
  return KV_NEXT_INSTR(i);
}

// ---- shifts and rotates: the count of an element is the low byte of the count
// operand's element, signed; its magnitude counts modulo the element width, so a shift
// by the width (or its negative) leaves the element as it was.

enum shift_kind_t { ARITH, LOGICAL, ROTATE };

template <typename U, shift_kind_t Kind>
inline U shift_element(U x, int count) {
  typedef std::make_signed_t<U> S;
  constexpr unsigned w = sizeof(U) * 8;
  const unsigned n = unsigned(count < 0 ? -count : count) & (w - 1);
  if (n == 0) return x;
  if (count > 0) return Kind == ROTATE ? U((x << n) | (x >> (w - n))) : U(x << n);
  switch (Kind) {
    case ARITH: return U(S(x) >> n);
    case LOGICAL: return U(x >> n);
    default: return U((x >> n) | (x << (w - n)));
  }
}

// src1 is the data (ModRM.rm with XOP.W = 0, vvvv with W = 1), src2 the counts.
template <typename U, shift_kind_t Kind>
const kv_decoded_insn_t* shift_by_vector(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  const kv_xmm_t data = xmm_get(cpu, i->src1), counts = xmm_get(cpu, i->src2);
  kv_xmm_t r;
  for (unsigned k = 0; k < lanes<U>(); k++)
    r.put<U>(k, shift_element<U, Kind>(data.e<U>(k), s8(counts.b[k * sizeof(U)])));
  return put128(cpu, i, r);
}

template <typename U>
const kv_decoded_insn_t* rotate_by_imm(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  const unsigned n = (i->imm & 0xFF) & (sizeof(U) * 8 - 1);
  return put128(cpu, i,
                map1<U>(xmm_get(cpu, i->src1), [n](U x) { return shift_element<U, ROTATE>(x, int(n)); }));
}

// ---- multiply-accumulate: src1 x src2 exactly, plus the accumulator src3 exactly; the
// sum saturated to the result (Saturate) or cut to its low bits.

template <typename R>
inline R accumulate(__int128 sum, bool saturate_it) {
  if (saturate_it) {
    constexpr __int128 lo = std::numeric_limits<R>::min(), hi = std::numeric_limits<R>::max();
    return R(sum < lo ? lo : sum > hi ? hi : sum);
  }
  return R(std::make_unsigned_t<R>(sum));
}

// Result element k from factor element k * Step + Offset (S wide) and accumulator
// element k (R wide).
template <typename S, typename R, unsigned Step, unsigned Offset, bool Saturate>
const kv_decoded_insn_t* multiply_accumulate(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  const kv_xmm_t a = xmm_get(cpu, i->src1), b = xmm_get(cpu, i->src2), acc = xmm_get(cpu, i->src3);
  kv_xmm_t r;
  for (unsigned k = 0; k < lanes<R>(); k++) {
    const unsigned f = k * Step + Offset;
    const __int128 sum = __int128(s64(a.e<S>(f)) * s64(b.e<S>(f))) + acc.e<R>(k);
    r.put<R>(k, accumulate<R>(sum, Saturate));
  }
  return put128(cpu, i, r);
}

// VPMADCS(S)WD: two word products per doubleword and its accumulator.
template <bool Saturate>
const kv_decoded_insn_t* multiply_add_accumulate(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  const kv_xmm_t a = xmm_get(cpu, i->src1), b = xmm_get(cpu, i->src2), acc = xmm_get(cpu, i->src3);
  kv_xmm_t r;
  for (unsigned k = 0; k < 4; k++) {
    const s64 sum = s64(a.e<s16>(2 * k)) * b.e<s16>(2 * k) + s64(a.e<s16>(2 * k + 1)) * b.e<s16>(2 * k + 1) +
                    acc.e<s32>(k);
    r.put<s32>(k, accumulate<s32>(sum, Saturate));
  }
  return put128(cpu, i, r);
}

// ---- compares: the kind's table, the predicate by imm8 bits 2-0
template <unsigned Kind>
const kv_decoded_insn_t* compare(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  kv_xmm_t a = xmm_get(cpu, i->src1);
  const kv_xmm_t b = xmm_get(cpu, i->src2);
  vpcom_tables[Kind][i->imm & 7](a, b);
  return put128(cpu, i, a);
}

// ---- horizontal: groups of N elements of S, each extended to the result element D and
// summed (or, for N = 2 and Subtract, the first minus the second); never overflows.
template <typename S, typename D, unsigned N, bool Subtract = false>
const kv_decoded_insn_t* horizontal_sum(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  const kv_xmm_t a = xmm_get(cpu, i->src1);
  kv_xmm_t r;
  for (unsigned k = 0; k < lanes<D>(); k++) {
    s64 sum = 0;
    for (unsigned j = 0; j < N; j++) {
      const s64 v = s64(a.e<S>(k * N + j));
      sum += (Subtract && j == 1) ? -v : v;
    }
    r.put<D>(k, D(sum));
  }
  return put128(cpu, i, r);
}

}  // namespace

// ---- select and permute
// Where a bit of src3 is one the bit comes from src1, else from src2; all of VL.
KV_HANDLER(VPCMOV_VdqHdqWdqVIb) {
  const kv_ymm_t a = ymm_get(cpu, i->src1), b = ymm_get(cpu, i->src2), sel = ymm_get(cpu, i->src3);
  kv_ymm_t r;
  for (unsigned l = 0; l < 2; l++)
    for (unsigned k = 0; k < 2; k++) {
      const u64 s = sel.lane[l].q(k);
      r.lane[l].put<u64>(k, (a.lane[l].q(k) & s) | (b.lane[l].q(k) & ~s));
    }
  ymm_put(cpu, i->dst, r, i->vex_vl());
  return KV_NEXT_INSTR(i);
}

// Result byte k: byte (s & 15) of src1 (selector bit 4 clear) or src2 (set), through the
// operation of selector bits 7-5: the low five bits index the 32 bytes src2:src1, as
// compilers that build byte shuffles from VPPERM rely on.
KV_HANDLER(VPPERM_VdqHdqWdqVIb) {
  const kv_xmm_t a = xmm_get(cpu, i->src1), b = xmm_get(cpu, i->src2), sel = xmm_get(cpu, i->src3);
  kv_xmm_t r;
  for (unsigned k = 0; k < 16; k++) {
    const u8 s = sel.b[k];
    r.b[k] = vpperm_op_table[s >> 5]((s & 0x10) ? b.b[s & 15] : a.b[s & 15]);
  }
  return put128(cpu, i, r);
}

// ---- shifts and rotates
KV_HANDLER(VPSHAB_VdqWdqHdq) { return shift_by_vector<u8, ARITH>(cpu, i); }
KV_HANDLER(VPSHAW_VdqWdqHdq) { return shift_by_vector<u16, ARITH>(cpu, i); }
KV_HANDLER(VPSHAD_VdqWdqHdq) { return shift_by_vector<u32, ARITH>(cpu, i); }
KV_HANDLER(VPSHAQ_VdqWdqHdq) { return shift_by_vector<u64, ARITH>(cpu, i); }
KV_HANDLER(VPSHLB_VdqWdqHdq) { return shift_by_vector<u8, LOGICAL>(cpu, i); }
KV_HANDLER(VPSHLW_VdqWdqHdq) { return shift_by_vector<u16, LOGICAL>(cpu, i); }
KV_HANDLER(VPSHLD_VdqWdqHdq) { return shift_by_vector<u32, LOGICAL>(cpu, i); }
KV_HANDLER(VPSHLQ_VdqWdqHdq) { return shift_by_vector<u64, LOGICAL>(cpu, i); }
KV_HANDLER(VPROTB_VdqWdqHdq) { return shift_by_vector<u8, ROTATE>(cpu, i); }
KV_HANDLER(VPROTW_VdqWdqHdq) { return shift_by_vector<u16, ROTATE>(cpu, i); }
KV_HANDLER(VPROTD_VdqWdqHdq) { return shift_by_vector<u32, ROTATE>(cpu, i); }
KV_HANDLER(VPROTQ_VdqWdqHdq) { return shift_by_vector<u64, ROTATE>(cpu, i); }
KV_HANDLER(VPROTB_VdqWdqIb) { return rotate_by_imm<u8>(cpu, i); }
KV_HANDLER(VPROTW_VdqWdqIb) { return rotate_by_imm<u16>(cpu, i); }
KV_HANDLER(VPROTD_VdqWdqIb) { return rotate_by_imm<u32>(cpu, i); }
KV_HANDLER(VPROTQ_VdqWdqIb) { return rotate_by_imm<u64>(cpu, i); }

// ---- multiply-accumulate
KV_HANDLER(VPMACSSWW_VdqHdqWdqVIb) { return multiply_accumulate<s16, s16, 1, 0, true>(cpu, i); }
KV_HANDLER(VPMACSWW_VdqHdqWdqVIb) { return multiply_accumulate<s16, s16, 1, 0, false>(cpu, i); }
KV_HANDLER(VPMACSSWD_VdqHdqWdqVIb) { return multiply_accumulate<s16, s32, 2, 1, true>(cpu, i); }
KV_HANDLER(VPMACSWD_VdqHdqWdqVIb) { return multiply_accumulate<s16, s32, 2, 1, false>(cpu, i); }
KV_HANDLER(VPMACSSDD_VdqHdqWdqVIb) { return multiply_accumulate<s32, s32, 1, 0, true>(cpu, i); }
KV_HANDLER(VPMACSDD_VdqHdqWdqVIb) { return multiply_accumulate<s32, s32, 1, 0, false>(cpu, i); }
KV_HANDLER(VPMACSSDQL_VdqHdqWdqVIb) { return multiply_accumulate<s32, s64, 2, 0, true>(cpu, i); }
KV_HANDLER(VPMACSDQL_VdqHdqWdqVIb) { return multiply_accumulate<s32, s64, 2, 0, false>(cpu, i); }
KV_HANDLER(VPMACSSDQH_VdqHdqWdqVIb) { return multiply_accumulate<s32, s64, 2, 1, true>(cpu, i); }
KV_HANDLER(VPMACSDQH_VdqHdqWdqVIb) { return multiply_accumulate<s32, s64, 2, 1, false>(cpu, i); }
KV_HANDLER(VPMADCSSWD_VdqHdqWdqVIb) { return multiply_add_accumulate<true>(cpu, i); }
KV_HANDLER(VPMADCSWD_VdqHdqWdqVIb) { return multiply_add_accumulate<false>(cpu, i); }

// ---- compares
KV_HANDLER(VPCOMB_VdqHdqWdqIb) { return compare<0>(cpu, i); }
KV_HANDLER(VPCOMW_VdqHdqWdqIb) { return compare<1>(cpu, i); }
KV_HANDLER(VPCOMD_VdqHdqWdqIb) { return compare<2>(cpu, i); }
KV_HANDLER(VPCOMQ_VdqHdqWdqIb) { return compare<3>(cpu, i); }
KV_HANDLER(VPCOMUB_VdqHdqWdqIb) { return compare<4>(cpu, i); }
KV_HANDLER(VPCOMUW_VdqHdqWdqIb) { return compare<5>(cpu, i); }
KV_HANDLER(VPCOMUD_VdqHdqWdqIb) { return compare<6>(cpu, i); }
KV_HANDLER(VPCOMUQ_VdqHdqWdqIb) { return compare<7>(cpu, i); }

// ---- horizontal
KV_HANDLER(VPHADDBW_VdqWdq) { return horizontal_sum<s8, s16, 2>(cpu, i); }
KV_HANDLER(VPHADDBD_VdqWdq) { return horizontal_sum<s8, s32, 4>(cpu, i); }
KV_HANDLER(VPHADDBQ_VdqWdq) { return horizontal_sum<s8, s64, 8>(cpu, i); }
KV_HANDLER(VPHADDWD_VdqWdq) { return horizontal_sum<s16, s32, 2>(cpu, i); }
KV_HANDLER(VPHADDWQ_VdqWdq) { return horizontal_sum<s16, s64, 4>(cpu, i); }
KV_HANDLER(VPHADDDQ_VdqWdq) { return horizontal_sum<s32, s64, 2>(cpu, i); }
KV_HANDLER(VPHADDUBW_VdqWdq) { return horizontal_sum<u8, u16, 2>(cpu, i); }
KV_HANDLER(VPHADDUBD_VdqWdq) { return horizontal_sum<u8, u32, 4>(cpu, i); }
KV_HANDLER(VPHADDUBQ_VdqWdq) { return horizontal_sum<u8, u64, 8>(cpu, i); }
KV_HANDLER(VPHADDUWD_VdqWdq) { return horizontal_sum<u16, u32, 2>(cpu, i); }
KV_HANDLER(VPHADDUWQ_VdqWdq) { return horizontal_sum<u16, u64, 4>(cpu, i); }
KV_HANDLER(VPHADDUDQ_VdqWdq) { return horizontal_sum<u32, u64, 2>(cpu, i); }
KV_HANDLER(VPHSUBBW_VdqWdq) { return horizontal_sum<s8, s16, 2, true>(cpu, i); }
KV_HANDLER(VPHSUBWD_VdqWdq) { return horizontal_sum<s16, s32, 2, true>(cpu, i); }
KV_HANDLER(VPHSUBDQ_VdqWdq) { return horizontal_sum<s32, s64, 2, true>(cpu, i); }

#endif
