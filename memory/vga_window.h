// The debugger's view of the VGA window 0xA0000-0xBFFFF: one byte as the display
// adapter currently maps it. Kept in one place so guest memory depends on the display
// adapter's interface only here.
#pragma once

#include "framework/build_options.h"
#include "framework/types.h"

#if KV_DEBUGGER
u8 kv_mem_vga_window_read(u64 addr);
void kv_mem_vga_window_write(u64 addr, u8 value);
#endif
