/*
 * Reads little-endian values from a PCI function's configuration bytes and, in debugger builds,
 * prints that space. The option handler calls the dump for each matching argument; nothing here
 * writes to the space or keeps state.
 */
#include "devices/chipset/chipset_helpers.h"

#include <cstring>

#if KV_DEBUGGER
#include "framework/debug_hooks.h"
#endif

u32 kv_pci_conf_read(const u8* conf, unsigned address, unsigned len) {
  u32 value = 0;
  for (unsigned i = 0; i < len && i < 4; i++) {
    unsigned a = address + i;
    // A 4-byte read at 0xFE takes registers 0xFE and 0xFF into bits 0-15 and leaves bits 16-31
    // zero.
    if (a > 0xFF) break;
    value |= u32(conf[a]) << (8 * i);
  }
  return value;
}

#if KV_DEBUGGER
void kv_pci_conf_dump(const u8* conf) {
  kv_dbg_print_text("\nPCI config space\n\n");
  for (unsigned row = 0; row < 16; row++) {
    kv_dbg_print_text("%04x ", row * 16);
    for (unsigned col = 0; col < 16; col++) kv_dbg_print_text(" %02x", conf[row * 16 + col]);
    kv_dbg_print_text("\n");
  }
}

void kv_pci_show_options(const char* device, const u8* conf, int argc, char* argv[]) {
  if (argc == 0) {
    kv_dbg_print_text("\nSupported options:\n");
    kv_dbg_print_text("info device '%s' 'dump=full' - show PCI config space\n", device);
    return;
  }
  for (int i = 0; i < argc; i++) {
    if (!strcmp(argv[i], "dump=full"))
      kv_pci_conf_dump(conf);
    else
      kv_dbg_print_text("\nUnknown option: '%s'\n", argv[i]);
  }
}
#endif
