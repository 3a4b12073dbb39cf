// The NE2000: a DP8390 network controller with 32 KB of packet memory and a 32-byte
// station-address PROM, on the ISA bus (fixed ports and IRQ) or as the PCI RTL8029.
//
// Port map, offsets from the I/O base:
//   0x00       byte/word         command register (CR)
//   0x01-0x0F  byte/word         the registers of the page CR selects (0-3)
//   0x10       byte/word(/dword on PCI)  remote-DMA data port
//   0x1F       byte              reset port (a read resets)
// Card address space: 0x0000-0x001F PROM (read-only), 0x4000-0xBFFF packet memory.
#pragma once

#include "devices/bus/device_model.h"
#include "devices/network/netmod.h"
#include "framework/plugin.h"

#define KV_NE2K_MEMSTART 0x4000u
#define KV_NE2K_MEMSIZE 0x8000u
#define KV_NE2K_MEMEND (KV_NE2K_MEMSTART + KV_NE2K_MEMSIZE)

struct dp8390_regs_t {
  u32 stop, start, tx_packet;
  u8 rdma_cmd, pgsel;
  u32 pkt_rx, pkt_tx, rx_err, tx_err, overwrite, cnt_oflow, rdma_done, reset;  // ISR
  u32 rx_inte, tx_inte, rxerr_inte, txerr_inte, overw_inte, cofl_inte, rdma_inte, imr_reserved;
  u32 wdsize, endian, longaddr, loop, auto_rx;  // DCR
  u8 fifo_size;
  u32 crc_disable;  // TCR
  u8 loop_cntl;
  u32 ext_stoptx, coll_prio;
  u8 tcr_reserved;
  u32 tx_ok, tsr_reserved, collided, aborted, no_carrier, fifo_ur, cd_hbeat, ow_coll;  // TSR
  u32 errors_ok, runts_ok, broadcast, multicast, promisc, monitor, rcr_reserved;       // RCR
  u32 rx_ok, bad_crc, bad_falign, fifo_or, rx_missed, rx_mbit, rx_disabled, deferred;  // RSR
  // Pointers and counters, cleared together by a hard reset.
  u16 local_dma;
  u8 page_start, page_stop, bound_ptr, tx_page_start, num_coll;
  u16 tx_bytes;
  u8 fifo;
  u16 remote_dma, remote_start, remote_bytes;
  u8 tallycnt_0, tallycnt_1, tallycnt_2;
  u8 physaddr[6];
  u8 curr_page;
  u8 mchash[8];
  u8 rempkt_ptr, localpkt_ptr;
  u16 address_cnt;
  u8 prom[32];
  u8 mem[KV_NE2K_MEMSIZE];
};

class kv_ne2k_nic_c : public kv_device_model_c, public kv_pci_function_c {
 public:
  kv_ne2k_nic_c();
  ~kv_ne2k_nic_c() override;

  void init() override;
  void reset(unsigned kind) override;
  void declare_state() override;
  void on_state_restored() override;
#if KV_DEBUGGER
  void show_info(int argc, char* argv[]) override;
  // One register's block, a page's registers (`reg` -1) or pages 0-2 (`page` -1);
  // `brief` leaves out the heading and the second register of a pair.
  void dump_registers(int page, int reg, int brief);
#endif
  u32 read_config(u8 address, unsigned len) override;
  void write_config(u8 address, u32 value, unsigned len) override;

  u32 read_port(u32 port, unsigned len);
  void write_port(u32 port, u32 value, unsigned len);
  void rx_frame(const u8* frame, unsigned length);
  u32 rx_status() const;
  void tx_timer();

  static u32 multicast_hash_index(const u8* dst);

  dp8390_regs_t s;
  u32 base_ioaddr = 0;
  u32 irq = 0;
  int tx_timer_id = 10000;
  u32 tx_timer_active = 0;
  int status_item_id = -1;
  u32 pci_enabled = 0;
  u8 devfunc = 0;
  kv_packet_mover_c* mover = nullptr;

 private:
  static u32 port_read_entry(void* owner, u32 port, unsigned len);
  static void port_write_entry(void* owner, u32 port, u32 value, unsigned len);
  static void tx_timer_entry(void* owner);
  static void rx_entry(void* card, const void* frame, u32 length);
  static u32 rx_status_entry(void* card);
  static bool rom_read_entry(u64 addr, u32 len, void* data, void* owner);
  static bool rom_write_entry(u64 addr, u32 len, void* data, void* owner);

  u32 read_command_reg();
  void write_command_reg(u8 value);
  u32 page0_read(unsigned reg, unsigned len);
  void page0_write(unsigned reg, u32 value, unsigned len);
  u32 page1_read(unsigned reg, unsigned len);
  void page1_write(unsigned reg, u32 value, unsigned len);
  u32 page2_read(unsigned reg, unsigned len);
  void page2_write(unsigned reg, u32 value, unsigned len);
  u32 page3_read(unsigned reg, unsigned len);
  void page3_write(unsigned reg, u32 value, unsigned len);
  u32 read_card_memory(u32 address, unsigned len);
  void write_card_memory(u32 address, u32 value, unsigned len);
  u32 read_data_port(unsigned len);
  void write_data_port(u32 value, unsigned len);
  void start_transmit();
  void drive_irq_line(unsigned level);
  void map_io_bar();
  u8 isr_value() const;
  u8 imr_value() const;
  // Byte `offset` of the card's address space, 0xFF outside the PROM and memory.
  u8 card_byte(u32 address) const;

  const char* device_name = "NE2000 NIC";
  u8 macaddr[6] = {};
  u32 guest_panics = 0;
  // A guest can provoke the card's complaints at will: the first few, then every 1024th.
  bool complain() { return guest_panics++ < 8 || (guest_panics & 1023) == 0; }
};

KV_DEVICE_EXTERN(ne2k, kv_ne2k_nic_c)
