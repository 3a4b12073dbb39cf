// The e1000's PCI function, register window, EEPROM, PHY and interrupt registers, driven
// through configuration space and the memory window as a guest driver drives them.
#include <cstring>
#include <string>
#include <vector>

#include "devices/bus/device_registry.h"
#include "devices/network/e1000.h"
#include "devices/network/netmod.h"
#include "e1000_fixture.h"
#include "framework/param.h"
#include "framework/pc_system.h"
#include "framework/plugin.h"
#include "framework/siminterface.h"
#include "memory/guest_memory.h"
#include "periph_board.h"

using namespace e1000_test;

namespace {

TEST_F(E1000Test, ConfigSpaceIdentityAndBars) {
  EXPECT_EQ(cfg_read(devfunc, 0x00, 4), 0x100E8086u);
  EXPECT_EQ(cfg_read(devfunc, 0x04, 2), 0x0003u);
  EXPECT_EQ(cfg_read(devfunc, 0x08, 4), 0x02000003u);
  EXPECT_EQ(cfg_read(devfunc, 0x3D, 1), 0x01u);
  EXPECT_EQ(cfg_read(devfunc, 0x14, 4), 0x00000001u);
  // Sizing BAR 0 keeps its type bits (32-bit memory) and answers the 128 KB window.
  cfg_write(devfunc, 0x10, 0xFFFFFFFF, 4);
  EXPECT_EQ(cfg_read(devfunc, 0x10, 4), 0xFFFE0000u);
  cfg_write(devfunc, 0x10, kMmio, 4);
  EXPECT_EQ(cfg_read(devfunc, 0x10, 4), kMmio);
  // The I/O window answers nothing and says so.
  cfg_write(devfunc, 0x14, 0xC001, 4);
  EXPECT_EQ(cfg_read(devfunc, 0x14, 4), 0xC001u);
  EXPECT_EQ(inp(0xC008, 4), 0u);
  EXPECT_TRUE(logged("register read from offset 0x08 returns 0"));
}

TEST_F(E1000Test, ResetValuesAndAccessWidths) {
  struct {
    u32 reg, value;
  } cases[] = {
      {E1000_CTRL, 0x00140240},
      {E1000_STATUS, 0x80080783},
      {E1000_PBA, 0x00100030},
      {E1000_LEDCTL, 0x00000602},
      {E1000_MANC, 0x00222300},
      {E1000_ICR, 0},
      {E1000_IMS, 0},
      {E1000_RCTL, 0},
      {0x1234, 0},  // an undecoded offset
  };
  for (const auto& c : cases) EXPECT_EQ(rd(c.reg), c.value) << std::hex << c.reg;
  EXPECT_EQ(rd(E1000_STATUS, 1), 0x83u);
  EXPECT_EQ(rd(E1000_CTRL, 2), 0u);
  // The software reset bit is not kept; STATUS and MANC ignore writes.
  wr(E1000_CTRL, 0x04140240);
  EXPECT_EQ(rd(E1000_CTRL), 0x00140240u);
  wr(E1000_STATUS, 0);
  EXPECT_EQ(rd(E1000_STATUS), 0x80080783u);
  // Lengths are masked to the ring's granularity, heads and tails to 16 bits.
  wr(E1000_TDLEN, 0xFFFFFFFF);
  EXPECT_EQ(rd(E1000_TDLEN), 0xFFF80u);
  wr(E1000_RDT, 0x12345);
  EXPECT_EQ(rd(E1000_RDT), 0x2345u);
  wr(E1000_RA + 4, 0x80005634);
  EXPECT_EQ(rd(E1000_RA + 4), 0x80005634u);
  // A card reset brings the registers back.
  card->reset(KV_RESET_KIND_HARD);
  EXPECT_EQ(rd(E1000_RA + 4), 0u);
  EXPECT_EQ(rd(E1000_CTRL), 0x00140240u);
}

TEST_F(E1000Test, EepromHoldsMacAndChecksumThroughEerdAndEecd) {
  u16 words[64];
  u16 sum = 0;
  for (unsigned a = 0; a < 64; a++) {
    wr(E1000_EERD, (a << 8) | 1);
    u32 v = rd(E1000_EERD);
    ASSERT_EQ(v & 0xFFFF, (a << 8) | 0x10) << a;  // done, start cleared
    words[a] = u16(v >> 16);
    sum = u16(sum + words[a]);
  }
  EXPECT_EQ(sum, 0xBABA);
  EXPECT_EQ(words[0], 0x5452);
  EXPECT_EQ(words[1], 0x1200);
  EXPECT_EQ(words[2], 0x5634);
  wr(E1000_EERD, 0x00000A01);
  EXPECT_EQ(rd(E1000_EERD), 0x64030A10u);
  // An address past the EEPROM is done with no data.
  wr(E1000_EERD, 0x00004001);
  EXPECT_EQ(rd(E1000_EERD), 0x00004010u);
  // Without the start bit the stored value reads back.
  wr(E1000_EERD, 0x00000500);
  EXPECT_EQ(rd(E1000_EERD), 0x00000500u);
  // The bit-serial interface shows the same words.
  for (unsigned a : {0u, 1u, 2u, 10u, 63u}) EXPECT_EQ(eeprom_bitbang(a), words[a]) << a;
  EXPECT_EQ(rd(E1000_EECD) & 0x180, 0x180u);  // present and granted
}

TEST_F(E1000Test, MdicReachesThePhyAtAddressOne) {
  struct {
    u32 write, expect;
  } cases[] = {
      {0x08210000, 0x1821796D},  // read status: link up
      {0x08220000, 0x18220141},  // identifier 1
      {0x08230000, 0x18230C20},  // identifier 2
      {0x08260000, 0x58260000},  // register 6 is not readable
      {0x04240DE0, 0x14240DE0},  // write the advertisement
      {0x08240000, 0x18240DE0},  // and read it back
      {0x04220000, 0x54220000},  // identifiers are read-only
  };
  for (const auto& c : cases) {
    wr(E1000_MDIC, c.write);
    EXPECT_EQ(rd(E1000_MDIC), c.expect) << std::hex << c.write;
  }
  EXPECT_EQ(rd(E1000_ICR), 0x80000200u);  // every access raised MDAC
  // Another PHY address keeps the old value and adds error and ready.
  wr(E1000_MDIC, 0x08210000);
  wr(E1000_MDIC, 0x08410000);
  EXPECT_EQ(rd(E1000_MDIC), 0x5821796Du);
  EXPECT_EQ(rd(E1000_ICR), 0x80000200u);
}

TEST_F(E1000Test, InterruptCauseMaskAndLine) {
  EXPECT_EQ(irqs.level, 0u);
  wr(E1000_IMS, E1000_ICR_RXT0);
  EXPECT_EQ(rd(E1000_IMS), 0x80u);
  wr(E1000_ICS, E1000_ICR_RXT0);
  EXPECT_EQ(irqs.level, 1u);
  EXPECT_EQ(irqs.pin_seen, 1u);
  EXPECT_EQ(rd(E1000_ICS), 0x80000080u);
  // IMC masks the pending cause without clearing it; IMS unmasks it again.
  wr(E1000_IMC, E1000_ICR_RXT0);
  EXPECT_EQ(irqs.level, 0u);
  EXPECT_EQ(rd(E1000_IMS), 0u);
  wr(E1000_IMS, E1000_ICR_RXT0);
  EXPECT_EQ(irqs.level, 1u);
  // Reading ICR answers and clears the causes and lowers the line.
  EXPECT_EQ(rd(E1000_ICR), 0x80000080u);
  EXPECT_EQ(irqs.level, 0u);
  EXPECT_EQ(rd(E1000_ICR), 0u);
  // A masked cause stays pending with the line low; writing ICR clears chosen causes.
  wr(E1000_ICS, E1000_ICR_TXDW | E1000_ICR_RXO);
  EXPECT_EQ(irqs.level, 0u);
  wr(E1000_ICR, E1000_ICR_TXDW);
  EXPECT_EQ(rd(E1000_ICS), 0x80000040u);
  wr(E1000_ICR, E1000_ICR_RXO);
  EXPECT_EQ(rd(E1000_ICS), 0u);  // no cause left: bit 31 goes too
}

TEST_F(E1000Test, ReceiveBufferSizeFromRctl) {
  struct {
    u32 rctl, size;
  } cases[] = {
      {0x00000000, 2048},  {0x00010000, 1024}, {0x00020000, 512},  {0x00030000, 256},
      {0x02010000, 16384}, {0x02020000, 8192}, {0x02030000, 4096}, {0x02000000, 2048},
  };
  for (const auto& c : cases) {
    wr(E1000_RCTL, c.rctl);
    EXPECT_EQ(card->rxbuf_size, c.size) << std::hex << c.rctl;
    EXPECT_EQ(rd(E1000_RCTL), c.rctl);
  }
}

TEST_F(E1000Test, ConfigurationLine) {
  struct {
    std::vector<const char*> items;
    bool enabled_after;
    const char* message;  // what the log must hold (the line is refused), or null for nothing at all
  } cases[] = {
      // A MAC address alone turns the card on.
      {{"e1000", "mac=52:54:00:12:34:57"}, true, nullptr},
      // Asked for, the card takes its list's own address.
      {{"e1000", "enabled=1", "ethmod=null"}, true, nullptr},
      {{"e1000"}, false, "t:1: 'e1000' directive incomplete (mac is required)"},
      {{"e1000", "ethmod=null"}, false, "t:1: 'e1000' directive incomplete (mac is required)"},
      {{"e1000", "enabled=0"}, false, nullptr},
      {{"e1000", "enabled=true"}, false, "t:1: e1000: enabled: 'true' is neither 0 nor 1"},
  };
  for (const auto& c : cases) {
    set_param("network.e1000.enabled", 0);
    take_log();
    std::vector<char*> params;
    for (const char* item : c.items) params.push_back(const_cast<char*>(item));
    EXPECT_EQ(kv_siminterface->dispatch_addon_option("t:1", int(params.size()), params.data()),
              c.message ? -1 : 0);
    std::string text = take_log();
    EXPECT_EQ(kv_siminterface->get_param_bool("network.e1000.enabled")->get_value() != 0, c.enabled_after)
        << c.items.back();
    if (c.message)
      EXPECT_TRUE(contains(text, c.message)) << c.items.back() << ": " << text;
    else
      EXPECT_EQ(text, "") << c.items.back();
  }
}

}  // namespace
