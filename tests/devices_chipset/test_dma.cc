// The DMA controllers with a fake client device: the guest programs a channel through
// the ports, the client raises its request, and the stand-in CPU grants the bus one
// burst at a time for as long as the hold request stands.
#include <gtest/gtest.h>

#include <vector>

#include "chipset_board.h"
#include "devices/bus/device_registry.h"
#include "devices/chipset/dma.h"
#include "framework/pc_system.h"
#include "framework/plugin.h"
#include "memory/guest_memory.h"

namespace {

// What the fake device did, burst by burst.
struct Burst {
  u16 offered;
  bool tc;
};
struct FakeClient {
  std::vector<Burst> bursts;
  std::vector<u8> received;
  u32 produced = 0;  // bytes handed out so far; the data is a function of the offset
  int answer_override = -1;
} g_client;

u8 pattern(u32 offset) { return static_cast<u8>((offset * 7) ^ (offset >> 8)); }

u16 client_write(u8* buffer, u16 count, unsigned unit) {
  g_client.bursts.push_back({count, device_registry.active_dma->get_TC()});
  if (g_client.answer_override >= 0) return static_cast<u16>(g_client.answer_override);
  for (u32 i = 0; i < count * unit; i++) buffer[i] = pattern(g_client.produced++);
  return count;
}
u16 client_write8(u8* buffer, u16 count) { return client_write(buffer, count, 1); }
u16 client_write16(u8* buffer, u16 count) { return client_write(buffer, count, 2); }
u16 client_deliver8(u8* buffer, u16 count) {
  g_client.bursts.push_back({count, device_registry.active_dma->get_TC()});
  g_client.received.insert(g_client.received.end(), buffer, buffer + count);
  return count;
}

class Dma : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    g_client = FakeClient{};
    log_debug_too(false);
    dma = load_dma();
    start_devices();
    outb(0xD6, 0xC0);  // channel 4 in cascade mode, as the BIOS sets it
    outb(0xD4, 0x00);  // and unmasked
  }
  // Programs an 8-bit channel as a guest driver does: mask, clear the flip-flop, address,
  // count, page, mode, unmask.
  void program8(u8 ch, u8 mode, u16 addr, u16 count, u8 page) {
    static const u8 page_port[4] = {0x87, 0x83, 0x81, 0x82};
    outb(0x0A, 0x04 | ch);
    outb(0x0C, 0);
    outb(ch * 2, addr & 0xFF);
    outb(ch * 2, addr >> 8);
    outb(ch * 2 + 1, count & 0xFF);
    outb(ch * 2 + 1, count >> 8);
    outb(page_port[ch], page);
    outb(0x0B, mode | ch);
    outb(0x0A, ch);
  }
  void program16(u8 ch, u8 mode, u16 word_addr, u16 count, u8 page) {
    static const u8 page_port[4] = {0x8F, 0x8B, 0x89, 0x8A};
    u8 c = ch & 3;
    outb(0xD4, 0x04 | c);
    outb(0xD8, 0);
    outb(0xC0 + c * 4, word_addr & 0xFF);
    outb(0xC0 + c * 4, word_addr >> 8);
    outb(0xC2 + c * 4, count & 0xFF);
    outb(0xC2 + c * 4, count >> 8);
    outb(page_port[c], page);
    outb(0xD6, mode | c);
    outb(0xD4, c);
  }
  // The CPU answers the hold request at every instruction boundary.
  int grant_bus(int limit = 100000) {
    int grants = 0;
    while (kv_pc_services.HRQ && grants < limit) {
      dma->raise_HLDA();
      grants++;
    }
    return grants;
  }
  static std::vector<u8> memory(u64 addr, u32 len) {
    std::vector<u8> out(len);
    for (u32 done = 0; done < len;) {
      u32 piece = std::min<u32>(len - done, 0x1000 - ((addr + done) & 0xFFF));
      guest_memory.dmaReadPhysicalPage(addr + done, piece, out.data() + done);
      done += piece;
    }
    return out;
  }
  static void fill_memory(u64 addr, u32 len, u8 value) {
    std::vector<u8> bytes(len, value);
    for (u32 done = 0; done < len;) {
      u32 piece = std::min<u32>(len - done, 0x1000 - ((addr + done) & 0xFFF));
      guest_memory.dmaWritePhysicalPage(addr + done, piece, bytes.data() + done);
      done += piece;
    }
  }
  kv_dma_c* dma = nullptr;
};

constexpr u8 kSingleWrite = 0x44;  // single mode, device to memory
constexpr u8 kSingleRead = 0x48;   // single mode, memory to device

TEST_F(Dma, FullCountOnChannel2MovesSixtyFourKilobytesIn512ByteBursts) {
  EXPECT_TRUE(dma->registerDMA8Channel(2, nullptr, client_write8, "fake floppy"));
  EXPECT_TRUE(logged("channel 2 used by fake floppy"));
  fill_memory(0x20000, 0x10, 0xEE);
  program8(2, kSingleWrite, 0x0000, 0xFFFF, 0x01);
  EXPECT_FALSE(kv_pc_services.HRQ);
  dma->set_DRQ(2, true);
  EXPECT_TRUE(kv_pc_services.HRQ);
  EXPECT_GT(g_cpu.async_events, 0u);
  EXPECT_EQ(grant_bus(), 128);
  ASSERT_EQ(g_client.bursts.size(), 128u);
  for (size_t i = 0; i < 128; i++) {
    EXPECT_EQ(g_client.bursts[i].offered, 512) << i;
    EXPECT_EQ(g_client.bursts[i].tc, i == 127) << i;
  }
  std::vector<u8> got = memory(0x10000, 0x10000);
  for (u32 i = 0; i < 0x10000; i++) ASSERT_EQ(got[i], pattern(i)) << i;
  EXPECT_EQ(memory(0x20000, 1)[0], 0xEE);  // nothing beyond the page
  // Terminal count masked the channel; the status read clears TC but not the request.
  EXPECT_EQ(inb(0x0F) & 0x04, 0x04);
  EXPECT_EQ(inb(0x08), 0x44);
  EXPECT_EQ(inb(0x08), 0x40);
  EXPECT_FALSE(dma->get_TC());
}

TEST_F(Dma, SixteenBitChannelMovesWordsAndAdvancesInWords) {
  EXPECT_TRUE(dma->registerDMA16Channel(5, nullptr, client_write16, "fake sound card"));
  program16(5, kSingleWrite, 0x0000, 0x7FFF, 0x04);  // 0x40000, 32768 words
  dma->set_DRQ(5, true);
  EXPECT_EQ(grant_bus(), 128);
  for (const Burst& b : g_client.bursts) EXPECT_EQ(b.offered, 256);
  std::vector<u8> got = memory(0x40000, 0x10000);
  for (u32 i = 0; i < 0x10000; i++) ASSERT_EQ(got[i], pattern(i)) << i;
  outb(0xD8, 0);
  u8 lo = inb(0xC4);  // channel 5's current address
  u8 hi = inb(0xC4);
  EXPECT_EQ(lo | (hi << 8), 0x8000);
}

TEST_F(Dma, ReadChannelDeliversMemoryToTheDevice) {
  EXPECT_TRUE(dma->registerDMA8Channel(1, client_deliver8, nullptr, "fake reader"));
  std::vector<u8> data(1000);
  for (u32 i = 0; i < 1000; i++) data[i] = pattern(i + 3);
  for (u32 i = 0; i < 1000; i++) guest_memory.dmaWritePhysicalPage(0x30F00 + i, 1, &data[i]);
  program8(1, kSingleRead, 0x0F00, 999, 0x03);  // crosses 4 KB pages on the way
  dma->set_DRQ(1, true);
  EXPECT_EQ(grant_bus(), 2);
  EXPECT_EQ(g_client.received, data);
  ASSERT_EQ(g_client.bursts.size(), 2u);
  EXPECT_EQ(g_client.bursts[1].offered, 488);
  EXPECT_TRUE(g_client.bursts[1].tc);
}

TEST_F(Dma, DeviceThatSuppliesNothingMovesNothing) {
  EXPECT_TRUE(dma->registerDMA8Channel(3, nullptr, client_write8, "slow device"));
  g_client.answer_override = 0;
  program8(3, kSingleWrite, 0x1234, 0x00FF, 0x05);
  dma->set_DRQ(3, true);
  EXPECT_EQ(grant_bus(50), 50);  // the CPU keeps granting while the request stands
  EXPECT_TRUE(kv_pc_services.HRQ);
  EXPECT_EQ(dma->s[0].chan[3].current_address, 0x1234);
  EXPECT_EQ(dma->s[0].chan[3].current_count, 0x00FF);
}

TEST_F(Dma, OverclaimingDeviceIsHeldToTheBurst) {
  EXPECT_TRUE(dma->registerDMA8Channel(3, nullptr, client_write8, "bad device"));
  g_client.answer_override = 0xFFFF;
  fill_memory(0x50000, 0x1000, 0xEE);
  program8(3, kSingleWrite, 0x0000, 0x0FFF, 0x05);
  dma->set_DRQ(3, true);
  dma->raise_HLDA();
  EXPECT_TRUE(logged("channel 3: device handled 65535 units of 512 offered"));
  EXPECT_EQ(memory(0x50000 + 512, 1)[0], 0xEE);
  EXPECT_EQ(dma->s[0].chan[3].current_address, 512);
}

TEST_F(Dma, AutoinitReloadsAndStaysUnmasked) {
  EXPECT_TRUE(dma->registerDMA8Channel(1, nullptr, client_write8, "looping device"));
  program8(1, kSingleWrite | 0x10, 0x0100, 9, 0x06);
  dma->set_DRQ(1, true);
  EXPECT_EQ(grant_bus(), 1);
  EXPECT_FALSE(kv_pc_services.HRQ);
  EXPECT_EQ(inb(0x0F) & 0x02, 0x00);
  EXPECT_EQ(dma->s[0].chan[1].current_address, 0x0100);
  EXPECT_EQ(dma->s[0].chan[1].current_count, 9);
  EXPECT_EQ(inb(0x08) & 0x02, 0x02);
  // The request still stands: the next request evaluation asks for the bus again.
  outb(0x0A, 0x01);
  EXPECT_TRUE(kv_pc_services.HRQ);
}

TEST_F(Dma, TerminalCountOfOneChannelLeavesAnotherRequestStanding) {
  EXPECT_TRUE(dma->registerDMA8Channel(1, nullptr, client_write8, "sound card"));
  EXPECT_TRUE(dma->registerDMA8Channel(2, nullptr, client_write8, "floppy"));
  program8(1, kSingleWrite, 0x0000, 99, 0x01);    // 100 bytes, done in one burst
  program8(2, kSingleWrite, 0x0000, 1023, 0x02);  // 1024 bytes, two bursts
  dma->set_DRQ(2, true);
  dma->set_DRQ(1, true);
  // Channel 1 goes first (lower number) and ends; channel 2 still gets the bus.
  EXPECT_EQ(grant_bus(), 3);
  ASSERT_EQ(g_client.bursts.size(), 3u);
  EXPECT_EQ(g_client.bursts[0].offered, 100);
  EXPECT_EQ(g_client.bursts[2].offered, 512);
  EXPECT_EQ(inb(0x08) & 0x06, 0x06);  // both reached terminal count
}

TEST_F(Dma, DecrementModeMovesOneUnitPerGrant) {
  EXPECT_TRUE(dma->registerDMA8Channel(0, nullptr, client_write8, "backwards"));
  program8(0, kSingleWrite | 0x20, 0x0103, 3, 0x07);
  dma->set_DRQ(0, true);
  EXPECT_EQ(grant_bus(), 4);
  std::vector<u8> got = memory(0x70100, 4);
  EXPECT_EQ(got, (std::vector<u8>{pattern(3), pattern(2), pattern(1), pattern(0)}));
}

TEST_F(Dma, MaskingTheCascadeBlocksTheFirstController) {
  EXPECT_TRUE(dma->registerDMA8Channel(2, nullptr, client_write8, "fake floppy"));
  outb(0xD4, 0x04);  // mask channel 4
  program8(2, kSingleWrite, 0, 10, 0x01);
  dma->set_DRQ(2, true);
  EXPECT_FALSE(kv_pc_services.HRQ);
  outb(0xD4, 0x00);
  EXPECT_TRUE(kv_pc_services.HRQ);
  dma->set_DRQ(2, false);
  EXPECT_FALSE(kv_pc_services.HRQ);
}

TEST_F(Dma, FlipFlopContinuesWhereItStands) {
  outb(0x0C, 0);
  inb(0x05);  // one byte of channel 2's count: the flip-flop now points at a high byte
  outb(0x04, 0x34);
  outb(0x04, 0x12);
  EXPECT_EQ(dma->s[0].chan[2].base_address, 0x0012);
  outb(0x0C, 0);
  outb(0x04, 0x34);
  outb(0x04, 0x12);
  EXPECT_EQ(dma->s[0].chan[2].base_address, 0x1234);
  outb(0x0C, 0);
  EXPECT_EQ(inb(0x04), 0x34);
  EXPECT_EQ(inb(0x04), 0x12);
}

TEST_F(Dma, ClientAndGuestErrorsAreReportedAndRefused) {
  EXPECT_FALSE(dma->registerDMA8Channel(4, nullptr, client_write8, "x"));
  EXPECT_TRUE(logged("registerDMA8Channel: invalid channel number(4)."));
  EXPECT_FALSE(dma->registerDMA16Channel(4, nullptr, client_write16, "x"));
  EXPECT_TRUE(logged("registerDMA16Channel: channel(4) already in use."));
  EXPECT_TRUE(dma->registerDMA8Channel(2, nullptr, client_write8, "a"));
  EXPECT_FALSE(dma->registerDMA8Channel(2, nullptr, client_write8, "b"));
  EXPECT_TRUE(logged("registerDMA8Channel: channel(2) already in use."));
  EXPECT_TRUE(dma->unregisterDMAChannel(2));
  dma->set_DRQ(2, true);
  EXPECT_TRUE(logged("set_DRQ(): channel 2 not connected to device"));
  EXPECT_FALSE(kv_pc_services.HRQ);
  dma->set_DRQ(9, true);
  EXPECT_TRUE(logged("set_DRQ() channel > 7"));
  // A transfer programmed across its 64 KB page.
  EXPECT_TRUE(dma->registerDMA8Channel(1, nullptr, client_write8, "c"));
  program8(1, kSingleWrite, 0xFF00, 0x01FF, 0x02);
  dma->set_DRQ(1, true);
  EXPECT_TRUE(logged("request outside 64k boundary"));
  // Guest programming the controller with nonsense.
  outb(0x08, 0x10);
  EXPECT_TRUE(logged("write to command register: value 0x10 not supported"));
  EXPECT_EQ(inb(0x0D), 0);
  EXPECT_TRUE(logged("DMA-1: read of temporary register always returns 0"));
  outw(0x00, 0x1234);
  EXPECT_TRUE(logged("io write to address 00000000, len=2"));
  outb(0x0C, 0);
  inb(0x00);           // flip-flop to the high byte
  outw(0x0B, 0x0046);  // mode of channel 2, then the flip-flop clear
  EXPECT_EQ(dma->s[0].flip_flop, 0u);
  EXPECT_EQ(dma->s[0].chan[2].transfer_type, 1);
}

TEST_F(Dma, InitReportsTheCascadeAndResetMasksEverything) {
  unload_core_devices();
  device_registry.setup_port_space();  // the board's shutdown frees the ports with the devices
  take_log();
  dma = load_dma();
  start_devices();
  EXPECT_TRUE(logged("channel 4 used by cascade"));
  EXPECT_EQ(inb(0x0F), 0xFF);
  EXPECT_EQ(inb(0xDE), 0xFF);
  outb(0x81, 0x42);  // channel 2's page survives a reset; extra page registers store
  outb(0x80, 0x99);
  dma->reset(11);
  EXPECT_EQ(inb(0x81), 0x42);
  EXPECT_EQ(inb(0x80), 0x99);
}

}  // namespace
