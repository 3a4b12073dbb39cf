// The debugger's bytes of the VGA window come from the display adapter, or from the
// registry's stub (which reports the missing adapter) while none is loaded.
#include "memory/vga_window.h"

#if KV_DEBUGGER
#include "devices/device_registry.h"

u8 kv_mem_vga_window_read(u64 addr) { return device_registry.active_vga->mem_read(addr); }

void kv_mem_vga_window_write(u64 addr, u8 value) { device_registry.active_vga->mem_write(addr, value); }
#endif
