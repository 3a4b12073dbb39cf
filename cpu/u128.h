// Unsigned 128-bit values (low half first) and the products and quotients the 64-bit
// multiply and divide forms need. The host compiler's 128-bit integers do the work;
// signed values use the same layout in two's complement.
#pragma once

#include "framework/types.h"

struct u128_t {
  u64 lo, hi;
};

namespace kv_u128 {
typedef unsigned __int128 host_u128;
inline host_u128 to_host(u128_t v) { return (host_u128(v.hi) << 64) | v.lo; }
inline u128_t from_host(host_u128 v) { return u128_t{u64(v), u64(v >> 64)}; }
}  // namespace kv_u128

inline void u128_mul(u128_t* product, u64 a, u64 b) {
  *product = kv_u128::from_host(kv_u128::host_u128(a) * b);
}

inline void u128_smul(u128_t* product, u64 a, u64 b) {
  *product = kv_u128::from_host(kv_u128::host_u128(__int128(s64(a)) * s64(b)));
}

// divisor != 0
inline void u128_div(u128_t* quotient, u64* remainder, u128_t dividend, u64 divisor) {
  const kv_u128::host_u128 n = kv_u128::to_host(dividend);
  *quotient = kv_u128::from_host(n / divisor);
  *remainder = u64(n % divisor);
}

// divisor != 0 and not (dividend = -2^127 and divisor = -1); truncates toward zero.
inline void u128_sdiv(u128_t* quotient, u64* remainder, u128_t dividend, u64 divisor) {
  const __int128 n = __int128(kv_u128::to_host(dividend));
  const __int128 d = s64(divisor);
  *quotient = kv_u128::from_host(kv_u128::host_u128(n / d));
  *remainder = u64(s64(n % d));
}
