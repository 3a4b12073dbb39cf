// Small helpers shared by the chipset's PCI functions: the byte-wise view of a
// configuration space.
#pragma once

#include "framework/build_options.h"
#include "framework/types.h"

// `len` bytes (0 to 4) of a 256-byte configuration space from `address` upward,
// little-endian. Bytes past register 0xFF read as 0: the configuration mechanism may
// start a dword access at register 0xFF.
u32 kv_pci_conf_read(const u8* conf, unsigned address, unsigned len);

#if KV_DEBUGGER
// The debugger's "dump=full" view: a heading and 16 lines of 16 bytes.
void kv_pci_conf_dump(const u8* conf);
// The option part of a PCI function's device display: without arguments the list of
// options of `device`, else the configuration dump for each "dump=full".
void kv_pci_show_options(const char* device, const u8* conf, int argc, char* argv[]);
#endif
