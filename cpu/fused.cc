// Fused compare-and-branch records (kelvo only).
//
// A register CMP or TEST followed by a conditional near jump is the commonest pair in
// compiled code. When a trace is built, the compare's record gets a handler that runs
// both: it compares, writes the lazy flags as the compare would (later instructions
// and the guest can still read them), retires the compare exactly as the chain would
// and then branches on the values it already holds, without decoding the flags again
// or dispatching to the jump's record. The jump's record stays in the trace as it was:
// it holds the branch's displacement, length and link cache, and a trace that a stop
// ends between the two instructions resumes at it.
//
// The compare of these forms can neither fault nor raise an event, so nothing can see
// the machine between the two instructions but a pending event, which the fused
// handler tests at the same point as the chain does. kelvodbg runs every record from
// its loop, ticking the clock and asking the debugger after each one, so it fuses none.
#include "cpu/fused.h"

#include <unordered_map>
#include <utility>

#include "cpu/alu.h"
#include "cpu/near_branch.h"

#if KV_HANDLER_CHAINING

using namespace kv_alu;

namespace {

enum cond_t : unsigned {
  C_O,
  C_NO,
  C_B,
  C_NB,
  C_Z,
  C_NZ,
  C_BE,
  C_NBE,
  C_S,
  C_NS,
  C_P,
  C_NP,
  C_L,
  C_NL,
  C_LE,
  C_NLE
};

template <unsigned W>
inline s32 as_signed(u32 v) {
  if constexpr (W == 8)
    return s8(v);
  else if constexpr (W == 16)
    return s16(v);
  else
    return s32(v);
}

// Whether condition CC holds after `a OP b` gave `r` (the lazy flags already written).
// The compares and sign tests are taken from the operands; OF and PF from the flags.
template <unsigned W, unsigned OP, unsigned CC>
inline bool condition(const kv_processor_c* cpu, u32 a, u32 b, u32 r) {
  constexpr bool kCmp = OP == OP_CMP;
  const bool zf = r == 0;
  const bool sf = as_signed<W>(r) < 0;
  if constexpr (CC == C_O || CC == C_NO)
    return (CC == C_O) == (kCmp && cpu->get_OF());
  else if constexpr (CC == C_B || CC == C_NB)
    return (CC == C_B) == (kCmp && a < b);
  else if constexpr (CC == C_Z || CC == C_NZ)
    return (CC == C_Z) == zf;
  else if constexpr (CC == C_BE || CC == C_NBE)
    return (CC == C_BE) == (kCmp ? a <= b : zf);
  else if constexpr (CC == C_S || CC == C_NS)
    return (CC == C_S) == sf;
  else if constexpr (CC == C_P || CC == C_NP)
    return (CC == C_P) == cpu->get_PF();
  else if constexpr (CC == C_L || CC == C_NL)
    return (CC == C_L) == (kCmp ? as_signed<W>(a) < as_signed<W>(b) : sf);
  else
    return (CC == C_LE) == (kCmp ? as_signed<W>(a) <= as_signed<W>(b) : zf || sf);
}

// The operand forms of the compare: register or immediate source, then the memory forms
// E,G, E,I and G,E.
enum form_t : unsigned { F_REG, F_IMM, F_MEM_EG, F_MEM_EI, F_MEM_GE };

}  // namespace

// CMP or TEST in form F, and Jcc (O32: the Jd form, else Jw).
template <unsigned W, unsigned OP, unsigned F, unsigned CC, bool O32>
const kv_decoded_insn_t* kv_fused::cmp_jcc(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  u32 a, b;
  if constexpr (F == F_REG || F == F_IMM) {
    a = reg_read<W>(cpu, i->dst, i);
    b = F == F_IMM ? imm_value<W>(i) : reg_read<W>(cpu, i->src1, i);
  } else {
    typename kv_width_type<W>::type m;
    if (KV_UNLIKELY(!kv_mem_try_read(cpu, i->seg, kv_effective_address(cpu, i), &m))) {
      // The compare's own whole form, with its faults and device reads; the jump then
      // runs from its own record.
      if constexpr (F == F_MEM_GE)
        return alu_mem_src_slow<W, OP>(cpu, i);
      else
        return alu_mem_dst_slow<W, OP, F == F_MEM_EI>(cpu, i);
    }
    a = F == F_MEM_GE ? reg_read<W>(cpu, i->dst, i) : u32(m);
    b = F == F_MEM_GE ? u32(m) : F == F_MEM_EI ? imm_value<W>(i) : reg_read<W>(cpu, i->src1, i);
  }
  const u32 r = alu<W, OP>(cpu, a, b);
  // The step to the jump's record, as at the end of the compare's own handler: the
  // chain's count then covers both records.
  if (KV_UNLIKELY(cpu->async_event)) return cpu->chain_stop(i);
  const kv_decoded_insn_t* j = i + 1;
  cpu->chain_insn = j;
  cpu->RIP() = cpu->trace_rip + j->end_offset;
  if (condition<W, OP, CC>(cpu, a, b, r)) {
    if constexpr (O32)
      return jump32_relative(cpu, j);
    else
      return jump16(cpu, j, u16(cpu->RIP() + j->imm));
  }
  return KV_NEXT_INSTR_QUIET(j);
}

namespace {

using kv_fused::alu_flags_dead;
using kv_fused::cmp_jcc;
using kv_fused::imul_flags_dead;

constexpr unsigned kWidths = 3, kOps = 2, kForms = 5, kConds = 16, kSizes = 2;

constexpr unsigned width_of(unsigned w) { return w == 0 ? 8 : w == 1 ? 16 : 32; }

// [width 8/16/32][CMP, TEST][form][condition][Jw, Jd]
struct fused_table_t {
  kv_handler_fn fn[kWidths][kOps][kForms][kConds][kSizes];
};

template <unsigned N>
constexpr void put(fused_table_t& t) {
  constexpr unsigned s = N % kSizes, cc = N / kSizes % kConds, f = N / (kSizes * kConds) % kForms;
  constexpr unsigned op = N / (kSizes * kConds * kForms) % kOps, w = N / (kSizes * kConds * kForms * kOps);
  // TEST has no G,E form.
  if constexpr (!(op == 1 && f == F_MEM_GE))
    t.fn[w][op][f][cc][s] = &cmp_jcc < width_of(w), op ? unsigned(OP_TEST) : unsigned(OP_CMP), f, cc,
    s != 0 > ;
}

// The table is filled one run of conditions and sizes at a time: a single fold over all
// 960 entries nests deeper than clang's default bracket depth.
constexpr unsigned kRun = kConds * kSizes;

template <unsigned Base, unsigned... N>
constexpr void put_run(fused_table_t& t, std::integer_sequence<unsigned, N...>) {
  (put<Base + N>(t), ...);
}

template <unsigned... R>
constexpr fused_table_t make_table(std::integer_sequence<unsigned, R...>) {
  fused_table_t t{};
  (put_run<R * kRun>(t, std::make_integer_sequence<unsigned, kRun>()), ...);
  return t;
}

constexpr fused_table_t fused_table =
    make_table(std::make_integer_sequence<unsigned, kWidths * kOps * kForms>());

// The compare handlers that fuse, by [width][CMP, TEST][form].
#define KV_COMPARES(OP, EG, GE, EI, ACC)                                                             \
  {                                                                                                  \
    &kv_processor_c::OP##_##EG##_reg, &kv_processor_c::OP##_##ACC, &kv_processor_c::OP##_##EG##_mem, \
        &kv_processor_c::OP##_##EI##_mem, GE                                                         \
  }
const kv_handler_fn compare_handlers[kWidths][kOps][kForms] = {
    {KV_COMPARES(CMP, EbGb, &kv_processor_c::CMP_GbEb_mem, EbIb, ALIb),
     KV_COMPARES(TEST, EbGb, nullptr, EbIb, ALIb)},
    {KV_COMPARES(CMP, EwGw, &kv_processor_c::CMP_GwEw_mem, EwIw, AXIw),
     KV_COMPARES(TEST, EwGw, nullptr, EwIw, AXIw)},
    {KV_COMPARES(CMP, EdGd, &kv_processor_c::CMP_GdEd_mem, EdId, EAXId),
     KV_COMPARES(TEST, EdGd, nullptr, EdId, EAXId)},
};
#undef KV_COMPARES

// The Jcc handlers by [condition][Jw, Jd], in encoding order.
#include "cpu/conditions.inc"
#define KV_JCC_PAIR(CC, COND) {&kv_processor_c::J##CC##_Jw, &kv_processor_c::J##CC##_Jd},
const kv_handler_fn jcc_handlers[kConds][kSizes] = {KV_CONDITIONS(KV_JCC_PAIR)};
#undef KV_JCC_PAIR

// The memory forms' base-and-displacement handlers, which the fused handlers take too.
#define KV_COMPARES_BD(OP, EG, GE, EI) \
  { nullptr, nullptr, &kv_processor_c::OP##_##EG##_mem_bd, &kv_processor_c::OP##_##EI##_mem_bd, GE }
const kv_handler_fn compare_handlers_bd[kWidths][kOps][kForms] = {
    {KV_COMPARES_BD(CMP, EbGb, &kv_processor_c::CMP_GbEb_mem_bd, EbIb),
     KV_COMPARES_BD(TEST, EbGb, nullptr, EbIb)},
    {KV_COMPARES_BD(CMP, EwGw, &kv_processor_c::CMP_GwEw_mem_bd, EwIw),
     KV_COMPARES_BD(TEST, EwGw, nullptr, EwIw)},
    {KV_COMPARES_BD(CMP, EdGd, &kv_processor_c::CMP_GdEd_mem_bd, EdId),
     KV_COMPARES_BD(TEST, EdGd, nullptr, EdId)},
};
#undef KV_COMPARES_BD

// ---- Dead flags: an arithmetic instruction whose flags the next one overwrites whole.
//
// The next record must be a register form that writes all six flags without reading
// any (CMP, TEST, ADD, SUB, AND, OR, XOR, IMUL, and SHL, SHR or SAR by a count that is
// not 0). It cannot fault, and neither step tests for events, so nothing can see the
// flags between the two. An instruction that runs alone (one_instruction_copy) has no
// next one: it takes its full handler back.

// The result of `a OP b` at width W, without the flags.
template <unsigned W, unsigned OP>
inline u32 result_of(const kv_processor_c* cpu, u32 a, u32 b) {
  constexpr u32 m = width_mask<W>();
  if constexpr (OP == OP_ADD || OP == OP_ADC)
    return (a + b + (OP == OP_ADC ? u32(cpu->get_CF()) : 0)) & m;
  else if constexpr (OP == OP_SUB || OP == OP_SBB)
    return (a - b - (OP == OP_SBB ? u32(cpu->get_CF()) : 0)) & m;
  else
    return OP == OP_OR ? (a | b) : OP == OP_XOR ? (a ^ b) : (a & b);
}

}  // namespace

template <unsigned W, unsigned OP, bool kImm, kv_handler_fn kv_next_handler>
const kv_decoded_insn_t* kv_fused::alu_flags_dead(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  const u32 a = reg_read<W>(cpu, i->dst, i);
  const u32 b = kImm ? imm_value<W>(i) : reg_read<W>(cpu, i->src1, i);
  const u32 r = result_of<W, OP>(cpu, a, b);
  reg_write<W>(cpu, i->dst, r, i);
  return KV_NEXT_INSTR_QUIET(i);
}

namespace {

template <unsigned W, unsigned OP>
const kv_decoded_insn_t* unary_flags_dead(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  const u32 a = reg_read<W>(cpu, i->dst, i);
  reg_write<W>(cpu, i->dst, (OP == OP_INC ? a + 1 : a - 1) & width_mask<W>(), i);
  return KV_NEXT_INSTR_QUIET(i);
}

}  // namespace

// IMUL of two registers or of a register and an immediate: the low half of the product
// is the same signed or unsigned.
template <unsigned W, bool kImm, kv_handler_fn kv_next_handler>
const kv_decoded_insn_t* kv_fused::imul_flags_dead(kv_processor_c* cpu, const kv_decoded_insn_t* i) {
  const u32 a = reg_read<W>(cpu, kImm ? i->src1 : i->dst, i);
  const u32 b = kImm ? imm_value<W>(i) : reg_read<W>(cpu, i->src1, i);
  reg_write<W>(cpu, i->dst, (a * b) & width_mask<W>(), i);
  return KV_NEXT_INSTR_QUIET(i);
}

namespace {

// A handler and its dead-flags variant.
struct dead_variant_t {
  kv_handler_fn handler, variant;
};

#define KV_ALU_DEAD(NAME, OP)                                             \
  {&kv_processor_c::NAME##_EbGb_reg, &alu_flags_dead<8, OP, false>},      \
      {&kv_processor_c::NAME##_ALIb, &alu_flags_dead<8, OP, true>},       \
      {&kv_processor_c::NAME##_EwGw_reg, &alu_flags_dead<16, OP, false>}, \
      {&kv_processor_c::NAME##_AXIw, &alu_flags_dead<16, OP, true>},      \
      {&kv_processor_c::NAME##_EdGd_reg, &alu_flags_dead<32, OP, false>}, \
      {&kv_processor_c::NAME##_EAXId, &alu_flags_dead<32, OP, true>},
#define KV_UNARY_DEAD(NAME, OP)                                    \
  {&kv_processor_c::NAME##_Eb_reg, &unary_flags_dead<8, OP>},      \
      {&kv_processor_c::NAME##_Ew_reg, &unary_flags_dead<16, OP>}, \
      {&kv_processor_c::NAME##_Ed_reg, &unary_flags_dead<32, OP>},
const dead_variant_t dead_variants[] = {
    KV_ALU_DEAD(ADD, OP_ADD) KV_ALU_DEAD(OR, OP_OR) KV_ALU_DEAD(ADC, OP_ADC) KV_ALU_DEAD(SBB, OP_SBB)
        KV_ALU_DEAD(AND, OP_AND) KV_ALU_DEAD(SUB, OP_SUB) KV_ALU_DEAD(XOR, OP_XOR) KV_UNARY_DEAD(INC, OP_INC)
            KV_UNARY_DEAD(DEC, OP_DEC){&kv_processor_c::IMUL_GwEw, &imul_flags_dead<16, false>},
    {&kv_processor_c::IMUL_GwEwIw, &imul_flags_dead<16, true>},
    {&kv_processor_c::IMUL_GdEd, &imul_flags_dead<32, false>},
    {&kv_processor_c::IMUL_GdEdId, &imul_flags_dead<32, true>}};
#undef KV_ALU_DEAD
#undef KV_UNARY_DEAD

// The register forms that write all six flags and read none.
#define KV_ALU_WRITER(NAME)                                                                         \
  &kv_processor_c::NAME##_EbGb_reg, &kv_processor_c::NAME##_ALIb, &kv_processor_c::NAME##_EwGw_reg, \
      &kv_processor_c::NAME##_AXIw, &kv_processor_c::NAME##_EdGd_reg, &kv_processor_c::NAME##_EAXId,
const kv_handler_fn flag_writers[] = {
    KV_ALU_WRITER(ADD) KV_ALU_WRITER(OR) KV_ALU_WRITER(AND) KV_ALU_WRITER(SUB) KV_ALU_WRITER(XOR)
        KV_ALU_WRITER(CMP) KV_ALU_WRITER(TEST) & kv_processor_c::IMUL_GwEw,
    &kv_processor_c::IMUL_GwEwIw, &kv_processor_c::IMUL_GdEd, &kv_processor_c::IMUL_GdEdId};
#undef KV_ALU_WRITER

// ---- Pair forms of the dead-flags variants.

KV_PAIR_FIRST(imul32_dead, (&imul_flags_dead<32, false>),
              (imul_flags_dead<32, false, kv_next_handler>(cpu, i)))
KV_PAIR_FIRST(add32_dead, (&alu_flags_dead<32, OP_ADD, false>),
              (alu_flags_dead<32, OP_ADD, false, kv_next_handler>(cpu, i)))
KV_PAIR_FIRST(add32_imm_dead, (&alu_flags_dead<32, OP_ADD, true>),
              (alu_flags_dead<32, OP_ADD, true, kv_next_handler>(cpu, i)))
KV_PAIR_FIRST(xor32_dead, (&alu_flags_dead<32, OP_XOR, false>),
              (alu_flags_dead<32, OP_XOR, false, kv_next_handler>(cpu, i)))

const kv_pair_form_t fused_pair_forms[] = {
    KV_PAIR(imul32_dead, (&imul_flags_dead<32, false>)),
    KV_PAIR(imul32_dead, &kv_processor_c::IMUL_GdEd),
    KV_PAIR(imul32_dead, (&cmp_jcc<32, OP_CMP, F_REG, C_B, true>)),
    KV_PAIR(imul32_dead, (&alu_flags_dead<32, OP_ADD, false>)),
    KV_PAIR(add32_dead, (&kv_fused::shift_reg_flags_dead<32, 4, false>)),
    KV_PAIR(add32_dead, &kv_processor_c::XOR_EdGd_reg),
    KV_PAIR(add32_dead, &kv_processor_c::ADD_EAXId),
    KV_PAIR(add32_dead, &kv_processor_c::ADD_EdGd_reg),
    KV_PAIR(add32_dead, (&cmp_jcc<32, OP_CMP, F_IMM, C_NBE, true>)),
    KV_PAIR(add32_dead, (&cmp_jcc<32, OP_CMP, F_REG, C_B, true>)),
    KV_PAIR(add32_imm_dead, &kv_processor_c::CMP_EdGd_reg),
    KV_PAIR(xor32_dead, &kv_processor_c::ADD_EdGd_reg),
};

// What the trace builder knows of a handler, found by one lookup instead of a scan of
// the tables above for every record built.
struct fusion_role_t {
  kv_handler_fn dead = nullptr;  // its dead-flags variant
  kv_handler_fn live = nullptr;  // a dead-flags variant: the handler it stands for
  bool writer = false;           // writes all six flags and reads none
  bool count_writer = false;     // the same when its immediate count, masked, is not 0
  const kv_handler_fn (*fused)[kSizes] = nullptr;  // a compare: its fused handlers by Jcc
  int jcc = -1;                  // a Jcc: its condition * kSizes + its size
  kv_handler_fn paired = nullptr;  // a pair form: the handler it is a form of
};

struct handler_pair_hash {
  size_t operator()(const std::pair<kv_handler_fn, kv_handler_fn>& p) const {
    return std::hash<kv_handler_fn>()(p.first) * 31 + std::hash<kv_handler_fn>()(p.second);
  }
};

// The pair forms of every file.
std::span<const std::span<const kv_pair_form_t>> pair_form_tables() {
  static const std::span<const kv_pair_form_t> tables[] = {fused_pair_forms, kv_data_xfer_pair_forms(),
                                                           kv_arith_pair_forms(), kv_shift_pair_forms()};
  return tables;
}

// The pair forms by their two handlers.
const std::unordered_map<std::pair<kv_handler_fn, kv_handler_fn>, kv_handler_fn, handler_pair_hash>&
pair_forms() {
  static const auto forms = [] {
    std::unordered_map<std::pair<kv_handler_fn, kv_handler_fn>, kv_handler_fn, handler_pair_hash> m;
    for (std::span<const kv_pair_form_t> t : pair_form_tables())
      for (const kv_pair_form_t& p : t) m[{p.first, p.next}] = p.form;
    return m;
  }();
  return forms;
}

const std::unordered_map<kv_handler_fn, fusion_role_t>& fusion_roles() {
  static const std::unordered_map<kv_handler_fn, fusion_role_t> roles = [] {
    std::unordered_map<kv_handler_fn, fusion_role_t> m;
    for (const dead_variant_t& d : dead_variants) {
      m[d.handler].dead = d.variant;
      m[d.variant].live = d.handler;
    }
    for (const kv_shift_dead_variant_t& v : kv_shift_dead_variants()) {
      m[v.handler].dead = v.variant;
      m[v.handler].count_writer = v.by_immediate;
      m[v.variant].live = v.handler;
    }
    for (kv_handler_fn w : flag_writers) m[w].writer = true;
    for (unsigned w = 0; w < kWidths; w++)
      for (unsigned op = 0; op < kOps; op++)
        for (unsigned f = 0; f < kForms; f++) {
          if (!compare_handlers[w][op][f]) continue;
          m[compare_handlers[w][op][f]].fused = fused_table.fn[w][op][f];
          m[compare_handlers_bd[w][op][f]].fused = fused_table.fn[w][op][f];
        }
    for (unsigned cc = 0; cc < kConds; cc++)
      for (unsigned sz = 0; sz < kSizes; sz++) m[jcc_handlers[cc][sz]].jcc = int(cc * kSizes + sz);
    for (std::span<const kv_pair_form_t> t : pair_form_tables())
      for (const kv_pair_form_t& p : t) m[p.form].paired = p.first;
    m.erase(nullptr);
    return m;
  }();
  return roles;
}

const fusion_role_t* role_of(kv_handler_fn h) {
  const auto& roles = fusion_roles();
  const auto it = roles.find(h);
  return it == roles.end() ? nullptr : &it->second;
}

}  // namespace

kv_handler_fn kv_flags_live_form(kv_handler_fn handler) {
  const fusion_role_t* r = role_of(handler);
  if (r && r->paired) {
    handler = r->paired;
    r = role_of(handler);
  }
  return r && r->live ? r->live : handler;
}

void kv_unpair_records(kv_decoded_insn_t* first, u32 n) {
  for (u32 k = 0; k < n; k++) {
    const fusion_role_t* r = role_of(first[k].execute1);
    if (r && r->paired) first[k].execute1 = r->paired;
  }
}

void kv_fuse_records(kv_decoded_insn_t* first, u32 n) {
  // The flags first, on the handlers as decoded: the compares that it looks at keep theirs.
  for (u32 k = 0; k + 1 < n; k++) {
    const fusion_role_t* r = role_of(first[k].execute1);
    if (!r || !r->dead) continue;
    const fusion_role_t* next = role_of(first[k + 1].execute1);
    if (next && (next->writer || (next->count_writer && (first[k + 1].imm & 0x1F))))
      first[k].execute1 = r->dead;
  }
  for (u32 k = 0; k + 1 < n; k++) {
    const fusion_role_t* r = role_of(first[k].execute1);
    if (!r || !r->fused) continue;
    const fusion_role_t* next = role_of(first[k + 1].execute1);
    if (!next || next->jcc < 0) continue;
    first[k].execute1 = r->fused[next->jcc / kSizes][next->jcc % kSizes];
    k++;
  }
  // Last, on the handlers as they now stand: a form that goes on directly, where the pair
  // has one. The second record of a pair keeps its own handler, which the form calls.
  const auto& forms = pair_forms();
  for (u32 k = 0; k + 1 < n; k++) {
    const auto it = forms.find({first[k].execute1, first[k + 1].execute1});
    if (it == forms.end()) continue;
    first[k].execute1 = it->second;
    k++;
  }
}

namespace kv_fused {
KV_FUSED_NAMED(KV_INSTANTIATE_FORM)
}  // namespace kv_fused

#endif
