// The NE2000's registers, remote DMA and data path, driven through its ports.
#include <string>

#include "devices/network/ne2k.h"
#include "framework/param.h"
#include "framework/siminterface.h"
#include "ne2k_driver.h"

class Ne2kRegs : public Ne2kTest {
 protected:
  void SetUp() override {
    Ne2kTest::SetUp();
    start_card("null");
    take_log();
  }
};

TEST_F(Ne2kRegs, PromReadsEachMacByteTwiceThen0x57) {
  outb(kBase + 0x0E, 0x49);  // word transfers
  std::vector<u8> prom = dma_read(0, 32);
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(prom[2 * i], kMac[i]) << i;
    EXPECT_EQ(prom[2 * i + 1], kMac[i]) << i;
  }
  for (int i = 12; i < 32; i++) EXPECT_EQ(prom[i], 0x57) << i;
  // The PROM cannot be written.
  dma_write(0, {1, 2, 3, 4});
  EXPECT_EQ(dma_read(0, 2), std::vector<u8>({kMac[0], kMac[0]}));
}

TEST_F(Ne2kRegs, CommandRegisterAndResetFlags) {
  EXPECT_EQ(inb(kBase), 0x21);             // hard reset: stopped, DMA abort
  EXPECT_EQ(inb(kBase + 7) & 0x80, 0x80);  // ISR reset
  outb(kBase, 0x02);                       // STA with bits 3-5 clear: taken as abort/complete
  EXPECT_EQ(inb(kBase), 0x22);
  EXPECT_EQ(inb(kBase + 7) & 0x80, 0);
  outb(kBase, 0x21);
  EXPECT_EQ(inb(kBase + 7) & 0x80, 0x80);
  // Reading the reset port leaves only the reset flag in ISR and keeps the rest.
  outb(kBase + 0x01, 0x46);
  outb(kBase, 0x22);
  outb(kBase + 0x0A, 0);
  outb(kBase + 0x0B, 0);
  outb(kBase, 0x0A);  // remote read of 0 bytes while started: DMA complete
  EXPECT_EQ(inb(kBase + 7), 0x40);
  inb(kBase + 0x1F);
  EXPECT_EQ(inb(kBase + 7), 0x80);
  EXPECT_EQ(reg(2, 1), 0x46);
}

TEST_F(Ne2kRegs, WrittenRegistersReadBackOnPage2) {
  struct Case {
    unsigned write_reg;  // page 0
    u8 value;
    unsigned read_reg;  // page 2
    u8 expect;
  } cases[] = {
      {0x01, 0x46, 0x01, 0x46},  // PSTART
      {0x02, 0x60, 0x02, 0x60},  // PSTOP
      {0x04, 0x40, 0x04, 0x40},  // TPSR
      {0x0C, 0x1F, 0x0C, 0x1F},  // RCR
      {0x0D, 0x10, 0x0D, 0x10},  // TCR: collision priority
      {0x0D, 0x02, 0x0D, 0x02},  // TCR: internal loopback
      {0x0E, 0x68, 0x0E, 0x68},  // DCR
      {0x0F, 0x45, 0x0F, 0x45},  // IMR
  };
  for (const Case& c : cases) {
    outb(u16(kBase + c.write_reg), c.value);
    EXPECT_EQ(reg(2, c.read_reg), c.expect) << std::hex << c.write_reg;
  }
  // A word write to IMR writes only IMR; one to DCR writes DCR and IMR.
  outw(kBase + 0x0F, 0x1203);
  EXPECT_EQ(reg(2, 0x0F), 0x03);
  EXPECT_EQ(reg(2, 0x0E), 0x68);
  outw(kBase + 0x0E, 0x0149);
  EXPECT_EQ(reg(2, 0x0E), 0x49);
  EXPECT_EQ(reg(2, 0x0F), 0x01);
  EXPECT_EQ(reg(0, 0x0A), 0xFF);  // the ISA card has no RTL8029 identification
}

TEST_F(Ne2kRegs, RemoteDmaWrapsAtPageStopAndByteModeRefusesWords) {
  outb(kBase + 0x01, 0x46);
  outb(kBase + 0x02, 0x60);
  outb(kBase + 0x0E, 0x49);
  dma_write(0x5FFE, {0xAA, 0xBB, 0xCC, 0xDD});
  EXPECT_EQ(dma_read(0x5FFE, 2), std::vector<u8>({0xAA, 0xBB}));
  EXPECT_EQ(dma_read(0x4600, 2), std::vector<u8>({0xCC, 0xDD}));
  outb(kBase + 0x0E, 0x48);  // byte transfers
  outb(kBase + 0x0A, 2);
  outb(kBase + 0x08, 0x00);
  outb(kBase + 0x09, 0x50);
  outb(kBase, 0x12);
  outw(kBase + 0x10, 0x1234);  // refused: nothing stored, pointers unchanged
  EXPECT_EQ(reg(0, 0x08), 0x00);
  EXPECT_EQ(reg(0, 0x09), 0x50);
}

TEST_F(Ne2kRegs, MulticastHashIndexes) {
  const u8 bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const u8 v4[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
  const u8 v6[6] = {0x33, 0x33, 0x00, 0x00, 0x00, 0x01};
  EXPECT_EQ(kv_ne2k_nic_c::multicast_hash_index(bcast), 63u);
  EXPECT_EQ(kv_ne2k_nic_c::multicast_hash_index(v4), 31u);
  EXPECT_EQ(kv_ne2k_nic_c::multicast_hash_index(v6), 62u);
}

// Loopback through the card's own ring: the frame lands with its header, the
// wrapped copy continues at the ring's start, and the pointers follow.
TEST_F(Ne2kRegs, LoopbackFillsTheRingAndWraps) {
  open_card(0x04);
  outb(kBase + 0x0D, 0x02);  // internal loopback
  outb(kBase + 0x0E, 0x49);
  std::vector<u8> frame(1000);
  for (size_t i = 0; i < frame.size(); i++) frame[i] = u8(i * 7);
  for (int i = 0; i < 6; i++) frame[i] = kMac[i];
  // Move the ring's write position next to its end first.
  set_reg(1, 7, 0x5F);
  outb(kBase + 0x03, 0x5E);
  transmit(frame);
  EXPECT_EQ(inb(kBase + 7) & 0x03, 0x01);  // received, no transmit status in loopback
  EXPECT_EQ(reg(1, 7), 0x49);              // 0x5F + 4 pages - 0x1A
  std::vector<u8> header = dma_read(0x5F00, 4);
  EXPECT_EQ(header, std::vector<u8>({0x01, 0x49, u8((1000 + 4) & 0xFF), u8((1000 + 4) >> 8)}));
  std::vector<u8> got = dma_read(0x5F04, 252);
  std::vector<u8> rest = dma_read(0x4600, 748);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, frame);
}

// Loopback of a frame whose transmit buffer lies in the ring where it is received, on the
// write position, after it, before it and across the ring's end: the ring gets the frame
// as it was sent, every byte in its order.
TEST_F(Ne2kRegs, LoopbackOfABufferInsideTheRingKeepsTheFrame) {
  struct Case {
    const char* what;
    u8 curr, tx_page;
  } cases[] = {{"on the write position", 0x50, 0x50},
               {"one page after it", 0x50, 0x51},
               {"one page before it", 0x51, 0x50},
               {"across the ring's end", 0x5E, 0x5D}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    open_card(0x04);
    outb(kBase + 0x0D, 0x02);  // internal loopback
    outb(kBase + 0x0E, 0x49);
    set_reg(1, 7, c.curr);
    outb(kBase + 0x03, u8(c.curr - 1));
    std::vector<u8> frame(700);
    for (size_t i = 0; i < frame.size(); i++) frame[i] = u8(i * 13 + 1);
    for (int i = 0; i < 6; i++) frame[i] = kMac[i];
    dma_write(u16(c.tx_page << 8), frame);
    outb(kBase + 0x04, c.tx_page);
    outb(kBase + 0x05, u8(frame.size()));
    outb(kBase + 0x06, u8(frame.size() >> 8));
    outb(kBase, 0x26);
    ASSERT_EQ(inb(kBase + 7) & 0x01, 0x01);
    outb(kBase + 7, 0xFF);
    EXPECT_EQ(receive(), frame);
  }
}

// Nonsense from the guest: buffers and rings outside the card's memory, counts that
// run past it. The card refuses or drops, the machine goes on, nothing crashes.
TEST_F(Ne2kRegs, HostileSettingsStayInsideTheCard) {
  open_card(0x1F);
  outb(kBase + 0x0D, 0x02);
  outb(kBase + 0x0E, 0x49);
  struct Case {
    u8 pstart, pstop, curr, bnry, tpsr;
    u16 tbcr;
  } cases[] = {
      {0x46, 0x60, 0x46, 0x46, 0xBF, 0xFFFF},  // transmit buffer past the memory's end
      {0x01, 0xFF, 0x02, 0x01, 0x40, 100},     // ring outside the memory
      {0x60, 0x46, 0x50, 0x50, 0x40, 100},     // start above stop
      {0x46, 0x60, 0xF0, 0x46, 0x40, 100},     // write pointer outside the ring
  };
  for (const Case& c : cases) {
    outb(kBase, 0x21);
    outb(kBase + 0x01, c.pstart);
    outb(kBase + 0x02, c.pstop);
    outb(kBase + 0x03, c.bnry);
    set_reg(1, 7, c.curr);
    outb(kBase + 0x04, c.tpsr);
    outb(kBase + 0x05, u8(c.tbcr));
    outb(kBase + 0x06, u8(c.tbcr >> 8));
    outb(kBase, 0x26);
    EXPECT_EQ(inb(kBase + 7) & 0x01, 0) << int(c.pstart);
    outb(kBase + 7, 0xFF);
  }
  // Remote DMA counts running past the memory wrap the 16-bit pointer harmlessly.
  outb(kBase + 0x0A, 0xFF);
  outb(kBase + 0x0B, 0xFF);
  outb(kBase + 0x08, 0xF0);
  outb(kBase + 0x09, 0xBF);
  outb(kBase, 0x12);
  for (int i = 0; i < 0x8000; i++) outw(kBase + 0x10, 0xFFFF);
  EXPECT_TRUE(true);
}

// A full ring is no silent loss: the overwrite warning and the missed-packet status
// tell the driver to empty it.
TEST_F(Ne2kRegs, FullRingSetsOverwriteStatus) {
  open_card(0x04);
  outb(kBase + 0x0D, 0x02);
  outb(kBase + 0x0E, 0x49);
  std::vector<u8> frame(1500, 0x11);
  for (int i = 0; i < 6; i++) frame[i] = 0xFF;
  for (int n = 0; n < 5; n++) {  // 0x1A pages of ring, 6 pages a frame: the fifth won't fit
    outb(kBase + 7, 0xFF);
    transmit(frame);
  }
  EXPECT_EQ(inb(kBase + 7) & 0x11, 0x10);
  EXPECT_EQ(inb(kBase + 0x0C) & 0x10, 0x10);
}

// Drivers keep the boundary one page behind the next frame, which is the page before
// the ring's start when that frame is the ring's first: reception goes on.
TEST_F(Ne2kRegs, BoundaryBeforeTheRingStartStillReceives) {
  open_card(0x04);
  outb(kBase + 0x0D, 0x02);
  outb(kBase + 0x0E, 0x49);
  set_reg(1, 7, kRingStart);
  outb(kBase + 0x03, kRingStart - 1);
  std::vector<u8> frame(60, 0x22);
  for (int i = 0; i < 6; i++) frame[i] = 0xFF;
  transmit(frame);
  EXPECT_EQ(inb(kBase + 7) & 0x01, 0x01);
  EXPECT_EQ(reg(1, 7), kRingStart + 1);
}

// The "ne2k" configuration line: a line that asks for the card gets it, with the
// parameters' defaults for what it leaves out; a complete line enables the card too; any
// other line would leave the card off and is refused with what it lacks.
class Ne2kDirective : public Ne2kTest {};

TEST_F(Ne2kDirective, EnablesTheCardOrSaysWhatItLacks) {
  load_card();
  struct Case {
    std::vector<std::string> items;
    const char* error;  // null: accepted
    bool enabled;       // after an accepted line
    int ioaddr, irq;
  } cases[] = {
      {{"ioaddr=0x300", "irq=9"}, "t:1: 'ne2k' directive incomplete (mac address is required)", false, 0, 0},
      {{"mac=52:54:00:12:34:56"}, "'ne2k' directive incomplete (ioaddr and irq are required)", false, 0, 0},
      {{"ethmod=vnet"}, "t:1: 'ne2k' directive incomplete (ioaddr and irq are required)", false, 0, 0},
      {{"ioaddr=0x280", "irq=10", "ethmod=vnet", "mac=52:54:00:12:34:56"}, nullptr, true, 0x280, 10},
      {{"enabled=1", "ethmod=vnet"}, nullptr, true, 0x300, 9},
      {{"enabled=0", "ethmod=vnet"}, nullptr, false, 0x300, 9},
      // A flag is 0 or 1: "enabled=100" or "yes" is no way to ask for the card.
      {{"enabled=100"}, "t:1: ne2k: enabled: '100' is neither 0 nor 1", false, 0, 0},
      {{"enabled=yes", "ethmod=vnet"}, "t:1: ne2k: enabled: 'yes' is neither 0 nor 1", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.items.front());
    static_cast<kv_list_c*>(kv_siminterface->lookup_param("network.ne2k", nullptr))->reset();
    std::vector<char*> argv = {const_cast<char*>("ne2k")};
    for (const std::string& item : c.items) argv.push_back(const_cast<char*>(item.c_str()));
    take_log();
    int result = kv_siminterface->dispatch_addon_option("t:1", int(argv.size()), argv.data());
    std::string log = take_log();
    bool enabled = kv_siminterface->get_param_bool("network.ne2k.enabled", nullptr)->get_value();
    if (c.error) {
      EXPECT_EQ(result, -1);
      EXPECT_NE(log.find(c.error), std::string::npos) << log;
      EXPECT_FALSE(enabled);
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(log.find("incomplete"), std::string::npos) << log;
      EXPECT_EQ(enabled, c.enabled);
      EXPECT_EQ(kv_siminterface->get_param_num("network.ne2k.ioaddr", nullptr)->get_value(), c.ioaddr);
      EXPECT_EQ(kv_siminterface->get_param_num("network.ne2k.irq", nullptr)->get_value(), c.irq);
      EXPECT_STREQ(kv_siminterface->get_param_enum("network.ne2k.ethmod", nullptr)->get_selected(), "vnet");
    }
  }
}

// The debugger's 'info device "ne2k"' dump: register blocks by page and register.
class Ne2kInfo : public Ne2kRegs {
 protected:
  struct capture_c : kv_siminterface_c {
    void debugger_output(const char* text) override { out += text; }
    std::string out;
  };
  std::string info(std::vector<const char*> words) {
    capture_c capture;
    kv_siminterface_c* real = kv_siminterface;
    kv_siminterface = &capture;
    ne2k_model()->show_info(int(words.size()), const_cast<char**>(words.data()));
    kv_siminterface = real;
    return capture.out;
  }
};

TEST_F(Ne2kInfo, RegisterBlocksByPageAndRegister) {
  outb(kBase, 0x21);
  outb(kBase + 0x01, 0x46);  // PSTART
  outb(kBase + 0x02, 0x60);  // PSTOP
  outb(kBase + 0x03, 0x4C);  // BNRY
  outb(kBase + 0x0F, 0x11);  // IMR: rx and overwrite
  struct info_case {
    std::vector<const char*> words;
    std::vector<std::string> texts;
  } cases[] = {
      {{"page=0", "reg=1"},
       {"NE2K Info - page 0, register 0x01\n----------------------------------\n",
        "PSTART = Page start register = 46\n"}},
      {{"page=0", "reg=3"}, {"BNRY = Boundary Pointer = 0x4c\n"}},
      {{"page=0", "reg=15"},
       {"CNTR2 = Tally Counter 2 (Missed Packet Errors) = 00\nIMR (Interrupt Mask Register)\n  rx_inte=1 "
        "tx_inte=0 rxerr_inte=0 txerr_inte=0 overw_inte=1 \n  cofl_inte=0 rdma_inte=0 \n\n"}},
      {{"page=0", "reg=0"}, {"CR (Command register):\n  stop=1 start=0 tx_packet=0 rdma_cmd=4 pgsel=0 \n"}},
      {{"page=1", "reg=1"}, {"The MAC address is "}},
      {{"page=1", "reg=8"},
       {"MAR0-7 (Multicast address registers 0-7) are set to:\n00 00 00 00 00 00 00 00 \nMAR0 is listed "
        "first.\n"}},
      {{"page=2", "reg=9"}, {"Reserved\nIMR (Interrupt Mask Register):\n  \n"}},
      {{"page=2"}, {"NE2K registers, page 2\n----------------------\n", "Remote Next Packet Pointer = "}},
      {{}, {"NE2K registers, page 0\n", "NE2K registers, page 1\n", "\nSupported options:\n"}},
      {{"page=3"}, {"NE2K has only pages 0, 1, and 2.  Page 3 is out of range.\n"}},
      {{"reg=16"}, {"NE2K has only registers 0-15 (0x0-0xf).  Register 16 is out of range.\n"}},
      {{"bogus"}, {"\nUnknown option: 'bogus'\n"}},
  };
  for (const info_case& c : cases) {
    std::string out = info(c.words);
    for (const std::string& t : c.texts) EXPECT_NE(out.find(t), std::string::npos) << t << "\nin:\n" << out;
  }
  // A listing shows the second register of a pair with the first: one PSTART line on page 0.
  std::string page0 = info({"page=0"});
  EXPECT_EQ(page0.find("PSTART"), page0.rfind("PSTART")) << page0;
  EXPECT_EQ(page0.find("NE2K Info"), std::string::npos);
}
