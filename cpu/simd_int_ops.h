// The integer operations on two 128-bit operands that the legacy SSE forms (cpu/sse_int.cc)
// and the VEX forms (cpu/avx_int.cc, lane by lane) share, written once as a table.
//
// KV_SIMD_INT_BINARY_OPS(X) calls X(LEGACY, VEX, expression) for every operation: LEGACY
// is the handler of the SSE form, VEX the handler of its VEX forms (both lengths), and the
// expression computes the result from the operands a and b, a being the first operand (the
// SSE form's destination, the VEX form's VEX.vvvv source).
#pragma once

#include "cpu/sse_ops.h"

namespace kv_sse {

// PSIGN: x negated, zeroed or kept by the sign of s.
template <typename T>
inline T sign_apply(T x, T s) {
  // Only the sign of s counts, never its size: x = 5 gives -5 for s = -3, 0 for s = 0 and 5 for s
  // = 7. T has to be a signed type, since with an unsigned one s < 0 could not hold and nothing
  // would be negated; the table uses s8, s16 and s32. The negation goes through a helper because a
  // plain -x overflows for the lowest s32, which C++ leaves undefined.
  return s < 0 ? negated(x) : s == 0 ? T(0) : x;
}
// A compare's element: all ones when the relation holds.
template <typename T>
inline T all_ones_if(bool c) {
  // For a T narrower than int, ~T(0) is promoted and becomes the int -1, so the outer cast brings
  // it back to the element's width: 0xFF for u8, 0xFFFF for u16. A signed T gets -1, the same bit
  // pattern, so the equality compares can use unsigned elements and the greater-than compares
  // signed ones with the same mask as the result.
  return c ? T(~T(0)) : T(0);
}

// Multiplies signed words and adds each neighbouring pair of products into one dword. With words 0
// and 1 of a holding 3 and -2, and those of b holding 4 and 5, dword 0 becomes 12 - 10 = 2.
// Swapping a and b gives the same result.
inline kv_xmm_t pmaddwd(const kv_xmm_t& a, const kv_xmm_t& b) {
  // Declared without a value, so the loop has to fill the whole of it: four dwords of 4 bytes make
  // the 16. A shorter loop would leave the upper elements undefined.
  kv_xmm_t r;
  for (unsigned k = 0; k < 4; k++) {
    // The first factor of each product is widened to s64 so that the sum is exact. A product of
    // two words reaches at most 0x8000 * 0x8000 = 2^30, and two of those make 2^31, one more than
    // an s32 can hold; in 32-bit signed arithmetic that sum would be undefined behaviour. The
    // lowest sum, 2 * (-32768 * 32767) = -2147418112, would still fit.
    const s64 sum = s64(a.e<s16>(2 * k)) * b.e<s16>(2 * k) + s64(a.e<s16>(2 * k + 1)) * b.e<s16>(2 * k + 1);
    // The conversion to u32 is modulo 2^32, so a negative sum keeps its two's complement bits: -1
    // is stored as 0xFFFFFFFF. Nothing saturates here, unlike in pmaddubsw.
    r.put<u32>(k, u32(sum));  // four words of 0x8000 wrap to 0x80000000
  }
  // The result is built apart from a and b, which are read-only here, so no element is computed
  // from an operand that has already been partly overwritten.
  return r;
}

// Unsigned bytes of a times signed bytes of b, the pair sums saturated.
inline kv_xmm_t pmaddubsw(const kv_xmm_t& a, const kv_xmm_t& b) {
  kv_xmm_t r;
  // Word k takes bytes 2k and 2k+1 of both operands, so eight words use up all 16 bytes of each
  // and fill the whole of r, which starts without a value.
  for (unsigned k = 0; k < 8; k++) {
    // The operands are not interchangeable, because a's bytes count as 0 to 255 and b's as -128 to
    // 127. The byte 0xC8 in a with 0xFF in b gives 200 * -1 = -200; swapped, it gives 255 * -56 =
    // -14280. The pair sums run from -65280 to 64770, well inside an int, so the exact value
    // reaches the saturation below.
    const int sum = int(a.b[2 * k]) * b.e<s8>(2 * k) + int(a.b[2 * k + 1]) * b.e<s8>(2 * k + 1);
    // One product fits a signed word by itself (-32640 to 32385), so only the sum of two can need
    // clamping: 255 * 127 twice is 64770 and becomes 32767, and 255 * -128 twice is -65280 and
    // becomes -32768.
    r.put<s16>(k, saturate<s16>(sum));
  }
  return r;
}

}  // namespace kv_sse

// Makes the table's two entries for one element type by pasting the names: MINUB gives
// PMINUB_VdqWdq and V128_VPMINUB_VdqHdqWdq. The names and T are passed separately, so they must
// agree, because T alone decides whether the order is signed. For the bytes 0x80 and 0x01 the
// minimum is 0x01 as u8 but 0x80 as s8.
#define KV_SIMD_MINMAX_OPS(X, MIN, MAX, T)                                                            \
  X(P##MIN##_VdqWdq, V128_VP##MIN##_VdqHdqWdq, map2<T>(a, b, [](T x, T y) { return x < y ? x : y; })) \
  X(P##MAX##_VdqWdq, V128_VP##MAX##_VdqHdqWdq, map2<T>(a, b, [](T x, T y) { return x > y ? x : y; }))

// The expressions name a and b freely, so X must expand them where both are in scope and kv_sse's
// helpers are visible. Entries with a comma between template arguments, such as pack<s16, s8>,
// need their outer parentheses, or the preprocessor would split them into more arguments. Comments
// inside must be the block kind: a line comment would run on through the backslashes and swallow
// the later entries. Narrow operands are promoted to int, so saturate sees 100 + 100 = 200, not a
// wrapped byte. PMULLW widens to u32 first, since 0xFFFF * 0xFFFF overflows an int.
#define KV_SIMD_INT_BINARY_OPS(X)                                                                            \
  /* bitwise logic on all bits: the first operand is the one VANDN complements */                            \
  X(ANDPS_VpsWps, VANDPS_VpsHpsWps, map2<u64>(a, b, [](u64 x, u64 y) { return x & y; }))                     \
  X(ANDNPS_VpsWps, VANDNPD_VpdHpdWpd, map2<u64>(a, b, [](u64 x, u64 y) { return ~x & y; }))                  \
  X(ORPS_VpsWps, VORPS_VpsHpsWps, map2<u64>(a, b, [](u64 x, u64 y) { return x | y; }))                       \
  X(XORPS_VpsWps, VXORPS_VpsHpsWps, map2<u64>(a, b, [](u64 x, u64 y) { return x ^ y; }))                     \
  /* add and subtract modulo the element width */                                                            \
  X(PADDB_VdqWdq, V128_VPADDB_VdqHdqWdq, map2<u8>(a, b, [](u8 x, u8 y) { return x + y; }))                   \
  X(PADDW_VdqWdq, V128_VPADDW_VdqHdqWdq, map2<u16>(a, b, [](u16 x, u16 y) { return x + y; }))                \
  X(PADDD_VdqWdq, V128_VPADDD_VdqHdqWdq, map2<u32>(a, b, [](u32 x, u32 y) { return x + y; }))                \
  X(PADDQ_VdqWdq, V128_VPADDQ_VdqHdqWdq, map2<u64>(a, b, [](u64 x, u64 y) { return x + y; }))                \
  X(PSUBB_VdqWdq, V128_VPSUBB_VdqHdqWdq, map2<u8>(a, b, [](u8 x, u8 y) { return x - y; }))                   \
  X(PSUBW_VdqWdq, V128_VPSUBW_VdqHdqWdq, map2<u16>(a, b, [](u16 x, u16 y) { return x - y; }))                \
  X(PSUBD_VdqWdq, V128_VPSUBD_VdqHdqWdq, map2<u32>(a, b, [](u32 x, u32 y) { return x - y; }))                \
  X(PSUBQ_VdqWdq, V128_VPSUBQ_VdqHdqWdq, map2<u64>(a, b, [](u64 x, u64 y) { return x - y; }))                \
  /* saturating add and subtract */                                                                          \
  X(PADDSB_VdqWdq, V128_VPADDSB_VdqHdqWdq, map2<s8>(a, b, [](s8 x, s8 y) { return saturate<s8>(x + y); }))   \
  X(PADDSW_VdqWdq, V128_VPADDSW_VdqHdqWdq,                                                                   \
    map2<s16>(a, b, [](s16 x, s16 y) { return saturate<s16>(x + y); }))                                      \
  X(PADDUSB_VdqWdq, V128_VPADDUSB_VdqHdqWdq, map2<u8>(a, b, [](u8 x, u8 y) { return saturate<u8>(x + y); })) \
  X(PADDUSW_VdqWdq, V128_VPADDUSW_VdqHdqWdq,                                                                 \
    map2<u16>(a, b, [](u16 x, u16 y) { return saturate<u16>(x + y); }))                                      \
  X(PSUBSB_VdqWdq, V128_VPSUBSB_VdqHdqWdq, map2<s8>(a, b, [](s8 x, s8 y) { return saturate<s8>(x - y); }))   \
  X(PSUBSW_VdqWdq, V128_VPSUBSW_VdqHdqWdq,                                                                   \
    map2<s16>(a, b, [](s16 x, s16 y) { return saturate<s16>(x - y); }))                                      \
  X(PSUBUSB_VdqWdq, V128_VPSUBUSB_VdqHdqWdq, map2<u8>(a, b, [](u8 x, u8 y) { return saturate<u8>(x - y); })) \
  X(PSUBUSW_VdqWdq, V128_VPSUBUSW_VdqHdqWdq,                                                                 \
    map2<u16>(a, b, [](u16 x, u16 y) { return saturate<u16>(x - y); }))                                      \
  /* horizontal add and subtract: the first operand's pairs, then the second's */                            \
  X(PHADDW_VdqWdq, V128_VPHADDW_VdqHdqWdq, horizontal<u16>(a, b, [](u16 x, u16 y) { return x + y; }))        \
  X(PHADDD_VdqWdq, V128_VPHADDD_VdqHdqWdq, horizontal<u32>(a, b, [](u32 x, u32 y) { return x + y; }))        \
  X(PHADDSW_VdqWdq, V128_VPHADDSW_VdqHdqWdq,                                                                 \
    horizontal<s16>(a, b, [](s16 x, s16 y) { return saturate<s16>(x + y); }))                                \
  X(PHSUBW_VdqWdq, V128_VPHSUBW_VdqHdqWdq, horizontal<u16>(a, b, [](u16 x, u16 y) { return x - y; }))        \
  X(PHSUBD_VdqWdq, V128_VPHSUBD_VdqHdqWdq, horizontal<u32>(a, b, [](u32 x, u32 y) { return x - y; }))        \
  X(PHSUBSW_VdqWdq, V128_VPHSUBSW_VdqHdqWdq,                                                                 \
    horizontal<s16>(a, b, [](s16 x, s16 y) { return saturate<s16>(x - y); }))                                \
  /* sign: the first operand changed by the sign of the second */                                            \
  X(PSIGNB_VdqWdq, V128_VPSIGNB_VdqHdqWdq, map2<s8>(a, b, sign_apply<s8>))                                   \
  X(PSIGNW_VdqWdq, V128_VPSIGNW_VdqHdqWdq, map2<s16>(a, b, sign_apply<s16>))                                 \
  X(PSIGND_VdqWdq, V128_VPSIGND_VdqHdqWdq, map2<s32>(a, b, sign_apply<s32>))                                 \
  /* compares: all ones or all zeros per element, GT signed */                                               \
  X(PCMPEQB_VdqWdq, V128_VPCMPEQB_VdqHdqWdq,                                                                 \
    map2<u8>(a, b, [](u8 x, u8 y) { return all_ones_if<u8>(x == y); }))                                      \
  X(PCMPEQW_VdqWdq, V128_VPCMPEQW_VdqHdqWdq,                                                                 \
    map2<u16>(a, b, [](u16 x, u16 y) { return all_ones_if<u16>(x == y); }))                                  \
  X(PCMPEQD_VdqWdq, V128_VPCMPEQD_VdqHdqWdq,                                                                 \
    map2<u32>(a, b, [](u32 x, u32 y) { return all_ones_if<u32>(x == y); }))                                  \
  X(PCMPEQQ_VdqWdq, V128_VPCMPEQQ_VdqHdqWdq,                                                                 \
    map2<u64>(a, b, [](u64 x, u64 y) { return all_ones_if<u64>(x == y); }))                                  \
  X(PCMPGTB_VdqWdq, V128_VPCMPGTB_VdqHdqWdq,                                                                 \
    map2<s8>(a, b, [](s8 x, s8 y) { return all_ones_if<s8>(x > y); }))                                       \
  X(PCMPGTW_VdqWdq, V128_VPCMPGTW_VdqHdqWdq,                                                                 \
    map2<s16>(a, b, [](s16 x, s16 y) { return all_ones_if<s16>(x > y); }))                                   \
  X(PCMPGTD_VdqWdq, V128_VPCMPGTD_VdqHdqWdq,                                                                 \
    map2<s32>(a, b, [](s32 x, s32 y) { return all_ones_if<s32>(x > y); }))                                   \
  X(PCMPGTQ_VdqWdq, V128_VPCMPGTQ_VdqHdqWdq,                                                                 \
    map2<s64>(a, b, [](s64 x, s64 y) { return all_ones_if<s64>(x > y); }))                                   \
  /* minimum and maximum */                                                                                  \
  KV_SIMD_MINMAX_OPS(X, MINUB, MAXUB, u8)                                                                    \
  KV_SIMD_MINMAX_OPS(X, MINSB, MAXSB, s8)                                                                    \
  KV_SIMD_MINMAX_OPS(X, MINUW, MAXUW, u16)                                                                   \
  KV_SIMD_MINMAX_OPS(X, MINSW, MAXSW, s16)                                                                   \
  KV_SIMD_MINMAX_OPS(X, MINUD, MAXUD, u32)                                                                   \
  KV_SIMD_MINMAX_OPS(X, MINSD, MAXSD, s32)                                                                   \
  /* averages, rounded up */                                                                                 \
  X(PAVGB_VdqWdq, V128_VPAVGB_VdqWdq, map2<u8>(a, b, [](u8 x, u8 y) { return (unsigned(x) + y + 1) >> 1; })) \
  X(PAVGW_VdqWdq, V128_VPAVGW_VdqWdq,                                                                        \
    map2<u16>(a, b, [](u16 x, u16 y) { return (unsigned(x) + y + 1) >> 1; }))                                \
  /* multiplies; PMULDQ and PMULUDQ take the even dwords */                                                  \
  X(PMULLW_VdqWdq, V128_VPMULLW_VdqHdqWdq, map2<u16>(a, b, [](u16 x, u16 y) { return u32(x) * y; }))         \
  X(PMULLD_VdqWdq, V128_VPMULLD_VdqHdqWdq, map2<u32>(a, b, [](u32 x, u32 y) { return x * y; }))              \
  X(PMULHW_VdqWdq, V128_VPMULHW_VdqHdqWdq, map2<s16>(a, b, [](s16 x, s16 y) { return (s32(x) * y) >> 16; })) \
  X(PMULHUW_VdqWdq, V128_VPMULHUW_VdqHdqWdq,                                                                 \
    map2<u16>(a, b, [](u16 x, u16 y) { return (u32(x) * y) >> 16; }))                                        \
  X(PMULUDQ_VdqWdq, V128_VPMULUDQ_VdqHdqWdq,                                                                 \
    map2<u64>(a, b, [](u64 x, u64 y) { return (x & 0xFFFFFFFFu) * (y & 0xFFFFFFFFu); }))                     \
  X(PMULDQ_VdqWdq, V128_VPMULDQ_VdqHdqWdq,                                                                   \
    map2<u64>(a, b, [](u64 x, u64 y) { return u64(s64(s32(x)) * s64(s32(y))); }))                            \
  X(PMULHRSW_VdqWdq, V128_VPMULHRSW_VdqHdqWdq,                                                               \
    map2<s16>(a, b, [](s16 x, s16 y) { return (((s32(x) * y) >> 14) + 1) >> 1; }))                           \
  X(PMADDWD_VdqWdq, V128_VPMADDWD_VdqHdqWdq, pmaddwd(a, b))                                                  \
  X(PMADDUBSW_VdqWdq, V128_VPMADDUBSW_VdqHdqWdq, pmaddubsw(a, b))                                            \
  /* sums of absolute differences */                                                                         \
  X(PSADBW_VdqWdq, V128_VPSADBW_VdqHdqWdq, psadbw(a, b))                                                     \
  /* packs with saturation: the first operand's elements fill the low half */                                \
  X(PACKSSWB_VdqWdq, V128_VPACKSSWB_VdqHdqWdq, (pack<s16, s8>(a, b)))                                        \
  X(PACKUSWB_VdqWdq, V128_VPACKUSWB_VdqHdqWdq, (pack<s16, u8>(a, b)))                                        \
  X(PACKSSDW_VdqWdq, V128_VPACKSSDW_VdqHdqWdq, (pack<s32, s16>(a, b)))                                       \
  X(PACKUSDW_VdqWdq, V128_VPACKUSDW_VdqHdqWdq, (pack<s32, u16>(a, b)))                                       \
  /* unpacks: the first operand's element first */                                                           \
  X(PUNPCKLBW_VdqWdq, V128_VPUNPCKLBW_VdqHdqWdq, unpack<u8>(a, b, false))                                    \
  X(PUNPCKHBW_VdqWdq, V128_VPUNPCKHBW_VdqHdqWdq, unpack<u8>(a, b, true))                                     \
  X(PUNPCKLWD_VdqWdq, V128_VPUNPCKLWD_VdqHdqWdq, unpack<u16>(a, b, false))                                   \
  X(PUNPCKHWD_VdqWdq, V128_VPUNPCKHWD_VdqHdqWdq, unpack<u16>(a, b, true))                                    \
  X(PUNPCKLDQ_VdqWdq, VUNPCKLPS_VpsHpsWps, unpack<u32>(a, b, false))                                         \
  X(PUNPCKHDQ_VdqWdq, VUNPCKHPS_VpsHpsWps, unpack<u32>(a, b, true))                                          \
  X(UNPCKLPD_VpdWdq, VUNPCKLPD_VpdHpdWpd, unpack<u64>(a, b, false))                                          \
  X(UNPCKHPD_VpdWdq, VUNPCKHPD_VpdHpdWpd, unpack<u64>(a, b, true))
