// The square-root kernel shared by the single, double and 80-bit square roots: a 32-bit
// table-driven estimate, one long-division refinement to 64 bits, and an exact remainder
// that fixes the second 64-bit digit wherever it lies too close to a rounding boundary.
#include "fpu/softfloat_bits.h"

namespace {

// Adjustments of the first estimate, indexed by the top fraction bits.
const u16 kSqrtOddAdjust[16] = {0x0004, 0x0022, 0x005D, 0x00B1, 0x011D, 0x019F, 0x0236, 0x02E0,
                                0x039C, 0x0468, 0x0545, 0x0631, 0x072B, 0x0832, 0x0946, 0x0A67};
const u16 kSqrtEvenAdjust[16] = {0x0A2D, 0x08AF, 0x075A, 0x0629, 0x051A, 0x0429, 0x0356, 0x029E,
                                 0x0200, 0x0179, 0x0109, 0x00AF, 0x0068, 0x0034, 0x0012, 0x0002};

// About 32 bits of the root of the top word t of the significand.
u32 estimate_sqrt32(s32 exp, u32 t) {
  int i = (t >> 27) & 15;
  u32 z;
  if (exp & 1) {
    z = 0x4000 + (t >> 17) - kSqrtOddAdjust[i];
    z = ((t / z) << 14) + (z << 15);
    t >>= 1;
  } else {
    z = 0x8000 + (t >> 17) - kSqrtEvenAdjust[i];
    z = t / z + z;
    z = (z >= 0x20000) ? 0xFFFF8000u : (z << 15);
    if (z <= t) return (u32)((s32)t >> 1);
  }
  return (u32)(((u64)t << 31) / z) + (z >> 1);
}

}  // namespace

namespace kv_sf {

void sqrt_significand(s32 exp, u64 S, u64& hi, u64& lo) {
  u64 r = estimate_sqrt32(exp, (u32)(S >> 32));
  u64 a0, a1;
  shift128_right(S, 0, 2 + (exp & 1), a0, a1);
  u64 z = estimate_quotient_128_by_64(a0, a1, r << 32) + (r << 30);
  u64 d = z << 1;
  u64 t0, t1, r0, r1;
  mul64_to_128(z, z, t0, t1);
  sub128(a0, a1, t0, t1, r0, r1);
  while ((s64)r0 < 0) {
    --z;
    d -= 2;
    add128(r0, r1, z >> 63, d | 1, r0, r1);
  }
  u64 z2 = estimate_quotient_128_by_64(r1, 0, d);
  if ((z2 & 0x3FFFFFFFFFFFFFFFull) <= 5) {
    if (z2 == 0) z2 = 1;
    u64 q1, q2, q3, s1, s2, s3;
    mul64_to_128(d, z2, t0, t1);
    sub128(r1, 0, t0, t1, s1, s2);
    mul64_to_128(z2, z2, q2, q3);
    sub192(s1, s2, 0, 0, q2, q3, s1, s2, s3);
    while ((s64)s1 < 0) {
      --z2;
      shift128_left(0, z2, 1, q1, q2);
      q2 |= 1;
      q1 |= d;
      add192(s1, s2, s3, 0, q1, q2, s1, s2, s3);
    }
    z2 |= (u64)((s1 | s2 | s3) != 0);
  }
  hi = d | (z2 >> 63);
  lo = z2 << 1;
}

}  // namespace kv_sf
