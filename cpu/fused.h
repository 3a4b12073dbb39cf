// Fused records: pairs of instructions of a trace that one handler runs (cpu/fused.cc).
#pragma once

#include <span>

#include "cpu/cpu.h"

#if KV_HANDLER_CHAINING
// Gives each fusable pair among the n records from `first` the handler that runs both.
// The second record of a pair stays as it was decoded.
void kv_fuse_records(kv_decoded_insn_t* first, u32 n);
// The register SHL, SHR and SAR handlers, each with its variant that writes no flags
// (cpu/shift.cc). by_immediate: the count is the instruction's immediate, so the shift
// writes all six flags whenever that count, masked, is not 0.
struct kv_shift_dead_variant_t {
  kv_handler_fn handler, variant;
  bool by_immediate;
};
std::span<const kv_shift_dead_variant_t> kv_shift_dead_variants();
// The handler that writes the flags for a dead-flags variant, else the handler itself: an
// instruction that runs alone has no next one to overwrite them.
kv_handler_fn kv_flags_live_form(kv_handler_fn handler);
#endif
