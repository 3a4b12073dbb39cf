// The board's ends of the APIC bus, kept apart from the bus itself so that a CPU built
// without the devices (as the CPU tests do) links without them.
#include "cpu/apic.h"
#include "devices/apic_bus.h"
#include "devices/device_registry.h"

void kv_connect_apic_bus() {
  kv_apic_bus_links.deliver_on_apic_bus = [](u8 vector, u8 dest, u8 delivery_mode, u8 dest_mode, u8 level,
                                             u8 trig_mode) {
    return deliver_on_apic_bus(vector, dest, delivery_mode, dest_mode != 0, level, trig_mode);
  };
  kv_apic_bus_links.send_smi_to_bsp = send_smi_to_bsp;
  kv_lapic_eoi_notice = [](u8 vector) {
    if (device_registry.active_ioapic) device_registry.active_ioapic->note_eoi(vector);
  };
}
