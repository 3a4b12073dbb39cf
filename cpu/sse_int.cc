// The 128-bit integer instructions on XMM registers: SSE2 arithmetic, compares, packs,
// unpacks and shifts, the SSSE3 and SSE4.1 additions, SSE4.2's PCMPGTQ, and the bitwise
// SSE/SSE2 logic and unpacks that share these handlers because they act on bits alone.
//
// Two-operand forms: the first operand is dst (ModRM.reg), read and written; the second is
// src1 (ModRM.rm, or the temporary register after fetch_mem_xmm). The shifts by an
// immediate name their one register in dst. The inserts, extracts and the SSE4a bit
// fields are in cpu/sse_insert.cc.
#include <type_traits>

#include "cpu/simd_int_ops.h"

using namespace kv_sse;

namespace {

// dst := f(dst, src1), computed whole before the store.
#define KV_SSE_BINARY(NAME, ...)                                        \
  KV_HANDLER(NAME) {                                                    \
    const kv_xmm_t a = xmm_get(cpu, i->dst), b = xmm_get(cpu, i->src1); \
    xmm_put(cpu, i->dst, __VA_ARGS__);                                  \
    return KV_NEXT_INSTR(i);                                            \
  }

// dst := f(src1).
#define KV_SSE_UNARY(NAME, ...)               \
  KV_HANDLER(NAME) {                          \
    const kv_xmm_t b = xmm_get(cpu, i->src1); \
    xmm_put(cpu, i->dst, __VA_ARGS__);        \
    return KV_NEXT_INSTR(i);                  \
  }

// dst := f(dst, src1, imm8).
#define KV_SSE_BINARY_IMM(NAME, ...)                                    \
  KV_HANDLER(NAME) {                                                    \
    const kv_xmm_t a = xmm_get(cpu, i->dst), b = xmm_get(cpu, i->src1); \
    const unsigned imm = i->imm & 0xFF;                                 \
    xmm_put(cpu, i->dst, __VA_ARGS__);                                  \
    (void)a;                                                            \
    return KV_NEXT_INSTR(i);                                            \
  }

// The shifts by an immediate: dst := f(dst, imm8).
#define KV_SSE_SHIFT_IMM(NAME, ...)          \
  KV_HANDLER(NAME) {                         \
    const kv_xmm_t a = xmm_get(cpu, i->dst); \
    const unsigned imm = i->imm & 0xFF;      \
    xmm_put(cpu, i->dst, __VA_ARGS__);       \
    return KV_NEXT_INSTR(i);                 \
  }

// dst with PSHUFD's selection of four dwords of src.
inline kv_xmm_t shuffle_dwords(const kv_xmm_t& a, const kv_xmm_t& b, unsigned imm) {
  kv_xmm_t r;
  for (unsigned k = 0; k < 4; k++) r.put<u32>(k, (k < 2 ? a : b).e<u32>((imm >> (2 * k)) & 3));
  return r;
}

}  // namespace

// ---- the operations the VEX forms share: logic, add and subtract, horizontal forms, sign,
// compares, minimum and maximum, averages, multiplies, PSADBW, packs and unpacks
#define KV_SSE_FROM_TABLE(LEGACY, VEX, ...) KV_SSE_BINARY(LEGACY, __VA_ARGS__)
KV_SIMD_INT_BINARY_OPS(KV_SSE_FROM_TABLE)
#undef KV_SSE_FROM_TABLE

// ---- absolute value; the most negative value stays itself
KV_SSE_UNARY(PABSB_VdqWdq, map1<s8>(b, abs_of<s8>))
KV_SSE_UNARY(PABSW_VdqWdq, map1<s16>(b, abs_of<s16>))
KV_SSE_UNARY(PABSD_VdqWdq, map1<s32>(b, abs_of<s32>))

// ---- the multiple sums of absolute differences and the minimum search
KV_SSE_BINARY_IMM(MPSADBW_VdqWdqIb, mpsadbw(a, b, imm))
// Also the VEX.128 twin, which zeroes the upper lane.
KV_HANDLER(PHMINPOSUW_VdqWdq) {
  xmm_put_vex(cpu, i, i->dst, phminposuw(xmm_get(cpu, i->src1)));
  return KV_NEXT_INSTR(i);
}

// ---- shuffles and byte alignment
KV_SSE_BINARY_IMM(PSHUFD_VdqWdqIb, shuffle_dwords(b, b, imm))
KV_SSE_BINARY_IMM(PSHUFLW_VdqWdqIb, shuffle_words(b, imm, 0))
KV_SSE_BINARY_IMM(PSHUFHW_VdqWdqIb, shuffle_words(b, imm, 4))
KV_SSE_BINARY_IMM(SHUFPS_VpsWpsIb, shuffle_dwords(a, b, imm))
KV_SSE_BINARY_IMM(SHUFPD_VpdWpdIb, kv_xmm_t::of(a.q(imm & 1), b.q((imm >> 1) & 1)))
KV_SSE_BINARY(PSHUFB_VdqWdq, shuffle_bytes(a, b))
KV_SSE_BINARY_IMM(PALIGNR_VdqWdqIb, align_right(a, b, imm))

// ---- blends: by the immediate, or by the top bit of each element of XMM0
KV_SSE_BINARY_IMM(BLENDPS_VpsWpsIb, blend<u32>(a, b, imm))
KV_SSE_BINARY_IMM(BLENDPD_VpdWpdIb, blend<u64>(a, b, imm))
KV_SSE_BINARY_IMM(PBLENDW_VdqWdqIb, blend<u16>(a, b, imm))
KV_SSE_BINARY(PBLENDVB_VdqWdq, blend<u8>(a, b, sign_mask<u8>(xmm_get(cpu, 0))))
KV_SSE_BINARY(BLENDVPS_VpsWps, blend<u32>(a, b, sign_mask<u32>(xmm_get(cpu, 0))))
KV_SSE_BINARY(BLENDVPD_VpdWpd, blend<u64>(a, b, sign_mask<u64>(xmm_get(cpu, 0))))

// ---- PTEST: ZF from dst AND src, CF from src AND NOT dst; OF, SF, AF, PF cleared
KV_HANDLER(PTEST_VdqWdq) {
  const kv_xmm_t a = xmm_get(cpu, i->dst), b = xmm_get(cpu, i->src1);
  const bool zf = ((a.q(0) & b.q(0)) | (a.q(1) & b.q(1))) == 0;
  const bool cf = ((~a.q(0) & b.q(0)) | (~a.q(1) & b.q(1))) == 0;
  cpu->put_status_flags((zf ? u32(KV_EFLAGS_ZF) : 0u) | (cf ? u32(KV_EFLAGS_CF) : 0u));
  return KV_NEXT_INSTR(i);
}

// ---- shifts by the low qword of a register or memory count
KV_SSE_BINARY(PSRLW_VdqWdq, shift_right<u16>(a, b.q(0)))
KV_SSE_BINARY(PSRLD_VdqWdq, shift_right<u32>(a, b.q(0)))
KV_SSE_BINARY(PSRLQ_VdqWdq, shift_right<u64>(a, b.q(0)))
KV_SSE_BINARY(PSRAW_VdqWdq, shift_right_arith<s16>(a, b.q(0)))
KV_SSE_BINARY(PSRAD_VdqWdq, shift_right_arith<s32>(a, b.q(0)))
KV_SSE_BINARY(PSLLW_VdqWdq, shift_left<u16>(a, b.q(0)))
KV_SSE_BINARY(PSLLD_VdqWdq, shift_left<u32>(a, b.q(0)))
KV_SSE_BINARY(PSLLQ_VdqWdq, shift_left<u64>(a, b.q(0)))

// ---- shifts by an immediate (register form only)
KV_SSE_SHIFT_IMM(PSRLW_UdqIb, shift_right<u16>(a, imm))
KV_SSE_SHIFT_IMM(PSRLD_UdqIb, shift_right<u32>(a, imm))
KV_SSE_SHIFT_IMM(PSRLQ_UdqIb, shift_right<u64>(a, imm))
KV_SSE_SHIFT_IMM(PSRAW_UdqIb, shift_right_arith<s16>(a, imm))
KV_SSE_SHIFT_IMM(PSRAD_UdqIb, shift_right_arith<s32>(a, imm))
KV_SSE_SHIFT_IMM(PSLLW_UdqIb, shift_left<u16>(a, imm))
KV_SSE_SHIFT_IMM(PSLLD_UdqIb, shift_left<u32>(a, imm))
KV_SSE_SHIFT_IMM(PSLLQ_UdqIb, shift_left<u64>(a, imm))
KV_SSE_SHIFT_IMM(PSRLDQ_UdqIb, imm > 15 ? kv_xmm_t::zero() : byte_shift_right(a, imm))
KV_SSE_SHIFT_IMM(PSLLDQ_UdqIb, imm > 15 ? kv_xmm_t::zero() : byte_shift_left(a, imm))
