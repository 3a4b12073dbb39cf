// The Intel 82540EM gigabit Ethernet controller (8086:100E) on the PCI bus: a 128 KB
// register window (BAR 0), a 64-port I/O window that answers nothing (BAR 1), the
// 64-word EEPROM behind EECD (bit-serial) and EERD (word reads), the M88 PHY behind
// MDIC, the interrupt registers ICR/ICS/IMS/IMC that drive INTA, and the two descriptor
// rings: transmit (e1000_tx.cc: legacy and context/data descriptors, segmentation,
// checksum and VLAN insertion) and receive (e1000_rx.cc: the address filter, VLAN
// stripping, frames over several buffers).
#pragma once

#include "devices/bus/device_model.h"
#include "devices/network/netmod.h"
#include "framework/plugin.h"

#define KV_E1000_MMIO_SIZE 0x20000u
#define KV_E1000_IO_SIZE 64u
#define KV_E1000_TX_BUFFER_SIZE 65540u
#define KV_E1000_TX_FRAME_MAX 65536u
// The longest frame the receive path takes (the card's largest receive buffer).
#define KV_E1000_RX_FRAME_MAX 16384u

// Register offsets in the window.
enum : u32 {
  E1000_CTRL = 0x0000,
  E1000_STATUS = 0x0008,
  E1000_EECD = 0x0010,
  E1000_EERD = 0x0014,
  E1000_MDIC = 0x0020,
  E1000_VET = 0x0038,
  E1000_ICR = 0x00C0,
  E1000_ICS = 0x00C8,
  E1000_IMS = 0x00D0,
  E1000_IMC = 0x00D8,
  E1000_RCTL = 0x0100,
  E1000_TCTL = 0x0400,
  E1000_LEDCTL = 0x0E00,
  E1000_PBA = 0x1000,
  E1000_RDBAL = 0x2800,
  E1000_RDBAH = 0x2804,
  E1000_RDLEN = 0x2808,
  E1000_RDH = 0x2810,
  E1000_RDT = 0x2818,
  E1000_TDBAL = 0x3800,
  E1000_TDBAH = 0x3804,
  E1000_TDLEN = 0x3808,
  E1000_TDH = 0x3810,
  E1000_TDT = 0x3818,
  E1000_TXDCTL = 0x3828,
  E1000_CRCERRS = 0x4000,
  E1000_MPC = 0x4010,
  E1000_GPRC = 0x4074,
  E1000_GPTC = 0x4080,
  E1000_TORL = 0x40C0,
  E1000_TORH = 0x40C4,
  E1000_TOTL = 0x40C8,
  E1000_TOTH = 0x40CC,
  E1000_TPR = 0x40D0,
  E1000_TPT = 0x40D4,
  E1000_MTA = 0x5200,
  E1000_RA = 0x5400,
  E1000_VFTA = 0x5600,
  E1000_WUFC = 0x5808,
  E1000_MANC = 0x5820,
  E1000_5B50 = 0x5B50,
};

// Interrupt causes.
enum : u32 {
  E1000_ICR_TXDW = 0x01,
  E1000_ICR_TXQE = 0x02,
  E1000_ICR_RXDMT0 = 0x10,
  E1000_ICR_RXO = 0x40,
  E1000_ICR_RXT0 = 0x80,
  E1000_ICR_MDAC = 0x200,
  E1000_ICR_ASSERTED = 0x80000000u,
};

// The transmit context and the frame being assembled; the transmit path fills it.
struct e1000_tx_t {
  u8 header[256];
  u8 vlan_header[4];
  u16 size;
  u8 sum_needed;
  u32 vlan_needed;
  u8 ipcss, ipcso;
  u16 ipcse;
  u8 tucss, tucso;
  u16 tucse;
  u8 hdr_len;
  u16 mss;
  u32 paylen;
  u16 tso_frames;
  u32 tse, ip, tcp, cptse;
  u32 int_cause;  // the causes the transmit timer raises
  u32 dropping;   // the frame was refused: its descriptors are skipped up to EOP
};

// Transmit descriptor bits (the command/type dword and the status byte).
enum : u32 {
  E1000_TXD_EOP = 1u << 24,
  E1000_TXD_TCP = 1u << 24,
  E1000_TXD_IP = 1u << 25,
  E1000_TXD_TSE = 1u << 26,
  E1000_TXD_RS = 1u << 27,
  E1000_TXD_RPS = 1u << 28,
  E1000_TXD_DEXT = 1u << 29,
  E1000_TXD_VLE = 1u << 30,
  E1000_TXD_DTYP_D = 1u << 20,
  E1000_TXD_POPTS_IXSM = 1,
  E1000_TXD_POPTS_TXSM = 2,
  E1000_TXD_STAT_DD = 0x01,
  E1000_TXD_STAT_EC = 0x02,  // the frame was not sent
};

// Receive descriptor status and error bits.
enum : u8 {
  E1000_RXD_STAT_DD = 0x01,
  E1000_RXD_STAT_EOP = 0x02,
  E1000_RXD_STAT_IXSM = 0x04,
  E1000_RXD_STAT_VP = 0x08,
  E1000_RXD_ERR_RXE = 0x80,
};

struct e1000_eecd_t {
  u32 val_in;
  u16 bitnum_in, bitnum_out;
  u32 reading;
  u32 old_eecd;
};

class kv_e1000_nic_c : public kv_device_model_c, public kv_pci_function_c {
 public:
  kv_e1000_nic_c();
  ~kv_e1000_nic_c() override;

  void init() override;
  void reset(unsigned kind) override;
  void declare_state() override;
  void on_state_restored() override;
  u32 read_config(u8 address, unsigned len) override;
  void write_config(u8 address, u32 value, unsigned len) override;

  // The register window and the expansion-ROM window, at guest physical `addr`.
  void memory_read(u64 addr, u32 len, u8* data);
  void memory_write(u64 addr, u32 len, const u8* data);
  u32 rx_status() const;
  // A frame from the mover, beginning with its destination address, without its FCS.
  void receive_frame(const u8* frame, u32 length);
  // Walks the transmit ring from TDH to TDT (after a write of TCTL or TDT).
  void start_transmit();

  u32 reg(u32 offset) const { return mac_reg[offset >> 2]; }

  u32* mac_reg = nullptr;  // KV_E1000_MMIO_SIZE bytes
  u16 phy_reg[32] = {};
  u16 eeprom_data[64] = {};
  u32 rxbuf_size = 0;
  u32 rxbuf_min_shift = 0;
  u32 check_rxov = 0;
  e1000_tx_t tx = {};
  u8* tx_vlan_data = nullptr;  // KV_E1000_TX_BUFFER_SIZE bytes
  u8* rx_frame = nullptr;      // KV_E1000_RX_FRAME_MAX bytes: a padded or untagged copy
  e1000_eecd_t eecd_state = {};
  int tx_timer_id = 10000;  // no timer yet
  int status_item_id = -1;
  u8 devfunc = 0;
  u32 mem_base = 0, io_base = 0;
  kv_packet_mover_c* mover = nullptr;

 private:
  static bool mem_read_entry(u64 addr, u32 len, void* data, void* owner);
  static bool mem_write_entry(u64 addr, u32 len, void* data, void* owner);
  static u32 io_read_entry(void* owner, u32 port, unsigned len);
  static void io_write_entry(void* owner, u32 port, u32 value, unsigned len);
  static void tx_timer_entry(void* owner);
  static void rx_entry(void* card, const void* frame, u32 length);
  static u32 rx_status_entry(void* card);

  u32 read_register(u32 offset);
  void write_register(u32 offset, u32 value);
  void set_reg(u32 offset, u32 value) { mac_reg[offset >> 2] = value; }
  void update_interrupt_cause(u32 value);
  void set_ics(u32 causes);
  void write_rctl(u32 value);
  void write_mdic(u32 value);
  void write_eecd(u32 value);
  u32 read_eecd();
  u32 read_eerd() const;
  void map_mem_bar();
  void map_io_bar();
  void map_rom_bar();
  bool in_rom_window(u64 addr) const;
  // Guest memory in pieces that never cross a 4 KB page, with the card engaged: a ring or
  // buffer placed on the card's own registers is refused instead of re-entering it.
  void dma_read(u64 addr, u32 len, u8* data);
  void dma_write(u64 addr, u32 len, const u8* data);
  u64 ring_base(u32 bal, u32 bah) const { return (u64(reg(bah)) << 32) | (reg(bal) & ~0xFu); }
  bool handle_tx_descriptor(const u8* desc);
  bool tx_copy(u64 addr, u32 length);
  bool send_segment();
  void end_tx_frame();
  bool accept_frame(const u8* frame);
  bool rx_has_space(u32 total) const;

  u32 guest_complaints = 0;
  // A guest can provoke the card's complaints at will: the first few, then every 1024th.
  bool complain() { return guest_complaints++ < 8 || (guest_complaints & 1023) == 0; }
  u8 io_widths[KV_E1000_IO_SIZE] = {};  // every port takes every width
};

KV_DEVICE_EXTERN(e1000, kv_e1000_nic_c)
