// Bit tests (BT, BTS, BTR, BTC) and bit scans and counts (BSF, BSR, POPCNT, TZCNT,
// LZCNT) at 16, 32 and (kelvodbg) 64 bits.
//
// A bit test changes CF alone. With a register offset and a memory operand the offset
// is a signed bit string index: it moves the element address by whole elements, below
// the operand for a negative offset, wrapping in the address size. Flags the architecture
// leaves open are fixed here, in both programs alike.
#include <bit>
#include <type_traits>

#include "cpu/cpu.h"

namespace {

enum bit_op { OP_BT, OP_BTS, OP_BTR, OP_BTC };

template <unsigned W>
using uint_t = std::conditional_t<W == 16, u16, std::conditional_t<W == 32, u32, u64>>;

template <unsigned W>
inline u64 reg_get(const kv_processor_c* cpu, unsigned r) {
  if constexpr (W == 64)
    return u64(cpu->gen_reg[r]);
  else if constexpr (W == 32)
    return cpu->get_reg32(r);
  else
    return cpu->get_reg16(r);
}

template <unsigned W>
inline void reg_put(kv_processor_c* cpu, unsigned r, u64 v) {
  if constexpr (W == 64)
    cpu->gen_reg[r] = kv_reg_t(v);
  else if constexpr (W == 32)
    cpu->set_reg32(r, u32(v));
  else
    cpu->set_reg16(r, u16(v));
}

// CF from bit n of v; the element as the operation leaves it.
template <unsigned OP>
inline u64 bit_apply(kv_processor_c* cpu, u64 v, unsigned n) {
  cpu->set_CF((v >> n) & 1);
  const u64 b = u64(1) << n;
  if constexpr (OP == OP_BTS)
    return v | b;
  else if constexpr (OP == OP_BTR)
    return v & ~b;
  else if constexpr (OP == OP_BTC)
    return v ^ b;
  else
    return v;
}

template <unsigned W, unsigned OP>
inline void bit_reg(kv_processor_c* cpu, const kv_decoded_insn_t* i, unsigned n) {
  const u64 r = bit_apply<OP>(cpu, reg_get<W>(cpu, i->dst), n & (W - 1));
  if constexpr (OP != OP_BT) reg_put<W>(cpu, i->dst, r);
}

template <unsigned W, unsigned OP>
inline void bit_mem_at(kv_processor_c* cpu, const kv_decoded_insn_t* i, kv_address_t ea, unsigned n) {
  typedef uint_t<W> T;
  n &= W - 1;
  if constexpr (OP == OP_BT) {
    bit_apply<OP>(cpu, kv_mem_read<T>(cpu, i->seg, ea), n);
  } else {
    const u64 v = kv_mem_read_rmw<T>(cpu, i->seg, ea);
    cpu->rmw_writeback<T>(T(bit_apply<OP>(cpu, v, n)));
  }
}

// The element holding bit k of the string at the operand.
template <unsigned W>
inline kv_address_t displaced(const kv_processor_c* cpu, const kv_decoded_insn_t* i, u64 k) {
  constexpr unsigned shift = W == 16 ? 4 : W == 32 ? 5 : 6;
  const s64 index = s64(kv_lazy::sign_extend<W>(k)) >> shift;
  u64 addr = u64(kv_effective_address(cpu, i)) + u64(index) * (W / 8);
  if constexpr (W == 64) {
    if (!i->as64L()) addr = u32(addr);
  } else {
    u64 m = address_size_masks[i->address_size()];
    if (cpu->cpu_mode != KV_MODE_LONG_64) m = u32(m);
    addr &= m;
  }
  return kv_address_t(addr);
}

template <unsigned W>
inline void scan_update(kv_processor_c* cpu, u64 src, unsigned index) {
  if (src == 0) {
    cpu->set_ZF(true);
  } else {
    cpu->set_flags_logic<W>(index);
    cpu->set_ZF(false);
  }
}

template <unsigned W>
inline void count_update(kv_processor_c* cpu, u64 src, u64 r) {
  cpu->set_CF(src == 0);
  cpu->set_ZF(r == 0);
}

}  // namespace

#define KV_BIT_TEST(NAME, OP, W, EG, EI)                             \
  KV_HANDLER(NAME##_##EG##_reg) {                                    \
    bit_reg<W, OP>(cpu, i, unsigned(cpu->gen_reg[i->src1]));         \
    return KV_NEXT_INSTR(i);                                         \
  }                                                                  \
  KV_HANDLER(NAME##_##EG##_mem) {                                    \
    const u64 k = reg_get<W>(cpu, i->src1);                          \
    bit_mem_at<W, OP>(cpu, i, displaced<W>(cpu, i, k), unsigned(k)); \
    return KV_NEXT_INSTR(i);                                         \
  }                                                                  \
  KV_HANDLER(NAME##_##EI##_reg) {                                    \
    bit_reg<W, OP>(cpu, i, i->imm);                                  \
    return KV_NEXT_INSTR(i);                                         \
  }                                                                  \
  KV_HANDLER(NAME##_##EI##_mem) {                                    \
    bit_mem_at<W, OP>(cpu, i, kv_effective_address(cpu, i), i->imm);      \
    return KV_NEXT_INSTR(i);                                         \
  }

#define KV_SCANS(W, GE)                                             \
  KV_HANDLER(BSF_##GE) {                                            \
    const u64 s = reg_get<W>(cpu, i->src1);                         \
    const unsigned n = s ? unsigned(std::countr_zero(s)) : 0;       \
    if (s) reg_put<W>(cpu, i->dst, n);                              \
    scan_update<W>(cpu, s, n);                                      \
    return KV_NEXT_INSTR(i);                                        \
  }                                                                 \
  KV_HANDLER(BSR_##GE) {                                            \
    const u64 s = reg_get<W>(cpu, i->src1);                         \
    const unsigned n = s ? 63u - unsigned(std::countl_zero(s)) : 0; \
    if (s) reg_put<W>(cpu, i->dst, n);                              \
    scan_update<W>(cpu, s, n);                                      \
    return KV_NEXT_INSTR(i);                                        \
  }                                                                 \
  KV_HANDLER(TZCNT_##GE) {                                          \
    const u64 s = reg_get<W>(cpu, i->src1);                         \
    const u64 r = s ? unsigned(std::countr_zero(s)) : W;            \
    reg_put<W>(cpu, i->dst, r);                                     \
    count_update<W>(cpu, s, r);                                     \
    return KV_NEXT_INSTR(i);                                        \
  }                                                                 \
  KV_HANDLER(LZCNT_##GE) {                                          \
    const u64 s = reg_get<W>(cpu, i->src1);                         \
    const u64 r = unsigned(std::countl_zero(s)) - (64 - W);         \
    reg_put<W>(cpu, i->dst, r);                                     \
    count_update<W>(cpu, s, r);                                     \
    return KV_NEXT_INSTR(i);                                        \
  }                                                                 \
  KV_HANDLER(POPCNT_##GE) {                                         \
    const u64 s = reg_get<W>(cpu, i->src1);                         \
    reg_put<W>(cpu, i->dst, unsigned(std::popcount(s)));            \
    cpu->set_arith_flags(s ? 0u : u32(KV_EFLAGS_ZF));               \
    return KV_NEXT_INSTR(i);                                        \
  }

#define KV_BIT_WIDTH(W, EG, EI, GE)   \
  KV_BIT_TEST(BT, OP_BT, W, EG, EI)   \
  KV_BIT_TEST(BTS, OP_BTS, W, EG, EI) \
  KV_BIT_TEST(BTR, OP_BTR, W, EG, EI) \
  KV_BIT_TEST(BTC, OP_BTC, W, EG, EI) \
  KV_SCANS(W, GE)

KV_BIT_WIDTH(16, EwGw, EwIb, GwEw)
KV_BIT_WIDTH(32, EdGd, EdIb, GdEd)
#if KV_SUPPORT_X86_64
KV_BIT_WIDTH(64, EqGq, EqIb, GqEq)
#endif
