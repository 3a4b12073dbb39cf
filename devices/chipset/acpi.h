// The ACPI power-management function (bus 0, devfunc 0x0B) in the shape of a PIIX4
// function 3, present with the i440FX only: the PM register block of 64 ports with the
// 3.579545 MHz PM timer, status/enable/control, the SCI through the PCI interrupt
// routing, suspend to RAM and soft power off; a 16-port SMBus host block whose
// transactions never run; the reaction to APM commands; the debug port 0xB044; and the
// general-purpose event block at 0xAFE0 that the firmware's ACPI tables name.
#pragma once

#include "devices/bus/iface.h"
#include "framework/types.h"

class kv_acpi_pm_c : public kv_acpi_iface_c {
 public:
  kv_acpi_pm_c();
  ~kv_acpi_pm_c() override;

  void init() override;
  void reset(unsigned kind) override;
  void declare_state() override;
  void on_state_restored() override;

  void on_apm_command(u8 value) override;
  u32 read_config(u8 address, unsigned len) override;
  void write_config(u8 address, u32 value, unsigned len) override;

  static u32 read_handler(void* owner, u32 port, unsigned len);
  static void write_handler(void* owner, u32 port, u32 value, unsigned len);
  static void timer_handler(void* owner);
  static u32 gpe_read_handler(void* owner, u32 port, unsigned len);
  static void gpe_write_handler(void* owner, u32 port, u32 value, unsigned len);

  // The PM timer: emulated microseconds at 3.579545 MHz.
  static u64 pm_ticks();
  // Sets the overflow status when due, drives the SCI and re-arms the "ACPI" timer.
  void refresh_sci_and_timer();

  u8 devfunc = 0x0B;
  u32 pm_base = 0;  // I/O bases currently mapped; 0 = none
  u32 sm_base = 0;
  u16 pmsts = 0;
  // The wake status a suspend to RAM leaves for the resuming guest across its reset.
  u16 pmsts_after_reset = 0;
  u16 pmen = 0;
  u16 pmcntrl = 0;
  // The GPE0 block: status (write one to clear) and enable. Nothing on this board raises a
  // general-purpose event, so a status bit is never set; the block must still read as
  // clear, or the guest's event handlers run for events that never happened (an all-ones
  // read makes Linux eject every PCI slot the tables list as hot-pluggable).
  u16 gpe_sts = 0;
  u16 gpe_en = 0;
  u64 tmr_overflow_time = 0;  // PM-timer count at which PMSTS bit 0 becomes set
  int timer_id = 10000;
  struct {
    u8 stat, ctl, cmd, addr, data0, data1, index;
    u8 data[32];
  } smbus = {};

 private:
  u32 read(u32 port);
  void write(u32 port, u32 value);
  void write_pm(unsigned reg, u32 value);
  void write_pm_control(u32 value);
  void remap_pm_block();
  void remap_smbus_block();
  bool smbus_enabled() const { return (pci_conf[0x04] & 0x01) || (pci_conf[0xD2] & 0x01); }
};

KV_DEVICE_EXTERN(acpi, kv_acpi_pm_c)
