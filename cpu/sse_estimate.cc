// The reciprocal and reciprocal-square-root estimates (RCPPS, RCPSS, RSQRTPS, RSQRTSS and
// their VEX forms): a table lookup on the top fraction bits with exponent arithmetic,
// about 12 correct bits. They use none of the floating point's rounding or exception
// machinery: MXCSR is neither read nor written and nothing can fault but the memory read.
#include "cpu/simd_fp.h"

using namespace kv_sse;

namespace {

typedef unsigned __int128 u128;

constexpr u64 isqrt(u128 x) {
  u128 r = 0, bit = u128(1) << 126;
  while (bit > x) bit >>= 2;
  while (bit) {
    if (x >= r + bit) {
      x -= r + bit;
      r = (r >> 1) + bit;
    } else {
      r >>= 1;
    }
    bit >>= 2;
  }
  return u64(r);
}

// Each entry is the estimate's fraction at the middle of its interval, in units of 2^-15
// rounded to a multiple of 8 (12 fraction bits); no entry falls on a tie.
//   rcp:        4096 * (2 / (1 + (i + 0.5) / 2048) - 1) = 4096 * (4095 - 2i) / (4097 + 2i)
//   rsqrt odd:  4096 * (2 / sqrt(1 + (i + 0.5) / 1024) - 1) = sqrt(2^37 / (2049 + 2i)) - 4096
//   rsqrt even: 4096 * (sqrt(2 / (1 + (i + 0.5) / 1024)) - 1) = sqrt(2^36 / (2049 + 2i)) - 4096
// The square roots are taken with 20 extra fraction bits, in integers.
struct estimate_tables {
  u16 rcp[2048];
  u16 odd[1024];
  u16 even[1024];
};

constexpr u16 rsqrt_entry(unsigned log2_numerator, unsigned i) {
  const u128 x = (u128(1) << (log2_numerator + 40)) / (2049 + 2 * i);
  const u64 v = isqrt(x) - (u64(4096) << 20);
  return u16(8 * ((v + (u64(1) << 19)) >> 20));
}

constexpr estimate_tables build_tables() {
  estimate_tables t{};
  for (unsigned i = 0; i < 2048; i++) {
    const u64 n = 4096ull * (4095 - 2 * i), d = 4097 + 2 * i;
    t.rcp[i] = u16(8 * ((2 * n + d) / (2 * d)));
  }
  for (unsigned i = 0; i < 1024; i++) {
    t.odd[i] = rsqrt_entry(37, i);
    t.even[i] = rsqrt_entry(36, i);
  }
  return t;
}

constexpr estimate_tables kTables = build_tables();
static_assert(kTables.rcp[0] == 32752 && kTables.rcp[1] == 32720 && kTables.rcp[1024] == 10912 &&
              kTables.rcp[2047] == 8);
static_assert(kTables.odd[0] == 32752 && kTables.odd[1] == 32720 && kTables.odd[512] == 20736 &&
              kTables.odd[1023] == 13576);
static_assert(kTables.even[0] == 13560 && kTables.even[1] == 13536 && kTables.even[512] == 5064 &&
              kTables.even[1023] == 8);

}  // namespace

const u16 (&rcp_estimate_table)[2048] = kTables.rcp;
const u16 (&rsqrt_estimate_table_odd)[1024] = kTables.odd;
const u16 (&rsqrt_estimate_table_even)[1024] = kTables.even;

u32 single_rcp_estimate(u32 x) {
  const u32 sign = x & 0x80000000u;
  switch (single_class(x)) {
    case KV_CLASS_ZERO:
    case KV_CLASS_DENORMAL: return sign | 0x7F800000u;  // a denormal counts as zero, DAZ or not
    case KV_CLASS_NAN: return x | 0x00400000u;          // quieted, no flag
    case KV_CLASS_NEG_INF:
    case KV_CLASS_POS_INF: return sign;
    default: break;
  }
  const u32 e = (x >> 23) & 0xFF;
  if (e >= 253) return sign;  // below the normal range: flushed, FZ or not
  return sign | ((253 - e) << 23) | (u32(rcp_estimate_table[(x & 0x7FFFFF) >> 12]) << 8);
}

u32 single_rsqrt_estimate(u32 x) {
  const u32 sign = x & 0x80000000u;
  switch (single_class(x)) {
    case KV_CLASS_ZERO:
    case KV_CLASS_DENORMAL: return sign | 0x7F800000u;
    case KV_CLASS_NAN: return x | 0x00400000u;
    case KV_CLASS_NEG_INF: return KV_SINGLE_DEFAULT_NAN;
    case KV_CLASS_POS_INF: return 0;
    default: break;
  }
  if (sign) return KV_SINGLE_DEFAULT_NAN;
  const int e = int((x >> 23) & 0xFF);
  // The halving rounds toward minus infinity: E = 126 gives 127, E = 128 gives 126.
  const u32 exp = u32(126 - ((e - 127) >> 1));
  const u16* table = (e & 1) ? rsqrt_estimate_table_odd : rsqrt_estimate_table_even;
  return (exp << 23) | (u32(table[(x & 0x7FFFFF) >> 13]) << 8);
}

namespace {
template <u32 (*Est)(u32)>
kv_xmm_t estimate_packed(const kv_xmm_t& a, const kv_xmm_t& b, fp_control_t&) {
  (void)a;
  kv_xmm_t r;
  for (unsigned k = 0; k < 4; k++) r.put<u32>(k, Est(b.e<u32>(k)));
  return r;
}
template <u32 (*Est)(u32)>
kv_xmm_t estimate_scalar(const kv_xmm_t& a, const kv_xmm_t& b, fp_control_t&) {
  kv_xmm_t r = a;
  r.put<u32>(0, Est(b.e<u32>(0)));
  return r;
}

// No record and no merge: the estimates raise nothing.
template <typename L>
const kv_decoded_insn_t* estimate_legacy(kv_processor_c* cpu, const kv_decoded_insn_t* i, L lane) {
  fp_control_t unused{};
  xmm_put(cpu, i->dst, lane(xmm_get(cpu, i->dst), xmm_get(cpu, i->src1), unused));
  return KV_NEXT_INSTR(i);
}
#if KV_SUPPORT_VEX_XOP
template <typename L>
const kv_decoded_insn_t* estimate_vex(kv_processor_c* cpu, const kv_decoded_insn_t* i, unsigned a_reg,
                                      unsigned b_reg, unsigned lanes, L lane) {
  const kv_ymm_t a = ymm_get(cpu, a_reg), b = ymm_get(cpu, b_reg);
  fp_control_t unused{};
  kv_ymm_t r{};
  r.lane[1] = kv_xmm_t::zero();
  for (unsigned l = 0; l < lanes; l++) r.lane[l] = lane(a.lane[l], b.lane[l], unused);
  ymm_put(cpu, i->dst, r, lanes);
  return KV_NEXT_INSTR(i);
}
#endif
}  // namespace

KV_HANDLER(RCPPS_VpsWps) { return estimate_legacy(cpu, i, estimate_packed<single_rcp_estimate>); }
KV_HANDLER(RCPSS_VssWss) { return estimate_legacy(cpu, i, estimate_scalar<single_rcp_estimate>); }
KV_HANDLER(RSQRTPS_VpsWps) { return estimate_legacy(cpu, i, estimate_packed<single_rsqrt_estimate>); }
KV_HANDLER(RSQRTSS_VssWss) { return estimate_legacy(cpu, i, estimate_scalar<single_rsqrt_estimate>); }

#if KV_SUPPORT_VEX_XOP
KV_HANDLER(VRCPPS_VpsWps) {
  return estimate_vex(cpu, i, i->src1, i->src1, i->vex_vl(), estimate_packed<single_rcp_estimate>);
}
KV_HANDLER(VRSQRTPS_VpsWps) {
  return estimate_vex(cpu, i, i->src1, i->src1, i->vex_vl(), estimate_packed<single_rsqrt_estimate>);
}
KV_HANDLER(VRCPSS_VssHpsWss) {
  return estimate_vex(cpu, i, i->src1, i->src2, 1, estimate_scalar<single_rcp_estimate>);
}
KV_HANDLER(VRSQRTSS_VssHpsWss) {
  return estimate_vex(cpu, i, i->src1, i->src2, 1, estimate_scalar<single_rsqrt_estimate>);
}
#endif
