// The arithmetic and logic operations of every width, shared by the 8/16/32-bit handlers
// (cpu/arith.cc) and the 64-bit ones (cpu/arith64.cc): one operation table crossed with
// the operand shapes. Values travel in u32 up to 32 bits and in u64 at 64 bits, so the
// narrow forms cost no 64-bit arithmetic.
#pragma once

#include <type_traits>

#include "cpu/cpu.h"

#if KV_SUPPORT_X86_64
template <>
struct kv_width_type<64> {
  typedef u64 type;
};
#endif

namespace kv_alu {

enum alu_op { OP_ADD, OP_OR, OP_ADC, OP_SBB, OP_AND, OP_SUB, OP_XOR, OP_CMP, OP_TEST };
enum unary_op { OP_INC, OP_DEC, OP_NEG, OP_NOT };

constexpr bool writes_result(unsigned op) { return op != OP_CMP && op != OP_TEST; }

// The value type of a width.
template <unsigned W>
using val_t = std::conditional_t<W == 64, u64, u32>;

template <unsigned W>
constexpr val_t<W> width_mask() {
  if constexpr (W >= 32)
    return ~val_t<W>(0);
  else
    return (1u << W) - 1;
}

// A general register at an operand width; 64 bits is the whole register.
template <unsigned W>
inline val_t<W> reg_read(const kv_processor_c* cpu, unsigned r, const kv_decoded_insn_t* i) {
  if constexpr (W == 64)
    return val_t<W>(cpu->gen_reg[r]);
  else
    return kv_reg_read<W>(cpu, r, i);
}

template <unsigned W>
inline void reg_write(kv_processor_c* cpu, unsigned r, val_t<W> v, const kv_decoded_insn_t* i) {
  if constexpr (W == 64)
    cpu->gen_reg[r] = kv_reg_t(v);
  else
    kv_reg_write<W>(cpu, r, v, i);
}

// An immediate of the record at an operand width: the 64-bit forms sign-extend their
// 32-bit immediate.
template <unsigned W>
inline val_t<W> imm_value(const kv_decoded_insn_t* i) {
  if constexpr (W == 64)
    return u64(s64(s32(i->imm)));
  else
    return i->imm & width_mask<W>();
}

// The result, with the operation's lazy-flags update recorded.
template <unsigned W, unsigned OP>
inline val_t<W> alu(kv_processor_c* cpu, val_t<W> a, val_t<W> b) {
  typedef val_t<W> V;
  constexpr V m = width_mask<W>();
  V r;
  if constexpr (OP == OP_ADD || OP == OP_ADC) {
    V c = OP == OP_ADC ? V(cpu->get_CF()) : 0;
    r = (a + b + c) & m;
    cpu->set_flags_add<W>(a, b, r);
  } else if constexpr (OP == OP_SUB || OP == OP_SBB || OP == OP_CMP) {
    V c = OP == OP_SBB ? V(cpu->get_CF()) : 0;
    r = (a - b - c) & m;
    cpu->set_flags_sub<W>(a, b, r);
  } else {
    r = OP == OP_OR ? (a | b) : OP == OP_XOR ? (a ^ b) : (a & b);
    cpu->set_flags_logic<W>(r);
  }
  return r;
}

template <unsigned W, unsigned OP>
inline void alu_reg(kv_processor_c* cpu, const kv_decoded_insn_t* i, val_t<W> b) {
  const unsigned d = i->dst;  // read once: the flag stores in between may alias the record
  val_t<W> r = alu<W, OP>(cpu, reg_read<W>(cpu, d, i), b);
  if constexpr (writes_result(OP)) reg_write<W>(cpu, d, r, i);
}

// E,G and E,I with a memory destination: read for write and write back, or compare only.
template <unsigned W, unsigned OP>
inline void alu_mem_dst(kv_processor_c* cpu, const kv_decoded_insn_t* i, val_t<W> b) {
  typedef typename kv_width_type<W>::type T;
  kv_address_t ea = kv_effective_address(cpu, i);
  if constexpr (writes_result(OP)) {
    val_t<W> a = kv_mem_read_rmw<T>(cpu, i->seg, ea);
    val_t<W> r = alu<W, OP>(cpu, a, b);
    cpu->rmw_writeback<T>(T(r));
  } else {
    alu<W, OP>(cpu, kv_mem_read<T>(cpu, i->seg, ea), b);
  }
}

// G,E with a memory source.
template <unsigned W, unsigned OP>
inline void alu_mem_src(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  typedef typename kv_width_type<W>::type T;
  val_t<W> b = kv_mem_read<T>(cpu, i->seg, kv_effective_address(cpu, i));
  alu_reg<W, OP>(cpu, i, b);
}

// The memory forms as whole handler steps: the call-free path first, and a miss hands
// the record to the whole form out of line (which then runs every check itself).
// kImm: E,I (else E,G).
template <unsigned W, bool kImm>
inline val_t<W> alu_source(const kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  return kImm ? imm_value<W>(i) : reg_read<W>(cpu, i->src1, i);
}

template <unsigned W, unsigned OP, bool kImm>
KV_SLOW_PATH const kv_decoded_insn_t* alu_mem_dst_slow(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  alu_mem_dst<W, OP>(cpu, i, alu_source<W, kImm>(cpu, i));
  return KV_NEXT_INSTR(i);
}

template <unsigned F, unsigned W, unsigned OP, bool kImm>
KV_FAST_PATH const kv_decoded_insn_t* alu_mem_dst_step(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  typedef typename kv_width_type<W>::type T;
  const kv_address_t ea = kv_effective_address_of<F>(cpu, i);
  T a;
  if constexpr (writes_result(OP)) {
    u8* p = kv_mem_try_store_ptr<T>(cpu, i->seg, ea);
    if (KV_UNLIKELY(!p)) return alu_mem_dst_slow<W, OP, kImm>(cpu, i);
    std::memcpy(&a, p, sizeof(T));
    const T r = T(alu<W, OP>(cpu, a, alu_source<W, kImm>(cpu, i)));
    std::memcpy(p, &r, sizeof(T));
  } else {
    if (KV_UNLIKELY(!kv_mem_try_read<T>(cpu, i->seg, ea, &a))) return alu_mem_dst_slow<W, OP, kImm>(cpu, i);
    alu<W, OP>(cpu, a, alu_source<W, kImm>(cpu, i));
  }
  return KV_NEXT_INSTR_QUIET(i);
}

template <unsigned W, unsigned OP>
KV_SLOW_PATH const kv_decoded_insn_t* alu_mem_src_slow(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  alu_mem_src<W, OP>(cpu, i);
  return KV_NEXT_INSTR(i);
}

template <unsigned F, unsigned W, unsigned OP>
KV_FAST_PATH const kv_decoded_insn_t* alu_mem_src_step(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  typename kv_width_type<W>::type b;
  if (KV_UNLIKELY(!kv_mem_try_read(cpu, i->seg, kv_effective_address_of<F>(cpu, i), &b)))
    return alu_mem_src_slow<W, OP>(cpu, i);
  alu_reg<W, OP>(cpu, i, b);
  return KV_NEXT_INSTR_QUIET(i);
}

template <unsigned W, unsigned OP>
inline val_t<W> unary(kv_processor_c* cpu, val_t<W> a) {
  typedef val_t<W> V;
  constexpr V m = width_mask<W>();
  if constexpr (OP == OP_INC) {
    V r = (a + 1) & m;
    cpu->set_flags_inc<W>(a, r);
    return r;
  } else if constexpr (OP == OP_DEC) {
    V r = (a - 1) & m;
    cpu->set_flags_dec<W>(a, r);
    return r;
  } else if constexpr (OP == OP_NEG) {
    V r = (0 - a) & m;
    cpu->set_flags_sub<W>(0, a, r);
    return r;
  } else {
    return ~a & m;
  }
}

template <unsigned W, unsigned OP>
inline void unary_reg(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  reg_write<W>(cpu, i->dst, unary<W, OP>(cpu, reg_read<W>(cpu, i->dst, i)), i);
}

template <unsigned W, unsigned OP>
inline void unary_mem(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  typedef typename kv_width_type<W>::type T;
  kv_address_t ea = kv_effective_address(cpu, i);
  val_t<W> a = kv_mem_read_rmw<T>(cpu, i->seg, ea);
  cpu->rmw_writeback<T>(T(unary<W, OP>(cpu, a)));
}

template <unsigned W, unsigned OP>
KV_SLOW_PATH const kv_decoded_insn_t* unary_mem_slow(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  unary_mem<W, OP>(cpu, i);
  return KV_NEXT_INSTR(i);
}

template <unsigned F, unsigned W, unsigned OP>
KV_FAST_PATH const kv_decoded_insn_t* unary_mem_step(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  typedef typename kv_width_type<W>::type T;
  u8* p = kv_mem_try_store_ptr<T>(cpu, i->seg, kv_effective_address_of<F>(cpu, i));
  if (KV_UNLIKELY(!p)) return unary_mem_slow<W, OP>(cpu, i);
  T a;
  std::memcpy(&a, p, sizeof(T));
  const T r = T(unary<W, OP>(cpu, a));
  std::memcpy(p, &r, sizeof(T));
  return KV_NEXT_INSTR_QUIET(i);
}

// XADD and CMPXCHG: every read before the first write, the register last.
template <unsigned W>
inline void xadd_reg(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  val_t<W> a = reg_read<W>(cpu, i->dst, i), b = reg_read<W>(cpu, i->src1, i);
  val_t<W> r = alu<W, OP_ADD>(cpu, a, b);
  reg_write<W>(cpu, i->src1, a, i);
  reg_write<W>(cpu, i->dst, r, i);
}

template <unsigned W>
inline void xadd_mem(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  typedef typename kv_width_type<W>::type T;
  kv_address_t ea = kv_effective_address(cpu, i);
  val_t<W> a = kv_mem_read_rmw<T>(cpu, i->seg, ea), b = reg_read<W>(cpu, i->src1, i);
  val_t<W> r = alu<W, OP_ADD>(cpu, a, b);
  cpu->rmw_writeback<T>(T(r));
  reg_write<W>(cpu, i->src1, a, i);
}

template <unsigned W>
inline void cmpxchg_reg(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  val_t<W> d = reg_read<W>(cpu, i->dst, i), acc = reg_read<W>(cpu, KV_EAX, i);
  alu<W, OP_CMP>(cpu, acc, d);
  if (acc == d)
    reg_write<W>(cpu, i->dst, reg_read<W>(cpu, i->src1, i), i);
  else
    reg_write<W>(cpu, KV_EAX, d, i);
}

template <unsigned W>
inline void cmpxchg_mem(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  typedef typename kv_width_type<W>::type T;
  kv_address_t ea = kv_effective_address(cpu, i);
  val_t<W> d = kv_mem_read_rmw<T>(cpu, i->seg, ea), acc = reg_read<W>(cpu, KV_EAX, i);
  alu<W, OP_CMP>(cpu, acc, d);
  if (acc == d)
    cpu->rmw_writeback<T>(T(reg_read<W>(cpu, i->src1, i)));
  else
    reg_write<W>(cpu, KV_EAX, d, i);
}

}  // namespace kv_alu
