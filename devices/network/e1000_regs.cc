// The e1000's register window, its I/O window, its PCI configuration space and its
// saved state.
#include <cstring>

#include "devices/bus/device_registry.h"
#include "devices/network/e1000.h"
#include "framework/param.h"
#include "memory/guest_memory.h"

namespace {

bool in_range(u32 o, u32 first, u32 last) { return o >= first && o <= last; }

// The registers a guest reads back as written (or as the card last set them).
bool plain_register(u32 o) {
  switch (o) {
    case E1000_CTRL:
    case E1000_STATUS:
    case E1000_MDIC:
    case E1000_VET:
    case E1000_ICS:
    case E1000_IMS:
    case E1000_RCTL:
    case E1000_TCTL:
    case E1000_LEDCTL:
    case E1000_PBA:
    case E1000_RDBAL:
    case E1000_RDBAH:
    case E1000_RDLEN:
    case E1000_RDH:
    case E1000_RDT:
    case E1000_TDBAL:
    case E1000_TDBAH:
    case E1000_TDLEN:
    case E1000_TDH:
    case E1000_TDT:
    case E1000_TXDCTL:
    case E1000_TORL:
    case E1000_TOTL:
    case E1000_WUFC:
    case E1000_MANC:
    case E1000_5B50: return true;
  }
  return in_range(o, E1000_CRCERRS, E1000_MPC) || in_range(o, E1000_MTA, 0x53FF) ||
         in_range(o, E1000_RA, 0x547F) || in_range(o, E1000_VFTA, 0x57FF);
}

// The registers a guest's write stores unchanged.
bool stored_register(u32 o) {
  switch (o) {
    case E1000_EERD:
    case E1000_VET:
    case E1000_LEDCTL:
    case E1000_PBA:
    case E1000_RDBAL:
    case E1000_RDBAH:
    case E1000_TDBAL:
    case E1000_TDBAH:
    case E1000_TXDCTL:
    case E1000_WUFC:
    case E1000_5B50: return true;
  }
  return in_range(o, E1000_MTA, 0x53FF) || in_range(o, E1000_RA, 0x547F) || in_range(o, E1000_VFTA, 0x57FF);
}

// The statistics that count from zero again once read.
bool ignored_on_write(u32 o) {
  return o == E1000_STATUS || o == E1000_MANC || in_range(o, E1000_CRCERRS, E1000_MPC) || o == E1000_GPRC ||
         o == E1000_GPTC || in_range(o, E1000_TORL, E1000_TPT);
}

}  // namespace

// ---- Register window

u32 kv_e1000_nic_c::read_register(u32 o) {
  KV_LOG_DEBUG(&log, "mem read from offset 0x%08x -", o);
  if (plain_register(o)) return reg(o);
  switch (o) {
    case E1000_EECD: return read_eecd();
    case E1000_EERD: return read_eerd();
    case E1000_ICR: {
      u32 v = reg(E1000_ICR);
      KV_LOG_DEBUG(&log, "ICR read: %x", v);
      set_reg(E1000_ICR, 0);
      set_reg(E1000_ICS, 0);
      device_registry.active_pci2isa->pci_set_irq(devfunc, pci_conf[0x3D], 0);
      return v;
    }
    case E1000_IMC: return 0;
    case E1000_GPRC:
    case E1000_GPTC:
    case E1000_TPR:
    case E1000_TPT: {
      u32 v = reg(o);
      set_reg(o, 0);
      return v;
    }
    case E1000_TORH:
    case E1000_TOTH: {
      u32 v = reg(o);
      set_reg(o, 0);
      set_reg(o - 4, 0);
      return v;
    }
  }
  KV_LOG_DEBUG(&log, "mem read from offset 0x%08x returns 0", o);
  return 0;
}

void kv_e1000_nic_c::write_register(u32 o, u32 value) {
  KV_LOG_DEBUG(&log, "mem write to offset 0x%08x - value = 0x%08x", o, value);
  if (stored_register(o)) {
    set_reg(o, value);
    return;
  }
  if (ignored_on_write(o)) return;
  switch (o) {
    case E1000_CTRL: set_reg(o, value & ~(1u << 26)); return;  // the software reset bit is not kept
    case E1000_EECD: write_eecd(value); return;
    case E1000_MDIC: write_mdic(value); return;
    case E1000_ICR:
      KV_LOG_DEBUG(&log, "set_icr %x", value);
      update_interrupt_cause(reg(E1000_ICR) & ~value);
      return;
    case E1000_ICS: set_ics(value); return;
    case E1000_IMS:
      set_reg(E1000_IMS, reg(E1000_IMS) | value);
      set_ics(0);
      return;
    case E1000_IMC:
      set_reg(E1000_IMS, reg(E1000_IMS) & ~value);
      set_ics(0);
      return;
    case E1000_RCTL: write_rctl(value); return;
    case E1000_RDLEN:
    case E1000_TDLEN: set_reg(o, value & 0xFFF80); return;
    case E1000_RDH:
    case E1000_TDH: set_reg(o, value & 0xFFFF); return;
    case E1000_RDT:
      set_reg(o, value & 0xFFFF);
      check_rxov = 0;
      return;
    case E1000_TCTL:
      set_reg(o, value);
      start_transmit();
      return;
    case E1000_TDT:
      set_reg(o, value & 0xFFFF);
      start_transmit();
      return;
    default: KV_LOG_DEBUG(&log, "mem write to offset 0x%08x ignored - value = 0x%08x", o, value); return;
  }
}

bool kv_e1000_nic_c::in_rom_window(u64 addr) const {
  return rom_image && rom_size && rom_address && addr >= rom_address && addr < u64(rom_address) + rom_size;
}

void kv_e1000_nic_c::memory_read(u64 addr, u32 len, u8* data) {
  if (in_rom_window(addr)) {
    for (u32 i = 0; i < len; i++)
      data[i] = (pci_conf[0x30] & 1) ? rom_image[(addr + i) & (rom_size - 1)] : 0xFF;
    return;
  }
  u32 o = u32(addr) & (KV_E1000_MMIO_SIZE - 1);
  u32 value = 0;
  if (len == 4) {
    value = read_register(o);
  } else if (len == 1 && o == E1000_STATUS) {
    KV_LOG_DEBUG(&log, "mem read from offset 0x%08x with len 1 -", o);
    value = reg(E1000_STATUS) & 0xFF;
  } else {
    KV_LOG_DEBUG(&log, "mem read from offset 0x%08x with len %d not implemented", o, int(len));
  }
  KV_LOG_DEBUG(&log, "val =  0x%08x", value);
  for (u32 i = 0; i < len; i++) data[i] = i < 4 ? u8(value >> (8 * i)) : 0;
}

void kv_e1000_nic_c::memory_write(u64 addr, u32 len, const u8* data) {
  if (in_rom_window(addr)) {
    KV_LOG_INFO(&log, "write to ROM ignored (addr=0x%08x len=%d)", u32(addr), int(len));
    return;
  }
  u32 o = u32(addr) & (KV_E1000_MMIO_SIZE - 1);
  if (len != 4) {
    KV_LOG_DEBUG(&log, "mem write to offset 0x%08x with len %d not implemented", o, int(len));
    return;
  }
  write_register(o, u32(data[0]) | u32(data[1]) << 8 | u32(data[2]) << 16 | u32(data[3]) << 24);
}

bool kv_e1000_nic_c::mem_read_entry(u64 addr, u32 len, void* data, void* owner) {
  static_cast<kv_e1000_nic_c*>(owner)->memory_read(addr, len, static_cast<u8*>(data));
  return true;
}

bool kv_e1000_nic_c::mem_write_entry(u64 addr, u32 len, void* data, void* owner) {
  static_cast<kv_e1000_nic_c*>(owner)->memory_write(addr, len, static_cast<const u8*>(data));
  return true;
}

// ---- I/O window: the card's indirect register access is not offered.

u32 kv_e1000_nic_c::io_read_entry(void* owner, u32 port, unsigned) {
  kv_e1000_nic_c* card = static_cast<kv_e1000_nic_c*>(owner);
  if (card->complain())
    card->log.log_error("register read from offset 0x%02x returns 0", (port - card->io_base) & 0xFF);
  return 0;
}

void kv_e1000_nic_c::io_write_entry(void* owner, u32 port, u32 value, unsigned) {
  kv_e1000_nic_c* card = static_cast<kv_e1000_nic_c*>(owner);
  if (card->complain())
    card->log.log_error("register write to offset 0x%02x ignored - value = 0x%08x",
                        (port - card->io_base) & 0xFF, value);
}

// ---- PCI function

u32 kv_e1000_nic_c::read_config(u8 address, unsigned len) {
  u32 value = 0;
  for (unsigned i = 0; i < len && i < 4 && address + i < 256; i++)
    value |= u32(pci_conf[address + i]) << (8 * i);
  if (len == 1)
    KV_LOG_DEBUG(&log, "read  PCI register 0x%02x value 0x%02x", address, value);
  else if (len == 2)
    KV_LOG_DEBUG(&log, "read  PCI register 0x%02x value 0x%04x", address, value);
  else if (len)
    KV_LOG_DEBUG(&log, "read  PCI register 0x%02x value 0x%08x", address, value);
  return value;
}

void kv_e1000_nic_c::map_mem_bar() {
  if (map_pci_mem_bar(this, mem_read_entry, mem_write_entry, &mem_base, &pci_conf[0x10], KV_E1000_MMIO_SIZE))
    KV_LOG_INFO(&log, "new mem base address: 0x%08x", mem_base);
}

void kv_e1000_nic_c::map_io_bar() {
  if (map_pci_io_bar(this, io_read_entry, io_write_entry, &io_base, &pci_conf[0x14], KV_E1000_IO_SIZE,
                     io_widths, "e1000"))
    KV_LOG_INFO(&log, "new i/o base address: 0x%04x", io_base);
}

void kv_e1000_nic_c::map_rom_bar() {
  if (map_pci_mem_bar(this, mem_read_entry, mem_write_entry, &rom_address, &pci_conf[0x30], rom_size))
    KV_LOG_INFO(&log, "new ROM address: 0x%08x", rom_address);
}

void kv_e1000_nic_c::write_config(u8 address, u32 value, unsigned len) {
  if (len == 0 || (address >= 0x18 && address <= 0x2F)) return;
  bool bar0 = false, bar1 = false, rom = false;
  for (unsigned i = 0; i < len && i < 4 && address + i < 256; i++) {
    unsigned a = address + i;
    u8 b = u8(value >> (8 * i));
    u8 old = pci_conf[a];
    switch (a) {
      case 0x04: pci_conf[a] = b & 0x07; break;
      case 0x10:
      case 0x14: pci_conf[a] = u8((old & 0x0F) | (b & 0xF0)); break;
      case 0x11:
      case 0x12:
      case 0x13:
      case 0x15:
      case 0x16:
      case 0x17: pci_conf[a] = b; break;
      case 0x30:
      case 0x31:
      case 0x32:
      case 0x33: write_pci_rom_bar_byte(a, b, rom_size); break;
      case 0x3C:
        if (b != old) KV_LOG_INFO(&log, "new irq line = %d", b);
        pci_conf[a] = b;
        break;
      default: break;
    }
    if (a >= 0x10 && a <= 0x13 && pci_conf[a] != old) bar0 = true;
    if (a >= 0x14 && a <= 0x17 && pci_conf[a] != old) bar1 = true;
    if (a >= 0x30 && a <= 0x33 && rom_size) rom = true;
  }
  if (bar0) map_mem_bar();
  if (bar1) map_io_bar();
  if (rom) map_rom_bar();
  if (len == 1)
    KV_LOG_DEBUG(&log, "write PCI register 0x%02x value 0x%02x", address, value);
  else if (len == 2)
    KV_LOG_DEBUG(&log, "write PCI register 0x%02x value 0x%04x", address, value);
  else
    KV_LOG_DEBUG(&log, "write PCI register 0x%02x value 0x%08x", address, value);
}

// ---- Saved state

void kv_e1000_nic_c::declare_state() {
  if (!mac_reg) return;
  kv_list_c* list = state_list("e1000", "E1000 State");
  if (!list) return;
  new kv_data_param_c(list, "mac_reg", reinterpret_cast<u8*>(mac_reg), int(KV_E1000_MMIO_SIZE));
  char name[8];
  kv_list_c* phy = new kv_list_c(list, "phy_reg");
  for (int i = 0; i < 32; i++) {
    snprintf(name, sizeof(name), "0x%02x", i);
    new kv_shadow_num_c(phy, name, &phy_reg[i], 16);
  }
  kv_list_c* eeprom = new kv_list_c(list, "eeprom_data");
  for (int i = 0; i < 64; i++) {
    snprintf(name, sizeof(name), "0x%02x", i);
    new kv_shadow_num_c(eeprom, name, &eeprom_data[i], 16);
  }
  KV_STATE_NUM(list, rxbuf_size);
  KV_STATE_NUM(list, rxbuf_min_shift);
  KV_STATE_FLAG(list, check_rxov);
  kv_list_c* t = new kv_list_c(list, "tx");
  kv_list_c* header = new kv_list_c(t, "header");
  for (int i = 0; i < 256; i++) {
    snprintf(name, sizeof(name), "0x%02x", i);
    new kv_shadow_num_c(header, name, &tx.header[i], 16);
  }
  kv_list_c* vlan = new kv_list_c(t, "vlan_header");
  for (int i = 0; i < 4; i++) {
    snprintf(name, sizeof(name), "0x%02x", i);
    new kv_shadow_num_c(vlan, name, &tx.vlan_header[i], 16);
  }
  KV_STATE_NUM(t, tx.size);
  KV_STATE_NUM(t, tx.sum_needed);
  KV_STATE_FLAG(t, tx.vlan_needed);
  KV_STATE_NUM(t, tx.ipcss);
  KV_STATE_NUM(t, tx.ipcso);
  KV_STATE_NUM(t, tx.ipcse);
  KV_STATE_NUM(t, tx.tucss);
  KV_STATE_NUM(t, tx.tucso);
  KV_STATE_NUM(t, tx.tucse);
  KV_STATE_NUM(t, tx.hdr_len);
  KV_STATE_NUM(t, tx.mss);
  KV_STATE_NUM(t, tx.paylen);
  KV_STATE_NUM(t, tx.tso_frames);
  KV_STATE_FLAG(t, tx.tse);
  KV_STATE_FLAG(t, tx.ip);
  KV_STATE_FLAG(t, tx.tcp);
  KV_STATE_FLAG(t, tx.cptse);
  KV_STATE_NUM(t, tx.int_cause, 16);
  KV_STATE_FLAG(t, tx.dropping);
  new kv_data_param_c(list, "tx_vlan_data", tx_vlan_data, int(KV_E1000_TX_BUFFER_SIZE));
  kv_list_c* ee = new kv_list_c(list, "eecd_state");
  KV_STATE_NUM(ee, eecd_state.val_in);
  KV_STATE_NUM(ee, eecd_state.bitnum_in);
  KV_STATE_NUM(ee, eecd_state.bitnum_out);
  KV_STATE_FLAG(ee, eecd_state.reading);
  KV_STATE_NUM(ee, eecd_state.old_eecd, 16);
  add_pci_config_state(list);
}

void kv_e1000_nic_c::on_state_restored() {
  if (!mac_reg) return;
  map_mem_bar();
  map_io_bar();
  if (rom_size) map_rom_bar();
}
