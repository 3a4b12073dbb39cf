// Lazy arithmetic flags.
//
// A flag-producing instruction stores two words and computes no flag: the result word
// (the result sign-extended to 64 bits) and the carry word, whose low 32 bits hold
//   bit 31  CF
//   bit 30  CF XOR OF
//   8-15    parity delta: PF is the parity of (low byte of the result) XOR these bits
//   bit 3   AF
//   bit 0   sign delta: SF is bit 63 of the result XOR this bit
// Most results are never looked at; when one is, each flag costs a shift or a compare.
// The getters below are the only definition of the six flags.
#pragma once

// Included at the end of cpu/cpu.h.

namespace kv_lazy {

// The w-bit carry (or borrow) vector v moved so that bit w-1 lands in bit 31, bit w-2 in
// bit 30, with bit 3 (the carry out of bit 3) in place and bits 0 and 8-15 clear.
template <unsigned W>
inline u64 place_carries(u64 v) {
  if constexpr (W == 8)
    return u32((v << 24) | (v & 8));
  else if constexpr (W == 16)
    return u32((v << 16) | (v & 8));
  else if constexpr (W == 32)
    return u32(v & 0xFFFF00FEu);
  else
    return u32(((v >> 32) & 0xC0000000u) | (v & 8));
}

template <unsigned W>
inline u64 sign_extend(u64 r) {
  if constexpr (W == 8)
    return u64(s64(s8(r)));
  else if constexpr (W == 16)
    return u64(s64(s16(r)));
  else if constexpr (W == 32)
    return u64(s64(s32(r)));
  else
    return r;
}

// Parity of a byte in the 16-bit constant 0x9669: 1 for an even number of set bits.
inline bool even_parity(u32 x) {
  x &= 0xFF;
  return (0x9669 >> ((x ^ (x >> 4)) & 0xF)) & 1;
}

}  // namespace kv_lazy

inline bool kv_processor_c::get_CF() const { return (lazy_aux >> 31) & 1; }
inline bool kv_processor_c::get_OF() const { return ((lazy_aux + 0x40000000u) >> 31) & 1; }
inline bool kv_processor_c::get_AF() const { return (lazy_aux >> 3) & 1; }
inline bool kv_processor_c::get_ZF() const { return lazy_result == 0; }
inline bool kv_processor_c::get_SF() const { return ((lazy_result >> 63) ^ lazy_aux) & 1; }
inline bool kv_processor_c::get_PF() const {
  return kv_lazy::even_parity(u32(lazy_result) ^ u32(lazy_aux >> 8));
}

template <unsigned W>
inline void kv_processor_c::set_flags_add(u64 a, u64 b, u64 r) {
  lazy_result = kv_lazy::sign_extend<W>(r);
  lazy_aux = kv_lazy::place_carries<W>((a & b) | ((a | b) & ~r));
}

template <unsigned W>
inline void kv_processor_c::set_flags_sub(u64 a, u64 b, u64 r) {
  lazy_result = kv_lazy::sign_extend<W>(r);
  lazy_aux = kv_lazy::place_carries<W>((~a & b) | ((~a | b) & r));
}

template <unsigned W>
inline void kv_processor_c::set_flags_logic(u64 r) {
  lazy_result = kv_lazy::sign_extend<W>(r);
  lazy_aux = 0;
}

// INC and DEC keep CF: the new vector's bits 31 and 30 are both flipped by the same
// value, which restores the old CF and keeps the new OF (OF = bit 31 XOR bit 30).
template <unsigned W>
inline void kv_processor_c::set_flags_inc(u64 a, u64 r) {
  u64 old_cf = (lazy_aux >> 31) & 1;
  set_flags_add<W>(a, 1, r);
  u64 d = old_cf ^ ((lazy_aux >> 31) & 1);
  lazy_aux ^= d * 0xC0000000u;
}

template <unsigned W>
inline void kv_processor_c::set_flags_dec(u64 a, u64 r) {
  u64 old_cf = (lazy_aux >> 31) & 1;
  set_flags_sub<W>(a, 1, r);
  u64 d = old_cf ^ ((lazy_aux >> 31) & 1);
  lazy_aux ^= d * 0xC0000000u;
}

template <unsigned W>
inline void kv_processor_c::set_flags_mul(u64 low, bool overflow) {
  lazy_result = kv_lazy::sign_extend<W>(low);
  lazy_aux = overflow ? 0x80000000u : 0;
}

inline void kv_processor_c::set_CF(bool c) {
  u64 of = get_OF();
  lazy_aux = (lazy_aux & 0x3FFFFFFFu) | (u64(c) << 31) | (u64(of ^ c) << 30);
}

inline void kv_processor_c::set_CF_OF(bool c, bool o) {
  lazy_aux = (lazy_aux & 0x3FFFFFFFu) | (u64(c) << 31) | (u64(c ^ o) << 30);
}

inline void kv_processor_c::set_OF(bool o) {
  u64 bit = ((lazy_aux >> 31) ^ u64(o)) & 1;
  lazy_aux = (lazy_aux & ~u64(0x40000000u)) | (bit << 30);
}

inline void kv_processor_c::set_AF(bool f) { lazy_aux = (lazy_aux & ~u64(8)) | (u64(f) << 3); }

inline void kv_processor_c::set_SF(bool s) {
  lazy_aux = (lazy_aux & ~u64(1)) | (((lazy_result >> 63) ^ u64(s)) & 1);
}

inline void kv_processor_c::set_ZF(bool z) {
  if (z) {
    lazy_aux ^= (lazy_result >> 63) & 1;
    lazy_aux ^= (lazy_result & 0xFF) << 8;
    lazy_result = 0;
  } else {
    lazy_result |= 0x100;
  }
}

inline void kv_processor_c::set_PF(bool p) {
  u64 delta = (lazy_result & 0xFF) ^ (p ? 0 : 1);
  lazy_aux = (lazy_aux & ~u64(0xFF00)) | (delta << 8);
}
