// The 128-bit value that the integer SSE handlers compute on, and the register-file access
// they share.
//
// A handler copies its operands out of the register file into kv_xmm_t values, computes
// the whole result into a third one and stores that last: so a destination may also be a
// source (PSHUFB, PALIGNR, the unpacks) without any handler taking care of it. Elements
// are reached by their width (b0..b15, w0..w7, d0..d3, q0, q1 of the architecture);
// memcpy keeps the accesses free of aliasing questions and compiles to plain moves.
#pragma once

#include <cstring>
#include <limits>
#include <type_traits>

#include "cpu/cpu.h"
#include "cpu/simd.h"
#include "framework/types.h"

struct kv_xmm_t {
  alignas(16) u8 b[16];

  template <typename T>
  T e(unsigned k) const {
    T v;
    std::memcpy(&v, b + k * sizeof(T), sizeof(T));
    return v;
  }
  template <typename T>
  void put(unsigned k, T v) {
    std::memcpy(b + k * sizeof(T), &v, sizeof(T));
  }
  u64 q(unsigned k) const { return e<u64>(k); }
  static kv_xmm_t zero() {
    kv_xmm_t v;
    std::memset(v.b, 0, 16);
    return v;
  }
  static kv_xmm_t of(u64 lo, u64 hi) {
    kv_xmm_t v;
    v.put<u64>(0, lo);
    v.put<u64>(1, hi);
    return v;
  }
};

// Bits 0-127 of vector register r (XMMr, or the temporary register the loaders fill).
inline kv_xmm_t xmm_get(const kv_processor_c* cpu, unsigned r) {
  kv_xmm_t v;
  std::memcpy(v.b, cpu->vmm[r].bytes, 16);
  return v;
}

// A legacy encoding writes bits 0-127 and leaves the upper lane as it was.
inline void xmm_put(kv_processor_c* cpu, unsigned r, const kv_xmm_t& v) {
  std::memcpy(cpu->vmm[r].bytes, v.b, 16);
}

// A handler that serves a legacy encoding and its VEX.128 twin writes bits 0-127; the
// VEX.128 form then zeroes bits 128-255, the legacy one leaves them.
inline void xmm_put_vex(kv_processor_c* cpu, const kv_decoded_insn_t* i, unsigned r, const kv_xmm_t& v) {
  xmm_put(cpu, r, v);
#if KV_SUPPORT_VEX_XOP
  if (i->vex_vl() == 1) std::memset(cpu->vmm[r].bytes + 16, 0, 16);
#else
  (void)i;
#endif
}

namespace kv_sse {

template <typename T>
constexpr unsigned lanes() {
  return 16 / sizeof(T);
}

// Saturation of a wider intermediate into an element type.
template <typename T>
inline T saturate(s64 v) {
  constexpr s64 lo = s64(std::numeric_limits<T>::min()), hi = s64(std::numeric_limits<T>::max());
  return T(v < lo ? lo : v > hi ? hi : v);
}

// Negation modulo the element width: the most negative value stays itself (computed
// unsigned, where it does not overflow).
template <typename T>
inline T negated(T x) {
  return T(0u - std::make_unsigned_t<T>(x));
}
template <typename T>
inline T abs_of(T x) {
  return x < 0 ? negated(x) : x;
}

// Element-wise combination of two values.
template <typename T, typename F>
inline kv_xmm_t map2(const kv_xmm_t& a, const kv_xmm_t& b, F f) {
  kv_xmm_t r;
  for (unsigned k = 0; k < lanes<T>(); k++) r.put<T>(k, T(f(a.e<T>(k), b.e<T>(k))));
  return r;
}

template <typename T, typename F>
inline kv_xmm_t map1(const kv_xmm_t& a, F f) {
  kv_xmm_t r;
  for (unsigned k = 0; k < lanes<T>(); k++) r.put<T>(k, T(f(a.e<T>(k))));
  return r;
}

// The horizontal pairs: the first operand's pairs fill the low half of the result, the
// second's the high half; f combines element 2i with element 2i + 1.
template <typename T, typename F>
inline kv_xmm_t horizontal(const kv_xmm_t& a, const kv_xmm_t& b, F f) {
  kv_xmm_t r;
  constexpr unsigned half = lanes<T>() / 2;
  for (unsigned k = 0; k < half; k++) {
    r.put<T>(k, T(f(a.e<T>(2 * k), a.e<T>(2 * k + 1))));
    r.put<T>(half + k, T(f(b.e<T>(2 * k), b.e<T>(2 * k + 1))));
  }
  return r;
}

// Narrowing packs with saturation: the first operand's elements fill the low half.
template <typename S, typename D>
inline kv_xmm_t pack(const kv_xmm_t& a, const kv_xmm_t& b) {
  kv_xmm_t r;
  constexpr unsigned n = lanes<S>();
  for (unsigned k = 0; k < n; k++) {
    r.put<D>(k, saturate<D>(a.e<S>(k)));
    r.put<D>(n + k, saturate<D>(b.e<S>(k)));
  }
  return r;
}

// Interleave of the low (high = false) or high halves of two values.
template <typename T>
inline kv_xmm_t unpack(const kv_xmm_t& a, const kv_xmm_t& b, bool high) {
  kv_xmm_t r;
  constexpr unsigned half = lanes<T>() / 2;
  const unsigned base = high ? half : 0;
  for (unsigned k = 0; k < half; k++) {
    r.put<T>(2 * k, a.e<T>(base + k));
    r.put<T>(2 * k + 1, b.e<T>(base + k));
  }
  return r;
}

// The shift count of the register and memory forms is the whole low qword of the count
// operand; any count at or above the element width leaves zero for the logical shifts and
// the sign for the arithmetic ones.
template <typename T>
inline kv_xmm_t shift_left(const kv_xmm_t& a, u64 count) {
  if (count >= sizeof(T) * 8) return kv_xmm_t::zero();
  return map1<T>(a, [count](T x) { return T(x << count); });
}
template <typename T>
inline kv_xmm_t shift_right(const kv_xmm_t& a, u64 count) {
  if (count >= sizeof(T) * 8) return kv_xmm_t::zero();
  return map1<T>(a, [count](T x) { return T(x >> count); });
}
template <typename S>
inline kv_xmm_t shift_right_arith(const kv_xmm_t& a, u64 count) {
  const unsigned c = count >= sizeof(S) * 8 ? sizeof(S) * 8 - 1 : unsigned(count);
  return map1<S>(a, [c](S x) { return S(x >> c); });
}

// Whole-register byte shifts (PSRLDQ, PSLLDQ).
inline kv_xmm_t byte_shift_right(const kv_xmm_t& a, unsigned n) {
  kv_xmm_t r = kv_xmm_t::zero();
  for (unsigned k = 0; k + n < 16; k++) r.b[k] = a.b[k + n];
  return r;
}
inline kv_xmm_t byte_shift_left(const kv_xmm_t& a, unsigned n) {
  kv_xmm_t r = kv_xmm_t::zero();
  for (unsigned k = n; k < 16; k++) r.b[k] = a.b[k - n];
  return r;
}

// PALIGNR: the 32-byte value hi:lo shifted right by n bytes, its low 16 bytes.
inline kv_xmm_t align_right(const kv_xmm_t& hi, const kv_xmm_t& lo, unsigned n) {
  kv_xmm_t r;
  for (unsigned k = 0; k < 16; k++) {
    const unsigned s = k + n;
    r.b[k] = s < 16 ? lo.b[s] : s < 32 ? hi.b[s - 16] : 0;
  }
  return r;
}

// PSHUFLW (base 0) and PSHUFHW (base 4): four words of one half, the other half copied.
inline kv_xmm_t shuffle_words(const kv_xmm_t& b, unsigned imm, unsigned base) {
  kv_xmm_t r = b;
  for (unsigned k = 0; k < 4; k++) r.put<u16>(base + k, b.e<u16>(base + ((imm >> (2 * k)) & 3)));
  return r;
}

inline kv_xmm_t shuffle_bytes(const kv_xmm_t& a, const kv_xmm_t& sel) {
  kv_xmm_t r;
  for (unsigned k = 0; k < 16; k++) r.b[k] = (sel.b[k] & 0x80) ? 0 : a.b[sel.b[k] & 15];
  return r;
}

// Element i from b where bit i of the mask is set, else from a.
template <typename T>
inline kv_xmm_t blend(const kv_xmm_t& a, const kv_xmm_t& b, unsigned mask) {
  kv_xmm_t r;
  for (unsigned k = 0; k < lanes<T>(); k++) r.put<T>(k, ((mask >> k) & 1) ? b.e<T>(k) : a.e<T>(k));
  return r;
}

// The mask of the variable blends: the top bit of each element of the selector.
template <typename T>
inline unsigned sign_mask(const kv_xmm_t& v) {
  unsigned m = 0;
  for (unsigned k = 0; k < lanes<T>(); k++) m |= unsigned(v.e<T>(k) >> (sizeof(T) * 8 - 1)) << k;
  return m;
}

// MPSADBW: eight sums of absolute differences of a sliding 4-byte window of the first
// operand against one 4-byte block of the second; only imm8 bits 0-2 count.
inline kv_xmm_t mpsadbw(const kv_xmm_t& a, const kv_xmm_t& b, unsigned imm) {
  const unsigned block = 4 * (imm & 3), start = 4 * ((imm >> 2) & 1);
  kv_xmm_t r;
  for (unsigned k = 0; k < 8; k++) {
    unsigned sum = 0;
    for (unsigned j = 0; j < 4; j++) {
      const int d = int(a.b[start + k + j]) - int(b.b[block + j]);
      sum += unsigned(d < 0 ? -d : d);
    }
    r.put<u16>(k, u16(sum));
  }
  return r;
}

inline kv_xmm_t psadbw(const kv_xmm_t& a, const kv_xmm_t& b) {
  kv_xmm_t r = kv_xmm_t::zero();
  for (unsigned half = 0; half < 2; half++) {
    unsigned sum = 0;
    for (unsigned k = 8 * half; k < 8 * half + 8; k++)
      sum += unsigned(a.b[k] > b.b[k] ? a.b[k] - b.b[k] : b.b[k] - a.b[k]);
    r.put<u16>(4 * half, u16(sum));
  }
  return r;
}

// PHMINPOSUW: a strict compare, so the lowest index wins among equal minima.
inline kv_xmm_t phminposuw(const kv_xmm_t& a) {
  unsigned best = 0;
  for (unsigned k = 1; k < 8; k++)
    if (a.e<u16>(k) < a.e<u16>(best)) best = k;
  return kv_xmm_t::of(u64(a.e<u16>(best)) | (u64(best) << 16), 0);
}

// The SSE4a bit fields: a length of 0 means 64; a field past bit 63 is cut there.
inline u64 extract_field(u64 v, unsigned length, unsigned index) {
  length &= 63;
  index &= 63;
  const u64 r = v >> index;
  return length == 0 ? r : r & ((u64(1) << length) - 1);
}
inline u64 insert_field(u64 dst, u64 src, unsigned length, unsigned index) {
  length &= 63;
  index &= 63;
  const u64 field = length == 0 ? ~u64(0) : (u64(1) << length) - 1;
  const u64 mask = field << index;
  return (dst & ~mask) | ((src << index) & mask);
}

}  // namespace kv_sse
