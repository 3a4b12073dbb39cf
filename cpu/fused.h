// Fused records: pairs of instructions of a trace that one handler runs (cpu/fused.cc).
#pragma once

#include <span>

#include "cpu/cpu.h"

#if KV_HANDLER_CHAINING
// Gives each fusable pair among the n records from `first` the handler that runs both.
// The second record of a pair stays as it was decoded.
void kv_fuse_records(kv_decoded_insn_t* first, u32 n);
// The pair forms among the n records from `first` go back to the handlers they stand for:
// a trace that takes in another one's records pairs them again with its own.
void kv_unpair_records(kv_decoded_insn_t* first, u32 n);
// The register SHL, SHR and SAR handlers, each with its variant that writes no flags
// (cpu/shift.cc). by_immediate: the count is the instruction's immediate, so the shift
// writes all six flags whenever that count, masked, is not 0.
struct kv_shift_dead_variant_t {
  kv_handler_fn handler, variant;
  bool by_immediate;
};
std::span<const kv_shift_dead_variant_t> kv_shift_dead_variants();
// The handler that an instruction running alone takes: the one that writes the flags for
// a dead-flags variant (it has no next instruction to overwrite them), the handler a pair
// form stands for (it has no next record), else the handler itself.
kv_handler_fn kv_flags_live_form(kv_handler_fn handler);

// ---- Pair forms: a handler that goes on to a known next handler directly.
//
// Each step of a chain ends in an indirect jump through the next record, which costs
// the host several cycles even when predicted. For the commonest pairs of handlers in
// compiled code the trace builder gives the first record a form of its handler built
// for the second: the same instruction and the same step to the next record (count,
// start address, event test), which then calls the next record's handler by name. Both
// records stay as they were otherwise, so a trace that stops between them resumes at
// the second as before, and the guest cannot tell the two forms apart.
struct kv_pair_form_t {
  kv_handler_fn first, next, form;
};
// One handler's pair forms: `first` its own handler, run<N> its form for next handler N.
#define KV_PAIR_FIRST(NAME, FIRST, CALL)                                                   \
  struct NAME {                                                                            \
    static constexpr kv_handler_fn first = FIRST;                                          \
    template <kv_handler_fn kv_next_handler>                                               \
    static const kv_decoded_insn_t* run(kv_processor_c* cpu, const kv_decoded_insn_t* i) { \
      return CALL;                                                                         \
    }                                                                                      \
  };
#define KV_PAIR(FIRST, NEXT) \
  { FIRST::first, NEXT, &FIRST::template run<NEXT> }

// The pair forms of the handlers of each file.
std::span<const kv_pair_form_t> kv_data_xfer_pair_forms();  // cpu/data_xfer.cc
std::span<const kv_pair_form_t> kv_arith_pair_forms();      // cpu/arith.cc
std::span<const kv_pair_form_t> kv_shift_pair_forms();      // cpu/shift.cc

// The handlers of records that the trace builder rewrote, which pair forms elsewhere name
// as their next handler: the dead-flags variants (cpu/fused.cc, cpu/shift.cc) and the
// fused compare-and-branch handlers (cpu/fused.cc). Each also takes a next handler of
// its own when it is the first of a pair.
namespace kv_fused {
template <unsigned W, unsigned OP, bool kImm, kv_handler_fn kv_next_handler = nullptr>
const kv_decoded_insn_t* alu_flags_dead(kv_processor_c* cpu, const kv_decoded_insn_t* i);
template <unsigned W, bool kImm, kv_handler_fn kv_next_handler = nullptr>
const kv_decoded_insn_t* imul_flags_dead(kv_processor_c* cpu, const kv_decoded_insn_t* i);
template <unsigned W, unsigned OP, bool kByCL, kv_handler_fn kv_next_handler = nullptr>
const kv_decoded_insn_t* shift_reg_flags_dead(kv_processor_c* cpu, const kv_decoded_insn_t* i);
template <unsigned W, unsigned OP, unsigned F, unsigned CC, bool O32>
const kv_decoded_insn_t* cmp_jcc(kv_processor_c* cpu, const kv_decoded_insn_t* i);

// The ones named across files, by their operation numbers: ADD 0, SUB 5, XOR 6 and CMP 7
// (cpu/alu.h); SHL 4 and SHR 5 (cpu/shift.cc); register 0, immediate 1 and memory E,G 2
// forms of the compare; conditions B 2, NZ 5 and NBE 7.
#define KV_FUSED_NAMED(X)           \
  X(alu_flags_dead, (32, 0, false)) \
  X(alu_flags_dead, (32, 0, true))  \
  X(alu_flags_dead, (32, 5, false)) \
  X(alu_flags_dead, (32, 3, false)) \
  X(alu_flags_dead, (32, 6, false)) \
  X(imul_flags_dead, (32, false))   \
  X(cmp_jcc, (32, 7, 0, 2, true))   \
  X(cmp_jcc, (32, 7, 0, 5, true))   \
  X(cmp_jcc, (32, 7, 2, 5, true))   \
  X(cmp_jcc, (32, 7, 1, 7, true))
#define KV_SHIFT_NAMED(X)                 \
  X(shift_reg_flags_dead, (32, 5, false)) \
  X(shift_reg_flags_dead, (32, 4, false)) \
  X(shift_reg_flags_dead, (16, 5, false))
#define KV_UNPAREN(...) __VA_ARGS__
#define KV_EXTERN_FORM(NAME, ARGS) \
  extern template const kv_decoded_insn_t* NAME<KV_UNPAREN ARGS>(kv_processor_c*, const kv_decoded_insn_t*);
#define KV_INSTANTIATE_FORM(NAME, ARGS) \
  template const kv_decoded_insn_t* NAME<KV_UNPAREN ARGS>(kv_processor_c*, const kv_decoded_insn_t*);
KV_FUSED_NAMED(KV_EXTERN_FORM)
KV_SHIFT_NAMED(KV_EXTERN_FORM)
}  // namespace kv_fused
#endif
