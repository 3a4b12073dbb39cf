// The IDE function of the PIIX3 (PIIX with the i430FX) at bus 0, device 1, function 1:
// its configuration space and the bus-master DMA engines of ATA channels 0 and 1 in the
// 16 ports at BAR4. A running engine walks the guest's physical region descriptor table
// one entry per timer step, moving sectors between the drive and guest memory.
#pragma once

#include "devices/bus/iface.h"
#include "framework/types.h"

class kv_parameter_c;

#define KV_BM_BUFFER_BYTES 131072

struct bm_channel_t {
  u32 cmd_ssbm;
  u32 cmd_rwcon;
  u8 status;
  u32 dtpr;
  u32 prd_current;
  int timer_id;
  u8* buffer;
  u8* buffer_top;
  u8* buffer_idx;
};

class kv_piix3_ide_c : public kv_pci_ide_iface_c {
 public:
  kv_piix3_ide_c();
  ~kv_piix3_ide_c() override;

  void init() override;
  void reset(unsigned kind) override;
  void declare_state() override;
  void on_state_restored() override;

  bool busmaster_ready() override { return busmaster_base != 0; }
  void busmaster_flag_irq(unsigned channel) override;
  u32 read_config(u8 address, unsigned len) override;
  void write_config(u8 address, u32 value, unsigned len) override;

  static u32 bm_port_read(void* owner, u32 port, unsigned len);
  static void bm_port_write(void* owner, u32 port, u32 value, unsigned len);
  static void bm_timer_handler(void* owner);
  static s64 save_buffer_pointer(void* owner, kv_parameter_c* param);
  static void restore_buffer_pointer(void* owner, kv_parameter_c* param, s64 value);

  void bm_timer(unsigned channel);

  u32 busmaster_base = 0;
  u32 chipset = 1;
  bm_channel_t channels[2] = {};

 private:
  void remap_busmaster();
  u32 read_guest_dword(u32 addr);
  void copy_to_guest(u32 addr, const u8* data, u32 count);
  void copy_from_guest(u32 addr, u8* data, u32 count);
  void fail_transfer(bm_channel_t& ch);
};

KV_DEVICE_EXTERN(pci_ide, kv_piix3_ide_c)
