// The VEX-encoded integer instructions of kelvodbg without an immediate: bitwise logic
// (also the floating-point VAND/VANDN/VOR/VXOR, which act on bits alone), unpacks (also
// VUNPCKL/HPS/PD), add and subtract with and without saturation, compares, minimum and
// maximum, VPSIGN, the horizontal forms, averages, packs, multiplies, VPMADDWD,
// VPMADDUBSW and VPSADBW.
//
// Three operands: dst (ModRM.reg), src1 (VEX.vvvv) the first source a, src2 (ModRM.rm, or
// the temporary register a shared loader filled) the second source b; wherever the order
// matters a comes first (VPANDN complements a, VPSUB computes a - b, packs and unpacks
// place a's elements first). One handler serves both lengths: VEX.256 is exactly two
// independent 128-bit operations, one per lane, so no element takes a bit from the other
// lane (packs, unpacks, the horizontal forms and the pairings of VPMULDQ, VPMADDWD and
// VPSADBW all stay inside their lane). Each lane's operation is the legacy SSE one, from
// the table both share (cpu/simd_int_ops.h).
#include "cpu/avx_ops.h"
#include "cpu/simd_int_ops.h"

#if KV_SUPPORT_VEX_XOP

using namespace kv_sse;

// dst := f(a, b) lane by lane, both sources read whole before the write; bits 128-255
// zero for VEX.128.
#define KV_AVX_FROM_TABLE(LEGACY, VEX, ...)                                                      \
  KV_HANDLER(VEX) {                                                                              \
    return per_lane(cpu, i, i->src1, i->src2,                                                    \
                    [](const kv_xmm_t& a, const kv_xmm_t& b, unsigned) { return __VA_ARGS__; }); \
  }
KV_SIMD_INT_BINARY_OPS(KV_AVX_FROM_TABLE)
#undef KV_AVX_FROM_TABLE

#endif
