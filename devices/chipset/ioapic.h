// The board's 82093AA I/O APIC: 24 interrupt inputs, each with a 64-bit redirection
// entry, turned into messages on the processors' APIC bus. ISA lines arrive from the
// interrupt controller (line 0 on input 2), the four PCI interrupt lines on inputs 16-19
// from the PCI-to-ISA bridge. The guest programs it through a 4 KB window at 0xFEC00000
// (movable by the bridge with the i440FX): IOREGSEL at offset 0x00 selects a register,
// IOWIN at 0x10 reads and writes it. Remote IRR and EOI handling are not modelled.
#pragma once

#include "devices/bus/iface.h"
#include "framework/types.h"

#define KV_IOAPIC_INPUTS 24
#define KV_IOAPIC_DEFAULT_BASE 0xFEC00000u

// Bits of an entry's low word.
enum : u32 {
  IOAPIC_DELIVERY_STATUS = 1u << 12,  // a delivery failed and is pending
  IOAPIC_REMOTE_IRR = 1u << 14,       // never set
  IOAPIC_TRIGGER_LEVEL = 1u << 15,
  IOAPIC_MASKED = 1u << 16,
};

struct ioapic_entry_t {
  u32 lo;  // vector, delivery mode, destination mode, status, polarity, trigger, mask
  u32 hi;  // bits 24-31: destination
  u8 vector() const { return u8(lo); }
  u8 delivery_mode() const { return (lo >> 8) & 7; }
  u8 dest_mode() const { return (lo >> 11) & 1; }
  u8 polarity() const { return (lo >> 13) & 1; }
  u8 trigger_mode() const { return (lo >> 15) & 1; }
  bool masked() const { return (lo & IOAPIC_MASKED) != 0; }
  u8 destination() const { return u8(hi >> 24); }
  // The debug and debugger text of the entry's fields.
  void describe(char* buffer, unsigned size) const;
};

class kv_io_apic_c : public kv_ioapic_iface_c {
 public:
  kv_io_apic_c();
  ~kv_io_apic_c() override;

  void init() override;
  void reset(unsigned kind) override;
  void declare_state() override;
#if KV_DEBUGGER
  void show_info(int argc, char* argv[]) override;
#endif

  void set_mmio_window(bool enable, u16 offset) override;
  void note_eoi(u8 vector) override;
  void set_irq_level(u8 input, bool level) override;

  static bool mem_read_handler(u64 addr, u32 len, void* data, void* owner);
  static bool mem_write_handler(u64 addr, u32 len, void* data, void* owner);

  u32 enabled = 0;
  u64 base_address = KV_IOAPIC_DEFAULT_BASE;
  u32 id = 0;
  u32 arbitration_id = 0;  // loaded from the id at every id write, read-only
  u32 ioregsel = 0;
  u32 intin = 0;  // bit n: level of input n
  u32 irr = 0;    // bit n: input n waits for delivery
  ioapic_entry_t ioredtbl[KV_IOAPIC_INPUTS] = {};

 private:
  u32 read_aligned(u64 addr);
  void write_aligned(u64 addr, u32 value);
  u32 read_register();
  void write_register(u32 value);
  void service_ioapic();
  void attach_window();
  void detach_window();
};

KV_DEVICE_EXTERN(ioapic, kv_io_apic_c)
