// Arithmetic and logic at 8, 16 and 32 bits: one operation table crossed with the
// operand shapes (register, read-modify-write memory, register-destination memory,
// compare-only memory, accumulator or group immediate). Each handler is one instance of
// that product; every read comes before the first write, so a faulting instruction
// leaves no trace.
#include "cpu/cpu.h"

namespace {

enum alu_op { OP_ADD, OP_OR, OP_ADC, OP_SBB, OP_AND, OP_SUB, OP_XOR, OP_CMP, OP_TEST };

constexpr bool writes_result(unsigned op) { return op != OP_CMP && op != OP_TEST; }

template <unsigned W>
constexpr u32 width_mask() {
  return W == 32 ? 0xFFFFFFFFu : (1u << W) - 1;
}

// The result, with the operation's lazy-flags update recorded.
template <unsigned W, unsigned OP>
inline u32 alu(kv_processor_c* cpu, u32 a, u32 b) {
  constexpr u32 m = width_mask<W>();
  u32 r;
  if constexpr (OP == OP_ADD || OP == OP_ADC) {
    u32 c = OP == OP_ADC ? u32(cpu->get_CF()) : 0;
    r = (a + b + c) & m;
    cpu->set_flags_add<W>(a, b, r);
  } else if constexpr (OP == OP_SUB || OP == OP_SBB || OP == OP_CMP) {
    u32 c = OP == OP_SBB ? u32(cpu->get_CF()) : 0;
    r = (a - b - c) & m;
    cpu->set_flags_sub<W>(a, b, r);
  } else {
    r = OP == OP_OR ? (a | b) : OP == OP_XOR ? (a ^ b) : (a & b);
    cpu->set_flags_logic<W>(r);
  }
  return r;
}

template <unsigned W, unsigned OP>
inline void alu_reg(kv_processor_c* cpu, const kv_decoded_insn_t* i, u32 b) {
  u32 r = alu<W, OP>(cpu, kv_reg_read<W>(cpu, i->dst, i), b);
  if constexpr (writes_result(OP)) kv_reg_write<W>(cpu, i->dst, r, i);
}

// E,G and E,I with a memory destination: read for write and write back, or compare only.
template <unsigned W, unsigned OP>
inline void alu_mem_dst(kv_processor_c* cpu, const kv_decoded_insn_t* i, u32 b) {
  typedef typename kv_width_type<W>::type T;
  kv_address_t ea = i->resolve_addr(cpu, i);
  if constexpr (writes_result(OP)) {
    u32 a = kv_mem_read_rmw<T>(cpu, i->seg, ea);
    u32 r = alu<W, OP>(cpu, a, b);
    cpu->rmw_writeback<T>(T(r));
  } else {
    alu<W, OP>(cpu, kv_mem_read<T>(cpu, i->seg, ea), b);
  }
}

// G,E with a memory source.
template <unsigned W, unsigned OP>
inline void alu_mem_src(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  typedef typename kv_width_type<W>::type T;
  u32 b = kv_mem_read<T>(cpu, i->seg, i->resolve_addr(cpu, i));
  alu_reg<W, OP>(cpu, i, b);
}

}  // namespace

#define KV_ALU_WIDTH(NAME, OP, W, EG, GE, EI, ACC)                                            \
  KV_HANDLER(NAME##_##EG##_reg) {                                                             \
    alu_reg<W, OP>(cpu, i, kv_reg_read<W>(cpu, i->src1, i));                                  \
    return KV_NEXT_INSTR(i);                                                                  \
  }                                                                                           \
  KV_HANDLER(NAME##_##EG##_mem) {                                                             \
    alu_mem_dst<W, OP>(cpu, i, kv_reg_read<W>(cpu, i->src1, i));                              \
    return KV_NEXT_INSTR(i);                                                                  \
  }                                                                                           \
  KV_HANDLER(NAME##_##EI##_mem) {                                                             \
    alu_mem_dst<W, OP>(cpu, i, i->imm & width_mask<W>());                                     \
    return KV_NEXT_INSTR(i);                                                                  \
  }                                                                                           \
  KV_HANDLER(NAME##_##ACC) {                                                                  \
    alu_reg<W, OP>(cpu, i, i->imm & width_mask<W>());                                         \
    return KV_NEXT_INSTR(i);                                                                  \
  }

#define KV_ALU_GE(NAME, OP, W, GE)  \
  KV_HANDLER(NAME##_##GE##_mem) {   \
    alu_mem_src<W, OP>(cpu, i);     \
    return KV_NEXT_INSTR(i);        \
  }

#define KV_ALU_FAMILY(NAME, OP)                              \
  KV_ALU_WIDTH(NAME, OP, 8, EbGb, GbEb, EbIb, ALIb)          \
  KV_ALU_WIDTH(NAME, OP, 16, EwGw, GwEw, EwIw, AXIw)         \
  KV_ALU_WIDTH(NAME, OP, 32, EdGd, GdEd, EdId, EAXId)        \
  KV_ALU_GE(NAME, OP, 8, GbEb)                               \
  KV_ALU_GE(NAME, OP, 16, GwEw)                              \
  KV_ALU_GE(NAME, OP, 32, GdEd)

KV_ALU_FAMILY(ADD, OP_ADD)
KV_ALU_FAMILY(OR, OP_OR)
KV_ALU_FAMILY(ADC, OP_ADC)
KV_ALU_FAMILY(SBB, OP_SBB)
KV_ALU_FAMILY(AND, OP_AND)
KV_ALU_FAMILY(SUB, OP_SUB)
KV_ALU_FAMILY(XOR, OP_XOR)
KV_ALU_FAMILY(CMP, OP_CMP)
KV_ALU_WIDTH(TEST, OP_TEST, 8, EbGb, GbEb, EbIb, ALIb)
KV_ALU_WIDTH(TEST, OP_TEST, 16, EwGw, GwEw, EwIw, AXIw)
KV_ALU_WIDTH(TEST, OP_TEST, 32, EdGd, GdEd, EdId, EAXId)

// ---- unary members

namespace {

enum unary_op { OP_INC, OP_DEC, OP_NEG, OP_NOT };

template <unsigned W, unsigned OP>
inline u32 unary(kv_processor_c* cpu, u32 a) {
  constexpr u32 m = width_mask<W>();
  if constexpr (OP == OP_INC) {
    u32 r = (a + 1) & m;
    cpu->set_flags_inc<W>(a, r);
    return r;
  } else if constexpr (OP == OP_DEC) {
    u32 r = (a - 1) & m;
    cpu->set_flags_dec<W>(a, r);
    return r;
  } else if constexpr (OP == OP_NEG) {
    u32 r = (0 - a) & m;
    cpu->set_flags_sub<W>(0, a, r);
    return r;
  } else {
    return ~a & m;
  }
}

}  // namespace

#define KV_UNARY_WIDTH(NAME, OP, W, E)                                         \
  KV_HANDLER(NAME##_##E##_reg) {                                               \
    kv_reg_write<W>(cpu, i->dst, unary<W, OP>(cpu, kv_reg_read<W>(cpu, i->dst, i)), i); \
    return KV_NEXT_INSTR(i);                                                   \
  }                                                                            \
  KV_HANDLER(NAME##_##E##_mem) {                                               \
    typedef kv_width_type<W>::type T;                                          \
    kv_address_t ea = i->resolve_addr(cpu, i);                                 \
    u32 a = kv_mem_read_rmw<T>(cpu, i->seg, ea);                               \
    cpu->rmw_writeback<T>(T(unary<W, OP>(cpu, a)));                            \
    return KV_NEXT_INSTR(i);                                                   \
  }

#define KV_UNARY_FAMILY(NAME, OP)       \
  KV_UNARY_WIDTH(NAME, OP, 8, Eb)       \
  KV_UNARY_WIDTH(NAME, OP, 16, Ew)      \
  KV_UNARY_WIDTH(NAME, OP, 32, Ed)

KV_UNARY_FAMILY(INC, OP_INC)
KV_UNARY_FAMILY(DEC, OP_DEC)
KV_UNARY_FAMILY(NEG, OP_NEG)
KV_UNARY_FAMILY(NOT, OP_NOT)

// ---- exchange-and-add and compare-and-exchange

#define KV_XADD_WIDTH(W, EG)                                                   \
  KV_HANDLER(XADD_##EG##_reg) {                                                \
    u32 a = kv_reg_read<W>(cpu, i->dst, i), b = kv_reg_read<W>(cpu, i->src1, i); \
    u32 r = alu<W, OP_ADD>(cpu, a, b);                                         \
    kv_reg_write<W>(cpu, i->src1, a, i);                                       \
    kv_reg_write<W>(cpu, i->dst, r, i);                                        \
    return KV_NEXT_INSTR(i);                                                   \
  }                                                                            \
  KV_HANDLER(XADD_##EG##_mem) {                                                \
    typedef kv_width_type<W>::type T;                                          \
    kv_address_t ea = i->resolve_addr(cpu, i);                                 \
    u32 a = kv_mem_read_rmw<T>(cpu, i->seg, ea), b = kv_reg_read<W>(cpu, i->src1, i); \
    u32 r = alu<W, OP_ADD>(cpu, a, b);                                         \
    cpu->rmw_writeback<T>(T(r));                                               \
    kv_reg_write<W>(cpu, i->src1, a, i);                                       \
    return KV_NEXT_INSTR(i);                                                   \
  }                                                                            \
  KV_HANDLER(CMPXCHG_##EG##_reg) {                                             \
    u32 d = kv_reg_read<W>(cpu, i->dst, i), acc = kv_reg_read<W>(cpu, 0, i);  \
    alu<W, OP_CMP>(cpu, acc, d);                                               \
    if (acc == d) kv_reg_write<W>(cpu, i->dst, kv_reg_read<W>(cpu, i->src1, i), i); \
    else kv_reg_write<W>(cpu, 0, d, i);                                        \
    return KV_NEXT_INSTR(i);                                                   \
  }                                                                            \
  KV_HANDLER(CMPXCHG_##EG##_mem) {                                             \
    typedef kv_width_type<W>::type T;                                          \
    kv_address_t ea = i->resolve_addr(cpu, i);                                 \
    u32 d = kv_mem_read_rmw<T>(cpu, i->seg, ea), acc = kv_reg_read<W>(cpu, 0, i); \
    alu<W, OP_CMP>(cpu, acc, d);                                               \
    if (acc == d) cpu->rmw_writeback<T>(T(kv_reg_read<W>(cpu, i->src1, i)));   \
    else kv_reg_write<W>(cpu, 0, d, i);                                        \
    return KV_NEXT_INSTR(i);                                                   \
  }

KV_XADD_WIDTH(8, EbGb)
KV_XADD_WIDTH(16, EwGw)
KV_XADD_WIDTH(32, EdGd)

KV_HANDLER(CMPXCHG8B) {
  kv_address_t ea = i->resolve_addr(cpu, i);
  u64 v = kv_mem_read_rmw<u64>(cpu, i->seg, ea);
  u64 cmp = (u64(cpu->get_reg32(2)) << 32) | cpu->get_reg32(0);
  if (v == cmp) {
    cpu->rmw_writeback<u64>((u64(cpu->get_reg32(1)) << 32) | cpu->get_reg32(3));
    cpu->set_ZF(true);
  } else {
    cpu->set_reg32(0, u32(v));
    cpu->set_reg32(2, u32(v >> 32));
    cpu->set_ZF(false);
  }
  return KV_NEXT_INSTR(i);
}

// ---- sign extension within the accumulator

KV_HANDLER(CBW) {
  cpu->set_reg16(0, u16(s16(s8(cpu->gen_reg[0]))));
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(CWDE) {
  cpu->set_reg32(0, u32(s32(s16(cpu->gen_reg[0]))));
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(CWD) {
  cpu->set_reg16(2, (cpu->gen_reg[0] & 0x8000) ? 0xFFFF : 0);
  return KV_NEXT_INSTR(i);
}

KV_HANDLER(CDQ) {
  cpu->set_reg32(2, (cpu->gen_reg[0] & 0x80000000u) ? 0xFFFFFFFFu : 0);
  return KV_NEXT_INSTR(i);
}
