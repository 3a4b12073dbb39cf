// Device memory-range handlers: 4 KB page claims, refusal, roll-back, removal.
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

// The owner of the range that claims `addr`, or null.
const void* owner_at(u64 addr) {
  for (mem_range_handler_t* h = guest_memory.range_handler_table[addr >> KV_MEM_BLOCK_SHIFT]; h; h = h->next)
    if (h->begin <= addr && addr <= h->end) return h->owner;
  return nullptr;
}

}  // namespace

TEST_F(MemoryTest, RangesClaimWhole4KPages) {
  counting_device_t vga, other, ioapic;
  ASSERT_TRUE(attach(&vga, 0xA0000, 0xBFFFF));
  EXPECT_NE(take_log().find("Register memory access handlers: 0x0000000a0000 - 0x0000000bffff"),
            std::string::npos);
  EXPECT_FALSE(attach(&other, 0xB8000, 0xB8FFF));
  EXPECT_NE(take_log().find("Register failed: overlapping memory handlers!"), std::string::npos);
  EXPECT_TRUE(attach(&other, 0xC0000, 0xC7FFF));
  ASSERT_TRUE(attach(&ioapic, 0xFEC00000, 0xFEC00FFF));
  EXPECT_EQ(owner_at(0xBFFFF), &vga);
  EXPECT_EQ(owner_at(0xC0000), &other);
  EXPECT_EQ(owner_at(0xC8000), nullptr);
  // A range that ends inside a page holds the whole page.
  counting_device_t small;
  ASSERT_TRUE(attach(&small, 0xD0000, 0xD00FF));
  EXPECT_FALSE(attach(&ioapic, 0xD0800, 0xD08FF));
  EXPECT_TRUE(attach(&ioapic, 0xD1000, 0xD10FF));
  // Null handlers and reversed ranges are refused without a message.
  EXPECT_FALSE(guest_memory.attachRangeHandlers(&other, nullptr, counting_device_t::write, nullptr, 0, 1));
  EXPECT_FALSE(attach(&other, 0x2000, 0x1000));
}

// Windows a firmware places 4 KB apart in one 64 KB piece each answer in their own pages,
// whichever is claimed first.
TEST_F(MemoryTest, WindowsInOne64KPieceAnswerEachInTheirPages) {
  for (bool xhci_first : {true, false}) {
    SCOPED_TRACE(xhci_first ? "8 KB window first" : "4 KB window first");
    counting_device_t xhci, cirrus;
    if (xhci_first) ASSERT_TRUE(attach(&xhci, 0xFEBF0000, 0xFEBF1FFF));
    ASSERT_TRUE(attach(&cirrus, 0xFEBF2000, 0xFEBF2FFF));
    if (!xhci_first) ASSERT_TRUE(attach(&xhci, 0xFEBF0000, 0xFEBF1FFF));
    EXPECT_EQ(read8(0xFEBF1FFF), 0xEE);
    EXPECT_EQ(read8(0xFEBF2000), 0xEE);
    EXPECT_EQ(read8(0xFEBF3000), 0xFF);  // nothing there
    EXPECT_EQ(xhci.reads, 1);
    EXPECT_EQ(cirrus.reads, 1);
    EXPECT_TRUE(guest_memory.detachRangeHandlers(&xhci, 0xFEBF0000, 0xFEBF1FFF));
    EXPECT_EQ(read8(0xFEBF2000), 0xEE);
    EXPECT_EQ(cirrus.reads, 2);
    EXPECT_TRUE(guest_memory.detachRangeHandlers(&cirrus, 0xFEBF2000, 0xFEBF2FFF));
  }
}

TEST_F(MemoryTest, ARefusedClaimOverSeveralBlocksLeavesNoRecords) {
  counting_device_t a, b;
  ASSERT_TRUE(attach(&a, 0x3FF000, 0x3FFFFF));   // the last page of block 3
  EXPECT_FALSE(attach(&b, 0x180000, 0x3FFFFF));  // blocks 1 to 3
  EXPECT_EQ(guest_memory.range_handler_table[1], nullptr);
  EXPECT_EQ(guest_memory.range_handler_table[2], nullptr);
  EXPECT_EQ(guest_memory.range_handler_table[3]->owner, &a);
  EXPECT_EQ(guest_memory.range_handler_table[3]->next, nullptr);
  EXPECT_TRUE(attach(&b, 0x180000, 0x3FEFFF));  // the same blocks, without the page
  EXPECT_EQ(owner_at(0x17FFFF), nullptr);
  EXPECT_EQ(owner_at(0x180000), &b);
  EXPECT_EQ(owner_at(0x2ABCDE), &b);
  EXPECT_EQ(owner_at(0x3FEFFF), &b);
  EXPECT_EQ(owner_at(0x3FF000), &a);
}

TEST_F(MemoryTest, DetachFreesThePagesOfTheRemovedRange) {
  counting_device_t older, newer, late;
  ASSERT_TRUE(attach(&older, 0xA0000, 0xAFFFF));
  ASSERT_TRUE(attach(&newer, 0xC0000, 0xCFFFF));
  EXPECT_TRUE(guest_memory.detachRangeHandlers(&older, 0xA0000, 0xAFFFF));
  EXPECT_NE(take_log().find("Memory access handlers unregistered: 0x0000000a0000 - 0x0000000affff"),
            std::string::npos);
  EXPECT_EQ(owner_at(0xA0000), nullptr);
  EXPECT_TRUE(attach(&late, 0xA0000, 0xAFFFF));
  EXPECT_FALSE(attach(&late, 0xCF000, 0xCF0FF));  // the newer range still holds its pages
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
