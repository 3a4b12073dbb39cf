// The MMX instructions, with the SSE and SSSE3 instructions on MMX registers, EMMS and
// FEMMS.
//
// MMX register n is the significand of x87 physical register n (cpu/simd.h). Every
// handler makes its own entry tests (#UD with CR0.EM, #NM with CR0.TS, a pending x87
// error), reads all its operands, then switches the x87 unit to the MMX view (all tags
// valid, TOP 0) and only then writes: a faulting read leaves the x87 state untouched.
#include <cstring>
#include <limits>
#include <type_traits>

#include "cpu/simd.h"

namespace {

// The elements of a 64-bit value, element 0 in the low bits.
template <typename T>
struct lanes_t {
  static constexpr unsigned n = 8 / sizeof(T);
  T e[n];
};
template <typename T>
lanes_t<T> split(u64 v) {
  lanes_t<T> l;
  std::memcpy(l.e, &v, 8);
  return l;
}
template <typename T>
u64 join(const lanes_t<T>& l) {
  u64 v;
  std::memcpy(&v, l.e, 8);
  return v;
}

template <typename T>
T saturate(s64 v) {
  if (v < s64(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (v > s64(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return T(v);
}

// Element-wise: r[k] = f(a[k], b[k]).
template <typename T, typename F>
u64 map2(u64 a, u64 b, F f) {
  const lanes_t<T> x = split<T>(a), y = split<T>(b);
  lanes_t<T> r;
  for (unsigned k = 0; k < r.n; k++) r.e[k] = T(f(x.e[k], y.e[k]));
  return join(r);
}

template <typename T>
u64 add_saturated(u64 a, u64 b) {
  return map2<T>(a, b, [](T x, T y) { return saturate<T>(s64(x) + s64(y)); });
}
template <typename T>
u64 sub_saturated(u64 a, u64 b) {
  return map2<T>(a, b, [](T x, T y) { return saturate<T>(s64(x) - s64(y)); });
}
template <typename T>
u64 compare_eq(u64 a, u64 b) {
  return map2<T>(a, b, [](T x, T y) { return x == y ? T(~T(0)) : T(0); });
}
template <typename T>
u64 compare_gt(u64 a, u64 b) {
  return map2<T>(a, b, [](T x, T y) { return x > y ? T(-1) : T(0); });
}

// The low halves of both operands interleaved, destination element first.
template <typename T>
u64 interleave(u32 a, u32 b) {
  constexpr unsigned half = 4 / sizeof(T);
  T x[half], y[half];
  std::memcpy(x, &a, 4);
  std::memcpy(y, &b, 4);
  lanes_t<T> r;
  for (unsigned k = 0; k < half; k++) {
    r.e[2 * k] = x[k];
    r.e[2 * k + 1] = y[k];
  }
  return join(r);
}

// The destination's elements packed into the low half, the source's into the high half.
template <typename From, typename To>
u64 pack(u64 a, u64 b) {
  const lanes_t<From> x = split<From>(a), y = split<From>(b);
  lanes_t<To> r;
  for (unsigned k = 0; k < x.n; k++) {
    r.e[k] = saturate<To>(x.e[k]);
    r.e[x.n + k] = saturate<To>(y.e[k]);
  }
  return join(r);
}

// Adjacent pairs of the destination into the low half, of the source into the high half.
template <typename T, typename F>
u64 horizontal(u64 a, u64 b, F f) {
  const lanes_t<T> x = split<T>(a), y = split<T>(b);
  lanes_t<T> r;
  constexpr unsigned pairs = lanes_t<T>::n / 2;
  for (unsigned k = 0; k < pairs; k++) {
    r.e[k] = T(f(x.e[2 * k], x.e[2 * k + 1]));
    r.e[pairs + k] = T(f(y.e[2 * k], y.e[2 * k + 1]));
  }
  return join(r);
}

template <typename T>
u64 sign(u64 a, u64 b) {
  // The negation in unsigned arithmetic: the most negative element stays itself.
  return map2<T>(a, b,
                 [](T x, T y) { return y < 0 ? T(0 - std::make_unsigned_t<T>(x)) : (y == 0 ? T(0) : x); });
}
template <typename T>
u64 absolute(u64 b) {
  return map2<T>(b, b, [](T x, T) { return x < 0 ? T(0 - std::make_unsigned_t<T>(x)) : x; });
}

// Shift counts of the element width and above give zero (logical) or the sign (arithmetic).
template <typename T>
u64 shift_left(u64 a, u64 count) {
  if (count >= sizeof(T) * 8) return 0;
  return map2<T>(a, a, [count](T x, T) { return T(x << count); });
}
template <typename T>
u64 shift_right(u64 a, u64 count) {
  if (count >= sizeof(T) * 8) return 0;
  return map2<T>(a, a, [count](T x, T) { return T(x >> count); });
}
template <typename T>
u64 shift_right_arithmetic(u64 a, u64 count) {
  const unsigned c = count > sizeof(T) * 8 - 1 ? sizeof(T) * 8 - 1 : unsigned(count);
  return map2<T>(a, a, [c](T x, T) { return T(x >> c); });
}

u64 madd_words(u64 a, u64 b) {
  const lanes_t<s16> x = split<s16>(a), y = split<s16>(b);
  lanes_t<u32> r;
  for (unsigned k = 0; k < 2; k++)
    r.e[k] = u32(s32(x.e[2 * k]) * y.e[2 * k]) + u32(s32(x.e[2 * k + 1]) * y.e[2 * k + 1]);
  return join(r);
}

// Unsigned destination bytes times signed source bytes, adjacent products summed.
u64 madd_unsigned_signed_bytes(u64 a, u64 b) {
  const lanes_t<u8> x = split<u8>(a);
  const lanes_t<s8> y = split<s8>(b);
  lanes_t<s16> r;
  for (unsigned k = 0; k < 4; k++)
    r.e[k] = saturate<s16>(s32(x.e[2 * k]) * y.e[2 * k] + s32(x.e[2 * k + 1]) * y.e[2 * k + 1]);
  return join(r);
}

u64 sum_of_absolute_differences(u64 a, u64 b) {
  const lanes_t<u8> x = split<u8>(a), y = split<u8>(b);
  u64 sum = 0;
  for (unsigned k = 0; k < 8; k++) sum += x.e[k] > y.e[k] ? x.e[k] - y.e[k] : y.e[k] - x.e[k];
  return sum;
}

u64 shuffle_bytes(u64 a, u64 b) {
  const lanes_t<u8> x = split<u8>(a), y = split<u8>(b);
  lanes_t<u8> r;
  for (unsigned k = 0; k < 8; k++) r.e[k] = (y.e[k] & 0x80) ? 0 : x.e[y.e[k] & 7];
  return join(r);
}

u64 shuffle_words(u64 b, unsigned imm) {
  const lanes_t<u16> y = split<u16>(b);
  lanes_t<u16> r;
  for (unsigned k = 0; k < 4; k++) r.e[k] = y.e[(imm >> (2 * k)) & 3];
  return join(r);
}

// The 16-byte concatenation destination:source shifted right by whole bytes.
u64 align_right(u64 a, u64 b, unsigned imm) {
  if (imm >= 16) return 0;
  const unsigned __int128 v = (static_cast<unsigned __int128>(a) << 64) | b;
  return u64(v >> (8 * imm));
}

u64 move_mask_bytes(u64 v) {
  u64 mask = 0;
  for (unsigned k = 0; k < 8; k++) mask |= ((v >> (8 * k + 7)) & 1) << k;
  return mask;
}

// The source of the frame: MMX register src1 or the low `Bytes` bytes at the operand.
template <unsigned Bytes>
u64 mmx_source(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  if (i->is_register_form()) {
    const u64 v = mmx_get(cpu, i->src1);
    return Bytes == 8 ? v : u32(v);
  }
  const kv_address_t ea = kv_effective_address(cpu, i);
  if constexpr (Bytes == 8)
    return x87_read<u64>(cpu, i->seg, ea);
  else
    return x87_read<u32>(cpu, i->seg, ea);
}

// The common frame: destination := op(destination, source, imm8).
template <unsigned Bytes, typename Op>
const kv_decoded_insn_t* mmx_binary(kv_processor_c* cpu, const kv_decoded_insn_t* i, Op op) {
  mmx_entry_check(cpu);
  const u64 a = mmx_get(cpu, i->dst);
  const u64 b = mmx_source<Bytes>(cpu, i);
  enter_mmx_mode(cpu);
  mmx_set(cpu, i->dst, op(a, b, unsigned(i->imm & 0xFF)));
  return kv_next_instruction(cpu, i);
}

// The shifts by register, memory or immediate. Every count writes the destination, an
// arithmetic shift by 0 too: the hardware sets the sign-and-exponent word then as well.
template <typename Op>
const kv_decoded_insn_t* mmx_shift(kv_processor_c* cpu, const kv_decoded_insn_t* i, bool by_immediate,
                                   Op op) {
  mmx_entry_check(cpu);
  const u64 a = mmx_get(cpu, i->dst);
  const u64 count = by_immediate ? (i->imm & 0xFF) : mmx_source<8>(cpu, i);
  enter_mmx_mode(cpu);
  mmx_set(cpu, i->dst, op(a, count));
  return kv_next_instruction(cpu, i);
}

// A move into MMX register dst of the value `get` reads (after the entry tests).
template <typename Get>
const kv_decoded_insn_t* mmx_move_in(kv_processor_c* cpu, const kv_decoded_insn_t* i, Get get) {
  mmx_entry_check(cpu);
  const u64 v = get();
  enter_mmx_mode(cpu);
  mmx_set(cpu, i->dst, v);
  return kv_next_instruction(cpu, i);
}

// The general-register destinations: the result zero-extended to the whole register.
const kv_decoded_insn_t* mmx_to_general(kv_processor_c* cpu, const kv_decoded_insn_t* i, u64 v) {
  enter_mmx_mode(cpu);
  cpu->gen_reg[i->dst] = kv_reg_t(v);
  return kv_next_instruction(cpu, i);
}

// A store: the x87 state changes only once the write has gone through.
template <typename T>
const kv_decoded_insn_t* mmx_store(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  mmx_entry_check(cpu);
  const T v = T(mmx_get(cpu, i->src1));
  x87_write<T>(cpu, i->seg, kv_effective_address(cpu, i), v);
  enter_mmx_mode(cpu);
  return kv_next_instruction(cpu, i);
}

void write_byte(kv_processor_c* cpu, unsigned seg, kv_address_t off, u8 v) {
#if KV_SUPPORT_X86_64
  if (cpu->cpu_mode == KV_MODE_LONG_64) {
    cpu->write_virtual_byte_64(seg, off, v);
    return;
  }
#endif
  cpu->write_virtual_byte_32(seg, u32(off), v);
}

}  // namespace

#define KV_MMX_OP(name, bytes, expr)                                         \
  KV_HANDLER(name) {                                                         \
    return mmx_binary<bytes>(cpu, i, [](u64 a, u64 b, unsigned imm) -> u64 { \
      (void)a;                                                               \
      (void)b;                                                               \
      (void)imm;                                                             \
      return expr;                                                           \
    });                                                                      \
  }

// ---- arithmetic
KV_MMX_OP(PADDB_PqQq, 8, (map2<u8>(a, b, [](u8 x, u8 y) { return x + y; })))
KV_MMX_OP(PADDW_PqQq, 8, (map2<u16>(a, b, [](u16 x, u16 y) { return x + y; })))
KV_MMX_OP(PADDD_PqQq, 8, (map2<u32>(a, b, [](u32 x, u32 y) { return x + y; })))
KV_MMX_OP(PADDQ_PqQq, 8, a + b)
KV_MMX_OP(PSUBB_PqQq, 8, (map2<u8>(a, b, [](u8 x, u8 y) { return x - y; })))
KV_MMX_OP(PSUBW_PqQq, 8, (map2<u16>(a, b, [](u16 x, u16 y) { return x - y; })))
KV_MMX_OP(PSUBD_PqQq, 8, (map2<u32>(a, b, [](u32 x, u32 y) { return x - y; })))
KV_MMX_OP(PSUBQ_PqQq, 8, a - b)
KV_MMX_OP(PADDSB_PqQq, 8, add_saturated<s8>(a, b))
KV_MMX_OP(PADDSW_PqQq, 8, add_saturated<s16>(a, b))
KV_MMX_OP(PADDUSB_PqQq, 8, add_saturated<u8>(a, b))
KV_MMX_OP(PADDUSW_PqQq, 8, add_saturated<u16>(a, b))
KV_MMX_OP(PSUBSB_PqQq, 8, sub_saturated<s8>(a, b))
KV_MMX_OP(PSUBSW_PqQq, 8, sub_saturated<s16>(a, b))
KV_MMX_OP(PSUBUSB_PqQq, 8, sub_saturated<u8>(a, b))
KV_MMX_OP(PSUBUSW_PqQq, 8, sub_saturated<u16>(a, b))
KV_MMX_OP(PMULLW_PqQq, 8, (map2<s16>(a, b, [](s16 x, s16 y) { return s32(x) * y; })))
KV_MMX_OP(PMULHW_PqQq, 8, (map2<s16>(a, b, [](s16 x, s16 y) { return (s32(x) * y) >> 16; })))
KV_MMX_OP(PMULHUW_PqQq, 8, (map2<u16>(a, b, [](u16 x, u16 y) { return (u32(x) * y) >> 16; })))
KV_MMX_OP(PMULUDQ_PqQq, 8, u64(u32(a)) * u32(b))
KV_MMX_OP(PMADDWD_PqQq, 8, madd_words(a, b))
KV_MMX_OP(PMULHRSW_PqQq, 8, (map2<s16>(a, b, [](s16 x, s16 y) { return ((s32(x) * y >> 14) + 1) >> 1; })))
KV_MMX_OP(PMADDUBSW_PqQq, 8, madd_unsigned_signed_bytes(a, b))
KV_MMX_OP(PMINUB_PqQq, 8, (map2<u8>(a, b, [](u8 x, u8 y) { return x < y ? x : y; })))
KV_MMX_OP(PMAXUB_PqQq, 8, (map2<u8>(a, b, [](u8 x, u8 y) { return x > y ? x : y; })))
KV_MMX_OP(PMINSW_PqQq, 8, (map2<s16>(a, b, [](s16 x, s16 y) { return x < y ? x : y; })))
KV_MMX_OP(PMAXSW_PqQq, 8, (map2<s16>(a, b, [](s16 x, s16 y) { return x > y ? x : y; })))
KV_MMX_OP(PAVGB_PqQq, 8, (map2<u8>(a, b, [](u8 x, u8 y) { return (u32(x) + y + 1) >> 1; })))
KV_MMX_OP(PAVGW_PqQq, 8, (map2<u16>(a, b, [](u16 x, u16 y) { return (u32(x) + y + 1) >> 1; })))
KV_MMX_OP(PSADBW_PqQq, 8, sum_of_absolute_differences(a, b))

// ---- logic and compares
KV_MMX_OP(PAND_PqQq, 8, a& b)
KV_MMX_OP(PANDN_PqQq, 8, ~a& b)
KV_MMX_OP(POR_PqQq, 8, a | b)
KV_MMX_OP(PXOR_PqQq, 8, a ^ b)
KV_MMX_OP(PCMPEQB_PqQq, 8, compare_eq<u8>(a, b))
KV_MMX_OP(PCMPEQW_PqQq, 8, compare_eq<u16>(a, b))
KV_MMX_OP(PCMPEQD_PqQq, 8, compare_eq<u32>(a, b))
KV_MMX_OP(PCMPGTB_PqQq, 8, compare_gt<s8>(a, b))
KV_MMX_OP(PCMPGTW_PqQq, 8, compare_gt<s16>(a, b))
KV_MMX_OP(PCMPGTD_PqQq, 8, compare_gt<s32>(a, b))

// ---- packs, unpacks, shuffles
KV_MMX_OP(PACKSSWB_PqQq, 8, (pack<s16, s8>(a, b)))
KV_MMX_OP(PACKSSDW_PqQq, 8, (pack<s32, s16>(a, b)))
KV_MMX_OP(PACKUSWB_PqQq, 8, (pack<s16, u8>(a, b)))
KV_MMX_OP(PUNPCKLBW_PqQd, 4, interleave<u8>(u32(a), u32(b)))
KV_MMX_OP(PUNPCKLWD_PqQd, 4, interleave<u16>(u32(a), u32(b)))
KV_MMX_OP(PUNPCKLDQ_PqQd, 4, interleave<u32>(u32(a), u32(b)))
KV_MMX_OP(PUNPCKHBW_PqQq, 8, interleave<u8>(u32(a >> 32), u32(b >> 32)))
KV_MMX_OP(PUNPCKHWD_PqQq, 8, interleave<u16>(u32(a >> 32), u32(b >> 32)))
KV_MMX_OP(PUNPCKHDQ_PqQq, 8, interleave<u32>(u32(a >> 32), u32(b >> 32)))
KV_MMX_OP(PSHUFB_PqQq, 8, shuffle_bytes(a, b))
KV_MMX_OP(PSHUFW_PqQqIb, 8, shuffle_words(b, imm))
KV_MMX_OP(PALIGNR_PqQqIb, 8, align_right(a, b, imm))

// ---- horizontal, sign and absolute value
KV_MMX_OP(PHADDW_PqQq, 8, (horizontal<u16>(a, b, [](u16 x, u16 y) { return x + y; })))
KV_MMX_OP(PHADDD_PqQq, 8, (horizontal<u32>(a, b, [](u32 x, u32 y) { return x + y; })))
KV_MMX_OP(PHADDSW_PqQq, 8, (horizontal<s16>(a, b, [](s16 x, s16 y) { return saturate<s16>(s32(x) + y); })))
KV_MMX_OP(PHSUBW_PqQq, 8, (horizontal<u16>(a, b, [](u16 x, u16 y) { return x - y; })))
KV_MMX_OP(PHSUBD_PqQq, 8, (horizontal<u32>(a, b, [](u32 x, u32 y) { return x - y; })))
KV_MMX_OP(PHSUBSW_PqQq, 8, (horizontal<s16>(a, b, [](s16 x, s16 y) { return saturate<s16>(s32(x) - y); })))
KV_MMX_OP(PSIGNB_PqQq, 8, sign<s8>(a, b))
KV_MMX_OP(PSIGNW_PqQq, 8, sign<s16>(a, b))
KV_MMX_OP(PSIGND_PqQq, 8, sign<s32>(a, b))
KV_MMX_OP(PABSB_PqQq, 8, absolute<s8>(b))
KV_MMX_OP(PABSW_PqQq, 8, absolute<s16>(b))
KV_MMX_OP(PABSD_PqQq, 8, absolute<s32>(b))

// ---- shifts: by register or memory (the whole 64-bit count), by immediate (register form)
#define KV_MMX_SHIFT(name, imm_form, fn)                                               \
  KV_HANDLER(name) {                                                                   \
    return mmx_shift(cpu, i, imm_form, [](u64 a, u64 count) { return fn(a, count); }); \
  }
KV_MMX_SHIFT(PSRLW_PqQq, false, shift_right<u16>)
KV_MMX_SHIFT(PSRLD_PqQq, false, shift_right<u32>)
KV_MMX_SHIFT(PSRLQ_PqQq, false, shift_right<u64>)
KV_MMX_SHIFT(PSLLW_PqQq, false, shift_left<u16>)
KV_MMX_SHIFT(PSLLD_PqQq, false, shift_left<u32>)
KV_MMX_SHIFT(PSLLQ_PqQq, false, shift_left<u64>)
KV_MMX_SHIFT(PSRAW_PqQq, false, shift_right_arithmetic<s16>)
KV_MMX_SHIFT(PSRAD_PqQq, false, shift_right_arithmetic<s32>)
KV_MMX_SHIFT(PSRLW_PqIb, true, shift_right<u16>)
KV_MMX_SHIFT(PSRLD_PqIb, true, shift_right<u32>)
KV_MMX_SHIFT(PSRLQ_PqIb, true, shift_right<u64>)
KV_MMX_SHIFT(PSLLW_PqIb, true, shift_left<u16>)
KV_MMX_SHIFT(PSLLD_PqIb, true, shift_left<u32>)
KV_MMX_SHIFT(PSLLQ_PqIb, true, shift_left<u64>)
KV_MMX_SHIFT(PSRAW_PqIb, true, shift_right_arithmetic<s16>)
KV_MMX_SHIFT(PSRAD_PqIb, true, shift_right_arithmetic<s32>)

// ---- moves
KV_HANDLER(MOVD_PqEd_reg) {
  return mmx_move_in(cpu, i, [cpu, i] { return u64(u32(cpu->gen_reg[i->src1])); });
}
KV_HANDLER(MOVD_PqEd_mem) {
  return mmx_move_in(cpu, i, [cpu, i] { return u64(x87_read<u32>(cpu, i->seg, kv_effective_address(cpu, i))); });
}
#if KV_SUPPORT_X86_64
KV_HANDLER(MOVQ_PqEq_reg) {
  return mmx_move_in(cpu, i, [cpu, i] { return u64(cpu->gen_reg[i->src1]); });
}
KV_HANDLER(MOVQ_EqPq_reg) {
  mmx_entry_check(cpu);
  return mmx_to_general(cpu, i, mmx_get(cpu, i->src1));
}
#endif
// MOVQ mm, mm in both encodings (the decoder swaps the operands of the store form).
KV_HANDLER(MOVQ_PqQq_reg) {
  return mmx_move_in(cpu, i, [cpu, i] { return mmx_get(cpu, i->src1); });
}
KV_HANDLER(MOVQ_PqQq_mem) {
  return mmx_move_in(cpu, i, [cpu, i] { return x87_read<u64>(cpu, i->seg, kv_effective_address(cpu, i)); });
}

KV_HANDLER(MOVD_EdPd_reg) {
  mmx_entry_check(cpu);
  return mmx_to_general(cpu, i, u32(mmx_get(cpu, i->src1)));
}

KV_HANDLER(MOVD_EdPd_mem) { return mmx_store<u32>(cpu, i); }
KV_HANDLER(MOVQ_QqPq_mem) { return mmx_store<u64>(cpu, i); }

KV_HANDLER(PINSRW_PqEwIb) {
  mmx_entry_check(cpu);
  const u64 a = mmx_get(cpu, i->dst);
  const u16 w = i->is_register_form() ? u16(cpu->gen_reg[i->src1])
                                      : x87_read<u16>(cpu, i->seg, kv_effective_address(cpu, i));
  enter_mmx_mode(cpu);
  const unsigned shift = 16 * (i->imm & 3);
  mmx_set(cpu, i->dst, (a & ~(u64(0xFFFF) << shift)) | (u64(w) << shift));
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(PEXTRW_GdPqIb) {
  mmx_entry_check(cpu);
  return mmx_to_general(cpu, i, u16(mmx_get(cpu, i->src1) >> (16 * (i->imm & 3))));
}

KV_HANDLER(PMOVMSKB_GdPRq) {
  mmx_entry_check(cpu);
  return mmx_to_general(cpu, i, move_mask_bytes(mmx_get(cpu, i->src1)));
}

// The byte-masked store to DS:rDI (or the override). The write-permission probe of all
// eight bytes comes first, so that a fault leaves memory untouched; then only the selected
// bytes are written: rewriting the others with the values read would reach device memory
// (VGA planes, MMIO registers) with writes the program never made.
KV_HANDLER(MASKMOVQ_PqPRq) {
  mmx_entry_check(cpu);
  enter_mmx_mode(cpu);
  const kv_address_t at = kv_address_t(cpu->gen_reg[KV_EDI] & address_size_masks[i->address_size()]);
  const u64 data = mmx_get(cpu, i->src1), mask = mmx_get(cpu, i->src2);
#if KV_SUPPORT_X86_64
  if (cpu->cpu_mode == KV_MODE_LONG_64)
    (void)cpu->read_RMW_virtual_qword_64(i->seg, at);
  else
#endif
    (void)cpu->read_RMW_virtual_qword_32(i->seg, u32(at));
  for (unsigned k = 0; k < 8; k++)
    if ((mask >> (8 * k + 7)) & 1) write_byte(cpu, i->seg, x87_wrap(i, u64(at) + k), u8(data >> (8 * k)));
  return KV_NEXT_INSTR(i);
}

// EMMS and FEMMS hand the registers back to the x87 unit: every tag empty, TOP 0.
KV_HANDLER(EMMS) {
  mmx_entry_check(cpu);
  cpu->x87.twd = 0xFFFF;
  cpu->x87.tos = 0;
  return KV_NEXT_INSTR(i);
}

void kv_processor_c::dump_mmx_state() {
  for (unsigned n = 0; n < 8; n++) {
    const u64 v = x87.st[n].fraction;
    log.log_debug("MM%d: %08x%08x\n", int(n), u32(v >> 32), u32(v));
  }
}
