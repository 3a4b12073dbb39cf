// The 128-bit integer instructions on XMM registers: SSE2 arithmetic, compares, packs,
// unpacks and shifts, the SSSE3 and SSE4.1 additions, SSE4.2's PCMPGTQ, and the bitwise
// SSE/SSE2 logic and unpacks that share these handlers because they act on bits alone.
//
// Two-operand forms: the first operand is dst (ModRM.reg), read and written; the second is
// src1 (ModRM.rm, or the temporary register after fetch_mem_xmm). The shifts by an
// immediate name their one register in dst. The inserts, extracts and the SSE4a bit
// fields are in cpu/sse_insert.cc.
#include <type_traits>

#include "cpu/sse_ops.h"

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

// Negation modulo the element width: the most negative value stays itself (computed
// unsigned, where it does not overflow).
template <typename T>
inline T negated(T x) {
  return T(0u - std::make_unsigned_t<T>(x));
}
template <typename T>
inline T sign_apply(T x, T s) {
  return s < 0 ? negated(x) : s == 0 ? T(0) : x;
}
template <typename T>
inline T abs_of(T x) {
  return x < 0 ? negated(x) : x;
}
template <typename T>
inline T all_ones_if(bool c) {
  return c ? T(~T(0)) : T(0);
}

// dst with PSHUFD's selection of four dwords of src.
inline kv_xmm_t shuffle_dwords(const kv_xmm_t& a, const kv_xmm_t& b, unsigned imm) {
  kv_xmm_t r;
  for (unsigned k = 0; k < 4; k++) r.put<u32>(k, (k < 2 ? a : b).e<u32>((imm >> (2 * k)) & 3));
  return r;
}

// PSHUFLW (base 0) and PSHUFHW (base 4): four words of one half, the other half copied.
inline kv_xmm_t shuffle_words(const kv_xmm_t& b, unsigned imm, unsigned base) {
  kv_xmm_t r = b;
  for (unsigned k = 0; k < 4; k++) r.put<u16>(base + k, b.e<u16>(base + ((imm >> (2 * k)) & 3)));
  return r;
}

inline kv_xmm_t pmaddwd(const kv_xmm_t& a, const kv_xmm_t& b) {
  kv_xmm_t r;
  for (unsigned k = 0; k < 4; k++) {
    const s64 sum = s64(a.e<s16>(2 * k)) * b.e<s16>(2 * k) + s64(a.e<s16>(2 * k + 1)) * b.e<s16>(2 * k + 1);
    r.put<u32>(k, u32(sum));  // four words of 0x8000 wrap to 0x80000000
  }
  return r;
}

inline kv_xmm_t pmaddubsw(const kv_xmm_t& a, const kv_xmm_t& b) {
  kv_xmm_t r;
  for (unsigned k = 0; k < 8; k++) {
    const int sum = int(a.b[2 * k]) * b.e<s8>(2 * k) + int(a.b[2 * k + 1]) * b.e<s8>(2 * k + 1);
    r.put<s16>(k, saturate<s16>(sum));
  }
  return r;
}

}  // namespace

// ---- bitwise logic on all 128 bits
KV_SSE_BINARY(ANDPS_VpsWps, map2<u64>(a, b, [](u64 x, u64 y) { return x & y; }))
KV_SSE_BINARY(ANDNPS_VpsWps, map2<u64>(a, b, [](u64 x, u64 y) { return ~x & y; }))
KV_SSE_BINARY(ORPS_VpsWps, map2<u64>(a, b, [](u64 x, u64 y) { return x | y; }))
KV_SSE_BINARY(XORPS_VpsWps, map2<u64>(a, b, [](u64 x, u64 y) { return x ^ y; }))

// ---- add and subtract modulo the element width
KV_SSE_BINARY(PADDB_VdqWdq, map2<u8>(a, b, [](u8 x, u8 y) { return x + y; }))
KV_SSE_BINARY(PADDW_VdqWdq, map2<u16>(a, b, [](u16 x, u16 y) { return x + y; }))
KV_SSE_BINARY(PADDD_VdqWdq, map2<u32>(a, b, [](u32 x, u32 y) { return x + y; }))
KV_SSE_BINARY(PADDQ_VdqWdq, map2<u64>(a, b, [](u64 x, u64 y) { return x + y; }))
KV_SSE_BINARY(PSUBB_VdqWdq, map2<u8>(a, b, [](u8 x, u8 y) { return x - y; }))
KV_SSE_BINARY(PSUBW_VdqWdq, map2<u16>(a, b, [](u16 x, u16 y) { return x - y; }))
KV_SSE_BINARY(PSUBD_VdqWdq, map2<u32>(a, b, [](u32 x, u32 y) { return x - y; }))
KV_SSE_BINARY(PSUBQ_VdqWdq, map2<u64>(a, b, [](u64 x, u64 y) { return x - y; }))

// ---- saturating add and subtract
KV_SSE_BINARY(PADDSB_VdqWdq, map2<s8>(a, b, [](s8 x, s8 y) { return saturate<s8>(x + y); }))
KV_SSE_BINARY(PADDSW_VdqWdq, map2<s16>(a, b, [](s16 x, s16 y) { return saturate<s16>(x + y); }))
KV_SSE_BINARY(PADDUSB_VdqWdq, map2<u8>(a, b, [](u8 x, u8 y) { return saturate<u8>(x + y); }))
KV_SSE_BINARY(PADDUSW_VdqWdq, map2<u16>(a, b, [](u16 x, u16 y) { return saturate<u16>(x + y); }))
KV_SSE_BINARY(PSUBSB_VdqWdq, map2<s8>(a, b, [](s8 x, s8 y) { return saturate<s8>(x - y); }))
KV_SSE_BINARY(PSUBSW_VdqWdq, map2<s16>(a, b, [](s16 x, s16 y) { return saturate<s16>(x - y); }))
KV_SSE_BINARY(PSUBUSB_VdqWdq, map2<u8>(a, b, [](u8 x, u8 y) { return saturate<u8>(x - y); }))
KV_SSE_BINARY(PSUBUSW_VdqWdq, map2<u16>(a, b, [](u16 x, u16 y) { return saturate<u16>(x - y); }))

// ---- horizontal add and subtract
KV_SSE_BINARY(PHADDW_VdqWdq, horizontal<u16>(a, b, [](u16 x, u16 y) { return x + y; }))
KV_SSE_BINARY(PHADDD_VdqWdq, horizontal<u32>(a, b, [](u32 x, u32 y) { return x + y; }))
KV_SSE_BINARY(PHADDSW_VdqWdq, horizontal<s16>(a, b, [](s16 x, s16 y) { return saturate<s16>(x + y); }))
KV_SSE_BINARY(PHSUBW_VdqWdq, horizontal<u16>(a, b, [](u16 x, u16 y) { return x - y; }))
KV_SSE_BINARY(PHSUBD_VdqWdq, horizontal<u32>(a, b, [](u32 x, u32 y) { return x - y; }))
KV_SSE_BINARY(PHSUBSW_VdqWdq, horizontal<s16>(a, b, [](s16 x, s16 y) { return saturate<s16>(x - y); }))

// ---- sign and absolute value; the most negative value stays itself
KV_SSE_BINARY(PSIGNB_VdqWdq, map2<s8>(a, b, sign_apply<s8>))
KV_SSE_BINARY(PSIGNW_VdqWdq, map2<s16>(a, b, sign_apply<s16>))
KV_SSE_BINARY(PSIGND_VdqWdq, map2<s32>(a, b, sign_apply<s32>))
KV_SSE_UNARY(PABSB_VdqWdq, map1<s8>(b, abs_of<s8>))
KV_SSE_UNARY(PABSW_VdqWdq, map1<s16>(b, abs_of<s16>))
KV_SSE_UNARY(PABSD_VdqWdq, map1<s32>(b, abs_of<s32>))

// ---- compares: all ones or all zeros per element, GT signed
KV_SSE_BINARY(PCMPEQB_VdqWdq, map2<u8>(a, b, [](u8 x, u8 y) { return all_ones_if<u8>(x == y); }))
KV_SSE_BINARY(PCMPEQW_VdqWdq, map2<u16>(a, b, [](u16 x, u16 y) { return all_ones_if<u16>(x == y); }))
KV_SSE_BINARY(PCMPEQD_VdqWdq, map2<u32>(a, b, [](u32 x, u32 y) { return all_ones_if<u32>(x == y); }))
KV_SSE_BINARY(PCMPEQQ_VdqWdq, map2<u64>(a, b, [](u64 x, u64 y) { return all_ones_if<u64>(x == y); }))
KV_SSE_BINARY(PCMPGTB_VdqWdq, map2<s8>(a, b, [](s8 x, s8 y) { return all_ones_if<s8>(x > y); }))
KV_SSE_BINARY(PCMPGTW_VdqWdq, map2<s16>(a, b, [](s16 x, s16 y) { return all_ones_if<s16>(x > y); }))
KV_SSE_BINARY(PCMPGTD_VdqWdq, map2<s32>(a, b, [](s32 x, s32 y) { return all_ones_if<s32>(x > y); }))
KV_SSE_BINARY(PCMPGTQ_VdqWdq, map2<s64>(a, b, [](s64 x, s64 y) { return all_ones_if<s64>(x > y); }))

// ---- minimum and maximum
#define KV_SSE_MINMAX(MIN, MAX, T)                                          \
  KV_SSE_BINARY(MIN, map2<T>(a, b, [](T x, T y) { return x < y ? x : y; })) \
  KV_SSE_BINARY(MAX, map2<T>(a, b, [](T x, T y) { return x > y ? x : y; }))
KV_SSE_MINMAX(PMINUB_VdqWdq, PMAXUB_VdqWdq, u8)
KV_SSE_MINMAX(PMINSB_VdqWdq, PMAXSB_VdqWdq, s8)
KV_SSE_MINMAX(PMINUW_VdqWdq, PMAXUW_VdqWdq, u16)
KV_SSE_MINMAX(PMINSW_VdqWdq, PMAXSW_VdqWdq, s16)
KV_SSE_MINMAX(PMINUD_VdqWdq, PMAXUD_VdqWdq, u32)
KV_SSE_MINMAX(PMINSD_VdqWdq, PMAXSD_VdqWdq, s32)

// ---- averages, rounded up
KV_SSE_BINARY(PAVGB_VdqWdq, map2<u8>(a, b, [](u8 x, u8 y) { return (unsigned(x) + y + 1) >> 1; }))
KV_SSE_BINARY(PAVGW_VdqWdq, map2<u16>(a, b, [](u16 x, u16 y) { return (unsigned(x) + y + 1) >> 1; }))

// ---- multiplies
KV_SSE_BINARY(PMULLW_VdqWdq, map2<u16>(a, b, [](u16 x, u16 y) { return u32(x) * y; }))
KV_SSE_BINARY(PMULLD_VdqWdq, map2<u32>(a, b, [](u32 x, u32 y) { return x * y; }))
KV_SSE_BINARY(PMULHW_VdqWdq, map2<s16>(a, b, [](s16 x, s16 y) { return (s32(x) * y) >> 16; }))
KV_SSE_BINARY(PMULHUW_VdqWdq, map2<u16>(a, b, [](u16 x, u16 y) { return (u32(x) * y) >> 16; }))
KV_SSE_BINARY(PMULUDQ_VdqWdq,
              map2<u64>(a, b, [](u64 x, u64 y) { return (x & 0xFFFFFFFFu) * (y & 0xFFFFFFFFu); }))
KV_SSE_BINARY(PMULDQ_VdqWdq, map2<u64>(a, b, [](u64 x, u64 y) { return u64(s64(s32(x)) * s64(s32(y))); }))
KV_SSE_BINARY(PMULHRSW_VdqWdq, map2<s16>(a, b, [](s16 x, s16 y) { return (((s32(x) * y) >> 14) + 1) >> 1; }))
KV_SSE_BINARY(PMADDWD_VdqWdq, pmaddwd(a, b))
KV_SSE_BINARY(PMADDUBSW_VdqWdq, pmaddubsw(a, b))

// ---- sums of absolute differences and the minimum search
KV_SSE_BINARY(PSADBW_VdqWdq, psadbw(a, b))
KV_SSE_BINARY_IMM(MPSADBW_VdqWdqIb, mpsadbw(a, b, imm))
// Also the VEX.128 twin, which zeroes the upper lane.
KV_HANDLER(PHMINPOSUW_VdqWdq) {
  xmm_put_vex(cpu, i, i->dst, phminposuw(xmm_get(cpu, i->src1)));
  return KV_NEXT_INSTR(i);
}

// ---- packs with saturation
KV_SSE_BINARY(PACKSSWB_VdqWdq, pack<s16, s8>(a, b))
KV_SSE_BINARY(PACKUSWB_VdqWdq, pack<s16, u8>(a, b))
KV_SSE_BINARY(PACKSSDW_VdqWdq, pack<s32, s16>(a, b))
KV_SSE_BINARY(PACKUSDW_VdqWdq, pack<s32, u16>(a, b))

// ---- unpacks
KV_SSE_BINARY(PUNPCKLBW_VdqWdq, unpack<u8>(a, b, false))
KV_SSE_BINARY(PUNPCKHBW_VdqWdq, unpack<u8>(a, b, true))
KV_SSE_BINARY(PUNPCKLWD_VdqWdq, unpack<u16>(a, b, false))
KV_SSE_BINARY(PUNPCKHWD_VdqWdq, unpack<u16>(a, b, true))
KV_SSE_BINARY(PUNPCKLDQ_VdqWdq, unpack<u32>(a, b, false))
KV_SSE_BINARY(PUNPCKHDQ_VdqWdq, unpack<u32>(a, b, true))
KV_SSE_BINARY(UNPCKLPD_VpdWdq, unpack<u64>(a, b, false))
KV_SSE_BINARY(UNPCKHPD_VpdWdq, unpack<u64>(a, b, true))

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
