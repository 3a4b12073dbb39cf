// The processors' side of the chipset's interrupt messages: the APIC bus that carries
// the I/O APIC's messages and the bootstrap processor's SMI input. The CPU component
// fills these in when it creates its local APICs; until it does, no message is accepted
// and an SMI request goes nowhere.
#pragma once

#include "framework/types.h"

struct kv_apic_bus_links_t {
  // Hands an interrupt message to the local APICs; true when at least one accepted it.
  // dest_mode 0 is physical, 1 logical; `level` carries the entry's polarity bit.
  bool (*deliver_on_apic_bus)(u8 vector, u8 dest, u8 delivery_mode, u8 dest_mode, u8 level, u8 trig_mode);
  // Raises a system-management interrupt on CPU 0 only.
  void (*send_smi_to_bsp)();
};

extern kv_apic_bus_links_t kv_apic_bus_links;
