// The board's two cascaded 8237A DMA controllers as one core device.
//
// Controller 1 serves the 8-bit channels 0-3 (ports 0x00-0x0F), controller 2 the 16-bit
// channels 4-7 (even ports 0xC0-0xDE); the page registers sit at 0x80-0x8F. Channel 4
// is the cascade that carries controller 1's requests. A device claims a channel with
// two transfer callbacks and drives its request with `set_DRQ`; the controller then asks
// the CPU for the bus (HRQ), and each grant (`raise_HLDA`, at an instruction boundary)
// moves one burst of at most 512 bytes between guest memory and the device.
#pragma once

#include "devices/bus/iface.h"
#include "framework/types.h"

#define KV_DMA_BURST_BYTES 512

// Mode register fields.
enum { DMA_MODE_DEMAND = 0, DMA_MODE_SINGLE = 1, DMA_MODE_BLOCK = 2, DMA_MODE_CASCADE = 3 };
enum { DMA_TRANSFER_VERIFY = 0, DMA_TRANSFER_WRITE = 1, DMA_TRANSFER_READ = 2 };

// Flags are u32 so the saved state can shadow them directly.
struct dma_channel_t {
  u8 mode_type;
  u32 address_decrement;
  u32 autoinit_enable;
  u8 transfer_type;
  u16 base_address;  // bytes on channels 0-3, words on 4-7
  u16 current_address;
  u16 base_count;  // units to transfer minus one
  u16 current_count;
  u8 page_reg;  // address bits 23-16
  bool in_use;  // claimed by a device; not saved
};

struct dma_controller_t {
  u32 DRQ[4];
  u32 DACK[4];
  u32 mask[4];
  u32 flip_flop;  // 0: low byte next
  u8 status_reg;  // bits 3-0 terminal count, 7-4 request pending
  u8 command_reg;
  u32 ctrl_disabled;
  dma_channel_t chan[4];
};

struct dma_channel_hooks_t {
  dma_transfer_fn dmaDeliver8;
  dma_transfer_fn dmaWrite8;
  dma_transfer_fn dmaDeliver16;
  dma_transfer_fn dmaWrite16;
};

class kv_dma_c : public kv_dma_iface_c {
 public:
  kv_dma_c();
  ~kv_dma_c() override;

  void init() override;
  void reset(unsigned kind) override;
  void declare_state() override;
#if KV_DEBUGGER
  void show_info(int argc, char* argv[]) override;
#endif

  bool registerDMA8Channel(unsigned channel, dma_transfer_fn deliver, dma_transfer_fn write,
                           const char* name) override;
  bool registerDMA16Channel(unsigned channel, dma_transfer_fn deliver, dma_transfer_fn write,
                            const char* name) override;
  bool unregisterDMAChannel(unsigned channel) override;
  bool get_TC() override { return TC; }
  void set_DRQ(unsigned channel, bool level) override;
  void raise_HLDA() override;

  static u32 read_handler(void* owner, u32 port, unsigned len);
  static void write_handler(void* owner, u32 port, u32 value, unsigned len);

  dma_controller_t s[2] = {};
  bool HLDA = false;
  bool TC = false;
  u8 ext_page[16] = {};
  dma_channel_hooks_t h[4] = {};

 private:
  u32 read(u32 port);
  void write(u32 port, u32 value, unsigned len);
  void control_HRQ(int ma_sl);
  void set_mask_bits(int ma_sl, u8 masks);
};

KV_DEVICE_EXTERN(dma, kv_dma_c)
