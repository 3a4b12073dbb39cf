// The PCI host bridge at bus 0, device 0, function 0: the memory controller of an
// i430FX ("TSC") or i440FX ("PMC") chipset. Three of its configuration registers act on
// the machine: the PAM registers map the shadow areas of 0xC0000-0xFFFFF to RAM or ROM,
// the SMRAM control register opens and closes system-management RAM, and the DRAM row
// boundaries are preset from the configured RAM size. No ports, no interrupts: the guest
// reaches it only through the configuration mechanism.
#pragma once

#include "devices/bus/device_model.h"
#include "framework/types.h"

enum { KV_CHIPSET_I430FX = 0, KV_CHIPSET_I440FX = 1 };

class kv_host_bridge_c : public kv_device_model_c, public kv_pci_function_c {
 public:
  kv_host_bridge_c();
  ~kv_host_bridge_c() override;

  void init() override;
  void reset(unsigned kind) override;
  void declare_state() override;
  void on_state_restored() override;
#if KV_DEBUGGER
  void show_info(int argc, char* argv[]) override;
#endif

  u32 read_config(u8 address, unsigned len) override;
  void write_config(u8 address, u32 value, unsigned len) override;

  const char* chip_name() const { return chipset == KV_CHIPSET_I440FX ? "i440FX PMC" : "i430FX TSC"; }
  // The DRAM row boundaries (cumulative, in the chip's units) for `ram_mb` of RAM.
  static void compute_drb(u32 chipset, u32 ram_mb, u8 rows[8]);

  u32 chipset = KV_CHIPSET_I440FX;
  u8 drb_defaults[8] = {};
  u8 drb_mismatch = 0;  // bit n: row register n differs from its default

 private:
  void write_pam(u8 address, u8 value);
  // Guest memory's shadow-area flags as the PAM register at `address` says.
  void apply_pam(u8 address);
  void write_smram(u8 value);
};

KV_DEVICE_EXTERN(pci, kv_host_bridge_c)
