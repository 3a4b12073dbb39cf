// Device memory-range handlers: 64 KB piece bookkeeping, refusal, roll-back, removal.
#include <cstring>

#include "memory_fixture.h"

namespace {

struct counting_device_t {
  int reads = 0;
  bool handles = true;
  static bool read(u64, u32 len, void* data, void* owner) {
    auto* d = static_cast<counting_device_t*>(owner);
    d->reads++;
    if (d->handles) memset(data, 0xEE, len);
    return d->handles;
  }
  static bool write(u64, u32, void*, void* owner) { return static_cast<counting_device_t*>(owner)->handles; }
};

bool attach(counting_device_t* d, u64 begin, u64 end) {
  return guest_memory.attachRangeHandlers(d, counting_device_t::read, counting_device_t::write, nullptr,
                                          begin, end);
}

u16 head_map(u64 block) {
  mem_range_handler_t* h = guest_memory.range_handler_table[block];
  return h ? h->piece_map : 0;
}

}  // namespace

TEST_F(MemoryTest, RangesClaimWhole64KPieces) {
  counting_device_t vga, other, ioapic;
  ASSERT_TRUE(attach(&vga, 0xA0000, 0xBFFFF));
  EXPECT_NE(take_log().find("Register memory access handlers: 0x0000000a0000 - 0x0000000bffff"),
            std::string::npos);
  EXPECT_EQ(head_map(0), 0x0C00);
  EXPECT_FALSE(attach(&other, 0xB8000, 0xB8FFF));
  EXPECT_NE(take_log().find("Register failed: overlapping memory handlers!"), std::string::npos);
  EXPECT_TRUE(attach(&other, 0xC0000, 0xC7FFF));
  EXPECT_EQ(head_map(0), 0x1C00);
  ASSERT_TRUE(attach(&ioapic, 0xFEC00000, 0xFEC00FFF));
  EXPECT_EQ(head_map(0xFEC), 0x0001);
  // Null handlers and reversed ranges are refused without a message.
  EXPECT_FALSE(guest_memory.attachRangeHandlers(&other, nullptr, counting_device_t::write, nullptr, 0, 1));
  EXPECT_FALSE(attach(&other, 0x2000, 0x1000));
}

TEST_F(MemoryTest, ARefusedClaimOverSeveralBlocksLeavesNoRecords) {
  counting_device_t a, b;
  ASSERT_TRUE(attach(&a, 0x3F0000, 0x3FFFFF));   // piece 0xF of block 3
  EXPECT_FALSE(attach(&b, 0x180000, 0x3FFFFF));  // blocks 1 to 3
  EXPECT_EQ(guest_memory.range_handler_table[1], nullptr);
  EXPECT_EQ(guest_memory.range_handler_table[2], nullptr);
  EXPECT_EQ(guest_memory.range_handler_table[3]->owner, &a);
  EXPECT_EQ(guest_memory.range_handler_table[3]->next, nullptr);
  EXPECT_TRUE(attach(&b, 0x180000, 0x3EFFFF));  // the same blocks, without the piece
  EXPECT_EQ(head_map(1), 0xFF00);
  EXPECT_EQ(head_map(2), 0xFFFF);
  EXPECT_EQ(head_map(3), 0xFFFF);
}

TEST_F(MemoryTest, DetachFreesThePiecesOfTheRemovedRange) {
  counting_device_t older, newer, late;
  ASSERT_TRUE(attach(&older, 0xA0000, 0xAFFFF));
  ASSERT_TRUE(attach(&newer, 0xC0000, 0xCFFFF));
  EXPECT_TRUE(guest_memory.detachRangeHandlers(&older, 0xA0000, 0xAFFFF));
  EXPECT_NE(take_log().find("Memory access handlers unregistered: 0x0000000a0000 - 0x0000000affff"),
            std::string::npos);
  EXPECT_EQ(head_map(0), 0x1000);
  EXPECT_TRUE(attach(&late, 0xA0000, 0xAFFFF));
  EXPECT_FALSE(guest_memory.detachRangeHandlers(&older, 0xA0000, 0xAFFFF));  // gone already
  EXPECT_FALSE(guest_memory.detachRangeHandlers(&newer, 0xC0000, 0xCFFFE));  // other range
}

TEST_F(MemoryTest, AHandlerThatDeclinesPassesTheAccessOn) {
  counting_device_t dev;
  dev.handles = false;
  ASSERT_TRUE(attach(&dev, 0x10000, 0x1FFFF));
  ram(0x10010) = 0x61;
  EXPECT_EQ(read8(0x10010), 0x61);
  write8(0x10010, 0x62);
  EXPECT_EQ(ram(0x10010), 0x62);
  dev.handles = true;
  EXPECT_EQ(read8(0x10010), 0xEE);
  EXPECT_EQ(read8(0x20010), 0);  // outside the range, same block
  EXPECT_EQ(dev.reads, 2);
}

namespace {

// A device whose register write does DMA of its own: one byte to `target` per write it
// takes, as a ring whose events land on registers would.
struct dma_device_t {
  u64 target = 0;
  int writes = 0;
  static bool read(u64, u32 len, void* data, void*) {
    memset(data, 0x5A, len);
    return true;
  }
  static bool write(u64, u32, void*, void* owner) {
    auto* d = static_cast<dma_device_t*>(owner);
    d->writes++;
    u8 event = 1;
    guest_memory.dmaWritePhysicalPage(d->target, 1, &event);
    return true;
  }
};

bool attach(dma_device_t* d, u64 begin) {
  return guest_memory.attachRangeHandlers(d, dma_device_t::read, dma_device_t::write, nullptr, begin,
                                          begin + 0xFFFF);
}

}  // namespace

// DMA that lands on the registers of a device at work (its own, or one further up a chain
// of devices reaching each other) is refused, so no chain re-enters a device; a refused
// read sees all ones.
TEST_F(MemoryTest, DmaNeverReentersABusyDevice) {
  struct chain_t {
    const char* what;
    int devices;  // each one's DMA lands on the next, the last one's on the first
  } chains[] = {{"onto its own registers", 1}, {"through a second device", 2}, {"around three", 3}};
  for (const chain_t& c : chains) {
    SCOPED_TRACE(c.what);
    dma_device_t dev[3];
    for (int k = 0; k < c.devices; k++) {
      dev[k].target = 0xD0000000u + u64((k + 1) % c.devices) * 0x100000;
      ASSERT_TRUE(attach(&dev[k], 0xD0000000u + u64(k) * 0x100000));
    }
    u8 value[4] = {};
    guest_memory.writePhysicalPage(nullptr, 0xD0000000u, 4, value);
    for (int k = 0; k < c.devices; k++) EXPECT_EQ(dev[k].writes, 1) << "device " << k;
    EXPECT_NE(take_log().find("write at 0x0000d0000000, len=1, re-enters a busy device: refused"),
              std::string::npos);
    for (int k = 0; k < c.devices; k++)
      EXPECT_TRUE(guest_memory.detachRangeHandlers(&dev[k], 0xD0000000u + u64(k) * 0x100000,
                                                   0xD0000000u + u64(k) * 0x100000 + 0xFFFF));
  }
  // A device at work on its own (a timer) reads its registers back as all ones; others
  // still answer.
  dma_device_t self, other;
  ASSERT_TRUE(attach(&self, 0xD0000000u));
  ASSERT_TRUE(attach(&other, 0xD0100000u));
  u8 got[4];
  {
    kv_engaged_device_t busy(&self);
    guest_memory.dmaReadPhysicalPage(0xD0000010u, 4, got);
    EXPECT_EQ(memcmp(got, "\xFF\xFF\xFF\xFF", 4), 0);
    guest_memory.dmaReadPhysicalPage(0xD0100010u, 4, got);
    EXPECT_EQ(memcmp(got, "\x5A\x5A\x5A\x5A", 4), 0);
  }
  guest_memory.dmaReadPhysicalPage(0xD0000010u, 4, got);
  EXPECT_EQ(memcmp(got, "\x5A\x5A\x5A\x5A", 4), 0);
}
