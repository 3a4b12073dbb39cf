// Fused records: pairs of instructions of a trace that one handler runs (cpu/fused.cc).
#pragma once

#include "cpu/cpu.h"

#if KV_HANDLER_CHAINING
// Gives each fusable pair among the n records from `first` the handler that runs both.
// The second record of a pair stays as it was decoded.
void kv_fuse_records(kv_decoded_insn_t* first, u32 n);
#endif
