#include "devices/network/e1000.h"

#include <cstdlib>
#include <cstring>

#include "devices/bus/device_registry.h"
#include "framework/param.h"
#include "framework/param_tree.h"
#include "framework/param_tree_helpers.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "gui/host_gui.h"
#include "memory/guest_memory.h"

namespace {

kv_list_c* e1000_list() {
  return static_cast<kv_list_c*>(kv_siminterface->lookup_param("network.e1000", nullptr));
}

void create_e1000_params() {
  kv_list_c* network = static_cast<kv_list_c*>(kv_siminterface->lookup_param("network", nullptr));
  if (!network || network->child_named("e1000")) return;
  kv_list_c* menu = kv_tree::list(network, "e1000", "Intel(R) Gigabit Ethernet", KV_LIST_MENU_RETURN);
  kv_bool_param_c* enabled = kv_tree::flag(menu, "enabled", "Enable Intel(R) Gigabit Ethernet emulation",
                                           "Enables the Intel(R) Gigabit Ethernet emulation", 0);
  make_nic_param_list("Intel(R) Gigabit Ethernet", menu);
  add_packet_log_params(menu);
  enabled->set_dependents(menu->duplicate());
}

int parse_e1000_directive(const char* context, int num_params, char* params[]) {
  kv_list_c* base = e1000_list();
  if (strcmp(params[0], "e1000") != 0) {
    kv_registry_log.log_panic("%s: unknown directive '%s'", context, params[0]);
    return -1;
  }
  kv_bool_param_c* enabled = kv_siminterface->get_param_bool("enabled", base);
  if (enabled && !enabled->get_value()) {
    if (kv_enum_param_c* e = kv_siminterface->get_param_enum("ethmod", base)) e->select_by_name("null");
  }
  int valid = 0;
  bool enable_given = false;
  for (int i = 1; i < num_params; i++) {
    int r = kv_siminterface->parse_nic_options(context, params[i], base);
    if (r < 0) return -1;
    if (!strncmp(params[i], "enabled=", 8)) enable_given = true;
    valid |= r;
  }
  // A line that asks for the card gets it, with the list's own MAC address when it names
  // none; one that names only the address turns the card on too. Any other line would
  // leave the card off without a word.
  if (enable_given || valid > 0x7F || (enabled && enabled->get_value())) return 0;
  if (enabled && valid == 4) {
    enabled->set_value(1);
    return 0;
  }
  if (valid & 4) return 0;
  kv_registry_log.log_panic("%s: 'e1000' directive incomplete (mac is required)", context);
  return -1;
}

int write_e1000_directive(FILE* fp) {
  return kv_siminterface->write_list_options(fp, e1000_list(), nullptr, 0);
}

// The 64 words of the EEPROM; words 0-2 become the MAC address and word 63 the checksum.
const u16 eeprom_template[64] = {
    0x0000, 0x0000, 0x0000, 0x0000, 0xFFFF, 0x0000, 0x0000, 0x0000,  //
    0x3000, 0x1000, 0x6403, 0x100E, 0x8086, 0x100E, 0x8086, 0x3040,  //
    0x0008, 0x2000, 0x7E14, 0x0048, 0x1000, 0x00D8, 0x0000, 0x2700,  //
    0x6CC9, 0x3150, 0x0722, 0x040B, 0x0984, 0x0000, 0xC000, 0x0706,  //
    0x1008, 0x0000, 0x0F04, 0x7FFF, 0x4D01, 0xFFFF, 0xFFFF, 0xFFFF,  //
    0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,  //
    0x0100, 0x4000, 0x121C, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,  //
    0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x0000,
};
constexpr u16 kEepromSum = 0xBABA;

// PHY register capabilities: bit 0 readable, bit 1 writable.
enum : u8 { PHY_R = 1, PHY_W = 2, PHY_RW = 3 };
const u8 phy_regcap[32] = {
    PHY_RW, PHY_R, PHY_R, PHY_R, PHY_RW, PHY_R, 0, 0, 0, PHY_RW, PHY_R, 0, 0, 0, 0, 0,
    PHY_RW, PHY_R, 0,     0,     PHY_RW, PHY_R, 0, 0, 0, 0,      0,     0, 0, 0, 0, 0,
};

// EECD bits.
enum : u32 {
  EECD_SK = 0x01,
  EECD_CS = 0x02,
  EECD_DI = 0x04,
  EECD_DO = 0x08,
  EECD_GNT = 0x80,
  EECD_PRES = 0x100
};
// MDIC bits.
enum : u32 {
  MDIC_OP_WRITE = 1u << 26,
  MDIC_OP_READ = 1u << 27,
  MDIC_READY = 1u << 28,
  MDIC_ERROR = 1u << 30
};

}  // namespace

static void add_e1000_options() {
  create_e1000_params();
  kv_siminterface->add_addon_option("e1000", parse_e1000_directive, write_e1000_directive);
}

static void remove_e1000_options() {
  kv_siminterface->remove_addon_option("e1000");
  if (kv_list_c* network = static_cast<kv_list_c*>(kv_siminterface->lookup_param("network", nullptr)))
    network->remove_child("e1000");
}

KV_DEVICE_DECLARE_FULL(e1000, kv_e1000_nic_c, KV_PLUGIN_OPTIONAL, nullptr, nullptr, add_e1000_options,
                       remove_e1000_options)

kv_e1000_nic_c::kv_e1000_nic_c() { log.set_log_name_and_tag("E1000", "E1000"); }

kv_e1000_nic_c::~kv_e1000_nic_c() {
  delete mover;
  if (tx_timer_id != KV_NO_TIMER) kv_pc_services.timer_disarm(tx_timer_id);
  if (mac_reg && mem_base)
    guest_memory.detachRangeHandlers(this, mem_base, u64(mem_base) + KV_E1000_MMIO_SIZE - 1);
  if (rom_address && rom_size)
    guest_memory.detachRangeHandlers(this, rom_address, u64(rom_address) + rom_size - 1);
  delete[] mac_reg;
  delete[] tx_vlan_data;
  delete[] rx_frame;
  KV_LOG_DEBUG(&log, "Exit");
}

void kv_e1000_nic_c::init() {
  kv_list_c* base = e1000_list();
  if (!kv_param_bool("enabled", false, base)) {
    KV_LOG_INFO(&log, "E1000 disabled");
    if (kv_bool_param_c* ctl = kv_siminterface->get_param_bool("general.plugin_ctrl.e1000", nullptr))
      ctl->set_value(0);
    return;
  }
  u8 mac[6] = {};
  if (kv_string_param_c* p = kv_siminterface->get_param_string("mac", base))
    p->copy_text(reinterpret_cast<char*>(mac), 6);
  memcpy(eeprom_data, eeprom_template, sizeof(eeprom_data));
  for (int i = 0; i < 3; i++) eeprom_data[i] = u16(mac[2 * i + 1] << 8 | mac[2 * i]);
  u16 sum = 0;
  for (int i = 0; i < 63; i++) sum = u16(sum + eeprom_data[i]);
  eeprom_data[63] = u16(kEepromSum - sum);

  if (!mac_reg) mac_reg = new u32[KV_E1000_MMIO_SIZE / 4]();
  if (!tx_vlan_data) tx_vlan_data = new u8[KV_E1000_TX_BUFFER_SIZE]();
  if (!rx_frame) rx_frame = new u8[KV_E1000_RX_FRAME_MAX]();
  for (u8& w : io_widths) w = KV_IO_WIDTH_BYTE | KV_IO_WIDTH_WORD | KV_IO_WIDTH_DWORD;

  devfunc = 0;
  device_registry.attach_pci_function(this, &devfunc, "e1000", "Experimental Intel(R) Gigabit Ethernet");
  memset(pci_conf, 0, sizeof(pci_conf));
  mem_base = io_base = 0;
  rom_address = 0;
  const char* rom_path = kv_param_string("bootrom", "", base);
  if (rom_path[0] && strcmp(rom_path, "none") != 0) read_pci_rom_image(rom_path);

  if (tx_timer_id == KV_NO_TIMER)
    tx_timer_id = kv_pc_services.timer_register_usec(this, tx_timer_entry, 0, false, false, "e1000");
  if (kv_gui) status_item_id = kv_gui->add_status_item("E1000", 1);
  delete mover;
  mover = device_registry.active_netmod_ctl->init_module(base, rx_entry, rx_status_entry, this);
  KV_LOG_INFO(&log, "E1000 initialized");
}

void kv_e1000_nic_c::reset(unsigned) {
  if (!mac_reg) return;  // a disabled card has nothing to reset
  static const struct {
    u8 addr, value;
  } conf[] = {
      {0x00, 0x86}, {0x01, 0x80}, {0x02, 0x0E}, {0x03, 0x10}, {0x04, 0x03}, {0x05, 0x00},
      {0x06, 0x00}, {0x07, 0x00}, {0x08, 0x03}, {0x09, 0x00}, {0x0A, 0x00}, {0x0B, 0x02},
      {0x0E, 0x00}, {0x10, 0x00}, {0x11, 0x00}, {0x12, 0x00}, {0x13, 0x00}, {0x14, 0x01},
      {0x15, 0x00}, {0x16, 0x00}, {0x17, 0x00}, {0x3C, 0x00}, {0x3D, 0x01},
  };
  for (const auto& c : conf) pci_conf[c.addr] = c.value;

  memset(phy_reg, 0, sizeof(phy_reg));
  phy_reg[0] = 0x1140;
  phy_reg[1] = 0x796D;
  phy_reg[2] = 0x0141;
  phy_reg[3] = 0x0C20;
  phy_reg[4] = 0x0DE1;
  phy_reg[5] = 0x01E0;
  phy_reg[9] = 0x0E00;
  phy_reg[10] = 0x3C00;
  phy_reg[16] = 0x0360;
  phy_reg[17] = 0xAC00;
  phy_reg[20] = 0x0D60;

  memset(mac_reg, 0, KV_E1000_MMIO_SIZE);
  set_reg(E1000_PBA, 0x00100030);
  set_reg(E1000_LEDCTL, 0x00000602);
  set_reg(E1000_CTRL, 0x00140240);
  set_reg(E1000_STATUS, 0x80080783);  // link up, full duplex, 1000 Mbit/s
  set_reg(E1000_MANC, 0x00222300);

  rxbuf_min_shift = 1;
  memset(&tx, 0, sizeof(tx));
  memset(tx_vlan_data, 0, KV_E1000_TX_BUFFER_SIZE);
  rxbuf_size = 0;
  check_rxov = 0;
  device_registry.active_pci2isa->pci_set_irq(devfunc, pci_conf[0x3D], 0);
}

// ---- Interrupts

void kv_e1000_nic_c::update_interrupt_cause(u32 value) {
  // Bit 31 tells that some cause is pending, so it is no cause itself: once the last
  // cause is cleared it goes too.
  value &= ~E1000_ICR_ASSERTED;
  if (value) value |= E1000_ICR_ASSERTED;
  set_reg(E1000_ICR, value);
  set_reg(E1000_ICS, value);
  device_registry.active_pci2isa->pci_set_irq(devfunc, pci_conf[0x3D], (value & reg(E1000_IMS)) != 0);
}

void kv_e1000_nic_c::set_ics(u32 causes) {
  KV_LOG_DEBUG(&log, "set_ics %x, ICR %x, IMR %x", causes, reg(E1000_ICR), reg(E1000_IMS));
  update_interrupt_cause(reg(E1000_ICR) | causes);
}

// The causes gathered since the timer was armed are raised together and then forgotten,
// so that a later pass without RS raises no stale TXDW.
void kv_e1000_nic_c::tx_timer_entry(void* owner) {
  kv_e1000_nic_c* card = static_cast<kv_e1000_nic_c*>(owner);
  u32 causes = card->tx.int_cause;
  card->tx.int_cause = 0;
  card->set_ics(causes);
}

// ---- Receive entry points

void kv_e1000_nic_c::rx_entry(void* card, const void* frame, u32 length) {
  static_cast<kv_e1000_nic_c*>(card)->receive_frame(static_cast<const u8*>(frame), length);
}

u32 kv_e1000_nic_c::rx_status_entry(void* card) { return static_cast<kv_e1000_nic_c*>(card)->rx_status(); }

u32 kv_e1000_nic_c::rx_status() const {
  bool used_up = reg(E1000_RDH) == reg(E1000_RDT) && check_rxov;
  if ((reg(E1000_RCTL) & 2) && rxbuf_size && !used_up) return KV_RX_READY | KV_RX_SPEED_1000;
  return KV_RX_SPEED_1000;
}

// ---- Guest memory

void kv_e1000_nic_c::dma_read(u64 addr, u32 len, u8* data) {
  kv_engaged_device_t busy(this);
  while (len) {
    u32 piece = 0x1000 - u32(addr & 0xFFF);
    if (piece > len) piece = len;
    guest_memory.dmaReadPhysicalPage(addr, piece, data);
    addr += piece;
    data += piece;
    len -= piece;
  }
}

void kv_e1000_nic_c::dma_write(u64 addr, u32 len, const u8* data) {
  kv_engaged_device_t busy(this);
  while (len) {
    u32 piece = 0x1000 - u32(addr & 0xFFF);
    if (piece > len) piece = len;
    guest_memory.dmaWritePhysicalPage(addr, piece, const_cast<u8*>(data));
    addr += piece;
    data += piece;
    len -= piece;
  }
}

// ---- EEPROM and PHY

void kv_e1000_nic_c::write_eecd(u32 value) {
  u32 old = eecd_state.old_eecd;
  eecd_state.old_eecd = value & (EECD_SK | EECD_CS | EECD_DI | 0x70);
  if (!(value & EECD_CS)) return;
  if (!(old & EECD_CS)) {
    eecd_state.val_in = 0;
    eecd_state.bitnum_in = 0;
    eecd_state.bitnum_out = 0;
    eecd_state.reading = 0;
  }
  if (!((value ^ old) & EECD_SK)) return;
  if (!(value & EECD_SK)) {
    eecd_state.bitnum_out++;
    return;
  }
  eecd_state.val_in = (eecd_state.val_in << 1) | ((value & EECD_DI) ? 1 : 0);
  eecd_state.bitnum_in++;
  if (eecd_state.bitnum_in == 9 && !eecd_state.reading) {
    // Start bit, opcode 10 (read) and a 6-bit word address.
    eecd_state.bitnum_out = u16(((eecd_state.val_in & 0x3F) << 4) - 1);
    eecd_state.reading = ((eecd_state.val_in >> 6) & 7) == 6;
  }
  KV_LOG_DEBUG(&log, "eeprom bitnum in %d out %d, reading %d", eecd_state.bitnum_in, eecd_state.bitnum_out,
               int(eecd_state.reading));
}

u32 kv_e1000_nic_c::read_eecd() {
  u32 ret = eecd_state.old_eecd | EECD_PRES | EECD_GNT;
  KV_LOG_DEBUG(&log, "reading eeprom bit %d (reading %d)", eecd_state.bitnum_out, int(eecd_state.reading));
  u16 word = eeprom_data[(eecd_state.bitnum_out >> 4) & 0x3F];
  if (!eecd_state.reading || ((word >> (15 - (eecd_state.bitnum_out & 15))) & 1)) ret |= EECD_DO;
  return ret;
}

u32 kv_e1000_nic_c::read_eerd() const {
  u32 value = reg(E1000_EERD);
  if (!(value & 1)) return value;
  u32 ret = (value & ~1u) | 0x10;
  if (value <= 0x3FFF) ret |= u32(eeprom_data[value >> 8]) << 16;
  return ret;
}

void kv_e1000_nic_c::write_mdic(u32 value) {
  if (((value >> 21) & 0x1F) != 1) {
    set_reg(E1000_MDIC, reg(E1000_MDIC) | MDIC_ERROR | MDIC_READY);
  } else {
    u32 r = (value >> 16) & 0x1F;
    if (value & MDIC_OP_READ) {
      KV_LOG_DEBUG(&log, "MDIC read reg 0x%x", r);
      if (phy_regcap[r] & PHY_R) {
        value = (value & ~0xFFFFu) | phy_reg[r];
      } else {
        KV_LOG_DEBUG(&log, "MDIC read reg %x unhandled", r);
        value |= MDIC_ERROR;
      }
    } else if (value & MDIC_OP_WRITE) {
      KV_LOG_DEBUG(&log, "MDIC write reg 0x%x, value 0x%x", r, value & 0xFFFF);
      if (phy_regcap[r] & PHY_W) {
        phy_reg[r] = u16(value);
      } else {
        KV_LOG_DEBUG(&log, "MDIC write reg %x unhandled", r);
        value |= MDIC_ERROR;
      }
    }
    set_reg(E1000_MDIC, value | MDIC_READY);
  }
  set_ics(E1000_ICR_MDAC);
}

void kv_e1000_nic_c::write_rctl(u32 value) {
  set_reg(E1000_RCTL, value);
  switch (value & 0x02030000) {
    case 0x00010000: rxbuf_size = 1024; break;
    case 0x00020000: rxbuf_size = 512; break;
    case 0x00030000: rxbuf_size = 256; break;
    case 0x02010000: rxbuf_size = 16384; break;
    case 0x02020000: rxbuf_size = 8192; break;
    case 0x02030000: rxbuf_size = 4096; break;
    default: rxbuf_size = 2048; break;
  }
  rxbuf_min_shift = ((value >> 8) & 3) + 1;
  KV_LOG_DEBUG(&log, "RCTL: %d, mac_reg[RCTL] = 0x%x", reg(E1000_RDT), reg(E1000_RCTL));
}
