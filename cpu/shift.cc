// Shifts, rotates and double shifts at 8, 16, 32 and (kelvodbg) 64 bits.
//
// One computation per operation serves every width and both operand shapes. The count
// comes from CL or from the immediate, each form its own handler: the by-1 encodings
// decode to the immediate identifier with an immediate of 1.
// The memory forms read for write before looking at the count, so a count of 0 still
// takes the faults of a write; nothing is written back when the value cannot change.
// Results and flags for counts the architecture leaves open are this system's own rules,
// kept the same in both programs because a guest can see them.
#include <type_traits>

#include "cpu/cpu.h"
#include "cpu/fused.h"

namespace {

enum shift_op { OP_ROL, OP_ROR, OP_RCL, OP_RCR, OP_SHL, OP_SHR, OP_SAR, OP_SHLD, OP_SHRD };

template <unsigned W>
using uint_t =
    std::conditional_t<W == 8, u8, std::conditional_t<W == 16, u16, std::conditional_t<W == 32, u32, u64>>>;

template <unsigned W>
constexpr u64 mask() {
  return W == 64 ? ~u64(0) : (u64(1) << W) - 1;
}

template <unsigned W>
inline unsigned bit(u64 v, unsigned n) {
  return unsigned(v >> n) & 1;
}

// The lazy-flags record of a shift: flags of the result, AF clear, then CF and OF.
template <unsigned W>
inline void shift_update(kv_processor_c* cpu, u64 r, unsigned cf, unsigned of) {
  cpu->set_flags_logic<W>(r);
  cpu->set_CF_OF(cf, of);
}

// The operation on op (and, for the double shifts, src) by the masked count c. Records
// the flags (SHL, SHR and SAR: unless kFlags is false) and answers whether r is to be
// written; false means nothing changed.
template <unsigned W, unsigned OP, bool kFlags = true>
inline bool compute(kv_processor_c* cpu, u64 op, u64 src, unsigned c, u64* out) {
  constexpr u64 m = mask<W>();
  if (c == 0) return false;
  u64 r;
  if constexpr (OP == OP_ROL || OP == OP_ROR) {
    const unsigned n = c & (W - 1);
    if (n == 0)
      r = op;
    else if constexpr (OP == OP_ROL)
      r = ((op << n) | (op >> (W - n))) & m;
    else
      r = ((op >> n) | (op << (W - n))) & m;
    if constexpr (OP == OP_ROL)
      cpu->set_CF_OF(bit<W>(r, 0), bit<W>(r, 0) ^ bit<W>(r, W - 1));
    else
      cpu->set_CF_OF(bit<W>(r, W - 1), bit<W>(r, W - 1) ^ bit<W>(r, W - 2));
    *out = r;
    return n != 0;
  } else if constexpr (OP == OP_RCL || OP == OP_RCR) {
    const unsigned n = W == 8 ? c % 9 : W == 16 ? c % 17 : c;
    if (n == 0) return false;
    const u64 cf = cpu->get_CF();
    unsigned new_cf;
    if constexpr (OP == OP_RCL) {
      r = (op << n) | (cf << (n - 1));
      if (n > 1) r |= op >> (W + 1 - n);
      r &= m;
      new_cf = bit<W>(op, W - n);
      cpu->set_CF_OF(new_cf, new_cf ^ bit<W>(r, W - 1));
    } else {
      r = (op >> n) | (cf << (W - n));
      if (n > 1) r |= op << (W + 1 - n);
      r &= m;
      new_cf = bit<W>(op, n - 1);
      cpu->set_CF_OF(new_cf, bit<W>(r, W - 1) ^ bit<W>(r, W - 2));
    }
    *out = r;
    return true;
  } else if constexpr (OP == OP_SHL) {
    r = c < W ? (op << c) & m : 0;
    const unsigned cf = c <= W ? bit<W>(op, W - c) : 0;
    if constexpr (kFlags) shift_update<W>(cpu, r, cf, c <= W ? cf ^ bit<W>(r, W - 1) : 0);
  } else if constexpr (OP == OP_SHR) {
    r = c < W ? op >> c : 0;
    const unsigned cf = c <= W ? bit<W>(op, c - 1) : 0;
    if constexpr (kFlags) shift_update<W>(cpu, r, cf, bit<W>(r, W - 1) ^ bit<W>(r, W - 2));
  } else if constexpr (OP == OP_SAR) {
    // Sign-extended to 64 bits, every shift past the operand's top yields sign bits.
    const s64 sop = s64(kv_lazy::sign_extend<W>(op));
    r = u64(sop >> (c < 63 ? c : 63)) & m;
    if constexpr (kFlags) shift_update<W>(cpu, r, unsigned(sop >> (c - 1)) & 1, 0);
  } else if constexpr (W == 16 && OP == OP_SHLD) {
    const u64 t = (op << 16) | src;
    u64 u = t << c;
    if (c > 16) u |= op << (c - 16);
    r = (u >> 16) & 0xFFFF;
    const unsigned cf = bit<W>(t, 32 - c);
    shift_update<W>(cpu, r, cf, cf ^ bit<W>(r, 15));
  } else if constexpr (W == 16 && OP == OP_SHRD) {
    const u64 t = (src << 16) | op;
    r = (t >> c) & 0xFFFF;
    if (c > 16) r |= (op << (32 - c)) & 0xFFFF;
    shift_update<W>(cpu, r, c <= 16 ? bit<W>(op, c - 1) : 0, bit<W>(r, 15) ^ bit<W>(r, 14));
  } else if constexpr (OP == OP_SHLD) {
    r = ((op << c) | (src >> (W - c))) & m;
    const unsigned cf = bit<W>(op, W - c);
    shift_update<W>(cpu, r, cf, cf ^ bit<W>(r, W - 1));
  } else {
    r = ((op >> c) | (src << (W - c))) & m;
    shift_update<W>(cpu, r, bit<W>(op, c - 1), bit<W>(r, W - 1) ^ bit<W>(r, W - 2));
  }
  *out = r;
  return true;
}

template <unsigned W>
inline u64 reg_get(const kv_processor_c* cpu, unsigned r, const kv_decoded_insn_t* i) {
  if constexpr (W == 64)
    return u64(cpu->gen_reg[r]);
  else
    return kv_reg_read<W>(cpu, r, i);
}

template <unsigned W>
inline void reg_put(kv_processor_c* cpu, unsigned r, u64 v, const kv_decoded_insn_t* i) {
  if constexpr (W == 64)
    cpu->gen_reg[r] = kv_reg_t(v);
  else
    kv_reg_write<W>(cpu, r, u32(v), i);
}

template <unsigned W, bool kByCL>
inline unsigned count(const kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  const unsigned c = kByCL ? unsigned(cpu->gen_reg[KV_ECX]) : i->imm;
  return c & (W == 64 ? 0x3F : 0x1F);
}

constexpr bool is_double(unsigned op) { return op == OP_SHLD || op == OP_SHRD; }

template <unsigned W, unsigned OP, bool kByCL, bool kFlags = true>
inline void shift_reg(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  const unsigned c = count<W, kByCL>(cpu, i);
  const u64 src = is_double(OP) ? reg_get<W>(cpu, i->src1, i) : 0;
  u64 r;
  if (compute<W, OP, kFlags>(cpu, reg_get<W>(cpu, i->dst, i), src, c, &r))
    reg_put<W>(cpu, i->dst, r, i);
  else if constexpr (W == 32)
    cpu->set_reg32(i->dst, cpu->get_reg32(i->dst));
}

template <unsigned W, unsigned OP, bool kByCL>
inline void shift_mem(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  typedef uint_t<W> T;
  const kv_address_t ea = kv_effective_address(cpu, i);
  const u64 op = kv_mem_read_rmw<T>(cpu, i->seg, ea);
  const unsigned c = count<W, kByCL>(cpu, i);
  const u64 src = is_double(OP) ? reg_get<W>(cpu, i->src1, i) : 0;
  u64 r;
  if (compute<W, OP>(cpu, op, src, c, &r)) cpu->rmw_writeback<T>(T(r));
}

}  // namespace

// A register form, which a pair form (cpu/fused.h) may give a known next handler.
template <unsigned W, unsigned OP, bool kByCL, kv_handler_fn kv_next_handler = nullptr>
static inline const kv_decoded_insn_t* shift_reg_form(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  shift_reg<W, OP, kByCL>(cpu, i);
  return KV_NEXT_INSTR_QUIET(i);
}

// The count from CL (E) or from the immediate (EI), each its own handler.
#define KV_SHIFT_HANDLERS(NAME, OP, W, E, EI) \
  KV_SHIFT_FORM(NAME##_##E, OP, W, true)      \
  KV_SHIFT_FORM(NAME##_##EI, OP, W, false)

#define KV_SHIFT_FORM(NAME, OP, W, BY_CL)                                 \
  KV_HANDLER(NAME##_reg) { return shift_reg_form<W, OP, BY_CL>(cpu, i); } \
  KV_HANDLER(NAME##_mem) {                                                \
    shift_mem<W, OP, BY_CL>(cpu, i);                                      \
    return KV_NEXT_INSTR(i);                                              \
  }

#define KV_SHIFT_FAMILY(NAME, OP)           \
  KV_SHIFT_HANDLERS(NAME, OP, 8, Eb, EbIb)  \
  KV_SHIFT_HANDLERS(NAME, OP, 16, Ew, EwIb) \
  KV_SHIFT_HANDLERS(NAME, OP, 32, Ed, EdIb) \
  KV_SHIFT_64(NAME, OP)

#define KV_DOUBLE_FAMILY(NAME, OP)              \
  KV_SHIFT_HANDLERS(NAME, OP, 16, EwGw, EwGwIb) \
  KV_SHIFT_HANDLERS(NAME, OP, 32, EdGd, EdGdIb) \
  KV_DOUBLE_64(NAME, OP)

#if KV_SUPPORT_X86_64
#define KV_SHIFT_64(NAME, OP) KV_SHIFT_HANDLERS(NAME, OP, 64, Eq, EqIb)
#define KV_DOUBLE_64(NAME, OP) KV_SHIFT_HANDLERS(NAME, OP, 64, EqGq, EqGqIb)
#else
#define KV_SHIFT_64(NAME, OP)
#define KV_DOUBLE_64(NAME, OP)
#endif

KV_SHIFT_FAMILY(ROL, OP_ROL)
KV_SHIFT_FAMILY(ROR, OP_ROR)
KV_SHIFT_FAMILY(RCL, OP_RCL)
KV_SHIFT_FAMILY(RCR, OP_RCR)
KV_SHIFT_FAMILY(SHL, OP_SHL)
KV_SHIFT_FAMILY(SHR, OP_SHR)
KV_SHIFT_FAMILY(SAR, OP_SAR)
KV_DOUBLE_FAMILY(SHLD, OP_SHLD)
KV_DOUBLE_FAMILY(SHRD, OP_SHRD)

#if KV_HANDLER_CHAINING
// SHL, SHR or SAR of a register whose flags the next instruction overwrites before
// anything can read them (cpu/fused.cc): the chain cannot stop between the two.
template <unsigned W, unsigned OP, bool kByCL, kv_handler_fn kv_next_handler>
const kv_decoded_insn_t* kv_fused::shift_reg_flags_dead(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  shift_reg<W, OP, kByCL, false>(cpu, i);
  return KV_NEXT_INSTR_QUIET(i);
}

using kv_fused::shift_reg_flags_dead;

#define KV_SHIFT_DEAD_FORMS(NAME, OP, W, E, EI)                                   \
  {&kv_processor_c::NAME##_##E##_reg, &shift_reg_flags_dead<W, OP, true>, false}, \
      {&kv_processor_c::NAME##_##EI##_reg, &shift_reg_flags_dead<W, OP, false>, true},
#define KV_SHIFT_DEAD(NAME, OP)               \
  KV_SHIFT_DEAD_FORMS(NAME, OP, 8, Eb, EbIb)  \
  KV_SHIFT_DEAD_FORMS(NAME, OP, 16, Ew, EwIb) \
  KV_SHIFT_DEAD_FORMS(NAME, OP, 32, Ed, EdIb)
static const kv_shift_dead_variant_t shift_dead_variants[] = {KV_SHIFT_DEAD(SHL, OP_SHL) KV_SHIFT_DEAD(
    SHR, OP_SHR) KV_SHIFT_DEAD(SAR, OP_SAR)};

std::span<const kv_shift_dead_variant_t> kv_shift_dead_variants() { return shift_dead_variants; }

#undef KV_SHIFT_DEAD
#undef KV_SHIFT_DEAD_FORMS

// ---- pair forms (cpu/fused.h): the shifts by an immediate and their commonest next
// handlers

namespace {

using kv_fused::alu_flags_dead;
using kv_fused::imul_flags_dead;
typedef kv_processor_c P;

KV_PAIR_FIRST(shr32_dead, (&shift_reg_flags_dead<32, OP_SHR, false>),
              (shift_reg_flags_dead<32, OP_SHR, false, kv_next_handler>(cpu, i)))
KV_PAIR_FIRST(shl32_dead, (&shift_reg_flags_dead<32, OP_SHL, false>),
              (shift_reg_flags_dead<32, OP_SHL, false, kv_next_handler>(cpu, i)))
KV_PAIR_FIRST(shr32, &P::SHR_EdIb_reg, (shift_reg_form<32, OP_SHR, false, kv_next_handler>(cpu, i)))

const kv_pair_form_t pair_forms[] = {
    KV_PAIR(shr32_dead, &P::ADD_EdGd_reg),
    KV_PAIR(shr32_dead, (&imul_flags_dead<32, false>)),
    KV_PAIR(shl32_dead, (&alu_flags_dead<32, 6, false>)),
    KV_PAIR(shl32_dead, &P::ADD_EdGd_reg),
    KV_PAIR(shr32, &P::MOVZX_GdEw_mem_bd),
    KV_PAIR(shr32, &P::MOV32_GdEd_reg),
    KV_PAIR(shr32, &P::XOR_GdEd_mem_bi),
};

}  // namespace

std::span<const kv_pair_form_t> kv_shift_pair_forms() { return pair_forms; }

namespace kv_fused {
KV_SHIFT_NAMED(KV_INSTANTIATE_FORM)
}  // namespace kv_fused
#endif
