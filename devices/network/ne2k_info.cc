// The debugger's 'info device "ne2k"' display.
#include <cstdlib>
#include <cstring>

#include "devices/network/ne2k.h"
#include "framework/debug_hooks.h"

#if KV_DEBUGGER
void kv_ne2k_nic_c::show_info(int argc, char* argv[]) {
  int page = -1, reg = -1;
  for (int i = 0; i < argc; i++) {
    const char* a = argv[i];
    const char* eq = strchr(a, '=');
    bool digit = eq && eq[1] >= '0' && eq[1] <= '9';
    if (!strncmp(a, "page=", 5) && digit) {
      page = atoi(eq + 1);
    } else if (!strncmp(a, "reg=", 4) && digit) {
      reg = atoi(eq + 1);
    } else {
      kv_dbg_print_text("\nUnknown option: '%s'\n", a);
      return;
    }
  }
  if (page > 2) {
    kv_dbg_print_text("NE2K has only pages 0, 1, and 2.  Page %d is out of range.\n", page);
    return;
  }
  if (reg > 15) {
    kv_dbg_print_text("NE2K has only registers 0-15 (0x0-0xf).  Register %d is out of range.\n", reg);
    return;
  }
  // The registers as the guest reads them, without the side effects of a read.
  auto value = [&](int p, int r) -> int {
    if (r == 0) return int(s.stop | s.start << 1 | s.tx_packet << 2 | (s.rdma_cmd & 7) << 3 | s.pgsel << 6);
    if (p == 1) return r <= 6 ? s.physaddr[r - 1] : r == 7 ? s.curr_page : s.mchash[r - 8];
    switch (p * 16 + r) {
      case 0x01: return s.local_dma & 0xFF;
      case 0x02: return s.local_dma >> 8;
      case 0x03: return s.bound_ptr;
      case 0x04:
        return int(s.tx_ok | s.collided << 2 | s.aborted << 3 | s.no_carrier << 4 | s.fifo_ur << 5 |
                   s.cd_hbeat << 6 | s.ow_coll << 7);
      case 0x05: return s.num_coll;
      case 0x06: return s.fifo;
      case 0x07: return isr_value();
      case 0x08: return s.remote_dma & 0xFF;
      case 0x09: return s.remote_dma >> 8;
      case 0x0A: return pci_enabled ? 0x50 : 0xFF;
      case 0x0B: return pci_enabled ? 0x43 : 0xFF;
      case 0x0C:
        return int(s.rx_ok | s.bad_crc << 1 | s.bad_falign << 2 | s.fifo_or << 3 | s.rx_missed << 4 |
                   s.rx_mbit << 5 | s.rx_disabled << 6 | s.deferred << 7);
      case 0x0D: return s.tallycnt_0;
      case 0x0E: return s.tallycnt_1;
      case 0x0F: return s.tallycnt_2;
      case 0x21: return s.page_start;
      case 0x22: return s.page_stop;
      case 0x23: return s.rempkt_ptr;
      case 0x24: return s.tx_page_start;
      case 0x25: return s.localpkt_ptr;
      case 0x26: return s.address_cnt >> 8;
      case 0x27: return s.address_cnt & 0xFF;
      case 0x2C:
        return int(s.errors_ok | s.runts_ok << 1 | s.broadcast << 2 | s.multicast << 3 | s.promisc << 4 |
                   s.monitor << 5);
      case 0x2D: return int(s.crc_disable | (s.loop_cntl & 3) << 1 | s.ext_stoptx << 3 | s.coll_prio << 4);
      case 0x2E:
        return int(s.wdsize | s.endian << 1 | s.longaddr << 2 | s.loop << 3 | s.auto_rx << 4 |
                   (s.fifo_size & 3) << 5);
      case 0x2F: return imr_value();
    }
    return -1;
  };
  auto dump_page = [&](int p) {
    kv_dbg_print_text("NE2K registers, page %d\n", p);
    kv_dbg_print_text("----------------------\n");
    for (int r = 0; r < 16; r++) {
      if (reg >= 0 && r != reg) continue;
      int v = value(p, r);
      if (v < 0)
        kv_dbg_print_text("  reg 0x%x: reserved\n", r);
      else
        kv_dbg_print_text("  reg 0x%x = 0x%02x\n", r, v);
    }
    kv_dbg_print_text("----------------------\n");
  };
  if (page >= 0) {
    dump_page(page);
    return;
  }
  for (int p = 0; p < 3; p++) dump_page(p);
  kv_dbg_print_text("\nSupported options:\n");
  kv_dbg_print_text("info device 'ne2k' 'page=N' - show registers in page N\n");
  kv_dbg_print_text("info device 'ne2k' 'page=N,reg=M' - show just one register\n");
}
#endif
