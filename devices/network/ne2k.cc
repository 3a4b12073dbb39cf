#include "devices/network/ne2k.h"

#include <cstdlib>
#include <cstring>

#include "devices/bus/device_registry.h"
#include "framework/debug_hooks.h"
#include "framework/param.h"
#include "framework/param_tree.h"
#include "framework/param_tree_helpers.h"
#include "framework/pc_system.h"
#include "framework/siminterface.h"
#include "gui/host_gui.h"

// What the guest can provoke is reported as an error, rate-limited, never as a panic
// that would stop the machine.
#define GUEST_MISUSE(...)                       \
  do {                                          \
    if (complain()) log.log_error(__VA_ARGS__); \
  } while (0)

namespace {

kv_list_c* ne2k_list() {
  return static_cast<kv_list_c*>(kv_siminterface->lookup_param("network.ne2k", nullptr));
}

void create_ne2k_params() {
  kv_list_c* network = static_cast<kv_list_c*>(kv_siminterface->lookup_param("network", nullptr));
  if (!network || network->child_named("ne2k")) return;
  kv_list_c* menu = kv_tree::list(network, "ne2k", "NE2000", KV_LIST_MENU_RETURN);
  kv_bool_param_c* enabled =
      kv_tree::flag(menu, "enabled", "Enable NE2K NIC emulation", "Enables the NE2K NIC emulation", 0);
  kv_tree::hex_number(menu, "ioaddr", "NE2K I/O Address", "I/O base address of the emulated NE2K device", 0,
                      0xFFFF, 0x300);
  kv_number_param_c* irq =
      kv_tree::number(menu, "irq", "NE2K Interrupt", "IRQ used by the NE2K device", 0, 15, 9);
  irq->set_options(0x1);
  make_nic_param_list("NE2K", menu);
  add_packet_log_params(menu);
  enabled->set_dependents(menu->duplicate());
}

int parse_ne2k_directive(const char* context, int num_params, char* params[]) {
  kv_list_c* base = ne2k_list();
  if (strcmp(params[0], "ne2k") != 0) {
    kv_registry_log.log_panic("%s: unknown directive '%s'", context, params[0]);
    return -1;
  }
  kv_bool_param_c* enabled = kv_siminterface->get_param_bool("enabled", base);
  if (enabled && !enabled->get_value()) {
    if (kv_enum_param_c* e = kv_siminterface->get_param_enum("ethmod", base)) e->select_by_name("null");
  }
  int valid = kv_siminterface->device_in_pci_slot("ne2k") ? 3 : 0;
  bool enable_given = false;
  for (int i = 1; i < num_params; i++) {
    const char* item = params[i];
    if (!strncmp(item, "ioaddr=", 7)) {
      kv_siminterface->get_param_num("ioaddr", base)->set_value(strtoul(item + 7, nullptr, 16));
      valid |= 1;
    } else if (!strncmp(item, "irq=", 4)) {
      kv_siminterface->get_param_num("irq", base)->set_value(atol(item + 4));
      valid |= 2;
    } else {
      if (valid == 7 && enabled) enabled->set_value(1);
      int r = kv_siminterface->parse_nic_options(context, item, base);
      if (r < 0) return -1;
      if (!strncmp(item, "enabled=", 8)) enable_given = true;
      valid |= r;
    }
  }
  // A line that asks for the card gets it: what it leaves out takes the parameters'
  // defaults (port 0x300, interrupt 9, the list's own MAC address). A line that neither
  // asks for the card nor describes it whole would leave it off without a word.
  if (enable_given || valid > 0x7F || (enabled && enabled->get_value())) return 0;
  if (valid == 7 && enabled) {
    enabled->set_value(1);
    return 0;
  }
  if ((valid & 3) != 3)
    kv_registry_log.log_panic("%s: 'ne2k' directive incomplete (ioaddr and irq are required)", context);
  else
    kv_registry_log.log_panic("%s: 'ne2k' directive incomplete (mac address is required)", context);
  return -1;
}

int write_ne2k_directive(FILE* fp) {
  return kv_siminterface->write_list_options(fp, ne2k_list(), nullptr, 0);
}

// Access widths of the 32 ports of the PCI card's I/O BAR.
u8 pci_port_widths[32];

}  // namespace

// The card's parameters and its configuration directive live as long as the model.
static void add_ne2k_options() {
  create_ne2k_params();
  kv_siminterface->add_addon_option("ne2k", parse_ne2k_directive, write_ne2k_directive);
}

static void remove_ne2k_options() {
  kv_siminterface->remove_addon_option("ne2k");
  if (kv_list_c* network = static_cast<kv_list_c*>(kv_siminterface->lookup_param("network", nullptr)))
    network->remove_child("ne2k");
}

KV_DEVICE_DECLARE_FULL(ne2k, kv_ne2k_nic_c, KV_PLUGIN_OPTIONAL, nullptr, nullptr, add_ne2k_options,
                       remove_ne2k_options)

kv_ne2k_nic_c::kv_ne2k_nic_c() {
  log.set_log_name_and_tag("NE2K", "NE2K");
  memset(&s, 0, sizeof(s));
}

kv_ne2k_nic_c::~kv_ne2k_nic_c() {
  delete mover;
  if (tx_timer_id != KV_NO_TIMER) kv_pc_services.timer_disarm(tx_timer_id);
  if (rom_address && rom_size)
    guest_memory.detachRangeHandlers(this, rom_address, u64(rom_address) + rom_size - 1);
  KV_LOG_DEBUG(&log, "Exit");
}

void kv_ne2k_nic_c::init() {
  kv_list_c* base = ne2k_list();
  if (!kv_param_bool("enabled", false, base)) {
    KV_LOG_INFO(&log, "NE2000 disabled");
    if (kv_bool_param_c* ctl = kv_siminterface->get_param_bool("general.plugin_ctrl.ne2k", nullptr))
      ctl->set_value(0);
    return;
  }
  if (kv_string_param_c* mac = kv_siminterface->get_param_string("mac", base))
    mac->copy_text(reinterpret_cast<char*>(macaddr), 6);
  device_name = "NE2000 NIC";
  pci_enabled = kv_siminterface->device_in_pci_slot("ne2k") ? 1 : 0;
  const char* rom_path = kv_param_string("bootrom", "", base);
  if (pci_enabled) {
    devfunc = 0;
    device_registry.attach_pci_function(this, &devfunc, "ne2k", "NE2000 PCI NIC");
    device_name = "NE2000 PCI NIC";
    memset(pci_conf, 0, sizeof(pci_conf));
    pci_conf[0x00] = 0xEC;
    pci_conf[0x01] = 0x10;
    pci_conf[0x02] = 0x29;
    pci_conf[0x03] = 0x80;
    pci_conf[0x04] = 0x01;
    pci_conf[0x07] = 0x02;
    pci_conf[0x0A] = 0x00;
    pci_conf[0x0B] = 0x02;
    pci_conf[0x0E] = 0x00;
    pci_conf[0x10] = 0x01;
    pci_conf[0x3D] = 1;
    base_ioaddr = 0;
    rom_address = 0;
    if (rom_path[0] && strcmp(rom_path, "none") != 0) read_pci_rom_image(rom_path);
    for (unsigned i = 0; i < 32; i++) pci_port_widths[i] = i < 0x10 ? 3 : i == 0x10 ? 7 : i == 0x1F ? 1 : 0;
  }
  if (tx_timer_id == KV_NO_TIMER)
    tx_timer_id = kv_pc_services.timer_register_usec(this, tx_timer_entry, 0, false, false, "ne2k");
  if (pci_enabled) {
    KV_LOG_INFO(&log, "%s initialized mac %02x:%02x:%02x:%02x:%02x:%02x", device_name, macaddr[0], macaddr[1],
                macaddr[2], macaddr[3], macaddr[4], macaddr[5]);
  } else {
    // The parameter list's own defaults, should a caller have built the card without it.
    base_ioaddr = u32(kv_param_num("ioaddr", 0x300, base));
    irq = u32(kv_param_num("irq", 9, base));
    device_registry.claim_irq(irq, "NE2000 ethernet NIC");
    const u8 bw = KV_IO_WIDTH_BYTE | KV_IO_WIDTH_WORD;
    device_registry.add_port_reader_range(this, port_read_entry, base_ioaddr, base_ioaddr + 15, device_name,
                                          bw);
    device_registry.add_port_writer_range(this, port_write_entry, base_ioaddr, base_ioaddr + 15, device_name,
                                          bw);
    device_registry.add_port_reader(this, port_read_entry, base_ioaddr + 0x10, device_name, bw);
    device_registry.add_port_writer(this, port_write_entry, base_ioaddr + 0x10, device_name, bw);
    device_registry.add_port_reader(this, port_read_entry, base_ioaddr + 0x1F, device_name, KV_IO_WIDTH_BYTE);
    device_registry.add_port_writer(this, port_write_entry, base_ioaddr + 0x1F, device_name,
                                    KV_IO_WIDTH_BYTE);
    if (rom_path[0]) log.log_panic("%s: boot ROM support not present yet", device_name);
    KV_LOG_INFO(&log, "%s initialized port 0x%x/32 irq %d mac %02x:%02x:%02x:%02x:%02x:%02x", device_name,
                base_ioaddr, int(irq), macaddr[0], macaddr[1], macaddr[2], macaddr[3], macaddr[4],
                macaddr[5]);
  }
  for (int i = 0; i < 6; i++) s.prom[2 * i] = s.prom[2 * i + 1] = macaddr[i];
  for (int i = 12; i < 32; i++) s.prom[i] = 0x57;
  if (kv_gui) status_item_id = kv_gui->add_status_item("NE2K", 1);
  delete mover;
  mover = device_registry.active_netmod_ctl->init_module(base, rx_entry, rx_status_entry, this);
#if KV_DEBUGGER
  kv_dbg_add_info_device("ne2k", this);
#endif
}

void kv_ne2k_nic_c::reset(unsigned kind) {
  if (kind == KV_RESET_KIND_HARD) {
    s.stop = s.start = s.tx_packet = 0;
    s.rdma_cmd = s.pgsel = 0;
    s.rx_inte = s.tx_inte = s.rxerr_inte = s.txerr_inte = s.overw_inte = s.cofl_inte = s.rdma_inte = 0;
    s.imr_reserved = 0;
    s.wdsize = s.endian = s.longaddr = s.loop = s.auto_rx = 0;
    s.fifo_size = 0;
    s.crc_disable = 0;
    s.loop_cntl = 0;
    s.ext_stoptx = s.coll_prio = 0;
    s.tcr_reserved = 0;
    s.tx_ok = s.tsr_reserved = s.collided = s.aborted = s.no_carrier = s.fifo_ur = s.cd_hbeat = s.ow_coll = 0;
    s.errors_ok = s.runts_ok = s.broadcast = s.multicast = s.promisc = s.monitor = s.rcr_reserved = 0;
    s.rx_ok = s.bad_crc = s.bad_falign = s.fifo_or = s.rx_missed = s.rx_mbit = s.rx_disabled = s.deferred = 0;
    u8* first = reinterpret_cast<u8*>(&s.local_dma);
    u8* last = reinterpret_cast<u8*>(&s.address_cnt) + sizeof(s.address_cnt);
    memset(first, 0, size_t(last - first));
    memset(s.mem, 0, sizeof(s.mem));
    s.stop = 1;
    s.rdma_cmd = 4;
    s.longaddr = 1;
    drive_irq_line(0);
  }
  s.pkt_rx = s.pkt_tx = s.rx_err = s.tx_err = s.overwrite = s.cnt_oflow = s.rdma_done = 0;
  s.reset = 1;
}

void kv_ne2k_nic_c::drive_irq_line(unsigned level) {
  if (pci_enabled) {
    device_registry.active_pci2isa->pci_set_irq(devfunc, pci_conf[0x3D], level);
  } else if (level) {
    device_registry.active_pic->raise_irq(irq);
  } else {
    device_registry.active_pic->lower_irq(irq);
  }
}

u8 kv_ne2k_nic_c::isr_value() const {
  return u8(s.pkt_rx | s.pkt_tx << 1 | s.rx_err << 2 | s.tx_err << 3 | s.overwrite << 4 | s.cnt_oflow << 5 |
            s.rdma_done << 6 | s.reset << 7);
}

u8 kv_ne2k_nic_c::imr_value() const {
  return u8(s.rx_inte | s.tx_inte << 1 | s.rxerr_inte << 2 | s.txerr_inte << 3 | s.overw_inte << 4 |
            s.cofl_inte << 5 | s.rdma_inte << 6);
}

// ---- Ports

u32 kv_ne2k_nic_c::port_read_entry(void* owner, u32 port, unsigned len) {
  return static_cast<kv_ne2k_nic_c*>(owner)->read_port(port, len);
}

void kv_ne2k_nic_c::port_write_entry(void* owner, u32 port, u32 value, unsigned len) {
  static_cast<kv_ne2k_nic_c*>(owner)->write_port(port, value, len);
}

u32 kv_ne2k_nic_c::read_port(u32 port, unsigned len) {
  KV_LOG_DEBUG(&log, "read addr %x, len %d", port, int(len));
  u32 offset = port - base_ioaddr;
  if (offset == 0) return read_command_reg();
  if (offset < 0x10) {
    switch (s.pgsel) {
      case 0: return page0_read(offset, len);
      case 1: return page1_read(offset, len);
      case 2: return page2_read(offset, len);
      case 3: return page3_read(offset, len);
    }
    GUEST_MISUSE("ne2K: unknown value of pgsel in read - %d", s.pgsel);
    return 0;
  }
  if (offset == 0x10) return read_data_port(len);
  if (offset == 0x1F) {
    reset(KV_RESET_KIND_SOFT);
    return 0;
  }
  KV_LOG_INFO(&log, "asic read invalid address %04x", offset);
  return 0;
}

void kv_ne2k_nic_c::write_port(u32 port, u32 value, unsigned len) {
  KV_LOG_DEBUG(&log, "write addr %x, value %x len %d", port, value, int(len));
  u32 offset = port - base_ioaddr;
  if (offset == 0) {
    write_command_reg(u8(value));
  } else if (offset < 0x10) {
    switch (s.pgsel) {
      case 0: page0_write(offset, value, len); break;
      case 1: page1_write(offset, value, len); break;
      case 2: page2_write(offset, value, len); break;
      case 3: page3_write(offset, value, len); break;
      default: GUEST_MISUSE("ne2K: unknown value of pgsel in write - %d", s.pgsel);
    }
  } else if (offset == 0x10) {
    write_data_port(value, len);
  } else if (offset != 0x1F) {
    KV_LOG_INFO(&log, "asic write invalid address %04x, ignoring", offset);
  }
}

// ---- Command register

u32 kv_ne2k_nic_c::read_command_reg() {
  u32 v = s.stop | s.start << 1 | s.tx_packet << 2 | (s.rdma_cmd & 7) << 3 | s.pgsel << 6;
  KV_LOG_DEBUG(&log, "read CR returns 0x%02x", v);
  return v & 0xFF;
}

void kv_ne2k_nic_c::write_command_reg(u8 v) {
  KV_LOG_DEBUG(&log, "wrote 0x%02x to CR", v);
  if ((v & 0x38) == 0) {
    KV_LOG_DEBUG(&log, "CR write - invalid rDMA value 0");
    v |= 0x20;
  }
  if (v & 0x01) {
    s.reset = 1;
    s.stop = 1;
  } else {
    s.stop = 0;
  }
  s.rdma_cmd = u8((v & 0x38) >> 3);
  if ((v & 0x02) && !s.start) s.reset = 0;
  s.start = (v & 0x02) ? 1 : 0;
  s.pgsel = u8((v & 0xC0) >> 6);
  if (s.rdma_cmd == 3) {
    s.remote_dma = s.remote_start = u16(s.bound_ptr << 8);
    u32 at = u32(s.bound_ptr) << 8;
    u32 lo = card_byte(at + 2), hi = card_byte(at + 3);
    s.remote_bytes = u16(lo | hi << 8);
    if (at + 2 < KV_NE2K_MEMSTART) s.remote_bytes = 0x00FF;
    KV_LOG_INFO(&log, "Sending buffer #x%x length %d", s.remote_start, s.remote_bytes);
  }
  if (v & 0x04) {
    if (s.loop_cntl) {
      if (s.loop_cntl == 1) {
        u32 start = u32(s.tx_page_start) << 8;
        if (start >= KV_NE2K_MEMSTART && start + s.tx_bytes <= KV_NE2K_MEMEND)
          rx_frame(&s.mem[start - KV_NE2K_MEMSTART], s.tx_bytes);
      } else {
        KV_LOG_INFO(&log, "Loop mode %d not supported.", s.loop_cntl);
      }
    } else if ((s.stop || (!s.start && !pci_enabled)) && s.tx_bytes == 0) {
      return;
    } else {
      if (s.stop || (!s.start && !pci_enabled)) GUEST_MISUSE("CR write - tx start, dev in reset");
      start_transmit();
    }
  }
  if (s.rdma_cmd == 1 && s.start && s.remote_bytes == 0) {
    s.rdma_done = 1;
    if (s.rdma_inte) drive_irq_line(1);
  }
}

// ---- Card memory

u8 kv_ne2k_nic_c::card_byte(u32 address) const {
  if (address < 32) return s.prom[address];
  if (address >= KV_NE2K_MEMSTART && address < KV_NE2K_MEMEND) return s.mem[address - KV_NE2K_MEMSTART];
  return 0xFF;
}

u32 kv_ne2k_nic_c::read_card_memory(u32 address, unsigned len) {
  if (len == 2 && (address & 1)) GUEST_MISUSE("unaligned chipmem word read");
  bool inside = address < 32 || (address >= KV_NE2K_MEMSTART && address < KV_NE2K_MEMEND);
  if (!inside) {
    KV_LOG_DEBUG(&log, "out-of-bounds chipmem read, %04X", address);
    return 0xFF;
  }
  u32 v = 0;
  for (unsigned i = 0; i < len; i++) v |= u32(card_byte(address + i)) << (8 * i);
  return v;
}

void kv_ne2k_nic_c::write_card_memory(u32 address, u32 value, unsigned len) {
  if (len == 2 && (address & 1)) GUEST_MISUSE("unaligned chipmem word write");
  if (address < KV_NE2K_MEMSTART || address >= KV_NE2K_MEMEND) {
    KV_LOG_DEBUG(&log, "out-of-bounds chipmem write, %04X", address);
    return;
  }
  // Bytes that would run past the memory's end are dropped.
  for (unsigned i = 0; i < len && address + i < KV_NE2K_MEMEND; i++)
    s.mem[address + i - KV_NE2K_MEMSTART] = u8(value >> (8 * i));
}

u32 kv_ne2k_nic_c::read_data_port(unsigned len) {
  if (s.remote_bytes < len)
    GUEST_MISUSE("ne2K: dma read underrun iolen=%d remote_bytes=%d", int(len), int(s.remote_bytes));
  u32 v = read_card_memory(s.remote_dma, len);
  unsigned step = len == 4 ? 4 : s.wdsize + 1;
  s.remote_dma = u16(s.remote_dma + step);
  if (s.remote_dma == u16(s.page_stop << 8)) s.remote_dma = u16(s.page_start << 8);
  if (s.remote_bytes > s.wdsize)
    s.remote_bytes = u16(s.remote_bytes - step);
  else
    s.remote_bytes = 0;
  if (s.remote_bytes == 0) {
    s.rdma_done = 1;
    if (s.rdma_inte) drive_irq_line(1);
  }
  return v;
}

void kv_ne2k_nic_c::write_data_port(u32 value, unsigned len) {
  KV_LOG_DEBUG(&log, "asic write addr=0x%02x, value=0x%04x", base_ioaddr + 0x10, value);
  if (len > 1 && s.wdsize == 0) {
    GUEST_MISUSE("dma write length %d on byte mode operation", int(len));
    return;
  }
  if (s.remote_bytes == 0) GUEST_MISUSE("ne2K: dma write, byte count 0");
  write_card_memory(s.remote_dma, value, len);
  unsigned step = len == 4 ? 4 : s.wdsize + 1;
  s.remote_dma = u16(s.remote_dma + step);
  if (s.remote_dma == u16(s.page_stop << 8)) s.remote_dma = u16(s.page_start << 8);
  s.remote_bytes = u16(s.remote_bytes - step);
  if (s.remote_bytes > 0x8000) s.remote_bytes = 0;
  if (s.remote_bytes == 0) {
    s.rdma_done = 1;
    if (s.rdma_inte) drive_irq_line(1);
  }
}

// ---- Page 0

u32 kv_ne2k_nic_c::page0_read(unsigned reg, unsigned len) {
  if (len > 1) {
    GUEST_MISUSE("bad length! page 0 read from register 0x%02x, len=%u", reg, len);
    return 0;
  }
  u32 v = 0;
  switch (reg) {
    case 0x1: v = s.local_dma & 0xFF; break;
    case 0x2: v = s.local_dma >> 8; break;
    case 0x3: v = s.bound_ptr; break;
    case 0x4:
      v = s.tx_ok | s.collided << 2 | s.aborted << 3 | s.no_carrier << 4 | s.fifo_ur << 5 | s.cd_hbeat << 6 |
          s.ow_coll << 7;
      break;
    case 0x5: v = s.num_coll; break;
    case 0x6:
      log.log_error("reading FIFO not supported yet");
      v = s.fifo;
      break;
    case 0x7: v = isr_value(); break;
    case 0x8: v = s.remote_dma & 0xFF; break;
    case 0x9: v = s.remote_dma >> 8; break;
    case 0xA:
      if (pci_enabled) {
        v = 0x50;
      } else {
        KV_LOG_INFO(&log, "reserved read - page 0, 0xa");
        v = 0xFF;
      }
      break;
    case 0xB:
      if (pci_enabled) {
        v = 0x43;
      } else {
        KV_LOG_INFO(&log, "reserved read - page 0, 0xb");
        v = 0xFF;
      }
      break;
    case 0xC:
      v = s.rx_ok | s.bad_crc << 1 | s.bad_falign << 2 | s.fifo_or << 3 | s.rx_missed << 4 | s.rx_mbit << 5 |
          s.rx_disabled << 6 | s.deferred << 7;
      break;
    case 0xD: v = s.tallycnt_0; break;
    case 0xE: v = s.tallycnt_1; break;
    case 0xF: v = s.tallycnt_2; break;
    default: GUEST_MISUSE("page 0 register 0x%02x out of range", reg); return 0;
  }
  KV_LOG_DEBUG(&log, "page 0 read from register 0x%02x, value=0x%02x", reg, v);
  return v;
}

void kv_ne2k_nic_c::page0_write(unsigned reg, u32 value, unsigned len) {
  if (len == 2) {
    page0_write(reg, value & 0xFF, 1);
    if (reg <= 14) page0_write(reg + 1, (value >> 8) & 0xFF, 1);
    return;
  }
  u8 v = u8(value);
  KV_LOG_DEBUG(&log, "page 0 write to register 0x%02x, value=0x%02x", reg, v);
  switch (reg) {
    case 0x1: s.page_start = v; break;
    case 0x2: s.page_stop = v; break;
    case 0x3: s.bound_ptr = v; break;
    case 0x4: s.tx_page_start = v; break;
    case 0x5: s.tx_bytes = u16((s.tx_bytes & 0xFF00) | v); break;
    case 0x6: s.tx_bytes = u16((s.tx_bytes & 0x00FF) | v << 8); break;
    case 0x7: {
      v &= 0x7F;
      if (v & 0x01) s.pkt_rx = 0;
      if (v & 0x02) s.pkt_tx = 0;
      if (v & 0x04) s.rx_err = 0;
      if (v & 0x08) s.tx_err = 0;
      if (v & 0x10) s.overwrite = 0;
      if (v & 0x20) s.cnt_oflow = 0;
      if (v & 0x40) s.rdma_done = 0;
      if (!(isr_value() & imr_value() & 0x7F)) drive_irq_line(0);
      break;
    }
    case 0x8:
      s.remote_start = u16((s.remote_start & 0xFF00) | v);
      s.remote_dma = s.remote_start;
      break;
    case 0x9:
      s.remote_start = u16((s.remote_start & 0x00FF) | v << 8);
      s.remote_dma = s.remote_start;
      break;
    case 0xA: s.remote_bytes = u16((s.remote_bytes & 0xFF00) | v); break;
    case 0xB: s.remote_bytes = u16((s.remote_bytes & 0x00FF) | v << 8); break;
    case 0xC:
      if (v & 0xC0) KV_LOG_INFO(&log, "RCR write, reserved bits set");
      s.errors_ok = v & 1;
      s.runts_ok = (v >> 1) & 1;
      s.broadcast = (v >> 2) & 1;
      s.multicast = (v >> 3) & 1;
      s.promisc = (v >> 4) & 1;
      s.monitor = (v >> 5) & 1;
      if (v & 0x20) KV_LOG_INFO(&log, "RCR write, monitor bit set!");
      break;
    case 0xD:
      if (v & 0xE0) log.log_error("TCR write, reserved bits set");
      s.loop_cntl = u8((v & 0x06) >> 1);
      if (s.loop_cntl) KV_LOG_INFO(&log, "TCR write, loop mode %d not supported", s.loop_cntl);
      if (v & 0x01) GUEST_MISUSE("TCR write, inhibit-CRC not supported");
      if (v & 0x08) GUEST_MISUSE("TCR write, auto transmit disable not supported");
      s.coll_prio = (v >> 4) & 1;
      break;
    case 0xE:
      if (!(v & 0x08)) log.log_error("DCR write, loopback mode selected");
      if (v & 0x04) KV_LOG_INFO(&log, "DCR write - LAS set ???");
      if (v & 0x10) KV_LOG_INFO(&log, "DCR write - AR set ???");
      s.wdsize = v & 1;
      s.endian = (v >> 1) & 1;
      s.longaddr = (v >> 2) & 1;
      s.loop = (v >> 3) & 1;
      s.auto_rx = (v >> 4) & 1;
      s.fifo_size = u8((v & 0x60) >> 5);
      break;
    case 0xF:
      if (v & 0x80) log.log_error("IMR write, reserved bit set");
      s.rx_inte = v & 1;
      s.tx_inte = (v >> 1) & 1;
      s.rxerr_inte = (v >> 2) & 1;
      s.txerr_inte = (v >> 3) & 1;
      s.overw_inte = (v >> 4) & 1;
      s.cofl_inte = (v >> 5) & 1;
      s.rdma_inte = (v >> 6) & 1;
      drive_irq_line((isr_value() & imr_value() & 0x7F) ? 1 : 0);
      break;
    default: GUEST_MISUSE("page 0 write, bad register 0x%02x", reg);
  }
}

// ---- Pages 1, 2 and 3

u32 kv_ne2k_nic_c::page1_read(unsigned reg, unsigned len) {
  KV_LOG_DEBUG(&log, "page 1 read from register 0x%02x, len=%u", reg, len);
  if (len > 1) GUEST_MISUSE("bad length! page 1 read from register 0x%02x, len=%u", reg, len);
  if (reg >= 1 && reg <= 6) return s.physaddr[reg - 1];
  if (reg == 7) {
    KV_LOG_DEBUG(&log, "returning current page: 0x%02x", s.curr_page);
    return s.curr_page;
  }
  if (reg >= 8 && reg <= 15) return s.mchash[reg - 8];
  GUEST_MISUSE("page 1 read register 0x%02x out of range", reg);
  return 0;
}

void kv_ne2k_nic_c::page1_write(unsigned reg, u32 value, unsigned len) {
  KV_LOG_DEBUG(&log, "page 1 write to register 0x%02x, len=%u, value=0x%04x", reg, len, value);
  u8 v = u8(value);
  if (reg >= 1 && reg <= 6) {
    s.physaddr[reg - 1] = v;
    if (reg == 6)
      KV_LOG_INFO(&log, "Physical address set to %02x:%02x:%02x:%02x:%02x:%02x", s.physaddr[0], s.physaddr[1],
                  s.physaddr[2], s.physaddr[3], s.physaddr[4], s.physaddr[5]);
  } else if (reg == 7) {
    s.curr_page = v;
  } else if (reg >= 8 && reg <= 15) {
    s.mchash[reg - 8] = v;
  } else {
    GUEST_MISUSE("page 1 write register 0x%02x out of range", reg);
  }
}

u32 kv_ne2k_nic_c::page2_read(unsigned reg, unsigned len) {
  KV_LOG_DEBUG(&log, "page 2 read from register 0x%02x, len=%u", reg, len);
  if (len > 1) GUEST_MISUSE("bad length!  page 2 read from register 0x%02x, len=%u", reg, len);
  switch (reg) {
    case 0x1: return s.page_start;
    case 0x2: return s.page_stop;
    case 0x3: return s.rempkt_ptr;
    case 0x4: return s.tx_page_start;
    case 0x5: return s.localpkt_ptr;
    case 0x6: return s.address_cnt >> 8;
    case 0x7: return s.address_cnt & 0xFF;
    case 0x8:
    case 0x9:
    case 0xA:
    case 0xB: log.log_error("reserved read - page 2, register 0x%02x", reg); return 0xFF;
    case 0xC:
      return s.errors_ok | s.runts_ok << 1 | s.broadcast << 2 | s.multicast << 3 | s.promisc << 4 |
             s.monitor << 5;
    case 0xD: return s.crc_disable | (s.loop_cntl & 3) << 1 | s.ext_stoptx << 3 | s.coll_prio << 4;
    case 0xE:
      return s.wdsize | s.endian << 1 | s.longaddr << 2 | s.loop << 3 | s.auto_rx << 4 |
             (s.fifo_size & 3) << 5;
    case 0xF: return imr_value();
  }
  GUEST_MISUSE("page 2 register 0x%02x out of range", reg);
  return 0;
}

void kv_ne2k_nic_c::page2_write(unsigned reg, u32 value, unsigned len) {
  log.log_error("page 2 write to register 0x%02x, len=%u, value=0x%04x", reg, len, value);
  u8 v = u8(value);
  switch (reg) {
    case 0x1: s.local_dma = u16((s.local_dma & 0xFF00) | v); break;
    case 0x2: s.local_dma = u16((s.local_dma & 0x00FF) | v << 8); break;
    case 0x3: s.rempkt_ptr = v; break;
    case 0x4: GUEST_MISUSE("page 2 write to reserved register 0x04"); break;
    case 0x5: s.localpkt_ptr = v; break;
    case 0x6: s.address_cnt = u16((s.address_cnt & 0x00FF) | v << 8); break;
    case 0x7: s.address_cnt = u16((s.address_cnt & 0xFF00) | v); break;
    default:
      if (reg >= 8 && reg <= 15)
        GUEST_MISUSE("page 2 write to reserved register 0x%02x", reg);
      else
        GUEST_MISUSE("page 2 write, illegal register 0x%02x", reg);
  }
}

u32 kv_ne2k_nic_c::page3_read(unsigned reg, unsigned) {
  if (pci_enabled) {
    if (reg == 3) return 0;
    if (reg == 5 || reg == 6) return 0x40;
  }
  log.log_error("page 3 read register 0x%02x attempted", reg);
  return 0;
}

void kv_ne2k_nic_c::page3_write(unsigned reg, u32, unsigned) {
  log.log_error("page 3 write register 0x%02x attempted", reg);
}

// ---- PCI function

u32 kv_ne2k_nic_c::read_config(u8 address, unsigned len) {
  u32 value = 0;
  for (unsigned i = 0; i < len && address + i < 256; i++) value |= u32(pci_conf[address + i]) << (8 * i);
  KV_LOG_DEBUG(&log, "NE2000 PCI NIC read  register 0x%02x value 0x%08x", address, value);
  return value;
}

void kv_ne2k_nic_c::map_io_bar() {
  if (map_pci_io_bar(this, port_read_entry, port_write_entry, &base_ioaddr, &pci_conf[0x10], 32,
                     pci_port_widths, "NE2000 PCI NIC"))
    KV_LOG_INFO(&log, "new base address: 0x%04x", base_ioaddr);
}

void kv_ne2k_nic_c::write_config(u8 address, u32 value, unsigned len) {
  if (len == 0 || (address >= 0x14 && address <= 0x2F)) return;
  bool bar_changed = false, rom_changed = false;
  for (unsigned i = 0; i < len && address + i < 256; i++) {
    unsigned a = address + i;
    u8 b = u8(value >> (8 * i));
    u8 old = pci_conf[a];
    switch (a) {
      case 0x04: pci_conf[a] = b & 0x03; break;
      case 0x10: pci_conf[a] = u8((b & 0xFC) | 0x01); break;
      case 0x11:
      case 0x12:
      case 0x13: pci_conf[a] = b; break;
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
    if (a >= 0x10 && a <= 0x13 && pci_conf[a] != old) bar_changed = true;
    if (a >= 0x30 && a <= 0x33 && rom_size) rom_changed = true;
  }
  if (bar_changed) map_io_bar();
  if (rom_changed &&
      map_pci_mem_bar(this, rom_read_entry, rom_write_entry, &rom_address, &pci_conf[0x30], rom_size))
    KV_LOG_INFO(&log, "new ROM address: 0x%08x", rom_address);
  if (len == 1)
    KV_LOG_DEBUG(&log, "write PCI register 0x%02x value 0x%02x", address, value);
  else if (len == 2)
    KV_LOG_DEBUG(&log, "write PCI register 0x%02x value 0x%04x", address, value);
  else
    KV_LOG_DEBUG(&log, "write PCI register 0x%02x value 0x%08x", address, value);
}

bool kv_ne2k_nic_c::rom_read_entry(u64 addr, u32 len, void* data, void* owner) {
  kv_ne2k_nic_c* card = static_cast<kv_ne2k_nic_c*>(owner);
  u8* out = static_cast<u8*>(data);
  for (u32 i = 0; i < len; i++)
    out[i] = (card->pci_conf[0x30] & 1) && card->rom_image
                 ? card->rom_image[(addr + i) & (card->rom_size - 1)]
                 : 0xFF;
  return true;
}

bool kv_ne2k_nic_c::rom_write_entry(u64 addr, u32 len, void*, void* owner) {
  kv_ne2k_nic_c* card = static_cast<kv_ne2k_nic_c*>(owner);
  KV_LOG_INFO(&card->log, "write to ROM ignored (addr=0x%08x len=%d)", u32(addr), int(len));
  return true;
}

// ---- Saved state

void kv_ne2k_nic_c::declare_state() {
  kv_list_c* list = state_list("ne2k", "NE2000 State");
  if (!list) return;
  kv_list_c* cr = new kv_list_c(list, "CR");
  KV_STATE_FLAG(cr, s.stop);
  KV_STATE_FLAG(cr, s.start);
  KV_STATE_FLAG(cr, s.tx_packet);
  KV_STATE_NUM(cr, s.rdma_cmd, 16);
  KV_STATE_NUM(cr, s.pgsel, 16);
  kv_list_c* isr = new kv_list_c(list, "ISR");
  KV_STATE_FLAG(isr, s.pkt_rx);
  KV_STATE_FLAG(isr, s.pkt_tx);
  KV_STATE_FLAG(isr, s.rx_err);
  KV_STATE_FLAG(isr, s.tx_err);
  KV_STATE_FLAG(isr, s.overwrite);
  KV_STATE_FLAG(isr, s.cnt_oflow);
  KV_STATE_FLAG(isr, s.rdma_done);
  KV_STATE_FLAG(isr, s.reset);
  kv_list_c* imr = new kv_list_c(list, "IMR");
  KV_STATE_FLAG(imr, s.rx_inte);
  KV_STATE_FLAG(imr, s.tx_inte);
  KV_STATE_FLAG(imr, s.rxerr_inte);
  KV_STATE_FLAG(imr, s.txerr_inte);
  KV_STATE_FLAG(imr, s.overw_inte);
  KV_STATE_FLAG(imr, s.cofl_inte);
  KV_STATE_FLAG(imr, s.rdma_inte);
  kv_list_c* dcr = new kv_list_c(list, "DCR");
  KV_STATE_FLAG(dcr, s.wdsize);
  KV_STATE_FLAG(dcr, s.endian);
  KV_STATE_FLAG(dcr, s.longaddr);
  KV_STATE_FLAG(dcr, s.loop);
  KV_STATE_FLAG(dcr, s.auto_rx);
  KV_STATE_NUM(dcr, s.fifo_size, 16);
  kv_list_c* tcr = new kv_list_c(list, "TCR");
  KV_STATE_FLAG(tcr, s.crc_disable);
  KV_STATE_NUM(tcr, s.loop_cntl, 16);
  KV_STATE_FLAG(tcr, s.ext_stoptx);
  KV_STATE_FLAG(tcr, s.coll_prio);
  kv_list_c* tsr = new kv_list_c(list, "TSR");
  KV_STATE_FLAG(tsr, s.tx_ok);
  KV_STATE_FLAG(tsr, s.collided);
  KV_STATE_FLAG(tsr, s.aborted);
  KV_STATE_FLAG(tsr, s.no_carrier);
  KV_STATE_FLAG(tsr, s.fifo_ur);
  KV_STATE_FLAG(tsr, s.cd_hbeat);
  KV_STATE_FLAG(tsr, s.ow_coll);
  kv_list_c* rcr = new kv_list_c(list, "RCR");
  KV_STATE_FLAG(rcr, s.errors_ok);
  KV_STATE_FLAG(rcr, s.runts_ok);
  KV_STATE_FLAG(rcr, s.broadcast);
  KV_STATE_FLAG(rcr, s.multicast);
  KV_STATE_FLAG(rcr, s.promisc);
  KV_STATE_FLAG(rcr, s.monitor);
  kv_list_c* rsr = new kv_list_c(list, "RSR");
  KV_STATE_FLAG(rsr, s.rx_ok);
  KV_STATE_FLAG(rsr, s.bad_crc);
  KV_STATE_FLAG(rsr, s.bad_falign);
  KV_STATE_FLAG(rsr, s.fifo_or);
  KV_STATE_FLAG(rsr, s.rx_missed);
  KV_STATE_FLAG(rsr, s.rx_mbit);
  KV_STATE_FLAG(rsr, s.rx_disabled);
  KV_STATE_FLAG(rsr, s.deferred);
  KV_STATE_NUM(list, s.local_dma, 16);
  KV_STATE_NUM(list, s.page_start, 16);
  KV_STATE_NUM(list, s.page_stop, 16);
  KV_STATE_NUM(list, s.bound_ptr, 16);
  KV_STATE_NUM(list, s.tx_page_start, 16);
  KV_STATE_NUM(list, s.num_coll, 16);
  KV_STATE_NUM(list, s.tx_bytes, 16);
  KV_STATE_NUM(list, s.fifo, 16);
  KV_STATE_NUM(list, s.remote_dma, 16);
  KV_STATE_NUM(list, s.remote_start, 16);
  KV_STATE_NUM(list, s.remote_bytes, 16);
  KV_STATE_NUM(list, s.tallycnt_0, 16);
  KV_STATE_NUM(list, s.tallycnt_1, 16);
  KV_STATE_NUM(list, s.tallycnt_2, 16);
  char name[8];
  kv_list_c* phys = new kv_list_c(list, "physaddr");
  for (int i = 0; i < 6; i++) {
    snprintf(name, sizeof(name), "0x%02x", i);
    new kv_shadow_num_c(phys, name, &s.physaddr[i], 16);
  }
  KV_STATE_NUM(list, s.curr_page, 16);
  kv_list_c* mchash = new kv_list_c(list, "mchash");
  for (int i = 0; i < 8; i++) {
    snprintf(name, sizeof(name), "0x%02x", i);
    new kv_shadow_num_c(mchash, name, &s.mchash[i], 16);
  }
  KV_STATE_NUM(list, s.rempkt_ptr, 16);
  KV_STATE_NUM(list, s.localpkt_ptr, 16);
  KV_STATE_NUM(list, s.address_cnt, 16);
  KV_STATE_DATA(list, s.mem);
  KV_STATE_FLAG(list, tx_timer_active);
  if (pci_enabled) add_pci_config_state(list);
}

void kv_ne2k_nic_c::on_state_restored() {
  // A saved state may hold values no guest could have programmed; the data path checks
  // its own bounds, so only the fields with a narrower range are brought back into it.
  s.rdma_cmd &= 7;
  s.pgsel &= 3;
  s.loop_cntl &= 3;
  s.fifo_size &= 3;
  if (!pci_enabled) return;
  map_io_bar();
  if (rom_size &&
      map_pci_mem_bar(this, rom_read_entry, rom_write_entry, &rom_address, &pci_conf[0x30], rom_size))
    KV_LOG_INFO(&log, "new ROM address: 0x%08x", rom_address);
}
