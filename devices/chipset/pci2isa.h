// The PCI-to-ISA bridge, function 0 of the south bridge at bus 0, device 1: a PIIX3 with
// the i440FX, a PIIX with the i430FX. It routes the four PCI interrupt lines PIRQA-PIRQD
// to ISA IRQs (and to I/O APIC inputs 16-19), holds the interrupt controllers'
// edge/level registers (ports 0x4D0/0x4D1), the APM ports 0xB2/0xB3 and the reset
// control register at 0xCF9, and in its configuration space switches the BIOS ROM write
// enable and, with the i440FX, the I/O APIC's window.
#pragma once

#include "devices/bus/iface.h"
#include "framework/types.h"

class kv_isa_bridge_c : public kv_pci2isa_iface_c {
 public:
  kv_isa_bridge_c();
  ~kv_isa_bridge_c() override;

  void init() override;
  void reset(unsigned kind) override;
  void declare_state() override;
  void on_state_restored() override;
#if KV_DEBUGGER
  void show_info(int argc, char* argv[]) override;
#endif

  void pci_set_irq(u8 devfunc, unsigned pin, unsigned level) override;
  u32 read_config(u8 address, unsigned len) override;
  void write_config(u8 address, u32 value, unsigned len) override;

  static u32 read_handler(void* owner, u32 port, unsigned len);
  static void write_handler(void* owner, u32 port, u32 value, unsigned len);

  u32 chipset = 1;  // 0 i430FX, 1 i440FX
  u8 elcr1 = 0;     // bit n: IRQ n level-triggered
  u8 elcr2 = 0;     // bit n: IRQ 8+n level-triggered
  u8 apmc = 0;
  u8 apms = 0;
  u8 irq_registry[16] = {};  // per ISA IRQ: bit n = PIRQ n routed there
  u32 irq_level[16] = {};    // per ISA IRQ: bit d = PCI device d asserts a PIRQ routed there
  u8 pci_reset = 0;          // bit 1 of the last write to 0xCF9

 private:
  u32 read(u32 port);
  void write(u32 port, u8 value);
  void route_pirq(unsigned pirq, u8 irq);
  void unroute_pirq(unsigned pirq, u8 new_value);
  void set_ioapic_window(u8 enable_reg, u8 offset_reg);
};

KV_DEVICE_EXTERN(pci2isa, kv_isa_bridge_c)
