// What the internal debugger reads of the CPU's segment and table registers.
#pragma once

#include "framework/types.h"

// A segment register as the debugger shows it: the selector and the descriptor rebuilt
// from the cache.
struct kv_dbg_segment_t {
  u16 sel;
  u32 des_l, des_h;  // the low and high dwords of the 8-byte descriptor
  u32 valid;
  u32 dword3;  // bits 32-63 of the base
};

struct kv_dbg_table_reg_t {
  u64 base;
  u16 limit;
};
