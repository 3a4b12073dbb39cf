// The debugger's 'info device "ne2k"' display.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "devices/network/ne2k.h"
#include "framework/debug_hooks.h"

#if KV_DEBUGGER
// Prints the card's register state as text for the debugger. show_info turns the arguments into a
// page and a register number, with -1 for one not given, and passes them to dump_registers. That
// method calls itself to narrow the request, from all pages to one page to one register, and the
// innermost call prints the block. Registers made of single-bit fields go through print_flags, and
// blocks that more than one place needs are lambdas. Everything is read straight from `s` and
// nothing in it is changed, so a look at the card has no effect on the guest.
void kv_ne2k_nic_c::show_info(int argc, char* argv[]) {
  int page = -1, reg = -1;
  for (int i = 0; i < argc; i++) {
    const char* a = argv[i];
    const char* eq = strchr(a, '=');
    // Requiring a digit right after the '=' keeps atoi from turning text into 0, and rejects
    // "page=-1", so -1 can only mean that the option was not given.
    bool digit = eq && eq[1] >= '0' && eq[1] <= '9';
    if (!strncmp(a, "page=", 5) && digit) {
      page = atoi(eq + 1);
    } else if (!strncmp(a, "reg=", 4) && digit) {
      reg = atoi(eq + 1);
    } else {
      kv_dbg_print_text("\nUnknown option: '%s'\n", a);
      // One bad option ends the command before any register is printed, even if valid options came
      // before it.
      return;
    }
  }
  dump_registers(page, reg, 0);
}

namespace {

// One name and value pair for print_flags. The value is u32, so both the u32 and the u8 members of
// `s` convert to it inside braces without narrowing.
struct flag_field {
  const char* name;
  u32 value;
};

// A flag register: its heading, then each field under its state name, five to a line.
void print_flags(const char* heading, std::initializer_list<flag_field> fields) {
  kv_dbg_print_text("%s", heading);
  int n = 0;
  for (const flag_field& f : fields) {
    // The break comes before fields 6, 11 and so on: the eight ISR fields print as five and three.
    // Testing `n` first prevents a break ahead of the first field, whose indent is already at the
    // end of the heading.
    if (n && n % 5 == 0) kv_dbg_print_text("\n  ");
    kv_dbg_print_text("%s=%d ", f.name, int(f.value));
    n++;
  }
  kv_dbg_print_text("\n");
}

}  // namespace

void kv_ne2k_nic_c::dump_registers(int page, int reg, int brief) {
  if (page < 0) {
    // `reg` is passed on unchanged: -1 lists each page in full, while a given number shows that
    // register on each of the three pages in the short form.
    for (int p = 0; p < 3; p++) dump_registers(p, reg, 1);
    kv_dbg_print_text("\nSupported options:\n");
    kv_dbg_print_text("info device 'ne2k' 'page=N' - show registers in page N\n");
    kv_dbg_print_text("info device 'ne2k' 'page=N,reg=M' - show just one register\n");
    return;
  }
  // Together with the test for a negative page, this keeps `page` in 0-2, which the index into
  // `paired` below relies on.
  if (page > 2) {
    kv_dbg_print_text("NE2K has only pages 0, 1, and 2.  Page %d is out of range.\n", page);
    return;
  }
  if (reg < 0) {
    kv_dbg_print_text("NE2K registers, page %d\n", page);
    kv_dbg_print_text("----------------------\n");
    for (int r = 0; r < 16; r++) dump_registers(page, r, 1);
    kv_dbg_print_text("----------------------\n");
    return;
  }
  // Past this point `reg` is 0-15, so the shift of a 16-bit mask by `reg` stays in range.
  if (reg > 15) {
    kv_dbg_print_text("NE2K has only registers 0-15 (0x0-0xf).  Register %d is out of range.\n", reg);
    return;
  }
  // In a listing the second register of a pair is shown with the first.
  static const u16 paired[3] = {1u << 2 | 1u << 6 | 1u << 9 | 1u << 11, 0x7C | 0xFE00,
                                1u << 1 | 1u << 2 | 1u << 7 | 1u << 9 | 1u << 10 | 1u << 11};
  // The shift binds tighter than the `&`, so this tests bit `reg` of the page's mask. On page 1,
  // 0x7C covers registers 2-6 and 0xFE00 covers 9-15, so a listing prints the address once at 1
  // and the hash once at 8.
  if (brief && (paired[page] >> reg & 1)) return;
  if (!brief) {
    kv_dbg_print_text("NE2K Info - page %d, register 0x%02x\n", page, reg);
    kv_dbg_print_text("----------------------------------\n");
  }
  auto cr = [&] {
    print_flags("CR (Command register):\n  ", {{"stop", s.stop},
                                               {"start", s.start},
                                               {"tx_packet", s.tx_packet},
                                               {"rdma_cmd", s.rdma_cmd},
                                               {"pgsel", s.pgsel}});
  };
  auto imr = [&](const char* heading) {
    print_flags(heading, {{"rx_inte", s.rx_inte},
                          {"tx_inte", s.tx_inte},
                          {"rxerr_inte", s.rxerr_inte},
                          {"txerr_inte", s.txerr_inte},
                          {"overw_inte", s.overw_inte},
                          {"cofl_inte", s.cofl_inte},
                          {"rdma_inte", s.rdma_inte}});
  };
  // In rx_frame `promisc` is tested first, so when it is 1 the `broadcast` and `multicast` bits no
  // longer decide what is accepted. `runts_ok` lets in frames shorter than 60 bytes.
  auto rcr = [&] {
    print_flags("RCR (Receive Configuration Register):\n  ", {{"errors_ok", s.errors_ok},
                                                              {"runts_ok", s.runts_ok},
                                                              {"broadcast", s.broadcast},
                                                              {"multicast", s.multicast},
                                                              {"promisc", s.promisc},
                                                              {"monitor", s.monitor}});
  };
  // A nonzero `loop_cntl` while the DCR's `loop` is 0 makes rx_frame drop each frame, so read this
  // block together with the DCR when nothing arrives.
  auto tcr = [&] {
    print_flags("TCR (Transmit Configuration Register):\n  ", {{"crc_disable", s.crc_disable},
                                                               {"loop_cntl", s.loop_cntl},
                                                               {"ext_stoptx", s.ext_stoptx},
                                                               {"coll_prio", s.coll_prio}});
  };
  auto dcr = [&] {
    print_flags("DCR (Data Configuration Register):\n  ", {{"wdsize", s.wdsize},
                                                           {"endian", s.endian},
                                                           {"longaddr", s.longaddr},
                                                           {"loop", s.loop},
                                                           {"auto_rx", s.auto_rx},
                                                           {"fifo_size", s.fifo_size}});
  };
  // Both are page numbers of 256 bytes, and the stop page is exclusive: 4c and 80 describe a ring
  // of 0x34, or 52, pages.
  auto pstart = [&] {
    kv_dbg_print_text("PSTART = Page start register = %02x\n", s.page_start);
    kv_dbg_print_text("PSTOP = Page stop register = %02x\n", s.page_stop);
  };
  // start_transmit shifts this left by 8 to get a card address: 0x40 becomes 0x4000, the first
  // byte of packet memory.
  auto tpsr = [&] { kv_dbg_print_text("TPSR = Transmit Page Start = 0x%02x\n", s.tx_page_start); };
  bool shown = true;
  // Register 0 is CR on every page, so it is handled ahead of the page split and the branches
  // below start at register 1.
  if (reg == 0) {
    cr();
  } else if (page == 0) {
    switch (reg) {
      case 1:
      case 2: pstart(); break;
      // rx_frame measures free space from this to the current page. With a 52-page ring, boundary
      // 0x4c and current page 0x50, 52 - 4 = 48 pages are free; when the two are equal, the whole
      // ring counts as free.
      case 3: kv_dbg_print_text("BNRY = Boundary Pointer = 0x%02x\n", s.bound_ptr); break;
      // On page 0 one offset can reach a different register on a read than on a write, so blocks
      // such as this one show both: the status a read returns and the start page a write sets.
      case 4:
        print_flags("TSR (Transmit Status Register), read-only:\n  ", {{"tx_ok", s.tx_ok},
                                                                       {"collided", s.collided},
                                                                       {"aborted", s.aborted},
                                                                       {"no_carrier", s.no_carrier},
                                                                       {"fifo_ur", s.fifo_ur},
                                                                       {"cd_hbeat", s.cd_hbeat},
                                                                       {"ow_coll", s.ow_coll}});
        tpsr();
        break;
      case 5:
      case 6:
        kv_dbg_print_text("NCR = Number of Collisions Register (read-only) = 0x%02x\n", s.num_coll);
        // High byte first: a count of 1500, 0x05dc, prints as "05 dc".
        kv_dbg_print_text("TBCR1,TBCR0 = Transmit Byte Count = %02x %02x\n", s.tx_bytes >> 8,
                          s.tx_bytes & 0xFF);
        kv_dbg_print_text("FIFO = %02x\n", s.fifo);
        break;
      case 7:
        // These are the raw status bits, before the mask. rx_frame and tx_timer set `pkt_rx` and
        // `pkt_tx` even when the matching enable bit is 0, so a 1 here doesn't mean the interrupt
        // line was raised.
        print_flags("ISR (Interrupt Status Register):\n  ", {{"pkt_rx", s.pkt_rx},
                                                             {"pkt_tx", s.pkt_tx},
                                                             {"rx_err", s.rx_err},
                                                             {"tx_err", s.tx_err},
                                                             {"overwrite", s.overwrite},
                                                             {"cnt_oflow", s.cnt_oflow},
                                                             {"rdma_done", s.rdma_done},
                                                             {"reset", s.reset}});
        break;
      case 8:
      case 9:
        kv_dbg_print_text("CRDA1,0 = Current remote DMA address = %02x %02x\n", s.remote_dma >> 8,
                          s.remote_dma & 0xFF);
        kv_dbg_print_text("RSAR1,0 = Remote start address = %02x %02x\n", s.remote_start >> 8,
                          s.remote_start & 0xFF);
        break;
      case 10:
      // Unlike the address pairs above, the 16-bit count prints as one number; 02 is just the
      // minimum width, so 0x0600 shows as 600.
      case 11: kv_dbg_print_text("RCBR1,0 = Remote byte count = %02x\n", s.remote_bytes); break;
      case 12:
        print_flags("RSR (Receive Status Register), read-only:\n  ", {{"rx_ok", s.rx_ok},
                                                                      {"bad_crc", s.bad_crc},
                                                                      {"bad_falign", s.bad_falign},
                                                                      {"fifo_or", s.fifo_or},
                                                                      {"rx_missed", s.rx_missed},
                                                                      {"rx_mbit", s.rx_mbit},
                                                                      {"rx_disabled", s.rx_disabled},
                                                                      {"deferred", s.deferred}});
        rcr();
        break;
      case 13:
        kv_dbg_print_text("CNTR0 = Tally Counter 0 (Frame alignment errors) = %02x\n", s.tallycnt_0);
        tcr();
        break;
      case 14:
        kv_dbg_print_text("CNTR1 = Tally Counter 1 (CRC Errors) = %02x\n", s.tallycnt_1);
        dcr();
        break;
      case 15:
        // rx_frame raises this counter when the ring has no room for a frame, and stops at 0xC0,
        // so c0 means 192 or more missed frames.
        kv_dbg_print_text("CNTR2 = Tally Counter 2 (Missed Packet Errors) = %02x\n", s.tallycnt_2);
        imr("IMR (Interrupt Mask Register)\n  ");
        break;
    }
  } else if (page == 1) {
    if (reg <= 6) {
      kv_dbg_print_text("The MAC address is ");
      for (int i = 0; i < 6; i++) kv_dbg_print_text("%02x%c", s.physaddr[i], i < 5 ? ':' : '\n');
    } else if (reg == 7) {
      // This is the page where rx_frame puts the next frame's 4-byte header: 0x4c is card address
      // 0x4C00, offset 0xC00 in `s.mem`.
      kv_dbg_print_text("Current page is 0x%02x\n", s.curr_page);
    } else {
      kv_dbg_print_text("MAR0-7 (Multicast address registers 0-7) are set to:\n");
      // A multicast hash index picks the byte with its upper bits and the bit with its lower
      // three: index 42 is byte 5, bit 2, the sixth value printed here.
      for (int i = 0; i < 8; i++) kv_dbg_print_text("%02x ", s.mchash[i]);
      kv_dbg_print_text("\nMAR0 is listed first.\n");
    }
  } else {
    switch (reg) {
      case 1:
      case 2: pstart(); break;
      case 3: kv_dbg_print_text("Remote Next Packet Pointer = %02x\n", s.rempkt_ptr); break;
      case 4: tpsr(); break;
      case 5: kv_dbg_print_text("Local Next Packet Pointer = %02x\n", s.localpkt_ptr); break;
      case 6:
      case 7:
        kv_dbg_print_text("Address Counter= %02x %02x\n", s.address_cnt >> 8, s.address_cnt & 0xFF);
        break;
      case 8:
      case 9:
      case 10:
      case 11:
        if (!brief) kv_dbg_print_text("Reserved\n");
        kv_dbg_print_text("IMR (Interrupt Mask Register):\n  \n");
        break;
      case 12: rcr(); break;
      case 13: tcr(); break;
      case 14: dcr(); break;
      case 15: imr("IMR (Interrupt Mask Register):\n  "); break;
      default: shown = false;
    }
  }
  if (!shown) kv_dbg_print_text("NE2K info: sorry, page %d register %d cannot be displayed.\n", page, reg);
  if (!brief) kv_dbg_print_text("\n");
}
#endif
