// The debugger's view of the VGA window 0xA0000-0xBFFFF: one byte as the display
// adapter currently maps it. Guest memory knows no display adapter: the board fills this
// record (machine/board.cc). Left empty, the window reads as zeros and ignores writes, as
// it does while no adapter is loaded.
#pragma once

#include "framework/build_options.h"
#include "framework/types.h"

#if KV_DEBUGGER
struct kv_mem_vga_window_t {
  u8 (*read)(u64 addr);
  void (*write)(u64 addr, u8 value);
};
extern kv_mem_vga_window_t kv_mem_vga_window;
#endif
