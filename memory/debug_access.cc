// Guest memory: the internal debugger's physical access (kelvodbg only).
//
// The debugger sees physical memory as the chipset maps it but without the A20 mask and
// without device ranges, byte by byte; the VGA window goes to the display adapter.
#include "framework/build_options.h"

#if KV_DEBUGGER

#include "memory/cpu_hooks.h"
#include "memory/guest_memory.h"
#include "memory/vga_window.h"

kv_mem_vga_window_t kv_mem_vga_window = {};

namespace {

inline bool in_vga_window(u64 a) { return a >= 0xA0000 && a < 0xC0000; }
inline bool in_shadow_range(u64 a) { return a >= 0xC0000 && a < 0x100000; }
inline bool in_bios_area(u64 a) { return a >= 0xFFE00000 && a <= 0xFFFFFFFF; }

// CRC-32/BZIP2 with a register that runs on across calls, so a range is summed page by
// page without a buffer of its own size.
u32 crc_table[256];

void fill_crc_table() {
  if (crc_table[1]) return;
  for (u32 i = 0; i < 256; i++) {
    u32 c = i << 24;
    for (int k = 0; k < 8; k++) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
    crc_table[i] = c;
  }
}

u32 crc_run(u32 crc, const u8* data, u64 len) {
  for (u64 i = 0; i < len; i++) crc = (crc << 8) ^ crc_table[(crc >> 24) ^ data[i]];
  return crc;
}

}  // namespace

bool kv_guest_memory_c::debugReadPhysical(kv_processor_c* cpu, u64 addr, unsigned len, u8* data) {
  if (!vector) return false;
  bool ok = true;
  for (unsigned i = 0; i < len; i++) {
    u64 a = addr + i;
    u8* src;
    if (in_bios_area(a)) {
      // The BIOS area shadows RAM below 4 GB for the guest, so it does for the debugger.
      src = rom + (a & (KV_MEM_BIOS_AREA_LEN - 1));
    } else if (a >= len_of_ram()) {
      data[i] = 0xFF;
      ok = false;
      continue;
    } else if (in_vga_window(a)) {
      if (!(smram_enable || cpu_in_smm(cpu))) {
        data[i] = kv_mem_vga_window.read ? kv_mem_vga_window.read(a) : 0;
        continue;
      }
      src = ram_ptr(a);
    } else if (in_shadow_range(a)) {
      src = (pci_enabled && memtype[shadow_area(a)][0]) ? ram_ptr(a) : legacy_rom_ptr(a);
    } else {
      src = ram_ptr(a);
    }
    data[i] = src ? *src : 0xFF;
  }
  return ok;
}

bool kv_guest_memory_c::debugWritePhysical(u64 addr, unsigned len, const u8* data) {
  if (!vector || addr > len_of_ram() || len > len_of_ram() - addr) return false;
  for (unsigned i = 0; i < len; i++) {
    u64 a = addr + i;
    u8* dst = nullptr;
    if (a >= 0xFFE00000) continue;
    if (in_vga_window(a)) {
      if (!smram_enable) {
        if (kv_mem_vga_window.write) kv_mem_vga_window.write(a, data[i]);
        continue;
      }
      dst = ram_ptr(a);
    } else if (in_shadow_range(a)) {
      if (!(pci_enabled && memtype[shadow_area(a)][1] == 1)) continue;
      dst = ram_ptr(a);
    } else {
      dst = ram_ptr(a);
    }
    if (!dst) continue;
    // Code patched from the debugger must not run from stale decoded instructions.
    invalidate_stamped(a, u32(1) << ((a & 0xFFF) >> 7));
    *dst = data[i];
  }
  return true;
}

bool kv_guest_memory_c::debugCrcPhysical(u64 first, u64 last, u32* crc) {
  *crc = 0;
  if (!vector || first > last || last >= len_of_ram()) return false;
  fill_crc_table();
  u32 reg = 0xFFFFFFFFu;
  u64 a = first;
  for (;;) {
    u64 page_end = (a | 0xFFF) < last ? (a | 0xFFF) : last;
    u8* p = ram_ptr(a);
    if (!p) return false;
    reg = crc_run(reg, p, page_end - a + 1);
    if (page_end == last) break;
    a = page_end + 1;
  }
  *crc = ~reg;
  return true;
}

#endif  // KV_DEBUGGER
