// The board's two cascaded 8259A interrupt controllers, modelled as one core device.
//
// The master owns ports 0x20-0x21 and ISA lines 0-7, the slave ports 0xA0-0xA1 and lines
// 8-15, and the slave's output drives master input 2. Lines are edge-triggered as the
// guest programs them; level triggering comes only from the PCI-to-ISA bridge's
// edge/level registers through `set_mode`. The master's output is INTR of CPU 0; every
// line but 2 is mirrored to the I/O APIC when one is present. A PCI interrupt the bridge
// routes to a line an ISA device also uses shares the pin, as the wires on the board do.
#pragma once

#include "devices/bus/iface.h"
#include "framework/types.h"

// One 8259A. Flags are u32 so the saved state can shadow them directly.
struct pic_chip_t {
  u8 interrupt_offset;  // vector base from ICW2, low three bits 0
  u8 auto_eoi;
  u8 imr;  // bit set = line masked
  u8 isr;
  u8 irr;
  u8 read_reg_select;  // command-port read: 0 IRR, 1 ISR
  u8 irq;              // line the last service pass signalled
  u8 lowest_priority;  // the highest priority is the line after it, wrapping 7 to 0
  u32 INT;             // this chip's output is asserted
  u8 IRQ_in;           // level of the eight input pins
  u32 in_init;
  u32 requires_4;
  u8 byte_expected;  // next initialisation word: 2, 3 or 4
  u32 special_mask;
  u32 polled;
  u32 rotate_on_autoeoi;
  u8 edge_level;  // bit set = level-triggered
};

class kv_pic_c : public kv_pic_iface_c {
 public:
  kv_pic_c();
  ~kv_pic_c() override;

  void init() override;
  // A machine reset leaves both controllers as they are.
  void reset(unsigned kind) override {}
  void declare_state() override;
#if KV_DEBUGGER
  void show_info(int argc, char* argv[]) override;
#endif

  void raise_irq(unsigned line) override;
  void lower_irq(unsigned line) override;
  void set_pci_line(unsigned line, bool level) override;
  void set_mode(int master, u8 mode) override;
  u8 IAC() override;

  static u32 read_handler(void* owner, u32 port, unsigned len);
  static void write_handler(void* owner, u32 port, u32 value, unsigned len);

  pic_chip_t master;
  pic_chip_t slave;
  // The sources of the sixteen pins, bit n for line n: the ISA devices' requests and the
  // PCI interrupts the bridge routes there. A pin is high while either holds it.
  u16 isa_lines = 0;
  u16 pci_lines = 0;

 private:
  void drive(unsigned line, u16* sources, bool level);
  u32 read(u32 port);
  void write(u32 port, u32 value);
  void write_command(pic_chip_t& pic, bool is_master, u8 value);
  void write_data(pic_chip_t& pic, bool is_master, u8 value);
  void set_mask(pic_chip_t& pic, bool is_master, u8 value);
  void service(pic_chip_t& pic, bool is_master);
  void service_master_pic() { service(master, true); }
  void service_slave_pic() { service(slave, false); }
  void acknowledge(pic_chip_t& pic);
  void clear_highest_isr(pic_chip_t& pic);
  u8 poll(pic_chip_t& pic, bool is_master);
};

KV_DEVICE_EXTERN(pic, kv_pic_c)
