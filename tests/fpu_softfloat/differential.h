// The differential harness: random TestFloat-style operands under random rounding
// modes, DAZ/FTZ and exception masks, run through the library and through the host, and
// compared as the guest would see them (result bits and the merged MXCSR or x87 status
// word).
#pragma once

#include <string>
#include <vector>

#include "fpu/softfloat.h"
#include "tests/fpu_softfloat/host_fpu.h"
#include "tests/fpu_softfloat/operands.h"

namespace kv_test {

struct diff_report {
  u64 cases = 0;
  u64 mismatches = 0;
  std::string detail;  // the first few mismatches
  void mismatch(const std::string& line);
};

std::string hex(u64 v);
std::string hex(extended80_t v);

// The records the instruction handlers build, and the merges they apply.
fp_control_t mxcsr_record(u32 mxcsr);
fp_control_t cw_record(u16 cw);
// The six MXCSR flags a guest sees after an operation raised `flags`.
u32 mxcsr_merge(u32 flags, u32 masks);
// The x87 status word after an operation raised `flags` from a clean status word;
// `stop` receives the unmasked bits that forbid the write-back.
u16 x87_merge(u32 flags, u16 cw, bool store, u32& stop);

u32 random_mxcsr(operand_gen& g);
u16 random_cw(operand_gen& g);

struct sse_case_info {
  kv_host::sse_op op;
  const char* name;
};
const std::vector<sse_case_info>& sse_ops();
std::vector<sse_case_info> vex_sse_ops();  // half conversions and fused multiply-adds

struct x87_case_info {
  kv_host::x87_op op;
  const char* name;
};
const std::vector<x87_case_info>& x87_ops();

diff_report check_sse(kv_host::sse_op op, u64 seed, u64 count);
diff_report check_predicates(bool dbl, u64 seed, u64 count);
diff_report check_x87(kv_host::x87_op op, u64 seed, u64 count);
diff_report check_quad(kv_host::quad_op op, u64 seed, u64 count);
diff_report check_quad_conversions(u64 seed, u64 count);

}  // namespace kv_test
